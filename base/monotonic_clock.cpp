/*
 * Gives the monotonic clock as fractional seconds and sleeps towards a deadline on it.
 */
#include "base/monotonic_clock.h"

#include <time.h>

double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_seconds(double seconds)
{
    double nEnd = monotonic_seconds() + seconds;
    // A signal can end nanosleep early, so the remainder is measured again; 2.25 s becomes 2 s and
    // 250000000 ns.
    for (double nLeft = seconds; nLeft > 0; nLeft = nEnd - monotonic_seconds()) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(nLeft);
        ts.tv_nsec = static_cast<long>((nLeft - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}
