/*
 * Turns stored images into verified writes on one exchange: it picks and checks the images,
 * compares them with the live modules, then writes those the plan marks for writing. The checked
 * bytes travel in a map keyed by module number, where an absent module means no usable image. The
 * comparison can change planned actions, so it has to come before the writes. Results stay in the
 * plan's modules, so the caller reads each outcome there.
 */
#include "fleet/restore_exchange.h"

#include <chrono>

#include "exchange/runner.h"
#include "store/model.h"
#include "store/store.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"

namespace {

// "module-05.bin" in the scratch directory: the copy that was checked.
std::string sent_name(int nModule) { return "sent-" + module_file_name(nModule); }
std::string back_name(int nModule) { return "back-" + module_file_name(nModule); }

} // namespace

// Passes through a row of checks, each of which can return early: the exchange exists, its images
// can be chosen, no damage mark or unreadable retired list stands in the way, and the bytes are
// sound. side may be partly filled when the outcome is not Ok, so its contents count only with Ok.
EOutcome read_stored_side(const CStore& store, const std::string& sName, const std::string& sRun,
                          const std::function<bool(int)>& wanted, std::time_t now,
                          TStoredSide& side, std::vector<std::string>& errors)
{
    if (!store.has_exchange(sName)) {
        errors.push_back("no backups of " + sName + " in " + store.root());
        return EOutcome::StoreUnreadable;
    }
    CStoredImages stored(store, sName, now);
    std::string sError;
    if (!sRun.empty()) {
        if (!stored.in_run(sRun, side.images, sError)) {
            errors.push_back(sError);
            return EOutcome::StoreUnreadable;
        }
    } else {
        // Keyed by run, so that each unreadable run gives one line. If modules 3 and 5 are both
        // held up by the same run, the map has one entry and the message says "it".
        std::map<std::string, std::string> unread;
        for (const auto& s : stored.all_stored()) {
            side.images[s.first] = *s.second;
            if (wanted(s.first))
                for (const auto& u : stored.unread_before(s.second->sRun))
                    unread.insert(u);
        }
        if (!unread.empty()) {
            for (const auto& u : unread)
                errors.push_back("stored run unreadable: " + u.second);
            errors.push_back(
                "a newer good image may be in " + std::string(unread.size() == 1 ? "it" : "them") +
                ": nothing was sent to " + sName + " (--run RUN restores from one run)");
            return EOutcome::ImageInvalid;
        }
    }
    const TExchangeModel& model = stored.model();
    // A module whose newest copy is marked damaged is not quietly restored
    // from an older one: the operator names that run.
    if (sRun.empty()) {
        bool fDamaged = false;
        for (const auto& m : model.modules) {
            if (!wanted(m.first))
                continue;
            const TModuleFacts& module = m.second;
            for (const auto& d : module.damaged) {
                // Indexes into the model's runs are compared. With the newest good image at index
                // 4, a mark at index 2 is passed over, since the good image replaces it, and one
                // at index 6 counts unless its run is stamped in the future.
                int nRun = model.find_run(d.first);
                if (nRun < module.nGoodRun || model.runs[nRun].fFuture)
                    continue;
                fDamaged = true;
                errors.push_back("module " + std::string(m.first < 10 ? "0" : "") +
                                 std::to_string(m.first) + ": stored image damaged: " + sName +
                                 "/" + d.first + "/" + module_file_name(m.first) + ": " + d.second);
                if (module.has_good())
                    errors.push_back("its newest good image is in run " +
                                     model.runs[module.nGoodRun].sRun + " (--run " +
                                     model.runs[module.nGoodRun].sRun + " restores from it)");
            }
        }
        if (fDamaged) {
            errors.push_back("a damaged image is never written: nothing was sent to " + sName);
            return EOutcome::ImageInvalid;
        }
    }
    if (!model.sRetiredError.empty()) {
        errors.push_back(model.sRetiredError);
        return EOutcome::StoreUnreadable;
    }
    side.retired = model.retired;
    side.unreadable = model.unreadable_runs();
    // Every image that may be written is checked before anything is sent.
    check_stored_images(side.images, wanted, side.bytes, side.damage);
    if (side.damage.empty())
        return EOutcome::Ok;
    TDamageMarks marks;
    for (const auto& d : side.damage) {
        const TStoredImage& image = side.images[d.first];
        // Keeps only the part after the run and file, which the mark's key already identifies:
        // "R1/module-05.bin: wrong size" is stored as "wrong size".
        marks[{image.sRun, d.first}] = {utc_stamp(now), d.second.substr(d.second.find(": ") + 2)};
    }
    std::string sMarkError;
    store.mark_damaged(sName, marks, sMarkError);
    for (const auto& d : side.damage)
        errors.push_back("module " + std::string(d.first < 10 ? "0" : "") +
                         std::to_string(d.first) + ": stored image damaged: " + sName + "/" +
                         d.second);
    if (!sMarkError.empty())
        errors.push_back("cannot mark it damaged in the store: " + sMarkError);
    errors.push_back("a damaged image is never written: nothing was sent to " + sName);
    return EOutcome::ImageInvalid;
}

void check_stored_images(const std::map<int, TStoredImage>& images,
                         const std::function<bool(int)>& wanted, std::map<int, TBytes>& bytes,
                         std::map<int, std::string>& damage)
{
    for (const auto& i : images) {
        if (!wanted(i.first))
            continue;
        std::string sDamage;
        if (CStoredImages::load(i.second, bytes[i.first], sDamage))
            continue;
        // Passing bytes[i.first] to the load made an entry even though it failed. Left there, it
        // would let later lookups take the damaged module for a checked one.
        bytes.erase(i.first);
        damage[i.first] = i.second.sRun + "/" + i.second.record.sFile + ": " + sDamage;
    }
}

