// The progress meter tarvexctl shows on standard error while tarvex
// transfers an image: only when standard error is a terminal, one line
// overwritten in place and cleared at the end.
#pragma once

#include "exchange/lines.h"

class CMeter
{
  public:
    CMeter();
    ~CMeter() { clear(); }
    CMeter(const CMeter&) = delete;
    CMeter& operator=(const CMeter&) = delete;

    // Shows one progress line; `sLabel` names what is transferred.
    void show(const char* sLabel, const TProgress& progress);
    // Removes the meter line, if one is shown.
    void clear();

  private:
    bool m_fTerminal;
    bool m_fShown = false;
    double m_nStart = 0;
};
