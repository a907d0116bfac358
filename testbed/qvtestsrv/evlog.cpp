// The JSON-lines event log and the JSON form of decoded messages.
#include <cstring>

#include "qvtestsrv.h"

namespace qvtestsrv {

bool evlog::open(const std::string &path) {
  // A file starts empty; a device (/dev/stdout) is appended to, so that what
  // already went there stays.
  f_ = std::fopen(path.c_str(), path.rfind("/dev/", 0) == 0 ? "a" : "w");
  // After a failed open f_ is null and write does nothing, so a caller that needs the log must
  // check this result.
  return f_ != nullptr;
}

evlog::~evlog() {
  if (f_) std::fclose(f_);
}

// The lock covers building and writing, so lines from several threads neither mix nor go out with
// their times reversed. A conn of 0 or less means the event belongs to no connection, and the key
// is left out.
void evlog::write(const char *ev, int conn, json fields) {
  std::lock_guard<std::mutex> g(mu_);
  if (!f_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  json line = json::object();
  line["t"] = ms.count();
  line["ev"] = ev;
  if (conn > 0) line["conn"] = conn;
  // Copied last, so a field named "t", "ev" or "conn" replaces the value set above.
  for (auto &[k, v] : fields.items()) line[k] = v;
  // Peers may send any bytes as text: invalid UTF-8 is replaced, never thrown.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), f_);
  // Flushed per event, so that readers see it while the process still runs.
  std::fflush(f_);
}

std::string to_hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

namespace {

// The distance between elements of a repeated field in protobuf-c's memory, not their size on the
// wire. Strings and messages are arrays of pointers, while bytes are length and pointer structs
// stored in place.
size_t element_size(ProtobufCType t) {
  switch (t) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_ENUM:
      return 4;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
      return 8;
    case PROTOBUF_C_TYPE_BOOL:
      return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_MESSAGE:
      return sizeof(void *);
    case PROTOBUF_C_TYPE_BYTES:
      return sizeof(ProtobufCBinaryData);
  }
  return 0;
}

// p is the address of the member or array element, not the value itself; for strings and messages
// a pointer is read from there first. Enums come out as numbers and bytes as hex. A message that
// is not set gives null, and nested ones recurse through message_json.
json value_json(ProtobufCType t, const void *p) {
  switch (t) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_ENUM:
      return *static_cast<const int32_t *>(p);
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
      return *static_cast<const uint32_t *>(p);
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
      return *static_cast<const int64_t *>(p);
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      return *static_cast<const uint64_t *>(p);
    case PROTOBUF_C_TYPE_FLOAT:
      return *static_cast<const float *>(p);
    case PROTOBUF_C_TYPE_DOUBLE:
      return *static_cast<const double *>(p);
    case PROTOBUF_C_TYPE_BOOL:
      return *static_cast<const protobuf_c_boolean *>(p) != 0;
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = *static_cast<char *const *>(p);
      return s ? std::string(s) : std::string();
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto *b = static_cast<const ProtobufCBinaryData *>(p);
      return to_hex(b->data, b->len);
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto *m = *static_cast<ProtobufCMessage *const *>(p);
      return m ? message_json(m) : json(nullptr);
    }
  }
  return nullptr;
}

}  // namespace

// Driven by the descriptor alone, so new message types need no code here. Presence flags are not
// consulted: an unset field still appears, with whatever its member holds.
json message_json(const ProtobufCMessage *m) {
  json out = json::object();
  const ProtobufCMessageDescriptor *d = m->descriptor;
  const auto *base = reinterpret_cast<const uint8_t *>(m);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    const uint8_t *member = base + f.offset;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      size_t n;
      // For repeated fields the quantifier is the element count, a size_t next to the array
      // pointer. With a count of 0 the pointer is never followed, and the result is an empty
      // array.
      std::memcpy(&n, base + f.quantifier_offset, sizeof n);
      const uint8_t *arr = *reinterpret_cast<uint8_t *const *>(member);
      json a = json::array();
      for (size_t k = 0; k < n; ++k) a.push_back(value_json(f.type, arr + k * element_size(f.type)));
      out[f.name] = a;
    } else {
      out[f.name] = value_json(f.type, member);
    }
  }
  return out;
}

}  // namespace qvtestsrv
