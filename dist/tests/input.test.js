// The page's input capture against the stand-in shell: KEYMAP and the key
// routing (text for printable keys, key codes for the rest), what the page
// pressed and must release (window blur, session end, full-screen changes),
// mouse coalescing (a burst's first move at once, then the newest every
// 8 ms), the letterbox mapping, the wheel's accumulation and clamp, and the
// resolution picker. Both transports: the core's input commands (no data
// channel) and a real data channel of the page's own viewer, answered by a
// loopback peer connection in the page.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { stand, settle, advance } = h;

after(h.closeBrowser);

// ---------------------------------------------------------------- what was sent

const FROM_CMD = { send_key: 'k', send_text: 'u', send_mouse: 'm', send_scroll: 's', send_res: 'r' };
const MARK = '{"t":"~"}';

// One line per message: "k56↓", "u:A", "m:down:left", "s:0,24", "r:720"; "net_stop" for the command.
function compact(m) {
  switch (m.t) {
    case 'k': return `k${m.code}${m.down ? '↓' : '↑'}`;
    case 'u': return `u:${m.s}`;
    case 'm': return `m:${m.kind}:${m.button}`;
    case 's': return `s:${m.dx},${m.dy}`;
    case 'r': return `r:${m.p}`;
    default: return m.t;
  }
}

// The messages since the last reset, as objects: on the data channel (`rc`,
// flushed by a marker: the channel is ordered) and through the core's commands
// (`cmds`, with net_stop among them to show what came before a session end).
async function sentRaw(page) {
  const flushed = await page.evaluate((mark) => {
    if (!window.__rx || !jsDC || jsDC.readyState !== 'open') return false;
    jsDC.send(mark);
    return true;
  }, MARK);
  if (flushed) await page.waitForFunction((mark) => window.__rx[window.__rx.length - 1] === mark, MARK, { timeout: 5000 });
  // The page's channel already gone (a session end): what arrives before the host's end closes.
  else if (await page.evaluate(() => !!window.__hostDC)) {
    await page.waitForFunction(() => window.__hostDC.readyState === 'closed', null, { timeout: 5000 });
  }
  return page.evaluate(([from, mark]) => ({
    rc: (window.__rx || []).filter((s) => s !== mark).map((s) => ({ raw: s, ...JSON.parse(s) })),
    cmds: window.__stand.calls.filter((c) => c.cmd in from || c.cmd === 'net_stop')
      .map((c) => (c.cmd === 'net_stop' ? { t: 'net_stop' } : { t: from[c.cmd], ...c.args })),
  }), [FROM_CMD, MARK]);
}

async function sent(page) {
  const s = await sentRaw(page);
  return { rc: s.rc.map(compact), cmds: s.cmds.map(compact) };
}

async function reset(page) {
  await sentRaw(page);
  await page.evaluate(() => {
    window.__stand.calls.length = 0;
    if (window.__rx) window.__rx.length = 0;
    window.__prevented = [];
  });
}

async function setControl(page, on) {
  await page.evaluate((v) => {
    const c = document.getElementById('control');
    c.checked = v;
    c.dispatchEvent(new Event('change'));
  }, on);
}

// Which key presses the page's handler prevented (a listener after the page's own).
async function watchPrevented(page) {
  await page.evaluate(() => {
    window.__prevented = [];
    window.addEventListener('keydown', (e) => window.__prevented.push(`${e.code}:${e.defaultPrevented}`));
  });
}

// ---------------------------------------------------------------- the two transports

const { withPage } = h;

