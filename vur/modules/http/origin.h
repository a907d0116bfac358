/* Origins of locations, without the engine.
 *
 * A bearer token belongs to the origin (scheme, host, port) of the media
 * location it came with, and goes only to that origin. Schemes and host
 * names compare without regard to case; a missing port is the scheme's
 * default (80 for http, 443 for https); an IPv6 literal is compared without
 * its brackets. Since the scheme is part of the origin, a redirect from
 * https down to http always leaves the origin.
 */
#ifndef VUR_MODULES_HTTP_ORIGIN_H
#define VUR_MODULES_HTTP_ORIGIN_H

#include <optional>
#include <string>
#include <string_view>

struct vur_http_origin {
    std::string scheme; /* lower case */
    std::string host;   /* lower case, no brackets */
    unsigned port = 0;

    bool operator==(const vur_http_origin &o) const
    {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

/* The origin of an absolute http:// or https:// location, or nothing. */
std::optional<vur_http_origin> vur_http_origin_of(std::string_view url);

/* True when both are http(s) locations of one origin. */
bool vur_http_same_origin(std::string_view a, std::string_view b);

#endif
