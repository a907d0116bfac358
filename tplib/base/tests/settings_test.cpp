// Settings store: kinds, ownership, failure codes and the store's life cycle.
// Run under ASan/LSan, these tests also show that every owned copy is freed
// exactly once (failed writes and uninit included) and that a borrowed pointer
// is never freed.
#include "tp_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dict.h"
#include "tp_errors.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, tp_settings_init()); }
  void TearDown() override { tp_settings_uninit(); }
};

TEST_F(SettingsTest, InitTwiceKeepsTheStoreAndItsValues) {
  dict_t *first = g_psets;
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0, tp_settings_set("__local_name__", "peer-1"));
  EXPECT_EQ(0, tp_settings_init());
  EXPECT_EQ(first, g_psets);
  EXPECT_STREQ("peer-1", tp_settings_get("__local_name__", nullptr));
}

TEST_F(SettingsTest, TextIsCopiedAndReadInPlace) {
  char host[] = "sip.example.net";
  ASSERT_EQ(0, tp_settings_set("_qvs_key_host_SIP", host));
  host[0] = 'X';  // the store holds its own copy

  const char *a = tp_settings_get("_qvs_key_host_SIP", "dflt");
  const char *b = tp_settings_get("_qvs_key_host_SIP", "dflt");
  EXPECT_STREQ("sip.example.net", a);
  EXPECT_EQ(a, b) << "get returns the stored text itself, not a fresh copy";
  EXPECT_NE(static_cast<const char *>(host), a);
  EXPECT_EQ(1, dict_size(g_psets));
}

TEST_F(SettingsTest, PresentKeyKeepsItsOldValue) {
  ASSERT_EQ(0, tp_settings_set("k", "old"));
  EXPECT_EQ(-3, tp_settings_set("k", "new"));
  EXPECT_STREQ("old", tp_settings_get("k", nullptr));
  EXPECT_EQ(-3, tp_settings_set_int32("k", 7));
  static int other;
  EXPECT_EQ(-3, tp_settings_set_ptr("k", &other));
  EXPECT_STREQ("old", tp_settings_get("k", nullptr));
  EXPECT_EQ(1, dict_size(g_psets));
}

TEST_F(SettingsTest, ReplaceByPopFreeAndWrite) {
  ASSERT_EQ(0, tp_settings_set("__local_name__", "first"));
  char *old = static_cast<char *>(tp_settings_pop("__local_name__"));
  ASSERT_NE(nullptr, old);
  EXPECT_STREQ("first", old);
  free(old);  // the popped copy is the caller's now
  ASSERT_EQ(0, tp_settings_set("__local_name__", "second"));
  EXPECT_STREQ("second", tp_settings_get("__local_name__", nullptr));
}

TEST_F(SettingsTest, InvalidWritesStoreNothing) {
  struct Case {
    const char *what;
    int (*write)();
    int want;
  };
  static const Case cases[] = {
      {"empty text", [] { return tp_settings_set("k", ""); }, TP_ERR_NOMEM},
      {"null text", [] { return tp_settings_set("k", nullptr); }, TP_ERR_NOMEM},
      {"null key, text", [] { return tp_settings_set(nullptr, "v"); }, -1},
      {"null key, int32", [] { return tp_settings_set_int32(nullptr, 1); }, -1},
      {"null key, ptr", [] { static int x; return tp_settings_set_ptr(nullptr, &x); }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.want, c.write());
    EXPECT_EQ(0, dict_size(g_psets));
    EXPECT_STREQ("dflt", tp_settings_get("k", "dflt"));
  }
}

TEST_F(SettingsTest, AbsentKeysGiveDefaults) {
  int marker;
  EXPECT_STREQ("dflt", tp_settings_get("absent", "dflt"));
  EXPECT_EQ(nullptr, tp_settings_get("absent", nullptr));
  EXPECT_EQ(3478, tp_settings_get_int32("__stun_srv_port__", 3478));
  EXPECT_EQ(&marker, tp_settings_get_ptr("absent", &marker));
  EXPECT_EQ(nullptr, tp_settings_pop("absent"));
  EXPECT_EQ(nullptr, tp_settings_pop(nullptr));
  EXPECT_STREQ("dflt", tp_settings_get(nullptr, "dflt"));
}

TEST_F(SettingsTest, Int32RoundTripAndPopHandsOverTheCopy) {
  const int32_t values[] = {0, 1, -1, 443, INT32_MIN, INT32_MAX};
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    ASSERT_EQ(0, tp_settings_set_int32("_qvs_key_port_SIP", v));
    EXPECT_EQ(v, tp_settings_get_int32("_qvs_key_port_SIP", 12345));
    auto *copy = static_cast<int32_t *>(tp_settings_pop("_qvs_key_port_SIP"));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(v, *copy);
    free(copy);
    EXPECT_EQ(12345, tp_settings_get_int32("_qvs_key_port_SIP", 12345));
  }
}

