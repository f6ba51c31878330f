/*
 * Turns a request path into a finished reply, web page, JSON, metrics text or image bytes, by
 * reading the backup store. Control enters at CSite::answer(), which has route() pick the handler,
 * and route() hands paths under /api to api(). Failures travel back as plain-text replies, and
 * answer() alone decides whether to dress them as an HTML page. Names taken from the path are
 * compared with the store's own listings before an image or manifest is read. The time is passed
 * down as a parameter, so everything in one answer is judged at the same moment.
 */
#include "web/site.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "image/image.h"
#include "image/image_report.h"
#include "store/checker.h"
#include "store/history.h"
#include "store/metrics.h"
#include "store/verify_text.h"
#include "storeformat/records.h"
#include "web/page_parts.h"
#include "web/style.h"

namespace {

// Skips the leading slash and keeps empty segments: "/exchange/A/" gives "exchange", "A" and "",
// three parts, so a trailing slash is a different address and route() finds nothing there. "/"
// gives one empty part, and only an empty path gives no parts at all.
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
    // The limit of three digits also keeps std::stoi from overflowing or throwing.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    nModule = std::stoi(text);
    // Writing the number back refuses a second spelling of the same module: "7" passes, while "07"
    // becomes 7, then "7", and fails. nModule is already set by then, so callers may use it only
    // when the result is true.
    return std::to_string(nModule) == text;
}

// Answers read by programs: their failures stay plain text.
bool for_programs(const std::string& path)
{
    // The slash in "/api/" matters: "/apis" is not for programs and gets the HTML error page.
    return path == "/metrics" || path == "/api" || path.rfind("/api/", 0) == 0;
}

const char* status_words(int nStatus)
{
    switch (nStatus) {
    case 400:
        return "Bad request";
    case 401:
        return "Sign in first";
    case 404:
        return "Not found";
    case 405:
        return "Not allowed";
    case 414:
        return "Address too long";
    case 416:
        return "Range not satisfiable";
    case 431:
        return "Request header too large";
    default:
        // Codes without words of their own fall back by class: 503 reads as a store failure, 403
        // as "Refused".
        return nStatus >= 500 ? "The store could not be read" : "Refused";
    }
}

} // namespace

TWebReply web_reply(int nStatus, const char* sType, std::string body)
{
    TWebReply r;
    r.nStatus = nStatus;
    r.sType = sType;
    r.sBody = std::move(body);
    return r;
}

// The newline ends the text for a program reading it; answer() strips it again before putting the
// reason on a page.
TWebReply failure_reply(int nStatus, const std::string& sReason)
{
    return web_reply(nStatus, Web_Text, sReason + "\n");
}

TWebReply page_reply(const std::string& sTitle, const CHtml& trail, const CHtml& body,
                     std::time_t now)
{
    return web_reply(200, Web_Html, page_document(sTitle, trail, body, now));
}

std::string error_page(int nStatus, const std::string& sReason)
{
    std::string words = status_words(nStatus);
    // The reason can contain the requested path, as route() writes it there, so it is passed as an
    // argument and never joined to the template.
    CHtml body = html("<h1>{}</h1>\n<p class=\"error-reason\">{} ({})</p>\n"
                      "<p>Go to <a href=\"/\">the fleet</a> or <a href=\"/software\">the fleet's "
                      "software</a>.</p>\n",
                      {words, sReason, nStatus});
    return page_document(words, CHtml(), body, 0, nStatus != 401);
}

// Builds a name from letters, digits, dot, dash and underscore, each other byte becoming an
// underscore. The name must neither be empty nor start with a dot, so "../a b" first becomes
// ".._a_b" and then "_.._a_b".
std::string safe_file_name(const std::string& text)
{
    std::string out;
    // Unsigned, because std::isalnum is undefined for the negative values a plain char can hold.
    for (unsigned char c : text)
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    if (out.empty() || out[0] == '.')
        out.insert(0, "_");
    return out;
}

bool CSite::in_inventory(const std::string& sName) const
{
    // Without a given inventory no name belongs to it, whatever the list holds.
    return m_fInventory &&
           std::find(m_inventory.begin(), m_inventory.end(), sName) != m_inventory.end();
}

// A listing that fails counts as not known, and its error text is dropped; the callers here then
// answer 404.
bool CSite::known_exchange(const std::string& sName) const
{
    std::vector<std::string> names;
    std::string sError;
    return m_store.list_exchanges(names, sError) &&
           std::find(names.begin(), names.end(), sName) != names.end();
}

// The exchange is checked first, so runs are listed only under a name that the store itself lists.
bool CSite::known_run(const std::string& sName, const std::string& sRun) const
{
    std::vector<std::string> runs;
    std::string sError;
    return known_exchange(sName) && m_store.list_runs(sName, runs, sError) &&
           std::find(runs.begin(), runs.end(), sRun) != runs.end();
}

