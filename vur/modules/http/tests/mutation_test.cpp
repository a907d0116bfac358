// A bounded mutation loop over the response parser, the chunk decoder and
// the JSON check: random byte flips, cuts and repeats of valid responses
// must end in a result or an error, never in a crash, an endless loop or a
// read out of bounds (the parsers label also runs under ASan and UBSan).
#include "json_error.h"
#include "origin.h"
#include "parse_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace {

const char *kSeeds[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Range: bytes 0-4/5\r\n\r\nhello",
    "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n",
    "HTTP/1.0 403 Forbidden\r\nContent-Type: application/json\r\n\r\n{\"error_code\":403,\"error_msg\":\"no\"}",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: https://[::1]:8443/x\r\n\r\n",
};

std::string mutate(std::string s, std::mt19937 &rng)
{
    std::uniform_int_distribution<int> op(0, 5);
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps && !s.empty(); i++) {
        size_t at = rng() % s.size();
        switch (op(rng)) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        case 2: s.insert(at, s.substr(at, 1 + rng() % 16)); break;
        case 3: s.insert(at, 1, "\r\n:;{\"0f "[rng() % 9]); break;
        case 4: s.resize(at); break;
        case 5: s.insert(at, std::string(1 + rng() % 9000, 'f')); break;
        }
    }
    return s;
}

TEST(Mutation, ParsersSurviveMutatedInput)
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::seconds(30);
    std::mt19937 rng(20261217);
    unsigned long rounds = 0;
    while (clock::now() < until) {
        for (int k = 0; k < 64; k++, rounds++) {
            std::string s = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
            parsed_response r = parse_response(s, 1 + rng() % 64, rng() % 2);
            if (r.ok) {
                EXPECT_GE(r.status, 100);
            }
            std::string text;
            vur_json_error_document(s.data(), s.size(), &text);
            size_t brace = s.find('{');
            if (brace != std::string::npos)
                vur_json_error_document(s.data() + brace, s.size() - brace, &text);
            vur_http_origin_of(s);
        }
    }
    EXPECT_GT(rounds, 1000u);
}

} // namespace
