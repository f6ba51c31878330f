#include "cli/terminal_display.h"

#include <cstdio>
#include <unistd.h>

#include "base/descriptor.h"
#include "base/monotonic_clock.h"

CMeter::CMeter() : m_fTerminal(isatty(2) == 1) {}

void CMeter::show(const char* sLabel, const TProgress& progress)
{
    if (!m_fTerminal)
        return;
    if (m_nStart == 0)
        m_nStart = monotonic_seconds();
    double elapsed = monotonic_seconds() - m_nStart;
    double rate = elapsed > 0.2 ? progress.nOffset / elapsed / 1024 : 0;
    char line[160];
    int len;
    if (progress.nSize > 0)
        len = std::snprintf(line, sizeof line, "\r\033[K%s %u / %u bytes %3u%% %.1f KiB/s", sLabel,
                            progress.nOffset, progress.nSize,
                            static_cast<unsigned>(100.0 * progress.nOffset / progress.nSize), rate);
    else
        len = std::snprintf(line, sizeof line, "\r\033[K%s %u bytes %.1f KiB/s", sLabel,
                            progress.nOffset, rate);
    if (len > 0)
        write_all(2, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
    m_fShown = true;
}

void CMeter::clear()
{
    if (!m_fShown)
        return;
    write_all(2, "\r\033[K", 4);
    m_fShown = false;
    m_nStart = 0;
}
