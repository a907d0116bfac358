// The video output seen from JavaScript: the first render, the video view in
// the host's view tree, snapshots of what the view shows, and a clean
// standard output and error.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runChild, doneOf, makeHome, logFile, media } from './helpers.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvan-video-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

// Plays `clip` into `view` until the first render and the playing time has
// reached `at` ms, then runs `then` (script text) and reports its value.
const playAndThen = (clip, { before = '', at = 500, then = 'return null;', view = 'host.createView(320, 240)' } = {}) => `
  const view = ${view};
  ${before}
  const states = new Recorder();
  core.listenState(states.listener);
  core.videoInit(view, false, ${JSON.stringify(clip)}, false, 0, false);
  core.listenState(states.listener);
  core.videoPlay();
  main(async () => {
    await states.state(8, 'first render');
    await poll(() => core.getVideoPlayingTime() >= ${at}, 'playing time');
    ${then}
  });`;

// Raw RGB of a PNG file or of a clip's first picture (BT.709 limited range,
// bilinear, as the output converts), through ffmpeg.
function rgb(input, filter = []) {
  return execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', input, '-frames:v', '1', ...filter,
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
}
const clipRgb = (clip) => rgb(clip, ['-vf', 'scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int']);

// Differences on the reference's flat pixels (5 x 5 neighbourhood uniform).
function flatDiff(got, ref, w, h) {
  let min = 255, max = -255, sum = 0, n = 0;
  for (let y = 2; y < h - 2; y++) {
    for (let x = 2; x < w - 2; x++) {
      const i = (y * w + x) * 3;
      let flat = true;
      for (let dy = -2; dy <= 2 && flat; dy++)
        for (let dx = -2; dx <= 2 && flat; dx++) {
          const j = ((y + dy) * w + x + dx) * 3;
          flat = ref[i] === ref[j] && ref[i + 1] === ref[j + 1] && ref[i + 2] === ref[j + 2];
        }
      if (!flat) continue;
      for (let c = 0; c < 3; c++) {
        const d = got[i + c] - ref[i + c];
        min = Math.min(min, d);
        max = Math.max(max, d);
        sum += d;
        n++;
      }
    }
  }
  return { min, max, mean: n ? sum / n : 0, n };
}

