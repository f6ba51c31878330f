// tarvexctl metrics, and the metrics file a backup leaves for node_exporter's
// textfile collector.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "cli/commands.h"
#include "fleet/inventory.h"
#include "store/metrics.h"
#include "store/store.h"

namespace {

// Prints a store's backups as metrics text, and supplies the replace-by-rename file writer that
// other commands use for their metrics. run_metrics checks the names, then the inventory, then
// reads the store, and stops at the first step that fails, each with its own outcome.
// write_metrics_file is independent of it: it writes a temporary file beside the target and
// renames it into place.
EOutcome run_metrics(const TCtlOptions& ctl, const std::string& sStore,
                     const std::vector<std::string>& names, const std::string& sInventory)
{
    std::vector<TExchangeMetrics> exchanges;
    std::string sError;
    if (!check_exchange_names(names, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    std::vector<std::string> inventory;
    std::vector<std::string> errors;
    if (!sInventory.empty() && !inventory_names(sInventory, inventory, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused");
        return EOutcome::InventoryInvalid;
    }
    // A null pointer says that no inventory was given, which differs from an inventory that lists
    // no exchange.
    if (!read_metrics(CStore(sStore), names, exchanges, sError,
                      sInventory.empty() ? nullptr : &inventory)) {
        print_error(sError);
        return EOutcome::StoreUnreadable;
    }
    std::cout << format_metrics(exchanges, ctl.sVersion) << std::flush;
    // The flush comes before this test because a failed write may show only then. With SIGPIPE
    // ignored in main, a reader that has gone ends here as LocalError.
    return std::cout ? EOutcome::Ok : EOutcome::LocalError;
}

} // namespace

// A reader of sPath finds either the old contents or the complete new ones. On false, sError is
// set and a file already at sPath is left as it was.
bool write_metrics_file(const std::string& sPath, const std::string& text, std::string& sError)
{
    // Aside in the same directory, under a name the textfile collector
    // skips (it reads *.prom only), then renamed over the file.
    size_t nSlash = sPath.rfind('/');
    std::string sDir = nSlash == std::string::npos ? "." : sPath.substr(0, nSlash + 1);
    std::string sBase = nSlash == std::string::npos ? sPath : sPath.substr(nSlash + 1);
    if (sBase.empty()) {
        sError = sPath + ": names a directory, not a file";
        return false;
    }
    // sDir keeps its trailing slash, so one is added only when the path had none: "/var/m/a.prom"
    // gives "/var/m/.a.prom.tmp-42" for process 42, and "a.prom" gives "./.a.prom.tmp-42".
    std::string sTemp = sDir + (nSlash == std::string::npos ? "/" : "") + "." + sBase + ".tmp-" +
                        std::to_string(getpid());
    // Its name is easy to guess: a link or file found there (planted, or
    // left by a killed run) is removed, never written through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(sTemp.c_str(), flags, 0644);
    // One retry only: if the name is taken again in between, O_EXCL makes the second open fail as
    // well and the error is reported.
    if (fd < 0 && errno == EEXIST && unlink(sTemp.c_str()) == 0)
        fd = open(sTemp.c_str(), flags, 0644);
    if (fd < 0) {
        sError = errno_text("cannot write the metrics file " + sTemp);
        return false;
    }
    // The data is synced before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    bool fOk = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (!fOk)
        sError = errno_text("cannot write the metrics file " + sTemp);
    // close can report a late write error; testing fOk keeps the message of an earlier failure
    // from being overwritten.
    if (close(fd) != 0 && fOk) {
        sError = errno_text("cannot write the metrics file " + sTemp);
        fOk = false;
    }
    if (fOk && rename(sTemp.c_str(), sPath.c_str()) != 0) {
        sError = errno_text("cannot rename " + sTemp + " to " + sPath);
        fOk = false;
    }
    if (!fOk) {
        unlink(sTemp.c_str());
        return false;
    }
    // Synced after the rename, when the directory already holds the new name.
    sync_path(sDir);
    return true;
}

void add_metrics_command(CLI::App& app, TCtlOptions& ctl)
{
    auto store = std::make_shared<std::string>();
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* metrics = app.add_subcommand(
        "metrics", "the store's backups as Prometheus metrics (text exposition format 0.0.4)");
    metrics->add_option("--store", *store, "the store of tarvexctl backup")->required();
    metrics->add_option("NAME", *names, "only these exchanges (default: all in the store)");
    auto inventory = std::make_shared<std::string>();
    metrics->add_option("--inventory", *inventory,
                        "the inventory: its exchanges never backed up are shown too, and each "
                        "exchange says whether it names it");
    metrics->callback([&ctl, store, names, inventory] {
        ctl.outcome = run_metrics(ctl, *store, *names, *inventory);
    });
}
