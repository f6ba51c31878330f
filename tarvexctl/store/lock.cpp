#include "store/lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/file_io.h"
#include "store/store.h"
#include "storeformat/layout.h"

namespace fs = std::filesystem;

namespace {

// How often a wait for another holder's lock tries again.
const int nLockPollMs = 100;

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

CExchangeLock::~CExchangeLock()
{
    if (m_fd >= 0)
        close(m_fd); // drops the lock
}

ELockResult CExchangeLock::acquire(const CStore& store, const std::string& sName,
                                   double nWaitSeconds, std::string& sError,
                                   const std::function<bool()>& fStop)
{
    std::string dir = store.dir(sName);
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
