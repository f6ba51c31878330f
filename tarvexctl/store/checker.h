// The check of what a store holds: every manifest readable, "latest"
// naming a run, and every image checked (those holding the newest image of
// a module, or every run) against its manifest. What it finds damaged is
// marked in the store, so that no reader takes it for a good image.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "storeformat/verified.h"

class CStore;

// What `CStore::verify` found.
struct TVerifyReport {
    bool fReadable = true; // false: the store (or an exchange named) cannot be read
    std::string sError;
    unsigned nExchanges = 0;
    unsigned nRuns = 0;   // runs whose images were checked
    unsigned nImages = 0; // images checked (a hard link counts in each run)
    unsigned nFiles = 0;  // files hashed: one per inode
    unsigned long long nBytes = 0;
    std::vector<std::string> damaged; // "NAME/RUN/FILE: what is wrong", one each
    // The same for each exchange checked whole (its time not set).
    std::map<std::string, TVerifiedRecord> checked;
};

// Checks exchanges `names` (all when empty): every manifest parses,
// "latest" names a run, and every image stored ok in the runs checked
// (those holding the newest image of a module, or `fAllRuns` every run)
// has the size, SHA-256 and control sum its manifest gives. Each file
// (inode) is read and hashed once. With `fMark`, what is found damaged is
// marked in the store (when it can be: a read-only store is checked all the
// same); a reader that only serves the store passes false.
TVerifyReport verify_store(const CStore& store, const std::vector<std::string>& names,
                           bool fAllRuns, bool fMark = true);
