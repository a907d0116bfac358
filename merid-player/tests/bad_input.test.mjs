// Bad input from JavaScript must never take the host down. Every case runs in
// a child process of its own with a deadline: it must end without a signal,
// every bad input must reach a terminal state (or be refused), and the same
// process must then still play the valid clip to "ended".
//
// Network cases stay on the machine: a closed port on 127.0.0.1, and
// locations that are no URL at all (which never reach a resolver).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { runChild, doneOf, makeHome, media } from './helpers.mjs';

// Children run side by side (most of their time is real-time playback), one
// more than there are cores, so that tests running beside this file keep
// their share of the machine.
const concurrency = Math.min(6, os.availableParallelism() + 1);
const subtitles = pathToFileURL(media('extra-subtitles.srt')).href;

// Bad media, made from the 3 s clip in a folder of this run, and the valid
// clip: its first second (every case plays it to the end, in real time).
const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tolvan-bad-input-${process.pid}-`));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const clip = path.join(dir, 'clip.mp4');
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-i', media('clip25.mp4'),
  '-t', '1', '-c', 'copy', clip]);
const bad = {
  missing: path.join(dir, 'missing.mp4'),
  empty: path.join(dir, 'empty.mp4'),
  truncated: path.join(dir, 'truncated.mp4'),
  random: path.join(dir, 'random.mp4'),
  folder: path.join(dir, 'folder'),
};
fs.writeFileSync(bad.empty, '');
fs.writeFileSync(bad.truncated, fs.readFileSync(media('clip25.mp4')).subarray(0, 10 * 1024));
// Random bytes other than 0: without a "00 00 01" start code the engine's
// last-resort program-stream demuxer finds no track in them either.
// Seeded, so that every run feeds the demuxers the same bytes (fresh random
// bytes now and then hold a run that some demuxer takes for a stream).
const noise = Buffer.alloc(200 * 1024);
for (let i = 0, x = 0x2545f491; i < noise.length; i++) {
  x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
  noise[i] = (x & 0xff) || 1;
}
fs.writeFileSync(bad.random, noise);
fs.mkdirSync(bad.folder);
const clipUrl = pathToFileURL(clip).href;

// A port on 127.0.0.1 that nothing listens on.
const closedPort = await new Promise((resolve) => {
  const server = net.createServer();
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

// Child-side helpers, put in front of every case's body. The valid clip's
// playback counts only in order (opening, its two tracks, playing, ended),
// so that a state of an earlier media delivered late cannot pass for it.
const prelude = `
  const view = host.createView(320, 240);
  const CLIP = ${JSON.stringify(clip)};
  const CLIP3S = ${JSON.stringify(media('clip25.mp4'))}; // for what must happen during playback
  const order = (want) => (all) => {
    let k = 0;
    for (const s of all) if (k < want.length && s.status === want[k]) k++;
    return k === want.length;
  };
  // Opens path (or location) and plays it, recording its states.
  function openAndPlay(remote, location) {
    const rec = new Recorder();
    core.listenState(rec.listener);
    core.videoInit(view, remote, location, false, 0, false);
    core.listenState(rec.listener);
    core.videoPlay();
    return rec;
  }
  async function playsValidClip() {
    const rec = openAndPlay(false, CLIP);
    await rec.until(order([1, 7, 7, 5, 3]), 'the valid clip played to "ended"');
    return rec.states.map((s) => s.status);
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
`;

function run(body, deadlineMs = 60000) {
  return runChild(`${prelude}\nmain(async () => {\n${body}\n});`, { home: makeHome({ nullAudio: true }), deadlineMs });
}

const isTerminal = (status) => [3, 4, 9].includes(status);

describe('crash reproductions', { concurrency }, () => {
  // A remote open of something that is no URL, then a stop or a re-open while
  // the old input would still be opening.
  const rows = [
    { what: 'an empty location, then videoStop', location: '', then: 'stop' },
    { what: 'an empty location, then videoInit', location: '', then: 'init' },
    { what: 'a plain path opened as remote, then videoStop', location: clip, then: 'stop' },
    { what: 'a plain path opened as remote, then videoInit', location: clip, then: 'init' },
  ];
  for (const row of rows) {
    test(row.what, async () => {
      const result = await run(`
        const rec = openAndPlay(true, ${JSON.stringify(row.location)});
        await sleep(1000);
        ${row.then === 'stop' ? 'core.videoStop();' : 'core.videoInit(view, false, CLIP, false, 0, false);'}
        await rec.until((all) => all.some((s) => s.status === 9), 'the source error');
        const refused = { states: rec.states.map((s) => s.status), code: core.getSourceErrorCode(),
                          msg: core.getSourceErrorMsg() };
        return { refused, valid: await playsValidClip() };`);
      const done = doneOf(result);
      // The open ends at once: the error state, then the source error; it
      // never waits in "buffering".
      assert.deepEqual(done.refused.states.slice(0, 2), [4, 9], JSON.stringify(done.refused));
      assert.ok(!done.refused.states.includes(2), 'no buffering');
      assert.equal(done.refused.code, -1);
      assert.match(done.refused.msg, /not a URL/);
    });
  }

  // Slaves with odd values in each position, added while the clip plays, then
  // a re-open of the clip. Each row: location, type, select, expected result.
  test('playback slaves added during playback, then a re-open', async () => {
    const rows = [];
    // BIG: a 1 MB location, made in the child.
    const badLocations = ['', 'undefined', '12', 'BIG', 'file:///tmp/a\0b.srt', 'file:///tmp/%00a.srt'];
    for (const location of badLocations) rows.push([location, 0, true, -1], [location, 1, false, -1]);
    for (const type of [-(2 ** 31), -1, 2, 3, 2 ** 31 - 1]) {
      rows.push([subtitles, type, true, -1], [subtitles, type, false, -1]);
    }
    // Well-formed locations of sources that fail later, in the input thread.
    for (const location of ['file:///usr', `http://127.0.0.1:${closedPort}/none.srt`]) {
      for (const type of [0, 1]) rows.push([location, type, true, 0], [location, type, false, 0]);
    }
    const result = await run(`
      const rows = ${JSON.stringify(rows)}.map(([l, ...rest]) => [l === 'BIG' ? 'x'.repeat(1 << 20) : l, ...rest]);
      const rec = openAndPlay(false, CLIP3S);
      await rec.state(5, '"playing"');
      const results = rows.map(([location, type, select]) => core.addPlaybackSlave(location, type, select));
      await sleep(300);
      return { results, valid: await playsValidClip() };`);
    const done = doneOf(result);
    rows.forEach(([location, type, select, expected], i) => {
      assert.equal(done.results[i], expected, `addPlaybackSlave(${JSON.stringify(location.slice(0, 40))}, ${type}, ${select})`);
    });
  });
});

