// NAT lab: namespaces, veth links, nftables profiles, children and servers.
#include <algorithm>
#include "natlab.h"
#include "testbed_support.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace natlab {

namespace {

using tolvan::testbed::mono_ms;
using tolvan::testbed::slurp;

// Combined with the pid this makes each default prefix distinct within the process: the first two
// labs of pid 4711 are tl4711x0 and tl4711x1.
std::atomic<int> s_lab_seq{0};

void write_file(const std::string &p, const std::string &text) {
  std::ofstream out(p);
  out << text;
  // One test after the write also covers a failed open, because inserting into a stream that is
  // not open leaves it in the failed state.
  if (!out) throw error("natlab: cannot write " + p);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// For steps the lab cannot do without: the exception carries the command, its status and what it
// printed. Cleanup and diagnostics call sh() directly, so that a failing command there does not
// stop the rest.
void must(const std::string &cmd) {
  std::string out;
  int rc = sh(cmd, &out);
  if (rc != 0) throw error("natlab: `" + cmd + "` failed (" + std::to_string(rc) + "): " + out);
}

// Enters a named network namespace; false on failure.
bool enter_ns(const std::string &ns) {
  // `ip netns add` publishes a namespace under this folder. setns() moves the calling thread, so
  // this is called in the forked child and the test process stays where it was.
  std::string p = "/run/netns/" + ns;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // CLONE_NEWNET makes the kernel refuse a descriptor of any other namespace type. The membership
  // outlives the descriptor, which can be closed at once.
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc == 0;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137. A
// status that is neither an exit nor a signal gives -1.
int status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The owner pid of a name "tl<pid>x<n><rest>" whose rest begins with a
// lower-case letter (a namespace) or is empty (a private folder); 0 when the
// name has another form.
pid_t owner_of(const std::string &name, bool namespace_form) {
  // Example: in "tl4711x0pub" the first digit run ends at index 6, the 'x', so the pid is the four
  // characters from index 2. The second run ends at 'p', which fits the namespace form; "tl4711x0"
  // ends there and fits the folder form. A prefix such as "demo" gives 0, so sweep_stale() leaves
  // its lab alone.
  if (name.compare(0, 2, "tl") != 0) return 0;
  size_t i = 2, pid_end;
  while (i < name.size() && isdigit((unsigned char)name[i])) ++i;
  if (i == 2 || i >= name.size() || name[i] != 'x') return 0;
  pid_end = i++;
  size_t n_start = i;
  while (i < name.size() && isdigit((unsigned char)name[i])) ++i;
  if (i == n_start) return 0;
  const bool rest_ok = namespace_form ? (i < name.size() && islower((unsigned char)name[i])) : i == name.size();
  if (!rest_ok) return 0;
  return (pid_t)std::stol(name.substr(2, pid_end - 2));
}

// Signal 0 delivers nothing and just checks the target. EPERM means the process exists but belongs
// to another user, so it counts as alive.
bool pid_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Needed before a namespace is deleted, because `ip netns del` removes the name while processes
// inside keep the namespace itself alive. If ip prints an error instead of pids, the first word
// fails to parse as a number and the loop ends without killing anything.
void kill_ns_pids(const std::string &ns) {
  std::string out;
  sh("ip netns pids " + ns, &out);
  std::istringstream in(out);
  pid_t pid;
  while (in >> pid) kill(pid, SIGKILL);
}

}  // namespace

// The setup commands of one step, run by one `sh -e`. ip commands are
// grouped per phase and namespace, each group one `ip [-n <ns>] -batch -`, so
// a whole matrix of routers and hosts costs a few dozen processes instead of
// hundreds (this matters on a loaded machine). Phases run in order:
//   0 namespaces are made ("netns add", no -n);
//   1 links and addresses made inside each namespace;
//   2 links attached to bridges made in phase 1, routes;
//   3 other commands (sysctl, nft), in the order given.
class script {
 public:
  // Groups keep the order of first use within a phase, not the order of calls: a line for an
  // already known namespace joins its earlier group. A command that needs something made in
  // another namespace therefore belongs in a later phase. `phase` must be 0, 1 or 2.
  void ip(int phase, const std::string &ns, const std::string &line) {
    auto &groups = phases_[phase];
    for (auto &g : groups) {
      if (g.first == ns) {
        g.second += line + "\n";
        return;
      }
    }
    groups.push_back({ns, line + "\n"});
  }
  void raw(const std::string &cmd) { raw_ += cmd + "\n"; }
  // Turns the collected commands into one script file, empties the collection and runs the file.
  // The file stays in the lab's folder, so a failed setup can be read until teardown.
  void run(const std::string &file) {
    std::string text = "set -e\n";
    for (int phase = 0; phase < 3; phase++) {
      auto &groups = phases_[phase];
      std::string fresh;  // namespaces made in this phase
      for (auto &g : groups) {
        // The quoted delimiter keeps the shell from expanding anything in the batch text. A
        // failing line makes ip exit with an error, and `sh -e` then ends the script before later
        // phases build on it.
        text += "ip " + (g.first.empty() ? std::string() : "-n " + g.first + " ") + "-batch - <<'NATLAB_EOF'\n" +
                g.second + "NATLAB_EOF\n";
        if (phase == 0) fresh += g.second;
      }
      groups.clear();
      // No duplicate address detection in a new namespace: its interfaces'
      // link-local addresses would stay tentative for a second or two, and
      // IPv6 through the lab would then fail for a test that starts at once.
      // Set before phase 1 makes any interface, so that every one inherits it.
      size_t at = 0;
      const std::string add = "netns add ";
      // Picks each name out of the phase 0 text: "netns add tl1x0pub" yields what stands between
      // the prefix and the newline. In phases 1 and 2 `fresh` is empty and the loop does nothing.
      while ((at = fresh.find(add, at)) != std::string::npos) {
        at += add.size();
        const std::string ns = fresh.substr(at, fresh.find('\n', at) - at);
        text += "ip netns exec " + ns +
                " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0\n";
      }
    }
    text += raw_;
    raw_.clear();
    write_file(file, text);
    std::string out;
    int rc = sh("sh -e " + file, &out);
    if (rc != 0) throw error("natlab: setup script " + file + " failed (" + std::to_string(rc) + "): " + out);
  }

 private:
  std::vector<std::pair<std::string, std::string>> phases_[3];
  std::string raw_;
};


// Runs the command through the shell and returns its status as status_of() maps it, or -1 when the
// pipe cannot be opened, in which case *out is left untouched. Output is read to its end before
// pclose(), since a child blocked on a full pipe would never exit.
int sh(const std::string &cmd, std::string *out) {
  std::string full = cmd + " 2>&1";
  FILE *p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return status_of(st);
}

const char *profile_name(profile p) {
  switch (p) {
    case profile::port_restricted: return "port-restricted";
    case profile::full_cone: return "full-cone";
    case profile::restricted_cone: return "restricted-cone";
    case profile::symmetric_random: return "symmetric-random";
    case profile::symmetric_seq2: return "symmetric-seq2";
    case profile::udp_blocked: return "udp-blocked";
    case profile::open: return "open";
    case profile::firewall: return "firewall";
  }
  return "?";
}

// Hosts of the two excluded profiles sit directly on the public bridge. router_into() refuses
// those profiles, and add_profile_hosts() uses this test to choose the topology.
bool profile_has_router(profile p) { return p != profile::open && p != profile::firewall; }

// An empty string means the lab can run. Tests can call this to skip themselves; the lab
// constructor turns a non-empty reason into an exception.
std::string skip_reason() {
  if (geteuid() != 0) return "the NAT lab needs root (network namespaces and nftables)";
  return "";
}

std::string profiles_dir() { return NATLAB_PROFILES_DIR; }

int packet_socket() {
  // The socket sees frames of the network namespace it is created in, so call this after entering
  // the one to watch. The caller closes the descriptor.
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  int big = 64 << 20;
  // SO_RCVBUFFORCE may exceed the system's limit for receive buffers but needs CAP_NET_ADMIN. 64
  // << 20 asks for 64 MiB so that bursts are not dropped; if the call is refused, the socket works
  // with its default buffer.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  return fd;
}

// Writes straight to the descriptor because children of lab::start() leave through _exit(), which
// does not flush stdio. The loop continues after partial writes and signals; on any other error
// the rest of the line is dropped.
void say(int out_fd, const std::string &line) {
  std::string l = line + "\n";
  const char *p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= (size_t)n;
  }
}

// ---- pipe_pair ---------------------------------------------------------------

pipe_pair::pipe_pair() {
  // fds_[s] carries what side s sends, so send(0) writes fds_[0] and recv(1) reads it. Create the
  // pair before the fork, so that both processes inherit it.
  for (auto &f : fds_) {
    if (pipe(f) != 0) throw error("natlab: pipe failed");
  }
}

pipe_pair::~pipe_pair() {
  for (auto &f : fds_)
    for (int fd : f) close(fd);
}

bool pipe_pair::send(int side, const std::string &line) {
  // The line goes out in a single write, which a pipe keeps in one piece up to PIPE_BUF bytes. A
  // short write is reported as false and not continued.
  std::string l = line + "\n";
  return write(fds_[side][1], l.data(), l.size()) == (ssize_t)l.size();
}

// Reads byte by byte so that the start of a following line stays in the pipe for the next call.
// Each process also holds the write ends, so a peer that dies causes no end of file and the
// timeout is what ends the wait. On false, *line may hold the part that had arrived. A timeout of
// 0 fails at once, even if a line is waiting.
bool pipe_pair::recv(int side, std::string *line, int timeout_ms) {
  int fd = fds_[1 - side][0];
  long long deadline = mono_ms() + timeout_ms;
  line->clear();
  for (;;) {
    long long left = deadline - mono_ms();
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// ---- child ---------------------------------------------------------------------

child &child::operator=(child &&o) noexcept {
  // Swapping hands this object's old process to `o`, whose destructor kills and reaps it.
  // Self-assignment changes nothing.
  std::swap(pid_, o.pid_);
  std::swap(out_fd_, o.out_fd_);
  std::swap(deadline_ms_, o.deadline_ms_);
  return *this;
}

child::~child() {
  // A child nobody waited for is killed and reaped here, so it neither outlives its handle nor
  // stays a zombie. After wait() pid_ is -1 and this step is skipped.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

// Collects output until the child's end of the pipe closes or the deadline passes, then reaps the
// child. The deadline was fixed in lab::start(), so time spent before this call counts. A second
// call, or one on an empty handle, returns a default result.
result child::wait() {
  result r;
  if (pid_ <= 0) return r;
  char buf[4096];
  for (;;) {
    long long left = deadline_ms_ - mono_ms();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd pf{out_fd_, POLLIN, 0};
    int n = poll(&pf, 1, (int)left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      r.timed_out = true;
      break;
    }
    ssize_t got = read(out_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that no process holds the write end any more. A grandchild that inherited the
    // output keeps it open, and the loop then lasts until the deadline.
    if (got <= 0) break;
    r.out.append(buf, (size_t)got);
  }
  // A child killed here reports 128 + 9 = 137, the same as one killed by someone else, so check
  // timed_out before status.
  if (r.timed_out) kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  r.status = status_of(st);
  // The kernel may reuse the pid once it is reaped. Clearing it keeps the destructor from
  // signalling an unrelated process.
  pid_ = -1;
  close(out_fd_);
  out_fd_ = -1;
  return r;
}

// ---- lab -------------------------------------------------------------------------

lab::lab(const options &o) : opt_(o) {
  std::string why = skip_reason();
  if (!why.empty()) throw error("natlab: " + why);
  if (!o.prefix.empty() && !valid_prefix(o.prefix)) throw error("natlab: bad prefix " + o.prefix);
  // A caller's prefix has passed valid_prefix() by now. It lets remove_lab() find the lab later,
  // but sweep_stale() recognises owners just by the tl<pid>x<n> form.
  prefix_ = !o.prefix.empty() ? o.prefix
                              : "tl" + std::to_string(getpid()) + "x" + std::to_string(s_lab_seq.fetch_add(1));
  sweep_stale();
  dir_ = "/tmp/natlab-" + prefix_;
  // Removing first clears a folder left by an earlier lab with the same prefix. Mode 700 keeps
  // other users out of the scripts, rules and logs written here.
  must("rm -rf " + dir_ + " && mkdir -m 700 " + dir_);
  // C++ does not run the destructor of an object whose constructor throws, so what was already
  // made is torn down by hand.
  try {
    pub_ns_ = prefix_ + "pub";
    script sc;
    make_ns(sc, pub_ns_);
    sc.ip(1, pub_ns_, "link add br0 type bridge");
    sc.ip(1, pub_ns_, "link set br0 up");
    // The public side needs two IPv4 addresses: the STUN servers answer from both, and
    // restricted_cone_probe() sends from each. The IPv6 address ending in ::10 is the next hop for
    // the routers and for open hosts with IPv6.
    sc.ip(1, pub_ns_, "addr add " + pub_ip(10) + "/24 dev br0");
    sc.ip(1, pub_ns_, "addr add " + pub_ip(11) + "/24 dev br0");
    sc.ip(1, pub_ns_, "addr add 2001:db8:ff::10/64 dev br0 nodad");
    sc.raw("ip netns exec " + pub_ns_ + " sysctl -qw net.ipv6.conf.all.forwarding=1");
    sc.run(path("setup-pub.sh"));
  } catch (...) {
    teardown();
    throw;
  }
}

lab::~lab() {
  // A kept lab leaves its namespaces and folder in place. The server handles are released first,
  // and remove_lab() with the same prefix clears the lab later.
  if (opt_.keep) {
    for (auto &named : procs_) named.second->release();
    return;
  }
  teardown();
}

namespace {
// Kills what runs in every namespace `drop` picks, and deletes it.
void remove_namespaces(const std::function<bool(const std::string &)> &drop) {
  std::string out;
  sh("ip netns list", &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // ip may print an id after the name, as in "tl1x0pub (id: 3)", so the line is cut at the first
    // space. Without a space the whole line is the name.
    std::string ns = line.substr(0, line.find(' '));
    if (!drop(ns)) continue;
    kill_ns_pids(ns);
    sh("ip netns del " + ns);
  }
}
}  // namespace

void lab::sweep_stale() {
  remove_namespaces([](const std::string &ns) {
    pid_t owner = owner_of(ns, true);
    // The own pid is skipped because other labs of this process may be in use. Labs of other live
    // processes stay too, which lets test programs run in parallel.
    return owner > 0 && owner != getpid() && !pid_alive(owner);
  });
  // Private folders of dead labs.
  if (DIR *d = opendir("/tmp")) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, 7, "natlab-") != 0) continue;
      // Dropping the seven characters of "natlab-" leaves the bare prefix. The folder form has
      // nothing after the number, so a name with any further suffix is left in place.
      pid_t owner = owner_of(n.substr(7), false);
      if (owner > 0 && owner != getpid() && !pid_alive(owner)) sh("rm -rf /tmp/" + n);
    }
    closedir(d);
  }
}

void lab::make_ns(script &sc, const std::string &ns) {
  // Recorded first, so that teardown removes it even when the script fails.
  namespaces_.push_back(ns);
  sc.ip(0, "", "netns add " + ns);
  sc.ip(1, ns, "link set lo up");
}

void lab::teardown() {
  // Servers are ended through their handles before the shell command kills by pid, and their pids
  // are cleared so that a repeated call skips them. The constructor's catch block uses this too,
  // so every step must cope with a half-built lab.
  for (auto &s : servers_) {
    if (s.pid > 0) procs_.at(s.name)->kill_now();
    s.pid = -1;
  }
  if (!namespaces_.empty()) {
    std::string cmd = "for ns in";
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) cmd += " " + *it;
    // Errors are silenced because a recorded namespace may never have been made. `xargs -r` runs
    // no kill when there are no pids, and the final `true` keeps the status at 0.
    cmd += "; do ip netns pids $ns 2>/dev/null | xargs -r kill -9; ip netns del $ns 2>/dev/null; done; true";
    sh(cmd);
  }
  namespaces_.clear();
  if (!dir_.empty()) sh("rm -rf " + dir_);
}

