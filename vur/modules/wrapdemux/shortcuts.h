/* Names under which the wrapping demuxer "tolvandemux" registers: every
 * demux name of the installed engine that a content type, an MRL or
 * ":demux=" can ask for, plus "subtitle" (subtitle slaves and detected
 * subtitle files are opened with it).
 *
 * Checked in on purpose: vur_wrapdemux_tests compares it with the demux
 * modules of the installed engine, so a libvlccore update that adds,
 * renames or drops a demuxer shows up as a failing test instead of a
 * silently unwrapped format. Keep it sorted. */
#ifndef VUR_WRAPDEMUX_SHORTCUTS_H
#define VUR_WRAPDEMUX_SHORTCUTS_H

static const char *const vur_wrapdemux_shortcuts[] = {
    "a52",      "aac",       "ac3",       "adaptive", "aiff",      "asf",      "au",
    "avformat", "avi",       "caf",       "cdg",      "demux_cdg", "demux_stl", "demuxdump",
    "dirac",    "diracsys",  "directory", "dmxmus",   "dts",       "dump",     "dvdnav",
    "eac3",     "es",        "ffmpeg",    "flac",     "flacsys",   "h264",     "h265",
    "hevc",     "image",     "libbluray", "m4a",      "m4v",       "mjpeg",    "mka",
    "mkv",      "mlp",       "mod",       "mp3",      "mp4",       "mp4a",     "mpc",
    "mpga",     "mpgv",      "nsc",       "nsv",      "nuv",       "ogg",      "ps",
    "pva",      "rawaud",    "rawdv",     "rawvid",   "rawvideo",  "real",     "rm",
    "sap",      "sdp",       "sid",       "smf",      "stats",     "stl",      "subtitle",
    "thd",      "ts",        "tta",       "ttml",     "ty",        "vc1",      "vobsub",
    "voc",      "wav",       "webvtt",    "wmv",      "xa",
};

/* Stock demux modules (by module name) that the wrapper leaves alone: h26x
 * is asked for by its shortcuts "h264" and "hevc" (in the table), and the
 * SDI capture demuxer only by its own capture access. The table test
 * accepts them as missing. */
static const char *const vur_wrapdemux_unwrapped[] = {
    "h26x",
    "linsys_sdi",
};

#endif
