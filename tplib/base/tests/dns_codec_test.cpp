// DNS message codec: wire bytes of a query, decoding of hand-made answers,
// round trips of every record kind, name limits, room checks, and a seeded
// mutation loop over real-looking answers (meant to run under ASan/UBSan).
#include "dns_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Fixture files: hex byte pairs with any white space between them; "#" starts
// a comment that runs to the end of the line.
bytes load_hex(const std::string &name) {
  const std::string path = std::string(TOLVAN_FIXTURES_DIR) + "/dns/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  bytes out;
  std::string line, digits;
  while (std::getline(in, line)) {
    // Without a "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << path << ": " << line;
      digits += c;
    }
  }
  EXPECT_EQ(digits.size() % 2, 0u) << path;
  // Digits are gathered over the whole file before they are paired, so a line break may even split
  // a pair. An odd last digit is reported above and then left out here.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A message record in a heap block of exactly `size` bytes, so that ASan sees
// any access beyond it.
struct packet_buf {
  // The 0xA5 fill makes code that counts on zeroed memory fail visibly. The allocation uses the
  // parameter, not the member of the same name, which is not set yet when mem is built.
  explicit packet_buf(int size = 5120) : mem(new uint8_t[size]), size(size) {
    std::memset(mem.get(), 0xA5, static_cast<size_t>(size));
  }
  dns_packet_t *get() { return reinterpret_cast<dns_packet_t *>(mem.get()); }
  dns_packet_t *operator->() { return get(); }
  std::unique_ptr<uint8_t[]> mem;
  int size;
};

// Decodes `wire` from a heap copy of exactly its length.
int decode(packet_buf &pk, const bytes &wire) {
  // An empty message still gets a block of its own, of zero bytes. The copy is skipped for it
  // because data() of an empty vector may be null.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[wire.size()]);
  if (!wire.empty()) std::memcpy(copy.get(), wire.data(), wire.size());
  return dns_decode(pk.get(), pk.size, copy.get(), static_cast<int>(wire.size()));
}

