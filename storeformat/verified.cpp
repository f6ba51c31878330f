/*
 * Writes the record of a verification as JSON and reads it back. The reader checks each key before
 * taking its value, fills a record of its own and hands it over only when the whole text has
 * passed, so a failure leaves the caller's record untouched.
 */
#include "storeformat/verified.h"

#include <nlohmann/json.hpp>

#include "storeformat/run_names.h"

using nlohmann::json;

std::string verified_to_json(const TVerifiedRecord& record)
{
    json doc = {{"when", record.sWhen},
                {"all_runs", record.fAllRuns},
                {"runs", record.nRuns},
                {"images", record.nImages},
                {"damaged", record.damaged}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool verified_from_json(const std::string& text, TVerifiedRecord& record, std::string& sError)
{
    // Exceptions are switched off here: bad JSON gives a discarded value, which is no object and
    // so fails the first test below.
    json doc = json::parse(text, nullptr, false);
    std::time_t when = 0;
    if (!doc.is_object() || !doc.contains("when") || !doc["when"].is_string() ||
        !parse_utc_stamp(doc["when"].get<std::string>(), when)) {
        sError = "not a verification record: no valid \"when\"";
        return false;
    }
    const char* counts[] = {"runs", "images"};
    // Compared in 64 bits, before narrowing: 4294967296 is refused instead of becoming 0.
    for (const char* key : counts)
        if (!doc.contains(key) || !doc[key].is_number_unsigned() ||
            doc[key].get<unsigned long long>() > 0xffffffffULL) {
            sError = std::string("not a verification record: bad \"") + key + "\"";
            return false;
        }
    if (!doc.contains("all_runs") || !doc["all_runs"].is_boolean() || !doc.contains("damaged") ||
        !doc["damaged"].is_array()) {
        sError = "not a verification record: bad \"all_runs\" or \"damaged\"";
        return false;
    }
    TVerifiedRecord read;
    read.sWhen = doc["when"].get<std::string>();
    read.fAllRuns = doc["all_runs"].get<bool>();
    read.nRuns = doc["runs"].get<unsigned>();
    read.nImages = doc["images"].get<unsigned>();
    // The array's type was checked above, its elements only here; one that is not a string fails
    // the whole record.
    for (const json& d : doc["damaged"]) {
        if (!d.is_string()) {
            sError = "not a verification record: bad \"damaged\"";
            return false;
        }
        read.damaged.push_back(d.get<std::string>());
    }
    record = read;
    return true;
}
