/*
 * Reads the wall clock through a replaceable function, or the system clock when none is set, and
 * converts times to and from local calendar fields.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {
std::atomic<WallClockFn> g_wall_clock{nullptr};
}

void set_wall_clock(WallClockFn fn) { g_wall_clock.store(fn); }

WallClock::time_point wall_now() {
    // Loaded once, so the null test and the call use the same pointer.
    const WallClockFn fn = g_wall_clock.load();
    return fn != nullptr ? fn() : WallClock::now();
}

LocalDate to_local_date(WallClock::time_point t) {
    const std::time_t secs = WallClock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

WallClock::time_point from_local_date(const LocalDate& d) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    // -1 makes mktime work out daylight saving itself; 0 would mean standard time.
    tm.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&tm));
}

LocalDate local_date() { return to_local_date(wall_now()); }

}  // namespace platform