// A refusal comes back as an empty vector. That cannot be confused with success, since an encoded
// message has at least its 12-byte header.
bytes encode(const dns_packet_t *pk, int cap = 65536) {
  bytes out(static_cast<size_t>(cap));
  int n = dns_encode(out.data(), cap, pk);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The stored form of a record, read straight from its documented layout.
struct raw_rr {
  // rdata points into the packet the record was read from, so a raw_rr must not outlive that
  // packet or be used after the packet is decoded into again.
  std::string name;
  uint16_t type = 0, cls = 0;
  uint32_t ttl = 0;
  uint16_t rdlen = 0;
  const uint8_t *rdata = nullptr;
};

// The layout is the name as NUL-terminated text, then type and class in network byte order, then a
// 4-byte TTL, a 2-byte length and the data. A question ends after its class, so with_ttl must be
// false for it, or the bytes after the entry would be read.
raw_rr read_raw(const dns_rrs_t *rr, bool with_ttl) {
  raw_rr r;
  const uint8_t *d = rr->data;
  r.name = reinterpret_cast<const char *>(d);
  const uint8_t *p = d + r.name.size() + 1;
  r.type = static_cast<uint16_t>(p[0] << 8 | p[1]);
  r.cls = static_cast<uint16_t>(p[2] << 8 | p[3]);
  p += 4;
  if (with_ttl) {
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
    // shifted by 24 would not fit in an int. The other bytes fit after promotion.
    r.ttl = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    r.rdlen = static_cast<uint16_t>(p[4] << 8 | p[5]);
    p += 6;
  }
  r.rdata = p;
  return r;
}

const char *section_tag(int s) {
  static const char *tags[] = {"qd", "an", "ns", "ar", "opt"};
  return tags[s];
}

// Renders a decoded message as text through the public getters, one line per
// record, so that the decode table states its expectations plainly.
std::string dump(dns_packet_t *pk) {
  std::ostringstream o;
  const dns_head_t &h = pk->head;
  char id[8];
  std::snprintf(id, sizeof id, "%04x", h.id);
  o << "head id=" << id << " qr=" << h.qr << " op=" << h.opcode << " aa=" << int(h.aa)
    << " tc=" << int(h.tc) << " rd=" << int(h.rd) << " ra=" << int(h.ra) << " rcode=" << h.rcode
    << "\n";
  o << "counts " << h.qdcount << " " << h.ancount << " " << h.nscount << " " << h.arcount << " "
    << pk->opt_count << "\n";
  // Each section is walked with the same start and next calls a caller would use, and the number
  // of records met is compared with the count that the start call reported.
  for (int s = DNS_SECTION_QUESTION; s <= DNS_SECTION_OPTION; s++) {
    int count = -1;
    int seen = 0;
    for (dns_rrs_t *rr = dns_get_rrs_start(pk, s, &count); rr; rr = dns_get_rrs_next(pk, rr)) {
      seen++;
      o << section_tag(s) << " ";
      char name[256], text[256];
      uint32_t ttl = 0;
      // Questions leave the loop body here and take their type from the stored data. The type in
      // their list header is not the question type and would send them into the CNAME case below.
      if (s == DNS_SECTION_QUESTION) {
        raw_rr r = read_raw(rr, false);
        o << r.name << " " << r.type << " " << r.cls << "\n";
        continue;
      }
      if (s == DNS_SECTION_OPTION) {
        raw_rr r = read_raw(rr, true);
        uint16_t code, olen;
        // The option code and length are stored in host byte order, unlike the family after them,
        // which is put together from two bytes. The length covers family, source and scope as
        // well, so the address takes 4 bytes less: a /24 option has length 7 and 3 address bytes.
        std::memcpy(&code, r.rdata, 2);
        std::memcpy(&olen, r.rdata + 2, 2);
        const uint8_t *od = r.rdata + 4;
        o << "ECS code=" << code << " family=" << (od[0] << 8 | od[1]) << " source=" << int(od[2])
          << " scope=" << int(od[3]) << " addr=" << hex(od + 4, olen - 4u) << "\n";
        continue;
      }
      switch (rr->type) {
        case DNS_TYPE_A: {
          uint8_t a[4];
          EXPECT_EQ(dns_get_A(rr, name, sizeof name, &ttl, a), 0);
          o << "A " << name << " " << ttl << " " << int(a[0]) << "." << int(a[1]) << "."
            << int(a[2]) << "." << int(a[3]) << "\n";
          break;
        }
        case DNS_TYPE_AAAA: {
          uint8_t a[16];
          EXPECT_EQ(dns_get_AAAA(rr, name, sizeof name, &ttl, a), 0);
          inet_ntop(AF_INET6, a, text, sizeof text);
          o << "AAAA " << name << " " << ttl << " " << text << "\n";
          break;
        }
        case DNS_TYPE_CNAME:
          EXPECT_EQ(dns_get_CNAME(rr, name, sizeof name, &ttl, text, sizeof text), 0);
          o << "CNAME " << name << " " << ttl << " " << text << "\n";
          break;
        case DNS_TYPE_SOA: {
          dns_soa_t soa;
          EXPECT_EQ(dns_get_SOA(rr, name, sizeof name, &ttl, &soa), 0);
          o << "SOA " << name << " " << ttl << " " << soa.mname << " " << soa.rname << " "
            << soa.serial << " " << soa.refresh << " " << soa.retry << " " << soa.expire << " "
            << soa.minimum << "\n";
          break;
        }
        case DNS_TYPE_NS:
        case DNS_TYPE_PTR: {
          // The target of an NS or PTR record is stored as NUL-terminated text, so it can be
          // printed straight from the record data.
          raw_rr r = read_raw(rr, true);
          o << (rr->type == DNS_TYPE_NS ? "NS " : "PTR ") << r.name << " " << r.ttl << " "
            << reinterpret_cast<const char *>(r.rdata) << "\n";
          break;
        }
        default:
          // A type without a case still prints a line, so a record that should not have been
          // stored makes the comparison with the expected text fail.
          o << "type " << rr->type << "\n";
      }
    }
    EXPECT_EQ(seen, count) << "section " << s;
  }
  // The line appears only for a non-zero size. An expected text without it therefore also states
  // that the message carried no payload size.
  if (dns_get_OPT_payload_size(pk)) o << "payload " << dns_get_OPT_payload_size(pk) << "\n";
  return o.str();
}

// The head, the payload size and every section's records in list order
// (type and stored data), which must survive an encode and decode. Where the
// records sit in the record area may differ: options found in the middle of
// a message are stored before the records that follow them.
std::string stored_image(dns_packet_t *pk) {
  // The head goes in as raw bytes, so its flags and the section counts are compared too. The
  // separators keep a record that moved to another section from giving the same image.
  std::string s(reinterpret_cast<const char *>(&pk->head), sizeof pk->head);
  s += "/" + std::to_string(pk->payload_size);
  for (int sec = DNS_SECTION_QUESTION; sec <= DNS_SECTION_OPTION; sec++) {
    int count;
    s += "|";
    for (dns_rrs_t *rr = dns_get_rrs_start(pk, sec, &count); rr; rr = dns_get_rrs_next(pk, rr))
      s += std::to_string(rr->type) + ":" + hex(rr->data, rr->len) + ";";
  }
  return s;
}

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// ------------------------------------------------------------------------
// Encoding

TEST(DnsEncode, ResolverQueryHasExactWireBytes) {
  packet_buf pk(2048);
  dns_head_t head{};
  head.id = 0x1234;
  head.rd = 1;
  ASSERT_EQ(dns_packet_init(pk.get(), pk.size, &head), 0);
  ASSERT_EQ(dns_add_domain(pk.get(), "a.b.c", DNS_TYPE_A, DNS_CLASS_IN), 0);
  EXPECT_EQ(dns_set_OPT_payload_size(pk.get(), 2048), 0);

  // The header takes 12 bytes, with only the recursion bit set and with one question and one
  // additional record counted. The question takes 11: three one-letter labels, the closing zero,
  // type and class. The OPT record takes the last 11: root name, type 0x29, the payload size
  // 0x0800 in the class field, four zero TTL bytes and a zero data length.
  const bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                          0x01, 0x61, 0x01, 0x62, 0x01, 0x63, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                          0x00, 0x29, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  uint8_t out[2048];
  ASSERT_EQ(dns_encode(out, sizeof out, pk.get()), 34);
  EXPECT_EQ(hex(out, 34), hex(expected.data(), expected.size()));
}

// Names whose wire form exists encode label by label; a label over 63, a
// name over 253 or an empty label is refused by the add, which then leaves the
// packet as it was.
TEST(DnsEncode, NameLengthsAndLabels) {
  const std::string l63 = repeat('a', 63);
  // Three labels of 63, one of 61 and three dots make 253 characters. On the wire each label has a
  // length byte and a zero ends the name, which gives 255 bytes, the DNS limit.
  const std::string n253 = l63 + "." + repeat('b', 63) + "." + repeat('c', 63) + "." +
                           repeat('d', 61);
  const std::string n254 = l63 + "." + repeat('b', 63) + "." + repeat('c', 63) + "." +
                           repeat('d', 62);
  ASSERT_EQ(n253.size(), 253u);
  ASSERT_EQ(n254.size(), 254u);

  struct row {
    const char *what;
    std::string name;
    bool ok;
  };
  // The root is written as the empty string. A final dot is not accepted as a way to mark a
  // complete name: it counts as an empty label and is refused.
  const row rows[] = {
      {"root", "", true},
      {"two labels", "a.b", true},
      {"63-character label", l63 + ".com", true},
      {"253 characters", n253, true},
      {"64-character label", repeat('a', 64) + ".com", false},
      {"254 characters", n254, false},
      {"leading dot", ".a", false},
      {"doubled dot", "a..b", false},
      {"trailing dot", "a.b.", false},
      {"only a dot", ".", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    packet_buf pk;
    ASSERT_EQ(dns_packet_init(pk.get(), pk.size, nullptr), 0);
    EXPECT_EQ(dns_add_domain(pk.get(), r.name.c_str(), DNS_TYPE_A, DNS_CLASS_IN), r.ok ? 0 : -1);
    if (!r.ok) {
      EXPECT_EQ(pk->used, 0);
      EXPECT_EQ(pk->head.qdcount, 0);
      continue;
    }
    bytes wire_name;
    // The expected wire name is built here independently of the encoder: a length byte and the
    // characters for each label, then the zero that ends the name. The root is that zero alone.
    if (!r.name.empty()) {
      std::stringstream ss(r.name);
      std::string label;
      while (std::getline(ss, label, '.')) {
        wire_name.push_back(static_cast<uint8_t>(label.size()));
        wire_name.insert(wire_name.end(), label.begin(), label.end());
      }
    }
    wire_name.push_back(0);
    const bytes wire = encode(pk.get());
    // 12 header bytes, the name, then 2 bytes each of type and class. No OPT record follows, as no
    // payload size was set.
    ASSERT_EQ(wire.size(), 12 + wire_name.size() + 4);
    EXPECT_EQ(hex(wire.data() + 12, wire_name.size()), hex(wire_name.data(), wire_name.size()));

    // And the wire form decodes back to the same text.
    packet_buf back;
    ASSERT_EQ(decode(back, wire), 0);
    int count = 0;
    dns_rrs_t *q = dns_get_rrs_start(back.get(), DNS_SECTION_QUESTION, &count);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(read_raw(q, false).name, r.name);
  }
}

// Every add function checks each name it is given, owner and data alike.
TEST(DnsEncode, EveryAddRefusesUnwritableNames) {
  using add_fn = std::function<int(dns_packet_t *, const char *)>;
  const uint8_t addr[16] = {192, 0, 2, 1};
  // Puts the two names into an otherwise zeroed record. The names must arrive uncut, because a
  // shortened one could turn a bad name into an acceptable one.
  auto soa_with = [](const char *m, const char *r) {
    dns_soa_t soa{};
    std::snprintf(soa.mname, sizeof soa.mname, "%s", m);
    std::snprintf(soa.rname, sizeof soa.rname, "%s", r);
    return soa;
  };
  // Each entry puts the tested name in one position and fixed good names in the others, so a
  // refusal can only come from that position. A new add function needs one entry for each name it
  // takes.
  const std::pair<const char *, add_fn> adds[] = {
      {"question", [](dns_packet_t *p, const char *n) { return dns_add_domain(p, n, 1, 1); }},
      {"A owner", [&](dns_packet_t *p, const char *n) { return dns_add_A(p, 1, n, 60, addr); }},
      {"AAAA owner",
       [&](dns_packet_t *p, const char *n) { return dns_add_AAAA(p, 1, n, 60, addr); }},
      {"CNAME owner",
       [](dns_packet_t *p, const char *n) { return dns_add_CNAME(p, 1, n, 60, "x.y"); }},
      {"CNAME target",
       [](dns_packet_t *p, const char *n) { return dns_add_CNAME(p, 1, "x.y", 60, n); }},
      {"NS target", [](dns_packet_t *p, const char *n) { return dns_add_NS(p, 2, "x.y", 60, n); }},
      {"PTR target",
       [](dns_packet_t *p, const char *n) { return dns_add_PTR(p, 3, "x.y", 60, n); }},
      {"SOA owner",
       [&](dns_packet_t *p, const char *n) {
         dns_soa_t soa = soa_with("m.x", "r.x");
         return dns_add_SOA(p, 2, n, 60, &soa);
       }},
      {"SOA mname",
       [&](dns_packet_t *p, const char *n) {
         // The names inside an SOA are arrays and cannot be null, and a null must not reach
         // snprintf's %s. For these entries the null case therefore passes a null record instead.
         if (!n) return dns_add_SOA(p, 2, "x", 60, nullptr);
         dns_soa_t soa = soa_with(n, "r.x");
         return dns_add_SOA(p, 2, "x", 60, &soa);
       }},
      {"SOA rname",
       [&](dns_packet_t *p, const char *n) {
         if (!n) return dns_add_SOA(p, 2, "x", 60, nullptr);
         dns_soa_t soa = soa_with("m.x", n);
         return dns_add_SOA(p, 2, "x", 60, &soa);
       }},
  };
  const std::string long_label = repeat('a', 64) + ".com";
  // Five labels of 50 and four dots make 254 characters. Each label is allowed, so only the limit
  // on the whole name can refuse it.
  const std::string long_name = repeat('a', 50) + "." + repeat('b', 50) + "." + repeat('c', 50) +
                                "." + repeat('d', 50) + "." + repeat('e', 50);  // 254
  const std::string good = repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." +
                           repeat('d', 61);  // 253
  for (const auto &[what, add] : adds) {
    SCOPED_TRACE(what);
    packet_buf pk;
    ASSERT_EQ(dns_packet_init(pk.get(), pk.size, nullptr), 0);
    // The same packet takes all the refused adds and then the good one, so a refusal that left
    // something half written would show in the used size or in the final encode.
    for (const std::string &bad : {long_label, long_name, std::string("a..b")}) {
      EXPECT_EQ(add(pk.get(), bad.c_str()), -1) << bad.size();
      EXPECT_EQ(pk->used, 0);
    }
    EXPECT_EQ(add(pk.get(), nullptr), -1);
    EXPECT_EQ(add(pk.get(), good.c_str()), 0);
    EXPECT_GT(encode(pk.get()).size(), 0u);
  }
}

// The encoder checks stored names itself, so a record area changed behind the
// add functions' back cannot put a length byte above 63 on the wire.
TEST(DnsEncode, RefusesAStoredLabelOver63) {
  packet_buf pk;
  ASSERT_EQ(dns_packet_init(pk.get(), pk.size, nullptr), 0);
  const std::string name = repeat('a', 63) + ".bb";
  ASSERT_EQ(dns_add_domain(pk.get(), name.c_str(), 1, 1), 0);
  ASSERT_GT(encode(pk.get()).size(), 0u);
  // The dot is found by searching the used part of the record area, which avoids relying on where
  // the name starts behind the record header.
  auto *dot = static_cast<uint8_t *>(std::memchr(pk->data, '.', static_cast<size_t>(pk->used)));
  ASSERT_NE(dot, nullptr);
  *dot = 'a';  // one label of 66 characters
  // 512 bytes are far more than this question needs, so the failure below comes from the label and
  // not from lack of room.
  uint8_t out[512];
  EXPECT_EQ(dns_encode(out, sizeof out, pk.get()), -1);
}

// A packet holding every kind of record the add functions can store.
void build_full_packet(dns_packet_t *pk, int size) {
  // The checks here are ASSERTs, which is why this helper returns void. A failing one leaves only
  // the helper, and the calling test goes on with a partly filled packet.
  dns_head_t head{};
  head.id = 0xbeef;
  head.qr = 1;
  head.opcode = 2;
  head.aa = 1;
  head.tc = 1;
  head.rd = 1;
  head.ra = 1;
  head.rcode = 5;
  head.ancount = 9;  // ignored: counts start at 0
  ASSERT_EQ(dns_packet_init(pk, size, &head), 0);
  const uint8_t a4[4] = {192, 0, 2, 7};
  const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  dns_soa_t soa{};
  std::strcpy(soa.mname, "ns.example.com");
  std::strcpy(soa.rname, "hostmaster.example.com");
  // The high bit is set to catch a serial handled as a signed number. It must print as 2147483649.
  soa.serial = 0x80000001u;
  soa.refresh = 7200;
  soa.retry = 600;
  soa.expire = 86400;
  soa.minimum = 300;
  dns_opt_ecs_t ecs4{};
  ecs4.family = 1;
  // 24 bits are 3 address bytes, so 198.51.100 is carried as c63364.
  ecs4.source_prefix = 24;
  ecs4.address[0] = 198;
  ecs4.address[1] = 51;
  ecs4.address[2] = 100;
  ecs4.address[3] = 99;  // beyond the prefix: not carried
  dns_opt_ecs_t ecs6{};
  ecs6.family = 2;
  // 57 bits are rounded up to 8 whole bytes, so the address is carried as 20010db800000000 and its
  // second half is dropped.
  ecs6.source_prefix = 57;
  ecs6.scope_prefix = 48;
  std::memcpy(ecs6.address, a6, 16);

  ASSERT_EQ(dns_add_domain(pk, "example.com", DNS_TYPE_A, DNS_CLASS_IN), 0);
  ASSERT_EQ(dns_add_domain(pk, "", DNS_TYPE_NS, DNS_CLASS_IN), 0);
  ASSERT_EQ(dns_add_A(pk, DNS_SECTION_ANSWER, "example.com", 60, a4), 0);
  // The largest TTL checks that all 32 bits are kept unsigned.
  ASSERT_EQ(dns_add_AAAA(pk, DNS_SECTION_ANSWER, "example.com", 0xFFFFFFFFu, a6), 0);
  ASSERT_EQ(dns_add_CNAME(pk, DNS_SECTION_ANSWER, "www.example.com", 3600, "example.com"), 0);
  ASSERT_EQ(dns_add_NS(pk, DNS_SECTION_AUTHORITY, "example.com", 86400, "ns.example.com"), 0);
  ASSERT_EQ(dns_add_SOA(pk, DNS_SECTION_AUTHORITY, "example.com", 900, &soa), 0);
  ASSERT_EQ(dns_add_PTR(pk, DNS_SECTION_ADDITIONAL, "7.2.0.192.in-addr.arpa", 5, "example.com"),
            0);
  ASSERT_EQ(dns_add_A(pk, DNS_SECTION_ADDITIONAL, "ns.example.com", 86400, a4), 0);
  // The two options use different families and prefix lengths, so mixing them up or swapping their
  // order would show in the dump.
  ASSERT_EQ(dns_add_OPT_ECS(pk, &ecs4), 0);
  ASSERT_EQ(dns_add_OPT_ECS(pk, &ecs6), 0);
  dns_set_OPT_payload_size(pk, 1400);
}

TEST(DnsEncode, EveryShorterOutputBufferFails) {
  packet_buf pk;
  build_full_packet(pk.get(), pk.size);
  const bytes full = encode(pk.get());
  ASSERT_GT(full.size(), 12u);
  // Each length from 0 up gets its own heap block of exactly that size, so a write made before the
  // room check is seen by ASan even when the result is -1. The exact size after the loop must
  // work, which shows that the encoder asks for no spare room.
  for (size_t k = 0; k < full.size(); k++) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[k]);
    ASSERT_EQ(dns_encode(out.get(), static_cast<int>(k), pk.get()), -1) << k;
  }
  std::unique_ptr<uint8_t[]> out(new uint8_t[full.size()]);
  ASSERT_EQ(dns_encode(out.get(), static_cast<int>(full.size()), pk.get()),
            static_cast<int>(full.size()));
  EXPECT_EQ(hex(out.get(), full.size()), hex(full.data(), full.size()));
}

