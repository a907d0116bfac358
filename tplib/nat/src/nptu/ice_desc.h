#pragma once
/* ICE description of one side of a UDP peer link: a user fragment, a
 * password and up to 40 candidate transport addresses with priorities, and
 * the SDP attribute text in which two peers exchange them (one component,
 * UDP only). Worker thread only.
 *
 * Remote text is untrusted: a ufrag or pwd longer than ICE_TEXT_MAX refuses
 * the whole text; candidate lines with an address that does not parse, a
 * port outside 1..65535, or an unspecified, loopback, multicast, broadcast
 * or link-local target are skipped ("parse sdp.invald: %s"). Private
 * addresses are kept. */
#include <stddef.h>
#include <stdint.h>

#include "stun_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ICE_TEXT_MAX 67
#define ICE_MAX_CANDIDATES 40
#define ICE_SDP_BUF_SIZE 4096

#define ICE_CAND_TYPE_HOST 1
#define ICE_CAND_TYPE_SRFLX 2
#define ICE_CAND_TYPE_PRFLX 3

/* The IPv6 host candidate's priority. */
#define ICE_PRIORITY_IPV6 0x7FFFFFFFu

typedef struct ice_candidate_s {
  int32_t type; /* ICE_CAND_TYPE_* */
  uint32_t priority;
  addr_record_t address;
} ice_candidate_t;

typedef struct ice_description_s {
  char ufrag[ICE_TEXT_MAX + 1];
  int32_t ufrag_len;
  char pwd[ICE_TEXT_MAX + 1];
  int32_t pwd_len;
  ice_candidate_t candidates[ICE_MAX_CANDIDATES];
  int32_t candidates_cnt;
  uint8_t gathered; /* local: gathering done; remote: "a=end-of-candidates" seen */
} ice_description_t;

/* Clears desc and takes ufrag and pwd (cut at ICE_TEXT_MAX); a null text is
 * replaced by a random one of 4 (ufrag) or 22 (pwd) letters and digits from
 * the cryptographic generator. 0. */
int ice_init_description(const char *ufrag, const char *pwd, ice_description_t *desc);

/* (type preference << 24) | 0x7FFFFF with 126 host, 100 srflx, 110 prflx,
 * 0 for any other type. */
uint32_t ice_compute_priority(int type);
/* Preference of an address when two nominated pairs compete (higher wins):
 * 0 for null; 0x7FFFFFFF for IPv6; 0x90000 | last byte for 10/8, 172.16/16
 * and 192.168/16; 0x900FF for 127.0.0.1; 1 for any other IPv4. */
uint32_t ice_compute_priority_by_addr(const addr_record_t *rec);

/* Appends a candidate (priority 0: by type). -1 when 40 are present ("cur
 * candidates_cnt=%d full") or an argument is null; else 0. */
int ice_add_candidate(ice_description_t *desc, int type, uint32_t priority, const addr_record_t *rec);
/* Searches from the last candidate: with rec, the first with its address and
 * port (type not compared); without, the first of that type. Null when none. */
ice_candidate_t *ice_find_candidate(ice_description_t *desc, int type, const addr_record_t *rec);

/* "%s:%u" of a record, in storage of the calling thread. */
const char *ice_addr_record_tostring(const addr_record_t *rec);

/* Host candidates of the IPv4 socket sock4: its own address when bound to
 * one, else the IPv4 addresses of the interfaces (not docker*, tun*, tap*,
 * not loopback, link-local or unspecified; at most 39), the last found
 * first. 0. */
int ice_gather_local_candidates(ice_description_t *desc, int sock4);

/* Writes the text of desc, whole CR LF lines only, zero-terminated. A
 * candidate line that does not fit is left out with the ones after it; room
 * is always kept for the last line ("a=end-of-candidates" when gathered, else
 * "a=ice-options:trickle"). The bytes written (without the terminator); -1
 * when even the ufrag, pwd and last lines do not fit. */
int ice_generate_sdp(const ice_description_t *desc, char *buf, int size);
/* Fills desc from text (see above). 0; -1 without ufrag or pwd, or when one
 * is longer than ICE_TEXT_MAX. */
int ice_parse_sdp(const char *text, ice_description_t *desc);

#ifdef __cplusplus
}
#endif
