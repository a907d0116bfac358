// Command-line options and server addresses, as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvch_opts.h"

namespace {

// One command line and one question about it. The strings are held by value so that argv can point
// into them during the call.
struct OptCase {
  std::vector<std::string> args;  // after the program name
  const char *name;
  // Counts occurrences of the same name from 0: in -c a -c b, index 1 gives "b".
  int index;
  // An empty string is a different answer from null: the option is there but has no value, as with
  // -h or -c=.
  const char *expected;  // null: absent
};

TEST(Options, Table) {
  // One or two dashes are accepted, and the value comes either after "=" or as the next argument.
  // In -c x=y the option has no "=" of its own, so the whole next argument is the value.
  const std::vector<OptCase> table = {
      {{"-c", "x"}, "c", 0, "x"},
      {{"-c=x"}, "c", 0, "x"},
      {{"--c", "x"}, "c", 0, "x"},
      {{"--c=x"}, "c", 0, "x"},
      {{"-c", "-h"}, "c", 0, ""},   // a following option is not a value
      {{"-c", "-h"}, "h", 0, ""},   // present without a value
      {{"-cx"}, "c", 0, nullptr},   // the name must match whole
      {{"-config", "x"}, "c", 0, nullptr},
      {{"---c", "x"}, "c", 0, nullptr},
      {{"-c", "a", "-c", "b"}, "c", 1, "b"},
      {{"-c", "a", "-c", "b"}, "c", 0, "a"},
      {{"-c", "a"}, "c", 1, nullptr},
      {{"-c="}, "c", 0, ""},
      {{"-c", "x=y"}, "c", 0, "x=y"},
      {{"--help"}, "help", 0, ""},
      {{"c", "x"}, "c", 0, nullptr},  // no dash: not an option
      {{}, "c", 0, nullptr},
      {{"-h"}, "c", 0, nullptr},
  };
  for (const OptCase &c : table) {
    // The program name takes slot 0, as in main. No null pointer closes this array, so the count
    // passed along is the only bound the function may rely on.
    std::vector<char *> argv = {const_cast<char *>("qvch")};
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    std::string trace;
    for (const std::string &a : c.args) trace += a + " ";
    // Reads like "-c a -c b | c #1" in a failure report.
    SCOPED_TRACE(trace + "| " + c.name + " #" + std::to_string(c.index));
    const char *got = get_opt_arg(static_cast<int>(argv.size()), argv.data(), c.name, c.index);
    if (c.expected == nullptr)
      EXPECT_EQ(got, nullptr) << "got '" << got << "'";
    else
      EXPECT_STREQ(got, c.expected);
  }
  // -c x is really present here, so the null answers come from the empty name, the null name and
  // the negative index, not from an empty command line.
  char *argv[] = {const_cast<char *>("qvch"), const_cast<char *>("-c"), const_cast<char *>("x")};
  EXPECT_EQ(get_opt_arg(3, argv, "", 0), nullptr);
  EXPECT_EQ(get_opt_arg(3, argv, nullptr, 0), nullptr);
  EXPECT_EQ(get_opt_arg(3, argv, "c", -1), nullptr);
}

// One call of qvch_parse_addr. When rc is -1 the host must be null, and the port column is not
// compared.
struct AddrCase {
  const char *val;
  int rc;
  const char *host;  // null: no host
  int port;
};

TEST(Addresses, Table) {
  const char *def_host = "d.example";
  // No row spells out port 7, so seeing it means the default was used.
  const int def_port = 7;
  // This parser is lenient about ports: leading digits count and the rest is ignored, so 80x gives
  // 80 and abc gives 0, yet a number above 65535 is refused. The default host replaces only a null
  // or empty value; ":443" yields no host. Inside brackets a percent sign is part of the host, as
  // in fe80::1%eth0.
  const std::vector<AddrCase> table = {
      {"h:1", 0, "h", 1},
      {"h%3A1", 0, "h", 1},
      {"h%3a1", 0, "h", 1},
      {"h", 0, "h", def_port},
      {":443", 0, nullptr, 443},
      {"%3A443", 0, nullptr, 443},
      {"h:", 0, "h", 0},
      {"h:abc", 0, "h", 0},
      {"h:80x", 0, "h", 80},
      {"h:1:2", 0, "h", 1},
      {"h:1%3A2", 0, "h", 1},  // the colon comes first
      {nullptr, 0, def_host, def_port},
      {"", 0, def_host, def_port},
      {"h:65535", 0, "h", 65535},
      {"h:0", 0, "h", 0},
      {"h:00080", 0, "h", 80},
      {"h:65536", -1, nullptr, 0},
      {"h:65616", -1, nullptr, 0},  // would wrap to 80 in 16 bits
      {"h:99999999999999999999", -1, nullptr, 0},
      {"[::1]:443", 0, "::1", 443},
      {"[::1]%3A443", 0, "::1", 443},
      {"[::1]", 0, "::1", def_port},
      {"[fe80::1%eth0]:80", 0, "fe80::1%eth0", 80},
      {"[]:80", 0, nullptr, 80},
      {"[::1", -1, nullptr, 0},
      {"[::1]x", -1, nullptr, 0},
      {"[::1]:70000", -1, nullptr, 0},
  };
  for (const AddrCase &c : table) {
    SCOPED_TRACE(c.val ? c.val : "(null)");
    // A marker that is neither null nor a real string, so a call that leaves host untouched cannot
    // pass for one that set it to null.
    char *host = reinterpret_cast<char *>(1);
    int port = -5;
    int rc = qvch_parse_addr(c.val, def_host, def_port, &host, &port);
    EXPECT_EQ(rc, c.rc);
    if (c.host == nullptr)
      EXPECT_EQ(host, nullptr);
    else
      EXPECT_STREQ(host, c.host);
    if (rc == 0) {
      EXPECT_EQ(port, c.port);
    }
    // The host belongs to the caller and is released with free. That holds for the default host
    // too, so it has to come back as a heap copy and not as def_host itself. Freeing null does
    // nothing.
    if (host != reinterpret_cast<char *>(1)) std::free(host);
  }
  // Without a default host, no value gives no host.
  char *host = nullptr;
  int port = 0;
  EXPECT_EQ(qvch_parse_addr(nullptr, nullptr, 0, &host, &port), 0);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(port, 0);
}

// The configuration's addresses: the port is a whole decimal number or the
// value is refused, never read as another port.
struct ConfigAddrCase {
  const char *val;
  // Matters only for port 0: "h:0" is refused without it and gives 0 with it, while "h:abc" is
  // refused either way.
  int allow_zero;
  const char *host;  // null: refused (rc -1), or no host when port >= 0
  // The -1 is a mark within this table, not a value the parser stores.
  int port;          // -1: refused
};

TEST(ConfigAddresses, Table) {
  const char *def_host = "d.example";
  const int def_port = 7;
  // Surrounding blanks and line ends are dropped, and so is a note that starts with # or ; after a
  // blank. What remains after the colon must be digits only: "h:443 # our server" gives 443, but
  // "h:44 3" is refused because 3 starts no note. Compare "h:80x", which the lenient parser above
  // reads as 80, with "h:44x" here.
  const std::vector<ConfigAddrCase> table = {
      // What stored files hold, still read as before.
      {"h:443", 0, "h", 443},
      {"h%3A443", 0, "h", 443},
      {"h%3a443", 0, "h", 443},
      {"h", 0, "h", def_port},
      {"h:00080", 0, "h", 80},
      {"h:65535", 0, "h", 65535},
      {"  h:443  ", 0, "h", 443},
      {"h:443\r", 0, "h", 443},
      {"\th:443\t\r\n", 0, "h", 443},
      {"h:443 # our server", 0, "h", 443},
      {"h ; note", 0, "h", def_port},
      {"[::1]:443", 0, "::1", 443},
      {"[::1]%3A443", 0, "::1", 443},
      {"[::1]", 0, "::1", def_port},
      {":443", 0, nullptr, 443},  // no host: the caller decides
      {"h:0", 1, "h", 0},         // where 0 is allowed
      {nullptr, 0, def_host, def_port},
      {"", 0, def_host, def_port},
      {"   ", 0, def_host, def_port},
      // Typos, refused.
      {"h:abc", 0, nullptr, -1},
      {"h:abc", 1, nullptr, -1},
      {"h:44x", 0, nullptr, -1},
      {"h:44x", 1, nullptr, -1},
      {"h:-1", 1, nullptr, -1},
      {"h:+80", 0, nullptr, -1},
      {"h:", 0, nullptr, -1},
      {"h:", 1, nullptr, -1},
      {"h:0", 0, nullptr, -1},
      {"h:65536", 1, nullptr, -1},
      {"h:99999999999999999999", 0, nullptr, -1},
      {"h:1:2", 0, nullptr, -1},
      {"h:1%3A2", 0, nullptr, -1},
      {"h%3A", 0, nullptr, -1},
      {"h%3A44x", 0, nullptr, -1},
      {"h:44 3", 0, nullptr, -1},
      {"h:443#note", 0, nullptr, -1},  // a note needs a blank before it
      {"h: 443", 0, nullptr, -1},
      {"[::1]:", 0, nullptr, -1},
      {"[::1]:8x", 0, nullptr, -1},
      {"[::1]x", 0, nullptr, -1},
      {"[::1", 0, nullptr, -1},
  };
  for (const ConfigAddrCase &c : table) {
    SCOPED_TRACE(std::string(c.val ? c.val : "(null)") + (c.allow_zero ? " (0 allowed)" : ""));
    char *host = reinterpret_cast<char *>(1);
    int port = -5;
    // Starts as a marker because both outcomes must overwrite it: null on success, a message on
    // refusal.
    const char *why = reinterpret_cast<const char *>(1);
    int rc = qvch_parse_config_addr(c.val, def_host, def_port, c.allow_zero, &host, &port, &why);
    // Picks the refused rows. A refusal clears host and gives a reason but keeps port, so a
    // caller's earlier port survives a bad value.
    if (c.port < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(port, -5) << "the port is left alone";
      // Fatal, because strlen below would read through a null pointer.
      ASSERT_NE(why, nullptr);
      EXPECT_NE(why, reinterpret_cast<const char *>(1));
      EXPECT_GT(std::strlen(why), 0u);
    } else {
      // why is printed only on failure, and may be null even then, hence the fallback to an empty
      // string.
      EXPECT_EQ(rc, 0) << (why ? why : "");
      EXPECT_EQ(why, nullptr);
      if (c.host == nullptr)
        EXPECT_EQ(host, nullptr);
      else
        EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
    if (host != reinterpret_cast<char *>(1)) std::free(host);
  }
}

}  // namespace
