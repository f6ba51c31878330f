#include "cli/terminal_display.h"

#include <chrono>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/monotonic_clock.h"

namespace {

const auto nRedrawInterval = std::chrono::milliseconds(250);

// Columns the line may take: one less than the terminal's, so that the
// cursor never wraps.
size_t line_columns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
}

} // namespace

CTerminalDisplay::CTerminalDisplay() : m_fShow(isatty(STDERR_FILENO) == 1) {}

CTerminalDisplay::~CTerminalDisplay()
{
    if (m_redraw.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fStop = true;
        }
        m_wake.notify_all();
        m_redraw.join();
    }
    clear();
}

std::string transfer_text(const char* sLabel, const TProgress& progress, double nElapsed)
{
    char text[160];
    int n = 0;
    if (progress.nSize > 0)
        n = std::snprintf(text, sizeof text, "%s %u / %u bytes %3u%%", sLabel, progress.nOffset,
                          progress.nSize,
                          static_cast<unsigned>(100.0 * progress.nOffset / progress.nSize));
    else
        n = std::snprintf(text, sizeof text, "%s %u bytes", sLabel, progress.nOffset);
    if (nElapsed >= 0.2 && n > 0 && static_cast<size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %.1f KiB/s",
                      progress.nOffset / nElapsed / 1024);
    return text;
}

void CTerminalDisplay::draw(const std::string& text)
{
    std::string line = "\r\033[K" + text.substr(0, line_columns());
    write_all(STDERR_FILENO, line.data(), line.size());
    m_fShown = true;
}

void CTerminalDisplay::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nTransferStart = 0;
    if (!m_fShown)
        return;
    write_all(STDERR_FILENO, "\r\033[K", 4);
    m_fShown = false;
}

void CTerminalDisplay::say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = (m_fShown ? "\r\033[K" : "") + line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
    m_fShown = false;
}

void CTerminalDisplay::show_transfer(const char* sLabel, const TProgress& progress)
{
    if (!m_fShow)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nTransferStart == 0)
        m_nTransferStart = monotonic_seconds();
    draw(transfer_text(sLabel, progress, monotonic_seconds() - m_nTransferStart));
}

TBackupHooks CTerminalDisplay::follow_backup(size_t nTotal)
{
    TBackupHooks hooks;
    if (!m_fShow)
        return hooks;
    m_nTotal = nTotal;
    hooks.onModuleProgress = [this](const std::string& name, int nModule,
                                    const TProgress& progress) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running[name] = {nModule, progress};
    };
    hooks.onExchangeDone = [this](const TExchangeReport& report) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.erase(report.sName);
        ++m_nDone;
    };
    m_redraw = std::thread([this] { redraw_backup(); });
    return hooks;
}

std::string CTerminalDisplay::backup_line() const
{
    std::string line =
        "backup: " + std::to_string(m_nDone) + "/" + std::to_string(m_nTotal) + " exchanges done";
    for (const auto& item : m_running) {
        char part[128];
        if (item.second.first < 0)
            std::snprintf(part, sizeof part, " | %s listing", item.first.c_str());
        else
            std::snprintf(part, sizeof part, " | %s module %02d %u/%u", item.first.c_str(),
                          item.second.first, item.second.second.nOffset, item.second.second.nSize);
        line += part;
    }
    return line;
}

void CTerminalDisplay::redraw_backup()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_fStop) {
        draw(backup_line());
        m_wake.wait_for(lock, nRedrawInterval);
    }
}