describe('video output', { concurrency: true }, () => {
  test('one first render per stream, as state 8', async () => {
    const result = await runChild(playAndThen(media('clip25.mp4'), {
      then: `await states.state(3, 'ended');
             return states.states.filter((s) => s.status === 8);`,
    }), { home: makeHome() });
    assert.deepEqual(doneOf(result), [{ status: 8, name: 'firstRender', data: { type: 1547, arg1: 0, arg2: 0, argf1: 0 } }]);
  });

  test('the video view goes below the host view\'s subviews', async () => {
    const home = makeHome();
    const result = await runChild(playAndThen(media('clip25.mp4'), {
      before: 'const child = host.addSubview(view, 10, 10);',
      then: `const info = host.viewInfo(view); core.videoStop(); return info;`,
    }), { home });
    const info = doneOf(result);
    assert.deepEqual(info.layers, [true, false]);
    assert.ok(info.drawn > 0, `drawn ${info.drawn}`);
    const log = fs.readFileSync(logFile(home), 'utf8');
    assert.match(log, /\[ERR\] success addsubview while initializing apple display with clientView/);
  });

  test('a view without a usable size: no size is refused, zero or negative plays without drawing', async () => {
    const refusals = await runChild(`
      const refused = [];
      for (const make of [() => host.createView(), () => host.createView(320), () => host.createView(NaN, 240),
        () => host.createView(320, Infinity), () => host.addSubview(host.createView(320, 240), -Infinity, 10)]) {
        try { make(); refused.push('made'); } catch (e) { refused.push(e instanceof TypeError ? 'TypeError' : String(e)); }
      }
      main(async () => refused);`, { home: makeHome() });
    assert.deepEqual(doneOf(refusals), Array(5).fill('TypeError'));
    // Pictures keep reaching the output of an empty view and playback ends as
    // usual. The video view takes the host view's bounds on the main thread,
    // in the block that inserts it (until then it has a size of its own and
    // may show a first picture); from then on nothing is drawn.
    await Promise.all([[0, 0], [-320, 240]].map(async ([w, h]) => {
      const result = await runChild(`
        const view = host.createView(${w}, ${h});
        const states = new Recorder();
        core.listenState(states.listener);
        core.videoInit(view, false, ${JSON.stringify(media('clip25.mp4'))}, false, 0, false);
        core.listenState(states.listener);
        core.videoPlay();
        main(async () => {
          await poll(() => host.viewInfo(view).subviews === 1, 'the video view in the host view');
          const inserted = core.getVideoPlayingTime();
          // Past a picture that was being drawn when the view took its size.
          await poll(() => core.getVideoPlayingTime() >= inserted + 500 || states.states.some((s) => s.status === 3),
            'playing time');
          const before = host.viewInfo(view).drawn;
          await states.state(3, 'ended');
          return { ...host.viewInfo(view), before, inserted };
        });`, { home: makeHome() });
      assert.equal(result.signal, null, `${w} x ${h}: ended by a signal\n${result.tail}`);
      const info = doneOf(result);
      assert.deepEqual(info.layers, [true], `${w} x ${h}: the video view is in place`);
      assert.equal(info.drawn, info.before, `${w} x ${h}: pictures drawn after the view took its empty size`);
    }));
  });

  test('a second videoInit plays in the first view', async () => {
    const result = await runChild(`
      const first = host.createView(320, 240);
      const second = host.createView(320, 240);
      const states = new Recorder();
      core.listenState(states.listener);
      core.videoInit(first, false, ${JSON.stringify(media('clip25.mp4'))}, false, 0, false);
      core.listenState(states.listener);
      main(async () => {
        core.videoInit(second, false, ${JSON.stringify(media('bars.mp4'))}, false, 0, false);
        core.videoPlay();
        await states.state(8, 'first render');
        await poll(() => host.viewInfo(first).drawn > 3, 'pictures in the first view');
        const r = { first: host.viewInfo(first), second: host.viewInfo(second) };
        core.videoStop();
        return r;
      });`, { home: makeHome() });
    const done = doneOf(result);
    assert.deepEqual(done.first.layers, [true]);
    assert.equal(done.second.subviews, 0);
  });

  test('snapshots: bars, grey after saturation 0, no black column when filled', async () => {
    const bars = path.join(tmp, 'bars.png');
    const grey = path.join(tmp, 'grey.png');
    const wide = path.join(tmp, 'wide.png');
    const run = (clip, file, then) => runChild(playAndThen(media(clip), {
      at: 800,
      then: `${then}
             await new Promise((r) => setTimeout(r, 300));
             const s = host.snapshotView(view, ${JSON.stringify(file)}); core.videoStop(); return s;`,
    }), { home: makeHome() });
    const [r1, r2, r3] = await Promise.all([
      run('bars.mp4', bars, ''),
      run('bars.mp4', grey, 'core.setVideoPlayerLight(216, 0);'),
      run('wide.mp4', wide, 'core.setVideoPlayerSizeRate("full-16:9");'),
    ]);
    for (const r of [r1, r2, r3]) assert.deepEqual(doneOf(r), { width: 320, height: 240 });

    const d = flatDiff(rgb(bars), clipRgb(media('bars.mp4')), 320, 240);
    assert.ok(d.n > 10000, `flat values ${d.n}`);
    assert.ok(d.min >= -5 && d.max <= 1, `differences ${d.min} .. ${d.max}`);
    assert.ok(d.mean > -2.5 && d.mean < -0.3, `mean ${d.mean}`);

    const g = rgb(grey);
    let coloured = 0;
    for (let i = 0; i < g.length; i += 3) coloured += Math.abs(g[i] - g[i + 1]) > 1 || Math.abs(g[i + 1] - g[i + 2]) > 1;
    assert.equal(coloured, 0, 'grey');

    // A 16:9 clip filling a 4:3 view: every column has picture in it.
    const f = rgb(wide);
    for (let x = 0; x < 320; x++) {
      let lit = false;
      for (let y = 0; y < 240 && !lit; y++) {
        const i = (y * 320 + x) * 3;
        lit = f[i] + f[i + 1] + f[i + 2] > 30;
      }
      assert.ok(lit, `column ${x} is black`);
    }
  });

  test('standard output and error of a whole run', async () => {
    const result = await runChild(playAndThen(media('clip25.mp4'), {
      then: `await states.state(3, 'ended'); return null;`,
    }), { home: makeHome() });
    doneOf(result);
    // videoInit leaves "printf isDobviP5" without a line end: the engine's
    // first line may follow it on the same line.
    const out = result.stdout.replace('printf isDobviP5', 'printf isDobviP5\n')
      .split('\n').filter((l) => l !== '' && !l.startsWith('@@'));
    assert.deepEqual(out.slice(0, 2), ['isDobviP50', 'printf isDobviP5']);
    // One line per track choice added at the start and removed at the end
    // (video 1, audio 0, with their track ids), and the view's line on HDR.
    const added = ['当前是es:0,index_id:4352.', '当前是es:1,index_id:4113.'];
    assert.deepEqual(out.slice(2, 4).sort(), added, result.tail);
    assert.deepEqual(out.slice(4).sort(), ['******** iossupporthdr == 0.', ...added], result.tail);
    assert.equal(result.stderr.split('no sound device found: audio plays on the silent output').length - 1, 1);
    for (const bad of ['ALSA lib', 'audio output error', 'does not exist'])
      assert.ok(!result.stderr.includes(bad), `${bad} in stderr:\n${result.stderr}`);
  });
});