std::string lab::pub_ip(int last) const { return opt_.pub_prefix + "." + std::to_string(last); }

std::string lab::path(const std::string &file) const { return dir_ + "/" + file; }

std::string lab::add_pub_addr(int last) {
  std::string ip = pub_ip(last);
  must("ip -n " + pub_ns_ + " addr add " + ip + "/24 dev br0");
  return ip;
}

const router &lab::add_router(const std::string &name, profile p) {
  script sc;
  const router &r = router_into(sc, name, p);
  sc.run(path("setup-r" + name + ".sh"));
  return r;
}

// Adds a router's commands to the caller's script without running them, and records the router at
// once so that host_into() can attach hosts in the same script. `file` selects a rules file other
// than the profile's own; `prof` still reports `p`.
const router &lab::router_into(script &sc, const std::string &name, profile p, const std::string &file) {
  if (!profile_has_router(p)) throw error("natlab: profile " + std::string(profile_name(p)) + " has no router");
  if (routers_.count(name)) throw error("natlab: router " + name + " exists");
  const std::string stem = file.empty() ? profile_name(p) : file;
  std::string rules = slurp(profiles_dir() + "/" + stem + ".nft");
  if (rules.empty()) throw error("natlab: no profile file for " + stem);
  router r;
  r.name = name;
  r.ns = prefix_ + "r" + name;
  r.wan4 = pub_ip(next_wan_++);
  // Numbers homes from 1. Home 10 gets a WAN address ending in ::110 (100 + 10, decimal) and a LAN
  // prefix whose third group is `a`, because that one is printed in hex. The number thus keeps the
  // homes' IPv6 networks apart.
  r.home = (int)routers_.size() + 1;
  r.prof = p;
  // All peer ends land in the public namespace, where interface names must be unique, so the
  // number comes from a counter shared with the hosts' links.
  const std::string peer = "p" + std::to_string(next_link_++);
  char wan6[64], lan6[64], route6[128];
  snprintf(wan6, sizeof wan6, "2001:db8:ff::%d", 100 + r.home);
  snprintf(lan6, sizeof lan6, "2001:db8:%x::1/64", r.home);
  snprintf(route6, sizeof route6, "route add 2001:db8:%x::/64 via %s", r.home, wan6);
  make_ns(sc, r.ns);
  // Makes the pair inside the router's namespace with the far end placed straight into the public
  // one. Both namespaces must exist by then, which phase 0 ensures.
  sc.ip(1, r.ns, "link add wan type veth peer name " + peer + " netns " + pub_ns_);
  sc.ip(1, r.ns, "addr add " + r.wan4 + "/24 dev wan");
  sc.ip(1, r.ns, "addr add " + std::string(wan6) + "/64 dev wan nodad");
  sc.ip(1, r.ns, "link set wan up");
  // IPv6 between homes goes through pub, which routes each home's prefix.
  sc.ip(1, r.ns, "route add ::/0 via 2001:db8:ff::10");
  sc.ip(1, r.ns, "link add lan type bridge");
  sc.ip(1, r.ns, "addr add 192.168.1.1/24 dev lan");
  sc.ip(1, r.ns, "addr add " + std::string(lan6) + " dev lan nodad");
  sc.ip(1, r.ns, "link set lan up");
  // Waits for phase 2 because the public namespace's phase 1 group can run before the router's
  // group, which is the one that creates this peer.
  sc.ip(2, pub_ns_, "link set " + peer + " master br0 up");
  // pub routes the home's IPv6 prefix to the router (no NAT for IPv6).
  sc.ip(2, pub_ns_, route6);
  routers_[name] = r;
  if (opt_.router_input_drop) rules += slurp(profiles_dir() + "/input-drop.nft");
  // Forwarding is switched on in the same command as the rules are loaded; the trailing && stops
  // the load if sysctl fails.
  add_rules(sc, r, rules, "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 && ");
  return routers_[name];
}

