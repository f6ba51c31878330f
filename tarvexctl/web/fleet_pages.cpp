// The pages over the whole fleet: every exchange, the worst first, and the
// software its modules run.
#include <algorithm>
#include <map>
#include <set>

#include "web/page_parts.h"
#include "web/site.h"

namespace {

// Runs in the strip of the fleet page.
const size_t nStripRuns = 30;

// A run as the strip shows it: ok, partial or failed; changed or not; a
// link to what it did.
CHtml strip_mark(const TExchangeModel& model, const TRunInfo& run)
{
    // These starting values stand for a run that cannot be read: a failed mark with the run's
    // error as its title. The manifest is only dereferenced once fReadable is set.
    std::string mark = "mark failed";
    std::string title = run.sRun + ": " + run.sError;
    if (run.fReadable) {
        const TManifest& m = *run.manifest;
        // The order of the tests matters: whole is asked first, then whether anything was stored.
        // A run that is not whole with 3 modules stored is partial; with 0 stored it is failed.
        mark = m.whole() ? "mark ok" : m.count_ok() > 0 ? "mark partial" : "mark failed";
        // Changed is added as a second class, not a fourth outcome, so a partial run can also show
        // that a module changed.
        if (m.count_changed() > 0)
            mark += " changed";
        title = run.sRun + ": " + std::to_string(m.count_ok()) + " stored, " +
                std::to_string(m.count_failed()) + " failed, " + std::to_string(m.count_changed()) +
                " changed";
        if (!m.sListingError.empty())
            title += "; listing failed: " + m.sListingError;
    }
    // The link has no text of its own, so the title is passed twice: once as the tooltip and once
    // as the label a screen reader reads out.
    return html("<a class=\"{}\" href=\"{}\" title=\"{}\" aria-label=\"{}\"></a>",
                {mark, run_href(model.sName, run.sRun), title, title});
}

CHtml strip(const TExchangeModel& model)
{
    CHtml marks;
    // The sizes are unsigned, so the comparison has to come before the subtraction: 12 - 30 would
    // wrap to a huge index and the loop would draw nothing. With 45 runs the strip starts at index
    // 15, with 12 at index 0.
    size_t nFirst = model.runs.size() > nStripRuns ? model.runs.size() - nStripRuns : 0;
    for (size_t i = nFirst; i < model.runs.size(); ++i)
        marks += strip_mark(model, model.runs[i]);
    if (marks.empty())
        return html("no run");
    return html("<span class=\"strip\">{}</span>", {marks});
}

// The sample marks use the same class names that strip_mark() gives out, so a change to those
// names has to be made in both places.
CHtml legend()
{
    return html("<p class=\"legend\"><span class=\"mark ok\"></span> every module stored "
                "<span class=\"mark partial\"></span> some failed "
                "<span class=\"mark failed\"></span> none stored "
                "<span class=\"mark ok changed\"></span> a module changed; each mark leads to its "
                "run</p>\n");
}

} // namespace

TWebReply CSite::fleet_page(std::time_t now) const
{
    TStatusReport report = check_status(m_store, {}, m_nMaxAge, now, inventory());
    // The order holds pointers into report.exchanges, so the report must outlive it and its list
    // must not grow or shrink while the rows are built.
    std::vector<const TExchangeState*> order;
    for (const TExchangeState& e : report.exchanges)
        order.push_back(&e);
    // Severity decides first and the name only breaks ties. Exchanges a, b and c with severities
    // 0, 2 and 2 come out as b, c, a.
    std::stable_sort(order.begin(), order.end(),
                     [](const TExchangeState* a, const TExchangeState* b) {
                         if (monitor_severity(a->state) != monitor_severity(b->state))
                             return monitor_severity(a->state) > monitor_severity(b->state);
                         return a->sName < b->sName;
                     });
    CHtml rows;
    for (const TExchangeState* e : order) {
        TExchangeModel model = model_exchange(m_store, e->sName, now);
        // A time of zero means there was no whole backup, and is shown as "never" instead of as a
        // date.
        std::time_t tWhole = model.last_success();
        CHtml lastWhole = tWhole != 0 ? when_html(tWhole, now) : html("never");
        CHtml latest = html("none");
        // The null test must stay ahead of fReadable, and fReadable ahead of the manifest. If
        // either fails, the cell keeps "none". The stored and failed counts come from the status
        // report, the changed count from the manifest.
        if (const TRunInfo* run = model.latest(); run != nullptr && run->fReadable)
            latest = html("{} stored, {} failed, {} changed",
                          {e->nOk, e->nFailed, run->manifest->count_changed()});
        CHtml problems = problem_list(exchange_problems(model, *e, m_nMaxAge));
        // Each cell repeats its column heading in data-label, so renaming a column means changing
        // the heading in the table below as well.
        rows +=
            html("<tr class=\"exchange {}\" data-exchange=\"{}\">"
                 "<th scope=\"row\" data-label=\"Exchange\">{}</th>"
                 "<td data-label=\"Status\">{}</td>"
                 "<td data-label=\"Problem\" class=\"problem-cell\">{}</td>"
                 "<td data-label=\"Last whole backup\">{}</td>"
                 "<td data-label=\"Latest run\" class=\"counts\">{}</td>"
                 "<td data-label=\"Last runs\">{}</td></tr>\n",
                 {state_class(e->state), e->sName, exchange_link(e->sName), state_badge(e->state),
                  problems.empty() ? html("none") : problems, lastWhole, latest, strip(model)});
    }
    CHtml body = html("<h1>Fleet</h1>\n<p class=\"summary {}\">{}</p>\n",
                      {state_class(report.state), report.sSummary});
    // With no exchanges the table and legend are left out, but the heading and summary remain. The
    // last column's heading takes its number from nStripRuns, so it follows the strip's limit.
    if (!report.exchanges.empty())
        body += html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" "
                     "aria-label=\"Exchanges\"><table class=\"fleet cards\">\n<caption>Exchanges, "
                     "the worst first</caption>\n<thead><tr><th scope=\"col\">Exchange</th>"
                     "<th scope=\"col\">Status</th><th scope=\"col\">Problem</th>"
                     "<th scope=\"col\">Last whole backup</th><th scope=\"col\">Latest run</th>"
                     "<th scope=\"col\">Last {} runs</th></tr></thead>\n<tbody>\n{}</tbody>\n"
                     "</table></div>\n{}",
                     {static_cast<unsigned long>(nStripRuns), rows, legend()});
    return page_reply("Fleet", CHtml(), body, now);
}

