// natlab: a thin front on the NAT lab library for scripts (the demo, the
// benchmark). It builds the two homes of one matrix row and leaves them in
// place, or removes them again.
//
//   natlab up --prefix P --caller PROFILE --callee PROFILE
//       builds the lab and prints one KEY=VALUE line per fact (for eval):
//       pub_ns, and for each role (caller, callee) its namespace, address,
//       public address and router namespace (empty for an open host)
//   natlab down --prefix P
//       kills what runs in the lab and removes it
//   natlab profiles
//       lists the matrix profiles
//
// Exit status: 0 done, 1 the lab could not be built or removed, 2 usage.
#include <stdio.h>
#include <string.h>

#include <string>

#include "natlab.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: natlab up --prefix P --caller PROFILE --callee PROFILE\n"
          "       natlab down --prefix P\n"
          "       natlab profiles\n"
          "P: letters and digits, at most 12, beginning with a letter\n");
  return 2;
}

void print_role(const char *role, const natlab::host &h, const natlab::lab &l) {
  std::string rns = h.router.empty() ? "" : l.get_router(h.router).ns;
  printf("%s_ns=%s\n%s_ip=%s\n%s_wan=%s\n%s_router_ns=%s\n", role, h.ns.c_str(), role, h.ip4.c_str(), role,
         h.wan4.c_str(), role, rns.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::string prefix, caller, callee;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--prefix") prefix = argv[++i];
    else if (a == "--caller") caller = argv[++i];
    else if (a == "--callee") callee = argv[++i];
    else return usage();
  }
  if (cmd == "profiles") {
    for (const auto &p : natlab::matrix_profiles()) printf("%s\n", p.c_str());
    return 0;
  }
  if (!natlab::valid_prefix(prefix)) {
    fprintf(stderr, "natlab: bad or missing --prefix\n");
    return usage();
  }
  std::string why = natlab::skip_reason();
  if (!why.empty()) {
    fprintf(stderr, "natlab: %s\n", why.c_str());
    return 1;
  }
  if (cmd == "down") return natlab::remove_lab(prefix) ? 0 : 1;
  if (cmd != "up") return usage();
  if (!natlab::is_matrix_profile(caller) || !natlab::is_matrix_profile(callee)) {
    fprintf(stderr, "natlab: --caller and --callee take one of:");
    for (const auto &p : natlab::matrix_profiles()) fprintf(stderr, " %s", p.c_str());
    fprintf(stderr, "\n");
    return 2;
  }
  try {
    natlab::options o;
    o.prefix = prefix;
    o.keep = true;
    natlab::lab l(o);
    try {
      natlab::matrix_pair mp = l.add_matrix_pair(caller, callee);
      printf("prefix=%s\npub_ns=%s\n", prefix.c_str(), l.pub_ns().c_str());
      print_role("caller", mp.caller, l);
      print_role("callee", mp.callee, l);
    } catch (...) {
      natlab::remove_lab(prefix);
      throw;
    }
  } catch (const std::exception &e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