const router &lab::get_router(const std::string &name) const {
  auto it = routers_.find(name);
  if (it == routers_.end()) throw error("natlab: no router " + name);
  return it->second;
}

void lab::add_rules(script &sc, const router &r, const std::string &nft_text, const std::string &before) {
  // Fills in the placeholders and writes the file now; the rules take effect when the script runs.
  // The table is named after the lab, and remove_input_drop() finds it by that name. @LAN_HOST@
  // stands for the first host behind the router, to which host_into() gives number 2.
  std::string text = replace_all(nft_text, "@TABLE@", prefix_);
  text = replace_all(text, "@WAN@", r.wan4);
  text = replace_all(text, "@LAN_HOST@", "192.168.1.2");
  text = replace_all(text, "@SERVERS@", pub_ip(10) + ", " + pub_ip(11));
  static std::atomic<int> seq{0};
  std::string file = path("rules" + std::to_string(seq.fetch_add(1)) + ".nft");
  write_file(file, text);
  // The command sits in single quotes, so neither `before` nor the file path may contain one.
  sc.raw("ip netns exec " + r.ns + " sh -ec '" + before + "nft -f " + file + "'");
}

void lab::apply_ruleset(const std::string &router_name, const std::string &nft_text) {
  // Loads into the running router. `nft -f` adds to what is there, so earlier rules remain unless
  // the text itself flushes or deletes them.
  script sc;
  add_rules(sc, get_router(router_name), nft_text);
  sc.run(path("rules-" + router_name + ".sh"));
}

