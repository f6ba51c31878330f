// Writing one module and proving it took: the image is written, the module
// read back and the two compared byte for byte. Both forms of restore go
// through it; it prints nothing, its caller says what came of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "exchange/jobs.h"
#include "image/image.h"
#include "outcome.h"

// A private directory for the images sent and read back, removed with its
// files when the object goes. Its name carries the process's id, so that a
// later restore can remove the directory of one that was killed
// (remove_dead_scratch_dirs).
class CScratchDir
{
  public:
    CScratchDir();
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& error() const { return m_sError; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Removes one file of the directory (after a module is done).
    void remove(const std::string& name) const;

  private:
    std::string m_path;
    std::string m_sError;
};

// Removes the scratch directories (and their files) that restores of this
// user left in the temporary directory when killed: those whose process has
// ended. Returns the directories removed.
std::vector<std::string> remove_dead_scratch_dirs();

// Writes `bytes` to a new file only its owner can read. False with the
// reason when it cannot.
bool write_private_file(const std::string& path, const TBytes& bytes, std::string& sError);

// "0x00001F (31)"
std::string offset_text(uint64_t offset);

// The steps of a verified write, in order.
enum class ERestoreStep {
    Write,    // tarvex writing the image
    ReadBack, // tarvex reading the module back
    Compare,  // the bytes read back against those written
};

// "write", "read-back", "compare".
const char* restore_step_name(ERestoreStep step);

struct TModuleWrite {
    EOutcome outcome = EOutcome::Ok;
    ERestoreStep step = ERestoreStep::Write; // the step that failed (outcome not Ok)
    std::string sError;   // why, for a person: tarvex's reason, or the local failure
    bool fLocal = false;  // the read-back image could not be read here
    TImageDiff diff;      // step Compare: what differs
    size_t nReadBack = 0; // step Compare: bytes read back

    bool ok() const { return outcome == EOutcome::Ok; }
};

typedef std::function<void(ERestoreStep step, const TProgress& progress)> TStepProgressHook;

// Writes the image in `sSent` (whose bytes are `image`) into module
// `nModule`; with `fVerify`, reads the module back into `sReadBack` and
// compares. A module that gives back an invalid image, or other bytes,
// comes out as VerifyMismatch; a failed transfer as what tarvex ended with.
TModuleWrite write_and_verify(const TExchangeAccess& access, int nModule, const TBytes& image,
                              const std::string& sSent, const std::string& sReadBack, bool fVerify,
                              const TStepProgressHook& onProgress);