// ------------------------------------------------------------------------
// Message record

TEST(DnsPacket, InitPayloadAndSections) {
  // The record area lies directly behind the fixed part of the packet, so this is the smallest
  // size that init accepts.
  const int fixed = static_cast<int>(sizeof(dns_packet_t));
  packet_buf small(fixed - 1);
  EXPECT_EQ(dns_packet_init(small.get(), small.size, nullptr), -1);

  packet_buf pk(fixed);
  dns_head_t head{};
  head.id = 7;
  head.rd = 1;
  // Unlike the id and the flags, counts given in the head are not taken over. They follow the
  // records that are really added.
  head.qdcount = 3;
  ASSERT_EQ(dns_packet_init(pk.get(), pk.size, &head), 0);
  EXPECT_EQ(pk->head.id, 7);
  EXPECT_EQ(pk->head.rd, 1);
  EXPECT_EQ(pk->head.qdcount, 0);
  EXPECT_EQ(pk->size, fixed);
  // The record area of this packet has zero bytes. The root question tried below is the smallest
  // there is, and even that needs 8 header bytes plus 5 stored ones.
  EXPECT_EQ(pk->used, 0);
  // Sections run from 0 to 4, so -1 and 5 are the first bad values on each side. A bad section and
  // an empty one look the same to the caller: null and a count of 0.
  for (int s = -1; s <= 5; s++) {
    int count = -1;
    EXPECT_EQ(dns_get_rrs_start(pk.get(), s, &count), nullptr) << s;
    EXPECT_EQ(count, 0) << s;
  }
  // No room at all for a record.
  EXPECT_EQ(dns_add_domain(pk.get(), "", 1, 1), -1);

  // 0 means that no payload size was set. A size below 512, the classic limit for DNS over UDP, is
  // raised to it, so 100 becomes 512 while 4096 stays.
  EXPECT_EQ(dns_get_OPT_payload_size(pk.get()), 0);
  EXPECT_EQ(dns_set_OPT_payload_size(pk.get(), 100), 0);
  EXPECT_EQ(dns_get_OPT_payload_size(pk.get()), 512);
  dns_set_OPT_payload_size(pk.get(), 4096);
  EXPECT_EQ(dns_get_OPT_payload_size(pk.get()), 4096);

  // Only the answer, authority and additional sections take resource records.
  packet_buf big;
  ASSERT_EQ(dns_packet_init(big.get(), big.size, nullptr), 0);
  const uint8_t a[4] = {1, 2, 3, 4};
  for (int s : {-1, DNS_SECTION_QUESTION, DNS_SECTION_OPTION, 5})
    EXPECT_EQ(dns_add_A(big.get(), s, "x", 1, a), -1) << s;
  EXPECT_EQ(big->used, 0);
}

