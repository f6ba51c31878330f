// The records CStore keeps beside an exchange's runs: the modules retired,
// those a restore wrote, the stored images found damaged, what the last
// verify found, and the runs a mirror's retention removed. Each is replaced
// by rename, flushed.
#include <cerrno>
#include <unistd.h>

#include "base/file_io.h"
#include "store/store.h"
#include "storeformat/layout.h"
#include "storeformat/records.h"

namespace {

// The record of modules retired by hand, and that of modules a restore
// wrote since a backup last read them: one "MODULE UTC-STAMP" a line.
std::string retired_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Retired;
}
std::string restored_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Restored;
}

// Reads the record at `path` into `text`; a missing one is empty. False
// with the reason when it is there but cannot be read.
bool read_record(const std::string& path, std::string& text, std::string& sError)
{
    // A record is a few lines per module; a file far larger is none.
    const size_t nMaxRecord = 1 << 20;
    if (read_file_bounded(path, nMaxRecord, TReadRules(), text, sError))
        return true;
    if (errno == ENOENT) {
        text.clear();
        sError.clear();
        return true;
    }
    sError = "cannot read " + path + ": " + sError;
    return false;
}

// The record of the last verification, JSON.
std::string verified_path(const std::string& sExchangeDir)
{
    return sExchangeDir + "/" + Store_Verified;
}

// Reads the record at `path` into `value` by `parse`; a missing one is
// empty. False with the reason when it cannot be read or a line is not
// what `parse` takes.
template <typename T>
bool read_parsed(const std::string& path, bool (*parse)(const std::string&, T&, std::string&),
                 T& value, std::string& sError)
{
    std::string text;
    value = T();
    if (!read_record(path, text, sError))
        return false;
    if (parse(text, value, sError))
        return true;
    sError = path + ":" + sError;
    return false;
}

// Reads a record of "MODULE UTC-STAMP" lines.
bool read_stamps(const std::string& path, std::map<int, std::string>& stamps, std::string& sError)
{
    return read_parsed(path, stamps_from_text, stamps, sError);
}

// Replaces the record at `path` by rename, flushed: a crash leaves the old
// record or the new one whole. False with the reason.
bool write_stamps(const std::string& path, const std::map<int, std::string>& stamps,
                  std::string& sError)
{
    return replace_file(path, stamps_to_text(stamps), 0666, sError);
}

} // namespace

bool CStore::read_retired(const std::string& sName, std::map<int, std::string>& retired,
                          std::string& sError) const
{
    return read_stamps(retired_path(dir(sName)), retired, sError);
}

bool CStore::set_retired(const std::string& sName, int nModule, const std::string& sWhen,
                         std::string& sError) const
{
    std::map<int, std::string> retired;
    if (!read_retired(sName, retired, sError))
        return false;
    if (sWhen.empty())
        retired.erase(nModule);
    else
        retired[nModule] = sWhen;
    return write_stamps(retired_path(dir(sName)), retired, sError);
}

bool CStore::replace_retired(const std::string& sName, const std::map<int, std::string>& retired,
                             std::string& sError) const
{
    return write_stamps(retired_path(dir(sName)), retired, sError);
}

bool CStore::replace_restored(const std::string& sName, const std::map<int, std::string>& restored,
                              std::string& sError) const
{
    return write_stamps(restored_path(dir(sName)), restored, sError);
}

bool CStore::read_verified(const std::string& sName, TVerifiedRecord& record, bool& fFound,
                           std::string& sError) const
{
    fFound = false;
    std::string path = verified_path(dir(sName));
    std::string text;
    if (!read_record(path, text, sError))
        return false;
    if (text.empty())
        return true;
    if (!verified_from_json(text, record, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    fFound = true;
    return true;
}

bool CStore::read_damage_marks(const std::string& sName, TDamageMarks& marks,
                               std::string& sError) const
{
    return read_parsed(dir(sName) + "/" + Store_Damaged, damage_marks_from_text, marks, sError);
}

bool CStore::mark_damaged(const std::string& sName, const TDamageMarks& found,
                          std::string& sError) const
{
    TDamageMarks marks;
    // An unreadable record is replaced: the marks it held are found again
    // by the next check that looks.
    std::string sIgnored;
    read_damage_marks(sName, marks, sIgnored);
    bool fNew = false;
    for (const auto& f : found)
        fNew = marks.emplace(f.first, f.second).second || fNew;
    if (!fNew)
        return true;
    return replace_file(dir(sName) + "/" + Store_Damaged, damage_marks_to_text(marks), 0666,
                        sError);
}

bool CStore::read_restored(const std::string& sName, std::map<int, std::string>& restored,
                           std::string& sError) const
{
    return read_stamps(restored_path(dir(sName)), restored, sError);
}

bool CStore::mark_restored(const std::string& sName, const std::vector<int>& modules,
                           const std::string& sWhen, std::string& sError) const
{
    std::map<int, std::string> restored;
    if (!read_restored(sName, restored, sError))
        return false;
    for (int nModule : modules)
        restored[nModule] = sWhen;
    return write_stamps(restored_path(dir(sName)), restored, sError);
}

bool CStore::clear_restored(const std::string& sName, const std::map<int, std::string>& done,
                            std::string& sError) const
{
    std::map<int, std::string> restored;
    if (!read_restored(sName, restored, sError))
        return false;
    bool fChange = false;
    for (const auto& d : done) {
        auto found = restored.find(d.first);
        // A mark made since the backup read them stays for the next one.
        if (found != restored.end() && found->second == d.second) {
            restored.erase(found);
            fChange = true;
        }
    }
    if (!fChange)
        return true;
    std::string sDir = dir(sName);
    if (restored.empty()) {
        if (unlink(restored_path(sDir).c_str()) != 0 && errno != ENOENT) {
            sError = errno_text("cannot remove " + restored_path(sDir));
            return false;
        }
        sync_path(sDir);
        return true;
    }
    return write_stamps(restored_path(sDir), restored, sError);
}

bool CStore::record_verified(const std::string& sName, const TVerifiedRecord& record,
                             std::string& sError) const
{
    return replace_file(verified_path(dir(sName)), verified_to_json(record), 0666, sError);
}

bool CStore::read_pruned(const std::string& sName, std::set<std::string>& runs,
                         std::string& sError) const
{
    return read_parsed(dir(sName) + "/" + Store_Pruned, run_names_from_text, runs, sError);
}

bool CStore::replace_pruned(const std::string& sName, const std::set<std::string>& runs,
                            std::string& sError) const
{
    return replace_file(dir(sName) + "/" + Store_Pruned, run_names_to_text(runs), 0666, sError);
}