describe('bad media', { concurrency }, () => {
  // remote: opened with OpenRemote. end: the states allowed from the first
  // terminal one on (buffering reports left out); msg: the source error text
  // when one is required.
  const rows = [
    { what: 'a missing file', location: bad.missing, end: [[4]] },
    { what: 'a 0-byte file', location: bad.empty, end: [[4]] },
    { what: 'a truncated MP4 (its first 10 KB)', location: bad.truncated, end: [[4, 9]], msg: /no playable stream/ },
    { what: '200 KB of random bytes named .mp4', location: bad.random, end: [[4, 9]], msg: /no playable stream/ },
    { what: 'a NUL in the location, before the extension', remote: true, location: `${clipUrl}%00.txt`,
      end: [[4, 9]], msg: /NUL/ },
    { what: 'a NUL in the location, before the name', remote: true, location: `${pathToFileURL(dir).href}/%00clip.mp4`,
      end: [[4, 9]], msg: /NUL/ },
    // A NUL character in the script's string reaches the player as "%00":
    // refused as a location, a name that does not exist as a path.
    { what: 'a NUL character in a remote location', remote: true, location: `${clipUrl}\0.txt`, end: [[4, 9]], msg: /NUL/ },
    { what: 'a NUL character in a path', location: `${clip}\0.txt`, end: [[4]] },
    { what: 'a remote location that is no URL', remote: true, location: 'clip.mp4', end: [[4, 9]], msg: /not a URL/ },
    // A source error of the HTTP access may follow the error state.
    { what: 'a closed port', remote: true, location: `http://127.0.0.1:${closedPort}/clip.mp4`, end: [[4], [4, 9]] },
    // The engine takes a folder for a playlist: nothing plays, an error.
    { what: 'a folder', location: bad.folder, end: [[4, 9]], msg: /folder/ },
  ];
  for (const r of rows) {
    test(r.what, async () => {
      const result = await run(`
        const rec = openAndPlay(${!!r.remote}, ${JSON.stringify(r.location)});
        await rec.until((all) => all.some((s) => [3, 4, 9].includes(s.status)), 'a terminal state');
        await sleep(500); // whatever follows the first terminal state
        const seen = { states: rec.states.map((s) => s.status), code: core.getSourceErrorCode(),
                       msg: core.getSourceErrorMsg() };
        return { seen, valid: await playsValidClip() };`);
      const done = doneOf(result);
      const states = done.seen.states;
      const tail = states.slice(states.findIndex(isTerminal)).filter((s) => s !== 2);
      assert.ok(r.end.some((e) => JSON.stringify(e) === JSON.stringify(tail)),
        `states from the first terminal one: ${JSON.stringify(tail)} of ${JSON.stringify(states)}`);
      if (r.msg) {
        assert.match(done.seen.msg, r.msg);
        assert.equal(done.seen.code, -1);
      }
      // Refused before any access opened it: nothing was played.
      if (r.remote && r.msg) assert.ok(!states.includes(7) && !states.includes(5), JSON.stringify(states));
    });
  }

  // An endless device never ends by itself; the host stops it.
  for (const device of ['/dev/zero', '/dev/urandom']) {
    test(`${device} is stopped by the host`, async () => {
      const result = await run(`
        const rec = openAndPlay(false, ${JSON.stringify(device)});
        await sleep(1500);
        const before = rec.states.map((s) => s.status);
        core.videoStop();
        await rec.state(0, '"stopped"');
        return { before, valid: await playsValidClip() };`);
      const done = doneOf(result);
      assert.ok(!done.before.some(isTerminal), `no terminal state of its own: ${JSON.stringify(done.before)}`);
    });
  }
});

