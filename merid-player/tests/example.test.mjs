// The example host (examples/play.mjs) as the main job runs it: a clean
// stderr, its log folder, the drawn rate at the end, and a non-zero exit with
// the source error on an error state.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHome, logFile, media, runNode } from './helpers.mjs';

const play = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'examples', 'play.mjs');
const notice = 'no sound device found: audio plays on the silent output';

function runExample(args, home) {
  return runNode([play, ...args], {
    home, env: { TOLVAN_PLAY_DEADLINE_MS: '60000' }, deadlineMs: 90000, what: 'play.mjs',
  });
}

describe('example host', { concurrency: true }, () => {
  test('a whole run: only the silent-output notice on stderr, the engine log in its folder, the drawn rate', async () => {
    // Without the log folder: the example creates it, as a host would.
    const home = makeHome({ withLogFolder: false });
    const r = await runExample([media('clip25.mp4')], home);
    assert.equal(r.signal, null, r.tail);
    assert.equal(r.code, 0, r.tail);
    const errLines = r.stderr.split('\n').filter((l) => l !== '');
    assert.ok(errLines.every((l) => l.endsWith(notice)), `stderr holds more than the notice\n${r.stderr}`);
    assert.ok(errLines.length <= 1, r.stderr);

    const log = fs.readFileSync(logFile(home), 'utf8');
    assert.match(log, /\[ERR\] no clientview addsubview while initializing apple display with clientView/);

    const ended = /^ended: .*displayed (\d+), lost (\d+), drawn (\d+) in ([\d.]+) s, ([\d.]+) fps drawn$/m.exec(r.stdout);
    assert.ok(ended, r.tail);
    const [drawn, seconds, fps] = [Number(ended[3]), Number(ended[4]), Number(ended[5])];
    assert.ok(drawn > 0, `drawn ${drawn}`);
    assert.ok(seconds > 0, r.tail);
    assert.ok(Math.abs(fps - drawn / seconds) < 0.1, `${fps} fps for ${drawn} pictures in ${seconds} s`);
    assert.match(r.stdout, /^\(displayed: .*\)$/m, 'the line on what "displayed" means');
  });

  test('an error state with a source error ends the example with status 1 and the source error', async () => {
    // The engine refuses a location whose path holds a NUL byte at once:
    // state 4, then state 9 with the source error.
    const r = await runExample(['file:///tmp/a%00b.mp4'], makeHome());
    assert.equal(r.signal, null, r.tail);
    assert.equal(r.code, 1, r.tail);
    assert.match(r.stdout, /^state 9 error type=288 arg1=-1 /m, r.tail);
    assert.match(r.stderr, /^play\.mjs: the player reported error \(9\): source error -1: the location's path holds a NUL byte/m,
      r.tail);
  });
});
