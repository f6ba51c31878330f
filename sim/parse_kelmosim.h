// Settings of a kelmosim run, taken from its command line, and the modules
// they describe.
#pragma once

#include <string>
#include <vector>

#include "exchange.h"
#include "module.h"

struct TSimSettings {
    int nPort = 10001;
    std::string sPortFile;
    double nTimeLimit = 300; // seconds
    std::string sLog;
    bool fDemo = false;
    std::vector<TModuleSetup> modules; // from "--module", in command-line order
    TServerSettings server;
    TConnFaults faults;
    bool fFaultsEveryConnection = false;
    bool fSharePort = false;
    bool fHelp = false;
    bool fVersion = false;
};

// Fills `settings` from the arguments. Returns false, with the reason in
// `sError`, on an unknown option, a missing or refused value.
bool parse_kelmosim_args(const std::vector<std::string>& args, TSimSettings& settings,
                         std::string& sError);

// The "--help" text.
const char* kelmosim_help();

// The modules of "--demo".
std::vector<TModuleSetup> demo_modules();

// Builds the modules of the run, sorted by number: the demo's, replaced by a
// "--module" of the same number, and the others; images loaded or generated.
// Returns false, with the reason in `sError`, on a duplicate number or an
// image file that cannot be read or is too large.
bool build_modules(const TSimSettings& settings, std::vector<CSimModule>& modules,
                   std::string& sError);