// The 26 methods, in registration order, with their valid arguments: the
// bad values go into one position at a time (and into all of them at once).
const methods = [
  ['videoInit', ['VIEW', false, 'CLIP', false, 0, false]],
  ['videoPause', []],
  ['videoPlay', []],
  ['getVideoDuration', []],
  ['setVideoDuration', [1000]],
  ['setVideoPercentage', [0.5]],
  ['getVideoPlayingTime', []],
  ['setVideoPlayerVolume', [50]],
  ['getVideoPlayerVolume', []],
  ['setVideoPlayerRate', [1]],
  ['setVideoPlayerLight', [214, 1]],
  ['getVideoPlayerConfig', [401]],
  ['setVideoPlayerSizeRate', ['16:9']],
  ['setVideoPlayerConfig', [203, '16:9']],
  ['checkoutMoviceCode', ['16:9']],
  ['setMovicePlayerSpuSize', [1]],
  ['setMovicePlayerSpuHeight', [0.1]],
  ['addPlaybackSlave', ['SUBS', 0, true]],
  ['getState', []],
  ['getSourceErrorCode', []],
  ['getSourceErrorMsg', []],
  ['getPlayerStats', []],
  ['listenState', ['LISTENER']],
  ['videoStop', []],
  ['getVersion', []],
  ['delPlaybackSlave', [0, 0]],
];

// Built in the child: values that JSON cannot carry. MISSING calls the method
// with the arguments before the position only.
const badValues = `[
  ['missing', MISSING], ['null', null], ['object', {}], ['array', [1, 2]], ['NaN', NaN],
  ['Infinity', Infinity], ['-Infinity', -Infinity], ['-0', -0], ['1e308', 1e308], ['-1e308', -1e308],
  ['2^53', 2 ** 53], ['-1', -1], ['-2^31', -(2 ** 31)], ['2^32', 2 ** 32],
  ['1 MB string', 'x'.repeat(1 << 20)], ['lone high surrogate', 'a\\uD800'], ['lone low surrogate', '\\uDC00b'],
]`;

