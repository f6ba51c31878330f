// tarvexctl: the operator's companion of tarvex. Subcommands in the manner
// of git and systemctl; every operation on an exchange is a run of tarvex.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/help_format.h"
#include "exchange/runner.h"
#include "store/status.h"

#ifndef TARVEXCTL_VERSION
#error "TARVEXCTL_VERSION comes from the build"
#endif

namespace {

// One line for a refused command line; CLI11's "A subcommand is required"
// says nothing of what was typed in its place.
std::string usage_error_text(const CLI::App& app, const CLI::ParseError& e)
{
    std::string text = e.what();
    if (text != "A subcommand is required")
        return text;
    std::vector<std::string> rest = app.remaining(true);
    if (rest.empty())
        return "a subcommand is required";
    return "unknown subcommand or option '" + rest.front() + "'";
}

} // namespace

int main(int argc, char** argv)
{
    // A vanished reader of standard output is a write error, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    install_interrupt_handlers();

    CLI::App app("tarvexctl - the operator's companion of tarvex: image, list, restore, backup, "
                 "history, status, retire, verify, shards, metrics, serve",
                 "tarvexctl");
    app.set_version_flag("--version", std::string("tarvexctl ") + TARVEXCTL_VERSION,
                         "print the version and exit");
    app.require_subcommand(1);
    app.fallthrough();
    TCtlOptions ctl;
    ctl.sVersion = TARVEXCTL_VERSION;
    // A later occurrence of an option wins, as in tarvex.
    app.set_help_flag("-h,--help", "print this help and exit");
    app.add_option("--tarvex", ctl.sTarvex, "the tarvex to run (default: the one beside tarvexctl)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--password-file", ctl.sPasswordFile,
                   "file whose first line is the six-character password; it must not be "
                   "readable by group or others (default: TARVEX_PASSWORD from the environment, "
                   "else tarvex's built-in password)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--timeout", ctl.nTimeout,
                   "seconds to wait for the exchange: for a connection and a first reply, and any "
                   "silence of a transfer, 0.1 to 86400 (default 15)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(0.1, 86400.0))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--attempt-limit", ctl.nAttemptLimit,
                   "seconds one run of tarvex (a listing, a read or a write) may last as a "
                   "whole, 1 to 86400 (default 600: the largest image, 381920 bytes, at under "
                   "1 KB/s)")
        ->type_name("SECONDS")
        ->check(Finite_Number)
        ->check(CLI::Range(1.0, 86400.0))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option_function<std::string>(
           "--color", [&ctl](const std::string& text) { parse_colour_mode(text, ctl.colour); },
           "colour in the output for a person: auto (on a terminal, unless NO_COLOR is set or "
           "TERM is dumb), always or never (default auto)")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    add_image_commands(app, ctl);
    add_list_command(app, ctl);
    add_restore_command(app, ctl);
    add_backup_command(app, ctl);
    add_history_command(app, ctl);
    add_shards_command(app, ctl);
    add_status_command(app, ctl);
    add_retire_command(app, ctl);
    add_verify_command(app, ctl);
    add_metrics_command(app, ctl);
    add_serve_command(app, ctl);
    add_mirror_command(app, ctl);
    finish_help(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) // --help or --version: printed on standard output
            return app.exit(e) == 0 ? exit_status(EOutcome::Ok) : exit_status(EOutcome::Usage);
        // A monitoring system reads the first line and the status of its
        // check: a check it called wrongly is UNKNOWN, not CRITICAL.
        if (app.get_subcommand("status")->parsed()) {
            std::string line = monitor_line(EMonitorState::Unknown, usage_error_text(app, e));
            std::printf("%s\n", line.c_str());
            return exit_status(EOutcome::MonitorUnknown);
        }
        print_error(usage_error_text(app, e) + " (tarvexctl --help shows the usage)");
        return exit_status(EOutcome::Usage);
    }
    int signo = interrupt_signal();
    if (signo != 0) {
        // What the command made is gone; end as the signal would have.
        print_error(std::string("interrupted by ") + strsignal(signo));
        std::signal(signo, SIG_DFL);
        raise(signo);
    }
    return exit_status(ctl.outcome);
}
