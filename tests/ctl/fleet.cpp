/*
 * Starts simulated exchanges, lists their local ports in an inventory file, runs the backup
 * program against that inventory, and examines the store it leaves behind. The fleet's methods
 * share index-aligned vectors of setups and simulators plus the held ports, and whatever changes
 * an address must end by rewriting the inventory, since the next backup reads addresses from
 * there. The free functions work only from paths or manifests, so they need no fleet. Most
 * problems are recorded as non-fatal test failures, and the helpers carry on after them.
 */
#include "fleet.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "image/image.h"
#include "store/checker.h"
#include "store/lock.h"
#include "store/new_run.h"
#include "store/prune.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/digest.h"
#include "storeformat/run_names.h"

const char* tarvexctl_path() { return TARVEXCTL_PATH; }

CFleet::CFleet(const std::vector<TSimSetup>& exchanges) : m_exchanges(exchanges)
{
    for (const TSimSetup& exchange : exchanges) {
        m_sims.push_back(std::make_unique<SimProcess>(exchange.args));
        EXPECT_TRUE(m_sims.back()->started()) << exchange.sName;
    }
    m_inventory = m_dir.file("inventory");
    write_inventory();
}

// Leaves m_exchanges empty, so the inventory takes its entries from m_shared instead; restart()
// indexes m_exchanges and therefore belongs to fleets built from a table.
CFleet::CFleet(int nExchanges, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"--exchanges", std::to_string(nExchanges)};
    all.insert(all.end(), args.begin(), args.end());
    m_sims.push_back(std::make_unique<SimProcess>(all));
    EXPECT_TRUE(m_sims.back()->started());
    std::istringstream ports(read_text(m_sims.back()->dir() + "/port"));
    // The port file holds numbers separated by white space; their position gives the name, so the
    // third port becomes x2.
    for (int nPort = 0; ports >> nPort;)
        m_shared.push_back(nPort);
    EXPECT_EQ(m_shared.size(), static_cast<size_t>(nExchanges));
    m_inventory = m_dir.file("inventory");
    write_inventory();
}

void CFleet::restart(size_t i, const std::vector<std::string>& args)
{
    EXPECT_TRUE(m_sims[i]->stop());
    m_exchanges[i].args = args;
    m_sims[i] = std::make_unique<SimProcess>(args);
    EXPECT_TRUE(m_sims[i]->started());
    // Must come before the inventory is written: while an entry is in m_held, its held port is
    // listed instead of the new simulator's. For an exchange that was not taken down this does
    // nothing.
    m_held.erase(i);
    write_inventory();
}

void CFleet::take_down(size_t i)
{
    EXPECT_TRUE(m_sims[i]->stop());
    // The exchange moves to the hold's port, so its address in the inventory changes too. The
    // stopped simulator stays in m_sims, which keeps the indexes aligned.
    m_held[i] = std::make_unique<PortHold>();
    ASSERT_TRUE(m_held[i]->held());
    write_inventory();
}

void CFleet::add_down(const std::string& sName)
{
    m_down.emplace_back(sName, std::make_unique<PortHold>());
    ASSERT_TRUE(m_down.back().second->held());
    write_inventory();
}

void CFleet::write_inventory()
{
    // Opening truncates the file, so each call writes the whole fleet afresh; the stream is
    // flushed and closed when the function returns.
    std::ofstream out(m_inventory);
    out << "# name  address[:port]  options\n";
    for (size_t i = 0; i < m_exchanges.size(); ++i)
        out << m_exchanges[i].sName
            << " 127.0.0.1:" << (m_held.count(i) ? m_held.at(i)->port() : m_sims[i]->port()) << " "
            << m_exchanges[i].sOptions << "\n";
    for (size_t i = 0; i < m_shared.size(); ++i)
        out << "x" << i << " 127.0.0.1:" << m_shared[i] << "\n";
    for (const auto& down : m_down)
        out << down.first << " 127.0.0.1:" << down.second->port() << "\n";
}

