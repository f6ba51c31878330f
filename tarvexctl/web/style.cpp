#include "web/style.h"

const std::string& style_sheet()
{
    static const std::string text = R"(:root {
  --ok: #2e7d32; --warning: #b26a00; --critical: #c62828; --unknown: #616161;
  --line: #d0d4d9; --muted: #5f6670; --bg: #fbfbfc;
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; color: #1d2228; background: var(--bg); }
header { background: #1f2a37; color: #fff; padding: .6em 1.2em; }
header a { color: #fff; text-decoration: none; }
header nav a:first-child { font-weight: 600; }
main { padding: 1em 1.2em 2em; max-width: 90em; }
h1 { font-size: 1.4em; margin: .3em 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .5em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-weight: 600; color: var(--muted); font-size: .9em; }
td.num { font-variant-numeric: tabular-nums; white-space: nowrap; }
.versions td { white-space: nowrap; }
td.sha { white-space: normal; font-family: ui-monospace, monospace; font-size: .8em; word-break: break-all; }
a { color: #1558b0; }
.status { display: inline-block; min-width: 6.5em; text-align: center; padding: .1em .5em;
  border-radius: 3px; color: #fff; font-weight: 600; font-size: .85em; }
.status.st-ok { background: var(--ok); }
.status.st-warning { background: var(--warning); }
.status.st-critical { background: var(--critical); }
.status.st-unknown { background: var(--unknown); }
.summary { padding: .5em .8em; border-left: 5px solid var(--unknown); background: #fff; }
.summary.st-ok { border-color: var(--ok); }
.summary.st-warning { border-color: var(--warning); }
.summary.st-critical { border-color: var(--critical); }
.strip { display: inline-flex; gap: 2px; }
.mark { display: inline-block; width: 8px; height: 16px; border-radius: 1px; vertical-align: middle; }
.mark.ok { background: var(--ok); }
.mark.partial { background: var(--warning); }
.mark.failed { background: var(--critical); }
.mark.changed { box-shadow: inset 0 -5px 0 #1558b0; }
.legend { color: var(--muted); font-size: .85em; }
.legend .mark { margin: 0 .2em 0 .8em; }
ul.events { margin: 0; padding-left: 1.1em; }
.changed-word { color: #1558b0; }
.failed-word { color: var(--critical); }
form.diff { display: flex; gap: .8em; align-items: center; flex-wrap: wrap; margin: .5em 0 1em; }
pre.diff { background: #fff; border: 1px solid var(--line); padding: .8em; overflow-x: auto; }
)";
    return text;
}

const std::string& favicon_svg()
{
    static const std::string text =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
        "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#1f2a37\"/>"
        "<rect x=\"3\" y=\"4\" width=\"3\" height=\"8\" fill=\"#2e7d32\"/>"
        "<rect x=\"7\" y=\"4\" width=\"3\" height=\"8\" fill=\"#2e7d32\"/>"
        "<rect x=\"11\" y=\"4\" width=\"2\" height=\"8\" fill=\"#b26a00\"/></svg>\n";
    return text;
}
