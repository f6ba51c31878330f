/*
 * Copies the published runs a store lacks from a source, an exchange at a time, and reports the
 * outcome as JSON or metrics. mirror_store fetches the listing once, parse_run_listing checks it
 * before a name in it is used, and mirror_exchange compares it with the store, then under the
 * exchange's lock copies runs oldest first, mends "latest", replaces the records and applies
 * retention, in that order. TMirrorExchange gathers what happened to one exchange along the way. A
 * source that fails ends the whole mirror; a store that fails ends only the exchange at hand.
 */
#include "fleet/mirror.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/file_io.h"
#include "fleet/inventory.h"
#include "store/lock.h"
#include "store/metrics.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/digest.h"
#include "storeformat/layout.h"
#include "storeformat/manifest.h"
#include "storeformat/records.h"
#include "storeformat/run_names.h"
#include "storeformat/stored_image.h"

namespace {

// The listing of a large store (thousands of runs of hundreds of
// exchanges) fits many times over.
const size_t nMaxListing = 32 << 20;

// What became of one run.
enum class ECopy {
    // Published here, with every image its manifest calls ok.
    Added,
    Gone,         // the source no longer has it
    Refused,      // its manifest or an image is not what it should be: tried again next time
    SourceFailed, // the source could not be reached: nothing more is tried
    StoreFailed,  // this store could not be written: the exchange stops
};

// Percent-encodes one path segment for the source's API, byte by byte, leaving only letters,
// digits and "-._~" as they are. A slash becomes "%2F", so a name stays one segment: "a/b" gives
// "a%2Fb".
std::string api_segment(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // High four bits first, then the low: a space (0x20) gives hex[2] and hex[0], "%20".
            // The loop variable is unsigned so that bytes above 127 give an index of 0 to 15 here
            // and a valid argument to isalnum.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Fetches `sPath`; Ok, or the copy's end with the reason in `sWhy`.
bool fetch(CMirrorSource& source, const std::string& sPath, size_t nLimit, std::string& body,
           ECopy& end, std::string& sWhy)
{
    std::string sError;
    switch (source.get(sPath, nLimit, body, sError)) {
    case EFetch::Ok:
        return true;
    case EFetch::NotFound:
        // Gone is an ordinary end, not a fault: `sWhy` is left untouched, and callers add no place
        // to it.
        end = ECopy::Gone;
        return false;
    case EFetch::Unsound:
        // The source answered but has no sound copy of this one thing. Only this run is given up;
        // the runs after it are still tried.
        end = ECopy::Refused;
        sError = "the source cannot give it: " + sError;
        break;
    // EFetch::Refused is not ECopy::Refused: here the source turned the request down, which ends
    // the whole mirror like a failed connection, whereas ECopy::Refused gives up a single run.
    case EFetch::Refused:
    case EFetch::Failed:
        end = ECopy::SourceFailed;
        break;
    }
    sWhy = sError;
    return false;
}

// Copies run `sRun` of exchange `sName` from the source into the store
// (whose lock is held). Refused with the reason in `sWhy`.
ECopy copy_run(CMirrorSource& source, const CStore& store, const std::string& sName,
               const std::string& sRun, CStoredImages& held, TMirrorExchange& report,
               std::string& sWhy)
{
    // The new run is built apart and becomes a run of the store only at publish(), the last step
    // below. Each earlier return therefore leaves the exchange without this run, and a later
    // mirror finds it lacking and tries it again.
    CNewRun run(store, sName);
    if (!run.begin(sWhy))
        return ECopy::StoreFailed;
    const std::string where = sName + "/" + sRun + "/";
    const std::string api = api_segment(sName) + "/" + api_segment(sRun);
    std::string text;
    ECopy end = ECopy::Added;
    if (!fetch(source, "/api/manifest/" + api, Store_MaxManifest, text, end, sWhy)) {
        // The file's place is put before the reason only when there is one, giving "south-2/RUN/"
        // and the manifest's name before it.
        if (end != ECopy::Gone)
            sWhy = where + Store_Manifest + ": " + sWhy;
        return end;
    }
    // Counted before the manifest is checked: the figure is what was transferred, including what
    // is then refused.
    report.nBytes += text.size();
    TManifest manifest;
    std::string sError;
    if (!manifest_from_json(text, manifest, sError)) {
        sWhy = where + Store_Manifest + ": " + sError;
        return ECopy::Refused;
    }
    // The manifest must name the very run and exchange that were asked for. One that parses well
    // but belongs to another run would otherwise be stored as this one.
    if (manifest.sRun != sRun || manifest.sExchange != sName) {
        sWhy = where + Store_Manifest + ": the manifest of " + manifest.sExchange + "/" +
               manifest.sRun;
        return ECopy::Refused;
    }
    // Modules whose outcome is not ok have no image to copy; they live on in the manifest alone.
    // For the others there are two ways: a link to an equal image already held, or a fetch from
    // the source.
    for (const TModuleRecord& record : manifest.modules) {
        if (record.outcome != EModuleOutcome::Ok)
            continue;
        // An image held here already is linked, after it is checked.
        const TStoredImage* same = held.with_digest(record.sSha256);
        std::string sDamage;
        // add_link gets a copy, so whatever it does to the record, `record` still says what the
        // source's manifest says when the fetch below has to check against it.
        TModuleRecord linked = record;
        // The conditions run in order, the link last, once the held file has proved intact and its
        // size and control sum agree with the record. When one fails, even the linking itself,
        // nothing is reported: the image is fetched instead, so a damaged image here is never
        // linked into a new run.
        if (same != nullptr && CStoredImages::intact(*same, sDamage) &&
            same->record.nSize == record.nSize && same->record.nControlSum == record.nControlSum &&
            run.add_link(linked, *same)) {
            ++report.nLinked;
            continue;
        }
        std::string body;
        if (!fetch(source, "/api/raw/" + api + "/" + std::to_string(record.nModule),
                   Store_MaxImageFile, body, end, sWhy)) {
            if (end != ECopy::Gone)
                sWhy = where + record.sFile + ": " + sWhy;
            return end;
        }
        report.nBytes += body.size();
        ++report.nFetched;
        std::vector<uint8_t> bytes(body.begin(), body.end());
        // The digest is computed from the bytes received and checked against the source's
        // manifest, so an image cut short or altered on the way refuses the run before anything of
        // it is added.
        sDamage = stored_image_damage(bytes, sha256_hex(bytes.data(), bytes.size()), record);
        if (!sDamage.empty()) {
            sWhy = where + record.sFile + ": " + sDamage;
            return ECopy::Refused;
        }
        if (!run.add_bytes(record, bytes, sWhy))
            return ECopy::StoreFailed;
    }
    // Reached only when every ok module was linked or added. The manifest goes in with the text as
    // received beside its parsed form, and publishing comes last, so a run lacking an image never
    // appears.
    if (!run.write_copied_manifest(manifest, text, sWhy) || !run.publish(sWhy))
        return ECopy::StoreFailed;
    // Lets the next runs of this exchange link to the images just taken. If the next run differs
    // from this one in 1 of 17 modules, it fetches 1 image and links 16.
    held.add_run(sRun, manifest);
    return ECopy::Added;
}

// The records beside the runs a mirror takes over whole from the source.
const char* const sRecordNames[] = {"retired", "restored"};

// Record name ("retired", "restored") to its stamps, by module number.
typedef std::map<std::string, std::map<int, std::string>> TRecords;

// What is wrong with the stamps of a record; empty when nothing is.
std::string stamps_problem(const std::map<int, std::string>& stamps)
{
    // Stops at the first bad entry. Module 254 is the highest taken; 255 is refused even with a
    // sound time.
    for (const auto& s : stamps) {
        std::time_t when = 0;
        if (s.first > 254 || !parse_utc_stamp(s.second, when))
            return "module " + std::to_string(s.first) + " " + s.second + " is no module and time";
    }
    return "";
}

// The records of `records` this store holds otherwise (or cannot read).
std::vector<std::string> records_changed(const CStore& store, const std::string& sName,
                                         const TRecords& records)
{
    // Only records the source sent are compared. One it left out is not in `records`, so this
    // store's own stays as it is. One that cannot be read here counts as changed and is written
    // anew.
    std::vector<std::string> changed;
    for (const auto& r : records) {
        std::map<int, std::string> held;
        std::string sError;
        bool fRead = r.first == "retired" ? store.read_retired(sName, held, sError)
                                          : store.read_restored(sName, held, sError);
        if (!fRead || held != r.second)
            changed.push_back(r.first);
    }
    return changed;
}

// The store's runs of `sName`, oldest first (none when it has no directory).
std::vector<std::string> held_runs(const CStore& store, const std::string& sName,
                                   std::string& sError)
{
    // A listing that fails gives an empty list as well, with the reason in `sError`. Callers take
    // back() as the newest run, so they must test for empty first.
    std::vector<std::string> runs;
    if (!store.list_runs(sName, runs, sError))
        runs.clear();
    return runs;
}

// The runs of `sName` the mirror's retention removed, which it does not
// fetch again; none, with the reason in `sError`, when the record cannot
// be read (they are fetched again then, and removed again).
std::set<std::string> runs_let_go(const CStore& store, const std::string& sName,
                                  std::string& sError)
{
    std::set<std::string> runs;
    if (!store.read_pruned(sName, runs, sError)) {
        sError += " (the runs it names may be fetched again)";
        runs.clear();
    }
    return runs;
}

// Applies the keep policies to the runs of `x`, recording the runs that go
// before they go: a mirror killed between the two fetches none of them
// again. A disk too full even for the record is what retention is for: the
// runs then go first, and the record after. Call with the exchange's lock
// held.
void apply_retention_here(const TMirrorSettings& settings, const CStore& store,
                          const std::vector<std::string>& sourceRuns, std::time_t now,
                          TMirrorExchange& x)
{
    std::string sError;
    // Read before anything is removed: `record` below replaces the whole record, and would lose
    // the earlier names if it did not carry them over from here.
    std::set<std::string> letGo = runs_let_go(store, x.sName, sError);
    std::string sRecordError;
    auto record = [&](const std::vector<std::string>& going, std::string& sWhy) {
        // What the source no longer lists, it cannot give again: the
        // record stays as long as the source's listing.
        std::vector<std::string> held = held_runs(store, x.sName, sWhy);
        // The runs now going, plus the earlier ones that the source still lists and this store
        // does not hold. With A and B let go earlier, C going, and the source listing B, C and D,
        // the record becomes B and C; A is dropped because the source can no longer offer it.
        std::set<std::string> runs(going.begin(), going.end());
        for (const std::string& sRun : letGo)
            if (std::find(sourceRuns.begin(), sourceRuns.end(), sRun) != sourceRuns.end() &&
                std::find(held.begin(), held.end(), sRun) == held.end())
                runs.insert(sRun);
        if (store.replace_pruned(x.sName, runs, sWhy))
            return true;
        // Kept apart from the pruning's own error, since only a failure to write the record
        // justifies the second attempt below. Any other failure of pruning is not repeated.
        sRecordError = sWhy;
        return false;
    };
    TPruneReport pruned;
    bool fPruned = prune_exchange(store, x.sName, settings.keep, now, pruned, sError, record);
    if (!fPruned && !sRecordError.empty()) {
        // Starts from an empty report, so that nothing the first attempt noted is told twice.
        pruned = TPruneReport();
        fPruned = prune_exchange(store, x.sName, settings.keep, now, pruned, sError);
        std::string sWhy;
        // The space freed may now suffice for the record. If it still cannot be written, the runs
        // are gone all the same, and the error says that they will come back.
        if (fPruned && !pruned.removed.empty() && !record(pruned.removed, sWhy)) {
            fPruned = false;
            sError = "the runs removed cannot be recorded, and a later mirror fetches them "
                     "again: " +
                     sWhy;
        }
    }
    if (!fPruned)
        x.sRetentionError = "removing old runs: " + sError;
    // Set even when the pruning failed, so that runs removed before the failure are still
    // reported.
    x.pruned = pruned.removed;
    x.sRetentionStopped = pruned.sStopped;
    x.retentionDamaged = pruned.damaged;
}

// Mirrors the runs of one exchange the store lacks, then applies the keep
// policies. False when the source failed: nothing more is to be tried.
bool mirror_exchange(const TMirrorSettings& settings, CMirrorSource& source, const CStore& store,
                     std::vector<std::string> sourceRuns, const TRecords& records,
                     TMirrorExchange& x, const std::function<bool()>& fStop)
{
    // Oldest first, so that each later run can link to the images of the one before it, and back()
    // is the newest. The list is taken by value because it is sorted here.
    std::sort(sourceRuns.begin(), sourceRuns.end(), run_before);
    x.sSourceNewest = sourceRuns.empty() ? "" : sourceRuns.back();
    // One clock reading for the whole exchange: the check whether retention is due and the
    // retention itself judge the runs by the same time.
    const std::time_t now = settings.tNow != 0 ? settings.tNow : std::time(nullptr);
    std::string sError;
    // The runs the source lists that this store neither holds nor let go.
    auto lacking = [&] {
        // Besides giving the runs to fetch, this sets the newest run held and the retention error
        // in `x`. It is called twice, before the lock and under it, hence the clear() that drops
        // what the first call noted.
        std::vector<std::string> held = held_runs(store, x.sName, sError);
        x.sMirrorNewest = held.empty() ? "" : held.back();
        x.sRetentionError.clear();
        std::set<std::string> letGo = runs_let_go(store, x.sName, x.sRetentionError);
        std::vector<std::string> wanted;
        for (const std::string& sRun : sourceRuns)
            if (std::find(held.begin(), held.end(), sRun) == held.end() && !letGo.count(sRun))
                wanted.push_back(sRun);
        return wanted;
    };
    // A mirror killed between publishing a run and pointing "latest" at it
    // left "latest" behind the newest run; when no newer run comes, this
    // mirror mends it.
    auto latest_behind = [&] {
        // A missing "latest" counts as behind too, as long as there is a run to point at; an
        // exchange without runs has nothing to mend.
        std::vector<std::string> held = held_runs(store, x.sName, sError);
        std::string latest = store.latest_run(x.sName);
        return !held.empty() && (latest.empty() || run_before(latest, held.back()));
    };
    // Retention with nothing to remove takes no lock.
    auto retention_due = [&] {
        // If it cannot be told which runs would go, retention counts as due, so that it is tried
        // under the lock and its error gets reported.
        std::vector<std::string> going;
        return settings.keep.any() &&
               (!runs_retention_removes(store, x.sName, settings.keep, now, going, sError) ||
                !going.empty());
    };
    // An exchange already up to date ends here without the lock, so a mirror with nothing to do
    // never waits for another process. All five checks must find nothing; lacking() stands first
    // and so always fills in the newest run held.
    if (lacking().empty() && records_changed(store, x.sName, records).empty() && !latest_behind() &&
        !retention_due() && !has_leftovers(store.dir(x.sName)))
        return true;
    CExchangeLock lock("mirror");
    // True is returned although nothing was copied: only the source's failure may end the mirror,
    // and the next exchange has a lock of its own. `fBusy` tells a lock held elsewhere from one
    // that could not be taken for another reason.
    ELockResult locked = lock.acquire(store, x.sName, settings.nWaitLock, x.sError, fStop);
    if (locked != ELockResult::Taken) {
        x.fBusy = locked == ELockResult::Busy;
        return true;
    }
    // A mirror killed while it removed a run, with nothing left to do since,
    // would leave its files beside the runs for good.
    clean_leftovers(store.dir(x.sName));
    // Another mirror may have added some while this one waited.
    std::vector<std::string> wanted = lacking();
    // Built once for all the runs to copy, and only now, under the lock; copy_run adds each run it
    // publishes.
    CStoredImages held(store, x.sName, now);
    bool fSourceOk = true;
    for (const std::string& sRun : wanted) {
        // Asked between runs only. The runs published so far stay, and the next mirror goes on
        // with those still lacking.
        if (fStop && fStop())
            break;
        std::string sWhy;
        // Gone and Refused concern one run, and the loop goes on. SourceFailed and StoreFailed
        // would meet every further run too, so each leaves a mark, `fSourceOk` or `x.sError`, that
        // ends the loop.
        switch (copy_run(source, store, x.sName, sRun, held, x, sWhy)) {
        case ECopy::Added:
            x.added.push_back(sRun);
            break;
        case ECopy::Gone:
            x.gone.push_back(sRun);
            break;
        case ECopy::Refused:
            x.failed.emplace_back(sRun, sWhy);
            break;
        case ECopy::SourceFailed:
            x.failed.emplace_back(sRun, sWhy);
            fSourceOk = false;
            break;
        case ECopy::StoreFailed:
            x.sError = sWhy;
            break;
        }
        // The breaks above leave only the switch; this one leaves the loop.
        if (!fSourceOk || !x.sError.empty())
            break;
    }
    if (x.sError.empty() && latest_behind() &&
        !point_latest(store.dir(x.sName), held_runs(store, x.sName, sError).back(), x.sError))
        x.sError = "cannot mend latest: " + x.sError;
    // The records after the runs they speak of, under the same lock.
    if (x.sError.empty())
        for (const std::string& sWhat : records_changed(store, x.sName, records)) {
            // at() cannot throw here: the names come from records_changed, which takes them from
            // the keys of `records`.
            const std::map<int, std::string>& stamps = records.at(sWhat);
            bool fWritten = sWhat == "retired" ? store.replace_retired(x.sName, stamps, x.sError)
                                               : store.replace_restored(x.sName, stamps, x.sError);
            // `x.records` names only the records written, so after a failure it tells how far this
            // got.
            if (!fWritten)
                break;
            x.records.push_back(sWhat);
        }
    // Not after an error of the store or a stop. A source that failed midway does not prevent it:
    // the runs already here are judged as usual.
    if (x.sError.empty() && settings.keep.any() && !(fStop && fStop()))
        apply_retention_here(settings, store, sourceRuns, now, x);
    // Listed again, since copying and retention may both have changed which run is the newest.
    std::vector<std::string> after = held_runs(store, x.sName, sError);
    x.sMirrorNewest = after.empty() ? "" : after.back();
    return fSourceOk;
}

} // namespace

// Strict about names, lenient about records. One bad exchange or run name rejects the whole
// listing, whereas a bad record is noted in its exchange's `sRecordsError` and left out, and the
// runs are still mirrored. After false, `exchanges` may hold the entries read before the fault, so
// callers must not use it.
bool parse_run_listing(const std::string& text, std::vector<TListedExchange>& exchanges,
                       std::string& sError)
{
    exchanges.clear();
    // Parsed without exceptions: text that is no JSON gives a discarded value, which the test
    // below catches first.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("exchanges") ||
        !doc["exchanges"].is_array()) {
        sError = "the source's listing of runs is not one";
        return false;
    }
    for (const nlohmann::json& one : doc["exchanges"]) {
        if (!one.is_object() || !one.contains("name") || !one["name"].is_string() ||
            !one.contains("runs") || !one["runs"].is_array()) {
            sError = "the source's listing of runs is not one";
            return false;
        }
        TListedExchange e;
        e.sName = one["name"].get<std::string>();
        // The name becomes a directory of the store, so it has to pass here before a path is built
        // from it; "../x" ends the parse.
        if (!check_exchange_names({e.sName}, sError)) {
            sError = "the source lists " + sError;
            return false;
        }
        for (const nlohmann::json& run : one["runs"]) {
            if (!run.is_string() || !is_run_name(run.get<std::string>())) {
                sError = "the source lists for " + e.sName + " a run " + run.dump() +
                         " that is no run's name";
                return false;
            }
            e.runs.push_back(run.get<std::string>());
        }
        for (const char* sWhat : sRecordNames) {
            if (!one.contains(sWhat))
                continue;
            // A record left out by the source gets no key and changes nothing here. One that is
            // sound but holds no stamps does get its key, and so empties this store's record.
            std::map<int, std::string> stamps;
            std::string sProblem;
            if (!one[sWhat].is_string())
                sProblem = "not text";
            else if (stamps_from_text(one[sWhat].get<std::string>(), stamps, sProblem))
                sProblem = stamps_problem(stamps);
            if (sProblem.empty())
                e.records[sWhat] = std::move(stamps);
            else
                e.sRecordsError = std::string("the source's record of modules ") + sWhat +
                                  " is none: " + sProblem;
        }
        exchanges.push_back(std::move(e));
    }
    return true;
}

