// Loading the addon, its methods without a player, and argument errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runChild, doneOf, makeHome, media } from './helpers.mjs';

const methodOrder = [
  'videoInit', 'videoPause', 'videoPlay', 'getVideoDuration', 'setVideoDuration', 'setVideoPercentage',
  'getVideoPlayingTime', 'setVideoPlayerVolume', 'getVideoPlayerVolume', 'setVideoPlayerRate',
  'setVideoPlayerLight', 'getVideoPlayerConfig', 'setVideoPlayerSizeRate', 'setVideoPlayerConfig',
  'checkoutMoviceCode', 'setMovicePlayerSpuSize', 'setMovicePlayerSpuHeight', 'addPlaybackSlave', 'getState',
  'getSourceErrorCode', 'getSourceErrorMsg', 'getPlayerStats', 'listenState', 'videoStop', 'getVersion',
  'delPlaybackSlave',
];

const statsFields = [
  'i_read_bytes', 'f_input_bitrate', 'i_demux_read_bytes', 'f_demux_bitrate', 'i_demux_corrupted',
  'i_demux_discontinuity', 'i_decoded_video', 'i_decoded_audio', 'i_displayed_pictures', 'i_lost_pictures',
  'i_played_abuffers', 'i_lost_abuffers', 'i_sent_packets', 'i_sent_bytes', 'f_send_bitrate',
];

// [call, expected result without a player]; undefined results are reported
// as the string 'undefined' since JSON has no undefined.
const noPlayerTable = [
  ['videoPause()', 1],
  ['videoPlay()', 1],
  ['getVideoDuration()', 0],
  ['setVideoDuration(1000)', 1],
  ['setVideoPercentage(0.5)', 1],
  ['getVideoPlayingTime()', 0],
  ['setVideoPlayerVolume(50)', 1],
  ['getVideoPlayerVolume()', 0],
  ['setVideoPlayerRate(1.5)', 1],
  ['setVideoPlayerLight(214, 1.2)', 1],
  ['getVideoPlayerConfig(401)', ''],
  ['setVideoPlayerSizeRate("16:9")', 1],
  ['setVideoPlayerConfig(203, "4:3")', 1],
  ['checkoutMoviceCode("16:9")', 1],
  ['setMovicePlayerSpuSize(1.0)', 1],
  ['setMovicePlayerSpuHeight(0.1)', 1],
  ['addPlaybackSlave("file:///nowhere.srt", 0, true)', 1],
  ['getState()', 1],
  ['getSourceErrorCode()', 0],
  ['getSourceErrorMsg()', ''],
  ['listenState(() => {})', 'undefined'],
  ['videoStop()', 'undefined'],
  ['getVersion()', '1.00.252-1-ga1d48016'],
  ['delPlaybackSlave(0, 0x1500)', -1],
  // Conversions that would be undefined behaviour unchecked: without a
  // player they are not even looked at.
  ['setVideoDuration(NaN)', 1],
  ['setVideoPlayerVolume(1e20)', 1],
];

test('a fresh process loads the addon; every method without a player', async () => {
  const calls = JSON.stringify(noPlayerTable.map(([c]) => c));
  const result = await runChild(`
    main(async () => {
      const results = {};
      for (const call of ${calls}) {
        const v = eval('core.' + call);
        results[call] = v === undefined ? 'undefined' : v;
      }
      const stats = core.getPlayerStats();
      return { keys: Object.keys(core), results, stats: Object.entries(stats) };
    });`, { home: makeHome() });
  const done = doneOf(result);
  assert.deepEqual(done.keys, methodOrder);
  for (const [call, expected] of noPlayerTable) assert.deepEqual(done.results[call], expected, call);
  assert.deepEqual(done.stats, [...statsFields.map((f) => [f, 0]), ['success', false]]);
});

const errorTable = [
  ['videoInit()', 'TypeError', 'Window handle (as BigInt) required'],
  ['videoInit(5)', 'TypeError', 'Window handle (as BigInt) required'],
  ['videoInit("0x1234")', 'TypeError', 'Window handle (as BigInt) required'],
  ['videoInit(0n)', 'TypeError', 'Invalid window handle: 0'],
  ['delPlaybackSlave(0)', 'TypeError', '[SDK Error] DelPlaybackSlave requires 2 arguments'],
  ['delPlaybackSlave()', 'TypeError', '[SDK Error] DelPlaybackSlave requires 2 arguments'],
];

test('argument errors throw TypeErrors and create no player', async () => {
  const calls = JSON.stringify(errorTable.map(([c]) => c));
  const result = await runChild(`
    main(async () => {
      const thrown = {};
      for (const call of ${calls}) {
        try { eval('core.' + call); thrown[call] = null; }
        catch (e) { thrown[call] = [e.constructor.name, e.message]; }
      }
      // Still no player: getState gives the no-player value.
      return { thrown, state: core.getState() };
    });`, { home: makeHome() });
  const done = doneOf(result);
  for (const [call, type, message] of errorTable) assert.deepEqual(done.thrown[call], [type, message], call);
  assert.equal(done.state, 1);
  assert.doesNotMatch(result.stdout, /isDobviP5/);
});

test('a location that cannot become a string throws and opens nothing', async () => {
  const result = await runChild(`
    main(async () => {
      const view = host.createView(320, 240);
      const states = new Recorder();
      let error = null;
      try { core.videoInit(view, false, Symbol('location')); } catch (e) { error = [e.constructor.name, e.message]; }
      core.listenState(states.listener);
      // A later open of a real clip still works, and its states are the
      // first the player reports: nothing had been opened before.
      const stateAfterThrow = core.getState();
      core.videoInit(view, false, ${JSON.stringify(media('clip25.mp4'))}, false, 0, false);
      core.videoPlay();
      await states.state(1, '"opening"');
      core.videoStop();
      await parsed();
      return { error, stateAfterThrow, first: states.states[0] };
    });`, { home: makeHome() });
  const done = doneOf(result);
  assert.equal(done.error[0], 'TypeError');
  assert.match(done.error[1], /Symbol/);
  assert.equal(done.stateAfterThrow, -1, 'the player exists but was never opened');
  assert.equal(done.first.status, 1);
  // Only the second videoInit reached the standard output lines.
  assert.equal(result.stdout.split('printf isDobviP5').length - 1, 1);
});
