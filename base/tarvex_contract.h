// What tarvex promises the programs that run it, and they rely on: the
// environment it reads, the lines of its standard output that a caller
// recognises, the form of its progress reports, how long a listing stays
// quiet before it ends, and the server addresses it takes. tarvex prints
// with these names and tarvexctl reads with them, so a change on one side is
// a change on both (and shows in the transcripts of the end-to-end tests).
#pragma once

#include <string>

// --- environment --------------------------------------------------------------

// The binary-mode password, when -password is not given.
const char Env_Password[] = "TARVEX_PASSWORD";
// A descriptor number that takes the progress reports of a read or a write.
const char Env_ProgressFd[] = "TARVEX_PROGRESS_FD";

// --- standard output ----------------------------------------------------------

// The settings, printed at start (each followed by its value).
const char Line_KelmoIp[] = "Kelmo ip address:";
const char Line_Password[] = "Password:";
const char Line_ReadFile[] = "Readfile:";
const char Line_WriteFile[] = "Writefile:";
const char Line_KelmoPort[] = "Kelmo port:";
// The connection.
const char Line_Connecting[] = "Connection in process...";
const char Line_Connected[] = "Successfuly connected to:"; // followed by the address
// An attempt that failed: refused at once, failed while waiting, or no answer
// within tarvex's own connection limit.
const char Line_ConnectFailedAtOnce[] = "Connection to kelmo Error!";
const char Line_ConnectFailed[] = "Connection to kelmo error!";
const char Line_ConnectTimedOut[] = "Time out of connection to kelmo";
// The connection was lost: tarvex connects again and starts its operation
// anew. The second line comes before every new connection of a run.
const char Line_SocketClosed[] = "Kelmo socket closed!";
const char Line_Reconnecting[] = "Reconnecting...";
// The server took the password: the connection is in binary mode.
const char Line_BinaryMode[] = "BINARYMODE_OK";
const char Line_InvalidPassword[] = "Invalid password!";
// A read: the image's size once known, and the image failing its check.
const char Line_CfgSize[] = "Cfg size = "; // followed by the size
const char Line_HandleStart[] = "Handle is start";
const char Line_ControlSumError[] = "Error control sum";
// A read whose file could not be stored: followed by "NAME: REASON".
const char Line_CannotStore[] = "Can't write config file ";

// One module of a listing: number, type, version, status and configuration
// time ("[YYYY-MM-DD hh:mm:ss]" or "absent"), e.g.
// "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]".
const char Listing_Format[] = "module %02d %s version %s status %s %s\n";
const char Listing_Prefix[] = "module ";

// True for the lines every run prints on its way (settings, connection,
// binary mode, a read's start, the listing): what is left is what tarvex
// had to say about a failure.
bool is_routine_line(const std::string& line);

// --- listing ------------------------------------------------------------------

// A listing ends when no module has answered for this many ticks of 100 ms.
const int Listing_Ticks = 50;
const double Listing_QuietSeconds = Listing_Ticks * 0.1;

// --- progress -----------------------------------------------------------------

// "read OFFSET SIZE" or "write OFFSET SIZE" on the descriptor of
// TARVEX_PROGRESS_FD; SIZE is 0 until the image's size is known.
const char Progress_Format[] = "%s %u %u\n";
const char Progress_Read[] = "read";
const char Progress_Write[] = "write";
// With each listing line on standard output, "list MODULE TYPE VERSION" on
// that descriptor: the module's number, its type code (0 to 255) and its
// version word (0 to 65535) in decimal, as the module sent them. Standard
// output names only five types and prints "???" for every other code; this
// line lets a caller tell code 9 from code 12. Written only when the
// descriptor is given, never waiting for its reader, like the reports above
// (a reader that does not keep up loses lines).
const char Progress_ListFormat[] = "%s %u %u %u\n";
const char Progress_List[] = "list";

// --- command line -------------------------------------------------------------

// True for a server address tarvex takes with -kelmoip: "localhost" or a
// dotted IPv4 address of four decimal parts of 0 to 255.
bool is_tarvex_address(const char* text);
