#pragma once
// NAT lab: network namespaces on one machine, joined by veth links, with NAT
// made by nftables in router namespaces. NAT-traversal and tunnel tests run
// their peers and real servers inside it; traffic never leaves the lab's own
// namespaces.
//
// Topology (one lab; every name begins with the lab's prefix "tl<pid>x<n>"):
//
//   pub (namespace "<prefix>pub"): bridge br0 with the server addresses
//       <pub>.10 and <pub>.11 (more on request, add_pub_addr); the default
//       public prefix is 203.0.113 (/24). The STUN servers below use UDP
//       only, so TCP <pub>.10:3478 and <pub>.11:3479 stay free (NAT port
//       probe servers).
//   router X ("<prefix>r<X>"): "wan" <pub>.<101+k> on pub's bridge, "lan"
//       bridge 192.168.1.1/24, IPv4 forwarding, an nftables table named
//       after the prefix with the NAT profile's rules, and an input chain
//       that drops new inbound flows on "wan" (a home router's firewall).
//   host X ("<prefix>h<X>") behind a router: eth0 192.168.1.<n>/24 (the
//       first host is .2) with a default route via .1. Every home uses the
//       same private subnet, as real homes do.
//   open host X: eth0 <pub>.<50+k> directly on pub's bridge.
//   IPv6 on request (add_host(..., ipv6 = true)): 2001:db8:<home>::<n>/64
//       with a default route, routed without NAT; pub holds 2001:db8:ff::10.
//
// Veth pairs are made inside their namespaces ("ip -n A link add wan type veth
// peer name pX netns B"), so interface names and nft tables live inside the
// lab's own namespaces and labs never clash; they run side by side.
//
// Processes: the library keeps per-process state (one worker loop, g_ctx,
// the settings store), so every peer is its own process. start()/run() fork
// a child that enters a namespace (setns) and runs a function there; the
// parent never starts the runtime base. spawn() starts a server program in a
// namespace and waits for its ready line. Every child and server is killed
// at its deadline and at teardown.
//
// Teardown kills every process in the lab's namespaces and deletes them.
// Construction first removes namespaces of the prefix form whose owner pid no
// longer exists (left by a crashed run).
//
// Setup failures throw natlab::error with the failing command and its output;
// a test treats them as failures, never as skips. Root is required
// (natlab::skip_reason() tells a test why it cannot run).
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed_support.h"

namespace natlab {

struct error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// NAT behaviour of a router (or of an open host for open / firewall).
enum class profile {
  port_restricted,  // masquerade: mapping keeps the port, filter by IP and port
  full_cone,        // plus DNAT of every inbound UDP port to the first host
  restricted_cone,  // plus DNAT of UDP from contacted IPs (120 s) to the first host
  symmetric_random, // masquerade fully-random
  symmetric_seq2,   // UDP to ports 50000, 50002, ... per new destination
  udp_blocked,      // port-restricted, UDP to the server addresses dropped
  open,             // open host on pub
  firewall,         // open host whose input drops new inbound flows
};

// "port-restricted", "full-cone", ... (also the profile file's name).
const char *profile_name(profile p);
// True for the profiles that need a router.
bool profile_has_router(profile p);

struct options {
  std::string pub_prefix = "203.0.113";  // the public /24
  bool router_input_drop = true;         // routers drop new inbound flows to "wan"
  // Name prefix of the lab's namespaces and folder. Empty: "tl<pid>x<n>",
  // swept by a later lab once this process is gone. A prefix of its own
  // (letters and digits, at most 12) is never swept; remove_lab removes it.
  std::string prefix;
  bool keep = false;  // leave the lab in place at destruction (natlab up)
};

struct host {
  std::string name;
  std::string ns;
  std::string ip4;     // its own address
  std::string ip6;     // empty without IPv6
  std::string router;  // router name, empty for open hosts
  std::string wan4;    // router's WAN address (open hosts: ip4)
};

struct router {
  std::string name;
  std::string ns;
  std::string wan4;
  int home = 0;  // number of the home (IPv6 prefix 2001:db8:<home>::/64)
  int hosts = 0;
  profile prof = profile::port_restricted;
};

// What a child or a server left behind.
struct result {
  int status = -1;         // exit status, or 128 + signal
  bool timed_out = false;  // killed at its deadline
  std::string out;         // what it wrote to its result pipe (children) or its log (servers)
};

// How start_miniupnpd configures miniupnpd.
struct miniupnpd_options {
  bool igd_v1 = false;  // force_igd_desc_v1 (else an IGDv2 description)
};

class lab;
class script;  // setup commands of one step (natlab.cpp)

// A forked child running a function inside a namespace.
class child {
 public:
  child() = default;
  child(child &&o) noexcept { *this = std::move(o); }
  child &operator=(child &&o) noexcept;
  ~child();
  // Reads the result pipe until it closes or the deadline passes (then the
  // child is killed), reaps the child and returns what it said.
  result wait();
  pid_t pid() const { return pid_; }

