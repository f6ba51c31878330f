/*
 * Maps each outcome to the number the process ends with, and lists for one subcommand the numbers
 * it can end with and what each means there. Everything is read from one constant table, so no
 * state changes and the functions may be called in any order. Lookups by outcome scan the table
 * directly, while lookups by subcommand first collect the matching rows sorted by status, and the
 * help text and the list of numbers are both built from that selection. A last function reads the
 * subcommand names back out of the table, so a subcommand is known here only once a row names it.
 */
#include "cli/exit_status.h"

#include <algorithm>
#include <cstdio>

namespace {

// One wording of one status for a group of subcommands. The same outcome may fill several rows,
// and two outcomes may share a number: Usage, MonitorCritical and StoreDamaged are all 2, so a
// status cannot be turned back into an outcome.
struct TStatusRow {
    EOutcome outcome;
    // Must be equal in all rows of one outcome: exit_status returns the number of the first such
    // row, while the help prints the number of each row it selects.
    int nStatus;
    // The subcommands that end so, each between '|'; "tarvexctl" is the
    // program alone (its --help, --version, or a command line refused).
    const char* sCommands;
    // Printed through "%s", so a percent sign is harmless; its length is bounded by the line
    // buffer in exit_status_table.
    const char* sMeaning;
};

// The one table: an outcome has one status, which its rows repeat (tested);
// a row per wording, so that each subcommand's help says what the status
// means for it. New outcomes are added here and nowhere else.
const TStatusRow sStatusTable[] = {
    {EOutcome::Ok, 0, "|tarvexctl|", "the help or the version printed"},
    {EOutcome::Ok, 0, "|image show|image check|", "every file is a valid image"},
    {EOutcome::Ok, 0, "|image diff|", "the images are identical"},
    {EOutcome::Ok, 0, "|list|history|shards|metrics|", "success"},
    {EOutcome::Ok, 0, "|restore|",
     "written and verified (restore --store: every module written and verified, or the same)"},
    {EOutcome::Ok, 0, "|backup|", "every module of every exchange backed up and published"},
    {EOutcome::Ok, 0, "|retire|", "the module retired"},
    {EOutcome::Ok, 0, "|status|", "OK: every latest run whole, every newest good image fresh"},
    {EOutcome::Ok, 0, "|verify|", "every file checked is whole"},
    {EOutcome::Ok, 0, "|mirror|", "every run the source holds and this store lacked mirrored"},
    {EOutcome::Differ, 1, "|image diff|", "the images differ"},
    {EOutcome::MonitorWarning, 1, "|status|",
     "WARNING: a module or a listing failed in a latest run (the images still fresh)"},
    {EOutcome::Usage, 2,
     "|tarvexctl|image show|image check|image diff|history|shards|retire|verify|metrics|",
     "usage error: a bad command line"},
    {EOutcome::Usage, 2, "|list|backup|",
     "usage error: a bad command line or an unsafe password file"},
    {EOutcome::Usage, 2, "|mirror|",
     "usage error: a bad command line, an unsafe or malformed credentials file, plain http:// "
     "beyond this host or with a password"},
    {EOutcome::Usage, 2, "|restore|",
     "usage error: a bad command line, an unsafe password file, or no confirmation"},
    {EOutcome::Usage, 2, "|serve|",
     "usage error: a bad command line; refused at start: an unsafe address, TLS half given or "
     "not loading, users without TLS, a users file refused"},
    {EOutcome::MonitorCritical, 2, "|status|",
     "CRITICAL: a newest good image too old or missing, or an exchange without a run (one the "
     "inventory names included)"},
    {EOutcome::StoreDamaged, 2, "|verify|", "CRITICAL: a stored file damaged or missing (named)"},
    {EOutcome::Unreachable, 3, "|list|restore|",
     "exchange unreachable, password refused, no reply in time, or the module not listed"},
    {EOutcome::MonitorUnknown, 3, "|status|",
     "UNKNOWN: the store or a manifest cannot be read, the inventory refused, or a bad command "
     "line"},
    {EOutcome::StoreUnverifiable, 3, "|verify|", "UNKNOWN: the store cannot be read"},
    {EOutcome::Unreachable, 3, "|mirror|",
     "the source unreachable, its certificate or name refused, the password refused, or no "
     "listing of runs: nothing written"},
    {EOutcome::TransferFailed, 4, "|list|restore|",
     "transfer failed: a listing, read or write did not complete"},
    {EOutcome::ImageInvalid, 5, "|image show|image check|image diff|",
     "a file missing, unreadable or not a valid image"},
    {EOutcome::ImageInvalid, 5, "|restore|",
     "the image invalid or unreadable; restore --store: a stored image damaged, or a newer run "
     "unreadable (nothing sent)"},
    {EOutcome::VerifyMismatch, 6, "|restore|",
     "verification mismatch: the module holds other bytes than were written"},
    {EOutcome::LocalError, 7, "|list|", "local failure: tarvex not runnable"},
    {EOutcome::LocalError, 7, "|restore|",
     "local failure: tarvex not runnable, a temporary file not made, the store not written"},
    {EOutcome::LocalError, 7, "|backup|",
     "local failure: tarvex not runnable, the store cannot be made"},
    {EOutcome::LocalError, 7, "|retire|", "local failure: the store cannot be written"},
    {EOutcome::LocalError, 7, "|shards|metrics|", "standard output cannot be written"},
    {EOutcome::LocalError, 7, "|serve|", "the address cannot be listened on"},
    {EOutcome::LocalError, 7, "|mirror|", "local failure: the store cannot be made"},
    {EOutcome::BackupIncomplete, 8, "|backup|",
     "a module or an exchange failed (what succeeded is published)"},
    {EOutcome::BackupIncomplete, 8, "|mirror|",
     "a run not mirrored (a source image damaged, named; tried again next time), an exchange "
     "the source does not list, the source lost midway, or old runs not removed or recorded "
     "(what succeeded is published)"},
    {EOutcome::InventoryInvalid, 9, "|backup|", "the inventory refused: nothing backed up"},
    {EOutcome::InventoryInvalid, 9, "|shards|metrics|serve|", "the inventory refused"},
    {EOutcome::InventoryInvalid, 9, "|restore|",
     "restore --store: the inventory refused (nothing sent)"},
    {EOutcome::StoreBusy, 10, "|backup|",
     "another process held an exchange, which was skipped (a failure gives 8 instead)"},
    {EOutcome::StoreBusy, 10, "|mirror|",
     "another process held an exchange, which was skipped (--wait-lock waits for it)"},
    {EOutcome::StoreBusy, 10, "|retire|restore|",
     "another process holds the exchange (--wait-lock waits for it)"},
    {EOutcome::StoreUnreadable, 11, "|history|",
     "no such exchange in the store, or the store cannot be read"},
    {EOutcome::StoreUnreadable, 11, "|retire|",
     "no such exchange in the store, or the module in no run of it"},
    {EOutcome::StoreUnreadable, 11, "|metrics|serve|", "the store cannot be read"},
    {EOutcome::StoreUnreadable, 11, "|restore|",
     "restore --store: no such exchange or run in the store"},
    {EOutcome::RestoreRefused, 12, "|restore|",
     "restore --store: a module refused; every other written and verified, or the same"},
    {EOutcome::RestoreFailed, 13, "|restore|",
     "restore --store: a module's write, read-back or comparison failed"},
    {EOutcome::MetricsUnwritten, 16, "|backup|",
     "every exchange backed up whole, but the --metrics-file not written"},
    {EOutcome::MetricsUnwritten, 16, "|mirror|",
     "every exchange mirrored whole, but the --metrics-file not written"},
};

// Tells whether the row applies to the subcommand; an empty name stands for the program alone.
bool row_names(const TStatusRow& row, const std::string& sCommand)
{
    // The bars on both sides make the search match whole names only: "|image|" is not found in
    // "|image show|image check|", though "image" alone would be.
    std::string key = "|" + (sCommand.empty() ? std::string("tarvexctl") : sCommand) + "|";
    return std::string(row.sCommands).find(key) != std::string::npos;
}

// The rows of `sCommand`, by status (in the table's order within one).
std::vector<const TStatusRow*> rows_of(const std::string& sCommand)
{
    // Pointers into the constant table, which lives as long as the program, so callers may keep
    // them after the vector is gone.
    std::vector<const TStatusRow*> rows;
    for (const TStatusRow& row : sStatusTable)
        if (row_names(row, sCommand))
            rows.push_back(&row);
    // Sorting brings equal statuses together wherever their rows stand in the table, which
    // exit_statuses_of depends on; stability keeps the usage error of "verify" ahead of its
    // damaged store, both status 2.
    std::stable_sort(rows.begin(), rows.end(), [](const TStatusRow* a, const TStatusRow* b) {
        return a->nStatus < b->nStatus;
    });
    return rows;
}

} // namespace

