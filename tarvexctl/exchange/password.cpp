#include "exchange/password.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tarvex_contract.h"

namespace {

bool check_length(const std::string& sPassword, const std::string& sWhere, std::string& sError)
{
    if (sPassword.size() == Password_Length)
        return true;
    sError = "the password in " + sWhere + " is " + std::to_string(sPassword.size()) +
             " characters; the exchange takes exactly " + std::to_string(Password_Length);
    return false;
}

} // namespace

bool read_private_file(const std::string& path, const std::string& sWhat, size_t nLimit,
                       std::string& text, std::string& sError)
{
    // Never blocks (a FIFO) and never follows a final symlink: a file put in
    // its place is refused, not read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        sError = sWhat + " " + path + ": " +
                 (errno == ELOOP ? std::string("is a symbolic link; refusing it")
                                 : std::string(std::strerror(errno)));
        return false;
    }
    // Checked on the open descriptor, so the file read is the file checked.
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        sError = sWhat + " " + path + " is not a regular file; refusing it";
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        close(fd);
        sError = sWhat + " " + path + " belongs to user " + std::to_string(st.st_uid) +
                 ", not to the user running this (" + std::to_string(geteuid()) +
                 ") or root; refusing it";
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const char* sWho = (st.st_mode & S_IROTH) != 0   ? "is readable by others"
                           : (st.st_mode & S_IRGRP) != 0 ? "is readable by its group"
                                                         : "is open to its group or others";
        sError = sWhat + " " + path + " " + sWho + " (mode " + mode +
                 "); refusing it: make it private with chmod 600 " + path;
        return false;
    }
    text.clear();
    char buffer[4096];
    int err = 0;
    while (text.size() < nLimit) {
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, nLimit - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::memset(buffer, 0, sizeof buffer);
    close(fd);
    if (err != 0) {
        sError = sWhat + " " + path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

bool read_password_file(const std::string& path, std::string& sPassword, std::string& sError)
{
    std::string text;
    if (!read_private_file(path, "password file", 256, text, sError))
        return false;
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (!check_length(text, "password file " + path, sError))
        return false;
    sPassword = text;
    return true;
}

bool resolve_password(const std::string& sFile, bool& fHave, std::string& sPassword,
                      std::string& sError)
{
    fHave = false;
    if (!sFile.empty()) {
        if (!read_password_file(sFile, sPassword, sError))
            return false;
        fHave = true;
        return true;
    }
    const char* env = std::getenv(Env_Password);
    if (env == nullptr)
        return true;
    if (!check_length(env, Env_Password, sError))
        return false;
    sPassword = env;
    fHave = true;
    return true;
}