 private:
  friend class lab;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  long long deadline_ms_ = 0;
};

// A spawned server program.
struct server {
  std::string name;
  std::string ns;
  pid_t pid = -1;
  std::string log_path;  // its standard output and error
};

// Two pipes that stand in for signalling between two children: side 0 writes
// to side 1 and the other way round. Create it before starting the children.
class pipe_pair {
 public:
  pipe_pair();
  ~pipe_pair();
  // A line (no newline inside) to the other side; false on failure.
  bool send(int side, const std::string &line);
  // The next line from the other side, or false at the deadline or EOF.
  bool recv(int side, std::string *line, int timeout_ms);

 private:
  int fds_[2][2];  // fds_[k]: pipe written by side k
};

// Writes a line to a child's result pipe.
void say(int out_fd, const std::string &line);

// A raw packet socket on every interface of the calling thread's namespace
// with a 64 MiB receive buffer, for children that watch or write frames; -1
// when it cannot be opened.
int packet_socket();

// ---- The NAT matrix. A matrix profile is one real NAT's UDP and TCP
// behaviour together, in profiles/<name>.nft (every router also drops new
// inbound flows to itself, which makes port-preserving TCP "cone-drop"):
//   full-cone, restricted, port-restricted  the UDP cone of that name, TCP
//                                           by port-preserving masquerade
//   symmetric   masquerade fully-random (UDP and TCP)
//   sequential  UDP and TCP each from 50000, 50002, ... (symmetric +2)
//   no-nat      an open host on pub
//   same-lan    both hosts in one home behind a port-restricted router
const std::vector<std::string> &matrix_profiles();
bool is_matrix_profile(const std::string &name);
struct matrix_pair {
  host caller;  // host "A"
  host callee;  // host "B"
};
// Removes a lab left in place (options::keep) by its prefix: kills what runs
// in its namespaces and deletes them and its folder. False when the prefix is
// not a valid one.
bool remove_lab(const std::string &prefix);
// True for a prefix options::prefix accepts.
bool valid_prefix(const std::string &prefix);

// Empty when the lab can run here; else why not (not root).
std::string skip_reason();

// Folder of the profile files (testbed/natlab/profiles).
std::string profiles_dir();

class lab {
 public:
  explicit lab(const options &o = {});
  ~lab();
  lab(const lab &) = delete;
  lab &operator=(const lab &) = delete;

  const std::string &prefix() const { return prefix_; }
  const std::string &pub_ns() const { return pub_ns_; }
  // "<pub>.<last>".
  std::string pub_ip(int last) const;
  // Another address on pub's bridge ("<pub>.<last>"); returns it.
  std::string add_pub_addr(int last);
  // A router with a NAT profile (one that profile_has_router).
  const router &add_router(const std::string &name, profile p);
  // A host behind a router, or an open / firewall host on pub when router is
  // empty (p tells which). ipv6 gives it an IPv6 address and route.
  host add_host(const std::string &name, const std::string &router_name, bool ipv6 = false,
                profile open_kind = profile::open);
  // One host behind a router of its own, or an open host: the usual matrix
  // row. Router and host are both named `name`.
  host add_profile_host(const std::string &name, profile p);
  // Several such rows made in one step (much faster than one by one).
  std::vector<host> add_profile_hosts(const std::vector<std::pair<std::string, profile>> &rows);
  // Loads an extra nftables ruleset into a router (TCP profiles, gateway
  // chains); "@WAN@", "@LAN_HOST@" and "@TABLE@" are replaced.
  void apply_ruleset(const std::string &router_name, const std::string &nft_text);
  // Removes the routers' input drop again (documents why it exists).
  void remove_input_drop(const std::string &router_name);
  const router &get_router(const std::string &name) const;
  // The caller's and the callee's homes of one matrix row, made in one step:
  // each host ("A", "B") behind a router of the same name with the matrix
  // profile, or open on pub for "no-nat". "same-lan" on either side puts both
  // hosts behind one port-restricted router "home" (A .2, B .3). Throws on
  // an unknown profile name.
  matrix_pair add_matrix_pair(const std::string &caller, const std::string &callee);

