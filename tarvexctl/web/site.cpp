#include "web/site.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "image/image.h"
#include "image/image_report.h"
#include "store/history.h"
#include "store/metrics.h"
#include "store/status.h"
#include "store/verify_text.h"
#include "storeformat/run_names.h"
#include "web/style.h"

namespace {

const char sHtml[] = "text/html; charset=utf-8";
const char sJson[] = "application/json";
const char sText[] = "text/plain; charset=utf-8";
// Runs in the strip of the fleet page.
const size_t nStripRuns = 30;

TWebReply reply(int nStatus, const char* sType, std::string body)
{
    TWebReply r;
    r.nStatus = nStatus;
    r.sType = sType;
    r.sBody = std::move(body);
    return r;
}

TWebReply not_found() { return reply(404, sText, "not found\n"); }

std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// A module number as the pages write it: 0..999, no leading zero.
bool module_segment(const std::string& text, int& nModule)
{
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    nModule = std::stoi(text);
    return std::to_string(nModule) == text;
}

std::string two_digits(int nModule)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", nModule);
    return text;
}

std::string hex4(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

const TModuleRecord* find_record(const TManifest& manifest, int nModule)
{
    for (const TModuleRecord& r : manifest.modules)
        if (r.nModule == nModule)
            return &r;
    return nullptr;
}

std::string state_class(EMonitorState state)
{
    std::string name = monitor_state_name(state);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    return "st-" + name;
}

// A run as the strip shows it: ok, partial or failed; changed or not.
// `manifest` nullptr: it could not be read.
std::string run_mark(const TManifest* manifest)
{
    if (manifest == nullptr)
        return "mark failed";
    const TManifest& m = *manifest;
    std::string mark = m.whole() ? "mark ok" : m.count_ok() > 0 ? "mark partial" : "mark failed";
    if (m.count_changed() > 0)
        mark += " changed";
    return mark;
}

std::string run_title(const std::string& sRun, const TManifest* manifest, const std::string& sError)
{
    if (manifest == nullptr)
        return sRun + ": " + sError;
    const TManifest& m = *manifest;
    std::string title = sRun + ": " + std::to_string(m.count_ok()) + " ok, " +
                        std::to_string(m.count_failed()) + " failed, " +
                        std::to_string(m.count_changed()) + " changed";
    if (!m.sListingError.empty())
        title += "; listing failed: " + m.sListingError;
    return title;
}

const TManifest* manifest_of(const THistoryRun& run)
{
    return run.fReadable ? &run.manifest : nullptr;
}

std::string page(const std::string& title, const std::string& trail, const std::string& body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           html_escape(title) +
           " - tarvex backups</title>\n"
           "<link rel=\"stylesheet\" href=\"/style.css\">\n"
           "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
           "</head>\n<body>\n<header><nav><a href=\"/\">tarvex backups</a>" +
           trail + "</nav></header>\n<main>\n" + body + "</main>\n</body>\n</html>\n";
}

std::string exchange_link(const std::string& sName)
{
    return "<a href=\"/exchange/" + url_segment(sName) + "\">" + html_escape(sName) + "</a>";
}

std::string module_href(const std::string& sName, int nModule)
{
    return "/exchange/" + url_segment(sName) + "/module/" + std::to_string(nModule);
}

std::string image_href(const std::string& sName, const std::string& sRun, int nModule)
{
    return "/exchange/" + url_segment(sName) + "/run/" + url_segment(sRun) + "/module/" +
           std::to_string(nModule) + "/image";
}

// The versions of a module: each run whose image of it differs from the
// one stored before it (the first included), oldest first.
std::vector<const THistoryRun*> module_versions(const std::vector<THistoryRun>& runs, int nModule)
{
    std::vector<const THistoryRun*> versions;
    std::string previous;
    for (const THistoryRun& run : runs) {
        const TModuleRecord* r = run.fReadable ? find_record(run.manifest, nModule) : nullptr;
        if (r == nullptr || r->outcome != EModuleOutcome::Ok || r->sSha256 == previous)
            continue;
        previous = r->sSha256;
        versions.push_back(&run);
    }
    return versions;
}

std::string age_of(std::time_t then, std::time_t now)
{
    return age_text(static_cast<long>(now - then)) + " ago";
}

// When a run finished: its manifest's time, else the time in its name.
std::time_t finished_at(const std::string& sRun, const TManifest& manifest)
{
    std::time_t when = 0;
    if (!parse_utc_stamp(manifest.sFinished, when))
        run_time(sRun, when);
    return when;
}

std::string run_form(const std::string& sName, int nModule,
                     const std::vector<const THistoryRun*>& versions, const std::string& sA,
                     const std::string& sB)
{
    auto options = [&](const std::string& sChosen) {
        std::string text;
        for (auto it = versions.rbegin(); it != versions.rend(); ++it)
            text += "<option value=\"" + html_escape((*it)->sRun) + "\"" +
                    ((*it)->sRun == sChosen ? " selected" : "") + ">" + html_escape((*it)->sRun) +
                    "</option>";
        return text;
    };
    return "<form class=\"diff\" method=\"get\" action=\"" + module_href(sName, nModule) +
           "/diff\">\n<label>from <select name=\"a\" id=\"diff-a\">" + options(sA) +
           "</select></label>\n<label>to <select name=\"b\" id=\"diff-b\">" + options(sB) +
           "</select></label>\n<button type=\"submit\">Compare</button>\n</form>\n";
}

} // namespace

