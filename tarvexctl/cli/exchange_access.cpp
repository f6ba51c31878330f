/*
 * Prepares what a command needs before it talks to an exchange, and puts typed confirmations to
 * the operator. prepare_access settles the target first and leaves the password and the program to
 * prepare_tarvex; the first refusal prints its reason, sets the outcome and ends the chain. On
 * success the outcome is left as it was.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "cli/commands.h"
#include "exchange/password.h"

void print_error(const std::string& message)
{
    std::string line = "tarvexctl: " + message + "\n";
    write_all(2, line.data(), line.size());
}

bool prepare_tarvex(const TCtlOptions& ctl, TTarvexSetup& setup, EOutcome& outcome)
{
    std::string sError;
    if (!resolve_password(ctl.sPasswordFile, setup.fPassword, setup.sPassword, sError)) {
        print_error(sError);
        outcome = EOutcome::Usage;
        return false;
    }
    setup.sProgram = find_tarvex(ctl.sTarvex, sError);
    if (setup.sProgram.empty()) {
        print_error(sError);
        outcome = EOutcome::LocalError;
        return false;
    }
    return true;
}

bool prepare_access(const TCtlOptions& ctl, const std::string& sTarget, TExchangeAccess& access,
                    EOutcome& outcome)
{
    std::string sError;
    bool fResolve = false;
    if (!parse_target(sTarget, access.target, fResolve, sError)) {
        print_error(sError);
        // fResolve parts the two refusals: set, the name did not resolve (status 3); clear, the
        // target was badly written (status 2).
        outcome = fResolve ? EOutcome::Unreachable : EOutcome::Usage;
        return false;
    }
    if (!prepare_tarvex(ctl, access.tarvex, outcome))
        return false;
    access.nTimeout = ctl.nTimeout;
    access.nAttemptLimit = ctl.nAttemptLimit;
    return true;
}

EAnswer ask_to_type_within(const std::string& prompt, const std::string& expected, double nSeconds)
{
    write_all(2, prompt.data(), prompt.size());
    // Fixed once, so bytes typed slowly do not extend the limit, and on the steady clock, so
    // setting the system time does not move it.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(nSeconds * 1000));
    // Read a byte at a time, so that nothing after the line is taken from
    // standard input; a line longer than any name is no name.
    const size_t nLongest = 1024;
    std::string answer;
    for (;;) {
        int nWaitMs = -1;
        if (nSeconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return EAnswer::TimedOut;
            // Waits go in slices of at most a minute, which fit poll's int: with 90 seconds left,
            // one of 60000 ms, then one of about 30000.
            nWaitMs = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        pollfd pfd = {0, POLLIN, 0};
        int nReady = poll(&pfd, 1, nWaitMs);
        if (nReady < 0 && errno == EINTR)
            return EAnswer::Other; // a signal: main ends by it
        if (nReady < 0)
            return EAnswer::Other;
        if (nReady == 0)
            continue;
        char c = 0;
        ssize_t got = read(0, &c, 1);
        if (got < 0 && errno == EINTR)
            return EAnswer::Other;
        if (got <= 0 || c == '\n')
            break;
        // The rest of a longer line is still read up to its newline but dropped, so the answer
        // stops growing at 1025 bytes.
        if (answer.size() <= nLongest)
            answer += c;
    }
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == expected ? EAnswer::Typed : EAnswer::Other;
}

bool ask_to_type(const std::string& prompt, const std::string& expected)
{
    return ask_to_type_within(prompt, expected, 0) == EAnswer::Typed;
}
