/*
 * Holds the web page's style sheet and icon as text built into the program, so neither function
 * reads a file. Both work the same way: a local static string is built on the first call, and
 * later calls return a const reference to that same string. The reference stays valid until the
 * program destroys its statics at exit. The sheet and the icon do not refer to each other, yet
 * they share colours, so a change to the palette has to be made in both.
 */
#include "web/style.h"

// Every text against its background is at least 4.5:1 (white on the
// warning colour too). Below 700 px the tables become cards, one a row,
// each value with its column's name; the hex rows scroll in their own box.
const std::string& style_sheet()
{
    // The raw string ends at the first closing parenthesis that a double quote follows directly.
    // In attr(data-label) the space before the quoted colon must therefore stay, or the literal
    // would end there. Order matters too: the max-width block comes last because its header and
    // a.mark rules weigh the same as the earlier ones and win by position. table.cards tr.damaged
    // repeats its colour because table.cards tr outweighs tr.damaged and would paint the row
    // white. In a card a value's label comes from the cell's data-label attribute, since thead is
    // hidden.
    static const std::string text = R"(:root {
  --ok: #2e7d32; --warning: #975c00; --critical: #c62828; --unknown: #616161;
  --damage: #7b1fa2; --line: #d0d4d9; --muted: #545b64; --bg: #fbfbfc; --link: #1558b0;
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; color: #1d2228; background: var(--bg);
  overflow-wrap: break-word; }
time { white-space: nowrap; }
header { background: #1f2a37; color: #fff; padding: .6em 1.2em; display: flex; flex-wrap: wrap;
  gap: .2em 1.2em; align-items: baseline; }
header a { color: #fff; }
header nav:first-child { flex: 1 1 auto; }
header nav:first-child a:first-child { font-weight: 600; text-decoration: none; }
header nav + nav a { margin-right: .6em; }
header .asof { margin: 0; color: #d6dde6; font-size: .85em; }
main { padding: 1em 1.2em 2em; max-width: 90em; }
h1 { font-size: 1.4em; margin: .3em 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .5em; }
h3 { font-size: 1em; margin: 1.2em 0 .3em; font-family: ui-monospace, monospace; }
a { color: var(--link); }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; background: #fff; }
caption { text-align: left; color: var(--muted); font-size: .9em; padding: .2em 0; }
th, td { text-align: left; padding: .35em .6em; border-bottom: 1px solid var(--line);
  vertical-align: top; }
thead th { font-weight: 600; color: var(--muted); font-size: .9em; }
tbody th { font-weight: 600; }
.num { font-variant-numeric: tabular-nums; }
code.sha { font-family: ui-monospace, monospace; font-size: .9em; }
.age { color: var(--muted); font-size: .9em; }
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
ul.problems { margin: 0; padding-left: 1.1em; }
ul.problems li { margin: .1em 0; }
li.problem::marker { color: var(--critical); }
li.damage { color: var(--damage); }
li.note { color: var(--muted); }
.strip { display: inline-flex; flex-wrap: wrap; gap: 2px; width: max-content; max-width: 24em; }
.mark { display: inline-block; width: 8px; height: 16px; border-radius: 1px; vertical-align: middle; }
a.mark { width: 10px; height: 20px; }
a.mark:focus, a.mark:hover { outline: 2px solid var(--link); outline-offset: 1px; }
.mark.ok { background: var(--ok); }
.mark.partial { background: var(--warning); }
.mark.failed { background: var(--critical); }
.mark.changed { box-shadow: inset 0 -5px 0 var(--link); }
.legend { color: var(--muted); font-size: .85em; }
.legend .mark { margin: 0 .2em 0 .8em; }
ul.events, ul.where, ul.listings { margin: 0; padding-left: 1.1em; }
.ok-word { color: var(--ok); }
.failed-word { color: var(--critical); }
.damage-word { color: var(--damage); font-weight: 600; }
.note-word { color: var(--muted); font-weight: 600; }
.changed-word { font-size: .85em; font-weight: 600; padding: 0 .35em; border-radius: 3px;
  background: #ffe08a; color: #1d2228; }
em.tag { font-style: normal; font-size: .8em; padding: 0 .4em; border: 1px solid var(--line);
  border-radius: 3px; color: var(--muted); white-space: nowrap; }
em.tag.bad { color: var(--critical); border-color: var(--critical); }
.alert { padding: .5em .8em; border-left: 5px solid var(--critical); background: #fff4f4; }
.alert ul { margin: .3em 0; }
tr.damaged { background: #faf3fc; }
tr.retired th, tr.retired td { color: var(--muted); }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .2em 1em; }
dl.facts dt { font-weight: 600; color: var(--muted); }
dl.facts dd { margin: 0; }
form.compare { display: flex; gap: .6em 1em; align-items: center; flex-wrap: wrap; margin: .5em 0 1em; }
form.compare select { max-width: 100%; }
.diff-summary { font-weight: 600; }
table.fields tr.changed { background: #fff8e1; }
pre.dump { background: #fff; border: 1px solid var(--line); padding: .5em .8em; margin: .3em 0;
  overflow-x: auto; font-size: 13px; line-height: 1.35; }
del { text-decoration: none; background: #ffd8d6; color: #7a0d0d; }
ins { text-decoration: none; background: #cdeccf; color: #0b4d14; }
details.fold summary { cursor: pointer; color: var(--link); padding: .2em 0; }
p.fold { color: var(--muted); font-style: italic; }
@media (min-width: 701px) {
  td.problem-cell { min-width: 22em; }
  td.counts { white-space: nowrap; }
}
@media (max-width: 700px) {
  body { font-size: 15px; }
  header, main { padding-left: .7em; padding-right: .7em; }
  table.cards, table.cards tbody, table.cards tr, table.cards th, table.cards td { display: block;
    width: 100%; }
  table.cards thead { display: none; }
  table.cards caption { display: block; }
  table.cards tr { border: 1px solid var(--line); border-radius: 4px; margin-bottom: .7em;
    padding: .3em .7em; background: #fff; }
  table.cards tr.damaged { background: #faf3fc; }
  table.cards th, table.cards td { border: 0; padding: .15em 0; }
  table.cards td[data-label]::before { content: attr(data-label) ": "; font-weight: 600;
    color: var(--muted); }
  table.cards tbody th { font-size: 1.1em; }
  a.mark { width: 12px; height: 24px; }
}
)";
    // Returns the static itself, not a copy. C++ initialises a local static once even when several
    // threads make the first call together, so no lock is needed here.
    return text;
}

// Draws three bars on a dark square, on a grid of 16 by 16. The bars start at 3, 7 and 11, and the
// last is 2 wide, not 3, so it ends at 13 and leaves the same 3 units free on the right as on the
// left.
const std::string& favicon_svg()
{
    // The colours are spelled out because an SVG loaded as an icon is its own document and cannot
    // see the sheet's custom properties: #2e7d32 is --ok, #975c00 is --warning and #1f2a37 is the
    // header's background.
    static const std::string text =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
        "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#1f2a37\"/>"
        "<rect x=\"3\" y=\"4\" width=\"3\" height=\"8\" fill=\"#2e7d32\"/>"
        "<rect x=\"7\" y=\"4\" width=\"3\" height=\"8\" fill=\"#2e7d32\"/>"
        "<rect x=\"11\" y=\"4\" width=\"2\" height=\"8\" fill=\"#975c00\"/></svg>\n";
    return text;
}
