// The system log: one line per message on standard error. Tests can capture
// the lines that are logged while a SystemLogCapture exists.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

// Writes `text` as one line (a line end is added) with a single write().
PLATFORM_API void system_log(std::string_view text);

// printf-style form of system_log. A format that fails logs nothing.
PLATFORM_API void system_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects every system-log line from its construction to its destruction,
// from every thread. Several captures may exist at once; each sees every line.
class PLATFORM_API SystemLogCapture {
public:
    SystemLogCapture();
    ~SystemLogCapture();
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Number of captured lines that contain `needle`.
    std::size_t count(std::string_view needle) const;
    bool contains(std::string_view needle) const { return count(needle) > 0; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