std::string html_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string url_segment(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string safe_file_name(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    if (out.empty() || out[0] == '.')
        out.insert(0, "_");
    return out;
}

bool CSite::known_exchange(const std::string& sName) const
{
    std::vector<std::string> names;
    std::string sError;
    return m_store.list_exchanges(names, sError) &&
           std::find(names.begin(), names.end(), sName) != names.end();
}

bool CSite::known_run(const std::string& sName, const std::string& sRun) const
{
    std::vector<std::string> runs;
    std::string sError;
    return known_exchange(sName) && m_store.list_runs(sName, runs, sError) &&
           std::find(runs.begin(), runs.end(), sRun) != runs.end();
}

TWebReply CSite::answer(const std::string& path,
                        const std::multimap<std::string, std::string>& params,
                        std::time_t now) const
{
    if (path.empty() || path[0] != '/')
        return not_found();
    if (path == "/")
        return fleet_page(now);
    if (path == "/style.css")
        return reply(200, "text/css; charset=utf-8", style_sheet());
    if (path == "/favicon.svg")
        return reply(200, "image/svg+xml", favicon_svg());
    if (path == "/metrics") {
        // The same text as tarvexctl metrics prints for the whole store.
        std::vector<TExchangeMetrics> exchanges;
        std::string sError;
        if (!read_metrics(m_store, {}, exchanges, sError, inventory()))
            return reply(500, sText, sError + "\n");
        return reply(200, "text/plain; version=0.0.4; charset=utf-8",
                     format_metrics(exchanges, m_sVersion));
    }
    std::vector<std::string> parts = split_path(path);
    if (parts[0] == "api")
        return api(parts, now);
    if (parts[0] != "exchange" || parts.size() < 2 || !known_exchange(parts[1]))
        return not_found();
    const std::string& sName = parts[1];
    int nModule = -1;
    if (parts.size() == 2)
        return exchange_page(sName, now);
    if (parts.size() == 4 && parts[2] == "module" && module_segment(parts[3], nModule))
        return module_page(sName, nModule);
    if (parts.size() == 5 && parts[2] == "module" && module_segment(parts[3], nModule) &&
        parts[4] == "diff") {
        auto a = params.find("a");
        auto b = params.find("b");
        if (a == params.end() || b == params.end())
            return reply(400, sText, "diff wants two runs: ?a=RUN&b=RUN\n");
        return diff_page(sName, nModule, a->second, b->second);
    }
    if (parts.size() == 7 && parts[2] == "run" && parts[4] == "module" &&
        module_segment(parts[5], nModule) && parts[6] == "image")
        return image_download(sName, parts[3], nModule);
    return not_found();
}

TWebReply CSite::fleet_page(std::time_t now) const
{
    TStatusReport report = check_status(m_store, {}, m_nMaxAge, now, inventory());
    std::string rows;
    for (const TExchangeState& e : report.exchanges) {
        // The manifests as the cache shares them: nothing copied.
        std::vector<std::string> runs;
        std::string sError;
        m_store.list_runs(e.sName, runs, sError);
        std::string lastGood = "never";
        std::string counts = "-";
        std::string strip;
        size_t nFirst = runs.size() > nStripRuns ? runs.size() - nStripRuns : 0;
        bool fGood = false;
        bool fCounts = e.sRun.empty();
        for (size_t i = runs.size(); i-- > 0 && (i >= nFirst || !fGood || !fCounts);) {
            std::string sRunError;
            std::shared_ptr<const TManifest> m = m_store.manifest(e.sName, runs[i], sRunError);
            if (i >= nFirst)
                strip.insert(0, "<span class=\"" + run_mark(m.get()) + "\" title=\"" +
                                    html_escape(run_title(runs[i], m.get(), sRunError)) +
                                    "\"></span>");
            if (m && runs[i] == e.sRun) {
                counts = std::to_string(m->count_ok()) + " / " + std::to_string(m->count_failed()) +
                         " / " + std::to_string(m->count_changed());
                fCounts = true;
            }
            if (m && !fGood && m->whole()) {
                lastGood = age_of(finished_at(runs[i], *m), now);
                fGood = true;
            }
        }
        rows += "<tr class=\"exchange\" data-exchange=\"" + html_escape(e.sName) + "\"><td>" +
                exchange_link(e.sName) + "</td><td><span class=\"status " + state_class(e.state) +
                "\">" + monitor_state_name(e.state) + "</span></td><td>" + lastGood +
                "</td><td class=\"num\">" + counts + "</td><td><span class=\"strip\">" + strip +
                "</span></td><td>" + html_escape(e.sProblem) + "</td></tr>\n";
    }
    std::string body = "<h1>Fleet</h1>\n<p class=\"summary " + state_class(report.state) + "\">" +
                       html_escape(report.sSummary) + "</p>\n";
    if (!report.exchanges.empty())
        body += "<table class=\"fleet\">\n<thead><tr><th>Exchange</th><th>Status</th><th>Last "
                "whole backup</th><th>Modules ok / failed / changed</th><th>Last " +
                std::to_string(nStripRuns) + " runs</th><th>Problem</th></tr></thead>\n<tbody>\n" +
                rows +
                "</tbody>\n</table>\n"
                "<p class=\"legend\"><span class=\"mark ok\"></span> every module stored "
                "<span class=\"mark partial\"></span> some failed "
                "<span class=\"mark failed\"></span> none stored "
                "<span class=\"mark ok changed\"></span> a module changed</p>\n";
    return reply(200, sHtml, page("Fleet", "", body));
}

TWebReply CSite::exchange_page(const std::string& sName, std::time_t now) const
{
    TStatusReport report = check_status(m_store, {sName}, m_nMaxAge, now, inventory());
    std::vector<THistoryRun> runs;
    std::string sError;
    if (!load_history(m_store, sName, runs, sError))
        return reply(500, sText, sError + "\n");
    std::string body = "<h1>" + html_escape(sName) + "</h1>\n";
    if (!report.exchanges.empty()) {
        const TExchangeState& e = report.exchanges.front();
        body += "<p><span class=\"status " + state_class(e.state) + "\">" +
                monitor_state_name(e.state) + "</span> " + html_escape(e.sProblem) + "</p>\n";
    }
    body += "<h2>Runs</h2>\n<table class=\"runs\">\n<thead><tr><th>Run</th><th>Finished</th>"
            "<th>Ok</th><th>Failed</th><th>Changed</th><th>Carried over</th><th>Listing</th>"
            "</tr></thead>\n<tbody>\n";
    std::set<int> modules;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        body += "<tr><td><span class=\"" + run_mark(manifest_of(*it)) + "\"></span> " +
                html_escape(it->sRun) + (it->fLatest ? " <em>latest</em>" : "") + "</td>";
        if (!it->fReadable) {
            body += "<td colspan=\"6\">" + html_escape(it->sError) + "</td></tr>\n";
            continue;
        }
        const TManifest& m = it->manifest;
        for (const TModuleRecord& r : m.modules)
            modules.insert(r.nModule);
        body += "<td>" + html_escape(m.sFinished) + "</td><td class=\"num\">" +
                std::to_string(m.count_ok()) + "</td><td class=\"num\">" +
                std::to_string(m.count_failed()) + "</td><td class=\"num\">" +
                std::to_string(m.count_changed()) + "</td><td class=\"num\">" +
                std::to_string(m.count_carried_over()) + "</td><td>" +
                (m.sListingError.empty() ? "ok" : html_escape("failed: " + m.sListingError)) +
                "</td></tr>\n";
    }
    body += "</tbody>\n</table>\n<h2>Modules</h2>\n<p>The runs in which each module changed "
            "or failed, newest first.</p>\n<table class=\"modules\">\n<thead><tr><th>Module</th>"
            "<th>History</th></tr></thead>\n<tbody>\n";
    for (int nModule : modules) {
        std::string events;
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            if (!module_event(*it, nModule))
                continue;
            const TModuleRecord& r = *find_record(it->manifest, nModule);
            events += "<li>" + html_escape(it->sRun) + " " +
                      (r.outcome == EModuleOutcome::Ok
                           ? std::string("<span class=\"changed-word\">changed</span>")
                           : "<span class=\"failed-word\">" +
                                 html_escape(std::string(module_outcome_name(r.outcome)) + ": " +
                                             r.sReason) +
                                 "</span>") +
                      "</li>";
        }
        body += "<tr><td><a class=\"module\" href=\"" + module_href(sName, nModule) + "\">module " +
                two_digits(nModule) + "</a></td><td><ul class=\"events\">" + events +
                "</ul></td></tr>\n";
    }
    body += "</tbody>\n</table>\n";
    return reply(200, sHtml, page(sName, " / " + exchange_link(sName), body));
}

