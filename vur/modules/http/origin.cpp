/*
 * Splits an http or https location into scheme, host and port, and compares two such results. The
 * parser narrows the text step by step: scheme, authority, user information, then host and port. A
 * location it cannot parse has no origin and so matches nothing, not even itself.
 */
#include "origin.h"

#include <cctype>

namespace {
std::string lower(std::string_view v)
{
    std::string s(v);
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

std::optional<vur_http_origin> vur_http_origin_of(std::string_view url)
{
    size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    vur_http_origin o;
    o.scheme = lower(url.substr(0, sep));
    unsigned def;
    if (o.scheme == "http")
        def = 80;
    else if (o.scheme == "https")
        def = 443;
    else
        return std::nullopt;
    std::string_view auth = url.substr(sep + 3);
    size_t end = auth.find_first_of("/?#");
    if (end != std::string_view::npos)
        auth = auth.substr(0, end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos)
        auth = auth.substr(at + 1);
    std::string_view host, port;
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = auth.substr(1, close - 1);
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        size_t colon = auth.rfind(':');
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos)
            port = auth.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    o.host = lower(host);
    o.port = def;
    if (!port.empty()) {
        unsigned v = 0;
        for (char c : port) {
            // v is tested before it grows, so a long row of digits cannot overflow it: 65536
            // leaves the loop and fails below, while one more digit fails here.
            if (c < '0' || c > '9' || v > 65535)
                return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v == 0 || v > 65535)
            return std::nullopt;
        o.port = v;
    }
    return o;
}

bool vur_http_same_origin(std::string_view a, std::string_view b)
{
    auto oa = vur_http_origin_of(a), ob = vur_http_origin_of(b);
    return oa && ob && *oa == *ob;
}
