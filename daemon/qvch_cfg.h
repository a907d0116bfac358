/* The daemon's configuration: config.ini read into one checked record.
 *
 * | section | key      | field(s)                  | default                    |
 * |---------|----------|---------------------------|----------------------------|
 * | local   | peerid   | peerid                    | null (required at start)   |
 * | local   | listen   | listen_host, listen_port  | 127.0.0.1:16880            |
 * | local   | appgroup | appgroup                  | null                       |
 * | local   | refresh  | refresh (0 or 1)          | 0                          |
 * | local   | authfile | authfile (path)           | null (every /qvc/ refused) |
 * | local   | allow_remote | allow_remote (0 or 1) | 0 (listen on loopback only)|
 * | stun    | addr     | stun_host, stun_port      | QVCH_DEFAULT_STUN_HOST:3479|
 * | sip     | addr     | sip_host, sip_port        | QVCH_DEFAULT_SIP_HOST:443  |
 * | sip     | tls      | sip_tls (0 or 1)          | 1                          |
 * | sip     | cert     | sip_cert, only with tls 1 | null                       |
 * | sip     | pubkey   | sip_pubkey                | null                       |
 * | report  | addr     | report_host, report_port  | unset                      |
 * | report  | tls      | report_tls (0 or 1)       | 1                          |
 * | report  | cert     | report_cert, only tls 1   | null                       |
 * | log     | lev      | log_lev (0..4, else 5 off)| 3                          |
 * | log     | maxsize  | log_maxsize (>= 65536)    | 52428800                   |
 * | log     | path     | log_path                  | "./qvp2p_http.log"         |
 *
 * Values:
 * - integers: an optional sign and decimal digits within int, optionally
 *   followed by blanks and a note that begins with "#" or ";";
 * - tls and allow_remote: 0 or 1;
 * - peerid: 1 to 63 of A-Z a-z 0-9 . _ -; appgroup: 1 to 30 of the same;
 * - addresses (qvch_parse_config_addr): host, "host:port" or "host%3Aport",
 *   the port a whole decimal number from 1 to 65535; listen also takes port 0
 *   (a port the system picks), and listen, stun and sip need a host; the
 *   report server is set only with a host and a port above 0 (no port, or
 *   port 0, leaves it unset);
 * - maxsize below 65536 is raised to 65536.
 * Text values point into the ini_t, which must outlive the record; host
 * fields are copies that qvch_cfg_free releases.
 */
#ifndef QVCH_CFG_H
#define QVCH_CFG_H

#include "qvch_ini.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Built-in servers: names under .invalid never resolve, so a daemon left
 * with them runs without servers until config.ini names real ones. */
#define QVCH_DEFAULT_STUN_HOST "stun.qvp2p.invalid"
#define QVCH_DEFAULT_STUN_PORT 3479
#define QVCH_DEFAULT_SIP_HOST "sip.qvp2p.invalid"
#define QVCH_DEFAULT_SIP_PORT 443
#define QVCH_DEFAULT_LISTEN_HOST "127.0.0.1"
#define QVCH_DEFAULT_LISTEN_PORT 16880
#define QVCH_DEFAULT_LOG_LEV 3
#define QVCH_LOG_OFF 5
#define QVCH_DEFAULT_LOG_MAXSIZE 52428800
#define QVCH_MIN_LOG_MAXSIZE 65536
#define QVCH_DEFAULT_LOG_PATH "./qvp2p_http.log"
#define QVCH_MAX_PEERID 63
#define QVCH_MAX_APPGROUP 30
#define QVCH_MAX_WARN 4
#define QVCH_WARN_LEN 160

typedef struct qvch_cfg_s {
  const char *peerid;
  char *listen_host;
  int listen_port;
  const char *appgroup;
  int refresh;
  const char *authfile;
  int allow_remote;
  char *stun_host;
  int stun_port;
  char *sip_host;
  int sip_port;
  int sip_tls;
  const char *sip_cert;
  const char *sip_pubkey;
  char *report_host; /* null: no report server */
  int report_port;
  int report_tls;
  const char *report_cert;
  int log_lev;
  int log_maxsize;
  const char *log_path;
  int nwarn; /* texts for the start-up to log */
  char warn[QVCH_MAX_WARN][QVCH_WARN_LEN];
} qvch_cfg_t;

/* Fills cfg from ini (null reads as an empty file). Returns 0, or -1 with err
 * naming the section, key and value that was refused (err may be null); cfg
 * then holds no copies. */
int qvch_cfg_read(const ini_t *ini, qvch_cfg_t *cfg, char *err, int errlen);

/* Frees the host copies; the record may be read again afterwards. */
void qvch_cfg_free(qvch_cfg_t *cfg);

#ifdef __cplusplus
}
#endif

#endif
