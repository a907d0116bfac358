// The test resolver. See fake_dns.h.
#include "support/fake_dns.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "dns_codec.h"

namespace fake_dns {

namespace {

// Runs a scripted DNS server on a loopback UDP port in its own thread. The constructor opens the
// sockets and starts run, which passes each received datagram to answer_one; that logs the query,
// copies the matching entry from table_ and sends a reply shaped by the entry's fault. lock_
// guards table_ and log_, which other threads reach through set and the query methods meanwhile.
// The destructor sets stop_ and joins the thread before it closes the sockets.
constexpr int k_packet_size = 16384;

// Allocates 16384 / 8 = 2048 uint64_t elements, so the packet starts at an address aligned for its
// fields.
struct packet_buf {
  std::unique_ptr<uint64_t[]> mem{new uint64_t[k_packet_size / 8]};
  dns_packet_t *p() { return reinterpret_cast<dns_packet_t *>(mem.get()); }
};

bool parse_ipv4(const std::string &text, uint8_t out[4]) {
  struct in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  memcpy(out, &a, 4);
  return true;
}

}  // namespace

server::server() {
  sock_udp_create("127.0.0.1", 0, &fd_);
  sock_udp_create("127.0.0.1", 0, &alt_fd_);
  ipaddr_t a;
  sock_sockname(fd_, &a);
  port_ = sock_addr_get_port(&a);
  thread_ = std::thread([this] { run(); });
}

server::~server() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (alt_fd_ >= 0) close(alt_fd_);
}

std::string server::spec() const { return "127.0.0.1:" + std::to_string(port_); }

void server::set(const std::string &name, answer a) {
  std::lock_guard<std::mutex> g(lock_);
  table_[name] = std::move(a);
}

std::vector<query> server::queries() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

size_t server::query_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_.size();
}

size_t server::query_count(const std::string &name) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const query &q : log_) n += q.name == name;
  return n;
}

bool server::send_junk_to_last_sender() {
  ipaddr_t to;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (log_.empty()) return false;
    // Copied out so that the send below runs without the lock.
    to = log_.back().from;
  }
  const uint8_t junk[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  int sent = 0, err = 0;
  return sock_sendto2(fd_, junk, sizeof junk, &to, &sent, &err) == 0;
}

void server::run() {
  while (!stop_.load()) {
    struct pollfd pfd{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ even when no query arrives.
    if (poll(&pfd, 1, 20) <= 0) continue;
    uint8_t buf[4096];
    ipaddr_t from{};
    int len = 0, err = 0;
    if (sock_recvfrom2(fd_, buf, sizeof buf, &from, &len, &err) != 0) continue;
    answer_one(buf, len, from);
  }
}

void server::answer_one(const uint8_t *data, int len, const ipaddr_t &from) {
  packet_buf in;
  query q;
  q.bytes.assign(data, data + len);
  q.from = from;
  bool decoded = dns_decode(in.p(), k_packet_size, data, len) == 0;
  int count = 0;
  dns_rrs_t *question = decoded ? dns_get_rrs_start(in.p(), DNS_SECTION_QUESTION, &count) : nullptr;
  if (question) q.name = reinterpret_cast<const char *>(question->data);
  answer a;
  bool known = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Logged before any reply is decided, so silent and undecodable queries count too, the latter
    // with an empty name.
    log_.push_back(q);
    auto it = table_.find(q.name);
    if (it != table_.end()) {
      a = it->second;
      known = true;
    }
  }
  if (!question || a.how == fault::silent) return;

  int sent = 0, err = 0;
  if (a.how == fault::junk) {
    // Repeats the query's id but is shorter than a 12-byte DNS header, so it matches by id and
    // still can't be decoded.
    const uint8_t junk[] = {data[0], data[1], 0xff, 0xff, 0xff};
    sock_sendto2(fd_, junk, sizeof junk, &from, &sent, &err);
    return;
  }

  packet_buf out;
  dns_head_t head{};
  head.id = in.p()->head.id;
  if (a.how == fault::wrong_id) head.id = (uint16_t)(head.id + 1);
  head.qr = 1;
  head.rd = 1;
  head.ra = 1;
  // A name without a table entry gets code 3, "no such name".
  head.rcode = (uint16_t)(known ? a.rcode : 3);
  dns_packet_init(out.p(), k_packet_size, &head);
  dns_add_domain(out.p(), q.name.c_str(), DNS_TYPE_A, DNS_CLASS_IN);
  // Follows the aliases: with a to b and b to c, the addresses are added under c.
  std::string owner = q.name;
  for (const auto &c : a.cname) {
    dns_add_CNAME(out.p(), DNS_SECTION_ANSWER, c.first.c_str(), 300, c.second.c_str());
    owner = c.second;
  }
  uint8_t addr[4];
  for (const std::string &ip : a.a)
    if (parse_ipv4(ip, addr)) dns_add_A(out.p(), DNS_SECTION_ANSWER, owner.c_str(), 300, addr);
  for (const auto &u : a.unrelated_a)
    if (parse_ipv4(u.second, addr)) dns_add_A(out.p(), DNS_SECTION_ANSWER, u.first.c_str(), 300, addr);
  uint8_t wire[4096];
  int n = dns_encode(wire, sizeof wire, out.p());
  if (n <= 0) return;
  // For wrong_port the reply leaves from the second socket, so its source port isn't the one that
  // was queried.
  sock_sendto2(a.how == fault::wrong_port ? alt_fd_ : fd_, wire, n, &from, &sent, &err);
}

}  // namespace fake_dns
