#pragma once
/* STUN message codec: one flat decoded record (st_msg_t) from a message held
 * in a byte buffer, and the record back into bytes.
 *
 * Contract:
 *   - Header and attribute framing of RFC 5389 (magic cookie 0x2112A442,
 *     padding to 32 bits, XOR addresses, MESSAGE-INTEGRITY with HMAC-SHA1 of
 *     short-term credentials, FINGERPRINT), RFC 3489 Binding requests with
 *     CHANGE-REQUEST, the RFC 3489 address attributes, the ICE attributes,
 *     the TURN attributes of the relay client and four attributes of our own.
 *     Only IPv4 address values are read and written.
 *   - Every function works on the caller's buffers and keeps no state; any
 *     thread may call them. Transaction ids come from the cryptographic
 *     random generator.
 *   - Decoding reads only inside the message's own 20 + length bytes, so a
 *     TCP stream with several messages decodes one message at a time from the
 *     returned position. XOR-MAPPED-ADDRESS counts only under the magic
 *     cookie; a present FINGERPRINT must match.
 *   - Log lines quote packet text bounded and with non-printable bytes shown
 *     as ".".
 *
 * Results: the decoders give the number of bytes after the message (0 or
 * more) or below 0; the encoders give the bytes of the buffer left after the
 * message (always above 0) or -1; the framing helpers give a position or
 * null. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STUN_MAGIC_COOKIE 0x2112A442u
#define STUN_RFC3489_COOKIE 0x5354554Eu /* "STUN" in the cookie slot */
#define STUN_FINGERPRINT_XOR 0x5354554Eu
#define STUN_HEADER_LEN 20
#define STUN_TID_LEN 12
#define STUN_TEXT_MAX 513      /* username / password bytes, without terminator */
#define STUN_SOFTWARE_MAX 763  /* SOFTWARE and error reason bytes that are accepted */
#define STUN_HMAC_KEY_SIZE 514 /* st_generate_hmac_key's buffer */
#define STUN_SOFTWARE_TEXT "nptu"

/* Classes: the class bits in their places of the message type. */
#define STUN_CLASS_REQUEST 0x0000u
#define STUN_CLASS_INDICATION 0x0010u
#define STUN_CLASS_SUCCESS 0x0100u
#define STUN_CLASS_ERROR 0x0110u
#define STUN_CLASS_MASK 0x0110u
#define STUN_METHOD_MASK 0xFEEFu

/* Methods the codec knows by value; users put their own numbers beside them. */
#define STUN_METHOD_BINDING 0x0001u
#define STUN_METHOD_CREATE_PERMISSION 0x0008u
#define STUN_METHOD_CONNECTION_BIND 0x000Bu

/* Attribute types. */
#define STUN_ATTR_MAPPED_ADDRESS 0x0001u
#define STUN_ATTR_CHANGE_REQUEST 0x0003u
#define STUN_ATTR_SOURCE_ADDRESS 0x0004u
#define STUN_ATTR_CHANGED_ADDRESS 0x0005u
#define STUN_ATTR_USERNAME 0x0006u
#define STUN_ATTR_PASSWORD 0x0007u
#define STUN_ATTR_MESSAGE_INTEGRITY 0x0008u
#define STUN_ATTR_ERROR_CODE 0x0009u
#define STUN_ATTR_UNKNOWN_ATTRIBUTES 0x000Au
#define STUN_ATTR_LIFETIME 0x000Du
#define STUN_ATTR_XOR_PEER_ADDRESS 0x0012u
#define STUN_ATTR_REQUESTED_ADDRESS_FAMILY 0x0017u
#define STUN_ATTR_REQUESTED_TRANSPORT 0x0019u
#define STUN_ATTR_MESSAGE_INTEGRITY_SHA256 0x001Cu
#define STUN_ATTR_XOR_MAPPED_ADDRESS 0x0020u
#define STUN_ATTR_PRIORITY 0x0024u
#define STUN_ATTR_USE_CANDIDATE 0x0025u
#define STUN_ATTR_CONNECTION_ID 0x002Au
#define STUN_ATTR_SESSION_ID 0x0050u   /* own: 64-bit session id */
#define STUN_ATTR_PASSIVE_MODE 0x0060u /* own: 16-bit passive mode */
#define STUN_ATTR_SOFTWARE 0x8022u
#define STUN_ATTR_FINGERPRINT 0x8028u
#define STUN_ATTR_ICE_CONTROLLED 0x8029u
#define STUN_ATTR_ICE_CONTROLLING 0x802Au
#define STUN_ATTR_PARTNER_ID 0x8100u /* own: partner id bytes */
#define STUN_ATTR_PRODUCT_ID 0x8101u /* own: 16-bit product id */

/* CHANGE-REQUEST flag bits (last value byte). */
#define STUN_CHANGE_IP 0x04u
#define STUN_CHANGE_PORT 0x02u

/* An address: family 2 IPv4, 10 IPv6, 0 when the codec filled it from a
 * message (every user treats any value other than 10 as IPv4); port and
 * address in network order, an IPv4 address in the first four bytes. */
