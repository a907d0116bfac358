// qvtestsrv: command line, listeners, control socket, signals and the
// accept loop. See README.md and qvtestsrv.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "qvtestsrv.h"

namespace qvtestsrv {
namespace {

// Starts the server, accepts its connections and takes it down again. run checks the options,
// loads keys, opens the event log, applies the start-up faults and only then opens the sockets, so
// the first connection already meets the switches. One poll loop then waits for signals, control
// connections and peers, and gives each accepted connection a thread of its own. A signal ends the
// loop; the sockets are closed, server::stop_all unblocks the threads, and they are joined before
// the state they share goes away.
constexpr int k_exit_usage = 2;
constexpr int k_exit_open = 3;

const char k_usage[] =
    "usage: qvtestsrv --sig IP:PORT [--report IP:PORT] [--tls-cert FILE --tls-key FILE] [--report-tls]\n"
    "                 [--rsa-key FILE] [--events FILE] [--ctl PATH] [--turn IP:PORT] [--turn-user NAME]\n"
    "                 [--turn-pass TEXT] [--turn-tls] [--fault \"SWITCH\"]...\n";

// Accepts a dotted IPv4 address and a decimal port; inet_pton resolves no host names. The digit
// and length checks come before std::stol, so it can neither throw nor overflow: "70000" gets that
// far and fails the range test. Port 0 passes, and for a listener it means that the system picks
// the port.
bool parse_addr(const std::string &text, sockaddr_in &sa) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long p = std::stol(port);
  if (p > 65535) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)p);
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

std::string addr_text(const sockaddr_in &sa) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Parses argv into o; "" or why it is refused.
std::string parse_options(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as it stands, even one that starts with "--", and moves i past it so
    // that the loop does not read it as an option.
    auto value = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--sig") {
      if (!value(o.sig_addr)) return "--sig needs IP:PORT";
    } else if (a == "--report") {
      if (!value(o.report_addr)) return "--report needs IP:PORT";
    } else if (a == "--tls-cert") {
      if (!value(o.tls_cert)) return "--tls-cert needs FILE";
    } else if (a == "--tls-key") {
      if (!value(o.tls_key)) return "--tls-key needs FILE";
    } else if (a == "--report-tls") {
      o.report_tls = true;
    } else if (a == "--rsa-key") {
      if (!value(o.rsa_key)) return "--rsa-key needs FILE";
    } else if (a == "--events") {
      if (!value(o.events)) return "--events needs FILE";
    } else if (a == "--ctl") {
      if (!value(o.ctl)) return "--ctl needs PATH";
    } else if (a == "--turn") {
      // sa serves only to check the text and to get the port; the host is kept as text because it
      // is sent to peers in that form.
      sockaddr_in sa;
      if (!value(v) || !parse_addr(v, sa)) return "--turn needs IP:PORT";
      o.turn_host = v.substr(0, v.rfind(':'));
      o.turn_port = ntohs(sa.sin_port);
    } else if (a == "--turn-user") {
      if (!value(o.turn_user)) return "--turn-user needs NAME";
    } else if (a == "--turn-pass") {
      if (!value(o.turn_pass)) return "--turn-pass needs TEXT";
    } else if (a == "--turn-tls") {
      o.turn_tls = true;
    } else if (a == "--fault") {
      if (!value(v)) return "--fault needs a switch";
      o.faults.push_back(v);
    } else {
      return "unknown option " + a;
    }
  }
  sockaddr_in sa;
  // Rules that span several options are checked after the loop, so their order on the command line
  // does not matter. sa is scratch here; open_listener parses the address again.
  if (o.sig_addr.empty() || !parse_addr(o.sig_addr, sa)) return "--sig IP:PORT is required";
  if (!o.report_addr.empty() && !parse_addr(o.report_addr, sa)) return "bad --report address";
  if (o.tls_cert.empty() != o.tls_key.empty()) return "--tls-cert and --tls-key go together";
  if (o.report_tls && o.tls_cert.empty()) return "--report-tls needs --tls-cert and --tls-key";
  // Equal length is refused too, since the path needs room for its closing NUL. open_ctl copies
  // the path relying on this check.
  if (o.ctl.size() >= sizeof(sockaddr_un{}.sun_path)) return "--ctl path too long";
  return "";
}