// A record costs 8 header bytes plus its stored data; one byte short of that
// is refused before anything is written.
TEST(DnsPacket, AddUsesExactlyItsRoom) {
  const int fixed = static_cast<int>(sizeof(dns_packet_t));
  // "www.example.com" + NUL, type, class, TTL, length, 4 address bytes.
  const int cost = 8 + 16 + 4 + 6 + 4;
  const uint8_t a[4] = {10, 0, 0, 1};

  packet_buf exact(fixed + cost);
  ASSERT_EQ(dns_packet_init(exact.get(), exact.size, nullptr), 0);
  ASSERT_EQ(dns_add_A(exact.get(), DNS_SECTION_ANSWER, "www.example.com", 1, a), 0);
  EXPECT_EQ(exact->used, cost);
  // Even with the root as owner an A record needs 8 + 1 + 4 + 6 + 4 = 23 bytes. This refusal must
  // leave the earlier record, its count and the used size alone.
  EXPECT_EQ(dns_add_A(exact.get(), DNS_SECTION_ANSWER, "", 1, a), -1);
  EXPECT_EQ(exact->used, cost);
  EXPECT_EQ(exact->head.ancount, 1);

  // The record costs 38 bytes and the area has 37. The name tried last is one character shorter,
  // so it costs exactly 37 and fits.
  packet_buf short_by_one(fixed + cost - 1);
  ASSERT_EQ(dns_packet_init(short_by_one.get(), short_by_one.size, nullptr), 0);
  EXPECT_EQ(dns_add_A(short_by_one.get(), DNS_SECTION_ANSWER, "www.example.com", 1, a), -1);
  EXPECT_EQ(short_by_one->used, 0);
  EXPECT_EQ(short_by_one->head.ancount, 0);
  int count = -1;
  EXPECT_EQ(dns_get_rrs_start(short_by_one.get(), DNS_SECTION_ANSWER, &count), nullptr);
  // The packet still works after the refusal.
  EXPECT_EQ(dns_add_A(short_by_one.get(), DNS_SECTION_ANSWER, "www.example.co", 1, a), 0);
}

