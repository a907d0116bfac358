// Locations the engine core is never given; see location_check.h.
#include "location_check.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

bool scheme_part(const char *begin, const char *end)
{
    if (begin == end || !isalpha((unsigned char)*begin))
        return false;
    for (const char *p = begin + 1; p < end; p++) {
        const unsigned char c = (unsigned char)*p;
        if (!isalnum(c) && c != '+' && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

/* "access" or "access/demux". */
bool valid_scheme(const char *begin, const char *end)
{
    const char *slash = static_cast<const char *>(memchr(begin, '/', end - begin));
    // Splitting happens at the first slash alone: in "a/b/c" the second part is "b/c", whose slash
    // scheme_part refuses.
    if (slash == nullptr)
        return scheme_part(begin, end);
    return scheme_part(begin, slash) && scheme_part(slash + 1, end);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Kept apart from the digit value 0, which decodes_to_nul looks for.
    return -1;
}

/* Whether one pass of percent-decoding (the core's) gives a NUL byte. */
bool decodes_to_nul(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; p++) {
        // Two characters must follow the percent sign inside the range, or p[1] and p[2] would
        // reach past end.
        if (*p != '%' || end - p < 3)
            continue;
        const int hi = hex_value(p[1]);
        const int lo = hex_value(p[2]);
        if (hi < 0 || lo < 0)
            continue;
        if (hi == 0 && lo == 0)
            return true;
        // Steps over both digits, so decoded output is not decoded again: "%2500" becomes the text
        // "%00" and passes.
        p += 2;
    }
    return false;
}

} // namespace

const char *vur_location_problem(const char *location)
{
    if (location == nullptr || *location == '\0')
        return "not a URL: the location is empty";
    const char *sep = strstr(location, "://");
    if (sep == nullptr)
        return "not a URL: the location has no scheme";
    if (!valid_scheme(location, sep))
        return "not a URL: the location's scheme is not valid";

    const char *rest = sep + 3;
    const char *access_end = static_cast<const char *>(memchr(location, '/', sep - location));
    if (access_end == nullptr)
        access_end = sep;
    const bool file = access_end - location == 4 && strncasecmp(location, "file", 4) == 0;
    const char *path_end = rest + strcspn(rest, file ? "#" : "?#");
    if (decodes_to_nul(rest, path_end))
        return "the location's path holds a NUL byte (%00)";
    return nullptr;
}
