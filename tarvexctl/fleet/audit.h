// The audit trail of changes made to live modules: a record before each
// write begins (what is written, from which run, by whom) and one after it
// ends (what became of it, "interrupted" included), so that a restore
// killed at any point leaves the trail saying that a write began. Records
// go to the system's log socket under the ident "tarvexctl" in the facility
// LOG_AUTHPRIV, where a system keeps the record of what its users did with
// their privileges, or to a file; a record that cannot be delivered is
// said, so that no write goes unrecorded.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

struct TAuditRecord {
    std::string sEvent; // "begin" (before the write) or "end" (after it)
    std::string sExchange;
    std::string sAddress; // "host:port"
    bool fTwin = false;   // a rehearsal: sAddress is a twin, not the exchange itself
    int nModule = 0;
    std::string sRun;
    std::string sSha256; // of the image written
    unsigned long nSize = 0;
    std::string sOutcome; // end: "written and verified", "failed at write: ..."
    bool fFailed = false;
    std::string sUser;     // who ran tarvexctl
    std::string sSudoUser; // who ran it through sudo
};

// The record as one line of key=value fields; a value with a blank, a
// quote, a backslash or '=' is quoted, and no control character of a value
// comes through (as \xHH), so a record is one line that cannot be forged.
std::string audit_text(const TAuditRecord& record);

// The user running this program (its login name, or "uid N"), and who ran
// it through sudo (sudo_user_of).
void audit_user(std::string& sUser, std::string& sSudoUser);
// SUDO_USER (`sudoUser`, null when unset) counts only for a process whose
// real and effective user is root and whose parent is sudo
// (`sParentName`, the parent's command name), as sudo runs a command:
// anyone can set the variable, and a record would then blame another
// person.
std::string sudo_user_of(uid_t uid, uid_t euid, const char* sudoUser,
                         const std::string& sParentName);

// Where records go. A sink returns false, with the reason, when a record
// could not be delivered.
typedef std::function<bool(const TAuditRecord&, std::string& sError)> TAuditSink;

// The system's log socket.
const char Audit_SyslogSocket[] = "/dev/log";

// Records sent to the log socket `sSocket` (a datagram or a stream socket).
// False, with the reason, when nothing listens there now: a host without a
// syslog daemon (a container) would lose every record.
bool syslog_audit(const std::string& sSocket, TAuditSink& sink, std::string& sError);
// Records appended to `sPath` (made, private, when missing), each flushed
// to disk before the write it announces begins. False, with the reason,
// when the file cannot be opened for appending.
bool file_audit(const std::string& sPath, TAuditSink& sink, std::string& sError);
