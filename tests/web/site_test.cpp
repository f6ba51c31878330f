// The site of tarvexctl serve in-process: markup escaped by construction,
// the difference of two images as rows of bytes, what each URL answers, and
// what the pages say of a store with an exchange of each kind (failed, stale,
// down, a vanished, a retired and a damaged module, never backed up, no
// longer in the inventory), as at a fixed time.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "harness.h"
#include "serve_harness.h"
#include "store/metrics.h"
#include "store/store.h"
#include "storeformat/run_names.h"
#include "web/diff_view.h"
#include "web/html.h"
#include "web/site.h"
#include "web_store.h"

namespace fs = std::filesystem;

namespace {

// The run of the fixture finished `nHoursAgo` before fixed_now().
std::string run_ago(long nHoursAgo) { return run_stamp(fixed_now() - nHoursAgo * 3600); }

// The part of `page` from the row of exchange `sName` to the row's end.
std::string fleet_row(const std::string& page, const std::string& sName)
{
    size_t start = page.find("data-exchange=\"" + sName + "\"");
    if (start == std::string::npos)
        return "";
    return page.substr(start, page.find("</tr>", start) - start);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// --- Markup ------------------------------------------------------------------

TEST(Html, EveryValueIsEscapedAndOnlyMarkupPassesAsItIs)
{
    const std::string hostile = "<script>alert('x')</script>&\"";
    const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
    struct TCase {
        CHtml markup;
        std::string sWanted;
    };
    const TCase cases[] = {
        {html("<p>{}</p>", {hostile}), "<p>" + escaped + "</p>"},
        {html("<a href=\"{}\">{}</a>", {"/x?a=1&b=\"2\"", hostile.c_str()}),
         "<a href=\"/x?a=1&amp;b=&quot;2&quot;\">" + escaped + "</a>"},
        {html("{} of {}", {3, 7UL}), "3 of 7"},
        {html("<li>{}</li>", {html("<b>{}</b>", {hostile})}), "<li><b>" + escaped + "</b></li>"},
        {html_join({html("<i>a</i>"), html("{}", {"<b>"})}, ", "), "<i>a</i>, &lt;b&gt;"},
        {html("no places"), "no places"},
        {html("{}{}", {"", ""}), ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.markup.str(), c.sWanted);
    EXPECT_THROW(html("{} and {}", {"one"}), std::logic_error);
    EXPECT_THROW(html("{}", {"one", "two"}), std::logic_error);
    EXPECT_EQ(url_segment("a b/../c"), "a%20b%2F..%2Fc");
    EXPECT_EQ(safe_file_name("../x y\"z"), "_.._x_y_z");
}

// --- The difference of two images ----------------------------------------------

TEST(DiffView, ChangedBytesAreShownAsRowsOfHexAndCharactersUnderTheirHeaderFields)
{
    const TBytes image = make_image(300, Image_LengthIsSize, 1);
    auto with = [&](std::vector<std::pair<size_t, uint8_t>> changes, size_t nLength) {
        TBytes b = image;
        b.resize(nLength, 'Z');
        for (const auto& c : changes)
            b[c.first] = c.second;
        return b;
    };
    struct TCase {
        const char* sWhat;
        TBytes b;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const TCase cases[] = {
        {"identical", image, {"The two images are identical."}, {"<pre", "Header fields"}},
        {"one byte of the address",
         with({{5, static_cast<uint8_t>(image[5] ^ 0xFF)}}, 300),
         {"1 byte differs in 1 range.", "<h3>0x000005</h3>", "header: address",
          "<tr class=\"changed\"><th scope=\"row\">address <span class=\"changed-word\">",
          "000000 - ", "       + "},
         {"Length", "<details"}},
        {"a printable byte, escaped, both rows marked",
         with({{200, '<'}}, 300),
         {"<ins>&lt;</ins>", "<ins>3C</ins>", "000", "<del>"},
         {"header:", "|<|"}},
        {"longer by 4 bytes",
         with({}, 304),
         {"Length 300 to 304 bytes.", "4 bytes differ in 1 range.", "<h3>0x00012C to 0x00012F</h3>",
          "<ins>5A</ins>"},
         {"<details"}},
        {"a long stretch is folded",
         with(
             [&] {
                 std::vector<std::pair<size_t, uint8_t>> all;
                 for (size_t i = 64; i < 300; ++i)
                     all.push_back({i, static_cast<uint8_t>(image[i] ^ 0x01)});
                 return all;
             }(),
             300),
         {"<details class=\"fold\"><summary>", "rows, 0x000080 to", "236 bytes differ in 1 range"},
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        std::string view = diff_view(image, c.b, "A", "B").str();
        for (const std::string& s : c.present)
            EXPECT_NE(view.find(s), std::string::npos) << s << "\n" << view;
        for (const std::string& s : c.absent)
            EXPECT_EQ(view.find(s), std::string::npos) << s << "\n" << view;
    }
    // Two whole images that differ everywhere: a bounded page, the rest counted.
    TBytes a(Cfg_MaxImageSize, 0);
    TBytes b(Cfg_MaxImageSize, 0);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = i % 17 == 0 ? 0 : 1; // a stretch of its own every 17 bytes
    std::string view = diff_view(a, b, "A", "B").str();
    EXPECT_LT(view.size(), 4u * 1024 * 1024);
    EXPECT_NE(view.find("not shown: download both images"), std::string::npos);
}

// --- What each URL answers -------------------------------------------------------

TEST(Site, EachPathIsAnsweredOnlyForWhatTheStoreLists)
{
    TWebStore fixture;
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600);
    const std::string& first = fixture.alphaRuns.front();
    const std::string& last = fixture.alphaRuns.back();
    struct TCase {
        std::string sPath;
        std::multimap<std::string, std::string> params;
        int nStatus;
        std::string sType;     // prefix of the Content-Type
        std::string sContains; // in the body
    };
    const TCase cases[] = {
        {"/", {}, 200, "text/html", "data-exchange=\"charlie\""},
        {"/software", {}, 200, "text/html", "<h2>RQ-1</h2>"},
        {"/style.css", {}, 200, "text/css", ".mark.changed"},
        {"/exchange/alpha", {}, 200, "text/html", "href=\"/exchange/alpha/module/5\""},
        {"/exchange/alpha/run/" + last, {}, 200, "text/html", "/run/" + last + "/module/5/image"},
        {"/exchange/alpha/module/5", {}, 200, "text/html", "/run/" + last + "/module/5/image"},
        {"/exchange/alpha/module/5/diff",
         {{"a", first}, {"b", last}},
         200,
         "text/html",
         "<th scope=\"row\">size <span class=\"changed-word\">changed</span></th><td>300</td>"
         "<td>420</td>"},
        {"/exchange/alpha/run/" + first + "/module/3/image",
         {},
         200,
         "application/octet-stream",
         ""},
        {"/api/history/alpha/5", {}, 200, "application/json", "\"module\": 5"},
        // Unknown names, and names the store holds but does not list: a page
        // for a person, plain text for a program.
        {"/exchange/zulu", {}, 404, "text/html", "<h1>Not found</h1>"},
        {"/exchange/golf", {}, 404, "text/html", "Not found"}, // no inventory given
        {"/exchange/outside", {}, 404, "text/html", "Not found"},
        {"/exchange/alpha/module/99", {}, 404, "text/html", "no run of alpha names module 99"},
        {"/exchange/alpha/module/05", {}, 404, "text/html", "Not found"},
        {"/exchange/alpha/run/20991231T000000Z", {}, 404, "text/html", "has no run"},
        {"/exchange/alpha/run/20991231T000000Z/module/5/image", {}, 404, "text/html", ""},
        {"/exchange/alpha/run/" + last + "/module/7/image", {}, 404, "text/html", ""},
        {"/exchange/bravo/run/" + CStore(fixture.root).latest_run("bravo") + "/module/7/image",
         {},
         404,
         "text/html",
         ""},
        {"/exchange/alpha/module/5/diff", {{"a", first}, {"b", "latest"}}, 404, "text/html", ""},
        {"/exchange/alpha/module/5/diff", {{"a", first}}, 400, "text/html", "two runs"},
        {"/api/status/zulu", {}, 404, "text/plain", "not found"},
        {"/api/image/alpha/" + last + "/7", {}, 404, "text/plain", "no image of module 07"},
        // Traversal as the server hands it over (percent-decoded).
        {"/exchange/../../etc/passwd", {}, 404, "text/html", ""},
        {"/exchange/alpha/run/../../../etc/module/5/image", {}, 404, "text/html", ""},
        {"/exchange/alpha/run/" + last + "/../module/5/image", {}, 404, "text/html", ""},
        {"//etc/passwd", {}, 404, "text/html", ""},
        {"/exchange/%2e%2e", {}, 404, "text/html", ""},
        {"/api/image/alpha/..%2f..%2fetc/5", {}, 404, "text/plain", ""},
        {"/api/image/alpha/" + first + "/5/", {}, 404, "text/plain", ""},
        {"/exchange/alpha/", {}, 404, "text/html", ""},
        // An image replaced by a link out of the store is refused, not followed.
        {"/exchange/echo/run/" + CStore(fixture.root).latest_run("echo") + "/module/5/image",
         {},
         500,
         "text/html",
         "echo/"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sPath);
        TWebReply r = site.answer(c.sPath, c.params, fixed_now());
        EXPECT_EQ(r.nStatus, c.nStatus);
        EXPECT_EQ(r.sType.rfind(c.sType, 0), 0u) << r.sType;
        EXPECT_NE(r.sBody.find(c.sContains), std::string::npos) << r.sBody;
        EXPECT_EQ(r.sBody.find("root:"), std::string::npos);
        // A page refused is still a page: a viewport, and the way back.
        if (r.nStatus >= 400 && c.sType == "text/html") {
            EXPECT_NE(r.sBody.find("<meta name=\"viewport\""), std::string::npos);
            EXPECT_NE(r.sBody.find("<a href=\"/\">the fleet</a>"), std::string::npos);
        }
    }
    // A download is the stored image, named for a file system.
    TWebReply image =
        site.answer("/exchange/alpha/run/" + first + "/module/3/image", {}, fixed_now());
    std::vector<uint8_t> stored = read_file(fixture.root + "/alpha/" + first + "/module-03.bin");
    EXPECT_EQ(std::vector<uint8_t>(image.sBody.begin(), image.sBody.end()), stored);
    EXPECT_EQ(image.sDownloadName, "alpha-" + first + "-module-03.bin");
    // The refusal the server makes itself reads the same.
    std::string refused = error_page(401, "a user name and password are wanted");
    EXPECT_NE(refused.find("<h1>Sign in first</h1>"), std::string::npos) << refused;
    EXPECT_NE(refused.find("<meta name=\"viewport\""), std::string::npos);
}

TEST(Site, MetricsAreWhatTheMetricsCommandPrints)
{
    TWebStore fixture;
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600, "9.9.9");
    std::vector<TExchangeMetrics> exchanges;
    std::string sError;
    ASSERT_TRUE(read_metrics(CStore(fixture.root), {}, exchanges, sError)) << sError;
    TWebReply r = site.answer("/metrics", {}, fixed_now());
    EXPECT_EQ(r.nStatus, 200);
    EXPECT_EQ(r.sType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.sBody, format_metrics(exchanges, "9.9.9"));
    EXPECT_NE(r.sBody.find("tarvex_build_info{version=\"9.9.9\"} 1"), std::string::npos);
    EXPECT_NE(r.sBody.find("exchange=\"charlie\""), std::string::npos);
}

// --- What the pages say ------------------------------------------------------------

// The fleet, the worst first: each problem names its modules, the reason
// and since when; a down exchange is one line; retired modules, damaged
// copies, an exchange never backed up and one no longer in the inventory are
// said.
TEST(Site, TheFleetPutsProblemsFirstAndSaysWhatAndSinceWhen)
{
    TWebStore fixture;
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600);
    site.set_inventory({"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"});
    std::string page = site.answer("/", {}, fixed_now()).sBody;
    const std::string since = "failing since <a class=\"run\" href=\"/exchange/";
    struct TRow {
        std::string sName;
        std::string sStatus;
        std::string sLatest; // the latest run's counts
        size_t nMarks;       // in the strip, each a link to its run
        std::vector<std::string> problems;
    };
    const TRow rows[] = {
        {"charlie",
         "st-critical\">CRITICAL",
         "1 stored, 0 failed, 1 changed",
         1,
         {"newest good image of module 01 is 3d00h old"}},
        {"delta",
         "st-critical\">CRITICAL",
         "0 stored, 2 failed, 0 changed",
         5,
         {"<strong>Down</strong> since <a class=\"run\" href=\"/exchange/delta/run/" + run_ago(75) +
              "\">" + run_ago(75) +
              "</a> (<time datetime=\"2026-12-11T05:00:00Z\">2026-12-11 "
              "05:00 UTC</time> <span class=\"age\">3d03h ago</span>), 4 runs: connection refused",
          // Both modules too old, each named, where status names one.
          "newest good images of 2 modules more than 1d02h old: <a class=\"module\" "
          "href=\"/exchange/delta/module/1\">module 01</a> 4d04h old (<a class=\"run\" "
          "href=\"/exchange/delta/run/" +
              run_ago(100) + "\">" + run_ago(100) +
              "</a>), <a class=\"module\" "
              "href=\"/exchange/delta/module/2\">module 02</a> 4d04h old"}},
        {"golf", "st-critical\">CRITICAL", "none", 0, {"never backed up"}},
        {"bravo",
         "st-warning\">WARNING",
         "1 stored, 1 failed, 0 changed",
         2,
         {"module 07</a>: no reply within 10 s; " + since + "bravo/run/" + run_ago(1) + "\">",
          "), 1 run</li>"}},
        {"foxtrot",
         "st-warning\">WARNING",
         "1 stored, 1 failed, 0 changed",
         4,
         {"module 09</a>: missing from the listing, last stored in " + run_ago(20) + "; " + since +
              "foxtrot/run/" + run_ago(10) + "\">",
          "), 2 runs</li>",
          "<li class=\"damage\"><a class=\"module\" "
          "href=\"/exchange/foxtrot/module/2\">module 02</a>: 1 older stored copy damaged",
          "<li class=\"note\"><a class=\"module\" href=\"/exchange/foxtrot/module/4\">module "
          "04</a> retired"}},
        {"alpha", "st-ok\">OK", "2 stored, 0 failed, 1 changed", 3, {">none</td>"}},
        {"kilo",
         "st-ok\">OK",
         "1 stored, 0 failed, 1 changed",
         1,
         {"not in the inventory: no longer backed up"}},
    };
    size_t nAt = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.sName);
        std::string line = fleet_row(page, row.sName);
        ASSERT_FALSE(line.empty());
        // In this order: the worst first, then by name.
        size_t nRow = page.find("data-exchange=\"" + row.sName + "\"");
        EXPECT_GT(nRow, nAt);
        nAt = nRow;
        EXPECT_NE(line.find(row.sStatus), std::string::npos) << line;
        EXPECT_NE(line.find(row.sLatest), std::string::npos) << line;
        EXPECT_EQ(count_of(line, "<a class=\"mark "), row.nMarks) << line;
        EXPECT_EQ(count_of(line, "href=\"/exchange/" + row.sName + "/run/"),
                  row.nMarks + count_of(line, "<a class=\"run\""))
            << line;
        for (const std::string& p : row.problems)
            EXPECT_NE(line.find(p), std::string::npos) << p << "\n" << line;
    }
    // A down exchange's modules do not each repeat that the listing failed.
    EXPECT_EQ(fleet_row(page, "delta").find("the listing failed"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"asof\">Page as of <time datetime=\"2026-12-14T08:00:00Z\">"
                        "2026-12-14 08:00:00 UTC</time></p>"),
              std::string::npos);
}

