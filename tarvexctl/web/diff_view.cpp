/*
 * Renders the comparison of two images as HTML, from the byte ranges that diff_images finds. The
 * ranges are first gathered into stretches of neighbouring rows, and each stretch is then written
 * with its offsets, its counts, the header fields it touches and its rows, old above new. A
 * running count of rows limits the page: a long stretch that does not fit loses its middle, and
 * once the limit is reached the remaining stretches are only counted. Identical images end early
 * with one sentence.
 */
#include "web/diff_view.h"

#include <cstdio>
#include <cstring>

namespace {

const uint64_t nRowBytes = 16;
// A stretch of more rows than this shows its first and last rows; the rest
// is folded away behind a summary.
const uint64_t nFoldAbove = 8;
// Head and tail together must stay below nFoldAbove: the shortest stretch that folds has 9 rows,
// which leaves 9 - 4 - 2 = 3 rows for the fold.
const uint64_t nHeadRows = 4;
const uint64_t nTailRows = 2;
// Rows on one page, folded ones included (64 KiB of each image): beyond,
// the stretches are counted, and both images are there to download.
const uint64_t nMaxRows = 4096;

// The header's fields by their bytes, as the image's header lays them out.
struct THeaderField {
    const char* sName;
    uint64_t nFirst;
    uint64_t nLast;
};
const THeaderField headerFields[] = {
    {"size", 0, 3},           {"address", 4, 7},        {"format version", 8, 8},
    {"table count", 9, 10},   {"table slot 1", 11, 14}, {"table slot 2", 15, 18},
    {"table slot 3", 19, 22}, {"table slot 4", 23, 26}, {"table slot 5", 27, 30},
    {"time stamp", 31, 38},   {"control sum", 39, 40},
};
// The last field ends at byte 40, hence 41 bytes. A header of another size stops the build here,
// but fields moved within the same size do not, so the table must be kept in step with the layout
// by hand.
static_assert(sizeof(CAll) == 41, "the fields above cover the header");

// Changed rows next to each other, shown together.
struct TStretch {
    uint64_t nFirstRow = 0;
    uint64_t nLastRow = 0;
    uint64_t nFirstByte = 0; // the first and last byte that differ
    uint64_t nLastByte = 0;
    uint64_t nBytes = 0; // bytes that differ
    size_t nRanges = 0;
};

// A position beyond the end of either image counts as different, so the tail of the longer image
// is marked as changed throughout.
bool differs(const TBytes& a, const TBytes& b, uint64_t i)
{
    return i >= a.size() || i >= b.size() || a[i] != b[i];
}

// At least six hex digits, so that the offset column lines up: 16 gives "000010". Offsets above
// FFFFFF simply grow wider.
std::string offset_text(uint64_t nOffset)
{
    char text[24];
    std::snprintf(text, sizeof text, "%06llX", static_cast<unsigned long long>(nOffset));
    return text;
}

std::string hex_offset(uint64_t nOffset) { return "0x" + offset_text(nOffset); }

std::string count_text(uint64_t n, const char* sOne, const char* sMany)
{
    return std::to_string(n) + " " + (n == 1 ? sOne : sMany);
}

// One row of `mine` (the old image, or the new), the bytes that differ from
// `other` marked with `sTag` (del or ins).
CHtml row_line(const TBytes& mine, const TBytes& other, uint64_t nRow, bool fOld)
{
    CHtml hex;
    CHtml text;
    for (uint64_t k = 0; k < nRowBytes; ++k) {
        uint64_t i = nRow * nRowBytes + k;
        if (k == nRowBytes / 2)
            hex += html(" ");
        // Past the end of the shorter image, blanks take the place of the three characters of "
        // XX" and of the one printable character, so the columns still line up.
        if (i >= mine.size()) {
            hex += html("   ");
            text += html(" ");
            continue;
        }
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", mine[i]);
        std::string shown(1, mine[i] >= 0x20 && mine[i] < 0x7f ? static_cast<char>(mine[i]) : '.');
        if (differs(mine, other, i)) {
            hex += fOld ? html(" <del>{}</del>", {digits}) : html(" <ins>{}</ins>", {digits});
            text += fOld ? html("<del>{}</del>", {shown}) : html("<ins>{}</ins>", {shown});
        } else {
            hex += html(" {}", {digits});
            text += html("{}", {shown});
        }
    }
    // Only the old row carries the offset; the new one below it gets six spaces in its place, so
    // the pair reads as one position.
    return html("{} {}{}  |{}|\n", {fOld ? offset_text(nRow * nRowBytes) : std::string(6, ' '),
                                    fOld ? "-" : "+", hex, text});
}

// Both ends are included. The images change places for the second line of each pair, because
// row_line prints its first argument and marks it against the other.
CHtml rows(const TBytes& a, const TBytes& b, uint64_t nFirst, uint64_t nLast)
{
    CHtml lines;
    for (uint64_t r = nFirst; r <= nLast; ++r) {
        lines += row_line(a, b, r, true);
        lines += row_line(b, a, r, false);
    }
    // A box that scrolls on a narrow screen is reached from the keyboard too.
    return html("<pre class=\"dump\" tabindex=\"0\">{}</pre>\n", {lines});
}

std::vector<TStretch> stretches(const TImageDiff& d)
{
    std::vector<TStretch> all;
    for (const TByteRange& range : d.ranges) {
        uint64_t nFirstRow = range.nFirst / nRowBytes;
        uint64_t nLastRow = range.nLast / nRowBytes;
        // Relies on the ranges coming in ascending order. A range in the same row as the last
        // stretch or in the next one joins it. For ranges 0-5, 20-21 and 64-64 the rows are 0, 1
        // and 4: the first two make one stretch of rows 0 to 1 with 8 differing bytes in 2 ranges,
        // and the third starts another.
        if (all.empty() || nFirstRow > all.back().nLastRow + 1) {
            all.emplace_back();
            all.back().nFirstRow = nFirstRow;
            all.back().nFirstByte = range.nFirst;
        }
        TStretch& s = all.back();
        s.nLastRow = nLastRow;
        s.nLastByte = range.nLast;
        s.nBytes += range.nLast - range.nFirst + 1;
        ++s.nRanges;
    }
    return all;
}

CHtml header_table(const TBytes& a, const TBytes& b)
{
    // Both sizes are tested before the copies below, which read a full header from each image.
    if (a.size() < Cfg_HeaderSize || b.size() < Cfg_HeaderSize)
        return html("<p>One of the images is shorter than a header: its fields are not "
                    "compared.</p>\n");
    CAll ha;
    CAll hb;
    std::memcpy(&ha, a.data(), sizeof ha);
    std::memcpy(&hb, b.data(), sizeof hb);
    auto fa = image_header_fields(ha);
    auto fb = image_header_fields(hb);
    CHtml lines;
    for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
        // Compares the fields as they are displayed, whereas fields_of compares their bytes.
        bool fChanged = fa[i].second != fb[i].second;
        lines += html("<tr{}><th scope=\"row\">{}{}</th><td>{}</td><td>{}</td></tr>\n",
                      {fChanged ? html(" class=\"changed\"") : CHtml(), fa[i].first,
                       fChanged ? html(" <span class=\"changed-word\">changed</span>") : CHtml(),
                       fa[i].second, fb[i].second});
    }
    return html("<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Header "
                "fields\"><table class=\"fields\">\n<thead><tr><th scope=\"col\">Field</th>"
                "<th scope=\"col\">From</th><th scope=\"col\">To</th></tr></thead>\n<tbody>\n{}"
                "</tbody>\n</table></div>\n",
                {lines});
}

