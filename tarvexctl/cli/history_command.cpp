// tarvexctl history: the runs of an exchange, or of one of its modules.
#include <algorithm>
#include <iostream>
#include <map>

#include "cli/commands.h"
#include "fleet/inventory.h"
#include "store/history.h"
#include "store/store.h"

namespace {

EOutcome run_history(const std::string& sStore, const std::string& sName,
                     const std::string& sModule, bool fJson)
{
    // Stays -1 when no module is given, which means the whole exchange in the tests below.
    int nModule = -1;
    std::string sError;
    // Both arguments are checked before the store is opened, so a bad one ends as a usage error
    // even if the store is unreadable too. A refused name skips the module, leaving one reason in
    // sError.
    if (!check_exchange_names({sName}, sError) ||
        (!sModule.empty() && !parse_module_number(sModule, nModule, sError))) {
        print_error(sError);
        return EOutcome::Usage;
    }
    std::vector<THistoryRun> runs;
    if (!load_history(sStore, sName, runs, sError)) {
        print_error(sError);
        return EOutcome::StoreUnreadable;
    }
    std::map<int, std::string> retired;
    // Read before anything is printed, so a failure here leaves standard output empty.
    if (!CStore(sStore).read_retired(sName, retired, sError)) {
        print_error(sError);
        return EOutcome::StoreUnreadable;
    }
    if (fJson) {
        std::cout << history_json(sName, runs, nModule, retired);
    } else {
        // Newest first, as the web page lists them; the JSON keeps the
        // store's order for the programs that read it.
        std::reverse(runs.begin(), runs.end());
        std::cout << (nModule < 0 ? history_text(runs) : module_history_text(runs, nModule));
        // The map gives ascending module numbers, padded to two digits: 3 and 12 retired print as
        // "module 03" and "module 12", and with module 3 asked for, only the first.
        for (const auto& r : retired)
            if (nModule < 0 || nModule == r.first)
                std::cout << "module " << (r.first < 10 ? "0" : "") << r.first << " retired "
                          << r.second << "\n";
    }
    std::cout << std::flush;
    return EOutcome::Ok;
}

} // namespace

void add_history_command(CLI::App& app, TCtlOptions& ctl)
{
    // Shared because CLI11 fills these while parsing, after this function has returned; the
    // callback's copies of the pointers keep them alive. ctl is held by reference and must outlive
    // the app.
    auto store = std::make_shared<std::string>();
    auto name = std::make_shared<std::string>();
    auto module = std::make_shared<std::string>();
    auto fJson = std::make_shared<bool>(false);
    CLI::App* history = app.add_subcommand(
        "history", "the backup runs of an exchange, newest first, or the versions of one module "
                   "and its failed reads");
    history->add_option("--store", *store, "the store of tarvexctl backup")
        ->type_name("DIR")
        ->required();
    history->add_option("NAME", *name, "the exchange")->required();
    // Not required: left out, the string stays empty and run_history shows the runs of the
    // exchange.
    history->add_option("MODULE", *module,
                        "a module number: its versions (each from the run that first stored it "
                        "to the newest that held it) and its failed reads");
    history->add_flag("--json", *fJson, "print JSON (the runs oldest first)");
    history->callback([&ctl, store, name, module, fJson] {
        ctl.outcome = run_history(*store, *name, *module, *fJson);
    });
}
