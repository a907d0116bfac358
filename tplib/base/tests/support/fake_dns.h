#pragma once
// A resolver for tests: a UDP server on 127.0.0.1 that answers A queries from
// a table through the DNS codec, on its own thread. Point the resolver at it
// with tp_adns_set_servers(server.spec()).
//
// Per name it can also misbehave: answer with a wrong id, answer from another
// port, answer with junk, give rcode 2, or stay silent.
#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sock.h"

namespace fake_dns {

enum class fault { none, wrong_id, wrong_port, junk, silent };

struct answer {
  // A records of the asked name, or of the last CNAME target when there is a
  // chain.
  std::vector<std::string> a;
  // CNAME records (owner, target), in this order, before the A records.
  std::vector<std::pair<std::string, std::string>> cname;
  // A records of other names (owner, address), after the others.
  std::vector<std::pair<std::string, std::string>> unrelated_a;
  int rcode = 0;
  fault how = fault::none;
};

struct query {
  std::vector<uint8_t> bytes;  // the datagram as received
  std::string name;            // its question ("" when it did not decode)
  ipaddr_t from{};
};

class server {
 public:
  server();
  ~server();
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", for tp_adns_set_servers.
  std::string spec() const;

  // Answers for name from now on (replacing an earlier entry). Names without
  // an entry get NXDOMAIN (rcode 3) without records.
  void set(const std::string &name, answer a);
  // Every query received so far.
  std::vector<query> queries() const;
  size_t query_count() const;
  size_t query_count(const std::string &name) const;
  // Sends a datagram of junk from the server's own address and port to the
  // sender of the last query (what an attacker on the path could do).
  bool send_junk_to_last_sender();

 private:
  void run();
  void answer_one(const uint8_t *data, int len, const ipaddr_t &from);

  int fd_ = -1;
  int alt_fd_ = -1;  // the "wrong port"
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::map<std::string, answer> table_;
  std::vector<query> log_;
  std::thread thread_;
};

}  // namespace fake_dns