// ------------------------------------------------------------------------
// Round trip and getters

TEST(DnsRoundTrip, EveryAddTypeSurvivesEncodeAndDecode) {
  packet_buf pk;
  build_full_packet(pk.get(), pk.size);
  // One text is checked twice, before encoding and after decoding, so a failure tells whether the
  // add functions or the codec changed a value. The root question shows as two spaces, since its
  // name is empty.
  const std::string expected =
      "head id=beef qr=1 op=2 aa=1 tc=1 rd=1 ra=1 rcode=5\n"
      "counts 2 3 2 2 2\n"
      "qd example.com 1 1\n"
      "qd  2 1\n"
      "an A example.com 60 192.0.2.7\n"
      "an AAAA example.com 4294967295 2001:db8::1234\n"
      "an CNAME www.example.com 3600 example.com\n"
      "ns NS example.com 86400 ns.example.com\n"
      "ns SOA example.com 900 ns.example.com hostmaster.example.com 2147483649 7200 600 86400 "
      "300\n"
      "ar PTR 7.2.0.192.in-addr.arpa 5 example.com\n"
      "ar A ns.example.com 86400 192.0.2.7\n"
      "opt ECS code=8 family=1 source=24 scope=0 addr=c63364\n"
      "opt ECS code=8 family=2 source=57 scope=48 addr=20010db800000000\n"
      "payload 1400\n";
  EXPECT_EQ(dump(pk.get()), expected);

  const bytes wire = encode(pk.get());
  ASSERT_GT(wire.size(), 0u);
  packet_buf back;
  ASSERT_EQ(decode(back, wire), 0);
  EXPECT_EQ(dump(back.get()), expected);
  // This goes further than the dump, which leaves out the class of resource records and the raw
  // option bytes.
  EXPECT_EQ(stored_image(back.get()), stored_image(pk.get()));
  // The OPT record is counted on the wire but not stored as an additional
  // record.
  EXPECT_EQ(wire[10] << 8 | wire[11], 3);
}

