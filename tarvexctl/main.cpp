// tarvexctl: the operator's companion of tarvex. Subcommands in the manner
// of git and systemctl; every operation on an exchange is a run of tarvex.
#include <csignal>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "outcome.h"

#ifndef TARVEXCTL_VERSION
#error "TARVEXCTL_VERSION comes from the build"
#endif

int main(int argc, char** argv)
{
    // A vanished reader of standard output is a write error, not a death.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app("tarvexctl - the operator's companion of tarvex: image inspection, module "
                 "listing, verified restore",
                 "tarvexctl");
    app.set_version_flag("--version", std::string("tarvexctl ") + TARVEXCTL_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    TCtlOptions ctl;
    app.add_option("--tarvex", ctl.sTarvex,
                   "the tarvex to run (default: the one beside tarvexctl)");
    app.add_option("--password-file", ctl.sPasswordFile,
                   "file whose first line is the six-character password; it must not be "
                   "readable by group or others (default: TARVEX_PASSWORD from the environment, "
                   "else tarvex's built-in password)");
    app.add_option("--timeout", ctl.nTimeout,
                   "seconds to wait for the exchange: for a connection, a whole listing, and any "
                   "silence of a transfer (default 15)")
        ->check(CLI::Range(0.1, 86400.0));
    app.footer(exit_status_table());

    add_image_commands(app, ctl);
    add_list_command(app, ctl);
    add_restore_command(app, ctl);
    add_backup_commands(app, ctl);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? exit_status(EOutcome::Ok) : exit_status(EOutcome::Usage);
    }
    return exit_status(ctl.outcome);
}
