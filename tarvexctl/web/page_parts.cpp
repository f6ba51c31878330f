/*
 * Builds the shared pieces of the site's pages: addresses and links, times with their age, the
 * page frame, and the lines that tell what is wrong with an exchange. The href functions return
 * plain text with percent-encoded segments; the link functions pass it through html(), which
 * escapes it for the attribute. failing_since serves both module_state, a phrase for one module,
 * and exchange_problems, the list for a whole exchange, which problem_list then turns into markup.
 * Everything is computed from the arguments, with the time passed in, so no call depends on an
 * earlier one.
 */
#include "web/page_parts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "storeformat/run_names.h"

namespace {

// The time a run ended, as the model has it; 0 when there is no such run.
std::time_t run_end(const TExchangeModel& model, const std::string& sRun)
{
    int nRun = model.find_run(sRun);
    return nRun < 0 ? 0 : model.runs[static_cast<size_t>(nRun)].tFinished;
}

// A run named with when it ended: "RUN (2026-12-14 06:00 UTC, 2h ago)".
CHtml run_with_time(const TExchangeModel& model, const std::string& sRun)
{
    // 0 stands for an unknown end, which would otherwise be shown as a time in 1970; the run is
    // then linked without a time.
    std::time_t when = run_end(model, sRun);
    if (when == 0)
        return run_link(model.sName, sRun);
    return html("{} ({})", {run_link(model.sName, sRun), when_html(when, model.tNow)});
}

std::string runs_count(unsigned n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); }

// Every module whose newest good image is older than `nMaxAge`, the oldest
// first, each with its age and run; `single` (status's own words) when
// there is only one.
CHtml stale_modules(const TExchangeModel& model, const TExchangeState& state, long nMaxAge,
                    const CHtml& single)
{
    // Pointers into state.modules, which is not changed while they are in use.
    std::vector<const TModuleState*> stale;
    for (const TModuleState& m : state.modules)
        if (m.nGoodAgeSeconds > nMaxAge)
            stale.push_back(&m);
    // None at all also gives `single`, so the caller keeps status's reason whenever there is no
    // list to show.
    if (stale.size() < 2)
        return single;
    // Stable, so modules of equal age keep the order they have in the state.
    std::stable_sort(stale.begin(), stale.end(), [](const TModuleState* a, const TModuleState* b) {
        return a->nGoodAgeSeconds > b->nGoodAgeSeconds;
    });
    std::vector<CHtml> each;
    for (const TModuleState* m : stale)
        each.push_back(html("{} {} old ({})",
                            {module_link(model.sName, m->nModule), age_text(m->nGoodAgeSeconds),
                             run_link(model.sName, m->sGoodRun)}));
    return html(
        "newest good images of {} modules more than {} old: {}",
        {static_cast<unsigned long>(stale.size()), age_text(nMaxAge), html_join(each, ", ")});
}

} // namespace

CHtml stamp_html(const std::string& sStamp, std::time_t now)
{
    std::time_t when = 0;
    if (parse_utc_stamp(sStamp, when))
        return when_html(when, now);
    // Text that does not parse is still escaped here, as html() treats a string as a plain value.
    return html("{}", {sStamp});
}

