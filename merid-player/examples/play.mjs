#!/usr/bin/env node
// Plays a media file through tolvanPlayerCore into a stand-in view and prints
// every state the player reports.
//
//   node merid-player/examples/play.mjs [--snapshot FILE.png] [--snapshot-at MS] [--view WxH] [--dovi-p5]
//        [--sub FILE] [--sub-pos P] [--sub-scale S] [media]
//
// --sub adds a subtitle file once playing (addPlaybackSlave, selected);
// --sub-pos sets the subtitle height above the bottom (0 to 1, default
// 0.1: setMovicePlayerSpuHeight) and --sub-scale the subtitle size (default
// 0.75: setMovicePlayerSpuSize), both once playing.
// --dovi-p5 plays in Dolby Vision profile 5 mode (videoInit's last argument
// true): the video goes through the profile 5 decoder and its conversion on
// Vulkan. Without a media argument it then makes a 2 s 10-bit HEVC PQ clip.
// --view sets the stand-in view's size (default 320x240). With --snapshot,
// once the first render has arrived and the playing time has reached MS
// (default 1000), what the view shows is saved as a PNG file.
//
// Without an argument it makes a 3 s H.264/AAC clip with ffmpeg in a
// temporary folder. The addons are taken from TOLVAN_PLAYER_CORE and
// TOLVAN_TEST_HOST, else from the build tree in TOLVAN_BUILD_DIR (default
// build/release). Exits 0 after "ended", 1 with a message on an error state or
// when nothing ends within the deadline.
//
// Like a real host, it creates the player's log folder
// (~/Library/TOLVAN_Hubdesk/merid-player) before the first videoInit: the
// addon does not, and without it the engine's messages go to stderr.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = path.resolve(top, process.env.TOLVAN_BUILD_DIR || 'build/release');
const corePath = process.env.TOLVAN_PLAYER_CORE || path.join(buildDir, 'lib', 'tolvanPlayerCore.node');
const hostPath = process.env.TOLVAN_TEST_HOST || path.join(buildDir, 'lib', 'tolvanTestHost.node');
const deadlineMs = Number(process.env.TOLVAN_PLAY_DEADLINE_MS || 60000);

function fail(message) {
  console.error(`play.mjs: ${message}`);
  process.exit(1);
}

for (const [what, p] of [['addon', corePath], ['test host addon', hostPath]]) {
  if (!fs.existsSync(p)) fail(`no ${what} at ${p}; build it first (cmake --build ${buildDir})`);
}

let media;
let snapshotPath = null;
let snapshotAt = 1000;
let viewW = 320;
let viewH = 240;
let doviP5 = false;
let subFile = null;
let subPos = null;
let subScale = null;
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const next = () => {
    if (i + 1 >= argv.length) fail(`${a} needs a value`);
    return argv[++i];
  };
  if (a === '--snapshot') {
    snapshotPath = next();
  } else if (a === '--snapshot-at') {
    snapshotAt = Number(next());
    if (!Number.isFinite(snapshotAt) || snapshotAt < 0) fail('--snapshot-at needs a time in ms');
  } else if (a === '--view') {
    const m = /^(\d+)x(\d+)$/.exec(next());
    if (!m || Number(m[1]) === 0 || Number(m[2]) === 0) fail('--view needs WxH, for example 640x360');
    viewW = Number(m[1]);
    viewH = Number(m[2]);
  } else if (a === '--dovi-p5') {
    doviP5 = true;
  } else if (a === '--sub') {
    subFile = path.resolve(next());
    if (!fs.existsSync(subFile)) fail(`no such subtitle file: ${subFile}`);
  } else if (a === '--sub-pos') {
    subPos = Number(next());
    if (!Number.isFinite(subPos) || subPos < 0 || subPos > 1) fail('--sub-pos needs a value from 0 to 1');
  } else if (a === '--sub-scale') {
    subScale = Number(next());
    if (!Number.isFinite(subScale) || subScale <= 0) fail('--sub-scale needs a positive value');
  } else if (a.startsWith('--')) {
    fail(`unknown option ${a}`);
  } else {
    media = a;
  }
}
if (!media) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvan-play-'));
  media = path.join(dir, 'clip.mp4');
  const video = doviP5
    ? ['-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25:duration=2',
      '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-tag:v', 'hvc1',
      '-x265-params', 'log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc',
      '-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc']
    : ['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=3',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];
  console.log(doviP5 ? `making a 2 s 10-bit HEVC PQ clip: ${media}` : `making a 3 s H.264/AAC clip: ${media}`);
  try {
    const audio = doviP5 ? [] : ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3',
      '-c:a', 'aac', '-b:a', '96k', '-shortest'];
    const inputs = video.slice(0, 4).concat(audio.slice(0, 4));
    const codecs = video.slice(4).concat(audio.slice(4));
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y',
      ...inputs, ...codecs, media], { stdio: 'inherit' });
  } catch (e) {
    fail(`ffmpeg could not make the clip: ${e.message}`);
  }
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
} else if (!fs.existsSync(media) && !/^[a-z]+:\/\//i.test(media)) {
  fail(`no such media: ${media}`);
}

