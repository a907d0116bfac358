// Parent-side helpers of the addon's tests: temporary homes and child
// processes that run a small script against the addons.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const childLib = path.join(here, 'child-lib.cjs');
export const fixtures = process.env.TOLVAN_FIXTURES;
export const media = (name) => path.join(fixtures, name);
export const logSubdir = path.join('Library', 'TOLVAN_Hubdesk', 'merid-player');

for (const v of ['TOLVAN_PLAYER_CORE', 'TOLVAN_TEST_HOST', 'TOLVAN_FIXTURES']) {
  if (!process.env[v]) throw new Error(`${v} is not set; run the tests through CTest`);
}

// A temporary home; with the log folder when withLogFolder. With nullAudio
// the home's ALSA configuration makes the default device a null sink, so that
// a machine without a sound card still has an audio output that paces
// playback in real time.
const homes = [];
process.on('exit', () => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

export function makeHome({ withLogFolder = true, nullAudio = false, prefix = 'tolvan-home-' } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  homes.push(home);
  if (withLogFolder) fs.mkdirSync(path.join(home, logSubdir), { recursive: true });
  if (nullAudio) fs.writeFileSync(path.join(home, '.asoundrc'), 'pcm.!default { type null }\n');
  return home;
}

export function logFile(home) {
  return path.join(home, logSubdir, 'MeridPlayer.log');
}

// Runs node with argv in a new process. Resolves with the exit status,
// signal and output; a process still running at the deadline is killed and
// fails the test. With onFd3 the process gets a socket as its descriptor 3,
// whose parent end (a stream) onFd3 receives.
export function runNode(argv, { home, env = {}, deadlineMs = 60000, onFd3, what = 'child' } = {}) {
  const childEnv = { ...process.env, ...env };
  if (home) childEnv.HOME = home;
  return new Promise((resolve, reject) => {
    const stdio = ['ignore', 'pipe', 'pipe'];
    if (onFd3) stdio.push('pipe');
    const child = spawn(process.execPath, argv, { env: childEnv, stdio });
    if (onFd3) onFd3(child.stdio[3]);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${what} still running after ${deadlineMs} ms\nstdout:\n${stdout.slice(-4000)}\nstderr:\n${stderr.slice(-4000)}`));
    }, deadlineMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, tail: `stdout:\n${stdout.slice(-3000)}\nstderr:\n${stderr.slice(-3000)}` });
    });
  });
}

// Runs `body` (CommonJS, with the child library's exports in scope) in a new
// node process (runNode), and collects the reports it writes as "@@name json"
// lines on its standard output.
export async function runChild(body, options = {}) {
  const script = `const { core, host, media, report, Recorder, poll, parsed, main } = require(${JSON.stringify(childLib)});\n${body}`;
  const r = await runNode(['-e', script], options);
  const reports = {};
  for (const line of r.stdout.split('\n')) {
    const m = /@@(\w+) (.*)$/.exec(line);
    if (m) (reports[m[1]] ??= []).push(JSON.parse(m[2]));
  }
  return { ...r, reports };
}

// The child's single 'done' report; fails with the child's output otherwise.
export function doneOf(result) {
  if (result.code !== 0 || !result.reports.done) {
    throw new Error(`child failed: status ${result.code} signal ${result.signal}\n` +
      (result.reports.error ? result.reports.error.join('\n') + '\n' : '') + result.tail);
  }
  return result.reports.done[0];
}
