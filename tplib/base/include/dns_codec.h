#pragma once
/* DNS message codec: wire messages (RFC 1035, with the EDNS0 OPT pseudo-record
 * of RFC 6891 and its client-subnet option of RFC 7871) to an in-memory
 * message record and back.
 *
 * The whole message record lives in one caller-provided buffer: the fixed
 * dns_packet_t fields, then the record area. Every stored record is a
 * dns_rrs_t header followed by its data; the records of a section are linked
 * by 16-bit byte indexes into the record area (DNS_RRS_NONE ends a list).
 * Nothing is allocated and nothing is logged. The buffer must be aligned for
 * dns_packet_t (4 bytes); records inside it are byte-aligned.
 *
 * Names are texts of labels joined by dots, without a trailing dot; the empty
 * text is the root. A name that cannot be written as a wire name (a label
 * longer than 63 characters, an empty label, more than 253 characters) is
 * refused by every add function and by the encoder.
 *
 * Results are 0 on success and -1 on failure unless said otherwise. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DNS_SECTION_QUESTION 0
#define DNS_SECTION_ANSWER 1
#define DNS_SECTION_AUTHORITY 2
#define DNS_SECTION_ADDITIONAL 3
#define DNS_SECTION_OPTION 4

/* Index of "no record" in the section lists. */
#define DNS_RRS_NONE 0xFFFF

#define DNS_TYPE_A 1
#define DNS_TYPE_NS 2
#define DNS_TYPE_CNAME 5
#define DNS_TYPE_SOA 6
#define DNS_TYPE_PTR 12
#define DNS_TYPE_TXT 16
#define DNS_TYPE_AAAA 28
#define DNS_TYPE_OPT 41
#define DNS_CLASS_IN 1
#define DNS_OPT_CODE_ECS 8

/* Stored type of every question entry. */
#define DNS_QUESTION_RRS_TYPE 5
/* Smallest EDNS payload size ever advertised. */
#define DNS_MIN_PAYLOAD_SIZE 512
/* Longest name text that has a wire form. */
#define DNS_MAX_NAME_LEN 253
#define DNS_MAX_LABEL_LEN 63

typedef struct dns_head_s {
  uint16_t id;
  uint16_t qr;     /* 1 for a response */
  uint16_t opcode;
  uint8_t aa;
  uint8_t tc;
  uint8_t rd;
  uint8_t ra;
  uint16_t rcode;  /* low four bits on the wire */
  /* Number of records stored in each section. */
  uint16_t qdcount;
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;
} dns_head_t;

typedef struct dns_packet_s {
  dns_head_t head;
  uint16_t section_start[4]; /* first record of sections 0-3, or DNS_RRS_NONE */
  uint16_t opt_count;        /* options kept from a decoded or added OPT record */
  uint16_t opt_start;        /* first option record, or DNS_RRS_NONE */
  uint16_t payload_size;     /* EDNS UDP payload size, 0 when none set */
  int32_t size;              /* size of the whole buffer */
  int32_t used;              /* bytes of the record area in use */
  uint8_t data[];            /* the record area: the rest of the buffer */
} dns_packet_t;

/* One stored record. data holds the owner name as a terminated text (empty for
 * the root and for options), then type and class, and for resource records
 * and options also TTL (u32) and data length (u16), all four big-endian, then
 * the record data:
 *   A             4 address bytes, network order
 *   AAAA          16 address bytes
 *   NS/CNAME/PTR  the name as a terminated text
 *   SOA           mname and rname as terminated texts, then serial, refresh,
 *                 retry, expire and minimum (u32 each, host order)
 *   option        code and length (u16 each, host order), then its data as on
 *                 the wire; the entry's type is the code, class 1, TTL 0
 * len counts all of data, so a record takes 8 + len bytes of the record area.
 * Packed: records follow each other without padding, so any address works. */
typedef struct __attribute__((packed)) dns_rrs_s {
  uint16_t next; /* next record of the same section, DNS_RRS_NONE at the end */
  uint16_t len;  /* bytes of data */
  int32_t type;  /* DNS type; DNS_QUESTION_RRS_TYPE for a question; option code */
  uint8_t data[];
} dns_rrs_t;

