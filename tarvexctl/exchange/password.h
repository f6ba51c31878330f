// Where the binary-mode password comes from: a file that only its owner can
// read (--password-file), or tarvexctl's own TARVEX_PASSWORD. It reaches
// tarvex only through the child's environment, never its command line.
#pragma once

#include <string>

// Length of every password the exchange takes.
const size_t Password_Length = 6;

// Reads a file that must be private (a password file, the users of
// tarvexctl serve), at most `nLimit` bytes of it. Refuses at once, with the
// reason in `sError` (which names the file as `sWhat`), a file that is
// missing, a symbolic link, not a regular file (a FIFO is not waited on),
// owned by another user than the one running this or root, or with any
// permission for its group or others.
bool read_private_file(const std::string& path, const std::string& sWhat, size_t nLimit,
                       std::string& text, std::string& sError);

// The environment variable systemd names a service's credentials
// directory with (LoadCredential=, LoadCredentialEncrypted=).
const char Env_CredentialsDirectory[] = "CREDENTIALS_DIRECTORY";

// True when a POSIX access ACL `acl` (the bytes of a file's
// system.posix_acl_access) lets nobody but its owner and user `uid` read
// the file: how systemd hands a service's user a credential that root
// owns, which shows in the file's mode as group bits (the ACL's mask).
// False, with what it grants whom in `sWhy`, otherwise.
bool acl_reads_only(const std::string& acl, unsigned uid, std::string& sWhy);

// Reads the password from the systemd credential `sName`: the first line
// of $CREDENTIALS_DIRECTORY/NAME, refused as a password file is, but for a
// mode whose group bits are the mask of an ACL that grants reading to this
// user alone (acl_reads_only). Refuses at once, with the reason in
// `sError`, a name that is empty or holds '/' or "..", and a credential
// when CREDENTIALS_DIRECTORY is not set.
bool read_password_credential(const std::string& sName, std::string& sPassword,
                              std::string& sError);

// Reads the password from the first line of `path`. Refuses at once, with
// the reason in `sError`, a file that is missing, a symbolic link, not a
// regular file (a FIFO is not waited on), owned by another user than the
// one running this or root, with any permission for its group or others,
// or whose first line is not six characters.
bool read_password_file(const std::string& path, std::string& sPassword, std::string& sError);

// A user's name and password for a server ("USER:PASSWORD", the first line)
// from the private file `sFile`, refused as a password file is; when
// `sFile` is empty, from the systemd credential `sCredential`, refused as
// a password credential is. Refuses, with the reason in `sError` (which
// never holds the password), a line without ':', an empty user or password,
// or control characters.
bool read_user_password(const std::string& sFile, const std::string& sCredential,
                        std::string& sUser, std::string& sPassword, std::string& sError);

// The password to use: from `sFile` when given, else from TARVEX_PASSWORD
// in the environment. `fHave` is false when neither gives one (tarvex then
// sends its built-in default). False, with the reason, when a given source
// is refused.
bool resolve_password(const std::string& sFile, bool& fHave, std::string& sPassword,
                      std::string& sError);
