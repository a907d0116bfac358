// Cost of the loudness meter: milliseconds of CPU per minute of 48 kHz
// stereo float audio in 20 ms blocks, momentary only and in full mode,
// beside a plain copy of the same blocks measured in the same run.
#include "meter_core.h"

#include "../bench_util.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr size_t kBlock = 960; // 20 ms
constexpr size_t kBlocks = 3000; // one minute

// Keeps the smallest time, since interference from other work only makes a run slower. reps must
// be at least 1, or the starting 1e300 comes back; main clamps it.
double best_of(int reps, const std::function<double()> &run)
{
    double best = 1e300;
    for (int k = 0; k < reps; k++)
        best = std::min(best, run());
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // A minute of noise with a slow level change (a loudness range to find).
    std::vector<float> audio(kBlocks * kBlock * kChannels);
    // The fixed seed gives the same noise on each run with the same standard library.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.f, 0.1f);
    for (size_t f = 0; f < kBlocks * kBlock; f++) {
        // The level swings between 0 and 1 every 20 seconds, three times in the minute: 0.5 at the
        // start, 1 at 5 s and 0 at 15 s. Both channels share it but draw separate noise.
        float level = 0.5f + 0.5f * (float)sin(2 * M_PI * (double)f / (20.0 * kRate));
        for (unsigned c = 0; c < kChannels; c++)
            audio[f * kChannels + c] = level * noise(rng);
    }
    const vur_meter::StreamFormat fmt{vur_meter::SampleFormat::FL32, kChannels,
                                      vur_meter::kChanLeft | vur_meter::kChanRight, kRate};

    std::vector<float> out(kBlock * kChannels);
    const double copy_ns = best_of(reps, [&] {
        return bench::time_ns([&] {
            for (size_t b = 0; b < kBlocks; b++) {
                memcpy(out.data(), &audio[b * kBlock * kChannels], kBlock * kChannels * sizeof(float));
                bench::keep(out[0]);
            }
        });
    });

    auto meter_ns = [&](bool full, size_t *reports) {
        return best_of(reps, [&] {
            size_t n = 0;
            // Each repetition gets a new core, created outside the timed part, so no state carries
            // over. The callback holds n by reference; n is declared first and so outlives the
            // core.
            auto core = vur_meter::MeterCore::create(fmt, full, [&n](const vur_meter::Report &r) {
                bench::keep(r);
                n++;
                return true;
            });
            double ns = bench::time_ns([&] {
                // The block size is in frames, while the offset into the interleaved samples also
                // multiplies by the channels. Timestamps advance 20000 per block, 20 ms in
                // microseconds: 1000000, then 1020000.
                for (size_t b = 0; b < kBlocks; b++)
                    core->process({&audio[b * kBlock * kChannels], kBlock, 1000000 + (int64_t)b * 20000, 20000});
            });
            *reports = n;
            return ns;
        });
    };
    size_t momentary_reports = 0, full_reports = 0;
    const double momentary_ns = meter_ns(false, &momentary_reports);
    const double full_ns = meter_ns(true, &full_reports);

    printf("loudness meter, 1 min of 48 kHz stereo float in 20 ms blocks (best of %d)\n", reps);
    printf("%-34s %10s %14s %8s\n", "", "ms/min", "x real time", "reports");
    auto row = [](const char *what, double ns, size_t reports) {
        // 60e9 ns is the minute of audio, so 3e7 ns prints as 30.00 ms and 2000 times real time.
        printf("%-34s %10.2f %14.0f %8zu\n", what, ns / 1e6, 60e9 / ns, reports);
    };
    row("copy of the blocks (reference)", copy_ns, 0);
    row("meter, momentary only", momentary_ns, momentary_reports);
    row("meter, full (M S I LRA peaks)", full_ns, full_reports);
    printf("momentary / copy %.1f, full / momentary %.1f, full meter share of one core %.3f%%\n",
           momentary_ns / copy_ns, full_ns / momentary_ns, full_ns / 60e9 * 100);
    // A meter that reported nothing would look fast, so the exit code is 0 only if both modes
    // produced reports.
    return momentary_reports > 0 && full_reports > 0 ? 0 : 1;
}
