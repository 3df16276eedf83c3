// The page's viewer engine against the stand-in shell: the jitter-buffer
// policy, the code rendezvous over a routed WebSocket, the pull loop and its
// time-out rules, the link overlay, the page's supervisor and redial, and the
// statistics it reports (in ms, from the webview's seconds).
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { stand, text, visible, statusOf, settle, advance } = h;

after(h.closeBrowser);

// The clock moves only when a test moves it: the ticks a test counts must not
// also run on their own while a busy machine is slow between its steps.
const withPage = (t, opts, body) => h.withPage(t, { ...opts, pauseClock: true }, body);

test('the jitter-buffer policy grows in one jump on loss and shrinks in steps after clean windows', async (t) => {
  await withPage(t, {}, async (page) => {
    const got = await page.evaluate(() => {
      const ev = (lost, pli, rttMs, cleanWindows) => ({ lost, pli, rttMs, cleanWindows });
      return {
        needed: [jitterNeededMs(0), jitterNeededMs(80), jitterNeededMs(500), jitterNeededMs(NaN), jitterNeededMs(-5), jitterNeededMs(undefined)],
        next: [
          nextJitterTarget(100, ev(1, 0, 80, 0)),   // 240
          nextJitterTarget(100, ev(0, 1, 500, 0)),  // 600
          nextJitterTarget(240, ev(0, 0, 80, 6)),   // 190
          nextJitterTarget(100, ev(0, 0, 0, 9)),    // stays
          nextJitterTarget(100, ev(3, 0, 250, 0)),  // 410
          nextJitterTarget(410, ev(0, 0, 250, 6)),  // 360
          nextJitterTarget(410, ev(0, 0, 250, 5)),  // not yet
          nextJitterTarget(0, ev(0, 0, 0, 0)),      // none counts as 100
          nextJitterTarget(900, ev(0, 0, 0, 0)),    // clamped
          nextJitterTarget(500, ev(1, 0, 10, 0)),   // never shrinks on loss
        ],
      };
    });
    assert.deepEqual(got.needed, [160, 240, 600, 160, 160, 160]);
    assert.deepEqual(got.next, [240, 600, 190, 100, 410, 360, 410, 100, 600, 500]);
  });
});

test('the session clock and the host report line', async (t) => {
  await withPage(t, {}, async (page) => {
    const clock = await page.evaluate(() => [0, 59999, 61000, 3599000, 3600000, 3725000].map(fmtElapsed));
    assert.deepEqual(clock, ['0:00', '0:59', '1:01', '59:59', '1:00:00', '1:02:05']);
    const lines = await page.evaluate(() => [
      abrLine({ ev: 'down', kbps: 1200, fps: 30, reason: '', lost: 2, rx_fps: 29.5, enc_fps: 30, jb: 40, cap: 8000 }),
      abrLine({ ev: 'up', kbps: 3000, fps: 30, reason: 'clean', lost: 0, rx_fps: 30, enc_fps: 30, jb: 20, cap: 8000,
        cc: 'gcc', usage: 'normal', meas: 3100, lossPct: 0.5, pulled: 3, cpu_ms: 12, px: '1920x1200', prio: 'motion', q: 0, refine: 2 }),
      abrLine({ ev: 'hold', kbps: 800, fps: 15, reason: 'x', lost: 0, rx_fps: 15, enc_fps: 15, jb: 0, cap: 800,
        cc: '', meas: 'n/a', q: -1, refine: 0 }),
    ]);
    assert.deepEqual(lines, [
      'host abr: down 1200kbps fps=30 lost=2 rx=29.5 enc=30 jb=40ms cap=8000',
      'host abr: up 3000kbps fps=30 reason=clean lost=0 rx=30 enc=30 jb=20ms cap=8000 cc=gcc usage=normal meas=3100kbps loss=0.5% pulled=3 cpu=12ms px=1920x1200 prio=motion q=0 refine=2',
      'host abr: hold 800kbps fps=15 reason=x lost=0 rx=15 enc=15 jb=0ms cap=800',
    ]);
  });
});

