/*
 * Keeps named lists of strings in memory, with the language list taken from an environment
 * variable on first use. Reads and changes take the mutex and run seed_locked() before they touch
 * the map, so seeding happens once and explicit changes win over it. After reset() the next call
 * reads the environment again.
 */
#include "platform/defaults.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "zh-Hans-CN, en" -> {"zh-Hans-CN", "en"}; empty entries are skipped.
std::vector<std::string> split_list(const char* text) {
    std::vector<std::string> out;
    std::string s(text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        std::string item = trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        // Tested after the item is stored, so text without a comma still gives one entry.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

struct UserDefaults::Impl {
    std::mutex mutex;
    bool seeded = false;
    std::map<std::string, std::vector<std::string>> lists;

    // The caller must hold the mutex.
    void seed_locked() {
        if (seeded) return;
        // Set even when the variable turns out missing, so it is not looked up again.
        seeded = true;
        if (const char* env = std::getenv(kAppleLanguagesEnv)) {
            std::vector<std::string> langs = split_list(env);
            // A value such as " , " has no entries and leaves the key absent, so has() returns
            // false.
            if (!langs.empty()) lists[kAppleLanguages] = std::move(langs);
        }
    }
};

UserDefaults& UserDefaults::standard() {
    // Never destroyed, like the other process-wide stand-ins.
    static UserDefaults* d = new UserDefaults;
    return *d;
}

UserDefaults::UserDefaults() : impl_(new Impl) {}

std::vector<std::string> UserDefaults::string_list(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->seed_locked();
    auto it = impl_->lists.find(key);
    // Returns a copy, usable after the unlock. An absent key and a stored empty list look alike
    // here; has() tells them apart.
    return it == impl_->lists.end() ? std::vector<std::string>{} : it->second;
}

bool UserDefaults::has(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->seed_locked();
    return impl_->lists.count(key) != 0;
}

void UserDefaults::set_string_list(const std::string& key, std::vector<std::string> value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->seed_locked();  // a later first read must not overwrite this value
    impl_->lists[key] = std::move(value);
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Seeding first makes the removal last; otherwise the next read would bring the language list
    // back.
    impl_->seed_locked();
    impl_->lists.erase(key);
}

void UserDefaults::reset() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lists.clear();
    impl_->seeded = false;
}

}  // namespace platform