// Each getter reads only its own type (header and stored type both) and
// refuses outputs that are too small.
TEST(DnsRoundTrip, GettersCheckTypeAndSize) {
  packet_buf pk;
  build_full_packet(pk.get(), pk.size);
  packet_buf back;
  // The getters run on records the decoder stored, so its record headers are tested along with
  // them.
  ASSERT_EQ(decode(back, encode(pk.get())), 0);

  char name[256], text[256];
  uint32_t ttl;
  uint8_t addr[16];
  dns_soa_t soa;
  const std::pair<int, std::function<int(const dns_rrs_t *)>> getters[] = {
      {DNS_TYPE_A,
       [&](const dns_rrs_t *r) { return dns_get_A(r, name, sizeof name, &ttl, addr); }},
      {DNS_TYPE_AAAA,
       [&](const dns_rrs_t *r) { return dns_get_AAAA(r, name, sizeof name, &ttl, addr); }},
      {DNS_TYPE_CNAME,
       [&](const dns_rrs_t *r) {
         return dns_get_CNAME(r, name, sizeof name, &ttl, text, sizeof text);
       }},
      {DNS_TYPE_SOA,
       [&](const dns_rrs_t *r) { return dns_get_SOA(r, name, sizeof name, &ttl, &soa); }},
  };
  int checked = 0;
  for (int s = DNS_SECTION_QUESTION; s <= DNS_SECTION_OPTION; s++) {
    int count;
    for (dns_rrs_t *rr = dns_get_rrs_start(back.get(), s, &count); rr;
         rr = dns_get_rrs_next(back.get(), rr)) {
      // Questions and options sit in the same kind of list but are not resource records, so every
      // getter must refuse them whatever type their header shows.
      const bool is_rr = s != DNS_SECTION_QUESTION && s != DNS_SECTION_OPTION;
      for (const auto &[type, get] : getters) {
        // A question entry's header type is 5; the CNAME getter must still
        // refuse it.
        EXPECT_EQ(get(rr), is_rr && rr->type == type ? 0 : -1)
            << "section " << s << " record type " << rr->type << " getter " << type;
        checked++;
      }
    }
  }
  // Four getters for each of 11 entries are 44 checks. The fixed total catches a walk that ends
  // early, which would otherwise pass without testing much.
  EXPECT_EQ(checked, 4 * (2 + 3 + 2 + 2 + 2));

  // Owner name: at most name_size - 2 characters fit.
  int count;
  dns_rrs_t *a = dns_get_rrs_start(back.get(), DNS_SECTION_ANSWER, &count);  // example.com A
  ASSERT_NE(a, nullptr);
  const int len = static_cast<int>(std::strlen("example.com"));
  // "example.com" has 11 characters. A size of 12 would hold it with its terminator but is still
  // refused, and 13 is the first that works.
  EXPECT_EQ(dns_get_A(a, name, len + 1, &ttl, addr), -1);
  EXPECT_EQ(dns_get_A(a, name, len + 2, &ttl, addr), 0);
  EXPECT_STREQ(name, "example.com");
  EXPECT_EQ(ttl, 60u);

  // CNAME text: the target with its terminator must fit.
  dns_rrs_t *cname = dns_get_rrs_next(back.get(), dns_get_rrs_next(back.get(), a));
  ASSERT_NE(cname, nullptr);
  ASSERT_EQ(cname->type, DNS_TYPE_CNAME);
  // The text limit differs from the owner name's by one: 11 is refused here and 12 is enough.
  EXPECT_EQ(dns_get_CNAME(cname, name, sizeof name, &ttl, text, len), -1);
  EXPECT_EQ(dns_get_CNAME(cname, name, sizeof name, &ttl, text, len + 1), 0);
  EXPECT_STREQ(text, "example.com");
  EXPECT_STREQ(name, "www.example.com");
}

// ------------------------------------------------------------------------
// Decoding

struct decode_case {
  // A row with rc -1 has a null expected text, so the test must check rc and leave the row before
  // it uses that text.
  const char *file;
  int rc;
  const char *expected;  // dump of the decoded message when rc is 0
};

