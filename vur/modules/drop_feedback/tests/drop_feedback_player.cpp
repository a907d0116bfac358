// Helper of the frame-drop feedback test: plays one clip to its end through
// the memory output at a given rate, with the feedback on or off, and
// prints what it measured:
//
//   drop_feedback_player <clip> <rate> on|off
//
//   seconds <wall time from play to end>
//   displayed <pictures shown>
//   lost <pictures lost, the input's statistics>
//   decoded <pictures decoded>
//   line <each log line that starts with "drop demux frame">
//   line <each "set_drop_demux_frame: " line>
//
// Exit status 0 when the clip played to its end, 1 otherwise (with a line
// on standard error). The test runs it pinned to two cores.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

struct Host {
    std::vector<uint8_t> pixels;
    unsigned pitch = 0, lines = 0;
    std::atomic<int> displayed{0};

    static void *lock(void *opaque, void **planes)
    {
        auto *h = static_cast<Host *>(opaque);
        uint8_t *p = h->pixels.data();
        const size_t luma = static_cast<size_t>(h->pitch) * h->lines;
        planes[0] = p;
        planes[1] = p + luma;
        planes[2] = p + luma + luma / 4;
        return nullptr;
    }
    static void display(void *opaque, void *) { ++static_cast<Host *>(opaque)->displayed; }
    // I420 of the clip's visible size (the output offers the decoder's
    // padded one, which would cost a scaling per picture).
    static unsigned setup(void **opaque, char *chroma, unsigned *w, unsigned *h, unsigned *pitches, unsigned *lines)
    {
        auto *host = static_cast<Host *>(*opaque);
        std::memcpy(chroma, "I420", 4);
        *w = 1920;
        *h = 1080;
        host->pitch = (*w + 1) & ~1u;
        host->lines = (*h + 1) & ~1u;
        pitches[0] = host->pitch;
        pitches[1] = pitches[2] = host->pitch / 2;
        lines[0] = host->lines;
        lines[1] = lines[2] = host->lines / 2;
        host->pixels.assign(static_cast<size_t>(host->pitch) * host->lines * 3 / 2, 0);
        return 1;
    }
};

struct Log {
    std::mutex m;
    std::vector<std::string> lines;
    static void cb(void *data, int, const libvlc_log_t *, const char *fmt, va_list ap)
    {
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, ap);
        if (strncmp(buf, "drop demux frame", 16) != 0 && strncmp(buf, "set_drop_demux_frame: ", 22) != 0)
            return;
        auto *self = static_cast<Log *>(data);
        std::lock_guard<std::mutex> g(self->m);
        self->lines.push_back(buf);
    }
};

struct End {
    std::mutex m;
    std::condition_variable cv;
    int type = 0;
    static void cb(const libvlc_event_t *ev, void *data)
    {
        auto *self = static_cast<End *>(data);
        std::lock_guard<std::mutex> g(self->m);
        if (self->type == 0)
            self->type = ev->type;
        self->cv.notify_all();
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (strcmp(argv[3], "on") != 0 && strcmp(argv[3], "off") != 0)) {
        fprintf(stderr, "usage: %s <clip> <rate> on|off [engine option...]\n", argv[0]);
        return 2;
    }
    const float rate = strtof(argv[2], nullptr);
    // Software decoding: the decoder is what cannot keep up.
    std::vector<const char *> args = {"--aout=adummy", "--no-video-title-show", "--no-audio", "--avcodec-hw=none"};
    for (int i = 4; i < argc; ++i)
        args.push_back(argv[i]);
    libvlc_instance_t *inst = libvlc_new(static_cast<int>(args.size()), args.data());
    if (inst == nullptr) {
        fprintf(stderr, "no engine instance\n");
        return 1;
    }
    Log log;
    libvlc_log_set(inst, Log::cb, &log);
    libvlc_media_player_t *mp = libvlc_media_player_new(inst);
    Host host;
    libvlc_video_set_callbacks(mp, Host::lock, nullptr, Host::display, &host);
    libvlc_video_set_format_callbacks(mp, Host::setup, nullptr);
    if (strcmp(argv[3], "off") == 0) {
        var_Create(mp, "drop-demux-feedback", VLC_VAR_BOOL);
        var_SetBool(mp, "drop-demux-feedback", false);
    }
    End end;
    libvlc_event_manager_t *em = libvlc_media_player_event_manager(mp);
    libvlc_event_attach(em, libvlc_MediaPlayerEndReached, End::cb, &end);
    libvlc_event_attach(em, libvlc_MediaPlayerEncounteredError, End::cb, &end);

    libvlc_media_t *md = libvlc_media_new_path(inst, argv[1]);
    libvlc_media_player_set_media(mp, md);
    libvlc_media_player_set_rate(mp, rate);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    if (libvlc_media_player_play(mp) != 0) {
        fprintf(stderr, "play failed\n");
        status = 1;
    }
    libvlc_media_stats_t last{};
    while (status == 0) {
        std::unique_lock<std::mutex> g(end.m);
        if (end.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return end.type != 0; }))
            break;
        g.unlock();
        libvlc_media_stats_t st{};
        if (libvlc_media_get_stats(md, &st))
            last = st;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == 0 && end.type != libvlc_MediaPlayerEndReached) {
        fprintf(stderr, "the clip did not play to its end\n");
        status = 1;
    }
    libvlc_media_stats_t st{};
    if (libvlc_media_get_stats(md, &st) && st.i_decoded_video >= last.i_decoded_video)
        last = st;
    libvlc_media_player_stop(mp);
    printf("seconds %.3f\n", seconds);
    printf("displayed %d\n", host.displayed.load());
    printf("lost %d\n", last.i_lost_pictures);
    printf("decoded %d\n", last.i_decoded_video);
    {
        std::lock_guard<std::mutex> g(log.m);
        for (const auto &l : log.lines)
            printf("line %s\n", l.c_str());
    }
    fflush(stdout);
    libvlc_event_detach(em, libvlc_MediaPlayerEndReached, End::cb, &end);
    libvlc_event_detach(em, libvlc_MediaPlayerEncounteredError, End::cb, &end);
    libvlc_media_release(md);
    libvlc_media_player_release(mp);
    libvlc_release(inst);
    return status;
}
