#pragma once
// An mbed TLS server for tests, on 127.0.0.1 with a port of its own, run by
// its own threads (one per connection). It presents the given certificate
// and, after the handshake, either echoes what it reads or sends one 12 KiB
// record and then stays silent. It can be limited to TLS 1.0.
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tls_test {

// echo: sends back what it reads; sink: reads and drops (for throughput).
enum class behaviour { echo, one_record_then_silence, sink };

struct options {
  std::string cert;  // PEM file of the server certificate
  std::string key;   // PEM file of its key
  behaviour mode = behaviour::echo;
  bool tls10_only = false;
};

// Test programs know the fixtures folder; the support library does not.
#ifdef TOLVAN_FIXTURES_DIR
// A file of the fixture folder tls/.
inline std::string fixture(const std::string &file) { return std::string(TOLVAN_FIXTURES_DIR) + "/tls/" + file; }
// The "tls.test" certificate issued by the test CA, echoing.
inline options tls_test_options() {
  options o;
  o.cert = fixture("tls_test.pem");
  o.key = fixture("tls_test_key.pem");
  return o;
}
#endif

constexpr int k_record_bytes = 12 * 1024;

class server {
 public:
  explicit server(options opt);
  ~server();
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int handshakes_done() const { return handshakes_done_.load(); }
  int handshakes_failed() const { return handshakes_failed_.load(); }
  // Connections whose thread has finished (peer closed, failure or stop).
  int finished() const { return finished_.load(); }
  // Plaintext bytes read from all connections.
  uint64_t bytes_read() const { return bytes_read_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  options opt_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_done_{0};
  std::atomic<int> handshakes_failed_{0};
  std::atomic<int> finished_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tls_test
