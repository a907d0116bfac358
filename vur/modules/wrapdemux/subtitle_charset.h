/* Charset detection of external text subtitle files, inside the wrapping
 * demuxer, so that legacy encodings without a byte order mark (GB18030,
 * Windows-1252, Shift_JIS...) reach the subtitle decoder in UTF-8.
 *
 * When the wrapper opens with the requested name "subtitle", before its
 * inner stock demuxer:
 *   1. 16 bytes are peeked; fewer refuse the file (VLC_ETIMEOUT: no stock
 *      demuxer takes it instead). A byte order mark ends here: the stock
 *      demuxer handles marked files.
 *   2. CheckCode: up to 4096 bytes are fed to uchardet in 1024-byte slices;
 *      "Detected charset: %s" at debug level.
 *   3. The plan (charset_plan): UTF-8 passes and is announced; an empty
 *      result or a charset the converter does not know is neither converted
 *      nor announced (the player's "subsdec-encoding" then applies);
 *      UTF-16 without a mark is converted whole into a memory stream and
 *      announced as UTF-8; any other charset is converted per subtitle and
 *      UTF-8 announced.
 * Format probing runs in the stock demuxer on the unconverted bytes. In the
 * wrapper's es_out (vur_wrap_es_hooks) the text ESs (SUBT, SSA) get the
 * announced encoding and the language taken from the file name, and each of
 * their blocks is converted (convert2Utf8); CEA-608 blocks and binary
 * formats pass unchanged.
 *
 * Threads: the open and the es_out calls run on the demux thread. */
#ifndef VUR_WRAPDEMUX_SUBTITLE_CHARSET_H
#define VUR_WRAPDEMUX_SUBTITLE_CHARSET_H

#include <vlc_common.h>
/* The engine's charset header uses C's restrict. */
#ifndef restrict
#define restrict __restrict__
#define VUR_CHARSET_RESTRICT_DEFINED
#endif
#include <vlc_charset.h>
#ifdef VUR_CHARSET_RESTRICT_DEFINED
#undef restrict
#undef VUR_CHARSET_RESTRICT_DEFINED
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "es_out_wrap.h"

/* ---- engine-free units ---- */

/* "UTF-8", "UTF-16LE" or "UTF-16BE" for a leading byte order mark. */
std::optional<std::string> vur_subtitle_bom(const uint8_t *data, size_t size);

/* uchardet's name for the bytes, fed in 1024-byte slices ("" when it
 * recognises nothing). */
std::string vur_subtitle_detect(const uint8_t *data, size_t size);

struct vur_charset_plan {
    enum Kind {
        Pass,       /* no conversion, nothing announced */
        Announce,   /* no conversion, `announce` announced */
        PerBlock,   /* convert each text from `from`, "UTF-8" announced */
        WholeFile,  /* convert the whole file from `from`, "UTF-8" announced */
    } kind = Pass;
    std::string from;
    std::string announce;
};
/* The plan for a detected name; `known(name)` tells whether the converter
 * can convert from it. */
vur_charset_plan vur_subtitle_plan(const std::string &detected, bool (*known)(const char *));

/* The language of a subtitle file: the text between the last two dots of
 * its file name (folders ignored), when it is 2-16 ASCII letters optionally
 * followed by "-" or "_" parts of letters and digits (en, chs, pt-BR,
 * zh-Hans). */
std::optional<std::string> vur_subtitle_language(const char *path);

/* Converts `count` bytes (the text and its NUL) with an output budget of
 * 6 x count bytes. A newly allocated NUL-terminated text, or NULL with
 * *unconverted set to the input bytes left. */
char *convert2Utf8(vlc_iconv_t cd, const char *text, size_t count, size_t *unconverted);

/* Whole-file conversion, at most kMaxWholeFile bytes of output. */
inline constexpr size_t kVurMaxWholeFile = 32u << 20;
std::optional<std::string> vur_convert_whole(vlc_iconv_t cd, const uint8_t *data, size_t size);

/* ---- the wrapper's part ---- */

class vur_subtitle_charset;

/* Runs steps 1 to 3 on the wrapper `d`. VLC_SUCCESS with *out set (NULL
 * when nothing is to be done) and *replacement set to a memory stream that
 * replaces the source for the inner demuxer (WholeFile), else NULL;
 * VLC_ETIMEOUT when the file is too short. */
int vur_subtitle_charset_open(demux_t *d, vur_subtitle_charset **out, stream_t **replacement);

/* The es_out hooks of a charset (owned by the charset). */
vur_wrap_es_hooks *vur_subtitle_charset_hooks(vur_subtitle_charset *c);
void vur_subtitle_charset_delete(vur_subtitle_charset *c);

#endif
