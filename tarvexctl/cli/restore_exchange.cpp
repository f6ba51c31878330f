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
#include <unistd.h>

#include "base/descriptor.h"
#include "cli/terminal_display.h"
#include "fleet/audit.h"
#include "fleet/backup.h"
#include "fleet/inventory.h"
#include "fleet/restore_exchange.h"
#include "fleet/restore_plan.h"
#include "store/lock.h"
#include "store/store.h"
#include "store/stored_images.h"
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

std::string two_digits(int nModule) { return (nModule < 10 ? "0" : "") + std::to_string(nModule); }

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
    if (!entry.fResolved && !parse_target(entry.sAddress, access.target, fResolve, sError)) {
        print_error(sError + "; nothing was written");
        return fResolve ? EOutcome::Unreachable : EOutcome::Usage;
    }

    // A backup of the exchange while it is written would store a mix; two
    // restores at once would write one over the other.
    CStore store(args.sStore);
    CExchangeLock lock("restore");
    if (!args.fPlan && store.has_exchange(args.sName)) {
        ELockResult locked = lock.acquire(store, args.sName, args.nWaitLock, sError,
                                          [] { return interrupt_signal() != 0; });
        if (locked != ELockResult::Taken) {
            print_error(sError + "; nothing was written");
            return locked == ELockResult::Busy ? EOutcome::StoreBusy : EOutcome::LocalError;
        }
    }
    // The modules chosen within modules=, or every module within it.
    auto wanted = [&](int nModule) {
        auto within = [nModule](const std::vector<int>& set) {
            return set.empty() || std::binary_search(set.begin(), set.end(), nModule);
        };
        return within(chosen) && within(entry.modules);
    };
    TStoredSide side;
    std::vector<std::string> errors;
    outcome =
        read_stored_side(store, args.sName, args.sRun, wanted, std::time(nullptr), side, errors);
    for (const std::string& e : errors)
        print_error(e);
    if (outcome != EOutcome::Ok)
        return outcome;
    std::map<int, TBytes>& bytes = side.bytes;

    TRestorePlan plan;
    plan.sExchange = args.sName;
    plan.sAddress = access.target.text();
    plan.sInventoryAddress = entry.sAddress;
    plan.sRun = args.sRun;
    plan.unreadable = side.unreadable;
    std::vector<TModuleEntry> live;
    {
        CTerminalDisplay display;
        display.show_listing(access.target.text());
        outcome = list_modules(access, live, sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error(sError + "; nothing was written");
        return outcome;
    }
    std::string sAllowedWhere = "modules=" + entry.sModules + " on line " +
                                std::to_string(entry.nLine) + " of " + args.sInventory;
    plan.modules = plan_modules(side.images, live, chosen, entry.modules, sAllowedWhere,
                                side.retired, args.fAll);
    // The copies a killed restore left behind go first.
    remove_dead_scratch_dirs();
    CScratchDir scratch;
    if (!scratch.ok()) {
        print_error("cannot make a temporary directory: " + scratch.error());
        return EOutcome::LocalError;
    }
    if (!args.fTrustListing) {
        CTerminalDisplay display;
        compare_live_images(
            access, plan, bytes, scratch, args.fCompare ? ECompare::Every : ECompare::SameListing,
            args.fAll, [&](int nModule, const TProgress& p) {
                display.show_transfer(("module " + two_digits(nModule) + " compare").c_str(), p);
            });
        if (interrupt_signal() != 0)
            return EOutcome::Usage; // main ends by the signal: nothing was written
    }

    if (args.fPlan) {
        say(args.fJson ? restore_json(plan, false) : plan_text(plan));
        return outcome_of(plan);
    }
    // The plan is for the person who confirms; a program reads the JSON.
    std::string planText = plan_text(plan);
    if (args.fJson)
        write_all(2, planText.data(), planText.size());
    else
        say(planText);
    size_t nWrites = plan.count(EPlanAction::Write);
    if (nWrites > 0 && fAsk &&
        !ask_to_type("Type the exchange's name (" + args.sName + ") to write " +
                         std::to_string(nWrites) + (nWrites == 1 ? " module" : " modules") +
                         " of it, anything else to stop: ",
                     args.sName)) {
        print_error("not confirmed; nothing was written");
        return EOutcome::Usage;
    }

    // Marked before the first byte goes: however this ends, the next backup
    // reads these modules afresh.
    std::vector<int> writes;
    for (const TPlanModule& m : plan.modules)
        if (m.action == EPlanAction::Write)
            writes.push_back(m.nModule);
    if (!writes.empty() &&
        !store.mark_restored(args.sName, writes, utc_stamp(std::time(nullptr)), sError)) {
        print_error("cannot mark the modules for the next backup: " + sError +
                    "; nothing was written");
        return EOutcome::LocalError;
    }
    TAuditRecord base;
    base.sExchange = args.sName;
    base.sAddress = plan.sAddress;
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
            std::string label = "module " + two_digits(nModule) + place + " " +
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
