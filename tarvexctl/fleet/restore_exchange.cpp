#include "fleet/restore_exchange.h"

#include <algorithm>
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
        bool fWanted = which == ECompare::Every
                           ? m.action == EPlanAction::Write || m.action == EPlanAction::Same
                           : which == ECompare::SameListing && m.action == EPlanAction::Same;
        if (stored == bytes.end() || !fWanted || m.nLiveEqual >= 0 || !m.sCompareError.empty() ||
            interrupt_signal() != 0)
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

// The record of module `m`'s write: before it begins (empty `sOutcome`),
// or once it ended.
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
    record.sOutcome = module_result_name(m.result);
    if (record.fFailed)
        record.sOutcome += " " + failure_text(m);
    return record;
}

std::string two_digits(int nModule) { return (nModule < 10 ? "0" : "") + std::to_string(nModule); }

// What the listing says of a live module, all of it.
std::string listing_key(const TModuleEntry& e)
{
    return e.sType + " " + std::to_string(e.nTypeCode) + " " + e.sVersion + " " + e.sStatus +
           " " + (e.fConfigured ? e.iso_time() : "absent");
}

std::string live_text(const TPlanModule& m)
{
    if (!m.fLive)
        return "not listed";
    return m.live.sType + " " + m.live.sVersion + " " +
           (m.live.fConfigured ? m.live.iso_time() : std::string("absent"));
}

// How a module's line of the plan changed: "live RQ-2 1.00.00 absent, now
// RQ-2 1.00.00 2026-12-15T10:00:00; write, now same (bytes equal)"; empty
// when it did not.
std::string change_text(const TPlanModule& before, const TPlanModule& now)
{
    std::vector<std::string> parts;
    if (before.fLive != now.fLive || (now.fLive && listing_key(before.live) != listing_key(now.live)))
        parts.push_back("live " + live_text(before) + ", now " + live_text(now));
    if (before.stored.sRun != now.stored.sRun || before.stored.record.sSha256 != now.stored.record.sSha256)
        parts.push_back("stored image of run " + before.stored.sRun + ", now of run " + now.stored.sRun);
    if (action_line(before) != action_line(now))
        parts.push_back(action_line(before) + ", now " + action_line(now));
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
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
        if (m.action == EPlanAction::Same) {
            m.result = EModuleResult::Skipped;
        } else if (m.action != EPlanAction::Write) {
            m.result = EModuleResult::Refused;
        } else if (fStop || interrupt_signal() != 0) {
            m.result = EModuleResult::NotStarted;
        } else if (audit && !audit(audit_record(base, m, false), sAuditError)) {
            // No write begins that the trail does not hold.
            m.result = EModuleResult::NotStarted;
            errors.push_back("the audit record of module " + two_digits(m.nModule) +
                             "'s write cannot be written: " + sAuditError +
                             "; it and the modules after it were not started");
            fStop = true;
        } else {
            auto start = std::chrono::steady_clock::now();
            const TBytes& image = bytes.at(m.nModule);
            std::string sent = scratch.file(sent_name(m.nModule));
            if (!write_private_file(sent, image, m.write.sError)) {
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
            if (m.write.ok())
                m.result = EModuleResult::Verified;
            else if (interrupt_signal() != 0)
                m.result = EModuleResult::Interrupted;
            else
                m.result = EModuleResult::Failed;
            fStop = m.result != EModuleResult::Verified && !fKeepGoing;
            if (audit && !audit(audit_record(base, m, true), sAuditError)) {
                errors.push_back("the audit record of the end of module " +
                                 two_digits(m.nModule) + "'s write cannot be written: " +
                                 sAuditError + "; the modules after it were not started");
                fStop = true;
            }
        }
        if (hooks.onModule)
            hooks.onModule(m);
    }
}

CExchangeRestore::CExchangeRestore(const CStore& store, const TExchangeAccess& access,
                                   TRestoreRequest request)
    : m_store(store), m_access(access), m_request(std::move(request))
{
    m_plan.sExchange = m_request.sName;
    m_plan.sAddress = m_access.target.text();
    m_plan.sInventoryAddress = m_request.sInventoryAddress;
    m_plan.fRehearsal = m_request.fRehearsal;
    m_plan.sRun = m_request.sRun;
}

EOutcome CExchangeRestore::lock(double nWaitSeconds, std::string& sError)
{
    // A rehearsal writes another target: the exchange's own backups go on.
    if (m_request.fRehearsal || m_lock || !m_store.has_exchange(m_request.sName))
        return EOutcome::Ok;
    auto held = std::make_unique<CExchangeLock>("restore");
    ELockResult locked = held->acquire(m_store, m_request.sName, nWaitSeconds, sError,
                                       [] { return interrupt_signal() != 0; });
    if (locked == ELockResult::Taken) {
        m_lock = std::move(held);
        return EOutcome::Ok;
    }
    return locked == ELockResult::Busy ? EOutcome::StoreBusy : EOutcome::LocalError;
}

void CExchangeRestore::unlock() { m_lock.reset(); }

