// A fake fleet for the end-to-end tests of tarvexctl backup: simulated
// exchanges started from a table, the inventory that lists them, a store,
// and the checks every test makes of the store.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "storeformat/manifest.h"

const char* tarvexctl_path();

// One exchange of the fleet: its name, the simulator's options, the
// inventory options.
struct TSimSetup {
    std::string sName;
    std::vector<std::string> args;
    std::string sOptions;
};

class CFleet
{
  public:
    explicit CFleet(const std::vector<TSimSetup>& exchanges);
    // `nExchanges` exchanges x0, x1... served by one simulator
    // ("kelmosim --exchanges N" with `args`), x0 its exchange 1.
    CFleet(int nExchanges, const std::vector<std::string>& args);
    CFleet(const CFleet&) = delete;
    CFleet& operator=(const CFleet&) = delete;

    // Stops exchange `i`'s simulator and starts it with `args` (another
    // port: the inventory is written again).
    void restart(size_t i, const std::vector<std::string>& args);
    // An exchange whose address refuses connections: a held port.
    void add_down(const std::string& sName);
    // Stops exchange `i`'s simulator: its address refuses connections
    // until restart().
    void take_down(size_t i);
    SimProcess& sim(size_t i) { return *m_sims[i]; }
    const std::string& inventory() const { return m_inventory; }
    std::string store() const { return m_dir.file("store"); }
    std::string exchange_dir(const std::string& sName) const { return store() + "/" + sName; }
    // Runs "tarvexctl backup --inventory I --store S ARGS" to its end.
    RunResult backup(const std::vector<std::string>& args, double nTimeout = 150);
    std::vector<std::string> backup_argv(const std::vector<std::string>& args) const;
    // Waits until every connection the simulator `i` saw has closed: a
    // tarvex left running by a killed tarvexctl has ended.
    bool wait_quiet(size_t i, double nTimeout);
    const TempDir& dir() const { return m_dir; }

  private:
    void write_inventory();

    TempDir m_dir;
    std::vector<TSimSetup> m_exchanges;
    std::vector<std::unique_ptr<SimProcess>> m_sims;
    std::vector<std::pair<std::string, std::unique_ptr<PortHold>>> m_down;
    std::map<size_t, std::unique_ptr<PortHold>> m_held; // exchanges taken down
    std::vector<int> m_shared;                          // the ports of one simulator's exchanges
    std::string m_inventory;
};

// What a store holds, checked: every run of every exchange has a manifest
// that reads; every image it names is a valid image with the size and
// SHA-256 the manifest gives; nothing else is in a run; "latest" names a
// run; no staging directory is left when `fNoLeftovers`. Failures are test
// failures. Keyed by "exchange/run".
std::map<std::string, TManifest> check_store(const std::string& sStore, bool fNoLeftovers = true);

// Every file of every run with its inode and bytes, and where each
// "latest" points: two snapshots are equal when nothing published changed.
std::map<std::string, std::string> snapshot_store(const std::string& sStore);

// The record of module `nModule` in `manifest` (fails the test when absent).
const TModuleRecord& record(const TManifest& manifest, int nModule);
// The run that the "latest" link of an exchange directory (STORE/NAME)
// names; empty when it names no run.
std::string latest_run(const std::string& sExchangeDir);
// The manifest of the run "latest" names.
TManifest latest_manifest(const std::string& sExchangeDir);
// True when a process holds the lock of exchange directory `sExchangeDir`
// (STORE/NAME) now.
bool exchange_locked(const std::string& sExchangeDir);