// Returns early, with no exchange in the report, when the listing or the store fails. `fStop` is
// asked before each exchange and passed on into it.
TMirrorReport mirror_store(const TMirrorSettings& settings, CMirrorSource& source,
                           const std::function<bool()>& fStop)
{
    TMirrorReport report;
    std::string text;
    report.source = source.get("/api/runs", nMaxListing, text, report.sSourceError);
    // NotFound and Unsound are turned into Failed, so the report's `source` is Ok, Refused or
    // Failed and nothing else. A missing listing also gets a reason a person can act on.
    if (report.source == EFetch::NotFound) {
        report.source = EFetch::Failed;
        report.sSourceError = "the source serves no listing of runs (not a tarvexctl serve?)";
    }
    if (report.source == EFetch::Unsound)
        report.source = EFetch::Failed;
    if (report.source != EFetch::Ok)
        return report;
    std::vector<TListedExchange> listed;
    if (!parse_run_listing(text, listed, report.sSourceError)) {
        report.source = EFetch::Failed;
        return report;
    }
    // Names asked for that the source does not list are reported but stop nothing; the others are
    // still mirrored.
    for (const std::string& sName : settings.names)
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const TListedExchange& e) { return e.sName == sName; }))
            report.unknown.push_back(sName);
    // Created only after a sound listing has arrived, so a source that is down leaves no new store
    // behind.
    CStore store(settings.sStore);
    if (!store.create(report.sStoreError))
        return report;
    for (const auto& e : listed) {
        if (!settings.names.empty() && std::find(settings.names.begin(), settings.names.end(),
                                                 e.sName) == settings.names.end())
            continue;
        if (report.fCutShort || (fStop && fStop()))
            break;
        TMirrorExchange x;
        x.sName = e.sName;
        x.sRecordsError = e.sRecordsError;
        // Set only by a source that failed; a stop asked through `fStop` ends the loop without it.
        // The exchange at which the source failed is still reported, with what it got before that.
        report.fCutShort = !mirror_exchange(settings, source, store, e.runs, e.records, x, fStop);
        report.exchanges.push_back(std::move(x));
    }
    return report;
}

