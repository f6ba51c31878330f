// The operations on an exchange, each one run of tarvex: the module
// listing, reading a module into a file, writing a file into a module. The
// protocol stays in tarvex; these functions give it its arguments, the
// password and the time limits, and turn what it printed and how it ended
// into an outcome and a one-line reason.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "exchange/lines.h"
#include "exchange/runner.h"
#include "exchange/target.h"
#include "outcome.h"

// The tarvex to run and the password to give it: the same for every job of
// a command (an inventory entry may bring its own password).
struct TTarvexSetup {
    std::string sProgram;   // path of tarvex (find_tarvex)
    bool fPassword = false; // false: tarvex sends its built-in default
    std::string sPassword;
};

// The tarvex to run: `sOverride` when given (--tarvex), else the tarvex
// beside this program's own executable. Empty, with the reason in `sError`,
// when it is not an executable file.
std::string find_tarvex(const std::string& sOverride, std::string& sError);

struct TExchangeAccess {
    TTarvexSetup tarvex;
    TTarget target;
    // Seconds allowed for the connection and the first reply, and then
    // for any silence: after a listing reply (at least tarvex's 5-second
    // quiet period and 5 more), between two progress lines of a transfer.
    double nTimeout = 15;
    // Seconds allowed for one run of tarvex as a whole, however lively.
    double nAttemptLimit = 600;
};

// Every job is one attempt: a run of tarvex whose connection fails or is
// lost ends there (tarvex would try again without end), as does one that
// outlasts the attempt limit.

// Lists the modules: one entry per module that answered, by module number,
// with its type code and version word where tarvex reported them.
EOutcome list_modules(const TExchangeAccess& access, std::vector<TModuleEntry>& modules,
                      std::string& sError);

typedef std::function<void(const TProgress&)> TProgressHook;

// Reads module `nModule` into `file` (tarvex validates the image before it
// stores the file, and replaces the file only when it is whole).
EOutcome read_module(const TExchangeAccess& access, int nModule, const std::string& file,
                     const TProgressHook& onProgress, std::string& sError);

// Writes the image in `file` into module `nModule`.
EOutcome write_module(const TExchangeAccess& access, int nModule, const std::string& file,
                      const TProgressHook& onProgress, std::string& sError);

// What a finished tarvex run came to: Ok for exit status 0; otherwise the
// outcome and the reason, from its exit status and the lines it printed:
// Unreachable (no connection, connected but no reply, password refused, a
// listing cut short), ImageInvalid (a read whose image failed its control
// sum), LocalError (tarvex could not be run, or a read's file not be
// stored), TransferFailed (anything else, a transfer whose connection was
// lost included). `sRefusal` is the system's reason why no connection could
// be made, when known (connection_refusal).
EOutcome classify_run(const TRunResult& run, const TExchangeAccess& access, bool fListing,
                      const std::string& sRefusal, std::string& sError);
