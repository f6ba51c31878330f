// What the last `tarvexctl verify` of an exchange found, kept in the store
// beside its runs (STORE/NAME/verified) so that monitoring can say when the
// images were last proven whole. Written by verify, read by metrics.
#pragma once

#include <string>
#include <vector>

struct TVerifiedRecord {
    std::string sWhen;     // UTC, "2026-12-14T02:00:05Z"
    bool fAllRuns = false; // every run checked, or only those holding newest images
    unsigned nRuns = 0;
    unsigned nImages = 0;
    std::vector<std::string> damaged; // "NAME/RUN/FILE: what is wrong"
};

// The record as JSON text (ends with a newline).
std::string verified_to_json(const TVerifiedRecord& record);
// Reads record JSON. False, with the reason in `sError`, for anything else;
// never throws.
bool verified_from_json(const std::string& text, TVerifiedRecord& record, std::string& sError);
