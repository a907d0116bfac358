// HTTP/1.x message parser, builder and printer (see httpkg.h).
//
// The head is read by a byte machine, run a stretch at a time: every head
// byte counts against the head limit before anything else; a CR is held back
// until the next byte shows whether it ends the line (LF) or is content; every
// content byte counts against the line limit. The same bytes thus give the
// same result, error code included, however they are cut into pieces.
#include "httpkg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

extern "C" {
// A null hook selects the standard function. Set the hooks together and before the first
// allocation, since a block must be released by the partner of the function that made it.
void *(*__hp_hook_malloc)(size_t size) = nullptr;
void *(*__hp_hook_calloc)(size_t n, size_t size) = nullptr;
void *(*__hp_hook_realloc)(void *p, size_t size) = nullptr;
void (*__hp_hook_free)(void *p) = nullptr;

void *hp_malloc(size_t size) { return __hp_hook_malloc ? __hp_hook_malloc(size) : std::malloc(size); }
void *hp_calloc(size_t n, size_t size) { return __hp_hook_calloc ? __hp_hook_calloc(n, size) : std::calloc(n, size); }
void *hp_realloc(void *p, size_t size) { return __hp_hook_realloc ? __hp_hook_realloc(p, size) : std::realloc(p, size); }
// Null is passed on to the hook as well, because error paths here free pointers that may be null;
// a custom free must accept it.
void hp_free(void *p) {
  if (__hp_hook_free)
    __hp_hook_free(p);
  else
    std::free(p);
}
}  // extern "C"

namespace {

constexpr int64_t kMaxLengthDigits = 18;  // any 18-digit number fits in int64_t

// ASCII only and independent of the locale, so header names compare the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-name equality of a stored NUL-terminated name and n bytes, any case.
bool name_eq(const char *stored, const char *name, size_t n) {
  size_t i = 0;
  for (; i < n; ++i)
    if (stored[i] == '\0' || lower(stored[i]) != lower(name[i])) return false;
  // The stored name must end here too; without this test "Host" would match a stored "Hostname".
  return stored[i] == '\0';
}

bool has_byte(const char *s, size_t n, char c) { return std::memchr(s, c, n) != nullptr; }

// Copy of [s, s+n) into *out (null for n == 0); false only when memory ran out.
bool copy_field(const char *s, size_t n, char **out) {
  *out = n ? xstrndup(s, n) : nullptr;
  // A null copy means failure only for n > 0, because an empty field is stored as null on purpose.
  return n == 0 || *out != nullptr;
}

// The leading decimal digits of s: 0 when there are none, -1 when they do not
// fit in T.
template <typename T>
T leading_digits(const char *s) {
  if (s == nullptr) return 0;
  T x = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    T d = static_cast<T>(*s - '0');
    // Tests before multiplying, so x never overflows. For a 32-bit int, 214748364 followed by 7
    // passes, as (2147483647 - 7) / 10 is 214748364; followed by 8 the bound drops to 214748363
    // and the result is -1.
    if (x > (std::numeric_limits<T>::max() - d) / 10) return -1;
    x = static_cast<T>(x * 10 + d);
  }
  return x;
}

// Records the code and gives the -1 that callers return directly. The error sticks: httpkg_parse
// refuses further input until httpkg_clear resets it.
int fail(httpkg_t *pkg, int code) {
  pkg->error = code;
  return -1;
}

httpkg_header_t *find_header(const httpkg_t *pkg, const char *name, size_t n) {
  for (httpkg_header_t *h = pkg->headers; h; h = h->next)
    if (name_eq(h->name, name, n)) return h;
  return nullptr;
}

