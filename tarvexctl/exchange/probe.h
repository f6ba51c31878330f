// The system's reason why a connection to the exchange cannot be made, asked
// for after tarvex has reported a failed attempt without one.
#pragma once

#include <string>

// Tries one connection to `sAddress` ("localhost" or a dotted IPv4 address)
// port `nPort`, waiting at most `nLimit` seconds, and closes it at once.
// Returns the system's reason for a refusal or a failure, such as
// "Connection refused"; empty when the connection was made or no answer came
// within the limit (which says nothing the caller does not know).
std::string connection_refusal(const std::string& sAddress, int nPort, double nLimit);
