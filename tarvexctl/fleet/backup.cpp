#include "fleet/backup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "store/lock.h"
#include "store/model.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/run_names.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a failed read is recorded as.
EModuleOutcome failed_outcome(EOutcome outcome, bool fData)
{
    switch (outcome) {
    case EOutcome::ImageInvalid:
        return EModuleOutcome::ImageInvalid;
    case EOutcome::LocalError:
        return EModuleOutcome::NotStored;
    default:
        return fData ? EModuleOutcome::TransferFailed : EModuleOutcome::NoReply;
    }
}

// The previous stored image when it is whole; nullptr, with what is wrong
// with it in `record`, when it is damaged: it is then marked so in the
// store, and no reader takes it for a good image again.
const TStoredImage* checked_previous(const CStore& store, const std::string& sName,
                                     const TStoredImage* prev, TModuleRecord& record)
{
    std::string sDamage;
    if (prev == nullptr || CStoredImages::intact(*prev, sDamage))
        return prev;
    record.sPreviousDamage = prev->sRun + "/" + prev->record.sFile + ": " + sDamage;
    TDamageMarks marks;
    marks[{prev->sRun, record.nModule}] = {utc_stamp(std::time(nullptr)), sDamage};
    std::string sError;
    if (!store.mark_damaged(sName, marks, sError))
        record.sPreviousDamage += " (not recorded: " + sError + ")";
    return nullptr;
}

// --changed-only: a module whose listing data equal those of its previous
// stored image (checked whole) is not read: the run links that image. A
// module a restore wrote (`fRestored`) is read: its exchange may not have
// changed its listing. False when the module is to be read.
bool carry_over(const TBackupSettings& settings, const TStoredImage* prev, bool fRestored,
                CNewRun& run, TModuleRecord& record)
{
    if (!settings.fChangedOnly || fRestored || prev == nullptr || record.sConfigTime.empty() ||
        prev->record.sConfigTime != record.sConfigTime || prev->record.sType != record.sType ||
        prev->record.sVersion != record.sVersion || !run.add_link(record, *prev))
        return false;
    record.outcome = EModuleOutcome::Ok;
    record.fCarriedOver = true;
    return true;
}

void read_one_module(const TBackupSettings& settings, const TExchangeAccess& access,
                     const CStore& store, const std::string& sName, CNewRun& run,
                     CStoredImages& previous, bool fRestored, const TBackupHooks& hooks,
                     TModuleRecord& record)
{
    // A damaged image is never linked nor carried over: the module is read.
    const TStoredImage* prev =
        checked_previous(store, sName, previous.newest_ok(record.nModule), record);
    auto facts = previous.model().modules.find(record.nModule);
    if (facts != previous.model().modules.end()) {
        // Its newest copy was found damaged before: nor is an older one the
        // module's image now.
        std::pair<std::string, std::string> lost = facts->second.lost_copy(previous.model().runs);
        if (!lost.first.empty()) {
            record.sPreviousDamage =
                lost.first + "/" + module_file_name(record.nModule) + ": " + lost.second;
            prev = nullptr;
        }
    }
    if (carry_over(settings, prev, fRestored, run, record))
        return;

    double nBackoff = settings.nBackoff;
    for (int nAttempt = 0; nAttempt <= settings.nRetries; ++nAttempt) {
        if (nAttempt > 0) {
            if (!pause_unless_interrupted(nBackoff))
                return;
            nBackoff *= 2;
        }
        record.nAttempts = nAttempt + 1;
        bool fData = false;
        std::string sError;
        EOutcome outcome = read_module(
            access, record.nModule, run.image_path(record.nModule),
            [&](const TProgress& progress) {
                fData = fData || progress.nOffset > 0;
                if (hooks.onModuleProgress)
                    hooks.onModuleProgress(sName, record.nModule, progress);
            },
            sError);
        if (outcome == EOutcome::Ok && !run.add_image(record, sError))
            outcome = EOutcome::ImageInvalid;
        if (outcome == EOutcome::Ok) {
            record.outcome = EModuleOutcome::Ok;
            record.sReason.clear();
            record.fChanged = prev == nullptr || prev->record.sSha256 != record.sSha256;
            // An unchanged image shares the earlier run's file; where the
            // file system refuses the link, the copy stays.
            if (!record.fChanged)
                run.add_link(record, *prev);
            return;
        }
        run.drop_image(record.nModule);
        record.outcome = failed_outcome(outcome, fData);
        record.sReason = sError;
        // A full or broken store does not mend by asking the module again.
        if (record.outcome == EModuleOutcome::NotStored || interrupt_signal() != 0)
            return;
    }
}

TModuleRecord record_of(const TModuleEntry& entry)
{
    TModuleRecord record;
    record.nModule = entry.nModule;
    record.sType = entry.sType;
    record.sVersion = entry.sVersion;
    record.sConfigTime = entry.iso_time();
    record.sStatus = entry.sStatus;
    record.nTypeCode = entry.nTypeCode;
    record.nVersionWord = entry.nVersionWord;
    return record;
}

} // namespace

