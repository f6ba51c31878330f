// tarvexctl restore --store DIR --inventory FILE NAME [MODULE...]: the
// images checked, the plan made against the live listing and shown, the
// operator's word taken, the modules marked for the next backup, then
// written, read back and compared one at a time.
#include "cli/restore_exchange.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "base/descriptor.h"
#include "cli/terminal_display.h"
#include "exchange/target.h"
#include "fleet/audit.h"
#include "fleet/backup.h"
#include "fleet/inventory.h"
#include "fleet/restore_exchange.h"
#include "fleet/restore_plan.h"
#include "store/lock.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"

namespace {

void say(const std::string& text) { std::cout << text << std::flush; }

// The inventory's entry `sName`, loaded and checked as backup loads it.
EOutcome find_entry(const TRestoreExchangeArgs& args, TInventoryEntry& entry)
{
    std::vector<TInventoryEntry> all;
    std::vector<std::string> errors;
    if (!load_inventory(args.sInventory, all, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused: nothing was written");
        return EOutcome::InventoryInvalid;
    }
    for (const TInventoryEntry& e : all) {
        if (e.sName == args.sName) {
            entry = e;
            return EOutcome::Ok;
        }
    }
    print_error("no exchange " + args.sName + " in " + args.sInventory);
    return EOutcome::Usage;
}

EOutcome outcome_of(const TRestorePlan& plan)
{
    for (const TPlanModule& m : plan.modules)
        if (m.result == EModuleResult::Failed || m.result == EModuleResult::Interrupted ||
            m.result == EModuleResult::NotStarted)
            return EOutcome::RestoreFailed;
    bool fRefused = std::any_of(plan.modules.begin(), plan.modules.end(), [](const TPlanModule& m) {
        return m.action != EPlanAction::Write && m.action != EPlanAction::Same;
    });
    return fRefused ? EOutcome::RestoreRefused : EOutcome::Ok;
}

// True when both reach one address and port ("localhost" is 127.0.0.1).
bool same_endpoint(const TTarget& a, const TTarget& b)
{
    auto address = [](const TTarget& t) {
        return t.sAddress == "localhost" ? std::string("127.0.0.1") : t.sAddress;
    };
    return a.nPort == b.nPort && address(a) == address(b);
}

// What a plan is made from, the same each time it is made.
struct TPlanContext {
    const TRestoreExchangeArgs& args;
    const CStore& store;
    const TExchangeAccess& access;
    const TInventoryEntry& entry;
    const std::vector<int>& chosen;
    const CScratchDir& scratch;
};

// Reads the stored side, lists the exchange and makes the plan, the live
// images read and compared as the options say. Anything but Ok has been
// said; nothing has been written then.
EOutcome make_plan(const TPlanContext& c, TStoredSide& side, TRestorePlan& plan)
{
    const TRestoreExchangeArgs& args = c.args;
    // The modules chosen within modules=, or every module within it.
    auto wanted = [&](int nModule) {
        auto within = [nModule](const std::vector<int>& set) {
            return set.empty() || std::binary_search(set.begin(), set.end(), nModule);
        };
        return within(c.chosen) && within(c.entry.modules);
    };
    std::vector<std::string> errors;
    EOutcome outcome =
        read_stored_side(c.store, args.sName, args.sRun, wanted, std::time(nullptr), side, errors);
    for (const std::string& e : errors)
        print_error(e);
    if (outcome != EOutcome::Ok)
        return outcome;

    plan.sExchange = args.sName;
    plan.sAddress = c.access.target.text();
    plan.sInventoryAddress = c.entry.sAddress;
    plan.sRun = args.sRun;
    plan.fRehearsal = !args.sTo.empty();
    plan.unreadable = side.unreadable;
    std::vector<TModuleEntry> live;
    std::string sError;
    {
        CTerminalDisplay display;
        display.show_listing(c.access.target.text());
        outcome = list_modules(c.access, live, sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error(sError + "; nothing was written");
        return outcome;
    }
    std::string sAllowedWhere = "modules=" + c.entry.sModules + " on line " +
                                std::to_string(c.entry.nLine) + " of " + args.sInventory;
    plan.modules = plan_modules(side.images, live, c.chosen, c.entry.modules, sAllowedWhere,
                                side.retired, args.fAll);
    if (!args.fTrustListing) {
        CTerminalDisplay display;
        compare_live_images(c.access, plan, side.bytes, c.scratch,
                            args.fCompare ? ECompare::Every : ECompare::SameListing, args.fAll,
                            [&](int nModule, const TProgress& p) {
                                display.show_transfer(
                                    ("module " + module_number_text(nModule) + " compare").c_str(),
                                    p);
                            });
        if (interrupt_signal() != 0)
            return EOutcome::Usage; // main ends by the signal: nothing was written
    }
    return EOutcome::Ok;
}

// Takes the lock of the exchange being restored, for as long as `lock`
// holds it. Anything but Ok has been said.
EOutcome hold_exchange(const TRestoreExchangeArgs& args, const CStore& store,
                       std::unique_ptr<CExchangeLock>& lock)
{
    if (!store.has_exchange(args.sName))
        return EOutcome::Ok; // read_stored_side says so
    lock = std::make_unique<CExchangeLock>("restore");
    std::string sError;
    ELockResult locked = lock->acquire(store, args.sName, args.nWaitLock, sError,
                                       [] { return interrupt_signal() != 0; });
    if (locked == ELockResult::Taken)
        return EOutcome::Ok;
    lock.reset();
    if (locked == ELockResult::Busy) {
        print_error(sError + "; nothing was written");
        return EOutcome::StoreBusy;
    }
    // A copy of a store, or one on a read-only mount: say what it is for.
    if (access(store.dir(args.sName).c_str(), W_OK) != 0)
        print_error(sError + ": the store cannot be written, and a restore holds the exchange "
                             "there and records which modules it writes; nothing was written "
                             "(--plan, and --to HOST[:PORT] for a rehearsal on a twin, work "
                             "from a read-only store)");
    else
        print_error(sError + "; nothing was written");
    return EOutcome::LocalError;
}

} // namespace

EOutcome run_restore_exchange(const TCtlOptions& ctl, const TRestoreExchangeArgs& args)
{
    // Everything the command line and the files say is checked first.
    if (args.fCompare && args.fTrustListing) {
        print_error("--compare reads every live image, --trust-listing none: give one of them");
        return EOutcome::Usage;
    }
    std::vector<int> chosen;
    for (const std::string& text : args.modules) {
        int nModule = 0;
        std::string sError;
        if (!parse_module_number(text, nModule, sError)) {
            print_error(sError);
            return EOutcome::Usage;
        }
        chosen.push_back(nModule);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    TInventoryEntry entry;
    EOutcome outcome = find_entry(args, entry);
    if (outcome != EOutcome::Ok)
        return outcome;
    // No write without its record: a trail that cannot be written stops the
    // restore before it starts.
    TAuditSink audit;
    if (!args.fPlan && !args.fNoAudit) {
        std::string sAuditError;
        bool fSink = args.sAuditFile.empty() ? syslog_audit(Audit_SyslogSocket, audit, sAuditError)
                                             : file_audit(args.sAuditFile, audit, sAuditError);
        if (!fSink) {
            print_error(sAuditError + "; nothing was written (--no-audit writes without a record)");
            return EOutcome::LocalError;
        }
    }
    bool fAsk = !args.fYes && !args.fPlan;
    if (fAsk && isatty(0) != 1) {
        print_error("refusing to write the modules of " + args.sName +
                    " unconfirmed: standard input is not a terminal; pass --yes to confirm");
        return EOutcome::Usage;
    }
    TBackupSettings settings;
    settings.nTimeout = ctl.nTimeout;
    settings.nAttemptLimit = ctl.nAttemptLimit;
    if (!prepare_tarvex(ctl, settings.tarvex, outcome))
        return outcome;
    TExchangeAccess access = access_of(settings, entry);
    std::string sError;
    bool fResolve = false;
    // A rehearsal goes to the twin, with the inventory's password.
    bool fRehearsal = !args.sTo.empty();
    if (fRehearsal
            ? !parse_target(args.sTo, access.target, fResolve, sError)
            : !entry.fResolved && !parse_target(entry.sAddress, access.target, fResolve, sError)) {
        print_error(sError + "; nothing was written");
        return fResolve ? EOutcome::Unreachable : EOutcome::Usage;
    }
    // A rehearsal takes no lock and records nothing: never on the exchange
    // itself (an inventory address that does not resolve here is no twin's).
    TTarget own;
    bool fOwnResolve = false;
    std::string sOwnError;
    if (fRehearsal && parse_target(entry.sAddress, own, fOwnResolve, sOwnError) &&
        same_endpoint(own, access.target)) {
        print_error("--to " + args.sTo + " is the address of " + args.sName + " itself (line " +
                    std::to_string(entry.nLine) + " of " + args.sInventory +
                    "): a rehearsal is for a twin; nothing was written");
        return EOutcome::Usage;
    }

    // The copies a killed restore left behind go first.
    remove_dead_scratch_dirs();
    CScratchDir scratch;
    if (!scratch.ok()) {
        print_error("cannot make a temporary directory: " + scratch.error());
        return EOutcome::LocalError;
    }
    // A backup of the exchange while it is written would store a mix; two
    // restores at once would write one over the other. So a restore of the
    // exchange itself holds its lock while it writes, and only then: a
    // plan, a question waiting for a person and a rehearsal on a twin leave
    // the night's backup free to run.
    CStore store(args.sStore);
    bool fHold = !args.fPlan && !fRehearsal;
    std::unique_ptr<CExchangeLock> lock;
    // Without a question nobody is waited for: the plan is made under the
    // lock, and nothing can change it before it is carried out.
    if (fHold && !fAsk) {
        outcome = hold_exchange(args, store, lock);
        if (outcome != EOutcome::Ok)
            return outcome;
    }
    const TPlanContext context{args, store, access, entry, chosen, scratch};
    TStoredSide side;
    TRestorePlan plan;
    outcome = make_plan(context, side, plan);
    if (outcome != EOutcome::Ok)
        return outcome;

    if (args.fPlan) {
        say(args.fJson ? restore_json(plan, false) : plan_text(plan));
        return outcome_of(plan);
    }
    // The plan is for the person who confirms; a program reads the JSON.
    auto show_plan = [&] {
        std::string planText = plan_text(plan);
        if (args.fJson)
            write_all(2, planText.data(), planText.size());
        else
            say(planText);
    };
    show_plan();
    // The plan confirmed is made again under the lock: the exchange, or the
    // store, may have changed while the question waited. A plan that
    // changed is shown and asked for again, never carried out unseen.
    while (fAsk && plan.count(EPlanAction::Write) > 0) {
        size_t nWrites = plan.count(EPlanAction::Write);
        EAnswer answer = ask_to_type_within(
            "Type the exchange's name (" + args.sName + ") to write " + std::to_string(nWrites) +
                (nWrites == 1 ? " module" : " modules") + " of it, anything else to stop: ",
            args.sName, args.nConfirmTimeout);
        if (answer == EAnswer::TimedOut) {
            write_all(2, "\n", 1); // the prompt's line ends
            char seconds[48];
            std::snprintf(seconds, sizeof seconds, "%g second%s", args.nConfirmTimeout,
                          args.nConfirmTimeout == 1 ? "" : "s");
            print_error(std::string("no answer within ") + seconds +
                        " (--confirm-timeout); nothing was written");
            return EOutcome::Usage;
        }
        if (answer != EAnswer::Typed) {
            print_error("not confirmed; nothing was written");
            return EOutcome::Usage;
        }
        if (fHold) {
            outcome = hold_exchange(args, store, lock);
            if (outcome != EOutcome::Ok)
                return outcome;
        }
        TStoredSide sideNow;
        TRestorePlan planNow;
        outcome = make_plan(context, sideNow, planNow);
        if (outcome != EOutcome::Ok)
            return outcome;
        std::vector<std::string> changes = plan_changes(plan, planNow);
        side = std::move(sideNow);
        plan = std::move(planNow);
        if (changes.empty())
            break;
        lock.reset(); // not held while the question waits again
        print_error("the plan changed while it waited for confirmation; nothing was written:");
        for (const std::string& change : changes)
            print_error(change);
        show_plan();
        // Not "done": what the operator confirmed was not carried out.
        if (plan.count(EPlanAction::Write) == 0) {
            print_error("the plan as it stands now writes no module; nothing was written (--run "
                        "RUN restores the images of one run)");
            return EOutcome::Usage;
        }
    }
    std::map<int, TBytes>& bytes = side.bytes;

    // Marked before the first byte goes: however this ends, the next backup
    // reads these modules afresh. A rehearsal leaves the store as it is.
    std::vector<int> writes;
    for (const TPlanModule& m : plan.modules)
        if (m.action == EPlanAction::Write)
            writes.push_back(m.nModule);
    if (fHold && !writes.empty() &&
        !store.mark_restored(args.sName, writes, utc_stamp(std::time(nullptr)), sError)) {
        print_error("cannot mark the modules for the next backup: " + sError +
                    "; nothing was written");
        return EOutcome::LocalError;
    }
    TAuditRecord base;
    base.sExchange = args.sName;
    base.sAddress = plan.sAddress;
    base.fTwin = fRehearsal;
    audit_user(base.sUser, base.sSudoUser);
    std::vector<std::string> auditErrors;
    {
        CTerminalDisplay display;
        int nShown = -1;
        ERestoreStep shownStep = ERestoreStep::Write;
        TRestoreHooks hooks;
        hooks.onProgress = [&](int nModule, ERestoreStep step, const TProgress& p) {
            if (nModule != nShown || step != shownStep)
                display.clear();
            nShown = nModule;
            shownStep = step;
            // "module 05 (2 of 3) write": the place among the modules written.
            auto at = std::find(writes.begin(), writes.end(), nModule);
            std::string place = at == writes.end()
                                    ? std::string()
                                    : " (" + std::to_string(at - writes.begin() + 1) + " of " +
                                          std::to_string(writes.size()) + ")";
            std::string label = "module " + module_number_text(nModule) + place + " " +
                                (step == ERestoreStep::Write ? "write" : "verify");
            display.show_transfer(label.c_str(), p);
        };
        hooks.onModule = [&](const TPlanModule& m) {
            if (args.fJson)
                return;
            display.clear();
            say(report_line(m));
        };
        carry_out_plan(access, plan, bytes, scratch, args.fKeepGoing, hooks, audit, base,
                       auditErrors);
    }
    for (const std::string& e : auditErrors)
        print_error(e);
    say(args.fJson ? restore_json(plan, true) : report_summary(plan));
    return outcome_of(plan);
}
