// The one progress display of tarvexctl: a line on standard error, shown
// only when standard error is a terminal (in a pipe or a journal nothing of
// it appears), redrawn in place, cut to the terminal's width and cleared
// when the display goes. A transfer redraws it at each progress report; a
// backup, whose exchanges report from several threads at once, has it
// redrawn four times a second.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "exchange/lines.h"
#include "fleet/backup.h"

// The text of one transfer's progress `nElapsed` seconds after its first
// report: "LABEL 1200 / 38000 bytes   3% 12.5 KiB/s", without the size when
// it is unknown, and without the rate for the first fifth of a second, when
// it would mean nothing.
std::string transfer_text(const char* sLabel, const TProgress& progress, double nElapsed);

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

    // Follows a backup of `nTotal` exchanges: "backup: 2/16 exchanges done"
    // and each running exchange's module and bytes. The hooks feed it (they
    // do nothing when the display is not shown).
    TBackupHooks follow_backup(size_t nTotal);

    // Removes the line, if one is shown; the next transfer's rate counts
    // from its own first report.
    void clear();

    // Writes `line` and a newline to standard error (a terminal or not),
    // above the progress line, which is drawn again at its next turn.
    void say(const std::string& line);

  private:
    void draw(const std::string& text);
    std::string backup_line() const;
    void redraw_backup();

    const bool m_fShow;
    std::mutex m_mutex;
    bool m_fShown = false;
    double m_nTransferStart = 0;
    // The backup followed, and the thread that redraws it.
    size_t m_nTotal = 0;
    size_t m_nDone = 0;
    std::map<std::string, std::pair<int, TProgress>> m_running; // module -1: listing
    std::condition_variable m_wake;
    bool m_fStop = false;
    std::thread m_redraw;
};
