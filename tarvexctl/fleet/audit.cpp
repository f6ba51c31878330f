#include "fleet/audit.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "base/descriptor.h"

namespace {

std::string field(const char* sKey, const std::string& value)
{
    bool fQuote = value.empty();
    std::string text;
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
    std::string text = "restore" + field("exchange", r.sExchange) + field("address", r.sAddress) +
                       field("module", std::to_string(r.nModule)) + field("run", r.sRun) +
                       field("sha256", r.sSha256) + field("outcome", r.sOutcome) +
                       field("user", r.sUser);
    if (!r.sSudoUser.empty())
        text += field("sudo_user", r.sSudoUser);
    return text;
}

void audit_user(std::string& sUser, std::string& sSudoUser)
{
    uid_t uid = getuid();
    const passwd* pw = getpwuid(uid);
    sUser = pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
    const char* sudo = std::getenv("SUDO_USER");
    sSudoUser = sudo != nullptr ? sudo : "";
}

TAuditSink syslog_audit()
{
    return [](const TAuditRecord& r) {
        openlog("tarvexctl", LOG_PID, LOG_AUTHPRIV);
        syslog(r.fFailed ? LOG_ERR : LOG_NOTICE, "%s", audit_text(r).c_str());
        closelog();
    };
}

TAuditSink file_audit(const std::string& path)
{
    return [path](const TAuditRecord& r) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        std::string line = audit_text(r) + "\n";
        write_all(fd, line.data(), line.size());
        close(fd);
    };
}
