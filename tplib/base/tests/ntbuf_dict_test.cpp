// Byte buffer and dictionary: the edge cases as one table each, the bounds on
// ntbuf_write_length, the full dictionary and the hash values.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "dict.h"
#include "ntbuf.h"

namespace {

// ---- byte buffer ------------------------------------------------------------

constexpr int32_t k_mib = 1048576;

// The bytes written by the table's write operations.
const uint8_t *source_bytes() {
  // Built once on first use and then shared, so the pointer stays valid for the whole run. The
  // block is as large as the biggest buffer allowed, which covers the longest write in the table.
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> v(NTBUF_MAX_CAPACITY);
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, so a copy from a slightly
    // wrong offset shows up in the comparison.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 7 + 3);
    return v;
  }();
  return src.data();
}

// Iteration callback that returns the number passed as user data.
int iter_fn(uint8_t *, int32_t, void *user) { return (int)(intptr_t)user; }

// A test name made of a table row's description.
std::string row_name(const char *text) {
  // Test names may hold only letters, digits and underscores, so "peek of n <= 0 gives all"
  // becomes "peek_of_n____0_gives_all". Names must also be unique, so two rows may not differ in
  // punctuation alone.
  std::string s;
  for (const char *p = text; *p; ++p) s += isalnum((unsigned char)*p) ? *p : '_';
  return s;
}

// One row is a start state, one call and the full state expected after it. The length normally
// ends as len - consumed + appended, but a commit with a null source raises it while appended
// stays 0, since the call copies nothing.
struct ntbuf_case {
  const char *name;
  int32_t cap, roff, len;          // the buffer before the operation
  // A plain function pointer, so the lambdas in the table cannot capture anything and must fetch
  // what they need from the buffer itself.
  int (*op)(ntbuf_t *);            // the operation; its result is checked
  int want_ret;
  int32_t want_cap, want_roff, want_len;
  int32_t consumed;  // unread bytes taken from the front by the operation
  int32_t appended;  // bytes of source_bytes() appended behind the unread ones
};

