// The pages of one exchange: its modules and runs, one run, one module's
// versions, and the difference of two of them; each read from the model.
#include <algorithm>
#include <cstdio>

#include "store/model.h"
#include "storeformat/run_names.h"
#include "web/diff_view.h"
#include "web/page_parts.h"
#include "web/site.h"

namespace {

// Streaks of failed reads shown on a module's page.
const size_t nMaxStreaks = 50;

CHtml exchange_trail(const std::string& sName) { return html(" / {}", {exchange_link(sName)}); }

CHtml module_trail(const std::string& sName, int nModule)
{
    return html(" / {} / {}", {exchange_link(sName), module_link(sName, nModule)});
}

// `nRun` must be a valid index: callers test the -1 of a failed search before they come here. The
// runs are in order of age, oldest first, which the backward loops and the older and newer links
// in this code depend on.
const TRunInfo& run_at(const TExchangeModel& model, int nRun)
{
    return model.runs[static_cast<size_t>(nRun)];
}

// The newest run holding version `v` of module `nModule` with no damage
// mark: where to read it from. -1: every copy is marked.
int version_run(const TExchangeModel& model, const TModuleFacts& module, const TVersion& v)
{
    // Goes from the newest run back and takes the first copy that qualifies. The version's last
    // run alone would not do, as its copy may be marked while an earlier one with the same digest
    // is not.
    for (int i = static_cast<int>(model.runs.size()) - 1; i >= 0; --i) {
        const TModuleRecord* r = run_at(model, i).module(module.nModule);
        if (r != nullptr && r->outcome == EModuleOutcome::Ok && r->sSha256 == v.sSha256 &&
            !module.damaged.count(run_at(model, i).sRun))
            return i;
    }
    return -1;
}

// "changed" as a link to the difference from the image before, in run
// `nRun`; "first image" when there was none.
CHtml change_link(const TExchangeModel& model, int nModule, int nRun)
{
    // Call this only for a run that stored an image of the module: both records are used below
    // without a null test, and previous_image must name a run that has one too.
    int nBefore = model.previous_image(nModule, nRun);
    if (nBefore < 0)
        return html("first image");
    const TModuleRecord* before = run_at(model, nBefore).module(nModule);
    const TModuleRecord* now = run_at(model, nRun).module(nModule);
    if (before->sSha256 == now->sSha256)
        return html("unchanged");
    return html(
        "<a class=\"changed\" href=\"{}\">changed</a>",
        {diff_href(model.sName, nModule, run_at(model, nBefore).sRun, run_at(model, nRun).sRun)});
}

// Why an exchange's Modules table is empty.
std::string why_no_modules(const TExchangeModel& model, bool fInInventory)
{
    // The tests go from the most basic cause to the most particular, and the first that applies is
    // the one told. A later answer takes for granted that the earlier ones were ruled out, so
    // their order matters.
    if (!model.fExists)
        return fInInventory ? "Never backed up: the inventory names this exchange, and the store "
                              "holds no run of it yet."
                            : "The store holds nothing of this exchange.";
    if (!model.fReadable)
        return "Its runs cannot be listed: " + model.sError;
    if (!model.has_runs())
        return "The store holds no run of it yet.";
    // Failed listings alone do not prove this case: one run that did list its modules, whatever
    // failed around it, makes newest_listing give an index and leads to the answers below.
    if (model.nDownRuns > 0 && model.newest_listing() < 0)
        return "No run has listed its modules: every listing failed (the latest: " +
               model.sDownReason + ").";
    if (!model.unreadable_runs().empty())
        return "No run that can be read listed a module; the manifests of " +
               std::to_string(model.unreadable_runs().size()) + " runs cannot be read.";
    return "Its runs listed no module.";
}

CHtml modules_table(const TExchangeModel& model)
{
    CHtml rows;
    for (const auto& m : model.modules) {
        const TModuleFacts& module = m.second;
        // Stays "none" for a module without a good image, whose nGoodRun must not be used as an
        // index.
        CHtml good = html("none");
        if (module.has_good())
            good =
                html("{}, {}", {run_link(model.sName, run_at(model, module.nGoodRun).sRun),
                                when_html(run_at(model, module.nGoodRun).tFinished, model.tNow)});
        // The software the newest record of it names.
        CHtml software = html("unknown");
        // A failed read counts here as well, as long as its record names a type, so the software
        // can come from a newer run than the newest good image does.
        for (auto it = model.runs.rbegin(); it != model.runs.rend(); ++it) {
            const TModuleRecord* r = it->module(module.nModule);
            if (r != nullptr && !r->sType.empty()) {
                software = html("{} {}", {r->sType, r->sVersion});
                break;
            }
        }
        // Its last change: the newest run whose image differs from the one before.
        CHtml change = html("none");
        // Walks back over the stored images until one differs from the image before it, or has
        // none before it. With digests A, A, B, B in runs 0 to 3, run 3 equals run 2, and run 2
        // differs from run 1, so run 2 is shown. If the digest never changed, the walk ends at the
        // oldest image and the cell says "first image".
        for (int i = static_cast<int>(model.runs.size()) - 1; i >= 0; --i) {
            const TModuleRecord* r = run_at(model, i).module(module.nModule);
            if (r == nullptr || r->outcome != EModuleOutcome::Ok)
                continue;
            int nBefore = model.previous_image(module.nModule, i);
            if (nBefore < 0 ||
                run_at(model, nBefore).module(module.nModule)->sSha256 != r->sSha256) {
                change = html("{} in {}", {change_link(model, module.nModule, i),
                                           run_link(model.sName, run_at(model, i).sRun)});
                break;
            }
        }
        // Retirement takes precedence: a retired module with damaged copies gets the retired class
        // only.
        std::string rowClass = module.fRetired          ? "module-row retired"
                               : module.damaged.empty() ? "module-row"
                                                        : "module-row damaged";
        rows += html("<tr class=\"{}\" data-module=\"{}\"><th scope=\"row\" data-label=\"Module\">"
                     "{}</th><td data-label=\"State\">{}</td><td data-label=\"Newest good image\">"
                     "{}</td><td data-label=\"Software\">{}</td><td data-label=\"Versions\" "
                     "class=\"num\">{}</td><td data-label=\"Last change\">{}</td></tr>\n",
                     {rowClass, module.nModule, module_link(model.sName, module.nModule),
                      module_state(model, module), good, software,
                      static_cast<unsigned long>(module.versions.size()), change});
    }
    return html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" "
                "aria-label=\"Modules\"><table class=\"modules cards\">\n<thead><tr>"
                "<th scope=\"col\">Module</th><th scope=\"col\">State</th>"
                "<th scope=\"col\">Newest good image</th><th scope=\"col\">Software</th>"
                "<th scope=\"col\">Versions</th><th scope=\"col\">Last change</th></tr></thead>\n"
                "<tbody>\n{}</tbody>\n</table></div>\n",
                {rows});
}

