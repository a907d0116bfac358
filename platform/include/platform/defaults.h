// The user defaults store: string lists by key, process-wide.
//
// "AppleLanguages" is seeded on first use from the environment variable
// TOLVAN_APPLE_LANGUAGES, a comma-separated list (e.g. "zh-Hans-CN,en").
#pragma once

#include <string>
#include <vector>

#include "platform/export.h"

namespace platform {

inline constexpr char kAppleLanguages[] = "AppleLanguages";
inline constexpr char kAppleLanguagesEnv[] = "TOLVAN_APPLE_LANGUAGES";

class PLATFORM_API UserDefaults {
public:
    // The standard store. Created on first use, never destroyed.
    static UserDefaults& standard();

    // The list stored under `key`; empty when there is none.
    std::vector<std::string> string_list(const std::string& key);
    bool has(const std::string& key);

    void set_string_list(const std::string& key, std::vector<std::string> value);
    void remove(const std::string& key);

    // Forgets every value; the next use seeds again from the environment.
    void reset();

    struct Impl;

private:
    UserDefaults();
    ~UserDefaults() = delete;
    Impl* impl_;
};

}  // namespace platform