// The pointer rests on the surface's centre; its move is sent before the test begins.
async function pointerOnSurface(page) {
  const c = await page.evaluate(() => { const r = surface.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.move(c.x, c.y);
  await advance(page, 20);
}

// No peer connection in the webview: a canvas session, input through the core's commands.
const NATIVE = {
  name: 'core commands',
  pick: (s) => { assert.deepEqual(s.rc, [], 'nothing on a channel'); return s.cmds; },
  run: (t, body) => withPage(t, { noPeerConnection: true }, async (page, p) => {
    await page.evaluate(() => enterSession(document.getElementById('screen-canvas')));
    await setControl(page, true);
    await pointerOnSurface(page);
    await watchPrevented(page);
    await reset(page);
    await body(page, p);
  }),
};

// The page's own viewer by code: the rendezvous over a routed WebSocket, a
// host peer connection in the page offering the data channel, the page's
// answer applied to it. What the host's channel receives is in window.__rx.
const SIGNAL = 'ws://signal.test/ws';
const CHANNEL = {
  name: 'data channel',
  pick: (s) => { assert.deepEqual(s.cmds.filter((c) => c !== 'net_stop'), [], 'no input command'); return s.rc; },
  run: async (t, body) => {
    let pageRef = null;
    const websocket = {
      url: SIGNAL,
      handler: (ws) => ws.onMessage(async (m) => {
        const msg = JSON.parse(m);
        if (msg.type === 'hello') {
          const offer = await pageRef.evaluate(() => window.__hostOffer);
          ws.send(JSON.stringify({ type: 'config', ice_servers: [] }));
          ws.send(JSON.stringify({ type: 'offer', sdp: offer }));
        } else if (msg.type === 'answer') {
          await pageRef.evaluate((sdp) => window.__hostPC.setRemoteDescription({ type: 'answer', sdp }), msg.sdp);
        }
      }),
    };
    const answers = { engine_status: { version: '0.2.17', platform: 'linux', can_host: true, signal_url: SIGNAL, build: '', session_active: false } };
    await withPage(t, { websocket, answers }, async (page, p) => {
      pageRef = page;
      await page.evaluate(async () => {
        const pc = new RTCPeerConnection();
        window.__hostPC = pc;
        window.__rx = [];
        window.__hostDC = pc.createDataChannel('rc');
        window.__hostDC.onmessage = (e) => window.__rx.push(e.data);
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((resolve) => {
          if (pc.iceGatheringState === 'complete') resolve();
          pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
        });
        window.__hostOffer = pc.localDescription.sdp;
      });
      await page.click('#segViewer');
      await settle(page);
      await page.keyboard.type('QK7M2Z');
      await page.click('#connectBtn');
      await page.waitForFunction(() => inSession && jsDC && jsDC.readyState === 'open' && window.__hostDC.readyState === 'open',
        null, { timeout: 15000 });
      await setControl(page, true);
      await page.evaluate(() => surface.focus());
      await pointerOnSurface(page);
      await watchPrevented(page);
      await reset(page);
      await body(page, p);
    });
  },
};

// Steps: "down:Shift", "up:Shift", "press:KeyA", "mousedown:left", "mouseup:left" (where the pointer rests).
async function play(page, steps) {
  for (const s of steps) {
    const [what, arg] = s.split(':');
    if (what === 'down') await page.keyboard.down(arg);
    else if (what === 'up') await page.keyboard.up(arg);
    else if (what === 'press') await page.keyboard.press(arg);
    else if (what === 'mousedown' || what === 'mouseup') await page.mouse[what === 'mousedown' ? 'down' : 'up']({ button: arg });
    else throw new Error(`unknown step ${s}`);
  }
}

// ---------------------------------------------------------------- keys

// The contract with the host: browser physical codes to macOS virtual key codes.
const EXPECTED_KEYMAP = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, KeyB: 11, KeyQ: 12,
  KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18, Digit2: 19, Digit3: 20, Digit4: 21, Digit6: 22,
  Digit5: 23, Equal: 24, Digit9: 25, Digit7: 26, Minus: 27, Digit8: 28, Digit0: 29, BracketRight: 30, KeyO: 31,
  KeyU: 32, BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36, KeyL: 37, KeyJ: 38, Quote: 39, KeyK: 40, Semicolon: 41,
  Backslash: 42, Comma: 43, Slash: 44, KeyN: 45, KeyM: 46, Period: 47, Tab: 48, Space: 49, Backquote: 50,
  Backspace: 51, Escape: 53, MetaLeft: 55, MetaRight: 54, ShiftLeft: 56, CapsLock: 57, AltLeft: 58, ControlLeft: 59,
  ShiftRight: 60, AltRight: 61, ControlRight: 62, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
};

test('KEYMAP is the 65 keys of the host contract; MOD_CODES its eight modifiers in order', async (t) => {
  await withPage(t, {}, async (page) => {
    const got = await page.evaluate(() => ({ map: { ...KEYMAP }, mods: [...MOD_CODES] }));
    assert.equal(Object.keys(got.map).length, 65);
    assert.deepEqual(got.map, EXPECTED_KEYMAP);
    assert.deepEqual(got.mods, [55, 54, 56, 60, 58, 61, 59, 62]);
  });
});

const KEY_CASES = [
  { name: 'a letter is text on press only', steps: ['press:KeyA'], sent: ['u:a'] },
  { name: 'a digit', steps: ['press:Digit7'], sent: ['u:7'] },
  { name: 'space is printable', steps: ['press:Space'], sent: ['u: '] },
  { name: 'Shift+A: Shift as a key, the letter as text', steps: ['down:Shift', 'press:KeyA', 'up:Shift'], sent: ['k56↓', 'u:A', 'k56↑'] },
  { name: 'Shift released before A', steps: ['down:Shift', 'down:KeyA', 'up:Shift', 'up:KeyA'], sent: ['k56↓', 'u:A', 'k56↑'] },
  { name: 'Cmd+A: key codes only', steps: ['down:Meta', 'press:KeyA', 'up:Meta'], sent: ['k55↓', 'k0↓', 'k0↑', 'k55↑'] },
  { name: 'Ctrl+C', steps: ['down:Control', 'press:KeyC', 'up:Control'], sent: ['k59↓', 'k8↓', 'k8↑', 'k59↑'] },
  { name: 'Ctrl+C released Ctrl-first: C still comes up', steps: ['down:Control', 'down:KeyC', 'up:Control', 'up:KeyC'], sent: ['k59↓', 'k8↓', 'k59↑', 'k8↑'] },
  { name: 'Option+V', steps: ['down:Alt', 'press:KeyV', 'up:Alt'], sent: ['k58↓', 'k9↓', 'k9↑', 'k58↑'] },
  { name: 'non-printing keys', steps: ['press:Enter', 'press:Tab', 'press:Backspace', 'press:Escape', 'press:ArrowUp'],
    sent: ['k36↓', 'k36↑', 'k48↓', 'k48↑', 'k51↓', 'k51↑', 'k53↓', 'k53↑', 'k126↓', 'k126↑'] },
  { name: 'auto-repeat of a letter: text each time', steps: ['down:KeyA', 'down:KeyA', 'down:KeyA', 'up:KeyA'], sent: ['u:a', 'u:a', 'u:a'] },
  { name: 'auto-repeat of an arrow: downs, one up', steps: ['down:ArrowLeft', 'down:ArrowLeft', 'up:ArrowLeft'], sent: ['k123↓', 'k123↓', 'k123↑'] },
  { name: 'keys outside the map are left to the page', steps: ['press:F2', 'press:Home', 'press:Delete', 'press:PageDown'], sent: [] },
];

for (const T of [NATIVE, CHANNEL]) {
  test(`keys through KEYMAP, on the ${T.name}`, async (t) => {
    await T.run(t, async (page) => {
      for (const c of KEY_CASES) {
        await play(page, c.steps);
        assert.deepEqual(T.pick(await sent(page)), c.sent, c.name);
        // Forwarded keys have their default suppressed; ignored ones keep it.
        const prevented = await page.evaluate(() => window.__prevented);
        assert.ok(prevented.length > 0 && prevented.every((p) => p.endsWith(`:${c.sent.length > 0}`)), `${c.name}: ${prevented}`);
        await reset(page);
      }
      // With the switch off nothing is captured, and the resolution picker still sends.
      await setControl(page, false);
      await play(page, ['press:KeyA', 'press:Enter', 'mousedown:left', 'mouseup:left']);
      assert.deepEqual(T.pick(await sent(page)), [], 'Control off');
      await page.selectOption('#res', '720');
      await settle(page);
      assert.deepEqual(T.pick(await sent(page)), ['r:720']);
      assert.equal(await page.evaluate(() => document.activeElement === surface), true, 'focus back on the surface');
      await reset(page);
      // Keys on the picker itself are never forwarded, even under Control.
      await setControl(page, true);
      await page.focus('#res');
      await play(page, ['down:Shift', 'press:KeyA', 'up:Shift']);
      assert.deepEqual(T.pick(await sent(page)), [], 'keys on the picker');
    });
  });
}

test('on the data channel each message is InputMsg JSON text in its key order; a closed channel falls back to the commands', async (t) => {
  await CHANNEL.run(t, async (page) => {
    await play(page, ['down:Shift', 'press:KeyA', 'up:Shift', 'mousedown:left', 'mouseup:left']);
    await page.evaluate(() => surface.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaX: -2, deltaMode: 1, bubbles: true, cancelable: true })));
    await advance(page, 20);
    await page.selectOption('#res', '1440');
    const raw = (await sentRaw(page)).rc.map((m) => m.raw.replace(/"x":[\d.]+,"y":[\d.]+/, '"x":X,"y":Y'));
    assert.deepEqual(raw, [
      '{"t":"k","code":56,"down":true}',
      '{"t":"u","s":"A"}',
      '{"t":"k","code":56,"down":false}',
      '{"t":"m","x":X,"y":Y,"kind":"down","button":"left"}',
      '{"t":"m","x":X,"y":Y,"kind":"up","button":"left"}',
      '{"t":"s","dx":-2,"dy":3}',
      '{"t":"r","p":1440}',
    ]);
    await reset(page);
    // The channel closes with its transport gone (a host that closed it on
    // a live transport ended the session): the overlay shows, and input goes
    // to the core's commands.
    await page.evaluate(() => Object.defineProperty(jsPC, 'connectionState', { value: 'failed', configurable: true }));
    await page.evaluate(() => window.__hostDC.close());
    await page.waitForFunction(() => jsDC.readyState === 'closed', null, { timeout: 5000 });
    await play(page, ['press:KeyA', 'press:Enter']);
    await page.selectOption('#res', '720');
    assert.deepEqual(await sent(page), { rc: [], cmds: ['u:a', 'k36↓', 'k36↑', 'r:720'] });
    assert.equal(await h.text(page, 'linkStateTitle'), 'Connection lost');
  });
});

