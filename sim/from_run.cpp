/*
 * Turns one recorded run of an exchange into the modules the simulator starts with.
 * load_run_exchange lists the runs, settles on the named one or the one "latest" names, and walks
 * its modules by number, looking in earlier runs for those that failed. Manifests come through
 * CRunManifests, which reads a run's manifest when it is first asked for; module_of_record turns
 * their listing text back into codes, and load_module_image fetches the image bytes. The exported
 * loaders fill a local result and hand it over only on success, so after a false return the
 * caller's object is as it was and sError holds the reason.
 */
#include "from_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "cfg.h"
#include "storeformat/layout.h"
#include "storeformat/listing.h"
#include "storeformat/manifest.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace {

// The listing data of a module entry as the simulator takes them.
bool module_of_record(const TModuleRecord& record, size_t nIndex, TRunModule& module,
                      std::string& sError)
{
    // The index counts from 0 and is the entry's place in the manifest, not the module's number,
    // so the reason finds the entry even when its number is the odd thing about it.
    std::string where = "module entry " + std::to_string(nIndex) + ": ";
    auto fail = [&](const char* sKey, const std::string& sWhat) {
        sError = where + "\"" + sKey + "\" is not " + sWhat;
        return false;
    };
    module.nNum = record.nModule;
    module.sOutcome = module_outcome_name(record.outcome);
    // A module that did not answer the listing has none of its fields.
    module.fListed = !(record.sType.empty() && record.sVersion.empty() &&
                       record.sConfigTime.empty() && record.sStatus.empty());
    if (module.fListed) {
        // The type's text has to be a known one even when a code is recorded; the code then
        // replaces what the text gave. A negative nTypeCode leaves the text's code in place.
        if (!listing_type_code(record.sType, module.nType))
            return fail("type",
                        "a module type tarvex lists (KRT, RQ-1, RQ-2, DGLN, T906, \"???\")");
        // The code the run recorded tells apart the types listed as "???".
        if (record.nTypeCode >= 0)
            module.nType = static_cast<BYTE>(record.nTypeCode);
        if (!listing_version_word(record.sVersion, module.nVersion))
            return fail("version", "a version as tarvex lists it (such as 1.02.03)");
        // An empty time stamp skips the parser and leaves module.time all zero, which means
        // "absent".
        if (!record.sConfigTime.empty() && !listing_clock(record.sConfigTime, module.time))
            return fail("config_time", "a time stamp as tarvex lists it, or null");
        // One filled field is enough to make an entry count as listed, so an entry with a type but
        // an empty status is refused here at the latest instead of passing as unlisted.
        if (record.sStatus != "OK" && record.sStatus != "IGN")
            return fail("status", "\"OK\" or \"IGN\"");
        module.nStatus = record.sStatus == "OK" ? 0 : 1;
    }
    // The record is kept whole because ok() reads its outcome, and load_module_image later needs
    // its file name and size.
    module.record = record;
    return true;
}

// Converts entry by entry in manifest order and stops at the first bad one; `manifest` is assigned
// only after the last entry has passed.
bool run_manifest_of(const TManifest& read, TRunManifest& manifest, std::string& sError)
{
    TRunManifest result;
    result.sListingError = read.sListingError;
    for (size_t i = 0; i < read.modules.size(); ++i) {
        TRunModule module;
        if (!module_of_record(read.modules[i], i, module, sError))
            return false;
        result.modules.push_back(module);
    }
    manifest = std::move(result);
    return true;
}

// The manifest of run directory `sRunDir`, its path in every reason.
bool read_run_manifest(const std::string& sRunDir, TRunManifest& manifest, std::string& sError)
{
    TManifest read;
    if (!read_manifest(sRunDir, read, sError))
        return false;
    if (run_manifest_of(read, manifest, sError))
        return true;
    // run_manifest_of knows only the entry, so the file's path is put in front here. A reason from
    // read_manifest is passed on unchanged.
    sError = sRunDir + "/" + Store_Manifest + ": " + sError;
    return false;
}

// The stored image of `module` in `sRunDir`, checked against its manifest
// entry: size, a valid image of exactly that size, control sum, SHA-256.
bool load_module_image(const std::string& sRunDir, const TRunModule& module,
                       std::shared_ptr<const TBytes>& image, std::string& sError)
{
    std::string path = sRunDir + "/" + module.record.sFile;
    // The recorded size is checked before the file is loaded, so an entry that claims more than a
    // module can hold is refused without reading its image.
    if (module.record.nSize > Sim_MaxImageSize) {
        sError = path + ": the manifest gives " + std::to_string(module.record.nSize) +
                 " bytes, more than a module holds (" + std::to_string(Sim_MaxImageSize) + ")";
        return false;
    }
    TBytes bytes;
    std::string sSha256, sDamage;
    if (!load_stored_image(sRunDir, module.record, bytes, sSha256, sDamage)) {
        sError = path + ": " + sDamage;
        return false;
    }
    image = std::make_shared<const TBytes>(std::move(bytes));
    return true;
}