// A run that cannot be read keeps the failed mark, and its manifest is not touched. Otherwise the
// mark depends on the manifest being whole, or else on at least one image being stored. Two images
// stored and one read failed, with one image changed, gives "mark partial changed" when the
// manifest is not whole.
CHtml run_marker(const TRunInfo& run)
{
    std::string mark = "mark failed";
    if (run.fReadable) {
        const TManifest& m = *run.manifest;
        mark = m.whole() ? "mark ok" : m.count_ok() > 0 ? "mark partial" : "mark failed";
        if (m.count_changed() > 0)
            mark += " changed";
    }
    return html("<span class=\"{}\"></span>", {mark});
}

CHtml runs_table(const TExchangeModel& model)
{
    CHtml rows;
    for (auto it = model.runs.rbegin(); it != model.runs.rend(); ++it) {
        // The two tags are independent, so a run stamped in the future may also carry "latest".
        CHtml tags;
        if (it->fLatest)
            tags += html(" <em class=\"tag\">latest</em>");
        if (it->fFuture)
            tags += html(" <em class=\"tag bad\">ahead of this host's clock</em>");
        CHtml name = html("{} {}{}", {run_marker(*it), run_link(model.sName, it->sRun), tags});
        // Such a run still gets a row, with the reason spread over the three remaining columns.
        // The loop must move on here, because the code below dereferences the manifest.
        if (!it->fReadable) {
            rows += html("<tr><th scope=\"row\" data-label=\"Run\">{}</th><td colspan=\"3\" "
                         "data-label=\"Manifest\" class=\"failed-word\">cannot be read: {}</td>"
                         "</tr>\n",
                         {name, it->sError});
            continue;
        }
        const TManifest& m = *it->manifest;
        rows +=
            html("<tr><th scope=\"row\" data-label=\"Run\">{}</th><td data-label=\"Finished\">"
                 "{}</td><td data-label=\"Modules\">{} stored, {} failed, {} changed, {} carried "
                 "over</td><td data-label=\"Listing\">{}</td></tr>\n",
                 {name, when_html(it->tFinished, model.tNow), m.count_ok(), m.count_failed(),
                  m.count_changed(), m.count_carried_over(),
                  m.sListingError.empty()
                      ? html("ok")
                      : html("<span class=\"failed-word\">failed: {}</span>", {m.sListingError})});
    }
    return html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Runs\"><table "
                "class=\"runs cards\">\n<thead><tr>"
                "<th scope=\"col\">Run</th><th scope=\"col\">Finished</th>"
                "<th scope=\"col\">Modules</th><th scope=\"col\">Listing</th></tr></thead>\n"
                "<tbody>\n{}</tbody>\n"
                "</table></div>\n",
                {rows});
}

