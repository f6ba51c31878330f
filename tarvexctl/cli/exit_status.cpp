#include "cli/exit_status.h"

#include <cstdio>

namespace {

struct TStatusRow {
    EOutcome outcome;
    int nStatus;
    const char* sMeaning;
};

// The one table. New outcomes are added here and nowhere else.
const TStatusRow sStatusTable[] = {
    {EOutcome::Ok, 0, "success (image diff: the images are identical)"},
    {EOutcome::Differ, 1, "image diff: the images differ"},
    {EOutcome::Usage, 2, "usage error: bad command line, unsafe password file, no confirmation"},
    {EOutcome::Unreachable, 3, "exchange unreachable, password refused, or no reply in time"},
    {EOutcome::TransferFailed, 4, "transfer failed: a read or write did not complete"},
    {EOutcome::ImageInvalid, 5,
     "image invalid, missing or unreadable; restore --store: a stored image damaged"},
    {EOutcome::VerifyMismatch, 6, "verification mismatch: the module holds other bytes"},
    {EOutcome::LocalError, 7, "local failure: tarvex not runnable, temporary file not made"},
    {EOutcome::BackupIncomplete, 8, "backup: a module or an exchange failed (run published)"},
    {EOutcome::InventoryInvalid, 9, "backup: inventory refused, nothing backed up"},
    {EOutcome::StoreBusy, 10,
     "backup, retire, restore --store: another command holds an exchange (backup: skipped)"},
    {EOutcome::StoreUnreadable, 11,
     "history, retire, restore --store, serve: no such exchange (or module, run) in the store"},
    {EOutcome::MonitorWarning, 1, "status: WARNING, a module failed in a latest run"},
    {EOutcome::MonitorCritical, 2, "status: CRITICAL, a newest good image too old or missing"},
    {EOutcome::MonitorUnknown, 3, "status: UNKNOWN, the store cannot be read"},
    {EOutcome::StoreDamaged, 2, "verify: CRITICAL, a stored file damaged or missing (named)"},
    {EOutcome::StoreUnverifiable, 3, "verify: UNKNOWN, the store cannot be read"},
    {EOutcome::MetricsUnwritten, 16, "backup: whole, but the metrics file could not be written"},
    {EOutcome::RestoreRefused, 12, "restore --store: a module refused, the others verified"},
    {EOutcome::RestoreFailed, 13, "restore --store: a module's write or verification failed"},
};

} // namespace

int exit_status(EOutcome outcome)
{
    for (const TStatusRow& row : sStatusTable)
        if (row.outcome == outcome)
            return row.nStatus;
    return 7; // unreachable while every outcome has its row (tested)
}

std::string exit_status_table()
{
    std::string text = "Exit status:\n";
    for (const TStatusRow& row : sStatusTable) {
        char line[128];
        std::snprintf(line, sizeof line, "  %2d  %s\n", row.nStatus, row.sMeaning);
        text += line;
    }
    return text;
}