// The code rendezvous against a routed WebSocket: the page's hello, the
// server's answers in either order, and the failures.
test('the code rendezvous: hello, config and offer in either order, and each failure text', async (t) => {
  const url = 'ws://signal.test/ws';
  const cases = [
    { name: 'error with a reason', script: (ws) => ws.send(JSON.stringify({ type: 'error', reason: 'share code in use' })), shown: 'share code in use' },
    { name: 'error without a reason', script: (ws) => ws.send(JSON.stringify({ type: 'error' })), shown: 'signaling error' },
    // An offer the peer connection refuses: both arrived, so the answering step was reached.
    { name: 'offer before config', script: (ws) => { ws.send('{not json'); ws.send(JSON.stringify({ type: 'offer', sdp: 'v=0 bogus' })); ws.send(JSON.stringify({ type: 'config' })); }, shown: /./, answered: true },
  ];
  for (const c of cases) {
    const hellos = [];
    const websocket = { url, handler: (ws) => ws.onMessage((m) => { hellos.push(m); c.script(ws); }) };
    await withPage(t, { websocket, answers: { engine_status: { version: '0.2.17', platform: 'linux', can_host: true, signal_url: url, build: '', session_active: false } } }, async (page) => {
      await page.click('#segViewer');
      await settle(page);
      await page.keyboard.type('QK7M2Z');
      await page.click('#connectBtn');
      await page.waitForFunction(() => document.getElementById('viewerSub').classList.contains('err'), null, { timeout: 10000 });
      assert.deepEqual(hellos, ['{"type":"hello","role":"viewer","code":"QK7M2Z"}'], c.name);
      const shown = await text(page, 'viewerSub');
      if (c.shown instanceof RegExp) assert.match(shown, c.shown, c.name);
      else assert.equal(shown, c.shown, c.name);
      assert.deepEqual(await statusOf(page), { text: 'Not connected', state: 'error' });
      assert.equal(await page.evaluate(() => jsPC === null && jsWS === null), true, 'torn down');
      assert.ok((await h.vlogLines(page)).includes('path = native <video> (browser RTCPeerConnection)'));
    });
  }
});

test('a server that never answers ends the wait after 180 s; one that cannot be reached at once', async (t) => {
  const url = 'ws://signal.test/ws';
  await withPage(t, { websocket: { url, handler: () => {} }, answers: { engine_status: { version: '0.2.17', platform: 'linux', can_host: true, signal_url: url, build: '', session_active: false } } }, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    await page.keyboard.type('QK7M2Z');
    await page.click('#connectBtn');
    await advance(page, 179000);
    assert.match(await text(page, 'viewerSub'), /^Waiting for a host with the code QK7M2Z…/);
    await advance(page, 2000);
    assert.equal(await text(page, 'viewerSub'), 'No host answered with the code QK7M2Z. Check the code on the other computer and try again.');
  });
  await withPage(t, { answers: { engine_status: { version: '0.2.17', platform: 'linux', can_host: true, signal_url: 'ws://127.0.0.1:9/ws', build: '', session_active: false } } }, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    await page.keyboard.type('QK7M2Z');
    await page.click('#connectBtn');
    await page.waitForFunction(() => document.getElementById('viewerSub').classList.contains('err'), null, { timeout: 10000 });
    assert.equal(await text(page, 'viewerSub'), 'could not reach the signaling server');
  });
});