// The failed reads of a module, runs failing in a row for one reason as
// one line, newest first.
CHtml failure_streaks(const TExchangeModel& model, int nModule)
{
    struct TStreak {
        std::string sReason;
        std::string sFirst;
        std::string sLast;
        unsigned nRuns = 0;
    };
    // Collected from the oldest run to the newest. A stored image ends the streak, and so does
    // another reason, but a run that has no record of the module does neither. Timeout, timeout,
    // stored, timeout gives two streaks, the first of 2 runs and the second of 1.
    std::vector<TStreak> streaks;
    bool fOpen = false;
    for (const TRunInfo& run : model.runs) {
        const TModuleRecord* r = run.module(nModule);
        if (r == nullptr)
            continue;
        if (r->outcome == EModuleOutcome::Ok) {
            fOpen = false;
            continue;
        }
        std::string sReason = failure_text(*r);
        // An open streak means the list is not empty, and it is tested first, so back() is never
        // called on an empty list. A new streak starts with a count of 0 because the lines below
        // count this run for new and continued streaks alike.
        if (!fOpen || streaks.back().sReason != sReason)
            streaks.push_back({sReason, run.sRun, run.sRun, 0});
        streaks.back().sLast = run.sRun;
        ++streaks.back().nRuns;
        fOpen = true;
    }
    CHtml items;
    size_t nShown = 0;
    // Shown from the newest back, up to the limit: of 60 streaks 50 are listed and the last line
    // says "and 10 earlier".
    for (auto it = streaks.rbegin(); it != streaks.rend() && nShown < nMaxStreaks; ++it, ++nShown) {
        if (it->nRuns == 1)
            items += html("<li>{}: {}</li>\n", {run_link(model.sName, it->sFirst), it->sReason});
        else
            items += html("<li>{} to {} ({} runs): {}</li>\n",
                          {run_link(model.sName, it->sFirst), run_link(model.sName, it->sLast),
                           it->nRuns, it->sReason});
    }
    if (streaks.size() > nShown)
        items += html("<li>and {} earlier</li>\n",
                      {static_cast<unsigned long>(streaks.size() - nShown)});
    // Empty when no read of the module failed, which module_page uses to leave out the whole
    // section.
    return items;
}