TExchangeAccess access_of(const TBackupSettings& settings, const TInventoryEntry& entry)
{
    TExchangeAccess access;
    access.tarvex = settings.tarvex;
    if (entry.fPassword) {
        access.tarvex.fPassword = true;
        access.tarvex.sPassword = entry.sPassword;
    }
    access.target = entry.target;
    access.nTimeout = entry.nTimeout > 0 ? entry.nTimeout : settings.nTimeout;
    access.nAttemptLimit = settings.nAttemptLimit;
    return access;
}

namespace {

// The modules the exchange answers the listing with; empty, with the reason
// in the manifest, when the listing failed.
std::vector<TModuleEntry> list_exchange(TExchangeAccess& access, const TInventoryEntry& entry,
                                        const TBackupHooks& hooks, TManifest& manifest)
{
    std::vector<TModuleEntry> listed;
    std::string sError;
    bool fResolve = false;
    EOutcome outcome = EOutcome::Ok;
    if (!entry.fResolved && !parse_target(entry.sAddress, access.target, fResolve, sError))
        outcome = EOutcome::Unreachable;
    if (outcome == EOutcome::Ok) {
        if (hooks.onModuleProgress)
            hooks.onModuleProgress(entry.sName, -1, TProgress());
        outcome = list_modules(access, listed, sError);
    }
    if (outcome != EOutcome::Ok) {
        manifest.sListingError = sError;
        listed.clear();
    }
    return listed;
}

// The records of the modules the listing did not give although the
// inventory names them or the store knows them (listed in an earlier run),
// not retired: a module that vanishes is a failure until someone retires
// it, whether or not it was ever stored.
void record_not_listed(const TInventoryEntry& entry, const std::vector<TModuleEntry>& listed,
                       CStoredImages& previous, TManifest& manifest)
{
    for (int nModule : expected_modules(previous.model(), entry.modules, entry.modules)) {
        bool fListed = std::any_of(listed.begin(), listed.end(),
                                   [&](const TModuleEntry& m) { return m.nModule == nModule; });
        if (fListed)
            continue;
        TModuleRecord record;
        record.nModule = nModule;
        record.outcome = EModuleOutcome::NotListed;
        record.sReason =
            manifest.sListingError.empty() ? "missing from the listing" : "the listing failed";
        auto known = previous.model().modules.find(nModule);
        if (const TStoredImage* stored = previous.newest_ok(nModule))
            record.sReason += ", last stored in " + stored->sRun;
        else if (known != previous.model().modules.end() && known->second.fKnown)
            record.sReason += ", no good image stored";
        manifest.modules.push_back(record);
    }
}

// True, with the line that says so, when the exchange's latest run is whole
// and began after `tSince` and no later than `tNow` (by the clock of the
// host that made it): another process of the same round backed it up
// meanwhile, and a second reading would add nothing. Two processes of one
// shard then read each exchange once, even when one reaches an exchange
// after the other has let it go. A run stamped in the future (a clock set
// wrong) is no reason: it would keep every later backup away.
bool backed_up_since(const CStore& store, const std::string& sName, std::time_t tSince,
                     std::time_t tNow, std::string& sWhy)
{
    std::string sRun, sError;
    TManifest latest;
    std::time_t tBegan = 0;
    if (tSince == 0 || !store.read_latest(sName, sRun, latest, sError) || sRun.empty() ||
        !latest.whole() || !parse_utc_stamp(latest.sStarted, tBegan) || tBegan <= tSince ||
        tBegan > tNow)
        return false;
    sWhy = "another process backed it up after this one began (run " + sRun + ")";
    return true;
}

} // namespace

