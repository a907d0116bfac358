// The yk_ utilities: one table of edge cases per function group, the random
// generators, and the cryptographic source's failure and short reads injected
// through the platform seam.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "plat.h"
#include "yk_util.h"

namespace {

// Runs the yk_ helpers over rows of inputs and expected results, then checks the random generators
// by their properties. Heap results go straight into heap_text, whose deleter calls free, so an
// early return from a failed assertion still releases them. The generator behind yk_rand keeps its
// position between calls, so tests restart it with yk_srand before expecting exact values. For the
// cryptographic draws, source_guard swaps in a scripted source that reads g_cycle_pos and g_calls;
// a test resets both before it draws.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

// ---- heap copies ----------------------------------------------------------------

TEST(YkCopies, Table) {
  const char bytes[] = {'a', 'b', '\0', 'c'};
  const struct {
    const char *name;
    // A lambda without captures converts to this plain pointer, so a row can use only constants.
    // That is why the calls on the local array bytes stand below the table.
    char *(*make)();
    const char *want;  // null: a null result
    // Counts the terminator too: "peer-01" has 7 characters and compares 8 bytes, so a copy
    // without its final NUL fails.
    int want_len;      // bytes compared (the copy may hold a NUL byte)
  } rows[] = {
      {"strdup of the empty text", [] { return yk_strdup(""); }, nullptr, 0},
      {"strdup of null", [] { return yk_strdup(nullptr); }, nullptr, 0},
      {"strdup", [] { return yk_strdup("peer-01"); }, "peer-01", 8},
      {"strndup of n bytes, terminated", [] { return yk_strndup("abcdef", 3); }, "abc", 4},
      {"strndup with n 0", [] { return yk_strndup("abc", 0); }, nullptr, 0},
      {"strndup of null", [] { return yk_strndup(nullptr, 3); }, nullptr, 0},
      {"fmtdup", [] { return yk_fmtdup("%s:%d", "10.0.0.1", 443); }, "10.0.0.1:443", 13},
      {"fmtdup of an empty result", [] { return yk_fmtdup("%s", ""); }, "", 1},
  };
  for (const auto &r : rows) {
    heap_text got(r.make());
    if (!r.want) {
      EXPECT_EQ(got, nullptr) << r.name;
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_EQ(0, memcmp(got.get(), r.want, (size_t)r.want_len)) << r.name;
    }
  }
  // strndup copies n bytes even past a NUL byte; memdup copies bytes.
  heap_text s(yk_strndup(bytes, 4));
  ASSERT_NE(s, nullptr);
  // The five bytes are a, b, NUL, c and the added terminator. A string comparison would stop at
  // index 2 and miss both the c and the end.
  EXPECT_EQ(0, memcmp(s.get(), "ab\0c\0", 5));
  heap_text m(static_cast<char *>(yk_memdup(bytes, 4)));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(0, memcmp(m.get(), bytes, 4));
  EXPECT_EQ(yk_memdup(bytes, 0), nullptr);
  EXPECT_EQ(yk_memdup(nullptr, 4), nullptr);
}

// ---- bounded copies -----------------------------------------------------------

TEST(YkCopyInto, Table) {
  const struct {
    const char *name;
    bool use_strcpy;
    const char *src;
    // Read for the strncpy rows only; the strcpy rows carry 0 as a filler.
    int n;
    const char *want;  // the 8 bytes of the destination afterwards
  } rows[] = {
      {"strcpy copies the terminator", true, "abc", 0, "abc\0XXXX"},
      {"strcpy of the empty text", true, "", 0, "\0XXXXXXX"},
      {"strncpy with fewer than n: terminator, no padding", false, "abc", 6, "abc\0XXXX"},
      {"strncpy of exactly n: no terminator", false, "abcd", 4, "abcdXXXX"},
      {"strncpy of more than n: cut, no terminator", false, "abcdefg", 3, "abcXXXXX"},
      {"strncpy with n 0 writes nothing", false, "abc", 0, "XXXXXXXX"},
  };
  for (const auto &r : rows) {
    char dst[8];
    // The fill makes each write visible. For "abc" with n 6, zero padding would turn the bytes at
    // 4 and 5 from X to NUL and fail the row.
    memset(dst, 'X', sizeof dst);
    if (r.use_strcpy) {
      EXPECT_EQ(yk_strcpy(dst, r.src), 0) << r.name;
    } else {
      // The two copies report differently: yk_strncpy returns the destination, yk_strcpy returns
      // 0.
      EXPECT_EQ(yk_strncpy(dst, r.src, r.n), dst) << r.name;
    }
    EXPECT_EQ(0, memcmp(dst, r.want, sizeof dst)) << r.name;
  }
}

// ---- comparisons --------------------------------------------------------------

enum cmp_fn { NCMP, NCASECMP, SAME };

TEST(YkCompare, Table) {
  const struct {
    cmp_fn fn;
    const char *a, *b;
    int n;
    // Compared for equality, not just for sign, so the functions must return exactly -1, 0 or 1.
    int want;
  } rows[] = {
      {NCMP, "abcd", "abcd", 10, 0},
      {NCMP, "abc", "abd", 3, -1},
      {NCMP, "abd", "abc", 3, 1},
      {NCMP, "abc", "abd", 2, 0},
      {NCMP, "ab", "abc", 5, -1},
      {NCMP, "\x80", "a", 1, -1},  // bytes compare as signed
      {NCMP, nullptr, "a", 1, -1},
      {NCMP, "a", nullptr, 1, 1},
      {NCASECMP, "ST", "st", 2, 0},
      {NCASECMP, "a", "B", 1, 1},
      {NCASECMP, "B", "a", 1, -1},
      {NCASECMP, "Hello", "hELLO", 5, 0},
      {NCASECMP, "@", "`", 1, -1},  // 32 apart but not letters
      {SAME, nullptr, "", 0, 0},
      {SAME, "", nullptr, 0, 0},
      {SAME, "ab", "abc", 0, -1},
      {SAME, "abc", "ab", 0, 1},
      {SAME, "abc", "abc", 0, 0},
      {SAME, "abc", "abd", 0, -1},
  };
  for (const auto &r : rows) {
    // Only the first two functions take n. For SAME the whole strings count, and a null pointer
    // equals the empty text, whereas yk_strncmp orders null before "a".
    int got = r.fn == NCMP ? yk_strncmp(r.a, r.b, r.n)
              : r.fn == NCASECMP ? yk_strncasecmp(r.a, r.b, r.n)
                                 : yk_strs_are_same(r.a, r.b);
    EXPECT_EQ(got, r.want) << r.fn << " '" << (r.a ? r.a : "(null)") << "' '" << (r.b ? r.b : "(null)")
                           << "' " << r.n;
  }
}

TEST(YkCompare, ReadsNothingBehindTheTerminators) {
  // Blocks of exactly 5 bytes: the address sanitizer reports any read past them.
  std::unique_ptr<char[]> a(new char[5]), b(new char[5]);
  memcpy(a.get(), "abcd", 5);
  memcpy(b.get(), "abcd", 5);
  // The limit of 10 is larger than the blocks, so the comparison has to end at index 4, where both
  // strings have their terminator. Going on would read index 5, outside the block.
  EXPECT_EQ(yk_strncmp(a.get(), b.get(), 10), 0);
  memcpy(b.get(), "ABCD", 5);
  EXPECT_EQ(yk_strncasecmp(a.get(), b.get(), 10), 0);
}

// ---- trimming -----------------------------------------------------------------

TEST(YkStrip, Table) {
  const struct {
    const char *name;
    const char *in;
    int len;
    const char *chars;
    const char *want;  // the kept bytes at the start of the buffer
    int want_len;
  } rows[] = {
      {"default set from both ends", " x \t\n", 5, nullptr, "x", 1},
      {"empty set means the default set", "\r\v\fab\f", 6, "", "ab", 2},
      {"given set", "--a-b--", 7, "-", "a-b", 3},
      {"only the len bytes are looked at", "  ab  cd", 5, nullptr, "ab", 2},
      {"nothing to strip", "abc", 3, nullptr, "abc", 3},
      {"a NUL byte inside is kept", " a\0b ", 5, nullptr, "a\0b", 3},
  };
  for (const auto &r : rows) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    // Copies just len bytes: for "  ab  cd" with len 5 the buffer holds two spaces, ab and one
    // space, then '#'. Stripping leaves "ab", moved to the front.
    memcpy(buf, r.in, (size_t)r.len);
    // yk_strstrip takes the length in and writes the kept length back, so it works on a copy and
    // leaves the row as it was.
    int len = r.len;
    EXPECT_EQ(yk_strstrip(buf, &len, r.chars), 0) << r.name;
    EXPECT_EQ(len, r.want_len) << r.name;
    EXPECT_EQ(0, memcmp(buf, r.want, (size_t)r.want_len)) << r.name;
  }
  // Nothing kept: a terminator at buf[0].
  char blanks[4] = {' ', ' ', ' ', '#'};
  int len = 3;
  EXPECT_EQ(yk_strstrip(blanks, &len, nullptr), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(blanks[0], '\0');
  // len <= 0: nothing happens.
  char x[2] = {' ', '#'};
  // The buffer holds a space that a length of 1 would strip. With length 0 even the terminator is
  // not written, unlike the blanks case above, where the input had bytes but none were kept.
  len = 0;
  EXPECT_EQ(yk_strstrip(x, &len, nullptr), 0);
  EXPECT_EQ(x[0], ' ');
}

// ---- IPv4 text ------------------------------------------------------------------

TEST(YkIpv4, ValidTable) {
  // Leading zeros are accepted in any number the rows try, and what limits a part is its value:
  // 0001 and 0004 pass, 256 and 4000 do not. Signs, empty parts and a trailing space are refused.
  const struct {
    const char *text;
    int want;
  } rows[] = {
      {"1.2.3.4", 1},   {"01.2.3.4", 1},  {"255.255.255.255", 1}, {"000.000.000.000", 1},
      {"1.2.3", 0},     {"1.2.3.4.5", 0}, {"1..2.3", 0},          {"1.2.3.", 0},
      {"256.1.1.1", 0}, {"a.1.1.1", 0},   {"1.2.3.4 ", 0},        {".1.2.3", 0},
      {"1.2.3.-4", 0},  {"0001.2.3.4", 1}, {"1.2.3.4000", 0},     {"1.2.3.0004", 1},
      {"", 0},          {nullptr, 0},
  };
  for (const auto &r : rows) EXPECT_EQ(yk_valid_ipv4str(r.text), r.want) << (r.text ? r.text : "(null)");
}

TEST(YkIpv4, ConversionTable) {
  const struct {
    const char *text;
    int want_ret;
    // Listed byte by byte in network order, so the expectation holds on hosts of either byte
    // order.
    uint8_t want[4];   // the address in memory afterwards
    const char *back;  // yk_ipv4n_to_str of it, when stored
  } rows[] = {
      {"192.168.1.20", 0, {192, 168, 1, 20}, "192.168.1.20"},
      {"01.2.3.255", 0, {1, 2, 3, 255}, "1.2.3.255"},
      {"0.0.0.0", 0, {0, 0, 0, 0}, "0.0.0.0"},
      {"1.2.3", -1, {0xde, 0xad, 0xbe, 0xef}, nullptr},      // output untouched
      {"256.1.1.1", -1, {0xde, 0xad, 0xbe, 0xef}, nullptr},  // no wrap
      {" 1.2.3.4", -1, {0xde, 0xad, 0xbe, 0xef}, nullptr},
      {nullptr, -1, {0xde, 0xad, 0xbe, 0xef}, nullptr},
  };
  for (const auto &r : rows) {
    // Put into addr before each call, so the rows that return -1 can show that a failed parse
    // stored nothing.
    const uint8_t sentinel[4] = {0xde, 0xad, 0xbe, 0xef};
    uint32_t addr;
    memcpy(&addr, sentinel, 4);
    EXPECT_EQ(yk_str_to_ipv4n(r.text, &addr), r.want_ret) << (r.text ? r.text : "(null)");
    EXPECT_EQ(0, memcmp(&addr, r.want, 4)) << (r.text ? r.text : "(null)");
    if (r.back) {
      char buf[16];
      EXPECT_EQ(yk_ipv4n_to_str(addr, buf), (int)strlen(r.back));
      EXPECT_STREQ(buf, r.back);
    }
  }
  uint32_t addr = 0;
  EXPECT_EQ(yk_str_to_ipv4n("1.2.3.4", nullptr), -1);
  // Built from bytes and not by the parser, so this checks the formatter by itself.
  const uint8_t b[4] = {192, 168, 1, 20};
  memcpy(&addr, b, 4);
  char buf[16];
  EXPECT_EQ(yk_ipv4n_to_str(addr, buf), 12);
  EXPECT_STREQ(buf, "192.168.1.20");
  const uint8_t m[4] = {255, 255, 255, 255};
  memcpy(&addr, m, 4);
  EXPECT_EQ(yk_ipv4n_to_str(addr, buf), 15);
  EXPECT_STREQ(buf, "255.255.255.255");
}

// ---- random values --------------------------------------------------------------

constexpr const char k_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(YkRandom, LcgTable) {
  const int seeded_with_1[] = {16838, 5758, 10113, 17515};
  yk_srand(1);
  for (int want : seeded_with_1) EXPECT_EQ(yk_rand(), want);
  // A non-zero seed restarts the sequence; 0 after a seeding keeps the state.
  yk_srand(1);
  EXPECT_EQ(yk_rand(), 16838);
  yk_srand(0);
  // 5758 is the second value after seeding with 1, so the call with 0 neither restarted the
  // sequence nor skipped a value.
  EXPECT_EQ(yk_rand(), 5758);
}

TEST(YkRandom, CryptographicDrawsLeaveTheLcgAlone) {
  yk_srand(1);
  char text[16];
  uint8_t bytes[16];
  ASSERT_EQ(yk_rand_string(1, text, sizeof text), 0);
  ASSERT_EQ(yk_rand_bytes(1, bytes, sizeof bytes), 0);
  // Still the first value for seed 1. Had either draw above taken numbers from yk_rand, the
  // sequence would have moved on.
  EXPECT_EQ(yk_rand(), 16838);
}

TEST(YkRandom, BytesDifferWithTheSameSeed) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(yk_rand_bytes(7, a, sizeof a), 0);
  ASSERT_EQ(yk_rand_bytes(7, b, sizeof b), 0);
  // Two independent 32-byte draws match with probability 2^-256, so equality would mean that the
  // seed argument decides the output.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  // A request for zero bytes succeeds even with a null buffer.
  EXPECT_EQ(yk_rand_bytes(7, nullptr, 0), 0);
}