void compare_live_images(const TExchangeAccess& access, TRestorePlan& plan,
                         const std::map<int, TBytes>& bytes, const CScratchDir& scratch,
                         ECompare which, bool fAll,
                         const std::function<void(int, const TProgress&)>& onProgress)
{
    for (TPlanModule& m : plan.modules) {
        auto stored = bytes.find(m.nModule);
        // Every also reads modules the listing would have written: if their bytes turn out equal,
        // Write becomes Same below, unless fAll is set. Refused modules are not read.
        bool fWanted = which == ECompare::Every
                           ? m.action == EPlanAction::Write || m.action == EPlanAction::Same
                           : which == ECompare::SameListing && m.action == EPlanAction::Same;
        if (stored == bytes.end() || !fWanted || interrupt_signal() != 0)
            continue;
        std::string path = scratch.file("live-" + module_file_name(m.nModule));
        std::string sError;
        EOutcome outcome = read_module(
            access, m.nModule, path,
            [&](const TProgress& p) {
                if (onProgress)
                    onProgress(m.nModule, p);
            },
            sError);
        // A failed transfer and a file that cannot be loaded both put their reason in
        // sCompareError, which makes plan_action choose Write.
        TBytes live;
        if (outcome == EOutcome::Ok && load_file(path, live, sError))
            m.nLiveEqual = live == stored->second ? 1 : 0;
        else
            m.sCompareError = sError;
        scratch.remove("live-" + module_file_name(m.nModule));
        m.action = plan_action(m, fAll);
    }
}

namespace {

// The record of module `m`'s write: before it begins, or once it ended.
TAuditRecord audit_record(const TAuditRecord& base, const TPlanModule& m, bool fEnd)
{
    TAuditRecord record = base;
    record.sEvent = fEnd ? "end" : "begin";
    record.nModule = m.nModule;
    record.sRun = m.stored.sRun;
    record.sSha256 = m.stored.record.sSha256;
    record.nSize = m.stored.record.nSize;
    if (!fEnd)
        return record;
    record.fFailed = !m.write.ok();
    // m.result and m.write must be settled before this call. A failure reads as "failed at
    // read-back: ..." because failure_text begins with the step.
    record.sOutcome = module_result_name(m.result);
    if (record.fFailed)
        record.sOutcome += " " + failure_text(m);
    return record;
}

} // namespace

void carry_out_plan(const TExchangeAccess& access, TRestorePlan& plan,
                    const std::map<int, TBytes>& bytes, const CScratchDir& scratch, bool fKeepGoing,
                    const TRestoreHooks& hooks, const TAuditSink& audit, const TAuditRecord& base,
                    std::vector<std::string>& errors)
{
    bool fStop = false;
    for (TPlanModule& m : plan.modules) {
        std::string sAuditError;
        // Same and refused modules get their result before fStop is looked at, so they are
        // reported as such even after a stop.
        if (m.action == EPlanAction::Same) {
            m.result = EModuleResult::Skipped;
        } else if (m.action != EPlanAction::Write) {
            m.result = EModuleResult::Refused;
        } else if (fStop || interrupt_signal() != 0) {
            // Tested before the audit call, which writes the begin record as it is tested; the
            // other way round, the trail would hold a begin for a write that never starts.
            m.result = EModuleResult::NotStarted;
        } else if (audit && !audit(audit_record(base, m, false), sAuditError)) {
            // No write begins that the trail does not hold.
            m.result = EModuleResult::NotStarted;
            errors.push_back("the audit record of module " + module_number_text(m.nModule) +
                             "'s write cannot be written: " + sAuditError +
                             "; it and the modules after it were not started");
            fStop = true;
        } else {
            auto start = std::chrono::steady_clock::now();
            // at throws when the module has no checked bytes, so an image that failed its check
            // cannot be sent.
            const TBytes& image = bytes.at(m.nModule);
            std::string sent = scratch.file(sent_name(m.nModule));
            if (!write_private_file(sent, image, m.write.sError)) {
                // The step keeps its default, Write, so the report says "at write" with the local
                // reason.
                m.write.outcome = EOutcome::LocalError;
            } else {
                m.write = write_and_verify(access, m.nModule, image, sent,
                                           scratch.file(back_name(m.nModule)), true,
                                           [&](ERestoreStep step, const TProgress& p) {
                                               if (hooks.onProgress)
                                                   hooks.onProgress(m.nModule, step, p);
                                           });
            }
            scratch.remove(sent_name(m.nModule));
            scratch.remove(back_name(m.nModule));
            m.nSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Success is asked first: a signal that comes after the bytes were verified leaves
            // this module Verified and only keeps the next ones from starting.
            if (m.write.ok())
                m.result = EModuleResult::Verified;
            else if (interrupt_signal() != 0)
                m.result = EModuleResult::Interrupted;
            else
                m.result = EModuleResult::Failed;
            fStop = m.result != EModuleResult::Verified && !fKeepGoing;
            // Comes after fStop is set, so that a lost end record stops the restore even with
            // fKeepGoing, while this module keeps its result.
            if (audit && !audit(audit_record(base, m, true), sAuditError)) {
                errors.push_back("the audit record of the end of module " +
                                 module_number_text(m.nModule) + "'s write cannot be written: " +
                                 sAuditError + "; the modules after it were not started");
                fStop = true;
            }
        }
        if (hooks.onModule)
            hooks.onModule(m);
    }
}
