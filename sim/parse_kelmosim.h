// Settings of a kelmosim run, taken from its command line, and the modules
// they describe.
#pragma once

#include <string>
#include <vector>

#include "exchange.h"
#include "from_run.h"
#include "module.h"

struct TSimSettings {
    int nPort = 10001;
    std::string sPortFile;
    double nTimeLimit = 0; // seconds; 0: none, it runs until told to end
    std::string sLog;
    bool fDemo = false;
    bool fBlank = false;
    // "--from-run": the recorded exchange to start as.
    bool fFromRun = false;
    TRunPlace fromRun;
    // "--exchanges": how many exchanges, each on a port of its own; 0 when
    // the option is absent (one exchange, nothing numbered).
    int nExchanges = 0;
    std::vector<TModuleSetup> modules; // from "--module", in command-line order
    TServerSettings server;
    TConnFaults faults;
    bool fFaultsEveryConnection = false;
    // "--delay-first-only": the delay of "--delay-ms" on the first
    // connection alone (of each exchange), as the other connection faults.
    bool fDelayFirstOnly = false;
    bool fSharePort = false;
    bool fHelp = false;
    bool fVersion = false;
};

// Fills `settings` from the arguments. Returns false, with the reason in
// `sError`, on an unknown option, a missing or refused value, or options
// that do not go together.
bool parse_kelmosim_args(const std::vector<std::string>& args, TSimSettings& settings,
                         std::string& sError);

// The "--help" text.
const char* kelmosim_help();

// The modules of "--demo".
std::vector<TModuleSetup> demo_modules();

// Builds the modules of every exchange of the run (one list when
// "--exchanges" is absent), each sorted by number: those of `base` (a
// recorded exchange's, served with their images as they are) and the
// demo's, replaced by a "--module" of the same number, and the others; a module with "exchange=K"
// belongs to exchange K alone and replaces the one of its number there.
// Each image is loaded or generated once and shared by the exchanges that
// hold it; with "--exchanges", a generated image carries its exchange's
// number in its header's address field. Returns false, with the reason in
// `sError`, on a duplicate number or an image file that cannot be read or is
// too large.
bool build_exchanges(const TSimSettings& settings, const std::vector<TBaseModule>& base,
                     std::vector<std::vector<CSimModule>>& exchanges, std::string& sError);