// The header fields whose bytes differ within stretch `s`.
std::string fields_of(const TBytes& a, const TBytes& b, const TStretch& s)
{
    std::string names;
    for (const THeaderField& f : headerFields) {
        bool fChanged = false;
        // Limited to the stretch's own bytes, so a field that also changes in another stretch is
        // named only where its bytes lie.
        for (uint64_t i = f.nFirst; i <= f.nLast; ++i)
            fChanged = fChanged || (i >= s.nFirstByte && i <= s.nLastByte && differs(a, b, i));
        if (fChanged)
            names += (names.empty() ? "" : ", ") + std::string(f.sName);
    }
    return names;
}

} // namespace

CHtml diff_view(const TBytes& a, const TBytes& b, const std::string& sA, const std::string& sB)
{
    TImageDiff d = diff_images(a, b);
    if (d.identical())
        return html("<p class=\"diff-summary\">The two images are identical.</p>\n");
    std::string summary = count_text(d.nBytes, "byte differs", "bytes differ") + " in " +
                          count_text(d.ranges.size(), "range", "ranges") + ".";
    if (a.size() != b.size())
        summary +=
            " Length " + std::to_string(a.size()) + " to " + std::to_string(b.size()) + " bytes.";
    CHtml view = html("<p class=\"diff-summary\">{}</p>\n<h2>Header fields</h2>\n{}",
                      {summary, header_table(a, b)});
    view += html("<h2>Changed bytes</h2>\n<p class=\"legend\">Each row: offset, 16 bytes in hex, "
                 "the same as characters (a dot where none prints). <del>-&nbsp;{}</del> "
                 "above, <ins>+&nbsp;{}</ins> below.</p>\n",
                 {sA, sB});
    uint64_t nShown = 0;
    std::vector<TStretch> all = stretches(d);
    size_t nStretch = 0;
    // The limit is tested before each stretch, so a short stretch that begins below it is still
    // shown whole and may run a few rows over.
    for (; nStretch < all.size() && nShown < nMaxRows; ++nStretch) {
        const TStretch& s = all[nStretch];
        uint64_t nRows = s.nLastRow - s.nFirstRow + 1;
        std::string where = s.nFirstByte == s.nLastByte
                                ? hex_offset(s.nFirstByte)
                                : hex_offset(s.nFirstByte) + " to " + hex_offset(s.nLastByte);
        std::string what = count_text(s.nBytes, "byte differs", "bytes differ");
        if (s.nRanges > 1)
            what += " in " + count_text(s.nRanges, "range", "ranges");
        std::string fields = fields_of(a, b, s);
        if (!fields.empty())
            what += "; header: " + fields;
        view += html("<section class=\"stretch\">\n<h3>{}</h3>\n<p>{}</p>\n", {where, what});
        if (nRows <= nFoldAbove) {
            view += rows(a, b, s.nFirstRow, s.nLastRow);
        } else {
            // For rows 0 to 99 the first four and the last two stay in view and rows 4 to 97 fold:
            // 94 rows, from offset 0x000040 to 97 * 16 + 15 = 0x00061F.
            uint64_t nFoldFirst = s.nFirstRow + nHeadRows;
            uint64_t nFoldLast = s.nLastRow - nTailRows;
            // Folded rows count only when they are there to unfold.
            bool fWithin = nShown + nRows <= nMaxRows;
            CHtml range =
                html("{}, {} to {}", {count_text(nFoldLast - nFoldFirst + 1, "row", "rows"),
                                      hex_offset(nFoldFirst * nRowBytes),
                                      hex_offset(nFoldLast * nRowBytes + nRowBytes - 1)});
            view += rows(a, b, s.nFirstRow, nFoldFirst - 1);
            if (fWithin)
                view += html("<details class=\"fold\"><summary>{} more</summary>\n{}</details>\n",
                             {range, rows(a, b, nFoldFirst, nFoldLast)});
            else
                view += html("<p class=\"fold\">{} not shown: download both images to compare "
                             "them whole.</p>\n",
                             {range});
            view += rows(a, b, nFoldLast + 1, s.nLastRow);
            // A middle that was left out costs nothing on the page. A first stretch of 5000 rows
            // therefore counts as 6, and the stretches after it can still be shown.
            if (!fWithin)
                nRows = nHeadRows + nTailRows;
        }
        nShown += nRows;
        view += html("</section>\n");
    }
    // Adds up what the loop did not reach, so the reader learns how much of the difference is
    // absent from the page.
    if (nStretch < all.size()) {
        uint64_t nBytes = 0;
        for (size_t i = nStretch; i < all.size(); ++i)
            nBytes += all[i].nBytes;
        view += html("<p class=\"fold\">{} more, {} in all, not shown: download both images to "
                     "compare them whole.</p>\n",
                     {count_text(all.size() - nStretch, "stretch", "stretches"),
                      count_text(nBytes, "byte differs", "bytes differ")});
    }
    return view;
}