// The pull loop: one request in flight, 1 s per lost reply, a reload only at
// five in a row.
test('the pull loop survives four time-outs, reloads at the fifth in a row', async (t) => {
  await withPage(t, { noPeerConnection: true, holds: ['take_frame'] }, async (page, p) => {
    let reloads = 0;
    page.on('framenavigated', (f) => { if (f === page.mainFrame()) reloads++; });
    await page.evaluate(() => startCanvasPull());
    // Each lost reply costs 1 s and the loop's 3 ms pause.
    for (let i = 0; i < 4; i++) await advance(page, 1010);
    let lines = await h.vlogLines(page);
    assert.ok(lines.includes('take_frame ipc timeout #1 — pull loop kept alive'));
    assert.equal(lines.filter((l) => l.startsWith('take_frame ipc timeout')).length, 1, 'first, then every 30th');
    assert.equal(await page.evaluate(() => [ipcTimeouts, consecTimeouts].join()), '4,4');
    // A reply breaks the run.
    await stand.answer(page, 'take_frame', '');
    await stand.releaseAll(page, 'take_frame', null);
    await advance(page, 1000);
    assert.equal(await page.evaluate(() => consecTimeouts), 0);
    await stand.hold(page, 'take_frame');
    for (let i = 0; i < 4; i++) await advance(page, 1010);
    assert.equal(reloads, 0);
    lines = await h.vlogLines(page);
    assert.ok(!lines.some((l) => l.startsWith('ipc channel wedged')));
    await advance(page, 1010);
    await page.waitForEvent('load', { timeout: 5000 }).catch(() => {});
    assert.equal(reloads, 1, 'the fifth in a row reloads');
    assert.ok(p.errors.length === 0);
  });
});

test('pictures: undecodable ones are skipped, a new size resizes the canvas, draws are counted', async (t) => {
  await withPage(t, { noPeerConnection: true }, async (page) => {
    const a = await h.jpegB64(page, 320, 200);
    const b = await h.jpegB64(page, 320, 240, '#a33');
    await stand.answer(page, 'take_frame', [btoa('not a jpeg'), a, b]);
    await page.evaluate(() => startCanvasPull());
    await page.waitForFunction(() => jsDraws >= 2, null, { timeout: 10000 });
    const lines = await h.vlogLines(page);
    assert.ok(lines.some((l) => l.startsWith('frame decode failed — skipped, pipeline kept alive (')), lines.join('\n'));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('screen-canvas').width, document.getElementById('screen-canvas').height]), [320, 240]);
    assert.ok(await visible(page, 'stage'), 'the first picture entered the session view');
    assert.equal(await page.evaluate(() => canvasPull), true);
    // Thirty seconds of the loop's 3 ms turns are slow to run on a fake
    // clock; moving the last line back is the same to the loop.
    await page.evaluate(() => { lastDrawLine -= 30000; });
    await advance(page, 10);
    assert.ok((await h.vlogLines(page)).some((l) => /^js draws\/30s=\d+$/.test(l)));
  });
});

