// The exit status of each outcome, and the lines of it that each
// subcommand's help shows: one table, so the numbers, the help and the code
// cannot disagree.
#pragma once

#include <string>
#include <vector>

#include "outcome.h"

// The exit status of `outcome`.
int exit_status(EOutcome outcome);

// The exit statuses subcommand `sCommand` ("backup", "image diff") can end
// with, as "tarvexctl SUBCOMMAND --help" shows them: one line per status, in
// their order. For "" (tarvexctl alone), those of the program's own options.
std::string exit_status_table(const std::string& sCommand);

// The numbers of exit_status_table(sCommand), in order, each once.
std::vector<int> exit_statuses_of(const std::string& sCommand);

// Every subcommand the table names, as a help line names it ("image diff").
std::vector<std::string> exit_status_commands();
