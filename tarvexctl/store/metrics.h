// The store in Prometheus' text exposition format (version 0.0.4), for
// node_exporter's textfile collector or a scrape: per exchange, when its
// last run ended and how it went, when every module was last stored good,
// and what the last verification found. Everything comes from the
// manifests and the records beside them; nothing else is kept.
//
// read_metrics reads the store; format_metrics only formats what was read,
// so that any reader of the store (a command, a web page) can build the
// same text from the same facts.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "store/store.h"
#include "storeformat/manifest.h"
#include "storeformat/verified.h"

// One module not retired: when the run holding its newest good image ended.
struct TModuleMetrics {
    int nModule = 0;
    std::time_t tGoodImage = 0; // 0: no good image
    bool fInLastRun = false;    // named in the latest run's manifest
    bool fLastRunOk = false;    // ... and stored ok there
};

struct TExchangeMetrics {
    std::string sName;
    bool fReadable = true; // false: its runs or its latest manifest cannot be read (sError)
    std::string sError;
    bool fHasRun = false;                // a latest run, whose manifest is `latest`
    TManifest latest;                    // the run "latest" names
    std::time_t tLastRun = 0;            // when that run ended
    std::time_t tLastSuccess = 0;        // when the newest whole run ended; 0: none
    std::vector<TModuleMetrics> modules; // by number
    bool fVerified = false;              // a verification record, `verified`
    TVerifiedRecord verified;
    size_t nFutureRuns = 0;     // runs stamped in the future: retention stopped
    size_t nUnreadableRuns = 0; // runs whose manifest cannot be read
    size_t nDamagedImages = 0;  // stored images marked damaged
    int nInInventory = -1;      // 1 named by the inventory, 0 not; -1 no inventory given
};

// Reads the facts of exchanges `names` (all in the store when empty; a name
// without runs has none, which the metrics show as never backed up). False
// with the reason when the store cannot be listed.
// With `inventory` (the names of an inventory's exchanges), its exchanges
// without a run are read too (as never backed up), and each exchange says
// whether the inventory names it.
bool read_metrics(const CStore& store, const std::vector<std::string>& names,
                  std::vector<TExchangeMetrics>& exchanges, std::string& sError,
                  const std::vector<std::string>* inventory = nullptr);

// The exposition of `exchanges`, with tarvex_build_info{version=...} (and
// shard=... when `sShard` is not empty). Timestamps are seconds since the
// epoch, so the text does not age between writes; ages are left to the
// query (time() - ...).
std::string format_metrics(const std::vector<TExchangeMetrics>& exchanges,
                           const std::string& sVersion, const std::string& sShard = "");

// A label value escaped for the exposition: backslash, double quote and
// newline as \\, \" and \n.
std::string metrics_label_value(const std::string& text);