void lab::remove_input_drop(const std::string &router_name) {
  const router &r = get_router(router_name);
  // Throws when the router has no input_filter chain, as nft then fails.
  must("ip netns exec " + r.ns + " nft delete chain ip " + prefix_ + " input_filter");
}

host lab::add_host(const std::string &name, const std::string &router_name, bool ipv6, profile open_kind) {
  script sc;
  host h = host_into(sc, name, router_name, ipv6, open_kind);
  sc.run(path("setup-h" + name + ".sh"));
  return h;
}

host lab::host_into(script &sc, const std::string &name, const std::string &router_name, bool ipv6,
                    profile open_kind) {
  host h;
  h.name = name;
  h.ns = prefix_ + "h" + name;
  h.router = router_name;
  make_ns(sc, h.ns);
  const std::string peer = "h" + std::to_string(next_link_++);
  // An empty router name puts the host on the public bridge. Nothing translates its address there,
  // so wan4 equals ip4.
  if (router_name.empty()) {
    int k = next_open_++;
    h.ip4 = pub_ip(k);
    h.wan4 = h.ip4;
    sc.ip(1, h.ns, "link add eth0 type veth peer name " + peer + " netns " + pub_ns_);
    sc.ip(1, h.ns, "addr add " + h.ip4 + "/24 dev eth0");
    sc.ip(1, h.ns, "link set eth0 up");
    if (ipv6) {
      h.ip6 = "2001:db8:ff::" + std::to_string(k);
      sc.ip(1, h.ns, "addr add " + h.ip6 + "/64 dev eth0 nodad");
      sc.ip(1, h.ns, "route add default via 2001:db8:ff::10");
    }
    sc.ip(2, pub_ns_, "link set " + peer + " master br0 up");
    if (open_kind == profile::firewall) {
      std::string text = replace_all(slurp(profiles_dir() + "/firewall.nft"), "@TABLE@", prefix_);
      std::string file = path("fw-" + name + ".nft");
      write_file(file, text);
      sc.raw("ip netns exec " + h.ns + " nft -f " + file);
    }
  } else {
    auto it = routers_.find(router_name);
    if (it == routers_.end()) throw error("natlab: no router " + router_name);
    // Must be a reference: the host count is raised in the stored router, so the next host gets
    // another number. The first two hosts of a home end in .2 and .3, the router being .1. Each
    // home reuses the same IPv4 subnet, which works because the namespaces are separate.
    router &r = it->second;
    int n = 2 + r.hosts++;
    h.ip4 = "192.168.1." + std::to_string(n);
    h.wan4 = r.wan4;
    sc.ip(1, h.ns, "link add eth0 type veth peer name " + peer + " netns " + r.ns);
    sc.ip(1, h.ns, "addr add " + h.ip4 + "/24 dev eth0");
    sc.ip(1, h.ns, "link set eth0 up");
    sc.ip(1, h.ns, "route add default via 192.168.1.1");
    if (ipv6) {
      char v6[64];
      snprintf(v6, sizeof v6, "2001:db8:%x::%d", r.home, n);
      h.ip6 = v6;
      sc.ip(1, h.ns, "addr add " + h.ip6 + "/64 dev eth0 nodad");
      snprintf(v6, sizeof v6, "2001:db8:%x::1", r.home);
      sc.ip(1, h.ns, "route add default via " + std::string(v6));
    }
    // The host's group made this peer and the router's group made the bridge, both in phase 1, so
    // joining them has to wait for phase 2.
    sc.ip(2, r.ns, "link set " + peer + " master lan up");
  }
  hosts_.push_back(h);
  return h;
}

