// Files read and written with their sharp edges dealt with once: a read
// that is bounded, never waits on a FIFO and, where asked, refuses a link or
// a file others can read; a write that goes aside under a name of its own,
// is flushed and appears by rename; and the system's reason for a failure.
// Shared by every program; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// "WHAT: the system's reason" for the errno of the call that just failed.
std::string errno_text(const std::string& sWhat);

// What a read accepts. The defaults suit a file of the program's own (a
// manifest, an image): a regular file, opened without waiting.
struct TReadRules {
    bool fNoFollow = false;   // refuse a final symbolic link (errno ELOOP)
    bool fRegularOnly = true; // refuse a directory, a FIFO, a device
    bool fNonBlock = true;    // open without waiting (a FIFO a reader would hang on)
    // A file holding a secret: owned by this user or root, and no access for
    // its group or others.
    bool fPrivate = false;
};

// Reads the whole file `path`, at most `nMax` bytes, into `content`. False
// with the reason alone ("No such file or directory", "more than N bytes",
// "not a regular file") when it cannot be read or breaks `rules`; the
// caller names the file. Whatever was read is what was checked: the checks
// are made on the open descriptor.
bool read_file_bounded(const std::string& path, size_t nMax, const TReadRules& rules,
                       std::string& content, std::string& sError);
bool read_file_bounded(const std::string& path, size_t nMax, const TReadRules& rules,
                       std::vector<uint8_t>& content, std::string& sError);

// Flushes the file or directory `path` to disk; false when it cannot.
bool sync_path(const std::string& path);

// Writes `text` into a new file `path` (none may be there: a link planted
// at a guessable name is never written through), flushed. False with the
// reason when it cannot; a file it began is removed.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode,
                    std::string& sError);

// Replaces `path` by a file holding `text`: written aside as
// "PATH.tmp-PID-N-HEX" (a name of its own, so that another host sharing
// the pid, or a link planted there, is never written through), flushed,
// renamed over `path`, and the directory flushed. A crash leaves the old
// file or the new one whole. False with the reason when it cannot.
bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string& sError);
// The prefix of the names replace_file writes aside for `path`.
std::string aside_prefix(const std::string& path);
