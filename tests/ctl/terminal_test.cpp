// What a person at a terminal sees, in-process: when colour is used, how
// lines are wrapped, the backup's summary, and the progress of a backup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/terminal_text.h"
#include "cli/terminal_display.h"
#include "fleet/backup_summary.h"

namespace {

// An environment variable set (or removed, for nullptr) while it lives.
class CEnvSetting
{
  public:
    // The name is copied because the destructor needs it again. sValue is read only here, and
    // nullptr removes the variable while an empty string sets it to empty; the NO_COLOR rows
    // depend on that difference.
    CEnvSetting(const char* sName, const char* sValue) : m_sName(sName)
    {
        // The old value is copied into m_sOld before setenv or unsetenv runs, because either may
        // invalidate the pointer getenv returned.
        const char* old = std::getenv(sName);
        m_fHad = old != nullptr;
        if (m_fHad)
            m_sOld = old;
        if (sValue != nullptr)
            setenv(sName, sValue, 1);
        else
            unsetenv(sName);
    }
    // Puts back what the constructor found: the old value, or no variable at all. This also
    // happens when a failed ASSERT leaves the test early.
    ~CEnvSetting()
    {
        if (m_fHad)
            setenv(m_sName.c_str(), m_sOld.c_str(), 1);
        else
            unsetenv(m_sName.c_str());
    }

  private:
    std::string m_sName;
    // Kept apart from m_sOld because a variable set to an empty string and one not set at all
    // would both leave m_sOld empty.
    bool m_fHad = false;
    std::string m_sOld;
};

// --- colour -------------------------------------------------------------------

struct TColourCase {
    const char* sName;
    EColourMode mode;
    bool fTerminal;
    const char* sNoColour; // nullptr: unset
    const char* sTerm;     // nullptr: unset
    bool fColour;
};

TEST(Colour, OnlyOnATerminalThatWantsIt)
{
    // Under Auto an empty NO_COLOR counts as unset, but any other text turns colour off, even "0".
    // Always wins over a pipe, NO_COLOR and a dumb terminal; Never wins over a real terminal.
    const TColourCase cases[] = {
        {"terminal", EColourMode::Auto, true, nullptr, "xterm-256color", true},
        {"terminal without TERM", EColourMode::Auto, true, nullptr, nullptr, true},
        {"NO_COLOR empty", EColourMode::Auto, true, "", "xterm", true},
        {"NO_COLOR set", EColourMode::Auto, true, "1", "xterm", false},
        {"NO_COLOR set to 0", EColourMode::Auto, true, "0", "xterm", false},
        {"dumb terminal", EColourMode::Auto, true, nullptr, "dumb", false},
        {"pipe", EColourMode::Auto, false, nullptr, "xterm", false},
        {"always, pipe", EColourMode::Always, false, nullptr, "xterm", true},
        {"always, NO_COLOR", EColourMode::Always, true, "1", "dumb", true},
        {"never, terminal", EColourMode::Never, true, nullptr, "xterm", false},
    };
    // A pseudo-terminal gives the test a descriptor that is a terminal even when the test runner
    // has none. O_NOCTTY keeps it from becoming the process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt must both succeed before the other end, named by ptsname, can be
    // opened.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    for (const TColourCase& c : cases) {
        // Declared inside the loop so that the environment is restored after each row and no row
        // sees the settings of the one before.
        CEnvSetting noColour("NO_COLOR", c.sNoColour);
        CEnvSetting term("TERM", c.sTerm);
        EXPECT_EQ(colour_wanted(c.mode, c.fTerminal ? terminal : pipeFds[1]), c.fColour) << c.sName;
    }
    close(terminal);
    close(master);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Colour, ModesAndPaint)
{
    // Starts at a value neither accepted word stands for, so both successful calls have to write
    // mode to pass.
    EColourMode mode = EColourMode::Never;
    EXPECT_TRUE(parse_colour_mode("always", mode));
    EXPECT_EQ(mode, EColourMode::Always);
    EXPECT_TRUE(parse_colour_mode("auto", mode));
    EXPECT_EQ(mode, EColourMode::Auto);
    EXPECT_FALSE(parse_colour_mode("yes", mode));
    EXPECT_EQ(paint("down", ETone::Bad, true), "\033[31mdown\033[0m");
    EXPECT_EQ(paint("down", ETone::Bad, false), "down");
    EXPECT_EQ(paint("x", ETone::Plain, true), "x");
    // Counts columns, not bytes: 4 for "down", 1 for the blank and 3 for the last word, whose two
    // accented letters take two bytes each. The colour sequences count as nothing.
    EXPECT_EQ(visible_width(paint("down", ETone::Bad, true) + " \xc3\xa9t\xc3\xa9"), 8u);
}

