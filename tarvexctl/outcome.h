// What a tarvexctl command came to: the one vocabulary in which every layer
// reports. Every command ends in one outcome; cli/exit_status.h is the only
// place that turns an outcome into a number, so the table in the help text,
// the manual page and the code cannot drift apart.
#pragma once

enum class EOutcome {
    Ok,             // the command did what was asked (image diff: identical)
    Differ,         // image diff: the images differ
    Usage,          // command line refused, or a confirmation refused or missing
    Unreachable,    // no connection, password refused, or no reply in time
    TransferFailed, // tarvex could not complete a read or a write
    ImageInvalid,   // a file is missing, unreadable, or not a valid image
    VerifyMismatch, // the module does not hold what was written into it
    LocalError,     // tarvex could not be run, or a local file not be made
    // backup, history, status
    BackupIncomplete, // backup: a module or an exchange failed
    InventoryInvalid, // backup: the inventory was refused, nothing backed up
    StoreBusy,        // backup, retire: another process holds an exchange's lock
    StoreUnreadable,  // history, retire: no such exchange in the store, or unreadable
    MonitorWarning,   // status: WARNING
    MonitorCritical,  // status: CRITICAL
    MonitorUnknown,   // status: UNKNOWN
    // verify
    StoreDamaged,      // a stored file is damaged or missing
    StoreUnverifiable, // the store cannot be read
    // backup --metrics-file
    MetricsUnwritten, // the backup was whole, its metrics file not written
    // restore --store
    RestoreRefused, // a module refused by the plan; every other one verified or the same
    RestoreFailed,  // a module's write or verification failed (others may have been written)
};
