#include "shell/bridge_script.hpp"

namespace quorlink_desktop::shell {

// Page API (all calls return promises; failures reject with the plain message text):
//   __QUORLINK__.invoke(cmd, args)          application command or "shell:{interface}.{operation}" call;
//                                           JSON results as values, byte results as Uint8Array
//                                           (take_frame through fetch from quorlink://localhost/ipc/)
//   __QUORLINK__.event.listen(name, fn)     fn({event, payload}); resolves to an unlisten function
//   __QUORLINK__.window.getCurrent()        setFullscreen(b), isFullscreen(), innerSize(), onResized(fn), …
//   __QUORLINK__.updater.check()            null or an update: {version, currentVersion, notes, date,
//                                           download(onEvent), install(), downloadAndInstall(onEvent)}
//                                           onEvent({event: "Started"|"Progress"|"Finished", data})
//   __QUORLINK__.process.relaunch(), exit(code)
//   new __QUORLINK__.Channel()              a channel object for the commands that take one
//                                           ("frames"); it travels as "__CHANNEL__:{id}"
const char* const bridge_script = R"JS(
(() => {
  'use strict';
  if (window.__QUORLINK__) return;
  const handler = window.webkit.messageHandlers.quorlink;
  // The engine's own decoder where it has one: a loop over a picture's
  // million characters costs more than the picture's decode.
  const asBytes = Uint8Array.fromBase64 ? (s) => Uint8Array.fromBase64(s) : (s) => {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  };
  // Channels travel by their id: the core never writes to them.
  let nextChannel = 1;
  class Channel {
    constructor() { this.id = nextChannel++; this.onmessage = () => {}; }
    toJSON() { return `__CHANNEL__:${this.id}`; }
  }
  // The JSON form is what the core reads; it also applies toJSON.
  const plain = (args) => (args === undefined ? {} : JSON.parse(JSON.stringify(args)));
  // Commands that answer with a picture are fetched from the page's own
  // scheme: the bytes arrive as a binary body, with no base64 on either side.
  const fetched = new Set(['take_frame']);
  const fetchInvoke = async (cmd, args) => {
    let r;
    try {
      r = await fetch(`quorlink://localhost/ipc/${encodeURIComponent(cmd)}`, { method: 'POST', body: JSON.stringify(plain(args)) });
    } catch (e) { throw e && e.message !== undefined ? e.message : String(e); }
    if (!r.ok) throw await r.text();
    if ((r.headers.get('content-type') || '').startsWith('application/json')) return r.json();
    return new Uint8Array(await r.arrayBuffer());
  };
  const invoke = (cmd, args) => fetched.has(String(cmd)) ? fetchInvoke(String(cmd), args) :
    handler.postMessage({ cmd: String(cmd), args: plain(args) }).then(
      (r) => (r && typeof r === 'object' && 'bytes' in r ? asBytes(r.bytes) : r ? r.ok : null),
      (e) => { throw e && e.message !== undefined ? e.message : String(e); });

  const listeners = new Map();
  let nextId = 1;
  const listen = (event, fn) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return Promise.resolve(() => { const m = listeners.get(event); if (m) m.delete(id); });
  };
  const once = (event, fn) => {
    let off = null;
    const p = listen(event, (e) => { if (off) off(); fn(e); });
    return p.then((u) => (off = u));
  };
  const deliver = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const fn of [...m.values()]) {
      try { fn({ event, payload }); } catch (err) { console.error(err); }
    }
  };

  const win = Object.freeze({
    label: 'main',
    title: () => invoke('shell:window.title'),
    innerSize: () => invoke('shell:window.inner_size'),
    outerSize: () => invoke('shell:window.outer_size'),
    scaleFactor: () => invoke('shell:window.scale_factor'),
    isFullscreen: () => invoke('shell:window.is_fullscreen'),
    setFullscreen: (value) => invoke('shell:window.set_fullscreen', { value: !!value }),
    isMaximized: () => invoke('shell:window.is_maximized'),
    toggleMaximize: () => invoke('shell:window.toggle_maximize'),
    isFocused: () => invoke('shell:window.is_focused'),
    isVisible: () => invoke('shell:window.is_visible'),
    onResized: (fn) => listen('quorlink://resize', (e) => fn({ payload: e.payload })),
  });

  const withProgress = (cmd, onEvent) => {
    let off = null;
    return listen('quorlink://update-progress', (e) => { if (onEvent) onEvent(e.payload); })
      .then((u) => { off = u; return invoke(cmd); })
      .finally(() => { if (off) off(); });
  };
  const makeUpdate = (u) => Object.freeze({
    ...u,
    download: (onEvent) => withProgress('shell:updater.download', onEvent),
    install: () => invoke('shell:updater.install'),
    downloadAndInstall: (onEvent) => withProgress('shell:updater.download_and_install', onEvent),
  });

  const api = {
    invoke,
    Channel,
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, once, emit: (event, payload) => { deliver(event, payload); return Promise.resolve(); } }),
    window: Object.freeze({ getCurrent: () => win }),
    app: Object.freeze({
      getName: () => invoke('shell:app.name'),
      getVersion: () => invoke('shell:app.version'),
      getIdentifier: () => invoke('shell:app.identifier'),
    }),
    process: Object.freeze({
      exit: (code) => invoke('shell:process.exit', { code: code | 0 }),
      relaunch: () => invoke('shell:process.restart'),
    }),
    updater: Object.freeze({ check: () => invoke('shell:updater.check').then((u) => (u ? makeUpdate(u) : null)) }),
    __emit: deliver,
  };
  Object.defineProperty(window, '__QUORLINK__', { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

}  // namespace quorlink_desktop::shell
