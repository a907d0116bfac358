// The frame-drop detector (see drop_detector.h).
#include "drop_detector.h"

#include <cmath>

namespace vur_drop {

// Counts the pictures skipped between last_date_ and p from the date gap, so picture() must call
// it before it moves last_date_. At 60/1 and rate 1 an interval is about 16666.67 µs: a gap of
// 50000 rounds to 3 intervals and returns 2.
int Detector::missing_before(const Picture &p)
{
    if (p.timeline != timeline_) {
        timeline_ = p.timeline;
        jump_pending_ = true;
    }
    if (last_date_ == 0 || p.date <= last_date_) {
        jump_pending_ = false;
        return 0;
    }
    if (p.frame_rate == 0 || p.frame_rate_base == 0)
        return 0;
    const int64_t gap = p.date - last_date_;
    if (gap > kDiscontinuity)
        return 0;
    const double rate = p.rate > 0.f ? p.rate : 1.0;
    const double interval = 1e6 * p.frame_rate_base / p.frame_rate / rate;
    /* Dates are whole µs: round to whole intervals. */
    const long shown_intervals = std::lround(static_cast<double>(gap) / interval);
    if (shown_intervals <= 1)
        return 0;
    // The first gap wider than one interval after a timeline change is forgiven, as the jump
    // itself may have made it.
    if (jump_pending_) {
        jump_pending_ = false;
        return 0;
    }
    return static_cast<int>(shown_intervals - 1);
}

Decision Detector::switch_on(Reason why, unsigned f, float r)
{
    Decision d;
    if (!on_) {
        on_ = true;
        d.action = Switch::TurnOn;
    }
    d.reason = why;
    d.frame_rate = static_cast<int>(f);
    d.rate = r;
    d.dropped = late_count_;
    return d;
}

Decision Detector::switch_off()
{
    Decision d;
    if (on_) {
        on_ = false;
        d.action = Switch::TurnOff;
    }
    return d;
}

Decision Detector::picture(const Picture &p)
{
    const int64_t d = p.date;
    if (d == 0) {
        last_date_ = 0;
        return switch_off();
    }
    if (d == last_date_)
        return Decision{};
    late_count_ += missing_before(p);
    last_date_ = d;

    const float r = p.rate;
    // A zero base gives 0 instead of dividing by zero, so below rate 1.5 the switch goes off.
    const unsigned f = p.frame_rate_base != 0 ? p.frame_rate / p.frame_rate_base : 0;
    if (f < 60 && r < 1.5f)
        return switch_off();
    if (r != drop_rate_) {
        drop_rate_ = r;
        late_count_ = 0;
        window_start_ = d;
        return switch_off();
    }
    // Once on, the switch stays on until a zero date, a low rate, a rate change or reinit().
    if (on_)
        return Decision{};
    if (d - window_start_ > kWindow) {
        window_start_ = d;
        // At 60 pictures per second and rate 1 the limit is 10, so the eleventh missing picture
        // passes it.
        const float limit = r * 0.16666667f * static_cast<float>(f);
        if (static_cast<float>(late_count_) > limit)
            return switch_on(Reason::Count, f, r);
    }
    if (p.now - d > kLateLimit && late_count_ >= 2)
        return switch_on(Reason::Lateness, f, r);
    return switch_off();
}

void Detector::reinit()
{
    on_ = false;
    last_date_ = 0;
    jump_pending_ = false;
}

} // namespace vur_drop