TExchangeReport backup_exchange(const TBackupSettings& settings, const TInventoryEntry& entry,
                                const TBackupHooks& hooks)
{
    auto start = std::chrono::steady_clock::now();
    TExchangeReport report;
    report.sName = entry.sName;
    TManifest& manifest = report.manifest;
    manifest.sExchange = entry.sName;
    manifest.sAddress = entry.sAddress;
    manifest.sStarted = utc_stamp(std::time(nullptr) + settings.tShift);
    manifest.fChangedOnly = settings.fChangedOnly;
    CStore store(settings.sStore);
    CExchangeLock lock("backup");
    std::string sLockError;
    ELockResult locked = lock.acquire(store, entry.sName, settings.nWaitLock, sLockError,
                                      [] { return interrupt_signal() != 0; });
    if (locked != ELockResult::Taken) {
        if (interrupt_signal() != 0)
            report.sStoreError = "interrupted before the exchange began";
        else if (locked == ELockResult::Busy)
            report.sSkipped = sLockError;
        else
            report.sStoreError = sLockError;
        report.nSeconds = seconds_since(start);
        return report;
    }
    if (backed_up_since(store, entry.sName, settings.tStart, std::time(nullptr) + settings.tShift,
                        report.sSkipped)) {
        report.fFreshElsewhere = true;
        report.nSeconds = seconds_since(start);
        return report;
    }
    CNewRun run(store, entry.sName);
    if (!run.begin(report.sStoreError))
        return report;

    TExchangeAccess access = access_of(settings, entry);
    std::vector<TModuleEntry> listed = list_exchange(access, entry, hooks, manifest);
    if (hooks.onListed)
        hooks.onListed(entry, listed);
    CStoredImages previous(store, entry.sName, std::time(nullptr) + settings.tShift);
    // Modules a restore wrote: an unreadable record marks them all.
    std::map<int, std::string> restored;
    std::string sRestoredError;
    bool fRestoredKnown = store.read_restored(entry.sName, restored, sRestoredError);
    for (const TModuleEntry& module : listed) {
        if (interrupt_signal() != 0)
            break;
        if (!entry.modules.empty() &&
            !std::binary_search(entry.modules.begin(), entry.modules.end(), module.nModule))
            continue;
        TModuleRecord record = record_of(module);
        record.fRestored = restored.count(module.nModule) != 0;
        read_one_module(settings, access, store, entry.sName, run, previous,
                        !fRestoredKnown || restored.count(module.nModule) != 0, hooks, record);
        manifest.modules.push_back(record);
    }
    // An unreadable record retires nothing: every vanished module is reported.
    const std::map<int, std::string>& retired = previous.model().retired;
    record_not_listed(entry, listed, previous, manifest);
    std::sort(manifest.modules.begin(), manifest.modules.end(),
              [](const TModuleRecord& a, const TModuleRecord& b) { return a.nModule < b.nModule; });

    report.nSeconds = seconds_since(start);
    if (interrupt_signal() != 0) {
        // Dropped unpublished: the run takes its staging with it.
        report.sStoreError = "interrupted before the exchange was done";
        return report;
    }
    manifest.sFinished = utc_stamp(std::time(nullptr) + settings.tShift);
    std::time_t tStart = settings.tStart != 0 ? settings.tStart : std::time(nullptr);
    if (run.write_manifest(manifest, run_stamp(tStart), report.sStoreError) &&
        run.publish(report.sStoreError)) {
        report.fPublished = true;
        report.sRun = manifest.sRun;
    }
    // A retired module that is stored again is no longer retired: should it
    // vanish again, that is news.
    std::string sError;
    for (const TModuleRecord& m : manifest.modules)
        if (report.fPublished && m.outcome == EModuleOutcome::Ok && retired.count(m.nModule) &&
            !store.set_retired(entry.sName, m.nModule, "", sError))
            report.sStoreNote = "cannot record module " + std::to_string(m.nModule) +
                                " as no longer retired: " + sError;
    // The marks of the restored modules this run read are done with.
    std::map<int, std::string> done;
    for (const TModuleRecord& m : manifest.modules)
        if (m.outcome == EModuleOutcome::Ok && !m.fCarriedOver && restored.count(m.nModule))
            done[m.nModule] = restored[m.nModule];
    if (report.fPublished && !done.empty() && !store.clear_restored(entry.sName, done, sError))
        report.sStoreNote = "cannot clear the marks of restored modules: " + sError;
    if (report.fPublished && settings.keep.any()) {
        TPruneReport pruned;
        if (!prune_exchange(store, entry.sName, settings.keep, std::time(nullptr) + settings.tShift,
                            pruned, sError))
            report.sStoreNote = "removing old runs: " + sError;
        report.pruned = pruned.removed;
        report.sRetentionStopped = pruned.sStopped;
        report.retentionDamaged = pruned.damaged;
    }
    report.nSeconds = seconds_since(start);
    return report;
}

std::vector<TExchangeReport> backup_exchanges(const TBackupSettings& settings,
                                              const std::vector<TInventoryEntry>& entries,
                                              const TBackupHooks& hooks)
{
    std::vector<TExchangeReport> reports(entries.size());
    std::atomic<size_t> nNext(0);
    auto worker = [&] {
        for (size_t i = nNext++; i < entries.size(); i = nNext++) {
            if (interrupt_signal() != 0) {
                reports[i].sName = entries[i].sName;
                reports[i].sStoreError = "interrupted before the exchange began";
                continue;
            }
            if (hooks.onExchangeStart)
                hooks.onExchangeStart(entries[i].sName);
            reports[i] = backup_exchange(settings, entries[i], hooks);
            if (hooks.onExchangeDone)
                hooks.onExchangeDone(reports[i]);
        }
    };
    size_t nThreads = std::min(entries.size(), static_cast<size_t>(std::max(1, settings.nJobs)));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < nThreads; ++i)
        threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads)
        t.join();
    return reports;
}