struct TWrapCase {
    const char* sText;
    // In columns; 0 means no wrapping.
    size_t nWidth;
    // Blanks put before a line that wrapping starts; a line break already in the text gets none in
    // the case below, where the indent is 0.
    size_t nIndent;
    const char* sWrapped;
};

TEST(Wrap, AtBlanksWithinTheWidth)
{
    // The limit is inclusive: "one two" fills 7 columns and stays whole, and so does the full text
    // at 13. A word longer than the width overflows rather than being cut. Line breaks and double
    // blanks in the text survive, so "c d e", 5 columns, breaks at width 4 on its own. The
    // coloured row shows 8 columns and fits in 8.
    const TWrapCase cases[] = {
        {"one two three", 0, 2, "one two three"},
        {"one two three", 7, 2, "one two\n  three"},
        {"one two three", 13, 2, "one two three"},
        {"averyveryverylongword x", 5, 1, "averyveryverylongword\n x"},
        {"a  b\nc d e", 4, 0, "a  b\nc d\ne"},
        {"\033[31mred\033[0m word", 8, 0, "\033[31mred\033[0m word"},
        {"", 10, 0, ""},
    };
    for (const TWrapCase& c : cases)
        EXPECT_EQ(wrap_text(c.sText, c.nWidth, c.nIndent), c.sWrapped) << c.sText;
}

// --- the backup's summary -----------------------------------------------------

TModuleRecord module(int nModule, EModuleOutcome outcome, const char* sReason = "",
                     int nAttempts = 1)
{
    TModuleRecord m;
    m.nModule = nModule;
    m.outcome = outcome;
    m.sReason = sReason;
    // A module that was not listed was never tried, so its count is 0 whatever the caller passes.
    m.nAttempts = outcome == EModuleOutcome::NotListed ? 0 : nAttempts;
    // Only a stored module 5 counts as changed. In the rehearsal that is north-1's alone, which
    // gives the single change in the totals.
    m.fChanged = outcome == EModuleOutcome::Ok && nModule == 5;
    return m;
}

// Builds a published exchange; a caller that wants a skipped one has to undo fPublished and sRun
// itself.
TExchangeReport report(const char* sName, std::vector<TModuleRecord> modules,
                       const char* sListingError = "")
{
    TExchangeReport r;
    r.sName = sName;
    r.fPublished = true;
    r.sRun = "20261214T020000Z";
    // Lies halfway between two tenths; the expected tables show it as 8.2s.
    r.nSeconds = 8.25;
    r.manifest.sExchange = sName;
    r.manifest.sListingError = sListingError;
    r.manifest.modules = modules;
    return r;
}

// The fleet of a rehearsal: whole, down, one module failed, two modules
// failed, skipped; pruned runs on two of them.
std::vector<TExchangeReport> rehearsal()
{
    const char* sDown = "no connection to 127.0.0.1:4000: Connection refused";
    const char* sLast = "the listing failed, last stored in 20261213T020000Z";
    // The order matters: the lines below and the tests pick exchanges by position, and the table
    // lists them in this order. west-1 has a listing error and no module records, so its failures
    // cannot be counted and the table says "all".
    std::vector<TExchangeReport> reports = {
        report("north-1", {module(1, EModuleOutcome::Ok), module(5, EModuleOutcome::Ok)}),
        report("south-2",
               {module(1, EModuleOutcome::NotListed, sLast),
                module(2, EModuleOutcome::NotListed, sLast),
                module(5, EModuleOutcome::NotListed, sLast)},
               sDown),
        report("south-1",
               {module(1, EModuleOutcome::Ok),
                module(17, EModuleOutcome::ImageInvalid, "the image read failed its check", 3)}),
        report("lab", {module(2, EModuleOutcome::NoReply, "no reply within 15 s", 3),
                       module(9, EModuleOutcome::NotListed, "missing from the listing")}),
        report("west-1", {}, "connected to 127.0.0.1:4001 but no reply within 15 s"),
        report("east-1", {}),
    };
    reports[0].pruned = {"20261201T020000Z", "20261202T020000Z"};
    reports[2].pruned = {"20261201T020000Z"};
    // A skipped exchange has no run, so its flag and run name are cleared to match; its row shows
    // dashes and "skipped" instead.
    reports[5].sSkipped = "another backup holds it (pid 4242 on backup-2)";
    reports[5].fPublished = false;
    reports[5].sRun.clear();
    return reports;
}

