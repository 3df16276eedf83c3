// The shell's global object as the page sees it, standing in for the real
// one in Chromium: every call is recorded, answers come from a table the test
// sets, events are emitted by the test. Injected before the page's scripts.
(() => {
  'use strict';
  const calls = [];
  const answers = new Map();   // cmd -> { value } | { error } | { hold: true }
  const held = new Map();      // cmd -> [{ resolve, reject }]
  const listeners = new Map(); // event -> Set(fn)
  const resized = [];
  const defaults = {
    engine_status: {
      product: 'Quorlink', version: '0.2.17', platform: 'linux', can_host: true, signal_url: '',
      log_path: '', build: 'abc123def @1', session_active: false,
    },
    auth_status: { signed_in: false, email: '', enrolled: false, has_session: false, advertising: false },
    prefs_get: { auto_available: false, autostart: false, device_nickname: '' },
    list_my_devices: [],
  };
  const std = {
    calls,
    fullscreen: false,
    fullscreenFails: null,
    fullscreenIgnored: false,
    update: null,
    updateFails: null,
    installFails: null,
    relaunches: 0,
    checks: 0,
    answer(cmd, value) { answers.set(cmd, { value }); },
    fail(cmd, error) { answers.set(cmd, { error }); },
    hold(cmd) { answers.set(cmd, { hold: true }); },
    // Settles the oldest held call of `cmd`.
    release(cmd, value, error) {
      const q = held.get(cmd);
      if (!q || !q.length) return false;
      const h = q.shift();
      if (error !== undefined) h.reject(error);
      else h.resolve(value === undefined ? null : value);
      return true;
    },
    // Settles every held call of `cmd`, the ones the page gave up on too.
    releaseAll(cmd, value) {
      let n = 0;
      while (std.release(cmd, value)) n++;
      return n;
    },
    heldCount(cmd) { return (held.get(cmd) || []).length; },
    callsOf(cmd) { return calls.filter((c) => c.cmd === cmd).map((c) => c.args); },
    emit(event, payload) {
      for (const fn of [...(listeners.get(event) || [])]) fn({ event, payload });
    },
    resize() { for (const fn of resized) fn({ payload: {} }); },
  };

  // JPEG bytes arrive as base64 in the table (JSON cannot carry bytes).
  const fromB64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

  function invoke(cmd, args) {
    const plain = JSON.parse(JSON.stringify(args === undefined ? {} : args));
    calls.push({ cmd, args: plain });
    const a = answers.get(cmd);
    if (a && a.hold) {
      return new Promise((resolve, reject) => {
        if (!held.has(cmd)) held.set(cmd, []);
        held.get(cmd).push({ resolve, reject });
      });
    }
    if (a && 'error' in a) return Promise.reject(a.error);
    let v = a ? a.value : defaults[cmd];
    if (cmd === 'take_frame') {
      if (Array.isArray(v)) v = v.length ? v.shift() : '';
      return Promise.resolve(fromB64(typeof v === 'string' ? v : ''));
    }
    return Promise.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
  }

  let nextChannel = 1;
  class Channel {
    constructor() { this.id = nextChannel++; this.onmessage = () => {}; }
    toJSON() { return `__CHANNEL__:${this.id}`; }
  }

  const win = {
    // Answers the state the window is in afterwards, as the shell does;
    // fullscreenIgnored: no window manager acts on the request.
    setFullscreen: (on) => {
      if (std.fullscreenFails) return Promise.reject(std.fullscreenFails);
      if (!std.fullscreenIgnored) std.fullscreen = !!on;
      calls.push({ cmd: 'shell:window.set_fullscreen', args: { value: !!on } });
      return Promise.resolve(std.fullscreen);
    },
    isFullscreen: () => Promise.resolve(std.fullscreen),
    onResized: (fn) => { resized.push(fn); return Promise.resolve(() => {}); },
  };

  window.__stand = std;
  window.__QUORLINK__ = {
    invoke,
    Channel,
    event: {
      listen: (event, fn) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(fn);
        return Promise.resolve(() => listeners.get(event).delete(fn));
      },
    },
    window: { getCurrent: () => win },
    updater: {
      check: () => {
        std.checks++;
        if (std.updateFails) return Promise.reject(std.updateFails);
        const u = std.update;
        if (!u) return Promise.resolve(null);
        return Promise.resolve({
          version: u.version,
          notes: u.notes,
          downloadAndInstall: async (onEvent) => {
            onEvent({ event: 'Started', data: { contentLength: u.length } });
            for (const n of u.chunks || []) onEvent({ event: 'Progress', data: { chunkLength: n } });
            if (std.installFails) throw std.installFails;
            onEvent({ event: 'Finished', data: {} });
          },
        });
      },
    },
    process: { relaunch: () => { std.relaunches++; return Promise.resolve(); } },
  };
})();