test('the core\'s input commands failing is silent and the next event still goes', async (t) => {
  await NATIVE.run(t, async (page) => {
    for (const cmd of ['send_key', 'send_text', 'send_mouse']) await stand.fail(page, cmd, 'no viewer session');
    await play(page, ['press:KeyA', 'press:Enter', 'mousedown:left', 'mouseup:left', 'press:KeyB']);
    await settle(page);
    assert.deepEqual((await sent(page)).cmds, ['u:a', 'k36↓', 'k36↑', 'm:down:left', 'm:up:left', 'u:b']);
  });
});

// ---------------------------------------------------------------- what the page pressed, it releases

// Held: Ctrl and C (Ctrl+C), the left arrow, and the left mouse button.
const HOLD = ['down:Control', 'down:KeyC', 'down:ArrowLeft', 'mousedown:left'];
const HELD = ['k59↓', 'k8↓', 'k123↓', 'm:down:left'];
const RELEASE_CASES = [
  { name: 'window blur: every modifier in MOD_CODES order, then the button and the other keys',
    act: (page) => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
    sent: ['k55↑', 'k54↑', 'k56↑', 'k60↑', 'k58↑', 'k61↑', 'k59↑', 'k62↑', 'm:up:left', 'k8↑', 'k123↑'] },
  { name: 'session end: the ups go before net_stop',
    act: (page) => page.evaluate(() => document.getElementById('stop').click()),
    sent: ['m:up:left', 'k59↑', 'k8↑', 'k123↑', 'net_stop', 'net_stop'] },
  { name: 'a full-screen change by the system',
    act: async (page) => { await stand.set(page, 'fullscreen', true); await page.evaluate(() => window.__stand.resize()); },
    sent: ['m:up:left', 'k59↑', 'k8↑', 'k123↑'] },
];

