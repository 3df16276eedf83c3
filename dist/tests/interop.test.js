// The page's own viewer against the real programs: the page in Chromium,
// told by the stand-in shell to use a real rc-signal on loopback, pairs by
// share code with a real quorlink host (--autohost) that captures a private
// Xvfb, plays the host's VP8 track, sends its receive reports ("n") on the
// data channel "rc" (the host's log counts them), and its mouse and keys
// reach the host's X display (an xev window logs them, xdotool reads the
// pointer). Runs inside the test network (scripts/netns-run), as ctest does.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const h = require('./harness');

const BUILD = process.env.QL_BUILD_DIR || '';
const QUORLINK = path.join(BUILD, 'desktop', 'quorlink');
const RC_SIGNAL = path.join(BUILD, 'server', 'rc-signal');

// The host's display: its own window at 0,0 (980x680), then an xev window
// and a turning ico on top of the rest (mapped later, no window manager), so
// that the screen changes and the capture sends pictures all the time.
const SCREEN = { w: 1280, h: 800 };
const XEV = { w: 560, h: 300, x: 680, y: 460 };
const ICO = { w: 240, h: 200, x: 1010, y: 40 };
// Where the page clicks, in host pixels: inside the xev window.
const TARGET = { x: 960, y: 610 };
const WORD = 'remote';
// Host pixels the click may land off: one page pixel is ~1.3 host pixels.
const SLACK = 3;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function onPath(cmd) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const f = path.join(dir || '.', cmd);
    try {
      fs.accessSync(f, fs.constants.X_OK);
      return f;
    } catch (_) {}
  }
  return null;
}

function missingInterop() {
  if (process.env.QL_IN_NETNS !== '1') return 'not inside the test network (run under scripts/netns-run)';
  if (!BUILD) return 'QL_BUILD_DIR is not set (ctest sets it to the build directory)';
  for (const f of [QUORLINK, RC_SIGNAL]) {
    if (!fs.existsSync(f)) return `${f} is not built (cmake --build … --target quorlink rc-signal)`;
  }
  for (const tool of ['Xvfb', 'xev', 'xdotool', 'ico']) {
    if (!onPath(tool)) return `${tool} is not installed (scripts/setup-deps)`;
  }
  return null;
}

// Polls `fn` until it gives a truthy value; fails after `ms` naming `what`.
async function until(what, fn, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}

const readText = (f) => {
  try {
    return fs.readFileSync(f, 'utf8');
  } catch (_) {
    return '';
  }
};
const tail = (s, n = 40) => s.split('\n').slice(-n).join('\n');

// The child processes of one run, each in its own process group (quorlink's
// WebKit processes go with it), all ended by stopAll.
class Children {
  constructor(dir) {
    this.dir = dir;
    this.list = [];
    this.onExit = () => {
      for (const c of this.list) this.signal(c, 'SIGKILL');
    };
    process.on('exit', this.onExit);
  }

  start(name, cmd, args, { env, extraFds = [], stdoutPipe = false } = {}) {
    const out = fs.openSync(path.join(this.dir, `${name}.out`), 'a');
    const child = spawn(cmd, args, {
      cwd: this.dir,
      env: env || process.env,
      stdio: ['ignore', stdoutPipe ? 'pipe' : out, out, ...extraFds],
      detached: true,
    });
    fs.closeSync(out);
    child.qlName = name;
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    child.once('error', () => {});
    this.list.push(child);
    return child;
  }

  running(c) {
    return c.pid !== undefined && c.exitCode === null && c.signalCode === null;
  }

  signal(c, sig) {
    if (!this.running(c)) return;
    try {
      process.kill(-c.pid, sig);
    } catch (_) {
      try { c.kill(sig); } catch (_) {}
    }
  }

  // SIGTERM to each, newest first; SIGKILL to what is left after 3 s.
  async stopAll() {
    const list = [...this.list].reverse();
    for (const c of list) this.signal(c, 'SIGTERM');
    const all = Promise.all(list.map((c) => (this.running(c) ? c.exited : null)));
    const done = await Promise.race([all.then(() => true), sleep(3000).then(() => false)]);
    if (!done) {
      for (const c of list) this.signal(c, 'SIGKILL');
      await Promise.race([all, sleep(2000)]);
    }
    process.removeListener('exit', this.onExit);
  }
}

