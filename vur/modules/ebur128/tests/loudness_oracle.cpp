// Test helpers of the loudness meter (see loudness_oracle.h).
#include "loudness_oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Supplies the loudness tests with sample data and with reference values to compare against.
// read_wav() walks the chunks of a WAV file and reorders its samples into the engine's channel
// order. ffmpeg_ebur128() runs ffmpeg as a child process, lets it print its measurements to a
// temporary file and parses that. Both record a non-fatal test failure when something goes wrong
// and still return, so a caller has to check the frame count or the ok flag before using the
// result.
extern char **environ;

namespace loudness_test {

namespace {

// The top byte is cast first because shifting a value of 0x80 or more by 24 would overflow int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// WAV speaker bits -> engine order, for the layouts the fixtures use.
struct Layout {
    uint32_t wav_mask;
    uint32_t engine_mask;
    std::vector<unsigned> engine_from_wav; // engine channel k = wav channel [k]
};
// In the 5.1 row, engine channel 2 (rear left) takes WAV channel 4 (BL), and engine channel 5
// (LFE) takes WAV channel 3.
const Layout kLayouts[] = {
    {0x3, vur_meter::kChanLeft | vur_meter::kChanRight, {0, 1}},
    // FL FR FC LFE BL BR
    {0x3F, vur_meter::kLayout51, {0, 1, 4, 5, 2, 3}},
    // FL FR FC LFE BL BR SL SR
    {0x63F, vur_meter::kLayout71, {0, 1, 6, 7, 4, 5, 2, 3}},
};

} // namespace

size_t Wav::frame_bytes() const
{
    // Indexed by the value of SampleFormat, so the order must match the enumerators.
    static const size_t sizes[] = {1, 2, 4, 4, 8};
    return sizes[(int)format] * channels;
}

Wav read_wav(const std::string &path)
{
    Wav w;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 || memcmp(file.data() + 8, "WAVE", 4) != 0) {
        ADD_FAILURE() << path << ": not a WAV file";
        return w;
    }
    unsigned tag = 0, bits = 0;
    uint32_t mask = 0;
    const uint8_t *data = nullptr;
    size_t data_size = 0;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint8_t *chunk = file.data() + pos;
        size_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            tag = le16(chunk + 8);
            w.channels = le16(chunk + 10);
            w.rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            // In the extensible format the outer tag is only a marker; the real one sits in the
            // sub-format. Offsets count from the chunk id, so the mask at byte 20 of the body is
            // at chunk + 28.
            if (tag == 0xFFFE && size >= 40) {
                mask = le32(chunk + 28);
                tag = le16(chunk + 32); // sub-format GUID starts with the tag
            }
        } else if (memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            // Limits the size to the bytes present, for a header that claims more data than the
            // file holds.
            data_size = std::min(size, file.size() - pos - 8);
        }
        // Chunks are padded to an even length: a body of 5 bytes advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    // Tag 1 is integer PCM and tag 3 is IEEE float.
    if (tag == 1 && bits == 8)
        w.format = vur_meter::SampleFormat::U8;
    else if (tag == 1 && bits == 16)
        w.format = vur_meter::SampleFormat::S16;
    else if (tag == 1 && bits == 32)
        w.format = vur_meter::SampleFormat::S32;
    else if (tag == 3 && bits == 32)
        w.format = vur_meter::SampleFormat::FL32;
    else if (tag == 3 && bits == 64)
        w.format = vur_meter::SampleFormat::FL64;
    else {
        ADD_FAILURE() << path << ": format tag " << tag << " with " << bits << " bits";
        return Wav();
    }
    // A plain stereo header has no mask, so front left and right are assumed.
    if (mask == 0 && w.channels == 2)
        mask = 0x3;
    const Layout *layout = nullptr;
    for (const Layout &l : kLayouts)
        if (l.wav_mask == mask && l.engine_from_wav.size() == w.channels)
            layout = &l;
    if (data == nullptr || layout == nullptr) {
        ADD_FAILURE() << path << ": no data or unknown channel mask " << mask;
        return Wav();
    }
    w.engine_mask = layout->engine_mask;
    const size_t sample = w.frame_bytes() / w.channels;
    // The division drops an incomplete frame at the end of the data.
    w.frames = data_size / w.frame_bytes();
    w.data.resize(w.frames * w.frame_bytes());
    // For 16-bit 5.1, frame 1, engine channel 2 is written at byte (6 + 2) * 2 = 16 and read from
    // byte (6 + 4) * 2 = 20.
    for (size_t f = 0; f < w.frames; f++)
        for (unsigned k = 0; k < w.channels; k++)
            memcpy(&w.data[(f * w.channels + k) * sample], data + (f * w.channels + layout->engine_from_wav[k]) * sample,
                   sample);
    return w;
}

double Oracle::momentary_at(double end) const
{
    // The tolerance absorbs rounding in the times and is far below the 0.1 s step, so neighbouring
    // windows can't be confused.
    for (const Momentary &m : momentary)
        if (std::fabs(m.end - end) < 0.01)
            return m.lufs;
    return NAN;
}

Oracle ffmpeg_ebur128(const std::string &path, const std::string &options)
{
    Oracle o;
    char meta[64];
    // The process id keeps test processes that run at the same time from sharing a file.
    snprintf(meta, sizeof meta, "/tmp/vur-ebur128-oracle-%d.txt", (int)getpid());
    std::string filter = std::string("ebur128=peak=true:metadata=1") + (options.empty() ? "" : ":" + options) +
                         ",ametadata=mode=print:file=" + meta;
    const char *argv[] = {"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error", "-i", path.c_str(),
                          "-af", filter.c_str(), "-f", "null", "-", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        ADD_FAILURE() << "cannot start ffmpeg";
        return o;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "ffmpeg failed on " << path;
        unlink(meta);
        return o;
    }
    // Frames of 100 ms; each frame's values are those of the window that
    // ends with it.
    std::ifstream in(meta);
    std::string line;
    double frame_end = 0;
    while (std::getline(in, line)) {
        double v;
        if (line.rfind("frame:", 0) == 0) {
            size_t p = line.find("pts_time:");
            // pts_time is the frame's start, so 0.3 gives a window end of 0.4. The 9 skips the
            // text "pts_time:".
            frame_end = p == std::string::npos ? 0 : atof(line.c_str() + p + 9) + 0.1;
        } else if (sscanf(line.c_str(), "lavfi.r128.M=%lf", &v) == 1) {
            o.momentary.push_back({frame_end, v});
        } else if (sscanf(line.c_str(), "lavfi.r128.I=%lf", &v) == 1) {
            // Overwritten frame by frame, so the value left at the end covers the whole file.
            o.integrated = v;
        } else if (sscanf(line.c_str(), "lavfi.r128.LRA=%lf", &v) == 1) {
            o.range = v;
        } else if (sscanf(line.c_str(), "lavfi.r128.true_peak=%lf", &v) == 1) {
            o.true_peak = std::max(o.true_peak, v);
        }
    }
    unlink(meta);
    o.ok = !o.momentary.empty();
    EXPECT_TRUE(o.ok) << "no ffmpeg measurement for " << path;
    return o;
}

} // namespace loudness_test
