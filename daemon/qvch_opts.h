/* Command-line options and server addresses of the daemon.
 *
 * Options: one or two dashes and the whole name, then the value either after
 * "=" in the same argument or as the next argument. A next argument that
 * begins with a dash is never a value; an option without a value is present
 * with the value "".
 *
 * Addresses: "host:port", "host%3Aport" (the URL-encoded colon, any case),
 * "host" alone (default port), or "[IPv6 literal]" with an optional ":port".
 * The port is the leading decimal digits after the separator (0 when there
 * are none); an empty host is no host.
 */
#ifndef QVCH_OPTS_H
#define QVCH_OPTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of the index-th occurrence (0 = the first) of the option, or null
 * when there are not that many. The result points into argv, or is "". */
const char *get_opt_arg(int argc, char *const argv[], const char *name, int index);

/* Splits an address. A null or empty val gives def_host and def_port.
 * *host is a fresh malloc copy (free it), or null for no host. Returns 0, or
 * -1 with *host null when the port digits give a number above 65535, when a
 * "[" has no "]", when text other than a port follows the "]", or when
 * memory runs out. */
int qvch_parse_addr(const char *val, const char *def_host, int def_port, char **host, int *port);

#ifdef __cplusplus
}
#endif

#endif
