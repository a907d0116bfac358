// The settings store. See tp_settings.h.
//
// Every table value is a small record holding the value and its kind. The kind
// decides what the store may free: the text and integer copies are its own,
// while a pointer (the incoming-call callback, its user data, a DNS cache
// entry) belongs to its writer and freeing it would corrupt the heap or free
// code. It also lets a read of the wrong kind give the default instead of
// reading past a 2-byte text as an integer or past a 4-byte integer as a text.
#include "tp_settings.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "tp_errors.h"
#include "yk_util.h"

dict_t *g_psets = nullptr;

namespace {

enum class setting_kind : int32_t { text = 1, int32 = 2, pointer = 3 };

struct setting_rec {
  setting_kind kind;
  void *value;
};

struct free_deleter {
  void operator()(void *p) const { free(p); }
};
using owned_value = std::unique_ptr<void, free_deleter>;

bool owns(setting_kind k) { return k != setting_kind::pointer; }

void free_rec(void *p) {
  auto *rec = static_cast<setting_rec *>(p);
  if (!rec) return;
  if (owns(rec->kind)) free(rec->value);
  delete rec;
}

setting_rec *find(const char *key) {
  if (!g_psets || !key) return nullptr;
  return static_cast<setting_rec *>(dict_pull(g_psets, key, nullptr));
}

// Stores value under key. An owned value is released to the table only when
// the push succeeded; on any failure the caller's unique_ptr frees it.
int store(const char *key, setting_kind kind, void *value, int nomem_code) {
  if (!g_psets || !key) return -1;
  auto rec = std::unique_ptr<setting_rec>(new (std::nothrow) setting_rec{kind, value});
  if (!rec) return nomem_code;
  int ret = dict_push(g_psets, key, rec.get());
  if (ret == 0) rec.release();
  return ret;
}

int store_owned(const char *key, setting_kind kind, owned_value value) {
  int ret = store(key, kind, value.get(), TP_ERR_NOMEM);
  if (ret == 0) value.release();
  return ret;
}

}  // namespace

extern "C" int tp_settings_init(void) {
  if (g_psets) return 0;
  g_psets = dict_new();
  return g_psets ? 0 : TP_ERR_NOMEM;
}

extern "C" void tp_settings_uninit(void) {
  if (!g_psets) return;
  dict_del2(g_psets, free_rec);
  free(g_psets);
  g_psets = nullptr;
}

extern "C" int tp_settings_set(const char *key, const char *text) {
  owned_value copy(yk_strdup(text));  // null for a null or empty text
  if (!copy) return TP_ERR_NOMEM;
  return store_owned(key, setting_kind::text, std::move(copy));
}

extern "C" const char *tp_settings_get(const char *key, const char *dflt) {
  const setting_rec *rec = find(key);
  if (!rec || rec->kind == setting_kind::int32) return dflt;
  return static_cast<const char *>(rec->value);
}

extern "C" void *tp_settings_pop(const char *key) {
  if (!g_psets || !key) return nullptr;
  auto *rec = static_cast<setting_rec *>(dict_pop(g_psets, key));
  if (!rec) return nullptr;
  void *value = rec->value;
  delete rec;
  return value;
}

extern "C" int tp_settings_set_int32(const char *key, int32_t value) {
  owned_value copy(yk_memdup(&value, (int)sizeof value));
  if (!copy) return TP_ERR_NOMEM;
  return store_owned(key, setting_kind::int32, std::move(copy));
}

extern "C" int32_t tp_settings_get_int32(const char *key, int32_t dflt) {
  const setting_rec *rec = find(key);
  if (!rec || rec->kind != setting_kind::int32) return dflt;
  int32_t v;
  memcpy(&v, rec->value, sizeof v);
  return v;
}

extern "C" int tp_settings_set_ptr(const char *key, void *ptr) {
  // -10 is the table's own out-of-memory code, the one the writers of
  // pointers already handle.
  return store(key, setting_kind::pointer, ptr, -10);
}

extern "C" void *tp_settings_get_ptr(const char *key, void *dflt) {
  const setting_rec *rec = find(key);
  return rec ? rec->value : dflt;
}
