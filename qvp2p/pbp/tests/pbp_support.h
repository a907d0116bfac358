// Helpers of the framing tests: building frames, and recording what the
// handlers of the process-wide table receive.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pbp.h"

namespace pbp_test {

using bytes = std::vector<uint8_t>;

// A frame with the given length field (body size + 2 unless given).
inline bytes frame(int cmd, const bytes &body, int version = PBP_VERSION, int64_t length = -1) {
  uint32_t l = length < 0 ? (uint32_t)body.size() + 2 : (uint32_t)length;
  bytes f = {(uint8_t)l, (uint8_t)(l >> 8), (uint8_t)(l >> 16), (uint8_t)(l >> 24), (uint8_t)version, (uint8_t)cmd};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes packed(const ProtobufCMessage *m) {
  bytes out(protobuf_c_message_get_packed_size(m));
  out.resize(protobuf_c_message_pack(m, out.data()));
  return out;
}

inline std::string hex(const bytes &v) {
  std::string s;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X", x);
    s += b;
  }
  return s;
}

// One handler call as a caller sees it.
struct call {
  int cmd;
  void *conn;
  void *user_data;
  int version;
  std::string type;  // the message's .proto name
  std::string body;  // the message packed again, in hex
  bool operator==(const call &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const call &c) {
  return os << "{cmd " << c.cmd << ", conn " << c.conn << ", ud " << c.user_data << ", ver " << c.version << ", "
            << c.type << " " << c.body << "}";
}

// Records the calls of every command it is registered for. The user data of
// command c is &slots[c], so a call shows which registration it came from.
struct recorder {
  std::vector<call> calls;
  struct slot {
    recorder *r;
    int cmd;
  } slots[PBP_CMD_MAX];
  void (*extra)(recorder &, int cmd, const ProtobufCMessage *) = nullptr;

  recorder() {
    for (int i = 0; i < PBP_CMD_MAX; ++i) slots[i] = {this, i};
  }
  static void handler(void *conn, void *msg, void *ud, int version) {
    auto *s = static_cast<slot *>(ud);
    auto *m = static_cast<const ProtobufCMessage *>(msg);
    s->r->calls.push_back({s->cmd, conn, ud, version, m->descriptor->short_name, hex(packed(m))});
    if (s->r->extra) s->r->extra(*s->r, s->cmd, m);
  }
  void register_all() {
    for (int c = 0; c < PBP_CMD_MAX; ++c) pbp_register_cmdhnd(c, handler, &slots[c]);
  }
  call expect(int cmd, const char *type, const bytes &body, void *conn, int version = PBP_VERSION) {
    return {cmd, conn, &slots[cmd], version, type, hex(body)};
  }
};

inline void clear_table() {
  for (int c = 0; c < PBP_CMD_MAX; ++c) pbp_register_cmdhnd(c, nullptr, nullptr);
}

}  // namespace pbp_test