// The free tail is cap - roff - len. In the first row it is 8192 - 100 - 8000 = 92, too little for
// 1000 bytes, so the block doubles to 16384 and the offset stays 100. A 0-byte block needing 5
// bytes goes 1, 2, 4, 8. With 64, 10 and 40 the tail is 14, so a commit of 14 passes and 15 fails.
// Growth past the maximum gives -3, and bad arguments give -1.
const ntbuf_case k_ntbuf_cases[] = {
    {"write grows by doubling, space before the offset not reused", 8192, 100, 8000,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), 1000); }, 0, 16384, 100, 9000, 0, 1000},
    {"write that fits is done in place", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), 34); }, 0, 64, 10, 54, 0, 34},
    {"write into a 0-byte block doubles from 1", 0, 0, 0,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), 5); }, 0, 8, 0, 5, 0, 5},
    {"write past 2 MiB refused, content kept", k_mib, 0, k_mib,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), k_mib + 1); }, -3, k_mib, 0, k_mib, 0, 0},
    {"write past 2 MiB from a full 2 MiB block refused", NTBUF_MAX_CAPACITY, 0, NTBUF_MAX_CAPACITY - 10,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), 11); }, -3, NTBUF_MAX_CAPACITY, 0,
     NTBUF_MAX_CAPACITY - 10, 0, 0},
    {"write that makes the block exactly 2 MiB succeeds", k_mib, 0, k_mib,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), k_mib); }, 0, NTBUF_MAX_CAPACITY, 0,
     NTBUF_MAX_CAPACITY, 0, k_mib},
    {"null-source commit within the free tail", 64, 10, 40,
     [](ntbuf_t *b) { return ntbuf_write_length(b, nullptr, 14); }, 0, 64, 10, 54, 0, 0},
    {"null-source commit beyond the free tail refused", 64, 10, 40,
     [](ntbuf_t *b) { return ntbuf_write_length(b, nullptr, 15); }, -1, 64, 10, 40, 0, 0},
    {"null-source commit of a huge length refused", 64, 0, 0,
     [](ntbuf_t *b) { return ntbuf_write_length(b, nullptr, 0x7fffffff); }, -1, 64, 0, 0, 0, 0},
    {"negative n on write refused", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_write_length(b, source_bytes(), -1); }, -1, 64, 10, 20, 0, 0},
    {"negative n on a null-source commit refused", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_write_length(b, nullptr, -5); }, -1, 64, 10, 20, 0, 0},
    {"drop 0 empties and resets the offset", 64, 10, 20, [](ntbuf_t *b) { return ntbuf_drop_length(b, 0); }, 0,
     64, 0, 0, 20, 0},
    {"drop more than the length empties", 64, 10, 20, [](ntbuf_t *b) { return ntbuf_drop_length(b, 21); }, 0,
     64, 0, 0, 20, 0},
    {"drop part moves the offset", 64, 10, 20, [](ntbuf_t *b) { return ntbuf_drop_length(b, 5); }, 0, 64, 15,
     15, 5, 0},
    {"drop from an empty buffer", 64, 0, 0, [](ntbuf_t *b) { return ntbuf_drop_length(b, 1); }, -1, 64, 0, 0, 0,
     0},
    {"peek on an empty buffer gives 0", 64, 0, 0,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       return ntbuf_peek_length(b, &p, 0);
     },
     0, 64, 0, 0, 0, 0},
    {"peek of n gives n", 64, 10, 20,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       int r = ntbuf_peek_length(b, &p, 7);
       // The return value alone cannot show where the pointer leads, so a wrong pointer is turned
       // into -100, a result that no row expects.
       return p == b->data + 10 ? r : -100;
     },
     7, 64, 10, 20, 0, 0},
    {"peek of more than the length gives the length", 64, 10, 20,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       return ntbuf_peek_length(b, &p, 50);
     },
     20, 64, 10, 20, 0, 0},
    {"peek of n <= 0 gives all", 64, 10, 20,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       return ntbuf_peek_length(b, &p, -3);
     },
     20, 64, 10, 20, 0, 0},
    {"free tail full at offset 10: bytes moved to the front, 10 free", 64, 10, 54,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       int32_t n = -1;
       int r = ntbuf_peek_free_length(b, &p, &n);
       // Offset 10 plus length 54 fills the 64 bytes. The call moves the unread bytes to the
       // front, so the free part starts at 54 and is 10 long. This peek therefore changes the
       // buffer, and pointers taken earlier no longer fit.
       return (p == b->data + 54 && n == 10) ? r : -100;
     },
     0, 64, 0, 54, 0, 0},
    {"free tail not empty: nothing moves", 64, 10, 20,
     [](ntbuf_t *b) {
       uint8_t *p = nullptr;
       int32_t n = -1;
       int r = ntbuf_peek_free_length(b, &p, &n);
       // The tail starts at 10 + 20 = 30 and has 34 bytes. As it is not empty, the 10 bytes in
       // front of the offset are left unused.
       return (p == b->data + 30 && n == 34) ? r : -100;
     },
     0, 64, 10, 20, 0, 0},
    {"iter whose callback returns 0 consumes nothing", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_iter(b, iter_fn, (void *)(intptr_t)0); }, 0, 64, 10, 20, 0, 0},
    {"iter whose callback returns -5 returns it", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_iter(b, iter_fn, (void *)(intptr_t)-5); }, -5, 64, 10, 20, 0, 0},
    {"iter whose callback returns 6 consumes 6", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_iter(b, iter_fn, (void *)(intptr_t)6); }, 6, 64, 16, 14, 6, 0},
    {"iter whose callback returns more than the length consumes all", 64, 10, 20,
     [](ntbuf_t *b) { return ntbuf_iter(b, iter_fn, (void *)(intptr_t)1000); }, 20, 64, 0, 0, 20, 0},
    {"iter on an empty buffer", 64, 0, 0, [](ntbuf_t *b) { return ntbuf_iter(b, iter_fn, (void *)(intptr_t)1); },
     -1, 64, 0, 0, 0, 0},
};

// The test framework finds this overload by argument type and prints the row's name instead of its
// raw bytes.
void PrintTo(const ntbuf_case &c, std::ostream *os) { *os << c.name; }

class NtbufEdge : public testing::TestWithParam<ntbuf_case> {};

