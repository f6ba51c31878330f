// Collects what the code under test writes to descriptor 1 while a
// StdoutCapture is alive, through a temporary file so that no amount of
// output can block the writer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

class StdoutCapture
{
  public:
    StdoutCapture()
    {
        std::fflush(stdout);
        char sName[] = "/tmp/tarvex_unit_stdout_XXXXXX";
        m_fd = mkstemp(sName);
        if (m_fd < 0)
            ADD_FAILURE() << "mkstemp failed";
        else
            unlink(sName);
        m_saved = dup(1);
        if (m_fd >= 0 && m_saved >= 0)
            dup2(m_fd, 1);
    }

    ~StdoutCapture()
    {
        Restore();
        if (m_fd >= 0)
            close(m_fd);
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Puts descriptor 1 back and returns everything written meanwhile.
    std::string Take()
    {
        Restore();
        std::string text;
        if (m_fd < 0)
            return text;
        char buf[4096];
        off_t nOffset = 0;
        ssize_t n;
        while ((n = pread(m_fd, buf, sizeof buf, nOffset)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            nOffset += n;
        }
        return text;
    }

  private:
    void Restore()
    {
        if (m_saved >= 0) {
            dup2(m_saved, 1);
            close(m_saved);
            m_saved = -1;
        }
    }

    int m_fd = -1;
    int m_saved = -1;
};
