// The restore of a whole exchange from the store, as data: for each module
// the image stored, what the live listing says of it, and what is to be
// done (the plan); then what was done (the report). Deciding is a pure
// function of the two sides; the text for a person and the JSON for a
// program are made from the same data.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "exchange/lines.h"
#include "fleet/module_restore.h"
#include "store/store.h"
#include "store/stored_images.h"

enum class EPlanAction {
    Write,           // the stored image goes into the module
    Same,            // the module holds it already (skipped unless --all)
    RefuseType,      // the live module is of another type code: never written
    RefuseTypeCode,  // a type code is not known on one side: never written
    RefuseNotListed, // the module did not answer the listing
    RefuseNoImage,   // no good image stored (in the run chosen)
    RefuseDamaged,   // the stored image fails its check: nothing is written anywhere
    RefuseOutside,   // outside the inventory's modules=
};

// "write", "same", "refuse: type differs", ...
const char* plan_action_text(EPlanAction action);

// What became of a module once the plan was carried out.
enum class EModuleResult {
    Planned,     // the plan alone was asked for, or nothing was written
    Verified,    // written, read back and found equal
    Skipped,     // same (the reason is in the plan)
    Refused,     // the plan refused it
    Failed,      // its write or verification failed (the step is in `write`)
    Interrupted, // a signal ended its write or verification
    NotStarted,  // an earlier failure or a signal stopped the restore first
};

// The type code each side gives a module: the code recorded or listed, or
// the code of a name tarvex lists (KRT, RQ-1, ...); -1 when neither tells it
// (an older run's "???", or a live "???" whose code did not come).
int stored_type_code(const TModuleRecord& record);
int live_type_code(const TModuleEntry& entry);

const char* module_result_name(EModuleResult result);

struct TPlanModule {
    int nModule = 0;
    bool fStored = false;
    TStoredImage stored;
    std::string sDamage; // what the check before writing found wrong with it
    bool fLive = false;
    TModuleEntry live;
    // --compare: 1 when the live image equals the stored one byte for byte,
    // 0 when it differs, -1 when not compared; why it could not be read.
    int nLiveEqual = -1;
    std::string sCompareError;
    // Outside the inventory's modules= (which sOutsideWhere names).
    bool fOutside = false;
    std::string sOutsideWhere;
    EPlanAction action = EPlanAction::Write;

    EModuleResult result = EModuleResult::Planned;
    TModuleWrite write; // result Failed or Interrupted: where and why
    double nSeconds = 0;
};

struct TRestorePlan {
    std::string sExchange;
    std::string sAddress;             // "host:port"
    std::string sInventoryAddress;    // the inventory's text for it, as runs record it
    std::string sRun;                 // the run asked for; empty: each module's newest good image
    std::vector<TPlanModule> modules; // by module number
    // Runs of the exchange whose manifest cannot be read, with why: what
    // they hold is unknown, so they are named under the plan.
    std::vector<std::pair<std::string, std::string>> unreadable;

    size_t count(EPlanAction action) const;
    size_t count(EModuleResult result) const;
};

// The action for a module, from what is stored and what is live. `fAll`
// writes modules that already hold their image.
EPlanAction plan_action(const TPlanModule& module, bool fAll);

// The modules to plan: `chosen` when given; else every module stored and
// every one live, less those `allowed` leaves out (an inventory's modules=,
// when not empty) and those retired that are not live. Each with its stored
// image and live entry, and its action; a module chosen that `allowed`
// leaves out is refused, naming `sAllowedWhere` (the inventory's line).
std::vector<TPlanModule> plan_modules(const std::map<int, TStoredImage>& stored,
                                      const std::vector<TModuleEntry>& live,
                                      const std::vector<int>& chosen,
                                      const std::vector<int>& allowed,
                                      const std::string& sAllowedWhere,
                                      const std::map<int, std::string>& retired, bool fAll);

// The plan as a table for a person, ending in a line that counts the actions.
std::string plan_text(const TRestorePlan& plan);

// The notes under a plan: each run whose manifest cannot be read, and the
// address notes below.
std::vector<std::string> plan_notes(const TRestorePlan& plan);
// A note for each run whose images would be written or kept and which
// reached the exchange at another address than the inventory gives now:
// right for a rehearsal on a twin or a replaced rack, a wrong exchange
// after a slip in the inventory.
std::vector<std::string> address_notes(const TRestorePlan& plan);
// A module's number as the plan and the report write it: "05".
std::string module_number_text(int nModule);
// What became of a module, one line: "module 05: written and verified (...)".
std::string report_line(const TPlanModule& module);
// The last line of a restore, which counts what became of the modules.
std::string report_summary(const TRestorePlan& plan);
// The plan, and with `fDone` what became of each module, as JSON.
std::string restore_json(const TRestorePlan& plan, bool fDone);

// What a module's failure says: "failed at compare: other bytes from offset
// 0x00001F (31) on (1 byte differs; read back 241 of 241)".
std::string failure_text(const TPlanModule& module);
