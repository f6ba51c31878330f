/*
 * Turns the command line into the settings of a run. ParseCStringParams records the options,
 * TakeEnvironmentPassword supplies a password only if none is held yet, and FillMainParams puts
 * defaults into what is still unset and prints the summary. The environment step has to come
 * before FillMainParams, which leaves no password field empty. The strings are heap copies owned
 * by the parser: store_copy replaces them and the destructor frees them.
 */
#include "parse_tarvex.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"

#include "base/tarvex_contract.h"

namespace {

// Used as a printf format by PrintHelp: its single %d takes the version, and a literal percent
// sign added here must be doubled.
const char* const sHelpText = "\n"
                              "NAME\n"
                              "\ttarvex - loader and writer configuration manager ATS Q-417 "
                              "version=%d\n"
                              "\n"
                              "SYNOPSIS\n"
                              "\ttarvex -kelmoip X.X.X.X [-kelmoport N] [-nummod M]\n"
                              "\t[-password pppppp] [-d]\n"
                              "\n"
                              "\tX.X.X.X - kelmo IP address. X = 0..255\n"
                              "\tN - kelmo TCP port. N = 0..65535 (default N = 10001)\n"
                              "\tpppppp - password for ATS binary mode. p = 0..9 (default pppppp = "
                              "537264)\n"
                              "\tM - number module\n"
                              "\n"
                              "EXAMPLES\n"
                              "\tUsing in daemon mode:\n"
                              "\t$ ./tarvex -kelmoip localhost -d\n";

// Replaces a held string with a fresh heap copy of `value`; 1 on success,
// -1 (after "Out of memory!") when the copy cannot be made.
int store_copy(char*& field, const char* value)
{
    // The copy is made before the old string is freed, so a failure leaves the field with its
    // earlier value, and a repeated option replaces the string without leaking it.
    char* copy = strdup(value);
    if (CParser::checkstr(copy) < 0)
        return -1;
    std::free(field);
    field = copy;
    return 1;
}

// Value of an all-digit string, saturating at `limit` when it does not fit.
std::uint64_t decimal_value(const char* s, std::uint64_t limit)
{
    // Expects digits only, as CheckDec ensures; an empty string gives 0. Stopping as soon as the
    // limit is passed keeps n far below 64-bit overflow for the 32-bit limits used here: with
    // INT32_MAX, "2147483648" yields 2147483647.
    std::uint64_t n = 0;
    for (; *s; ++s) {
        n = n * 10 + static_cast<unsigned>(*s - '0');
        if (n > limit)
            return limit;
    }
    return n;
}

} // namespace

CParser::~CParser()
{
    std::free(sKelmoIp);
    std::free(sPassword);
    std::free(sReadFileName);
    std::free(sWriteFileName);
    std::free(sRefusedNummod);
}

int CParser::ParseCStringParams(int argc, char** argv)
{
    // Help is given only when -h is the sole argument; beside others it is skipped like an unknown
    // one.
    if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
        PrintHelp();
        return -1;
    }
    // Later options override earlier ones: of -l, -r and -w the last sets cmd, though file names
    // already stored are kept.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-l") == 0) {
            cmd = Cmd_List;
            continue;
        }
        if (std::strcmp(arg, "-d") == 0) {
            fDaemon = true;
            continue;
        }
        bool fTakesValue = std::strcmp(arg, "-kelmoip") == 0 ||
                           std::strcmp(arg, "-password") == 0 || std::strcmp(arg, "-nummod") == 0 ||
                           std::strcmp(arg, "-r") == 0 || std::strcmp(arg, "-w") == 0 ||
                           std::strcmp(arg, "-kelmoport") == 0;
        if (!fTakesValue)
            continue; // unknown arguments are skipped silently
        if (i + 1 >= argc)
            break; // a value-taking option as the last argument has no effect
        // The next argument is taken as the value whatever it looks like: "-r -d" names the file
        // "-d" and does not set fDaemon.
        char* value = argv[++i];
        if (std::strcmp(arg, "-kelmoip") == 0) {
            if (!CheckIp(value)) {
                print_line("Kelmo ip address error!");
                PrintHelp();
                return -1;
            }
            if (store_copy(sKelmoIp, value) < 0)
                return -1;
        } else if (std::strcmp(arg, "-password") == 0) {
            if (store_copy(sPassword, value) < 0)
                return -1;
            // Keep the secret out of the process list for the rest of the run.
            std::memset(value, 0, std::strlen(value));
        } else if (std::strcmp(arg, "-nummod") == 0) {
            if (CheckDec(value)) {
                nummod = static_cast<int>(decimal_value(value, INT32_MAX));
                // A valid number cancels an earlier refusal, so only the last -nummod decides
                // whether FillMainParams stops the run.
                std::free(sRefusedNummod);
                sRefusedNummod = nullptr;
            } else if (store_copy(sRefusedNummod, value) < 0) {
                return -1;
            }
        } else if (std::strcmp(arg, "-kelmoport") == 0) {
            // A value with other characters than digits is passed over without a message and the
            // port stays as it was.
            if (CheckDec(value))
                KelmoPort = static_cast<in_addr_t>(decimal_value(value, UINT32_MAX));
        } else if (std::strcmp(arg, "-r") == 0) {
            cmd = Cmd_Read;
            if (store_copy(sReadFileName, value) < 0)
                return -1;
        } else { // "-w"
            cmd = Cmd_Write;
            if (store_copy(sWriteFileName, value) < 0)
                return -1;
        }
    }
    return 1;
}

int CParser::TakeEnvironmentPassword(const char* value)
{
    // An empty -password still counts as given, since the test is for null.
    if (sPassword != nullptr || value == nullptr)
        return 1;
    return store_copy(sPassword, value);
}

int CParser::FillMainParams()
{
    if (sKelmoIp == nullptr) {
        print_line("No kelmo ip address!");
        PrintHelp();
        return -1;
    }
    print_format("%s%s\n", Line_KelmoIp, sKelmoIp);
    if (sPassword == nullptr && store_copy(sPassword, "default") < 0)
        return -1;
    if (sReadFileName == nullptr && store_copy(sReadFileName, "vkd_conf.bin") < 0)
        return -1;
    if (sWriteFileName == nullptr && store_copy(sWriteFileName, "vkd_conf.bin") < 0)
        return -1;
    std::string masked(std::strlen(sPassword), '*');
    print_format("%s%s\n", Line_Password, masked.c_str());
    print_format("%s%s\n", Line_ReadFile, sReadFileName);
    print_format("%s%s\n", Line_WriteFile, sWriteFileName);
    // Port 0, from "-kelmoport 0" or an empty value, means the default port.
    if (KelmoPort == 0)
        KelmoPort = 10001;
    print_format("%s%u\n", Line_KelmoPort, static_cast<unsigned>(KelmoPort));
    // Judged here and not while parsing, because -r or -w may follow -nummod on the command line.
    // A listing ignores the refused value.
    if (sRefusedNummod != nullptr && (cmd == Cmd_Read || cmd == Cmd_Write)) {
        print_format("Module number %s is not a number\n", sRefusedNummod);
        return -1;
    }
    return 1;
}

int CParser::CheckIp(const char* s) { return is_tarvex_address(s) ? 1 : 0; }

// Accepts an empty string, as the loop finds nothing to refuse; signs and spaces are refused, so
// "-5" fails.
int CParser::CheckDec(const char* s)
{
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

int CParser::checkstr(const char* s)
{
    if (s != nullptr)
        return 1;
    print_line("Out of memory!");
    return -1;
}

void CParser::PrintHelp() { print_format(sHelpText, Tarvex_Version); }
