/*
 * Condenses the store model of each exchange into a flat record, then writes the records as gauges
 * in the Prometheus text format. Reading and formatting are separate steps that share nothing but
 * those records, so formatting does not touch the store. Samples are gathered per metric family
 * while the exchanges are walked and joined at the end, because the format wants all lines of a
 * family together. Label values pass through one escaping function on their way into a sample.
 */
#include "store/metrics.h"

#include <algorithm>
#include <map>

#include "store/model.h"
#include "storeformat/run_names.h"

namespace {

// One sample is written per entry here, so an outcome left out of this list would not show up in
// the metrics.
const EModuleOutcome allOutcomes[] = {
    EModuleOutcome::Ok,           EModuleOutcome::NoReply,   EModuleOutcome::TransferFailed,
    EModuleOutcome::ImageInvalid, EModuleOutcome::NotStored, EModuleOutcome::NotListed,
};

// Problems are put into the record and not returned as a failure, so one bad exchange does not
// keep the others from being reported.
TExchangeMetrics read_exchange(const CStore& store, const std::string& sName)
{
    TExchangeMetrics result;
    result.sName = sName;
    TExchangeModel model = model_exchange(store, sName, std::time(nullptr));
    if (!model.fReadable) {
        result.fReadable = false;
        result.sError = model.sError;
        return result;
    }
    const TRunInfo* latest = model.latest();
    // No latest run and no problem with it means the exchange has no run to show; that is not an
    // error and goes on below with fHasRun left alone.
    if (!model.sLatestProblem.empty() || (latest != nullptr && !latest->fReadable)) {
        result.fReadable = false;
        result.sError = latest != nullptr ? latest->sError : model.sLatestProblem;
        return result;
    }
    if (latest != nullptr) {
        result.fHasRun = true;
        // Copied, since the model is local and gone when this function returns.
        result.latest = *latest->manifest;
        result.tLastRun = latest->tFinished;
    }
    result.tLastSuccess = model.last_success();
    result.nFutureRuns = model.future_runs().size();
    result.nUnreadableRuns = model.unreadable_runs().size();
    result.nDamagedImages = model.damage.size();
    for (const TModuleFacts* m : model.judged()) {
        TModuleMetrics module;
        module.nModule = m->nModule;
        // nGoodRun is an index into model.runs and is used only when a good image exists. Without
        // one the time keeps its initial value, which the metric reports as never.
        if (m->has_good())
            module.tGoodImage = model.runs[m->nGoodRun].tFinished;
        module.fInLastRun = m->fInLatest;
        // The outcome counts only when the latest run has the module, hence the test of fInLatest
        // first.
        module.fLastRunOk = m->fInLatest && m->latestOutcome == EModuleOutcome::Ok;
        result.modules.push_back(module);
    }
    result.fVerified = model.fVerified;
    result.verified = model.verified;
    return result;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// `i`, 0 when none does.
size_t utf8_length(const std::string& text, size_t i)
{
    // Past the end this gives 0, which lies outside each range tested below, so a sequence cut off
    // by the end of the text is refused without a separate length check.
    auto byte = [&text](size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned lead = byte(i);
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF, so
    // both fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would be a surrogate. So E2 82 AC has length 3, while ED A0 80 gives 0.
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        // The same for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4 is
        // beyond U+10FFFF.
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return n;
}

// One metric family: its samples gathered, then written after its HELP and
// TYPE lines; a family without samples is left out.
class CFamily
{
  public:
    CFamily(const char* sName, const char* sHelp) : m_name(sName), m_help(sHelp) {}

    // `labels` goes in as it is, so it has to come from label() or be such results joined by
    // commas.
    void add(const std::string& labels, long long nValue)
    {
        m_samples += m_name + "{" + labels + "} " + std::to_string(nValue) + "\n";
    }

    void write_to(std::string& text) const
    {
        if (m_samples.empty())
            return;
        // Every family is declared a gauge, so a counter would need a type of its own here.
        text += "# HELP " + m_name + " " + m_help + "\n# TYPE " + m_name + " gauge\n" + m_samples;
    }

  private:
    std::string m_name;
    std::string m_help;
    // Complete lines, each with its newline, in the order they were added.
    std::string m_samples;
};

std::string label(const char* sKey, const std::string& value)
{
    return std::string(sKey) + "=\"" + metrics_label_value(value) + "\"";
}

std::string module_label(int nModule)
{
    // Padded to two digits, so module 7 is "07" and sorts before "10" as text.
    return label("module", (nModule < 10 ? "0" : "") + std::to_string(nModule));
}

// "no reply" as "no_reply": label values that read as words in a query.
std::string outcome_label(EModuleOutcome outcome)
{
    std::string name = module_outcome_name(outcome);
    for (char& c : name)
        if (c == ' ')
            c = '_';
    return label("outcome", name);
}

// Bytes read from the exchange in a run: the images stored ok and not
// carried over.
long long bytes_read(const TManifest& manifest)
{
    long long nBytes = 0;
    // A carried over image is stored ok too, but its bytes were not read in this run, so counting
    // it would overstate the traffic.
    for (const TModuleRecord& r : manifest.modules)
        if (r.outcome == EModuleOutcome::Ok && !r.fCarriedOver)
            nBytes += static_cast<long long>(r.nSize);
    return nBytes;
}

} // namespace

std::string metrics_label_value(const std::string& text)
{
    std::string escaped;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Prometheus refuses a whole file for one label that is not UTF-8
        // (a directory made by hand in the store): a bad byte becomes U+FFFD.
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A valid sequence is copied whole, and the loop's own increment steps over its last
            // byte: with n = 3, i moves by 2 here and 1 there. A bad byte moves i by that
            // increment alone, so the next byte is judged afresh and ED A0 80 becomes three
            // U+FFFD.
            size_t n = utf8_length(text, i);
            escaped += n == 0 ? std::string("\xef\xbf\xbd") : text.substr(i, n);
            i += n == 0 ? 0 : n - 1;
        } else if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// False only when the exchanges cannot be listed, and `exchanges` is then untouched. An exchange
// that cannot be read still gets its entry, marked unreadable.
bool read_metrics(const CStore& store, const std::vector<std::string>& names,
                  std::vector<TExchangeMetrics>& exchanges, std::string& sError,
                  const std::vector<std::string>* inventory)
{
    std::vector<std::string> chosen = names;
    // Names given by the caller are taken as they are, in their order; only the full listing is
    // widened by the inventory and sorted.
    if (chosen.empty()) {
        if (!store.list_exchanges(chosen, sError))
            return false;
        // The inventory's exchanges that were never backed up are shown too.
        if (inventory != nullptr)
            for (const std::string& name : *inventory)
                if (std::find(chosen.begin(), chosen.end(), name) == chosen.end())
                    chosen.push_back(name);
        std::sort(chosen.begin(), chosen.end());
    }
    exchanges.clear();
    for (const std::string& name : chosen) {
        exchanges.push_back(read_exchange(store, name));
        // Without an inventory the field keeps its initial value, and the formatter leaves out the
        // sample for a negative one.
        if (inventory != nullptr)
            exchanges.back().nInInventory =
                std::find(inventory->begin(), inventory->end(), name) != inventory->end() ? 1 : 0;
    }
    return true;
}

std::string format_metrics(const std::vector<TExchangeMetrics>& exchanges,
                           const std::string& sVersion, const std::string& sShard)
{
    CFamily build("tarvex_build_info", "The version of tarvexctl that wrote these metrics.");
    CFamily readable("tarvex_store_readable",
                     "1 when the runs and the latest manifest of the exchange could be read.");
    CFamily lastRun("tarvex_backup_last_run_timestamp_seconds",
                    "When the latest backup run of the exchange ended.");
    CFamily duration("tarvex_backup_last_run_duration_seconds",
                     "How long the latest backup run of the exchange took.");
    CFamily whole("tarvex_backup_last_run_success",
                  "1 when the latest run listed the exchange and stored every module.");
    CFamily outcomes("tarvex_backup_last_run_modules",
                     "Modules of the latest run by what became of them.");
    CFamily changed("tarvex_backup_last_run_changed_modules",
                    "Modules whose image differed from the previous stored one in the latest run.");
    CFamily carried("tarvex_backup_last_run_carried_over_modules",
                    "Modules not read in the latest run, their unchanged image kept.");
    CFamily bytes("tarvex_backup_last_run_read_bytes",
                  "Bytes of the images read from the exchange in the latest run.");
    CFamily success("tarvex_backup_last_success_timestamp_seconds",
                    "When the newest run that stored every module ended; 0 for never.");
    CFamily oldest("tarvex_backup_oldest_good_image_timestamp_seconds",
                   "When the oldest of the modules' newest good images was stored; 0 when a "
                   "module has none.");
    CFamily moduleGood("tarvex_backup_module_good_image_timestamp_seconds",
                       "When the newest good image of the module was stored; 0 for never.");
    CFamily moduleOk("tarvex_backup_module_last_run_success",
                     "1 when the module was stored ok in the latest run.");
    CFamily verifyTime("tarvex_store_verify_timestamp_seconds",
                       "When tarvexctl verify last checked the exchange's stored images.");
    CFamily verifyOk("tarvex_store_verify_success",
                     "1 when the last verification found every checked image whole.");
    CFamily verifyDamaged("tarvex_store_verify_damaged_files",
                          "Files the last verification found damaged or missing.");
    CFamily damagedImages("tarvex_store_damaged_images",
                          "Stored images marked damaged: no good image for anyone.");
    CFamily unreadableRuns("tarvex_store_unreadable_manifests",
                           "Runs of the exchange whose manifest cannot be read.");
    CFamily futureRuns("tarvex_backup_future_runs",
                       "Runs stamped more than 5 minutes ahead of this host's clock (a clock "
                       "set wrong): retention of the exchange stops while there are any.");
    CFamily inInventory("tarvex_backup_in_inventory",
                        "1 when the inventory names the exchange, 0 when only the store holds it.");

    std::string buildLabels = label("version", sVersion);
    if (!sShard.empty())
        buildLabels += "," + label("shard", sShard);
    // Added whatever the exchanges hold, so the output has this sample even when the list of them
    // is empty.
    build.add(buildLabels, 1);
    for (const TExchangeMetrics& e : exchanges) {
        const std::string name = label("exchange", e.sName);
        readable.add(name, e.fReadable ? 1 : 0);
        if (e.nInInventory >= 0)
            inInventory.add(name, e.nInInventory);
        // An unreadable exchange gets no further samples: a zero here would read as a measured
        // value, for instance as no damaged images.
        if (!e.fReadable)
            continue;
        damagedImages.add(name, static_cast<long long>(e.nDamagedImages));
        unreadableRuns.add(name, static_cast<long long>(e.nUnreadableRuns));
        futureRuns.add(name, static_cast<long long>(e.nFutureRuns));
        if (e.fHasRun) {
            const TManifest& m = e.latest;
            lastRun.add(name, static_cast<long long>(e.tLastRun));
            std::time_t tStart = 0;
            std::time_t tEnd = 0;
            // Left out when a stamp does not parse or the end lies before the start, as after a
            // clock was set back, so no negative duration is written.
            if (parse_utc_stamp(m.sStarted, tStart) && parse_utc_stamp(m.sFinished, tEnd) &&
                tEnd >= tStart)
                duration.add(name, static_cast<long long>(tEnd - tStart));
            whole.add(name, m.whole() ? 1 : 0);
            std::map<EModuleOutcome, long long> counts;
            for (const TModuleRecord& r : m.modules)
                ++counts[r.outcome];
            // The map lookup makes a missing count 0, so each outcome has a sample in every run
            // and a series does not vanish when its count drops to zero.
            for (EModuleOutcome outcome : allOutcomes)
                outcomes.add(name + "," + outcome_label(outcome), counts[outcome]);
            changed.add(name, m.count_changed());
            carried.add(name, m.count_carried_over());
            bytes.add(name, bytes_read(m));
        }
        // Outside the block for the latest run, so an exchange that was never backed up still
        // reports 0, which an alert on the age of the last success can catch.
        success.add(name, static_cast<long long>(e.tLastSuccess));
        // No module known (never listed) is no good image either.
        std::time_t tOldest = e.modules.empty() ? 0 : e.modules.front().tGoodImage;
        for (const TModuleMetrics& mod : e.modules) {
            // A module without a good image has time 0 and pulls the minimum down to it: 500, 300
            // and 0 give 0, not 300.
            tOldest = std::min(tOldest, mod.tGoodImage);
            moduleGood.add(name + "," + module_label(mod.nModule),
                           static_cast<long long>(mod.tGoodImage));
            // A module missing from the latest run gets no sample here, which keeps it apart from
            // one that was tried and failed.
            if (mod.fInLastRun)
                moduleOk.add(name + "," + module_label(mod.nModule), mod.fLastRunOk ? 1 : 0);
        }
        oldest.add(name, static_cast<long long>(tOldest));
        std::time_t tVerified = 0;
        // The three verification samples are written together or not at all; without a usable time
        // the result could not be dated.
        if (e.fVerified && parse_utc_stamp(e.verified.sWhen, tVerified)) {
            verifyTime.add(name, static_cast<long long>(tVerified));
            verifyOk.add(name, e.verified.damaged.empty() ? 1 : 0);
            verifyDamaged.add(name, static_cast<long long>(e.verified.damaged.size()));
        }
    }
    std::string text;
    // This list sets the order of the output, and a family missing from it would be gathered but
    // not written.
    for (const CFamily* f :
         {&build,         &readable,      &lastRun,        &duration,   &whole,
          &outcomes,      &changed,       &carried,        &bytes,      &success,
          &oldest,        &moduleGood,    &moduleOk,       &verifyTime, &verifyOk,
          &verifyDamaged, &damagedImages, &unreadableRuns, &futureRuns, &inInventory})
        f->write_to(text);
    return text;
}