TExchangeState CSite::judge(const std::string& sName, std::time_t now) const
{
    // An exchange the store has not seen is judged as the fleet is: with
    // the inventory, never backed up.
    bool fInStore = m_store.has_exchange(sName);
    // An empty list asks for the whole store together with the inventory, as /api/status does; the
    // loop below then picks out the one exchange. A stored exchange is asked for by name, which
    // spares judging the others.
    TStatusReport report = check_status(
        m_store, fInStore ? std::vector<std::string>{sName} : std::vector<std::string>{}, m_nMaxAge,
        now, inventory());
    for (const TExchangeState& e : report.exchanges)
        if (e.sName == sName)
            return e;
    // Reached when the report has no entry for this name: the caller still gets a state to show,
    // with the report's summary as the problem.
    TExchangeState unknown;
    unknown.sName = sName;
    unknown.state = EMonitorState::Unknown;
    unknown.sProblem = report.sSummary;
    return unknown;
}

TWebReply CSite::answer(const std::string& path,
                        const std::multimap<std::string, std::string>& params,
                        std::time_t now) const
{
    TWebReply r = route(path, params, now);
    // The status is kept and only type and body change, so a handler can return failure_reply()
    // without knowing who asked.
    if (r.nStatus >= 400 && !for_programs(path)) {
        std::string sReason = r.sBody;
        while (!sReason.empty() && sReason.back() == '\n')
            sReason.pop_back();
        r.sType = Web_Html;
        r.sBody = error_page(r.nStatus, sReason);
    }
    return r;
}

TWebReply CSite::route(const std::string& path,
                       const std::multimap<std::string, std::string>& params, std::time_t now) const
{
    const TWebReply notFound = failure_reply(404, "the store lists nothing at " + path);
    // Must come before split_path(): a path that is not empty yields at least one part, which
    // makes parts[0] below valid.
    if (path.empty() || path[0] != '/')
        return notFound;
    if (path == "/")
        return fleet_page(now);
    if (path == "/software")
        return software_page(now);
    if (path == "/style.css")
        return web_reply(200, "text/css; charset=utf-8", style_sheet());
    if (path == "/favicon.svg")
        return web_reply(200, "image/svg+xml", favicon_svg());
    if (path == "/metrics") {
        // The same text as tarvexctl metrics prints for the whole store.
        std::vector<TExchangeMetrics> exchanges;
        std::string sError;
        if (!read_metrics(m_store, {}, exchanges, sError, inventory()))
            return failure_reply(500, sError);
        return web_reply(200, "text/plain; version=0.0.4; charset=utf-8",
                         format_metrics(exchanges, m_sVersion));
    }
    std::vector<std::string> parts = split_path(path);
    if (parts[0] == "api")
        return api(parts, now);
    if (parts[0] != "exchange" || parts.size() < 2)
        return notFound;
    const std::string& sName = parts[1];
    // An exchange that only the inventory names has a page of its own but nothing beneath it: with
    // more than two parts the answer is 404.
    if (!known_exchange(sName))
        return parts.size() == 2 && in_inventory(sName) ? exchange_page(sName, now) : notFound;
    int nModule = -1;
    if (parts.size() == 2)
        return exchange_page(sName, now);
    if (parts.size() == 4 && parts[2] == "run")
        return run_page(sName, parts[3], now);
    if (parts.size() == 4 && parts[2] == "module" && module_segment(parts[3], nModule))
        return module_page(sName, nModule, now);
    if (parts.size() == 5 && parts[2] == "module" && module_segment(parts[3], nModule) &&
        parts[4] == "diff") {
        auto a = params.find("a");
        auto b = params.find("b");
        // The address itself is right here, so a missing run is a bad request (400) and not a 404.
        if (a == params.end() || b == params.end())
            return failure_reply(400, "a diff wants two runs: ?a=RUN&b=RUN");
        return diff_page(sName, nModule, a->second, b->second, now);
    }
    // The form is /exchange/NAME/run/RUN/module/N/image, seven parts.
    if (parts.size() == 7 && parts[2] == "run" && parts[4] == "module" &&
        module_segment(parts[5], nModule) && parts[6] == "image")
        return image_download(sName, parts[3], nModule);
    return notFound;
}

