// The one clock and the one deliberate sleep of the system, with the test-only knobs.
// The knobs are honoured only under a test root (QLM_ROOT):
//   QLM_FIXED_TIME=<epoch seconds>  the clock reads this instant
//   QLM_TIME_OFFSET=<seconds>       the clock runs on, this many seconds (maybe negative) ahead of
//                                   the real time; QLM_FIXED_TIME wins when both are set
//   QLM_TIME_OFFSET_FILE=<path>     as QLM_TIME_OFFSET, the offset read from the file at every
//                                   reading of the clock, so a test can step a running clock;
//                                   wins over QLM_TIME_OFFSET while the file reads as a number
//   QLM_SLEEP_SCALE=<factor>        deliberate pauses (retry pauses) are multiplied by it; the
//                                   scheduler daemon's sleeps until a clock time are not, its
//                                   minute between looks at the clock is
//   QLM_TOOL_TIMEOUT=<seconds>      replaces the tools' time-out
#pragma once

#include <ctime>

namespace qlm {

// Seconds since 1970: the real time, or under a test root the fixed instant or the shifted time.
time_t Now();
// Sleeps a deliberate pause of the given seconds (scaled under a test root); returns early on a signal.
void Sleep_Seconds(double seconds);
// The factor of deliberate pauses: QLM_SLEEP_SCALE under a test root, else 1.
double Pause_Scale();
// The time-out in seconds for a tool run whose normal time-out is `normal`.
int Tool_Timeout_Sec(int normal);

}  // namespace qlm
