/*
 * Tells a JSON error answer from other data. The first two bytes are tested before the bounded
 * copy is made and parsed, so a block that starts otherwise costs neither.
 */
#include "json_error.h"

#include <nlohmann/json.hpp>

#include <cstring>

std::optional<std::string> vur_json_copy(const void *data, size_t len, size_t bound)
{
    if (data == nullptr || len == 0)
        return std::nullopt;
    if (len > bound)
        len = bound;
    const char *p = static_cast<const char *>(data);
    const void *nul = memchr(p, '\0', len);
    return std::string(p, nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : len);
}

bool vur_json_is_object_text(const std::string &text)
{
    return !text.empty() && text[0] == '{' && nlohmann::json::accept(text);
}

bool vur_json_error_document(const void *data, size_t len, std::string *text)
{
    const char *p = static_cast<const char *>(data);
    if (p == nullptr || len <= 2 || p[0] != '{' || p[1] != '"')
        return false;
    std::optional<std::string> copy = vur_json_copy(data, len);
    // text is written only after this test, so the caller's string stays untouched when the answer
    // is false.
    if (!copy || !vur_json_is_object_text(*copy))
        return false;
    if (text != nullptr)
        *text = std::move(*copy);
    return true;
}
