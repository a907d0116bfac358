// Frame header, byte order, the frame reader, the handler table and the
// command names. See pbp.h.
#include "pbp.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "tp_log.h"

namespace {

// What the reader decodes each command as. Registration (9) and heartbeat
// (13) requests are only ever read by the server, so they stay undecoded.
struct cmd_entry {
  int cmd;
  const char *name;
  const ProtobufCMessageDescriptor *desc;  // null: not decoded
};

// The one table behind both decoding and names. A new command needs a row here and a number below
// PBP_CMD_MAX, and it must join the sets of the connections that may receive it. A null descriptor
// still supplies a name for the log.
const cmd_entry k_cmds[] = {
    {QV_REMOTECTL_REQ, "QV_REMOTECTL_REQ", nullptr},
    {QV_REMOTECTL_RESP, "QV_REMOTECTL_RESP", &tcpsession__remote_ctl_resp__descriptor},
    {QV_MAKECALL_REQ, "QV_MAKECALL_REQ", &tcpsession__make_call_req__descriptor},
    {QV_MAKECALL_RESP, "QV_MAKECALL_RESP", &tcpsession__make_call_resp__descriptor},
    {QV_HEARTBEAT_REQ, "QV_HEARTBEAT_REQ", nullptr},
    {QV_HEARTBEAT_RESP, "QV_HEARTBEAT_RESP", &tcpsession__heartbeat_resp__descriptor},
    {QV_GETTS_REQ, "QV_GETTS_REQ", &tcpsession__get_tsreq__descriptor},
    {QV_GETTS_RESP, "QV_GETTS_RESP", &tcpsession__get_tsresp__descriptor},
    {QV_REPORT_REQ, "QV_REPORT_REQ", &tcpsession__report_req__descriptor},
    {QV_REPORT_RESP, "QV_REPORT_RESP", &tcpsession__report_resp__descriptor},
    {QV_TCP2P_MAKECALL_REQ, "QV_TCP2P_MAKECALL_REQ", &tcpsession__tcp2p_make_call_req__descriptor},
    {QV_TCP2P_MAKECALL_RESP, "QV_TCP2P_MAKECALL_RESP", &tcpsession__tcp2p_make_call_resp__descriptor},
    {QV_TCP2P_REPORT_REQ, "QV_TCP2P_REPORT_REQ", &tcpsession__tcp2p_report_req__descriptor},
    {QV_TCP2P_REPORT_RESP, "QV_TCP2P_REPORT_RESP", &tcpsession__tcp2p_report_resp__descriptor},
    {QV_GET_RANDOM_REMOTE_REQ, "QV_GET_RANDOM_REMOTE_REQ", &tcpsession__get_random_remote_req__descriptor},
    {QV_GET_RANDOM_REMOTE_RESP, "QV_GET_RANDOM_REMOTE_RESP", &tcpsession__get_random_remote_resp__descriptor},
    {QV_GET_LAN_INFO_REQ, "QV_GET_LAN_INFO_REQ", &tcpsession__qvget_lan_info_req__descriptor},
    {QV_GET_LAN_INFO_RESP, "QV_GET_LAN_INFO_RESP", &tcpsession__qvget_lan_info_resp__descriptor},
    {QV_SET_PEER_VARIABLE, "QV_SET_PEER_VARIABLE", &tcpsession__set_peer_variable__descriptor},
    {QV_GET_PEER_VARIABLE, "QV_GET_PEER_VARIABLE", &tcpsession__get_peer_variable__descriptor},
    {QV_SVB_CHANNEL_EVENT, "QV_SVB_CHANNEL_EVENT", &tcpsession__svb_channel_event__descriptor},
    {QV_LANCHECKING_REQ, "QV_LANCHECKING_REQ", &tcpsession__lan_checking_req__descriptor},
    {QV_LANCHECKING_RESP, "QV_LANCHECKING_RESP", &tcpsession__lan_checking_resp__descriptor},
};

// Returns a row of the static table, which callers may keep, or null for an unknown number.
const cmd_entry *find_cmd(int cmd) {
  for (const auto &e : k_cmds)
    if (e.cmd == cmd) return &e;
  return nullptr;
}

// The handler table, one entry per command number.
pbp_cmdhnd_cb g_cbs[PBP_CMD_MAX];
// Runs parallel to g_cbs: the same index holds the pointer handed back to that command's handler.
void *g_user_datas[PBP_CMD_MAX];

// Copies byte by byte or through memcpy, so p needs no alignment; frames can start at any offset
// in a stream.
uint32_t read_u32le(const uint8_t *p) {
  uint32_t v;
  lbs_read(&v, p, 4);
  return v;
}

}  // namespace