#ifdef __cplusplus
static_assert(sizeof(dns_rrs_t) == 8, "dns_rrs_t header is 8 bytes");
static_assert(offsetof(dns_rrs_t, data) == 8, "record data follows the header");
static_assert(offsetof(dns_packet_t, data) == sizeof(dns_packet_t), "record area ends the record");
#else
_Static_assert(sizeof(dns_rrs_t) == 8, "dns_rrs_t header is 8 bytes");
_Static_assert(offsetof(dns_rrs_t, data) == 8, "record data follows the header");
_Static_assert(offsetof(dns_packet_t, data) == sizeof(dns_packet_t), "record area ends the record");
#endif

typedef struct dns_soa_s {
  char mname[256];
  char rname[256];
  uint32_t serial;
  uint32_t refresh;
  uint32_t retry;
  uint32_t expire;
  uint32_t minimum;
} dns_soa_t;

typedef struct dns_opt_ecs_s {
  uint16_t family;       /* 1 IPv4, 2 IPv6 */
  uint8_t source_prefix; /* at most 128 */
  uint8_t scope_prefix;
  uint8_t address[16];   /* the first ceil(source_prefix / 8) bytes count */
} dns_opt_ecs_t;

/* Clears the buffer of size bytes and starts an empty message with the flags
 * of head (its counts are ignored; null means all zero). Fails when size is
 * below sizeof(dns_packet_t). */
int dns_packet_init(dns_packet_t *packet, int size, const dns_head_t *head);

/* Append a question entry. */
int dns_add_domain(dns_packet_t *packet, const char *name, uint16_t qtype, uint16_t qclass);

/* Append a resource record of class IN to section 1, 2 or 3. */
int dns_add_A(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
              const uint8_t addr[4]);
int dns_add_AAAA(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                 const uint8_t addr[16]);
int dns_add_CNAME(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                  const char *cname);
int dns_add_NS(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
               const char *nsname);
int dns_add_PTR(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                const char *ptrname);
int dns_add_SOA(dns_packet_t *packet, int section, const char *name, uint32_t ttl,
                const dns_soa_t *soa);

/* Append a client-subnet option to the option section. */
int dns_add_OPT_ECS(dns_packet_t *packet, const dns_opt_ecs_t *ecs);

/* Sets the EDNS payload size; a size below 512 stores 512. Returns 0. */
int dns_set_OPT_payload_size(dns_packet_t *packet, uint16_t size);
/* The EDNS payload size, 0 when none is set. */
int dns_get_OPT_payload_size(const dns_packet_t *packet);

/* First record of a section (0-4) and the section's count; null when the
 * section is empty or out of range. */
dns_rrs_t *dns_get_rrs_start(dns_packet_t *packet, int section, int *count);
/* Next record of the same section, or null. */
dns_rrs_t *dns_get_rrs_next(dns_packet_t *packet, dns_rrs_t *rrs);

/* Read a record of the named type: the owner name (it fits when it is at most
 * name_size - 2 characters), the TTL and the data. They fail on a record of
 * another type and when the data is larger than the output (4 bytes for A, 16
 * for AAAA, text_size for CNAME, the text counted with its terminator). */
int dns_get_A(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, uint8_t addr[4]);
int dns_get_AAAA(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl,
                 uint8_t addr[16]);
int dns_get_CNAME(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, char *text,
                  int text_size);
int dns_get_SOA(const dns_rrs_t *rrs, char *name, int name_size, uint32_t *ttl, dns_soa_t *soa);

/* Writes the wire form of packet into buf, without compression: the header,
 * the question entries, the A, AAAA, NS, CNAME, PTR and SOA records of the
 * three record sections, then an OPT record (class = payload size, at least
 * 512) when the packet has options or a payload size. Returns the number of
 * bytes written, or -1 when they do not fit (a name is never cut) or a record
 * cannot be written; on failure buf may be partly written. */
int dns_encode(uint8_t *buf, int size, const dns_packet_t *packet);

/* Initialises packet in its buffer of size bytes and fills it from the length
 * bytes of a wire message. On failure the packet may be partly filled. */
int dns_decode(dns_packet_t *packet, int size, const uint8_t *data, int length);

#ifdef __cplusplus
}
#endif
