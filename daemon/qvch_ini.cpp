// INI reader: one buffer cut in place into tokens (see qvch_ini.h).
#include "qvch_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ini_t {
  char *data;  // the file's bytes, then one NUL
  char *end;   // just after the file's last byte
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole-name equality without regard to ASCII case.
bool same_name(const char *a, const char *b) {
  for (;; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

// The line feed ending the line that holds p, or end.
char *line_end(char *p, char *end) {
  char *lf = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  return lf ? lf : end;
}

void clear(char *from, char *to) {
  if (to > from) std::memset(from, 0, static_cast<size_t>(to - from));
}

// Rewrites the quoted value whose opening quote is at q; returns the end of
// the unquoted text (where its NUL goes).
char *unquote(char *q, char *eol) {
  char *w = q;
  char *r = q + 1;
  while (r < eol && *r != '"' && *r != '\r') {
    char c = *r++;
    if (c == '\\') {
      if (r >= eol || *r == '\r') break;  // a backslash before the line end ends the value
      c = *r++;
      if (c == 'n')
        c = '\n';
      else if (c == 'r')
        c = '\r';
      else if (c == 't')
        c = '\t';
    }
    *w++ = c;
  }
  return w;
}

// Handles the line that starts at p with a key; returns where splitting
// continues (the line feed or the end).
char *split_key_line(char *p, char *end) {
  char *eol = line_end(p, end);
  char *eq = static_cast<char *>(std::memchr(p, '=', static_cast<size_t>(eol - p)));
  if (eq == nullptr || eq == p) {  // no "=", or an empty key
    clear(p, eol);
    return eol;
  }
  for (char *k = eq; k > p && is_blank(k[-1]); --k) k[-1] = '\0';
  *eq = '\0';
  char *v = eq + 1;
  while (v < eol && is_blank(*v)) *v++ = '\0';
  if (v == eol) {  // empty value: the key goes too
    clear(p, eol);
    return eol;
  }
  if (*v == '"') {
    char *w = unquote(v, eol);
    if (w == v) {  // empty quoted value
      clear(p, eol);
      return eol;
    }
    clear(w, eol);
    return eol;
  }
  for (char *t = eol; t > v && is_blank(t[-1]); --t) t[-1] = '\0';
  return eol;
}

// Cuts [data, end) into tokens; every other byte becomes NUL.
void split_data(char *data, char *end) {
  char *p = data;
  while (p < end) {
    switch (*p) {
      case '\0':
        ++p;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        *p++ = '\0';
        break;
      case '#':
      case ';': {
        char *eol = line_end(p, end);
        clear(p, eol);
        p = eol;
        break;
      }
      case '[': {
        char *q = p + 1;
        while (q < end && *q != ']' && *q != '\n') ++q;
        if (q < end && *q == '\n' && q[-1] == '\r') q[-1] = '\0';  // unclosed, on a CR LF line
        if (q < end) *q++ = '\0';
        p = q;
        break;
      }
      default:
        p = split_key_line(p, end);
        break;
    }
  }
}

// Next token at or after p, or null at the end.
const char *next_token(const char *p, const char *end) {
  while (p < end && *p == '\0') ++p;
  return p < end ? p : nullptr;
}

}  // namespace

extern "C" {

ini_t *ini_load_mem(const char *data, size_t len) {
  if (len > QVCH_INI_MAX_SIZE || (data == nullptr && len > 0)) return nullptr;
  if (len >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
      static_cast<unsigned char>(data[2]) == 0xBF) {
    data += 3;
    len -= 3;
  }
  ini_t *ini = static_cast<ini_t *>(std::malloc(sizeof(ini_t)));
  char *buf = static_cast<char *>(std::malloc(len + 1));
  if (ini == nullptr || buf == nullptr) {
    std::free(ini);
    std::free(buf);
    return nullptr;
  }
  for (size_t i = 0; i < len; ++i) buf[i] = data[i] == '\0' ? '\n' : data[i];
  buf[len] = '\0';
  ini->data = buf;
  ini->end = buf + len;
  split_data(ini->data, ini->end);
  return ini;
}

ini_t *ini_load(const char *path) {
  if (path == nullptr) return nullptr;
  // Opened without blocking, so that a FIFO or a device never holds the
  // caller up; only a regular file is read.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  // Read at most one byte more than the cap, to tell a file above it.
  size_t cap = 4096, len = 0;
  char *buf = static_cast<char *>(std::malloc(cap));
  bool ok = buf != nullptr;
  while (ok) {
    if (len == cap) {
      size_t want = cap * 2 > QVCH_INI_MAX_SIZE + 1 ? QVCH_INI_MAX_SIZE + 1 : cap * 2;
      if (want <= cap) {  // already holds more than the cap
        ok = false;
        break;
      }
      char *grown = static_cast<char *>(std::realloc(buf, want));
      if (grown == nullptr) {
        ok = false;
        break;
      }
      buf = grown;
      cap = want;
    }
    size_t n = std::fread(buf + len, 1, cap - len, f);
    len += n;
    if (n == 0) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  ini_t *ini = ok && len <= QVCH_INI_MAX_SIZE ? ini_load_mem(buf, len) : nullptr;
  std::free(buf);
  return ini;
}

void ini_free(ini_t *ini) {
  if (ini == nullptr) return;
  std::free(ini->data);
  std::free(ini);
}

const char *ini_get(const ini_t *ini, const char *section, const char *key) {
  if (ini == nullptr || key == nullptr) return nullptr;
  const char *current = "";
  const char *p = ini->data;
  while ((p = next_token(p, ini->end)) != nullptr) {
    if (*p == '[') {
      current = p + 1;
      p += std::strlen(p);
      continue;
    }
    const char *k = p;
    const char *v = next_token(k + std::strlen(k), ini->end);
    if (v == nullptr) return nullptr;
    if ((section == nullptr || same_name(current, section)) && same_name(k, key)) return v;
    p = v + std::strlen(v);
  }
  return nullptr;
}

int ini_sget(const ini_t *ini, const char *section, const char *key, const char *scanfmt, void *dst) {
  const char *v = ini_get(ini, section, key);
  if (v == nullptr) return 0;
  if (dst == nullptr) return 1;
  if (scanfmt == nullptr)
    *static_cast<const char **>(dst) = v;
  else
    std::sscanf(v, scanfmt, dst);
  return 1;
}

}  // extern "C"
