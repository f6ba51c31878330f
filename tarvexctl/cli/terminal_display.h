// The one progress display of tarvexctl, on standard error, shown only when
// standard error is a terminal (in a pipe or a journal nothing of it
// appears), redrawn in place, cut to the terminal's width and cleared when
// the display goes. A transfer redraws it at each progress report; a wait
// with nothing to count (a listing's quiet period) and a backup, whose
// exchanges report from several threads at once, have it redrawn four
// times a second.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/lines.h"
#include "fleet/backup.h"

// The text of one transfer's progress `nElapsed` seconds after its first
// report: "LABEL 1200 / 38000 bytes   3% 12.5 KiB/s, about 3s left",
// without the size when it is unknown, without the rate for the first fifth
// of a second and without the time left for the first second, when they
// would mean nothing.
std::string transfer_text(const char* sLabel, const TProgress& progress, double nElapsed);

// "about 40s left", "about 3 min left", "about 2 h 10 min left": a time
// left, rounded as far as an estimate deserves.
std::string time_left_text(double nSeconds);

// What a backup in progress looks like at one moment, and the lines that
// show it (a pure function of it, for tests).
struct TBackupView {
    struct TExchange {
        std::string sName;
        double nStarted = 0;       // monotonic seconds
        double nListingSince = -1; // the listing's start; below 0: not begun
        bool fListed = false;
        std::vector<int> modules; // to be read, in the listing's order
        int nModule = -1;         // being read; -1: none yet
        TProgress progress;
    };
    size_t nTotal = 0;
    size_t nDone = 0;
    size_t nFailed = 0; // of those done
    double nStarted = 0;
    std::vector<TExchange> running; // in the order they began
};

// The fraction 0..1 of the backup done: the exchanges done, and of each one
// running its listing and its modules read, by their bytes.
double backup_fraction(const TBackupView& view);

// The display's lines at monotonic time `nNow`: the overall figure ("backup:
// 3 of 10 exchanges done, 1 failed; 42%, about 25s left"), then one line
// per running exchange ("  north-1  module 2 of 5 (05)  38% of 38000 bytes"
// or "  south-1  listing, 3s: it ends 5 s after the last reply"), at most
// `nRows` lines in all.
std::vector<std::string> backup_lines(const TBackupView& view, double nNow, size_t nRows);

class CTerminalDisplay
{
  public:
    CTerminalDisplay();
    ~CTerminalDisplay();
    CTerminalDisplay(const CTerminalDisplay&) = delete;
    CTerminalDisplay& operator=(const CTerminalDisplay&) = delete;

    // One transfer's progress, "LABEL 1200 / 38000 bytes   3% 12.5 KiB/s",
    // the rate counted from its first report.
    void show_transfer(const char* sLabel, const TProgress& progress);

    // A wait with nothing to count, "LABEL - 3s NOTE", the mark turning,
    // until clear() or the next transfer.
    void show_activity(const std::string& sLabel, const std::string& sNote = "");

    // The same for the listing of `sTarget`, whose quiet period it explains.
    void show_listing(const std::string& sTarget);

    // Follows a backup of `nTotal` exchanges (backup_lines). The hooks feed
    // it (they do nothing when the display is not shown).
    TBackupHooks follow_backup(size_t nTotal);

    // Removes what is shown; the next transfer's rate counts from its own
    // first report.
    void clear();

    // Writes `line` and a newline to standard error (a terminal or not),
    // above the progress, which is drawn again at its next turn.
    void say(const std::string& line);

  private:
    void draw(const std::vector<std::string>& lines);
    void erase();
    void start_redraw();
    void redraw_loop();

    const bool m_fShow;
    std::mutex m_mutex;
    size_t m_nShown = 0; // lines on the screen
    double m_nTransferStart = 0;
    // The wait shown by show_activity; empty: none.
    std::string m_sActivity;
    std::string m_sActivityNote;
    double m_nActivityStart = 0;
    // The backup followed.
    bool m_fBackup = false;
    TBackupView m_view;
    // The thread that redraws the activity and the backup.
    std::condition_variable m_wake;
    bool m_fStop = false;
    std::thread m_redraw;
};
