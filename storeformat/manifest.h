// The manifest of one backup run of one exchange: what the listing said of
// each module and what became of it. Written as manifest.json beside the
// images; read back by the next run, by history and by status.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "storeformat/layout.h"

const int Manifest_Format = 1;

// What became of one module in a run.
enum class EModuleOutcome {
    Ok,             // read (or carried over) and stored
    NoReply,        // the module never answered the read
    TransferFailed, // the read broke off, or tarvex failed otherwise
    ImageInvalid,   // the image gathered failed its check
    NotStored,      // the image could not be written to the store
    NotListed,      // named in the inventory, but absent from the listing
};

// "ok", "no reply", ...; and back (false for an unknown text).
const char* module_outcome_name(EModuleOutcome outcome);
bool module_outcome_from_name(const std::string& text, EModuleOutcome& outcome);

struct TModuleRecord {
    int nModule = 0;
    // From the listing.
    std::string sType;       // "RQ-1"
    std::string sVersion;    // "1.02.03"
    std::string sConfigTime; // "2009-03-14T15:26:53", empty for "absent"
    std::string sStatus;     // "OK" or "IGN"
    // The type code and version word as the module sent them; -1 where the
    // run did not record them (runs made before they were, or a listing
    // whose codes did not come). A code agrees with sType.
    int nTypeCode = -1;
    long nVersionWord = -1;
    EModuleOutcome outcome = EModuleOutcome::Ok;
    std::string sReason; // why it failed, for a person; empty when ok
    int nAttempts = 0;   // reads tried; 0 when carried over
    // Of the stored image (outcome ok only).
    std::string sFile; // "module-05.bin", relative to the run
    unsigned long nSize = 0;
    unsigned nControlSum = 0;
    std::string sSha256;
    bool fChanged = false;     // differs from the previous stored image, or is the first
    bool fCarriedOver = false; // not read: linked from the previous run (--changed-only)
    // A restore had written the module since the previous backup read it:
    // a change this run found was made by a restore.
    bool fRestored = false;
    // What was wrong with the previous stored image ("RUN/module-05.bin:
    // SHA-256 ..."), found when it was checked before linking; empty when
    // it was whole or not checked.
    std::string sPreviousDamage;
};

struct TManifest {
    int nFormat = Manifest_Format;
    std::string sExchange;
    std::string sAddress; // "host:port"
    std::string sRun;     // the run's directory name
    std::string sStarted; // UTC, "2026-12-14T02:00:05Z"
    std::string sFinished;
    bool fChangedOnly = false;
    // The listing: empty when it worked, otherwise why it did not.
    std::string sListingError;
    std::vector<TModuleRecord> modules; // by module number

    unsigned count_ok() const;
    unsigned count_failed() const;
    unsigned count_changed() const;
    unsigned count_carried_over() const;
    // True when the listing worked and every module is ok.
    bool whole() const { return sListingError.empty() && count_failed() == 0; }
};

// The manifest as JSON text (indented, ends with a newline).
std::string manifest_to_json(const TManifest& manifest);

// Reads manifest JSON. Returns false, with the reason in `sError`, for
// anything that is not a manifest of this format (bad JSON, missing or
// mistyped fields, out-of-range numbers); never throws.
bool manifest_from_json(const std::string& text, TManifest& manifest, std::string& sError);

// The largest manifest read (a run of a thousand modules fits many times).
const size_t Store_MaxManifest = 1 << 20;

// Reads DIR/manifest.json. False with the reason when it cannot.
bool read_manifest(const std::string& sRunDir, TManifest& manifest, std::string& sError);
// The same, keeping the text as it was read in `sText` (what a copy of the
// run writes, byte for byte).
bool read_manifest_text(const std::string& sRunDir, std::string& sText, TManifest& manifest,
                        std::string& sError);