// The gaps are deliberate. lab has no entry for module 9, which yields "1 never stored", and
// west-1 has none at all, which yields "never backed up". south-2's module 5 is a day older than
// its other two, so its line shows a range of runs.
TNewestGood rehearsal_newest()
{
    return {
        {"south-2", {{1, "20261213T020000Z"}, {2, "20261213T020000Z"}, {5, "20261212T020000Z"}}},
        {"south-1", {{17, "20261213T020000Z"}}},
        {"lab", {{2, "20261213T020000Z"}}},
    };
}

const char sRehearsalTable[] = "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
                               "north-1      2       0        1      8.2s  20261214T020000Z\n"
                               "south-2      0       3        0      8.2s  20261214T020000Z\n"
                               "south-1      1       1        0      8.2s  20261214T020000Z\n"
                               "lab          0       2        0      8.2s  20261214T020000Z\n"
                               "west-1       0     all        0      8.2s  20261214T020000Z\n"
                               "east-1       -       -        -      8.2s  skipped\n";

// One line for each exchange that failed or was skipped, a down exchange's
// modules in it; old runs removed are counted; the totals come last.
TEST(BackupSummary, OneLineForEachFailedExchangeThenTheTotals)
{
    TSummaryStyle style;
    style.nSeconds = 52.34;
    // One failed module fits on its exchange's line, while lab's two get a heading and a line
    // each. The totals add up as 2 + 1 modules stored, 3 + 1 + 2 not stored (west-1 adds none) and
    // 2 + 1 old runs removed.
    EXPECT_EQ(backup_summary_text(rehearsal(), rehearsal_newest(), style),
              std::string(sRehearsalTable) +
                  "\n"
                  "south-2: down: no connection to 127.0.0.1:4000: Connection refused; 3 modules "
                  "not stored, newest good images from 20261212T020000Z to 20261213T020000Z\n"
                  "south-1: module 17 failed: image invalid after 3 attempts: the image read "
                  "failed its check; newest good image from 20261213T020000Z\n"
                  "lab: 2 modules failed, newest good image from 20261213T020000Z, 1 never "
                  "stored:\n"
                  "  module 02: no reply after 3 attempts: no reply within 15 s\n"
                  "  module 09: not listed: missing from the listing\n"
                  "west-1: down: connected to 127.0.0.1:4001 but no reply within 15 s; never "
                  "backed up\n"
                  "east-1: skipped: another backup holds it (pid 4242 on backup-2)\n"
                  "\n"
                  "6 exchanges in 52.3s: 1 whole, 4 failed, 1 skipped; 3 modules stored (1 "
                  "changed), 6 not stored; 3 old runs removed (-v names them)\n");
}

TEST(BackupSummary, VerboseNamesTheRunsRemoved)
{
    TSummaryStyle style;
    style.fVerbose = true;
    std::vector<TExchangeReport> reports = rehearsal();
    // Keeps north-1 alone, which is whole and has two pruned runs. With nothing failed, the empty
    // list of newest images is enough, and the totals drop the skipped and not stored parts but
    // keep "0 failed".
    reports.resize(1);
    EXPECT_EQ(backup_summary_text(reports, {}, style),
              "EXCHANGE    OK  FAILED  CHANGED      TIME  RUN\n"
              "north-1      2       0        1      8.2s  20261214T020000Z\n"
              "\n"
              "north-1: removed old run 20261201T020000Z\n"
              "north-1: removed old run 20261202T020000Z\n"
              "\n"
              "1 exchange: 1 whole, 0 failed; 2 modules stored (1 changed); 2 old runs "
              "removed\n");
}

