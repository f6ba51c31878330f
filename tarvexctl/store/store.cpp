#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/text.h"
#include "image/image.h"
#include "storeformat/digest.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace fs = std::filesystem;

namespace {

// How often a wait for another holder's lock tries again.
const int nLockPollMs = 100;
const int nMaxSameSecond = 1000;
// A record takes milliseconds to write: one aside for longer was left.
const long nStaleRecordSeconds = 3600;

std::string exchange_dir(const CStore& store, const std::string& sName)
{
    return store.root() + "/" + sName;
}

// The runs of an exchange directory, oldest first; empty when none or when
// the directory is missing. False with the reason when it cannot be read.
bool list_runs(const std::string& sExchangeDir, std::vector<std::string>& runs, std::string& sError)
{
    bool fMissing = false;
    return list_run_dirs(sExchangeDir, runs, fMissing, sError);
}

std::string latest_run(const std::string& sExchangeDir) { return latest_run_of(sExchangeDir); }

// True for a record written aside (replace_file) by a process killed
// before its rename. Retired and restored are written under the lock this
// process holds; a verify takes none, so its record is one only once old.
bool stale_record(const std::string& path, const std::string& name)
{
    const bool fLocked = starts_with(name, aside_prefix(Store_Retired).c_str()) ||
                         starts_with(name, aside_prefix(Store_Restored).c_str()) ||
                         starts_with(name, aside_prefix(Store_Damaged).c_str());
    if (!fLocked && !starts_with(name, aside_prefix(Store_Verified).c_str()))
        return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (fLocked || info.st_mtime < std::time(nullptr) - nStaleRecordSeconds);
}

// Removes what runs killed before publishing left in an exchange directory
// (staging directories, half-made links, runs half removed, records
// written aside).
void clean_leftovers(const std::string& sExchangeDir)
{
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(sExchangeDir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (starts_with(name, Store_StagingPrefix) || starts_with(name, Store_LinkPrefix) ||
            starts_with(name, Store_RemovingPrefix) || stale_record(it->path().string(), name))
            leftovers.push_back(it->path());
    }
    for (const fs::path& path : leftovers)
        fs::remove_all(path, ec);
}

// Creates the exchange directory if needed and an empty staging directory
// in it. False with the reason when it cannot.
bool make_staging(const std::string& sExchangeDir, std::string& sStaging, std::string& sError)
{
    std::error_code ec;
    fs::create_directories(sExchangeDir, ec);
    if (ec) {
        sError = "cannot create " + sExchangeDir + ": " + ec.message();
        return false;
    }
    sStaging = sExchangeDir + "/" + Store_StagingPrefix + std::to_string(getpid());
    fs::remove_all(sStaging, ec);
    if (mkdir(sStaging.c_str(), 0777) != 0) {
        sError = errno_text("cannot create " + sStaging);
        return false;
    }
    return true;
}

// The name for a new run of the exchange: `sWanted`, or sWanted.2, .3...
// when that is taken. Empty when none is free.
std::string free_run_name(const std::string& sExchangeDir, const std::string& sWanted)
{
    for (int n = 1; n <= nMaxSameSecond; ++n) {
        std::string name = n == 1 ? sWanted : sWanted + "." + std::to_string(n);
        struct stat info;
        if (lstat((sExchangeDir + "/" + name).c_str(), &info) != 0 && errno == ENOENT)
            return name;
    }
    return "";
}

// Publishes a complete staging directory as run `sRun` (a free name):
// flushes it, renames it, points "latest" at it. False with the reason when
// a step fails.
bool publish_run(const std::string& sExchangeDir, const std::string& sStaging,
                 const std::string& sRun, std::string& sError)
{
    // Everything in the run reaches the disk before the name that shows it.
    std::error_code ec;
    for (fs::directory_iterator it(sStaging, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!sync_path(it->path().string())) {
            sError = errno_text("cannot flush " + it->path().string());
            return false;
        }
    }
    if (ec || !sync_path(sStaging)) {
        sError = "cannot flush " + sStaging;
        return false;
    }
    std::string runDir = sExchangeDir + "/" + sRun;
    if (rename(sStaging.c_str(), runDir.c_str()) != 0) {
        sError = errno_text("cannot rename " + sStaging + " to " + runDir);
        return false;
    }
    std::string tmpLink = sExchangeDir + "/" + Store_LinkPrefix + std::to_string(getpid());
    std::string link = sExchangeDir + "/" + Store_Latest;
    unlink(tmpLink.c_str());
    if (!sync_path(sExchangeDir) || symlink(sRun.c_str(), tmpLink.c_str()) != 0 ||
        rename(tmpLink.c_str(), link.c_str()) != 0) {
        sError = errno_text("cannot point " + link + " at " + sRun);
        unlink(tmpLink.c_str());
        return false;
    }
    if (!sync_path(sExchangeDir)) {
        sError = errno_text("cannot flush " + sExchangeDir);
        return false;
    }
    return true;
}

// What retention is told of each run of an exchange directory.
bool run_facts(const std::string& sExchangeDir, std::vector<TRunFacts>& facts, std::string& sError)
{
    std::vector<std::string> runs;
    if (!list_runs(sExchangeDir, runs, sError))
        return false;
    for (const std::string& run : runs) {
        TRunFacts f;
        f.sRun = run;
        TManifest manifest;
        std::string sIgnored;
        f.fReadable = read_manifest(sExchangeDir + "/" + run, manifest, sIgnored);
        for (const TModuleRecord& m : manifest.modules)
            if (m.outcome == EModuleOutcome::Ok)
                f.stored.push_back(m.nModule);
        facts.push_back(f);
    }
    return true;
}

// Removes the runs `policy` does not keep; the names removed go to
// `removed`, oldest first.
bool prune_runs(const std::string& sExchangeDir, const TKeepPolicy& policy,
                std::vector<std::string>& removed, std::string& sError)
{
    std::vector<TRunFacts> facts;
    if (!run_facts(sExchangeDir, facts, sError))
        return false;
    for (const TRunVerdict& v : apply_retention(facts, latest_run(sExchangeDir), policy)) {
        if (v.fKeep)
            continue;
        // The run leaves the runs' names at once, so that a reader sees it
        // whole or not at all; its files go afterwards.
        std::string runDir = sExchangeDir + "/" + v.sRun;
        std::string gone =
            sExchangeDir + "/" + Store_RemovingPrefix + v.sRun + "-" + std::to_string(getpid());
        std::error_code ec;
        if (rename(runDir.c_str(), gone.c_str()) != 0) {
            sError = errno_text("cannot remove " + runDir);
            return false;
        }
        fs::remove_all(gone, ec);
        if (ec) {
            sError = "cannot remove " + runDir + ": " + ec.message();
            return false;
        }
        removed.push_back(v.sRun);
    }
    return true;
}

// Replaces `sTarget` by a hard link to `sSource` (atomically, by rename).
// False when the system refuses the link: `sTarget` is then as it was.
bool replace_by_link(const std::string& sSource, const std::string& sTarget)
{
    std::string tmp = sTarget + ".link";
    unlink(tmp.c_str());
    if (link(sSource.c_str(), tmp.c_str()) != 0)
        return false;
    if (rename(tmp.c_str(), sTarget.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Reads the new image at `path` and checks that it is a valid image; fills
// size, control sum and SHA-256 of `record`. False with the reason otherwise.
bool describe_image(const std::string& path, TModuleRecord& record, std::string& sError)
{
    TBytes bytes;
    if (!read_and_hash(path, Store_MaxImageFile, bytes, record.sSha256, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    TImageReport report = inspect_image(bytes);
    if (!report.fValid) {
        sError = verdict_text(report);
        return false;
    }
    record.nSize = bytes.size();
    record.nControlSum = report.head.nControlSum;
    return true;
}

// The record of modules retired by hand, and that of modules a restore
// wrote since a backup last read them: one "MODULE UTC-STAMP" a line.
std::string retired_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Retired;
}
std::string restored_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Restored;
}

// Opens a record of an exchange directory, which may be missing: true with
// `in` not open then. False with the reason when it is there but cannot be
// read.
bool open_record(const std::string& path, std::ifstream& in, std::string& sError)
{
    in.open(path);
    if (in)
        return true;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    sError = errno_text("cannot read " + path);
    return false;
}

// The record of the last verification, JSON.
std::string verified_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Verified;
}

// Reads a record of "MODULE UTC-STAMP" lines; a missing one is empty.
// False with the reason when it cannot be read or a line is not so.
bool read_stamps(const std::string& path, std::map<int, std::string>& stamps, std::string& sError)
{
    stamps.clear();
    std::ifstream in;
    if (!open_record(path, in, sError))
        return false;
    std::string line;
    for (int nLine = 1; std::getline(in, line); ++nLine) {
        std::istringstream fields(line);
        int nModule = -1;
        std::string when;
        if (!(fields >> nModule >> when) || nModule < 0) {
            sError = path + ":" + std::to_string(nLine) + ": not 'MODULE UTC-TIME'";
            return false;
        }
        stamps[nModule] = when;
    }
    return true;
}

// Replaces the record at `path` by rename, flushed: a crash leaves the old
// record or the new one whole. False with the reason.
bool write_stamps(const std::string& path, const std::map<int, std::string>& stamps,
                  std::string& sError)
{
    std::string text;
    for (const auto& r : stamps)
        text += std::to_string(r.first) + " " + r.second + "\n";
    return replace_file(path, text, 0666, sError);
}

} // namespace

CExchangeLock::~CExchangeLock()
{
    if (m_fd >= 0)
        close(m_fd); // drops the lock
}

namespace {

// Tries once to lock the whole of `fd` for writing. 1 taken, 0 held by
// another, -1 failed (errno says why).
int try_lock(int fd)
{
    struct flock region {
    };
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
#ifdef F_OFD_SETLK
    // An open file description lock belongs to this descriptor alone, so
    // threads of one process exclude each other too. A kernel without it
    // says EINVAL: a process lock is then as good, since a process opens
    // each exchange's lock file once.
    static std::atomic<bool> fNoOfd(false); // worker threads lock at once
    if (!fNoOfd) {
        if (fcntl(fd, F_OFD_SETLK, &region) == 0)
            return 1;
        if (errno != EINVAL)
            return errno == EAGAIN || errno == EACCES ? 0 : -1;
        fNoOfd = true;
    }
#endif
    if (fcntl(fd, F_SETLK, &region) == 0)
        return 1;
    return errno == EAGAIN || errno == EACCES ? 0 : -1;
}

// "another restore holds it (pid 12 on host-b)", from what the holder
// wrote into the lock file: "PID HOST COMMAND", "PID HOST" from an older
// tarvexctl, or nothing yet. Anything but printable ASCII is shown as '?':
// the file is not to steer the terminal it is shown on.
std::string holder_of(int fd)
{
    char text[300] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string line = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    line = line.substr(0, line.find('\n'));
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size() && fields.size() < 3;) {
        size_t end = std::min(line.find(' ', at), line.size());
        std::string field = line.substr(at, std::min<size_t>(end - at, 64));
        for (char& c : field)
            if (c < 0x21 || c > 0x7e)
                c = '?';
        if (!field.empty())
            fields.push_back(field);
        at = end + 1;
    }
    std::string who = fields.size() > 2 ? fields[2] : "command";
    std::string sText = "another " + who + " holds it";
    if (fields.empty())
        return sText;
    sText += " (pid " + fields[0];
    if (fields.size() > 1 && fields[1] != "-")
        sText += " on " + fields[1];
    return sText + ")";
}

} // namespace

ELockResult CExchangeLock::acquire(const CStore& store, const std::string& sName,
                                   double nWaitSeconds, std::string& sError,
                                   const std::function<bool()>& fStop)
{
    std::string dir = exchange_dir(store, sName);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        sError = "cannot create " + dir + ": " + ec.message();
        return ELockResult::Failed;
    }
    std::string path = dir + "/" + Store_LockFile;
    // Not through a link planted there: the holder writes into the file.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat info;
    if (m_fd >= 0 && fstat(m_fd, &info) == 0 && !S_ISREG(info.st_mode)) {
        close(m_fd);
        m_fd = -1;
        sError = "cannot open the lock file " + path + ": not a regular file";
        return ELockResult::Failed;
    }
    if (m_fd < 0) {
        sError = errno_text("cannot open the lock file " + path);
        return ELockResult::Failed;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(nWaitSeconds * 1000));
    for (;;) {
        int nTaken = try_lock(m_fd);
        if (nTaken < 0) {
            sError = errno_text("cannot lock " + path);
            close(m_fd);
            m_fd = -1;
            return ELockResult::Failed;
        }
        if (nTaken > 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline || (fStop && fStop())) {
            sError = holder_of(m_fd);
            close(m_fd);
            m_fd = -1;
            return ELockResult::Busy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nLockPollMs));
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string line =
        std::to_string(getpid()) + " " + (host[0] ? host : "-") + " " + m_command + "\n";
    if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, line.data(), line.size(), 0) < 0) {
        // The holder is only told to a second process: the lock holds without it.
    }
    return ELockResult::Taken;
}

