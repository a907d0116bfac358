// The parts of the addon's argument handling that need no JavaScript engine:
// the engine arguments derived from the user's home and languages, and the
// conversions of JavaScript numbers to the player's integer and float types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace meridplayer {

// "<home>/Library/TOLVAN_Hubdesk/merid-player". Nothing is created.
std::string log_folder(const std::string& home);

// "--logfile=<folder>/MeridPlayer.log", whatever the folder's length.
std::string log_argument(const std::string& folder);

// "--subsdec-encoding=GB18030" when the first language contains "zh-Hans" or
// "zh-Hant" (case-sensitive), else "--subsdec-encoding=CP1252" (also for an
// empty list).
std::string subtitle_encoding_argument(const std::vector<std::string>& languages);

// The same two arguments from the process's own state: the platform home
// directory and the user defaults list "AppleLanguages".
std::string current_log_argument();
std::string current_subtitle_encoding_argument();

// JavaScript numbers to the player's types without undefined behaviour.
// Integers: NaN gives 0, infinities and out-of-range values saturate at the
// type's limits, everything else truncates toward zero.
int32_t to_int32(double value);
int64_t to_int64(double value);
// Finite values are clamped to +-FLT_MAX before narrowing; NaN and the
// infinities keep their meaning.
float to_float(double value);

// The text with every NUL byte written as "%00".
std::string escape_nul(const std::string& text);

}  // namespace meridplayer
