// An exchange as a backup run recorded it ("--from-run"): the run, its
// manifest and the modules, with their stored images, that the simulator
// starts with, read through the store's own format library. The store is
// only ever read.
#pragma once

#include <string>
#include <vector>

#include "module.h"
#include "storeformat/manifest.h"

// What a manifest records of one module.
struct TRunModule {
    int nNum = -1;
    // From the listing; fListed false when the manifest has none (a module
    // that did not answer it).
    bool fListed = false;
    BYTE nType = 0;
    WORD nVersion = 0;
    TClock time = {}; // all zero: "absent"
    BYTE nStatus = 0;
    std::string sOutcome; // "ok", "no reply", ...
    TModuleRecord record; // as the manifest has it: the stored image, outcome ok only

    bool ok() const { return record.outcome == EModuleOutcome::Ok; }
};

struct TRunManifest {
    std::string sListingError; // empty when the listing worked
    std::vector<TRunModule> modules;
};

// Reads manifest JSON as the store's codec reads it, and the listing data of
// each module listed as tarvex lists them. Returns false, with the reason in
// `sError`, for what the codec refuses and for listing data tarvex never
// lists (an unknown module type, a version or time stamp of another form, a
// status other than OK and IGN).
bool run_manifest_from_json(const std::string& text, TRunManifest& manifest, std::string& sError);

// Where "--from-run DIR/NAME[/RUN]" points.
struct TRunPlace {
    std::string sStore;       // DIR
    std::string sExchangeDir; // DIR/NAME
    std::string sRun;         // empty: the run "latest" names
};

// Splits the argument: its last part is RUN when it is a run's name or
// "latest". Returns false, with the reason, for an empty argument.
bool parse_run_place(const std::string& text, TRunPlace& place, std::string& sError);

// The exchange a run recorded, ready to serve.
struct TRunExchange {
    std::string sRun;                 // the run used (what "latest" names, if it was asked for)
    std::vector<TBaseModule> modules; // by number
    std::vector<std::string> notes;   // for the operator: what is not as the run had it
};

// Loads the run `place` names: each module of its manifest with its type,
// version, time stamp and status; a module stored "ok" with its image from
// the run, one that failed with its image from the newest earlier run that
// stored it "ok" (and that run's listing if the run has none), or, when no
// run did, listed as the run has it with a blank image (left out if the
// run has no listing of it either). Every image is checked against its
// manifest (size, control sum, SHA-256) before it is taken. With `fBlank`
// no image is read. Modules whose numbers are in `replaced` are left out.
// Returns false, with the reason naming the file, when the run or a
// manifest or an image that is needed is missing, unreadable or damaged.
bool load_run_exchange(const TRunPlace& place, bool fBlank, const std::vector<int>& replaced,
                       TRunExchange& exchange, std::string& sError);

// True when `path` (its directory, when `fFile` and it does not exist yet)
// lies within the directory `dir`, symbolic links resolved.
bool path_within(const std::string& path, bool fFile, const std::string& dir);