std::string mirror_report_json(const TMirrorReport& report)
{
    // The ordered kind keeps the keys as they are added here, not sorted by name.
    nlohmann::ordered_json doc;
    doc["source_error"] = report.sSourceError;
    doc["store_error"] = report.sStoreError;
    doc["unknown"] = report.unknown;
    doc["cut_short"] = report.fCutShort;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // The totals are summed up in the same pass that writes the exchanges, and are therefore added
    // to `doc` after the loop.
    uint64_t nBytes = 0;
    unsigned nFetched = 0, nLinked = 0;
    for (const TMirrorExchange& x : report.exchanges) {
        nlohmann::ordered_json one;
        one["name"] = x.sName;
        one["added"] = x.added;
        nlohmann::ordered_json failed = nlohmann::ordered_json::array();
        for (const auto& f : x.failed)
            failed.push_back({{"run", f.first}, {"reason", f.second}});
        one["failed"] = std::move(failed);
        one["gone"] = x.gone;
        one["error"] = x.sError;
        one["records_error"] = x.sRecordsError;
        one["records_replaced"] = x.records;
        one["busy"] = x.fBusy;
        one["images_fetched"] = x.nFetched;
        one["images_linked"] = x.nLinked;
        one["bytes_fetched"] = x.nBytes;
        one["source_newest"] = x.sSourceNewest;
        one["mirror_newest"] = x.sMirrorNewest;
        one["pruned"] = x.pruned;
        one["retention_stopped"] = x.sRetentionStopped;
        one["retention_damaged"] = x.retentionDamaged;
        one["retention_error"] = x.sRetentionError;
        all.push_back(std::move(one));
        nBytes += x.nBytes;
        nFetched += x.nFetched;
        nLinked += x.nLinked;
    }
    doc["images_fetched"] = nFetched;
    doc["images_linked"] = nLinked;
    doc["bytes_fetched"] = nBytes;
    doc["exchanges"] = std::move(all);
    return doc.dump(2) + "\n";
}