TEST(YkRandom, StringUsesThe62CharactersAndDiffersWithTheSameSeed) {
  char a[33] = {}, b[33] = {};
  // Marks the byte just behind the 32 requested; '#' is not in the alphabet, so it cannot be
  // mistaken for output.
  a[32] = b[32] = '#';
  ASSERT_EQ(yk_rand_string(42, a, 32), 0);
  ASSERT_EQ(yk_rand_string(42, b, 32), 0);
  EXPECT_EQ(a[32], '#');  // no terminator written
  EXPECT_NE(0, memcmp(a, b, 32));
  for (char c : std::string(a, 32) + std::string(b, 32)) EXPECT_NE(strchr(k_alphabet, c), nullptr) << c;
}

TEST(YkRandom, StringIsUniform) {
  // 620,000 characters: 10,000 of each expected, sigma about 99. Taking the
  // byte modulo 62 without redrawing would give the first 8 about 12,100.
  constexpr int n = 620000;
  std::unique_ptr<char[]> buf(new char[n]);
  ASSERT_EQ(yk_rand_string(0, buf.get(), n), 0);
  std::map<char, int> count;
  for (int i = 0; i < n; ++i) ++count[buf[i]];
  // Must come before the loop below, because count[*c] inserts an entry for a character that never
  // appeared and would hide its absence from the size.
  EXPECT_EQ(count.size(), 62u);
  for (const char *c = k_alphabet; *c; ++c) {
    // The bounds lie about five sigma from 10,000, so a uniform source very rarely crosses them.
    // The biased share, 5/256 of 620,000 or about 12,109, is far outside.
    EXPECT_GE(count[*c], 9500) << *c;
    EXPECT_LE(count[*c], 10500) << *c;
  }
}