// The same words coloured, and long lines wrapped to the terminal's width
// under their exchange.
TEST(BackupSummary, ColouredAndWrappedOnATerminal)
{
    TSummaryStyle style;
    style.fColour = true;
    style.nWidth = 60;
    std::vector<TExchangeReport> reports = rehearsal();
    std::string text = backup_summary_text(reports, rehearsal_newest(), style);
    // The piece searched for ends 31 columns into its line, well before the wrap at 60, so no line
    // break can fall inside it.
    EXPECT_NE(text.find("\033[1msouth-2\033[0m: \033[31mdown\033[0m: no connection to"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\033[32m1 whole\033[0m, \033[31m4 failed\033[0m, \033[33m1 "
                        "skipped\033[0m"),
              std::string::npos)
        << text;
    size_t nLines = 0;
    size_t nStart = 0;
    // Walks the text by its line breaks: nStart is the start of the current line and at its end.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', nStart)) {
        std::string line = text.substr(nStart, at - nStart);
        // The table's rows are never broken; all else fits.
        if (line.find("20261214T020000Z") == std::string::npos) {
            // Rows are recognised by the run's name. The header and east-1's row do not contain
            // it, so they are measured too, and so are lines naming older runs. Colour sequences
            // take no columns.
            EXPECT_LE(visible_width(line), 60u) << line;
        }
        nStart = at + 1;
        ++nLines;
    }
    // The loop above would pass on an empty text; this shows that there were lines to measure.
    EXPECT_GT(nLines, 16u) << text;
    // Without colour and width, the same words.
    style.fColour = false;
    style.nWidth = 0;
    std::string plain = backup_summary_text(reports, rehearsal_newest(), style);
    std::string stripped;
    // Drops the colour sequences: from the escape character i jumps to the closing "m", and the
    // loop's own step moves past it.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033') {
            i = text.find('m', i);
            continue;
        }
        stripped += text[i];
    }
    // Turns each run of blanks and line breaks into one blank, so a wrapped line's break and
    // indent equal the single blank they replaced: "a\n  b" becomes "a b". The table's padding
    // shrinks the same way on both sides.
    auto words = [](const std::string& s) {
        std::string w;
        bool fBlank = false;
        for (char c : s) {
            bool fThis = c == ' ' || c == '\n';
            if (!(fThis && fBlank))
                w += fThis ? ' ' : c;
            fBlank = fThis;
        }
        return w;
    };
    EXPECT_EQ(words(stripped), words(plain));
}

TEST(BackupSummary, JsonKeepsItsFieldsAndAddsTotals)
{
    nlohmann::json doc = nlohmann::json::parse(backup_summary_json(rehearsal()));
    EXPECT_EQ(doc["whole"], false);
    ASSERT_EQ(doc["exchanges"].size(), 6u);
    EXPECT_EQ(doc["exchanges"][1]["listing_error"],
              "no connection to 127.0.0.1:4000: Connection refused");
    EXPECT_EQ(doc["exchanges"][0]["pruned"].size(), 2u);
    // Compares the whole object, so a missing or an extra total fails as well as a wrong one; the
    // order of the fields does not matter.
    EXPECT_EQ(doc["totals"], nlohmann::json({{"exchanges", 6},
                                             {"whole", 1},
                                             {"failed", 4},
                                             {"skipped", 1},
                                             {"backed_up_elsewhere", 0},
                                             {"modules_stored", 3},
                                             {"modules_changed", 1},
                                             {"modules_failed", 6},
                                             {"runs_removed", 3}}));
}

// --- progress -----------------------------------------------------------------

TBackupView::TExchange running(const char* sName, double nListingSince, bool fListed,
                               std::vector<int> modules, int nModule, uint32_t nOffset,
                               uint32_t nSize)
{
    TBackupView::TExchange e;
    e.sName = sName;
    // In the callers' data -1 stands for a listing not yet begun, as -1 in nModule does for no
    // module being read.
    e.nListingSince = nListingSince;
    e.fListed = fListed;
    e.modules = modules;
    e.nModule = nModule;
    e.progress.nOffset = nOffset;
    e.progress.nSize = nSize;
    return e;
}

TEST(BackupProgress, ModuleKOfNAndTheWholeWithTheTimeLeft)
{
    TBackupView view;
    view.nTotal = 10;
    view.nDone = 4;
    view.nFailed = 1;
    view.nStarted = 100;
    // The four states of a running exchange: reading, listing, waiting, and listed with no
    // modules. Module 5 is third in north-1's list, hence "module 3 of 5 (05)".
    view.running = {
        running("north-1", 120, true, {1, 2, 5, 17, 63}, 5, 19000, 38000),
        running("south-1", 127.5, false, {}, -1, 0, 0),
        running("slow-a", -1, false, {}, -1, 0, 0),
        running("west-2", 110, true, {}, -1, 0, 0),
    };
    // north-1: (1 + 2 + 0.5) / 6; west-2 listed with nothing to read: whole.
    double nFraction = (4 + 3.5 / 6 + 1) / 10;
    // The listing counts as one step beside the five modules, hence 6: the listing, modules 1 and
    // 2, and half of module 5 are done. An exchange still listing or waiting adds nothing.
    EXPECT_DOUBLE_EQ(backup_fraction(view), nFraction);
    std::vector<std::string> lines = backup_lines(view, 130, 24);
    // The fraction is 0.558 and shows as 55%, cut and not rounded. 30 s have passed, so 30 * 0.442
    // / 0.558 leaves about 23.7 s, shown as 25. The extra parentheses keep the macro from
    // splitting the braced list at its commas.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "backup: 4 of 10 exchanges done, 1 failed; 55%, about 25s left",
                         "  north-1  module 3 of 5 (05)   50% of 38000 bytes",
                         "  south-1  listing, 2s: it ends 5 s after the last reply",
                         "  slow-a   waiting",
                         "  west-2   no module to read",
                     }));
    // Too few rows: the rest counted.
    EXPECT_EQ(backup_lines(view, 130, 3),
              (std::vector<std::string>{lines[0], lines[1], "  and 3 more"}));
}

