#!/usr/bin/env python3
"""Differential test: runs one scenario on the project's engine layer
(vur_scenario) and on Debian's libvlc (vur_oracle), each in its own process,
and compares the transcripts (line formats: see scenario.cpp).

Event sequences are compared after two normalisations:
  * time (267) and position (268) reports outside the playing state are
    dropped, and
  * every run of the periodic events 259, 267 and 268 becomes the set of
    types it holds (their number and interleaving depend on timing).
Values marked V must be equal, N within the tolerance printed with them,
P by presence, S (sequences of picture hashes) by the pictures both
runs show: at least SEQ_MIN_COMMON of them, in the same order in both. The deliberate differences below are accepted, each only
for the exact pair of values given."""

import argparse
import os
import subprocess
import sys
import tempfile

# (scenario, key) -> (ours, oracle, reason). Values as printed.
DELIBERATE = {
    ("versions", "changeset"): (
        '"1.00.252-1-ga1d48016"', '"3.0.24-rc1-0-g6de05adcba"',
        "this engine's changeset (engine variables, publish version)"),
    ("versions", "nsobject_after"): (
        "1", "0",
        "the drawable is kept in \"drawable-nsobject\" and output selection stays automatic"),
    ("event_names", "name.1548"): (
        '"MediaPlayerVideoFirstRender"', '"Unknown Event"',
        "the event-name table's added row (media player events)"),
    ("variables", "var.input-record-path"): (
        'type=64 value=""', "type=0 value=absent", "added media player variable"),
    ("variables", "var.apple-display-callback"): (
        "type=112 value=NULL", "type=0 value=absent", "added media player variable"),
    ("variables", "var.apple-display-data"): (
        "type=112 value=NULL", "type=0 value=absent", "added media player variable"),
    ("variables", "var.audio-meter"): (
        'type=64 value="ebur128"', "type=0 value=absent", "added media player variable"),
    ("variables", "var.drawable-nsobject"): (
        "type=112 value=NULL", "type=0 value=absent",
        "created on every platform to hold the drawable"),
    ("tracks", "audio_tracks.names"): (
        '"Disable";"English - Track 1";"French - Track 2";',
        '"Disable";"Track 1 - [English]";"Track 2 - [French]";',
        "track names: language, then description or \"Track\" and the count"),
    ("tracks", "spu_tracks.names"): (
        '"{"subtitle_name":"Disable","subtitle_type":"0","subtitle_location":"","subtitle_index":"-1"}";'
        '"{"subtitle_name":"English - Track 1","subtitle_type":"0","subtitle_index":"6144"}";',
        '"Disable";"Track 1 - [English]";',
        "subtitle tracks are described by JSON texts carrying the track id"),
    ("formats", "clip.mpg.tracks"): (
        '0:mpga:NULL;1:mp1v:NULL;', '0:mpga:NULL;1:mpgv:NULL;',
        "program streams go to the FFmpeg demuxer, which names the MPEG-1 video codec"),
    ("formats", "clip.vob.tracks"): (
        '0:a52 :NULL;1:mp2v:NULL;', '0:a52 :NULL;1:mpgv:NULL;',
        "program streams go to the FFmpeg demuxer, which names the MPEG-2 video codec"),
    ("formats", "film.M2TS.tracks"): (
        '0:mp4a:"eng";1:h264:NULL;2:ssa :NULL;', '1:h264:NULL;2:ssa :NULL;',
        "M2TS goes to the FFmpeg demuxer, which finds the audio track of a 2 s clip"),
    ("tracks", "set_audio_track_unknown"): (
        "0", "-1", "an unknown track id is remembered as wanted and leaves the selection"),
}

# (scenario, key) -> reason: values that may differ either way. The input
# bitrate comes from the layer's own sampler, which falls to 0 once nothing
# has been read for 3 s; whether that has happened when a clip ends is a
# matter of timing, as are losses.
DELIBERATE_ANY = {
    ("play_to_end", "end.input_bitrate"): "input bitrate from the layer's sampler",
    # Both engines drop a picture or an audio buffer that comes too late; on a
    # busy machine either run may have lost some while the other lost none.
    ("play_to_end", "end.lost_pictures"): "late pictures dropped under load",
    ("play_to_end", "end.lost_abuffers"): "late audio buffers dropped under load",
}

# (scenario, key) -> (predicate on ours, oracle value, reason): the media
# duration after the FFmpeg probe, where Debian's engine reports 0, and the
# length of transport streams, which the FFmpeg demuxer takes from the
# timestamps where the stock one estimates it from the bit rate.
DELIBERATE_N = {
    ("media_tracks_and_duration", "audio.aac.duration"): (
        lambda v: 2950 <= v <= 3070, 0.0, "duration probe of a parsed media without duration"),
    ("media_tracks_and_duration", "video.264.duration"): (
        lambda v: v == -1, 0.0, "duration probe: FFmpeg has no duration either"),
    ("formats", "film.TS.length"): (
        lambda v: 1900 <= v <= 2100, 2660.0, "transport stream length from the FFmpeg demuxer"),
    ("formats", "film.M2TS.length"): (
        lambda v: 1900 <= v <= 2100, 2660.0, "transport stream length from the FFmpeg demuxer"),
    ("formats", "clip.ts.length"): (
        lambda v: 1900 <= v <= 2100, 2660.0, "transport stream length from the FFmpeg demuxer"),
}

