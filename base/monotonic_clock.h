// Time on a clock that only moves forward, for time limits and pauses that
// a change of the wall clock must not stretch or cut short.
#pragma once

// Seconds on a clock that only moves forward.
double monotonic_seconds();
