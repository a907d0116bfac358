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
