/*
 * Draws progress in place on standard error. A transfer report is drawn at once by the thread that
 * brings it; a wait or a backup is stored as state, which a redraw thread paints until the display
 * is destroyed. The lines are composed by functions that touch no terminal, then draw() and
 * erase() add the cursor movements. These rely on m_nShown, the number of lines on the screen, and
 * on the cursor resting on the last of them. One mutex guards that count, the activity and the
 * view that the backup hooks update.
 */
#include "cli/terminal_display.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/monotonic_clock.h"
#include "base/tarvex_contract.h"

namespace {

// Also about the longest time a hook's change stays unseen, since the hooks don't wake the redraw
// thread.
const auto nRedrawInterval = std::chrono::milliseconds(250);
// Exchanges shown one a line at most, whatever the terminal's height.
const size_t nMostRows = 12;

// Columns a line may take: one less than the terminal's, so that the cursor
// never wraps (a wrapped line would leave a line behind when it is erased).
size_t line_columns()
{
    // A terminal may report 0 columns, and the call may fail. Both give 79, one less than the
    // usual 80.
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
}

size_t terminal_rows()
{
    // At least 3 rows, or 24 when the height is unknown. The redraw loop takes one off, which
    // leaves backup_lines the 2 lines it needs for its headline and an "and N more".
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 2 ? size.ws_row : 24;
}

std::string cut(const std::string& line, size_t nColumns)
{
    return line.size() > nColumns ? line.substr(0, nColumns) : line;
}

// The exchange's share done, 0..1: its listing as one part, each module as
// one more, the module being read by its bytes.
double exchange_fraction(const TBackupView::TExchange& e)
{
    if (!e.fListed)
        return 0;
    // With 4 modules there are 5 parts. While the third module is half read, the listing, two
    // whole modules and the half give (1 + 2 + 0.5) / 5 = 0.7.
    double nParts = 1 + static_cast<double>(e.modules.size());
    auto at = std::find(e.modules.begin(), e.modules.end(), e.nModule);
    // No module has been reported yet, so only the listing counts. With no module to read there is
    // one part, and the exchange stands at 1.
    if (at == e.modules.end())
        return 1 / nParts;
    // An unknown size, 0, counts as nothing read and avoids a division by zero. The cap keeps an
    // offset beyond the size from running into the next module's part.
    double nModule = e.progress.nSize > 0
                         ? std::min(1.0, static_cast<double>(e.progress.nOffset) / e.progress.nSize)
                         : 0;
    return (1 + static_cast<double>(at - e.modules.begin()) + nModule) / nParts;
}

std::string percent(double nFraction)
{
    // Rounded down, so that 0.999 shows as 99% and 100% appears only when all is done.
    return std::to_string(static_cast<int>(std::floor(nFraction * 100))) + "%";
}

} // namespace

std::string time_left_text(double nSeconds)
{
    // Seconds go up to the next multiple of 5 (41 gives 45), minutes to the nearest. For hours the
    // half minute is added before both divisions, so the carry reaches both figures: 7199 s gives
    // 2 h 00, not 1 h 00.
    long n = std::lround(std::max(nSeconds, 0.0));
    char text[48];
    if (n < 10)
        std::snprintf(text, sizeof text, "a few seconds left");
    else if (n < 60)
        std::snprintf(text, sizeof text, "about %lds left", (n + 4) / 5 * 5);
    else if (n < 3600)
        std::snprintf(text, sizeof text, "about %ld min left", (n + 30) / 60);
    else
        std::snprintf(text, sizeof text, "about %ld h %02ld min left", (n + 30) / 3600,
                      (n + 30) / 60 % 60);
    return text;
}

