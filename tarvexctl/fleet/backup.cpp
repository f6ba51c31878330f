#include "fleet/backup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "image/image.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stored images of earlier runs, newest first, for the comparison that
// makes an unchanged image a link and for --changed-only.
class CPreviousRuns
{
  public:
    explicit CPreviousRuns(const std::string& sExchangeDir) : m_dir(sExchangeDir)
    {
        std::vector<std::string> runs;
        std::string sError;
        list_runs(sExchangeDir, runs, sError);
        std::reverse(runs.begin(), runs.end());
        // "latest" first: it is the newest run unless set back by hand.
        std::string latest = latest_run(sExchangeDir);
        auto it = std::find(runs.begin(), runs.end(), latest);
        if (it != runs.end())
            std::rotate(runs.begin(), it, it + 1);
        m_runs = runs;
    }

    // The newest record of `nModule` stored ok, and the path of its image;
    // nullptr when no earlier run holds one.
    const TModuleRecord* find(int nModule, std::string& sPath)
    {
        for (size_t i = 0; i < m_runs.size(); ++i) {
            const TManifest* manifest = load(i);
            if (manifest == nullptr)
                continue;
            for (const TModuleRecord& m : manifest->modules) {
                if (m.nModule == nModule && m.outcome == EModuleOutcome::Ok) {
                    sPath = m_dir + "/" + m_runs[i] + "/" + m.sFile;
                    return &m;
                }
            }
        }
        return nullptr;
    }

  private:
    const TManifest* load(size_t i)
    {
        auto it = m_manifests.find(i);
        if (it == m_manifests.end()) {
            TManifest manifest;
            std::string sError;
            bool fOk = read_manifest(m_dir + "/" + m_runs[i], manifest, sError);
            it = m_manifests.emplace(i, std::make_pair(fOk, manifest)).first;
        }
        return it->second.first ? &it->second.second : nullptr;
    }

    std::string m_dir;
    std::vector<std::string> m_runs;
    std::map<size_t, std::pair<bool, TManifest>> m_manifests;
};

// Reads `path` and checks that it is a valid image; fills size, control
// sum and SHA-256 of `record`. False with the reason otherwise.
bool describe_image(const std::string& path, TModuleRecord& record, std::string& sError)
{
    TBytes bytes;
    if (!load_file(path, bytes, sError))
        return false;
    TImageReport report = inspect_image(bytes);
    if (!report.fValid) {
        sError = verdict_text(report);
        return false;
    }
    record.nSize = bytes.size();
    record.nControlSum = report.head.nControlSum;
    record.sSha256 = sha256_hex(bytes.data(), bytes.size());
    return true;
}

// A stored image of an earlier run that still holds what its manifest says.
bool previous_intact(const std::string& path, const TModuleRecord& previous)
{
    TModuleRecord now;
    std::string sError;
    return describe_image(path, now, sError) && now.sSha256 == previous.sSha256 &&
           now.nSize == previous.nSize;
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

void read_one_module(const TBackupSettings& settings, const TExchangeAccess& access,
                     const std::string& sName, const std::string& sStaging, CPreviousRuns& previous,
                     const TBackupHooks& hooks, TModuleRecord& record)
{
    std::string prevPath;
    const TModuleRecord* prev = previous.find(record.nModule, prevPath);
    std::string file = sStaging + "/" + module_file_name(record.nModule);

    if (settings.fChangedOnly && prev != nullptr && !record.sConfigTime.empty() &&
        prev->sConfigTime == record.sConfigTime && prev->sType == record.sType &&
        prev->sVersion == record.sVersion && previous_intact(prevPath, *prev) &&
        replace_by_link(prevPath, file)) {
        record.outcome = EModuleOutcome::Ok;
        record.sFile = module_file_name(record.nModule);
        record.nSize = prev->nSize;
        record.nControlSum = prev->nControlSum;
        record.sSha256 = prev->sSha256;
        record.fCarriedOver = true;
        return;
    }

    double nBackoff = settings.nBackoff;
    for (int nAttempt = 0; nAttempt <= settings.nRetries; ++nAttempt) {
        if (nAttempt > 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<long>(nBackoff * 1000)));
            nBackoff *= 2;
        }
        record.nAttempts = nAttempt + 1;
        bool fData = false;
        std::string sError;
        EOutcome outcome = read_module(
            access, record.nModule, file,
            [&](const TProgress& progress) {
                fData = fData || progress.nOffset > 0;
                if (hooks.onModuleProgress)
                    hooks.onModuleProgress(sName, record.nModule, progress);
            },
            sError);
        if (outcome == EOutcome::Ok && !describe_image(file, record, sError))
            outcome = EOutcome::ImageInvalid;
        if (outcome == EOutcome::Ok) {
            record.outcome = EModuleOutcome::Ok;
            record.sReason.clear();
            record.sFile = module_file_name(record.nModule);
            record.fChanged = prev == nullptr || prev->sSha256 != record.sSha256 ||
                              !previous_intact(prevPath, *prev);
            // An unchanged image shares the earlier run's file; where the
            // file system refuses the link, the copy stays.
            if (!record.fChanged)
                replace_by_link(prevPath, file);
            return;
        }
        unlink(file.c_str());
        record.outcome = failed_outcome(outcome, fData);
        record.sReason = sError;
        // A full or broken store does not mend by asking the module again.
        if (record.outcome == EModuleOutcome::NotStored)
            return;
    }
}

