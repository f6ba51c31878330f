// The runs of an exchange as the store keeps them, and for one module the
// runs in which its image changed, read from the manifests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storeformat/manifest.h"

struct THistoryRun {
    std::string sRun;
    bool fLatest = false;
    bool fReadable = false; // manifest read; otherwise sError says why
    std::string sError;
    TManifest manifest;
};

// The runs of exchange `sName` in `sStore`, oldest first. False with the
// reason when the exchange has no directory or it cannot be read.
bool load_history(const std::string& sStore, const std::string& sName,
                  std::vector<THistoryRun>& runs, std::string& sError);
class CStore;
// The same, of a store already opened (one with a manifest cache).
bool load_history(const CStore& store, const std::string& sName, std::vector<THistoryRun>& runs,
                  std::string& sError);
// True when run `run` matters to module `nModule`: it changed (its first
// image included) or failed in it.
bool module_event(const THistoryRun& run, int nModule);

// One line per run: time, modules ok / failed / changed / carried over.
std::string history_text(const std::vector<THistoryRun>& runs);
// One line per version of module `nModule` (a run in which its image
// changed, its first image included): its listing data, size, SHA-256, the
// newest run that still held it ("held until", when that is a later run)
// and whether a restore had written it; failed reads too.
std::string module_history_text(const std::vector<THistoryRun>& runs, int nModule);
// The same as JSON (each version with its "last_run" and "restored"),
// with the modules retired and when; `nModule` -1 for
// the runs.
std::string history_json(const std::string& sName, const std::vector<THistoryRun>& runs,
                         int nModule, const std::map<int, std::string>& retired);
