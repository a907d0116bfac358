// Helpers of the subtitle, source-error and statistics tests: generated
// media, a log capture, and a player fixture.
#ifndef VUR_TESTS_PLAYBACK_SUPPORT_H
#define VUR_TESTS_PLAYBACK_SUPPORT_H

#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vurtest {

// Path of a clip of make-playback-media.sh.
inline std::string media2_path(const char *name)
{
    // A missing clip fails the test here but does not stop it: the path is returned all the same,
    // since a function with a result cannot use ASSERT.
    std::string path = std::string(VUR_PLAYBACK_MEDIA_DIR) + "/" + name;
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path << " missing: run the vur_make_playback_media fixture";
    return path;
}

// Every engine log line of an instance, formatted, with its function name.
class LogCapture {
public:
    struct Line {
        int level;
        std::string func;
        std::string text;
    };

    // The engine keeps this object's address until the destructor unsets the callback. That is why
    // copying is deleted and why the instance must outlive the capture.
    explicit LogCapture(libvlc_instance_t *inst) : inst_(inst) { libvlc_log_set(inst_, cb, this); }
    ~LogCapture() { libvlc_log_unset(inst_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Returns a copy made under the lock, as engine threads may append while the caller goes
    // through the lines.
    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Searches the copy from lines(), so logging threads are not held up meanwhile.
    std::vector<std::string> containing(const std::string &part)
    {
        std::vector<std::string> out;
        for (const Line &l : lines())
            if (l.text.find(part) != std::string::npos)
                out.push_back(l.text);
        return out;
    }
    bool any_contains(const std::string &part) { return !containing(part).empty(); }

private:
    // Formats on the logging thread before taking the lock, because the argument list is valid
    // only during the call. Text beyond 4095 characters is cut off, and a missing function name
    // becomes an empty string.
    static void cb(void *data, int level, const libvlc_log_t *ctx, const char *fmt, va_list ap)
    {
        char buf[4096];
        vsnprintf(buf, sizeof buf, fmt, ap);
        auto *self = static_cast<LogCapture *>(data);
        std::lock_guard<std::mutex> g(self->m_);
        self->lines_.push_back({level, ctx != nullptr && ctx->func != nullptr ? ctx->func : "", buf});
    }

    libvlc_instance_t *inst_;
    std::mutex m_;
    std::vector<Line> lines_;
};

// An instance (test plugins, headless outputs) with one media player.
class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { open_instance({}); }

    void open_instance(std::vector<const char *> extra)
    {
        inst = new_instance(std::move(extra));
        ASSERT_NE(inst, nullptr);
        // Installed before the player is created, so that the messages of its creation are
        // captured too.
        log = new LogCapture(inst);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
    }

    // The order matters: the player is stopped and released first, the capture still needs the
    // instance to unset its callback, and the instance goes last. Null checks cover a set-up that
    // failed partway.
    void TearDown() override
    {
        if (mp != nullptr) {
            libvlc_media_player_stop(mp);
            libvlc_media_player_release(mp);
            mp = nullptr;
        }
        delete log;
        log = nullptr;
        if (inst != nullptr)
            libvlc_release(inst);
        inst = nullptr;
    }

    // The caller owns the returned reference; play() takes it over.
    libvlc_media_t *media_at(const std::string &mrl)
    {
        libvlc_media_t *md = libvlc_media_new_location(inst, mrl.c_str());
        EXPECT_NE(md, nullptr);
        return md;
    }

    // Sets the media (released here) and starts playing it.
    void play(libvlc_media_t *md)
    {
        libvlc_media_player_set_media(mp, md);
        libvlc_media_release(md);
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
    }

    libvlc_event_manager_t *events() { return libvlc_media_player_event_manager(mp); }
    libvlc_int_t *core() { return vur_test_instance_core(inst); }

    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    LogCapture *log = nullptr;
};

} // namespace vurtest

#endif
