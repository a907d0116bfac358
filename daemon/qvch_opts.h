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

/* The same forms for a configuration value, with a strict port: the text
 * after the separator must be a whole decimal number from 1 to 65535 (0 too
 * when allow_zero), so "h:44x", "h:-1", "h:" and "h:65536" are refused rather
 * than read as another port. Blanks, tabs, CRs and LFs around the address are
 * dropped, and so is a note that begins with "#" or ";" after a blank. A value
 * without a separator, and an empty or null one, takes the defaults as above.
 * Returns 0, or -1 with *host null and *why a static text saying what is
 * wrong. */
int qvch_parse_config_addr(const char *val, const char *def_host, int def_port, int allow_zero, char **host,
                           int *port, const char **why);

#ifdef __cplusplus
}
#endif

#endif
