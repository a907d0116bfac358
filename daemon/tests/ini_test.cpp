// INI reader: one table of inputs (inline text or a fixture file) and the
// lookups each must answer, then the loading limits and ini_sget.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qvch_ini.h"

namespace {

using IniPtr = std::unique_ptr<ini_t, decltype(&ini_free)>;

// One query and its answer. Both tests that walk the table hand section and key to ini_get
// unchanged, so null and "" are different questions: "" reaches only keys that stand before the
// first header, while null takes the first match in file order. With [s] k=1 and [t] k=3, a null
// section gives "1".
struct Lookup {
  const char *section;   // null: any section
  const char *key;
  // A key that is written but has an empty value counts as absent too: both k= and k2 = "" expect
  // null here, not "".
  const char *expected;  // null: absent
};

// One input and the lookups made on it. A row with a file leaves text empty, since text is read
// only when file is null.
struct Case {
  const char *name;
  const char *file;  // fixture in fixtures/ini, or null for text
  // Filled from a string literal, which stops at the first NUL, so the row about NUL bytes takes
  // its input from a fixture file instead.
  std::string text;
  std::vector<Lookup> lookups;
};

// Built on the first call and then shared by TableOfInputs and FileAndMemoryAgree, so a new
// fixture row is picked up by both.
const std::vector<Case> &cases() {
  // Two layers of escapes meet in these rows. The file text for k2 in the escapes row is
  // "x\ny\rz\qw\\" with single backslashes; the reader turns \n and \r into control characters,
  // drops the backslash of the unknown \q and keeps the q, and makes one backslash of the last
  // pair.
  static const std::vector<Case> table = {
      {"leading blanks, mixed case", nullptr, "[LOCAL]\n   Peerid   =   abc   \n",
       {{"local", "peerid", "abc"}, {"LOCAL", "PEERID", "abc"}, {nullptr, "peerid", "abc"}}},
      {"quoted value with escapes", nullptr, "k = \"a\\tb\\\"c\"\nk2 = \"x\\ny\\rz\\qw\\\\\"\n",
       {{nullptr, "k", "a\tb\"c"}, {nullptr, "k2", "x\ny\rzqw\\"}}},
      {"empty values and a line without '='", nullptr, "k=\nk2 = \"\"\nk3\nk4 = v4\n",
       {{nullptr, "k", nullptr}, {nullptr, "k2", nullptr}, {nullptr, "k3", nullptr}, {nullptr, "k4", "v4"}}},
      {"first of two equal keys wins", nullptr, "[s]\nk=1\nk=2\n[t]\nk=3\n",
       {{"s", "k", "1"}, {"t", "k", "3"}, {nullptr, "k", "1"}}},
      {"key before any header", nullptr, "k=v\n[s]\nk2=w\n",
       {{"", "k", "v"}, {nullptr, "k", "v"}, {"s", "k", nullptr}, {"", "k2", nullptr}}},
      {"comments, and a note inside a value", nullptr,
       "# c=1\n; d=2\n   # e=3\n[s] ; f=4\nhost = host:1 # note\nk = a;b#c\n",
       {{nullptr, "c", nullptr},
        {nullptr, "d", nullptr},
        {nullptr, "e", nullptr},
        {nullptr, "f", nullptr},
        {"s", "host", "host:1 # note"},
        {"s", "k", "a;b#c"}}},
      {"CR LF line ends", "crlf.ini", "",
       {{"local", "peerid", "abc"}, {"local", "listen", "127.0.0.1:1"}, {"log", "lev", "2"}}},
      {"no final line feed", "no_final_lf.ini", "", {{"local", "peerid", "abc"}}},
      {"file ends inside a quote", "eof_in_quote.ini", "", {{"local", "name", "abc"}}},
      {"file ends with a backslash inside a quote", "eof_backslash_in_quote.ini", "", {{"local", "name", "ab"}}},
      {"quote left open ends at its line", nullptr, "k = \"abc\nj = x\nm = \"ab\\\r\nn=y\r\n",
       {{nullptr, "k", "abc"}, {nullptr, "j", "x"}, {nullptr, "m", "ab"}, {nullptr, "n", "y"}}},
      {"header without ']'", nullptr, "[local\npeerid=abc\n", {{"local", "peerid", "abc"}}},
      {"header without ']' on a CR LF line", nullptr, "[local\r\npeerid=abc\r\n", {{"local", "peerid", "abc"}}},
      {"blanks inside brackets belong to the name", nullptr, "[ sp ]\nk=v\n",
       {{" sp ", "k", "v"}, {"sp", "k", nullptr}}},
      {"header and key on one line", nullptr, "[s] k=v\n", {{"s", "k", "v"}, {"", "k", nullptr}}},
      {"text after the closing quote is dropped", nullptr, "k = \"ab\" tail\nk2 = \"a\"b=c\n",
       {{nullptr, "k", "ab"}, {nullptr, "k2", "a"}, {nullptr, "b", nullptr}, {nullptr, "tail", nullptr}}},
      {"key with inner blanks", nullptr, "my key = v\n", {{nullptr, "my key", "v"}, {nullptr, "my", nullptr}}},
      {"names compare whole", nullptr, "[local]\npeerid=abc\n",
       {{"loc", "peerid", nullptr}, {"local", "peer", nullptr}, {"local", "peerid2", nullptr}}},
      // Without the fix "=v" made an empty key and "k2" was read as a value.
      {"empty key is dropped", "empty_key.ini", "",
       {{"s", "k2", "x"}, {nullptr, "k2", "x"}, {"s", "v", nullptr}, {"s", "", nullptr}}},
      // NUL bytes end lines: "peer" and "v2" have no "=", and the pairing holds.
      {"NUL bytes inside lines", "nul_bytes.ini", "",
       {{"local", "peerid", nullptr},
        {"local", "id", "abc"},
        {"local", "k", "v1"},
        {"local", "v2", nullptr},
        {"local", "after", "x"}}},
      {"byte-order mark before the first header", "bom.ini", "", {{"local", "peerid", "abc"}}},
      {"file of size 0", "empty.ini", "", {{nullptr, "peerid", nullptr}, {"", "peerid", nullptr}}},
  };
  return table;
}

// Returns a string by value; callers use its c_str() inside the same expression, while the
// temporary still lives.
std::string fixture_path(const char *file) { return std::string(QVCH_FIXTURES_DIR) + "/ini/" + file; }

TEST(IniReader, TableOfInputs) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Both loaders return a handle that ini_free releases, so one owner type serves either source.
    IniPtr ini(c.file ? ini_load(fixture_path(c.file).c_str()) : ini_load_mem(c.text.data(), c.text.size()),
               ini_free);
    // Even the file of size 0 must give a handle; null is kept for input that is refused. A
    // failure here ends the whole test, not just this row.
    ASSERT_NE(ini, nullptr);
    for (const Lookup &l : c.lookups) {
      // The null section is replaced before the text is joined, because adding a null pointer to a
      // std::string is undefined.
      SCOPED_TRACE(std::string("[") + (l.section ? l.section : "(any)") + "] " + l.key);
      const char *got = ini_get(ini.get(), l.section, l.key);
      // The failure message prints got only when the check fails, which is when got is not null.
      if (l.expected == nullptr)
        EXPECT_EQ(got, nullptr) << "got '" << got << "'";
      else
        EXPECT_STREQ(got, l.expected);
    }
  }
}

