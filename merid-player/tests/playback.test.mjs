// End to end: a child process plays a generated clip through the addon into a
// stand-in view and reports what the script saw.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { runChild, doneOf, makeHome, logFile, logSubdir, media } from './helpers.mjs';

// The host's sequence: listen, open, listen again (the first listenState only
// stored the function, there was no player yet), play.
const openAndPlay = (clip) => `
  const view = host.createView(320, 240);
  const states = new Recorder();
  core.listenState(states.listener);
  core.videoInit(view, false, ${JSON.stringify(clip)}, false, 0, false);
  core.listenState(states.listener);
  const playResult = core.videoPlay();
`;

// The player's states in report order: 1, 2, one 7 per track, 5, 3, with
// further buffering reports (2) allowed anywhere after the first, and the
// first render (8) exactly once before the end.
function assertPlaybackOrder(statuses, tracks) {
  const expected = [1, 2, ...Array(tracks).fill(7), 5, 3];
  const seen = [];
  for (const s of statuses) {
    if (s === 2 && seen.includes(2)) continue;
    if (s === 8) continue;
    seen.push(s);
  }
  assert.deepEqual(seen, expected, `statuses ${JSON.stringify(statuses)}`);
  assert.equal(statuses.filter((s) => s === 8).length, 1, `statuses ${JSON.stringify(statuses)}`);
  assert.ok(statuses.indexOf(8) < statuses.indexOf(3), 'first render before the end');
}

describe('playback of a clip', { concurrency: true }, () => {
  test('states in order, values after the end, log and stdout, without a sound device', async () => {
    const home = makeHome();
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        const duration = core.getVideoDuration();
        const trackIds = core.getVideoPlayerConfig(401);
        await states.state(3, '"ended"');
        return { playResult, duration, trackIds, states: states.states, stats: core.getPlayerStats() };
      });`, { home });
    const done = doneOf(result);
    const statuses = done.states.map((s) => s.status);
    assertPlaybackOrder(statuses, 2);
    for (const s of done.states) {
      assert.deepEqual(Object.keys(s), ['status', 'name', 'data']);
      assert.deepEqual(Object.keys(s.data), ['type', 'arg1', 'arg2', 'argf1']);
      for (const k of ['type', 'arg1', 'arg2', 'argf1']) assert.equal(typeof s.data[k], 'number');
      if (s.data.type === 259) assert.ok(s.data.argf1 >= 0 && s.data.argf1 <= 100, `argf1 ${s.data.argf1}`);
    }
    const names = Object.fromEntries(done.states.map((s) => [s.status, s.name]));
    assert.deepEqual(names, { 1: 'opening', 2: 'buffering', 7: 'esadded', 5: 'playing', 8: 'firstRender', 3: 'ended' });
    const trackTypes = done.states.filter((s) => s.data.type === 276).map((s) => s.data.arg1).sort();
    assert.deepEqual(trackTypes, [0, 1], 'one audio and one video track');
    assert.equal(done.playResult, 0);
    assert.ok(Math.abs(done.duration - 3000) <= 50, `duration ${done.duration}`);
    assert.match(done.trackIds, /^(-?\d+;)+$/);
    // Without any output the decoders mostly drop their pictures: only the
    // statistics' presence is checked here, their counts below.
    assert.equal(done.stats.success, true);
    // The log sink's lines, and the two standard output lines of videoInit.
    const log = fs.readFileSync(logFile(home), 'utf8');
    assert.match(log, /^\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2} \[DBG\] /m);
    assert.equal(result.stderr.split('no sound device found: audio plays on the silent output').length - 1, 1,
      'without a sound device the silent output plays, said once');
    assert.ok(result.stdout.includes('isDobviP50\nprintf isDobviP5'));
  });

  // Until the video output exists, only an audio output paces playback,
  // moves the engine's clock and lets the video decoder keep its pictures;
  // the home's null ALSA device provides one.
  test('the playing time moves while playing; decoded pictures are counted', async () => {
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        const playingTime = await poll(() => {
          const t = core.getVideoPlayingTime();
          return (t > 0 || states.states.some((s) => s.status === 3)) && { t, ended: states.states.some((s) => s.status === 3) };
        }, 'playing time above 0');
        const duration = core.getVideoDuration();
        await states.state(3, '"ended"');
        return { playingTime, duration, stats: core.getPlayerStats() };
      });`, { home: makeHome({ nullAudio: true }) });
    const done = doneOf(result);
    assert.equal(done.stats.success, true);
    assert.ok(done.stats.i_decoded_video > 0, `decoded video ${done.stats.i_decoded_video}`);
    assert.equal(done.playingTime.ended, false, 'observed before the end');
    assert.ok(done.playingTime.t > 0);
    assert.ok(Math.abs(done.duration - 3000) <= 50, `duration ${done.duration}`);
  });

  test('the audio track ids of a one-audio clip', async () => {
      const result = await runChild(`
        ${openAndPlay(media('clip25.mp4'))}
        main(async () => {
          await states.state(5, '"playing"');
          await parsed();
          const ids = core.getVideoPlayerConfig(401);
          core.videoStop();
          return ids;
        });`, { home: makeHome() });
      assert.equal(doneOf(result), '-1;4352;');
    });

  test('videoStop while playing: undefined now, "stopped" afterwards', async () => {
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        const count = states.states.length;
        let returned = false;
        states.onState = (s) => { if (s.status === 0) s.afterReturn = returned; };
        const r = core.videoStop();
        returned = true;
        const sync = states.states.length - count;
        await states.state(0, '"stopped"');
        const stopped = states.states.find((s) => s.status === 0);
        return { r: r === undefined ? 'undefined' : r, sync, stopped, state: core.getState() };
      });`, { home: makeHome() });
    const done = doneOf(result);
    assert.equal(done.r, 'undefined');
    assert.equal(done.sync, 0, 'no state reaches JavaScript inside the call');
    assert.equal(done.stopped.afterReturn, true);
    assert.equal(done.stopped.name, 'stopped');
    assert.equal(done.state, 0);
  });

  test('numbers that are not finite or out of range reach a live player safely', async () => {
    const calls = ['setVideoDuration(NaN)', 'setVideoDuration(Infinity)', 'setVideoDuration(-Infinity)',
      'setVideoDuration(1e20)', 'setVideoPercentage(-Infinity)', 'setVideoPercentage(NaN)',
      'setVideoPlayerVolume(1e20)', 'setVideoPlayerVolume(NaN)', 'setVideoPlayerVolume(-Infinity)',
      'setVideoPlayerRate(1e20)', 'setVideoPlayerRate(NaN)', 'setVideoPlayerLight(NaN, 1e20)',
      'setVideoPlayerLight(214, -Infinity)', 'setVideoPlayerConfig(NaN, "x")',
      'setMovicePlayerSpuSize(1e20)', 'setMovicePlayerSpuHeight(-Infinity)', 'getVideoPlayerConfig(Infinity)',
      'addPlaybackSlave("file:///nowhere.srt", NaN, false)', 'delPlaybackSlave(1e20, -Infinity)',
      'setVideoPlayerRate(1)', 'setVideoPlayerVolume(100)'];
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        const results = {};
        for (const call of ${JSON.stringify(calls)}) results[call] = eval('core.' + call);
        core.videoStop();
        await states.state(0, '"stopped"');
        return results;
      });`, { home: makeHome() });
    const done = doneOf(result);
    for (const call of calls) {
      const expected = call.startsWith('getVideoPlayerConfig') ? 'string' : 'number';
      assert.equal(typeof done[call], expected, call);
    }
  });
});

