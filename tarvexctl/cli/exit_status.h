// The exit status of each outcome, and the table of them that the help text
// shows: one table, so the numbers, the help and the code cannot disagree.
#pragma once

#include <string>

#include "outcome.h"

// The exit status of `outcome`.
int exit_status(EOutcome outcome);

// The exit-status table as shown by "tarvexctl --help": one line per status.
std::string exit_status_table();