// The only errors a bad value may raise.
const expectedThrows = [
  'TypeError: Window handle (as BigInt) required',
  'TypeError: [SDK Error] DelPlaybackSlave requires 2 arguments',
];

describe('every method with bad values, in four phases', { concurrency }, () => {
  for (const [name, valid] of methods) {
    test(name, async () => {
      const result = await run(`
        const MISSING = Symbol('missing');
        const fill = (v) => v === 'VIEW' ? view : v === 'CLIP' ? CLIP : v === 'SUBS' ? ${JSON.stringify(subtitles)}
                          : v === 'LISTENER' ? () => {} : v;
        const valid = ${JSON.stringify(valid)}.map(fill);
        const throws = new Set();
        function callAll() {
          for (const [, value] of ${badValues}) {
            const positions = Math.max(valid.length, 1);
            const argLists = [];
            for (let p = 0; p < positions; p++) {
              argLists.push(value === MISSING ? valid.slice(0, p)
                : Array.from({ length: positions }, (_, i) => (i === p ? value : valid[i])));
            }
            if (value !== MISSING && positions > 1) argLists.push(Array(positions).fill(value));
            for (const args of argLists) {
              try { core[${JSON.stringify(name)}](...args); } catch (e) { throws.add(String(e)); }
            }
          }
        }
        callAll();                                   // before videoInit
        let rec = openAndPlay(false, CLIP);
        core.videoPause();                           // opened, not playing
        callAll();                                   // after videoInit
        rec = openAndPlay(false, CLIP);
        await rec.state(5, '"playing"');
        callAll();                                   // while playing
        rec = openAndPlay(false, CLIP);
        await rec.until(order([1, 5, 3]), 'the end of the clip');
        callAll();                                   // after the end
        core.setVideoPlayerRate(1);
        return { throws: [...throws], valid: await playsValidClip() };`, 90000);
      const done = doneOf(result);
      for (const t of done.throws) assert.ok(expectedThrows.includes(t), `unexpected exception: ${t}`);
    });
  }
});

test('NaN and infinities are refused and leave the player as it was', async () => {
  // [method, arguments]; N marks the non-finite position.
  const calls = [
    ['setVideoDuration', ['N']], ['setVideoPercentage', ['N']], ['setVideoPlayerVolume', ['N']],
    ['setVideoPlayerRate', ['N']], ['setVideoPlayerLight', ['N', 1]], ['setVideoPlayerLight', [214, 'N']],
    ['getVideoPlayerConfig', ['N']], ['setVideoPlayerConfig', ['N', '16:9']], ['setMovicePlayerSpuSize', ['N']],
    ['setMovicePlayerSpuHeight', ['N']], ['addPlaybackSlave', [subtitles, 'N', true]],
    ['delPlaybackSlave', ['N', 0]], ['delPlaybackSlave', [0, 'N']],
  ];
  const result = await run(`
    const calls = ${JSON.stringify(calls)};
    const rec = openAndPlay(false, CLIP3S);
    await rec.state(5, '"playing"');
    const volume = core.getVideoPlayerVolume();
    const results = {};
    for (const n of [NaN, Infinity, -Infinity]) {
      for (const [name, args] of calls) {
        const key = name + '(' + args.map((a) => (a === 'N' ? String(n) : JSON.stringify(a))).join(', ') + ')';
        results[key] = core[name](...args.map((a) => (a === 'N' ? n : a)));
      }
    }
    const after = { state: core.getState(), volume: core.getVideoPlayerVolume() };
    await rec.until(order([5, 3]), 'the normal end of the clip');
    return { volume, results, after, states: rec.states.map((s) => s.status) };`);
  const done = doneOf(result);
  for (const [call, value] of Object.entries(done.results)) {
    assert.equal(value, call.startsWith('getVideoPlayerConfig') ? '' : -1, call);
  }
  assert.equal(done.after.volume, done.volume, 'the volume is unchanged');
  assert.ok([2, 5].includes(done.after.state), `still playing (no end seek): state ${done.after.state}`);
  assert.ok(!done.states.includes(0), 'never stopped');
});