// Turns the listings around in two passes: the first reads each exchange and files its modules
// under type and version, the second writes one table per type from those maps.
TWebReply CSite::software_page(std::time_t now) const
{
    struct TRunning {
        // Being a map, this gives the exchanges in name order, while the modules keep the order of
        // their manifest.
        std::map<std::string, std::vector<int>> exchanges; // name -> modules
        unsigned nModules = 0;
    };
    // Type -> software version -> who runs it.
    std::map<std::string, std::map<std::string, TRunning>> types;
    CHtml listings;
    std::vector<std::string> unlisted;
    std::vector<std::string> names;
    std::string sError;
    if (!m_store.list_exchanges(names, sError))
        return failure_reply(500, sError);
    for (const std::string& sName : names) {
        TExchangeModel model = model_exchange(m_store, sName, now);
        // A negative index means no run has a usable listing. It must be caught before the cast
        // below, which would turn -1 into a huge index.
        int nRun = model.newest_listing();
        if (nRun < 0) {
            unlisted.push_back(sName);
            continue;
        }
        // This refers into the model, which lives for one pass of the loop; whatever is needed
        // later is copied into the maps or written into the listings.
        const TRunInfo& run = model.runs[static_cast<size_t>(nRun)];
        unsigned nModules = 0;
        for (const TModuleRecord& r : run.manifest->modules) {
            if (r.sType.empty() || model.retired.count(r.nModule))
                continue;
            // Indexing creates missing entries, so the skip above must come first, or a skipped
            // module could leave an empty type or version behind. If two exchanges run the same
            // version with 3 and 2 modules, they share one entry with nModules at 5.
            TRunning& running = types[r.sType][r.sVersion];
            running.exchanges[sName].push_back(r.nModule);
            ++running.nModules;
            ++nModules;
        }
        // Added even when every module was skipped, so the exchange still appears, with "0
        // modules".
        listings +=
            html("<li>{}: {}, {} ({} {})</li>\n",
                 {exchange_link(sName), run_link(sName, run.sRun), when_html(run.tFinished, now),
                  nModules, nModules == 1 ? "module" : "modules"});
    }
    CHtml body = html("<h1>Software</h1>\n<p>The software each module type runs across the "
                      "fleet, as each exchange's newest listing gave it; retired modules left "
                      "out.</p>\n");
    if (types.empty())
        body += html("<p>No exchange has listed its modules yet.</p>\n");
    for (const auto& type : types) {
        CHtml rows;
        // The newest software first.
        for (auto it = type.second.rbegin(); it != type.second.rend(); ++it) {
            std::vector<CHtml> where;
            for (const auto& exchange : it->second.exchanges) {
                std::vector<CHtml> modules;
                for (int nModule : exchange.second)
                    modules.push_back(module_link(exchange.first, nModule));
                where.push_back(html("<li>{}: {}</li>",
                                     {exchange_link(exchange.first), html_join(modules, ", ")}));
            }
            // An empty version is a key like the others and gets its own row. As the smallest
            // string it comes last in the reverse walk.
            rows += html("<tr><th scope=\"row\" data-label=\"Software\">{}</th>"
                         "<td data-label=\"Modules\" class=\"num\">{}</td>"
                         "<td data-label=\"Exchanges\"><ul class=\"where\">{}</ul></td></tr>\n",
                         {it->first.empty() ? std::string("(none given)") : it->first,
                          it->second.nModules, html_join(where, "")});
        }
        body += html("<h2>{}</h2>\n<div class=\"scroll\" tabindex=\"0\" role=\"region\" "
                     "aria-label=\"Software\"><table class=\"software cards\">\n"
                     "<thead><tr><th scope=\"col\">Software</th><th scope=\"col\">Modules</th>"
                     "<th scope=\"col\">Exchanges</th></tr></thead>\n<tbody>\n{}</tbody>\n"
                     "</table></div>\n",
                     {type.first, rows});
    }
    body += html("<h2>Listings read</h2>\n<ul class=\"listings\">\n{}</ul>\n", {listings});
    // These exchanges add nothing to the tables, so they are named here to show that the counts
    // leave them out.
    if (!unlisted.empty()) {
        std::vector<CHtml> links;
        for (const std::string& sName : unlisted)
            links.push_back(exchange_link(sName));
        body += html("<p>No listing of {} has worked yet.</p>\n", {html_join(links, ", ")});
    }
    return page_reply("Software", html(" / <a href=\"/software\">software</a>"), body, now);
}