const core = require(corePath);
const host = require(hostPath);
console.log(`tolvanPlayerCore ${core.getVersion()}`);

// The addon logs into MeridPlayer.log in this folder only when it exists.
const logFolder = path.join(os.homedir(), 'Library', 'TOLVAN_Hubdesk', 'merid-player');
try {
  fs.mkdirSync(logFolder, { recursive: true });
} catch (e) {
  fail(`cannot create the log folder ${logFolder}: ${e.message}`);
}
console.log(`engine log: ${path.join(logFolder, 'MeridPlayer.log')}`);

const view = host.createView(viewW, viewH);

// The deadline also keeps the event loop alive: the addon itself never does.
const deadline = setTimeout(() => fail(`no "ended" within ${deadlineMs} ms`), deadlineMs);

let playingSince = null;
let firstRendered = false;
let snapshotTimer = null;

function trySnapshot() {
  if (!snapshotPath || !firstRendered || snapshotTimer === null) return;
  if (core.getVideoPlayingTime() < snapshotAt) return;
  clearInterval(snapshotTimer);
  snapshotTimer = null;
  const { width, height } = host.snapshotView(view, snapshotPath);
  console.log(`snapshot ${width}x${height} written to ${snapshotPath}`);
}
if (snapshotPath) snapshotTimer = setInterval(trySnapshot, 20);

function onState(state) {
  const { status, name, data } = state;
  console.log(`state ${status} ${name} type=${data.type} arg1=${data.arg1} arg2=${data.arg2} argf1=${data.argf1}`);
  if (status === 5 && playingSince === null) {
    playingSince = process.hrtime.bigint();
    // The subtitle settings need a playing input.
    if (subFile !== null) {
      const rc = core.addPlaybackSlave(new URL(`file://${subFile}`).href, 0, true);
      console.log(`subtitle ${subFile} added: ${rc}`);
    }
    if (subPos !== null) core.setMovicePlayerSpuHeight(subPos);
    if (subScale !== null) core.setMovicePlayerSpuSize(subScale);
  }
  if (status === 8) firstRendered = true;
  if (status === 3) {
    clearTimeout(deadline);
    if (snapshotTimer !== null) {
      clearInterval(snapshotTimer);
      if (firstRendered) {
        const { width, height } = host.snapshotView(view, snapshotPath);
        console.log(`snapshot ${width}x${height} written to ${snapshotPath}`);
      }
    }
    const stats = core.getPlayerStats();
    const drawn = host.viewInfo(view).drawn;
    const seconds = playingSince === null ? 0 : Number(process.hrtime.bigint() - playingSince) / 1e9;
    // The rate is the view's: the pictures its layer presented from "playing"
    // to "ended".
    const fps = seconds > 0 ? drawn / seconds : 0;
    console.log(`ended: duration ${core.getVideoDuration()} ms, decoded video ${stats.i_decoded_video}, ` +
      `decoded audio ${stats.i_decoded_audio}, displayed ${stats.i_displayed_pictures}, ` +
      `lost ${stats.i_lost_pictures}, drawn ${drawn} in ${seconds.toFixed(2)} s, ${fps.toFixed(1)} fps drawn`);
    console.log('(displayed: the engine core\'s counter, which leaves out the pictures decoded ahead of ' +
      'their time; drawn: the pictures the view presented)');
    process.exit(0);
  }
  // A failed open reports its source error (state 9) right after the error
  // state: give it a moment to arrive, so that its line is printed.
  if (status === 4) setTimeout(() => fail(`the player reported ${name} (${status})`), 3000);
  if (status === 9) {
    const message = core.getSourceErrorMsg();
    fail(`the player reported ${name} (${status}): source error ${core.getSourceErrorCode()}` +
      (message ? `: ${message}` : ''));
  }
}

// Listening before the first videoInit only stores the function: the player
// does not exist yet. The host listens again once videoInit has made it.
core.listenState(onState);
const remote = /^[a-z]+:\/\//i.test(media);
core.videoInit(view, remote, media, false, 0, doviP5);
process.stdout.write('\n');  // videoInit leaves "printf isDobviP5" without a line end
core.listenState(onState);
core.videoPlay();
