/* Which demuxer the wrapping demuxer opens for a location.
 *
 * Transport streams, program streams, MPEG audio, Ogg and AVI go to the
 * FFmpeg-based demuxer; M2TS is flagged for the core's clock handling; raw
 * PCM locations are refused. Decided from the location's extension: the
 * text after the last '.' of its last path segment, compared whole and
 * without case. For a location whose scheme is not "file", the query and
 * fragment are cut first ("film.ts?x=1" is a TS file, "movie.mkv?sig=a.ts"
 * is not), and ".tsv" is no ".ts". */
#ifndef VUR_WRAPDEMUX_RULES_H
#define VUR_WRAPDEMUX_RULES_H

#include <string>

struct vur_demux_choice {
    std::string ext;       /* the extension as judged, without the dot; may be empty */
    std::string name;      /* demuxer name to open: the requested one or "avformat" */
    bool forced_avformat;  /* name was replaced: look it up strictly, no fallback */
    bool m2ts;             /* value for "data-source-type-m2ts" */
    bool refuse;           /* raw PCM: do not open */
};

/* access: the location's scheme ("file", "http", ...; NULL or "" count as a
 * local file); location: without the scheme; requested: the demuxer name
 * the core asked for ("any", "ts", "subtitle", ...). */
vur_demux_choice vur_choose_demux(const char *access, const char *location, const char *requested);

/* The extension as described above. */
std::string vur_location_extension(const char *access, const char *location);

#endif
