// The restore of one exchange from the store, carried out: the stored
// images checked before anything is sent, the exchange listed and the plan
// made (a module whose listing line equals the stored one is read and
// compared before it counts as the same), the plan made again under the
// exchange's lock when a person confirmed it meanwhile, and the modules
// written one at a time, each read back and compared, each write recorded
// in the audit trail before it begins and after it ends.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet/audit.h"
#include "fleet/module_restore.h"
#include "fleet/restore_plan.h"
#include "outcome.h"
#include "store/lock.h"

// The stored side of a restore of exchange `sName`, read from the store's
// model: the images to restore from, the modules retired, the checked
// bytes of every image that may be written, and the runs whose manifest
// cannot be read.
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
// again.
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
// read back and compared. Each write is recorded in `audit` before it
// begins and once it ends (with `base`'s exchange and user); a record that
// cannot be written stops the restore, the module whose record it was not
// begun (`errors` says so). After a failure the rest are not started,
// unless `fKeepGoing`; after an interrupt (SIGINT, SIGTERM, SIGHUP) the
// module under way is interrupted and the rest are not started.
void carry_out_plan(const TExchangeAccess& access, TRestorePlan& plan,
                    const std::map<int, TBytes>& bytes, const CScratchDir& scratch, bool fKeepGoing,
                    const TRestoreHooks& hooks, const TAuditSink& audit, const TAuditRecord& base,
                    std::vector<std::string>& errors);

// What a restore of one exchange is asked to do.
struct TRestoreRequest {
    std::string sName;
    std::string sRun;              // empty: each module's newest good image
    std::vector<int> chosen;       // sorted, unique; empty: every module
    std::vector<int> allowed;      // the inventory's modules=; empty: every module
    std::string sAllowedWhere;     // "modules=3-4 on line 2 of FILE"
    std::string sInventoryAddress; // as the inventory gives it (runs record it so)
    bool fRehearsal = false;       // onto another target: no lock, no record in the store
    bool fAll = false;
    ECompare compare = ECompare::SameListing;
    bool fKeepGoing = false;
};

// One restore of one exchange, step by step; the command line asks and
// prints in between. Nothing here prints.
class CExchangeRestore
{
  public:
    CExchangeRestore(const CStore& store, const TExchangeAccess& access, TRestoreRequest request);

    // Takes the exchange's lock (a rehearsal takes none), waiting up to
    // `nWaitSeconds` or until an interrupt. Ok, StoreBusy (another process
    // holds it) or LocalError, with the reason in `sError`.
    EOutcome lock(double nWaitSeconds, std::string& sError);
    void unlock();

    // Reads the stored side, lists the exchange and makes the plan, the
    // live images read as the request's compare says. Ok, or the outcome
    // with the lines for a person in `errors`; nothing is sent to the
    // exchange before the stored images are found whole.
    EOutcome make_plan(std::time_t now, const std::function<void(int, const TProgress&)>& onRead,
                       std::vector<std::string>& errors);
    const TRestorePlan& plan() const { return m_plan; }
    size_t writes() const { return m_plan.count(EPlanAction::Write); }

    // After a wait for a person: the images to write checked against the
    // store again, the exchange listed again, and the plan made again (a
    // comparison kept where the live module's line is unchanged). `changes`
    // says, module by module, how the plan differs from the one made
    // before; empty when it is the same.
    EOutcome refresh_plan(const std::function<void(int, const TProgress&)>& onRead,
                          std::vector<std::string>& changes, std::vector<std::string>& errors);

    // Records the modules to write for the next backup (a rehearsal
    // records nothing). False with the reason.
    bool mark_for_backup(std::time_t now, std::string& sError);

    // Writes the modules (carry_out_plan).
    void carry_out(const TRestoreHooks& hooks, const TAuditSink& audit, const TAuditRecord& base,
                   std::vector<std::string>& errors);

  private:
    // The plan from the stored side and `live`, the comparisons of `kept`
    // taken over where a module's stored image and live line are the same.
    void plan_from(const std::vector<TModuleEntry>& live, const TRestorePlan* kept);
    // Reads and compares what the plan leaves to be compared.
    void compare(const std::function<void(int, const TProgress&)>& onRead);

    const CStore& m_store;
    TExchangeAccess m_access;
    TRestoreRequest m_request;
    std::unique_ptr<CExchangeLock> m_lock;
    TStoredSide m_side;
    TRestorePlan m_plan;
    std::unique_ptr<CScratchDir> m_scratch;
};
