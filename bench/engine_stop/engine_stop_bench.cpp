// How long does a play take right after a stop, while the old input needs
// 1 s to close? Built twice from this source:
//   engine_stop_bench         the project's layer: stop_async, then play;
//   engine_stop_bench_debian  Debian's libvlc: a stop on another thread,
//                             then play (Debian's library has no
//                             asynchronous stop and holds its lock while
//                             the input closes).
// The first runs its own measurement, then the second as a separate
// process, and prints both figures.
//
//   engine_stop_bench [clip]     (default: the generated test clip)
//
// The slow close comes from the test access "slowclose" of the engine tests.
#include <vlc_common.h>
#include <vlc_variables.h>

#if defined(VUR_ORACLE)
#include <vlc/vlc.h>
#else
#include <vur/vur.h>
#endif

#include <slowclose/slowclose.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCloseTime = std::chrono::seconds(1);

struct Flag {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void raise()
    {
        std::lock_guard<std::mutex> g(m);
        set = true;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return set; });
    }
};

struct Hooks {
    Flag opened, close_begun;
    slowclose_hooks hooks{&Hooks::report, this};

    static void report(void *opaque, int step, const char *)
    {
        auto *self = static_cast<Hooks *>(opaque);
        if (step == SLOWCLOSE_OPEN) {
            self->opened.raise();
        } else if (step == SLOWCLOSE_CLOSE_BEGIN) {
            self->close_begun.raise();
            std::this_thread::sleep_for(kCloseTime);
        }
    }
};

void on_playing(const libvlc_event_t *, void *data)
{
    static_cast<Flag *>(data)->raise();
}

// Milliseconds that libvlc_media_player_play() took after the stop.
double measure(const std::string &clip)
{
    setenv("VLC_PLUGIN_PATH", ENGINE_STOP_PLUGIN_DIR, 1);
    const char *args[] = {"--vout=vdummy", "--aout=adummy", "--quiet", "--no-video-title-show"};
    libvlc_instance_t *inst = libvlc_new(4, args);
    if (inst == nullptr) {
        fprintf(stderr, "libvlc_new failed\n");
        exit(1);
    }
    libvlc_media_player_t *mp = libvlc_media_player_new(inst);
    // Both engines' media players are core objects: the access finds the
    // hooks on its parent player.
    auto *obj = reinterpret_cast<vlc_object_t *>(mp);
    Hooks hooks;
    var_Create(obj, SLOWCLOSE_HOOKS_VAR, VLC_VAR_ADDRESS);
    var_SetAddress(obj, SLOWCLOSE_HOOKS_VAR, &hooks.hooks);

    const std::string location = "slowclose://" + clip;
    libvlc_media_t *md = libvlc_media_new_location(inst, location.c_str());
    libvlc_media_player_set_media(mp, md);
    Flag playing;
    libvlc_event_attach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerPlaying, on_playing, &playing);
    libvlc_media_player_play(mp);
    hooks.opened.wait();
    playing.wait();

#if defined(VUR_ORACLE)
    std::thread stopper([mp] { libvlc_media_player_stop(mp); });
#else
    libvlc_media_player_stop_async(mp);
#endif
    hooks.close_begun.wait();
    const auto t0 = Clock::now();
    libvlc_media_player_play(mp);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
#if defined(VUR_ORACLE)
    stopper.join();
#endif

    libvlc_event_detach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerPlaying, on_playing, &playing);
    libvlc_media_player_stop(mp);
    libvlc_media_player_release(mp);
    libvlc_media_release(md);
    libvlc_release(inst);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string clip = argc > 1 ? argv[1] : ENGINE_STOP_DEFAULT_CLIP;
    if (access(clip.c_str(), R_OK) != 0) {
        fprintf(stderr, "no clip at %s (run the engine tests' media fixture first)\n", clip.c_str());
        return 1;
    }
#if defined(VUR_ORACLE)
    printf("%.3f\n", measure(clip));
    return 0;
#else
    const double ours = measure(clip);
    std::string cmd = std::string("'") + ENGINE_STOP_DEBIAN_BENCH + "' '" + clip + "'";
    FILE *p = popen(cmd.c_str(), "r");
    double debian = -1;
    if (p == nullptr || fscanf(p, "%lf", &debian) != 1)
        debian = -1;
    const int status = p ? pclose(p) : -1;
    printf("play after a stop whose input takes %lld ms to close:\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTime).count());
    printf("  project layer (stop_async, then play): %9.3f ms\n", ours);
    if (debian >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        printf("  Debian libvlc (stop on a thread, then play): %9.3f ms\n", debian);
    else
        printf("  Debian libvlc: measurement failed\n");
    return 0;
#endif
}
