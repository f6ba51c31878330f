// Retention carried out: the runs of an exchange the keep policies do not
// keep are removed, by the store's model and the pure rules of
// store/retention.h. Call with the exchange's lock held.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "store/retention.h"

class CStore;

struct TPruneReport {
    std::vector<std::string> removed; // runs removed, oldest first
    // Why retention stopped for the exchange (a run stamped in the future);
    // empty when it ran.
    std::string sStopped;
    // Copies retention relied on that failed their check, now marked
    // damaged: "RUN/FILE: what is wrong".
    std::vector<std::string> damaged;
};

// Removes the runs of exchange `sName` that `policy` does not keep, at
// time `now`. Nothing is removed while a run is stamped in the future (a
// clock set wrong would otherwise cost the real newest runs). Before a run
// goes, the copy each of its modules will rely on (its newest good image)
// is checked against its digest; a damaged one is marked and the verdict
// made again, so that no module is left without an intact copy that was
// there. False with the reason when the runs cannot be read or a removal
// fails.
// `fBeforeRemoval` (may be empty) is told the runs about to go, oldest
// first, before the first is removed; false (with the reason in its
// string) removes none.
bool prune_exchange(const CStore& store, const std::string& sName, const TKeepPolicy& policy,
                    std::time_t now, TPruneReport& report, std::string& sError,
                    const std::function<bool(const std::vector<std::string>&, std::string&)>&
                        fBeforeRemoval = nullptr);

// The runs of exchange `sName` that prune_exchange would remove at time
// `now`, oldest first, read without the lock (none while a run is stamped
// in the future). False with the reason when the runs cannot be read.
bool runs_retention_removes(const CStore& store, const std::string& sName,
                            const TKeepPolicy& policy, std::time_t now,
                            std::vector<std::string>& going, std::string& sError);
