#include <cstdio>
#include <iostream>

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
        outcome = fResolve ? EOutcome::Unreachable : EOutcome::Usage;
        return false;
    }
    if (!prepare_tarvex(ctl, access.tarvex, outcome))
        return false;
    access.nTimeout = ctl.nTimeout;
    access.nAttemptLimit = ctl.nAttemptLimit;
    return true;
}

bool ask_to_type(const std::string& prompt, const std::string& expected)
{
    write_all(2, prompt.data(), prompt.size());
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == expected;
}