TEST_P(NtbufEdge, Case) {
  const ntbuf_case &c = GetParam();
  // The table includes a capacity of 0, so ntbuf_new(0) must return a buffer and not null.
  ntbuf_t *b = ntbuf_new(c.cap);
  ASSERT_NE(b, nullptr);
  // Each byte holds its own index modulo 256, so bytes that were moved or lost can be recognized.
  // The offset and length are then set directly, which reaches any start state without relying on
  // the write and drop calls under test.
  for (int32_t i = 0; i < c.cap; ++i) b->data[i] = (uint8_t)i;
  b->roff = c.roff;
  b->len = c.len;
  // Copied before the operation, because that may move the bytes or replace the block.
  const std::vector<uint8_t> unread(b->data + c.roff, b->data + c.roff + c.len);

  EXPECT_EQ(c.op(b), c.want_ret);
  EXPECT_EQ(b->capacity, c.want_cap);
  EXPECT_EQ(b->roff, c.want_roff);
  EXPECT_EQ(b->len, c.want_len);
  // What was unread and not consumed is still there, in order, then the
  // appended bytes.
  const int32_t kept = c.len - c.consumed;
  // Stops the case before the comparison below could read past what the buffer holds.
  ASSERT_GE(b->len, kept < 0 ? 0 : kept);
  if (kept > 0) {
    EXPECT_EQ(0, memcmp(b->data + b->roff, unread.data() + c.consumed, (size_t)kept));
  }
  if (c.appended > 0) {
    // The new bytes must follow directly behind the kept ones, wherever the offset now is.
    EXPECT_EQ(0, memcmp(b->data + b->roff + kept, source_bytes(), (size_t)c.appended));
  }
  ntbuf_del(&b);
  // ntbuf_del takes the address of the pointer and sets the caller's pointer to null.
  EXPECT_EQ(b, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, NtbufEdge, testing::ValuesIn(k_ntbuf_cases),
                         [](const testing::TestParamInfo<ntbuf_case> &info) { return row_name(info.param.name); });

TEST(Ntbuf, NullArguments) {
  int32_t n = 0;
  uint8_t *p = nullptr;
  ntbuf_t *none = nullptr;
  // Both a pointer to a null buffer and a null address are accepted and do nothing.
  ntbuf_del(&none);
  ntbuf_del(nullptr);
  ntbuf_clear(nullptr);
  EXPECT_EQ(ntbuf_new(-1), nullptr);
  EXPECT_EQ(ntbuf_get_total_size(nullptr, &n), -1);
  EXPECT_EQ(ntbuf_write_length(nullptr, "x", 1), -1);
  // A null buffer reads as an empty one and gives 0 here, unlike the neighbouring calls, which
  // give -1.
  EXPECT_EQ(ntbuf_peek_length(nullptr, &p, 0), 0);
  EXPECT_EQ(ntbuf_drop_length(nullptr, 0), -1);
  EXPECT_EQ(ntbuf_peek_free_length(nullptr, &p, &n), -1);
  EXPECT_EQ(ntbuf_iter(nullptr, iter_fn, nullptr), -1);

  ntbuf_t *b = ntbuf_new(16);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ntbuf_get_total_size(b, nullptr), -1);
  // The buffer needs content first: on an empty one peek would give 0 and iter -1 in any case, so
  // the null arguments below would not be what is tested.
  ASSERT_EQ(ntbuf_write_length(b, "abc", 3), 0);
  EXPECT_EQ(ntbuf_peek_length(b, nullptr, 0), -1);
  EXPECT_EQ(ntbuf_iter(b, nullptr, nullptr), -1);
  // Both outputs of this call are optional, unlike the pointer that ntbuf_peek_length needs.
  EXPECT_EQ(ntbuf_peek_free_length(b, nullptr, nullptr), 0);
  ntbuf_del(&b);
}

