// The engine log sink's throughput: messages per second through HandleMessage
// into a log file with 1 and 8 threads, beside a plain write() loop of the
// same finished lines measured in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vur/vur.h>

#include "TolvanPlayer/VURLogger.h"
#include "bench_util.h"

namespace {

// Per thread, so the run with 8 threads logs 400000 messages in total.
constexpr long kPerThread = 50000;

// HandleMessage takes a va_list, so this wrapper turns ordinary arguments into one, as a caller
// with a finished format would.
void emit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    HandleMessage(VURLogger::sharedLogger(), LIBVLC_NOTICE, nullptr, fmt, ap);
    va_end(ap);
}

// Thread start and join lie inside the timed callable, here and in run_plain, so both figures
// carry the same overhead.
double run_sink(int threads) {
    return bench::time_ns([threads] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([t] {
                for (long i = 0; i < kPerThread; ++i) emit("bench message %d-%ld from the engine", t, i);
            });
        for (auto& th : ts) th.join();
    });
}

double run_plain(const std::string& path, int threads) {
    // O_APPEND puts each write at the current end of the file, so threads sharing the descriptor
    // don't overwrite each other. O_TRUNC empties the file for the next thread count.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) return 0;
    const double ns = bench::time_ns([fd, threads] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([fd, t] {
                char line[128];
                for (long i = 0; i < kPerThread; ++i) {
                    // The longest line, with thread 7 and message 49999, is 59 bytes, well within
                    // the buffer. n leaves out the terminating zero.
                    const int n = std::snprintf(line, sizeof line,
                                                "2026-1-5 9:3:7 [INF] bench message %d-%ld from the engine\n", t, i);
                    // A short or failed write would make the reference look faster than it is, so
                    // the run stops instead.
                    if (::write(fd, line, static_cast<size_t>(n)) != n) std::abort();
                }
            });
        for (auto& th : ts) th.join();
    });
    ::close(fd);
    return ns;
}

}  // namespace

int main() {
    const std::string dir = (std::filesystem::temp_directory_path() / "tolvan-log-sink-bench").string();
    std::filesystem::create_directories(dir);
    const std::string sinkFile = dir + "/sink.log", plainFile = dir + "/plain.log";

    const char* engineArgs[] = {"--quiet"};
    libvlc_instance_t* inst = libvlc_new(1, engineArgs);
    if (inst == nullptr) return 1;
    const std::string logfile = "--logfile=" + sinkFile;
    // args points into the logfile string, which therefore has to stay alive and unchanged during
    // initLogger.
    const char* args[] = {"--file-logging", logfile.c_str(), "--log-verbose=2"};
    if (initLogger(3, args, inst) != 1) return 1;

    for (int threads : {1, 8}) {
        const double sink = run_sink(threads);
        const double plain = run_plain(plainFile, threads);
        const long ops = kPerThread * threads;
        char what[64];
        std::snprintf(what, sizeof what, "HandleMessage to file, %d thread(s)", threads);
        bench::report(what, "plain write()", sink, plain, ops);
        // Times are in nanoseconds: 400000 messages in 2e9 ns print as 200000 per second.
        std::printf("  %.0f messages/s through the sink, %.0f lines/s plain\n", ops / (sink / 1e9),
                    ops / (plain / 1e9));
    }
    // The logger was set up with inst, so it is taken down before the instance is released, and
    // the directory goes last.
    deinitLogger();
    libvlc_release(inst);
    std::filesystem::remove_all(dir);
    return 0;
}
