#pragma once
// The UDP hole-punching agent: two UDP sockets (IPv4 and IPv6), the local and
// remote ICE descriptions, and the check entries (one per remote address to
// try, plus one for the STUN server). It gathers, sends and answers STUN
// Binding checks with integrity, resolves role conflicts, nominates and
// selects the pair that carries user datagrams. Time is passed in (ms).
// Worker thread only.
//
// Callbacks run from inside the agent and may release it with nptu_destroy:
// a guard counter keeps the memory until the running call returns, and that
// call then returns at once (-1 from nptu_agent_input).
#include <stdint.h>

#include "ice_desc.h"

extern "C" {

#define ICE_ENTRY_TYPE_SERVER 0
#define ICE_ENTRY_TYPE_PEER 1
#define NPTU_MAX_ENTRIES 41
#define NPTU_INTERVAL_MS 300
#define NPTU_IDLE_INTERVAL_MS 15000
#define NPTU_CONNECT_TIMEOUT_MS 15000
#define NPTU_MAX_READS 64
#define NPTU_RECV_BUF_SIZE 1600
// Receive and send buffer of each agent socket, in bytes (the kernel counts
// double): a transport window of full datagrams with their overhead.
#define NPTU_SOCK_BUF (4 * 1024 * 1024)

#define NPTU_STATE_CHECKING 0
#define NPTU_STATE_CONNECTED 2
#define NPTU_STATE_FAILED 3

typedef struct nptu_agent_s nptu_agent_t;

typedef void (*nptu_state_cb)(nptu_agent_t *agent, int state, void *user_data);
typedef void (*nptu_gather_done_cb)(nptu_agent_t *agent, void *user_data);
typedef void (*nptu_recv_cb)(nptu_agent_t *agent, const void *data, int len, void *user_data);

typedef struct nptu_config_s {
  const char *remote_agent_name;  // required
  const char *stun_server_host;   // null: no server-reflexive candidate
  uint16_t stun_server_port;      // 0: 3478
  const char *local_ip;           // null: any
  uint16_t local_port;
  nptu_state_cb state_cb;
  nptu_gather_done_cb gather_done_cb;
  nptu_recv_cb recv_cb;           // registered, never called
  void *user_data;
} nptu_config_t;

typedef struct ice_entry_s {
  int32_t type;            // ICE_ENTRY_TYPE_*
  int32_t state;           // 0 in progress, 1 failed, 2 succeeded
  int32_t nominate_state;  // 0 none, 1 prepared, 2 nominated
  int32_t role;            // mode when the latest request was sent
  addr_record_t addr;
  uint8_t tid[STUN_TID_LEN];
  int32_t left;            // requests allowed beyond the next one
  uint64_t next_time;
} ice_entry_t;

struct nptu_agent_s {
  struct {
    char *remote_agent_name;
    char *stun_server_host;
    uint16_t stun_server_port;
    char *local_ip;
    uint16_t local_port;
    nptu_state_cb state_cb;
    nptu_gather_done_cb gather_done_cb;
    nptu_recv_cb recv_cb;
    void *user_data;
  } config;
  int32_t state;
  int32_t next_state;
  int32_t mode;  // 1 controlling, 0 controlled
  int sock4;
  int sock6;
  ice_description_t local;
  ice_description_t remote;
  ice_entry_t entries[NPTU_MAX_ENTRIES];
  int32_t entries_cnt;
  ice_entry_t *selected_entry;
  uint64_t tie_breaker;
  uint64_t now;
  uint64_t dispatch_timestamp;
  uint8_t gather_done;
  uint8_t first_pass;
};

// A new agent (sockets bound, gathering run: gather_done_cb may run before
// it returns, and may release the agent, which then gives null). Null on
// failure.
nptu_agent_t *nptu_create(const nptu_config_t *config, int controlling, uint64_t now);
// Closes the sockets and releases the agent (freed once no call runs in it).
void nptu_destroy(nptu_agent_t *agent);
// Parses the peer's text, adds guessed ports and a peer entry per remote
// candidate, and runs a dispatch pass. 0; -2 refused text; -1 no agent.
int nptu_set_remote_sdp(nptu_agent_t *agent, const char *text);
// One pass of checks, selection and time-outs; *interval (may be null) gets
// the delay before the next pass. 0; -1 released meanwhile or no agent.
int nptu_agent_dispatch(nptu_agent_t *agent, uint64_t now, int *interval);
// Reads fd (at most NPTU_MAX_READS datagrams), handling STUN messages. 1 with
// *len when a user datagram from a checked entry is in buf; 0 when none; -1
// when the agent was released meanwhile or an argument is missing.
int nptu_agent_input(nptu_agent_t *agent, void *buf, int size, int *len, uint64_t now, int fd);
// One datagram to the selected entry: 0; -1 send failure; -2 would block
// after the bounded retries; -3 no selected entry.
int nptu_agent_send_user_msg(nptu_agent_t *agent, const void *data, int len);
int nptu_agent_get_sock4(const nptu_agent_t *agent);
int nptu_agent_get_sock6(const nptu_agent_t *agent);

// Gathering steps (run by nptu_create and on the server's answer).
int nptu_gather_candidates(nptu_agent_t *agent);
int nptu_agent_add_stun_server(nptu_agent_t *agent);
int nptu_agent_add_local_reflexive_candidate(nptu_agent_t *agent, const addr_record_t *mapped);
int nptu_agent_add_pmp(nptu_agent_t *agent, uint16_t eport);
// 1 when gathering is done (the callback runs the first time), 0 while the
// server is pending, -1 when the agent was released by the callback.
int nptu_agent_gather_done(nptu_agent_t *agent);
// The local text: 0; -2 when it cannot be made; -1 without agent.
int nptu_get_local_sdp(nptu_agent_t *agent, char *buf, int size);
// Adds a check entry: its index; -3 full; -1 when one with that address
// exists.
int nptu_agent_add_entry(nptu_agent_t *agent, int type, const addr_record_t *addr);

// Guard counter: nptu_agent_hold before calling out, nptu_agent_unhold after;
// unhold gives 0 (and frees) when the agent was released meanwhile.
void nptu_agent_hold(nptu_agent_t *agent);
int nptu_agent_unhold(nptu_agent_t *agent);

}  // extern "C"
