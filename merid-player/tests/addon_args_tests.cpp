/*
 * Checks the helpers that build player arguments and convert values: language list to subtitle
 * charset, home folder to log file option, doubles to narrower numbers, and text holding NUL
 * bytes. Most tests walk a table of inputs and expected results. They use EXPECT checks, so one
 * failing row does not hide the rows after it. The tests share only constants and keep no state,
 * so they can run in any order.
 */
#include "addon_args.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using meridplayer::subtitle_encoding_argument;

struct EncodingCase {
    std::vector<std::string> languages;
    const char* expected;
};

TEST(SubtitleEncoding, FirstLanguageChoosesTheCharset) {
    // Both Chinese script tags give GB18030, while a bare "zh" and an empty list fall back to
    // CP1252.
    const EncodingCase cases[] = {
        {{"zh-Hans-CN", "en"}, "--subsdec-encoding=GB18030"},
        {{"zh-Hant-TW"}, "--subsdec-encoding=GB18030"},
        {{"en-US", "zh-Hans-CN"}, "--subsdec-encoding=CP1252"},  // only the first entry counts
        {{}, "--subsdec-encoding=CP1252"},
        {{"zh-HANS"}, "--subsdec-encoding=CP1252"},  // case-sensitive
        {{"zh"}, "--subsdec-encoding=CP1252"},
    };
    for (const auto& c : cases) {
        std::string list;
        for (const auto& l : c.languages) list += l + ",";
        EXPECT_EQ(subtitle_encoding_argument(c.languages), c.expected) << "languages: [" << list << "]";
    }
}

TEST(LogArgument, FolderUnderHomeAndFullLengthPath) {
    EXPECT_EQ(meridplayer::log_folder("/home/u"), "/home/u/Library/TOLVAN_Hubdesk/merid-player");
    EXPECT_EQ(meridplayer::log_argument("/home/u/Library/TOLVAN_Hubdesk/merid-player"),
              "--logfile=/home/u/Library/TOLVAN_Hubdesk/merid-player/MeridPlayer.log");
    // A home far longer than any fixed buffer is kept whole.
    const std::string home = "/" + std::string(5000, 'h');
    // The folder feeds straight into the argument, so a cut in either step would show here with
    // this 5001-character home.
    const std::string arg = meridplayer::log_argument(meridplayer::log_folder(home));
    EXPECT_EQ(arg, "--logfile=" + home + "/Library/TOLVAN_Hubdesk/merid-player/MeridPlayer.log");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One above the int32 maximum. A double holds this value and its neighbours at 0.5 and 1 exactly,
// so the boundary rows are not blurred by rounding.
constexpr double k2p31 = 2147483648.0;

struct IntCase {
    double in;
    int32_t i32;
    int64_t i64;
};

// A plain C++ cast of NaN or an out-of-range double to an integer is undefined, so these results
// must come from explicit checks. Truncation goes toward zero: -2147483648.5 becomes -2147483648,
// which still fits.
TEST(NumberConversion, IntegersSaturateAndTruncate) {
    constexpr int32_t i32max = std::numeric_limits<int32_t>::max();
    constexpr int32_t i32min = std::numeric_limits<int32_t>::min();
    constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
    constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
    const IntCase cases[] = {
        {kNaN, 0, 0},
        {kInf, i32max, i64max},
        {-kInf, i32min, i64min},
        {1e300, i32max, i64max},
        {-1e300, i32min, i64min},
        {k2p31, i32max, 2147483648LL},
        {-k2p31 - 1, i32min, -2147483649LL},
        {-k2p31, i32min, -2147483648LL},
        {-k2p31 - 0.5, i32min, -2147483648LL},  // truncates into range
        {k2p31 - 0.5, i32max, 2147483647LL},
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {-0.0, 0, 0},
        {9223372036854775808.0, i32max, i64max},    // 2^63
        {-9223372036854775808.0, i32min, i64min},   // -2^63, exactly the minimum
        {-9223372036854777856.0, i32min, i64min},   // the next double below
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meridplayer::to_int32(c.in), c.i32) << "input " << c.in;
        EXPECT_EQ(meridplayer::to_int64(c.in), c.i64) << "input " << c.in;
    }
}

TEST(NumberConversion, FloatsClampFiniteValuesAndKeepNaN) {
    struct FloatCase {
        double in;
        float out;
    };
    // Above 2^31 floats are 256 apart, so -2147483649 rounds to -2147483648 on both sides of the
    // comparison.
    const FloatCase cases[] = {
        {kInf, std::numeric_limits<float>::infinity()},
        {-kInf, -std::numeric_limits<float>::infinity()},
        {1e300, FLT_MAX},
        {-1e300, -FLT_MAX},
        {1e39, FLT_MAX},
        {k2p31, 2147483648.0f},
        {-k2p31 - 1, -2147483649.0f},
        {2.9, 2.9f},
        {-2.9, -2.9f},
        {static_cast<double>(FLT_MAX), FLT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(meridplayer::to_float(c.in), c.out) << "input " << c.in;
    // NaN compares unequal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(meridplayer::to_float(kNaN)));
}

TEST(LocationText, NulBytesAreWrittenOut) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL; a plain literal would end there, turning "\0" into
    // an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"file:///a/clip.mp4", "file:///a/clip.mp4"},
        {"file:///a/clip.mp4\0.txt"s, "file:///a/clip.mp4%00.txt"},
        {"\0"s, "%00"},
        {"a\0\0b"s, "a%00%00b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(meridplayer::escape_nul(in), out) << out;
}

}  // namespace
