// tarvexctl mirror: a second store pulled from a tarvexctl serve, append
// only. Each run the source lists and this store lacks is staged, each image
// either linked from one held here with the same digest or fetched, checked
// against the run's manifest, and the run published by rename, as backup
// publishes its own. A run held here is never changed or removed, whatever
// the source shows now. The records of modules retired and restored are the
// source's as they are now (a retirement withdrawn there is withdrawn here);
// its damage marks and verification records judge its own copies, and stay
// there. Retention applies only when a policy is given, with backup's
// rules; the runs it removes are recorded, so that no later mirror fetches
// them again. The source is reached through CMirrorSource, so
// that a test can drive all of this with bytes from a table; the HTTPS
// client is fleet/mirror_source. Lower layer: it reports, the command prints.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/retention.h"

// How a fetch from the source ended.
enum class EFetch {
    Ok,
    NotFound, // the source lists no such thing (a run pruned meanwhile)
    Refused,  // the source refused this user or password (401, 403)
    Unsound,  // the source answered that it cannot give it whole (5xx: a damaged image)
    Failed,   // no connection, TLS refused, time-out, too large, another status
};

// The source: a tarvexctl serve's /api.
class CMirrorSource
{
  public:
    virtual ~CMirrorSource() = default;
    // GET `sPath` ("/api/runs"): its body, at most `nLimit` bytes (more is
    // Failed). Anything but Ok comes with the reason in `sError`.
    virtual EFetch get(const std::string& sPath, size_t nLimit, std::string& body,
                       std::string& sError) = 0;
};

struct TMirrorSettings {
    std::string sStore;
    std::vector<std::string> names; // only these exchanges; empty: every one the source lists
    double nWaitLock = 0;           // seconds to wait for an exchange another process holds
    std::time_t tNow = 0;           // the model's "now"; 0: the clock's
    TKeepPolicy keep;               // runs kept per exchange; none set: all
};

// What became of one exchange.
struct TMirrorExchange {
    std::string sName;
    std::vector<std::string> added;                          // runs published, oldest first
    std::vector<std::pair<std::string, std::string>> failed; // run, why (tried again next time)
    std::vector<std::string> gone; // runs the source listed and then no longer had
    std::string sError;            // the exchange was not mirrored at all: why
    // The source's records of modules retired and restored were not taken: why.
    std::string sRecordsError;
    std::vector<std::string> records; // records replaced by the source's ("retired", "restored")
    bool fBusy = false;               // ... because another process held its lock
    unsigned nFetched = 0;            // images fetched
    unsigned nLinked = 0;             // images linked to one held here
    uint64_t nBytes = 0;              // bytes fetched: manifests and images
    std::string sSourceNewest;        // the source's newest run
    std::string sMirrorNewest;        // this store's newest run, after the mirror
    std::vector<std::string> pruned;  // runs removed by the keep policies, oldest first
    std::string sRetentionStopped;    // why no run was removed (a run stamped in the future)
    std::vector<std::string> retentionDamaged; // copies retention relied on, found damaged
    // The record of runs removed could not be read (they may be fetched
    // again), or a removal failed: why.
    std::string sRetentionError;

    bool whole() const
    {
        return failed.empty() && sError.empty() && sRecordsError.empty() && sRetentionError.empty();
    }
};

struct TMirrorReport {
    // The source could not be listed, or refused us: nothing was written.
    EFetch source = EFetch::Ok;
    std::string sSourceError;
    std::string sStoreError;          // the store cannot be made or written: nothing was tried
    std::vector<std::string> unknown; // names asked for that the source does not list
    std::vector<TMirrorExchange> exchanges;
    // A fetch failed past the listing (the source went away): the
    // exchanges after it were not tried.
    bool fCutShort = false;
};

// Mirrors the runs of `source` that the store at settings.sStore lacks.
// `fStop` (may be empty) is asked between runs: true ends the mirror there.
TMirrorReport mirror_store(const TMirrorSettings& settings, CMirrorSource& source,
                           const std::function<bool()>& fStop = nullptr);

// One exchange as the source lists it.
struct TListedExchange {
    std::string sName;
    std::vector<std::string> runs;
    // Its records of modules "retired" and "restored", by name; one the
    // source leaves out (an older serve, or one it cannot read) is absent.
    std::map<std::string, std::map<int, std::string>> records;
    std::string sRecordsError; // a record it lists that is none (left out of `records`)
};

// Parses the source's listing ({"exchanges": [{"name": ..., "runs": [...],
// "retired": "MODULE UTC-STAMP lines", "restored": ...}]}). False with the
// reason for anything else, an exchange name that is none, or a run name
// that is none; never throws.
bool parse_run_listing(const std::string& text, std::vector<TListedExchange>& exchanges,
                       std::string& sError);

// The report as JSON (ends with a newline).
std::string mirror_report_json(const TMirrorReport& report);

// The time each exchange was last mirrored whole, as the metrics file
// `sFile` written by an earlier mirror says; empty when there is none.
std::map<std::string, std::time_t> read_previous_metrics(const std::string& sFile);

// The mirror's Prometheus metrics: whether the source answered, and per
// exchange its newest run here and at the source, the runs not taken, and
// when it was last mirrored whole (`now` for those mirrored whole now, the
// time in `previous` for the others).
std::string format_mirror_metrics(const TMirrorReport& report, std::time_t now,
                                  const std::map<std::string, std::time_t>& previous);
