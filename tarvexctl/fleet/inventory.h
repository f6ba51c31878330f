// The inventory of exchanges that a backup covers: a plain text file, one
// exchange a line ("name address[:port] option=value..."), "#" comments.
#pragma once

#include <string>
#include <vector>

#include "exchange/target.h"

struct TInventoryEntry {
    std::string sName;
    std::string sAddress;      // "address[:port]" as written
    TTarget target;            // checked by load_inventory
    bool fResolved = false;    // false: the host name did not resolve when loaded
    std::string sPasswordFile; // empty: the password of --password-file or the environment
    std::string sPasswordCred; // password-cred=NAME: a systemd credential; empty: none
    bool fPassword = false;    // read from sPasswordFile or sPasswordCred by load_inventory
    std::string sPassword;
    std::vector<int> modules; // sorted, unique; empty: every module that answers the listing
    std::string sModules;     // the modules= list as written; empty when not given
    int nTimeout = 0;         // seconds per tarvex run; 0: the defaults
    int nLine = 0;            // line of the inventory file
};

// True when every name of `names` can be an exchange's name, as the
// inventory takes it: a directory of the store, no path. Otherwise false
// with "'../x' is not an exchange name (...)" in `sError`.
bool check_exchange_names(const std::vector<std::string>& names, std::string& sError);

// Reads the text of the inventory file `sFile` (a pipe too), no more than
// the largest inventory taken. False with "FILE: reason" in `sError` (the
// system's reason when it cannot be opened or read) when it cannot be read,
// is a directory or is larger.
bool read_inventory_file(const std::string& sFile, std::string& text, std::string& sError);

// The names of the exchanges of inventory file `sFile`, for the readers of
// the store that hold the store against it (status, metrics, serve). False
// with one message per fault in `errors` when it cannot be read or parsed.
bool inventory_names(const std::string& sFile, std::vector<std::string>& names,
                     std::vector<std::string>& errors);

// Parses inventory text. `sFile` names the file in the messages. Returns
// true when every line is sound; otherwise false, with one message per
// fault ("FILE:LINE: reason"; every fault of a line, not only its first) in
// `errors`, and `entries` without the faulty lines. Looks at no file and no
// address: load_inventory does.
bool parse_inventory(const std::string& text, const std::string& sFile,
                     std::vector<TInventoryEntry>& entries, std::vector<std::string>& errors);

// Reads and parses the inventory file, then checks every address (a host
// name that does not resolve now is left to the run, which records it) and
// reads every password file (a private regular file with a six-character
// password) and credential (read_password_credential), those of the lines
// with other faults too. Returns false with the messages in `errors`, by
// line, when anything is wrong.
bool load_inventory(const std::string& sFile, std::vector<TInventoryEntry>& entries,
                    std::vector<std::string>& errors);

// "1-17,63": module numbers 0..254, single or as ranges low-high. Returns
// false on anything else; `modules` comes out sorted and unique.
bool parse_module_list(const std::string& text, std::vector<int>& modules);

// A decimal number of nMin to nMax, digits only, as the inventory and
// --shard write them. False for anything else.
bool parse_number(const std::string& text, long nMin, long nMax, long& value);