// The "from" and "to" menus: one entry per version, the run it is read
// from as its value; chosen is the version the run in the address holds.
CHtml compare_form(const TExchangeModel& model, const TModuleFacts& module,
                   const std::string& sChosenA, const std::string& sChosenB)
{
    // Turns a run's name into the digest it holds. An unknown run, or one that stored no image of
    // the module, gives an empty string, and then no entry is preselected for it.
    auto digest_of = [&](const std::string& sRun) {
        int nRun = model.find_run(sRun);
        const TModuleRecord* r = nRun < 0 ? nullptr : run_at(model, nRun).module(module.nModule);
        return r != nullptr && r->outcome == EModuleOutcome::Ok ? r->sSha256 : std::string();
    };
    std::string sDigestA = digest_of(sChosenA);
    std::string sDigestB = digest_of(sChosenB);
    auto options = [&](const std::string& sDigest) {
        CHtml text;
        // Counts down without letting the unsigned index pass below zero: the test comes before
        // the decrement. Versions are kept oldest first, so the newest heads the menu while its
        // number remains i + 1.
        for (size_t i = module.versions.size(); i-- > 0;) {
            const TVersion& v = module.versions[i];
            int nRun = version_run(model, module, v);
            // A version whose copies are all marked damaged is left out, since there is no run to
            // compare it from. The other versions keep their numbers, so the menu may have gaps.
            if (nRun < 0)
                continue;
            // Matched by digest, not by run name. If runs 3, 4 and 5 hold one version and the
            // address names run 3, the entry's value is run 5, yet it is still the one selected.
            text +=
                html("<option value=\"{}\"{}>version {}, first {}</option>",
                     {run_at(model, nRun).sRun, v.sSha256 == sDigest ? html(" selected") : CHtml(),
                      static_cast<unsigned long>(i + 1), v.sFirstRun});
        }
        return text;
    };
    return html("<form class=\"compare\" method=\"get\" action=\"{}/diff\">\n"
                "<label>from <select name=\"a\" id=\"diff-a\">{}</select></label>\n"
                "<label>to <select name=\"b\" id=\"diff-b\">{}</select></label>\n"
                "<button type=\"submit\">Compare</button>\n</form>\n",
                {module_href(model.sName, module.nModule), options(sDigestA), options(sDigestB)});
}

} // namespace

TWebReply CSite::exchange_page(const std::string& sName, std::time_t now) const
{
    // The model and the verdict are both taken at the same `now`, so ages and states on the page
    // refer to one moment.
    TExchangeModel model = model_exchange(m_store, sName, now);
    TExchangeState state = judge(sName, now);
    CHtml body = html("<h1>{}</h1>\n<p class=\"verdict\">{}</p>\n{}",
                      {sName, state_badge(state.state),
                       problem_list(exchange_problems(model, state, m_nMaxAge))});
    body += html("<h2>Modules</h2>\n");
    // An exchange with nothing stored still gets a page here rather than a 404, with the reason in
    // place of the table.
    if (model.modules.empty())
        body += html("<p class=\"empty\">{}</p>\n", {why_no_modules(model, in_inventory(sName))});
    else
        body += modules_table(model);
    body += html("<h2>Runs</h2>\n");
    if (model.has_runs())
        body += runs_table(model);
    else
        body += html("<p class=\"empty\">None yet.</p>\n");
    return page_reply(sName, exchange_trail(sName), body, now);
}

