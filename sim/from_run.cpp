#include "from_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "json_reader.h"
#include "sha256.h"

namespace {

const char sLatest[] = "latest";
const unsigned long nManifestFormat = 1;

// `nDigits` decimal digits of `text` at `pos`, which moves past them; false
// when they are not all there.
bool take_digits(const std::string& text, size_t& pos, size_t nDigits, int& value)
{
    if (pos + nDigits > text.size())
        return false;
    int n = 0;
    for (size_t i = 0; i < nDigits; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    pos += nDigits;
    value = n;
    return true;
}

bool take_char(const std::string& text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool is_date(int year, int month, int day)
{
    static const int nMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    return day <= nMonthDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
}

// A field of a module entry: `where` names the entry in every reason.
class CEntryFields
{
  public:
    CEntryFields(const TJsonValue& object, std::string where, std::string& sError)
        : m_object(object), m_where(std::move(where)), m_sError(sError)
    {
    }

    const TJsonValue* find(const char* key)
    {
        const TJsonValue* p = m_object.member(key);
        if (p == nullptr)
            m_sError = m_where + "no \"" + key + "\"";
        return p;
    }

    // A string, or (when `fNullable`) null, which gives "".
    bool text(const char* key, std::string& value, bool fNullable = false)
    {
        const TJsonValue* p = find(key);
        if (p == nullptr)
            return false;
        if (fNullable && p->kind == TJsonValue::Null) {
            value.clear();
            return true;
        }
        if (p->kind != TJsonValue::String)
            return fail(key, fNullable ? "a string or null" : "a string");
        value = p->sText;
        return true;
    }

    bool number(const char* key, unsigned long nMax, unsigned long& value)
    {
        const TJsonValue* p = find(key);
        if (p == nullptr)
            return false;
        if (!json_unsigned(*p, nMax, value))
            return fail(key, "a whole number from 0 to " + std::to_string(nMax));
        return true;
    }

    bool fail(const char* key, const std::string& what)
    {
        m_sError = m_where + "\"" + key + "\" is not " + what;
        return false;
    }

  private:
    const TJsonValue& m_object;
    std::string m_where;
    std::string& m_sError;
};

struct TTypeName {
    const char* sName;
    BYTE nType;
};

// The names tarvex lists; a type it does not know is listed as "???".
const TTypeName typeNames[] = {
    {"???", 0}, {"KRT", 1}, {"RQ-1", 2}, {"RQ-2", 3}, {"DGLN", 4}, {"T906", 5},
};

bool type_of_name(const std::string& name, BYTE& nType)
{
    for (const TTypeName& entry : typeNames) {
        if (name == entry.sName) {
            nType = entry.nType;
            return true;
        }
    }
    return false;
}

// "1.02.03" as tarvex lists a version word: 10203.
bool version_of_text(const std::string& text, WORD& nVersion)
{
    size_t pos = 0;
    int nMajor = 0, nMinor = 0, nPatch = 0;
    if (!take_digits(text, pos, 1, nMajor) || !take_char(text, pos, '.') ||
        !take_digits(text, pos, 2, nMinor) || !take_char(text, pos, '.') ||
        !take_digits(text, pos, 2, nPatch) || pos != text.size())
        return false;
    long n = nMajor * 10000L + nMinor * 100L + nPatch;
    if (n > 0xFFFF)
        return false;
    nVersion = static_cast<WORD>(n);
    return true;
}

// A clock field as tarvex lists it: two digits, or three above 99; at most 255.
bool take_clock_field(const std::string& text, size_t& pos, BYTE& field)
{
    int n = 0;
    if (!take_digits(text, pos, 2, n))
        return false;
    int nThird = 0;
    if (take_digits(text, pos, 1, nThird)) {
        n = n * 10 + nThird;
        if (n < 100 || n > 255)
            return false;
    }
    field = static_cast<BYTE>(n);
    return true;
}

// "2009-03-14T15:26:53" as the backup records a listed time stamp. The
// fields are what the module sent, which need not make a date; the weekday
// is computed when they do.
bool clock_of_text(const std::string& text, TClock& clock)
{
    size_t pos = 0;
    int nYear = 0;
    TClock c = {};
    if (!take_digits(text, pos, 4, nYear) || nYear < 2000 || nYear > 2255 ||
        !take_char(text, pos, '-') || !take_clock_field(text, pos, c.Month) ||
        !take_char(text, pos, '-') || !take_clock_field(text, pos, c.Date) ||
        !take_char(text, pos, 'T') || !take_clock_field(text, pos, c.Hours) ||
        !take_char(text, pos, ':') || !take_clock_field(text, pos, c.Minutes) ||
        !take_char(text, pos, ':') || !take_clock_field(text, pos, c.Seconds) || pos != text.size())
        return false;
    c.Year = static_cast<BYTE>(nYear - 2000);
    TClock strict;
    if (parse_clock(text, strict))
        c.Day = strict.Day;
    clock = c;
    return true;
}

// The image file of module `nNum` in a run.
std::string image_file_name(int nNum)
{
    char name[32];
    std::snprintf(name, sizeof name, "module-%02d.bin", nNum);
    return name;
}

bool module_from_json(const TJsonValue& item, size_t nIndex, TRunModule& module,
                      std::string& sError)
{
    std::string where = "module entry " + std::to_string(nIndex) + ": ";
    if (item.kind != TJsonValue::Object) {
        sError = where + "not an object";
        return false;
    }
    CEntryFields fields(item, where, sError);
    unsigned long nNum = 0;
    std::string sType, sVersion, sTime, sStatus;
    if (!fields.number("module", 254, nNum) || !fields.text("type", sType) ||
        !fields.text("version", sVersion) || !fields.text("config_time", sTime, true) ||
        !fields.text("status", sStatus) || !fields.text("outcome", module.sOutcome))
        return false;
    module.nNum = static_cast<int>(nNum);
    // A module that did not answer the listing has none of its fields.
    module.fListed = !(sType.empty() && sVersion.empty() && sTime.empty() && sStatus.empty());
    if (module.fListed) {
        if (!type_of_name(sType, module.nType))
            return fields.fail("type",
                               "a module type tarvex lists (KRT, RQ-1, RQ-2, DGLN, T906, \"???\")");
        if (!version_of_text(sVersion, module.nVersion))
            return fields.fail("version", "a version as tarvex lists it (such as 1.02.03)");
        if (!sTime.empty() && !clock_of_text(sTime, module.time))
            return fields.fail("config_time", "a time stamp as tarvex lists it, or null");
        if (sStatus != "OK" && sStatus != "IGN")
            return fields.fail("status", "\"OK\" or \"IGN\"");
        module.nStatus = sStatus == "OK" ? 0 : 1;
    }
    if (module.sOutcome.empty())
        return fields.fail("outcome", "a non-empty string");
    if (!module.ok())
        return true;
    unsigned long nSize = 0;
    unsigned long nSum = 0;
    if (!fields.text("file", module.sFile) || !fields.number("size", Cfg_MaxImageSize, nSize) ||
        !fields.number("control_sum", 0xFFFF, nSum) || !fields.text("sha256", module.sSha256))
        return false;
    module.nSize = nSize;
    module.nControlSum = static_cast<unsigned>(nSum);
    // The name is joined to the run's directory: it must be the module's own.
    if (module.sFile != image_file_name(module.nNum))
        return fields.fail("file", "\"" + image_file_name(module.nNum) + "\"");
    if (module.sSha256.size() != 64 ||
        module.sSha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fields.fail("sha256", "64 lower-case hex digits");
    return true;
}

bool read_run_manifest(const std::string& sRunDir, TRunManifest& manifest, std::string& sError)
{
    std::string path = sRunDir + "/manifest.json";
    std::string text;
    if (!read_bounded_file(path, Json_MaxText, text, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    if (!run_manifest_from_json(text, manifest, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    return true;
}

std::string hex4(unsigned n)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", n & 0xFFFF);
    return text;
}

// The stored image of `module` in `sRunDir`, checked against its manifest
// entry: size, a valid image of exactly that size, control sum, SHA-256.
bool load_stored_image(const std::string& sRunDir, const TRunModule& module,
                       std::shared_ptr<const TBytes>& image, std::string& sError)
{
    std::string path = sRunDir + "/" + module.sFile;
    if (module.nSize > Sim_MaxImageSize) {
        sError = path + ": the manifest gives " + std::to_string(module.nSize) +
                 " bytes, more than a module holds (" + std::to_string(Sim_MaxImageSize) + ")";
        return false;
    }
    std::string content;
    if (!read_bounded_file(path, Sim_MaxImageSize, content, sError)) {
        sError = path + ": " + sError;
        return false;
    }
    if (content.size() != module.nSize) {
        sError = path + ": " + std::to_string(content.size()) + " bytes, the manifest says " +
                 std::to_string(module.nSize);
        return false;
    }
    TBytes bytes(content.begin(), content.end());
    std::string sFault = image_fault(bytes.data(), static_cast<DWORD>(bytes.size()));
    if (sFault.empty() && get_dword_le(bytes.data()) != bytes.size())
        sFault = "its size field says " + std::to_string(get_dword_le(bytes.data())) +
                 ", the file holds " + std::to_string(bytes.size()) + " bytes";
    if (!sFault.empty()) {
        sError = path + ": not a valid image: " + sFault;
        return false;
    }
    unsigned nSum = get_word_le(&bytes[39]);
    if (nSum != module.nControlSum) {
        sError = path + ": control sum " + hex4(nSum) + ", the manifest says " +
                 hex4(module.nControlSum);
        return false;
    }
    if (sha256_text(bytes.data(), bytes.size()) != module.sSha256) {
        sError = path + ": its SHA-256 is not the manifest's (the file has changed since)";
        return false;
    }
    image = std::make_shared<const TBytes>(std::move(bytes));
    return true;
}

// The runs of an exchange directory, oldest first: the directories with a
// run's name (dot-directories, "latest" and anything else are not runs).
bool exchange_runs(const std::string& sDir, std::vector<std::string>& runs, std::string& sError)
{
    runs.clear();
    DIR* pDir = opendir(sDir.c_str());
    if (pDir == nullptr) {
        sError = sDir + (errno == ENOENT ? ": no such exchange in the store"
                                         : ": " + std::string(std::strerror(errno)));
        return false;
    }
    errno = 0;
    while (dirent* pEntry = readdir(pDir)) {
        std::string name = pEntry->d_name;
        TRunName run;
        struct stat info;
        if (name[0] == '.' || name == sLatest || !parse_run_name(name, run))
            continue;
        if (lstat((sDir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            runs.push_back(name);
    }
    int nErrno = errno;
    closedir(pDir);
    if (nErrno != 0) {
        sError = sDir + ": " + std::strerror(nErrno);
        return false;
    }
    std::sort(runs.begin(), runs.end(), run_earlier);
    return true;
}

// What the runs of an exchange are, for a message: "no run" or "runs A to B".
std::string runs_summary(const std::vector<std::string>& runs)
{
    if (runs.empty())
        return "it holds no run";
    if (runs.size() == 1)
        return "its one run is " + runs.front();
    return "its runs go from " + runs.front() + " to " + runs.back();
}

// The run "latest" names; false, with the reason, when it is missing or
// names no run.
bool latest_of(const std::string& sDir, const std::vector<std::string>& runs, std::string& sRun,
               std::string& sError)
{
    std::string link = sDir + "/" + sLatest;
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) {
        sError = link + (errno == ENOENT ? ": missing" : ": " + std::string(std::strerror(errno))) +
                 " (" + runs_summary(runs) + ": name one as " + sDir + "/RUN)";
        return false;
    }
    std::string name(target, static_cast<size_t>(n));
    if (std::find(runs.begin(), runs.end(), name) == runs.end()) {
        sError = link + " names " + name + ", which is not a run of " + sDir + " (" +
                 runs_summary(runs) + ")";
        return false;
    }
    sRun = name;
    return true;
}

// Lazily read manifests of an exchange's runs.
class CRunManifests
{
  public:
    explicit CRunManifests(std::string sDir) : m_dir(std::move(sDir)) {}

    const TRunManifest* get(const std::string& sRun, std::string& sError)
    {
        auto it = m_manifests.find(sRun);
        if (it != m_manifests.end())
            return &it->second;
        TRunManifest manifest;
        if (!read_run_manifest(m_dir + "/" + sRun, manifest, sError))
            return nullptr;
        return &m_manifests.emplace(sRun, std::move(manifest)).first->second;
    }

  private:
    std::string m_dir;
    std::map<std::string, TRunManifest> m_manifests;
};

const TRunModule* find_module(const TRunManifest& manifest, int nNum)
{
    for (const TRunModule& module : manifest.modules)
        if (module.nNum == nNum)
            return &module;
    return nullptr;
}

void set_listing(TModuleSetup& setup, const TRunModule& module)
{
    setup.nType = module.nType;
    setup.nVersion = module.nVersion;
    setup.time = module.time;
    setup.fStatus = true;
    setup.nStatus = module.nStatus;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

bool read_bounded_file(const std::string& path, size_t nMax, std::string& content,
                       std::string& sError)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sError = errno == ENOENT ? "missing" : std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        sError = "not a regular file";
        close(fd);
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sError = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > nMax) {
            sError = "more than " + std::to_string(nMax) + " bytes";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool parse_run_name(const std::string& name, TRunName& run)
{
    size_t pos = 0;
    int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    bool fBasic = name.size() > 4 && name[4] != '-';
    char cDate = fBasic ? '\0' : '-';
    char cTime = fBasic ? '\0' : ':';
    auto sep = [&](char c) { return c == '\0' || take_char(name, pos, c); };
    if (!take_digits(name, pos, 4, nYear) || !sep(cDate) || !take_digits(name, pos, 2, nMonth) ||
        !sep(cDate) || !take_digits(name, pos, 2, nDay) || !take_char(name, pos, 'T') ||
        !take_digits(name, pos, 2, nHour) || !sep(cTime) || !take_digits(name, pos, 2, nMinute) ||
        !sep(cTime) || !take_digits(name, pos, 2, nSecond) || !take_char(name, pos, 'Z'))
        return false;
    if (nYear < 1970 || !is_date(nYear, nMonth, nDay) || nHour > 23 || nMinute > 59 || nSecond > 59)
        return false;
    long nCount = 1;
    if (pos < name.size()) {
        std::string tail = name.substr(pos);
        if (tail.size() < 2 || tail.size() > 5 || tail[0] != '.' || tail[1] == '0' ||
            tail.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
        nCount = std::strtol(tail.c_str() + 1, nullptr, 10);
        if (nCount < 2)
            return false;
    }
    run.nStamp =
        ((((nYear * 100LL + nMonth) * 100 + nDay) * 100 + nHour) * 100 + nMinute) * 100 + nSecond;
    run.nCount = nCount;
    run.fBasic = fBasic;
    return true;
}

bool run_earlier(const std::string& a, const std::string& b)
{
    TRunName ra;
    TRunName rb;
    if (!parse_run_name(a, ra) || !parse_run_name(b, rb))
        return a < b;
    if (ra.nStamp != rb.nStamp)
        return ra.nStamp < rb.nStamp;
    if (ra.nCount != rb.nCount)
        return ra.nCount < rb.nCount;
    return !ra.fBasic && rb.fBasic;
}

bool run_manifest_from_json(const std::string& text, TRunManifest& manifest, std::string& sError)
{
    TJsonValue doc;
    if (!parse_json(text, doc, sError))
        return false;
    if (doc.kind != TJsonValue::Object) {
        sError = "not a JSON object";
        return false;
    }
    TRunManifest result;
    CEntryFields fields(doc, "", sError);
    unsigned long nFormat = 0;
    if (!fields.number("format", 1000, nFormat))
        return false;
    if (nFormat != nManifestFormat) {
        sError = "format " + std::to_string(nFormat) + ", kelmosim reads format " +
                 std::to_string(nManifestFormat);
        return false;
    }
    if (!fields.text("listing_error", result.sListingError, true))
        return false;
    const TJsonValue* modules = fields.find("modules");
    if (modules == nullptr)
        return false;
    if (modules->kind != TJsonValue::Array)
        return fields.fail("modules", "an array");
    for (size_t i = 0; i < modules->items.size(); ++i) {
        TRunModule module;
        if (!module_from_json(modules->items[i], i, module, sError))
            return false;
        if (find_module(result, module.nNum) != nullptr) {
            sError = "module entry " + std::to_string(i) + ": module " +
                     std::to_string(module.nNum) + " is given twice";
            return false;
        }
        result.modules.push_back(module);
    }
    manifest = std::move(result);
    return true;
}

bool parse_run_place(const std::string& text, TRunPlace& place, std::string& sError)
{
    std::string path = text;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == "/") {
        sError = "--from-run wants DIR/NAME or DIR/NAME/RUN";
        return false;
    }
    TRunPlace result;
    size_t nSlash = path.rfind('/');
    std::string last = nSlash == std::string::npos ? path : path.substr(nSlash + 1);
    TRunName run;
    if (last == sLatest || parse_run_name(last, run)) {
        if (nSlash == std::string::npos || nSlash == 0) {
            sError = "--from-run " + text + ": the exchange's directory is missing before " + last;
            return false;
        }
        result.sRun = last == sLatest ? std::string() : last;
        path.resize(nSlash);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
    }
    result.sExchangeDir = path;
    nSlash = path.rfind('/');
    result.sStore = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : path.substr(0, nSlash);
    place = result;
    return true;
}

bool load_run_exchange(const TRunPlace& place, bool fBlank, const std::vector<int>& replaced,
                       TRunExchange& exchange, std::string& sError)
{
    const std::string& sDir = place.sExchangeDir;
    std::vector<std::string> runs;
    if (!exchange_runs(sDir, runs, sError))
        return false;
    std::string sRun = place.sRun;
    if (sRun.empty()) {
        if (!latest_of(sDir, runs, sRun, sError))
            return false;
    } else if (std::find(runs.begin(), runs.end(), sRun) == runs.end()) {
        sError = sDir + "/" + sRun + ": no such run (" + runs_summary(runs) + ")";
        return false;
    }
    CRunManifests manifests(sDir);
    const TRunManifest* pManifest = manifests.get(sRun, sError);
    if (pManifest == nullptr)
        return false;
    // The runs before this one, newest first: where a failed module's image
    // is looked for.
    std::vector<std::string> earlier(runs.begin(), std::find(runs.begin(), runs.end(), sRun));
    std::reverse(earlier.begin(), earlier.end());

    TRunExchange result;
    result.sRun = sRun;
    std::vector<TRunModule> modules = pManifest->modules;
    std::sort(modules.begin(), modules.end(),
              [](const TRunModule& a, const TRunModule& b) { return a.nNum < b.nNum; });
    for (const TRunModule& module : modules) {
        if (std::find(replaced.begin(), replaced.end(), module.nNum) != replaced.end())
            continue;
        std::string sWho = "module " + std::to_string(module.nNum);
        TBaseModule base;
        base.setup.nNum = module.nNum;
        if (module.fListed)
            set_listing(base.setup, module);
        if (module.ok()) {
            if (!fBlank && !load_stored_image(sDir + "/" + sRun, module, base.image, sError))
                return false;
            result.modules.push_back(std::move(base));
            continue;
        }
        const TRunModule* pFound = nullptr;
        std::string sFoundRun;
        for (const std::string& sEarlier : earlier) {
            const TRunManifest* pOld = manifests.get(sEarlier, sError);
            if (pOld == nullptr)
                return false;
            const TRunModule* pOldModule = find_module(*pOld, module.nNum);
            if (pOldModule != nullptr && pOldModule->ok()) {
                pFound = pOldModule;
                sFoundRun = sEarlier;
                break;
            }
        }
        std::string sFailed = sWho + ": " + quoted(module.sOutcome) + " in run " + sRun;
        if (pFound != nullptr) {
            if (!module.fListed)
                set_listing(base.setup, *pFound);
            if (!fBlank && !load_stored_image(sDir + "/" + sFoundRun, *pFound, base.image, sError))
                return false;
            result.notes.push_back(sFailed + "; its image of run " + sFoundRun +
                                   (module.fListed ? "" : ", listed as that run has it"));
            result.modules.push_back(std::move(base));
        } else if (module.fListed) {
            // Nothing of it is stored: listed as it was, configured with
            // nothing (its time stamp kept, unless all are blank).
            if (!fBlank) {
                base.setup.nSize = Cfg_HeaderSize;
                base.setup.fSizeGiven = true;
            }
            result.notes.push_back(sFailed + ", stored in no earlier run: a blank image");
            result.modules.push_back(std::move(base));
        } else {
            result.notes.push_back(sFailed + ", stored and listed in no earlier run: left out");
        }
    }
    if (!pManifest->sListingError.empty() && result.modules.empty() && replaced.empty()) {
        sError =
            sDir + "/" + sRun + ": no module to serve: the listing failed in that run (" +
            pManifest->sListingError + ")" +
            (earlier.empty() ? std::string(", and no earlier run holds one")
                             : "; name an earlier run, such as " + sDir + "/" + earlier.front());
        return false;
    }
    exchange = std::move(result);
    return true;
}

bool path_within(const std::string& path, bool fFile, const std::string& dir)
{
    char resolvedDir[PATH_MAX];
    if (realpath(dir.c_str(), resolvedDir) == nullptr)
        return false;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        if (!fFile)
            return false;
        size_t nSlash = path.rfind('/');
        std::string parent = nSlash == std::string::npos ? "."
                             : nSlash == 0               ? "/"
                                                         : path.substr(0, nSlash);
        if (realpath(parent.c_str(), resolved) == nullptr)
            return false;
    }
    std::string inner = resolved;
    std::string outer = resolvedDir;
    if (outer == "/")
        return true;
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}
