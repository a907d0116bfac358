// The wall clock and local calendar dates. Tests replace the clock to get
// fixed dates in file names and log lines.
#pragma once

#include <chrono>

#include "platform/export.h"

namespace platform {

using WallClock = std::chrono::system_clock;
using WallClockFn = WallClock::time_point (*)();

// Replaces the wall clock for the whole process; null restores the system's.
PLATFORM_API void set_wall_clock(WallClockFn fn);
PLATFORM_API WallClock::time_point wall_now();

// A date in the local time zone; month 1-12, day 1-31.
struct LocalDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const LocalDate&) const = default;
};

PLATFORM_API LocalDate to_local_date(WallClock::time_point t);
// The instant of a local date (daylight saving time decided by the zone).
PLATFORM_API WallClock::time_point from_local_date(const LocalDate& d);
// The current local date of the (replaceable) wall clock.
PLATFORM_API LocalDate local_date();

}  // namespace platform