// Status gives the worst reason only; the page names every run stamped in
// the future and every manifest that cannot be read besides.
TEST(Site, EveryAnomalyOfTheRunsIsSaidNotOnlyTheWorst)
{
    TWebStore fixture;
    // charlie (stale) gets a run named three days ahead, alpha's oldest
    // manifest is spoiled.
    std::string ahead = run_stamp(fixed_now() + 3 * 86400);
    fs::copy(fixture.root + "/charlie/" + run_ago(72), fixture.root + "/charlie/" + ahead,
             fs::copy_options::recursive);
    write_file(fixture.root + "/alpha/" + fixture.alphaRuns.front() + "/manifest.json", {'{'});
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    std::string page = CSite(store, 26 * 3600).answer("/", {}, fixed_now()).sBody;
    std::string charlie = fleet_row(page, "charlie");
    EXPECT_NE(charlie.find("newest good image of module 01 is 3d00h old"), std::string::npos)
        << charlie;
    EXPECT_NE(charlie.find("href=\"/exchange/charlie/run/" + ahead + "\">" + ahead +
                           "</a> is named 3d00h ahead of this host's clock"),
              std::string::npos)
        << charlie;
    std::string alpha = fleet_row(page, "alpha");
    EXPECT_NE(alpha.find("st-unknown\">UNKNOWN"), std::string::npos) << alpha;
    EXPECT_EQ(count_of(alpha, fixture.alphaRuns.front() + "</a> cannot be read") +
                  count_of(alpha, "the manifest of run " + fixture.alphaRuns.front()),
              1u)
        << alpha;
}