for (const T of [NATIVE, CHANNEL]) {
  test(`blur, session end and full-screen changes release what is held, on the ${T.name}`, async (t) => {
    for (const c of RELEASE_CASES) {
      await T.run(t, async (page) => {
        await play(page, HOLD);
        assert.deepEqual(T.pick(await sent(page)), HELD, c.name);
        await reset(page);
        await c.act(page);
        await settle(page);
        // On the channel the session's end closes it: the ups arrive before it closes.
        const want = T === CHANNEL ? c.sent.filter((m) => m !== 'net_stop') : c.sent;
        assert.deepEqual(T.pick(await sent(page)), want, c.name);
        assert.equal(await page.evaluate(() => heldKeys.size + (btnDown ? 1 : 0)), 0, `${c.name}: nothing left held`);
        await reset(page);
        // A key the page no longer holds: its late release is harmless (a repeated up at most).
        await play(page, ['up:ArrowLeft', 'up:KeyC', 'up:Control', 'mouseup:left']);
      });
    }
  });
}

test('blur with nothing held still lifts the eight modifiers; outside Control and with nothing held it sends nothing', async (t) => {
  await NATIVE.run(t, async (page) => {
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepEqual((await sent(page)).cmds, ['k55↑', 'k54↑', 'k56↑', 'k60↑', 'k58↑', 'k61↑', 'k59↑', 'k62↑']);
    await reset(page);
    await setControl(page, false);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepEqual((await sent(page)).cmds, []);
  });
});

