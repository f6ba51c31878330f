/*
 * Runs the command line parser on argument vectors and compares its return values, its fields and
 * the exact text it prints. The order is that of a run: ParseCStringParams walks the arguments,
 * TakeEnvironmentPassword may supply a password, and FillMainParams puts in defaults, prints the
 * summary and can still refuse. ArgVector provides writable arguments, since the parser wipes
 * passwords in place, and StdoutCapture collects the output by redirecting descriptor 1. CheckIp,
 * CheckDec and checkstr are also tested directly, and most behaviour is laid down in tables whose
 * rows become separate tests.
 */
#include "parse_tarvex.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stdout_capture.h"

namespace {

// Compared byte for byte, and also the tail of the two address error texts further down. As a
// plain pointer to a literal it is ready before those strings are built at start-up.
const char* const sHelp =
    "\n"
    "NAME\n"
    "\ttarvex - loader and writer configuration manager ATS Q-417 version=58294\n"
    "\n"
    "SYNOPSIS\n"
    "\ttarvex -kelmoip X.X.X.X [-kelmoport N] [-nummod M]\n"
    "\t[-password pppppp] [-d]\n"
    "\n"
    "\tX.X.X.X - kelmo IP address. X = 0..255\n"
    "\tN - kelmo TCP port. N = 0..65535 (default N = 10001)\n"
    "\tpppppp - password for ATS binary mode. p = 0..9 (default pppppp = 537264)\n"
    "\tM - number module\n"
    "\n"
    "EXAMPLES\n"
    "\tUsing in daemon mode:\n"
    "\t$ ./tarvex -kelmoip localhost -d\n";

// An argument vector in writable storage, as the process gets it: the
// program name first and a null pointer after the last argument.
class ArgVector
{
  public:
    explicit ArgVector(const std::vector<std::string>& args)
    {
        m_bufs.emplace_back(std::begin("tarvex"), std::end("tarvex"));
        for (const std::string& arg : args) {
            m_bufs.emplace_back(arg.begin(), arg.end());
            // The zero is part of the buffer, so a wipe can be checked up to and including it; an
            // empty argument becomes a buffer of one byte.
            m_bufs.back().push_back('\0');
        }
        // Pointers are taken once the buffers are complete, since adding the closing zero can move
        // a buffer's bytes.
        for (std::vector<char>& buf : m_bufs)
            m_ptrs.push_back(buf.data());
        m_ptrs.push_back(nullptr);
    }

    // Counts the program name but not the closing null pointer, as argc does in main.
    int argc() const { return static_cast<int>(m_bufs.size()); }
    char** argv() { return m_ptrs.data(); }
    // The whole storage of argument `i` (1 is the first after the name),
    // terminating zero included.
    const std::vector<char>& buf(size_t i) const { return m_bufs[i]; }

