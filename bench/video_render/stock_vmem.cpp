// The reference of the playback rows: Debian's stock libvlc (its own
// process, never linked into the project) plays a clip into a memory output
// of the given size in 32-bit RGB and counts the pictures it displays.
//
//   video_stock_vmem <clip> <width> <height>
//
// Prints "drawn N" and exits 0 once the clip has ended; 1 with a message when
// it cannot play or does not end within 120 s.
#include <vlc/vlc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Output {
    std::vector<uint8_t> pixels;
    std::atomic<uint64_t> displayed{0};
    std::atomic<bool> ended{false}, failed{false};
};

void* lock(void* opaque, void** planes) {
    planes[0] = static_cast<Output*>(opaque)->pixels.data();
    return nullptr;
}
void unlock(void*, void*, void* const*) {}
void display(void* opaque, void*) { static_cast<Output*>(opaque)->displayed++; }

void on_event(const libvlc_event_t* e, void* opaque) {
    auto* out = static_cast<Output*>(opaque);
    if (e->type == libvlc_MediaPlayerEndReached) out->ended = true;
    if (e->type == libvlc_MediaPlayerEncounteredError) out->failed = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <clip> <width> <height>\n", argv[0]);
        return 2;
    }
    const unsigned w = static_cast<unsigned>(std::atoi(argv[2])), h = static_cast<unsigned>(std::atoi(argv[3]));
    if (w == 0 || h == 0) {
        std::fprintf(stderr, "video_stock_vmem: width and height must be positive\n");
        return 2;
    }
    const char* args[] = {"--quiet", "--no-video-title-show", "--aout=dummy"};
    libvlc_instance_t* vlc = libvlc_new(3, args);
    if (vlc == nullptr) {
        std::fprintf(stderr, "video_stock_vmem: libvlc_new failed\n");
        return 1;
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, argv[1]);
    libvlc_media_player_t* mp = media ? libvlc_media_player_new_from_media(media) : nullptr;
    if (mp == nullptr) {
        std::fprintf(stderr, "video_stock_vmem: cannot open %s\n", argv[1]);
        return 1;
    }
    Output out;
    out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    libvlc_video_set_callbacks(mp, lock, unlock, display, &out);
    libvlc_video_set_format(mp, "RV32", w, h, w * 4);
    libvlc_event_manager_t* em = libvlc_media_player_event_manager(mp);
    libvlc_event_attach(em, libvlc_MediaPlayerEndReached, on_event, &out);
    libvlc_event_attach(em, libvlc_MediaPlayerEncounteredError, on_event, &out);
    if (libvlc_media_player_play(mp) != 0) {
        std::fprintf(stderr, "video_stock_vmem: play failed\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!out.ended && !out.failed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = out.ended;
    libvlc_media_player_stop(mp);
    const uint64_t displayed = out.displayed.load();
    libvlc_media_player_release(mp);
    libvlc_media_release(media);
    libvlc_release(vlc);
    if (!ended) {
        std::fprintf(stderr, "video_stock_vmem: %s\n", out.failed ? "the player reported an error" : "no end in 120 s");
        return 1;
    }
    std::printf("drawn %llu\n", static_cast<unsigned long long>(displayed));
    return 0;
}