typedef struct addr_record_s {
  uint16_t family;
  uint16_t port;
  uint8_t address[16];
} addr_record_t;

/* A decoded message. Writers start from an all-zero record; zero means
 * "absent" for every optional field. */
typedef struct st_msg_s {
  uint32_t msg_class;  /* STUN_CLASS_* */
  uint32_t msg_method; /* type AND 0xFEEF */
  uint8_t tid[STUN_TID_LEN];
  uint32_t errcode;    /* e.g. 487; 0 none */
  uint32_t priority;
  uint64_t icectring;  /* ICE-CONTROLLING tie-breaker */
  uint64_t icectred;   /* ICE-CONTROLLED tie-breaker */
  uint8_t use_candidate;
  addr_record_t mapped_addr; /* read from (XOR-)MAPPED-ADDRESS; written as XOR-MAPPED-ADDRESS */
  char username[STUN_TEXT_MAX + 1];
  char password[STUN_TEXT_MAX + 1]; /* written only (the deprecated PASSWORD attribute) */
  uint8_t change_ip;
  uint8_t change_port;
  addr_record_t source_addr;  /* RFC 3489 responses */
  addr_record_t changed_addr;
  uint8_t has_integrity;
  uint8_t has_fingerprint;
  uint8_t requested_transport; /* 6 is TCP */
  uint8_t address_family;
  uint32_t lifetime;
  uint64_t sessionid;
  uint16_t passive_mode;
  uint32_t connectid;
  addr_record_t xor_peer_addr; /* written only */
  uint8_t partnerid[8];        /* written only */
  int32_t partnerid_len;
  uint16_t productid;          /* written only */
} st_msg_t;

/* The 20-byte header, fields in host order. */
typedef struct st_header_s {
  uint16_t type;
  uint16_t length;
  uint32_t cookie;
  uint8_t tid[STUN_TID_LEN];
} st_header_t;

/* One attribute as framed: value points into the message. */
typedef struct st_attr_s {
  uint16_t type;
  uint16_t len;
  const uint8_t *value;
} st_attr_t;

/* Null for a null argument or fewer than 20 bytes; else the position after
 * the header. */
const uint8_t *st_read_header(const uint8_t *data, int len, st_header_t *header);
uint8_t *st_write_header(uint8_t *buf, int size, const st_header_t *header);
/* Null when fewer than 4 bytes remain or the value with its padding does not
 * fit in `left` ("read invalid stun.attr" at level 3); else the position
 * after the padded value. */
const uint8_t *st_read_attr(const uint8_t *pos, int left, st_attr_t *attr);
/* Header, value and zero padding; null when they do not fit in `left`. */
uint8_t *st_write_attr(uint8_t *pos, int left, uint16_t type, const void *value, int len);

/* Decodes one message from data. The bytes after the message (0 or more), or
 * below 0 for a malformed message; the record is meaningful only then. */
int st_read_msg(const uint8_t *data, int len, st_msg_t *msg);
/* An RFC 5389 message; key: password for MESSAGE-INTEGRITY or null. Bytes of
 * buf left after the message (> 0: one spare byte is needed), or -1. */
int st_write_msg(uint8_t *buf, int size, const st_msg_t *msg, const char *key);
/* An RFC 3489 request from msg_class, msg_method, tid, change_ip and
 * change_port; "STUN" in the cookie slot. Same result convention. */
int st_write_rfc3489_msg(uint8_t *buf, int size, const st_msg_t *msg);
/* 1 when the datagram is an RFC 5389 message (at least 20 bytes, top two
 * bits zero, magic cookie, length a multiple of 4 that fits), else 0. */
int st_be_stun_msg(const uint8_t *data, int len);

/* 12 random id bytes. The name's spelling is that of the interface. */
void st_generate_transcation(uint8_t *tid);
/* 1 when the two ids are equal in all three words. */
int st_compare_transcation(const uint8_t *a, const uint8_t *b);

/* 1 when the message's MESSAGE-INTEGRITY (exactly 20 bytes) is the HMAC-SHA1
 * under key of the bytes before it, with the length field counting up to the
 * attribute's end; compared in constant time. The caller's bytes are never
 * written. 0 otherwise, also without the attribute. */
int st_check_integrity(const uint8_t *data, int len, const st_msg_t *msg, const char *key);
/* Copies the password text (at most 513 bytes; null counts as empty) into
 * key_buf (STUN_HMAC_KEY_SIZE bytes) and returns its length. */
int st_generate_hmac_key(const st_msg_t *msg, const char *password, char *key_buf);
/* Writes a new length into a written header; the previous length, or -1. */
int st_update_header_len(uint8_t *buf, int size, int len);

/* 1 when both are IPv6 (family 10) or both IPv4 (any other family) with the
 * same address (4 bytes for IPv4, 16 for IPv6) and, with with_port, the same
 * port; 0 otherwise or for a null record. */
int addr_record_is_equal(const addr_record_t *a, const addr_record_t *b, int with_port);

#ifdef __cplusplus
}
#endif
