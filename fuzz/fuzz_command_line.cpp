// Fuzz target: the command line. The input, split on NUL bytes, is the
// argument vector (each argument a writable heap copy of exactly its size);
// a fresh CParser takes it with ParseCStringParams and, when that succeeds,
// FillMainParams. A reference walk written from the option rules predicts
// every setting and result, which CParser must match; besides:
//  - the results are 1 or -1, and a complete run leaves a server address
//    that CheckIp accepts and all four strings present;
//  - an argument taken as the value of "-password" is all zero bytes
//    afterwards, and no other argument is changed;
//  - nothing leaks (the parser is destroyed at the end of every run).
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "parse_tarvex.h"

namespace {

struct TSettings {
    bool fIp = false, fPassword = false, fRead = false, fWrite = false;
    std::string sIp, sPassword, sRead, sWrite;
    uint32_t nPort = 10001;
    bool fDaemon = false;
    int nummod = 63;
    int cmd = 3;
    bool fRefusedNummod = false; // the last "-nummod" value was not all digits
    std::string sRefusedNummod;
};

bool all_digits(const std::string& s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The value of a digit string, or `limit` when it is larger.
uint64_t digits_value(const std::string& s, uint64_t limit)
{
    size_t first = s.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    if (s.size() - first > 19)
        return limit;
    uint64_t n = std::stoull(s.substr(first));
    return n < limit ? n : limit;
}

// "localhost", or four groups of 1+ digits worth at most 255 joined by
// single dots, 7 to 15 characters in all.
bool reference_ip(const std::string& s)
{
    if (s == "localhost")
        return true;
    if (s.size() < 7 || s.size() > 15)
        return false;
    std::vector<std::string> groups(1);
    for (char c : s) {
        if (c == '.')
            groups.emplace_back();
        else
            groups.back() += c;
    }
    if (groups.size() != 4)
        return false;
    for (const std::string& g : groups)
        if (g.empty() || !all_digits(g) || digits_value(g, 256) > 255)
            return false;
    return true;
}

bool takes_value(const std::string& a)
{
    return a == "-kelmoip" || a == "-password" || a == "-nummod" || a == "-r" || a == "-w" ||
           a == "-kelmoport";
}

// Walks the arguments as the option rules say; returns the parse result and
// marks in `fSecret` the arguments taken as a password.
int reference_parse(const std::vector<std::string>& args, TSettings& s, std::vector<bool>& fSecret)
{
    size_t argc = args.size();
    if (argc == 2 && args[1] == "-h")
        return -1;
    for (size_t i = 1; i < argc; ++i) {
        const std::string& a = args[i];
        if (a == "-l") {
            s.cmd = 3;
        } else if (a == "-d") {
            s.fDaemon = true;
        } else if (takes_value(a)) {
            if (i + 1 >= argc)
                break;
            const std::string& v = args[++i];
            if (a == "-kelmoip") {
                if (!reference_ip(v))
                    return -1;
                s.fIp = true;
                s.sIp = v;
            } else if (a == "-password") {
                s.fPassword = true;
                s.sPassword = v;
                fSecret[i] = true;
            } else if (a == "-nummod") {
                s.fRefusedNummod = !all_digits(v);
                if (s.fRefusedNummod)
                    s.sRefusedNummod = v;
                else
                    s.nummod = static_cast<int>(digits_value(v, INT32_MAX));
            } else if (a == "-kelmoport") {
                if (all_digits(v))
                    s.nPort = static_cast<uint32_t>(digits_value(v, UINT32_MAX));
            } else if (a == "-r") {
                s.cmd = 1;
                s.fRead = true;
                s.sRead = v;
            } else {
                s.cmd = 2;
                s.fWrite = true;
                s.sWrite = v;
            }
        }
    }
    return 1;
}

int reference_fill(TSettings& s)
{
    if (!s.fIp)
        return -1;
    if (!s.fPassword) {
        s.fPassword = true;
        s.sPassword = "default";
    }
    if (!s.fRead) {
        s.fRead = true;
        s.sRead = "vkd_conf.bin";
    }
    if (!s.fWrite) {
        s.fWrite = true;
        s.sWrite = "vkd_conf.bin";
    }
    if (s.nPort == 0)
        s.nPort = 10001;
    // A read or a write goes only to a module the operator named.
    if (s.fRefusedNummod && (s.cmd == 1 || s.cmd == 2))
        return -1;
    return 1;
}

void check_string(const char* actual, bool fPresent, const std::string& expected)
{
    FUZZ_CHECK((actual != nullptr) == fPresent);
    if (fPresent)
        FUZZ_CHECK(expected == actual);
}

void check_settings(const CParser& p, const TSettings& s)
{
    check_string(p.sKelmoIp, s.fIp, s.sIp);
    check_string(p.sPassword, s.fPassword, s.sPassword);
    check_string(p.sReadFileName, s.fRead, s.sRead);
    check_string(p.sWriteFileName, s.fWrite, s.sWrite);
    FUZZ_CHECK(p.KelmoPort == s.nPort);
    FUZZ_CHECK(p.fDaemon == s.fDaemon);
    FUZZ_CHECK(p.nummod == s.nummod);
    check_string(p.sRefusedNummod, s.fRefusedNummod, s.sRefusedNummod);
    FUZZ_CHECK(p.cmd == s.cmd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fQuiet = [] {
        int fd = open("/dev/null", O_WRONLY);
        return fd >= 0 && dup2(fd, 1) == 1 && close(fd) == 0;
    }();
    FUZZ_CHECK(fQuiet);

    std::vector<std::string> args{"tarvex"};
    if (size > 0) {
        args.emplace_back();
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0)
                args.emplace_back();
            else
                args.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
        char* copy = new char[a.size() + 1];
        std::memcpy(copy, a.c_str(), a.size() + 1);
        argv.push_back(copy);
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    for (const std::string& a : args) {
        FUZZ_CHECK(CParser::CheckIp(a.c_str()) == (reference_ip(a) ? 1 : 0));
        FUZZ_CHECK(CParser::CheckDec(a.c_str()) == (all_digits(a) ? 1 : 0));
    }

    TSettings expected;
    std::vector<bool> fSecret(args.size(), false);
    int nExpected = reference_parse(args, expected, fSecret);
    {
        CParser parser;
        int nParse = parser.ParseCStringParams(argc, argv.data());
        FUZZ_CHECK(nParse == 1 || nParse == -1);
        FUZZ_CHECK(nParse == nExpected);
        check_settings(parser, expected);
        for (size_t i = 0; i < args.size(); ++i) {
            if (fSecret[i]) {
                for (size_t k = 0; k <= args[i].size(); ++k)
                    FUZZ_CHECK(argv[i][k] == 0);
            } else {
                FUZZ_CHECK(args[i] == argv[i]);
            }
        }
        if (nParse == 1) {
            int nFill = parser.FillMainParams();
            FUZZ_CHECK(nFill == 1 || nFill == -1);
            FUZZ_CHECK(nFill == reference_fill(expected));
            check_settings(parser, expected);
            if (nFill == 1) {
                FUZZ_CHECK(CParser::CheckIp(parser.sKelmoIp) == 1);
                FUZZ_CHECK(parser.sPassword && parser.sReadFileName && parser.sWriteFileName);
            }
        }
    }
    for (char* a : argv)
        delete[] a;
    return 0;
}
