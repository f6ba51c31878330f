#include "exchange/password.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The first line of `text`, without its line end.
std::string first_line(std::string text)
{
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// The POSIX ACL tags and the read permission, as the kernel stores them in
// system.posix_acl_access: a 4-byte version (2), then 8-byte entries of a
// 2-byte tag, a 2-byte permission and a 4-byte id, little-endian.
const unsigned nAclVersion = 2;
const unsigned nAclUserObj = 0x01, nAclUser = 0x02, nAclGroupObj = 0x04, nAclGroup = 0x08,
               nAclMask = 0x10, nAclOther = 0x20;
const unsigned nAclRead = 0x04;

unsigned little_endian(const std::string& bytes, size_t at, size_t n)
{
    unsigned value = 0;
    for (size_t i = n; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Reads a file as read_private_file does; `fAcl`: group bits are taken when
// they are the mask of an ACL that lets only this user read the file.
bool read_checked_file(const std::string& path, const std::string& sWhat, size_t nLimit, bool fAcl,
                       std::string& text, std::string& sError);

} // namespace

bool acl_reads_only(const std::string& acl, unsigned uid, std::string& sWhy)
{
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl, 0, 4) != nAclVersion) {
        sWhy = "an ACL of a form not known";
        return false;
    }
    for (size_t at = 4; at < acl.size(); at += 8) {
        unsigned nTag = little_endian(acl, at, 2);
        bool fRead = (little_endian(acl, at + 2, 2) & nAclRead) != 0;
        unsigned nId = little_endian(acl, at + 4, 4);
        if (!fRead || nTag == nAclUserObj || nTag == nAclMask || (nTag == nAclUser && nId == uid))
            continue;
        sWhy = nTag == nAclUser       ? "its ACL lets user " + std::to_string(nId) + " read it"
               : nTag == nAclGroup    ? "its ACL lets group " + std::to_string(nId) + " read it"
               : nTag == nAclGroupObj ? "its ACL lets its group read it"
               : nTag == nAclOther    ? "its ACL lets others read it"
                                      : "its ACL grants reading by an entry not known";
        return false;
    }
    return true;
}

bool read_private_file(const std::string& path, const std::string& sWhat, size_t nLimit,
                       std::string& text, std::string& sError)
{
    return read_checked_file(path, sWhat, nLimit, false, text, sError);
}

namespace {

bool read_checked_file(const std::string& path, const std::string& sWhat, size_t nLimit, bool fAcl,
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
    // A credential's group bits may be the mask of the ACL through which
    // systemd lets the service's user read it.
    std::string sAclWhy;
    if (fAcl && (st.st_mode & (S_IWGRP | S_IXGRP | S_IRWXO)) == 0 && (st.st_mode & S_IRGRP) != 0) {
        char acl[256];
        ssize_t nAcl = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
        if (nAcl > 0 &&
            acl_reads_only(std::string(acl, static_cast<size_t>(nAcl)), geteuid(), sAclWhy))
            st.st_mode &= ~static_cast<mode_t>(S_IRGRP);
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const char* sWho = (st.st_mode & S_IROTH) != 0   ? "is readable by others"
                           : (st.st_mode & S_IRGRP) != 0 ? "is readable by its group"
                                                         : "is open to its group or others";
        sError = sWhat + " " + path + " " + (sAclWhy.empty() ? sWho : sAclWhy) + " (mode " + mode +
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

} // namespace

bool read_password_file(const std::string& path, std::string& sPassword, std::string& sError)
{
    std::string text;
    if (!read_private_file(path, "password file", 256, text, sError))
        return false;
    text = first_line(text);
    if (!check_length(text, "password file " + path, sError))
        return false;
    sPassword = text;
    return true;
}

namespace {

// $CREDENTIALS_DIRECTORY/NAME for the credential `sName`. False with the
// reason for a name that is none or an unset directory.
bool credential_path(const std::string& sName, std::string& path, std::string& sError)
{
    // A name, not a path: the directory is the service's own.
    if (sName.empty() || sName == "." || sName.find('/') != std::string::npos ||
        sName.find("..") != std::string::npos) {
        sError = "credential \"" + sName + "\" is no credential's name (no '/', no '..')";
        return false;
    }
    const char* dir = std::getenv(Env_CredentialsDirectory);
    if (dir == nullptr || dir[0] == '\0') {
        sError = "credential " + sName + ": " + Env_CredentialsDirectory +
                 " is not set (a systemd unit's LoadCredential=" + sName + ":FILE sets it)";
        return false;
    }
    path = std::string(dir) + "/" + sName;
    return true;
}

} // namespace

bool read_password_credential(const std::string& sName, std::string& sPassword, std::string& sError)
{
    std::string path, text;
    if (!credential_path(sName, path, sError) ||
        !read_checked_file(path, "credential", 256, true, text, sError))
        return false;
    text = first_line(text);
    if (!check_length(text, "credential " + path, sError))
        return false;
    sPassword = text;
    return true;
}

bool read_user_password(const std::string& sFile, const std::string& sCredential,
                        std::string& sUser, std::string& sPassword, std::string& sError)
{
    std::string path = sFile, text;
    std::string sWhat = sFile.empty() ? "credential" : "credentials file";
    if (sFile.empty() && !credential_path(sCredential, path, sError))
        return false;
    if (!read_checked_file(path, sWhat, 1024, sFile.empty(), text, sError))
        return false;
    text = first_line(text);
    size_t colon = text.find(':');
    bool fControl = std::any_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || fControl) {
        std::fill(text.begin(), text.end(), '\0');
        sError = sWhat + " " + path + ": its first line is not USER:PASSWORD";
        return false;
    }
    sUser = text.substr(0, colon);
    sPassword = text.substr(colon + 1);
    std::fill(text.begin(), text.end(), '\0');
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
