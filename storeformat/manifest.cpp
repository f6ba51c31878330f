/*
 * Turns a run's manifest into JSON text and back, and loads it from a run directory. Reading goes
 * from read_manifest through read_manifest_text to manifest_from_json, which hands each entry of
 * "modules" to module_from_json; both take their fields through CFields, which puts its complaint
 * in the caller's sError. The first fault ends the reading, and the caller's manifest is replaced
 * only after the whole text has passed. Optional keys are left out by the writer and keep their
 * defaults in the reader, so the two must be changed together.
 */
#include "storeformat/manifest.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/file_io.h"
#include "storeformat/layout.h"
#include "storeformat/listing.h"

using nlohmann::json;

namespace {

// A manifest is a few kilobytes; a larger file is not one.
const size_t nMaxManifest = Store_MaxManifest;

struct TOutcomeName {
    EModuleOutcome outcome;
    const char* sName;
};

// Serves both directions. The texts stand in manifests already written, so changing one makes
// those manifests unreadable here; a new outcome needs an entry to be read back.
const TOutcomeName outcomeNames[] = {
    {EModuleOutcome::Ok, "ok"},
    {EModuleOutcome::NoReply, "no reply"},
    {EModuleOutcome::TransferFailed, "transfer failed"},
    {EModuleOutcome::ImageInvalid, "image invalid"},
    {EModuleOutcome::NotStored, "not stored"},
    {EModuleOutcome::NotListed, "not listed"},
};

// Typed access to a field of a JSON object; each returns false, naming the
// field in `sError`, when it is missing or of another type.
class CFields
{
  public:
    // Keeps references to the object and to the error text, so both must outlive it. `where` is
    // put before each message: "module entry 3: " gives 'module entry 3: no "type"', an empty one
    // gives 'no "type"'.
    CFields(const json& object, std::string where, std::string& sError)
        : m_object(object), m_where(std::move(where)), m_sError(sError)
    {
    }

    // With `fNullable` a JSON null is accepted and becomes the empty string, the reverse of how
    // manifest_to_json writes an empty time or listing error. The key must be present even then.
    bool text(const char* key, std::string& value, bool fNullable = false)
    {
        const json* p = find(key);
        if (p == nullptr)
            return false;
        if (fNullable && p->is_null()) {
            value.clear();
            return true;
        }
        if (!p->is_string())
            return fail(key, "a string");
        value = p->get<std::string>();
        return true;
    }

    bool number(const char* key, unsigned long nMax, unsigned long& value)
    {
        const json* p = find(key);
        if (p == nullptr)
            return false;
        // The parser gives the unsigned type only to whole numbers without a sign, so -1 and 5.0
        // are refused before the range is looked at. `nMax` itself is allowed.
        if (!p->is_number_unsigned() || p->get<unsigned long>() > nMax)
            return fail(key, "a number from 0 to " + std::to_string(nMax));
        value = p->get<unsigned long>();
        return true;
    }

    bool flag(const char* key, bool& value)
    {
        const json* p = find(key);
        if (p == nullptr)
            return false;
        if (!p->is_boolean())
            return fail(key, "true or false");
        value = p->get<bool>();
        return true;
    }

    // The pointer leads into the object and holds only while that object lives unchanged. Null
    // means the error text is already set, so a caller just returns false.
    const json* find(const char* key)
    {
        auto it = m_object.find(key);
        if (it == m_object.end()) {
            m_sError = m_where + "no \"" + key + "\"";
            return nullptr;
        }
        return &*it;
    }

    // Returns false in every case, so that a caller can set the message and leave in one
    // statement.
    bool fail(const char* key, const std::string& what)
    {
        m_sError = m_where + "\"" + key + "\" is not " + what;
        return false;
    }