// Replaces the value of the header of that name, or adds one at the head.
// -1 when memory runs out; the object is unchanged then.
int store_header(httpkg_t *pkg, const char *name, size_t nlen, const char *value, size_t vlen) {
  // The new value is allocated before the list is touched, so running out of memory leaves the old
  // value in place.
  char *v = static_cast<char *>(hp_malloc(vlen + 1));
  if (v == nullptr) return -1;
  std::memcpy(v, value, vlen);
  v[vlen] = '\0';
  // An existing header keeps its place and the spelling of its name; only the value changes. This
  // also keeps names unique in the list, so find_header can stop at the first match.
  if (httpkg_header_t *h = find_header(pkg, name, nlen)) {
    hp_free(h->value);
    h->value = v;
    return 0;
  }
  auto *h = static_cast<httpkg_header_t *>(hp_malloc(sizeof(httpkg_header_t)));
  char *nm = xstrndup(name, nlen);
  if (h == nullptr || nm == nullptr) {
    hp_free(h);
    hp_free(nm);
    hp_free(v);
    return -1;
  }
  h->name = nm;
  h->value = v;
  // New headers go in front, so the list, and with it the printed head, runs from newest to
  // oldest.
  h->next = pkg->headers;
  pkg->headers = h;
  return 0;
}

// Content-Length: 1 to 18 digits, then only blanks.
bool parse_length(const char *v, size_t n, int64_t *out) {
  size_t i = 0;
  int64_t x = 0;
  while (i < n && v[i] >= '0' && v[i] <= '9') {
    // The limit is on digits and not on the value, so nineteen digits are refused even when they
    // are leading zeros. This keeps x within int64_t without an overflow test.
    if (static_cast<int64_t>(i) >= kMaxLengthDigits) return false;
    x = x * 10 + (v[i] - '0');
    ++i;
  }
  // Refuses values that do not start with a digit, such as "+5". The loop below then accepts "12 "
  // but refuses "1 2".
  if (i == 0) return false;
  for (; i < n; ++i)
    if (v[i] != ' ' && v[i] != '\t') return false;
  *out = x;
  return true;
}

// Splits the line into four owned copies and hands them to pkg only when the whole line is valid.
// On failure the copies are freed and the state does not advance.
int parse_first_line(httpkg_t *pkg, const char *line, size_t n) {
  const char *end = line + n;
  // The fields are kept as C strings, and a NUL inside one would hide the rest of it.
  if (has_byte(line, n, '\0')) return fail(pkg, HTTPKG_ERR_FIRST);
  bool response = n >= 4 && lower(line[0]) == 'h' && lower(line[1]) == 't' && lower(line[2]) == 't' &&
                  lower(line[3]) == 'p';
  // Fields in the order of the line; each separator must be found.
  char *f[4] = {nullptr, nullptr, nullptr, nullptr};
  // "GET /a HTTP/1.1" splits into GET, /a, HTTP and 1.1. The closing 0 means that the last field
  // takes the rest of the line.
  static const char kRequestSeps[4] = {' ', ' ', '/', 0};   // method uri scheme/version
  // "HTTP/1.1 404 Not Found" splits into HTTP, 1.1, 404 and Not Found; the reason keeps its inner
  // spaces because it is the last field.
  static const char kResponseSeps[4] = {'/', ' ', ' ', 0};  // scheme/version status reason
  const char *seps = response ? kResponseSeps : kRequestSeps;
  const char *p = line;
  int code = 0;
  for (int i = 0; i < 4 && code == 0; ++i) {
    // An empty field is allowed and becomes null, but its separator must be there: "HTTP/1.1 200"
    // fails for want of the second space, while the same line with a trailing space passes with a
    // null reason.
    const char *stop = seps[i] ? static_cast<const char *>(std::memchr(p, seps[i], static_cast<size_t>(end - p))) : end;
    if (stop == nullptr)
      code = HTTPKG_ERR_FIRST;
    else if (!copy_field(p, static_cast<size_t>(stop - p), &f[i]))
      code = HTTPKG_ERR_NOMEM;
    else
      p = seps[i] ? stop + 1 : end;
  }
  int status = 0;
  if (code == 0 && response) {
    // Only the leading digits count, so a status without any reads as 0. A number too large for
    // int gives -1 and is refused.
    status = f[2] ? xstr2int(f[2]) : 0;
    if (status < 0) code = HTTPKG_ERR_FIRST;
  }
  if (code != 0) {
    for (char *s : f) hp_free(s);
    return fail(pkg, code);
  }
  // Ownership of the copies passes to pkg from here on. The status text has already been
  // converted, so it is the one copy freed.
  if (response) {
    pkg->scheme = f[0];
    pkg->version = f[1];
    hp_free(f[2]);
    pkg->status = status;
    pkg->reason = f[3];
    pkg->type = HTTPKG_TYPE_RESPONSE;
  } else {
    pkg->method = f[0];
    pkg->uri = f[1];
    pkg->scheme = f[2];
    pkg->version = f[3];
    pkg->type = HTTPKG_TYPE_REQUEST;
  }
  pkg->state = HTTPKG_STATE_HEADERS;
  return 0;
}