std::string transfer_text(const char* sLabel, const TProgress& progress, double nElapsed)
{
    char text[192];
    int n = 0;
    // A size of 0 means unknown: no percentage then, and no division by it.
    if (progress.nSize > 0)
        n = std::snprintf(text, sizeof text, "%s %u / %u bytes %3u%%", sLabel, progress.nOffset,
                          progress.nSize,
                          static_cast<unsigned>(100.0 * progress.nOffset / progress.nSize));
    else
        n = std::snprintf(text, sizeof text, "%s %u bytes", sLabel, progress.nOffset);
    std::string line = n > 0 ? text : sLabel;
    if (nElapsed >= 0.2) {
        double nRate = progress.nOffset / nElapsed;
        std::snprintf(text, sizeof text, " %.1f KiB/s", nRate / 1024);
        line += text;
        // The offset must be below the size, or the unsigned difference would wrap to a huge time.
        // For example, 1200 of 38000 bytes after 2 s is 600 bytes a second, and the other 36800
        // take about 61 s: "about 1 min left".
        if (nElapsed >= 1 && nRate > 0 && progress.nSize > progress.nOffset)
            line += ", " + time_left_text((progress.nSize - progress.nOffset) / nRate);
    }
    return line;
}

double backup_fraction(const TBackupView& view)
{
    // A backup of nothing counts as finished, which also avoids dividing by zero.
    if (view.nTotal == 0)
        return 1;
    // With 3 of 10 exchanges done and two running at 0.7 and 0.5, the result is 4.2 / 10 = 0.42.
    double nDone = static_cast<double>(view.nDone);
    for (const TBackupView::TExchange& e : view.running)
        nDone += exchange_fraction(e);
    return std::min(1.0, nDone / static_cast<double>(view.nTotal));
}