test('the overlay: the core\'s supervisor events, its texts, and the way back', async (t) => {
  await withPage(t, { noPeerConnection: true }, async (page) => {
    // Outside a session the events change nothing.
    await stand.emit(page, 'link-lost');
    assert.ok(!(await visible(page, 'linkState')));
    await page.evaluate(() => { enterSession(document.getElementById('screen-canvas')); markFrame(); });
    await stand.emit(page, 'link-lost');
    assert.ok(await visible(page, 'linkState'));
    assert.equal(await text(page, 'linkStateTitle'), 'Reconnecting…');
    assert.equal(await text(page, 'linkStateSub'), 'The connection dropped just now. The picture below is frozen, not live.');
    assert.deepEqual(await statusOf(page), { text: 'Reconnecting', state: 'error' });
    assert.ok(!(await visible(page, 'linkStateClose')));
    assert.ok(await page.evaluate(() => document.getElementById('screen-canvas').classList.contains('stale')));
    await advance(page, 5000);
    assert.equal(await text(page, 'linkStateSub'), 'The connection dropped 5s ago. The picture below is frozen, not live.');
    await h.shot(page, 'overlay-reconnecting');
    await stand.emit(page, 'link-restored');
    assert.ok(!(await visible(page, 'linkState')));
    assert.deepEqual(await statusOf(page), { text: 'Live · viewing', state: 'live' });
    assert.ok(!(await page.evaluate(() => document.getElementById('screen-canvas').classList.contains('stale'))));

    await stand.emit(page, 'reconnect-gave-up');
    assert.equal(await text(page, 'linkStateTitle'), 'Connection lost');
    assert.match(await text(page, 'linkStateSub'), /^Couldn't reach the other computer — last screen update \d+s ago\.$/);
    assert.deepEqual(await statusOf(page), { text: 'Connection lost — the other computer is unreachable', state: 'error' });
    assert.ok(await visible(page, 'linkStateClose'));
    await h.shot(page, 'overlay-lost');
    await stand.emit(page, 'reconnect-needs-auth');
    assert.deepEqual(await statusOf(page), { text: 'Reconnect needs a fresh 2FA code — reconnect from My devices', state: 'error' });
    await page.click('#linkStateClose');
    await settle(page);
    assert.ok(await visible(page, 'paneIntro'));
    assert.ok(!(await visible(page, 'linkState')));
    assert.equal(await page.evaluate(() => linkState), 'live');
    const lines = await h.vlogLines(page);
    assert.ok(lines.includes('link state -> reconnecting') && lines.includes('link state -> live') && lines.includes('link state -> lost'));
  });
});

// A stand-in peer connection and data channel with statistics the test sets,
// installed as the page's own (the engine reads only these members).
async function fakeLink(page, connectionState = 'connected') {
  await page.evaluate((st) => {
    window.__sent = [];
    window.__stats = new Map();
    jsPC = {
      connectionState: st,
      iceGatheringState: 'complete',
      localDescription: { sdp: 'v=0\r\na=candidate:1 1 udp 1 10.203.0.2 5000 typ host\r\n' },
      getStats: async () => window.__stats,
      close() {},
    };
    jsDC = { readyState: 'open', send: (m) => window.__sent.push(JSON.parse(m)), close() {} };
    enterSession(document.getElementById('screen-video'));
  }, connectionState);
}

async function setStats(page, inbound, pair) {
  await page.evaluate(([inbound, pair]) => {
    const m = new Map();
    m.set('in', { type: 'inbound-rtp', kind: 'video', ...inbound });
    if (pair) {
      m.set('pair', { type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'lc', remoteCandidateId: 'rc', ...pair });
      m.set('lc', { type: 'local-candidate', candidateType: pair.localType || 'host', protocol: 'udp' });
      m.set('rc', { type: 'remote-candidate', candidateType: 'host', protocol: 'udp' });
    }
    window.__stats = m;
  }, [inbound, pair]);
}

test('the receive report and the 5 s line carry ms (from seconds), loss, relay and the stall request', async (t) => {
  await withPage(t, {}, async (page) => {
    await fakeLink(page);
    const base = { framesReceived: 0, framesDecoded: 0, framesDropped: 0, packetsLost: 0, pliCount: 0, nackCount: 0,
      jitterBufferDelay: 0, jitterBufferEmittedCount: 0 };
    await setStats(page, base, { currentRoundTripTime: 0.0123, localType: 'relay' });
    await advance(page, 1600);   // ticks 1-3: link type, first snapshots
    // The link type is read off an awaited getStats: on a busy machine it lands after the clock moved on.
    await page.waitForFunction(() => document.getElementById('secText').textContent === 'Encrypted · Relay');
    await setStats(page, { ...base, framesReceived: 60, framesDecoded: 60, packetsLost: 3, pliCount: 1, nackCount: 2,
      jitterBufferDelay: 2.4, jitterBufferEmittedCount: 60 }, { currentRoundTripTime: 0.0123, localType: 'relay' });
    await advance(page, 2000);   // the next 2 s report
    const sent = await page.evaluate(() => window.__sent.filter((m) => m.t === 'n'));
    assert.ok(sent.length >= 1);
    const n = sent[sent.length - 1];
    assert.deepEqual(Object.keys(n), ['t', 'fps', 'lost', 'jb', 'rl', 'rtt']);
    assert.equal(n.lost, 3);
    assert.equal(n.jb, 40, 'jitterBufferDelay/emitted in ms');
    assert.equal(n.rl, 1);
    assert.equal(n.rtt, 12, 'currentRoundTripTime in ms');
    assert.ok(n.fps > 20 && n.fps < 40, `fps ${n.fps}`);
    assert.equal(await text(page, 'secText'), 'Encrypted · Relay');
    await advance(page, 2000);
    await h.waitForVlog(page, /^rx\/5s: /).catch(() => {});
    const lines = await h.vlogLines(page);
    assert.ok(lines.includes('link=Relay tier=1080p'), lines.join('\n'));
    const rx = lines.filter((l) => l.startsWith('rx/5s: '));
    assert.ok(rx.some((l) => /^rx\/5s: recv=60 dec=60 drop=0 lost=3 pli=1 nack=2 jb=40ms$/.test(l)), rx.join('\n'));

    // Frames stop: the second quiet 5 s window and every later one ask for a keyframe.
    await advance(page, 20000);
    await h.waitForVlog(page, /^video stalled [2-9] windows -> keyframe request$/).catch(() => {});
    const q = await page.evaluate(() => window.__sent.filter((m) => m.t === 'q').length);
    assert.ok(q >= 2, `keyframe requests ${q}`);
    assert.ok((await h.vlogLines(page)).some((l) => /^video stalled [2-9] windows -> keyframe request$/.test(l)));
    // The ICE report ran once, more than 8 s in.
    const ice = (await h.vlogLines(page)).filter((l) => l.startsWith('ice-pair: '));
    assert.ok(ice.some((l) => l === 'ice-pair: relay/udp -> host/udp state=succeeded NOMINATED rtt=12ms'), ice.join('\n'));
    assert.ok(ice.includes('ice-pair: 1 pairs total, gathering=complete'));
    assert.ok((await h.vlogLines(page)).includes('ice-local: a=candidate:1 1 udp 1 10.203.0.2 5000 typ host'));
  });
});

test('no frames before the first ever: quiet windows ask for nothing', async (t) => {
  await withPage(t, {}, async (page) => {
    await fakeLink(page);
    await setStats(page, { framesReceived: 0, packetsLost: 0 });
    await advance(page, 30000);
    assert.equal(await page.evaluate(() => window.__sent.filter((m) => m.t === 'q').length), 0);
    assert.ok((await page.evaluate(() => window.__sent.filter((m) => m.t === 'n'))).every((m) => !('rl' in m)), 'no rl before the link type is known');
  });
});

test('the page supervisor redials a dead own-device link and stops on 2FA, on a user stop, or after 12 tries', async (t) => {
  const cases = [
    { error: 'sign in and complete 2FA first', attempts: 1, detail: 'Your 2FA code expired while reconnecting. Open My devices and connect again with a fresh code.',
      status: 'Reconnect needs a fresh 2FA code — reconnect from My devices' },
    { error: 'no reconnect target (disconnected on purpose?)', attempts: 1, detail: null },
    { error: 'signaling error: device not available', attempts: 12,
      detail: 'Tried to reconnect 12 times over about five minutes. The other computer is unreachable.',
      status: 'Connection lost — the other computer is unreachable' },
  ];
  for (const c of cases) {
    await withPage(t, { fails: { redial_my_device: c.error } }, async (page) => {
      await fakeLink(page, 'connected');
      await page.evaluate(() => startNativeSupervisor());
      await page.evaluate(() => { jsPC.connectionState = 'failed'; });
      await advance(page, 2000);
      await advance(page, 400000);
      const lines = await h.vlogLines(page);
      assert.ok(lines.includes('redial: transport failed'), c.error);
      assert.equal(lines.filter((l) => l.startsWith('redial: attempt ')).length, c.attempts, c.error);
      assert.equal(await page.evaluate(() => redialing), false);
      if (c.detail) {
        assert.equal(await text(page, 'linkStateSub'), c.detail);
        assert.deepEqual(await statusOf(page), { text: c.status, state: 'error' });
      }
    });
  }
});

test('the supervisor: a short "disconnected" passes, a long one redials; silence counts only after a heartbeat', async (t) => {
  await withPage(t, { holds: ['redial_my_device'] }, async (page) => {
    await fakeLink(page, 'connected');
    await page.evaluate(() => startNativeSupervisor());
    await page.evaluate(() => { jsPC.connectionState = 'disconnected'; });
    await advance(page, 7000);
    await page.evaluate(() => { jsPC.connectionState = 'connected'; });
    await advance(page, 4000);
    assert.ok(!(await h.vlogLines(page)).some((l) => l.startsWith('redial:')), 'no redial for 7 s of disconnected');
    // The host never sent a heartbeat: silence is no reason.
    await advance(page, 30000);
    assert.ok(!(await h.vlogLines(page)).some((l) => l.startsWith('redial:')));
    await page.evaluate(() => onHostMessage('{"t":"hb"}'));
    // 15 s of silence, seen at the next 2 s tick.
    await advance(page, 18000);
    assert.ok((await h.vlogLines(page)).some((l) => /^redial: host silent 1[5-7]s$/.test(l)), (await h.vlogLines(page)).join('\n'));
    assert.equal(await page.evaluate(() => redialing), true);
    assert.equal(await stand.heldCount(page, 'redial_my_device'), 1, 'one redial, not one per tick');
  });
  await withPage(t, { holds: ['redial_my_device'] }, async (page) => {
    await fakeLink(page, 'connected');
    await page.evaluate(() => startNativeSupervisor());
    await page.evaluate(() => { jsPC.connectionState = 'disconnected'; });
    await advance(page, 11000);
    assert.ok((await h.vlogLines(page)).includes('redial: ice disconnected'));
  });
});

test('host messages: heartbeats, the hello line and the cc line', async (t) => {
  await withPage(t, {}, async (page) => {
    await fakeLink(page);
    await page.evaluate(() => {
      onHostMessage('{"t":"hi","ver":"0.2.17","os":"linux","bld":"abc"}');
      onHostMessage('{"t":"hi","ver":"0.2.17","os":"linux"}');
      onHostMessage('{"t":"cc","ev":"fallback","reason":"no feedback for 5 s"}');
      onHostMessage('not json');
    });
    const lines = await h.vlogLines(page);
    assert.ok(lines.includes('host: v0.2.17 linux bld=abc'));
    assert.ok(lines.includes('host: v0.2.17 linux'));
    assert.ok(lines.includes('host cc: fallback reason=no feedback for 5 s'));
  });
});

// A stand-in peer connection for the page's answer: enough for
// answerWithNativePc, with the host's data channel handed over by the test.
async function fakeAnsweredPc(page) {
  await page.evaluate(async () => {
    window.RTCPeerConnection = class {
      constructor() { this.connectionState = 'connected'; this.iceGatheringState = 'complete'; this.localDescription = { sdp: 'v=0' }; }
      async setRemoteDescription() {}
      async createAnswer() { return { type: 'answer', sdp: 'v=0' }; }
      async setLocalDescription() {}
      addEventListener() {}
      removeEventListener() {}
      async getStats() { return new Map(); }
      close() { this.closed = true; }
    };
    await answerWithNativePc([], 'v=0', async () => {});
    enterSession(document.getElementById('screen-video'));
    window.__dc = { readyState: 'open', send() {}, close() {} };
    jsPC.ondatachannel({ channel: window.__dc });
  });
}

test('a channel that closes: on a live transport the host ended the session, on a dead one the link is lost', async (t) => {
  const cases = [
    { state: 'connected', home: true, note: 'The host ended the session.' },
    { state: 'failed', home: false, title: 'Connection lost' },
  ];
  for (const c of cases) {
    await withPage(t, {}, async (page) => {
      await fakeAnsweredPc(page);
      await page.evaluate((st) => { jsPC.connectionState = st; window.__dc.onclose(); }, c.state);
      await settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('stage').hidden), c.home, c.state);
      if (c.home) {
        assert.equal(await text(page, 'endNote'), c.note);
        assert.equal((await stand.calls(page, 'redial_my_device')).length, 0);
      } else {
        assert.equal(await text(page, 'linkStateTitle'), c.title);
      }
    });
  }
});