# Not exercised here because Debian's library has no asynchronous stop: a
# play while an asynchronous close is pending returns at once instead of
# blocking (asynchronous stop).

# Pictures both engines must have shown, with equal bytes, for an S value
# to agree: enough to prove the conversion equal, few enough that a run on a
# busy machine which lost half of a 3 s clip still passes.
SEQ_MIN_COMMON = 15

PERIODIC = {"259", "267", "268"}
STATE = {"258": "opening", "260": "playing", "261": "paused", "262": "stopped",
         "265": "ended", "266": "error", "257": "idle"}


def run(program, scenario, media):
    with tempfile.TemporaryDirectory(prefix="vur-oracle-") as scratch:
        proc = subprocess.run([program, scenario, media, scratch], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=100)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        raise SystemExit("%s %s exited with %d" % (os.path.basename(program), scenario,
                                                   proc.returncode))
    return proc.stdout.splitlines()


def parse(lines):
    events, values = [], {}
    for line in lines:
        kind, _, rest = line.partition(" ")
        if kind == "E":
            events.append(rest)
        elif kind in ("V", "N", "P", "S"):
            key, _, value = rest.partition(" ")
            values[key] = (kind, value)
    return events, values


def normalise(events):
    state = "idle"
    kept = []
    for e in events:
        etype = e.split(" ")[0]
        if etype in STATE:
            state = STATE[etype]
        if etype in ("267", "268") and state != "playing":
            continue
        kept.append(e)
    out, run_types = [], set()
    for e in kept + [None]:
        if e is not None and e in PERIODIC:
            run_types.add(e)
            continue
        if run_types:
            out.append("{" + ",".join(sorted(run_types)) + "}")
            run_types = set()
        if e is not None:
            out.append(e)
    return out


def compare_sequences(ours, oracle):
    """None when the pictures both runs showed agree, else the reason."""
    in_oracle = set(oracle)
    common_ours = [p for p in ours if p in in_oracle]
    common_set = set(common_ours)
    common_oracle = [p for p in oracle if p in common_set]
    if len(common_ours) < SEQ_MIN_COMMON:
        return "%d picture(s) in common (ours %d, oracle %d), at least %d expected" % (
            len(common_ours), len(ours), len(oracle), SEQ_MIN_COMMON)
    if common_ours != common_oracle:
        first = next(i for i, (x, y) in enumerate(zip(common_ours, common_oracle)) if x != y)
        return "common pictures in another order from the %d-th on" % (first + 1)
    return None


def compare(scenario, ours, oracle):
    problems = []
    ev_ours, val_ours = parse(ours)
    ev_oracle, val_oracle = parse(oracle)

    n_ours, n_oracle = normalise(ev_ours), normalise(ev_oracle)
    if n_ours != n_oracle:
        problems.append("event sequences differ:\n  ours:   %s\n  oracle: %s"
                        % (" ".join(n_ours), " ".join(n_oracle)))

    for key in sorted(set(val_ours) | set(val_oracle)):
        if key not in val_ours or key not in val_oracle:
            problems.append("%s: only in %s" % (key, "ours" if key in val_ours else "oracle"))
            continue
        (kind, a), (_, b) = val_ours[key], val_oracle[key]
        if kind == "S":
            problem = compare_sequences(a.split(","), b.split(","))
            if problem:
                problems.append("%s: %s" % (key, problem))
            continue
        if kind == "N":
            va, tol = (float(x) for x in a.split())
            vb = float(b.split()[0])
            special = DELIBERATE_N.get((scenario, key))
            if special and special[0](va) and vb == special[1]:
                continue
            if abs(va - vb) > tol:
                problems.append("%s: ours %s, oracle %s (tolerance %s)" % (key, va, vb, tol))
        elif a != b:
            if (scenario, key) in DELIBERATE_ANY:
                continue
            accepted = DELIBERATE.get((scenario, key))
            if accepted and accepted[0] == a and accepted[1] == b:
                continue
            problems.append("%s: ours %s, oracle %s" % (key, a, b))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--media", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--oracle", required=True)
    args = ap.parse_args()

    ours = run(args.ours, args.scenario, args.media)
    oracle = run(args.oracle, args.scenario, args.media)
    problems = compare(args.scenario, ours, oracle)
    if problems:
        print("scenario %s: %d difference(s)" % (args.scenario, len(problems)))
        for p in problems:
            print("  " + p)
        return 1
    print("scenario %s: transcripts agree (%d lines)" % (args.scenario, len(ours)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
