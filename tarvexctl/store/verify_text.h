// What tarvexctl verify prints of a TVerifyReport, for a person and as
// JSON: built here once, for the command line and for the web page alike.
#pragma once

#include <string>

#include "store/checker.h"

// "OK", "CRITICAL" (something damaged or missing) or "UNKNOWN" (unreadable).
std::string verify_state(const TVerifyReport& report);
// The first line, then one line per damaged or missing file.
std::string verify_text(const TVerifyReport& report);
// The same as JSON text.
std::string verify_json(const TVerifyReport& report);
