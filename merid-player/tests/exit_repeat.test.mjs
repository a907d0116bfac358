// Exit right after opening, many times in a row: the script opens a clip and
// ends at once, while the engine's threads are still parsing the media (and
// the process then tears down its libraries under them). Every run must end
// with status 0, never by a signal. A test of its own (CTest
// merid_player_exit_repeat_tests), so that its runs do not share the other
// suites' time bound.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runChild, makeHome, media } from './helpers.mjs';

const runs = 50;
const clip = JSON.stringify(media('clip25.mp4'));

test(`a script that ends right after opening, ${runs} times in a row`, async () => {
  // Without the log folder the engine reaches its parse soonest.
  const home = makeHome({ withLogFolder: false });
  const failures = [];
  for (let run = 1; run <= runs; run++) {
    const result = await runChild(`
      const view = host.createView(320, 240);
      core.videoInit(view, false, ${clip}, false, 0, false);
      core.listenState(() => {});
      report('listening', true);`, { home, deadlineMs: 30000 });
    if (result.signal !== null || result.code !== 0 || !result.reports.listening)
      failures.push(`run ${run}: status ${result.code}, signal ${result.signal}\n${result.tail}`);
  }
  assert.deepEqual(failures, [], `${failures.length} of ${runs} runs failed:\n${failures.join('\n')}`);
});
