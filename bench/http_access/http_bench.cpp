// One side of the HTTP access benchmark: built against the project's layer
// (http_bench) and against Debian's libvlc.so.5 (http_bench_debian, run in
// its own process by run.sh). Prints one figure per call:
//
//   http_bench ttfp <url> <runs> <trust dir>   ms from play to the first video output, one
//                                              line per run (run.sh takes the median)
//   http_bench read <url> <trust dir>          MB/s reading the body through the access
//   http_bench hls <url> <trust dir>           s to play an HLS stream at rate 32
#include <vlc_common.h>
#include <vlc_stream.h>

#ifdef VUR_ORACLE
#include <vlc/vlc.h>
#else
#include <vur/vur.h>
extern "C" libvlc_int_t *vur_test_instance_core(libvlc_instance_t *inst);
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    static void cb(const libvlc_event_t *, void *data)
    {
        auto *w = static_cast<Waiter *>(data);
        std::lock_guard<std::mutex> g(w->m);
        w->done = true;
        w->cv.notify_all();
    }
    bool wait(int seconds)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [this] { return done; });
    }
};

libvlc_instance_t *instance(const std::string &trust)
{
    std::string t = "--gnutls-dir-trust=" + trust;
    const char *args[] = {"--vout=vdummy", "--aout=adummy", "--quiet", "--no-video-title-show", t.c_str()};
    return libvlc_new(5, args);
}

/* Seconds from play to the event, or -1. */
double play_until(libvlc_instance_t *inst, const std::string &url, libvlc_event_type_t type, float rate)
{
    libvlc_media_t *md = libvlc_media_new_location(inst, url.c_str());
    libvlc_media_player_t *mp = libvlc_media_player_new_from_media(md);
    libvlc_media_release(md);
    Waiter w;
    libvlc_event_attach(libvlc_media_player_event_manager(mp), type, Waiter::cb, &w);
    Waiter err;
    libvlc_event_attach(libvlc_media_player_event_manager(mp), libvlc_MediaPlayerEncounteredError,
                        Waiter::cb, &err);
    if (rate != 1.f)
        libvlc_media_player_set_rate(mp, rate);
    auto start = clock_type::now();
    libvlc_media_player_play(mp);
    bool ok = w.wait(120);
    double s = std::chrono::duration<double>(clock_type::now() - start).count();
    libvlc_media_player_stop(mp);
    libvlc_media_player_release(mp);
    return ok && !err.done ? s : -1;
}

libvlc_int_t *core_of(libvlc_instance_t *inst)
{
#ifdef VUR_ORACLE
    /* Debian's libvlc_instance_t begins with its libvlc_int_t. */
    return *reinterpret_cast<libvlc_int_t **>(inst);
#else
    return vur_test_instance_core(inst);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ttfp|read|hls <url> [runs] <trust dir>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], url = argv[2], trust = argv[argc - 1];
    libvlc_instance_t *inst = instance(trust);
    if (inst == nullptr)
        return 1;
    int rc = 0;
    if (mode == "ttfp") {
        int runs = atoi(argv[3]);
        std::vector<double> ms;
        for (int i = 0; i < runs; i++) {
            double s = play_until(inst, url, libvlc_MediaPlayerVout, 1.f);
            if (s < 0) {
                rc = 1;
                break;
            }
            ms.push_back(s * 1000);
        }
        for (double v : ms)
            printf("%.1f\n", v);
    } else if (mode == "read") {
        stream_t *s = vlc_stream_NewURL(VLC_OBJECT(core_of(inst)), url.c_str());
        if (s == nullptr) {
            rc = 1;
        } else {
            std::vector<char> buf(1 << 20);
            uint64_t total = 0;
            ssize_t n;
            auto start = clock_type::now();
            while ((n = vlc_stream_Read(s, buf.data(), buf.size())) > 0)
                total += (uint64_t)n;
            double sec = std::chrono::duration<double>(clock_type::now() - start).count();
            vlc_stream_Delete(s);
            printf("%.1f\n", total / 1e6 / sec);
        }
    } else if (mode == "hls") {
        double s = play_until(inst, url, libvlc_MediaPlayerEndReached, 32.f);
        rc = s < 0;
        printf("%.2f\n", s);
    } else {
        rc = 2;
    }
    libvlc_release(inst);
    return rc;
}