EOutcome CExchangeRestore::make_plan(std::time_t now,
                                     const std::function<void(int, const TProgress&)>& onRead,
                                     std::vector<std::string>& errors)
{
    const TRestoreRequest& r = m_request;
    // The modules chosen within modules=, or every module within it.
    auto wanted = [&r](int nModule) {
        auto within = [nModule](const std::vector<int>& set) {
            return set.empty() || std::binary_search(set.begin(), set.end(), nModule);
        };
        return within(r.chosen) && within(r.allowed);
    };
    EOutcome outcome = read_stored_side(m_store, r.sName, r.sRun, wanted, now, m_side, errors);
    if (outcome != EOutcome::Ok)
        return outcome;
    m_plan.unreadable = m_side.unreadable;
    std::vector<TModuleEntry> live;
    std::string sError;
    outcome = list_modules(m_access, live, sError);
    if (outcome != EOutcome::Ok) {
        errors.push_back(sError + "; nothing was written");
        return outcome;
    }
    m_scratch = std::make_unique<CScratchDir>();
    if (!m_scratch->ok()) {
        errors.push_back("cannot make a temporary directory: " + m_scratch->error());
        return EOutcome::LocalError;
    }
    plan_from(live, nullptr);
    compare(onRead);
    return EOutcome::Ok;
}

void CExchangeRestore::plan_from(const std::vector<TModuleEntry>& live, const TRestorePlan* kept)
{
    const TRestoreRequest& r = m_request;
    std::vector<TPlanModule> modules = plan_modules(m_side.images, live, r.chosen, r.allowed,
                                                    r.sAllowedWhere, m_side.retired, r.fAll);
    for (TPlanModule& m : modules) {
        auto damage = m_side.damage.find(m.nModule);
        if (damage != m_side.damage.end()) {
            m.sDamage = damage->second;
            m.action = plan_action(m, r.fAll);
        }
        if (kept == nullptr)
            continue;
        for (const TPlanModule& before : kept->modules) {
            // The same image against the same live line: its bytes were read.
            if (before.nModule == m.nModule && before.fLive && m.fLive &&
                before.stored.record.sSha256 == m.stored.record.sSha256 &&
                listing_key(before.live) == listing_key(m.live)) {
                m.nLiveEqual = before.nLiveEqual;
                m.sCompareError = before.sCompareError;
                m.action = plan_action(m, r.fAll);
            }
        }
    }
    m_plan.modules = modules;
}

void CExchangeRestore::compare(const std::function<void(int, const TProgress&)>& onRead)
{
    compare_live_images(m_access, m_plan, m_side.bytes, *m_scratch, m_request.compare,
                        m_request.fAll, onRead);
}

EOutcome CExchangeRestore::refresh_plan(const std::function<void(int, const TProgress&)>& onRead,
                                        std::vector<std::string>& changes,
                                        std::vector<std::string>& errors)
{
    changes.clear();
    // What is written is what was checked last, just now.
    std::map<int, TStoredImage> writing;
    for (const TPlanModule& m : m_plan.modules)
        if (m.action == EPlanAction::Write)
            writing[m.nModule] = m.stored;
    std::map<int, std::string> damage;
    check_stored_images(
        writing, [](int) { return true; }, m_side.bytes, damage);
    for (const auto& d : damage)
        m_side.damage[d.first] = d.second;
    std::vector<TModuleEntry> live;
    std::string sError;
    EOutcome outcome = list_modules(m_access, live, sError);
    if (outcome != EOutcome::Ok) {
        errors.push_back(sError + "; nothing was written");
        return outcome;
    }
    TRestorePlan before = m_plan;
    plan_from(live, &before);
    compare(onRead);
    std::map<int, const TPlanModule*> was;
    for (const TPlanModule& m : before.modules)
        was[m.nModule] = &m;
    for (const TPlanModule& m : m_plan.modules) {
        auto w = was.find(m.nModule);
        std::string sChange = w == was.end() ? "new in the plan: " + action_line(m)
                                             : change_text(*w->second, m);
        if (!sChange.empty())
            changes.push_back("module " + two_digits(m.nModule) + ": " + sChange);
        if (w != was.end())
            was.erase(w);
    }
    for (const auto& gone : was)
        changes.push_back("module " + two_digits(gone.first) + ": no longer in the plan");
    return EOutcome::Ok;
}

bool CExchangeRestore::mark_for_backup(std::time_t now, std::string& sError)
{
    std::vector<int> writes;
    for (const TPlanModule& m : m_plan.modules)
        if (m.action == EPlanAction::Write)
            writes.push_back(m.nModule);
    if (m_request.fRehearsal || writes.empty())
        return true;
    return m_store.mark_restored(m_request.sName, writes, utc_stamp(now), sError);
}

void CExchangeRestore::carry_out(const TRestoreHooks& hooks, const TAuditSink& audit,
                                 const TAuditRecord& base, std::vector<std::string>& errors)
{
    carry_out_plan(m_access, m_plan, m_side.bytes, *m_scratch, m_request.fKeepGoing, hooks, audit,
                   base, errors);
}