test('Ctrl+Shift+F toggles full screen without sending F; the switch releases Ctrl and Shift; Escape under Control reaches the host', async (t) => {
  await NATIVE.run(t, async (page) => {
    await page.keyboard.press('Control+Shift+KeyF');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true);
    // Down Ctrl, down Shift; the switch lifts both; then the keys' own ups.
    assert.deepEqual((await sent(page)).cmds, ['k59↓', 'k56↓', 'k59↑', 'k56↑', 'k56↑', 'k59↑']);
    await reset(page);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true, 'Escape belongs to the remote machine');
    assert.deepEqual((await sent(page)).cmds, ['k53↓', 'k53↑']);
  });
});

// ---------------------------------------------------------------- mouse

// Synthetic events in one script turn: no animation frame or timer can run
// between them. Positions are fractions of the surface (whole pixels in the
// event). Gives how many mouse messages went out within that turn.
function fire(page, events) {
  return page.evaluate((evs) => {
    const s = surface;
    const r = s.getBoundingClientRect();
    for (const [type, fx, fy, button] of evs) {
      const init = { clientX: r.left + fx * r.width, clientY: r.top + fy * r.height, button: button || 0, bubbles: true, cancelable: true };
      s.dispatchEvent(new MouseEvent(type, init));
    }
    return window.__stand.calls.filter((c) => c.cmd === 'send_mouse').length;
  }, events);
}

const round = (m) => `${compact(m)}@${m.x.toFixed(2)},${m.y.toFixed(2)}`;