// ini_load and ini_load_mem split the same bytes the same way.
TEST(IniReader, FileAndMemoryAgree) {
  // Only the two loaders are compared with each other here; whether the answers are right is
  // settled by TableOfInputs.
  for (const Case &c : cases()) {
    if (!c.file) continue;
    SCOPED_TRACE(c.file);
    // Binary mode, so that CR LF pairs and NUL bytes arrive as they are stored.
    FILE *f = std::fopen(fixture_path(c.file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Appending with a byte count keeps embedded NULs, and size() then gives the true length to
    // ini_load_mem.
    std::string bytes;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    // bytes is declared before both handles and so outlives them.
    IniPtr a(ini_load(fixture_path(c.file).c_str()), ini_free), b(ini_load_mem(bytes.data(), bytes.size()), ini_free);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (const Lookup &l : c.lookups) {
      const char *x = ini_get(a.get(), l.section, l.key), *y = ini_get(b.get(), l.section, l.key);
      // Presence must agree first; the contents are compared only when both sides found the key.
      EXPECT_EQ(x == nullptr, y == nullptr);
      if (x && y) {
        EXPECT_STREQ(x, y);
      }
    }
  }
}

// A path that is removed when the object goes. The constructor creates nothing, so the same class
// serves regular files and the FIFO. The process id separates test runs going on at once, and the
// tag must differ between objects within one process.
class TempFile {
 public:
  explicit TempFile(const char *tag) : path_("/tmp/qvch_ini_test_" + std::to_string(getpid()) + "_" + tag) {}
  ~TempFile() { std::remove(path_.c_str()); }
  // Replaces whatever the path held. The assertions need a void function, and a failed one leaves
  // this method, not the calling test.
  void write(const std::string &bytes) const {
    FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST(IniReader, LoadingLimits) {
  EXPECT_EQ(ini_load(fixture_path("no_such_file.ini").c_str()), nullptr);
  EXPECT_EQ(ini_load(nullptr), nullptr);
  EXPECT_EQ(ini_load(QVCH_FIXTURES_DIR), nullptr);  // a folder cannot be read
  EXPECT_EQ(ini_load("/dev/null"), nullptr);        // nor a device

  // A FIFO with no writer is refused at once (a blocking open would never return).
  TempFile fifo("fifo");
  // mkfifo fails if the path exists, so a leftover with the same name is cleared first. Usually
  // there is none, and the result is ignored.
  unlink(fifo.path());
  ASSERT_EQ(mkfifo(fifo.path(), 0600), 0);
  EXPECT_EQ(ini_load(fifo.path()), nullptr);

  // A file above 1 MiB is refused; one of exactly 1 MiB loads.
  std::string body = "[local]\npeerid = abc\n";
  // body is 21 bytes, so the padding is QVCH_INI_MAX_SIZE - 21 line feeds. Blank lines add no
  // keys, and the lookup below still finds peerid.
  std::string at_cap = body + std::string(QVCH_INI_MAX_SIZE - body.size(), '\n');
  TempFile big("big"), cap("cap");
  // The file begins with the same valid body as the one that loads, so its size is what sets it
  // apart.
  big.write(body + std::string(2 * 1024 * 1024, 'x'));
  cap.write(at_cap);
  EXPECT_EQ(ini_load(big.path()), nullptr);
  IniPtr ok(ini_load(cap.path()), ini_free);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(ini_get(ok.get(), "local", "peerid"), "abc");
  // A single byte more than the text that loads pins the limit exactly, this time for the memory
  // loader.
  std::string over = at_cap + "\n";
  EXPECT_EQ(ini_load_mem(over.data(), over.size()), nullptr);

  // A null pointer with length 0 is an empty file and loads; with length 1 it is refused.
  IniPtr empty(ini_load_mem(nullptr, 0), ini_free);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ini_get(empty.get(), nullptr, "k"), nullptr);
  EXPECT_EQ(ini_load_mem(nullptr, 1), nullptr);
  EXPECT_EQ(ini_get(nullptr, "s", "k"), nullptr);
  // unique_ptr skips its deleter for a null pointer, so this direct call is what exercises
  // ini_free on null.
  ini_free(nullptr);
}

// The return value tells whether the key was found, not whether the conversion worked, so a caller
// has to preset the variable to notice a bad number.
TEST(IniReader, Sget) {
  const std::string text = "[s]\nn = 42\nbad = abc\n";
  IniPtr ini(ini_load_mem(text.data(), text.size()), ini_free);
  ASSERT_NE(ini, nullptr);
  // -7 does not occur in the text, so finding it afterwards proves that nothing was stored.
  int v = -7;
  EXPECT_EQ(ini_sget(ini.get(), "s", "n", "%d", &v), 1);
  EXPECT_EQ(v, 42);
  // Set again because the call before stored 42.
  v = -7;
  EXPECT_EQ(ini_sget(ini.get(), "s", "bad", "%d", &v), 1);  // found, but unreadable
  EXPECT_EQ(v, -7);
  EXPECT_EQ(ini_sget(ini.get(), "s", "absent", "%d", &v), 0);
  EXPECT_EQ(v, -7);
  // With a null format the argument receives the value's own pointer, the same one ini_get
  // returns, and not a copy of the text.
  const char *p = nullptr;
  EXPECT_EQ(ini_sget(ini.get(), "s", "bad", nullptr, &p), 1);
  EXPECT_EQ(p, ini_get(ini.get(), "s", "bad"));
  EXPECT_STREQ(p, "abc");
}

}  // namespace
