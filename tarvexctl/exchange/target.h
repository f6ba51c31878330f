// The operands of the commands that reach an exchange: HOST[:PORT] and a
// module number, checked before anything is started.
#pragma once

#include <string>

const int Default_KelmoPort = 10001;

struct TTarget {
    std::string sHost; // as given
    int nPort = Default_KelmoPort;
    std::string sAddress; // dotted IPv4 address or "localhost", as tarvex takes it

    std::string text() const { return sHost + ":" + std::to_string(nPort); }
};

// Parses "HOST[:PORT]" with a port of 1 to 65535. The host is "localhost",
// a dotted IPv4 address, or a name resolved here to an IPv4 address. False,
// with the reason in `sError` (and `fResolve` false for a malformed text,
// true when only the name could not be resolved).
bool parse_target(const std::string& text, TTarget& target, bool& fResolve, std::string& sError);

// Parses a module number of 0 to 254 (255 addresses every module at once).
bool parse_module_number(const std::string& text, int& nModule, std::string& sError);