test('mouse: the first move of a burst goes at once, then only the newest; a press or release drops a queued move; drags carry the button', async (t) => {
  await NATIVE.run(t, async (page) => {
    const moves = (from, n) => Array.from({ length: n }, (_, i) => ['mousemove', from + (0.5 - from) * (i / (n - 1)), 0.25]);
    // atOnce: how many of sent went out before any timer could run.
    const frames = [
      { name: 'fifty moves in one burst', events: moves(0.1, 50), sent: ['m:move:left@0.10,0.25', 'm:move:left@0.50,0.25'], atOnce: 1 },
      { name: 'the next burst sends its own first and newest', events: moves(0.9, 10).reverse(), sent: ['m:move:left@0.50,0.25', 'm:move:left@0.90,0.25'], atOnce: 1 },
      { name: 'a press drops the queued moves', events: [...moves(0.2, 5), ['mousedown', 0.3, 0.3]], sent: ['m:move:left@0.20,0.25', 'm:down:left@0.30,0.30'], atOnce: 2 },
      { name: 'moves while held are drags', events: moves(0.3, 20), sent: ['m:drag:left@0.30,0.25', 'm:drag:left@0.50,0.25'], atOnce: 1 },
      { name: 'a release drops the queued drag', events: [...moves(0.4, 5), ['mouseup', 0.6, 0.6]], sent: ['m:drag:left@0.40,0.25', 'm:up:left@0.60,0.60'], atOnce: 2 },
      { name: 'the secondary button is right, the middle one left',
        events: [['mousedown', 0.1, 0.1, 2], ['mouseup', 0.1, 0.1, 2], ['mousedown', 0.2, 0.2, 1], ['mouseup', 0.2, 0.2, 1]],
        sent: ['m:down:right@0.10,0.10', 'm:up:right@0.10,0.10', 'm:down:left@0.20,0.20', 'm:up:left@0.20,0.20'], atOnce: 4 },
      { name: 'nothing queued, nothing sent', events: [], sent: [], atOnce: 0 },
    ];
    for (const f of frames) {
      assert.equal(await fire(page, f.events), f.atOnce, `${f.name}: sent at once`);
      await advance(page, 20);
      assert.deepEqual((await sentRaw(page)).cmds.map(round), f.sent, f.name);
      await reset(page);
    }
    assert.equal(await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      surface.dispatchEvent(e);
      return e.defaultPrevented;
    }), true, 'no context menu under Control');
  });
});

test('mouse: moves go out every 8 ms at most, the newest each time, without waiting for a paint', async (t) => {
  // Time moves only when the test moves it.
  await withPage(t, { noPeerConnection: true, pauseClock: true }, async (page) => {
    await page.evaluate(() => enterSession(document.getElementById('screen-canvas')));
    await setControl(page, true);
    await reset(page);
    // A page too busy to paint: no animation frame ever runs.
    await page.evaluate(() => { window.requestAnimationFrame = () => 0; });
    for (let i = 0; i < 20; i++) {
      await fire(page, [['mousemove', 0.1 + i * 0.02, 0.5]]);
      await advance(page, 2);
    }
    await advance(page, 20);
    const moves = (await sentRaw(page)).cmds.map(round).filter((m) => m.startsWith('m:move'));
    assert.ok(moves.length >= 4 && moves.length <= 7, moves.join(' '));
    assert.equal(moves[moves.length - 1], 'm:move:left@0.48,0.50');
  });
});

test('mouse: both buttons of a chord come up, in the order released', async (t) => {
  await NATIVE.run(t, async (page) => {
    const chords = [
      { steps: ['mousedown:left', 'mousedown:right', 'mouseup:left', 'mouseup:right'], sent: ['m:down:left', 'm:down:right', 'm:up:left', 'm:up:right'] },
      { steps: ['mousedown:left', 'mousedown:right', 'mouseup:right', 'mouseup:left'], sent: ['m:down:left', 'm:down:right', 'm:up:right', 'm:up:left'] },
    ];
    for (const c of chords) {
      await play(page, c.steps);
      assert.deepEqual((await sent(page)).cmds.filter((m) => m !== 'm:move:left'), c.sent, c.steps.join(' '));
      await reset(page);
    }
    // Both held at a session end: both come up.
    await play(page, ['mousedown:left', 'mousedown:right']);
    await reset(page);
    await page.evaluate(() => releaseHeld());
    assert.deepEqual((await sent(page)).cmds, ['m:up:left', 'm:up:right']);
  });
});

