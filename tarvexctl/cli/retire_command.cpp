// tarvexctl retire: a module removed from an exchange for good.
#include <ctime>
#include <iostream>

#include "cli/commands.h"
#include "exchange/target.h"
#include "fleet/inventory.h"
#include "store/lock.h"
#include "store/store.h"
#include "store/stored_images.h"
#include "storeformat/run_names.h"

namespace {

// Checks go from cheap to costly: the words of the command line, then the exchange's directory,
// then the lock, then the stored runs. The mark is the last step, so each earlier return leaves
// the store without it.
EOutcome run_retire(const std::string& sStore, const std::string& sName, const std::string& sModule,
                    double nWaitLock)
{
    int nModule = -1;
    std::string sError;
    // The first check that fails ends the test, so sError holds the message of that one alone.
    // Both come before the name is used to look in the store.
    if (!check_exchange_names({sName}, sError) || !parse_module_number(sModule, nModule, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    CStore store(sStore);
    if (!store.has_exchange(sName)) {
        print_error("no backups of " + sName + " in " + sStore);
        return EOutcome::StoreUnreadable;
    }
    // Held until the function returns: the runs are read and the mark is written under one lock,
    // so another command that takes it cannot come between the two.
    CExchangeLock lock("retire");
    // The callback lets a signal end the wait, which may be as long as a day.
    ELockResult locked =
        lock.acquire(store, sName, nWaitLock, sError, [] { return interrupt_signal() != 0; });
    // Only Busy means that another process holds the exchange and a later try may do. Everything
    // else, an interrupted wait included unless it is reported as Busy, ends as LocalError.
    if (locked != ELockResult::Taken) {
        print_error(sName + ": nothing retired: " + sError);
        return locked == ELockResult::Busy ? EOutcome::StoreBusy : EOutcome::LocalError;
    }
    CStoredImages stored(store, sName, std::time(nullptr));
    // May be null, for a module that a run knows but that has no good image. That does not stop
    // the retirement; it only chooses the wording of the last message.
    const TStoredImage* newest = stored.newest_ok(nModule);
    // A module never stored can be retired too, if a run knows of it.
    bool fKnown = stored.model().modules.count(nModule) != 0;
    // A mistyped number ends here: if the runs know modules 1 to 5, a 7 is refused and no mark is
    // made for it.
    if (!fKnown) {
        print_error("module " + std::to_string(nModule) + " of " + sName +
                    " is in no run of the store: nothing to retire");
        return EOutcome::StoreUnreadable;
    }
    if (!store.set_retired(sName, nModule, utc_stamp(std::time(nullptr)), sError)) {
        print_error(sError);
        return EOutcome::LocalError;
    }
    std::cout << sName << ": module " << nModule << " retired; "
              << (newest != nullptr ? "its newest image stays in run " + newest->sRun
                                    : std::string("it has no image in the store"))
              << std::endl;
    return EOutcome::Ok;
}

} // namespace

void add_retire_command(CLI::App& app, TCtlOptions& ctl)
{
    // The options write into these values and the callback reads them while the command line is
    // parsed, after this function has returned. Plain locals would be gone by then; the callback's
    // copies of the pointers keep the values alive.
    auto retireStore = std::make_shared<std::string>();
    auto retireName = std::make_shared<std::string>();
    auto retireModule = std::make_shared<std::string>();
    auto retireWait = std::make_shared<double>(0);
    CLI::App* retire = app.add_subcommand(
        "retire", "a module removed from an exchange for good: backup no longer counts it as "
                  "failed (its images stay; should it answer again it is backed up again)");
    retire->add_option("--store", *retireStore, "the store of tarvexctl backup")
        ->type_name("DIR")
        ->required();
    retire->add_option("NAME", *retireName, "the exchange")->required();
    retire->add_option("MODULE", *retireModule, "the module number")->required();
    retire
        ->add_option("--wait-lock", *retireWait,
                     "seconds to wait for another process that holds the exchange, 0 to 86400 "
                     "(default 0)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(0.0, 86400.0));
    // ctl is held by reference, so it must outlive the parse. The result goes back through
    // ctl.outcome, as a callback returns nothing.
    retire->callback([&ctl, retireStore, retireName, retireModule, retireWait] {
        ctl.outcome = run_retire(*retireStore, *retireName, *retireModule, *retireWait);
    });
}
