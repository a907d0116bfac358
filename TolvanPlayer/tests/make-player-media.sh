#!/bin/sh
# Makes the player tests' media with the ffmpeg command line into the folder
# given as the first argument. Clips are short: playback runs in real time.
set -eu
out=${1:?usage: make-player-media.sh <output folder>}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
h264="-c:v libx264 -preset ultrafast -pix_fmt yuv420p"

# 3 s of H.264 and AAC at 25 and at 30000/1001 frames per second.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=3" \
   -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" \
   $h264 -g 25 -c:a aac -b:a 96k -shortest clip25.mp4.tmp.mp4
mv clip25.mp4.tmp.mp4 clip25.mp4
ff -f lavfi -i "testsrc2=size=320x240:rate=30000/1001:duration=3" \
   -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" \
   $h264 -g 30 -c:a aac -b:a 96k -shortest clip2997.mp4.tmp.mp4
mv clip2997.mp4.tmp.mp4 clip2997.mp4

# Two AAC tracks, tagged eng and fre.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=3" \
   -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" \
   -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=3" \
   -map 0:v -map 1:a -map 2:a $h264 -g 25 -c:a aac -b:a 64k \
   -metadata:s:a:0 language=eng -metadata:s:a:1 language=fre -shortest twoaudio.mp4.tmp.mp4
mv twoaudio.mp4.tmp.mp4 twoaudio.mp4

# An ASCII subtitle file. Its name matches no clip: the engine would load
# clip25.srt beside clip25.mp4 by itself.
cat > extra-subtitles.srt <<'SRT'
1
00:00:00,100 --> 00:00:01,400
first line

2
00:00:01,500 --> 00:00:02,900
second line
SRT

# A subtitle file whose character set cannot be told from its bytes (ASCII
# text with one pair that is valid GB18030): the player's configured
# encoding decides.
printf '1\n00:00:00,100 --> 00:00:02,900\nhello \201\215 world\n' > undetected-subtitles.srt

# The video output: flat bars (the colour oracle) and a 16:9 clip, 2 s each.
ff -f lavfi -i "smptehdbars=size=320x240:rate=25:duration=2" $h264 -g 25 bars.mp4.tmp.mp4
mv bars.mp4.tmp.mp4 bars.mp4
ff -f lavfi -i "testsrc2=size=320x180:rate=25:duration=2" $h264 -g 25 wide.mp4.tmp.mp4
mv wide.mp4.tmp.mp4 wide.mp4

# --- sources that play nothing, and sources that end early -------------------
# WAV headers with 0 or 255 channels and with 0 bits per sample (the fields
# of the "fmt " chunk, which ffmpeg writes at offset 12 with -bitexact).
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:a pcm_s16le -bitexact -map_metadata -1 tone.wav
patch_wav() { # file offset bytes
  cp tone.wav "$1"
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
patch_wav bad-channels-0.wav 22 '\000\000'
patch_wav bad-channels-255.wav 22 '\377\000'
patch_wav bad-bits-0.wav 34 '\000\000'
# An MKV cut right after its headers, 40 bytes into its first cluster (the
# middle of its first block): tracks, and not a single block of data.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
   $h264 -g 25 -c:a aac -b:a 64k -shortest full.mkv.tmp.mkv
cluster=$(LC_ALL=C grep -obUaP '\x1f\x43\xb6\x75' full.mkv.tmp.mkv | head -n 1 | cut -d: -f1)
head -c $((cluster + 40)) full.mkv.tmp.mkv > headers-only.mkv
rm -f full.mkv.tmp.mkv
# MP4s with their index at the front, cut in half: 8 s (the cut lies 4 s
# before the stated length) and 3 s (1.5 s before it). Beside each, the
# number of pictures ffmpeg decodes from it.
for d in 8 3; do
  ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$d" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$d" \
     $h264 -g 25 -c:a aac -b:a 64k -shortest -movflags +faststart whole$d.mp4.tmp.mp4
  size=$(stat -c %s whole$d.mp4.tmp.mp4)
  head -c $((size / 2)) whole$d.mp4.tmp.mp4 > cut-half-${d}s.mp4
  rm -f whole$d.mp4.tmp.mp4
  ffmpeg -hide_banner -loglevel quiet -nostdin -i cut-half-${d}s.mp4 -map 0:v -f null - -progress - 2>/dev/null |
    sed -n 's/^frame=//p' | tail -n 1 > cut-half-${d}s.mp4.frames
done
# Theora and Vorbis in Ogg, named .ogv.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
   -c:v libtheora -q:v 5 -c:a libvorbis -shortest theora.ogv.tmp.ogv
mv theora.ogv.tmp.ogv theora.ogv
# Video that is no profile 5 stream: AV1, and H.264 of 1x1 pixels.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=2" -c:v libaom-av1 -cpu-used 8 -row-mt 1 -b:v 200k av1.mp4.tmp.mp4
mv av1.mp4.tmp.mp4 av1.mp4
ff -f lavfi -i "color=c=red:size=16x16:rate=25:duration=2" -vf scale=1:1 -c:v libx264 -preset ultrafast \
   -pix_fmt yuv444p one-pixel.mp4.tmp.mp4
mv one-pixel.mp4.tmp.mp4 one-pixel.mp4
mkdir -p a-folder