// In full screen the surface fills the 980 × 680 window and the picture is
// letterboxed inside it: a square picture has bars left and right (it spans
// x 150..830), a wide one (1960 × 680, shown 980 × 340) bars above and below
// (y 170..510). A video without a picture yet maps against its own box.
const LETTERBOX = [
  { picture: [680, 680], at: [320, 340], xy: [0.25, 0.5] },
  { picture: [680, 680], at: [40, 100], xy: [0, 100 / 680], bar: 'left bar' },
  { picture: [680, 680], at: [950, 679], xy: [1, 679 / 680], bar: 'right bar' },
  { picture: [1960, 680], at: [735, 255], xy: [0.75, 0.25] },
  { picture: [1960, 680], at: [490, 100], xy: [0.5, 0], bar: 'top bar' },
  { picture: [1960, 680], at: [245, 600], xy: [0.25, 1], bar: 'bottom bar' },
  { picture: 'video', at: [245, 170], xy: [0.25, 0.25] },
];

test('letterbox: a click maps against the picture inside the surface, a click on a bar to its edge', async (t) => {
  await withPage(t, { noPeerConnection: true }, async (page) => {
    await page.evaluate(() => enterSession(document.getElementById('screen-canvas')));
    await page.click('#fsBtn');
    await settle(page);
    await setControl(page, true);
    for (const c of LETTERBOX) {
      await page.evaluate((pic) => {
        const canvas = document.getElementById('screen-canvas');
        if (pic === 'video') useSurface(document.getElementById('screen-video'));
        else [canvas.width, canvas.height] = pic;
      }, c.picture);
      const box = await page.evaluate(() => surface.getBoundingClientRect().toJSON());
      assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 980, 680], 'the surface fills the window');
      await reset(page);
      await page.mouse.click(c.at[0], c.at[1]);
      await settle(page);
      const got = (await sentRaw(page)).cmds.filter((m) => m.kind !== 'move');
      const name = `${c.picture} at ${c.at}${c.bar ? ` (${c.bar})` : ''}`;
      assert.deepEqual(got.map((m) => m.kind), ['down', 'up'], name);
      for (const m of got) {
        assert.ok(Math.abs(m.x - c.xy[0]) < 1e-9 && Math.abs(m.y - c.xy[1]) < 1e-9, `${name}: ${m.kind} at ${m.x},${m.y}`);
        assert.ok(m.x >= 0 && m.x <= 1 && m.y >= 0 && m.y <= 1);
      }
    }
    // Windowed, the box hugs the picture: the mapping is against the box.
    await page.evaluate(() => { useSurface(document.getElementById('screen-canvas')); [surface.width, surface.height] = [1280, 720]; });
    await page.evaluate(() => setFs(false));
    await settle(page);
    const box = await page.evaluate(() => surface.getBoundingClientRect().toJSON());
    assert.ok(Math.abs(box.width / box.height - 1280 / 720) < 0.01, 'windowed box keeps the aspect');
    await reset(page);
    await page.mouse.click(box.x + box.width * 0.1, box.y + box.height * 0.9);
    const down = (await sentRaw(page)).cmds.find((m) => m.kind === 'down');
    assert.ok(Math.abs(down.x - 0.1) < 3e-3 && Math.abs(down.y - 0.9) < 3e-3, `${down.x},${down.y}`);
    // A session under Control, as the user sees it once a picture came.
    await page.evaluate(() => {
      const g = surface.getContext('2d');
      g.fillStyle = '#1d3a52';
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = '#3a7';
      g.fillRect(160, 120, 420, 260);
      document.getElementById('waitframe').hidden = true;
    });
    await h.shot(page, 'input-control-on');
  });
});

// ---------------------------------------------------------------- wheel

