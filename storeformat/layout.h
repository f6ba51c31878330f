// How a store lies on disk: the names of its directories and files, and
// reading which runs an exchange has. Everything that reads or writes a
// store (tarvexctl, kelmosim --from-run) takes the names from here.
//
//   STORE/NAME/.lock                   (held while NAME is backed up, pruned, retired)
//   STORE/NAME/20261214T020005Z/module-05.bin, manifest.json
//   STORE/NAME/latest -> 20261214T020005Z
//   STORE/NAME/retired                 (modules retired by the operator)
//   STORE/NAME/verified                (what the last verify found)
//   STORE/NAME/restored                (modules a restore wrote, until backed up)
//   STORE/NAME/damaged                 (stored images found damaged)
//   STORE/NAME/pruned                  (runs a mirror's retention removed, not fetched again)
//   STORE/NAME/.staging-PID/           (a run in progress, or a dead one's)
//   STORE/NAME/.removing-RUN-PID/      (a run being removed, or a dead removal's)
//   STORE/NAME/retired.tmp-PID-N-HEX   (a record being replaced, or a dead one's)
#pragma once

#include <string>
#include <vector>

const char Store_Latest[] = "latest";
const char Store_Manifest[] = "manifest.json";
const char Store_LockFile[] = ".lock";
const char Store_StagingPrefix[] = ".staging-";
const char Store_LinkPrefix[] = ".latest-";
const char Store_RemovingPrefix[] = ".removing-";
// The records kept beside an exchange's runs.
const char Store_Retired[] = "retired";
const char Store_Verified[] = "verified";
const char Store_Restored[] = "restored";
const char Store_Damaged[] = "damaged";
const char Store_Pruned[] = "pruned";

// Name of a module's image in a run: "module-05.bin", "module-200.bin".
std::string module_file_name(int nModule);
// A module's number as the store's names and everything said of a module
// write it: at least two digits ("05", "200").
std::string module_number_text(int nModule);

// The runs of the exchange directory `sExchangeDir`, oldest first: the
// directories (not links) with a run's name. Empty when there are none or
// the directory is missing (`fMissing` true then). False with the reason
// when it cannot be read.
bool list_run_dirs(const std::string& sExchangeDir, std::vector<std::string>& runs, bool& fMissing,
                   std::string& sError);

// What the "latest" link of an exchange directory holds: empty when there
// is no such link (or it cannot be read).
std::string latest_link_target(const std::string& sExchangeDir);

// The run "latest" names, empty when there is none or it names no run
// directory. Read again when the link moves on while it is read (a backup
// publishing while retention removes the run just read).
std::string latest_run_of(const std::string& sExchangeDir);

// What is wrong with a "latest" that names no run: empty when there is none
// at all (an exchange never published).
std::string latest_link_problem(const std::string& sExchangeDir);