int parse_head_line(httpkg_t *pkg, const char *line, size_t n) {
  const char *end = line + n;
  const char *colon = static_cast<const char *>(std::memchr(line, ':', n));
  // A line without a colon is skipped and not treated as an error.
  if (colon == nullptr) return 0;
  size_t nlen = static_cast<size_t>(colon - line);
  while (nlen > 0 && (line[nlen - 1] == ' ' || line[nlen - 1] == '\t')) --nlen;
  // The name was trimmed first, so "Transfer-Encoding :" is still recognised by the test below.
  // Lines with an empty name or a NUL in it are skipped.
  if (nlen == 0 || has_byte(line, nlen, '\0')) return 0;
  // Body length comes from Content-Length alone, so a message framed in another way has to be
  // refused; otherwise its framing bytes would be taken for body.
  if (name_eq("transfer-encoding", line, nlen)) return fail(pkg, HTTPKG_ERR_TE);
  const char *v = colon + 1;
  while (v < end && *v == ' ') ++v;
  size_t vlen = static_cast<size_t>(end - v);
  if (vlen == 0) return 0;
  if (name_eq("content-length", line, nlen)) {
    int64_t cl;
    if (!parse_length(v, vlen, &cl)) return fail(pkg, HTTPKG_ERR_LENGTH);
    // A repeated Content-Length is accepted if it gives the same number, so 5 and 05 agree. Two
    // different lengths would leave the end of the body ambiguous.
    if (pkg->has_length && cl != pkg->content_length) return fail(pkg, HTTPKG_ERR_LENGTH);
    // The declared size is checked here, before any body byte is taken or memory is reserved for
    // it.
    if (cl > pkg->max_body) return fail(pkg, HTTPKG_ERR_BODY);
    pkg->content_length = cl;
    pkg->has_length = 1;
  }
  if (has_byte(v, vlen, '\0')) return 0;
  // The count covers accepted header lines, not distinct names: a repeat that only replaces a
  // value uses up one more. Lines skipped above are not counted.
  if (pkg->nheaders >= pkg->max_headers) return fail(pkg, HTTPKG_ERR_HEADERS);
  if (store_header(pkg, line, nlen, v, vlen) != 0) return fail(pkg, HTTPKG_ERR_NOMEM);
  ++pkg->nheaders;
  return 0;
}

// The line in pkg->partial is complete (its CR LF read).
int complete_line(httpkg_t *pkg) {
  size_t n = static_cast<size_t>(pkg->partial_len);
  // Only the length is reset. The bytes stay in the buffer and are parsed below through n, as the
  // buffer is not NUL-terminated.
  pkg->partial_len = 0;
  if (pkg->state == HTTPKG_STATE_FIRST_LINE) {
    if (n == 0) return 0;  // empty lines before the first line
    return parse_first_line(pkg, pkg->partial, n);
  }
  if (n == 0) {
    // The blank line ends the head. With no Content-Length, or one of 0, the message is already
    // complete.
    pkg->state = pkg->content_length > 0 ? HTTPKG_STATE_BODY : HTTPKG_STATE_DONE;
    return 0;
  }
  return parse_head_line(pkg, pkg->partial, n);
}