describe('log folder', { concurrency: true }, () => {
  test('a missing folder is not created and states still arrive', async () => {
    const home = makeHome({ withLogFolder: false });
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        core.videoStop();
        await states.state(0, '"stopped"');
      });`, { home });
    doneOf(result);
    assert.equal(fs.existsSync(path.join(home, 'Library')), false);
  });

  test('a home path of about 1000 characters still gets its log file', async () => {
    let home = makeHome({ withLogFolder: false, prefix: 'tolvan-longhome-' });
    while (home.length < 1000) home = path.join(home, 'd'.repeat(Math.min(200, 1000 - home.length)));
    fs.mkdirSync(path.join(home, logSubdir), { recursive: true });
    const result = await runChild(`
      ${openAndPlay(media('clip25.mp4'))}
      main(async () => {
        await states.state(5, '"playing"');
        await parsed();
        core.videoStop();
        await states.state(0, '"stopped"');
      });`, { home });
    doneOf(result);
    assert.ok(home.length >= 1000);
    assert.ok(fs.existsSync(logFile(home)), 'MeridPlayer.log under the long home');
  });
});

describe('subtitle character set from the first language', { concurrency: true }, () => {
  // Its charset is not detected, so the encoding the player configures from
  // the first language reaches the decoder.
  const srt = pathToFileURL(media('undetected-subtitles.srt')).href;
  for (const [languages, charset] of [[['zh-Hans-CN'], 'GB18030'], [['en-US'], 'CP1252']]) {
    test(`${languages[0]} opens text subtitles as ${charset}`, async () => {
      const home = makeHome();
      const result = await runChild(`
        host.setAppleLanguages(${JSON.stringify(languages)});
        ${openAndPlay(media('clip25.mp4'))}
        main(async () => {
          await states.state(5, '"playing"');
        await parsed();
          const added = core.addPlaybackSlave(${JSON.stringify(srt)}, 0, true);
          const fs = require('node:fs');
          const line = await poll(() => {
            const m = /\\[DBG\\] trying configured character encoding: (\\S+)/.exec(
              fs.readFileSync(${JSON.stringify(logFile(home))}, 'utf8'));
            return m && m[0];
          }, 'the subtitle decoder\\'s charset line');
          core.videoStop();
          return { added, line };
        });`, { home });
      const done = doneOf(result);
      assert.equal(done.added, 0);
      assert.equal(done.line, `[DBG] trying configured character encoding: ${charset}`);
    });
  }
});