// ---- the cryptographic source through the platform seam ---------------------

// Restores the system source when a test ends.
struct source_guard {
  // The source is set for the whole process, and the destructor installs null instead of the
  // previous function, so guards must not be nested. Being a destructor, it also runs when an
  // ASSERT leaves the test early.
  explicit source_guard(plat_getrandom_fn fn) { plat_set_getrandom(fn); }
  ~source_guard() { plat_set_getrandom(nullptr); }
};

ssize_t failing_source(void *, size_t, unsigned) {
  // EIO stands for a lasting failure, in contrast to the EINTR of short_source, after which the
  // caller is expected to try again.
  errno = EIO;
  return -1;
}

// A source that hands out at most 3 bytes per call from a fixed cycle, and is
// interrupted by a signal every other call.
const uint8_t k_cycle[] = {248, 255, 0, 61, 62, 247, 123};
size_t g_cycle_pos;
int g_calls;

ssize_t short_source(void *buf, size_t n, unsigned) {
  // Even-numbered calls fail before the cycle position moves, so an interruption loses no bytes
  // and the output can be predicted.
  if (++g_calls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  const size_t give = n < 3 ? n : 3;
  auto *p = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < give; ++i) p[i] = k_cycle[g_cycle_pos++ % sizeof k_cycle];
  return (ssize_t)give;
}

