/* The frame-drop detector of the video outputs: decides, picture by
 * picture, whether the player has fallen behind on fast content and should
 * ask the wrapping demuxer to drop non-reference pictures.
 *
 * Engine-free: the display feeds it, for every picture it shows,
 *   - the picture's date (system time of display, µs; 0: undated),
 *   - the playback rate at that moment (1.0 normal; 0: unknown),
 *   - the stream's frame rate as num / base,
 *   - the current time (µs, same clock as the dates),
 *   - the demuxer's count of seeks and pause changes so far,
 * and mirrors the answer into the output's "drop-demux-frame".
 *
 * The displays see only the pictures that reach them, not the ones the
 * output dropped as late (the engine keeps those counts to itself and hands
 * them to the input every 250 ms, slower than the 200 ms window below).
 * So the late drops are counted from the dates: a gap between two shown
 * pictures of more than one picture interval (1/frame rate at the current
 * rate) counts the pictures missing in it. Jumps of the timeline are no
 * drops: dates that go back (a new timeline after a flush), the first gap
 * after the timeline counter changed (the demuxer counts its seeks and
 * pause changes, demux_drop.h), and a gap over kDiscontinuity.
 *
 * A date equal to the last one is the same picture shown again: the output
 * does so every 80 ms or so when it has nothing new, also when every new
 * picture comes too late and is dropped. When that lasts over kLateLimit
 * (and the timeline has not changed), the pictures due since count as
 * dropped, each once, and the rule runs as for the last of them (its date,
 * the count); the gap before the next new picture counts only the rest.
 *
 * The rule, for every new picture, with D its date, R the rate and F the
 * frame rate as an integer (num / base, 0 when base is 0):
 *   1. D = 0: off.
 *   2. F < 60 and R < 1.5: off (slow content).
 *   3. R differs from the last rate seen: remember R, clear the count, the
 *      window begins at D; off.
 *   4. already on: stays on.
 *   5. D - window start > 200 ms: a new window begins at D; if the count
 *      exceeds R x F / 6, on (logged with the count);
 *   6. otherwise: if the picture is over 200 ms late (now - D) and at least
 *      two pictures were dropped, on (logged without the count); else off.
 * Once on, only steps 1 to 3 turn it off. The count is cumulative: only a
 * change of rate clears it.
 *
 * One detector per video output, used on its thread only. */
#ifndef VUR_DROP_FEEDBACK_DROP_DETECTOR_H
#define VUR_DROP_FEEDBACK_DROP_DETECTOR_H

#include <cstdint>

namespace vur_drop {

/* What the output does with its "drop-demux-frame" after a picture. */
enum class Switch {
    None,     /* nothing to write */
    TurnOn,   /* write true */
    TurnOff,  /* write false */
};

/* Which line the output logs when a picture switches dropping on. */
enum class Reason {
    None,
    Count,    /* "drop demux frame, frame rate: %d, rate: %f, droped: %d" */
    Lateness, /* "drop demux frame, frame rate: %d, rate: %f" */
};

struct Decision {
    Switch action = Switch::None;
    Reason reason = Reason::None;
    int frame_rate = 0;   /* F */
    float rate = 0.f;     /* R */
    int dropped = 0;      /* the count, for Reason::Count */
};

struct Picture {
    int64_t date = 0;
    float rate = 0.f;
    unsigned frame_rate = 0;
    unsigned frame_rate_base = 0;
    int64_t now = 0;
    unsigned timeline = 0; /* seeks and pause changes so far */
};

class Detector {
public:
    static constexpr int64_t kWindow = 200000;        /* µs of picture dates */
    static constexpr int64_t kLateLimit = 200000;     /* µs, step 6 */
    static constexpr int64_t kDiscontinuity = 10000000; /* µs between two shown pictures */

    /* A picture reached the display. */
    Decision picture(const Picture &p);

    /* The output (re)opened: dropping is off for it, the gap count starts
     * again. The count and the rate are kept, as is the variable. */
    void reinit();

    bool on() const { return on_; }
    int late_count() const { return late_count_; }

private:
    bool timeline_changed(const Picture &p);
    int missing_before(const Picture &p);
    Decision shown_again(const Picture &p);
    Decision rule(int64_t date, float rate, unsigned frame_rate, int64_t now);
    Decision switch_on(Reason why, unsigned f, float r);
    Decision switch_off();

    float drop_rate_ = 0.f;
    int late_count_ = 0;
    int64_t window_start_ = 0;
    bool on_ = false;
    int64_t shown_date_ = 0;    /* date of the last new picture; 0: none yet */
    int64_t counted_until_ = 0; /* drops are counted up to this date */
    unsigned timeline_ = 0;
    bool jump_pending_ = false; /* the timeline changed, its gap not seen yet */
};

} // namespace vur_drop

#endif
