#include "store/store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"

namespace fs = std::filesystem;

namespace {

const char sStagingPrefix[] = ".staging-";
const char sLinkPrefix[] = ".latest-";
const int nMaxSameSecond = 1000;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// "2026-12-14T02:00:05Z" and the ".N" count (1 without one).
bool split_run_name(const std::string& name, std::string& stamp, long& nCount)
{
    std::time_t when = 0;
    stamp = name.substr(0, 20);
    if (!parse_utc_stamp(stamp, when))
        return false;
    nCount = 1;
    if (name.size() == 20)
        return true;
    std::string tail = name.substr(20);
    if (tail.size() < 2 || tail.size() > 5 || tail[0] != '.' || tail[1] == '0' ||
        tail.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    nCount = std::stol(tail.substr(1));
    return nCount >= 2;
}

} // namespace

CStoreLock::~CStoreLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CStoreLock::acquire(const std::string& sStore, double nWaitSeconds, std::string& sError)
{
    std::error_code ec;
    fs::create_directories(sStore, ec);
    if (ec) {
        sError = "cannot create the store " + sStore + ": " + ec.message();
        return false;
    }
    std::string path = sStore + "/.lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        sError = errno_text("cannot open the lock file " + path);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(nWaitSeconds * 1000));
    while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            sError = errno_text("cannot lock " + path);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            char holder[32] = {};
            ssize_t n = pread(m_fd, holder, sizeof holder - 1, 0);
            std::string pid = n > 0 ? std::string(holder, static_cast<size_t>(n)) : "";
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
                pid.pop_back();
            sError = "the store " + sStore + " is in use by another backup" +
                     (pid.empty() ? std::string() : " (pid " + pid + ")");
            close(m_fd);
            m_fd = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, pid.data(), pid.size(), 0) < 0) {
        // The pid is only told to a second run: the lock holds without it.
    }
    return true;
}

std::string utc_stamp(std::time_t when)
{
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool parse_utc_stamp(const std::string& text, std::time_t& when)
{
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    static const char sPattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof sPattern - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (sPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                               : text[i] != sPattern[i])
            return false;
    }
    std::tm parts{};
    parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(text.substr(8, 2));
    parts.tm_hour = std::stoi(text.substr(11, 2));
    parts.tm_min = std::stoi(text.substr(14, 2));
    parts.tm_sec = std::stoi(text.substr(17, 2));
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60)
        return false;
    when = timegm(&parts);
    // A date such as February 30 comes back as another day.
    return utc_stamp(when) == text || parts.tm_sec == 60;
}

bool is_run_name(const std::string& name)
{
    std::string stamp;
    long nCount = 0;
    return split_run_name(name, stamp, nCount);
}

bool run_before(const std::string& a, const std::string& b)
{
    std::string stampA;
    std::string stampB;
    long nA = 0;
    long nB = 0;
    if (!split_run_name(a, stampA, nA) || !split_run_name(b, stampB, nB))
        return a < b;
    return stampA != stampB ? stampA < stampB : nA < nB;
}

bool list_runs(const std::string& sExchangeDir, std::vector<std::string>& runs, std::string& sError)
{
    runs.clear();
    std::error_code ec;
    if (!fs::exists(sExchangeDir, ec))
        return !ec || (sError = sExchangeDir + ": " + ec.message()).empty();
    fs::directory_iterator it(sExchangeDir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code ecType;
        if (is_run_name(name) && it->is_directory(ecType) && !it->is_symlink(ecType))
            runs.push_back(name);
    }
    if (ec) {
        sError = sExchangeDir + ": " + ec.message();
        return false;
    }
    std::sort(runs.begin(), runs.end(), run_before);
    return true;
}

std::string latest_run(const std::string& sExchangeDir)
{
    char target[256];
    std::string link = sExchangeDir + "/" + Store_Latest;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    std::string name(target, static_cast<size_t>(n));
    struct stat info;
    if (!is_run_name(name) || stat((sExchangeDir + "/" + name).c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode))
        return "";
    return name;
}

void clean_leftovers(const std::string& sExchangeDir)
{
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(sExchangeDir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (starts_with(name, sStagingPrefix) || starts_with(name, sLinkPrefix))
            leftovers.push_back(it->path());
    }
    for (const fs::path& path : leftovers)
        fs::remove_all(path, ec);
}

bool make_staging(const std::string& sExchangeDir, std::string& sStaging, std::string& sError)
{
    std::error_code ec;
    fs::create_directories(sExchangeDir, ec);
    if (ec) {
        sError = "cannot create " + sExchangeDir + ": " + ec.message();
        return false;
    }
    sStaging = sExchangeDir + "/" + sStagingPrefix + std::to_string(getpid());
    fs::remove_all(sStaging, ec);
    if (mkdir(sStaging.c_str(), 0777) != 0) {
        sError = errno_text("cannot create " + sStaging);
        return false;
    }
    return true;
}

bool sync_path(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool fOk = fsync(fd) == 0;
    close(fd);
    return fOk;
}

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
    std::string tmpLink = sExchangeDir + "/" + sLinkPrefix + std::to_string(getpid());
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

bool prune_runs(const std::string& sExchangeDir, int nKeep, std::vector<std::string>& removed,
                std::string& sError)
{
    std::vector<std::string> runs;
    if (!list_runs(sExchangeDir, runs, sError))
        return false;
    std::string latest = latest_run(sExchangeDir);
    size_t nKept = 0;
    // Newest first: the first nKeep stay, and "latest" always stays.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (*it == latest || nKept < static_cast<size_t>(nKeep)) {
            ++nKept;
            continue;
        }
        std::error_code ec;
        fs::remove_all(sExchangeDir + "/" + *it, ec);
        if (ec) {
            sError = "cannot remove " + sExchangeDir + "/" + *it + ": " + ec.message();
            return false;
        }
        removed.push_back(*it);
    }
    return true;
}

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

std::string sha256_hex(const void* data, size_t len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_Digest(data, len, digest, &nDigest, EVP_sha256(), nullptr);
    static const char sHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < nDigest; ++i) {
        text += sHex[digest[i] >> 4];
        text += sHex[digest[i] & 15];
    }
    return text;
}