  private:
    std::vector<std::vector<char>> m_bufs;
    std::vector<char*> m_ptrs;
};

void expect_field(const char* sName, const char* sWant, const char* sGot)
{
    // A null sWant asks for a null field, an empty one for a field that holds an empty string. The
    // first message can print sGot because it is built when the check fails, and then sGot is not
    // null.
    if (sWant == nullptr) {
        EXPECT_EQ(sGot, nullptr) << sName << " should be absent, holds \"" << sGot << "\"";
    } else if (sGot == nullptr) {
        ADD_FAILURE() << sName << " is absent, expected \"" << sWant << "\"";
    } else {
        EXPECT_STREQ(sGot, sWant) << sName;
    }
}

// The text in quotes with every byte outside printable ASCII as \xNN, so
// that a case names itself readably.
std::string quoted(const char* s)
{
    std::string out = "\"";
    for (; *s; ++s) {
        // Without the step through unsigned char, a byte such as 0xB4 would be negative where char
        // is signed.
        unsigned char c = static_cast<unsigned char>(*s);
        // The backslash is escaped too, so \x in the result marks an escape and nothing else: a
        // backslash comes out as \x5C, a line feed as \x0A.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

} // namespace

// ---------------------------------------------------------------- CheckIp, CheckDec

// A text and the result a check gives for it.
struct TextCase {
    const char* sText;
    int nWant;
};

// gtest prints a parameter through this operator; without it the struct would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << quoted(c.sText); }

// The fixture is empty: it ties the TEST_P body to its table of values.
class CheckIpTest : public testing::TestWithParam<TextCase>
{
};

TEST_P(CheckIpTest, AcceptsOnlyLocalhostAndDottedQuads)
{
    EXPECT_EQ(CParser::CheckIp(GetParam().sText), GetParam().nWant);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckIpTest,
    testing::Values(
        // accepted
        TextCase{"localhost", 1}, TextCase{"0.0.0.0", 1}, TextCase{"255.255.255.255", 1},
        TextCase{"010.001.000.255", 1}, TextCase{"1.2.3.4", 1}, TextCase{"192.168.1.10", 1},
        TextCase{"000.000.000.000", 1},
        // refused: a part above 255, anywhere
        TextCase{"10.0.0.256", 0}, TextCase{"256.0.0.1", 0}, TextCase{"1.999.3.4", 0},
        TextCase{"1000.1.1.1", 0}, TextCase{"1.1.1.1000", 0},
        // refused: wrong number of parts or misplaced dots
        TextCase{"1.2.3", 0}, TextCase{"1.2.3.4.", 0}, TextCase{".1.2.3.4", 0},
        TextCase{"1..2.3", 0}, TextCase{"1..2.3.4", 0}, TextCase{"1.2.3.4.5", 0},
        TextCase{"1234567", 0}, TextCase{"1.2.3.45678", 0}, TextCase{"1.2...3", 0},
        // refused: length outside 7..15
        TextCase{"", 0}, TextCase{"1.2.3.", 0}, TextCase{"001.002.003.0004", 0},
        TextCase{"0001.002.003.004", 0},
        // refused: host names other than "localhost" in lower case
        TextCase{"Localhost", 0}, TextCase{"LOCALHOST", 0}, TextCase{"localhost ", 0},
        TextCase{"localhos", 0}, TextCase{"example", 0},
        // refused: characters other than digits and dots
        TextCase{"1.2.3.a", 0}, TextCase{"a.b.c.d", 0}, TextCase{"1.2.3.4 ", 0},
        TextCase{" 1.2.3.4", 0}, TextCase{"1.2. 3.4", 0}, TextCase{"1.2.3.-4", 0},
        TextCase{"+1.2.3.4", 0}, TextCase{"1.2.3.4\n", 0}, TextCase{"1,2,3,4", 0},
        TextCase{"1.2.3.\xB4", 0}, TextCase{"\xB1.2.3.4", 0}, TextCase{"1.2.3.4\xFF", 0}));

class CheckDecTest : public testing::TestWithParam<TextCase>
{
};

TEST_P(CheckDecTest, AcceptsOnlyDigitStrings)
{
    EXPECT_EQ(CParser::CheckDec(GetParam().sText), GetParam().nWant);
}

// The empty text passes, and the option tests below expect an empty "-nummod" to give 0 and an
// empty "-kelmoport" the default port. Length is not limited here: twenty nines pass, and numbers
// too large for their field are dealt with when they are converted.
INSTANTIATE_TEST_SUITE_P(Table, CheckDecTest,
                         testing::Values(TextCase{"", 1}, TextCase{"0", 1},
                                         TextCase{"0123456789", 1},
                                         TextCase{"99999999999999999999", 1}, TextCase{"-5", 0},
                                         TextCase{"+5", 0}, TextCase{"x7", 0}, TextCase{"7x", 0},
                                         TextCase{" 7", 0}, TextCase{"7 ", 0}, TextCase{"1.5", 0},
                                         TextCase{"0x1F", 0}, TextCase{"\xB5", 0}));

// ---------------------------------------------------------------- checkstr, PrintHelp

TEST(CParserTest, CheckstrReportsAMissingCopy)
{
    // Results are stored and compared after Finish, because gtest writes failure messages to
    // standard output and they would otherwise land in the captured text.
    StdoutCapture capture;
    int nNull = CParser::checkstr(nullptr);
    int nPresent = CParser::checkstr("");
    std::string out = capture.Finish();
    EXPECT_EQ(nNull, -1);
    EXPECT_EQ(nPresent, 1);
    EXPECT_EQ(out, "Out of memory!\n");
}

TEST(CParserTest, PrintHelpPrintsTheWholeHelpText)
{
    StdoutCapture capture;
    CParser::PrintHelp();
    EXPECT_EQ(capture.Finish(), sHelp);
}

// ---------------------------------------------------------------- the option walk

// One run as the program makes it: the parse, then (when the parse took the
// arguments) the completion of the settings with its summary.
struct WalkCase {
    // Ends up in the test's name, so it must be unique within the table and use letters, digits
    // and underscores.
    const char* sName;
    // The arguments after the program name, which ArgVector adds. An option that takes a value has
    // no effect as the last argument. An unknown argument consumes nothing, so the one after it is
    // examined on its own.
    std::vector<std::string> args;
    // 1 when the arguments are taken, -1 for a lone "-h" or a refused address. A refusal stops the
    // walk at once but keeps what was set before it: with "-nummod 5", then the address
    // "Localhost", then "-nummod 7", the module stays 5. "-h" beside other arguments is skipped.
    int nParse;
    int nFill; // 0: FillMainParams is not reached
    const char* sKelmoIp;
    // Null means not set, for the file names too. FillMainParams supplies "default" and
    // vkd_conf.bin where they are missing, but without an address it returns -1 and leaves them
    // null. An empty string counts as given and stays.
    const char* sPassword;
    const char* sReadFileName;
    const char* sWriteFileName;
    // 10001 unless an option changes it; 0 and an empty value end up as 10001 too. Numbers beyond
    // 32 bits saturate at 4294967295, and no 16-bit limit is applied, so 65536 is kept.
    in_addr_t KelmoPort;
    bool fDaemon;
    // 63 unless an option changes it. Digits too large for an int saturate at 2147483647, and text
    // other than digits leaves the earlier number in place.
    int nummod;
    // 3 by default and after "-l", 1 after "-r" with a name, 2 after "-w" with a name; the last of
    // them decides.
    int cmd;
    // The whole output of both calls, so an unexpected extra line fails too.
    std::string sOutput;
};

std::ostream& operator<<(std::ostream& os, const WalkCase& c) { return os << c.sName; }

class OptionWalkTest : public testing::TestWithParam<WalkCase>
{
};

TEST_P(OptionWalkTest, SetsFieldsAndPrintsExactly)
{
    const WalkCase& c = GetParam();
    ArgVector args(c.args);
    CParser parser;
    int nParse;
    int nFill = 0;
    std::string out;
    {
        StdoutCapture capture;
        nParse = parser.ParseCStringParams(args.argc(), args.argv());
        // Completion follows an accepted parse alone. Otherwise nFill keeps 0, which no row
        // expects from FillMainParams itself, so the two situations stay apart.
        if (nParse > 0)
            nFill = parser.FillMainParams();
        out = capture.Finish();
    }
    EXPECT_EQ(nParse, c.nParse);
    EXPECT_EQ(nFill, c.nFill);
    expect_field("sKelmoIp", c.sKelmoIp, parser.sKelmoIp);
    expect_field("sPassword", c.sPassword, parser.sPassword);
    expect_field("sReadFileName", c.sReadFileName, parser.sReadFileName);
    expect_field("sWriteFileName", c.sWriteFileName, parser.sWriteFileName);
    EXPECT_EQ(parser.KelmoPort, c.KelmoPort);
    EXPECT_EQ(parser.fDaemon, c.fDaemon);
    EXPECT_EQ(parser.nummod, c.nummod);
    EXPECT_EQ(parser.cmd, c.cmd);
    EXPECT_EQ(out, c.sOutput);
}

// Both errors are followed by the help text. This one comes from FillMainParams after a parse that
// returned 1, the next from the parse itself.
const std::string sNoIp = std::string("No kelmo ip address!\n") + sHelp;
const std::string sBadIp = std::string("Kelmo ip address error!\n") + sHelp;
const char* const sConf = "vkd_conf.bin";

namespace {

// What FillMainParams prints once the settings are complete.
std::string summary(const char* sIp, const char* sStars, const char* sRead, const char* sWrite,
                    const char* sPort)
{
    // sStars has one star for each password character: "default" gives seven, "-d" two and an
    // empty password none. The port is passed as text, so the table fixes its exact spelling.
    return std::string("Kelmo ip address:") + sIp + "\nPassword:" + sStars + "\nReadfile:" + sRead +
           "\nWritefile:" + sWrite + "\nKelmo port:" + sPort + "\n";
}

} // namespace

// Spelled out in full, so the rows that use it do not depend on summary(); the text is what
// summary() would give for the same settings.
const char* const sDefaultSummary = "Kelmo ip address:1.2.3.4\n"
                                    "Password:*******\n"
                                    "Readfile:vkd_conf.bin\n"
                                    "Writefile:vkd_conf.bin\n"
                                    "Kelmo port:10001\n";

// Columns: name, arguments, parse result, completion result, then the
// settings afterwards (address, password, read file, write file, port,
// daemon, module, command) and the whole standard output.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, OptionWalkTest, testing::Values(
    WalkCase{"NoArguments", {}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 63, 3, sNoIp},
    WalkCase{"LoneHelp", {"-h"}, -1, 0, nullptr, nullptr, nullptr, nullptr, 10001, false, 63, 3, sHelp},
    WalkCase{"HelpAfterAddressIsSkipped", {"-kelmoip", "10.0.0.1", "-h"}, 1, 1, "10.0.0.1", "default", sConf, sConf, 10001, false, 63, 3, summary("10.0.0.1", "*******", sConf, sConf, "10001")},
    WalkCase{"HelpWithOtherArgumentsIsSkipped", {"-h", "-d"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, true, 63, 3, sNoIp},
    WalkCase{"DefaultsFilledAndSummarised", {"-kelmoip", "1.2.3.4"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 10001, false, 63, 3, sDefaultSummary},
    WalkCase{"RefusedAddressStopsTheWalk", {"-d", "-kelmoip", "999.1.1.1", "-r", "f"}, -1, 0, nullptr, nullptr, nullptr, nullptr, 10001, true, 63, 3, sBadIp},
    WalkCase{"RefusedAddressKeepsEarlierSettings", {"-nummod", "5", "-kelmoip", "1.2.3.4", "-kelmoip", "Localhost", "-nummod", "7"}, -1, 0, "1.2.3.4", nullptr, nullptr, nullptr, 10001, false, 5, 3, sBadIp},
    WalkCase{"ReadLastHasNoEffect", {"-kelmoip", "1.2.3.4", "-r"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 10001, false, 63, 3, sDefaultSummary},
    WalkCase{"WriteLastKeepsEarlierRead", {"-kelmoip", "1.2.3.4", "-r", "a", "-w"}, 1, 1, "1.2.3.4", "default", "a", sConf, 10001, false, 63, 1, summary("1.2.3.4", "*******", "a", sConf, "10001")},
    WalkCase{"AddressLastGivesNoAddress", {"-d", "-kelmoip"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, true, 63, 3, sNoIp},
    WalkCase{"ReadThenWriteWritesAndKeepsBothNames", {"-kelmoip", "1.2.3.4", "-r", "a", "-w", "b"}, 1, 1, "1.2.3.4", "default", "a", "b", 10001, false, 63, 2, summary("1.2.3.4", "*******", "a", "b", "10001")},
    WalkCase{"ListAfterWriteLists", {"-kelmoip", "1.2.3.4", "-w", "b", "-l"}, 1, 1, "1.2.3.4", "default", sConf, "b", 10001, false, 63, 3, summary("1.2.3.4", "*******", sConf, "b", "10001")},
    WalkCase{"PasswordConsumesAnOptionName", {"-kelmoip", "1.2.3.4", "-password", "-d"}, 1, 1, "1.2.3.4", "-d", sConf, sConf, 10001, false, 63, 3, summary("1.2.3.4", "**", sConf, sConf, "10001")},
    WalkCase{"EmptyPasswordAndFileNamesStayEmpty", {"-kelmoip", "1.2.3.4", "-password", "", "-r", "", "-w", ""}, 1, 1, "1.2.3.4", "", "", "", 10001, false, 63, 2, summary("1.2.3.4", "", "", "", "10001")},
    WalkCase{"ModuleNotDigitsIsSkipped", {"-nummod", "x7", "-nummod", "-5"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 63, 3, sNoIp},
    WalkCase{"ModuleEmptyIsZero", {"-nummod", "300", "-nummod", ""}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 0, 3, sNoIp},
    WalkCase{"ModuleWithoutRangeTest", {"-nummod", "300"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 300, 3, sNoIp},
    WalkCase{"ModuleLeadingZeros", {"-nummod", "007"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 7, 3, sNoIp},
    WalkCase{"ModuleLargestSigned", {"-nummod", "2147483647"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 2147483647, 3, sNoIp},
    WalkCase{"ModuleBeyond32BitsSaturates", {"-nummod", "2147483648"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 2147483647, 3, sNoIp},
    WalkCase{"ModuleFarBeyond32BitsSaturates", {"-nummod", "184467440737095516161"}, 1, -1, nullptr, nullptr, nullptr, nullptr, 10001, false, 2147483647, 3, sNoIp},
    WalkCase{"PortZeroBecomesDefault", {"-kelmoip", "1.2.3.4", "-kelmoport", "0"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 10001, false, 63, 3, sDefaultSummary},
    WalkCase{"PortEmptyBecomesDefault", {"-kelmoip", "1.2.3.4", "-kelmoport", ""}, 1, 1, "1.2.3.4", "default", sConf, sConf, 10001, false, 63, 3, sDefaultSummary},
    WalkCase{"PortNotDigitsIsSkipped", {"-kelmoip", "1.2.3.4", "-kelmoport", "80", "-kelmoport", "-1"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 80, false, 63, 3, summary("1.2.3.4", "*******", sConf, sConf, "80")},
    WalkCase{"PortAbove16BitsKeptAndPrinted", {"-kelmoip", "1.2.3.4", "-kelmoport", "65536"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 65536, false, 63, 3, summary("1.2.3.4", "*******", sConf, sConf, "65536")},
    WalkCase{"PortLargestUnsignedPrintedUnsigned", {"-kelmoip", "1.2.3.4", "-kelmoport", "4294967295"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 4294967295u, false, 63, 3, summary("1.2.3.4", "*******", sConf, sConf, "4294967295")},
    WalkCase{"PortBeyond32BitsSaturates", {"-kelmoip", "1.2.3.4", "-kelmoport", "99999999999999999999999"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 4294967295u, false, 63, 3, summary("1.2.3.4", "*******", sConf, sConf, "4294967295")},
    WalkCase{"UnknownArgumentsSkippedAndConsumeNothing", {"foo", "-D", "--kelmoip", "-kelmoip=1.1.1.1", "-kelmoi", "-d", "-R", "x", "-kelmoip", "1.2.3.4"}, 1, 1, "1.2.3.4", "default", sConf, sConf, 10001, true, 63, 3, sDefaultSummary},
    WalkCase{"LaterOccurrencesReplaceEarlier", {"-kelmoip", "1.1.1.1", "-kelmoip", "localhost", "-password", "aaa", "-password", "bbbbbb", "-nummod", "1", "-nummod", "2", "-r", "x", "-r", "y", "-w", "p", "-w", "q", "-kelmoport", "5", "-kelmoport", "6", "-d", "-d", "-l", "-r", "z"}, 1, 1, "localhost", "bbbbbb", "z", "q", 6, true, 2, 1, summary("localhost", "******", "z", "q", "6")}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.sName); });
// clang-format on

// ---------------------------------------------------------------- the password in argv

TEST(CParserTest, PasswordIsWipedFromTheArgumentVector)
{
    // With the program name at index 0, the two password values are arguments 4 and 6. Both must
    // be wiped, although the second replaces the first.
    ArgVector args({"-kelmoip", "1.2.3.4", "-password", "first1", "-password", "secret", "-d"});
    char** argv = args.argv();
    // Holds argc + 1 entries, to include the closing null pointer.
    std::vector<char*> before(argv, argv + args.argc() + 1);
    CParser parser;
    StdoutCapture capture;
    int nParse = parser.ParseCStringParams(args.argc(), argv);
    EXPECT_EQ(capture.Finish(), "");
    ASSERT_EQ(nParse, 1);

    ASSERT_NE(parser.sPassword, nullptr);
    EXPECT_STREQ(parser.sPassword, "secret");
    // Every byte of both values is zero; the copy is elsewhere.
    for (size_t i : {4u, 6u}) {
        const std::vector<char>& buf = args.buf(i);
        EXPECT_EQ(buf.size(), 7u);
        // Goes by the buffer's size, since a string function would stop at the first zero and miss
        // characters left behind it.
        for (size_t k = 0; k < buf.size(); ++k)
            EXPECT_EQ(buf[k], '\0') << "argument " << i << " byte " << k;
        EXPECT_NE(static_cast<const void*>(parser.sPassword), static_cast<const void*>(buf.data()));
    }
    // The vector itself and the other arguments are left alone.
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(argv[i], before[i]);
    EXPECT_STREQ(argv[1], "-kelmoip");
    EXPECT_STREQ(argv[2], "1.2.3.4");
    EXPECT_STREQ(argv[3], "-password");
    EXPECT_STREQ(argv[7], "-d");
    EXPECT_TRUE(parser.fDaemon);
}

// The environment's password stands in only for a missing "-password", and
// goes through the same summary line as one given there.
struct EnvPasswordCase {
    const char* sName;
    std::vector<std::string> args;
    const char* sEnv; // null: the variable is not set
    // An empty password given by the option counts as present: with "-password" and "" the result
    // stays empty and the environment is not used.
    const char* sPassword;
    const char* sSummaryLine;
};

class EnvPasswordTest : public testing::TestWithParam<EnvPasswordCase>
{
};

TEST_P(EnvPasswordTest, UsedOnlyWithoutTheOption)
{
    const EnvPasswordCase& c = GetParam();
    ArgVector args(c.args);
    CParser parser;
    StdoutCapture capture;
    ASSERT_EQ(parser.ParseCStringParams(args.argc(), args.argv()), 1);
    // Has to stand between the two calls: the parse must first have had its chance to set a
    // password, and FillMainParams puts "default" where one is still missing. The result is 1
    // whether or not the environment's text is used.
    EXPECT_EQ(parser.TakeEnvironmentPassword(c.sEnv), 1);
    ASSERT_EQ(parser.FillMainParams(), 1);
    std::string out = capture.Finish();
    EXPECT_STREQ(parser.sPassword, c.sPassword);
    if (c.sEnv != nullptr) {
        // The parser must hold its own copy even where the two texts are equal, as in
        // EnvWithoutOption.
        EXPECT_NE(static_cast<const void*>(parser.sPassword), static_cast<const void*>(c.sEnv));
    }
    // The line breaks on both sides make the match exact; without them "Password:**" would be
    // found inside "Password:******".
    EXPECT_NE(out.find(std::string("\n") + c.sSummaryLine + "\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvPasswordTest,
    testing::Values(
        EnvPasswordCase{
            "EnvWithoutOption", {"-kelmoip", "1.2.3.4"}, "246810", "246810", "Password:******"},
        EnvPasswordCase{"OptionWins",
                        {"-kelmoip", "1.2.3.4", "-password", "135791"},
                        "246810",
                        "135791",
                        "Password:******"},
        EnvPasswordCase{
            "EmptyOptionWins", {"-kelmoip", "1.2.3.4", "-password", ""}, "246810", "", "Password:"},
        EnvPasswordCase{
            "NoEnvGivesDefault", {"-kelmoip", "1.2.3.4"}, nullptr, "default", "Password:*******"},
        EnvPasswordCase{"EnvOfOtherLength", {"-kelmoip", "1.2.3.4"}, "24", "24", "Password:**"}),
    [](const testing::TestParamInfo<EnvPasswordCase>& info) {
        return std::string(info.param.sName);
    });

TEST(CParserTest, CopiesDoNotAliasTheArgumentVector)
{
    ArgVector args({"-kelmoip", "1.2.3.4", "-r", "in.bin", "-w", "out.bin"});
    CParser parser;
    StdoutCapture capture;
    int nParse = parser.ParseCStringParams(args.argc(), args.argv());
    EXPECT_EQ(capture.Finish(), "");
    ASSERT_EQ(nParse, 1);
    // Arguments 2, 4 and 6 are the values. Overwriting them after the parse would show through a
    // field that still pointed into the vector; strlen leaves the closing zeros in place.
    for (char* arg : {args.argv()[2], args.argv()[4], args.argv()[6]})
        std::memset(arg, 'X', std::strlen(arg));
    EXPECT_STREQ(parser.sKelmoIp, "1.2.3.4");
    EXPECT_STREQ(parser.sReadFileName, "in.bin");
    EXPECT_STREQ(parser.sWriteFileName, "out.bin");
}

// A summary line longer than any fixed line buffer is still printed whole.
TEST(CParserTest, LongFileNameIsPrintedWhole)
{
    std::string sName(3000, 'n');
    ArgVector args({"-kelmoip", "255.255.255.255", "-password", "123456", "-w", sName});
    CParser parser;
    StdoutCapture capture;
    int nParse = parser.ParseCStringParams(args.argc(), args.argv());
    int nFill = parser.FillMainParams();
    std::string out = capture.Finish();
    EXPECT_EQ(nParse, 1);
    EXPECT_EQ(nFill, 1);
    EXPECT_EQ(out, "Kelmo ip address:255.255.255.255\nPassword:******\n"
                   "Readfile:vkd_conf.bin\nWritefile:" +
                       sName + "\nKelmo port:10001\n");
}

namespace {

// A read or a write never goes to module 63 in place of a module number
// that is not a number: the run ends after the summary. The last "-nummod"
// decides; the listing names no module and goes on.
struct ModuleNumberCase {
    const char* sName;
    // Added after a fixed start that ends in "-w", so a case writes unless it brings its own "-r"
    // or "-l".
    std::vector<std::string> args;
    // -1 when the last "-nummod" is not a number and the command reads or writes. The parse still
    // returns 1 for such a value, and FillMainParams refuses it later: "abc" followed by "5" goes
    // on with 5, while "5" followed by "x7" ends the run.
    int nFill;
    // The message repeats the argument as it was given; the text is empty when the run goes on.
    std::string sTail; // printed after the summary
};

std::ostream& operator<<(std::ostream& os, const ModuleNumberCase& c) { return os << c.sName; }

class ModuleNumberTest : public testing::TestWithParam<ModuleNumberCase>
{
};

TEST_P(ModuleNumberTest, RefusedForReadAndWrite)
{
    std::vector<std::string> argv = {"-kelmoip", "1.2.3.4", "-r", "r.bin", "-w", "w.bin"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    ArgVector args(argv);
    CParser parser;
    StdoutCapture capture;
    ASSERT_EQ(1, parser.ParseCStringParams(args.argc(), args.argv()));
    EXPECT_EQ(GetParam().nFill, parser.FillMainParams());
    // The summary comes first, so it is printed even for a run that is then refused.
    EXPECT_EQ("Kelmo ip address:1.2.3.4\nPassword:*******\nReadfile:r.bin\nWritefile:w.bin\n"
              "Kelmo port:10001\n" +
                  GetParam().sTail,
              capture.Finish());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleNumberTest,
    testing::Values(ModuleNumberCase{"WriteFive",
                                     {"-nummod", "five"},
                                     -1,
                                     "Module number five is not a number\n"},
                    ModuleNumberCase{"ReadMinusOne",
                                     {"-nummod", "-1", "-r", "r.bin"},
                                     -1,
                                     "Module number -1 is not a number\n"},
                    ModuleNumberCase{"ReadAbc",
                                     {"-r", "r.bin", "-nummod", "abc"},
                                     -1,
                                     "Module number abc is not a number\n"},
                    ModuleNumberCase{"LaterNumberWins", {"-nummod", "abc", "-nummod", "5"}, 1, ""},
                    ModuleNumberCase{"LaterRefusalWins",
                                     {"-nummod", "5", "-nummod", "x7"},
                                     -1,
                                     "Module number x7 is not a number\n"},
                    ModuleNumberCase{"ListingGoesOn", {"-nummod", "abc", "-l"}, 1, ""}),
    [](const auto& info) { return std::string(info.param.sName); });

} // namespace
