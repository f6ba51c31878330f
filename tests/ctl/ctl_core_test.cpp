// tarvexctl's core driven in-process: the exit-status table, the lines read
// from tarvex, image inspection and comparison, the operands, the password
// file and the child runner.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "base/tarvex_contract.h"
#include "cli/exit_status.h"
#include "cli/terminal_display.h"
#include "exchange/jobs.h"
#include "exchange/lines.h"
#include "exchange/password.h"
#include "exchange/runner.h"
#include "exchange/target.h"
#include "image/image.h"

namespace {

// A valid image of `size` bytes (version 12, one table, body bytes from the
// offset), optionally changed by `edit` before its control sum is made.
TBytes valid_image(uint32_t size, uint8_t seed = 1)
{
    // The vector holds at least a whole header even when a smaller size is asked for, so the
    // header writes below stay inside it. The size field still gets the size as asked.
    TBytes image(size < Cfg_HeaderSize ? Cfg_HeaderSize : size, 0);
    put_dword_le(image.data(), size);
    // Byte 8 is the format version. Bytes 9 and 10 are the table count, low byte first; byte 10
    // stays 0, so the count reads as 1.
    image[8] = 12;
    image[9] = 1;
    // Neighbouring body bytes differ by 7 modulo 256, so a shifted or cut body does not look like
    // the right one. With seed 1, byte 41 is 41 * 7 + 1 = 288, cast down to 32.
    for (size_t i = Cfg_HeaderSize; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + seed);
    // The sum comes last because it has to be made over the finished bytes; a change made after
    // this line needs the sum made again, as resummed does.
    set_control_sum(image.data(), static_cast<DWORD>(image.size()));
    return image;
}

// Header fields changed and the control sum made again, so that only the
// field is at fault.
TBytes resummed(TBytes image, size_t offset, std::vector<uint8_t> bytes)
{
    // The new bytes overwrite the old in place and the image does not grow, so offset plus their
    // count must lie within it.
    std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
    // The sum is made over the real length, not over the size field. A case that damages the size
    // field, such as 40 in a 241-byte image, therefore still gets a sum over all of its 241 bytes.
    set_control_sum(image.data(), static_cast<DWORD>(image.size()));
    return image;
}

// --- exit statuses ----------------------------------------------------------

TEST(Outcome, EveryOutcomeHasItsOwnDocumentedStatus)
{
    // The commands' statuses, each its own, shown in the help of the
    // subcommand named with it; and those of status, the monitoring check,
    // by the plugin convention.
    const std::vector<std::vector<std::tuple<EOutcome, int, const char*>>> tables = {
        {
            {EOutcome::Ok, 0, "list"},
            {EOutcome::Differ, 1, "image diff"},
            {EOutcome::Usage, 2, "history"},
            {EOutcome::Unreachable, 3, "list"},
            {EOutcome::TransferFailed, 4, "restore"},
            {EOutcome::ImageInvalid, 5, "image check"},
            {EOutcome::VerifyMismatch, 6, "restore"},
            {EOutcome::LocalError, 7, "backup"},
            {EOutcome::BackupIncomplete, 8, "backup"},
            {EOutcome::InventoryInvalid, 9, "shards"},
            {EOutcome::StoreBusy, 10, "retire"},
            {EOutcome::StoreUnreadable, 11, "metrics"},
            {EOutcome::RestoreRefused, 12, "restore"},
            {EOutcome::RestoreFailed, 13, "restore"},
            {EOutcome::MetricsUnwritten, 16, "backup"},
        },
        {
            {EOutcome::Ok, 0, "status"},
            {EOutcome::MonitorWarning, 1, "status"},
            {EOutcome::MonitorCritical, 2, "status"},
            {EOutcome::MonitorUnknown, 3, "status"},
        },
    };
    // The two tables are checked apart because their numbers overlap: 1 is Differ for a command
    // but MonitorWarning for status. Distinct numbers are required within one table, not across
    // both.
    for (const auto& table : tables) {
        std::set<int> seen;
        for (const auto& row : table) {
            int nStatus = std::get<1>(row);
            EXPECT_EQ(nStatus, exit_status(std::get<0>(row)));
            seen.insert(nStatus);
            char line[16];
            // The leading newline ties the match to the start of a line and %2d lines the numbers
            // up, so 3 is sought with three spaces before it and 16 with two. Without the newline,
            // a number inside a meaning could match.
            std::snprintf(line, sizeof line, "\n  %2d  ", nStatus);
            EXPECT_NE(std::string::npos, exit_status_table(std::get<2>(row)).find(line))
                << nStatus << " " << std::get<2>(row);
        }
        // A set drops duplicates, so two outcomes sharing a status would leave it smaller than the
        // table.
        EXPECT_EQ(table.size(), seen.size());
    }
}

// Each subcommand's help lists its own statuses, in order, each meaning on
// a line of its own; status, a monitoring plugin, never says "usage error"
// (a check called wrongly is UNKNOWN).
TEST(Outcome, EachSubcommandListsItsOwnStatusesInOrder)
{
    // The empty name asks for the statuses of the program called without a subcommand. The numbers
    // in each row are in the order in which the help must show them.
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"", {0, 2}},
        {"image show", {0, 2, 5}},
        {"image check", {0, 2, 5}},
        {"image diff", {0, 1, 2, 5}},
        {"list", {0, 2, 3, 4, 7}},
        {"restore", {0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}},
        {"backup", {0, 2, 7, 8, 9, 10, 16}},
        {"history", {0, 2, 11}},
        {"shards", {0, 2, 7, 9}},
        {"status", {0, 1, 2, 3}},
        {"retire", {0, 2, 7, 10, 11}},
        {"verify", {0, 2, 3}},
        {"metrics", {0, 2, 7, 9, 11}},
        {"serve", {2, 7, 9, 11}},
        {"mirror", {0, 2, 3, 7, 8, 10, 16}},
    };
    std::vector<std::string> commands = exit_status_commands();
    // The one extra case is the empty name. A subcommand added without a row here fails on this
    // count; the loop below would not notice it, since it walks the rows of this test.
    EXPECT_EQ(commands.size() + 1, cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Comparing the whole vectors checks the order as well as the members.
        EXPECT_EQ(exit_statuses_of(c.first), c.second);
        std::string table = exit_status_table(c.first);
        // With a start position of 0, rfind can match at the beginning and nowhere else, which
        // makes this a test for a prefix.
        EXPECT_EQ(table.rfind("Exit status:\n", 0), 0u) << table;
        int nLast = -1;
        // The lines are read from after the heading, because stoi below needs a number in every
        // line it gets.
        std::istringstream lines(table.substr(table.find('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            // stoi skips the leading blanks and stops after the digits. It throws on a line
            // without a number, so a meaning that wrapped onto a second line would fail the test
            // here.
            int nStatus = std::stoi(line);
            // Equal neighbours are allowed, since one status may have several meanings, each on
            // its own line; a smaller number after a larger one is not.
            EXPECT_GE(nStatus, nLast) << line;
            nLast = nStatus;
        }
        // Both sides are truth values, so this checks two things: the status table must lack the
        // words, and every other table must contain them.
        EXPECT_EQ(c.first == "status", table.find("usage error") == std::string::npos) << table;
    }
}

// --- listing lines ----------------------------------------------------------

struct ListingCase {
    // The name becomes the end of the test's name in googletest, so within one instantiation it
    // must be unique and made of letters, digits and underscores.
    const char* sName;
    std::string line;
    // When this is false, the fields after it are not compared and the table leaves them empty or
    // 0.
    bool fOk;
    int nModule;
    // An empty sIso stands for a line that ends in "absent". It also gives the expected
    // fConfigured, so the two cannot disagree in a row.
    std::string sType, sVersion, sStatus, sIso;
};

// googletest finds this operator through the type's namespace and prints the case's name with it;
// otherwise it would print the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.sName; }

class ListingLine : public ::testing::TestWithParam<ListingCase>
{
};

TEST_P(ListingLine, Parses)
{
    const ListingCase& c = GetParam();
    TModuleEntry e;
    // A wrong result ends this case at once, because the entry's fields mean nothing after a parse
    // that went the other way.
    ASSERT_EQ(c.fOk, parse_listing_line(c.line, e));
    if (!c.fOk)
        return;
    EXPECT_EQ(c.nModule, e.nModule);
    // The type comes back without the blanks that pad it to four characters: "KRT " in the line is
    // "KRT" in the entry. The status loses its padding in the same way.
    EXPECT_EQ(c.sType, e.sType);
    EXPECT_EQ(c.sVersion, e.sVersion);
    EXPECT_EQ(c.sStatus, e.sStatus);
    // The clock values are carried over as printed, without a calendar check: the line with month
    // 200 and hour 255 parses and gives 2255-200-14T255:26:99.
    EXPECT_EQ(c.sIso, e.iso_time());
    EXPECT_EQ(!c.sIso.empty(), e.fConfigured);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ctl, ListingLine, ::testing::Values(
    ListingCase{"Stamped", "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]", true, 5, "RQ-1", "1.02.03", "OK", "2009-03-14T15:26:53"},
    ListingCase{"Absent", "module 63 T906 version 6.55.35 status OK  absent", true, 63, "T906", "6.55.35", "OK", ""},
    ListingCase{"Ignored", "module 17 DGLN version 1.00.00 status IGN [2019-01-01 00:00:00]", true, 17, "DGLN", "1.00.00", "IGN", "2019-01-01T00:00:00"},
    ListingCase{"UnknownType", "module 00 ???  version 0.00.00 status OK  absent", true, 0, "???", "0.00.00", "OK", ""},
    ListingCase{"ThreeDigits", "module 200 KRT  version 1.00.00 status OK  absent", true, 200, "KRT", "1.00.00", "OK", ""},
    ListingCase{"OneDigitModule", "module 5 RQ-1 version 1.02.03 status OK  absent", false, 0, "", "", "", ""},
    ListingCase{"ClockBytesAbove99", "module 05 RQ-1 version 1.02.03 status OK  [2255-200-14 255:26:99]", true, 5, "RQ-1", "1.02.03", "OK", "2255-200-14T255:26:99"},
    ListingCase{"YearBefore2000", "module 05 RQ-1 version 1.02.03 status OK  [0024-01-01 00:00:00]", false, 0, "", "", "", ""},
    ListingCase{"LeadingZeroOf3Digits", "module 005 RQ-1 version 1.02.03 status OK  absent", false, 0, "", "", "", ""},
    ListingCase{"Module256", "module 256 KRT  version 1.00.00 status OK  absent", false, 0, "", "", "", ""},
    ListingCase{"OtherStatus", "module 05 RQ-1 version 1.02.03 status BAD absent", false, 0, "", "", "", ""},
    ListingCase{"CutStamp", "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26", false, 0, "", "", "", ""},
    ListingCase{"TrailingText", "module 05 RQ-1 version 1.02.03 status OK  absent!", false, 0, "", "", "", ""},
    ListingCase{"ShortVersion", "module 05 RQ-1 version 1.2.3 status OK  absent", false, 0, "", "", "", ""},
    ListingCase{"OtherLine", "BINARYMODE_OK", false, 0, "", "", "", ""},
    ListingCase{"Empty", "", false, 0, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

// --- progress lines ---------------------------------------------------------

TEST(ProgressLine, Parses)
{
    // The grammar is strict: one blank between the parts, plain decimal numbers without a sign or
    // leading zeros, and nothing after the second number. 4294967295 is the largest value that
    // fits in 32 bits, and one more is refused instead of wrapping to 0.
    struct {
        std::string line;
        bool fOk, fWrite;
        uint32_t nOffset, nSize;
    } const cases[] = {
        {"read 0 0", true, false, 0, 0},
        {"read 185 38000", true, false, 185, 38000},
        {"write 381920 381920", true, true, 381920, 381920},
        {"write 4294967295 4294967295", true, true, 4294967295u, 4294967295u},
        {"write 4294967296 0", false, false, 0, 0},
        {"read 1", false, false, 0, 0},
        {"read 1 2 3", false, false, 0, 0},
        {"read -1 2", false, false, 0, 0},
        {"read  1 2", false, false, 0, 0},
        {"read 01 2", false, false, 0, 0},
        {"read 0 00", false, false, 0, 0},
        {"copy 1 2", false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        TProgress p;
        // The assertion leaves the whole test at the first wrong case, so the rows after it are
        // not tried; the streamed line tells which row it was.
        ASSERT_EQ(c.fOk, parse_progress_line(c.line, p)) << c.line;
        if (!c.fOk)
            continue;
        EXPECT_EQ(c.fWrite, p.fWrite) << c.line;
        EXPECT_EQ(c.nOffset, p.nOffset) << c.line;
        EXPECT_EQ(c.nSize, p.nSize) << c.line;
    }
}

// --- what tarvex prints, read back ----------------------------------------------

// A line as tarvex prints it with the contract's format, without the newline
// that ends it on the pipe.
template <typename... Args> std::string printed(const char* format, Args... args)
{
    char line[160];
    // The formatted line must stay shorter than the buffer, because the length returned here is
    // what finds the newline two lines below.
    int len = std::snprintf(line, sizeof line, format, args...);
    EXPECT_GT(len, 0);
    // Each contract format has to end in a newline, since the reader on the pipe splits the output
    // there. The parsers get their lines without it.
    EXPECT_EQ('\n', line[len - 1]);
    return std::string(line, static_cast<size_t>(len - 1));
}

// A transfer's progress line: the rate only once it means something, never a
// rate of nothing for a transfer that finished quickly.
TEST(TransferText, ShowsTheRateOnceItMeansSomething)
{
    struct Case {
        // A size of 0 means that the total is not known; the expected text then has neither a
        // total nor a percentage.
        uint32_t nOffset, nSize;
        double nElapsed;
        const char* sText;
    };
    // Worked from the rows: 190960 bytes in 0.2 s are 954800 bytes/s, or 932.4 KiB/s. At 20480
    // bytes in 2 s the rate is 10240 bytes/s, and the remaining 361440 bytes need about 35 s.
    // Percentages are cut, not rounded: 102400 of 381920 is 26.8 and shows as 26. The rate is left
    // out at 0.15 s and shown at 0.2 s.
    const Case cases[] = {
        {0, 381920, 0.0, "write 0 / 381920 bytes   0%"},
        {381920, 381920, 0.15, "write 381920 / 381920 bytes 100%"},
        {190960, 381920, 0.2, "write 190960 / 381920 bytes  50% 932.4 KiB/s"},
        {10240, 0, 2.0, "write 10240 bytes 5.0 KiB/s"},
        {20480, 381920, 2.0, "write 20480 / 381920 bytes   5% 10.0 KiB/s, about 35s left"},
        {102400, 381920, 0.5, "write 102400 / 381920 bytes  26% 200.0 KiB/s"},
        {10240, 0, 0.1, "write 10240 bytes"},
    };
    for (const Case& c : cases) {
        TProgress progress;
        progress.fWrite = true;
        progress.nOffset = c.nOffset;
        progress.nSize = c.nSize;
        EXPECT_EQ(transfer_text("write", progress, c.nElapsed), c.sText) << c.nElapsed;
    }
}

TEST(TarvexContract, WhatTarvexPrintsIsWhatTarvexctlReads)
{
    // One entry takes both listings in turn, so the second parse has to clear what the first one
    // left in it.
    TModuleEntry e;
    std::string line =
        printed(Listing_Format, 200, "RQ-1", "1.02.03", "IGN", "[2009-03-14 15:26:53]");
    ASSERT_TRUE(parse_listing_line(line, e)) << line;
    EXPECT_EQ(200, e.nModule);
    EXPECT_EQ("RQ-1", e.sType);
    EXPECT_EQ("1.02.03", e.sVersion);
    EXPECT_EQ("IGN", e.sStatus);
    EXPECT_EQ("2009-03-14T15:26:53", e.iso_time());
    // The type and status are handed over padded, as the columns of the line need them. Module 5
    // has to come out as 05, because the parser refuses a single digit.
    line = printed(Listing_Format, 5, "KRT ", "6.55.35", "OK ", "absent");
    ASSERT_TRUE(parse_listing_line(line, e)) << line;
    EXPECT_EQ(5, e.nModule);
    EXPECT_EQ("KRT", e.sType);
    EXPECT_EQ("OK", e.sStatus);
    // The first line had a time stamp and set this flag; a parse that did not reset it for
    // "absent" would fail here.
    EXPECT_FALSE(e.fConfigured);

    // Both directions run through the same format, so the two words of the contract are checked
    // against the parser's fWrite.
    for (bool fWrite : {false, true}) {
        TProgress p;
        line = printed(Progress_Format, fWrite ? Progress_Write : Progress_Read, 185u, 38000u);
        ASSERT_TRUE(parse_progress_line(line, p)) << line;
        EXPECT_EQ(fWrite, p.fWrite);
        EXPECT_EQ(185u, p.nOffset);
        EXPECT_EQ(38000u, p.nSize);
    }
}

// The raw codes of a listing reply: taken only in the form tarvex writes,
// and given to a module only when they say what its printed line says.
TEST(TarvexContract, ListingCodesAreTakenWhenTheyAgreeWithThePrintedLine)
{
    // The version travels as one number, major * 10000 + minor * 100 + patch, so 1.02.03 is 10203.
    // The largest 16-bit value, 65535, is 6.55.35 in the listing.
    std::string line = printed(Progress_ListFormat, Progress_List, 5u, 9u, 10203u);
    EXPECT_EQ("list 5 9 10203", line);
    // The accepted rows reach module 254, type code 255 and version 65535, and the refused ones go
    // past the byte and 16-bit ranges. A leading zero, a missing number, a trailing blank or
    // another first word is refused as well.
    struct {
        std::string line;
        bool fOk;
        int nModule, nType;
        long nVersion;
    } const parses[] = {
        // clang-format off
        {line,                 true,  5,   9,   10203},
        {"list 254 255 65535", true,  254, 255, 65535},
        {"list 0 0 0",         true,  0,   0,   0},
        {"list 256 1 1",       false, 0,   0,   0},
        {"list 5 256 1",       false, 0,   0,   0},
        {"list 5 1 65536",     false, 0,   0,   0},
        {"list 05 1 1",        false, 0,   0,   0},
        {"list 5 1",           false, 0,   0,   0},
        {"list 5 1 1 ",        false, 0,   0,   0},
        {"read 5 1 1",         false, 0,   0,   0},
        // clang-format on
    };
    for (const auto& c : parses) {
        TListingCodes codes;
        ASSERT_EQ(c.fOk, parse_listing_codes(c.line, codes)) << c.line;
        if (!c.fOk)
            continue;
        EXPECT_EQ(c.nModule, codes.nModule) << c.line;
        EXPECT_EQ(c.nType, codes.nTypeCode) << c.line;
        EXPECT_EQ(c.nVersion, codes.nVersionWord) << c.line;
    }
    struct {
        const char* sPrinted; // the listing line's type and version
        const char* sVersion;
        std::string codes;
        bool fTaken;
    } const takes[] = {
        {"??? ", "1.02.03", "list 5 9 10203", true},
        {"??? ", "1.02.03", "list 5 12 10203", true},
        {"RQ-1", "1.02.03", "list 5 2 10203", true},
        {"RQ-1", "1.02.03", "list 5 3 10203", false}, // another type than printed
        {"??? ", "1.02.03", "list 5 1 10203", false}, // a named code printed as ???
        {"??? ", "1.02.03", "list 5 9 10204", false}, // another version
        {"??? ", "1.02.03", "list 6 9 10203", false}, // another module
    };
    for (const auto& c : takes) {
        // The entry is made anew for each row, so its codes start at -1 and a refused row can be
        // told from one that was filled.
        TModuleEntry e;
        ASSERT_TRUE(parse_listing_line(
            printed(Listing_Format, 5, c.sPrinted, c.sVersion, "OK ", "absent"), e));
        TListingCodes codes;
        ASSERT_TRUE(parse_listing_codes(c.codes, codes));
        // The codes may parse well and still be refused here; the form of the line and its
        // agreement with the entry are two separate steps.
        EXPECT_EQ(c.fTaken, take_listing_codes(e, codes)) << c.codes;
        // A refusal must leave both codes at -1. An entry with one code filled and the other not
        // would count as a failure.
        EXPECT_EQ(c.fTaken ? codes.nTypeCode : -1, e.nTypeCode) << c.codes;
        EXPECT_EQ(c.fTaken ? codes.nVersionWord : -1, e.nVersionWord) << c.codes;
    }
}

TEST(TarvexContract, RoutineLinesAreToldFromWhatTarvexHadToSay)
{
    // Some pairs share their beginning and differ in the answer: "Kelmo ip address:" with a value
    // is routine, "Kelmo ip address error!" is not. An empty line is not routine either.
    const std::pair<std::string, bool> cases[] = {
        {"Kelmo ip address:127.0.0.1", true},
        {"Password:******", true},
        {"Readfile:m5.bin", true},
        {"Writefile:vkd_conf.bin", true},
        {"Kelmo port:10001", true},
        {"Connection in process...", true},
        {"Successfuly connected to:127.0.0.1", true},
        {"BINARYMODE_OK", true},
        {"Cfg size = 38000", true},
        {"Handle is start", true},
        {"module 05 RQ-1 version 1.02.03 status OK  absent", true},
        {"Kelmo ip address error!", false},
        {"Invalid password!", false},
        {"Error control sum", false},
        {"Can't write config file m5.bin: No space left on device", false},
        {"Error read config from module 5", false},
        {"Time out of connection to kelmo", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, is_routine_line(c.first)) << c.first;
}

// --- image inspection -------------------------------------------------------

struct InspectCase {
    const char* sName;
    TBytes bytes;
    bool fValid;
    // The whole verdict is compared, so the wording and the numbers in it are part of what is
    // fixed here. Several faults in one image are joined with "; ", as the case VersionAndSum
    // shows.
    std::string sVerdict;
};

std::ostream& operator<<(std::ostream& os, const InspectCase& c) { return os << c.sName; }

// The parameterized cases are registered as Ctl/Inspect, so they are a suite apart from the plain
// test below that is named Inspect too.
class Inspect : public ::testing::TestWithParam<InspectCase>
{
};

TEST_P(Inspect, GivesTheVerdict)
{
    const InspectCase& c = GetParam();
    TImageReport r = inspect_image(c.bytes);
    EXPECT_EQ(c.fValid, r.fValid);
    EXPECT_EQ(c.sVerdict, verdict_text(r));
    // nLength is the number of bytes given, whatever the size field claims, and it is filled for
    // invalid and empty input as well.
    EXPECT_EQ(c.bytes.size(), r.nLength);
}

TBytes with_sum(TBytes image, uint16_t sum)
{
    // The stored sum is the last two bytes of the header, low byte first: 0x1234 puts 0x34 at 39
    // and 0x12 at 40. The image must therefore have at least 41 bytes.
    image[39] = static_cast<uint8_t>(sum);
    image[40] = static_cast<uint8_t>(sum >> 8);
    return image;
}

TBytes cut(TBytes image, size_t length)
{
    // The size field and the sum stay as they were, which is the point: a 241-byte image cut to
    // 141 still claims 241, and the verdict reports the missing 100.
    image.resize(length);
    return image;
}

TBytes longer(TBytes image, size_t extra)
{
    // The header is left alone, so the added bytes lie beyond what the size field covers.
    image.insert(image.end(), extra, 0xAA);
    return image;
}

// The 41-byte image whose control sum the library documents: 95 and 36.
const TBytes smallest = valid_image(41);

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ctl, Inspect, ::testing::Values(
    InspectCase{"Valid", valid_image(241), true, "ok"},
    InspectCase{"Smallest", smallest, true, "ok"},
    InspectCase{"Version11", resummed(valid_image(241), 8, {11}), false, "format version 11 where 12 is required"},
    InspectCase{"Size40", resummed(valid_image(241), 0, {40, 0, 0, 0}), false, "size field 40 (0x00000028) outside 41..524288"},
    InspectCase{"SizeAllOnes", resummed(valid_image(241), 0, {0xFF, 0xFF, 0xFF, 0xFF}), false, "size field 4294967295 (0xFFFFFFFF) outside 41..524288"},
    InspectCase{"NoTables", resummed(valid_image(241), 9, {0, 0}), false, "table count 0 outside 1..5"},
    InspectCase{"SixTables", resummed(valid_image(241), 9, {6, 0}), false, "table count 6 outside 1..5"},
    InspectCase{"NegativeTables", resummed(valid_image(241), 9, {0xFF, 0xFF}), false, "table count -1 outside 1..5"},
    InspectCase{"WrongSum", with_sum(smallest, 0x1234), false, "control sum stored 0x1234, computed 0x245F"},
    InspectCase{"SwappedSum", with_sum(smallest, 0x5F24), false, "control sum stored 0x5F24, computed 0x245F"},
    InspectCase{"Truncated", cut(valid_image(241), 141), false, "size field 100 bytes beyond the file's end (size 241, file 141 bytes)"},
    InspectCase{"LongerThanItsSize", longer(valid_image(241), 9), false, "file 9 bytes longer than its size field 241"},
    InspectCase{"VersionAndSum", with_sum(resummed(valid_image(241), 8, {13}), 0), false,
                "format version 13 where 12 is required; control sum stored 0x0000, computed 0x"
                + [] { TBytes b = resummed(valid_image(241), 8, {13}); char t[8]; std::snprintf(t, sizeof t, "%02X%02X", b[40], b[39]); return std::string(t); }()},
    InspectCase{"Empty", {}, false, "empty file"},
    InspectCase{"ThreeBytes", {1, 2, 3}, false, "file is 3 bytes, shorter than the 41-byte header"}),
    [](const auto& info) { return std::string(info.param.sName); });
// clang-format on

TEST(Inspect, ReportsEveryHeaderField)
{
    TBytes image = valid_image(241);
    // The address takes bytes 4 to 7. Its four bytes all differ, so a wrong byte order would show
    // in the expected text.
    put_dword_le(image.data() + 4, 0xDEADBEEF);
    // The five slots fill bytes 11 to 30, and each gets a multiple of its own, the third
    // 0x0306090C, so that swapped slots are noticed. All five are reported although the table
    // count is 1.
    for (int i = 0; i < 5; ++i)
        put_dword_le(image.data() + 11 + 4 * i, 0x01020304u * (i + 1));
    // The order is control, seconds, minutes, hours, day of week, day, month and year after 2000,
    // as plain binary numbers: 53, 26, 15 give 15:26:53, and 14, 3, 9 give 2009-03-14.
    const uint8_t clock[8] = {0, 53, 26, 15, 6, 14, 3, 9};
    std::copy(clock, clock + 8, image.begin() + 31);
    // The fields above were written after valid_image had made its sum; without this line the
    // image would be invalid and the test would stop at the assertion below.
    set_control_sum(image.data(), 241);
    TImageReport r = inspect_image(image);
    ASSERT_TRUE(r.fValid);
    char sum[8];
    // The high byte is at 40, so it is printed first to give the number as the report shows it.
    std::snprintf(sum, sizeof sum, "0x%02X%02X", image[40], image[39]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"size", "241"},
        {"address", "0xDEADBEEF"},
        {"format version", "12"},
        {"table count", "1"},
        {"table slot 1", "0x01020304"},
        {"table slot 2", "0x02040608"},
        {"table slot 3", "0x0306090C"},
        {"table slot 4", "0x04080C10"},
        {"table slot 5", "0x050A0F14"},
        {"time stamp", "2009-03-14T15:26:53 (day of week 6, control 0x00)"},
        {"control sum", sum},
    };
    // Comparing the whole list fixes the order of the fields too, and a field added to the report
    // has to be added here.
    EXPECT_EQ(expected, image_header_fields(r.head));
    EXPECT_TRUE(r.fSumComputed);
    EXPECT_EQ(static_cast<uint16_t>(r.head.nControlSum), r.nComputedSum);
}

TEST(LoadFile, RefusesWhatIsNoImageFile)
{
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ctl-load.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string big = std::string(dir) + "/big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // This sets the length without writing any data. The file is one byte longer than twice the
    // largest image: 2 * 524288 + 1 = 1048577, the number in the message.
    ASSERT_EQ(0, ftruncate(fd, 2 * Cfg_MaxImageSize + 1));
    close(fd);
    TBytes bytes;
    std::string sError;
    EXPECT_FALSE(load_file(big, bytes, sError));
    EXPECT_EQ("is 1048577 bytes, far more than any image (524288 at most)", sError);
    // After the call above has changed dir, it names the new directory itself, so a path that
    // exists but holds no file is tried.
    EXPECT_FALSE(load_file(dir, bytes, sError));
    EXPECT_EQ("is a directory", sError);
    // A device can be opened and read, so it is refused for its kind and not through an error of
    // the system.
    EXPECT_FALSE(load_file("/dev/null", bytes, sError));
    EXPECT_EQ("is not a regular file", sError);
    EXPECT_FALSE(load_file(std::string(dir) + "/none", bytes, sError));
    EXPECT_EQ("No such file or directory", sError);
    // A file of an image's largest size and more is still read whole.
    ASSERT_EQ(0, truncate(big.c_str(), Cfg_MaxImageSize + 100));
    // At 524388 bytes the file is larger than any valid image but below the limit for loading.
    // Reading it whole leaves it to the inspection to say what is wrong with it.
    ASSERT_TRUE(load_file(big, bytes, sError)) << sError;
    EXPECT_EQ(Cfg_MaxImageSize + 100, bytes.size());
    // The directory can be removed only when it is empty, so the file goes first.
    unlink(big.c_str());
    rmdir(dir);
}

// --- image comparison -------------------------------------------------------

TEST(Diff, Identical)
{
    TImageDiff d = diff_images(valid_image(241), valid_image(241));
    EXPECT_TRUE(d.identical());
    EXPECT_TRUE(d.headerFields.empty());
    EXPECT_TRUE(d.ranges.empty());
}

TEST(Diff, HeaderOnly)
{
    TBytes a = valid_image(241);
    // Offset 31 is the start of the time stamp, and the bytes are control, seconds, minutes and
    // hours, so 0, 1, 2, 3 reads as 03:02:01.
    TBytes b = resummed(a, 31, {0, 1, 2, 3});
    TImageDiff d = diff_images(a, b);
    // Two fields differ because the new stamp also changes the sum that resummed makes again.
    ASSERT_EQ(2u, d.headerFields.size());
    EXPECT_EQ("time stamp: 2000-00-00T00:00:00 (day of week 0, control 0x00) -> "
              "2000-00-00T03:02:01 (day of week 0, control 0x00)",
              d.headerFields[0]);
    // Finding the text at position 0 checks how the line begins and leaves the two sums open, as
    // their values are not the matter here.
    EXPECT_EQ(0u, d.headerFields[1].find("control sum: 0x"));
    // More than one range may follow, since the changed sum at bytes 39 and 40 lies apart from the
    // stamp.
    ASSERT_GE(d.ranges.size(), 1u);
    EXPECT_EQ(32u, d.ranges[0].nFirst); // byte 31 (Control) stays 0
    EXPECT_EQ(34u, d.ranges[0].nLast);
}

TEST(Diff, OneBodyByteWithoutHeaderChange)
{
    TBytes a = valid_image(241);
    TBytes b = a;
    // Flipping one bit is sure to change the byte whatever it held. The sum is left as it was on
    // purpose, so that the headers stay equal.
    b[200] ^= 0x40;
    TImageDiff d = diff_images(a, b);
    EXPECT_TRUE(d.headerFields.empty());
    ASSERT_EQ(1u, d.ranges.size());
    EXPECT_EQ(200u, d.ranges[0].nFirst);
    EXPECT_EQ(200u, d.ranges[0].nLast);
    EXPECT_EQ(1u, d.nBytes);
}

TEST(Diff, ManyRangesMergedAndCounted)
{
    TBytes a = valid_image(4000);
    TBytes b = a;
    // 20 runs of 3 bytes, 100 apart.
    for (size_t run = 0; run < 20; ++run)
        for (size_t i = 0; i < 3; ++i)
            b[100 + run * 100 + i] ^= 0xFF;
    // Every byte in the runs differs after the XOR with 0xFF, so neighbours must merge into one
    // range each: 20 ranges and 20 * 3 = 60 bytes.
    TImageDiff d = diff_images(a, b);
    ASSERT_EQ(20u, d.ranges.size());
    EXPECT_EQ(60u, d.nBytes);
    // The tenth run starts at 100 + 9 * 100 = 1000 and covers three bytes. Both ends of a range
    // are inclusive.
    EXPECT_EQ(1000u, d.ranges[9].nFirst);
    EXPECT_EQ(1002u, d.ranges[9].nLast);
}

TEST(Diff, LengthDifferenceCounts)
{
    TBytes a = valid_image(241);
    TBytes b = longer(a, 10);
    TImageDiff d = diff_images(a, b);
    ASSERT_EQ(1u, d.ranges.size());
    // Bytes that one image has and the other lacks count as different: 241 to 250 are the ten that
    // were appended.
    EXPECT_EQ(241u, d.ranges[0].nFirst);
    EXPECT_EQ(250u, d.ranges[0].nLast);
    EXPECT_EQ(10u, d.nBytes);
    // Without headers, bytes are still compared.
    TImageDiff tiny = diff_images({1, 2, 3}, {1, 9});
    // The two are too short for a header. Byte 1 differs and byte 2 exists in the first one only,
    // which makes two.
    EXPECT_EQ(2u, tiny.nBytes);
}

// --- operands ---------------------------------------------------------------

TEST(Target, Parses)
{
    struct {
        std::string text;
        bool fOk;
        std::string sAddress;
        int nPort;
    } const cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 10001},
        {"127.0.0.1:2000", true, "127.0.0.1", 2000},
        {"localhost:65535", true, "localhost", 65535},
        {"10.0.0.1:1", true, "10.0.0.1", 1},
        {"10.0.0.1:0", false, "", 0},
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:", false, "", 0},
        {"10.0.0.1:x", false, "", 0},
        {"10.0.0.256", false, "", 0},
        {":2000", false, "", 0},
        {"", false, "", 0},
        {"bad host", false, "", 0},
    };
    for (const auto& c : cases) {
        TTarget t;
        // It starts as true so that the check after a refused operand proves that parse_target has
        // set it to false.
        bool fResolve = true;
        std::string sError;
        ASSERT_EQ(c.fOk, parse_target(c.text, t, fResolve, sError)) << c.text << ": " << sError;
        if (!c.fOk) {
            EXPECT_FALSE(fResolve) << c.text;
            // A refusal without a reason would leave the user with nothing to act on, so each bad
            // operand must give some text.
            EXPECT_FALSE(sError.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(c.sAddress, t.sAddress) << c.text;
        EXPECT_EQ(c.nPort, t.nPort) << c.text;
    }
}

TEST(Target, ModuleNumber)
{
    // Leading zeros are allowed here, unlike in the lines read from tarvex, and do not mean octal:
    // 007 is 7.
    for (const char* ok : {"0", "17", "254", "007"}) {
        int n = -1;
        std::string sError;
        EXPECT_TRUE(parse_module_number(ok, n, sError)) << ok;
        EXPECT_EQ(std::atoi(ok), n);
    }
    // 254 is the last module number, so 255 is refused though it fits in a byte. The long number
    // checks that an overflow is refused and does not wrap into the range.
    for (const char* bad : {"255", "256", "-1", "", "x", "1e3", "99999999999"}) {
        int n = -1;
        std::string sError;
        EXPECT_FALSE(parse_module_number(bad, n, sError)) << bad;
        // All bad operands share one message with the operand in quotes, which keeps the empty one
        // visible as ''.
        EXPECT_EQ("module '" + std::string(bad) + "' is not a number from 0 to 254", sError);
    }
}

// --- password ---------------------------------------------------------------

class PasswordFile : public ::testing::Test
{
  protected:
    // Each test gets a directory of its own, which mkdtemp makes accessible to its owner alone,
    // and starts without the variable, so a password set outside cannot change a result.
    void SetUp() override
    {
        char dir[] = "/tmp/ctl-password.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        m_dir = dir;
        unsetenv("TARVEX_PASSWORD");
    }
    // rmdir fails on a directory that still holds something, so a test that makes other names in
    // it has to remove them itself.
    void TearDown() override
    {
        unlink(file().c_str());
        rmdir(m_dir.c_str());
    }
    std::string file() const { return m_dir + "/pw"; }
    // The assertions in this helper return from the helper and not from the test that called it;
    // the failure is recorded, but the test goes on.
    void make(const std::string& text, mode_t mode)
    {
        // An earlier file may have been left with mode 0400, which its owner could not open for
        // writing again unless he is root. A new file avoids that.
        unlink(file().c_str());
        int fd = open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
        // The mode is set after the writing because the one given to open is reduced by the umask;
        // a mode such as 0622 could otherwise lose the bits under test.
        ASSERT_EQ(0, chmod(file().c_str(), mode));
    }
    std::string m_dir;
};

TEST_F(PasswordFile, TakesTheFirstLineOfAPrivateFile)
{
    // A line may end at the end of the file, at a newline or at a carriage return and newline, and
    // what follows it is ignored. None of the ending may remain in the password, whose length is
    // checked.
    for (const char* text : {"246810", "246810\n", "246810\r\nsecond line\n"}) {
        make(text, 0600);
        std::string sPassword, sError;
        ASSERT_TRUE(read_password_file(file(), sPassword, sError)) << sError;
        EXPECT_EQ("246810", sPassword);
    }
    // A file that its owner can only read is private enough; the rule concerns the bits for group
    // and others.
    make("246810\n", 0400);
    std::string sPassword, sError;
    EXPECT_TRUE(read_password_file(file(), sPassword, sError)) << sError;
}

TEST_F(PasswordFile, RefusesWhatOthersCanReadOrIsNotAPassword)
{
    // Read permission is named first, and others before the group: 0644 has both and is reported
    // as readable by others. 0622 and 0601 give no read permission but are still refused, with the
    // more general wording. The last two rows have a good mode and fail on the length.
    struct {
        const char* text;
        mode_t mode;
        std::string sWhy; // the end of the reason
    } const cases[] = {
        {"246810", 0640,
         "is readable by its group (mode 0640); refusing it: make it private "
         "with chmod 600 "},
        {"246810", 0604,
         "is readable by others (mode 0604); refusing it: make it private with "
         "chmod 600 "},
        {"246810", 0644,
         "is readable by others (mode 0644); refusing it: make it private with "
         "chmod 600 "},
        {"246810", 0622,
         "is open to its group or others (mode 0622); refusing it: make it private with "
         "chmod 600 "},
        {"246810", 0601, "is open to its group or others (mode 0601); refusing it"},
        {"24681", 0600, " is 5 characters; the exchange takes exactly 6"},
        {"", 0600, " is 0 characters; the exchange takes exactly 6"},
    };
    for (const auto& c : cases) {
        make(c.text, c.mode);
        // The filled string shows that a refusal leaves the caller's password as it was.
        std::string sPassword = "untouched";
        std::string sError;
        EXPECT_FALSE(read_password_file(file(), sPassword, sError)) << c.text;
        EXPECT_EQ("untouched", sPassword);
        // The expected text is searched for and not compared whole, because the full message holds
        // the path of the temporary directory.
        EXPECT_NE(std::string::npos, sError.find(c.sWhy)) << sError;
    }
    std::string sPassword, sError;
    EXPECT_FALSE(read_password_file(m_dir + "/missing", sPassword, sError));
    EXPECT_EQ("password file " + m_dir + "/missing: No such file or directory", sError);
    // A directory is refused for its kind, before its mode or content is considered.
    EXPECT_FALSE(read_password_file(m_dir, sPassword, sError));
    EXPECT_EQ("password file " + m_dir + " is not a regular file; refusing it", sError);
}

TEST_F(PasswordFile, RefusesAtOnceAFifoASymlinkAndAnotherUsersFile)
{
    // A FIFO with no writer: refused at once, not waited on (the test's
    // own deadline would end a hang).
    std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sPassword, sError;
    // Opening a FIFO for reading normally blocks until a writer comes, so this call returning at
    // all is part of the check.
    EXPECT_FALSE(read_password_file(fifo, sPassword, sError));
    EXPECT_EQ("password file " + fifo + " is not a regular file; refusing it", sError);
    unlink(fifo.c_str());

    // A symbolic link as the final component, even to a private file.
    make("246810\n", 0600);
    std::string link = m_dir + "/link";
    // The file behind the link has a good mode, owner and length, so the link itself is the reason
    // for the refusal.
    ASSERT_EQ(symlink(file().c_str(), link.c_str()), 0);
    EXPECT_FALSE(read_password_file(link, sPassword, sError));
    EXPECT_EQ("password file " + link + ": is a symbolic link; refusing it", sError);
    unlink(link.c_str());

    // Owned by someone else (only root can make such a file here).
    if (geteuid() == 0) {
        // The mode stays 0600 and the content stays valid, which leaves the owner as the one thing
        // wrong. Other users cannot give files away, so for them this part is skipped.
        ASSERT_EQ(chown(file().c_str(), 4242, 4242), 0);
        EXPECT_FALSE(read_password_file(file(), sPassword, sError));
        EXPECT_EQ("password file " + file() +
                      " belongs to user 4242, not to the user running this (0) or root; "
                      "refusing it",
                  sError);
    }
}

TEST_F(PasswordFile, FileBeforeEnvironment)
{
    // The file and the variable hold different passwords of the right length, so the result tells
    // which of the two was used.
    make("135791\n", 0600);
    setenv("TARVEX_PASSWORD", "246810", 1);
    bool fHave = false;
    std::string sPassword, sError;
    ASSERT_TRUE(resolve_password(file(), fHave, sPassword, sError));
    EXPECT_TRUE(fHave);
    EXPECT_EQ("135791", sPassword);
    // An empty file name means that no file was given, and then the variable is used.
    ASSERT_TRUE(resolve_password("", fHave, sPassword, sError));
    EXPECT_TRUE(fHave);
    EXPECT_EQ("246810", sPassword);
    setenv("TARVEX_PASSWORD", "2468", 1);
    // A password from the variable has to meet the same length rule as one from a file, and the
    // message names the variable as its source.
    EXPECT_FALSE(resolve_password("", fHave, sPassword, sError));
    EXPECT_EQ("the password in TARVEX_PASSWORD is 4 characters; the exchange takes exactly 6",
              sError);
    unsetenv("TARVEX_PASSWORD");
    // Having no password at all is not an error: the call succeeds and fHave, which was true
    // before, has to become false.
    ASSERT_TRUE(resolve_password("", fHave, sPassword, sError));
    EXPECT_FALSE(fHave);
}

// --- child runner -------------------------------------------------------------

// The runner with /bin/sh standing in for tarvex.
TRunRequest shell(const std::string& script)
{
    TRunRequest job;
    job.sProgram = "/bin/sh";
    // The shell takes the script as the argument after -c. The list holds the arguments alone; the
    // program's name is not repeated in it.
    job.args = {"-c", script};
    return job;
}

TEST(Runner, LinesProgressEnvironmentAndStatus)
{
    // The parent's own value differs from the one in the request, so the output shows that the
    // child got the password of the request and not the inherited one.
    setenv("TARVEX_PASSWORD", "inherited", 1);
    // The script writes "three" without a newline, and the next echo continues that line. The
    // result "threepw=246810" shows that lines are split at newlines and not at single writes.
    // Progress goes to descriptor 3, the number the child finds in TARVEX_PROGRESS_FD.
    TRunRequest job = shell("echo one; printf 'two\\nthree'; echo \"pw=$TARVEX_PASSWORD\";"
                            "echo \"fd=$TARVEX_PROGRESS_FD\"; echo 'read 5 10' >&3;"
                            "echo 'read 10 10' >&3; exit 3");
    job.fPassword = true;
    job.sPassword = "246810";
    std::vector<std::string> progress;
    pid_t started = 0;
    TRunHooks hooks;
    hooks.onStart = [&](pid_t pid) { started = pid; };
    hooks.onProgress = [&](const std::string& line) { progress.push_back(line); };
    TRunResult r;
    // A child that exits with 3 is still a run that took place, so the call returns true and the
    // status is found in the result.
    ASSERT_TRUE(run_tarvex(job, hooks, r)) << r.sError;
    unsetenv("TARVEX_PASSWORD");
    EXPECT_GT(started, 0);
    EXPECT_EQ(3, r.nStatus);
    EXPECT_FALSE(r.fSignaled);
    EXPECT_FALSE(r.fTimedOut);
    // The two lines sent to descriptor 3 are missing here: progress goes to its hook and is not
    // mixed with the output.
    EXPECT_EQ((std::vector<std::string>{"one", "two", "threepw=246810", "fd=3"}), r.lines);
    EXPECT_EQ((std::vector<std::string>{"read 5 10", "read 10 10"}), progress);
}

TEST(Runner, NoPasswordRemovesTheVariableAndOnlyStandardDescriptorsAreOpen)
{
    setenv("TARVEX_PASSWORD", "inherited", 1);
    // Without close-on-exec, and above the descriptors the child gets.
    int leaked = fcntl(0, F_DUPFD, 20);
    ASSERT_GE(leaked, 20);
    // The form ${NAME-unset} gives "unset" only for a variable that does not exist; one that is
    // set but empty would print nothing. So the variable has to be removed, not emptied.
    TRunRequest job = shell("echo \"pw=${TARVEX_PASSWORD-unset}\"; ls /proc/self/fd");
    TRunResult r;
    ASSERT_TRUE(run_tarvex(job, TRunHooks(), r)) << r.sError;
    close(leaked);
    unsetenv("TARVEX_PASSWORD");
    EXPECT_EQ(0, r.nStatus);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ("pw=unset", r.lines[0]);
    // ls's own descriptor for the directory it lists may show as well.
    std::set<std::string> fds(r.lines.begin() + 1, r.lines.end());
    for (const char* fd : {"0", "1", "2", "3"})
        EXPECT_EQ(1u, fds.count(fd)) << fd;
    // Four descriptors are required and one more is allowed, the one with which ls reads the
    // directory.
    EXPECT_LE(fds.size(), 5u);
    EXPECT_EQ(0u, fds.count(std::to_string(leaked))) << "inherited descriptor " << leaked;
}

TEST(Runner, TimeLimitKillsAndReaps)
{
    // A child that never ends by itself: only the limit can end it.
    TRunRequest job = shell("echo started; trap '' TERM; while :; do sleep 1; done");
    // The script ignores SIGTERM, and its sleep inherits that, so the runner has to go on to
    // SIGKILL when the 0.3 s are over.
    job.nTimeout = 0.3;
    TRunResult r;
    // Reaching the limit is not a failure to run: the call returns true, and the flags in the
    // result tell how the child ended.
    ASSERT_TRUE(run_tarvex(job, TRunHooks(), r));
    EXPECT_TRUE(r.fTimedOut);
    // fIdle tells the two limits apart. Here the limit on the whole run was reached, so it stays
    // false although fTimedOut is set.
    EXPECT_FALSE(r.fIdle);
    EXPECT_TRUE(r.fSignaled);
    EXPECT_EQ(SIGKILL, r.nSignal);
    // What the child wrote before it was killed is kept.
    EXPECT_EQ(std::vector<std::string>{"started"}, r.lines);
}

TEST(Runner, IdleLimitCountsFromTheLastProgressLine)
{
    // exec puts sleep in the place of the shell, so the signal reaches the one process there is
    // and no sleep is left behind holding the pipes open.
    TRunRequest job = shell("echo 'read 1 2' >&3; exec sleep 100");
    job.nIdleTimeout = 0.3;
    std::vector<std::string> progress;
    TRunHooks hooks;
    hooks.onProgress = [&](const std::string& line) { progress.push_back(line); };
    TRunResult r;
    ASSERT_TRUE(run_tarvex(job, hooks, r));
    EXPECT_TRUE(r.fTimedOut);
    EXPECT_TRUE(r.fIdle);
    EXPECT_TRUE(r.fSignaled);
    // This child does not ignore SIGTERM, so the first signal is enough and SIGKILL is not needed.
    EXPECT_EQ(SIGTERM, r.nSignal);
    EXPECT_EQ(std::vector<std::string>{"read 1 2"}, progress);
}

TEST(Runner, AnActivityLineResetsAndWidensTheIdleLimit)
{
    // The first line does not begin with the activity prefix and the second does, so the change of
    // the limit has to come from "module 05".
    TRunRequest job = shell("echo 'Connection in process...'; echo 'module 05'; exec sleep 100");
    job.nIdleTimeout = 0.2;
    job.sActivityPrefix = "module ";
    // After a line with the prefix, 1.5 s of silence are allowed in place of 0.2 s. The two are
    // far enough apart for the elapsed time to show which one was in force.
    job.nAfterActivity = 1.5;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    TRunResult r;
    ASSERT_TRUE(run_tarvex(job, TRunHooks(), r));
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_TRUE(r.fTimedOut);
    EXPECT_TRUE(r.fIdle);
    EXPECT_EQ((std::vector<std::string>{"Connection in process...", "module 05"}), r.lines);
    // Not before the wider limit that the activity line set.
    EXPECT_GE(static_cast<double>(end.tv_sec - start.tv_sec) +
                  static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
              1.5);
}

TEST(Runner, AnEndLineEndsTheRunAtOnce)
{
    TRunRequest job = shell("echo 'Kelmo socket closed!'; echo 'Reconnecting...'; exec sleep 100");
    // These are beginnings of lines, not whole lines: "Reconnecting" matches the child's
    // "Reconnecting...". The first line of the output matches neither.
    job.endLines = {"Connection to kelmo", "Reconnecting"};
    // The idle limit is far beyond what the test should take, so a run that ends here was ended by
    // the line; fTimedOut below confirms it.
    job.nIdleTimeout = 60;
    TRunResult r;
    ASSERT_TRUE(run_tarvex(job, TRunHooks(), r));
    EXPECT_EQ("Reconnecting...", r.sEndLine);
    EXPECT_FALSE(r.fTimedOut);
    EXPECT_TRUE(r.fSignaled);
    EXPECT_EQ(SIGTERM, r.nSignal);
    // The line that ended the run is reported in sEndLine and is also kept among the output lines.
    EXPECT_EQ((std::vector<std::string>{"Kelmo socket closed!", "Reconnecting..."}), r.lines);
}

// Three children watched by three threads, as a backup at -j 3 has them:
// one SIGTERM to the process ends all three at once, and nothing starts
// afterwards. Run in a child process, whose interrupt cannot be undone.
std::string interrupt_three_children()
{
    // The handlers have to be in place before the signal is sent, since SIGTERM would by default
    // end this whole process.
    install_interrupt_handlers();
    // The hooks of three runs count up from three threads, so the counter has to be atomic.
    std::atomic<int> nStarted(0);
    // Each thread writes a result of its own, and the results are read after all threads are
    // joined, so they need no lock.
    TRunResult results[3];
    std::vector<std::thread> threads;
    for (TRunResult& result : results)
        threads.emplace_back([&nStarted, &result] {
            TRunHooks hooks;
            hooks.onStart = [&nStarted](pid_t) { ++nStarted; };
            run_tarvex(shell("exec sleep 100"), hooks, result);
        });
    // The signal must not come before all three children run, or one would count as not started.
    // The wait is bounded at 1000 * 10 ms, about 10 s, so a child that fails to start cannot hang
    // the test.
    for (int i = 0; i < 1000 && nStarted < 3; ++i)
        usleep(10000);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // One signal goes to the process and none to the children; ending them is the work of the
    // three runs.
    kill(getpid(), SIGTERM);
    for (std::thread& t : threads)
        t.join();
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::string failures;
    if (nStarted != 3)
        failures += "only " + std::to_string(nStarted) + " started; ";
    for (const TRunResult& r : results)
        if (!r.fInterrupted || !r.fSignaled || r.nSignal != SIGTERM)
            failures += "a child not ended by the interrupt; ";
    // Each would sleep 100 s; told at once, they end in milliseconds.
    if (end.tv_sec - start.tv_sec > 5)
        failures += "the children outlived the interrupt; ";
    // The interrupt stays in force after the children are gone. A new run has to be refused with
    // this reason, even for a script that would end at once.
    TRunResult after;
    if (run_tarvex(shell("exit 0"), TRunHooks(), after) || after.sError != "interrupted")
        failures += "a child started after the interrupt; ";
    // A pause of 30 s has to return false because of the interrupt that has already come, and the
    // signal must still be known afterwards.
    if (pause_unless_interrupted(30) || interrupt_signal() != SIGTERM)
        failures += "a pause outlived the interrupt; ";
    // An empty string means that every check held; otherwise the text lists all that failed, not
    // just the first.
    return failures;
}

TEST(Runner, OneInterruptEndsEveryRunningChild)
{
    // The statement runs in a child process of the test, so its handlers and its lasting interrupt
    // do not reach the other tests. The pattern ^$ asks for an empty stderr, and text found there
    // is shown in the failure report.
    EXPECT_EXIT(
        {
            std::string failures = interrupt_three_children();
            std::fprintf(stderr, "%s", failures.c_str());
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// What a run of tarvex that ended one way or another is reported as.
TEST(Jobs, HowARunEndedIsSaidPlainly)
{
    TExchangeAccess access;
    access.target.sHost = "10.0.0.5";
    access.target.nPort = 10001;
    // The two limits differ so that the messages tell them apart: "within 15 s" comes from this
    // one and "within 600 s" from the limit on the attempt.
    access.nTimeout = 15;
    access.nAttemptLimit = 600;
    // BINARYMODE_OK in the output is what separates a connection lost during the work from one
    // that closed before the exchange answered.
    const std::vector<std::string> binary = {"Successfuly connected to:10.0.0.5", "",
                                             "BINARYMODE_OK"};
    const std::vector<std::string> connected = {"Successfuly connected to:10.0.0.5", ""};
    const std::vector<std::string> connecting = {"Connection in process..."};
    // The lines are taken by value, so the shared beginnings above stay unchanged for the next
    // case.
    auto with = [&](std::vector<std::string> lines, const std::string& end) {
        lines.push_back(end);
        return lines;
    };
    struct TCase {
        const char* sName;
        std::vector<std::string> lines;
        std::string sEndLine;
        std::string sLastProgress;
        // fListing decides the outcome when a connection is lost after BINARYMODE_OK: Unreachable
        // for a listing, TransferFailed for a transfer. fIdle separates silence from a run that
        // went past the attempt limit.
        bool fTimedOut, fIdle, fListing;
        std::string sRefusal;
        EOutcome outcome;
        std::string sError;
    };
    // Where progress is known, its numbers go into the message: "read 740 20000" becomes "after
    // 740 of 20000 bytes". With no progress line, the text says that the connection was lost
    // during the transfer, without a count.
    const TCase cases[] = {
        {"refused",
         {"Connection to kelmo Error!"},
         "Connection to kelmo Error!",
         "",
         false,
         false,
         true,
         "Connection refused",
         EOutcome::Unreachable,
         "no connection to 10.0.0.5:10001: Connection refused"},
        {"failed, reason unknown",
         {"Connection to kelmo error!"},
         "Connection to kelmo error!",
         "",
         false,
         false,
         false,
         "",
         EOutcome::Unreachable,
         "no connection to 10.0.0.5:10001 (tarvex: Connection to kelmo error!)"},
        {"closed before binary mode",
         {"Successfuly connected to:10.0.0.5", "", "Kelmo socket closed!", "Reconnecting..."},
         "Reconnecting...",
         "",
         false,
         false,
         true,
         "",
         EOutcome::Unreachable,
         "the connection to 10.0.0.5:10001 closed before the exchange answered"},
        {"lost in a listing", with(binary, "Reconnecting..."), "Reconnecting...", "", false, false,
         true, "", EOutcome::Unreachable,
         "the connection to 10.0.0.5:10001 was lost during the listing"},
        {"lost in a read", with(binary, "Reconnecting..."), "Reconnecting...", "read 740 20000",
         false, false, false, "", EOutcome::TransferFailed,
         "the connection to 10.0.0.5:10001 was lost after 740 of 20000 bytes"},
        {"lost before any progress", with(binary, "Reconnecting..."), "Reconnecting...", "", false,
         false, false, "", EOutcome::TransferFailed,
         "the connection to 10.0.0.5:10001 was lost during the transfer"},
        {"connected, no reply", connected, "", "", true, true, true, "", EOutcome::Unreachable,
         "connected to 10.0.0.5:10001 but no reply within 15 s"},
        {"no connection in time", connecting, "", "", true, true, true, "", EOutcome::Unreachable,
         "no connection to 10.0.0.5:10001 within 15 s"},
        {"a write past the attempt limit", binary, "", "write 1500 60000", true, false, false, "",
         EOutcome::TransferFailed,
         "the transfer with 10.0.0.5:10001 did not end within 600 s (1500 of 60000 bytes)"},
        {"a listing past the attempt limit", binary, "", "", true, false, true, "",
         EOutcome::Unreachable, "the listing of 10.0.0.5:10001 did not end within 600 s"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sName);
        // The result is filled by hand, so no child is started and each ending can be tried
        // without waiting for its limit.
        TRunResult run;
        run.fStarted = true;
        run.nStatus = c.fTimedOut ? -1 : 15;
        // A run was ended by a signal when it hit a limit or printed an end line, so both count
        // here.
        run.fSignaled = c.fTimedOut || !c.sEndLine.empty();
        run.nSignal = SIGTERM;
        run.lines = c.lines;
        run.sEndLine = c.sEndLine;
        run.sLastProgress = c.sLastProgress;
        run.fTimedOut = c.fTimedOut;
        run.fIdle = c.fIdle;
        std::string sError;
        EXPECT_EQ(c.outcome, classify_run(run, access, c.fListing, c.sRefusal, sError));
        EXPECT_EQ(c.sError, sError);
    }
}

TEST(Runner, MissingProgramIsReported)
{
    std::string sError;
    // An empty path is how find_tarvex reports failure; the reason is in sError.
    EXPECT_EQ("", find_tarvex("/nonexistent/tarvex", sError));
    EXPECT_EQ("tarvex /nonexistent/tarvex: No such file or directory", sError);
    char dir[] = "/tmp/ctl-runner.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string plain = std::string(dir) + "/tarvex";
    // The file exists but has no execute permission for anyone, so the check fails for root as
    // well.
    close(open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ("", find_tarvex(plain, sError));
    EXPECT_EQ("tarvex " + plain + " is not an executable file", sError);
    // A directory usually has its execute bits set, so looking at the permission alone would
    // accept it.
    EXPECT_EQ("", find_tarvex(dir, sError));
    EXPECT_EQ("tarvex " + std::string(dir) + " is not an executable file", sError);
    unlink(plain.c_str());
    rmdir(dir);
    TRunRequest job;
    job.sProgram = "/nonexistent/tarvex";
    TRunResult r;
    // The request goes straight to the runner without find_tarvex, so the failed start has to be
    // noticed by the runner itself. It returns false with fStarted unset, unlike a child that ran
    // and exited with an error.
    EXPECT_FALSE(run_tarvex(job, TRunHooks(), r));
    EXPECT_FALSE(r.fStarted);
    EXPECT_EQ("cannot run /nonexistent/tarvex: No such file or directory", r.sError);
}

} // namespace
