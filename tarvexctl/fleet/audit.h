// The audit trail of changes made to live modules: one record per module
// written (or whose write failed), with who did it, sent to syslog(3) under
// the ident "tarvexctl" in the facility LOG_AUTHPRIV, where a system keeps
// the record of what its users did with their privileges.
#pragma once

#include <functional>
#include <string>

struct TAuditRecord {
    std::string sExchange;
    std::string sAddress; // "host:port"
    int nModule = 0;
    std::string sRun;
    std::string sSha256;  // of the image written
    std::string sOutcome; // "written and verified", "failed at write: ..."
    bool fFailed = false;
    std::string sUser;     // who ran tarvexctl
    std::string sSudoUser; // who ran it through sudo, when SUDO_USER is set
};

// The record as one line of key=value fields; a value with a blank, a
// quote, a backslash or an equals sign is quoted, and no control byte
// comes through (as \xHH), so a record is one line that cannot be forged.
std::string audit_text(const TAuditRecord& record);

// The user running this program (its login name, or "uid N"), and the
// SUDO_USER of the environment, if any.
void audit_user(std::string& sUser, std::string& sSudoUser);

// Where records go: syslog, or (for rehearsals and tests) a file, appended.
typedef std::function<void(const TAuditRecord&)> TAuditSink;
TAuditSink syslog_audit();
TAuditSink file_audit(const std::string& path);