host lab::add_profile_host(const std::string &name, profile p) {
  return add_profile_hosts({{name, p}})[0];
}

std::vector<host> lab::add_profile_hosts(const std::vector<std::pair<std::string, profile>> &rows) {
  // One script serves all rows, so many homes are set up by a single shell run. Each row with a
  // router gets its own, named like the host.
  script sc;
  std::vector<host> out;
  for (const auto &[name, p] : rows) {
    if (profile_has_router(p)) {
      router_into(sc, name, p);
      out.push_back(host_into(sc, name, name, false, profile::open));
    } else {
      out.push_back(host_into(sc, name, "", false, p));
    }
  }
  // Each row uses up at least one link number, so a later call with rows gets a different script
  // name.
  sc.run(path("setup-hosts" + std::to_string(next_link_) + ".sh"));
  return out;
}

// ---- the NAT matrix ------------------------------------------------------------

namespace {
// A row's name is also the stem of its rules file when it has a router: "symmetric" loads
// symmetric.nft while `base` reports symmetric_random. The "same-lan" row makes the name known;
// add_matrix_pair() builds that case itself.
struct matrix_row {
  const char *name;
  profile base;  // what the router reports (diagnostics, referee)
  bool router;
};
const matrix_row k_matrix[] = {
    {"full-cone", profile::full_cone, true},         {"restricted", profile::restricted_cone, true},
    {"port-restricted", profile::port_restricted, true}, {"symmetric", profile::symmetric_random, true},
    {"sequential", profile::symmetric_seq2, true},   {"no-nat", profile::open, false},
    {"same-lan", profile::port_restricted, true},
};
const matrix_row *matrix_find(const std::string &name) {
  for (const auto &r : k_matrix)
    if (name == r.name) return &r;
  return nullptr;
}
}  // namespace

const std::vector<std::string> &matrix_profiles() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto &r : k_matrix) v.push_back(r.name);
    return v;
  }();
  return names;
}

bool is_matrix_profile(const std::string &name) { return matrix_find(name) != nullptr; }

bool valid_prefix(const std::string &prefix) {
  // The prefix is used unquoted in shell commands, including `rm -rf`, and in namespace and table
  // names. Letters and digits alone keep out spaces, slashes and shell characters.
  if (prefix.empty() || prefix.size() > 12 || !isalpha((unsigned char)prefix[0])) return false;
  for (char c : prefix)
    if (!isalnum((unsigned char)c)) return false;
  return true;
}

