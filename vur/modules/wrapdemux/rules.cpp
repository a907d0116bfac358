// Demuxer choice of the wrapping demuxer, from the location's extension.
#include "rules.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

bool iequals(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool icontains(const char *hay, const char *needle)
{
    if (hay == nullptr)
        return false;
    std::string h(hay), n(needle);
    auto lower = [](std::string &s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    };
    lower(h);
    lower(n);
    return h.find(n) != std::string::npos;
}

} // namespace

std::string vur_location_extension(const char *access, const char *location)
{
    if (location == nullptr)
        return std::string();
    std::string loc(location);
    const bool local = access == nullptr || *access == '\0' || strcasecmp(access, "file") == 0;
    if (!local) {
        /* A local file name may hold '?' or '#'; a URL's query and fragment
         * are no part of its path. */
        size_t cut = loc.find_first_of("?#");
        if (cut != std::string::npos)
            loc.resize(cut);
    }
    size_t slash = loc.rfind('/');
    std::string segment = slash == std::string::npos ? loc : loc.substr(slash + 1);
    size_t dot = segment.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    return segment.substr(dot + 1);
}

vur_demux_choice vur_choose_demux(const char *access, const char *location, const char *requested)
{
    vur_demux_choice c;
    c.ext = vur_location_extension(access, location);
    c.name = requested != nullptr && *requested != '\0' ? requested : "any";
    c.forced_avformat = false;
    c.m2ts = iequals(c.ext, "m2ts");
    c.refuse = iequals(c.ext, "pcm");

    if (icontains(requested, "ts")) {
        /* A transport-stream demuxer was asked for (":demux=ts", or the
         * content type): only M2TS changes hands. */
        if (c.m2ts) {
            c.name = "avformat";
            c.forced_avformat = true;
        }
    } else if (!iequals(c.ext, "m3u8")) {
        static const char *const kToAvformat[] = {"m2ts", "ts", "vob", "mpg", "mp3", "ogg", "avi"};
        for (const char *e : kToAvformat) {
            if (iequals(c.ext, e)) {
                c.name = "avformat";
                c.forced_avformat = true;
                break;
            }
        }
    }
    return c;
}
