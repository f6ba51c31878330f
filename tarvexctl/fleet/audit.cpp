/*
 * Formats a restore record as one line of key=value text and delivers it to the system log or to
 * an appended file. Both openers connect or open at once, so an unusable destination is reported
 * before a sink exists. On success they hand back a closure that formats and writes one record per
 * call, returning false with a reason when delivery fails. The names of the user and of the sudo
 * caller are worked out separately, from the process's ids, its environment and its parent.
 */
#include "fleet/audit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/file_io.h"

namespace {

// Keeps a value to one token on one line: a"b c becomes "a\"b c" in quotes, and a newline becomes
// \x0A. An empty value is written as "", so the key still has a visible value.
std::string field(const char* sKey, const std::string& value)
{
    bool fQuote = value.empty();
    std::string text;
    // Unsigned, because a signed char would make bytes from 0x80 up negative and escape them as
    // control characters; they pass unchanged.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
            continue;
        }
        if (c == ' ' || c == '"' || c == '\\' || c == '=')
            fQuote = true;
        if (c == '"' || c == '\\')
            text += '\\';
        text += static_cast<char>(c);
    }
    return std::string(" ") + sKey + "=" + (fQuote ? "\"" + text + "\"" : text);
}

} // namespace

std::string audit_text(const TAuditRecord& r)
{
    std::string text = "restore" + field("event", r.sEvent) + field("exchange", r.sExchange) +
                       field("address", r.sAddress);
    if (r.fTwin)
        text += field("target", "twin");
    text += field("module", std::to_string(r.nModule)) + field("run", r.sRun) +
            field("sha256", r.sSha256);
    // Only "begin" carries a size; any other event carries an outcome instead.
    if (r.sEvent == "begin")
        text += field("size", std::to_string(r.nSize));
    else
        text += field("outcome", r.sOutcome);
    text += field("user", r.sUser);
    if (!r.sSudoUser.empty())
        text += field("sudo_user", r.sSudoUser);
    return text;
}

// SUDO_USER counts only when both ids are root and the parent process is named sudo, since the
// variable alone may be inherited or set by hand. Otherwise the result is empty, and audit_text
// then leaves sudo_user out.
std::string sudo_user_of(uid_t uid, uid_t euid, const char* sudoUser,
                         const std::string& sParentName)
{
    if (uid != 0 || euid != 0 || sudoUser == nullptr || sParentName != "sudo")
        return std::string();
    return sudoUser;
}

void audit_user(std::string& sUser, std::string& sSudoUser)
{
    uid_t uid = getuid();
    const passwd* pw = getpwuid(uid);
    // A uid without a passwd entry still gets recorded, for example as user="uid 1001", quoted for
    // its space.
    sUser = pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
    // The parent's command name, as the system gives it.
    std::string sParent;
    std::string sError;
    // The kernel ends comm with a newline, which has to go before the comparison with "sudo".
    if (read_file_bounded("/proc/" + std::to_string(getppid()) + "/comm", 64, TReadRules(), sParent,
                          sError) &&
        !sParent.empty() && sParent.back() == '\n')
        sParent.pop_back();
    sSudoUser = sudo_user_of(uid, geteuid(), std::getenv("SUDO_USER"), sParent);
}

namespace {

// A descriptor shared by the copies of a sink, closed with the last.
std::shared_ptr<int> shared_fd(int fd)
{
    return std::shared_ptr<int>(new int(fd), [](int* p) {
        close(*p);
        delete p;
    });
}

// A socket connected to the log socket `sSocket`, of `nType`; -1 with the
// reason.
int log_socket(const std::string& sSocket, int nType, std::string& sError)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A name that exactly fills sun_path is refused too, because the copy includes the terminating
    // zero.
    if (sSocket.size() >= sizeof addr.sun_path) {
        sError = sSocket + ": name too long";
        return -1;
    }
    std::memcpy(addr.sun_path, sSocket.c_str(), sSocket.size() + 1);
    int fd = socket(AF_UNIX, nType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        sError = errno_text("socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        sError = errno_text(sSocket);
        // close may change errno, and syslog_audit reads it to decide whether to try a stream
        // socket.
        int nErrno = errno;
        close(fd);
        errno = nErrno;
        return -1;
    }
    return fd;
}

} // namespace

bool syslog_audit(const std::string& sSocket, TAuditSink& sink, std::string& sError)
{
    // A datagram socket, as syslog daemons mostly offer, else a stream.
    bool fStream = false;
    int fd = log_socket(sSocket, SOCK_DGRAM, sError);
    // EPROTOTYPE means the socket exists but has another type; for other errors a second attempt
    // would not help.
    if (fd < 0 && errno == EPROTOTYPE) {
        fStream = true;
        fd = log_socket(sSocket, SOCK_STREAM, sError);
    }
    if (fd < 0) {
        sError = "no system log to record the restore in: " + sError;
        return false;
    }
    std::shared_ptr<int> held = shared_fd(fd);
    sink = [held, fStream](const TAuditRecord& r, std::string& sFailure) {
        // The form syslog(3) sends: <PRIORITY>TIME IDENT[PID]: TEXT
        int nPriority = LOG_AUTHPRIV | (r.fFailed ? LOG_ERR : LOG_NOTICE);
        std::time_t now = std::time(nullptr);
        tm local = {};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        std::string line = "<" + std::to_string(nPriority) + ">" + stamp + " tarvexctl[" +
                           std::to_string(getpid()) + "]: " + audit_text(r);
        // A stream keeps no message boundaries, so a zero byte ends each record; a datagram is a
        // record by itself.
        if (fStream)
            line += '\0';
        // With MSG_NOSIGNAL a log daemon that has closed its end gives an error here instead of a
        // SIGPIPE that would end the process.
        ssize_t n = send(*held, line.data(), line.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(line.size()))
            return true;
        sFailure = n < 0 ? errno_text("the system log") : "the system log took part of a record";
        return false;
    };
    return true;
}

bool file_audit(const std::string& sPath, TAuditSink& sink, std::string& sError)
{
    // O_APPEND puts each write at the current end of the file, so earlier records stay. The mode
    // matters only when the file is created.
    int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        sError = "cannot open the audit file: " + errno_text(sPath);
        return false;
    }
    std::shared_ptr<int> held = shared_fd(fd);
    sink = [held, sPath](const TAuditRecord& r, std::string& sFailure) {
        std::string line = audit_text(r) + "\n";
        // A record counts as written only once fsync has succeeded too, so true means more than
        // data left in the page cache.
        if (!write_all(*held, line.data(), line.size()) || fsync(*held) != 0) {
            sFailure = errno_text(sPath);
            return false;
        }
        return true;
    };
    return true;
}