bool remove_lab(const std::string &prefix) {
  if (!valid_prefix(prefix)) return false;
  remove_namespaces([&](const std::string &ns) {
    if (ns.compare(0, prefix.size(), prefix) != 0) return false;
    // Only the lab's own names: the prefix, then "pub", "r<X>" or "h<X>".
    const std::string rest = ns.substr(prefix.size());
    // Without this test, removing "lab" would also take "lab2pub", whose rest is "2pub". The
    // result is true for any valid prefix, even if no such lab was found.
    return rest == "pub" || (rest.size() >= 2 && (rest[0] == 'r' || rest[0] == 'h'));
  });
  sh("rm -rf /tmp/natlab-" + prefix);
  return true;
}

matrix_pair lab::add_matrix_pair(const std::string &caller, const std::string &callee) {
  const matrix_row *a = matrix_find(caller), *b = matrix_find(callee);
  if (!a) throw error("natlab: unknown matrix profile " + caller);
  if (!b) throw error("natlab: unknown matrix profile " + callee);
  script sc;
  matrix_pair mp;
  // One "same-lan" is enough to put both hosts behind a single router; the other profile must be
  // known but has no further effect.
  if (caller == "same-lan" || callee == "same-lan") {
    router_into(sc, "home", profile::port_restricted);
    mp.caller = host_into(sc, "A", "home", false, profile::open);
    mp.callee = host_into(sc, "B", "home", false, profile::open);
  } else {
    auto one = [&](const matrix_row *r, const std::string &name) {
      if (!r->router) return host_into(sc, name, "", false, profile::open);
      router_into(sc, name, r->base, r->name);
      return host_into(sc, name, name, false, profile::open);
    };
    mp.caller = one(a, "A");
    mp.callee = one(b, "B");
  }
  sc.run(path("setup-matrix.sh"));
  return mp;
}

child lab::start(const std::string &ns, int deadline_ms, std::function<int(int)> fn) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of executed programs. A stray copy of the
  // write end would keep wait() from seeing the end of the output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw error("natlab: pipe failed");
  // Text still buffered in stdio would be copied by fork() and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw error("natlab: fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (!enter_ns(ns)) {
      say(fds[1], "natlab: cannot enter " + ns);
      _exit(120);
    }
    // fn works on the child's copy of memory, so what it changes is invisible to the caller.
    // Results come back through the pipe and the exit status, of which the low 8 bits survive.
    int rc = fn(fds[1]);
    close(fds[1]);
    // _exit() skips the exit handlers and buffers inherited from the test process, which belong to
    // the parent.
    _exit(rc);
  }
  // The parent must drop its write end, or reading in wait() would never reach end of file.
  close(fds[1]);
  child c;
  c.pid_ = pid;
  c.out_fd_ = fds[0];
  c.deadline_ms_ = mono_ms() + deadline_ms;
  return c;
}

result lab::run(const std::string &ns, int deadline_ms, std::function<int(int)> fn) {
  child c = start(ns, deadline_ms, std::move(fn));
  return c.wait();
}

result lab::exec(const std::string &ns, const std::vector<std::string> &argv, int deadline_ms) {
  return start_exec(ns, argv, deadline_ms).wait();
}

child lab::start_exec(const std::string &ns, const std::vector<std::string> &argv, int deadline_ms) {
  return start(ns, deadline_ms, [argv](int out_fd) -> int {
    // The copies made by dup2() are not close-on-exec, so the program keeps them as its standard
    // output and error.
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp() fails; 127 is also the shell's status for a command not found. argv
    // must not be empty.
    return 127;
  });
}

const server &lab::spawn(const std::string &name, const std::string &ns, const std::vector<std::string> &argv,
                         const std::string &ready_text, int deadline_ms) {
  // Stopped servers stay in the list, so their names and logs are not reused within a lab.
  for (const auto &s : servers_)
    if (s.name == name) throw error("natlab: server " + name + " exists");
  server s;
  s.name = name;
  s.ns = ns;
  s.log_path = path(name + ".log");
  auto proc = std::make_unique<tolvan::testbed::ServerProcess>();
  if (!proc->start({.argv = argv, .out_path = s.log_path, .err_path = s.log_path, .netns = ns, .own_group = true}))
    throw error("natlab: cannot start server " + name + ": " + proc->error());
  s.pid = proc->pid();
  // Recorded before the wait for readiness, so that teardown also ends a server that never becomes
  // ready. With an empty ready_text there is no wait, and callers such as start_stund() poll the
  // ports instead.
  servers_.push_back(s);
  tolvan::testbed::ServerProcess &p = *(procs_[name] = std::move(proc));
  // A Python server on a loaded machine (sanitizer trees, parallel labs) can
  // take many seconds to start; one that never gets ready still fails.
  if (!ready_text.empty() && !p.wait_ready(ready_text, std::max(deadline_ms, 30000))) {
    if (!p.running()) {
      // The process has already ended; clearing the pid makes stop() and teardown() pass over it.
      servers_.back().pid = -1;
      throw error("natlab: server " + name + " exited (" + std::to_string(p.status()) +
                  ") before it was ready: " + slurp(s.log_path));
    }
    throw error("natlab: server " + name + " not ready within " + std::to_string(deadline_ms) +
                " ms: " + slurp(s.log_path));
  }
  return servers_.back();
}

void lab::wait_udp_bound(const std::string &ns, const std::vector<std::string> &endpoints, int deadline_ms) {
  long long deadline = mono_ms() + deadline_ms;
  for (;;) {
    std::string out;
    sh("ip netns exec " + ns + " ss -Hlun", &out);
    bool all = true;
    // ss pads its columns, so the space after the endpoint ends the port: ":3478 " does not match
    // port 34780. At least one look is taken, even with a deadline of 0.
    for (const auto &e : endpoints) all = all && out.find(e + " ") != std::string::npos;
    if (all) return;
    if (mono_ms() > deadline) throw error("natlab: UDP ports not bound in " + ns + ": " + out);
    usleep(20000);
  }
}