test('a redial asleep in its back-off leaves the next session alone', async (t) => {
  await withPage(t, { fails: { redial_my_device: 'signaling error: device not available' } }, async (page) => {
    await fakeLink(page, 'connected');
    await page.evaluate(() => startNativeSupervisor());
    await page.evaluate(() => { jsPC.connectionState = 'failed'; });
    await advance(page, 2000);
    assert.equal((await stand.calls(page, 'redial_my_device')).length, 1);
    // The user ends it and opens another session while the redial sleeps.
    await page.evaluate(() => resetToHome());
    await settle(page);
    await fakeLink(page, 'connected');
    await page.evaluate(() => { window.__newPc = jsPC; });
    await advance(page, 60000);
    assert.equal((await stand.calls(page, 'redial_my_device')).length, 1, 'the old loop stopped');
    assert.ok(await page.evaluate(() => jsPC === window.__newPc && inSession && !redialing));
    assert.ok(await page.evaluate(() => document.getElementById('linkState').hidden));
  });
});

test('presented-frame callbacks: one chain per session however often it was redialled', async (t) => {
  await withPage(t, {}, async (page) => {
    await fakeLink(page);
    const counted = await page.evaluate(() => {
      const v = document.getElementById('screen-video');
      const cbs = [];
      v.requestVideoFrameCallback = (fn) => cbs.push(fn);
      for (let i = 0; i < 3; i++) pumpVideoFrames();
      frameTimes = [];
      for (const fn of cbs.splice(0)) fn(0, {});
      return frameTimes.length;
    });
    assert.equal(counted, 1);
  });
});

