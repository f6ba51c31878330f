// Which runs of an exchange to keep: a pure function of the runs and what
// their manifests say, so that it is tested by a table of dates and
// outcomes before the store removes anything.
//
// A run is kept when any of these keeps it:
//   - it is the run "latest" names;
//   - it holds the newest image stored ok of a module of the exchange (any
//     module, also one since failed, vanished or retired);
//   - its manifest cannot be read (what it holds is unknown);
//   - it first stored a version of a module (an image unlike the one
//     before): the image from before a change is the one an operator
//     reaches for when the change was wrong. With --keep-changes a version
//     superseded for longer than that no longer keeps its run;
//   - a policy keeps it: the newest N runs (--keep), the newest run of each
//     of the last D days, W ISO weeks, M months (UTC) that have runs.
// Runs that stored images and runs that stored nothing are counted apart,
// each against the same policy: a night when the exchange was down never
// takes the place of a night with images. So the policies thin out only
// runs that brought no new version.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct TKeepPolicy {
    int nLast = 0;    // --keep N
    int nDaily = 0;   // --keep-daily D
    int nWeekly = 0;  // --keep-weekly W
    int nMonthly = 0; // --keep-monthly M
    // --keep-changes: seconds a version may stay superseded before its run
    // may go; 0: every version is kept for ever.
    long nKeepChanges = 0;
    // True when some policy is set: without one every run is kept.
    bool any() const { return nLast > 0 || nDaily > 0 || nWeekly > 0 || nMonthly > 0; }
};

// What retention is told of one run.
struct TRunFacts {
    std::string sRun;
    bool fReadable = true;   // its manifest read
    std::vector<int> stored; // modules stored ok in it
    // The modules of which it stored a version first, and when that version
    // was superseded (a newer one first stored); 0 while it is the module's
    // newest.
    struct TFirst {
        int nModule = 0;
        std::time_t superseded = 0;
    };
    std::vector<TFirst> first = {};
};

struct TRunVerdict {
    std::string sRun;
    bool fKeep = false;
    std::vector<std::string> reasons; // why kept ("latest", "daily 2026-12-14", ...)
};

// The verdict on each of `runs` (any order; names that are no run names are
// kept), in the order given, at time `now`. Without a policy every run is
// kept.
std::vector<TRunVerdict> apply_retention(const std::vector<TRunFacts>& runs,
                                         const std::string& sLatest, const TKeepPolicy& policy,
                                         std::time_t now);
