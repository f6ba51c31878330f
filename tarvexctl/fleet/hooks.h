// The operator's hook of a backup: a program run after each exchange whose
// run changed a module or failed, with that exchange's result as JSON (the
// object of backup --json) on its standard input and TARVEX_EXCHANGE,
// TARVEX_RUN, TARVEX_EVENT and TARVEX_STORE in its environment. No shell: the
// program and its arguments are given one by one, and no data of an exchange
// ever becomes part of them. Bounded: after its time limit the hook's whole
// process group is told to end (SIGTERM), then killed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fleet/backup.h"

struct THookSettings {
    std::string sProgram;          // a path, or a name looked up in PATH
    std::vector<std::string> args; // its arguments
    double nTimeout = 60;          // seconds
    double nGrace = 5;             // seconds from SIGTERM to SIGKILL
    std::string sStore;            // for TARVEX_STORE
};

// Why a hook runs for an exchange: "changed" (a module's image changed, in a
// published run), "failed" (the run is not whole), "changed,failed", or
// empty: the hook does not run.
std::string hook_event(const TExchangeReport& report);

// Runs the hook for `report` (whose event is not empty), passing each line
// it writes (standard output and error together) to `onLine`. Returns empty
// when it ended with status 0, otherwise what went wrong for a person
// ("exited with status 3", "timed out after 60 s, killed", "cannot run
// ...").
std::string run_hook(const THookSettings& settings, const TExchangeReport& report,
                     const std::function<void(const std::string&)>& onLine);
