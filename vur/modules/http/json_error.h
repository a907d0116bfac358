/* JSON error documents, without the engine.
 *
 * The NAS answers a refused or failed request with a short JSON object, as
 * the whole body, sometimes even with status 200. A block of data counts as
 * such a document when it holds more than 2 bytes, its first two are `{"`,
 * and its text copy is one whole JSON value.
 *
 * The copy follows the rules of a "json strdup": nothing for an empty
 * block; otherwise the bytes up to the first NUL, and never more than
 * kVurJsonErrorMaxCopy of them (a longer block yields a cut copy, which is
 * then no whole document).
 */
#ifndef VUR_MODULES_HTTP_JSON_ERROR_H
#define VUR_MODULES_HTTP_JSON_ERROR_H

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t kVurJsonErrorMaxCopy = 64 * 1024;

/* The NUL-terminated copy of a block, or nothing for an empty one. */
std::optional<std::string> vur_json_copy(const void *data, size_t len,
                                         size_t bound = kVurJsonErrorMaxCopy);

/* True when data is a JSON error document; text then receives its copy. */
bool vur_json_error_document(const void *data, size_t len, std::string *text);

/* True when text is one whole JSON value that starts with '{'. */
bool vur_json_is_object_text(const std::string &text);

#endif
