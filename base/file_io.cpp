/*
 * Reads files whole within a size limit and writes them so that a reader of the final name meets
 * either the old content or the new. Both read overloads share one template, which gets a
 * descriptor that has already passed the rules and then only counts bytes. Replacing builds on
 * creating: a new file is written and flushed under a temporary name beside the target, then
 * renamed over it, then the directory is flushed. That order matters, since renaming before the
 * flush could leave a name with incomplete content after a crash. Failures come back as false with
 * a text in sError.
 */
#include "base/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/descriptor.h"

namespace {

// Opens `path` for reading by `rules`; -1 with the reason otherwise (errno
// kept where a call failed, so that a caller can tell ENOENT).
int open_checked(const std::string& path, const TReadRules& rules, std::string& sError)
{
    // O_NOCTTY keeps a path that names a terminal from becoming the controlling terminal of this
    // process. The type can only be checked once the file is open, so the open itself must have no
    // such effect.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (rules.fNoFollow)
        flags |= O_NOFOLLOW;
    if (rules.fNonBlock)
        flags |= O_NONBLOCK;
    int fd = -1;
    do
        fd = open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        sError = std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // close may change errno, so the value is saved and put back for a caller that examines it
        // after the failure.
        int nErrno = errno;
        sError = std::strerror(nErrno);
        close(fd);
        errno = nErrno;
        return -1;
    }
    if (S_ISDIR(info.st_mode) || (rules.fRegularOnly && !S_ISREG(info.st_mode))) {
        sError = S_ISDIR(info.st_mode) ? "a directory, not a file" : "not a regular file";
        close(fd);
        return -1;
    }
    // The effective user counts here, not the real one, because the effective user decides what
    // the process may open.
    if (rules.fPrivate && info.st_uid != geteuid() && info.st_uid != 0) {
        sError = "belongs to user " + std::to_string(info.st_uid) +
                 ", not to the user running this (" + std::to_string(geteuid()) +
                 ") or root; refusing it";
        close(fd);
        return -1;
    }
    if (rules.fPrivate && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        // The widest read access is named first: mode 0644 gives "is readable by others", 0640 "is
        // readable by its group", and 0620, which grants no read bit, the last wording.
        const char* sWho = (info.st_mode & S_IROTH) != 0   ? "is readable by others"
                           : (info.st_mode & S_IRGRP) != 0 ? "is readable by its group"
                                                           : "is open to its group or others";
        sError = std::string(sWho) + " (mode " + mode + "); refusing it: make it private with " +
                 "chmod 600 " + path;
        close(fd);
        return -1;
    }
    // A FIFO opened without waiting is read as it would be with waiting.
    if (rules.fNonBlock && !S_ISREG(info.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

template <class TContent>
bool read_bounded(const std::string& path, size_t nMax, const TReadRules& rules, TContent& content,
                  std::string& sError)
{
    content.clear();
    int fd = open_checked(path, rules, sError);
    if (fd < 0)
        return false;
    // One byte past the limit tells a file too large from one just so.
    char buffer[65536];
    // A short read does not mean the end; only a read of 0 bytes does. So a FIFO or a file that is
    // still growing is followed until its end or the limit.
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int nErrno = errno;
            sError = std::strerror(nErrno);
            close(fd);
            content.clear();
            errno = nErrno;
            return false;
        }
        if (n == 0)
            break;
        content.insert(content.end(), buffer, buffer + n);
        // Checked after each chunk, so content exceeds nMax by at most one buffer before it is
        // refused. With nMax 10, a file of 10 bytes passes and one of 11 fails, and a failed read
        // leaves content empty.
        if (content.size() > nMax) {
            sError = "more than " + std::to_string(nMax) + " bytes";
            close(fd);
            content.clear();
            return false;
        }
    }
    close(fd);
    return true;
}

} // namespace

std::string errno_text(const std::string& sWhat) { return sWhat + ": " + std::strerror(errno); }

bool read_file_bounded(const std::string& path, size_t nMax, const TReadRules& rules,
                       std::string& content, std::string& sError)
{
    return read_bounded(path, nMax, rules, content, sError);
}

bool read_file_bounded(const std::string& path, size_t nMax, const TReadRules& rules,
                       std::vector<uint8_t>& content, std::string& sError)
{
    return read_bounded(path, nMax, rules, content, sError);
}

bool sync_path(const std::string& path)
{
    // Read access is enough for fsync, and it is the only way to open a directory, which cannot be
    // opened for writing.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool fOk = fsync(fd) == 0;
    close(fd);
    return fOk;
}

bool write_new_file(const std::string& path, const std::string& text, mode_t mode,
                    std::string& sError)
{
    // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link.
    // replace_file relies on that errno to decide whether to try another name.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        sError = errno_text("cannot write " + path);
        return false;
    }
    bool fOk = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (!fOk)
        sError = errno_text("cannot write " + path);
    // close can report a write error that was held back until then. When an earlier step has
    // failed already, its reason is kept instead.
    if (close(fd) != 0 && fOk) {
        sError = errno_text("cannot write " + path);
        fOk = false;
    }
    if (!fOk)
        unlink(path.c_str());
    return fOk;
}

std::string aside_prefix(const std::string& path) { return path + ".tmp-"; }

bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string& sError)
{
    // Shared by all threads of the process, which have the same pid; being atomic, it gives each
    // attempt its own number.
    static std::atomic<unsigned> nCount(0);
    std::random_device entropy;
    std::string tmp;
    // nTries is 3 at the fourth name, so four taken names in a row end the call.
    for (int nTries = 0;; ++nTries) {
        char suffix[32];
        // For "a.cfg", pid 812, count 0 and a random value of 31 the name is
        // "a.cfg.tmp-812-0-0000001f".
        std::snprintf(suffix, sizeof suffix, "%u-%08x", nCount++, entropy());
        tmp = aside_prefix(path) + std::to_string(getpid()) + "-" + suffix;
        if (write_new_file(tmp, text, mode, sError))
            break;
        // Only a name taken (by chance, or planted) is worth another try.
        if (errno != EEXIST || nTries == 3)
            return false;
    }
    // The temporary name only extends path, so both lie in the same directory and rename can swap
    // them in one step.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        sError = errno_text("cannot rename " + tmp + " to " + path);
        unlink(tmp.c_str());
        return false;
    }
    size_t nSlash = path.rfind('/');
    // The new name is an entry of the directory, which needs its own flush: "a.cfg" flushes ".",
    // "/a.cfg" flushes "/" and "/etc/a.cfg" flushes "/etc".
    sync_path(nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : path.substr(0, nSlash));
    return true;
}