TEST(Ntbuf, ReadInPlaceThenCommitIntoFreeTail) {
  ntbuf_t *b = ntbuf_new(8);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(ntbuf_write_length(b, "abcdef", 6), 0);
  ASSERT_EQ(ntbuf_drop_length(b, 2), 0);
  // After the drop the offset is 2 and the length 4, so "gh" takes the last two of the 8 bytes and
  // no growth is needed.
  ASSERT_EQ(ntbuf_write_length(b, "gh", 2), 0);  // tail now full, offset 2

  uint8_t *tail = nullptr;
  int32_t room = 0;
  ASSERT_EQ(ntbuf_peek_free_length(b, &tail, &room), 0);
  // The unread bytes were moved to the front, which turned the two dropped bytes into free space
  // at the end. The size is asserted because the memcpy below relies on it.
  ASSERT_EQ(room, 2);
  memcpy(tail, "ij", 2);
  // A null source means that the bytes are already in place, so only the length is raised. It must
  // follow the peek with no other write in between.
  ASSERT_EQ(ntbuf_write_length(b, nullptr, 2), 0);

  int32_t total = 0;
  ASSERT_EQ(ntbuf_get_total_size(b, &total), 0);
  EXPECT_EQ(total, 8);
  uint8_t *p = nullptr;
  ASSERT_EQ(ntbuf_peek_length(b, &p, 0), 8);
  EXPECT_EQ(std::string((const char *)p, 8), "cdefghij");

  ntbuf_clear(b);
  EXPECT_EQ(ntbuf_peek_length(b, &p, 0), 0);
  // Clearing drops the content but keeps the block for further use.
  EXPECT_EQ(b->capacity, 8);
  ntbuf_del(&b);
}

// ---- dictionary ---------------------------------------------------------------

std::string key_of(int i) { return "k" + std::to_string(i); }

// Stores a small number in the pointer itself. Such values are only compared, so they must not
// reach a function that frees or reads them.
void *val(intptr_t v) { return (void *)v; }

// The slot index of key, found by a full scan.
int slot_of(dict_t *d, const char *key) {
  for (uint32_t i = 0; i < d->capacity; ++i)
    if (d->slots[i].key && strcmp(d->slots[i].key, key) == 0) return (int)i;
  return -1;
}

// Each row gets a table of its own, so rows do not depend on each other or on their order.
struct dict_case {
  const char *name;
  void (*run)(dict_t *d);  // gets a new table of 32 slots and asserts
};