extern "C" {

int get_endian(void) { return std::endian::native == std::endian::little ? 1 : 0; }

// The wire is little-endian: the 4-byte value 258 becomes 02 01 00 00 on either kind of host. n
// must be the full size of the value, since a big-endian host would otherwise copy its high bytes.
void lbs_write(uint8_t *wire, const void *value, int n) {
  const auto *v = static_cast<const uint8_t *>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(wire, v, (size_t)n);
  } else {
    for (int i = 0; i < n; ++i) wire[i] = v[n - 1 - i];
  }
}

void lbs_read(void *value, const uint8_t *wire, int n) {
  auto *v = static_cast<uint8_t *>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(v, wire, (size_t)n);
  } else {
    for (int i = 0; i < n; ++i) v[i] = wire[n - 1 - i];
  }
}

// Writes the header only and returns the place for the body; size is checked for the header, so
// room for the body is up to the caller. Version and command are cut to their low 8 bits.
uint8_t *pbp_pack_header(int cmd, int version, int body_size, uint8_t *buf, int size) {
  if (!buf || size < CMDHEAD_SIZE) {
    TPLOG(LOGLEV_DEBUG, "Error:len < CMDHEAD_SIZE is true");
    return nullptr;
  }
  // The length field may not exceed PBP_LEN_MAX and also counts two header bytes, hence the -2.
  // The reader applies the same limit, so it accepts any length packed here.
  if (body_size < 0 || body_size > PBP_LEN_MAX - 2) {
    TPLOG(LOGLEV_WARN, "Error:body size %d outside 0..%d", body_size, PBP_LEN_MAX - 2);
    return nullptr;
  }
  // Counts the version and command bytes but not the four length bytes: a body of 10 gives 12, in
  // a frame of 16 bytes.
  uint32_t length = (uint32_t)body_size + 2;
  uint8_t ver = (uint8_t)version, command = (uint8_t)cmd;
  lbs_write(buf, &length, 4);
  lbs_write(buf + 4, &ver, 1);
  lbs_write(buf + 5, &command, 1);
  return buf + CMDHEAD_SIZE;
}

// Checks the header alone; the body may still be incomplete. Null means either too few bytes or a
// bad length, and then the outputs stay untouched. Each output pointer may be null.
const uint8_t *pbp_unpack_header(int *cmd, int *version, int *body_size, const uint8_t *data, int avail) {
  if (!data || avail < CMDHEAD_SIZE) {
    TPLOG(LOGLEV_DEBUG, "Error:len < CMDHEAD_SIZE is true");
    return nullptr;
  }
  uint32_t length = read_u32le(data);
  if (length < 2 || length > PBP_LEN_MAX) return nullptr;
  uint8_t ver, command;
  lbs_read(&ver, data + 4, 1);
  lbs_read(&command, data + 5, 1);
  if (cmd) *cmd = command;
  if (version) *version = ver;
  if (body_size) *body_size = (int)length - 2;
  return data + CMDHEAD_SIZE;
}

int pbp_unpack_buf(void *conn, const uint8_t *data, int len, int *left) {
  return pbp_unpack_buf_in(conn, data, len, left, nullptr);
}

// Consumes whole frames from the front and reports the unread byte count in left. The caller keeps
// that tail and calls again with more data appended. Skipped frames are consumed as well and don't
// change the result; only a bad length does. A null allowed set admits every command.
int pbp_unpack_buf_in(void *conn, const uint8_t *data, int len, int *left, const pbp_cmdset_t *allowed) {
  // Null data or a length of zero or less reads nothing: the result is 0 and left is 0.
  int remain = len > 0 && data ? len : 0;
  const uint8_t *pos = data;
  int result = 0;
  while (remain >= CMDHEAD_SIZE) {
    uint32_t length = read_u32le(pos);
    // Tested before pbp_unpack_header, whose null wouldn't tell a broken frame from a short one.
    // Once the length is wrong the next frame can't be located, so reading stops with the bad
    // frame still counted in remain.
    if (length < 2 || length > PBP_LEN_MAX) {
      TPLOG(LOGLEV_WARN, "conn:%p broken frame: length %u, remain=%d", conn, length, remain);
      result = PBP_ERR_BROKEN;
      break;
    }
    int cmd, version, bsize;
    const uint8_t *body = pbp_unpack_header(&cmd, &version, &bsize, pos, remain);
    // An incomplete frame is not an error: a body of 10 needs 16 bytes, so with 12 available the
    // loop ends, the result stays 0 and all 12 are left.
    if ((uint64_t)remain < (uint64_t)bsize + CMDHEAD_SIZE) {
      TPLOG(LOGLEV_WARN, "conn:%p unpack.bsize=%d, remain=%d recv not complete", conn, bsize, remain);
      break;
    }
    // Moves past the frame before any of the checks below, so each continue drops just this frame
    // and the loop still advances.
    remain -= bsize + CMDHEAD_SIZE;
    pos = body + bsize;

    // Comes before the decoding, so a command outside the set never reaches the protobuf parser or
    // a handler.
    if (allowed && !pbp_cmdset_has(allowed, cmd)) {
      TPLOG(LOGLEV_WARN, "conn:%p cmd=%u not allowed here", conn, (unsigned)cmd);
      continue;
    }
    // The command byte can be as high as 255, so it is compared with the table size before
    // indexing.
    pbp_cmdhnd_cb cb = cmd < PBP_CMD_MAX ? g_cbs[cmd] : nullptr;
    if (!cb) {
      TPLOG(LOGLEV_INFO, "conn:%p recv cmd: %u, %s, but no handler!", conn, (unsigned)cmd, pbp_cmdstring(cmd));
      continue;
    }
    TPLOG(LOGLEV_INFO, "conn:%p unpack.bsize=%d, remain=%d, cmd=%u, %s", conn, bsize, remain, (unsigned)cmd,
          pbp_cmdstring(cmd));
    const cmd_entry *e = find_cmd(cmd);
    if (!e || !e->desc) {
      TPLOG(LOGLEV_WARN, "conn:%p recv unknown cmd:%u", conn, (unsigned)cmd);
      continue;
    }
    ProtobufCMessage *msg = protobuf_c_message_unpack(e->desc, nullptr, (size_t)bsize, body);
    if (!msg) {
      TPLOG(LOGLEV_WARN, "conn:%p cmd=%u, bsize=%d does not decode", conn, (unsigned)cmd, bsize);
      continue;
    }
    // The message lives only for this call; a handler must copy what it wants to keep.
    cb(conn, msg, g_user_datas[cmd], version);
    protobuf_c_message_free_unpacked(msg, nullptr);
  }
  if (left) *left = remain;
  return result;
}

