/*
 * Writes each message to standard error and appends a copy to the captures registered at that
 * moment. A capture shares its Impl with the global list from its constructor to its destructor,
 * and system_log fills it from whichever thread logs. Where both locks are needed, the list's
 * mutex is taken before the capture's own; the reverse order could deadlock.
 */
#include "platform/system_log.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

// Has its own mutex, so reading one capture's lines doesn't need the lock on the list.
struct SystemLogCapture::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

struct Captures {
    std::mutex mutex;
    std::vector<std::shared_ptr<SystemLogCapture::Impl>> list;
};

// Never destroyed: engine threads may log while the process exits.
Captures& captures() {
    static Captures* c = new Captures;
    return *c;
}

// Joins prefix, text and newline before writing, so that messages from several threads are not
// handed to the kernel in pieces. The text "hi" becomes "name[123]: hi".
void write_stderr(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 32);
    line += program_invocation_short_name;
    line += '[';
    line += std::to_string(getpid());
    line += "]: ";
    line += text;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    // write() may take just a part: after 10 of 30 bytes the loop goes on with the other 20. An
    // interrupted call is repeated; another error drops the rest, as there is nowhere to report
    // it.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void system_log(std::string_view text) {
    write_stderr(text);
    Captures& c = captures();
    // Held for the whole loop, so a capture can't leave the list while it is being walked.
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& cap : c.list) {
        std::lock_guard<std::mutex> cl(cap->mutex);
        cap->lines.emplace_back(text);
    }
}

void system_logf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    // On failure the contents of text are undefined, so it is neither logged nor freed.
    if (n < 0) return;
    system_log(std::string_view(text, static_cast<size_t>(n)));
    free(text);
}

SystemLogCapture::SystemLogCapture() : impl_(std::make_shared<Impl>()) {
    Captures& c = captures();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.list.push_back(impl_);
}

SystemLogCapture::~SystemLogCapture() {
    Captures& c = captures();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Compares the shared pointers, not the lines, so other captures with equal contents stay
    // registered.
    c.list.erase(std::remove(c.list.begin(), c.list.end(), impl_), c.list.end());
}

std::vector<std::string> SystemLogCapture::lines() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

std::size_t SystemLogCapture::count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts matching lines, not occurrences: a line that holds the needle twice adds 1.
    return static_cast<std::size_t>(std::count_if(
        impl_->lines.begin(), impl_->lines.end(),
        [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace platform
