#include "store/metrics.h"

#include <algorithm>
#include <map>

#include "storeformat/run_names.h"

namespace {

const EModuleOutcome allOutcomes[] = {
    EModuleOutcome::Ok,           EModuleOutcome::NoReply,   EModuleOutcome::TransferFailed,
    EModuleOutcome::ImageInvalid, EModuleOutcome::NotStored, EModuleOutcome::NotListed,
};

// When a run ended: its manifest's time, else the time in its name; 0 when
// neither gives one.
std::time_t finish_time(const std::string& sRun, const TManifest& manifest)
{
    std::time_t when = 0;
    if (!parse_utc_stamp(manifest.sFinished, when) && !run_time(sRun, when))
        return 0;
    return when;
}

TExchangeMetrics read_exchange(const CStore& store, const std::string& sName)
{
    TExchangeMetrics result;
    result.sName = sName;
    std::vector<std::string> runs;
    if (!store.list_runs(sName, runs, result.sError)) {
        result.fReadable = false;
        return result;
    }
    std::string sLatest;
    if (!store.read_latest(sName, sLatest, result.latest, result.sError)) {
        result.fReadable = false;
        return result;
    }
    if (!sLatest.empty()) {
        result.fHasRun = true;
        result.tLastRun = finish_time(sLatest, result.latest);
    }
    std::map<int, std::string> retired;
    std::string sError;
    store.read_retired(sName, retired, sError); // unreadable: none retired, all shown

    // Newest run first: the first whole run, the first good image of each
    // module. An unreadable older manifest counts as no run.
    std::map<int, TModuleMetrics> modules;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        TManifest m;
        if (!store.read_manifest(sName, *it, m, sError))
            continue;
        std::time_t tEnd = finish_time(*it, m);
        if (result.tLastSuccess == 0 && m.whole())
            result.tLastSuccess = tEnd;
        for (const TModuleRecord& r : m.modules) {
            TModuleMetrics& module = modules[r.nModule];
            module.nModule = r.nModule;
            if (r.outcome == EModuleOutcome::Ok && module.tGoodImage == 0)
                module.tGoodImage = tEnd;
        }
    }
    for (const TModuleRecord& r : result.latest.modules) {
        TModuleMetrics& module = modules[r.nModule];
        module.nModule = r.nModule;
        module.fInLastRun = true;
        module.fLastRunOk = r.outcome == EModuleOutcome::Ok;
    }
    for (const auto& m : modules)
        if (!retired.count(m.first))
            result.modules.push_back(m.second);
    bool fFound = false;
    TVerifiedRecord verified;
    if (store.read_verified(sName, verified, fFound, sError) && fFound) {
        result.fVerified = true;
        result.verified = verified;
    }
    return result;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// `i`, 0 when none does.
size_t utf8_length(const std::string& text, size_t i)
{
    auto byte = [&text](size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned lead = byte(i);
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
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

    void add(const std::string& labels, long long nValue)
    {
        m_samples += m_name + "{" + labels + "} " + std::to_string(nValue) + "\n";
    }

    void write_to(std::string& text) const
    {
        if (m_samples.empty())
            return;
        text += "# HELP " + m_name + " " + m_help + "\n# TYPE " + m_name + " gauge\n" + m_samples;
    }

  private:
    std::string m_name;
    std::string m_help;
    std::string m_samples;
};

std::string label(const char* sKey, const std::string& value)
{
    return std::string(sKey) + "=\"" + metrics_label_value(value) + "\"";
}

std::string module_label(int nModule)
{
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

bool read_metrics(const CStore& store, const std::vector<std::string>& names,
                  std::vector<TExchangeMetrics>& exchanges, std::string& sError)
{
    std::vector<std::string> chosen = names;
    if (chosen.empty() && !store.list_exchanges(chosen, sError))
        return false;
    exchanges.clear();
    for (const std::string& name : chosen)
        exchanges.push_back(read_exchange(store, name));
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

    std::string buildLabels = label("version", sVersion);
    if (!sShard.empty())
        buildLabels += "," + label("shard", sShard);
    build.add(buildLabels, 1);
    for (const TExchangeMetrics& e : exchanges) {
        const std::string name = label("exchange", e.sName);
        readable.add(name, e.fReadable ? 1 : 0);
        if (!e.fReadable)
            continue;
        if (e.fHasRun) {
            const TManifest& m = e.latest;
            lastRun.add(name, static_cast<long long>(e.tLastRun));
            std::time_t tStart = 0;
            std::time_t tEnd = 0;
            if (parse_utc_stamp(m.sStarted, tStart) && parse_utc_stamp(m.sFinished, tEnd) &&
                tEnd >= tStart)
                duration.add(name, static_cast<long long>(tEnd - tStart));
            whole.add(name, m.whole() ? 1 : 0);
            std::map<EModuleOutcome, long long> counts;
            for (const TModuleRecord& r : m.modules)
                ++counts[r.outcome];
            for (EModuleOutcome outcome : allOutcomes)
                outcomes.add(name + "," + outcome_label(outcome), counts[outcome]);
            changed.add(name, m.count_changed());
            carried.add(name, m.count_carried_over());
            bytes.add(name, bytes_read(m));
        }
        success.add(name, static_cast<long long>(e.tLastSuccess));
        // No module known (never listed) is no good image either.
        std::time_t tOldest = e.modules.empty() ? 0 : e.modules.front().tGoodImage;
        for (const TModuleMetrics& mod : e.modules) {
            tOldest = std::min(tOldest, mod.tGoodImage);
            moduleGood.add(name + "," + module_label(mod.nModule),
                           static_cast<long long>(mod.tGoodImage));
            if (mod.fInLastRun)
                moduleOk.add(name + "," + module_label(mod.nModule), mod.fLastRunOk ? 1 : 0);
        }
        oldest.add(name, static_cast<long long>(tOldest));
        std::time_t tVerified = 0;
        if (e.fVerified && parse_utc_stamp(e.verified.sWhen, tVerified)) {
            verifyTime.add(name, static_cast<long long>(tVerified));
            verifyOk.add(name, e.verified.damaged.empty() ? 1 : 0);
            verifyDamaged.add(name, static_cast<long long>(e.verified.damaged.size()));
        }
    }
    std::string text;
    for (const CFamily* f :
         {&build, &readable, &lastRun, &duration, &whole, &outcomes, &changed, &carried, &bytes,
          &success, &oldest, &moduleGood, &moduleOk, &verifyTime, &verifyOk, &verifyDamaged})
        f->write_to(text);
    return text;
}
