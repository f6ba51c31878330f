// tarvexctl verify: are the stored images whole?
#include <ctime>
#include <iostream>

#include "cli/commands.h"
#include "fleet/inventory.h"
#include "store/checker.h"
#include "store/store.h"
#include "store/verify_text.h"
#include "storeformat/run_names.h"

namespace {

EOutcome run_verify(const std::string& sStore, const std::vector<std::string>& names, bool fAllRuns,
                    bool fJson)
{
    std::string sError;
    // Bad names end the command as a usage error before the store is opened.
    if (!check_exchange_names(names, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    CStore store(sStore);
    TVerifyReport report = verify_store(store, names, fAllRuns);
    // Each exchange checked keeps what was found, for its metrics; a store
    // that cannot be written (a read-only copy) is said, the result stands.
    std::string sWhen = utc_stamp(std::time(nullptr));
    for (auto& checked : report.checked) {
        std::string sError;
        checked.second.sWhen = sWhen;
        if (!store.record_verified(checked.first, checked.second, sError))
            print_error("the result for " + checked.first + " is not recorded: " + sError);
    }
    // Printed before the outcome is chosen, so the damage found is shown even when part of the
    // store could not be read.
    std::cout << (fJson ? verify_json(report) : verify_text(report));
    std::cout << std::flush;
    // Goes before the damage: if not all could be read, the answer is "cannot tell", even with
    // damaged files in the report. Only a readable store with an empty list of damage gives Ok.
    if (!report.fReadable)
        return EOutcome::StoreUnverifiable;
    return report.damaged.empty() ? EOutcome::Ok : EOutcome::StoreDamaged;
}

} // namespace

void add_verify_command(CLI::App& app, TCtlOptions& ctl)
{
    // Shared with the callback, which runs after this function has returned.
    auto verifyStore = std::make_shared<std::string>();
    auto verifyNames = std::make_shared<std::vector<std::string>>();
    auto fAllRuns = std::make_shared<bool>(false);
    auto fVerifyJson = std::make_shared<bool>(false);
    CLI::App* verify = app.add_subcommand(
        "verify", "are the stored images whole? (sizes, SHA-256, control sums against the "
                  "manifests; 0 whole, 2 CRITICAL naming each damaged file, 3 UNKNOWN)");
    verify->add_option("--store", *verifyStore, "the store of tarvexctl backup")
        ->type_name("DIR")
        ->required();
    // No name given leaves the list empty, which stands for all exchanges in the store.
    verify->add_option("NAME", *verifyNames, "the exchanges to check (default: all in the store)");
    verify->add_flag("--all-runs", *fAllRuns,
                     "check every run (default: the runs holding the newest image of a module, "
                     "and latest)");
    verify->add_flag("--json", *fVerifyJson, "print JSON");
    // Only the outcome is stored here, in `ctl`, which the callback holds by reference and which
    // must outlive the parsing.
    verify->callback([&ctl, verifyStore, verifyNames, fAllRuns, fVerifyJson] {
        ctl.outcome = run_verify(*verifyStore, *verifyNames, *fAllRuns, *fVerifyJson);
    });
}