std::vector<std::string> CFleet::backup_argv(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {tarvexctl_path(), "--tarvex",  tarvex_path(), "backup",
                                     "--inventory",    m_inventory, "--store",     store()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult CFleet::backup(const std::vector<std::string>& args, double nTimeout)
{
    return run_program(backup_argv(args), nTimeout);
}

bool CFleet::wait_quiet(size_t i, double nTimeout)
{
    // The simulator logs every open and close as it happens: poll its log.
    for (int nTries = 0; nTries < nTimeout * 20; ++nTries) {
        std::string log = m_sims[i]->log();
        size_t nOpen = 0;
        size_t nClose = 0;
        for (size_t at = 0; (at = log.find(" open\n", at)) != std::string::npos; ++at)
            ++nOpen;
        for (size_t at = 0; (at = log.find(" close\n", at)) != std::string::npos; ++at)
            ++nClose;
        // Also true for a log with no connections yet, so a caller interested in a particular
        // connection must know it was opened before calling.
        if (nOpen == nClose)
            return true;
        usleep(50000);
    }
    return false;
}

namespace {

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names = dir_names(dir);
    return names;
}

} // namespace

std::string latest_run(const std::string& sExchangeDir)
{
    // Splits at the last slash: "/tmp/store/north" gives the store "/tmp/store" and the exchange
    // "north". A trailing slash would leave the name empty.
    size_t nSlash = sExchangeDir.rfind('/');
    return CStore(sExchangeDir.substr(0, nSlash)).latest_run(sExchangeDir.substr(nSlash + 1));
}

std::map<std::string, TManifest> check_store(const std::string& sStore, bool fNoLeftovers)
{
    std::map<std::string, TManifest> result;
    for (const std::string& exchange : names_in(sStore)) {
        std::string dir = sStore + "/" + exchange;
        struct stat info;
        // Hidden entries and plain files at the top of the store are not exchanges and are passed
        // over without a failure.
        if (exchange[0] == '.' || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        for (const std::string& entry : names_in(dir)) {
            if (entry == "retired" || entry == "restored" || entry == "verified" ||
                entry == ".lock")
                continue;
            if (entry == Store_Latest) {
                EXPECT_FALSE(latest_run(dir).empty()) << dir << ": latest names no run";
                continue;
            }
            if (!is_run_name(entry)) {
                if (fNoLeftovers)
                    ADD_FAILURE() << dir << ": left over: " << entry;
                continue;
            }
            std::string runDir = dir + "/" + entry;
            TManifest manifest;
            std::string sError;
            // A run whose manifest cannot be read fails the test and is absent from the result,
            // while the remaining runs are still checked.
            if (!read_manifest(runDir, manifest, sError)) {
                ADD_FAILURE() << sError;
                continue;
            }
            EXPECT_EQ(manifest.sRun, entry);
            EXPECT_EQ(manifest.sExchange, exchange);
            // Collects the exact file list of the run: the manifest plus one file for each module
            // with outcome Ok. An image lying there for a module with another outcome makes the
            // comparison below fail.
            std::vector<std::string> expected = {Store_Manifest};
            for (const TModuleRecord& m : manifest.modules) {
                if (m.outcome != EModuleOutcome::Ok)
                    continue;
                expected.push_back(m.sFile);
                std::vector<uint8_t> bytes = read_file(runDir + "/" + m.sFile);
                EXPECT_TRUE(inspect_image(bytes).fValid) << runDir << "/" << m.sFile;
                EXPECT_EQ(bytes.size(), m.nSize) << runDir << "/" << m.sFile;
                EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), m.sSha256)
                    << runDir << "/" << m.sFile;
            }
            // The vectors are compared position by position, so the manifest's own module order
            // must not matter.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(runDir), expected) << runDir;
            result[exchange + "/" + entry] = manifest;
        }
    }
    return result;
}

std::map<std::string, std::string> snapshot_store(const std::string& sStore)
{
    std::map<std::string, std::string> snapshot;
    for (const std::string& exchange : names_in(sStore)) {
        std::string dir = sStore + "/" + exchange;
        if (exchange[0] == '.')
            continue;
        // An exchange without a latest run gets an empty value here, so gaining or losing one
        // shows up as a difference too.
        snapshot[exchange + "/latest"] = latest_run(dir);
        for (const std::string& run : names_in(dir)) {
            if (!is_run_name(run))
                continue;
            for (const std::string& file : names_in(dir + "/" + run)) {
                std::string path = dir + "/" + run + "/" + file;
                struct stat info;
                stat(path.c_str(), &info);
                std::vector<uint8_t> bytes = read_file(path);
                // The inode stands beside the hash so that a file replaced by an identical copy,
                // which normally gets a new inode, still counts as changed.
                snapshot[exchange + "/" + run + "/" + file] =
                    std::to_string(info.st_ino) + " " + sha256_hex(bytes.data(), bytes.size());
            }
        }
    }
    return snapshot;
}

// The result refers into `manifest`, so the manifest must outlive it; don't keep a reference
// obtained from a temporary.
const TModuleRecord& record(const TManifest& manifest, int nModule)
{
    for (const TModuleRecord& m : manifest.modules)
        if (m.nModule == nModule)
            return m;
    ADD_FAILURE() << "module " << nModule << " is not in the manifest of " << manifest.sRun;
    // Static, so the reference stays valid after the return and the caller can go on reading an
    // empty record once the failure is noted.
    static const TModuleRecord none;
    return none;
}

TManifest latest_manifest(const std::string& sExchangeDir)
{
    TManifest manifest;
    std::string sError;
    EXPECT_TRUE(read_manifest(sExchangeDir + "/" + latest_run(sExchangeDir), manifest, sError))
        << sError;
    return manifest;
}

bool exchange_locked(const std::string& sExchangeDir)
{
    // Without O_CREAT the check never creates the lock file; one that cannot be opened counts as
    // unlocked.
    int fd = open((sExchangeDir + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Zeroed because open file description locks require l_pid to be 0, and a start and length of
    // 0 cover the whole file.
    struct flock region {
    };
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    // Only asks whether a write lock could be placed, and takes none. The kernel sets l_type to
    // F_UNLCK when nothing stands in the way, and otherwise describes the conflicting lock; asking
    // for a write lock makes read locks conflict as well.
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &region), 0) << sExchangeDir;
    close(fd);
    return region.l_type != F_UNLCK;
}
