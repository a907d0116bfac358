// Asynchronous stop and media change with a slow-closing test access: the
// close of an input ends only when the test opens its gate.
#include "test_support.h"

#include <slowclose/slowclose.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace {

using vurtest::Latch;
using vurtest::media_path;
using vurtest::new_instance;

// Records the access's steps and holds every close until its gate opens.
class SlowClose {
public:
    // The hooks carry this object's own address as the opaque pointer, so the object has to stay
    // in place and outlive whatever may still report through them.
    SlowClose() { hooks_ = {&SlowClose::report, this}; }

    slowclose_hooks *hooks() { return &hooks_; }

    // The gate may be opened before the close reaches it: gate() creates the latch for whichever
    // side asks first, and the close then passes without blocking.
    void open_gate(const std::string &loc) { gate(loc).count_down(); }

    // Blocks until `step` has been reported for loc.
    void wait(int step, const std::string &loc)
    {
        // Looks at the whole log, so a step reported earlier returns at once, and a second
        // occurrence for the same location can't be told from the first. There is no timeout: a
        // step that never comes hangs the test.
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return has_locked(step, loc); });
    }

    bool has(int step, const std::string &loc)
    {
        std::lock_guard<std::mutex> g(m_);
        return has_locked(step, loc);
    }

    // Returns a copy, so that callers can iterate while the access goes on reporting.
    std::vector<std::pair<int, std::string>> log()
    {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }

private:
    // Runs on the thread that reports the step, and blocks that thread in SLOWCLOSE_CLOSE_BEGIN.
    // CLOSE_END therefore can't be logged before the gate opens.
    static void report(void *opaque, int step, const char *location)
    {
        auto *self = static_cast<SlowClose *>(opaque);
        {
            // The lock ends before the gate wait below. If it were held there, wait(), has() and
            // log() would block for as long as the close is pending.
            std::lock_guard<std::mutex> g(self->m_);
            self->log_.emplace_back(step, location);
            self->cv_.notify_all();
        }
        if (step == SLOWCLOSE_CLOSE_BEGIN)
            self->gate(location).wait();
    }

    // The caller holds m_.
    bool has_locked(int step, const std::string &loc)
    {
        for (auto &[s, l] : log_)
            if (s == step && l == loc)
                return true;
        return false;
    }

    Latch &gate(const std::string &loc)
    {
        // The lock covers only the lookup or insertion. The returned reference stays valid after
        // it, since inserting into a std::map moves no existing element.
        std::lock_guard<std::mutex> g(gates_m_);
        return gates_[loc];
    }

    slowclose_hooks hooks_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int, std::string>> log_;
    std::mutex gates_m_;
    std::map<std::string, Latch> gates_;
};

class AsyncStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst = new_instance();
        ASSERT_NE(inst, nullptr);
        mp = libvlc_media_player_new(inst);
        ASSERT_NE(mp, nullptr);
        var_Create(mp, SLOWCLOSE_HOOKS_VAR, VLC_VAR_ADDRESS);
        // Only the pointer is stored: slow is a fixture member, so it is destroyed after TearDown
        // has released the player.
        var_SetAddress(mp, SLOWCLOSE_HOOKS_VAR, slow.hooks());
        a = path("clip.mp4");
        b = path("tracks.mkv");
    }

    void TearDown() override
    {
        // Nothing may stay blocked in a close.
        for (auto &[step, loc] : slow.log())
            if (step == SLOWCLOSE_OPEN)
                slow.open_gate(loc);
        // Comes after the gates are opened, because the release waits for pending closes. Tests
        // that release the player themselves set mp to null to avoid a second release here.
        if (mp != nullptr)
            libvlc_media_player_release(mp);
        for (libvlc_media_t *md : medias)
            libvlc_media_release(md);
        libvlc_release(inst);
    }

    static std::string path(const char *clip) { return media_path(clip); }

    // The fixture keeps the reference and releases it in TearDown; tests must not release the
    // result.
    libvlc_media_t *media(const std::string &file)
    {
        libvlc_media_t *md = libvlc_media_new_location(inst, ("slowclose://" + file).c_str());
        medias.push_back(md);
        return md;
    }

    std::vector<std::pair<int, std::string>> steps_only(int step)
    {
        std::vector<std::pair<int, std::string>> out;
        for (auto &e : slow.log())
            if (e.first == step)
                out.push_back(e);
        return out;
    }

    SlowClose slow;
    libvlc_instance_t *inst = nullptr;
    libvlc_media_player_t *mp = nullptr;
    std::vector<libvlc_media_t *> medias;
    std::string a, b;
};