// The texts are compared whole, so line order, counts and the presence of a payload line all
// matter. A change to the format of dump means changing every row.
const decode_case kDecodeCases[] = {
    {"answer_ptr_question.hex", 0,
     "head id=abcd qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 1 0 0 0\n"
     "qd www.example.com 1 1\n"
     "an A www.example.com 300 93.184.216.34\n"},
    {"ptr_chain_4.hex", 0,
     "head id=abcd qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 1 0 0 0\n"
     "qd www.example.com 1 1\n"
     "an A www.example.com 300 192.0.2.1\n"},
    {"ptr_chain_5.hex", -1, nullptr},
    {"ptr_beyond_end.hex", -1, nullptr},
    {"a_rdlength_5.hex", -1, nullptr},
    {"opt_version.hex", -1, nullptr},
    {"opt_ecs.hex", 0,
     "head id=1234 qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 1 0 0 1\n"
     "qd www.example.com 1 1\n"
     "an A www.example.com 300 93.184.216.34\n"
     "opt ECS code=8 family=1 source=24 scope=24 addr=c63364\n"
     "payload 1232\n"},
    {"txt_passed_over.hex", 0,
     "head id=abcd qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 1 0 0 0\n"
     "qd www.example.com 1 1\n"
     "an A www.example.com 300 93.184.216.34\n"},
    {"label_pointer_loop.hex", -1, nullptr},
    {"truncated_header.hex", -1, nullptr},
    {"cname_chain.hex", 0,
     "head id=5a5a qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 4 0 0 0\n"
     "qd www.example.org 1 1\n"
     "an CNAME www.example.org 3600 cdn.example.net\n"
     "an CNAME cdn.example.net 300 edge.example.net\n"
     "an A edge.example.net 60 192.0.2.10\n"
     "an A edge.example.net 60 192.0.2.11\n"
     "payload 1232\n"},
    {"nxdomain_soa.hex", 0,
     "head id=7701 qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=3\n"
     "counts 1 0 1 0 0\n"
     "qd nothere.example.com 1 1\n"
     "ns SOA example.com 3600 ns.example.com hostmaster.example.com 2024089369 7200 3600 "
     "1209600 3600\n"},
    {"ns_aaaa.hex", 0,
     "head id=0f0f qr=1 op=0 aa=1 tc=0 rd=0 ra=0 rcode=0\n"
     "counts 1 1 2 2 0\n"
     "qd example.net 28 1\n"
     "an AAAA example.net 3600 2001:db8::1\n"
     "ns NS example.net 86400 ns1.example.net\n"
     "ns NS example.net 86400 ns2.example.net\n"
     "ar A ns1.example.net 86400 198.51.100.1\n"
     "ar AAAA ns2.example.net 86400 2001:db8::53\n"},
    {"ptr_answer.hex", 0,
     "head id=3c3c qr=1 op=0 aa=0 tc=0 rd=1 ra=1 rcode=0\n"
     "counts 1 1 0 0 0\n"
     "qd 10.2.0.192.in-addr.arpa 12 1\n"
     "an PTR 10.2.0.192.in-addr.arpa 3600 host.example.org\n"},
};

// Answers shaped like real resolver replies, the seeds of the mutation loop.
const char *const kRealAnswers[] = {"answer_ptr_question.hex", "opt_ecs.hex", "cname_chain.hex",
                                    "nxdomain_soa.hex",        "ns_aaaa.hex", "ptr_answer.hex",
                                    "txt_passed_over.hex"};

TEST(DnsDecode, FixtureTable) {
  for (const decode_case &c : kDecodeCases) {
    SCOPED_TRACE(c.file);
    const bytes wire = load_hex(c.file);
    // An empty message is refused by the decoder, so without this check a fixture that loaded as
    // nothing would look like a correct refusal.
    ASSERT_FALSE(wire.empty());
    packet_buf pk;
    ASSERT_EQ(decode(pk, wire), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(dump(pk.get()), c.expected);

    // Decoding needs exactly the record area the records take.
    const int need = static_cast<int>(sizeof(dns_packet_t)) + pk->used;
    // Both sizes come from what the first decode used. One byte less must fail, which holds the
    // decoder to the exact need, with no extra working space in the packet.
    packet_buf exact(need), short_by_one(need - 1);
    EXPECT_EQ(decode(exact, wire), 0);
    EXPECT_EQ(dump(exact.get()), c.expected);
    EXPECT_EQ(decode(short_by_one, wire), -1);
  }
}

// Builds a query message whose question name has labels of the given lengths.
bytes query_with_labels(const std::vector<int> &labels) {
  // A header with id 1, the recursion bit and one question.
  bytes w = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int n : labels) {
    // The length byte is written as given, even above 63, where it is no longer a valid label
    // length. The add functions would refuse such names, so they can only be made by hand.
    w.push_back(static_cast<uint8_t>(n));
    w.insert(w.end(), static_cast<size_t>(n), 'x');
  }
  // The zero that ends the name, then type 1 and class 1.
  w.insert(w.end(), {0, 0, 1, 0, 1});
  return w;
}

