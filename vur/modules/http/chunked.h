/* The chunked transfer coding, without the engine.
 *
 * vur_http_chunk_decoder takes the raw bytes of a chunked body in any split
 * and hands out the data of its chunks. A size line is hexadecimal digits,
 * optionally followed by spaces and ";extensions"; its value must fit in a
 * signed 64-bit number ("fffffffffffffffff" overflows) and at least one
 * digit is needed ("g", "0x10" and "" are refused). Each chunk's data ends
 * with CRLF. After the last (0) chunk the trailer lines are skipped up to the
 * empty line. Every line ends with CRLF and holds at most 8 KiB.
 */
#ifndef VUR_MODULES_HTTP_CHUNKED_H
#define VUR_MODULES_HTTP_CHUNKED_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class vur_http_result { more, done, error };

constexpr size_t kVurHttpMaxLineBytes = 8192; /* of one line, CRLF included */

/* Adds bytes of in to line up to its LF. done: line holds one whole line,
 * CRLF removed (clear it before the next); more: all of in was taken; error:
 * a line longer than kVurHttpMaxLineBytes or an LF without CR (why set). */
vur_http_result vur_http_take_line(std::string &line, const char *in, size_t len, size_t *used,
                                   const char **why);

class vur_http_chunk_decoder {
public:
    /* Decodes from in (len bytes) into out (at most cap bytes). *used and
     * *produced receive the counts. Returns done once the trailers' empty
     * line was taken, error with error() set on bad input. */
    vur_http_result feed(const char *in, size_t len, size_t *used, char *out, size_t cap,
                         size_t *produced);
    const char *error() const { return error_; }

private:
    enum class state { size, data, data_cr, data_lf, trailer, done, error };
    vur_http_result fail(const char *why);
    bool size_line(const std::string &line);

    state state_ = state::size;
    uint64_t left_ = 0;
    std::string line_;
    const char *error_ = nullptr;
};

#endif
