/* The daemon tolvanQvp2p_pro: start-up, the lost-session policy and stop.
 *
 * qvch_main runs the whole life of the daemon on the calling (main) thread:
 *   1. -h or --help: the usage text on standard output, status 2;
 *   2. -c names config.ini, a regular file that can be read (else usage on
 *      standard error, status 2; a FIFO or device is never opened for a
 *      blocking read); it is read and checked (status 3 for any refusal: a
 *      value such as a port that is not a whole number, the listen address,
 *      a certificate, key, log or credentials file), relative paths taken
 *      from config.ini's folder; the library is configured (status 3 when it
 *      refuses) and the report server set; a log file the library cannot
 *      open is named on standard error and the daemon runs without a log;
 *   3. [local] peerid (else usage, status 2) starts the library as caller
 *      (status 4 when it fails);
 *   4. the worker opens the control server (status 5 when it cannot listen);
 *   5. the main thread waits for SIGTERM or SIGINT, then stops the library
 *      and returns 0.
 * Every status 2 to 5 also writes "tolvanQvp2p_pro: <reason>" on standard
 * error.
 *
 * Lost-session policy (qvch_disconn_cb, on the worker): with [local] refresh
 * on, a session lost with errcode 780 or 781 (any code above 778) is
 * refreshed; everything else destroys the session: refresh off, a lower
 * errcode (311, 444, 666 from the callee), unreadable peer info, or a refresh
 * that fails.
 */
#ifndef QVCH_H
#define QVCH_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVCH_PROG "tolvanQvp2p_pro"

enum { QVCH_EXIT_USAGE = 2, QVCH_EXIT_CONFIG = 3, QVCH_EXIT_START = 4, QVCH_EXIT_LISTEN = 5 };

int qvch_main(int argc, char **argv);
void qvch_usage(FILE *out, const char *prog);

/* The session callbacks every connect of the control API installs. */
void qvch_conned_cb(const char *remote_peerid, int tunnel_kind, void *user_data);
void qvch_disconn_cb(const char *remote_peerid, int tunnel_kind, void *user_data);
void qvch_recv_cb(const char *remote_peerid, int zero, const void *data, int len, void *user_data);
/* The auto refresh flag ([local] refresh); written before the library starts. */
void qvch_set_auto_refresh(int on);

/* ---- start-up checks (qvch_checks.cpp); each gives 0, or -1 with err ---- */
/* A dotted IPv4 literal, inside 127.0.0.0/8 unless allow_remote. */
int qvch_check_listen(const char *host, int allow_remote, char *err, int errlen);
/* A readable file holding at least one certificate. */
int qvch_check_cert(const char *key, const char *path, char *err, int errlen);
/* A readable public key file (SubjectPublicKeyInfo or PKCS#1). */
int qvch_check_pubkey(const char *key, const char *path, char *err, int errlen);
/* Missing, or a regular file (not a link) owned by the effective user. */
int qvch_check_log_path(const char *path, char *err, int errlen);
/* path when absolute, else base_dir "/" path; a fresh malloc copy. */
char *qvch_resolve_path(const char *base_dir, const char *path);

#ifdef __cplusplus
}
#endif

#endif
