// The frame-drop detector (see drop_detector.h).
#include "drop_detector.h"

#include <cmath>

namespace vur_drop {

namespace {

/* One picture interval at the rate, in µs; 0 when the frame rate is unknown. */
double interval_of(const Picture &p)
{
    if (p.frame_rate == 0 || p.frame_rate_base == 0)
        return 0;
    const double rate = p.rate > 0.f ? p.rate : 1.0;
    return 1e6 * p.frame_rate_base / p.frame_rate / rate;
}

} // namespace

bool Detector::timeline_changed(const Picture &p)
{
    if (p.timeline == timeline_)
        return false;
    timeline_ = p.timeline;
    jump_pending_ = true;
    return true;
}

int Detector::missing_before(const Picture &p)
{
    timeline_changed(p);
    if (shown_date_ == 0 || p.date <= shown_date_) {
        jump_pending_ = false;
        return 0;
    }
    const double interval = interval_of(p);
    if (interval <= 0 || p.date <= counted_until_)
        return 0;
    const int64_t gap = p.date - counted_until_;
    if (p.date - shown_date_ > kDiscontinuity)
        return 0;
    /* Dates are whole µs: round to whole intervals. */
    const long intervals = std::lround(static_cast<double>(gap) / interval);
    if (intervals <= 1)
        return 0;
    if (jump_pending_) {
        jump_pending_ = false;
        return 0;
    }
    return static_cast<int>(intervals - 1);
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

Decision Detector::rule(int64_t d, float r, unsigned f, int64_t now)
{
    if (f < 60 && r < 1.5f)
        return switch_off();
    if (r != drop_rate_) {
        drop_rate_ = r;
        late_count_ = 0;
        window_start_ = d;
        return switch_off();
    }
    if (on_)
        return Decision{};
    if (d - window_start_ > kWindow) {
        window_start_ = d;
        const float limit = r * 0.16666667f * static_cast<float>(f);
        if (static_cast<float>(late_count_) > limit)
            return switch_on(Reason::Count, f, r);
    }
    if (now - d > kLateLimit && late_count_ >= 2)
        return switch_on(Reason::Lateness, f, r);
    return switch_off();
}

Decision Detector::shown_again(const Picture &p)
{
    /* Nothing new for a while: the pictures due since are being dropped
     * as late (or not decoded in time); they count as the output's drops,
     * each once, as if it had taken them from its queue. Not after a seek
     * or a pause change: the output is then waiting, not behind. */
    if (timeline_changed(p) || jump_pending_ || on_ || p.now - shown_date_ <= kLateLimit)
        return Decision{};
    const double interval = interval_of(p);
    if (interval <= 0)
        return Decision{};
    const auto due = static_cast<long>(static_cast<double>(p.now - counted_until_) / interval);
    if (due < 1)
        return Decision{};
    counted_until_ += static_cast<int64_t>(std::llround(due * interval));
    late_count_ += static_cast<int>(due);
    const unsigned f = p.frame_rate / p.frame_rate_base;
    return rule(counted_until_, p.rate, f, p.now);
}

Decision Detector::picture(const Picture &p)
{
    const int64_t d = p.date;
    if (d == 0) {
        shown_date_ = counted_until_ = 0;
        return switch_off();
    }
    if (d == shown_date_)
        return shown_again(p);
    late_count_ += missing_before(p);
    shown_date_ = d;
    if (d > counted_until_ || d < counted_until_ - kDiscontinuity)
        counted_until_ = d;
    const unsigned f = p.frame_rate_base != 0 ? p.frame_rate / p.frame_rate_base : 0;
    return rule(d, p.rate, f, p.now);
}

void Detector::reinit()
{
    on_ = false;
    shown_date_ = counted_until_ = 0;
    jump_pending_ = false;
}

} // namespace vur_drop