// Removes from the staging directory everything the manifest does not
// name: what a killed or failed tarvex left half-written.
void keep_only_recorded(const std::string& sStaging, const TManifest& manifest)
{
    std::vector<std::string> keep;
    for (const TModuleRecord& m : manifest.modules)
        if (m.outcome == EModuleOutcome::Ok)
            keep.push_back(m.sFile);
    std::error_code ec;
    std::vector<fs::path> extra;
    for (fs::directory_iterator it(sStaging, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (std::find(keep.begin(), keep.end(), it->path().filename().string()) == keep.end())
            extra.push_back(it->path());
    for (const fs::path& path : extra)
        fs::remove_all(path, ec);
}

// Writes the manifest into the staging directory, flushed. False with the
// reason when it cannot (a full disk).
bool write_manifest(const std::string& sStaging, const TManifest& manifest, std::string& sError)
{
    std::string text = manifest_to_json(manifest);
    std::string path = sStaging + "/" + Store_Manifest;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool fOk = fd >= 0;
    size_t nDone = 0;
    while (fOk && nDone < text.size()) {
        ssize_t n = write(fd, text.data() + nDone, text.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        fOk = n > 0;
        nDone += fOk ? static_cast<size_t>(n) : 0;
    }
    fOk = fOk && fsync(fd) == 0;
    if (!fOk)
        sError = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0 && close(fd) != 0 && fOk) {
        sError = "cannot write " + path + ": " + std::strerror(errno);
        fOk = false;
    }
    return fOk;
}

TModuleRecord record_of(const TModuleEntry& entry)
{
    TModuleRecord record;
    record.nModule = entry.nModule;
    record.sType = entry.sType;
    record.sVersion = entry.sVersion;
    record.sConfigTime = entry.iso_time();
    record.sStatus = entry.sStatus;
    return record;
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
    manifest.sStarted = utc_stamp(std::time(nullptr));
    manifest.fChangedOnly = settings.fChangedOnly;
    std::string dir = settings.sStore + "/" + entry.sName;
    std::string staging;
    clean_leftovers(dir);
    if (!make_staging(dir, staging, report.sStoreError))
        return report;

    TExchangeAccess access;
    access.tarvex = settings.tarvex;
    if (entry.fPassword) {
        access.tarvex.fPassword = true;
        access.tarvex.sPassword = entry.sPassword;
    }
    access.target = entry.target;
    access.nTimeout = entry.nTimeout > 0 ? entry.nTimeout : settings.nTimeout;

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

    CPreviousRuns previous(dir);
    for (const TModuleEntry& module : listed) {
        if (!entry.modules.empty() &&
            !std::binary_search(entry.modules.begin(), entry.modules.end(), module.nModule))
            continue;
        TModuleRecord record = record_of(module);
        read_one_module(settings, access, entry.sName, staging, previous, hooks, record);
        manifest.modules.push_back(record);
    }
    // The modules the inventory names that the listing did not give.
    for (int nModule : entry.modules) {
        bool fListed = std::any_of(listed.begin(), listed.end(),
                                   [&](const TModuleEntry& m) { return m.nModule == nModule; });
        if (fListed)
            continue;
        TModuleRecord record;
        record.nModule = nModule;
        record.outcome = EModuleOutcome::NotListed;
        record.sReason =
            manifest.sListingError.empty() ? "did not answer the listing" : "the listing failed";
        manifest.modules.push_back(record);
    }
    std::sort(manifest.modules.begin(), manifest.modules.end(),
              [](const TModuleRecord& a, const TModuleRecord& b) { return a.nModule < b.nModule; });

    manifest.sRun = free_run_name(dir, settings.sRunName);
    manifest.sFinished = utc_stamp(std::time(nullptr));
    keep_only_recorded(staging, manifest);
    if (manifest.sRun.empty()) {
        report.sStoreError = "no free run name for " + settings.sRunName + " in " + dir;
    } else if (write_manifest(staging, manifest, report.sStoreError) &&
               publish_run(dir, staging, manifest.sRun, report.sStoreError)) {
        report.fPublished = true;
        report.sRun = manifest.sRun;
    }
    if (!report.fPublished) {
        // Nothing half-made stays: the earlier runs are as they were.
        std::error_code ec;
        fs::remove_all(staging, ec);
    } else if (settings.nKeep > 0) {
        prune_runs(dir, settings.nKeep, report.pruned, report.sPruneError);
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

std::string backup_summary_text(const std::vector<TExchangeReport>& reports)
{
    size_t nWidth = 8;
    for (const TExchangeReport& r : reports)
        nWidth = std::max(nWidth, r.sName.size());
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %4s  %6s  %7s  %8s  %s\n", static_cast<int>(nWidth),
                  "EXCHANGE", "OK", "FAILED", "CHANGED", "TIME", "RUN");
    text += line;
    std::string failures;
    for (const TExchangeReport& r : reports) {
        const TManifest& m = r.manifest;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", r.nSeconds);
        std::snprintf(line, sizeof line, "%-*s  %4u  %6u  %7u  %8s  %s\n", static_cast<int>(nWidth),
                      r.sName.c_str(), m.count_ok(), m.count_failed(), m.count_changed(), seconds,
                      r.fPublished ? r.sRun.c_str() : "not published");
        text += line;
        if (!m.sListingError.empty())
            failures += r.sName + ": listing failed: " + m.sListingError + "\n";
        for (const TModuleRecord& mod : m.modules) {
            if (mod.outcome == EModuleOutcome::Ok)
                continue;
            std::snprintf(line, sizeof line, "%s: module %02d: %s", r.sName.c_str(), mod.nModule,
                          module_outcome_name(mod.outcome));
            failures += line;
            if (mod.outcome != EModuleOutcome::NotListed)
                failures += " after " + std::to_string(mod.nAttempts) + " attempt" +
                            (mod.nAttempts == 1 ? "" : "s");
            failures += ": " + mod.sReason + "\n";
        }
        if (!r.sStoreError.empty())
            failures += r.sName + ": not published: " + r.sStoreError + "\n";
        if (!r.sPruneError.empty())
            failures += r.sName + ": --keep: " + r.sPruneError + "\n";
    }
    if (!failures.empty())
        text += "\n" + failures;
    return text;
}

std::string backup_summary_json(const std::vector<TExchangeReport>& reports)
{
    using nlohmann::json;
    json exchanges = json::array();
    bool fWhole = true;
    for (const TExchangeReport& r : reports) {
        const TManifest& m = r.manifest;
        json failures = json::array();
        for (const TModuleRecord& mod : m.modules)
            if (mod.outcome != EModuleOutcome::Ok)
                failures.push_back({{"module", mod.nModule},
                                    {"outcome", module_outcome_name(mod.outcome)},
                                    {"reason", mod.sReason},
                                    {"attempts", mod.nAttempts}});
        auto text_or_null = [](const std::string& s) {
            return s.empty() ? json(nullptr) : json(s);
        };
        exchanges.push_back({
            {"exchange", r.sName},
            {"run", text_or_null(r.sRun)},
            {"published", r.fPublished},
            {"whole", r.whole()},
            {"ok", m.count_ok()},
            {"failed", m.count_failed()},
            {"changed", m.count_changed()},
            {"carried_over", m.count_carried_over()},
            {"seconds", r.nSeconds},
            {"listing_error", text_or_null(m.sListingError)},
            {"store_error", text_or_null(r.sStoreError)},
            {"failures", failures},
            {"pruned", r.pruned},
        });
        fWhole = fWhole && r.whole();
    }
    json doc = {{"whole", fWhole}, {"exchanges", exchanges}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
