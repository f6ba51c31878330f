// An exchange as a backup run recorded it ("--from-run"): the run's name
// and its order among the others, its manifest, and the modules, with
// their stored images, that the simulator starts with. The store is only
// ever read.
//
//   STORE/NAME/20261214T020005Z/manifest.json, module-05.bin, ...
//   STORE/NAME/2026-12-13T02:00:05Z/...      (the older form of a name)
//   STORE/NAME/latest -> 20261214T020005Z
#pragma once

#include <string>
#include <vector>

#include "module.h"

// What a run's name says: the UTC second it started and its count in that
// second (1, or N of a ".N" suffix).
struct TRunName {
    long long nStamp = 0; // YYYYMMDDhhmmss as a number, UTC
    long nCount = 1;
    bool fBasic = false; // "20261214T020005Z" rather than "2026-12-14T02:00:05Z"
};

// Parses "2026-12-14T02:00:05Z" or "20261214T020005Z", either optionally
// followed by ".N" (N from 2 to 9999, no leading zero). False for anything
// else, an impossible date included.
bool parse_run_name(const std::string& name, TRunName& run);

// Order of runs (both valid names): by time, then count; the older form
// first within one second.
bool run_earlier(const std::string& a, const std::string& b);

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
    // Of the stored image, outcome "ok" only.
    std::string sFile;
    unsigned long nSize = 0;
    unsigned nControlSum = 0;
    std::string sSha256;

    bool ok() const { return sOutcome == "ok"; }
};

struct TRunManifest {
    std::string sListingError; // empty when the listing worked
    std::vector<TRunModule> modules;
};

// Reads manifest JSON: format 1 with its modules. Returns false, with the
// reason in `sError`, for bad JSON (see parse_json) and for a field that is
// missing, of another type or out of range, an unknown module type, or a
// module given twice. Fields the simulator does not use are not looked at.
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

// Reads the regular file `path`, of at most `nMax` bytes, read-only and
// without waiting (a FIFO is refused, not waited on). False, with the
// reason, when it is missing, not a regular file, larger or unreadable.
bool read_bounded_file(const std::string& path, size_t nMax, std::string& content,
                       std::string& sError);

// True when `path` (its directory, when `fFile` and it does not exist yet)
// lies within the directory `dir`, symbolic links resolved.
bool path_within(const std::string& path, bool fFile, const std::string& dir);
