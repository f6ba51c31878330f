/*
 * Writes an image to a module and, when asked, reads the module back and compares the two,
 * reporting the step reached and the outcome. The rest supports this with temporary files:
 * CScratchDir makes a private directory named after the process and empties and removes it when
 * destroyed. remove_dead_scratch_dirs clears those whose process ended without doing so. Both
 * depend on the same name pattern and the same TMPDIR, so a change to the pattern in one must be
 * made in the other.
 */
#include "fleet/module_restore.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/descriptor.h"

namespace {

const char sScratchPrefix[] = "tarvexctl-scratch.";

std::string temporary_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp ? tmp : "/tmp";
}

// The names in directory `path`, less "." and "..".
std::vector<std::string> dir_names(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

} // namespace

std::vector<std::string> remove_dead_scratch_dirs()
{
    std::vector<std::string> removed;
    const std::string tmp = temporary_dir();
    const size_t nPrefix = sizeof sScratchPrefix - 1;
    for (const std::string& name : dir_names(tmp)) {
        // tarvexctl-scratch.PID.XXXXXX
        if (name.compare(0, nPrefix, sScratchPrefix) != 0)
            continue;
        // For "tarvexctl-scratch.812.aB3xYz" strtol yields 812 and `end` points at ".aB3xYz",
        // which is 7 characters. Zero and negative numbers are dropped because kill would take
        // them as process groups.
        char* end = nullptr;
        long nPid = std::strtol(name.c_str() + nPrefix, &end, 10);
        if (nPid <= 0 || *end != '.' || std::strlen(end) != 7)
            continue;
        // Only this user's own private directory, not a link to one, whose
        // process is gone.
        std::string path = tmp + "/" + name;
        struct stat st = {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH counts as
        // gone: a refusal for lack of permission means that it is running. A PID since reused by
        // another process keeps the directory for a later call.
        if (kill(static_cast<pid_t>(nPid), 0) == 0 || errno != ESRCH)
            continue;
        // This is not recursive: a subdirectory stays, rmdir then fails, and the path is not
        // reported as removed.
        for (const std::string& file : dir_names(path))
            unlink((path + "/" + file).c_str());
        if (rmdir(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

CScratchDir::CScratchDir()
{
    std::string pattern =
        temporary_dir() + "/" + sScratchPrefix + std::to_string(getpid()) + ".XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory with mode 0700. On failure
    // `m_path` stays empty, which the destructor takes as nothing to clean.
    if (mkdtemp(&pattern[0]) != nullptr)
        m_path = pattern;
    else
        m_sError = std::strerror(errno);
}

CScratchDir::~CScratchDir()
{
    if (m_path.empty())
        return;
    // The images sent, those read back, and tarvex's own temporary file if
    // a read was interrupted.
    for (const std::string& name : dir_names(m_path))
        remove(name);
    rmdir(m_path.c_str());
}

void CScratchDir::remove(const std::string& name) const { unlink(file(name).c_str()); }

bool write_private_file(const std::string& path, const TBytes& bytes, std::string& sError)
{
    // O_EXCL makes an existing file or link at this path an error, so nothing is overwritten or
    // followed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, bytes.data(), bytes.size()) || close(fd) < 0) {
        sError = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Pads the hex to at least six digits: 4660 gives "0x001234 (4660)". The longest 64-bit value
// takes 41 characters, within the buffer.
std::string offset_text(uint64_t offset)
{
    char text[48];
    std::snprintf(text, sizeof text, "0x%06llX (%llu)", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset));
    return text;
}

const char* restore_step_name(ERestoreStep step)
{
    switch (step) {
    case ERestoreStep::Write:
        return "write";
    case ERestoreStep::ReadBack:
        return "read-back";
    case ERestoreStep::Compare:
        break;
    }
    return "compare";
}

// `sSent` is the file that gets written, while `image` is what the read-back is compared with, so
// both must hold the same bytes. Without `fVerify`, success means only that write_module reported
// it.
TModuleWrite write_and_verify(const TExchangeAccess& access, int nModule, const TBytes& image,
                              const std::string& sSent, const std::string& sReadBack, bool fVerify,
                              const TStepProgressHook& onProgress)
{
    TModuleWrite result;
    // The inner lambda copies `step`, which ends with the outer call, but refers to `onProgress`,
    // so a hook must not outlive this function.
    auto hook = [&](ERestoreStep step) {
        return [&onProgress, step](const TProgress& p) {
            if (onProgress)
                onProgress(step, p);
        };
    };
    result.outcome = write_module(access, nModule, sSent, hook(ERestoreStep::Write), result.sError);
    if (!result.ok() || !fVerify)
        return result;
    // The step is set before the work it names, so an early return shows where it failed.
    result.step = ERestoreStep::ReadBack;
    result.outcome =
        read_module(access, nModule, sReadBack, hook(ERestoreStep::ReadBack), result.sError);
    if (!result.ok()) {
        // A module that gives back an invalid image does not hold what it was given.
        if (result.outcome == EOutcome::ImageInvalid)
            result.outcome = EOutcome::VerifyMismatch;
        return result;
    }
    TBytes back;
    // The module was read, but the file holding the result could not be loaded here; `fLocal`
    // tells this apart from a failure of the module.
    if (!load_file(sReadBack, back, result.sError)) {
        result.outcome = EOutcome::LocalError;
        result.fLocal = true;
        return result;
    }
    result.step = ERestoreStep::Compare;
    result.nReadBack = back.size();
    result.diff = diff_images(image, back);
    if (!result.diff.identical())
        result.outcome = EOutcome::VerifyMismatch;
    return result;
}
