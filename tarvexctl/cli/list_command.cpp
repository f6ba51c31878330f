// tarvexctl list HOST[:PORT]: the modules of an exchange, as a table or JSON.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/terminal_display.h"

namespace {

// Asks an exchange for its modules and prints them as a table or a JSON array. The callback set up
// by add_list_command calls run_list, which prepares the access, fetches the listing while a
// terminal display is up, and prints only after the listing has succeeded. A failed listing
// therefore gives an error and no partial table or array.
nlohmann::ordered_json modules_json(const std::vector<TModuleEntry>& modules)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const TModuleEntry& m : modules) {
        nlohmann::ordered_json j;
        j["module"] = m.nModule;
        j["type"] = m.sType;
        j["version"] = m.sVersion;
        j["status"] = m.sStatus;
        // The key is present either way, so each object has the same five keys; the table shows
        // the word "absent" where JSON has null.
        if (m.fConfigured)
            j["configured"] = m.iso_time();
        else
            j["configured"] = nullptr;
        all.push_back(j);
    }
    return all;
}

EOutcome run_list(const TCtlOptions& ctl, const std::string& sTarget, bool fJson)
{
    TExchangeAccess access;
    EOutcome outcome = EOutcome::Ok;
    // On failure prepare_access has put the reason's outcome into its last argument, which is
    // passed on unchanged.
    if (!prepare_access(ctl, sTarget, access, outcome))
        return outcome;
    std::vector<TModuleEntry> modules;
    std::string sError;
    {
        // The inner scope destroys the display before the error, the table or the JSON is printed.
        CTerminalDisplay display;
        display.show_listing(access.target.text());
        outcome = list_modules(access, modules, sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error(sError);
        return outcome;
    }
    if (fJson) {
        std::cout << modules_json(modules).dump(2) << std::endl;
        return EOutcome::Ok;
    }
    // The column widths here and in the row format below must be changed together, or the headings
    // no longer stand over their columns.
    std::printf("%-6s  %-4s  %-7s  %-6s  %s\n", "MODULE", "TYPE", "VERSION", "STATUS",
                "CONFIGURED");
    for (const TModuleEntry& m : modules) {
        std::string when = m.fConfigured ? m.iso_time() : "absent";
        std::printf("%-6d  %-4s  %-7s  %-6s  %s\n", m.nModule, m.sType.c_str(), m.sVersion.c_str(),
                    m.sStatus.c_str(), when.c_str());
    }
    std::fflush(stdout);
    return EOutcome::Ok;
}

} // namespace

void add_list_command(CLI::App& app, TCtlOptions& ctl)
{
    auto target = std::make_shared<std::string>();
    auto fJson = std::make_shared<bool>(false);
    CLI::App* list = app.add_subcommand(
        "list", "the modules of an exchange: number, type, version, status, configuration time");
    list->add_option("HOST[:PORT]", *target, "the exchange's communication server (port 10001)")
        ->required();
    list->add_flag("--json", *fJson,
                   "print a JSON array of {module, type, version, status, configured}; "
                   "configured is ISO 8601 in the exchange's clock, or null when absent");
    list->callback([&ctl, target, fJson] { ctl.outcome = run_list(ctl, *target, *fJson); });
}
