// State delivery to JavaScript: the function current at delivery time gets
// each state exactly once, from any reporting thread; a throwing function is
// the host's uncaught exception.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { runChild, doneOf, makeHome, media } from './helpers.mjs';

// videoInit first, so that the player and its first-render observer exist.
// Nothing is played: the only states are the ones the test makes.
const withPlayer = `
  const view = host.createView(320, 240);
  core.videoInit(view, false, ${JSON.stringify(media('clip25.mp4'))}, false, 0, false);
  // The main queue is first in, first out: once the marker function has its
  // state, every state queued before it has been delivered.
  function flush() {
    const marker = new Recorder();
    core.listenState(marker.listener);
    host.publishFirstRender(1, 1);
    return marker.state(8, 'the marker state');
  }
`;

describe('delivery', { concurrency: true }, () => {
  test('the function current at delivery time receives the state, once', async () => {
    const result = await runChild(`
      ${withPlayer}
      main(async () => {
        await parsed();
        const f1 = new Recorder();
        const f2 = new Recorder();
        core.listenState(f1.listener);
        host.postNotification('VURMacFirstRenderNotification');
        core.listenState(f2.listener);  // before yielding: the state is still queued
        await f2.state(8, 'the first render');
        await flush();
        return { f1: f1.states, f2: f2.states };
      });`, { home: makeHome() });
    const done = doneOf(result);
    assert.deepEqual(done.f1, []);
    assert.deepEqual(done.f2, [{ status: 8, name: 'firstRender', data: { type: 1547, arg1: 0, arg2: 0, argf1: 0 } }]);
  });

  test('states published from native threads all arrive', async () => {
    const result = await runChild(`
      ${withPlayer}
      main(async () => {
        await parsed();
        const f = new Recorder();
        core.listenState(f.listener);
        host.publishFirstRender(4, 250);
        await f.until((all) => all.length >= 1000, '1000 states');
        await flush();
        return { count: f.states.length, all8: f.states.every((s) => s.status === 8 && s.data.type === 1547) };
      });`, { home: makeHome() });
    assert.deepEqual(doneOf(result), { count: 1000, all8: true });
  });

  test('a value that is not a function receives nothing; a later function only later states', async () => {
    const result = await runChild(`
      ${withPlayer}
      // The wake-up is signalled before publishFirstRender returns, and
      // libuv polls its handles before it runs immediates: after this the
      // states queued so far have been delivered.
      const delivered = () => new Promise((r) => setImmediate(() => setImmediate(r)));
      main(async () => {
        await parsed();
        core.listenState(42);
        host.publishFirstRender(1, 3);
        await delivered();
        core.listenState();
        host.publishFirstRender(1, 3);
        await delivered();
        const f = new Recorder();
        core.listenState(f.listener);
        host.publishFirstRender(1, 2);
        await f.until((all) => all.length >= 2, 'two states');
        await flush();
        return f.states.length;
      });`, { home: makeHome() });
    assert.equal(doneOf(result), 2);
  });

  test('microtasks of one delivery run before the next delivery', async () => {
    const result = await runChild(`
      ${withPlayer}
      main(async () => {
        await parsed();
        const order = [];
        let n = 0;
        const f = new Recorder();
        f.onState = () => { const i = ++n; order.push('call ' + i); Promise.resolve().then(() => order.push('microtask ' + i)); };
        core.listenState(f.listener);
        host.publishFirstRender(1, 2);
        await f.until((all) => all.length >= 2, 'two states');
        await flush();
        return order;
      });`, { home: makeHome() });
    assert.deepEqual(doneOf(result), ['call 1', 'microtask 1', 'call 2', 'microtask 2']);
  });

  test('a throwing function reaches the uncaughtException handler; delivery goes on', async () => {
    const result = await runChild(`
      ${withPlayer}
      const errors = [];
      let calls = 0;
      process.on('uncaughtException', (e) => errors.push(e.message));
      main(async () => {
        await parsed();
        core.listenState(() => { calls += 1; throw new Error('listener failure ' + calls); });
        host.publishFirstRender(1, 3);
        await poll(() => errors.length >= 3, 'three uncaught exceptions');
        return { errors, calls };
      });`, { home: makeHome() });
    assert.deepEqual(doneOf(result), {
      errors: ['listener failure 1', 'listener failure 2', 'listener failure 3'], calls: 3,
    });
  });

  test('a throwing function without a handler ends node with status 1', async () => {
    const result = await runChild(`
      ${withPlayer}
      setInterval(() => {}, 1000);  // only the exception ends this script
      parsed().then(() => {
        core.listenState(() => { throw new Error('unhandled listener failure'); });
        host.publishFirstRender(1, 1);
      });
    `, { home: makeHome() });
    assert.equal(result.signal, null, result.tail);
    assert.equal(result.code, 1, result.tail);
    assert.match(result.stderr, /unhandled listener failure/);
  });
});
