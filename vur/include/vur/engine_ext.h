/* Engine values that the system adds, shared between its own components
 * (the layer, the wrapping demuxer, the registry and test modules).
 *
 * libvlccore and every stock plugin are binaries built with the stock
 * numbering, so an added value must sit in a slot that stock code never
 * uses, and no stock value may move. The static assertions below pin the
 * stock neighbours of each added value: a libvlccore update that moves one
 * of them stops the build here instead of breaking the ABI silently.
 *
 * C and C++. Needs the core headers (vur_core_headers). */
#ifndef VUR_ENGINE_EXT_H
#define VUR_ENGINE_EXT_H

#include <vlc_common.h>
#include <vlc_block.h>
#include <vlc_demux.h>
#include <vlc_es.h>
#include <vlc_es_out.h>
#include <vlc_input.h>
#include <vlc_stream.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- input */

/* Input events raised on "intf-event" after the stock ones. */
enum {
    VUR_INPUT_EVENT_SOURCE_ERROR = 27, /* a source error is pending: report it */
    VUR_INPUT_EVENT_RESUME_ERROR = 28, /* the audio output failed to resume */
    VUR_INPUT_EVENT_PRE_POSITION = 29, /* "pre-position" changed */
};

/* Input states that only appear in state reports. */
enum {
    VUR_FORMAT_UNSUPPORTED_S = 6, /* reported instead of ERROR_S */
    VUR_FIRST_PICTURE_S = 8,      /* a video decoder queued its first picture */
};

/* ---------------------------------------------------------------- demux / stream */

/* double *: share of the source read or buffered ahead, 0..1 (may exceed 1
 * before clamping). Answered by the wrapping demuxer. */
#define VUR_DEMUX_GET_PRE_POSITION 0x31A
/* uint64_t *: bytes a stream holds ahead of its read position. */
#define VUR_STREAM_GET_BUFFERED_SIZE 8

/* ---------------------------------------------------------------- blocks */

/* Wait for the next key frame before decoding (H.264/HEVC after a gap). */
#define VUR_BLOCK_FLAG_WAIT_IFRAME 0x4000
/* The block's bytes were read from the source by the demuxer itself and
 * count as read bytes; the wrapping demuxer's es_out counts and strips it. */
#define VUR_BLOCK_FLAG_READ_BYTES 0x8000

/* ---------------------------------------------------------------- es_out */

/* Selected-track query: const char *psz_var, int *pi_track_id. Answered by
 * the wrapping demuxer's es_out for the demuxers under it and never passed
 * on: a stock es_out would log "unknown query" and fail. It lives in the
 * private range so that no stock query can ever collide with it. */
#define VUR_ES_OUT_GET_SELECTED_TRACK_ID (ES_OUT_PRIVATE_START + 0x500)

/* ---------------------------------------------------------------- languages */

/* The language record that libvlccore exports through GetLang_*; it is not
 * in the installed headers. */
struct iso639_lang_t {
    const char *psz_eng_name;  /* English name */
    const char psz_iso639_1[3];  /* 2-letter code */
    const char psz_iso639_2T[4]; /* 3-letter terminology code */
    const char psz_iso639_2B[4]; /* 3-letter bibliographic code */
};
const iso639_lang_t *GetLang_1(const char *);
const iso639_lang_t *GetLang_2T(const char *);
const iso639_lang_t *GetLang_2B(const char *);

/* ---------------------------------------------------------------- project modules */

/* Name and shortcut of the wrapping demuxer (built into TolvanPlayer). */
#define VUR_WRAPDEMUX_NAME "tolvandemux"
/* Input address variable through which project modules reach the input's
 * track registry (created by the layer before input_Start). */
#define VUR_TRACK_REGISTRY_VAR "vur-track-registry"

/* Adds bytes that a module downloaded outside the input's access stream to
 * the read-bytes count of obj's input (found by inheritance; nothing
 * happens outside an input created by the layer). */
VLC_API void vur_input_add_read_bytes(vlc_object_t *obj, uint64_t bytes);

/* Asks for track_id on the next ES that demux adds through its es_out.
 * Call right before es_out_Add. Returns VLC_EGENERIC when demux does not run
 * under the wrapping demuxer (the add then gets a counted id). */
VLC_API int vur_es_request_track_id(demux_t *demux, int track_id);

/* Track id <-> ES id of an input; -1 without a registry or for an unknown
 * id. An unknown track id of the audio or embedded-subtitle ranges is
 * remembered as wanted and selected once its ES exists. */
VLC_API int input_Get_ES_Tn_Id(input_thread_t *input, int es_id);
VLC_API int input_Get_ES_Id(input_thread_t *input, int track_id);
/* Removes the "spu-es" choice of track_id and raises the ES event; the ES
 * stays. Returns the ES id, -1 when nothing was removed. type is unused. */
VLC_API int input_Del_Spu_Id(input_thread_t *input, int type, int track_id);

/* Schedules the notification VUR_TRACK_LOAD_ALL_MSG, posted with no object
 * on the default notification centre from the main queue
 * VUR_TRACK_LOAD_ALL_DELAY_NS after the call. Any thread. Nothing in the
 * engine observes it: it is for the host. */
VLC_API void PostTrackLoadAll(void);
#define VUR_TRACK_LOAD_ALL_MSG "AppleTrackLoadAllMsg"
#define VUR_TRACK_LOAD_ALL_DELAY_NS 3000000000LL

#ifdef __cplusplus
}
#endif

/* ---------------------------------------------------------------- stock neighbours */

#ifdef __cplusplus
#define VUR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VUR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VUR_STATIC_ASSERT(ES_OUT_SET_ES_FMT == 11, "stock es_out query numbering changed");
VUR_STATIC_ASSERT(ES_OUT_POST_SUBNODE == 23, "stock es_out query numbering changed");
VUR_STATIC_ASSERT(DEMUX_FILTER_DISABLE == 0x319, "stock demux query numbering changed");
VUR_STATIC_ASSERT(STREAM_IS_DIRECTORY == 7, "stock stream query numbering changed");
VUR_STATIC_ASSERT(INPUT_EVENT_VOUT == 21, "stock input event numbering changed");
VUR_STATIC_ASSERT(ERROR_S == 5, "stock input state numbering changed");
VUR_STATIC_ASSERT(BLOCK_FLAG_SINGLE_FIELD == 0x2000, "stock block flags changed");
VUR_STATIC_ASSERT((VUR_BLOCK_FLAG_READ_BYTES & (BLOCK_FLAG_CORE_PRIVATE_MASK | BLOCK_FLAG_PRIVATE_MASK)) == 0,
                  "added block flags must stay outside the private masks");
#undef VUR_STATIC_ASSERT

#endif