TWebReply CSite::run_page(const std::string& sName, const std::string& sRun, std::time_t now) const
{
    TExchangeModel model = model_exchange(m_store, sName, now);
    // The run is looked up in the list of the model, so the links to its neighbours below follow
    // from its index alone.
    int nRun = model.find_run(sRun);
    if (nRun < 0)
        return failure_reply(404, sName + " has no run " + sRun);
    const TRunInfo& run = run_at(model, nRun);
    CHtml body = html("<h1>{}, run {}</h1>\n", {sName, sRun});
    CHtml steps;
    // No link is made at either end of the list: index 0 has no older run and the last index no
    // newer one.
    if (nRun > 0)
        steps += html("<a rel=\"prev\" href=\"{}\">older run</a> ",
                      {run_href(sName, run_at(model, nRun - 1).sRun)});
    if (nRun + 1 < static_cast<int>(model.runs.size()))
        steps += html("<a rel=\"next\" href=\"{}\">newer run</a>",
                      {run_href(sName, run_at(model, nRun + 1).sRun)});
    if (!steps.empty())
        body += html("<p class=\"steps\">{}</p>\n", {steps});
    // Comes before the test of the manifest, so that a run which cannot be read is still reported
    // as ahead of the clock.
    if (run.fFuture)
        body += html("<p class=\"alert\">This run is named {} ahead of this host's clock: the "
                     "clock of the host that made it was wrong. Retention of this exchange stops "
                     "while it is here.</p>\n",
                     {age_text(static_cast<long>(run.tNamed - now))});
    // The page ends here with what is known from the run itself. Everything after this needs the
    // manifest, which is dereferenced without another test.
    if (!run.fReadable) {
        body += html("<p class=\"alert\">Its manifest cannot be read: {}</p>\n", {run.sError});
        return page_reply(sName + " " + sRun, exchange_trail(sName), body, now);
    }
    const TManifest& m = *run.manifest;
    std::time_t tStarted = 0;
    // A start time that does not parse is shown as the manifest has it, instead of being dropped.
    CHtml started =
        parse_utc_stamp(m.sStarted, tStarted) ? when_html(tStarted, now) : html("{}", {m.sStarted});
    body +=
        html("<dl class=\"facts\">\n<dt>Started</dt><dd>{}</dd>\n<dt>Finished</dt><dd>{}</dd>"
             "\n<dt>Address</dt><dd>{}</dd>\n<dt>Listing</dt><dd>{}</dd>\n<dt>Read</dt><dd>{}"
             "</dd>\n<dt>Outcome</dt><dd>{} stored, {} failed, {} changed, {} carried over{}"
             "</dd>\n</dl>\n",
             {started, when_html(run.tFinished, now), m.sAddress,
              m.sListingError.empty()
                  ? html("ok")
                  : html("<span class=\"failed-word\">failed: {}</span>", {m.sListingError}),
              m.fChangedOnly ? "changed modules only (the others carried over)" : "every module",
              m.count_ok(), m.count_failed(), m.count_changed(), m.count_carried_over(),
              run.fLatest ? html("; the latest run") : CHtml()});
    CHtml rows;
    for (const TModuleRecord& r : m.modules) {
        CHtml outcome;
        CHtml image = html("none");
        // Damage marks are kept by run and module together, so a mark on the same module in
        // another run does not affect this row.
        auto mark = model.damage.find({sRun, r.nModule});
        if (r.outcome == EModuleOutcome::Ok) {
            outcome = html("stored, {}{}", {change_link(model, r.nModule, nRun),
                                            r.fCarriedOver ? html(" (carried over)") : CHtml()});
            if (mark != model.damage.end())
                outcome += html("; <span class=\"damage-word\">damaged</span>: {} (found {})",
                                {mark->second.sWhat, stamp_html(mark->second.sWhen, now)});
            else
                image =
                    html("<a class=\"download\" href=\"{}\">download</a> <a href=\"{}\">"
                         "header</a>",
                         {image_href(sName, sRun, r.nModule), header_href(sName, sRun, r.nModule)});
        } else {
            // A failed read keeps "none" as its image, and the number of tries is added only when
            // there was more than one.
            outcome = html("<span class=\"failed-word\">{}</span>: {}{}",
                           {module_outcome_name(r.outcome), failure_text(r),
                            r.nAttempts > 1 ? html(" ({} tries)", {r.nAttempts}) : CHtml()});
        }
        // Taken from the model as it is now, not from this run's manifest: an old run shows the
        // tag for a module that was still in use when the run was made.
        if (model.retired.count(r.nModule))
            outcome += html(" <em class=\"tag\">retired since</em>");
        // Size and digest belong to a stored image, so a failed read shows a dash for both. Its
        // software and configuration time are still printed, as far as the record has them.
        rows +=
            html("<tr><th scope=\"row\" data-label=\"Module\">{}</th><td data-label=\"Outcome\">"
                 "{}</td><td data-label=\"Software\">{} {}</td><td data-label=\"Configured\">"
                 "{}</td><td data-label=\"Size\" class=\"num\">{}</td>"
                 "<td data-label=\"SHA-256\">{}</td><td data-label=\"Image\">{}</td></tr>\n",
                 {module_link(sName, r.nModule), outcome, r.sType, r.sVersion,
                  r.sConfigTime.empty() ? std::string("absent") : r.sConfigTime,
                  r.outcome == EModuleOutcome::Ok ? html("{}", {r.nSize}) : html("-"),
                  r.outcome == EModuleOutcome::Ok ? sha_html(r.sSha256) : html("-"), image});
    }
    body += html("<h2>Modules</h2>\n");
    // A failed listing is the one cause that can be named here; without one, the run simply
    // recorded no module.
    if (m.modules.empty())
        body += html("<p class=\"empty\">This run holds no module{}.</p>\n",
                     {m.sListingError.empty() ? std::string()
                                              : ": the listing failed (" + m.sListingError + ")"});
    else
        body += html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Modules of "
                     "the run\"><table class=\"run-modules cards\">\n<thead><tr>"
                     "<th scope=\"col\">Module</th><th scope=\"col\">Outcome</th>"
                     "<th scope=\"col\">Software</th><th scope=\"col\">Configured</th>"
                     "<th scope=\"col\">Size</th><th scope=\"col\">SHA-256</th>"
                     "<th scope=\"col\">Image</th></tr></thead>\n<tbody>\n{}</tbody>\n</table>"
                     "</div>\n",
                     {rows});
    return page_reply(sName + " " + sRun,
                      html(" / {} / {}", {exchange_link(sName), run_link(sName, sRun)}), body, now);
}

