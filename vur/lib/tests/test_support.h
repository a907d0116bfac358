// Shared helpers of the engine tests: instances with the test plugins,
// latches, and an event recorder.
#ifndef VUR_TESTS_TEST_SUPPORT_H
#define VUR_TESTS_TEST_SUPPORT_H

#include "internal.h"

#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vurtest {

// Path of a generated clip.
std::string media_path(const char *name);

// A new instance with headless outputs, the test plugin folder, and extra
// arguments. Never NULL (the test fails instead).
libvlc_instance_t *new_instance(std::vector<const char *> extra = {});

// Waits without a deadline: a hang is caught by the test's CTest timeout.
class Latch {
public:
    explicit Latch(int count = 1) : count_(count) {}
    void count_down()
    {
        std::lock_guard<std::mutex> g(m_);
        if (count_ > 0 && --count_ == 0)
            cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return count_ == 0; });
    }
    bool done()
    {
        std::lock_guard<std::mutex> g(m_);
        return count_ == 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;
};

// Collects an instance's log lines, formatted, once attached with
// libvlc_log_set(inst, LogLines::cb, &log).
struct LogLines {
    std::mutex m;
    std::vector<std::string> lines;

    static void cb(void *data, int level, const libvlc_log_t *ctx, const char *fmt, va_list ap);
    // Whether a line is exactly `line`.
    bool has(const std::string &line);
    // The lines that contain `part`, in order.
    std::vector<std::string> containing(const std::string &part);
    size_t count(const std::string &part) { return containing(part).size(); }
    // The first line that contains `part`, or an empty string.
    std::string find(const std::string &part);
};

// One recorded event with the fields the tests look at.
struct Recorded {
    int type;
    int64_t i = 0;       // time, length, count, code, id...
    double f = 0;        // position, cache, pre-position...
    int i2 = 0;          // track type, recording flag
    bool has_text = false;
    std::string text;    // copied texts (messages, files)
    libvlc_state_t state = libvlc_NothingSpecial; // player state at delivery
    std::thread::id thread;                      // the thread that delivered it
};

// Records the events of one manager in delivery order.
class EventRecorder {
public:
    EventRecorder(libvlc_event_manager_t *em, std::vector<int> types,
                  libvlc_media_player_t *mp = nullptr);
    ~EventRecorder();
    EventRecorder(const EventRecorder &) = delete;
    EventRecorder &operator=(const EventRecorder &) = delete;

    // Blocks until an event of this type has been recorded at or after
    // index `from`; returns its index.
    size_t wait_for(int type, size_t from = 0);
    std::vector<Recorded> snapshot();
    size_t count(int type);
    std::vector<int> types();

private:
    static void on_event(const libvlc_event_t *ev, void *data);
    libvlc_event_manager_t *em_;
    std::vector<int> watched_;
    libvlc_media_player_t *mp_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Recorded> events_;
};

} // namespace vurtest

#endif
