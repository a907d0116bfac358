/* Subtitle slaves and track names.
 *
 * The host adds subtitle files (local paths, or locations on the NAS with
 * an access token in the query) and shows subtitle tracks from small JSON
 * texts. The helpers here are plain functions of their arguments, so the
 * tests can check every rule without an engine:
 *
 *  - slave duplicates: two locations that differ only in their token
 *    parameters are the same slave; anything else is compared whole (a
 *    prefix is not a match: b.srt is not b.srt.bak);
 *  - track names: "English - Track 1" and the like, from the language code
 *    and description that the demuxer gave;
 *  - JSON texts of "spu-es": escaped, with tokens masked;
 *  - the file name shown for a subtitle file, from its location.
 */
#ifndef VUR_LIB_SUBTITLES_H
#define VUR_LIB_SUBTITLES_H

#include <string>

/* The location with every query parameter whose name contains "token" (any
 * case) removed, separators tidied; the rest is kept as it is. */
std::string vur_strip_token_params(const char *location);

/* True when the two slave locations name the same source. */
bool vur_same_slave_location(const char *a, const char *b);

/* Text with '"', '\\' and control characters escaped for a JSON string, and
 * invalid UTF-8 replaced with U+FFFD, so that the result always parses. */
std::string vur_json_escape(const std::string &text);

/* English name of a language code (ISO 639-1 or -2, any case), localised;
 * the code itself when the engine does not know it; "" for no code or
 * "und". */
std::string vur_language_name(const char *code);

/* Plain name of a track: language name, description, and n, the number of
 * choices that were in the list before the track's choice ("Track" is
 * localised). */
std::string vur_track_plain_name(const std::string &language_name,
                                 const std::string &description, long long n);

/* File name shown for a subtitle file read from source_location ("%s://%s"
 * of its access and location). For network locations it comes from the
 * "subtitle_path=" parameter (its last "%2F" separator, any case, that has
 * something after it); without that parameter it is plain_name. */
std::string vur_subtitle_file_name(const std::string &source_location,
                                   const std::string &plain_name);

/* The JSON texts of the "spu-es" choices. */
std::string vur_spu_disable_json(void);
std::string vur_spu_track_json(const std::string &name, int track_id);
std::string vur_spu_file_json(const std::string &name, const std::string &location,
                              int track_id);

#endif