TWebReply CSite::module_page(const std::string& sName, int nModule) const
{
    std::vector<THistoryRun> runs;
    std::string sError;
    if (!load_history(m_store, sName, runs, sError))
        return reply(500, sText, sError + "\n");
    bool fKnown = false;
    for (const THistoryRun& run : runs)
        fKnown = fKnown || (run.fReadable && find_record(run.manifest, nModule) != nullptr);
    if (!fKnown)
        return not_found();
    std::vector<const THistoryRun*> versions = module_versions(runs, nModule);
    std::string title = sName + " module " + two_digits(nModule);
    std::string body = "<h1>" + html_escape(title) + "</h1>\n<h2>Stored versions</h2>\n";
    if (versions.empty())
        body += "<p>No image of this module is stored.</p>\n";
    else
        body += "<table class=\"versions\">\n<thead><tr><th>Run</th><th>Type</th><th>Version"
                "</th><th>Configured</th><th>Size</th><th>Control sum</th><th>SHA-256</th>"
                "<th></th></tr></thead>\n<tbody>\n";
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        const THistoryRun& run = **it;
        const TModuleRecord& r = *find_record(run.manifest, nModule);
        body += "<tr class=\"version\"><td>" + html_escape(run.sRun) + "</td><td>" +
                html_escape(r.sType) + "</td><td>" + html_escape(r.sVersion) + "</td><td>" +
                html_escape(r.sConfigTime.empty() ? "absent" : r.sConfigTime) +
                "</td><td class=\"num\">" + std::to_string(r.nSize) + "</td><td>" +
                hex4(r.nControlSum) + "</td><td class=\"sha\">" + html_escape(r.sSha256) +
                "</td><td><a class=\"download\" href=\"" + image_href(sName, run.sRun, nModule) +
                "\">download</a> <a href=\"/api/image/" + url_segment(sName) + "/" +
                url_segment(run.sRun) + "/" + std::to_string(nModule) + "\">header</a></td></tr>\n";
    }
    if (!versions.empty())
        body += "</tbody>\n</table>\n";
    if (versions.size() >= 2) {
        body += "<h2>Compare two versions</h2>\n";
        body += run_form(sName, nModule, versions, versions[versions.size() - 2]->sRun,
                         versions.back()->sRun);
    }
    std::string failures;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        const TModuleRecord* r = it->fReadable ? find_record(it->manifest, nModule) : nullptr;
        if (r != nullptr && r->outcome != EModuleOutcome::Ok)
            failures +=
                "<li>" +
                html_escape(it->sRun + " " + module_outcome_name(r->outcome) + ": " + r->sReason) +
                "</li>\n";
    }
    if (!failures.empty())
        body += "<h2>Failed reads</h2>\n<ul class=\"events\">\n" + failures + "</ul>\n";
    std::string trail = " / " + exchange_link(sName) + " / <a href=\"" +
                        module_href(sName, nModule) + "\">module " + two_digits(nModule) + "</a>";
    return reply(200, sHtml, page(title, trail, body));
}

