/*
 * Builds the names of stored images and finds an exchange's runs, either by scanning its directory
 * or by following its latest link. The scan keeps directories whose names parse as a run time and
 * sorts them by it. The link's target counts only if it is a run name and a directory; when that
 * gives nothing, a separate call explains what the link is instead. Nothing here writes to the
 * store.
 */
#include "storeformat/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/file_io.h"
#include "storeformat/run_names.h"

std::string module_file_name(int nModule)
{
    return "module-" + module_number_text(nModule) + ".bin";
}

std::string module_number_text(int nModule)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", nModule);
    return text;
}

bool list_run_dirs(const std::string& sExchangeDir, std::vector<std::string>& runs, bool& fMissing,
                   std::string& sError)
{
    runs.clear();
    fMissing = false;
    DIR* dir = opendir(sExchangeDir.c_str());
    if (dir == nullptr) {
        fMissing = errno == ENOENT;
        if (!fMissing)
            sError = errno_text(sExchangeDir);
        return fMissing;
    }
    // Each name's time is parsed once, not at every comparison: a year of
    // daily runs is listed on every page of tarvexctl serve.
    std::vector<std::pair<std::time_t, std::string>> timed;
    // errno is cleared before each readdir: only its own failure counts.
    dirent* entry = nullptr;
    for (errno = 0; (entry = readdir(dir)) != nullptr; errno = 0) {
        std::string name = entry->d_name;
        std::time_t when = 0;
        struct stat info;
        // lstat does not follow links, so a link bearing a run's name is left out. An entry that
        // vanishes before this check is passed over without an error.
        if (run_time(name, when) && lstat((sExchangeDir + "/" + name).c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode))
            timed.emplace_back(when, std::move(name));
    }
    // Saved at once, because closedir may change errno.
    int nErrno = errno;
    closedir(dir);
    if (nErrno != 0) {
        errno = nErrno;
        sError = errno_text(sExchangeDir);
        return false;
    }
    std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : run_before(a.second, b.second);
    });
    for (auto& t : timed)
        runs.push_back(std::move(t.second));
    return true;
}

std::string latest_link_target(const std::string& sExchangeDir)
{
    char target[256];
    std::string link = sExchangeDir + "/" + Store_Latest;
    // readlink adds no terminator, so the length comes from its result; a target over 255 bytes
    // comes back cut.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::string latest_run_of(const std::string& sExchangeDir)
{
    std::string name = latest_link_target(sExchangeDir);
    for (int nTries = 0; nTries < 3 && !name.empty(); ++nTries) {
        struct stat info;
        if (is_run_name(name) && stat((sExchangeDir + "/" + name).c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode))
            return name;
        // An unchanged link really names no run, so the search ends. A changed one gives a new
        // name to check, for three names at most.
        std::string again = latest_link_target(sExchangeDir);
        if (again == name)
            break;
        name = again;
    }
    return "";
}

std::string latest_link_problem(const std::string& sExchangeDir)
{
    struct stat info;
    if (lstat((sExchangeDir + "/" + Store_Latest).c_str(), &info) != 0)
        return errno == ENOENT ? "" : std::strerror(errno);
    // A copy made by a tool that does not keep links makes it a directory.
    if (S_ISDIR(info.st_mode))
        return "a directory, not a link to a run";
    // The link's target is not looked at here, so a good link also gets "names no run". Call this
    // only after latest_run_of has come back empty.
    return S_ISLNK(info.st_mode) ? "names no run" : "not a link to a run";
}
