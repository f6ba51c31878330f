// The help of every subcommand against the manual page, so that the two
// cannot drift apart: each option the help lists is on the subcommand's
// entry of tarvexctl(1), each option its synopsis names is in the help, and
// the exit statuses the help lists are those the entry lists, in order.
// And the help is for people: values named by a word, no CLI11 type names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "fleet.h"

namespace {

std::string read_text_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of section `sHeading` ("SUBCOMMANDS") of the page's source.
std::vector<std::string> section(const std::string& page, const std::string& sHeading)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool fIn = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# ", 0) == 0)
            fIn = line == "# " + sHeading;
        else if (fIn)
            lines.push_back(line);
    }
    return lines;
}

struct TManualEntry {
    std::string sSynopsis; // its first line
    std::string sText;     // all of it
    std::vector<int> statuses;
};

// The entries of the SUBCOMMANDS section by subcommand ("image show"); an
// entry starts with a line "*name* ..." and runs to the next one. Those of
// one subcommand (the two forms of restore) are joined.
std::map<std::string, TManualEntry> manual_entries(const std::string& page)
{
    std::map<std::string, TManualEntry> entries;
    TManualEntry* current = nullptr;
    const std::regex status("\\*([0-9]+)\\*");
    for (const std::string& line : section(page, "SUBCOMMANDS")) {
        if (line.rfind("*", 0) == 0) {
            std::string name = line.substr(1, line.find('*', 1) - 1);
            current = &entries[name];
            current->sSynopsis += line + "\n";
        }
        if (current == nullptr)
            continue;
        current->sText += line + "\n";
        if (line.rfind("\tExit status:", 0) == 0)
            for (std::sregex_iterator it(line.begin(), line.end(), status), end; it != end; ++it)
                current->statuses.push_back(std::stoi((*it)[1]));
    }
    return entries;
}

struct THelp {
    std::vector<std::string> options; // "--jobs", "-j"; not -h, --help
    std::vector<int> statuses;
    std::string sText;
};

THelp help_of(const std::string& sCommand)
{
    std::vector<std::string> argv = {tarvexctl_path()};
    std::istringstream words(sCommand);
    for (std::string word; words >> word;)
        argv.push_back(word);
    argv.push_back("--help");
    RunResult r = run_program(argv, 30);
    EXPECT_EQ(r.status, 0) << sCommand << r.err;
    THelp help;
    help.sText = r.out;
    std::istringstream lines(r.out);
    std::string part;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ') {
            part = line;
            continue;
        }
        if (part == "Options:" && line.rfind("  -", 0) == 0) {
            std::string names = line.substr(2, line.find(' ', 2) - 2);
            std::istringstream each(names);
            for (std::string name; std::getline(each, name, ',');)
                if (name != "-h" && name != "--help")
                    help.options.push_back(name);
        } else if (part == "Exit status:" && line.size() > 4 && line[3] != ' ') {
            // Two meanings of one status (verify's 2) stand on two lines.
            int nStatus = std::stoi(line);
            if (help.statuses.empty() || help.statuses.back() != nStatus)
                help.statuses.push_back(nStatus);
        }
    }
    return help;
}

// The options "*--name*" (or "*-j*") written in `text`.
std::set<std::string> options_in(const std::string& text)
{
    std::set<std::string> found;
    const std::regex option("\\*(--?[a-z][a-z-]*)\\*");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

class HelpAndManual : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        page = read_text_file(std::string(TARVEX_SOURCE_DIR) + "/doc/tarvexctl.1.scd");
        ASSERT_FALSE(page.empty());
        entries = manual_entries(page);
    }
    std::string page;
    std::map<std::string, TManualEntry> entries;
};

TEST_F(HelpAndManual, EverySubcommandAgrees)
{
    std::vector<std::string> commands = exit_status_commands();
    // Every subcommand of the help has its entry, and no entry is left over.
    EXPECT_EQ(entries.size(), commands.size());
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        auto found = entries.find(command);
        ASSERT_NE(found, entries.end()) << "no entry *" << command << "* in SUBCOMMANDS";
        const TManualEntry& entry = found->second;
        THelp help = help_of(command);
        std::set<std::string> described = options_in(entry.sText);
        for (const std::string& option : help.options)
            EXPECT_TRUE(described.count(option)) << option << " is not on the manual page";
        std::set<std::string> offered(help.options.begin(), help.options.end());
        for (const std::string& option : options_in(entry.sSynopsis))
            EXPECT_TRUE(offered.count(option)) << option << " of the synopsis is not in the help";
        EXPECT_EQ(help.statuses, exit_statuses_of(command)) << help.sText;
        EXPECT_EQ(entry.statuses, help.statuses)
            << "the entry's line \"Exit status: ...\" differs from the help";
    }
}

TEST_F(HelpAndManual, TheProgramsOwnOptionsAreGlobalOptions)
{
    THelp help = help_of("");
    ASSERT_FALSE(help.options.empty());
    std::string global;
    for (const std::string& line : section(page, "GLOBAL OPTIONS"))
        global += line + "\n";
    std::set<std::string> described = options_in(global);
    for (const std::string& option : help.options)
        EXPECT_TRUE(described.count(option)) << option;
    EXPECT_EQ(help.statuses, exit_statuses_of(""));
}

// Every status any subcommand lists is explained in EXIT STATUS.
TEST_F(HelpAndManual, EveryStatusIsExplained)
{
    std::set<std::string> explained;
    for (const std::string& line : section(page, "EXIT STATUS"))
        if (line.size() > 2 && line[0] == '*')
            explained.insert(line.substr(1, line.find('*', 1) - 1));
    for (const std::string& command : exit_status_commands())
        for (int nStatus : exit_statuses_of(command))
            EXPECT_TRUE(explained.count(std::to_string(nStatus))) << command << " " << nStatus;
}

// A value is named by a word (N, SECONDS, FILE), not by CLI11's type and
// range ("INT:INT in [1 - 100000]"); lines fit 80 columns.
TEST_F(HelpAndManual, ValuesAreWordsAndLinesFit)
{
    std::vector<std::string> commands = exit_status_commands();
    commands.push_back("");
    const std::regex machine("\\b(TEXT|INT|UINT|FLOAT|REQUIRED|Needs)\\b| in \\[");
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        THelp help = help_of(command);
        EXPECT_FALSE(std::regex_search(help.sText, machine)) << help.sText;
        std::istringstream lines(help.sText);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
}

} // namespace
