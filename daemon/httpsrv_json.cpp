// JSON bodies of the control API (see httpsrv_json.h).
#include "httpsrv_json.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Builds one flat JSON object from a variadic list, with keys and text values passing through the
// same escaping. The text grows in a string and is copied to out only once its full length is
// known, so the caller gets a whole object or "".
void append_text(std::string *s, const char *t) {
  for (; *t; ++t) {
    unsigned char c = static_cast<unsigned char>(*t);
    if (c == '"' || c == '\\') {
      s->push_back('\\');
      s->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      s->append(esc);
    } else {
      s->push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

extern "C" int httpsrv_reply_json_fmt(char *out, ...) {
  std::string s = "{";
  va_list ap;
  va_start(ap, out);
  for (;;) {
    int type = va_arg(ap, int);
    // An unknown type ends the list like HSJ_END, since the type of its value could not be known.
    if (type != HSJ_INT && type != HSJ_STR) break;
    const char *key = va_arg(ap, const char *);
    // The string starts as "{", so a size above 1 means a pair came before.
    if (s.size() > 1) s.push_back(',');
    s.push_back('"');
    append_text(&s, key);
    s.append("\":");
    if (type == HSJ_INT) {
      s.append(std::to_string(va_arg(ap, int)));
    } else {
      const char *v = va_arg(ap, const char *);
      s.push_back('"');
      append_text(&s, v ? v : "");
      s.push_back('"');
    }
    // The text only grows, so the rest can be skipped; the test below then returns -1.
    if (s.size() >= QVCH_JSON_MAX) break;
  }
  va_end(ap);
  s.push_back('}');
  if (s.size() >= QVCH_JSON_MAX) {
    out[0] = '\0';
    return -1;
  }
  s.copy(out, s.size());
  out[s.size()] = '\0';
  return static_cast<int>(s.size());
}