// Counts one head byte; -1 above the head limit.
int count_head_byte(httpkg_t *pkg) {
  // Exactly max_head_bytes bytes are accepted and the next one fails. Line ends count too, as do
  // empty lines before the first line.
  if (pkg->head_bytes >= pkg->max_head_bytes) return fail(pkg, HTTPKG_ERR_HEADERS);
  ++pkg->head_bytes;
  return 0;
}

// Adds one content byte to the line; -1 above the line limit.
int add_line_byte(httpkg_t *pkg, char c) {
  if (pkg->partial_len >= HTTPKG_MAX_LINE) return fail(pkg, HTTPKG_ERR_LINE);
  pkg->partial[pkg->partial_len++] = c;
  return 0;
}

// Reads head bytes from data[*pos, len) until the head ends or the piece does.
int parse_head(httpkg_t *pkg, const char *data, int len, int *pos) {
  int i = *pos;
  // The comparison relies on the order of the state values: the first-line and header states must
  // be below HTTPKG_STATE_BODY, and the done state must not be.
  while (pkg->state < HTTPKG_STATE_BODY && i < len) {
    // The flag lives in pkg, so a CR at the end of one piece is resolved by the first byte of the
    // next.
    if (pkg->cr_pending) {  // this byte decides what the held CR was
      char b = data[i++];
      pkg->cr_pending = 0;
      if (count_head_byte(pkg) < 0) return -1;
      if (b == '\n') {
        if (complete_line(pkg) < 0) return -1;
        continue;
      }
      // No LF followed, so the held CR was content after all. Only now does it count against the
      // line limit.
      if (add_line_byte(pkg, '\r') < 0) return -1;
      // In CR CR LF the first CR becomes content, and the second is held again and ends the line
      // with the LF.
      if (b == '\r')
        pkg->cr_pending = 1;
      else if (add_line_byte(pkg, b) < 0)
        return -1;
      continue;
    }
    // A stretch of content bytes up to the next CR: each counts against the
    // head limit first, then against the line limit.
    const char *cr = static_cast<const char *>(std::memchr(data + i, '\r', static_cast<size_t>(len - i)));
    // Only a CR ends the stretch. An LF without a CR before it stays in the line as content.
    int stop = cr ? static_cast<int>(cr - data) : len;
    int run = stop - i;
    if (run > 0) {
      int head_room = pkg->max_head_bytes - pkg->head_bytes;
      int line_room = HTTPKG_MAX_LINE - pkg->partial_len;
      // The error must be the one that reading byte by byte would meet first. With 10 bytes of
      // room in each and a run of 11, the head limit fails first, as it is counted first; with 9
      // left in the line, the line limit does.
      if (run > head_room || run > line_room)
        return fail(pkg, head_room <= line_room ? HTTPKG_ERR_HEADERS : HTTPKG_ERR_LINE);
      std::memcpy(pkg->partial + pkg->partial_len, data + i, static_cast<size_t>(run));
      pkg->partial_len += run;
      pkg->head_bytes += run;
      i = stop;
    }
    if (i < len) {  // the CR
      // The CR counts against the head limit at once, but takes no room in the line unless it
      // proves to be content.
      if (count_head_byte(pkg) < 0) return -1;
      pkg->cr_pending = 1;
      ++i;
    }
  }
  *pos = i;
  return 0;
}