const dict_case k_dict_cases[] = {
    {"hash of a null key or of length 0 is 0",
     [](dict_t *) {
       EXPECT_EQ(dict_hash(nullptr, 5), 0u);
       EXPECT_EQ(dict_hash("abc", 0), 0u);
     }},
    {"a present key gives -3 and keeps its value; after a pop it goes in again",
     [](dict_t *d) {
       ASSERT_EQ(dict_push(d, "peer", val(1)), 0);
       // A refused push leaves the old value in place, so replacing a value takes a pop followed
       // by a push.
       EXPECT_EQ(dict_push(d, "peer", val(2)), -3);
       EXPECT_EQ(dict_pull(d, "peer", nullptr), val(1));
       EXPECT_EQ(dict_size(d), 1);
       EXPECT_EQ(dict_pop(d, "peer"), val(1));
       EXPECT_EQ(dict_size(d), 0);
       // The third argument is what a failed lookup returns. Passing a value that was never stored
       // tells a miss from a hit.
       EXPECT_EQ(dict_pull(d, "peer", val(9)), val(9));
       EXPECT_EQ(dict_push(d, "peer", val(3)), 0);
       EXPECT_EQ(dict_pull(d, "peer", nullptr), val(3));
     }},
    {"32 slots take 32 entries; the 33rd doubles the table to 64",
     [](dict_t *d) {
       for (int i = 0; i < 32; ++i) ASSERT_EQ(dict_push(d, key_of(i).c_str(), val(i + 1)), 0);
       // The table grows only when a push finds no free slot, not at some lower fill level.
       EXPECT_EQ(d->capacity, 32u);
       EXPECT_EQ(dict_size(d), 32);
       ASSERT_EQ(dict_push(d, key_of(32).c_str(), val(33)), 0);
       EXPECT_EQ(d->capacity, 64u);
       EXPECT_EQ(dict_size(d), 33);
       // Growth changes the slot that a hash leads to, so every earlier key is looked up again
       // after it.
       for (int i = 0; i <= 32; ++i) EXPECT_EQ(dict_pull(d, key_of(i).c_str(), nullptr), val(i + 1));
     }},
    {"the empty key goes in but is never found, and takes a slot each time",
     [](dict_t *d) {
       for (int i = 0; i < 3; ++i) ASSERT_EQ(dict_push(d, "", val(i + 1)), 0);
       EXPECT_EQ(dict_size(d), 3);
       EXPECT_EQ(dict_pull(d, "", val(9)), val(9));
       // Neither pull nor pop reaches these entries, so the scan below is the only way to see
       // them.
       EXPECT_EQ(dict_pop(d, ""), nullptr);
       int empties = 0;
       const char *k;
       void *v;
       // A scan starts at 0 and is continued with the returned position. A negative result ends
       // it.
       for (int pos = dict_scan(d, 0, &k, &v); pos >= 0; pos = dict_scan(d, pos, &k, &v))
         empties += (k && k[0] == '\0');
       EXPECT_EQ(empties, 3);
     }},
    {"scan yields the entries in slot order and ends with -1 and nulls",
     [](dict_t *d) {
       // Inserted in descending order, with growth to 64 slots on the way.
       std::set<std::string> want;
       // Forty keys exceed the 32 starting slots. Key "k" followed by i carries the value i + 1,
       // so no stored value is null and the loop below can work out each value from its key.
       for (int i = 39; i >= 0; --i) {
         ASSERT_EQ(dict_push(d, key_of(i).c_str(), val(i + 1)), 0);
         want.insert(key_of(i));
       }
       std::set<std::string> seen;
       int last_slot = -1;
       const char *k = nullptr;
       void *v = nullptr;
       int pos = 0;
       while ((pos = dict_scan(d, pos, &k, &v)) >= 0) {
         ASSERT_NE(k, nullptr);
         const int slot = slot_of(d, k);
         // The returned position is one past the slot just read, so passing it back continues with
         // the next slot.
         EXPECT_EQ(pos, slot + 1);
         EXPECT_GT(slot, last_slot);
         EXPECT_EQ(k, d->slots[slot].key);  // the table's own copy
         EXPECT_EQ(v, val(atoi(k + 1) + 1));
         last_slot = slot;
         seen.insert(k);
       }
       EXPECT_EQ(k, nullptr);
       EXPECT_EQ(v, nullptr);
       EXPECT_EQ(seen, want);
     }},
    {"a collision on the first slot takes slot (5i + 1 + hash) mod capacity when free",
     [](dict_t *d) {
       // Two keys that share their first slot in 32 slots.
       std::string a, b;
       // With 32 first slots, two of the first 33 keys must share one, so the search ends. The
       // break leaves only the inner loop; the outer one stops because b is then set.
       for (int i = 0; b.empty(); ++i) {
         for (int j = 0; j < i; ++j) {
           if ((dict_hash(key_of(i).c_str(), (int)key_of(i).size()) & 31) ==
               (dict_hash(key_of(j).c_str(), (int)key_of(j).size()) & 31)) {
             a = key_of(j);
             b = key_of(i);
             break;
           }
         }
       }
       const uint32_t ha = dict_hash(a.c_str(), (int)a.size()), hb = dict_hash(b.c_str(), (int)b.size());
       ASSERT_EQ(dict_push(d, a.c_str(), val(1)), 0);
       ASSERT_EQ(dict_push(d, b.c_str(), val(2)), 0);
       const uint32_t first = hb & 31;
       EXPECT_EQ(slot_of(d, a.c_str()), (int)(ha & 31));
       // Masking with 31 is the same as taking the remainder by 32, also when the sum wraps. For
       // example, a hash of 35 has first slot 3, and 5 * 3 + 1 + 35 = 51 leads to slot 19.
       EXPECT_EQ(slot_of(d, b.c_str()), (int)((5 * first + 1 + hb) & 31));
       // The slot keeps the full hash, not the masked slot number.
       EXPECT_EQ(d->slots[slot_of(d, b.c_str())].hash, hb);
       EXPECT_EQ(dict_pull(d, b.c_str(), nullptr), val(2));
     }},
    {"null arguments",
     [](dict_t *d) {
       // Both start as non-null so that the last checks can show that the scan of an empty table
       // really wrote nulls.
       const char *k = "x";
       void *v = val(1);
       EXPECT_EQ(dict_push(nullptr, "a", val(1)), -1);
       EXPECT_EQ(dict_push(d, nullptr, val(1)), -1);
       EXPECT_EQ(dict_pull(nullptr, "a", val(7)), val(7));
       EXPECT_EQ(dict_pull(d, nullptr, val(7)), val(7));
       EXPECT_EQ(dict_pop(nullptr, "a"), nullptr);
       EXPECT_EQ(dict_pop(d, nullptr), nullptr);
       EXPECT_EQ(dict_size(nullptr), 0);
       EXPECT_EQ(dict_scan(nullptr, 0, &k, &v), -1);
       EXPECT_EQ(dict_scan(d, 0, nullptr, &v), -1);
       EXPECT_EQ(dict_scan(d, 0, &k, &v), -1);
       EXPECT_EQ(k, nullptr);
       EXPECT_EQ(v, nullptr);
       dict_del(nullptr);
       dict_del2(nullptr, free);
     }},
};