// A '/' or '?' in a name becomes %2F or %3F, so a name always stays one segment of the path. Bytes
// are taken as unsigned, which isalnum requires and which keeps each to two hex digits: "é" in
// UTF-8 becomes %C3%A9.
std::string url_segment(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two digits and the closing NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string exchange_href(const std::string& sName) { return "/exchange/" + url_segment(sName); }

std::string run_href(const std::string& sName, const std::string& sRun)
{
    return exchange_href(sName) + "/run/" + url_segment(sRun);
}

std::string module_href(const std::string& sName, int nModule)
{
    return exchange_href(sName) + "/module/" + std::to_string(nModule);
}

// Encoding the run names keeps an '&' in one from starting another parameter. The '&' before "b="
// is a bare one: this is an address, not markup, and must go through html() to be put in a page.
std::string diff_href(const std::string& sName, int nModule, const std::string& sFrom,
                      const std::string& sTo)
{
    return module_href(sName, nModule) + "/diff?a=" + url_segment(sFrom) + "&b=" + url_segment(sTo);
}

std::string image_href(const std::string& sName, const std::string& sRun, int nModule)
{
    return run_href(sName, sRun) + "/module/" + std::to_string(nModule) + "/image";
}

std::string header_href(const std::string& sName, const std::string& sRun, int nModule)
{
    return "/api/image/" + url_segment(sName) + "/" + url_segment(sRun) + "/" +
           std::to_string(nModule);
}

std::string module_label(int nModule)
{
    // The prefix takes 7 characters, an int at most 11 and the NUL one, so 24 is enough. %02d pads
    // but never cuts: 5 gives "module 05", 123 gives "module 123".
    char text[24];
    std::snprintf(text, sizeof text, "module %02d", nModule);
    return text;
}

CHtml exchange_link(const std::string& sName)
{
    return html("<a href=\"{}\">{}</a>", {exchange_href(sName), sName});
}

CHtml run_link(const std::string& sName, const std::string& sRun)
{
    return html("<a class=\"run\" href=\"{}\">{}</a>", {run_href(sName, sRun), sRun});
}

CHtml module_link(const std::string& sName, int nModule)
{
    return html("<a class=\"module\" href=\"{}\">{}</a>",
                {module_href(sName, nModule), module_label(nModule)});
}

std::string utc_text(std::time_t when) { return utc_format(when, "%Y-%m-%d %H:%M:%S UTC"); }

CHtml when_html(std::time_t when, std::time_t now)
{
    // Negative when `when` is ahead of `now`; the sign picks the wording, and age_text gets a
    // length of time that is not negative. With `when` two hours before `now`, nAge is 7200 and
    // the text ends in "ago"; equal times also count as past.
    long nAge = static_cast<long>(now - when);
    std::string age = nAge >= 0 ? age_text(nAge) + " ago" : "in " + age_text(-nAge);
    return html("<time datetime=\"{}\">{}</time> <span class=\"age\">{}</span>",
                {utc_stamp(when), utc_format(when, "%Y-%m-%d %H:%M UTC"), age});
}

CHtml sha_html(const std::string& sSha256)
{
    // A text of 12 characters or fewer is shown whole, without a title or an ellipsis that would
    // suggest more.
    if (sSha256.size() <= 12)
        return html("<code class=\"sha\">{}</code>", {sSha256});
    return html("<code class=\"sha\" title=\"SHA-256 {}\">{}&hellip;</code>",
                {sSha256, sSha256.substr(0, 12)});
}

std::string state_class(EMonitorState state)
{
    std::string name = monitor_state_name(state);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    return "st-" + name;
}

CHtml state_badge(EMonitorState state)
{
    return html("<span class=\"status {}\">{}</span>",
                {state_class(state), monitor_state_name(state)});
}

// `sTitle` is plain text and gets escaped, while `trail` and `body` are markup and go in
// unchanged. The result is a string, no longer a CHtml, so putting it into another template would
// escape it.
std::string page_document(const std::string& sTitle, const CHtml& trail, const CHtml& body,
                          std::time_t asOf, bool fStyled)
{
    // Left empty when there is no time to show. The template still has a place for it, and html()
    // throws unless the number of values matches, so the empty markup must be passed all the same.
    CHtml stamp;
    if (asOf != 0)
        stamp = html("<p class=\"asof\">Page as of <time datetime=\"{}\">{}</time></p>",
                     {utc_stamp(asOf), utc_text(asOf)});
    return html("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>{} - tarvex backups</title>\n{}"
                "</head>\n<body>\n<header>\n<nav aria-label=\"Where you are\"><a class=\"home\" "
                "href=\"/\">tarvex backups</a>{}</nav>\n"
                "<nav aria-label=\"Views\"><a href=\"/\">Fleet</a> "
                "<a href=\"/software\">Software</a></nav>\n{}</header>\n"
                "<main>\n{}</main>\n</body>\n</html>\n",
                {sTitle,
                 fStyled
                     ? html("<link rel=\"stylesheet\" href=\"/style.css\">\n"
                            "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n")
                     : CHtml(),
                 trail, stamp, body})
        .str();
}

std::string failure_text(const TModuleRecord& r)
{
    return r.sReason.empty() ? module_outcome_name(r.outcome) : r.sReason;
}

// Callers test the result with empty() to learn whether the module is failing now. A module absent
// from the latest run is not, whatever its earlier failures.
CHtml failing_since(const TExchangeModel& model, const TModuleFacts& module)
{
    if (!module.fInLatest || module.latestOutcome == EModuleOutcome::Ok || module.nFailedRuns == 0)
        return CHtml();
    return html("failing since {}, {}",
                {run_with_time(model, module.sFailingSince), runs_count(module.nFailedRuns)});
}

// Collects every phrase that applies, in a fixed order, and joins them with "; ". "ok" is what
// remains when none applied, so a new condition must add its part before that test.
CHtml module_state(const TExchangeModel& model, const TModuleFacts& module)
{
    std::vector<CHtml> parts;
    if (module.fRetired)
        parts.push_back(html("<span class=\"note-word\">retired</span> {}",
                             {stamp_html(module.sRetiredWhen, model.tNow)}));
    CHtml failing = failing_since(model, module);
    // A retired module is not reported as failing or as lacking a good image, but damage to its
    // stored copies still is.
    if (!module.fRetired && !failing.empty()) {
        std::string reason = module.sLatestReason.empty()
                                 ? module_outcome_name(module.latestOutcome)
                                 : module.sLatestReason;
        parts.push_back(
            html("<span class=\"failed-word\">failed</span>: {}; {}", {reason, failing}));
    }
    // A pair of the run that holds the damaged copy and what is wrong with it; an empty run name
    // means there is none.
    std::pair<std::string, std::string> lost = module.lost_copy(model.runs);
    if (!lost.first.empty())
        parts.push_back(html("<span class=\"damage-word\">damaged</span>: the copy in {} ({})",
                             {run_link(model.sName, lost.first), lost.second}));
    // The lost copy has its own phrase, so it is taken out of the count: three damaged copies with
    // one of them lost leave 2 older. This counts on `damaged` including the lost copy, as the
    // subtraction is unsigned.
    size_t nOlder = module.damaged.size() - (lost.first.empty() ? 0 : 1);
    if (nOlder > 0)
        parts.push_back(
            html("<span class=\"damage-word\">{} older {} damaged</span>",
                 {static_cast<unsigned long>(nOlder), nOlder == 1 ? "copy" : "copies"}));
    if (!module.fRetired && !module.has_good())
        parts.push_back(html("<span class=\"failed-word\">no good image</span>"));
    if (parts.empty())
        return html("<span class=\"ok-word\">ok</span>");
    return html_join(parts, "; ");
}

// Gathers problems in `lines` and lesser matters in `notes`, then appends the notes, so that they
// end up last whatever order they were found in. The judgement's own reason is decided late,
// because for a warning it depends on whether any line was already written.
std::vector<TProblemLine> exchange_problems(const TExchangeModel& model,
                                            const TExchangeState& state, long nMaxAge)
{
    std::vector<TProblemLine> lines;
    std::vector<TProblemLine> notes;
    bool fDown = model.nDownRuns > 0;
    if (fDown)
        lines.push_back(
            {EProblemKind::Problem, html("<strong>Down</strong> since {}, {}: {}",
                                         {run_with_time(model, model.sDownSince),
                                          runs_count(model.nDownRuns), model.sDownReason})});
    for (const TModuleFacts* m : model.judged()) {
        CHtml failing = failing_since(model, *m);
        // Down, every module fails for the same reason: the line above says it.
        bool fOwnFailure = !(fDown && m->latestOutcome == EModuleOutcome::NotListed);
        // A module of a down exchange that failed in some other way than NotListed still gets its
        // own line.
        if (!failing.empty() && fOwnFailure) {
            std::string reason =
                m->sLatestReason.empty() ? module_outcome_name(m->latestOutcome) : m->sLatestReason;
            lines.push_back(
                {EProblemKind::Problem,
                 html("{}: {}; {}", {module_link(model.sName, m->nModule), reason, failing})});
        }
        std::pair<std::string, std::string> lost = m->lost_copy(model.runs);
        if (!lost.first.empty())
            lines.push_back(
                {EProblemKind::Damage, html("{}: its image stored in {} is damaged ({})",
                                            {module_link(model.sName, m->nModule),
                                             run_link(model.sName, lost.first), lost.second})});
        // Older damaged copies go to the notes although their kind is Damage: the kind picks the
        // style, the list picks the place.
        size_t nOlder = m->damaged.size() - (lost.first.empty() ? 0 : 1);
        if (nOlder > 0)
            notes.push_back({EProblemKind::Damage, html("{}: {} older stored {} damaged",
                                                        {module_link(model.sName, m->nModule),
                                                         static_cast<unsigned long>(nOlder),
                                                         nOlder == 1 ? "copy" : "copies"})});
    }
    // Status names the worst only: the other anomalies of the runs too.
    for (const TRunInfo& run : model.runs) {
        // A run whose name occurs in status's reason is taken as already told, and skipped to
        // avoid saying it twice.
        if (state.sProblem.find(run.sRun) != std::string::npos)
            continue;
        // Tested before readability, so a run that is both ahead of the clock and unreadable gets
        // only this line.
        if (run.fFuture)
            lines.push_back(
                {EProblemKind::Problem,
                 html("run {} is named {} ahead of this host's clock: retention of this exchange "
                      "stops while it is here",
                      {run_link(model.sName, run.sRun),
                       age_text(static_cast<long>(run.tNamed - model.tNow))})});
        else if (!run.fReadable)
            lines.push_back(
                {EProblemKind::Problem, html("the manifest of run {} cannot be read: {}",
                                             {run_link(model.sName, run.sRun), run.sError})});
    }
    // The judgement's reason, unless the lines above tell it better: a
    // WARNING is a failed listing or failed modules, each named above; too
    // old, status names the oldest module only, the page every one.
    if (state.state != EMonitorState::Ok && !state.sProblem.empty() &&
        (state.state != EMonitorState::Warning || lines.empty())) {
        CHtml reason = html("{}", {state.sProblem});
        // Only a critical state caused by age is widened to every stale module. With a limit of
        // 86400 seconds, a newest good age of 90000 qualifies and one of exactly 86400 does not.
        if (state.state == EMonitorState::Critical && state.nGoodAgeSeconds > nMaxAge)
            reason = stale_modules(model, state, nMaxAge, reason);
        // Goes to the top, or second when the exchange is down, since the "Down" line is then the
        // first element.
        lines.insert(lines.begin() + (fDown ? 1 : 0), {EProblemKind::Problem, reason});
    }
    for (const auto& r : model.retired)
        notes.push_back(
            {EProblemKind::Note, html("{} retired {}", {module_link(model.sName, r.first),
                                                        stamp_html(r.second, model.tNow)})});
    if (state.fOutsideInventory)
        notes.push_back({EProblemKind::Note, html("not in the inventory: no longer backed up")});
    // Must follow the last addition to `notes`, as it copies what is there.
    lines.insert(lines.end(), notes.begin(), notes.end());
    return lines;
}

CHtml problem_list(const std::vector<TProblemLine>& lines)
{
    // No lines give empty markup instead of an empty list element, so the result can be put into a
    // page as it is.
    if (lines.empty())
        return CHtml();
    CHtml items;
    for (const TProblemLine& line : lines) {
        const char* sClass = line.kind == EProblemKind::Problem  ? "problem"
                             : line.kind == EProblemKind::Damage ? "damage"
                                                                 : "note";
        // The class is a plain value and the text is markup, so links inside a line survive. The
        // finished items are a CHtml too, and are not escaped again when the list is wrapped round
        // them.
        items += html("<li class=\"{}\">{}</li>", {sClass, line.text});
    }
    return html("<ul class=\"problems\">{}</ul>", {items});
}