  private:
    const json& m_object;
    std::string m_where;
    std::string& m_sError;
};

bool is_hex(const std::string& text, size_t nLength)
{
    return text.size() == nLength &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `nIndex` counts from 0 and serves only the messages. On failure `record` may be partly filled;
// manifest_from_json drops it then.
bool module_from_json(const json& item, size_t nIndex, TModuleRecord& record, std::string& sError)
{
    std::string where = "module entry " + std::to_string(nIndex) + ": ";
    if (!item.is_object()) {
        sError = where + "not an object";
        return false;
    }
    CFields fields(item, where, sError);
    unsigned long nModule = 0;
    unsigned long nAttempts = 0;
    std::string outcome;
    // The conditions run left to right and stop at the first failure, so the message names the
    // first bad field in this order.
    if (!fields.number("module", 254, nModule) || !fields.text("type", record.sType) ||
        !fields.text("version", record.sVersion) ||
        !fields.text("config_time", record.sConfigTime, true) ||
        !fields.text("status", record.sStatus) || !fields.text("outcome", outcome) ||
        !fields.number("attempts", 1000, nAttempts))
        return false;
    record.nModule = static_cast<int>(nModule);
    record.nAttempts = static_cast<int>(nAttempts);
    // Written by runs that had the codes; a code must be the type named.
    unsigned long nCode = 0;
    unsigned long nWord = 0;
    if (item.contains("type_code")) {
        if (!fields.number("type_code", 255, nCode))
            return false;
        if (listing_type_name(static_cast<BYTE>(nCode)) != record.sType)
            return fields.fail("type_code", "the code of type \"" + record.sType + "\"");
        record.nTypeCode = static_cast<int>(nCode);
    }
    if (item.contains("version_word")) {
        if (!fields.number("version_word", 65535, nWord))
            return false;
        // Version "1.02.03" is the word 10203, so a "version_word" of 10204 beside it is refused.
        // A version text of another form cannot have a word at all.
        WORD nListed = 0;
        if (!listing_version_word(record.sVersion, nListed) || nListed != nWord)
            return fields.fail("version_word", "the word of version \"" + record.sVersion + "\"");
        record.nVersionWord = static_cast<long>(nWord);
    }
    if (item.contains("restored") && !fields.flag("restored", record.fRestored))
        return false;
    // Written only when the previous image was found damaged.
    if (item.contains("previous_damaged") &&
        !fields.text("previous_damaged", record.sPreviousDamage))
        return false;
    if (!module_outcome_from_name(outcome, record.outcome))
        return fields.fail("outcome", "a known outcome");
    // A module that failed has a reason and no image: the image keys are neither required nor
    // looked at, and those members keep their defaults.
    if (record.outcome != EModuleOutcome::Ok)
        return fields.text("reason", record.sReason);
    unsigned long nSize = 0;
    unsigned long nSum = 0;
    // The size may be at most 0x80000, which is 524288 bytes, and the control sum must fit 16
    // bits. stored_image_damage later holds the image file against these values.
    if (!fields.text("file", record.sFile) || !fields.number("size", 0x80000, nSize) ||
        !fields.number("control_sum", 0xFFFF, nSum) || !fields.text("sha256", record.sSha256) ||
        !fields.flag("changed", record.fChanged) ||
        !fields.flag("carried_over", record.fCarriedOver))
        return false;
    record.nSize = nSize;
    record.nControlSum = static_cast<unsigned>(nSum);
    // The file name is joined to a run directory: it must be the module's own.
    if (record.sFile != module_file_name(record.nModule))
        return fields.fail("file", "\"" + module_file_name(record.nModule) + "\"");
    // Digests are compared as text later, so one spelling is insisted on: upper-case digits are
    // refused here.
    if (!is_hex(record.sSha256, 64))
        return fields.fail("sha256", "64 lower-case hex digits");
    return true;
}

} // namespace

const char* module_outcome_name(EModuleOutcome outcome)
{
    for (const TOutcomeName& entry : outcomeNames)
        if (entry.outcome == outcome)
            return entry.sName;
    // This text is not in the table, so module_outcome_from_name refuses it and a manifest holding
    // it would not be read back.
    return "unknown";
}

// The match is exact, case included; `outcome` is left alone when nothing matches.
bool module_outcome_from_name(const std::string& text, EModuleOutcome& outcome)
{
    for (const TOutcomeName& entry : outcomeNames) {
        if (text == entry.sName) {
            outcome = entry.outcome;
            return true;
        }
    }
    return false;
}

unsigned TManifest::count_ok() const
{
    unsigned n = 0;
    for (const TModuleRecord& m : modules)
        n += m.outcome == EModuleOutcome::Ok;
    return n;
}

// Counts each record that is not ok, a module absent from the listing included. With no modules it
// gives 0, and TManifest::whole() then rests on the listing error alone.
unsigned TManifest::count_failed() const
{
    return static_cast<unsigned>(modules.size()) - count_ok();
}

// The outcome is tested too, so a change flag left on a failed record does not count.
unsigned TManifest::count_changed() const
{
    unsigned n = 0;
    for (const TModuleRecord& m : modules)
        n += m.outcome == EModuleOutcome::Ok && m.fChanged;
    return n;
}

unsigned TManifest::count_carried_over() const
{
    unsigned n = 0;
    for (const TModuleRecord& m : modules)
        n += m.outcome == EModuleOutcome::Ok && m.fCarriedOver;
    return n;
}

std::string manifest_to_json(const TManifest& manifest)
{
    json modules = json::array();
    for (const TModuleRecord& m : manifest.modules) {
        // Both arms of the choice for "config_time" must be json values to share a type; the empty
        // text becomes null, which the reader turns back into empty.
        json item = {
            {"module", m.nModule},
            {"type", m.sType},
            {"version", m.sVersion},
            {"config_time", m.sConfigTime.empty() ? json(nullptr) : json(m.sConfigTime)},
            {"status", m.sStatus},
            {"outcome", module_outcome_name(m.outcome)},
            {"attempts", m.nAttempts},
        };
        // Negative means not recorded. The key is then left out, since the reader takes unsigned
        // numbers only and would refuse a -1.
        if (m.nTypeCode >= 0)
            item["type_code"] = m.nTypeCode;
        if (m.nVersionWord >= 0)
            item["version_word"] = m.nVersionWord;
        if (m.fRestored)
            item["restored"] = true;
        if (!m.sPreviousDamage.empty())
            item["previous_damaged"] = m.sPreviousDamage;
        // The same split as in module_from_json: image keys for an ok module, a reason for any
        // other. A key the reader requires must be written in the matching branch.
        if (m.outcome == EModuleOutcome::Ok) {
            item["file"] = m.sFile;
            item["size"] = m.nSize;
            item["control_sum"] = m.nControlSum;
            item["sha256"] = m.sSha256;
            item["changed"] = m.fChanged;
            item["carried_over"] = m.fCarriedOver;
        } else {
            item["reason"] = m.sReason;
        }
        modules.push_back(item);
    }
    json doc = {
        {"format", manifest.nFormat},
        {"exchange", manifest.sExchange},
        {"address", manifest.sAddress},
        {"run", manifest.sRun},
        {"started", manifest.sStarted},
        {"finished", manifest.sFinished},
        {"changed_only", manifest.fChangedOnly},
        {"listing_error",
         manifest.sListingError.empty() ? json(nullptr) : json(manifest.sListingError)},
        {"modules", modules},
    };
    // Invalid UTF-8 from a tarvex line is replaced rather than thrown on.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool manifest_from_json(const std::string& text, TManifest& manifest, std::string& sError)
{
    // Checked before parsing, so text past 1048576 bytes costs no parsing; read_manifest_text sets
    // the same limit on the file.
    if (text.size() > nMaxManifest) {
        sError = "larger than " + std::to_string(nMaxManifest) + " bytes";
        return false;
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 2, column 13:
        // syntax error ...": where it went wrong is what a person needs.
        std::string what = e.what();
        size_t at = what.find("line ");
        size_t end = at == std::string::npos ? at : what.find(':', at);
        sError = end != std::string::npos ? "not valid JSON at " + what.substr(at, end - at)
                                          : "not valid JSON";
        return false;
    }
    if (!doc.is_object()) {
        sError = "not a JSON object";
        return false;
    }
    // Filled aside, so that a failure further down leaves the caller's manifest as it was.
    TManifest result;
    CFields fields(doc, "", sError);
    unsigned long nFormat = 0;
    if (!fields.number("format", 1000, nFormat))
        return false;
    // Tested before the other fields, so that a manifest of another format is reported as such and
    // not as one with missing fields. `result` already holds this format number as its default.
    if (nFormat != Manifest_Format) {
        sError = "format " + std::to_string(nFormat) + ", this program reads format " +
                 std::to_string(Manifest_Format);
        return false;
    }
    if (!fields.text("exchange", result.sExchange) || !fields.text("address", result.sAddress) ||
        !fields.text("run", result.sRun) || !fields.text("started", result.sStarted) ||
        !fields.text("finished", result.sFinished) ||
        !fields.flag("changed_only", result.fChangedOnly) ||
        !fields.text("listing_error", result.sListingError, true))
        return false;
    // CFields has no accessor for arrays, so the lookup and the type check are made by hand with
    // its find and fail.
    const json* modules = fields.find("modules");
    if (modules == nullptr)
        return false;
    if (!modules->is_array())
        return fields.fail("modules", "an array");
    // Module numbers met so far; insert reports false for one already there. Entries 5, 7, 5 fail
    // at entry 2, counted from 0. Records keep the order of the array.
    std::set<int> seen;
    for (size_t i = 0; i < modules->size(); ++i) {
        TModuleRecord record;
        if (!module_from_json((*modules)[i], i, record, sError))
            return false;
        // Which record would count is anyone's guess.
        if (!seen.insert(record.nModule).second) {
            sError = "module entry " + std::to_string(i) + ": module " +
                     std::to_string(record.nModule) + " is given twice";
            return false;
        }
        result.modules.push_back(record);
    }
    manifest = std::move(result);
    return true;
}

bool read_manifest(const std::string& sRunDir, TManifest& manifest, std::string& sError)
{
    std::string content;
    return read_manifest_text(sRunDir, content, manifest, sError);
}

// `content` holds the text even when it was read but refused as a manifest; `manifest` changes
// only on success.
bool read_manifest_text(const std::string& sRunDir, std::string& content, TManifest& manifest,
                        std::string& sError)
{
    std::string path = sRunDir + "/" + Store_Manifest;
    if (!read_file_bounded(path, nMaxManifest, TReadRules(), content, sError)) {
        // A file that is not there gets the plain word "missing"; other failures keep the reader's
        // reason. Either way the path comes first.
        sError = path + ": " + (errno == ENOENT ? std::string("missing") : sError);
        return false;
    }
    if (!manifest_from_json(content, manifest, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    return true;
}
