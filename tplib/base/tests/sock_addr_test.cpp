// Address records and their texts: parsing, printing, classification and the
// per-thread result storage. Opens no IP socket (this program runs outside a
// network namespace).
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/un.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sock.h"

namespace {

// The expected texts spell out all eight groups of four hex digits, 39 characters in total,
// because the printer never shortens with "::" as the usual notation does.
const char *const k_v6_loopback = "0000:0000:0000:0000:0000:0000:0000:0001";

// Fills the record, padding included, with a nonzero pattern. A setter or converter that leaves a
// byte unwritten then fails the checks instead of passing on memory that happened to be zero.
ipaddr_t garbage_record() {
  ipaddr_t a;
  memset(&a, 0xab, sizeof(a));
  return a;
}

// Passing a buffer keeps the helper's internal storage out of the comparison, and the returned
// std::string copies the text before buf goes out of scope.
std::string ip_text(const ipaddr_t &a) {
  char buf[SOCK_IPV6_STRLEN];
  return sock_addr_get_ip(&a, buf);
}

// ---- Printing ----

struct text_case {
  const char *in;
  // Host order, as the setters take it and sock_addr_get_port gives it back.
  uint16_t port;
  const char *ip;
  const char *with_port;
};

TEST(SockAddrText, PrintsBothFamilies) {
  const text_case cases[] = {
      {"10.1.2.3", 80, "10.1.2.3", "10.1.2.3:80"},
      {"0.0.0.0", 0, "0.0.0.0", "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255", "255.255.255.255:65535"},
      {"::1", 443, k_v6_loopback, "0000:0000:0000:0000:0000:0000:0000:0001:443"},
      {"2001:DB8::ABCD", 1, "2001:0db8:0000:0000:0000:0000:0000:abcd",
       "2001:0db8:0000:0000:0000:0000:0000:abcd:1"},
      {"::ffff:1.2.3.4", 8080, "0000:0000:0000:0000:0000:ffff:0102:0304",
       "0000:0000:0000:0000:0000:ffff:0102:0304:8080"},
      {"::", 7, "0000:0000:0000:0000:0000:0000:0000:0000",
       "0000:0000:0000:0000:0000:0000:0000:0000:7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    ipaddr_t a;
    ASSERT_EQ(sock_set_addr(&a, c.in, c.port), &a);
    char ip[SOCK_IPV6_STRLEN];
    EXPECT_EQ(sock_addr_get_ip(&a, ip), ip);
    EXPECT_STREQ(ip, c.ip);
    // A null buffer selects the helper's internal storage, so the text is compared at once, before
    // another call can replace it.
    EXPECT_STREQ(sock_addr_get_ip(&a, nullptr), c.ip);

    // The longest text is an IPv6 address with a five-digit port: 39 + 1 + 5 = 45 characters plus
    // the terminator. No brackets surround the address, so only the last colon separates the port.
    char s[SOCK_ADDR_STRLEN];
    EXPECT_EQ(sock_addr_to_string(&a, s, sizeof(s)), s);
    EXPECT_STREQ(s, c.with_port);
    EXPECT_STREQ(sock_addr_to_string(&a, nullptr, 0), c.with_port);
    EXPECT_EQ(sock_addr_get_port(&a), c.port);
  }
}

TEST(SockAddrText, ShortBufferFallsBackToInternalStorage) {
  ipaddr_t a;
  sock_set_addr(&a, "::1", 443);
  // Eight bytes is one below the accepted minimum, so the call must leave this buffer alone and
  // return another pointer. The fill of 'x' shows any stray write.
  char small[8];
  memset(small, 'x', sizeof(small));
  char *s = sock_addr_to_string(&a, small, sizeof(small));
  EXPECT_NE(s, small);
  EXPECT_EQ(memcmp(small, "xxxxxxxx", 8), 0);
  // 39 characters of address and 4 of ":443": the fallback text is complete, not cut to the size
  // of the refused buffer.
  EXPECT_EQ(strlen(s), 39u + 4u);
  EXPECT_STREQ(s + 39, ":443");
  // Size 9 is the smallest accepted buffer: the text is cut, never overrun.
  char nine[10];
  // The array is one byte larger than the size passed. Eight characters and the terminator fill
  // indexes 0 to 8, and nine[9] must still hold its 'x'.
  memset(nine, 'x', sizeof(nine));
  EXPECT_EQ(sock_addr_to_string(&a, nine, 9), nine);
  EXPECT_EQ(strlen(nine), 8u);
  EXPECT_EQ(nine[9], 'x');
}

TEST(SockAddrText, NullRecords) {
  // The two printers differ on a null record: this one returns null, so its result needs a check
  // before use as a string, while sock_addr_to_string returns an empty text.
  EXPECT_EQ(sock_addr_get_ip(nullptr, nullptr), nullptr);
  EXPECT_EQ(sock_addr_get_port(nullptr), 0);
  EXPECT_STREQ(sock_addr_to_string(nullptr, nullptr, 0), "");
  EXPECT_FALSE(sock_addr_is_local(nullptr));
}

TEST(SockAddrText, Nnum2ip6str) {
  uint8_t b[16];
  // Sixteen different bytes, f0 to ff, reveal a swapped, skipped or repeated one. Each pair prints
  // high byte first, so f0 and f1 become "f0f1".
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xf0 + i);
  char buf[SOCK_IPV6_STRLEN];
  EXPECT_EQ(sock_nnum2ip6str(b, buf), buf);
  EXPECT_STREQ(buf, "f0f1:f2f3:f4f5:f6f7:f8f9:fafb:fcfd:feff");
}

// ---- Parsing ----

using set_fn = ipaddr_t *(*)(ipaddr_t *, const char *, uint16_t);

struct parse_case {
  const char *name;
  // The three setters share one signature, which lets a single table drive them all.
  set_fn fn;
  const char *in;
  uint8_t is_ipv6;
  const char *ip;
};

TEST(SockAddrParse, LiteralsAndFallbacks) {
  const char *any6 = "0000:0000:0000:0000:0000:0000:0000:0000";
  const parse_case cases[] = {
      {"v4", sock_set_addr, "192.168.1.20", 0, "192.168.1.20"},
      {"v6 by colon", sock_set_addr, "fe80::1", 1, "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"null", sock_set_addr, nullptr, 0, "0.0.0.0"},
      {"empty", sock_set_addr, "", 0, "0.0.0.0"},
      {"three parts", sock_set_addr, "1.2.3", 0, "0.0.0.0"},
      {"octet 300", sock_set_addr, "300.1.1.1", 0, "0.0.0.0"},
      {"name", sock_set_addr, "abc", 0, "0.0.0.0"},
      {"trailing blank", sock_set_addr, "1.2.3.4 ", 0, "0.0.0.0"},
      {"bad v6", sock_set_addr, "::zz", 1, any6},
      {"v4 with port", sock_set_addr, "1.2.3.4:80", 1, any6},
      {"set4 v4", sock_set_addr4, "10.0.0.1", 0, "10.0.0.1"},
      {"set4 of v6 text", sock_set_addr4, "::1", 0, "0.0.0.0"},
      {"set6 v6", sock_set_addr6, "::1", 1, k_v6_loopback},
      {"set6 of v4 text", sock_set_addr6, "1.2.3.4", 1, any6},
      {"set6 null", sock_set_addr6, nullptr, 1, any6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ipaddr_t a = garbage_record();
    ASSERT_EQ(c.fn(&a, c.in, 0x1234), &a);
    EXPECT_EQ(a.is_ipv6, c.is_ipv6);
    EXPECT_EQ(ip_text(a), c.ip);
    // The record keeps the port in network order, even when the address failed to parse. The two
    // bytes of 0x1234 differ, so a missing swap would show on a little-endian host.
    EXPECT_EQ(a.port, htons(0x1234));
    if (!a.is_ipv6) {
      // The record is cleared: bytes beyond the IPv4 word are zero.
      for (int i = 4; i < 16; ++i) EXPECT_EQ(a.address.bytes[i], 0) << i;
    }
  }
}

TEST(SockAddrParse, NullRecordUsesOneRecordPerFunction) {
  ipaddr_t *a = sock_set_addr(nullptr, "1.1.1.1", 1);
  ipaddr_t *b = sock_set_addr4(nullptr, "2.2.2.2", 2);
  ipaddr_t *c = sock_set_addr6(nullptr, "::2", 3);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  EXPECT_EQ(ip_text(*a), "1.1.1.1");
  EXPECT_EQ(ip_text(*b), "2.2.2.2");
  EXPECT_EQ(sock_addr_get_port(c), 3);
  EXPECT_EQ(sock_set_addr(nullptr, "3.3.3.3", 4), a);
}

struct valid_case {
  const char *text;
  // The validators answer 1 or -1, never 0, so a result must be compared with 1; used as a plain
  // condition, -1 would count as true.
  int v4;
  int v6;
};

TEST(SockAddrParse, ValidLiterals) {
  const valid_case cases[] = {
      {"1.2.3.4", 1, -1},     {"255.255.255.255", 1, -1}, {"1.2.3", -1, -1},
      {"300.1.1.1", -1, -1},  {"", -1, -1},               {"abc", -1, -1},
      {"::1", -1, 1},         {"fe80::1:2", -1, 1},       {"::ffff:1.2.3.4", -1, 1},
      {"1::2::3", -1, -1},    {"::zz", -1, -1},           {"1.2.3.4 ", -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    in_addr a4;
    // A known pattern in the output tells a rejected text, which must leave it as it was, from an
    // accepted one, which must write the address.
    memset(&a4, 0x5a, sizeof(a4));
    EXPECT_EQ(sock_valid_ip4str(c.text, &a4), c.v4);
    EXPECT_EQ(sock_valid_ip4str(c.text, nullptr), c.v4);
    if (c.v4 == 1) {
      in_addr want;
      inet_pton(AF_INET, c.text, &want);
      EXPECT_EQ(a4.s_addr, want.s_addr);
    } else {
      EXPECT_EQ(a4.s_addr, 0x5a5a5a5au);  // untouched
    }
    in6_addr a6;
    EXPECT_EQ(sock_valid_ip6str(c.text, &a6), c.v6);
    EXPECT_EQ(sock_valid_ip6str(c.text, nullptr), c.v6);
  }
  EXPECT_EQ(sock_valid_ip4str(nullptr, nullptr), -1);
  EXPECT_EQ(sock_valid_ip6str(nullptr, nullptr), -1);
}

// ---- Classification and comparison ----

TEST(SockAddrClass, LocalTable) {
  const struct {
    const char *text;
    bool local;
  } cases[] = {
      {"0.0.0.0", true},      {"127.0.0.1", true},     {"127.255.0.9", true},
      {"169.254.7.8", true},  {"169.253.7.8", false},  {"10.254.0.1", false},
      {"192.168.1.1", false}, {"8.8.8.8", false},      {"::1", true},
      {"fe80::1", true},      {"febf::1", true},       {"fec0::1", false},
      {"ff02::1", true},      {"fe00::1", false},      {"::", false},
      {"2001:db8::1", false}, {"::ffff:127.0.0.1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ipaddr_t a;
    sock_set_addr(&a, c.text, 0);
    EXPECT_EQ(sock_addr_is_local(&a), c.local);
  }
}

TEST(SockAddrClass, Ipv4Compare) {
  const struct {
    const char *a;
    uint16_t ap;
    const char *b;
    uint16_t bp;
    // The size of the result tells what decided: 10 or -10 for the address, 1 or -1 for the port,
    // 0 when both match. In the 256 against 2 row, comparing the stored network-order values on a
    // little-endian host would mean 1 against 512 and give the wrong sign.
    int want;
  } cases[] = {
      {"1.2.3.4", 80, "1.2.3.4", 80, 0},
      {"1.2.3.4", 80, "1.2.3.5", 80, -10},
      {"1.2.3.5", 80, "1.2.3.4", 80, 10},
      {"9.0.0.0", 1, "10.0.0.0", 1, -10},  // compared as a number, not bytewise text
      {"1.2.3.4", 80, "1.2.3.4", 81, -1},
      {"1.2.3.4", 256, "1.2.3.4", 2, 1},   // host order: 256 > 2
      {"1.2.3.4", 1, "1.2.3.5", 9, -10},   // the address decides first
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ipaddr_t a, b;
    sock_set_addr(&a, c.a, c.ap);
    sock_set_addr(&b, c.b, c.bp);
    EXPECT_EQ(sock_ipv4addr_comp(&a, &b), c.want);
  }
}

TEST(SockAddrClass, PortSwap) {
  EXPECT_EQ(sock_hport2nport(0x1234), 0x3412);
  EXPECT_EQ(sock_hport2nport(sock_hport2nport(443)), 443);
  // Together with the fixed 0x3412 above, this holds only on a little-endian host, where htons
  // swaps the bytes.
  EXPECT_EQ(sock_hport2nport(443), htons(443));
}

// ---- System records ----

TEST(SockAddrConvert, RoundTripWithOtherFieldsZero) {
  for (const char *text : {"10.9.8.7", "2001:db8::7"}) {
    SCOPED_TRACE(text);
    ipaddr_t a;
    sock_set_addr(&a, text, 5353);
    sockaddr_storage ss;
    // Stale nonzero bytes stand in for a reused buffer. The memcmp against a zeroed record below
    // then proves that the padding, flow and scope fields were cleared too.
    memset(&ss, 0x77, sizeof(ss));
    // The length returned is that of the family's own structure, not of sockaddr_storage, so it
    // can be passed on to socket calls as it is.
    socklen_t len = ipaddr_to_sockaddr(&a, &ss);
    if (a.is_ipv6) {
      ASSERT_EQ(len, sizeof(sockaddr_in6));
      sockaddr_in6 want{};
      want.sin6_family = AF_INET6;
      want.sin6_port = htons(5353);
      inet_pton(AF_INET6, text, &want.sin6_addr);
      EXPECT_EQ(memcmp(&ss, &want, sizeof(want)), 0);
    } else {
      ASSERT_EQ(len, sizeof(sockaddr_in));
      sockaddr_in want{};
      want.sin_family = AF_INET;
      want.sin_port = htons(5353);
      inet_pton(AF_INET, text, &want.sin_addr);
      EXPECT_EQ(memcmp(&ss, &want, sizeof(want)), 0);
    }
    ipaddr_t back = garbage_record();
    ASSERT_EQ(sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&ss), &back), 0);
    // Comparing whole records, from a start of 0xab bytes, requires the conversion back to clear
    // what it does not fill, such as the bytes after an IPv4 address.
    EXPECT_EQ(memcmp(&back, &a, sizeof(a)), 0);
  }
  sockaddr_un un{};
  // A family other than the two IP ones is refused with -1.
  un.sun_family = AF_UNIX;
  ipaddr_t a;
  EXPECT_EQ(sockaddr_to_ipaddr(reinterpret_cast<sockaddr *>(&un), &a), -1);
  EXPECT_EQ(ipaddr_to_sockaddr(nullptr, nullptr), 0u);
}

// ---- Errors and vectors ----

TEST(SockMisc, StrerrFormat) {
  char buf[SOCK_STRERR_LEN];
  std::string want = std::to_string(ECONNRESET) + "," + strerror(ECONNRESET);
  EXPECT_EQ(sock_strerr(ECONNRESET, buf), buf);
  EXPECT_EQ(want, buf);
  // An error number of -1 means the current errno, so it is set right before the call, with
  // nothing between that could change it.
  errno = EAGAIN;
  std::string current = sock_strerr(-1, nullptr);
  EXPECT_EQ(current, std::to_string(EAGAIN) + "," + strerror(EAGAIN));
}

TEST(SockMisc, MsgvSize) {
  char x[1];
  // Only the lengths count here: x is a single byte, whatever the entries claim. The sum is 3 + 0
  // + 7 = 10.
  iovec iov[3] = {{x, 3}, {x, 0}, {x, 7}};
  EXPECT_EQ(sock_msgv_size(iov, 3), 10);
  EXPECT_EQ(sock_msgv_size(iov, 1), 3);
  EXPECT_EQ(sock_msgv_size(iov, 0), 0);
  EXPECT_EQ(sock_msgv_size(iov, -1), 0);
  EXPECT_EQ(sock_msgv_size(nullptr, 2), 0);
  // The true sum, INT32_MAX + 10, does not fit the result. It must stop at INT32_MAX rather than
  // wrap to a negative size.
  iovec huge[2] = {{x, static_cast<size_t>(INT32_MAX)}, {x, 10}};
  EXPECT_EQ(sock_msgv_size(huge, 2), INT32_MAX);
}

// Cleanup code can therefore pass a descriptor that was never opened and still get 0.
TEST(SockMisc, CloseNegativeFdIsNoop) { EXPECT_EQ(sock_close_fd(-1), 0); }

// ---- Per-thread result storage ----

// Each case writes a thread-specific result into the helper's own storage;
// both threads write, meet, then read back what their pointer shows. Shared
// storage would show one thread the other's text.
struct tl_case {
  const char *name;
  std::function<const void *(int)> produce;  // thread index -> helper's storage
  // Runs between the two meeting points, so it must only read: writing to the storage under test
  // would hide what the other thread did to it.
  std::function<std::string(const void *)> read;
  std::function<std::string(int)> expect;
};

std::string read_text(const void *p) { return static_cast<const char *>(p); }
std::string read_record(const void *p) { return ip_text(*static_cast<const ipaddr_t *>(p)); }

TEST(SockThreadStorage, EachThreadReadsItsOwnResult) {
  // Static storage lets the lambdas without captures name the records. They are filled before the
  // threads start and only read afterwards.
  static ipaddr_t addrs[2];
  sock_set_addr(&addrs[0], "10.0.0.1", 1001);
  sock_set_addr(&addrs[1], "2001:db8::2", 2002);
  const char *v6_text = "2001:0db8:0000:0000:0000:0000:0000:0002";
  const tl_case cases[] = {
      {"get_ip", [](int i) -> const void * { return sock_addr_get_ip(&addrs[i], nullptr); },
       read_text, [&](int i) { return std::string(i == 0 ? "10.0.0.1" : v6_text); }},
      {"to_string",
       [](int i) -> const void * { return sock_addr_to_string(&addrs[i], nullptr, 0); }, read_text,
       [&](int i) { return i == 0 ? std::string("10.0.0.1:1001") : std::string(v6_text) + ":2002"; }},
      {"strerr", [](int i) -> const void * { return sock_strerr(i == 0 ? EPIPE : EBADF, nullptr); },
       read_text,
       [](int i) {
         int e = i == 0 ? EPIPE : EBADF;
         return std::to_string(e) + "," + strerror(e);
       }},
      {"set_addr",
       [](int i) -> const void * { return sock_set_addr(nullptr, i == 0 ? "1.1.1.1" : "2.2.2.2", 9); },
       read_record, [](int i) { return std::string(i == 0 ? "1.1.1.1" : "2.2.2.2"); }},
      {"set_addr4",
       [](int i) -> const void * { return sock_set_addr4(nullptr, i == 0 ? "3.3.3.3" : "4.4.4.4", 9); },
       read_record, [](int i) { return std::string(i == 0 ? "3.3.3.3" : "4.4.4.4"); }},
      {"set_addr6",
       [](int i) -> const void * { return sock_set_addr6(nullptr, i == 0 ? "::5" : "::6", 9); },
       read_record,
       [](int i) {
         return std::string(i == 0 ? "0000:0000:0000:0000:0000:0000:0000:0005"
                                   : "0000:0000:0000:0000:0000:0000:0000:0006");
       }},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int k_rounds = 2000;
    std::barrier sync(2);
    // Each thread writes only the element with its own index, and the main thread reads both after
    // the joins, so no lock is needed.
    const void *ptrs[2] = {nullptr, nullptr};
    int mismatches[2] = {0, 0};
    auto body = [&](int i) {
      const std::string want = c.expect(i);
      for (int r = 0; r < k_rounds; ++r) {
        ptrs[i] = c.produce(i);
        // Without this wait one thread could write and read back before the other wrote at all,
        // and shared storage would go unnoticed.
        sync.arrive_and_wait();  // both threads have written their result
        // Mismatches are counted, not acted on: a thread that left the loop early would keep the
        // other waiting at the barrier forever.
        if (c.read(ptrs[i]) != want) ++mismatches[i];
        sync.arrive_and_wait();  // both have read before the next write
      }
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(mismatches[0], 0);
    EXPECT_EQ(mismatches[1], 0);
    // In the last round both results existed at the same time, so equal addresses would mean
    // shared storage, not memory reused after a thread ended. The pointers are only compared,
    // since the threads that owned the storage are gone.
    EXPECT_NE(ptrs[0], ptrs[1]);
  }
}

}  // namespace
