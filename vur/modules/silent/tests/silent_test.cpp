// The silent audio output and the quiet start of an instance.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "platform/system_log.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

bool no_device() { return false; }
bool a_device() { return true; }

// Puts a fake sound device probe in place for one scope. The probe setter takes no instance, so a
// Seam has to exist before libvlc_new is called. The destructor passes nullptr so that the fake
// does not outlast the test.
struct Seam {
    explicit Seam(bool (*probe)()) {
        vur_set_sound_device_probe_for_tests(probe);
        // Forgets that the message was already logged, so each case counts its lines from zero.
        vur_reset_sound_device_report_for_tests();
    }
    ~Seam() { vur_set_sound_device_probe_for_tests(nullptr); }
};

// Null and empty both come back as "", which is what the case with a sound device expects. The
// string is the caller's to free, hence the copy.
std::string aout_of(libvlc_instance_t* inst) {
    char* s = var_InheritString(inst->p_libvlc_int, "aout");
    std::string v = s ? s : "";
    free(s);
    return v;
}

// Each case creates two instances with the same arguments. Both must get the expected output, yet
// the first case allows one log line, not two, which shows that the message is not repeated per
// instance.
TEST(SilentOutput, ChosenOnlyWithoutASoundDeviceAndSaidOnce) {
    const struct {
        const char* what;
        bool (*probe)();
        std::vector<const char*> args;
        std::string aout;
        size_t lines;
    } cases[] = {
        {"no sound device", no_device, {}, "tolvan_silent", 1},
        {"a sound device", a_device, {}, "", 0},
        {"the caller's own output", no_device, {"--aout=adummy"}, "adummy", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seam seam(c.probe);
        platform::SystemLogCapture syslog;
        vurtest::LogLines log;
        libvlc_instance_t* a = libvlc_new(static_cast<int>(c.args.size()), c.args.data());
        libvlc_instance_t* b = libvlc_new(static_cast<int>(c.args.size()), c.args.data());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(aout_of(a), c.aout);
        EXPECT_EQ(aout_of(b), c.aout);
        EXPECT_EQ(syslog.count("no sound device found: audio plays on the silent output"), c.lines)
            << "once per process";
        libvlc_release(a);
        libvlc_release(b);
    }
}

TEST(SilentOutput, PlaysAtADevicesPaceAndKeepsItsVolume) {
    Seam seam(no_device);
    libvlc_instance_t* inst = libvlc_new(0, nullptr);
    ASSERT_NE(inst, nullptr);
    vurtest::LogLines log;
    libvlc_log_set(inst, vurtest::LogLines::cb, &log);
    libvlc_media_player_t* mp = libvlc_media_player_new(inst);
    libvlc_media_t* m = libvlc_media_new_path(inst, vurtest::media_path("tone.m4a").c_str());
    libvlc_media_player_set_media(mp, m);
    libvlc_media_release(m);
    {
        // The inner block ends the recorder before the player whose event manager it was given is
        // released.
        vurtest::EventRecorder ev(libvlc_media_player_event_manager(mp),
                                  {libvlc_MediaPlayerPlaying, libvlc_MediaPlayerEndReached});
        // Taken before play, so start-up time counts towards the 2500 ms floor. There is no upper
        // limit, so a slow machine does not fail the test.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        ev.wait_for(libvlc_MediaPlayerPlaying);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(libvlc_audio_set_volume(mp, 50), 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(libvlc_audio_get_volume(mp), 50);
        ev.wait_for(libvlc_MediaPlayerEndReached);
        // The pace of the virtual device, not a speed figure.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    }
    EXPECT_TRUE(log.has("using audio output module \"tolvan_silent\""));
    libvlc_media_player_stop(mp);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
}

// What the engine writes to standard error while `fn` runs (before a log
// callback exists, its lines go there).
template <class Fn>
std::string stderr_of(Fn fn) {
    char path[] = "/tmp/tolvan-quiet-XXXXXX";
    const int fd = mkstemp(path);
    // Text buffered earlier must reach the real standard error before descriptor 2 is redirected.
    // The flush after fn likewise puts its output into the file before the switch back.
    fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    // Descriptor 2 was a duplicate of fd and shared its file offset, so the offset now stands
    // after the last write.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(QuietStart, NoMissingOptionsAndNoUnknownStreamQueries) {
    vurtest::LogLines log;
    libvlc_instance_t* inst = nullptr;
    // No Seam here: naming the audio output keeps the silent one from being chosen, whatever
    // devices the machine has.
    const char* args[] = {"--vout=vdummy", "--aout=adummy"};
    // The instance is handed out by reference, and asserted outside, because an ASSERT inside the
    // lambda would leave only the lambda.
    const std::string err = stderr_of([&] { inst = libvlc_new(2, args); });
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(err.find("does not exist"), std::string::npos) << err;
    libvlc_log_set(inst, vurtest::LogLines::cb, &log);
    libvlc_media_player_t* mp = libvlc_media_player_new(inst);
    libvlc_media_t* m = libvlc_media_new_path(inst, vurtest::media_path("clip.mp4").c_str());
    libvlc_media_player_set_media(mp, m);
    libvlc_media_release(m);
    {
        vurtest::EventRecorder ev(libvlc_media_player_event_manager(mp), {libvlc_MediaPlayerEndReached});
        ASSERT_EQ(libvlc_media_player_play(mp), 0);
        ev.wait_for(libvlc_MediaPlayerEndReached);
    }
    // Stopping before the counts lets lines logged during the stop be checked too.
    libvlc_media_player_stop(mp);
    EXPECT_EQ(log.count("does not exist"), 0u) << log.find("does not exist");
    EXPECT_EQ(log.count("invalid vlc_stream_vaControl"), 0u) << log.find("invalid vlc_stream_vaControl");
    libvlc_media_player_release(mp);
    libvlc_release(inst);
}

}  // namespace
