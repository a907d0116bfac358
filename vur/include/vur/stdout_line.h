/* The few texts that the engine, its outputs and the script host addon write
 * to the process's standard output rather than to the engine's log.
 *
 * Each call formats its whole text first and hands it to stdio in one write,
 * then flushes: the text reaches the descriptor at once and in one piece,
 * whichever thread writes it, and stays in order with the host's own writes
 * to the same descriptor (node writes to it directly, past stdio's buffer).
 *
 * C++, header only: the layer, the built-in modules and the addon each
 * compile it in, with no library symbol between them. */
#ifndef VUR_STDOUT_LINE_H
#define VUR_STDOUT_LINE_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vur {

/* Writes the printf-formatted text (its line end included, where it has one)
 * to standard output and flushes it. A text that cannot be formatted writes
 * nothing. */
__attribute__((format(printf, 1, 2))) inline void stdout_print(const char *fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string large;
    const char *text = small;
    if (n >= static_cast<int>(sizeof small)) {
        large.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&large[0], large.size(), fmt, again);
        text = large.c_str();
    }
    va_end(again);
    if (n <= 0)
        return;
    /* The write and its flush as one, against other threads' stdio writes. */
    flockfile(stdout);
    std::fwrite(text, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

} // namespace vur

#endif