void lab::stop(const std::string &server_name) {
  for (auto &s : servers_) {
    // An unknown or already stopped name is ignored. The entry remains, so get_server() and
    // diagnostics() still reach its log.
    if (s.name != server_name || s.pid <= 0) continue;
    tolvan::testbed::ServerProcess &p = *procs_.at(s.name);
    if (p.stop(2000) < 0) p.kill_now();
    s.pid = -1;
  }
}

const server &lab::get_server(const std::string &name) const {
  for (const auto &s : servers_)
    if (s.name == name) return s;
  throw error("natlab: no server " + name);
}

std::string lab::diagnostics() const {
  std::string d = "==== NAT lab " + prefix_ + " diagnostics\n";
  for (const auto &[name, r] : routers_) {
    std::string out;
    // Uses sh() and not must(), so a missing tool puts its error text into the report and the
    // other sections still appear.
    sh("ip netns exec " + r.ns + " conntrack -L", &out);
    d += "---- router " + name + " (" + profile_name(r.prof) + "): conntrack -L\n" + out;
    sh("ip netns exec " + r.ns + " nft list ruleset", &out);
    d += "---- router " + name + ": nft list ruleset\n" + out;
  }
  for (const auto &s : servers_) {
    d += "---- server " + s.name + " log\n" + slurp(s.log_path);
    std::string requests = slurp(path(s.name + ".requests"));
    if (!requests.empty()) d += "---- server " + s.name + " requests\n" + requests;
  }
  return d;
}

void lab::start_stund() {
  spawn("stund", pub_ns_, {"stund", "-h", pub_ip(10), "-a", pub_ip(11)}, "", 5000);
  // stund is started without a ready text, so bound sockets are the sign that it is up. All four
  // pairs of two addresses and two ports are awaited, since answers from a changed address or port
  // depend on them.
  wait_udp_bound(pub_ns_, {pub_ip(10) + ":3478", pub_ip(10) + ":3479", pub_ip(11) + ":3478", pub_ip(11) + ":3479"},
                 5000);
}

void lab::start_coturn() {
  // An empty configuration file and a private database: Debian's
  // /etc/turnserver.conf turns RFC 5780 (CHANGE-REQUEST) off. UDP only, so
  // the TCP addresses stay free for the probe servers.
  write_file(path("turnserver.conf"), "");
  spawn("coturn", pub_ns_,
        {"turnserver", "-c", path("turnserver.conf"), "--stun-only", "--listening-ip=" + pub_ip(10),
         "--listening-ip=" + pub_ip(11), "--listening-port=3478", "--alt-listening-port=3479", "--no-cli",
         "--no-tls", "--no-dtls", "--no-tcp", "--log-file=stdout", "--pidfile=" + path("turn.pid"), "--db=" + path("turndb"),
         "--relay-threads=1"},
        "", 10000);
  wait_udp_bound(pub_ns_, {pub_ip(10) + ":3478", pub_ip(10) + ":3479", pub_ip(11) + ":3478", pub_ip(11) + ":3479"},
                 10000);
}

void lab::start_stun_server(const std::vector<std::string> &scripts, const std::string &name) {
  std::vector<std::string> argv = {NATLAB_STUN_SERVER, "--primary", pub_ip(10) + ":3478", "--alternate",
                                   pub_ip(11) + ":3479", "--log", path(name + ".requests")};
  for (const auto &s : scripts) {
    argv.push_back("--script");
    argv.push_back(s);
  }
  spawn(name, pub_ns_, argv, "stun_server ready", 5000);
}

void lab::start_miniupnpd(const std::string &router_name, const miniupnpd_options &o) {
  const router &r = get_router(router_name);
  // Loaded before the daemon starts, since its configuration refers to tables and chains by name.
  apply_ruleset(router_name, slurp(profiles_dir() + "/miniupnpd.nft"));
  // ext_ip: miniupnpd refuses a reserved external address (the lab's public
  // prefix is one); its rules match the interface and port only, so
  // mappings still forward what is sent to the router's WAN address. The
  // pid file lets labs run side by side.
  write_file(path("miniupnpd.conf"),
             std::string("ext_ifname=wan\nlistening_ip=lan\nhttp_port=5000\nenable_natpmp=yes\nenable_upnp=yes\n"
                         "secure_mode=yes\next_ip=198.20.0.101\nupnp_table_name=filter\nupnp_nat_table_name=filter\n"
                         "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                         "upnp_nat_postrouting_chain=postrouting_miniupnpd\n") +
                 "force_igd_desc_v1=" + (o.igd_v1 ? "yes" : "no") + "\n" +
                 "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"
                 "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n");
  spawn("miniupnpd", r.ns, {"miniupnpd", "-f", path("miniupnpd.conf"), "-P", path("miniupnpd.pid"), "-d"}, "",
        5000);
  long long deadline = mono_ms() + 5000;
  std::string out;
  while (mono_ms() < deadline) {
    sh("ip netns exec " + r.ns + " ss -Hlun", &out);
    // 5351 is the NAT-PMP port. Waiting for it means a test's first mapping request finds a
    // listener.
    if (out.find(":5351 ") != std::string::npos) return;
    usleep(20000);
  }
  throw error("natlab: miniupnpd did not bind NAT-PMP in " + r.ns + ": " + out + slurp(path("miniupnpd.log")));
}

void lab::start_gwfake(const std::string &router_name, const std::string &gw_case) {
  const router &r = get_router(router_name);
  // The case is part of the server name, so different cases can run in one lab while starting the
  // same case twice throws.
  spawn("gwfake_" + gw_case, r.ns,
        {"python3", profiles_dir() + "/../gwfake.py", "--case", gw_case, "--log", path("gwfake_" + gw_case + ".log")},
        "gwfake ready", 10000);
}

referee_answer referee(lab &l, const host &h, const std::string &server_ip, int deadline_ms) {
  referee_answer a;
  result r = l.exec(h.ns, {"stun", server_ip}, deadline_ms);
  // A timeout becomes -1, apart from any exit code. Otherwise this is the client's own exit code,
  // the number to compare with referee_expectation().
  a.status = r.timed_out ? -1 : r.status;
  a.out = r.out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // rfind() with position 0 tests the start of the line, and 9 is the length of "Primary: ". If
    // several lines match, the last one wins.
    if (line.rfind("Primary: ", 0) == 0) a.primary = line.substr(9);
  }
  return a;
}

