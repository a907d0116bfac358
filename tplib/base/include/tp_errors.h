#pragma once
/* Result codes of the transport library. 0 is success; the positive codes are
 * shared by every layer of the daemon. */

#define TP_ERR_THREAD 2001   /* the worker thread could not be created */
#define TP_ERR_NOMEM 2003    /* memory, or a handle's event, timer or buffer, could not be had */
#define TP_ERR_NOFUNC 2011   /* the handle's kind has no such operation */
#define TP_ERR_PARAM 2013    /* missing or bad argument; invalid or destroyed handle; empty input buffer */
#define TP_ERR_SEND 2020     /* a call could not be posted; stream not connected, buffer full, nothing to read */
#define TP_ERR_NOTREADY 2021 /* the handle has no I/O event; a stream is not ready to send */
#define TP_ERR_SIGN 2024     /* the signalling server's signature does not match */
#define TP_ERR_LISTEN 2101   /* a listening socket could not be made */
#define TP_ERR_NOBUF 2304    /* the handle has no buffer for a buffer operation */
#define TP_ERR_CRYPTO 2601   /* the RSA or AES step of the server authentication failed */
