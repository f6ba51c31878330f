// tarvexctl restore --store DIR --inventory FILE NAME [MODULE...]: a whole
// exchange, or some of its modules, back from the store.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

struct TRestoreExchangeArgs {
    std::string sStore;
    std::string sInventory;
    std::string sName;
    std::vector<std::string> modules; // empty: every module
    std::string sRun;                 // empty: each module's newest good image
    bool fAll = false;
    bool fCompare = false;      // every live image read and compared
    bool fTrustListing = false; // none read: an equal listing line says "same"
    bool fPlan = false;
    bool fJson = false;
    bool fKeepGoing = false;
    bool fYes = false;
    double nWaitLock = 0;
    double nConfirmTimeout = 600; // seconds the question waits for its answer
    std::string sTo;              // HOST[:PORT] of a twin to rehearse on; empty: the exchange
    std::string sAuditFile;       // empty: syslog
    bool fNoAudit = false;        // write with no audit trail
};

EOutcome run_restore_exchange(const TCtlOptions& ctl, const TRestoreExchangeArgs& args);