TWebReply CSite::diff_page(const std::string& sName, int nModule, const std::string& sA,
                           const std::string& sB) const
{
    if (!known_run(sName, sA) || !known_run(sName, sB))
        return not_found();
    TBytes bytes[2];
    const std::string* runs[2] = {&sA, &sB};
    for (int i = 0; i < 2; ++i) {
        std::string sError;
        std::shared_ptr<const TManifest> m = m_store.manifest(sName, *runs[i], sError);
        const TModuleRecord* r = m ? find_record(*m, nModule) : nullptr;
        if (r == nullptr || r->outcome != EModuleOutcome::Ok)
            return not_found();
        if (!m_store.read_image(sName, *runs[i], *r, bytes[i], sError))
            return reply(500, sText, sError + "\n");
    }
    std::vector<THistoryRun> history;
    std::string sError;
    load_history(m_store, sName, history, sError);
    std::vector<const THistoryRun*> versions = module_versions(history, nModule);
    std::string title = sName + " module " + two_digits(nModule) + ": " + sA + " to " + sB;
    std::string body = "<h1>" + html_escape(title) + "</h1>\n" +
                       run_form(sName, nModule, versions, sA, sB) + "<pre class=\"diff\">" +
                       html_escape(image_diff_text(bytes[0], bytes[1])) + "</pre>\n";
    std::string trail = " / " + exchange_link(sName) + " / <a href=\"" +
                        module_href(sName, nModule) + "\">module " + two_digits(nModule) +
                        "</a> / diff";
    return reply(200, sHtml, page(title, trail, body));
}

