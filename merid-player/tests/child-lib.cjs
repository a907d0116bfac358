'use strict';
// Shared by the child processes of the addon's tests: loads the two addons,
// reports to the parent through marked lines on stdout, and waits for states
// with promises that keep the loop alive until a generous deadline.
const core = require(process.env.TOLVAN_PLAYER_CORE);
const host = require(process.env.TOLVAN_TEST_HOST);
const path = require('node:path');

const fixtures = process.env.TOLVAN_FIXTURES;
const media = (name) => path.join(fixtures, name);

// One line per report, the marker first: the addon's own stdout text has no
// line end after "printf isDobviP5", so a marker can follow it on a line.
function report(kind, value) {
  process.stdout.write(`\n@@${kind} ${JSON.stringify(value)}\n`);
}

// Records every state given to the function it hands out and resolves
// waiters when a predicate over the recorded states holds.
class Recorder {
  constructor() {
    this.states = [];
    this.waiters = [];
    this.listener = (state) => {
      this.states.push(state);
      if (this.onState) this.onState(state);
      this.check();
    };
  }
  check() {
    this.waiters = this.waiters.filter((w) => {
      if (!w.pred(this.states)) return true;
      clearTimeout(w.timer);
      w.resolve(this.states);
      return false;
    });
  }
  // Resolves once pred holds; fails the child after the deadline.
  until(pred, what, ms = 30000) {
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => reject(new Error(`deadline: no ${what} after ${ms} ms; states: ` +
        JSON.stringify(this.states.map((s) => s.status)))), ms);
      this.waiters.push(w);
      this.check();
    });
  }
  state(status, what) {
    return this.until((all) => all.some((s) => s.status === status), what || `state ${status}`);
  }
}

// Polls a condition (for values read from the player or files) with a
// deadline; the timer keeps the loop alive meanwhile.
function poll(fn, what, ms = 30000, every = 20) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tick = () => {
      let v;
      try { v = fn(); } catch (e) { reject(e); return; }
      if (v) { resolve(v); return; }
      if (Date.now() > end) { reject(new Error(`deadline: ${what}`)); return; }
      setTimeout(tick, every);
    };
    tick();
  });
}

// Resolves once the engine's background parse of the opened media is over
// (the duration comes from it). A process that ends while that parse thread
// is still loading engine modules can crash in the exit's library teardown, a
// race of the engine's own; children that are not about exit wait for it.
function parsed() {
  return poll(() => core.getVideoDuration() > 0, "the engine's parse of the media");
}

// Runs the child's body and reports its end; any failure exits with 70.
function main(body) {
  body().then((value) => {
    report('done', value === undefined ? null : value);
  }, (err) => {
    report('error', String(err && err.stack || err));
    process.exit(70);
  });
}

module.exports = { core, host, media, report, Recorder, poll, parsed, main };
