// Opens and closes a player many times: each cycle constructs a headless
// player, opens a small clip, plays it until "playing", stops and deletes
// it. Every 100 cycles (and at the end) it prints the process's resident
// memory, thread count and the C heap's bytes in use, beside the same
// figures after the first 100 cycles (the reference, once every library,
// plugin and cache has been loaded). A leak grows the heap in use with the
// cycles; memory the allocator only keeps (free chunks in its arenas) grows
// the heap held and the resident size but not the heap in use, and "--trim"
// (malloc_trim before each figure) gives it back. Memory outside the C heap
// (libraries, thread stacks, direct mappings) shows in the resident size
// alone.
//
//   player_cycle_bench [--cycles N] [--clip FILE] [--trim]
//
// Without --clip it makes a 1 s H.264/AAC clip with ffmpeg in a temporary
// folder. Exits non-zero when a cycle fails (no "playing" within 30 s).
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "TolvanPlayer/CTolvanPlayer.h"

extern char** environ;

namespace {

struct Figures {
    long rss_kb = 0;
    long threads = 0;
    long heap_kb = 0;  // bytes in use in the C heap (arenas and mmapped blocks)
    long held_kb = 0;  // bytes the C heap holds from the system (arenas and mmapped blocks)
};

Figures measure(bool trim) {
    if (trim) malloc_trim(0);
    Figures f;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    }
    const struct mallinfo2 mi = mallinfo2();
    f.heap_kb = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
    f.held_kb = static_cast<long>((mi.arena + mi.hblkhd) / 1024);
    return f;
}

// Waits for "playing" or a failure state of one player.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int state = PLAYER_STATE_NONE;
    bool failed = false;
    static void callback(const char*, int state, CTolvanPlayer*, void* data, CTolvanPlayerEvent*) {
        auto* w = static_cast<Waiter*>(data);
        std::lock_guard<std::mutex> g(w->m);
        if (state == PLAYER_STATE_PLAYING) w->state = state;
        if (state == PLAYER_STATE_ERROR || state == PLAYER_STATE_SOURCE_ERROR || state == PLAYER_STATE_ENDED)
            w->failed = true;
        w->cv.notify_all();
    }
    bool wait_playing() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [this] { return state == PLAYER_STATE_PLAYING || failed; }) &&
               state == PLAYER_STATE_PLAYING;
    }
};

bool one_cycle(const std::string& clip) {
    const char* args[] = {"--aout=adummy", "--vout=vdummy", "--no-video-title-show", "--quiet"};
    Waiter waiter;
    bool ok = false;
    {
        CTolvanPlayer player(static_cast<int>(sizeof args / sizeof args[0]), args);
        player.AddEventCallback(&Waiter::callback, &waiter);
        if (player.OpenLocal(clip.c_str(), false, false) == 0) {
            player.Play();
            ok = waiter.wait_playing();
            player.Stop();
        }
    }
    return ok;
}

bool make_clip(const std::string& path) {
    const char* argv[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                          "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
                          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                          "-c:a", "aac", "-b:a", "64k", "-shortest", path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print(const char* what, long cycles, const Figures& f, const Figures* ref) {
    std::printf("%-9s %5ld cycles  RSS %7.1f MB  threads %3ld  heap in use %6.1f MB  held %6.1f MB", what, cycles,
                f.rss_kb / 1024.0, f.threads, f.heap_kb / 1024.0, f.held_kb / 1024.0);
    if (ref != nullptr)
        std::printf("  | vs 100: RSS %+6.1f  threads %+ld  in use %+6.1f  held %+6.1f", (f.rss_kb - ref->rss_kb) / 1024.0,
                    f.threads - ref->threads, (f.heap_kb - ref->heap_kb) / 1024.0, (f.held_kb - ref->held_kb) / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long cycles = 1000;
    std::string clip;
    bool trim = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc) {
            clip = argv[++i];
        } else if (std::strcmp(argv[i], "--trim") == 0) {
            trim = true;
        } else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--clip FILE] [--trim]\n", argv[0]);
            return 2;
        }
    }
    if (cycles < 1) {
        std::fprintf(stderr, "--cycles needs a positive count\n");
        return 2;
    }
    std::filesystem::path tmp;
    if (clip.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "player-cycle-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        tmp = tmpl;
        clip = (tmp / "clip.mp4").string();
        if (!make_clip(clip)) {
            std::fprintf(stderr, "cannot make the clip with ffmpeg\n");
            std::filesystem::remove_all(tmp);
            return 1;
        }
    }

    std::printf("player open/close cycles on %s%s\n", clip.c_str(), trim ? " (malloc_trim before each figure)" : "");
    print("start", 0, measure(trim), nullptr);
    Figures ref;
    bool have_ref = false;
    int rc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long n = 1; n <= cycles; ++n) {
        if (!one_cycle(clip)) {
            std::fprintf(stderr, "cycle %ld: the player did not reach \"playing\"\n", n);
            rc = 1;
            break;
        }
        if (n % 100 == 0 || n == cycles) {
            const Figures f = measure(trim);
            if (n == 100) {
                ref = f;
                have_ref = true;
            }
            print(n == 100 ? "reference" : "", n, f, have_ref && n != 100 ? &ref : nullptr);
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f s, %.1f ms per cycle\n", s, s * 1000.0 / static_cast<double>(cycles));
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
    return rc;
}