bool CSite::stored_image(const std::string& sName, const std::string& sRun, int nModule,
                         TBytes& bytes, std::string& sFile, TWebReply& failure) const
{
    failure = not_found();
    if (!known_run(sName, sRun))
        return false;
    std::string sError;
    std::shared_ptr<const TManifest> m = m_store.manifest(sName, sRun, sError);
    const TModuleRecord* r = m ? find_record(*m, nModule) : nullptr;
    if (r == nullptr || r->outcome != EModuleOutcome::Ok)
        return false;
    if (!m_store.read_image(sName, sRun, *r, bytes, sError)) {
        failure = reply(500, sText, sError + "\n");
        return false;
    }
    sFile = r->sFile;
    return true;
}

TWebReply CSite::image_download(const std::string& sName, const std::string& sRun,
                                int nModule) const
{
    TBytes bytes;
    std::string sFile;
    TWebReply failure;
    if (!stored_image(sName, sRun, nModule, bytes, sFile, failure))
        return failure;
    TWebReply image =
        reply(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
    image.sDownloadName = safe_file_name(sName + "-" + sRun + "-" + module_file_name(nModule));
    return image;
}

TWebReply CSite::api(const std::vector<std::string>& parts, std::time_t now) const
{
    size_t n = parts.size();
    if (n < 2)
        return not_found();
    const std::string& what = parts[1];
    if (what == "status" && n == 2)
        return reply(200, sJson,
                     status_json(check_status(m_store, {}, m_nMaxAge, now, inventory())));
    if (n < 3 || !known_exchange(parts[2]))
        return not_found();
    const std::string& sName = parts[2];
    if (what == "status" && n == 3)
        return reply(200, sJson,
                     status_json(check_status(m_store, {sName}, m_nMaxAge, now, inventory())));
    if (what == "verify" && n == 3)
        return reply(200, sJson, verify_json(verify_store(m_store, {sName}, false, false)));
    int nModule = -1;
    if (what == "history" && (n == 3 || (n == 4 && module_segment(parts[3], nModule)))) {
        std::vector<THistoryRun> runs;
        std::map<int, std::string> retired;
        std::string sError;
        if (!load_history(m_store, sName, runs, sError) ||
            !m_store.read_retired(sName, retired, sError))
            return reply(500, sText, sError + "\n");
        return reply(200, sJson, history_json(sName, runs, nModule, retired));
    }
    if (what == "image" && n == 5 && module_segment(parts[4], nModule)) {
        const std::string& sRun = parts[3];
        TBytes bytes;
        std::string sFile;
        TWebReply failure;
        if (!stored_image(sName, sRun, nModule, bytes, sFile, failure))
            return failure;
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        all.push_back(image_report_json(sName + "/" + sRun + "/" + sFile, inspect_image(bytes)));
        return reply(200, sJson, all.dump(2) + "\n");
    }
    return not_found();
}
