// Fault switches: parsed from --fault and from the control socket, one per
// line, each logged as a "fault" event.
#include <charconv>
#include <sstream>

#include "qvtestsrv.h"

namespace qvtestsrv {

namespace {

// Turns one line of text into a change of the server's fault state. apply_switch splits the line
// at white space, checks the words with the small parsers here and returns an empty string or the
// reason for refusal. The garbage and close switches act on open connections at once; the others
// store a value in server::fx under server::mu, where the accept loop and the connection threads
// look it up later. Values are checked before they are stored, so a refused line leaves the
// switches as they were.
template <typename T>
bool number(const std::string &s, T &out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool command(const std::string &s, int &cmd) { return number(s, cmd) && cmd >= 0 && cmd <= 255; }

bool on_off(const std::string &s, bool &out) {
  if (s == "on") return out = true, true;
  if (s == "off") return out = false, true;
  return false;
}

}  // namespace

std::string apply_switch(server &srv, const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return "empty switch";
  const std::string &name = w[0];
  const size_t n = w.size();
  auto usage = [&](const char *form) { return std::string("usage: ") + form; };

  // The two switches that act on connections at once.
  if (name == "garbage") {
    size_t bytes_n;
    if ((n != 2 && n != 3) || !number(w[1], bytes_n) || bytes_n == 0 || bytes_n > 60000)
      return usage("garbage N [PID] (N 1..60000)");
    // send_garbage locks srv.mu itself, so this branch has to come before the lock below; one
    // thread cannot take a std::mutex twice.
    std::string why = srv.send_garbage(bytes_n, n == 3 ? w[2] : "");
    if (why.empty()) srv.log.write("fault", 0, {{"switch", line}});
    return why;
  }
  if (name == "close") {
    if (n > 2) return usage("close [PID]");
    // Logged first so that the fault event stands before the close events it causes.
    srv.log.write("fault", 0, {{"switch", line}});
    return srv.close_peer(n == 2 ? w[1] : "");
  }

  std::lock_guard<std::mutex> g(srv.mu);
  faults &fx = srv.fx;
  int cmd = 0, v = 0;
  if (name == "refuse") {
    faults::refusal r;
    if ((n != 3 && n != 4) || !number(w[1], r.err) || !number(w[2], r.nxt) || (n == 4 && !number(w[3], r.left)) ||
        (n == 4 && r.left <= 0))
      return usage("refuse ERR NXT [N]");
    // Without N, left stays -1 and the refusal lasts. With "refuse 5 30 2", on_register refuses
    // two registrations and then removes the switch.
    fx.refuse = r;
  } else if (name == "withhold") {
    if (n != 2 || !number(w[1], v) || v < 0) return usage("withhold SEC");
    fx.withhold_until = std::chrono::steady_clock::now() + std::chrono::seconds(v);
  } else if (name == "proof") {
    if (n != 2 || (w[1] != "good" && w[1] != "wrong" && w[1] != "empty" && w[1] != "short"))
      return usage("proof good|wrong|empty|short");
    fx.proof = w[1];
  } else if (name == "regnxt" || name == "hbnxt") {
    uint32_t s;
    if (n != 2 || !number(w[1], s)) return usage("regnxt SEC / hbnxt SEC");
    (name == "regnxt" ? fx.regnxt : fx.hbnxt) = s;
  } else if (name == "drop") {
    if ((n != 2 && n != 3) || !command(w[1], cmd) || (n == 3 && (!number(w[2], v) || v <= 0)))
      return usage("drop CMD [N]");
    // on_frame counts down positive values only, so -1 stays in force until it is overwritten or
    // cleared.
    fx.drop[cmd] = n == 3 ? v : -1;
  } else if (name == "delay") {
    if (n != 3 || !command(w[1], cmd) || !number(w[2], v) || v < 0) return usage("delay CMD MS");
    fx.delay_ms[cmd] = v;
  } else if (name == "dup") {
    if (n != 2 || !command(w[1], cmd)) return usage("dup CMD");
    fx.dup[cmd] = true;
  } else if (name == "replay") {
    if (n != 2 || !command(w[1], cmd)) return usage("replay CMD");
    fx.replay[cmd] = true;
  } else if (name == "split") {
    if (n != 3 || !command(w[1], cmd) || !number(w[2], v) || v < 0) return usage("split CMD MS");
    // 0 still splits the frame, because deliver takes only a negative value as "no split".
    fx.split_ms[cmd] = v;
  } else if (name == "silent" || name == "reset") {
    bool b;
    if (n != 2 || !on_off(w[1], b)) return usage("silent on|off / reset on|off");
    (name == "silent" ? fx.silent : fx.reset) = b;
  } else if (name == "rpterr") {
    if (n != 2 || !number(w[1], v)) return usage("rpterr ERR");
    fx.rpterr = v;
  } else if (name == "random") {
    if (n != 2) return usage("random PID");
    fx.random_peer = w[1];
  } else if (name == "clear") {
    if (n != 1) return usage("clear");
    // Resets the switches only; writes already waiting in the scheduler and the frames kept for
    // replay stay.
    fx = faults{};
  } else {
    return "unknown switch " + name;
  }
  srv.log.write("fault", 0, {{"switch", line}});
  return "";
}

}  // namespace qvtestsrv
