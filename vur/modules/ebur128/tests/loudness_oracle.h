// Test helpers of the loudness meter: the WAV fixtures and ffmpeg's ebur128
// filter as the independent meter.
#ifndef VUR_MODULES_EBUR128_TESTS_LOUDNESS_ORACLE_H
#define VUR_MODULES_EBUR128_TESTS_LOUDNESS_ORACLE_H

#include "meter_core.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace loudness_test {

// A PCM or float WAV file, its samples interleaved in the engine's channel
// order (5.1: L R RL RR C LFE; 7.1: L R ML MR RL RR C LFE), as the engine's
// WAV demuxer delivers them.
struct Wav {
    vur_meter::SampleFormat format = vur_meter::SampleFormat::S16;
    unsigned channels = 0;
    unsigned rate = 0;
    uint32_t engine_mask = 0;
    size_t frames = 0;
    std::vector<uint8_t> data;
    size_t frame_bytes() const;
};
// Reads a WAV file; fails the calling test (and returns an empty Wav) when
// it cannot.
Wav read_wav(const std::string &path);

// What ffmpeg's "ebur128=peak=true" measures for a file.
struct Oracle {
    struct Momentary {
        double end;   // seconds from the start of the file
        double lufs;
    };
    std::vector<Momentary> momentary; // every 100 ms
    double integrated = 0;            // LUFS, at the end of the file
    double range = 0;                 // LU
    double true_peak = 0;             // linear, over all channels
    bool ok = false;
    // The momentary value of the window ending at `end` seconds (NaN if none).
    double momentary_at(double end) const;
};
// `options` are further options of the filter ("dualmono=1").
Oracle ffmpeg_ebur128(const std::string &path, const std::string &options = "");

inline double db(double linear) { return 20.0 * std::log10(linear); }

} // namespace loudness_test

#endif