// Shared by the download and by the raw and image answers of api(). On false, `failure` is the
// reply to send; on true it still holds the 404 prepared here and must be ignored.
bool CSite::stored_image(const std::string& sName, const std::string& sRun, int nModule,
                         TBytes& bytes, std::string& sFile, TWebReply& failure) const
{
    failure = failure_reply(404, "no image of " + module_label(nModule) + " in run " + sRun +
                                     " of " + sName);
    if (!known_run(sName, sRun))
        return false;
    std::string sError;
    // `m` has to outlive `r`, which points into the manifest's own module list. A manifest that
    // cannot be had leaves `r` null and ends as the 404.
    std::shared_ptr<const TManifest> m = m_store.manifest(sName, sRun, sError);
    const TModuleRecord* r = nullptr;
    if (m)
        for (const TModuleRecord& record : m->modules)
            if (record.nModule == nModule)
                r = &record;
    // A module recorded with another outcome than Ok is answered as having no image, without
    // trying to read one.
    if (r == nullptr || r->outcome != EModuleOutcome::Ok)
        return false;
    // From here on the manifest promises an image, so a failed read is the store's fault: 500
    // replaces the 404.
    if (!m_store.read_image(sName, sRun, *r, bytes, sError)) {
        failure = failure_reply(500, sError);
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
        web_reply(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
    // Exchange and run are part of the name, so that downloads of one module from different runs
    // stay apart.
    image.sDownloadName = safe_file_name(sName + "-" + sRun + "-" + module_file_name(nModule));
    return image;
}

TWebReply CSite::run_listing() const
{
    std::vector<std::string> names;
    std::string sError;
    if (!m_store.list_exchanges(names, sError))
        return failure_reply(500, sError);
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const std::string& sName : names) {
        std::vector<std::string> runs;
        // One exchange whose runs cannot be listed fails the whole answer, so a reader never takes
        // a partial list for a complete one.
        if (!m_store.list_runs(sName, runs, sError))
            return failure_reply(500, sError);
        nlohmann::ordered_json one;
        one["name"] = sName;
        one["runs"] = runs;
        // The records a mirror takes over, as they are kept; one that cannot
        // be read is left out (the mirror keeps what it has) rather than
        // keeping every run from the mirror.
        std::map<int, std::string> retired, restored;
        std::string sIgnored;
        if (m_store.read_retired(sName, retired, sIgnored))
            one["retired"] = stamps_to_text(retired);
        if (m_store.read_restored(sName, restored, sIgnored))
            one["restored"] = stamps_to_text(restored);
        all.push_back(std::move(one));
    }
    nlohmann::ordered_json doc;
    doc["exchanges"] = std::move(all);
    return web_reply(200, Web_Json, doc.dump(2) + "\n");
}

// parts[0] is "api", parts[1] the question, parts[2] the exchange; after it comes a module for
// history, a run for manifest, and a run then a module for raw and image.
TWebReply CSite::api(const std::vector<std::string>& parts, std::time_t now) const
{
    const TWebReply notFound = failure_reply(404, "not found");
    size_t n = parts.size();
    if (n < 2)
        return notFound;
    const std::string& what = parts[1];
    if (what == "status" && n == 2)
        return web_reply(200, Web_Json,
                         status_json(check_status(m_store, {}, m_nMaxAge, now, inventory())));
    if (what == "runs" && n == 2)
        return run_listing();
    // Every question below is about one stored exchange. A name known only from the inventory gets
    // 404 here, though route() has a page for it.
    if (n < 3 || !known_exchange(parts[2]))
        return notFound;
    const std::string& sName = parts[2];
    if (what == "status" && n == 3)
        return web_reply(200, Web_Json,
                         status_json(check_status(m_store, {sName}, m_nMaxAge, now, inventory())));
    if (what == "verify" && n == 3)
        return web_reply(200, Web_Json, verify_json(verify_store(m_store, {sName}, false, false)));
    // Stays -1, which is no valid module number, when /api/history/NAME names no module.
    int nModule = -1;
    if (what == "history" && (n == 3 || (n == 4 && module_segment(parts[3], nModule)))) {
        std::vector<THistoryRun> runs;
        std::map<int, std::string> retired;
        std::string sError;
        // Unlike run_listing(), unreadable retired records fail this answer instead of being left
        // out.
        if (!load_history(m_store, sName, runs, sError) ||
            !m_store.read_retired(sName, retired, sError))
            return failure_reply(500, sError);
        return web_reply(200, Web_Json, history_json(sName, runs, nModule, retired));
    }
    if (what == "manifest" && n == 4) {
        std::string sText, sError;
        // Checking the run first separates a run that is not listed (404) from a listed one whose
        // manifest cannot be read (500).
        if (!known_run(sName, parts[3]))
            return notFound;
        if (!m_store.read_manifest_text(sName, parts[3], sText, sError))
            return failure_reply(500, sError);
        // The stored text goes out as read, not parsed and written anew.
        return web_reply(200, Web_Json, sText);
    }
    if (what == "raw" && n == 5 && module_segment(parts[4], nModule)) {
        TBytes bytes;
        std::string sFile;
        TWebReply failure;
        if (!stored_image(sName, parts[3], nModule, bytes, sFile, failure))
            return failure;
        return web_reply(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
    }
    if (what == "image" && n == 5 && module_segment(parts[4], nModule)) {
        const std::string& sRun = parts[3];
        TBytes bytes;
        std::string sFile;
        TWebReply failure;
        if (!stored_image(sName, sRun, nModule, bytes, sFile, failure))
            return failure;
        // An array even for the single image; its report is labelled NAME/RUN/FILE, with the file
        // name taken from the manifest.
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        all.push_back(image_report_json(sName + "/" + sRun + "/" + sFile, inspect_image(bytes)));
        return web_reply(200, Web_Json, all.dump(2) + "\n");
    }
    return notFound;
}