// Xvfb on a display number it picks itself, reported on fd 3.
async function startXvfb(kids) {
  const x = kids.start('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.w}x${SCREEN.h}x24`, '-noreset',
    '-nolisten', 'tcp', '-nolisten', 'unix'], { env: { ...process.env, HOME: kids.dir }, extraFds: ['pipe'] });
  let got = '';
  x.stdio[3].on('data', (d) => { got += d; });
  await until('Xvfb to report its display number', () => /^\d+\n/.test(got) || !kids.running(x), 15000, 20);
  assert.ok(kids.running(x), `Xvfb ended: ${readText(path.join(kids.dir, 'xvfb.out'))}`);
  return `:${got.trim()}`;
}

async function startSignal(kids) {
  const s = kids.start('rc-signal', RC_SIGNAL, ['--listen', '127.0.0.1', '--port', '0'], { stdoutPipe: true });
  let got = '';
  s.stdout.on('data', (d) => { got += d; });
  const m = await until('rc-signal to listen', () => /^listening on (ws:\/\/127\.0\.0\.1:\d+\/ws)$/m.exec(got) || !kids.running(s), 10000, 20);
  assert.ok(Array.isArray(m), `rc-signal ended: ${got}${readText(path.join(kids.dir, 'rc-signal.out'))}`);
  return m[1];
}

const execText = (cmd, args, env) =>
  new Promise((resolve) => {
    execFile(cmd, args, { env, timeout: 5000 }, (err, stdout) => resolve(err ? '' : String(stdout)));
  });

function newCode() {
  const alphabet = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
  let s = '';
  for (let i = 0; i < 6; i++) s += alphabet[Math.floor(Math.random() * alphabet.length)];
  return s;
}

// The newest "in all" count of the host's demo line: every data-channel
// message the host received from its viewer.
function hostMessageCount(log) {
  let n = -1;
  for (const m of log.matchAll(/\[demo\] host: \d+ data-channel messages\/s from the viewer, (\d+) in all/g)) n = Number(m[1]);
  return n;
}

// xev's button presses ({button, x, y} in root coordinates) and typed text.
function xevButtons(out) {
  return [...out.matchAll(/ButtonPress event,[^]*?root:\((-?\d+),(-?\d+)\),\s*state 0x[0-9a-f]+, button (\d+)/g)]
    .map((m) => ({ button: Number(m[3]), x: Number(m[1]), y: Number(m[2]) }));
}
function xevTyped(out) {
  return [...out.matchAll(/KeyPress event,[^]*?XLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) )?"([^"]*)"/g)].map((m) => m[1]).join('');
}

after(h.closeBrowser);

