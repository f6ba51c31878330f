// The store the web page is tested on, made through the store's door from a
// table: exchanges whose status is OK, WARNING and CRITICAL, a module with
// two versions, a failed read, runs old enough to be stale, an exchange
// down for four runs, a module that vanished from the listing, one retired
// and a version whose copy was found damaged.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// One module in one run: stored with the image of `nSize` bytes and `nSeed`
// (make_image), or failed when nSize is 0.
struct TWebModule {
    int nModule;
    uint32_t nSize;
    uint8_t nSeed;
};

struct TWebRun {
    std::string sExchange;
    long nHoursAgo; // finished this long before `now`
    std::vector<TWebModule> modules;
    // The listing failed for this reason: every module the store knows is
    // recorded "not listed".
    std::string sListingError = "";
    std::vector<int> notListed = {}; // missing from the listing
    std::vector<int> rot = {};       // images that rot once stored, found by verify
    std::vector<int> retire = {};    // modules retired after this run
};

// The table the tests use: alpha OK (module 5 changes once), bravo WARNING
// (module 7 failed in its latest run), charlie CRITICAL (three days old),
// delta down (its listing failed in its last four runs), foxtrot WARNING
// (module 9 vanished from the listing, module 4 retired, the copy of
// module 2's second version damaged), kilo an exchange backed up long ago.
const std::vector<TWebRun>& web_store_runs();

// Makes the runs of `runs` in `sRoot` as at `now`. False with the reason when
// a step fails.
bool make_web_store(const std::string& sRoot, const std::vector<TWebRun>& runs, std::time_t now,
                    std::string& sError);
