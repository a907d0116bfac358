// Exit: with engine threads playing or publishing, a script that ends or
// calls process.exit leaves with its own status, never by a signal, and the
// addon never keeps node alive on its own. Each case runs five times.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { runChild, makeHome, media } from './helpers.mjs';

const clip = JSON.stringify(media('clip25.mp4'));

const cases = [
  {
    name: 'the script ends while playing once its keep-alive is cleared',
    status: 0,
    body: `
      const view = host.createView(320, 240);
      const keepAlive = setInterval(() => {}, 1000);
      core.videoInit(view, false, ${clip}, false, 0, false);
      core.listenState((s) => {
        if (s.status === 5) parsed().then(() => { report('playing', true); clearInterval(keepAlive); });
      });
      core.videoPlay();`,
    reported: 'playing',
  },
  {
    name: 'process.exit(0) while playing',
    status: 0,
    body: `
      const view = host.createView(320, 240);
      setInterval(() => {}, 1000);
      core.videoInit(view, false, ${clip}, false, 0, false);
      core.listenState((s) => {
        if (s.status === 5) parsed().then(() => { report('playing', true); process.exit(0); });
      });
      core.videoPlay();`,
    reported: 'playing',
  },
  {
    name: 'the script ends while native threads keep publishing states',
    status: 0,
    body: `
      const view = host.createView(320, 240);
      const keepAlive = setInterval(() => {}, 1000);
      core.videoInit(view, false, ${clip}, false, 0, false);
      let n = 0;
      core.listenState(() => { if (++n === 100) { report('published', n); clearInterval(keepAlive); } });
      parsed().then(() => host.startPublishing(4));`,
    reported: 'published',
  },
  {
    // The open starts the engine's background parse of the media; the script
    // lets it finish (the duration comes from it) and then simply ends.
    name: 'a script that only opens and listens ends by itself',
    status: 0,
    body: `
      const view = host.createView(320, 240);
      core.videoInit(view, false, ${clip}, false, 0, false);
      core.listenState(() => {});
      parsed().then(() => report('listening', true));`,
    reported: 'listening',
  },
  {
    // Ending at once, while the engine's parse thread may still be in its
    // meta reader: the engine layer lets a pending parse finish before the
    // process runs its libraries' destructors under that thread (see below
    // for a parse that does not finish).
    name: 'a script that ends right after opening',
    // Without the log folder the engine is fastest to reach its parse.
    logFolder: false,
    status: 0,
    body: `
      const view = host.createView(320, 240);
      core.videoInit(view, false, ${clip}, false, 0, false);
      core.listenState(() => {});
      report('listening', true);`,
    reported: 'listening',
  },
];

describe('exit', () => {
  for (const c of cases) {
    test(c.name, { concurrency: true, todo: c.todo }, async (t) => {
      const runs = [];
      for (let run = 1; run <= 5; run++) {
        runs.push(t.test(`run ${run}`, { todo: c.todo }, async () => {
          const result = await runChild(c.body, { home: makeHome({ withLogFolder: c.logFolder !== false }), deadlineMs: 30000 });
          assert.equal(result.signal, null, `ended by a signal\n${result.tail}`);
          assert.equal(result.code, c.status, result.tail);
          assert.ok(result.reports[c.reported], `the script reached "${c.reported}"\n${result.tail}`);
        }));
      }
      await Promise.all(runs);
    });
  }
});

// The engine's parse still runs when the script ends: the test meta reader
// "exitmeta" holds the parse thread until the process ends, and leaves with
// its own status 86 if the libraries' destructors run meanwhile (as libtag's
// did under the taglib reader, which then crashed). The child waits on its
// descriptor 3 until the reader holds the parse; the process then leaves,
// after the engine's bounded wait, with the script's status.
const exitmetaPlugin = process.env.TOLVAN_EXITMETA_PLUGIN;
const destroyedUnderParse = 86;

describe('exit while the parse is held in a meta reader', () => {
  const held = [
    { name: 'the script ends', status: 0, end: '' },
    { name: 'process.exit(3)', status: 3, end: 'process.exit(3);' },
  ];
  for (const c of held) {
    test(c.name, { skip: exitmetaPlugin ? false : 'TOLVAN_EXITMETA_PLUGIN is not set' }, async () => {
      let reader = '';
      const result = await runChild(`
        const fs = require('node:fs');
        const view = host.createView(320, 240);
        core.videoInit(view, false, ${clip}, false, 0, false);
        core.listenState(() => {});
        // Blocks until the parent has seen the reader hold the parse.
        const go = Buffer.alloc(1);
        for (;;) {
          try { if (fs.readSync(3, go, 0, 1, null) === 1) break; } catch (e) { if (e.code !== 'EAGAIN') throw e; }
        }
        report('held', true);
        ${c.end}`, {
        home: makeHome({ withLogFolder: false }),
        env: { VLC_PLUGIN_PATH: path.dirname(exitmetaPlugin), EXITMETA_FD: '3' },
        deadlineMs: 60000,
        onFd3: (socket) => {
          socket.setEncoding('utf8').on('data', (d) => {
            if (!reader.includes('o') && d.includes('o')) socket.write('g');
            reader += d;
          });
          socket.on('error', () => {});
        },
      });
      assert.equal(result.signal, null, `ended by a signal\n${result.tail}`);
      assert.notEqual(result.code, destroyedUnderParse,
        `the libraries' destructors ran while the parse thread was in the meta reader\n${result.tail}`);
      assert.equal(result.code, c.status, result.tail);
      assert.ok(result.reports.held, `the reader held the parse\n${result.tail}`);
      assert.equal(reader, 'o');
    });
  }
});