namespace {

// Shared by the reader and the writer of the metrics: the stamps survive from one mirror to the
// next only while both use the same name.
const char sLastSuccess[] = "tarvex_mirror_last_success_timestamp_seconds";

} // namespace

// Takes the last successes out of the metrics file an earlier mirror wrote. A file that is missing
// or cannot be read gives an empty map, not an error: the stamps then start afresh.
std::map<std::string, std::time_t> read_previous_metrics(const std::string& sFile)
{
    std::map<std::string, std::time_t> previous;
    std::string text, sError;
    if (!read_file_bounded(sFile, 64 << 20, TReadRules(), text, sError))
        return previous;
    std::istringstream lines(text);
    const std::string prefix = std::string(sLastSuccess) + "{exchange=\"";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        // Exchange names hold no '"' or '\\' (check_exchange_names).
        size_t end = line.find("\"} ", prefix.size());
        if (end == std::string::npos)
            continue;
        // For a line ending in {exchange="south-2"} 1700000000, `end` is at the closing quote, the
        // name is south-2, and the number begins 3 characters later, past the quote, the brace and
        // the space.
        std::string sName = line.substr(prefix.size(), end - prefix.size());
        char* after = nullptr;
        long long value = std::strtoll(line.c_str() + end + 3, &after, 10);
        std::string sIgnored;
        // `after` still at the start means there was no number. Such lines, stamps of 0 or less
        // and impossible names are passed over, so a damaged line costs only its own exchange.
        if (after != line.c_str() + end + 3 && value > 0 && check_exchange_names({sName}, sIgnored))
            previous[sName] = static_cast<std::time_t>(value);
    }
    return previous;
}

