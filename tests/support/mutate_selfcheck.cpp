// Fuzz target that checks the mutation loop of mutate_main.cpp: at exit it
// fails unless the loop ran both seeds of its corpus ("ABCDEFGH", "0123456789")
// and inputs made by each kind of mutation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Each input is matched against both seeds and sets sticky flags in one global record, which is
// judged when static objects are destroyed at exit, so the verdict covers the whole run and needs
// the process to end normally.
const std::string kLetters = "ABCDEFGH", kDigits = "0123456789";

struct Seen {
  bool letters = false, digits = false, bit_flip = false, longer = false, truncated = false, splice = false;

  ~Seen() {
    struct {
      const char *what;
      bool seen;
    } const checks[] = {{"the seed ABCDEFGH", letters}, {"the seed 0123456789", digits},
                        {"a one-bit change", bit_flip}, {"a longer input", longer},
                        {"a truncated seed", truncated}, {"a splice of both seeds", splice}};
    bool ok = true;
    for (const auto &c : checks) {
      if (!c.seen) {
        std::fprintf(stderr, "mutate self-check: never saw %s\n", c.what);
        ok = false;
      }
    }
    // _Exit sets the failing status from inside a static destructor, where calling exit again
    // would be undefined.
    if (!ok) std::_Exit(1);
  }
} g_seen;

int bit_difference(const std::string &a, const std::string &b) {
  // -1 keeps inputs of another length from ever equalling the one-bit result.
  if (a.size() != b.size()) return -1;
  int bits = 0;
  // The cast drops sign extension: 'A' with its top bit flipped would otherwise count 25 bits
  // where char is signed.
  for (size_t i = 0; i < a.size(); ++i) bits += __builtin_popcount(static_cast<unsigned char>(a[i] ^ b[i]));
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  g_seen.letters |= in == kLetters;
  g_seen.digits |= in == kDigits;
  g_seen.bit_flip |= bit_difference(in, kLetters) == 1 || bit_difference(in, kDigits) == 1;
  g_seen.longer |= in.size() > kDigits.size();
  // An empty input would match as a prefix of either seed, so it is excluded.
  g_seen.truncated |= !in.empty() && ((in.size() < kLetters.size() && kLetters.compare(0, in.size(), in) == 0) ||
                                      (in.size() < kDigits.size() && kDigits.compare(0, in.size(), in) == 0));
  // Four bytes, as in "AB89", keep head and tail from overlapping and size() - 2 from wrapping.
  g_seen.splice |= in.size() >= 4 && in.compare(0, 2, "AB") == 0 && in.compare(in.size() - 2, 2, "89") == 0;
  return 0;
}