// A later registration replaces the earlier one, and a null cb removes the handler along with its
// user data. Numbers outside the table are ignored, with the same return value of 0.
int pbp_register_cmdhnd(int cmd, pbp_cmdhnd_cb cb, void *user_data) {
  if (cmd < 0 || cmd >= PBP_CMD_MAX) return 0;
  g_cbs[cmd] = cb;
  g_user_datas[cmd] = cb ? user_data : nullptr;
  return 0;
}

// Never returns null, so the result can go straight into a %s.
const char *pbp_cmdstring(int cmd) {
  const cmd_entry *e = find_cmd(cmd);
  return e ? e->name : "QV_UNKNOWN_CMD";
}

}  // extern "C"

// One bit per command in 64-bit words: 105 lands in bits[1], bit 41. Numbers out of range leave
// the set unchanged.
void pbp_cmdset_add(pbp_cmdset_t *set, int cmd) {
  if (set && cmd >= 0 && cmd < PBP_CMD_MAX) set->bits[cmd / 64] |= 1ULL << (cmd % 64);
}

// A null set contains nothing here, whereas pbp_unpack_buf_in takes null as no restriction and
// doesn't ask.
int pbp_cmdset_has(const pbp_cmdset_t *set, int cmd) {
  return set && cmd >= 0 && cmd < PBP_CMD_MAX && (set->bits[cmd / 64] >> (cmd % 64)) & 1;
}

namespace {

pbp_cmdset_t make_set(std::initializer_list<int> cmds) {
  // Must start zeroed, since pbp_cmdset_add only ever sets bits.
  pbp_cmdset_t s{};
  for (int c : cmds) pbp_cmdset_add(&s, c);
  return s;
}

}  // namespace

// Role 0 accepts the responses to call, time and LAN info exchanges, and any other role accepts
// the matching requests. Four responses, such as the heartbeat's, are in both sets.
pbp_cmdset_t pbp_set_signalling(int role) {
  if (role == 0)
    return make_set({QV_REMOTECTL_RESP, QV_HEARTBEAT_RESP, QV_MAKECALL_RESP, QV_GETTS_RESP, QV_TCP2P_MAKECALL_RESP,
                     QV_TCP2P_REPORT_RESP, QV_GET_RANDOM_REMOTE_RESP, QV_GET_LAN_INFO_RESP});
  return make_set({QV_REMOTECTL_RESP, QV_HEARTBEAT_RESP, QV_MAKECALL_REQ, QV_GETTS_REQ, QV_TCP2P_MAKECALL_REQ,
                   QV_TCP2P_REPORT_RESP, QV_GET_RANDOM_REMOTE_RESP, QV_GET_LAN_INFO_REQ});
}

pbp_cmdset_t pbp_set_report(void) { return make_set({QV_REPORT_RESP}); }

// Role 0 takes the response and any other role the request, so neither side accepts the message it
// would send itself.
pbp_cmdset_t pbp_set_lan(int role) { return make_set({role == 0 ? QV_LANCHECKING_RESP : QV_LANCHECKING_REQ}); }

pbp_cmdset_t pbp_set_meta(void) { return make_set({QV_SET_PEER_VARIABLE, QV_SVB_CHANNEL_EVENT}); }
