// tarvexctl status: is every exchange's backup fresh and whole? A
// monitoring plugin: its first line and its exit status are for the
// monitoring system.
#include <ctime>
#include <iostream>
#include <unistd.h>

#include "base/terminal_text.h"
#include "cli/commands.h"
#include "fleet/inventory.h"
#include "store/status.h"
#include "storeformat/run_names.h"

namespace {

// Unknown leaves the switch and shares the last return with a value outside the enumerators, so an
// unexpected state can't pass for OK.
EOutcome monitor_outcome(EMonitorState state)
{
    switch (state) {
    case EMonitorState::Ok:
        return EOutcome::Ok;
    case EMonitorState::Warning:
        return EOutcome::MonitorWarning;
    case EMonitorState::Critical:
        return EOutcome::MonitorCritical;
    case EMonitorState::Unknown:
        break;
    }
    return EOutcome::MonitorUnknown;
}

// All arguments are checked before the store is looked at, and the first bad one ends the run. Its
// message goes to standard output through monitor_line, where the monitoring system reads, and the
// outcome is MonitorUnknown, not the Usage that other commands give for a bad argument.
EOutcome run_status(const std::string& sStore, const std::vector<std::string>& names,
                    const std::string& sMaxAge, const std::string& sNow, bool fJson,
                    const std::string& sInventory)
{
    long nMaxAge = 0;
    std::time_t now = std::time(nullptr);
    // A monitoring plugin that cannot check says UNKNOWN, whatever the reason.
    if (!parse_duration(sMaxAge, nMaxAge)) {
        std::cout << monitor_line(EMonitorState::Unknown,
                                  "--max-age wants a duration such as 26h, 90m or 2d, not '" +
                                      sMaxAge + "'")
                  << std::endl;
        return EOutcome::MonitorUnknown;
    }
    // An empty --now keeps the clock's time taken above. A given one replaces it, so the ages can
    // be judged as at another moment.
    if (!sNow.empty() && !parse_any_stamp(sNow, now)) {
        std::cout << monitor_line(EMonitorState::Unknown,
                                  "--now wants YYYYMMDDTHHMMSSZ or YYYY-MM-DDTHH:MM:SSZ, not '" +
                                      sNow + "'")
                  << std::endl;
        return EOutcome::MonitorUnknown;
    }
    std::string sError;
    if (!check_exchange_names(names, sError)) {
        std::cout << monitor_line(EMonitorState::Unknown, sError) << std::endl;
        return EOutcome::MonitorUnknown;
    }
    std::vector<std::string> inventory;
    std::vector<std::string> errors;
    // Without --inventory the file is not read at all and the list stays empty. A refused
    // inventory ends the check here, before any exchange is judged against part of a list.
    if (!sInventory.empty() && !inventory_names(sInventory, inventory, errors)) {
        // The errors are joined into one line, since the first line is the one meant for the
        // monitoring system: two errors give "inventory refused: A; B".
        std::string text = "inventory refused: ";
        for (size_t i = 0; i < errors.size(); ++i)
            text += (i > 0 ? "; " : "") + errors[i];
        std::cout << monitor_line(EMonitorState::Unknown, text) << std::endl;
        return EOutcome::MonitorUnknown;
    }
    // The null pointer says that no inventory was given. That differs from a pointer to an empty
    // list, which would be an inventory that names no exchange.
    TStatusReport report =
        check_status(sStore, names, nMaxAge, now, sInventory.empty() ? nullptr : &inventory);
    // On a terminal the lines are broken at blanks to its width, for the
    // person reading; a monitoring system reads a pipe, which gets them whole.
    std::cout << (fJson ? status_json(report)
                        : wrap_text(status_text(report), terminal_columns(STDOUT_FILENO), 4))
              << std::flush;
    // Taken from the report alone, so the exit status is the same for text and --json.
    return monitor_outcome(report.state);
}

} // namespace

void add_status_command(CLI::App& app, TCtlOptions& ctl)
{
    // The options write into these values while parsing, and the callback reads them after this
    // function has returned. Each is therefore shared between the two.
    auto statusStore = std::make_shared<std::string>();
    auto names = std::make_shared<std::vector<std::string>>();
    // The default goes through parse_duration like a typed value, so it has to stay in a form
    // which that function accepts.
    auto maxAge = std::make_shared<std::string>("26h");
    auto now = std::make_shared<std::string>();
    auto fStatusJson = std::make_shared<bool>(false);
    CLI::App* status = app.add_subcommand(
        "status", "is every exchange's backup fresh and whole? (a monitoring plugin: 0 OK, "
                  "1 WARNING, 2 CRITICAL, 3 UNKNOWN)");
    status->add_option("--store", *statusStore, "the store of tarvexctl backup")
        ->type_name("DIR")
        ->required();
    // Not required: an empty list of names stands for every exchange in the store.
    status->add_option("NAME", *names, "the exchanges to judge (default: all in the store)");
    status
        ->add_option("--max-age", *maxAge,
                     "a module whose newest good image is older than this is CRITICAL "
                     "(default 26h; s, m, h, d)")
        ->type_name("DURATION");
    status
        ->add_option("--now", *now,
                     "judge as at this UTC time, YYYYMMDDTHHMMSSZ or YYYY-MM-DDTHH:MM:SSZ")
        ->type_name("TIME");
    status->add_flag("--json", *fStatusJson, "print JSON");
    auto statusInventory = std::make_shared<std::string>();
    status
        ->add_option("--inventory", *statusInventory,
                     "the inventory: its exchanges never backed up are CRITICAL, those it no "
                     "longer names are listed as such")
        ->type_name("FILE");
    // The shared pointers are copied into the callback, which keeps the values alive. `ctl` is
    // only referred to and must still exist when the command runs.
    status->callback([&ctl, statusStore, names, maxAge, now, fStatusJson, statusInventory] {
        ctl.outcome =
            run_status(*statusStore, *names, *maxAge, *now, *fStatusJson, *statusInventory);
    });
}