TEST(DnsDecode, NameLimits) {
  struct row {
    const char *what;
    std::vector<int> labels;
    int rc;
  };
  // The top two bits tell a label (00) from a compression pointer (11). 64 is 0x40 and 191 is
  // 0xBF, so they carry the two other patterns, 01 and 10, and must be refused rather than read as
  // either.
  const row rows[] = {
      {"253 characters", {63, 63, 63, 61}, 0},
      {"254 characters", {63, 63, 63, 62}, -1},
      {"64-byte label", {64}, -1},
      {"label length 191", {191}, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    packet_buf pk;
    EXPECT_EQ(decode(pk, query_with_labels(r.labels)), r.rc);
  }
}

TEST(DnsDecode, EveryTruncationOfAnAnswerFails) {
  for (const char *file : kRealAnswers) {
    SCOPED_TRACE(file);
    const bytes wire = load_hex(file);
    packet_buf pk;
    // The whole message must decode first. Otherwise a broken fixture would make every shorter
    // copy fail for the wrong reason.
    ASSERT_EQ(decode(pk, wire), 0);
    // The cuts start at 0 bytes, so the empty message and every partial header are covered. Later
    // cuts leave fewer records than the header counts promise. The packet is reused each time, so
    // nothing from an earlier decode may help a later one.
    for (size_t n = 0; n < wire.size(); n++) {
      ASSERT_EQ(decode(pk, bytes(wire.begin(), wire.begin() + static_cast<long>(n))), -1) << n;
    }
  }
}

// 100,000 mutated copies of real answers: bit flips, truncations, bytes that
// turn into compression pointers, overwritten lengths and counts. Every
// decode returns 0 or -1 without touching memory outside its buffers (ASan),
// and every message that decodes is usable: its records can be read, it
// encodes, and its encoding decodes to the same stored records.
TEST(DnsDecode, RandomMutationsOfRealAnswers) {
  std::vector<bytes> seeds;
  for (const char *file : kRealAnswers) seeds.push_back(load_hex(file));

  // The seed is fixed and the standard defines the generator's output exactly, so an iteration
  // number in a failure message leads back to the same input on a later run.
  std::mt19937 rng(0x5eed1234u);
  // A value from 0 to n - 1. n must not be 0, which is why the mutation loop stops once a
  // truncation has emptied the message. The empty message is still decoded.
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int decoded = 0, refused = 0;
  packet_buf pk, again;
  for (int iter = 0; iter < 100000; iter++) {
    bytes m = seeds[below(seeds.size())];
    const int mutations = 1 + static_cast<int>(below(3));
    for (int k = 0; k < mutations && !m.empty(); k++) {
      switch (below(5)) {
        case 0:  // bit flip
          m[below(m.size())] ^= static_cast<uint8_t>(1u << below(8));
          break;
        case 1:  // truncation
          m.resize(below(m.size()));
          break;
        case 2:  // a compression pointer, mostly to a place inside the message
          if (m.size() >= 2) {
            // Stopping one short of the last byte leaves room for the second half of the pointer.
            const size_t at = below(m.size() - 1);
            // The 8 extra values point at or past the end, so bad targets occur as well.
            const size_t target = below(m.size() + 8);
            // A pointer is two set bits and a 14-bit offset, high part first: target 300 is 0x012C
            // and becomes the bytes C1 2C.
            m[at] = static_cast<uint8_t>(0xC0 | ((target >> 8) & 0x3F));
            m[at + 1] = static_cast<uint8_t>(target);
          }
          break;
        case 3:  // a random byte: lengths, counts, types
          m[below(m.size())] = static_cast<uint8_t>(rng());
          break;
        default:  // trailing junk
          m.push_back(static_cast<uint8_t>(rng()));
          break;
      }
    }

    // Now and then a small record area, so room failures happen mid-decode.
    const bool small = below(8) == 0;
    // Between 0 and 159 bytes of record area. Some messages fit and others run out partway
    // through, so the decoder must give up cleanly at many different points.
    packet_buf tiny(static_cast<int>(sizeof(dns_packet_t) + below(160)));
    // From here on the loop uses target, so a message that fitted the small area goes through the
    // same read and encode checks as the others.
    packet_buf &target = small ? tiny : pk;
    const int rc = decode(target, m);
    ASSERT_TRUE(rc == 0 || rc == -1) << "iteration " << iter << " rc " << rc;
    if (rc != 0) {
      refused++;
      continue;
    }
    decoded++;

    // Read every record back through the getters.
    char name[256], text[256];
    uint32_t ttl;
    uint8_t addr[16];
    dns_soa_t soa;
    for (int s = DNS_SECTION_QUESTION; s <= DNS_SECTION_OPTION; s++) {
      int count, seen = 0;
      for (dns_rrs_t *rr = dns_get_rrs_start(target.get(), s, &count); rr;
           rr = dns_get_rrs_next(target.get(), rr)) {
        seen++;
        // All four getters are tried on every record, questions and options included. Only the
        // range of the result is checked, because most pairs do not match and -1 is then the right
        // answer.
        for (int g = 0; g < 4; g++) {
          int r = g == 0   ? dns_get_A(rr, name, sizeof name, &ttl, addr)
                  : g == 1 ? dns_get_AAAA(rr, name, sizeof name, &ttl, addr)
                  : g == 2 ? dns_get_CNAME(rr, name, sizeof name, &ttl, text, sizeof text)
                           : dns_get_SOA(rr, name, sizeof name, &ttl, &soa);
          ASSERT_TRUE(r == 0 || r == -1);
        }
      }
      ASSERT_EQ(seen, count) << "iteration " << iter;
    }

    // Whatever the decoder accepts, the encoder must be able to write. This would catch a name or
    // length that passes on the way in but is refused on the way out.
    const bytes wire = encode(target.get());
    ASSERT_FALSE(wire.empty()) << "iteration " << iter;
    ASSERT_EQ(decode(again, wire), 0) << "iteration " << iter;
    // The stored records are compared, not the wire bytes. Those may differ from the input, for
    // instance because of junk at the end or records the decoder passed over.
    ASSERT_EQ(stored_image(again.get()), stored_image(target.get())) << "iteration " << iter;
  }
  // Both outcomes must be common, or the loop tests little.
  EXPECT_GT(decoded, 5000);
  // A decoder that refused nearly everything, or accepted nearly everything, would pass the checks
  // inside the loop. The floors are far below the 100,000 rounds, so they catch only such a
  // collapse.
  EXPECT_GT(refused, 5000);
  // Puts both totals into the test report, where a shift in the balance can be seen even while the
  // floors still hold.
  RecordProperty("decoded", decoded);
  RecordProperty("refused", refused);
}

}  // namespace