// Takes the first row with the outcome; later rows differ in wording only.
int exit_status(EOutcome outcome)
{
    for (const TStatusRow& row : sStatusTable)
        if (row.outcome == outcome)
            return row.nStatus;
    return 7; // unreachable while every outcome has its row (tested)
}

// The heading comes even when no row names the subcommand, and is then the whole text. finish_help
// appends the result to the help's footer.
std::string exit_status_table(const std::string& sCommand)
{
    std::string text = "Exit status:\n";
    for (const TStatusRow* row : rows_of(sCommand)) {
        // Holds 255 characters and the terminator. Six go to the number's columns and one to the
        // newline, so a meaning may have 248; a longer one is cut by snprintf and loses its
        // newline, joining the next status to the same line.
        char line[256];
        // The number and its blanks take six columns, the indent that CHelpFormatter::make_footer
        // gives to continued lines; change both together.
        std::snprintf(line, sizeof line, "  %2d  %s\n", row->nStatus, row->sMeaning);
        text += line;
    }
    return text;
}

std::vector<int> exit_statuses_of(const std::string& sCommand)
{
    std::vector<int> statuses;
    // Comparing with the last number is enough because rows_of sorts: "verify" has rows 0, 2, 2, 3
    // and gives 0, 2, 3.
    for (const TStatusRow* row : rows_of(sCommand))
        if (statuses.empty() || statuses.back() != row->nStatus)
            statuses.push_back(row->nStatus);
    return statuses;
}

// Names come in the order of their first row, without the program itself.
std::vector<std::string> exit_status_commands()
{
    std::vector<std::string> commands;
    for (const TStatusRow& row : sStatusTable) {
        std::string names = row.sCommands;
        // Starts past the opening bar. For "|image diff|" the closing bar is at 11, the name is
        // the 10 characters from 1, and the next start, 12, is the string's size and ends the
        // loop. Each row needs that closing bar: without it `end` would be npos and `at` would
        // wrap to 0, starting the row over without end.
        for (size_t at = 1; at < names.size();) {
            size_t end = names.find('|', at);
            std::string name = names.substr(at, end - at);
            if (name != "tarvexctl" &&
                std::find(commands.begin(), commands.end(), name) == commands.end())
                commands.push_back(name);
            at = end + 1;
        }
    }
    return commands;
}