// Each frame: wheel events [dx, dy, mode] in one script turn, then the flush.
const WHEEL_CASES = [
  { name: 'a pixel delta of 20 is half a line; two make one', frames: [[[0, 20, 0]], [[0, 20, 0]]], sent: [[], ['s:0,1']] },
  { name: 'a trackpad\'s small deltas in one frame add up', frames: [Array.from({ length: 30 }, () => [0, 4, 0])], sent: [['s:0,3']] },
  { name: 'ten deltas of 4 pixels are one whole line', frames: [Array.from({ length: 10 }, () => [0, 4, 0])], sent: [['s:0,1']] },
  { name: 'lines count as lines, one message per frame', frames: [[[0, 3, 1], [1, 2, 1]]], sent: [['s:1,5']] },
  { name: 'pages are divided by 40 like pixels', frames: [[[0, 80, 2]]], sent: [['s:0,2']] },
  { name: 'a momentum of 100 lines: 24 per flush, the rest waits for later events',
    frames: [[[0, 100, 1]], [], [[0, 0, 1]], [[0, 0, 1]], [[0, 0, 1]], [[0, 0, 1]]], sent: [['s:0,24'], [], ['s:0,24'], ['s:0,24'], ['s:0,24'], ['s:0,4']] },
  // A mouse wheel's notch: WebKitGTK gives 53 px with a wheelDelta of 120.
  { name: 'four notches of 53 px are four lines', frames: Array(4).fill([[0, 53, 0, -120]]), sent: Array(4).fill(['s:0,1']) },
  { name: 'a notch up is a line up', frames: [[[0, -53, 0, 120]]], sent: [['s:0,-1']] },
  { name: '53 px without a notch\'s wheelDelta are pixels, the fraction carried',
    frames: Array(4).fill([[0, 53, 0]]), sent: [['s:0,1'], ['s:0,1'], ['s:0,1'], ['s:0,2']] },
  { name: 'negative and fractional: truncated toward zero, the fraction carried',
    frames: [[[-30.5, 0, 1]], [[0, 0, 1]], [[-0.5, 0, 1]]], sent: [['s:-24,0'], ['s:-6,0'], ['s:-1,0']] },
];

test('wheel: fractions add up to whole lines, at most 24 per axis per frame, the rest carried', async (t) => {
  await NATIVE.run(t, async (page) => {
    for (const c of WHEEL_CASES) {
      await page.evaluate(() => { wheelAccX = 0; wheelAccY = 0; });
      for (const [i, frame] of c.frames.entries()) {
        const prevented = await page.evaluate((evs) => evs.map(([deltaX, deltaY, deltaMode, wheelDeltaY]) =>
          !surface.dispatchEvent(new WheelEvent('wheel', { deltaX, deltaY, deltaMode, wheelDeltaY, bubbles: true, cancelable: true }))), frame);
        assert.ok(prevented.every(Boolean), `${c.name}: the page does not scroll`);
        await advance(page, 20);
        assert.deepEqual((await sent(page)).cmds, c.sent[i], `${c.name}, frame ${i + 1}`);
        await reset(page);
      }
    }
    // A real wheel over the surface: pixel deltas, the listener not passive.
    await page.evaluate(() => { wheelAccX = 0; wheelAccY = 0; });
    const box = await page.evaluate(() => surface.getBoundingClientRect().toJSON());
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 20);
    await page.mouse.wheel(0, 20);
    await advance(page, 20);
    assert.deepEqual((await sent(page)).cmds.filter((m) => m.startsWith('s:')), ['s:0,1']);
    await reset(page);
    // Control off: the wheel is the page's again.
    await setControl(page, false);
    assert.equal(await page.evaluate(() => surface.dispatchEvent(new WheelEvent('wheel', { deltaY: 400, bubbles: true, cancelable: true }))), true);
    await advance(page, 20);
    assert.deepEqual((await sent(page)).cmds.filter((m) => m.startsWith('s:')), []);
  });
});
