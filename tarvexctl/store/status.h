// "Is every exchange's backup fresh and whole?", answered from the store by
// the convention of monitoring plugins (Nagios, Icinga and their kin): a
// one-line summary first, then one line per exchange, and a status of 0 OK,
// 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
#pragma once

#include <ctime>
#include <string>
#include <vector>

enum class EMonitorState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* monitor_state_name(EMonitorState state);
// How bad a state is: CRITICAL over UNKNOWN over WARNING over OK.
int monitor_severity(EMonitorState state);

// The first line of a check, "BACKUP WARNING - TEXT": the one place it is
// composed, whether the check judged the store or could not.
std::string monitor_line(EMonitorState state, const std::string& text);

// One module of an exchange: its newest image stored ok.
struct TModuleState {
    int nModule = 0;
    std::string sGoodRun; // the run holding its newest good image; empty: none
    long nGoodAgeSeconds = -1;
    bool fFailed = false; // failed in the latest run
};

struct TExchangeState {
    std::string sName;
    EMonitorState state = EMonitorState::Ok;
    std::string sRun; // latest run, empty when none
    long nAgeSeconds = -1;
    unsigned nOk = 0;
    unsigned nFailed = 0;
    // The age of the oldest "newest good image" of its modules; -1 when a
    // module has none (or none is known).
    long nGoodAgeSeconds = -1;
    std::vector<TModuleState> modules; // not those retired
    std::string sProblem;              // why not OK, empty when OK
    bool fOutsideInventory = false;    // in the store, but the inventory no longer names it
};

struct TStatusReport {
    EMonitorState state = EMonitorState::Ok;
    std::string sSummary;  // the first line, without the performance data
    std::string sPerfdata; // "exchanges_ok=1;;;0 ...", monitoring-plugins syntax
    std::vector<TExchangeState> exchanges;
};

// Judges the exchanges `names` (all in the store when empty) at time `now`
// from the store's model of each: CRITICAL when an exchange has no run, a
// module has no good image, the oldest of them is more than `nMaxAge`
// seconds old, or a run is stamped in the future; UNKNOWN when the store,
// the latest manifest or another run's manifest cannot be read, or
// "latest" names no run; WARNING when a module or the listing failed in its
// latest run. The worst wins (CRITICAL over UNKNOWN over WARNING). With
// `inventory` (the names of an inventory's exchanges), an exchange of it
// that has no run is CRITICAL "never backed up", and one in the store that
// it does not name is listed as such and judged OK.
TStatusReport check_status(const std::string& sStore, const std::vector<std::string>& names,
                           long nMaxAge, std::time_t now,
                           const std::vector<std::string>* inventory = nullptr);
class CStore;
// The same, of a store already opened (one with a manifest cache).
TStatusReport check_status(const CStore& store, const std::vector<std::string>& names, long nMaxAge,
                           std::time_t now, const std::vector<std::string>* inventory = nullptr);

// The report for a person: the summary, then one line per exchange.
std::string status_text(const TStatusReport& report);
// The report as JSON text.
std::string status_json(const TStatusReport& report);

// "26h", "90m", "2d", "3600s" or "3600" (seconds) into seconds; false for
// anything else.
bool parse_duration(const std::string& text, long& nSeconds);
// "3h05m", "2d04h", "42s": an age for a person.
std::string age_text(long nSeconds);