// The pages of one exchange, its runs and its modules: each row of the
// table is a page and what it must say, and must not.
TEST(Site, ThePagesOfAnExchangeSayWhatEachRunDidForEachModule)
{
    TWebStore fixture;
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600);
    site.set_inventory({"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"});
    const std::vector<std::string>& alpha = fixture.alphaRuns;
    struct TCase {
        std::string sPath;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const TCase cases[] = {
        // Never backed up: the empty table says why.
        {"/exchange/golf",
         {"st-critical\">CRITICAL", "never backed up",
          "Never backed up: the inventory names this exchange, and the store holds no run of it "
          "yet."},
         {"<table"}},
        // Down: each module says since when, once; each run once.
        {"/exchange/delta",
         {"<strong>Down</strong> since",
          "failed</span>: the listing failed, last stored in " + run_ago(100) +
              "; failing since <a class=\"run\" "
              "href=\"/exchange/delta/run/" +
              run_ago(75) + "\">",
          "failed: connection refused</span>"},
         {}},
        // Retired, vanished and damaged, each in its row.
        {"/exchange/foxtrot",
         {"<tr class=\"module-row retired\" data-module=\"4\">",
          "<span class=\"note-word\">retired</span>",
          "<tr class=\"module-row damaged\" "
          "data-module=\"2\">",
          "<span class=\"damage-word\">1 older copy damaged</span>",
          "missing from the listing, last stored in " + run_ago(20)},
         {}},
        // The module with a damaged version: flagged before anyone clicks, no download of it.
        {"/exchange/foxtrot/module/2",
         {"<strong>Damaged copies.</strong>",
          "<tr class=\"version damaged\"><th scope=\"row\">"
          "version 2</th>",
          "every copy damaged", "control sum stored 0x"},
         {"/run/" + run_ago(20) + "/module/2/image"}},
        // A run: what it did for each module; "changed" leads to the diff.
        {"/exchange/alpha/run/" + alpha[2],
         {"stored, <a class=\"changed\" href=\"/exchange/alpha/module/5/diff?a=" + alpha[1] +
              "&amp;b=" + alpha[2] + "\">changed</a>",
          "stored, unchanged", "rel=\"prev\" href=\"/exchange/alpha/run/" + alpha[1],
          "<dt>Finished</dt><dd><time datetime=\"2026-12-14T06:00:00Z\">"},
         {"rel=\"next\""}},
        {"/exchange/bravo/run/" + run_ago(1),
         {"<span class=\"failed-word\">no reply</span>: no reply within 10 s (3 tries)"},
         {}},
        {"/exchange/delta/run/" + run_ago(3),
         {"failed: connection refused", "the listing failed, last stored in"},
         {}},
        // A module's failed reads, one line for a streak.
        {"/exchange/delta/module/1",
         {"<a class=\"run\" href=\"/exchange/delta/run/" + run_ago(75) + "\">" + run_ago(75) +
          "</a> to <a class=\"run\" href=\"/exchange/delta/run/" + run_ago(3) + "\">" + run_ago(3) +
          "</a> (4 runs): the listing failed"},
         {}},
        // The software of the fleet from the newest listings, linked.
        {"/software",
         {"<h2>RT-4</h2>", "<a href=\"/exchange/foxtrot\">foxtrot</a>: <a class=\"module\" "
                           "href=\"/exchange/foxtrot/module/2\">module 02</a>"},
         {"foxtrot/module/4"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sPath);
        TWebReply r = site.answer(c.sPath, {}, fixed_now());
        EXPECT_EQ(r.nStatus, 200) << r.sBody;
        for (const std::string& s : c.present)
            EXPECT_NE(r.sBody.find(s), std::string::npos) << s << "\n" << r.sBody;
        for (const std::string& s : c.absent)
            EXPECT_EQ(r.sBody.find(s), std::string::npos) << s << "\n" << r.sBody;
    }
}

// The "from" menu holds the version of the run the address names, though
// that run is not the first to hold it: Compare asks for the same two.
TEST(Site, TheCompareMenusHoldTheVersionsTheAddressNames)
{
    TWebStore fixture;
    CStore store(fixture.root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600);
    const std::vector<std::string>& alpha = fixture.alphaRuns; // v1, v1, v2
    for (const std::string& sFrom : {alpha[0], alpha[1]}) {
        SCOPED_TRACE(sFrom);
        std::string page = site.answer("/exchange/alpha/module/5/diff",
                                       {{"a", sFrom}, {"b", alpha[2]}}, fixed_now())
                               .sBody;
        size_t nMenuA = page.find("id=\"diff-a\"");
        size_t nMenuB = page.find("id=\"diff-b\"");
        ASSERT_NE(nMenuB, std::string::npos) << page;
        std::string menuA = page.substr(nMenuA, nMenuB - nMenuA);
        std::string menuB = page.substr(nMenuB, page.find("</select>", nMenuB) - nMenuB);
        EXPECT_NE(menuA.find("<option value=\"" + alpha[1] + "\" selected>version 1"),
                  std::string::npos)
            << menuA;
        EXPECT_NE(menuB.find("<option value=\"" + alpha[2] + "\" selected>version 2"),
                  std::string::npos)
            << menuB;
        EXPECT_EQ(page.find("identical"), std::string::npos);
    }
    // The module's page offers the two newest versions to compare.
    std::string module = site.answer("/exchange/alpha/module/5", {}, fixed_now()).sBody;
    EXPECT_EQ(count_of(module, "\" selected>"), 2u);
    EXPECT_NE(module.find("<option value=\"" + alpha[1] + "\" selected>"), std::string::npos);
}

// What comes from the store (a listing's error, a module's type) is text on
// every page, whatever it holds.
TEST(Site, WhatTheStoreHoldsIsShownAsText)
{
    TempDir dir;
    std::string root = dir.file("store");
    const std::string hostile = "<script>alert(1)</script>\"'&";
    std::string sError;
    ASSERT_TRUE(make_web_store(
        root, {{"hotel", 5, {{1, 241, 1}}}, {"hotel", 2, {}, hostile}, {"hotel", 1, {}, hostile}},
        fixed_now(), sError))
        << sError;
    CStore store(root, std::make_shared<CManifestCache>());
    CSite site(store, 26 * 3600);
    std::vector<std::string> runs;
    ASSERT_TRUE(store.list_runs("hotel", runs, sError));
    for (const std::string& path :
         {std::string("/"), std::string("/exchange/hotel"), "/exchange/hotel/run/" + runs.back()}) {
        SCOPED_TRACE(path);
        std::string page = site.answer(path, {}, fixed_now()).sBody;
        EXPECT_EQ(page.find("<script"), std::string::npos) << page;
        EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"),
                  std::string::npos)
            << page;
    }
}

TEST(Site, ThePagesReadEachManifestOnceAndForgetPrunedRuns)
{
    TWebStore fixture;
    auto cache = std::make_shared<CManifestCache>();
    CStore store(fixture.root, cache);
    CSite site(store, 26 * 3600);
    std::string before = site.answer("/exchange/alpha", {}, fixed_now()).sBody;
    size_t nKept = cache->size();
    EXPECT_GE(nKept, fixture.alphaRuns.size());
    // A manifest spoiled after it was read is not read again: runs do not change.
    std::string oldest = fixture.root + "/alpha/" + fixture.alphaRuns.front();
    write_file(oldest + "/manifest.json", {'{'});
    EXPECT_EQ(site.answer("/exchange/alpha", {}, fixed_now()).sBody, before);
    EXPECT_EQ(cache->size(), nKept);
    // A pruned run is gone from the page and from the cache.
    fs::remove_all(oldest);
    std::string after = site.answer("/exchange/alpha", {}, fixed_now()).sBody;
    EXPECT_NE(before.find(fixture.alphaRuns.front()), std::string::npos);
    EXPECT_EQ(after.find(fixture.alphaRuns.front()), std::string::npos);
    EXPECT_EQ(cache->size(), nKept - 1);
}

} // namespace