test('the session clock stands still while the link is down and counts connected time only', async (t) => {
  await withPage(t, {}, async (page) => {
    const secs = async () => { const [m, ss] = (await text(page, 'elapsed')).split(':').map(Number); return m * 60 + ss; };
    await fakeLink(page);
    await advance(page, 10000);
    await page.evaluate(() => showLinkState('reconnecting'));
    await advance(page, 1000);
    const before = await secs();
    assert.ok(before >= 9 && before <= 11, String(before));
    await advance(page, 20000);
    await page.evaluate(() => showLinkState('lost'));
    await advance(page, 5000);
    assert.equal(await secs(), before, 'no counting while the link is down');
    await page.evaluate(() => hideLinkState());
    await advance(page, 5000);
    const after = await secs();
    assert.ok(after - before >= 4 && after - before <= 6, `${before} -> ${after}`);
  });
});

test('the next picture is pulled while one decodes; two decode at most, and an older one never covers a newer', async (t) => {
  await withPage(t, { noPeerConnection: true }, async (page) => {
    const jpeg = await h.jpegB64(page, 64, 40, '#456');
    await stand.answer(page, 'take_frame', Array(10).fill(jpeg));
    // Decodes that finish only when the test says, newest first.
    await page.evaluate(() => {
      window.__decodes = [];
      const real = decodePicture;
      decodePicture = (blob) => new Promise((resolve, reject) => {
        window.__decodes.push(() => real(blob).then(resolve, reject));
      });
      enterSession(document.getElementById('screen-canvas'));
      startCanvasPull();
    });
    await advance(page, 50);
    // Two pictures decode and the loop waits; no third one is decoded yet.
    assert.equal(await page.evaluate(() => window.__decodes.length), 2);
    assert.equal((await stand.calls(page, 'take_frame')).length, 2, 'the second pull ran while the first decoded');
    await page.evaluate(() => window.__decodes[1]());
    await advance(page, 20);
    await page.evaluate(() => window.__decodes[0]());
    await advance(page, 20);
    assert.equal(await page.evaluate(() => drawnSeq), 2);
    assert.equal(await page.evaluate(() => jsDraws), 1, 'the older picture was dropped');
    assert.ok(await page.evaluate(() => window.__decodes.length) >= 3, 'the loop went on');
  });
});
