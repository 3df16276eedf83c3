// The page in headless Chromium for the tests: the files of dist/ (and the
// QR-code script from node_modules) served on a secure origin without a
// server, the stand-in shell object injected first, and a controllable clock.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const DIST = path.resolve(__dirname, '..');
const ROOT = path.resolve(DIST, '..');
const ORIGIN = 'http://localhost:8777';
const CHROMIUM = '/usr/bin/chromium';
const SHOTS = path.join(process.env.QL_TEST_OUTPUT_DIR || path.join(ROOT, 'build'), 'page-shots');

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
];

const FILES = {
  '/': path.join(DIST, 'index.html'),
  '/index.html': path.join(DIST, 'index.html'),
  '/app.js': path.join(DIST, 'app.js'),
  '/qrcode.js': path.join(ROOT, 'node_modules', 'qrcode-generator', 'dist', 'qrcode.js'),
  '/brand-icon-dark.png': path.join(DIST, 'brand-icon-dark.png'),
  '/brand-icon-light.png': path.join(DIST, 'brand-icon-light.png'),
};
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.png': 'image/png' };

function missingPrerequisite() {
  if (!fs.existsSync(CHROMIUM)) return 'chromium is not installed (scripts/setup-deps)';
  if (!fs.existsSync(FILES['/qrcode.js'])) return 'qrcode-generator is not installed (scripts/setup-deps)';
  return null;
}

// Like the C++ tests: a missing prerequisite skips, but fails under CI.
// `more` (optional) names a test's own missing prerequisite, or null.
function requirePrerequisites(t, more) {
  const why = missingPrerequisite() || (more ? more() : null);
  if (!why) return true;
  const ci = process.env.CI && process.env.CI !== '0' && process.env.CI !== 'false';
  if (ci) throw new Error(`missing prerequisite: ${why}`);
  t.skip(`missing prerequisite: ${why}`);
  return false;
}

let browser = null;
async function getBrowser() {
  if (!browser) browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  return browser;
}
async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Opens the page. opts: { noPeerConnection, answers: {cmd: value}, fails: {cmd: text}, holds: [cmd],
// viewport: {width, height}, clock: true (installed at a fixed time), pauseClock: time moves only when
// the test moves it, init: extra init script }.
async function openPage(opts = {}) {
  const b = await getBrowser();
  const context = await b.newContext({ viewport: opts.viewport || { width: 980, height: 680 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'camera', 'local-network-access'], { origin: ORIGIN }).catch(() =>
    context.grantPermissions(['clipboard-read', 'clipboard-write', 'camera'], { origin: ORIGIN }));
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const file = FILES[url.pathname];
    if (!file) return route.fulfill({ status: 404, body: 'not found' });
    route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.clock !== false) {
    await page.clock.install({ time: new Date('2026-12-16T12:00:00Z') });
    // Paused before the page loads: its timers run only when the test
    // moves the clock, however slow the machine is. The pause must lie ahead
    // of the installed clock, which flows meanwhile: an hour is ahead however
    // slow the start.
    if (opts.pauseClock) await page.clock.pauseAt(new Date('2026-12-16T13:00:00Z'));
  }
  await page.addInitScript({ path: path.join(__dirname, 'standin.js') });
  const setup = {
    answers: opts.answers || {},
    fails: opts.fails || {},
    holds: opts.holds || [],
    noPeerConnection: !!opts.noPeerConnection,
  };
  await page.addInitScript((s) => {
    for (const [k, v] of Object.entries(s.answers)) window.__stand.answer(k, v);
    for (const [k, v] of Object.entries(s.fails)) window.__stand.fail(k, v);
    for (const k of s.holds) window.__stand.hold(k);
    if (s.noPeerConnection) {
      // As in Debian's WebKitGTK: no peer connection in the webview.
      delete window.RTCPeerConnection;
      delete window.webkitRTCPeerConnection;
    }
  }, setup);
  if (opts.init) await page.addInitScript(opts.init);
  // Routes for the page's WebSockets must exist before it loads.
  if (opts.websocket) await page.routeWebSocket(opts.websocket.url, opts.websocket.handler);
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => document.getElementById('statusText') !== null);
  return { page, context, errors, close: () => context.close() };
}

// Runs `body(page, p)` on a fresh page and closes it; the page must raise no
// script error. opts as openPage's.
async function withPage(t, opts, body) {
  if (!requirePrerequisites(t)) return;
  const p = await openPage(opts);
  try {
    await settle(p.page);
    await body(p.page, p);
    assert.deepEqual(p.errors, [], 'no script errors');
  } finally {
    await p.close();
  }
}

const stand = {
  calls: (page, cmd) => page.evaluate((c) => window.__stand.callsOf(c), cmd),
  allCalls: (page) => page.evaluate(() => window.__stand.calls.map((c) => c.cmd)),
  answer: (page, cmd, value) => page.evaluate(([c, v]) => window.__stand.answer(c, v), [cmd, value]),
  fail: (page, cmd, error) => page.evaluate(([c, e]) => window.__stand.fail(c, e), [cmd, error]),
  hold: (page, cmd) => page.evaluate((c) => window.__stand.hold(c), cmd),
  release: (page, cmd, value, error) =>
    page.evaluate(([c, v, e]) => window.__stand.release(c, v === null ? undefined : v, e === null ? undefined : e), [cmd, value ?? null, error ?? null]),
  releaseAll: (page, cmd, value) =>
    page.evaluate(([c, v]) => window.__stand.releaseAll(c, v === null ? undefined : v), [cmd, value ?? null]),
  heldCount: (page, cmd) => page.evaluate((c) => window.__stand.heldCount(c), cmd),
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__stand.emit(e, p), [event, payload ?? null]),
  set: (page, key, value) => page.evaluate(([k, v]) => { window.__stand[k] = v; }, [key, value]),
  get: (page, key) => page.evaluate((k) => window.__stand[k], key),
};

// The viewer log lines the page sent, in order.
async function vlogLines(page) {
  return (await stand.calls(page, 'viewer_log')).map((a) => a.line);
}

// Waits until the page has logged a line matching `re`: a line written after
// an awaited getStats may land after the clock that caused it moved on.
async function waitForVlog(page, re, timeout = 5000) {
  await page.waitForFunction((src) => window.__stand.callsOf('viewer_log').some((a) => new RegExp(src).test(a.line)),
    re.source, { timeout });
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    if (!el) return false;
    for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
    return getComputedStyle(el).display !== 'none';
  }, id);
const statusOf = (page) =>
  page.evaluate(() => ({ text: document.getElementById('statusText').textContent, state: document.getElementById('statusPill').dataset.state }));

// Lets promise chains settle and the clock move on by `ms`.
async function advance(page, ms) {
  await page.clock.runFor(ms);
}

async function settle(page, ms = 50) {
  await page.clock.runFor(ms);
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  // Finite animations run to their end; the page's own clock may be paused.
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// A small JPEG of w x h drawn by Chromium itself, as base64 (for take_frame).
async function jpegB64(page, w, h, colour = '#3a7') {
  return page.evaluate(async ([w, h, colour]) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, w, h);
    const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }, [w, h, colour]);
}

module.exports = {
  ORIGIN, SHOTS, FLAGS, CHROMIUM, requirePrerequisites, getBrowser, closeBrowser, openPage, withPage, stand, vlogLines,
  waitForVlog, text,
  visible, statusOf, advance, settle, shot, jpegB64,
};
