/*
 * Answers from the file system on each call, so that what other processes publish or remove shows
 * at the next one; parsed manifests are the exception when the store has a cache. Paths start at
 * dir(), and parsing and image checks are left to free functions. read_latest joins two steps,
 * link and manifest, between which the store may change.
 */
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace fs = std::filesystem;

bool CStore::create(std::string& sError) const
{
    std::error_code ec;
    fs::create_directories(m_root, ec);
    if (ec) {
        sError = "cannot create the store " + m_root + ": " + ec.message();
        return false;
    }
    // Making an entry in a directory takes both write and search permission, and a directory that
    // already existed passes the step above whatever its mode.
    if (access(m_root.c_str(), W_OK | X_OK) != 0) {
        sError = errno_text("cannot write in the store " + m_root);
        return false;
    }
    return true;
}

// Names are appended to what `names` already holds, then the whole vector is sorted; after a
// failed read it keeps those found so far.
bool CStore::list_exchanges(std::vector<std::string>& names, std::string& sError) const
{
    DIR* dir = opendir(m_root.c_str());
    if (dir == nullptr) {
        sError = "cannot read the store " + m_root + ": " + std::strerror(errno);
        return false;
    }
    // errno is cleared before each readdir: only its own failure counts.
    dirent* entry = nullptr;
    for (errno = 0; (entry = readdir(dir)) != nullptr; errno = 0) {
        std::string name = entry->d_name;
        struct stat info;
        if (name[0] == '.' || stat((m_root + "/" + name).c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;
        // Only a directory with runs or "latest" is an exchange.
        std::vector<std::string> runs;
        std::string sIgnored;
        bool fMissing = false;
        struct stat link;
        // lstat looks at the link itself, so a "latest" that points nowhere still makes this an
        // exchange, and latest_problem can report it.
        if (lstat((m_root + "/" + name + "/" + Store_Latest).c_str(), &link) == 0 ||
            (list_run_dirs(m_root + "/" + name, runs, fMissing, sIgnored) && !runs.empty()))
            names.push_back(name);
    }
    // Settled before closedir, which may change errno.
    bool fOk = errno == 0;
    if (!fOk)
        sError = "cannot read the store " + m_root + ": " + std::strerror(errno);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return fOk;
}

bool CStore::has_exchange(const std::string& sName) const
{
    struct stat info;
    return stat(dir(sName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CStore::list_runs(const std::string& sName, std::vector<std::string>& runs,
                       std::string& sError) const
{
    bool fMissing = false;
    if (!list_run_dirs(dir(sName), runs, fMissing, sError))
        return false;
    // A failed listing never gets here: it would not tell the cache which runs still exist.
    if (m_cache)
        m_cache->forget_others(sName, runs);
    return true;
}

bool CStore::has_run(const std::string& sName, const std::string& sRun) const
{
    struct stat info;
    return is_run_name(sRun) && stat((dir(sName) + "/" + sRun).c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

std::string CStore::latest_run(const std::string& sName) const { return latest_run_of(dir(sName)); }

std::string CStore::latest_problem(const std::string& sName) const
{
    std::string sDir = dir(sName);
    if (!latest_run_of(sDir).empty())
        return "";
    std::string problem = latest_link_problem(sDir);
    return problem.empty() ? problem : sDir + "/" + Store_Latest + ": " + problem;
}

bool CStore::read_manifest(const std::string& sName, const std::string& sRun, TManifest& manifest,
                           std::string& sError) const
{
    if (!m_cache)
        return ::read_manifest(dir(sName) + "/" + sRun, manifest, sError);
    std::shared_ptr<const TManifest> kept = this->manifest(sName, sRun, sError);
    if (kept)
        manifest = *kept;
    return kept != nullptr;
}

// The cache holds parsed manifests, not their text, so this reads the disk each time; the parsed
// result only serves the check and is dropped.
bool CStore::read_manifest_text(const std::string& sName, const std::string& sRun,
                                std::string& sText, std::string& sError) const
{
    TManifest read;
    return ::read_manifest_text(dir(sName) + "/" + sRun, sText, read, sError);
}

std::shared_ptr<const TManifest> CStore::manifest(const std::string& sName, const std::string& sRun,
                                                  std::string& sError) const
{
    if (m_cache) {
        std::shared_ptr<const TManifest> kept = m_cache->find(sName, sRun);
        if (kept)
            return kept;
    }
    TManifest read;
    if (!::read_manifest(dir(sName) + "/" + sRun, read, sError))
        return nullptr;
    // Only a run that is published (listed) is kept: a failed read is tried again.
    if (m_cache)
        m_cache->keep(sName, sRun, read);
    // The move comes last because the cache still needs the contents of `read` above.
    return std::make_shared<const TManifest>(std::move(read));
}

bool CStore::read_image(const std::string& sName, const std::string& sRun,
                        const TModuleRecord& record, std::vector<uint8_t>& bytes,
                        std::string& sError) const
{
    std::string sSha256, sDamage;
    if (load_stored_image(dir(sName) + "/" + sRun, record, bytes, sSha256, sDamage))
        return true;
    sError = sName + "/" + sRun + "/" + record.sFile + ": " + sDamage;
    return false;
}

// True with an empty `sRun` means there is no "latest", and `manifest` is then left untouched.
// Example: "latest" names A, a backup moves it to B and retention removes A; reading A fails, the
// link now gives B, and the next turn reads B.
bool CStore::read_latest(const std::string& sName, std::string& sRun, TManifest& manifest,
                         std::string& sError) const
{
    // Retention never removes the run "latest" names: a manifest that
    // cannot be read while "latest" stays put is a real failure.
    for (int nTries = 0;; ++nTries) {
        sRun = latest_run(sName);
        if (sRun.empty()) {
            sError = latest_problem(sName);
            return sError.empty();
        }
        if (read_manifest(sName, sRun, manifest, sError))
            return true;
        // An unchanged link makes the failure final; a link that keeps moving ends the loop after
        // the fourth failed read (nTries 0 to 3).
        if (nTries == 3 || latest_run(sName) == sRun)
            return false;
    }
}

bool CStore::remove_run(const std::string& sName, const std::string& sRun,
                        std::string& sError) const
{
    // The run leaves the runs' names at once, so that a reader sees it whole
    // or not at all; its files go afterwards.
    std::string runDir = dir(sName) + "/" + sRun;
    // The new name stays in the exchange's directory, so the rename stays on one file system and
    // moves no data. The process id keeps it apart from what another process's unfinished removal
    // of the same run name left behind.
    std::string gone =
        dir(sName) + "/" + Store_RemovingPrefix + sRun + "-" + std::to_string(getpid());
    if (rename(runDir.c_str(), gone.c_str()) != 0) {
        sError = errno_text("cannot remove " + runDir);
        return false;
    }
    std::error_code ec;
    fs::remove_all(gone, ec);
    // The run has already left the listing by now: false here means leftover files, not a run
    // still in place.
    if (ec) {
        sError = "cannot remove " + runDir + ": " + ec.message();
        return false;
    }
    return true;
}
