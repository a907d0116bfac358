#!/usr/bin/env node
// States per second delivered to JavaScript by tolvanPlayerCore from native
// threads (the test host publishes first-render messages on the event bus),
// beside the rate of as many setImmediate callbacks in the same run.
//
//   node bench/state_delivery.mjs [count] [threads]
//
// The addons come from TOLVAN_PLAYER_CORE and TOLVAN_TEST_HOST, else from the
// build tree in TOLVAN_BUILD_DIR (default build/release).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(top, process.env.TOLVAN_BUILD_DIR || 'build/release');
const corePath = process.env.TOLVAN_PLAYER_CORE || path.join(buildDir, 'lib', 'tolvanPlayerCore.node');
const hostPath = process.env.TOLVAN_TEST_HOST || path.join(buildDir, 'lib', 'tolvanTestHost.node');
const count = Number(process.argv[2] || 200000);
const threads = Number(process.argv[3] || 4);
const perThread = Math.ceil(count / threads);
const total = perThread * threads;

// The player's log goes under HOME: keep it out of the user's.
process.env.HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvan-bench-'));
process.on('exit', () => fs.rmSync(process.env.HOME, { recursive: true, force: true }));

const core = require(corePath);
const host = require(hostPath);
// The player and its first-render subscription exist after videoInit. The
// media is never played; any path will do.
core.videoInit(host.createView(16, 16), false, '/nonexistent-bench-media.mp4', false, 0, false);
process.stdout.write('\n');

const keepAlive = setInterval(() => {}, 1000);

function measureStates() {
  return new Promise((resolve) => {
    let n = 0;
    let start = 0n;
    core.listenState((s) => {
      if (s.status !== 8) return;
      if (++n === total) resolve(Number(process.hrtime.bigint() - start) / 1e9);
    });
    start = process.hrtime.bigint();
    // Publishing is synchronous here; delivery runs once this returns.
    host.publishFirstRender(threads, perThread);
  });
}

function measureImmediates() {
  return new Promise((resolve) => {
    let n = 0;
    const start = process.hrtime.bigint();
    const step = () => { if (++n === total) resolve(Number(process.hrtime.bigint() - start) / 1e9); };
    for (let i = 0; i < total; i++) setImmediate(step);
  });
}

const stateSeconds = await measureStates();
const immediateSeconds = await measureImmediates();
clearInterval(keepAlive);
const rate = (s) => Math.round(total / s).toLocaleString('en-US');
console.log(`state delivery: ${total} states from ${threads} native threads (publishing included)`);
console.log(`  tolvanPlayerCore states   ${rate(stateSeconds).padStart(12)} /s  (${stateSeconds.toFixed(3)} s)`);
console.log(`  setImmediate (reference)  ${rate(immediateSeconds).padStart(12)} /s  (${immediateSeconds.toFixed(3)} s)`);
process.exit(0);