TWebReply CSite::module_page(const std::string& sName, int nModule, std::time_t now) const
{
    TExchangeModel model = model_exchange(m_store, sName, now);
    auto found = model.modules.find(nModule);
    // The model knows only modules that some run or record named, so a number outside it gets a
    // 404 instead of an empty page.
    if (found == model.modules.end())
        return failure_reply(404, "no run of " + sName + " names " + module_label(nModule));
    const TModuleFacts& module = found->second;
    std::string title = sName + " " + module_label(nModule);
    CHtml body =
        html("<h1>{}</h1>\n<p class=\"verdict\">{}</p>\n", {title, module_state(model, module)});
    if (!module.damaged.empty()) {
        CHtml items;
        for (const auto& d : module.damaged) {
            // The reason comes from the module's own facts and the date from the store's marks.
            // The date is left out when there is no mark for that run and module.
            auto mark = model.damage.find({d.first, nModule});
            items += html("<li>{}: {}{}</li>\n",
                          {run_link(sName, d.first), d.second,
                           mark != model.damage.end()
                               ? html(" (found {})", {stamp_html(mark->second.sWhen, now)})
                               : CHtml()});
        }
        body += html("<div class=\"alert\"><p><strong>Damaged copies.</strong> These stored "
                     "images no longer match their digest; they are never restored or served. "
                     "Newest good image: {}.</p>\n<ul>\n{}</ul></div>\n",
                     {module.has_good() ? run_link(sName, run_at(model, module.nGoodRun).sRun)
                                        : html("none"),
                      items});
    }
    body += html("<h2>Stored versions</h2>\n");
    if (module.versions.empty()) {
        body += html("<p class=\"empty\">No image of this module is stored.</p>\n");
    } else {
        CHtml rows;
        for (size_t i = module.versions.size(); i-- > 0;) {
            const TVersion& v = module.versions[i];
            // The version's first run must be in the model and hold a record of this module: both
            // the index and the pointer are used at once.
            int nFirst = model.find_run(v.sFirstRun);
            // Software, configuration time and control sum are those recorded when the version was
            // first stored. The links use another run, the newest one with an unmarked copy.
            const TModuleRecord& r = *run_at(model, nFirst).module(nModule);
            int nFrom = version_run(model, module, v);
            CHtml image = html("<span class=\"damage-word\">every copy damaged</span>");
            if (nFrom >= 0)
                image = html("<a class=\"download\" href=\"{}\">download</a> <a href=\"{}\">"
                             "header</a>",
                             {image_href(sName, run_at(model, nFrom).sRun, nModule),
                              header_href(sName, run_at(model, nFrom).sRun, nModule)});
            CHtml change = html("first image");
            // The oldest version has nothing to be compared with. For the others `i` is already
            // the number of the version before: index 2 is version 3, and its predecessor at index
            // 1 is version 2.
            if (i > 0) {
                int nBefore = version_run(model, module, module.versions[i - 1]);
                // The difference needs a readable copy on both sides. If either version has lost
                // all of its copies, the change is still stated, but without a link.
                change = nBefore >= 0 && nFrom >= 0
                             ? html("<a class=\"changed\" href=\"{}\">changed</a> from version {}",
                                    {diff_href(sName, nModule, run_at(model, nBefore).sRun,
                                               run_at(model, nFrom).sRun),
                                     static_cast<unsigned long>(i)})
                             : html("changed from version {}", {static_cast<unsigned long>(i)});
            }
            // Only for partial damage. When no copy is left, the cell already says that every copy
            // is damaged.
            if (v.nDamaged > 0 && nFrom >= 0)
                image += html(" <span class=\"damage-word\">{} of {} copies damaged</span>",
                              {v.nDamaged, v.nRuns});
            rows += html(
                "<tr class=\"version{}\"><th scope=\"row\">version {}</th>"
                "<td data-label=\"First stored\">{}, {}</td><td data-label=\"Last held\">{}, "
                "{}</td><td data-label=\"Change\">{}</td><td data-label=\"Software\">{} {}</td>"
                "<td data-label=\"Configured\">{}</td><td data-label=\"Size\" class=\"num\">{}"
                "</td><td data-label=\"Control sum\">{}</td><td data-label=\"SHA-256\">{}</td>"
                "<td data-label=\"Image\">{}</td></tr>\n",
                {v.nDamaged > 0 ? html(" damaged") : CHtml(), static_cast<unsigned long>(i + 1),
                 run_link(sName, v.sFirstRun), when_html(run_at(model, nFirst).tFinished, now),
                 run_link(sName, v.sLastRun),
                 v.nRuns == 1 ? std::string("1 run") : std::to_string(v.nRuns) + " runs", change,
                 r.sType, r.sVersion, r.sConfigTime.empty() ? std::string("absent") : r.sConfigTime,
                 v.nSize,
                 [&] {
                     // Four hex digits with leading zeros, so that a sum of 175 reads 0x00AF.
                     char text[16];
                     std::snprintf(text, sizeof text, "0x%04X", r.nControlSum);
                     return std::string(text);
                 }(),
                 sha_html(v.sSha256), image});
        }
        body += html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Stored "
                     "versions\"><table class=\"versions cards\">\n<thead><tr>"
                     "<th scope=\"col\">Version</th><th scope=\"col\">First stored</th>"
                     "<th scope=\"col\">Last held</th><th scope=\"col\">Change</th>"
                     "<th scope=\"col\">Software</th><th scope=\"col\">Configured</th>"
                     "<th scope=\"col\">Size</th><th scope=\"col\">Control sum</th>"
                     "<th scope=\"col\">SHA-256</th><th scope=\"col\">Image</th></tr></thead>\n"
                     "<tbody>\n{}</tbody>\n</table></div>\n",
                     {rows});
    }
    // The two newest versions that can still be read, compared first.
    std::vector<int> readable;
    for (const TVersion& v : module.versions)
        if (int nRun = version_run(model, module, v); nRun >= 0)
            readable.push_back(nRun);
    // Each version adds at most one run, in order of age, so the last two entries stand for two
    // different versions. With fewer than two there is nothing to compare, and the form is left
    // out.
    if (readable.size() >= 2)
        body += html("<h2>Compare two versions</h2>\n{}",
                     {compare_form(model, module, run_at(model, readable[readable.size() - 2]).sRun,
                                   run_at(model, readable.back()).sRun)});
    CHtml failures = failure_streaks(model, nModule);
    if (!failures.empty())
        body += html("<h2>Failed reads</h2>\n<ul class=\"events\">\n{}</ul>\n", {failures});
    return page_reply(title, module_trail(sName, nModule), body, now);
}