// Takes body bytes from data[pos, len), never more than the content length.
int parse_body(httpkg_t *pkg, const char *data, int len, int pos, httpkg_body_cb cb, void *user_data) {
  // Bytes beyond the content length are ignored, so anything that follows the message in the same
  // piece is dropped without an error.
  int64_t want = pkg->content_length - pkg->body_len;
  int64_t n64 = len - pos < want ? len - pos : want;
  int n = static_cast<int>(n64);
  if (n <= 0) return 0;
  if (cb == nullptr) {
    // The extra byte is for the NUL that keeps the stored body usable as a C string.
    int64_t need = pkg->body_len + n + 1;
    if (need > pkg->body_cap) {
      // Doubles the buffer, but never beyond the full body plus its NUL. For a length of 100,
      // pieces of 30, 10 and 40 bytes give capacities of 31, 62 and 101. Memory thus follows what
      // has arrived, not what was announced.
      int64_t cap = pkg->body_cap * 2 > need ? pkg->body_cap * 2 : need;
      if (cap > pkg->content_length + 1) cap = pkg->content_length + 1;
      char *grown = static_cast<char *>(hp_realloc(pkg->body, static_cast<size_t>(cap)));
      // The old block is still owned by pkg after a failed realloc, and httpkg_clear frees it.
      if (grown == nullptr) return fail(pkg, HTTPKG_ERR_NOMEM);
      pkg->body = grown;
      pkg->body_cap = cap;
    }
    std::memcpy(pkg->body + pkg->body_len, data + pos, static_cast<size_t>(n));
    pkg->body[pkg->body_len + n] = '\0';
  }
  // Bytes given to a callback advance body_len without being stored, so one message should use
  // either the callback or the buffer throughout.
  pkg->body_len += n;
  if (pkg->body_len == pkg->content_length) pkg->state = HTTPKG_STATE_DONE;
  // Called after the length and state are updated, so during the last piece httpkg_parse_be_done
  // already reports completion.
  if (cb) cb(pkg, data + pos, n, user_data);
  return 0;
}

// Output of the printer; with a null buffer it only counts.
struct Writer {
  char *p;
  int64_t n = 0;
  void put(const char *s, size_t len) {
    // The size functions and the printers share write_head through this test, which keeps the
    // counted size equal to the bytes written.
    if (p) {
      if (len) std::memcpy(p, s, len);
      p += len;
    }
    n += static_cast<int64_t>(len);
  }
  void put(const char *s) {
    if (s) put(s, std::strlen(s));
  }
};

// Any type other than a response is printed as a request. Missing text fields print as nothing,
// apart from the scheme and version defaults. No Content-Length is added, so a caller that sets a
// body must set that header itself.
void write_head(const httpkg_t *pkg, Writer &w) {
  const char *scheme = pkg->scheme ? pkg->scheme : "HTTP";
  const char *version = pkg->version ? pkg->version : "1.1";
  if (pkg->type == HTTPKG_TYPE_RESPONSE) {
    // The longest int, -2147483648, takes 11 characters and a NUL, so 16 bytes are enough.
    char status[16];
    int sn = std::snprintf(status, sizeof status, "%d", static_cast<int>(pkg->status));
    w.put(scheme);
    w.put("/", 1);
    w.put(version);
    w.put(" ", 1);
    w.put(status, static_cast<size_t>(sn));
    w.put(" ", 1);
    w.put(pkg->reason);
  } else {
    w.put(pkg->method);
    w.put(" ", 1);
    w.put(pkg->uri);
    w.put(" ", 1);
    w.put(scheme);
    w.put("/", 1);
    w.put(version);
  }
  w.put("\r\n", 2);
  for (const httpkg_header_t *h = pkg->headers; h; h = h->next) {
    w.put(h->name);
    w.put(": ", 2);
    w.put(h->value);
    w.put("\r\n", 2);
  }
  w.put("\r\n", 2);
}

bool valid_name(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  // A name with one of these characters would not read back as the same name: the colon ends it,
  // and a line break would split the header.
  return std::strpbrk(name, "\r\n: \t") == nullptr;
}

// A CR or LF in a value could start a new header line, or end the head, in the printed message. An
// empty value is allowed.
bool valid_value(const char *value) { return value != nullptr && std::strpbrk(value, "\r\n") == nullptr; }