TEST_F(AsyncStop, MediaChangeClosesInOrderAndStartsDeferredPlayOnce)
{
    libvlc_media_player_set_media(mp, media(a));
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.wait(SLOWCLOSE_OPEN, a);

    libvlc_media_player_set_media_async(mp, media(b));
    slow.wait(SLOWCLOSE_CLOSE_BEGIN, a);
    // The play does not wait for the pending close.
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    // The gate of a is still shut, so these checks don't depend on timing.
    EXPECT_FALSE(slow.has(SLOWCLOSE_CLOSE_END, a));
    EXPECT_FALSE(slow.has(SLOWCLOSE_OPEN, b));
    EXPECT_EQ(vur_test_player_closing_count(mp), 1u);

    slow.open_gate(a);
    slow.wait(SLOWCLOSE_OPEN, b);

    // The second input goes the same way.
    libvlc_media_player_stop_async(mp);
    slow.wait(SLOWCLOSE_CLOSE_BEGIN, b);
    slow.open_gate(b);
    libvlc_media_player_release(mp); // waits for the worker
    mp = nullptr;

    const std::vector<std::pair<int, std::string>> expected = {
        {SLOWCLOSE_OPEN, a},        {SLOWCLOSE_CLOSE_BEGIN, a}, {SLOWCLOSE_CLOSE_END, a},
        {SLOWCLOSE_OPEN, b},        {SLOWCLOSE_CLOSE_BEGIN, b}, {SLOWCLOSE_CLOSE_END, b},
    };
    // Read after the release, so the last CLOSE_END is in the log. Comparing the whole log also
    // shows that the deferred play opened b once, and only after a had closed.
    EXPECT_EQ(slow.log(), expected);
}

TEST_F(AsyncStop, StopCancelsDeferredPlay)
{
    libvlc_media_player_set_media(mp, media(a));
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.wait(SLOWCLOSE_OPEN, a);
    libvlc_media_player_stop_async(mp);
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Stopped);
    ASSERT_EQ(libvlc_media_player_play(mp), 0); // deferred
    libvlc_media_player_stop_async(mp);         // cancels it
    // Opened only after the second stop; earlier, the deferred play could start before it was
    // cancelled.
    slow.open_gate(a);
    libvlc_media_player_release(mp);
    mp = nullptr;
    EXPECT_EQ(steps_only(SLOWCLOSE_OPEN).size(), 1u);
    EXPECT_TRUE(slow.has(SLOWCLOSE_CLOSE_END, a));
}

TEST_F(AsyncStop, DestroyAfterStopAsyncWaitsForTheClose)
{
    libvlc_media_player_set_media(mp, media(a));
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.wait(SLOWCLOSE_OPEN, a);
    libvlc_media_player_stop_async(mp);
    Latch releasing;
    // The release blocks this thread until the close ends, so another thread has to open the gate.
    std::thread opener([&] {
        releasing.wait();
        slow.open_gate(a);
    });
    releasing.count_down();
    libvlc_media_player_release(mp);
    mp = nullptr;
    EXPECT_TRUE(slow.has(SLOWCLOSE_CLOSE_END, a));
    opener.join();
}

TEST_F(AsyncStop, SynchronousStopWhileCloseIsPending)
{
    libvlc_media_player_set_media(mp, media(a));
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.wait(SLOWCLOSE_OPEN, a);
    libvlc_media_player_stop_async(mp);
    ASSERT_EQ(libvlc_media_player_play(mp), 0); // deferred
    // The gate opens only further down, so a stop that waited for the close would hang here.
    libvlc_media_player_stop(mp);               // returns although a close is pending
    EXPECT_FALSE(slow.has(SLOWCLOSE_CLOSE_END, a));
    EXPECT_EQ(libvlc_media_player_get_state(mp), libvlc_Stopped);
    slow.open_gate(a);
    libvlc_media_player_release(mp);
    mp = nullptr;
    EXPECT_EQ(steps_only(SLOWCLOSE_OPEN).size(), 1u);
}

// The media's cookie jar outlives the media while an input that started
// with it is still closing.
TEST_F(AsyncStop, CookieJarLivesUntilTheCloseEnds)
{
    // Not made with media(): this test drops the reference itself, and TearDown would release it
    // again.
    libvlc_media_t *md = libvlc_media_new_location(inst, ("slowclose://" + a).c_str());
    // Already includes the player's own jar. With a base of 1, the store makes it 2, the closing
    // input keeps it at 2, and the player's release leaves 0.
    long base = vur_cookie_jar_live_count();
    ASSERT_EQ(libvlc_media_cookie_jar_store(md, "sid=1; Path=/", "nas.example", "/"), 0);
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1);
    libvlc_media_player_set_media(mp, md);
    ASSERT_EQ(libvlc_media_player_play(mp), 0);
    slow.wait(SLOWCLOSE_OPEN, a);
    libvlc_media_player_stop_async(mp);
    // Drops the player's hold on the media, so that after the next release only the closing input
    // can keep the jar alive.
    libvlc_media_player_set_media(mp, nullptr);
    libvlc_media_release(md);
    EXPECT_EQ(vur_cookie_jar_live_count(), base + 1); // held by the closing input
    slow.open_gate(a);
    libvlc_media_player_release(mp); // joins the worker
    mp = nullptr;
    // The media's jar and the player's own jar are gone.
    EXPECT_EQ(vur_cookie_jar_live_count(), base - 1);
}

} // namespace