  // Runs fn(out_fd) in a child inside ns; its return value is the exit
  // status. The deadline counts from now.
  child start(const std::string &ns, int deadline_ms, std::function<int(int out_fd)> fn);
  result run(const std::string &ns, int deadline_ms, std::function<int(int out_fd)> fn);
  // Runs a program in ns to its end (at most deadline_ms); out is its
  // standard output and error.
  child start_exec(const std::string &ns, const std::vector<std::string> &argv, int deadline_ms);
  result exec(const std::string &ns, const std::vector<std::string> &argv, int deadline_ms);
  // Starts a server in ns and waits until ready_text appears in its output
  // (empty: no wait). Throws when it exits or the deadline passes first.
  const server &spawn(const std::string &name, const std::string &ns, const std::vector<std::string> &argv,
                      const std::string &ready_text, int deadline_ms);
  // Waits until every "ip:port" is bound for UDP in ns.
  void wait_udp_bound(const std::string &ns, const std::vector<std::string> &endpoints, int deadline_ms);
  // Stops a server (SIGTERM, then SIGKILL after 2 s).
  void stop(const std::string &server_name);
  const server &get_server(const std::string &name) const;
  // A file path inside the lab's private folder (removed at teardown).
  std::string path(const std::string &file) const;

  // conntrack -L and nft list ruleset of every router, and the servers' logs.
  std::string diagnostics() const;

  // The real servers of the lab, on <pub>.10 (port 3478) and <pub>.11 (3479).
  void start_stund();
  void start_coturn();
  void start_stun_server(const std::vector<std::string> &scripts = {}, const std::string &name = "stun_server");

  // Gateways on a router's LAN side (192.168.1.1). start_miniupnpd runs
  // Debian's miniupnpd (nftables back end) as server "miniupnpd", with its
  // chains (profiles/miniupnpd.nft) beside the router's NAT table, NAT-PMP
  // and UPnP on "lan", mappings allowed for 1024-65535 from 192.168.1.0/24;
  // it returns once NAT-PMP is bound. start_gwfake runs gwfake.py as server
  // "gwfake_<case>" in place of it, answering as the case says; its log of
  // what it received is path("gwfake_<case>.log").
  void start_miniupnpd(const std::string &router_name, const miniupnpd_options &o = {});
  void start_gwfake(const std::string &router_name, const std::string &gw_case);

 private:
  void sweep_stale();
  void make_ns(script &sc, const std::string &ns);
  const router &router_into(script &sc, const std::string &name, profile p, const std::string &file = "");
  host host_into(script &sc, const std::string &name, const std::string &router_name, bool ipv6, profile open_kind);
  void add_rules(script &sc, const router &r, const std::string &nft_text, const std::string &before = "");
  void teardown();

  options opt_;
  std::string prefix_;
  std::string pub_ns_;
  std::string dir_;
  std::vector<std::string> namespaces_;
  std::map<std::string, router> routers_;
  std::vector<host> hosts_;
  std::vector<server> servers_;
  std::map<std::string, std::unique_ptr<tolvan::testbed::ServerProcess>> procs_;  // by server name
  int next_wan_ = 101;
  int next_open_ = 50;
  int next_link_ = 0;
};

// ---- Referee: Debian's stun client, and a direct probe where it is not
// reliable.

// What `stun <server>` said in a host: its "Primary:" line (without the
// prefix) and its exit status.
struct referee_answer {
  std::string primary;
  int status = -1;
  std::string out;
};
referee_answer referee(lab &l, const host &h, const std::string &server_ip, int deadline_ms = 20000);
// The referee's expected "Primary:" beginning and exit status for a profile,
// and whether the client is reliable there (not for the restricted cone: it
// opens that filter itself by probing the alternate IP early).
struct referee_row {
  const char *primary;
  int status;
  bool reliable;
};
referee_row referee_expectation(profile p);
// The restricted-cone check: the host sends to <pub>.10:3478 only; then a
// datagram from <pub>.11 must not arrive and one from <pub>.10 on another
// port must. Empty when both hold, else what went wrong.
std::string restricted_cone_probe(lab &l, const host &h, int deadline_ms = 10000);

// Writes `bytes` random bytes to www/big.bin in the lab's folder and serves
// www over HTTP on 127.0.0.1:8080 in namespace ns (child "http"). Returns
// the file's path.
std::string serve_random_file(lab &l, const std::string &ns, long bytes);

// Runs a shell command; its exit status and combined output.
int sh(const std::string &cmd, std::string *out = nullptr);

}  // namespace natlab