referee_row referee_expectation(profile p) {
  switch (p) {
    case profile::open: return {"Open", 0x01, true};
    case profile::firewall: return {"Firewall", 0x0B, true};
    case profile::full_cone: return {"Independent Mapping, Independent Filter", 0x13, true};
    // This profile has no expected verdict here; restricted_cone_probe() checks it with packets
    // instead.
    case profile::restricted_cone: return {"", -1, false};
    case profile::port_restricted: return {"Independent Mapping, Port Dependent Filter", 0x17, true};
    case profile::symmetric_random:
    case profile::symmetric_seq2: return {"Dependent Mapping, random port", 0x18, true};
    case profile::udp_blocked: return {"Blocked or could not reach STUN server", 0x1C, true};
  }
  return {"", -1, false};
}

namespace {

// Port 0 lets the kernel choose. Returns -1 if the socket cannot be made or bound; otherwise the
// caller owns the descriptor.
int udp_socket(const std::string &ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True means the kernel accepted the whole datagram, not that it arrived.
bool send_to(int fd, const std::string &ip, int port, const std::string &payload) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sendto(fd, payload.data(), payload.size(), 0, (sockaddr *)&sa, sizeof sa) == (ssize_t)payload.size();
}

}  // namespace

std::string serve_random_file(lab &l, const std::string &ns, long bytes) {
  const std::string file = l.path("www/big.bin");
  sh("mkdir -p '" + l.path("www") + "' && head -c " + std::to_string(bytes) + " /dev/urandom > '" + file + "'");
  // Bound to loopback, so clients must run in the same namespace. `-u` turns off Python's
  // buffering, so the ready line reaches the log at once.
  l.spawn("http", ns, {"python3", "-u", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", l.path("www")},
          "Serving HTTP", 10000);
  return file;
}

// Returns an empty string if the router filters by address but not by port. The inside host
// contacts the primary address on 3478; then one packet comes from the other address and one from
// the primary on 40002. Just the second may arrive: a full cone would pass both, a port-restricted
// one neither.
std::string restricted_cone_probe(lab &l, const host &h, int deadline_ms) {
  pipe_pair sig;
  const std::string primary = l.pub_ip(10), other = l.pub_ip(11), wan = h.wan4;
  child inside = l.start(h.ns, deadline_ms, [&](int out) -> int {
    int fd = udp_socket("0.0.0.0", 0);
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    getsockname(fd, (sockaddr *)&self, &sl);
    send_to(fd, primary, 3478, "natlab probe");
    // Sent after the probe packet, so the mapping is under way when the sender learns the port.
    // The sender aims at this same number on the WAN address, so the check relies on the router
    // keeping the source port.
    sig.send(0, std::to_string(ntohs(self.sin_port)));
    std::string go;
    if (!sig.recv(0, &go, deadline_ms)) return 2;
    // The second starts after "go", which follows both packets. Datagrams that came earlier are
    // waiting in the socket's buffer and are still read.
    long long until = mono_ms() + 1000;
    while (mono_ms() < until) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[256];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
      if (n <= 0) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      say(out, std::string("from ") + ip + ":" + std::to_string(ntohs(from.sin_port)));
    }
    return 0;
  });
  result pub = l.run(l.pub_ns(), deadline_ms, [&](int out) -> int {
    std::string port;
    if (!sig.recv(1, &port, deadline_ms)) return 2;
    int a = udp_socket(other, 40001), b = udp_socket(primary, 40002);
    if (a < 0 || b < 0) {
      say(out, "cannot bind the probe senders");
      return 3;
    }
    // The port number travels through a pipe and can overtake the probe packet; 100 ms lets the
    // packet pass the router and open the mapping.
    usleep(100000);
    send_to(a, wan, atoi(port.c_str()), "from the other IP");
    send_to(b, wan, atoi(port.c_str()), "from the contacted IP");
    sig.send(1, "go");
    return 0;
  });
  result in = inside.wait();
  // The sender is judged first, because a receiver that never hears "go" fails merely as a
  // consequence.
  if (pub.status != 0) return "probe sender failed: " + pub.out;
  if (in.status != 0) return "probe receiver failed (" + std::to_string(in.status) + "): " + in.out;
  const bool got_other = in.out.find("from " + other + ":40001") != std::string::npos;
  const bool got_primary = in.out.find("from " + primary + ":40002") != std::string::npos;
  if (got_other || !got_primary) return "restricted cone probe saw: [" + in.out + "]";
  return "";
}

}  // namespace natlab