// A key is read with the call that matches its writer. A mismatched read gets
// the default instead of reading past a 2-byte text as an integer or past a
// 4-byte integer as a text (ASan would report both).
TEST_F(SettingsTest, ReadOfTheWrongKindGivesTheDefault) {
  ASSERT_EQ(0, tp_settings_set("text", "a"));
  ASSERT_EQ(0, tp_settings_set_int32("int", 0x41414141));
  EXPECT_EQ(-7, tp_settings_get_int32("text", -7));
  EXPECT_STREQ("dflt", tp_settings_get("int", "dflt"));

  static int object;
  ASSERT_EQ(0, tp_settings_set_ptr("ptr", &object));
  EXPECT_EQ(-7, tp_settings_get_int32("ptr", -7));
  // get_ptr gives whatever is stored.
  EXPECT_STREQ("a", static_cast<const char *>(tp_settings_get_ptr("text", nullptr)));
}

// The incoming-call callback and its data are stored as pointers that stay
// their writer's: uninit must free the owned copies beside them (LSan) and
// must not free the pointers (ASan would report a bad free of a static or a
// function).
struct callme_data {
  int calls;
  char tag[8];
};
callme_data s_callme_data = {0, "data"};
void callme_cb() { ++s_callme_data.calls; }

TEST(SettingsLifeCycle, BorrowedPointersSurviveUninit) {
  ASSERT_EQ(0, tp_settings_init());
  ASSERT_EQ(0, tp_settings_set_ptr("_qvs_key_callme_cb__", reinterpret_cast<void *>(&callme_cb)));
  ASSERT_EQ(0, tp_settings_set_ptr("_qvs_key_callme_data__", &s_callme_data));
  ASSERT_EQ(0, tp_settings_set("_qvs_key_host_SIP", "sip.example.net"));
  ASSERT_EQ(0, tp_settings_set_int32("_qvs_key_port_SIP", 443));
  int on_stack = 5;
  ASSERT_EQ(0, tp_settings_set_ptr("ADC_DOMAIN_example.net", &on_stack));

  EXPECT_EQ(&s_callme_data, tp_settings_get_ptr("_qvs_key_callme_data__", nullptr));
  auto cb = reinterpret_cast<void (*)()>(tp_settings_get_ptr("_qvs_key_callme_cb__", nullptr));
  ASSERT_EQ(&callme_cb, cb);
  cb();

  tp_settings_uninit();
  EXPECT_EQ(nullptr, g_psets);
  EXPECT_EQ(1, s_callme_data.calls);
  EXPECT_STREQ("data", s_callme_data.tag);
  EXPECT_EQ(5, on_stack);
}

TEST(SettingsLifeCycle, PopOfAPointerReturnsItAsStored) {
  ASSERT_EQ(0, tp_settings_init());
  static int object;
  ASSERT_EQ(0, tp_settings_set_ptr("_qvs_key_callme_data__", &object));
  EXPECT_EQ(&object, tp_settings_pop("_qvs_key_callme_data__"));
  EXPECT_EQ(nullptr, tp_settings_get_ptr("_qvs_key_callme_data__", nullptr));
  tp_settings_uninit();
}

TEST(SettingsLifeCycle, WithoutAStoreReadsGiveDefaultsAndWritesFail) {
  ASSERT_EQ(0, tp_settings_init());
  ASSERT_EQ(0, tp_settings_set("k", "v"));
  tp_settings_uninit();
  tp_settings_uninit();  // nothing when there is no store
  ASSERT_EQ(nullptr, g_psets);

  static int object;
  EXPECT_STREQ("dflt", tp_settings_get("k", "dflt"));
  EXPECT_EQ(9, tp_settings_get_int32("k", 9));
  EXPECT_EQ(&object, tp_settings_get_ptr("k", &object));
  EXPECT_EQ(nullptr, tp_settings_pop("k"));
  EXPECT_EQ(-1, tp_settings_set("k", "v"));
  EXPECT_EQ(-1, tp_settings_set_int32("k", 1));
  EXPECT_EQ(-1, tp_settings_set_ptr("k", &object));

  // A new store starts empty.
  ASSERT_EQ(0, tp_settings_init());
  EXPECT_STREQ("dflt", tp_settings_get("k", "dflt"));
  tp_settings_uninit();
}

// The table stops growing at 32,768 slots. Writes beyond it fail with -2 and
// free their copies (LSan checks that), and uninit frees every stored value.
TEST_F(SettingsTest, FullTableRefusesAndFreesTheCopies) {
  int stored = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string key = "key" + std::to_string(i);
    int ret = (i % 2) ? tp_settings_set(key.c_str(), "value") : tp_settings_set_int32(key.c_str(), i);
    if (ret == -2) break;
    ASSERT_EQ(0, ret) << "at " << i;
    ++stored;
  }
  ASSERT_EQ(32768, stored);
  ASSERT_EQ(32768, dict_size(g_psets));
  static int object;
  EXPECT_EQ(-2, tp_settings_set("one-more", "value"));
  EXPECT_EQ(-2, tp_settings_set_int32("one-more", 1));
  EXPECT_EQ(-2, tp_settings_set_ptr("one-more", &object));
  EXPECT_EQ(32768, dict_size(g_psets));
  EXPECT_STREQ("value", tp_settings_get("key1", nullptr));
  EXPECT_EQ(32766, tp_settings_get_int32("key32766", -1));
}

}  // namespace