std::vector<std::string> backup_lines(const TBackupView& view, double nNow, size_t nRows)
{
    std::vector<std::string> lines;
    double nFraction = backup_fraction(view);
    // The time left assumes that the rest goes at the average pace so far: 60 s for a quarter of
    // the work leaves 60 * 0.75 / 0.25 = 180 s, "about 3 min left".
    double nElapsed = nNow - view.nStarted;
    std::string head = "backup: " + std::to_string(view.nDone) + " of " +
                       std::to_string(view.nTotal) + " exchanges done";
    if (view.nFailed > 0)
        head += ", " + std::to_string(view.nFailed) + " failed";
    head += "; " + percent(nFraction);
    // A rate means something once an exchange has gone through its listing
    // and some of the work is done.
    if (view.nDone > 0 && nFraction >= 0.05 && nElapsed >= 5 && nFraction < 1)
        head += ", " + time_left_text(nElapsed * (1 - nFraction) / nFraction);
    lines.push_back(head);
    size_t nWidth = 0;
    for (const TBackupView::TExchange& e : view.running)
        nWidth = std::max(nWidth, e.sName.size());
    // The extra one is for the headline. `nRows` must be at least 2: with less, the test for the
    // last free line below never matches and no line is folded away.
    size_t nRoom = std::min(nRows, nMostRows + 1);
    for (size_t i = 0; i < view.running.size(); ++i) {
        // One line is free and more than one exchange is left, so the line sums them up. With 20
        // running and 13 lines, 11 are shown and then "and 9 more". A single one left takes the
        // line itself, as a summary would be no shorter.
        if (lines.size() + 1 == nRoom && i + 1 < view.running.size()) {
            lines.push_back("  and " + std::to_string(view.running.size() - i) + " more");
            break;
        }
        const TBackupView::TExchange& e = view.running[i];
        std::string line = "  " + e.sName + std::string(nWidth - e.sName.size() + 2, ' ');
        auto at = std::find(e.modules.begin(), e.modules.end(), e.nModule);
        // Set by the first progress report with a negative module number. Until then the exchange
        // waits for its turn.
        if (e.nListingSince < 0) {
            line += "waiting";
        } else if (!e.fListed) {
            char text[96];
            std::snprintf(text, sizeof text, "listing, %.0fs: it ends %.0f s after the last reply",
                          std::floor(nNow - e.nListingSince), Listing_QuietSeconds);
            line += text;
        } else if (at == e.modules.end()) {
            line += e.modules.empty() ? "no module to read" : "listed";
        } else {
            char text[128];
            std::snprintf(text, sizeof text, "module %d of %zu (%02d)",
                          static_cast<int>(at - e.modules.begin()) + 1, e.modules.size(),
                          e.nModule);
            line += text;
            if (e.progress.nSize > 0) {
                std::snprintf(text, sizeof text, "  %3u%% of %u bytes",
                              static_cast<unsigned>(100.0 * e.progress.nOffset / e.progress.nSize),
                              e.progress.nSize);
                line += text;
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// Asked once for the display's whole life. When false, no thread is started and nothing is ever
// drawn, so erase() has nothing to remove and say() writes plain lines.
CTerminalDisplay::CTerminalDisplay() : m_fShow(isatty(STDERR_FILENO) == 1) {}

CTerminalDisplay::~CTerminalDisplay()
{
    if (m_redraw.joinable()) {
        {
            // The flag is set under the lock so that the redraw thread can't miss it between
            // testing it and starting to wait. The lock is released before join(), because the
            // thread needs it to leave its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fStop = true;
        }
        m_wake.notify_all();
        m_redraw.join();
    }
    // Only after the join, or the thread could draw once more over the cleared lines.
    clear();
}

// Call with m_mutex held. The cursor starts on the last line shown and ends at the start of the
// first, so the next output takes the place of the old.
void CTerminalDisplay::erase()
{
    if (m_nShown == 0)
        return;
    // Line by line, from the last up to the first: an erase of the whole
    // screen below would put the screen into some terminals' scrollback.
    std::string text = "\r\033[K";
    for (size_t i = 1; i < m_nShown; ++i)
        text += "\033[1A\033[K";
    write_all(STDERR_FILENO, text.data(), text.size());
    m_nShown = 0;
}

// Call with m_mutex held. The new lines are written over the old ones, each cleared first, and the
// whole drawing is built as one text and handed over in one call.
void CTerminalDisplay::draw(const std::vector<std::string>& lines)
{
    size_t nColumns = line_columns();
    std::string text = "\r";
    // Up from the last line to the first. With one line shown there is no move to make, and a
    // count of 0 would not do, since terminals take it as 1.
    if (m_nShown > 1)
        text += "\033[" + std::to_string(m_nShown - 1) + "A";
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i > 0 ? "\n" : "") + std::string("\r\033[K") + cut(lines[i], nColumns);
    // Lines left from a taller drawing go; the cursor ends on the last
    // line drawn.
    if (lines.size() < m_nShown) {
        // With 5 lines shown before and 3 now, two steps down blank the fourth and fifth, and the
        // cursor then goes up 2 to the third.
        for (size_t i = lines.size(); i < m_nShown; ++i)
            text += "\n\r\033[K";
        text += "\033[" + std::to_string(m_nShown - lines.size()) + "A";
    }
    write_all(STDERR_FILENO, text.data(), text.size());
    m_nShown = lines.size();
}

void CTerminalDisplay::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // 0 marks that no transfer is under way, and the emptied activity keeps the redraw thread from
    // painting the old wait again.
    m_nTransferStart = 0;
    m_sActivity.clear();
    erase();
}

void CTerminalDisplay::say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removed first, so that the line lands where the progress stood. The count of shown lines is
    // then 0, and the next drawing starts below the new line without moving up.
    erase();
    std::string text = line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
}

void CTerminalDisplay::show_transfer(const char* sLabel, const TProgress& progress)
{
    if (!m_fShow)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ends a wait still on display; otherwise the redraw thread would paint it over the transfer's
    // line.
    m_sActivity.clear();
    // The start stays until clear(), so a second transfer shown without it would have its rate
    // counted from the first one's start.
    if (m_nTransferStart == 0)
        m_nTransferStart = monotonic_seconds();
    draw({transfer_text(sLabel, progress, monotonic_seconds() - m_nTransferStart)});
}

void CTerminalDisplay::show_activity(const std::string& sLabel, const std::string& sNote)
{
    if (!m_fShow)
        return;
    {
        // The label, note and start change together, so the redraw thread never pairs a new label
        // with an old time. An empty label shows nothing, as it stands for no activity.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sActivity = sLabel;
        m_sActivityNote = sNote;
        m_nActivityStart = monotonic_seconds();
    }
    start_redraw();
}

void CTerminalDisplay::show_listing(const std::string& sTarget)
{
    char note[64];
    std::snprintf(note, sizeof note, "(a listing ends %.0f s after the last reply)",
                  Listing_QuietSeconds);
    show_activity("listing " + sTarget, note);
}

TBackupHooks CTerminalDisplay::follow_backup(size_t nTotal)
{
    TBackupHooks hooks;
    if (!m_fShow)
        return hooks;
    m_fBackup = true;
    m_view.nTotal = nTotal;
    m_view.nStarted = monotonic_seconds();
    // Finds the exchange or adds it, so no hook depends on another having come first. Call it with
    // m_mutex held, and drop the reference before the lock is released: adding or removing an
    // exchange can move the others. The hooks keep `this`, so the display has to outlive them.
    auto running = [this](const std::string& name) -> TBackupView::TExchange& {
        for (TBackupView::TExchange& e : m_view.running)
            if (e.sName == name)
                return e;
        m_view.running.emplace_back();
        m_view.running.back().sName = name;
        m_view.running.back().nStarted = monotonic_seconds();
        return m_view.running.back();
    };
    hooks.onExchangeStart = [this, running](const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        running(name);
    };
    hooks.onListed = [this, running](const TInventoryEntry& entry,
                                     const std::vector<TModuleEntry>& listed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TBackupView::TExchange& e = running(entry.sName);
        e.fListed = true;
        // Only the modules that will be read count towards the fraction. An inventory entry
        // without modules takes every one listed; an entry with 2 and 5 takes just those from a
        // listing of 1, 2, 5, 7. The binary search needs the entry's modules in ascending order.
        for (const TModuleEntry& m : listed)
            if (entry.modules.empty() ||
                std::binary_search(entry.modules.begin(), entry.modules.end(), m.nModule))
                e.modules.push_back(m.nModule);
    };
    hooks.onModuleProgress = [this, running](const std::string& name, int nModule,
                                             const TProgress& progress) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TBackupView::TExchange& e = running(name);
        // A negative module number reports the start of the listing, not bytes read.
        if (nModule < 0) {
            e.nListingSince = monotonic_seconds();
        } else {
            e.nModule = nModule;
            e.progress = progress;
        }
    };
    hooks.onExchangeDone = [this](const TExchangeReport& report) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& list = m_view.running;
        // Taken off the running list and counted as done under one lock, so no drawing counts the
        // exchange twice or leaves it out.
        list.erase(std::remove_if(
                       list.begin(), list.end(),
                       [&](const TBackupView::TExchange& e) { return e.sName == report.sName; }),
                   list.end());
        ++m_view.nDone;
        // A skipped exchange counts as done but not as failed.
        if (!report.whole() && !report.skipped())
            ++m_view.nFailed;
    };
    start_redraw();
    return hooks;
}