TWebReply CSite::diff_page(const std::string& sName, int nModule, const std::string& sA,
                           const std::string& sB, std::time_t now) const
{
    TExchangeModel model = model_exchange(m_store, sName, now);
    auto found = model.modules.find(nModule);
    // Both names must be found before either index is used below; one unknown run is enough for
    // the 404.
    int nRuns[2] = {model.find_run(sA), model.find_run(sB)};
    if (found == model.modules.end() || nRuns[0] < 0 || nRuns[1] < 0)
        return failure_reply(404, "no such runs of " + sName + " " + module_label(nModule));
    TBytes bytes[2];
    for (int i = 0; i < 2; ++i) {
        const TModuleRecord* r = run_at(model, nRuns[i]).module(nModule);
        // An image that the run did not store is a 404, while one that its manifest lists as
        // stored but the store cannot deliver is a 500 with the store's reason.
        if (r == nullptr || r->outcome != EModuleOutcome::Ok)
            return failure_reply(404, "run " + run_at(model, nRuns[i]).sRun +
                                          " stored no image of " + module_label(nModule));
        std::string sError;
        if (!m_store.read_image(sName, run_at(model, nRuns[i]).sRun, *r, bytes[i], sError))
            return failure_reply(500, sError);
    }
    std::string title = sName + " " + module_label(nModule) + ": " + sA + " to " + sB;
    // The form is given the runs from the address, so its menus start at the two versions being
    // compared and the reader can change one side at a time.
    CHtml body = html("<h1>{} {}</h1>\n<p class=\"verdict\">{} to {}</p>\n{}",
                      {sName, module_label(nModule), run_link(sName, sA), run_link(sName, sB),
                       compare_form(model, found->second, sA, sB)});
    // Both images are complete in memory by now, so a failed read cannot leave a page with half a
    // comparison.
    body += diff_view(bytes[0], bytes[1], sA, sB);
    body += html("<p>The whole images: <a class=\"download\" href=\"{}\">{}</a>, "
                 "<a class=\"download\" href=\"{}\">{}</a>.</p>\n",
                 {image_href(sName, sA, nModule), sA, image_href(sName, sB, nModule), sB});
    return page_reply(title, html("{} / diff", {module_trail(sName, nModule)}), body, now);
}
