/*
 * Builds the engine's log and subtitle arguments and narrows JavaScript doubles to the player's
 * number types. The current_ functions fetch the home directory or language list from the platform
 * and hand it to functions that depend on their parameters alone. Both integer conversions share
 * one saturating template, while float keeps NaN and the infinities.
 */
#include "addon_args.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "platform/defaults.h"
#include "platform/files.h"

namespace meridplayer {

std::string log_folder(const std::string& home) { return home + "/Library/TOLVAN_Hubdesk/merid-player"; }

std::string log_argument(const std::string& folder) { return "--logfile=" + folder + "/MeridPlayer.log"; }

std::string subtitle_encoding_argument(const std::vector<std::string>& languages) {
    if (!languages.empty()) {
        const std::string& first = languages.front();
        // Matches anywhere in the first entry, so "zh-Hans-CN" counts but "zh-CN" does not; later
        // entries are ignored.
        if (first.find("zh-Hans") != std::string::npos || first.find("zh-Hant") != std::string::npos) {
            return "--subsdec-encoding=GB18030";
        }
    }
    return "--subsdec-encoding=CP1252";
}

std::string current_log_argument() { return log_argument(log_folder(platform::home_directory())); }

std::string current_subtitle_encoding_argument() {
    return subtitle_encoding_argument(platform::UserDefaults::standard().string_list(platform::kAppleLanguages));
}

namespace {

// Saturating truncation for a signed integer type whose limits are powers of
// two: every bound below is exactly representable as a double.
template <class Int>
Int saturate(double value) {
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // The limits are -2^digits and 2^digits - 1; both powers of two are exact
    // doubles, so the comparisons below are exact.
    const double bound = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    const double truncated = std::trunc(value);
    // For int32_t the bound is 2147483648: 2147483647.9 truncates to 2147483647 and is cast, while
    // the bound itself saturates.
    if (truncated >= bound) return std::numeric_limits<Int>::max();
    // Strict, because -bound is itself representable.
    if (truncated < -bound) return std::numeric_limits<Int>::min();
    return static_cast<Int>(truncated);
}

}  // namespace

int32_t to_int32(double value) { return saturate<int32_t>(value); }

int64_t to_int64(double value) { return saturate<int64_t>(value); }

float to_float(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::isinf(value)) return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    // Infinities have already returned, so only finite values such as 1e39 are clamped.
    if (value > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (value < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(value);
}

std::string escape_nul(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Iterates by length, so text after a NUL is kept; an existing "%" is not escaped.
    for (char c : text) {
        if (c == '\0') {
            out += "%00";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace meridplayer
