#include "duration_probe.h"

#include <vlc_common.h>
#include <vlc_url.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vur {
namespace {

struct Deadline {
    std::chrono::steady_clock::time_point at;
};

/* FFmpeg polls this while it connects, waits and reads. */
int deadline_passed(void *opaque)
{
    auto *d = static_cast<const Deadline *>(opaque);
    return std::chrono::steady_clock::now() >= d->at ? 1 : 0;
}

std::string format_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    const int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    std::string line(text, static_cast<size_t>(n));
    free(text);
    return line;
}

/* What FFmpeg is asked to open: "file://" locations are percent-encoded
 * URIs, which FFmpeg's file protocol does not decode. */
std::string ffmpeg_location(const char *location)
{
    if (strncmp(location, "file://", 7) == 0) {
        char *path = vlc_uri2path(location);
        if (path) {
            std::string out = std::string("file:") + path;
            free(path);
            return out;
        }
    }
    return location;
}

} // namespace

int64_t probe_duration_ms(const char *location, const ProbeLog &log,
                          std::chrono::milliseconds deadline)
{
    static std::once_flag network_once;
    std::call_once(network_once, [] { avformat_network_init(); });

    Deadline d{std::chrono::steady_clock::now() + deadline};
    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt)
        return -1;
    fmt->interrupt_callback.callback = deadline_passed;
    fmt->interrupt_callback.opaque = &d;

    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kProbeProtocols, 0);
    const std::string url = ffmpeg_location(location);
    int ret = avformat_open_input(&fmt, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        /* avformat_open_input freed the context. */
        log(format_line("avformat_open_input failed:%s,ret=%d", location, ret));
        return -1;
    }

    int64_t result = -1;
    ret = avformat_find_stream_info(fmt, nullptr);
    if (ret < 0) {
        log("avformat_find_stream_info failed");
    } else {
        /* FFmpeg leaves AV_NOPTS_VALUE when it has no duration (raw video
         * streams, for one); that and nonsense values are "unknown". */
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            result = fmt->duration / 1000;
        log(format_line("ffmpeg mrl = %s, vurDuration = %d", location, static_cast<int>(result)));
    }
    avformat_close_input(&fmt);
    return result;
}

} // namespace vur
