#include "store/new_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "image/image.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/digest.h"
#include "storeformat/layout.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace fs = std::filesystem;

namespace {

const int nMaxSameSecond = 1000;
// A record takes milliseconds to write: one aside for longer was left.
const long nStaleRecordSeconds = 3600;

// True for a record written aside (replace_file) by a process killed
// before its rename. Retired, restored, damaged and pruned are written
// under the lock this process holds; a verify takes none, so its record is
// one only once old.
bool stale_record(const std::string& path, const std::string& name)
{
    const bool fLocked = starts_with(name, aside_prefix(Store_Retired).c_str()) ||
                         starts_with(name, aside_prefix(Store_Restored).c_str()) ||
                         starts_with(name, aside_prefix(Store_Damaged).c_str()) ||
                         starts_with(name, aside_prefix(Store_Pruned).c_str());
    if (!fLocked && !starts_with(name, aside_prefix(Store_Verified).c_str()))
        return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (fLocked || info.st_mtime < std::time(nullptr) - nStaleRecordSeconds);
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
// flushes it, renames it, points "latest" at it when `fLatest`. False with the reason when
// a step fails.
bool publish_run(const std::string& sExchangeDir, const std::string& sStaging,
                 const std::string& sRun, bool fLatest, std::string& sError)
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
    if (!fLatest && !sync_path(sExchangeDir)) {
        sError = errno_text("cannot flush " + sExchangeDir);
        return false;
    }
    if (!fLatest)
        return true;
    return point_latest(sExchangeDir, sRun, sError);
}

} // namespace

namespace {

// What processes killed midway left in an exchange directory.
std::vector<fs::path> leftovers_in(const std::string& sExchangeDir)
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
    return leftovers;
}

} // namespace

void clean_leftovers(const std::string& sExchangeDir)
{
    std::error_code ec;
    for (const fs::path& path : leftovers_in(sExchangeDir))
        fs::remove_all(path, ec);
}

bool has_leftovers(const std::string& sExchangeDir) { return !leftovers_in(sExchangeDir).empty(); }

bool point_latest(const std::string& sExchangeDir, const std::string& sRun, std::string& sError)
{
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

namespace {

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

} // namespace

CNewRun::CNewRun(const CStore& store, const std::string& sName)
    : m_store(store), m_dir(store.dir(sName))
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
    if (manifest.sRun.empty()) {
        // What a killed or failed tarvex left half-written goes all the same.
        write_manifest_text(manifest, "", sError);
        sError = "no free run name for " + sWanted + " in " + m_dir;
        return false;
    }
    return write_manifest_text(manifest, manifest_to_json(manifest), sError);
}

bool CNewRun::write_copied_manifest(const TManifest& manifest, const std::string& sText,
                                    std::string& sError)
{
    struct stat info;
    if (!is_run_name(manifest.sRun) ||
        !(lstat((m_dir + "/" + manifest.sRun).c_str(), &info) != 0 && errno == ENOENT)) {
        sError = "run " + manifest.sRun + " is there already in " + m_dir;
        return false;
    }
    m_fCopy = true;
    return write_manifest_text(manifest, sText, sError);
}

bool CNewRun::write_manifest_text(const TManifest& manifest, const std::string& sText,
                                  std::string& sError)
{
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
    if (manifest.sRun.empty())
        return false;
    m_run = manifest.sRun;
    return write_new_file(m_staging + "/" + Store_Manifest, sText, 0666, sError);
}

bool CNewRun::add_bytes(const TModuleRecord& record, const std::vector<uint8_t>& bytes,
                        std::string& sError)
{
    std::string path = image_path(record.nModule);
    unlink(path.c_str());
    return write_new_file(path, std::string(bytes.begin(), bytes.end()), 0666, sError);
}

bool CNewRun::publish(std::string& sError)
{
    // A copied run older than the one "latest" names leaves "latest" be.
    std::string latest = latest_run_of(m_dir);
    bool fLatest = !m_fCopy || latest.empty() || !run_before(m_run, latest);
    m_fPublished = publish_run(m_dir, m_staging, m_run, fLatest, sError);
    return m_fPublished;
}