TEST(YkRandomDeathTest, FailingSourceAbortsBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the failing source is installed there and the other
  // tests keep theirs. The text is matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        source_guard g(failing_source);
        uint8_t key[32];
        yk_rand_bytes(0, key, sizeof key);
      },
      "random source failed");
}

TEST(YkRandomDeathTest, FailingSourceAbortsString) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        source_guard g(failing_source);
        char ufrag[8];
        yk_rand_string(0, ufrag, sizeof ufrag);
      },
      "random source failed");
}

TEST(YkRandom, ShortReadsStillFillTheBuffer) {
  source_guard g(short_source);
  g_cycle_pos = 0;
  g_calls = 0;
  uint8_t buf[20];
  // 0xAA does not occur in k_cycle, so a byte left unfilled fails the comparison.
  memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(yk_rand_bytes(0, buf, sizeof buf), 0);
  for (size_t i = 0; i < sizeof buf; ++i) EXPECT_EQ(buf[i], k_cycle[i % sizeof k_cycle]) << i;
  // At 3 bytes a call, 20 bytes take seven successful calls. With an interruption between each two
  // of them, that makes 13 calls.
  EXPECT_GE(g_calls, 7);
}

TEST(YkRandom, StringRedrawsBytesFrom248On) {
  source_guard g(short_source);
  g_cycle_pos = 0;
  g_calls = 0;
  // The cycle 248, 255 (redrawn), 0, 61, 62, 247 (61), 123 (61), 248, ...
  char text[10];
  ASSERT_EQ(yk_rand_string(0, text, sizeof text), 0);
  // Four full runs of 62 end at 247, so larger bytes are dropped to keep the shares equal. The
  // rest are taken modulo 62: 0, 61, 62, 247 and 123 give 0, z, 0, z, z. Ten characters use up the
  // 7-byte cycle twice.
  EXPECT_EQ(std::string(text, sizeof text), "0z0zz0z0zz");
}

}  // namespace