TEST(BackupProgress, NoTimeLeftBeforeItMeansSomething)
{
    TBackupView view;
    view.nTotal = 4;
    // With the start at 0, the time passed to backup_lines is also the time elapsed.
    view.nStarted = 0;
    // Listing done and half of the one module read make 1.5 / 2 of an exchange, so 0.75 / 4 =
    // 0.1875, shown as 18%.
    view.running = {running("a", 0, true, {1}, 1, 1000, 2000)};
    // Nothing done yet: no estimate, however far the first one is.
    EXPECT_EQ(backup_lines(view, 30, 24).front(), "backup: 0 of 4 exchanges done; 18%");
    view.nDone = 1;
    view.running.clear();
    // Only the time differs between this call and the next. After 3 s no estimate is given; after
    // 10 s a quarter is done, so 10 * 0.75 / 0.25 = 30 s are left.
    EXPECT_EQ(backup_lines(view, 3, 24).front(), "backup: 1 of 4 exchanges done; 25%");
    EXPECT_EQ(backup_lines(view, 10, 24).front(),
              "backup: 1 of 4 exchanges done; 25%, about 30s left");
}

TEST(BackupProgress, TimeLeftRoundedAsAnEstimateDeserves)
{
    // Seconds go up to a multiple of five, so 11 gives 15; minutes go to the nearest, so 61 s
    // gives 1 and 150 s gives 3. The unit follows the unrounded time, which is why 59 s reads as
    // 60s and 3599 s as 60 min. Hours are split off after rounding: 7190 s is 119.8 minutes,
    // rounded to 120, so 2 h 00 and never 1 h 60. A negative time is treated as nearly done.
    const std::pair<double, const char*> cases[] = {
        {-3, "a few seconds left"},
        {9.4, "a few seconds left"},
        {11, "about 15s left"},
        {59, "about 60s left"},
        {61, "about 1 min left"},
        {150, "about 3 min left"},
        {3599, "about 60 min left"},
        {3600 * 2 + 600, "about 2 h 10 min left"},
        {3600 + 59 * 60 + 50, "about 2 h 00 min left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_left_text(c.first), c.second) << c.first;
}

} // namespace