std::string format_mirror_metrics(const TMirrorReport& report, std::time_t now,
                                  const std::map<std::string, std::time_t>& previous)
{
    // Starts from the earlier stamps and moves on only the exchanges mirrored whole now. One that
    // was busy, failed or not reached keeps its old time, so its growing age shows that it falls
    // behind.
    std::map<std::string, std::time_t> last = previous;
    for (const TMirrorExchange& x : report.exchanges)
        if (x.whole() && !x.fBusy)
            last[x.sName] = now;
    auto run_stamp_of = [](const std::string& sRun) {
        std::time_t when = 0;
        // 0 stands for no run, and for a name that gives no time, so that each exchange has a
        // sample.
        return sRun.empty() || !run_time(sRun, when) ? std::string("0") : std::to_string(when);
    };
    auto label = [](const std::string& sName) {
        return "{exchange=\"" + metrics_label_value(sName) + "\"} ";
    };
    std::string text;
    // Written once for a metric, directly before all its samples, as the Prometheus text format
    // wants them grouped.
    auto header = [&](const std::string& sMetric, const std::string& sHelp) {
        text += "# HELP " + sMetric + " " + sHelp + "\n# TYPE " + sMetric + " gauge\n";
    };
    // A gauge with one sample per exchange mirrored.
    auto family = [&](const std::string& sMetric, const std::string& sHelp,
                      const std::function<std::string(const TMirrorExchange&)>& value) {
        header(sMetric, sHelp);
        for (const TMirrorExchange& x : report.exchanges)
            text += sMetric + label(x.sName) + value(x) + "\n";
    };
    header("tarvex_mirror_source_up", "Whether the source answered the mirror's listing.");
    // When the listing failed this is 0, and the families below have headers but no samples, since
    // no exchange is in the report.
    text +=
        std::string("tarvex_mirror_source_up ") + (report.source == EFetch::Ok ? "1" : "0") + "\n";
    family("tarvex_mirror_newest_run_timestamp_seconds",
           "When the newest run this mirror holds of the exchange was named.",
           [&](const TMirrorExchange& x) { return run_stamp_of(x.sMirrorNewest); });
    family("tarvex_mirror_source_newest_run_timestamp_seconds",
           "When the newest run the source holds of the exchange was named.",
           [&](const TMirrorExchange& x) { return run_stamp_of(x.sSourceNewest); });
    family("tarvex_mirror_runs_failed",
           "Runs of the exchange the last mirror could not take (tried again next time).",
           [](const TMirrorExchange& x) { return std::to_string(x.failed.size()); });
    header(sLastSuccess, "When the exchange was last mirrored whole.");
    // Goes over `last`, not the report, so exchanges this mirror did not reach keep their sample,
    // and the next read_previous_metrics finds it again.
    for (const auto& l : last)
        text += sLastSuccess + label(l.first) + std::to_string(l.second) + "\n";
    return text;
}