// Returns a listening descriptor or -1. bound receives the address actually in use, which tells
// the caller the real port when port 0 was asked for. addr must have passed parse_addr before, as
// its result is not looked at here.
int open_listener(const std::string &addr, sockaddr_in &bound) {
  sockaddr_in sa;
  parse_addr(addr, sa);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof bound;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int open_ctl(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // bind fails when the path exists, so a socket file left by an earlier run has to go first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One control connection: a switch per line, answered "ok" or "err <why>".
void serve_ctl(server &srv, int fd) {
  std::string pending;
  char buf[1024];
  while (!srv.stopping) {
    struct pollfd p{fd, POLLIN, 0};
    // The 200 ms limit bounds how long an idle control connection takes to notice stopping;
    // without it the join at the end of run could wait for a client that sends nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, (size_t)n);
    // A read may carry several lines or end inside one. With "clear\ndro" the first switch is
    // applied, and "dro" stays in pending until the rest arrives.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string why = apply_switch(srv, line);
      const std::string reply = why.empty() ? "ok\n" : "err " + why + "\n";
      if (write(fd, reply.data(), reply.size()) < 0) break;
    }
  }
  close(fd);
}

std::string random_hex(size_t n) {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto &c : s) c = digits[rd() % 16];
  return s;
}

int run(int argc, char **argv) {
  options o;
  const std::string bad = parse_options(argc, argv, o);
  if (!bad.empty()) {
    std::fprintf(stderr, "qvtestsrv: %s\n%s", bad.c_str(), k_usage);
    return k_exit_usage;
  }
  // Has to happen before srv is built, because the server gets its own copy of the options.
  if (o.turn_pass.empty()) o.turn_pass = random_hex(16);

  // Signals arrive through a descriptor of the accept loop; every thread
  // created below inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // signalfd can report only signals that are blocked; unblocked, they would end the process by
  // their default action and skip the orderly stop.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  server srv(o);
  tls_material tls;
  std::string why;
  if (!o.tls_cert.empty() && !load_tls_material(o.tls_cert, o.tls_key, tls, why)) {
    std::fprintf(stderr, "qvtestsrv: %s\n", why.c_str());
    return k_exit_open;
  }
  if (!o.rsa_key.empty()) {
    std::ifstream f(o.rsa_key, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    if (!f) {
      std::fprintf(stderr, "qvtestsrv: cannot read %s\n", o.rsa_key.c_str());
      return k_exit_open;
    }
    std::string pem = ss.str();
    srv.rsa_key_pem = bytes(pem.begin(), pem.end());
    srv.rsa_key_pem->push_back(0);  // mbed TLS parses PEM with its NUL
  }
  // Opened before the faults are applied, so that their events are recorded as well.
  if (!o.events.empty() && !srv.log.open(o.events)) {
    std::fprintf(stderr, "qvtestsrv: cannot open %s\n", o.events.c_str());
    return k_exit_open;
  }

  // No peer is registered yet, so a garbage switch given here is refused and ends the start with
  // the usage text.
  for (const auto &f : o.faults) {
    const std::string w = apply_switch(srv, f);
    if (!w.empty()) {
      std::fprintf(stderr, "qvtestsrv: --fault \"%s\": %s\n%s", f.c_str(), w.c_str(), k_usage);
      return k_exit_usage;
    }
  }

  struct listener {
    std::string role;
    int fd;
    bool tls;
  };
  std::vector<listener> listeners;
  std::vector<json> listen_events;
  // The signalling listener uses TLS as soon as a certificate is given; the report listener needs
  // --report-tls as well and is left out when it has no address.
  for (const auto &[role, addr, use_tls] :
       {std::tuple{std::string("sig"), o.sig_addr, !o.tls_cert.empty()},
        std::tuple{std::string("report"), o.report_addr, o.report_tls}}) {
    if (addr.empty()) continue;
    sockaddr_in bound;
    int fd = open_listener(addr, bound);
    if (fd < 0) {
      std::fprintf(stderr, "qvtestsrv: cannot listen on %s: %s\n", addr.c_str(), std::strerror(errno));
      for (auto &l : listeners) close(l.fd);
      return k_exit_open;
    }
    listeners.push_back({role, fd, use_tls});
    listen_events.push_back({{"role", role}, {"addr", addr_text(bound)}, {"tls", use_tls}});
    std::printf("qvtestsrv: %s %s %s\n", role.c_str(), addr_text(bound).c_str(), use_tls ? "tls" : "plain");
  }
  int ctl_fd = -1;
  if (!o.ctl.empty() && (ctl_fd = open_ctl(o.ctl)) < 0) {
    std::fprintf(stderr, "qvtestsrv: cannot listen on %s: %s\n", o.ctl.c_str(), std::strerror(errno));
    for (auto &l : listeners) close(l.fd);
    return k_exit_open;
  }
  // The start-up lines come first on standard output, also when the event log
  // goes there.
  std::printf("qvtestsrv: ready\n");
  // Standard output is buffered when it is a pipe, and a program waiting for the ready line would
  // not see it without the flush.
  std::fflush(stdout);
  for (const auto &l : listen_events) srv.log.write("listen", 0, l);

  std::vector<std::thread> threads;
  int next_id = 1;
  for (;;) {
    std::vector<pollfd> pf;
    // The order of pf is fixed: the signal descriptor, the control socket if there is one, then
    // the listeners. The index k below walks it in the same order.
    pf.push_back({sigfd, POLLIN, 0});
    if (ctl_fd >= 0) pf.push_back({ctl_fd, POLLIN, 0});
    for (auto &l : listeners) pf.push_back({l.fd, POLLIN, 0});
    if (poll(pf.data(), pf.size(), -1) < 0) continue;
    if (pf[0].revents) break;
    size_t k = 1;
    // k moves on only when a control socket exists, so the listeners start at index 2 with it and
    // at 1 without it.
    if (ctl_fd >= 0 && pf[k++].revents) {
      int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) threads.emplace_back([&srv, fd] { serve_ctl(srv, fd); });
    }
    for (auto &l : listeners) {
      // k has to advance for quiet listeners too, or the next one would be tested against the
      // wrong entry.
      if (!pf[k++].revents) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = accept4(l.fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Numbers start at 1 because the event log leaves out "conn" for 0. A connection reset just
      // below uses up a number too.
      const int id = next_id++;
      srv.log.write("accept", id, {{"from", addr_text(from)}, {"role", l.role}});
      bool reset;
      {
        std::lock_guard<std::mutex> g(srv.mu);
        reset = srv.fx.reset;
      }
      if (reset) {
        // Linger switched on with a time of 0 makes close send a TCP reset instead of the normal
        // end of stream.
        struct linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
        srv.log.write("close", id, {{"why", "fault"}});
        continue;
      }
      auto c = std::make_shared<conn>(id, fd, l.role, l.tls ? &tls : nullptr);
      {
        std::lock_guard<std::mutex> g(srv.mu);
        // Entered before its thread starts, so stop_all and a close switch without PID can reach
        // the connection even if it never registers. The list holds weak pointers; the thread's
        // copy of c keeps the connection alive.
        srv.conns.push_back(c);
      }
      threads.emplace_back([&srv, c] { srv.serve(c); });
    }
  }

  for (auto &l : listeners) close(l.fd);
  if (ctl_fd >= 0) {
    close(ctl_fd);
    unlink(o.ctl.c_str());
  }
  // Must come before the joins: it sets stopping and closes the connections, which is what gets
  // the threads out of their reads.
  srv.stop_all();
  for (auto &t : threads) t.join();
  srv.log.write("stop", 0);
  return 0;
}

}  // namespace
}  // namespace qvtestsrv

int main(int argc, char **argv) { return qvtestsrv::run(argc, argv); }
