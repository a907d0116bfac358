// Containers: dict_t beside std::unordered_map, ntbuf_t beside std::vector.
//
// The dictionary is measured at two loads of a 4,096-slot table: about 50 %
// (2,049 entries, the first count that reaches 4,096 slots) and near-full
// (4,000 entries). A miss probes every slot of the table once its hash is
// spent, so its figure grows with the capacity, not with the load.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "dict.h"
#include "ntbuf.h"

namespace {

constexpr int k_slots = 4096;
constexpr int k_batch = 64;  // keys pushed, then popped again, per timed round

std::vector<std::string> make_keys(const char *prefix, int n) {
  std::vector<std::string> keys;
  keys.reserve((size_t)n);
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

void bench_dict_at(const char *load_name, int entries) {
  const auto present = make_keys("peer-", entries);
  const auto extra = make_keys("extra-", k_batch);
  const auto absent = make_keys("absent-", 1000);

  dict_t *d = dict_new();
  std::unordered_map<std::string, void *> m;
  for (int i = 0; i < entries; ++i) {
    dict_push(d, present[(size_t)i].c_str(), (void *)(intptr_t)(i + 1));
    m.emplace(present[(size_t)i], (void *)(intptr_t)(i + 1));
  }
  char what[64];

  // Push: k_batch new keys at this load, popped again untimed after each
  // round (a popped slot is simply free again, so every round sees the same
  // table).
  const int rounds = 400;
  double ours = 0, ref = 0;
  for (int r = 0; r < rounds; ++r) {
    ours += bench::time_ns([&] {
      for (const auto &k : extra) dict_push(d, k.c_str(), (void *)1);
    });
    for (const auto &k : extra) bench::keep(dict_pop(d, k.c_str()));
    ref += bench::time_ns([&] {
      for (const auto &k : extra) m.emplace(k, (void *)1);
    });
    for (const auto &k : extra) bench::keep(m.erase(k));
  }
  snprintf(what, sizeof what, "dict push, %s (%d/%u)", load_name, entries, d->capacity);
  bench::report(what, "unordered_map", ours, ref, (long)rounds * k_batch);

  // Hit.
  const int hits = 400000;
  ours = bench::time_ns([&] {
    for (int i = 0; i < hits; ++i) bench::keep(dict_pull(d, present[(size_t)(i % entries)].c_str(), nullptr));
  });
  ref = bench::time_ns([&] {
    for (int i = 0; i < hits; ++i) bench::keep(m.find(present[(size_t)(i % entries)]));
  });
  snprintf(what, sizeof what, "dict hit, %s", load_name);
  bench::report(what, "unordered_map", ours, ref, hits);

  // Miss.
  const int misses = 4000;
  ours = bench::time_ns([&] {
    for (int i = 0; i < misses; ++i) bench::keep(dict_pull(d, absent[(size_t)(i % 1000)].c_str(), nullptr));
  });
  ref = bench::time_ns([&] {
    for (int i = 0; i < misses; ++i) bench::keep(m.find(absent[(size_t)(i % 1000)]));
  });
  snprintf(what, sizeof what, "dict miss, %s", load_name);
  bench::report(what, "unordered_map", ours, ref, misses);

  dict_del(d);
  free(d);
}

constexpr int32_t k_fill = 1048576;  // bytes held at the top of a round
constexpr int32_t k_chunk = 1460;    // one TCP segment

void bench_ntbuf() {
  std::vector<uint8_t> src((size_t)k_chunk, 0x5a);
  const int rounds = 20;
  const long appends_per_round = k_fill / k_chunk;

  // Append: an 8 KiB buffer filled to 1 MiB segment by segment, growing by
  // doubling; the vector grows by its own policy.
  double ours = bench::time_ns([&] {
    for (int r = 0; r < rounds; ++r) {
      ntbuf_t *b = ntbuf_new(8192);
      for (long i = 0; i < appends_per_round; ++i) ntbuf_write_length(b, src.data(), k_chunk);
      bench::keep(b->len);
      ntbuf_del(&b);
    }
  });
  double ref = bench::time_ns([&] {
    for (int r = 0; r < rounds; ++r) {
      std::vector<uint8_t> v;
      v.reserve(8192);
      for (long i = 0; i < appends_per_round; ++i) v.insert(v.end(), src.begin(), src.end());
      bench::keep(v.size());
    }
  });
  bench::report("ntbuf append 1460 B to 1 MiB", "vector insert at end", ours, ref, rounds * appends_per_round);

  // Drop: 1 MiB consumed from the front segment by segment. The buffer moves
  // its read offset; the vector erases its front.
  ntbuf_t *b = ntbuf_new(k_fill);
  std::vector<uint8_t> fill((size_t)k_fill, 0x33);
  ours = 0;
  for (int r = 0; r < rounds; ++r) {
    ntbuf_write_length(b, fill.data(), k_fill);
    ours += bench::time_ns([&] {
      while (ntbuf_drop_length(b, k_chunk) == 0) {
      }
    });
  }
  ntbuf_del(&b);
  ref = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<uint8_t> v(fill);
    ref += bench::time_ns([&] {
      while (!v.empty()) v.erase(v.begin(), v.begin() + std::min<size_t>(k_chunk, v.size()));
    });
  }
  bench::report("ntbuf drop 1460 B from 1 MiB", "vector erase at front", ours, ref,
                rounds * (appends_per_round + 1));
}

}  // namespace

void bench_containers() {
  std::printf("-- containers\n");
  bench_dict_at("50% load", k_slots / 2 + 1);
  bench_dict_at("near-full", k_slots - 96);
  bench_ntbuf();
  std::printf("\n");
}