// The runs of an exchange directory, oldest first.
bool exchange_runs(const std::string& sDir, std::vector<std::string>& runs, std::string& sError)
{
    bool fMissing = false;
    if (!list_run_dirs(sDir, runs, fMissing, sError))
        return false;
    // A missing directory comes back through fMissing with a true return, so its reason has to be
    // written here. An existing directory without runs still succeeds, with `runs` empty.
    if (fMissing)
        sError = sDir + ": no such exchange in the store";
    return !fMissing;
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
    std::string link = sDir + "/" + Store_Latest;
    std::string name = latest_link_target(sDir);
    if (name.empty()) {
        // An empty target covers both an absent link and one that cannot be used; an empty problem
        // text means the first.
        std::string problem = latest_link_problem(sDir);
        sError = link + ": " + (problem.empty() ? std::string("missing") : problem) + " (" +
                 runs_summary(runs) + ": name one as " + sDir + "/RUN)";
        return false;
    }
    // A well-formed link can still name a run that is not in the directory's list, so the name is
    // looked up before it is used.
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

    // Returns a pointer into the map, valid as long as this object lives: adding entries to a
    // std::map does not move the others, and load_run_exchange relies on that when it holds one
    // run's manifest while reading more. On failure it returns null with sError set and stores
    // nothing, so a later call would try the file again.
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

// The first entry with the number wins; null when the run does not mention the module.
const TRunModule* find_module(const TRunManifest& manifest, int nNum)
{
    for (const TRunModule& module : manifest.modules)
        if (module.nNum == nNum)
            return &module;
    return nullptr;
}

// Copies the listing fields together, so a setup never mixes the type of one run with the version
// or time of another. The number is left alone, as the caller has set it.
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

// The conversion runs only if the codec accepts the text. With no file involved, a reason from the
// conversion names just the module entry.
bool run_manifest_from_json(const std::string& text, TRunManifest& manifest, std::string& sError)
{
    TManifest read;
    return manifest_from_json(text, read, sError) && run_manifest_of(read, manifest, sError);
}

// Works on the text alone and touches no disk. "store/line1/latest/" gives the store "store", the
// exchange directory "store/line1" and an empty run; whether they exist is found out by
// load_run_exchange.
bool parse_run_place(const std::string& text, TRunPlace& place, std::string& sError)
{
    std::string path = text;
    // Trailing slashes would leave the last part empty. The loop stops at one character so that
    // "/" survives to be refused below.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == "/") {
        sError = "--from-run wants DIR/NAME or DIR/NAME/RUN";
        return false;
    }
    TRunPlace result;
    size_t nSlash = path.rfind('/');
    std::string last = nSlash == std::string::npos ? path : path.substr(nSlash + 1);
    if (last == Store_Latest || is_run_name(last)) {
        // A bare "latest" or "/latest" has no exchange directory in front of it.
        if (nSlash == std::string::npos || nSlash == 0) {
            sError = "--from-run " + text + ": the exchange's directory is missing before " + last;
            return false;
        }
        result.sRun = last == Store_Latest ? std::string() : last;
        // Cuts off the run and its slash. With doubled slashes, as in "a//latest", one is still
        // left at the end, hence the second trim.
        path.resize(nSlash);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
    }
    result.sExchangeDir = path;
    nSlash = path.rfind('/');
    // For "line1" the store is the current directory, for "/line1" it is the root.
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
        // From here on sRun is a real run name, taken from the list either way.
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
    // The runs come oldest first: of A, B, C, D with C chosen, `earlier` becomes B, A. Later runs
    // such as D are not consulted.
    std::reverse(earlier.begin(), earlier.end());

    TRunExchange result;
    result.sRun = sRun;
    // Sorted in a copy, so the cached manifest keeps its own order. CExchange requires modules
    // sorted by number.
    std::vector<TRunModule> modules = pManifest->modules;
    std::sort(modules.begin(), modules.end(),
              [](const TRunModule& a, const TRunModule& b) { return a.nNum < b.nNum; });
    for (const TRunModule& module : modules) {
        // Skipped before anything of the module is loaded, so a damaged image does not matter when
        // its module is replaced.
        if (std::find(replaced.begin(), replaced.end(), module.nNum) != replaced.end())
            continue;
        std::string sWho = "module " + std::to_string(module.nNum);
        TBaseModule base;
        base.setup.nNum = module.nNum;
        if (module.fListed)
            set_listing(base.setup, module);
        if (module.ok()) {
            // A bad image of a module stored "ok" fails the whole load; there is no falling back
            // to an earlier run for it.
            if (!fBlank && !load_module_image(sDir + "/" + sRun, module, base.image, sError))
                return false;
            result.modules.push_back(std::move(base));
            continue;
        }
        const TRunModule* pFound = nullptr;
        std::string sFoundRun;
        for (const std::string& sEarlier : earlier) {
            const TRunManifest* pOld = manifests.get(sEarlier, sError);
            // An unreadable manifest ends the load instead of being passed over, since a newer
            // image could otherwise be missed in favour of an older one.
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
            // The chosen run's own listing takes precedence, so the module may show this run's
            // version and time stamp with an earlier run's image.
            if (!module.fListed)
                set_listing(base.setup, *pFound);
            if (!fBlank && !load_module_image(sDir + "/" + sFoundRun, *pFound, base.image, sError))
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
    // Having nothing to serve is an error only if the listing failed and no module is replaced. A
    // run whose listing worked but was empty goes through with no modules.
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

// Any path that cannot be resolved gives false, `dir` included.
bool path_within(const std::string& path, bool fFile, const std::string& dir)
{
    char resolvedDir[PATH_MAX];
    if (realpath(dir.c_str(), resolvedDir) == nullptr)
        return false;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        if (!fFile)
            return false;
        // A file yet to be created has no real path, so its directory is resolved in its place:
        // "logs/new.txt" is judged by "logs".
        size_t nSlash = path.rfind('/');
        std::string parent = nSlash == std::string::npos ? "."
                             : nSlash == 0               ? "/"
                                                         : path.substr(0, nSlash);
        if (realpath(parent.c_str(), resolved) == nullptr)
            return false;
    }
    std::string inner = resolved;
    std::string outer = resolvedDir;
    // The root needs its own case: the prefix built below would be "//", which no resolved path
    // starts with.
    if (outer == "/")
        return true;
    // The added slash keeps siblings apart: "/store2" begins with "/store" but not with "/store/".
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}