test('the page viewer pairs by code with the real host, plays its video, reports, and drives its display', async (t) => {
  if (!h.requirePrerequisites(t, missingInterop)) return;
  const t0 = Date.now();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ql-interop-'));
  const kids = new Children(tmp);
  const home = path.join(tmp, 'home');
  const hostLog = path.join(home, 'quorlink.log');
  const xevOut = path.join(tmp, 'xev.out');
  let page = null;
  let p = null;
  let ok = false;
  try {
    fs.mkdirSync(home);
    const display = await startXvfb(kids);
    const xenv = { ...process.env, DISPLAY: display, HOME: home };
    const signalUrl = await startSignal(kids);

    const code = newCode();
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('RC_') || k === 'WAYLAND_DISPLAY') delete env[k];
    Object.assign(env, {
      DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), RC_LOG_FILE: hostLog,
      RC_SIGNAL_URL: signalUrl, RC_DEMO_REPORT: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    });
    const host = kids.start('host', QUORLINK, ['--autohost', code], { env });
    await until('the host to share under its code', () => readText(hostLog).includes('[harness] autohost: sharing under code') || !kids.running(host), 20000);
    assert.ok(kids.running(host), 'the host ended');
    // The host's own window first, then the clients that lie on top of it.
    await until('the host window', async () => (await execText('xdotool', ['search', '--onlyvisible', '--name', '^Quorlink$'], xenv)).trim(), 15000);
    kids.start('xev', 'xev', ['-geometry', `${XEV.w}x${XEV.h}+${XEV.x}+${XEV.y}`, '-name', 'ql-xev', '-event', 'keyboard', '-event', 'button'], { env: xenv });
    kids.start('ico', 'ico', ['-geometry', `${ICO.w}x${ICO.h}+${ICO.x}+${ICO.y}`, '-faces', '-sleep', '0.04'], { env: xenv });
    await until('the xev window', async () => (await execText('xdotool', ['search', '--onlyvisible', '--name', '^ql-xev$'], xenv)).trim(), 10000);

    // The page, its shell answering with the real server's URL; a spy on
    // the data channel's sends.
    p = await h.openPage({
      clock: false,
      answers: { engine_status: { product: 'Quorlink', version: '0.2.17', platform: 'linux', can_host: true, signal_url: signalUrl, build: '', session_active: false } },
      init: () => {
        window.__dcSent = [];
        const send = RTCDataChannel.prototype.send;
        RTCDataChannel.prototype.send = function (m) {
          if (typeof m === 'string') window.__dcSent.push(m);
          return send.call(this, m);
        };
      },
    });
    page = p.page;
    // Chromium offers no candidates before one getUserMedia (platform notes 4).
    await page.evaluate(async () => {
      const s = await navigator.mediaDevices.getUserMedia({ video: true });
      for (const tr of s.getTracks()) tr.stop();
    });

    // Typed as a person would: the viewer tab, the cells, Connect.
    await page.click('#segViewer');
    await page.click('#viewerCells input.cell >> nth=0');
    await page.keyboard.type(code.toLowerCase(), { delay: 20 });
    assert.equal(await page.evaluate(() => viewerInputs.map((c) => c.value).join('')), code);
    await page.click('#connectBtn');

    // The video plays: frames decoded and presented, on a connected link.
    const played = await until('the page to play the host\'s video', () => page.evaluate(() => {
      const v = document.getElementById('screen-video');
      if (!inSession || surface !== v || !jsPC || jsPC.connectionState !== 'connected') return null;
      const q = v.getVideoPlaybackQuality();
      if (v.paused || v.videoWidth === 0 || q.totalVideoFrames < 20 || frameTimes.length < 2) return null;
      return { w: v.videoWidth, h: v.videoHeight, frames: q.totalVideoFrames, dropped: q.droppedVideoFrames, fps: frameTimes.length };
    }), 30000, 200);
    assert.equal(await page.evaluate(() => document.getElementById('waitframe').hidden), true, 'the spinner is gone');
    assert.ok(Math.abs(played.w / played.h - SCREEN.w / SCREEN.h) < 0.02, `the host's screen shape: ${played.w}x${played.h}`);
    const inbound = await page.evaluate(async () => {
      for (const r of (await jsPC.getStats()).values()) if (r.type === 'inbound-rtp' && r.kind === 'video') return { codec: r.codecId, dec: r.framesDecoded };
      return null;
    });
    assert.ok(inbound && inbound.dec > 0, 'frames decoded');
    const codec = await page.evaluate(async (id) => (await jsPC.getStats()).get(id).mimeType, inbound.codec);
    assert.equal(codec, 'video/VP8');

    // Receive reports: the page sent at least two "n" on "rc", and the host
    // received at least every message sent by then.
    const sent = await until('two receive reports from the page', async () => {
      const all = (await page.evaluate(() => window.__dcSent)).map((m) => JSON.parse(m));
      return all.filter((m) => m.t === 'n').length >= 2 ? all : null;
    }, 15000, 200);
    for (const n of sent.filter((m) => m.t === 'n')) assert.deepEqual(Object.keys(n).slice(0, 4), ['t', 'fps', 'lost', 'jb']);
    await until(`the host to count the page's ${sent.length} messages`, () => hostMessageCount(readText(hostLog)) >= sent.length, 10000);
    assert.ok((await h.vlogLines(page)).some((l) => /^host: v\S+ linux/.test(l)), 'the host\'s hello reached the page on "rc"');

    // Control on, then a click on the xev window and a typed word.
    await page.click('label.switch:has(#control)');
    assert.equal(await page.evaluate(() => document.getElementById('control').checked), true);
    const r = await page.evaluate(() => {
      const c = contentRect(document.getElementById('screen-video'));
      return { left: c.left, top: c.top, width: c.width, height: c.height };
    });
    const px = r.left + ((TARGET.x + 0.5) / SCREEN.w) * r.width;
    const py = r.top + ((TARGET.y + 0.5) / SCREEN.h) * r.height;
    await page.mouse.move(px, py, { steps: 4 });
    await page.mouse.down();
    await page.mouse.up();
    const near = (b) => b.button === 1 && Math.abs(b.x - TARGET.x) <= SLACK && Math.abs(b.y - TARGET.y) <= SLACK;
    await until('the click on the host\'s display', () => xevButtons(readText(xevOut)).some(near), 10000);
    const loc = await execText('xdotool', ['getmouselocation'], xenv);
    const m = /x:(\d+) y:(\d+)/.exec(loc);
    assert.ok(m && Math.abs(Number(m[1]) - TARGET.x) <= SLACK && Math.abs(Number(m[2]) - TARGET.y) <= SLACK, `pointer at ${loc.trim()}`);

    // Keys go to the focused window: the host's own window may hold the
    // focus (no window manager here), so give it to the xev window first and
    // see that it has it. On a busy machine the host's window may still take
    // it after the first try; the keys then went there and xev saw none.
    const xevId = await until('the xev window', async () =>
      (await execText('xdotool', ['search', '--onlyvisible', '--name', '^ql-xev$'], xenv)).trim().split('\n')[0], 10000);
    await until('the focus on the xev window', async () => {
      await execText('xdotool', ['windowfocus', xevId], xenv);
      return (await execText('xdotool', ['getwindowfocus'], xenv)).trim() === xevId;
    }, 10000, 200);
    await page.keyboard.type(WORD, { delay: 30 });
    await until(`"${WORD}" typed on the host's display`, () => xevTyped(readText(xevOut)).includes(WORD), 10000);
    assert.equal(xevTyped(readText(xevOut)), WORD, 'nothing else typed');
    const inputs = (await page.evaluate(() => window.__dcSent)).map((x) => JSON.parse(x)).filter((x) => x.t !== 'n');
    assert.deepEqual(inputs.filter((x) => x.t === 'u').map((x) => x.s).join(''), WORD);
    assert.deepEqual(inputs.filter((x) => x.t === 'm' && x.kind !== 'move').map((x) => `${x.kind} ${x.button}`), ['down left', 'up left']);

    // A few more frames, then the picture.
    const before = await page.evaluate(() => document.getElementById('screen-video').getVideoPlaybackQuality().totalVideoFrames);
    await until('more frames', () => page.evaluate((b) => document.getElementById('screen-video').getVideoPlaybackQuality().totalVideoFrames > b + 10, before), 10000);
    const shot = await h.shot(page, 'interop-viewer');
    assert.ok(fs.statSync(shot).size > 10000, shot);
    assert.deepEqual(p.errors, []);
    t.diagnostic(`video ${played.w}x${played.h}, ${sent.filter((x) => x.t === 'n').length} reports, ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    ok = true;
  } catch (e) {
    const lines = page ? await h.vlogLines(page).catch(() => []) : [];
    e.message += `\n--- host log (${hostLog}):\n${tail(readText(hostLog))}\n--- xev:\n${tail(readText(xevOut), 20)}` +
      `\n--- page viewer log:\n${lines.slice(-30).join('\n')}\n--- files kept in ${tmp}`;
    throw e;
  } finally {
    if (p) await p.close().catch(() => {});
    await kids.stopAll();
    if (ok) fs.rmSync(tmp, { recursive: true, force: true });
  }
});
