// avio access "tolvan_avio": locations read through FFmpeg's own protocols
// (avio://<url>, rtmp and its variants).
//
// Registration: capability "access", the shortcuts of the stock avio access,
// score 0 (the stock one has -1); never "http" or "https". Once it has taken
// a location every failure returns VLC_ETIMEOUT.
//
// Open: the user's "avio-options" ({key=value,...}, inherited) are parsed,
// then "timeout" = 15000000 (µs), "reconnect" = 1 and "reconnect_delay_max"
// = 8 replace any equal keys, before avio_open2. Waits end when the input is
// stopped (the interrupt callback asks vlc_killed).
//
// Failures become source errors with FFmpeg's (negative) code: a read that
// fails before the size known at open ("avio read, error: %d, pos: %lld,
// size: %lld"; the read then reports the end of the stream, as always); a
// seek that fails (AVERROR(EOVERFLOW) above the largest signed 64-bit
// offset), except one to exactly the known size, which succeeds.
//
// HTTP(S) sources can pause: the pause touches nothing, and "reconnect"
// recovers a connection that the server closed meanwhile.
#include "avio.h"

#include "source_error/source_error.h"
#include "stream_answers.h"

#include <vlc_access.h>
#include <vlc_interrupt.h>
#include <vlc_plugin.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <strings.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

namespace {

std::atomic<void (*)(const AVDictionary *)> g_open_hook{nullptr};

struct avio_sys {
    AVIOContext *ctx = nullptr;
    int64_t size = -1;
    bool http = false;
};

int interrupt_cb(void *)
{
    return vlc_killed() ? 1 : 0;
}

std::string av_err(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

ssize_t Read(stream_t *s, void *buf, size_t len)
{
    auto *sys = static_cast<avio_sys *>(s->p_sys);
    int n = avio_read(sys->ctx, static_cast<unsigned char *>(buf), len > INT_MAX ? INT_MAX : (int)len);
    if (n > 0)
        return n;
    if (n < 0 && n != AVERROR_EOF) {
        const int64_t pos = avio_tell(sys->ctx);
        if (sys->size >= 0 && pos < sys->size) {
            msg_Err(s, "avio read, error: %d, pos: %lld, size: %lld", n, (long long)pos,
                    (long long)sys->size);
            vur_source_error_set(VLC_OBJECT(s), n, nullptr);
        }
    }
    return 0;
}

int Seek(stream_t *s, uint64_t offset)
{
    auto *sys = static_cast<avio_sys *>(s->p_sys);
    int ret;
    if (offset > (uint64_t)INT64_MAX) {
        ret = AVERROR(EOVERFLOW);
    } else {
        int64_t r = avio_seek(sys->ctx, (int64_t)offset, SEEK_SET);
        if (r >= 0)
            return VLC_SUCCESS;
        ret = (int)r;
    }
    msg_Err(s, "Seek to %" PRIu64 " failed: %s", offset, av_err(ret).c_str());
    if (sys->size >= 0 && offset == (uint64_t)sys->size)
        return VLC_SUCCESS;
    vur_source_error_set(VLC_OBJECT(s), ret, nullptr);
    return VLC_EGENERIC;
}

int Control(stream_t *s, int query, va_list args)
{
    auto *sys = static_cast<avio_sys *>(s->p_sys);
    if (query == STREAM_SET_PAUSE_STATE) {
        bool paused = (bool)va_arg(args, int);
        if (sys->http)
            return VLC_SUCCESS;
        return avio_pause(sys->ctx, paused) >= 0 ? VLC_SUCCESS : VLC_EGENERIC;
    }
    vur_stream_answers a;
    a.can_seek = sys->ctx->seekable != 0;
    a.can_pause = sys->http || sys->ctx->read_pause != nullptr;
    a.can_control_pace = true;
    a.has_size = sys->size >= 0;
    a.size = sys->size >= 0 ? (uint64_t)sys->size : 0;
    a.pts_delay = INT64_C(1000) * var_InheritInteger(s, "network-caching");
    return vur_stream_answer(a, query, args);
}

/* "{a=b,c=d}" (or without braces) into dict. */
void parse_options(const char *text, AVDictionary **dict)
{
    std::string t = text;
    if (!t.empty() && t.front() == '{')
        t.erase(0, 1);
    if (!t.empty() && t.back() == '}')
        t.pop_back();
    if (!t.empty())
        av_dict_parse_string(dict, t.c_str(), "=", ",", 0);
}

int Open(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    if (s->psz_name == nullptr || s->psz_location == nullptr)
        return VLC_EGENERIC;
    std::string url;
    if (strcasecmp(s->psz_name, "avio") == 0)
        url = s->psz_location;
    else
        url = std::string(s->psz_name) + "://" + s->psz_location;

    /* Taken: every failure from here on is final. */
    avformat_network_init();
    AVDictionary *options = nullptr;
    char *user = var_InheritString(obj, "avio-options");
    if (user != nullptr)
        parse_options(user, &options);
    free(user);
    av_dict_set(&options, "timeout", "15000000", 0);
    av_dict_set(&options, "reconnect", "1", 0);
    av_dict_set(&options, "reconnect_delay_max", "8", 0);
    if (auto hook = g_open_hook.load())
        hook(options);

    auto *sys = new (std::nothrow) avio_sys;
    if (sys == nullptr) {
        av_dict_free(&options);
        return VLC_ETIMEOUT;
    }
    const AVIOInterruptCB cb = {interrupt_cb, nullptr};
    int ret = avio_open2(&sys->ctx, url.c_str(), AVIO_FLAG_READ, &cb, &options);
    AVDictionaryEntry *left = nullptr;
    while ((left = av_dict_get(options, "", left, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        msg_Dbg(s, "unknown option \"%s\"", left->key);
    av_dict_free(&options);
    if (ret < 0) {
        msg_Err(s, "Failed to open %s: %s", url.c_str(), av_err(ret).c_str());
        delete sys;
        return VLC_ETIMEOUT;
    }
    sys->size = avio_size(sys->ctx);
    sys->http = strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
    s->p_sys = sys;
    s->pf_read = Read;
    s->pf_block = nullptr;
    s->pf_seek = Seek;
    s->pf_control = Control;
    return VLC_SUCCESS;
}

void Close(vlc_object_t *obj)
{
    auto *s = reinterpret_cast<stream_t *>(obj);
    auto *sys = static_cast<avio_sys *>(s->p_sys);
    avio_closep(&sys->ctx);
    delete sys;
}

const char *const kShortcuts[] = {"avio", "rtmp", "rtmpe", "rtmps", "rtmpt", "rtmpte", "rtmpts"};

} // namespace

extern "C" void vur_avio_set_open_hook(void (*hook)(const AVDictionary *))
{
    g_open_hook.store(hook);
}

vlc_module_begin()
    set_shortname("avio")
    set_description("FFmpeg protocol access of the Tolvan engine")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_ACCESS)
    set_capability("access", 0)
    if (vlc_module_set(VLC_MODULE_SHORTCUT, sizeof(kShortcuts) / sizeof(kShortcuts[0]), kShortcuts))
        goto error;
    set_callbacks(Open, Close)
vlc_module_end()
