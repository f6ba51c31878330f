// Carrying out a restore plan: the stored images checked before anything is
// sent, the live images read for --compare, and the modules written one at
// a time, each read back and compared, each write put in the audit trail.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fleet/audit.h"
#include "fleet/module_restore.h"
#include "fleet/restore_plan.h"
#include "outcome.h"

// The stored side of a restore of exchange `sName`, read from the store's
// model: the images to restore from, the modules retired, and the checked
// bytes of every image that may be written.
struct TStoredSide {
    std::map<int, TStoredImage> images;
    std::map<int, std::string> retired;
    std::map<int, TBytes> bytes;
    std::map<int, std::string> damage; // what is wrong with a damaged image ("RUN/FILE: what")
    std::vector<std::pair<std::string, std::string>> unreadable; // run, why
};

// Fills `side` for a restore of exchange `sName` from `store` at `now`:
// the images of run `sRun`, or (empty) each module's newest good image
// (never one of a run stamped in the future); the retired modules; and the
// images `wanted` accepts loaded and checked, a damaged one marked so in
// the store. The outcome is StoreUnreadable (no such exchange or run, a
// record unreadable) or ImageInvalid (a newer run's manifest cannot be read,
// or a damaged image), with the lines for a person in `errors`.
EOutcome read_stored_side(const CStore& store, const std::string& sName, const std::string& sRun,
                          const std::function<bool(int)>& wanted, std::time_t now,
                          TStoredSide& side, std::vector<std::string>& errors);

// Loads and checks the stored image of every module in `images` that
// `wanted` accepts: the bytes checked go to `bytes`, what is wrong with a
// damaged one to `damage` ("RUN/FILE: what").
void check_stored_images(const std::map<int, TStoredImage>& images,
                         const std::function<bool(int)>& wanted, std::map<int, TBytes>& bytes,
                         std::map<int, std::string>& damage);

// Which live images are read and compared with the stored ones.
enum class ECompare {
    None,        // --trust-listing: the listing alone says "same"
    SameListing, // those whose listing line equals the stored one (the default)
    Every,       // --compare: every one whose type matches
};

// Reads the live image of each module `which` takes and compares it with
// its stored bytes (nLiveEqual, or sCompareError), then decides its action
// again: an exchange may keep a module's listing line across a write, so
// the listing alone never proves that the module holds its stored image.
void compare_live_images(const TExchangeAccess& access, TRestorePlan& plan,
                         const std::map<int, TBytes>& bytes, const CScratchDir& scratch,
                         ECompare which, bool fAll,
                         const std::function<void(int, const TProgress&)>& onProgress);

struct TRestoreHooks {
    // A transfer of module `nModule` at `step`.
    std::function<void(int nModule, ERestoreStep step, const TProgress& progress)> onProgress;
    // A module's result is known (called in module order, for every module).
    std::function<void(const TPlanModule& module)> onModule;
};

// Writes the modules the plan writes, in order: the image, then the module
// read back and compared. Each write is recorded in `audit` (when given)
// before it begins and once it ends, with `base`'s exchange and user; a
// record that cannot be written stops the restore, the module whose record
// it was not begun (`errors` says so). After a failure the rest are not
// started, unless `fKeepGoing`; after an interrupt (SIGINT, SIGTERM,
// SIGHUP) the module under way is interrupted and the rest are not started.
void carry_out_plan(const TExchangeAccess& access, TRestorePlan& plan,
                    const std::map<int, TBytes>& bytes, const CScratchDir& scratch, bool fKeepGoing,
                    const TRestoreHooks& hooks, const TAuditSink& audit, const TAuditRecord& base,
                    std::vector<std::string>& errors);
