// The INI reader against libinih (an independent implementation) on seeded
// files of the grammar both share, and the differences outside it, one case
// each.
#include <gtest/gtest.h>
#include <ini.h>  // libinih

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qvch_ini.h"

namespace {

using IniPtr = std::unique_ptr<ini_t, decltype(&ini_free)>;

struct Pair {
  std::string section, key, value;
};

std::string lowered(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Every pair libinih reports, and its result (0, or the first error's line).
struct Inih {
  std::vector<Pair> pairs;
  int result = 0;

  explicit Inih(const std::string &text) {
    result = ini_parse_string(text.c_str(), on_pair, this);
  }
  static int on_pair(void *user, const char *section, const char *name, const char *value) {
    static_cast<Inih *>(user)->pairs.push_back({section, name, value});
    return 1;
  }
  // The first value reported for (section, key), any case; null when none.
  const std::string *first(const std::string &section, const std::string &key) const {
    for (const Pair &p : pairs)
      if (lowered(p.section) == lowered(section) && lowered(p.key) == lowered(key)) return &p.value;
    return nullptr;
  }
};

IniPtr load(const std::string &text) { return IniPtr(ini_load_mem(text.data(), text.size()), ini_free); }

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string name() {
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
    std::string s;
    size_t n = 1 + below(12);
    for (size_t i = 0; i < n; ++i) s += set[below(sizeof set - 1)];
    return s;
  }

  // Printable; not beginning with a blank or quote; no ";"; not ending in a blank.
  std::string value() {
    std::string s;
    size_t n = 1 + below(60);
    while (s.size() < n) {
      char c = static_cast<char>(0x20 + below(0x5f));
      if (c == ';') continue;
      if (s.empty() && (c == ' ' || c == '"')) continue;
      s += c;
    }
    while (s.back() == ' ') s.back() = 'x';
    return s;
  }

  // A file, and the (section, key) pairs it names.
  std::string file(std::vector<std::pair<std::string, std::string>> &names) {
    const char *eol = below(2) ? "\n" : "\r\n";
    static const char *const kEquals[] = {"=", " = ", "  =\t", "\t= "};
    std::string text, section;
    std::vector<std::string> sections = {""};
    int lines = 1 + static_cast<int>(below(30));
    for (int i = 0; i < lines; ++i) {
      switch (below(10)) {
        case 0:
          text += eol;
          break;
        case 1:
          text += std::string(below(2) ? "#" : ";") + value() + eol;
          break;
        case 2:
        case 3: {
          // Sometimes a section seen before, in another case.
          section = below(3) == 0 ? sections[below(sections.size())] : name();
          if (section.empty()) section = name();
          if (below(2)) section = lowered(section);
          sections.push_back(section);
          text += "[" + section + "]" + eol;
          break;
        }
        default: {
          std::string key = below(4) == 0 && !names.empty() ? names[below(names.size())].second : name();
          text += key + kEquals[below(4)] + value() + eol;
          names.emplace_back(section, key);
          break;
        }
      }
    }
    return text;
  }

 private:
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::mt19937 rng_;
};

TEST(IniAgainstLibinih, SeededFilesOfTheSharedGrammar) {
  Generator gen(20240601);
  for (int f = 0; f < 2000; ++f) {
    std::vector<std::pair<std::string, std::string>> names;
    const std::string text = gen.file(names);
    SCOPED_TRACE("file " + std::to_string(f) + ":\n" + text);
    Inih oracle(text);
    ASSERT_EQ(oracle.result, 0);
    IniPtr ours = load(text);
    ASSERT_NE(ours, nullptr);
    for (const auto &[section, key] : names) {
      const std::string *want = oracle.first(section, key);
      ASSERT_NE(want, nullptr) << section << "/" << key;
      const char *got = ini_get(ours.get(), section.c_str(), key.c_str());
      ASSERT_NE(got, nullptr) << section << "/" << key;
      EXPECT_EQ(std::string(got), *want) << section << "/" << key;
    }
    // Absent in both.
    for (int i = 0; i < 3; ++i) {
      const std::string section = i == 0 ? "" : gen.name(), key = gen.name() + "~";
      EXPECT_EQ(oracle.first(section, key), nullptr);
      EXPECT_EQ(ini_get(ours.get(), section.c_str(), key.c_str()), nullptr);
    }
  }
}

// Where the two differ on purpose, measured on this machine (libinih 55 as
// Debian builds it). Each case shows libinih's answer beside ours.
TEST(IniAgainstLibinih, RecordedDifferences) {
  {  // libinih continues a value on a following line that begins with a blank
    const std::string t = "k = a\n  b\n";
    Inih o(t);
    ASSERT_EQ(o.pairs.size(), 2u);
    EXPECT_EQ(o.pairs[1].key, "k");
    EXPECT_EQ(o.pairs[1].value, "b");
    EXPECT_STREQ(ini_get(load(t).get(), "", "k"), "a");
  }
  {  // libinih ends a value at " ;"
    const std::string t = "k = a ;c\n";
    EXPECT_EQ(*Inih(t).first("", "k"), "a");
    EXPECT_STREQ(ini_get(load(t).get(), "", "k"), "a ;c");
  }
  {  // libinih accepts "key: value" and "key =" (empty)
    const std::string t = "k: v\nk2 =\n";
    Inih o(t);
    EXPECT_EQ(*o.first("", "k"), "v");
    EXPECT_EQ(*o.first("", "k2"), "");
    IniPtr ours = load(t);
    EXPECT_EQ(ini_get(ours.get(), "", "k"), nullptr);
    EXPECT_EQ(ini_get(ours.get(), "", "k2"), nullptr);
  }
  {  // libinih keeps quotes verbatim
    const std::string t = "k = \"a\\tb\"\n";
    EXPECT_EQ(*Inih(t).first("", "k"), "\"a\\tb\"");
    EXPECT_STREQ(ini_get(load(t).get(), "", "k"), "a\tb");
  }
  {  // libinih reports a line without a separator as an error: its line number
    const std::string t = "[s]\nnoeq\nk = v\n";
    Inih o(t);
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(*o.first("s", "k"), "v");
    EXPECT_STREQ(ini_get(load(t).get(), "s", "k"), "v");
  }
  {  // libinih cuts lines at 199 bytes
    const std::string value(250, 'v');
    const std::string t = "k = " + value + "\n";
    Inih o(t);
    const std::string *theirs = o.first("", "k");
    ASSERT_NE(theirs, nullptr);
    EXPECT_LT(theirs->size(), 199u);
    EXPECT_STREQ(ini_get(load(t).get(), "", "k"), value.c_str());
  }
}

}  // namespace
