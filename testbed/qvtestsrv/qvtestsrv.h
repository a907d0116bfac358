// qvtestsrv: a signalling and report server for the tunnel daemon's tests.
//
// Object map and threads:
//   main thread     option parsing, listeners, control socket, signals
//                   (signalfd), accepting; at a stop it closes everything
//   connection      one thread per accepted connection: TLS handshake (10 s
//   threads         limit), reading frames, answering and forwarding
//   scheduler       one thread running the delayed writes of the fault
//                   switches (delay, split)
//   control threads one per control-socket connection, one switch per line
//
// Locks, never held two at a time except registry -> conn::wmu (a forward
// looks its target up, then writes to it):
//   server::mu   the registry (peer id -> connection), the replay memory and
//                the fault switches
//   evlog::mu    the event log file
//   conn::wmu    everything written on one connection: a frame goes out in one
//                write (one TLS record); a TLS connection's reads take it too,
//                because an mbed TLS context is not shared between threads
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pbp.h"

namespace qvtestsrv {

using json = nlohmann::ordered_json;
using bytes = std::vector<uint8_t>;

// ---- Event log (evlog.cpp) ----

class evlog {
 public:
  bool open(const std::string &path);  // false when the file cannot be opened
  // Writes one JSON line with "t" and "ev" (and "conn" when conn > 0) in
  // front of the given fields. Without a file, nothing.
  void write(const char *ev, int conn, json fields = json::object());
  ~evlog();

 private:
  std::mutex mu_;
  std::FILE *f_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Every field of a decoded message under its .proto name: 64-bit integers as
// numbers, bytes as lower-case hex, repeated fields as arrays, sub-messages
// as objects (null when absent).
json message_json(const ProtobufCMessage *m);
std::string to_hex(const uint8_t *p, size_t n);

// ---- Message table of the server (sig.cpp) ----

// The message type of every command, requests of registration and heartbeat
// included; null for commands the protocol does not have.
const ProtobufCMessageDescriptor *command_descriptor(int cmd);

// ---- Connections (tls_front.cpp) ----

struct tls_material;  // parsed at start: certificate chain and key as PEM text

class conn {
 public:
  conn(int id, int fd, std::string role, const tls_material *tls);
  ~conn();
  conn(const conn &) = delete;
  conn &operator=(const conn &) = delete;

  // TLS: the handshake within 10 s. false with why set when it fails.
  bool handshake(const std::atomic<bool> &stop, std::string &why);
  // Blocks until some bytes arrive: >0 bytes read, 0 peer closed, <0 error or
  // closed by us.
  int read(uint8_t *buf, size_t size, const std::atomic<bool> &stop);
  // Writes one chunk in one write; false when the connection is closed.
  bool write(const uint8_t *p, size_t n);
  // Closes the connection (the reading thread then ends). Returns true the
  // first time.
  bool close();
  bool closed() const { return closed_.load(); }

  const int id;
  const std::string role;  // "sig" or "report"
  std::string pid;         // registered peer id, under server::mu
  bool tls() const { return tls_ != nullptr; }

 private:
  struct tls_state;
  int fd_;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<tls_state> tls_;
};

struct tls_material {
  std::string cert_pem;
  std::string key_pem;
};
// Reads the files; false when one cannot be read or does not parse.
bool load_tls_material(const std::string &cert, const std::string &key, tls_material &out, std::string &why);

// ---- Fault switches (faults.cpp) ----

struct faults {
  struct refusal {
    int err = 0;
    uint32_t nxt = 0;
    int left = -1;  // -1: all
  };
  std::optional<refusal> refuse;
  std::chrono::steady_clock::time_point withhold_until{};
  std::string proof = "good";  // good, wrong, empty, short
  uint32_t regnxt = 0, hbnxt = 0;
  std::map<int, int> drop;     // cmd -> frames left (-1: all)
  std::map<int, int> delay_ms; // cmd -> delay
  std::map<int, bool> dup;
  std::map<int, bool> replay;
  std::map<int, int> split_ms; // cmd -> delay of the rest
  bool silent = false, reset = false;
  int rpterr = 0;
  std::string random_peer;
};

class server;
// Applies one switch line. "" on success, else why it was refused.
std::string apply_switch(server &srv, const std::string &line);

// ---- The server (sig.cpp, report.cpp, main.cpp) ----

struct options {
  std::string sig_addr, report_addr;
  std::string tls_cert, tls_key;
  bool report_tls = false;
  std::string rsa_key;
  std::string events;
  std::string ctl;
  std::string turn_host = "127.0.0.1";
  uint32_t turn_port = 3478;
  std::string turn_user, turn_pass;
  bool turn_tls = false;
  std::vector<std::string> faults;
};

class server {
 public:
  explicit server(options o) : opt(std::move(o)) {}
  ~server();

  // Runs a connection until it closes.
  void serve(std::shared_ptr<conn> c);
  // Writes a frame now, or later / twice / split as the switches of cmd (the
  // command received) say. ev: the decoded message for the "send" event.
  void deliver(const std::shared_ptr<conn> &to, const bytes &frame, int recv_cmd);
  // Runs fn after ms on the scheduler thread.
  void later(int ms, std::function<void()> fn);
  // Closes every connection and stops the scheduler.
  void stop_all();

  // Switch actions that touch connections.
  std::string send_garbage(size_t n, const std::string &pid);
  std::string close_peer(const std::string &pid);

  options opt;
  evlog log;
  std::mutex mu;  // registry, replay memory, switches
  faults fx;
  std::atomic<bool> stopping{false};
  std::optional<bytes> rsa_key_pem;  // the private key proving the nonce

  // Registry and connections, under mu.
  std::map<std::string, std::weak_ptr<conn>> registry;
  std::vector<std::weak_ptr<conn>> conns;
  std::map<std::pair<std::string, int>, bytes> last_forward;  // (peer, cmd) -> frame

 private:
  void on_frame(const std::shared_ptr<conn> &c, const uint8_t *frame, size_t len);
  void on_register(const std::shared_ptr<conn> &c, const Tcpsession__RemoteCtlReq *req, int version);
  void on_forward(const std::shared_ptr<conn> &c, int cmd, int version, const ProtobufCMessage *msg,
                  const uint8_t *frame, size_t len);
  void on_report(const std::shared_ptr<conn> &c, const Tcpsession__ReportReq *req, int version);
  void answer(const std::shared_ptr<conn> &c, int recv_cmd, int cmd, int version, const ProtobufCMessage *msg);
  void write_now(const std::shared_ptr<conn> &to, const bytes &frame, size_t from, size_t to_end, bool event);

  struct job {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    std::function<void()> fn;
  };
  std::mutex sched_mu_;
  std::condition_variable sched_cv_;
  std::vector<job> jobs_;
  uint64_t job_seq_ = 0;
  bool sched_stop_ = false;
  std::thread sched_;
};

// Report items decoded by their action (report.cpp): [{"action", "acTime", "msg"}].
json report_items(const Tcpsession__ReportReq *req);

// Encodes a frame of msg with the given command and version.
bytes make_frame(int cmd, int version, const ProtobufCMessage *msg);

}  // namespace qvtestsrv