void PrintTo(const dict_case &c, std::ostream *os) { *os << c.name; }

class DictEdge : public testing::TestWithParam<dict_case> {};

TEST_P(DictEdge, Case) {
  dict_t *d = dict_new();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->capacity, 32u);
  GetParam().run(d);
  dict_del(d);
  // dict_del releases what the table holds but not the dict_t itself, so the caller must free that
  // afterwards.
  free(d);
}

INSTANTIATE_TEST_SUITE_P(Table, DictEdge, testing::ValuesIn(k_dict_cases),
                         [](const testing::TestParamInfo<dict_case> &info) { return row_name(info.param.name); });

TEST(Dict, FullTableOf32768SlotsRefusesWithMinus2) {
  dict_t *d = dict_new();
  ASSERT_NE(d, nullptr);
  // Starting from 32 slots, ten doublings lead to 32768, and each of these slots is then in use.
  for (int i = 0; i < 32768; ++i) ASSERT_EQ(dict_push(d, key_of(i).c_str(), val(i + 1)), 0) << i;
  EXPECT_EQ(d->capacity, 32768u);
  EXPECT_EQ(dict_size(d), 32768);
  EXPECT_EQ(dict_push(d, "one more", val(1)), -2);
  // A present key gives -3 even in a full table, so the search for a duplicate takes precedence
  // over the report that there is no room.
  EXPECT_EQ(dict_push(d, key_of(12345).c_str(), val(1)), -3);
  EXPECT_EQ(d->capacity, 32768u);
  EXPECT_EQ(dict_size(d), 32768);
  EXPECT_EQ(dict_pull(d, key_of(32767).c_str(), nullptr), val(32768));
  // A freed slot takes a new key again.
  EXPECT_EQ(dict_pop(d, key_of(0).c_str()), val(1));
  // The same key was refused with -2 above, so success here comes from the slot that the pop
  // released.
  EXPECT_EQ(dict_push(d, "one more", val(2)), 0);
  EXPECT_EQ(dict_pull(d, "one more", nullptr), val(2));
  dict_del(d);
  free(d);
}

TEST(Dict, HashValues) {
  // Computed independently of this code.
  const struct {
    const char *text;
    uint32_t hash;
  } rows[] = {
      {"a", 0x489c9307u},           {"ab", 0x2ea23509u},          {"abc", 0xada9691cu},
      {"abcd", 0xc40eadafu},        {"hello world", 0x6742d4b2u}, {"__stun_srv_ip__", 0x0dcf93d6u},
  };
  // The length passed leaves out the terminating zero. These fixed values catch a change of the
  // hash that the other cases would miss, since those compute their expectations with dict_hash
  // itself.
  for (const auto &r : rows) EXPECT_EQ(dict_hash(r.text, (int)strlen(r.text)), r.hash) << r.text;
}

// A global because the free function receives only the value and has no other place to count.
int g_freed;
void count_free(void *v) {
  ++g_freed;
  free(v);
}

TEST(Dict, DelFreesKeysAndDel2TheValues) {
  dict_t *d = dict_new();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dict_push(d, "a", malloc(4)), 0);
  ASSERT_EQ(dict_push(d, "b", malloc(4)), 0);
  ASSERT_EQ(dict_push(d, "c", nullptr), 0);  // a null value is not handed to the free function
  g_freed = 0;
  dict_del2(d, count_free);
  // Three entries went in, but only the two with allocated values reach count_free.
  EXPECT_EQ(g_freed, 2);
  // The dict_t is still readable after the delete, because dict_del2 does not free it.
  EXPECT_EQ(d->capacity, 0u);
  EXPECT_EQ(d->slots, nullptr);
  // A deleted table holds nothing and takes nothing.
  EXPECT_EQ(dict_pull(d, "a", val(5)), val(5));
  // With no slots left, a push gives the same -2 as a full table and does not allocate a new one.
  EXPECT_EQ(dict_push(d, "a", val(1)), -2);
  EXPECT_EQ(dict_size(d), 0);
  free(d);
}

}  // namespace