// Replaces *field with a copy of s (null stays null); false when memory ran out.
bool replace_text(char **field, const char *s) {
  char *copy = nullptr;
  // The copy is made before the old text is freed, so s may point into the field being replaced.
  // An empty string is stored as null.
  if (s && *s && (copy = xstrdup(s)) == nullptr) return false;
  hp_free(*field);
  *field = copy;
  return true;
}

}  // namespace

extern "C" {

char *xstrndup(const char *s, size_t n) {
  // Null stands for empty input as well as for lack of memory, so a caller that must tell them
  // apart checks n first. Exactly n bytes are read; a NUL among them does not stop the copy.
  if (s == nullptr || n == 0) return nullptr;
  char *d = static_cast<char *>(hp_malloc(n + 1));
  if (d == nullptr) return nullptr;
  std::memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

char *xstrdup(const char *s) { return s ? xstrndup(s, std::strlen(s)) : nullptr; }

// Text after the digits is ignored: "12ab" gives 12, "ab" gives 0, and a number that does not fit
// gives -1.
int64_t xstr2int64(const char *s) { return leading_digits<int64_t>(s); }

int xstr2int(const char *s) { return leading_digits<int>(s); }

// Cuts off the text before ch and returns the position after it: on "a=b" with '=', *out is "a"
// and the result points at "b". With ch 0 the rest up to end is taken. The caller frees *out with
// hp_free; it can be null although the result is not, as for an empty field.
const char *xfindbychr(const char *start, const char *end, int ch, char **out) {
  *out = nullptr;
  if (start == nullptr || end < start) return nullptr;
  if (ch == 0) {
    *out = xstrndup(start, static_cast<size_t>(end - start));
    return end;
  }
  const char *stop = static_cast<const char *>(std::memchr(start, ch, static_cast<size_t>(end - start)));
  if (stop == nullptr) return nullptr;
  *out = xstrndup(start, static_cast<size_t>(stop - start));
  return stop + 1;
}

httpkg_t *httpkg_new(void) {
  // Zeroed memory supplies the null pointers and counters, and also the starting state, so
  // HTTPKG_STATE_FIRST_LINE has to be 0.
  auto *pkg = static_cast<httpkg_t *>(hp_calloc(1, sizeof(httpkg_t)));
  if (pkg == nullptr) return nullptr;
  pkg->type = HTTPKG_TYPE_UNKNOWN;
  httpkg_set_limits(pkg, -1, -1, -1);
  return pkg;
}

// Makes the object ready for another message. The limits are kept, while strings obtained from it
// earlier become invalid.
void httpkg_clear(httpkg_t *pkg) {
  if (pkg == nullptr) return;
  for (char **s : {&pkg->scheme, &pkg->version, &pkg->method, &pkg->uri, &pkg->reason, &pkg->body, &pkg->partial}) {
    hp_free(*s);
    *s = nullptr;
  }
  while (httpkg_header_t *h = pkg->headers) {
    pkg->headers = h->next;
    hp_free(h->name);
    hp_free(h->value);
    hp_free(h);
  }
  pkg->state = HTTPKG_STATE_FIRST_LINE;
  pkg->type = HTTPKG_TYPE_UNKNOWN;
  pkg->status = 0;
  pkg->content_length = 0;
  pkg->body_len = 0;
  pkg->partial_len = 0;
  pkg->error = 0;
  pkg->cr_pending = 0;
  pkg->nheaders = 0;
  pkg->head_bytes = 0;
  pkg->has_length = 0;
  // Must be reset together with the freed body; a stale capacity would make parse_body skip the
  // allocation and copy to a null pointer.
  pkg->body_cap = 0;
}

void httpkg_del(httpkg_t *pkg) {
  httpkg_clear(pkg);
  hp_free(pkg);
}

void httpkg_set_limits(httpkg_t *pkg, int max_headers, int max_head_bytes, int64_t max_body) {
  if (pkg == nullptr) return;
  // Only negative values select the defaults. Zero is a real limit: with max_body 0, any
  // Content-Length above 0 is refused.
  pkg->max_headers = max_headers < 0 ? HTTPKG_DEFAULT_MAX_HEADERS : max_headers;
  pkg->max_head_bytes = max_head_bytes < 0 ? HTTPKG_DEFAULT_MAX_HEAD_BYTES : max_head_bytes;
  pkg->max_body = max_body < 0 ? HTTPKG_DEFAULT_MAX_BODY : max_body;
}

// Can be called with pieces of any size. A result of 0 means only that no error has occurred so
// far; httpkg_parse_be_done tells whether the message is complete.
int httpkg_parse(httpkg_t *pkg, const char *data, int len, httpkg_body_cb cb, void *user_data) {
  // Wrong arguments return -1 without recording an error, so the object can still be used.
  if (pkg == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  if (pkg->error) return -1;
  // Input after the end of a message is ignored until httpkg_clear is called.
  if (pkg->state == HTTPKG_STATE_DONE) return 0;
  // The line buffer is allocated on the first parse, so an object used only to build a message
  // never has one.
  if (pkg->partial == nullptr) {
    pkg->partial = static_cast<char *>(hp_malloc(HTTPKG_MAX_LINE + 1));
    if (pkg->partial == nullptr) return fail(pkg, HTTPKG_ERR_NOMEM);
  }
  int pos = 0;
  if (parse_head(pkg, data, len, &pos) < 0) return -1;
  // The piece that ends the head may also hold the start of the body, which begins at pos.
  if (pkg->state == HTTPKG_STATE_BODY) return parse_body(pkg, data, len, pos, cb, user_data);
  return 0;
}

int httpkg_error(const httpkg_t *pkg) { return pkg ? pkg->error : 0; }

int httpkg_parse_be_done(const httpkg_t *pkg) { return pkg && pkg->state == HTTPKG_STATE_DONE; }

const char *httpkg_scheme(const httpkg_t *pkg) { return pkg ? pkg->scheme : nullptr; }
const char *httpkg_version(const httpkg_t *pkg) { return pkg ? pkg->version : nullptr; }
const char *httpkg_method(const httpkg_t *pkg) {
  return pkg && pkg->type == HTTPKG_TYPE_REQUEST ? pkg->method : nullptr;
}
const char *httpkg_uri(const httpkg_t *pkg) { return pkg && pkg->type == HTTPKG_TYPE_REQUEST ? pkg->uri : nullptr; }
const char *httpkg_msg(const httpkg_t *pkg) {
  return pkg && pkg->type == HTTPKG_TYPE_RESPONSE ? pkg->reason : nullptr;
}
int httpkg_status(const httpkg_t *pkg) { return pkg && pkg->type == HTTPKG_TYPE_RESPONSE ? pkg->status : -1; }
int httpkg_type(const httpkg_t *pkg) { return pkg ? pkg->type : 2; }
// This is the length parsed from the header; httpkg_set_body does not change it.
int64_t httpkg_content_length(const httpkg_t *pkg) { return pkg ? pkg->content_length : 0; }
const char *httpkg_body(const httpkg_t *pkg) { return pkg ? pkg->body : nullptr; }

const char *httpkg_header(const httpkg_t *pkg, const char *name) {
  if (pkg == nullptr || name == nullptr) return nullptr;
  const httpkg_header_t *h = find_header(pkg, name, std::strlen(name));
  // The pointer belongs to pkg and lasts until that header is replaced or the object is cleared.
  return h ? h->value : nullptr;
}

int httpkg_set_scheme(httpkg_t *pkg, const char *scheme, const char *version) {
  if (pkg == nullptr) return -1;
  char *s = nullptr, *v = nullptr;
  // Both copies are made before either old string is freed, so a failure changes nothing. Null or
  // empty text clears the field, and the printer then uses its default.
  if ((scheme && *scheme && (s = xstrdup(scheme)) == nullptr) ||
      (version && *version && (v = xstrdup(version)) == nullptr)) {
    hp_free(s);
    return -1;
  }
  hp_free(pkg->scheme);
  hp_free(pkg->version);
  pkg->scheme = s;
  pkg->version = v;
  return 0;
}

int httpkg_set_req_line(httpkg_t *pkg, const char *method, const char *uri) {
  if (pkg == nullptr) return -1;
  char *m = nullptr;
  if (method && *method && (m = xstrdup(method)) == nullptr) return -1;
  // The uri is replaced only once the method copy exists; nothing after this can fail, so the two
  // change together or not at all.
  if (!replace_text(&pkg->uri, uri)) {
    hp_free(m);
    return -1;
  }
  hp_free(pkg->method);
  pkg->method = m;
  pkg->type = HTTPKG_TYPE_REQUEST;
  return 0;
}

int httpkg_set_resp_line(httpkg_t *pkg, int status, const char *reason) {
  if (pkg == nullptr || !replace_text(&pkg->reason, reason)) return -1;
  pkg->status = status;
  pkg->type = HTTPKG_TYPE_RESPONSE;
  return 0;
}

int httpkg_set_header(httpkg_t *pkg, const char *name, const char *value) {
  if (pkg == nullptr || !valid_name(name) || !valid_value(value)) return -1;
  return store_header(pkg, name, std::strlen(name), value, std::strlen(value));
}

int httpkg_set_header_by_fmt(httpkg_t *pkg, const char *name, const char *fmt, ...) {
  if (fmt == nullptr) return -1;
  // Holds at most 255 characters of formatted text; longer text is cut there.
  char value[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(value, sizeof value, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  return httpkg_set_header(pkg, name, value);
}

int httpkg_set_body(httpkg_t *pkg, const char *data, int64_t len) {
  if (pkg == nullptr || len < 0 || (data == nullptr && len > 0)) return -1;
  // Copied before the old body is freed, so data may point into it. A length of 0 stores an empty,
  // non-null body.
  char *b = static_cast<char *>(hp_malloc(static_cast<size_t>(len) + 1));
  if (b == nullptr) return -1;
  if (len) std::memcpy(b, data, static_cast<size_t>(len));
  b[len] = '\0';
  hp_free(pkg->body);
  pkg->body = b;
  pkg->body_len = len;
  pkg->body_cap = len + 1;
  return 0;
}

// The buffer needs room for httpkg_head_size bytes. No NUL is written; the result points just past
// the last byte, which is where httpkg_print continues with the body.
char *httpkg_print_head(const httpkg_t *pkg, char *buf) {
  if (pkg == nullptr || buf == nullptr) return buf;
  Writer w{buf};
  write_head(pkg, w);
  return w.p;
}

char *httpkg_print_body(const httpkg_t *pkg, char *buf) {
  if (pkg == nullptr || buf == nullptr || pkg->body == nullptr) return buf;
  std::memcpy(buf, pkg->body, static_cast<size_t>(pkg->body_len));
  return buf + pkg->body_len;
}

char *httpkg_print(const httpkg_t *pkg, char *buf) { return httpkg_print_body(pkg, httpkg_print_head(pkg, buf)); }

int64_t httpkg_head_size(const httpkg_t *pkg) {
  if (pkg == nullptr) return 0;
  Writer w{nullptr};
  write_head(pkg, w);
  return w.n;
}

// Tests the pointer as well as the length, because body_len is above 0 with no stored body after a
// callback took the bytes.
int64_t httpkg_body_size(const httpkg_t *pkg) { return pkg && pkg->body ? pkg->body_len : 0; }

int64_t httpkg_size(const httpkg_t *pkg) { return httpkg_head_size(pkg) + httpkg_body_size(pkg); }

}  // extern "C"