void CTerminalDisplay::start_redraw()
{
    // One thread serves the display for its whole life. m_redraw is tested and set without the
    // lock, so show_activity() and follow_backup() belong on a single thread.
    if (!m_redraw.joinable())
        m_redraw = std::thread([this] { redraw_loop(); });
}

void CTerminalDisplay::redraw_loop()
{
    static const char sTurn[] = "-\\|/";
    unsigned nTurn = 0;
    // Held through each drawing and released only while waiting, which is when the hooks and the
    // other methods get their turn.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_fStop) {
        double nNow = monotonic_seconds();
        // A followed backup goes before an activity. With neither, the turn draws nothing, and a
        // transfer's line stays as it is.
        if (m_fBackup) {
            draw(backup_lines(m_view, nNow, terminal_rows() - 1));
        } else if (!m_sActivity.empty()) {
            char text[64];
            // Whole seconds only, so 3.9 s shows as 3. The mark moves on at each turn, about once
            // round a second.
            std::snprintf(text, sizeof text, " %c %.0fs", sTurn[nTurn++ % 4],
                          std::floor(nNow - m_nActivityStart));
            draw({m_sActivity + text + (m_sActivityNote.empty() ? "" : " " + m_sActivityNote)});
        }
        // An early wake-up does no harm: it only brings the next drawing forward, and the loop
        // tests m_fStop again first.
        m_wake.wait_for(lock, nRedrawInterval);
    }
}