bool CStore::create(std::string& sError) const
{
    std::error_code ec;
    fs::create_directories(m_root, ec);
    if (ec) {
        sError = "cannot create the store " + m_root + ": " + ec.message();
        return false;
    }
    if (access(m_root.c_str(), W_OK | X_OK) != 0) {
        sError = errno_text("cannot write in the store " + m_root);
        return false;
    }
    return true;
}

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
        struct stat link;
        if (lstat((m_root + "/" + name + "/" + Store_Latest).c_str(), &link) == 0 ||
            (::list_runs(m_root + "/" + name, runs, sIgnored) && !runs.empty()))
            names.push_back(name);
    }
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
    return stat(exchange_dir(*this, sName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CStore::list_runs(const std::string& sName, std::vector<std::string>& runs,
                       std::string& sError) const
{
    if (!::list_runs(exchange_dir(*this, sName), runs, sError))
        return false;
    if (m_cache)
        m_cache->forget_others(sName, runs);
    return true;
}

bool CStore::has_run(const std::string& sName, const std::string& sRun) const
{
    struct stat info;
    return is_run_name(sRun) &&
           stat((exchange_dir(*this, sName) + "/" + sRun).c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

std::string CStore::latest_run(const std::string& sName) const
{
    return ::latest_run(exchange_dir(*this, sName));
}

bool CStore::read_manifest(const std::string& sName, const std::string& sRun, TManifest& manifest,
                           std::string& sError) const
{
    if (!m_cache)
        return ::read_manifest(exchange_dir(*this, sName) + "/" + sRun, manifest, sError);
    std::shared_ptr<const TManifest> kept = this->manifest(sName, sRun, sError);
    if (kept)
        manifest = *kept;
    return kept != nullptr;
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
    if (!::read_manifest(exchange_dir(*this, sName) + "/" + sRun, read, sError))
        return nullptr;
    // Only a run that is published (listed) is kept: a failed read is tried again.
    if (m_cache)
        m_cache->keep(sName, sRun, read);
    return std::make_shared<const TManifest>(std::move(read));
}

bool CStore::read_image(const std::string& sName, const std::string& sRun,
                        const TModuleRecord& record, std::vector<uint8_t>& bytes,
                        std::string& sError) const
{
    std::string sSha256, sDamage;
    if (load_stored_image(exchange_dir(*this, sName) + "/" + sRun, record, bytes, sSha256, sDamage))
        return true;
    sError = sName + "/" + sRun + "/" + record.sFile + ": " + sDamage;
    return false;
}

bool CStore::read_latest(const std::string& sName, std::string& sRun, TManifest& manifest,
                         std::string& sError) const
{
    // Retention never removes the run "latest" names: a manifest that
    // cannot be read while "latest" stays put is a real failure.
    for (int nTries = 0;; ++nTries) {
        sRun = latest_run(sName);
        if (sRun.empty()) {
            std::string dir = exchange_dir(*this, sName);
            std::string problem = latest_link_problem(dir);
            if (!problem.empty())
                sError = dir + "/" + Store_Latest + ": " + problem;
            return problem.empty();
        }
        if (read_manifest(sName, sRun, manifest, sError))
            return true;
        if (nTries == 3 || latest_run(sName) == sRun)
            return false;
    }
}

bool CStore::prune(const std::string& sName, const TKeepPolicy& policy,
                   std::vector<std::string>& removed, std::string& sError) const
{
    return prune_runs(exchange_dir(*this, sName), policy, removed, sError);
}

bool CStore::read_retired(const std::string& sName, std::map<int, std::string>& retired,
                          std::string& sError) const
{
    return read_stamps(retired_path(exchange_dir(*this, sName)), retired, sError);
}

bool CStore::set_retired(const std::string& sName, int nModule, const std::string& sWhen,
                         std::string& sError) const
{
    std::map<int, std::string> retired;
    if (!read_retired(sName, retired, sError))
        return false;
    if (sWhen.empty())
        retired.erase(nModule);
    else
        retired[nModule] = sWhen;
    return write_stamps(retired_path(exchange_dir(*this, sName)), retired, sError);
}

bool CStore::read_verified(const std::string& sName, TVerifiedRecord& record, bool& fFound,
                           std::string& sError) const
{
    fFound = false;
    std::string path = verified_path(exchange_dir(*this, sName));
    std::ifstream in;
    if (!open_record(path, in, sError))
        return false;
    if (!in.is_open())
        return true;
    std::stringstream text;
    text << in.rdbuf();
    if (!verified_from_json(text.str(), record, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    fFound = true;
    return true;
}

bool CStore::read_restored(const std::string& sName, std::map<int, std::string>& restored,
                           std::string& sError) const
{
    return read_stamps(restored_path(exchange_dir(*this, sName)), restored, sError);
}

bool CStore::mark_restored(const std::string& sName, const std::vector<int>& modules,
                           const std::string& sWhen, std::string& sError) const
{
    std::map<int, std::string> restored;
    if (!read_restored(sName, restored, sError))
        return false;
    for (int nModule : modules)
        restored[nModule] = sWhen;
    return write_stamps(restored_path(exchange_dir(*this, sName)), restored, sError);
}

bool CStore::clear_restored(const std::string& sName, const std::map<int, std::string>& done,
                            std::string& sError) const
{
    std::map<int, std::string> restored;
    if (!read_restored(sName, restored, sError))
        return false;
    bool fChange = false;
    for (const auto& d : done) {
        auto found = restored.find(d.first);
        // A mark made since the backup read them stays for the next one.
        if (found != restored.end() && found->second == d.second) {
            restored.erase(found);
            fChange = true;
        }
    }
    if (!fChange)
        return true;
    std::string dir = exchange_dir(*this, sName);
    if (restored.empty()) {
        if (unlink(restored_path(dir).c_str()) != 0 && errno != ENOENT) {
            sError = errno_text("cannot remove " + restored_path(dir));
            return false;
        }
        sync_path(dir);
        return true;
    }
    return write_stamps(restored_path(dir), restored, sError);
}

bool CStore::record_verified(const std::string& sName, const TVerifiedRecord& record,
                             std::string& sError) const
{
    return replace_file(verified_path(exchange_dir(*this, sName)), verified_to_json(record), 0666,
                        sError);
}

TVerifyReport CStore::verify(const std::vector<std::string>& names, bool fAllRuns) const
{
    TVerifyReport report;
    std::vector<std::string> chosen = names;
    if (chosen.empty() && !list_exchanges(chosen, report.sError)) {
        report.fReadable = false;
        return report;
    }
    // One digest per file: a hard link in many runs is read once.
    std::map<std::tuple<dev_t, ino_t, unsigned long, unsigned, std::string>, std::string> hashed;
    std::set<std::pair<dev_t, ino_t>> files;
    for (const std::string& name : chosen) {
        std::string dir = exchange_dir(*this, name);
        std::vector<std::string> runs;
        if (!has_exchange(name)) {
            report.fReadable = false;
            report.sError = "no backups of " + name + " in " + m_root;
            return report;
        }
        if (!::list_runs(dir, runs, report.sError)) {
            report.fReadable = false;
            return report;
        }
        ++report.nExchanges;
        const unsigned nRunsBefore = report.nRuns;
        const unsigned nImagesBefore = report.nImages;
        const size_t nDamagedBefore = report.damaged.size();
        std::string latest = ::latest_run(dir);
        struct stat link;
        if (latest.empty() &&
            (!runs.empty() || lstat((dir + "/" + Store_Latest).c_str(), &link) == 0))
            report.damaged.push_back(name + "/" + Store_Latest + ": names no run");
        std::vector<std::pair<std::string, TManifest>> manifests; // newest first
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            TManifest m;
            std::string sError;
            if (!::read_manifest(dir + "/" + *it, m, sError)) {
                if (has_run(name, *it)) // else removed by retention meanwhile
                    report.damaged.push_back(name + "/" + *it + "/" + Store_Manifest + ": " +
                                             sError);
            } else
                manifests.emplace_back(*it, m);
        }
        std::set<int> seen;
        for (const auto& run : manifests) {
            bool fNewest = false;
            for (const TModuleRecord& r : run.second.modules)
                if (r.outcome == EModuleOutcome::Ok && seen.insert(r.nModule).second)
                    fNewest = true;
            if (!fAllRuns && !fNewest && run.first != latest)
                continue;
            std::vector<std::string> damaged;
            unsigned nImages = 0;
            for (const TModuleRecord& r : run.second.modules) {
                if (r.outcome != EModuleOutcome::Ok)
                    continue;
                ++nImages;
                std::string where = name + "/" + run.first + "/" + r.sFile;
                std::string path = dir + "/" + run.first + "/" + r.sFile;
                struct stat info;
                if (r.sFile != module_file_name(r.nModule) || lstat(path.c_str(), &info) != 0) {
                    damaged.push_back(where + ": missing");
                    continue;
                }
                // A file linked into many runs is read once for the records
                // that describe it alike.
                auto key =
                    std::make_tuple(info.st_dev, info.st_ino, r.nSize, r.nControlSum, r.sSha256);
                auto found = hashed.find(key);
                if (found == hashed.end()) {
                    TBytes bytes;
                    std::string sSha256, sDamage;
                    bool fIntact =
                        load_stored_image(dir + "/" + run.first, r, bytes, sSha256, sDamage);
                    if (!fIntact && lstat(path.c_str(), &info) != 0) {
                        // Gone while read: not remembered for the inode's other links.
                        damaged.push_back(where + ": missing");
                        continue;
                    }
                    if (fIntact)
                        report.nBytes += r.nSize;
                    if (files.insert(std::make_pair(info.st_dev, info.st_ino)).second)
                        ++report.nFiles;
                    found = hashed.emplace(key, sDamage).first;
                }
                if (!found->second.empty())
                    damaged.push_back(where + ": " + found->second);
            }
            // A run that retention removed meanwhile is no damage.
            if (!damaged.empty() && !has_run(name, run.first))
                continue;
            ++report.nRuns;
            report.nImages += nImages;
            report.damaged.insert(report.damaged.end(), damaged.begin(), damaged.end());
        }
        TVerifiedRecord& checked = report.checked[name];
        checked.fAllRuns = fAllRuns;
        checked.nRuns = report.nRuns - nRunsBefore;
        checked.nImages = report.nImages - nImagesBefore;
        checked.damaged.assign(report.damaged.begin() + static_cast<long>(nDamagedBefore),
                               report.damaged.end());
    }
    return report;
}

CStoredImages::CStoredImages(const CStore& store, const std::string& sName)
    : m_store(store), m_name(sName)
{
    std::string sError;
    store.list_runs(sName, m_runs, sError);
    std::reverse(m_runs.begin(), m_runs.end());
    std::string latest = store.latest_run(sName);
    auto it = std::find(m_runs.begin(), m_runs.end(), latest);
    if (it != m_runs.end())
        std::rotate(m_runs.begin(), it, it + 1);
}

const TManifest* CStoredImages::manifest(size_t i)
{
    auto it = m_manifests.find(i);
    if (it == m_manifests.end()) {
        TManifest manifest;
        std::string sError;
        bool fOk = m_store.read_manifest(m_name, m_runs[i], manifest, sError);
        it = m_manifests.emplace(i, std::make_pair(fOk, manifest)).first;
    }
    return it->second.first ? &it->second.second : nullptr;
}

const TStoredImage* CStoredImages::newest_ok(int nModule)
{
    auto found = m_found.find(nModule);
    if (found != m_found.end())
        return &found->second;
    for (size_t i = 0; i < m_runs.size(); ++i) {
        const TManifest* m = manifest(i);
        if (m == nullptr)
            continue;
        for (const TModuleRecord& record : m->modules) {
            if (record.nModule == nModule && record.outcome == EModuleOutcome::Ok) {
                TStoredImage image;
                image.sRun = m_runs[i];
                image.record = record;
                image.sPath = exchange_dir(m_store, m_name) + "/" + m_runs[i] + "/" + record.sFile;
                image.sAddress = m->sAddress;
                return &m_found.emplace(nModule, image).first->second;
            }
        }
    }
    return nullptr;
}

std::map<int, const TStoredImage*> CStoredImages::all_stored()
{
    std::set<int> modules;
    for (size_t i = 0; i < m_runs.size(); ++i)
        if (const TManifest* m = manifest(i))
            for (const TModuleRecord& record : m->modules)
                if (record.outcome == EModuleOutcome::Ok)
                    modules.insert(record.nModule);
    std::map<int, const TStoredImage*> result;
    for (int nModule : modules)
        result[nModule] = newest_ok(nModule);
    return result;
}

bool CStoredImages::intact(const TStoredImage& image, std::string& sDamage)
{
    TBytes bytes;
    return load(image, bytes, sDamage);
}

bool CStoredImages::load(const TStoredImage& image, TBytes& bytes, std::string& sDamage)
{
    std::string sSha256;
    size_t nSlash = image.sPath.rfind('/');
    return load_stored_image(image.sPath.substr(0, nSlash), image.record, bytes, sSha256, sDamage);
}

bool CStoredImages::in_run(const std::string& sRun, std::map<int, TStoredImage>& images,
                           std::string& sError)
{
    images.clear();
    auto it = std::find(m_runs.begin(), m_runs.end(), sRun);
    if (it == m_runs.end()) {
        sError = "no run " + sRun + " of " + m_name + " in " + m_store.root();
        return false;
    }
    const TManifest* m = manifest(static_cast<size_t>(it - m_runs.begin()));
    if (m == nullptr) {
        TManifest unread; // read again for the reason
        m_store.read_manifest(m_name, sRun, unread, sError);
        return false;
    }
    for (const TModuleRecord& record : m->modules) {
        if (record.outcome != EModuleOutcome::Ok)
            continue;
        TStoredImage& image = images[record.nModule];
        image.sRun = sRun;
        image.record = record;
        image.sPath = exchange_dir(m_store, m_name) + "/" + sRun + "/" + record.sFile;
        image.sAddress = m->sAddress;
    }
    return true;
}

std::map<std::string, std::string> CStoredImages::unread_before(const std::string& sRun)
{
    std::map<std::string, std::string> unread;
    for (size_t i = 0; i < m_runs.size() && m_runs[i] != sRun; ++i) {
        if (manifest(i) != nullptr)
            continue;
        TManifest m; // read again for the reason
        m_store.read_manifest(m_name, m_runs[i], m, unread[m_runs[i]]);
    }
    return unread;
}

CNewRun::CNewRun(const CStore& store, const std::string& sName)
    : m_store(store), m_dir(exchange_dir(store, sName))
{
}

CNewRun::~CNewRun()
{
    if (m_staging.empty() || m_fPublished)
        return;
    // Nothing half-made stays: the earlier runs are as they were.
    std::error_code ec;
    fs::remove_all(m_staging, ec);
}

bool CNewRun::begin(std::string& sError)
{
    clean_leftovers(m_dir);
    std::string staging;
    if (!make_staging(m_dir, staging, sError))
        return false;
    m_staging = staging;
    return true;
}

std::string CNewRun::image_path(int nModule) const
{
    return m_staging + "/" + module_file_name(nModule);
}

bool CNewRun::add_image(TModuleRecord& record, std::string& sError)
{
    if (!describe_image(image_path(record.nModule), record, sError))
        return false;
    record.sFile = module_file_name(record.nModule);
    return true;
}

bool CNewRun::add_link(TModuleRecord& record, const TStoredImage& previous)
{
    if (!replace_by_link(previous.sPath, image_path(record.nModule)))
        return false;
    record.sFile = module_file_name(record.nModule);
    record.nSize = previous.record.nSize;
    record.nControlSum = previous.record.nControlSum;
    record.sSha256 = previous.record.sSha256;
    return true;
}

void CNewRun::drop_image(int nModule) { unlink(image_path(nModule).c_str()); }

bool CNewRun::write_manifest(TManifest& manifest, const std::string& sWanted, std::string& sError)
{
    manifest.sRun = free_run_name(m_dir, sWanted);
    // What a killed or failed tarvex left half-written goes.
    std::vector<std::string> keep;
    for (const TModuleRecord& m : manifest.modules)
        if (m.outcome == EModuleOutcome::Ok)
            keep.push_back(m.sFile);
    std::error_code ec;
    std::vector<fs::path> extra;
    for (fs::directory_iterator it(m_staging, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (std::find(keep.begin(), keep.end(), it->path().filename().string()) == keep.end())
            extra.push_back(it->path());
    for (const fs::path& path : extra)
        fs::remove_all(path, ec);
    if (manifest.sRun.empty()) {
        sError = "no free run name for " + sWanted + " in " + m_dir;
        return false;
    }
    m_run = manifest.sRun;
    return write_new_file(m_staging + "/" + Store_Manifest, manifest_to_json(manifest), 0666,
                          sError);
}

bool CNewRun::publish(std::string& sError)
{
    m_fPublished = publish_run(m_dir, m_staging, m_run, sError);
    return m_fPublished;
}
