// The page of the Quorlink window: its screens and flows, the page's own
// viewer (WebRTC in the webview where it exists, else the core's pictures
// pulled onto the canvas), input capture, the account pane and updates.
// It reaches the core only through the shell's global object; it stores
// nothing of its own. Remote and account texts are always inserted as text.
'use strict';

// ---------------------------------------------------------------- shell access

const Q = window.__QUORLINK__ || null;
const $ = (id) => document.getElementById(id);

function invoke(cmd, args) {
  if (!Q || !Q.invoke) return Promise.reject('the shell is not available');
  return Q.invoke(cmd, args === undefined ? {} : args);
}

// A channel object of the shell for the commands that take "frames"; the core
// never writes to it.
function newChannel() {
  if (Q && typeof Q.Channel === 'function') return new Q.Channel();
  return {};
}

function currentWindow() {
  try {
    return Q && Q.window && Q.window.getCurrent ? Q.window.getCurrent() : null;
  } catch (_) {
    return null;
  }
}

const monoNow = () => performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

// ---------------------------------------------------------------- page state

const CODE_LEN = 6;
const ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
const DEFAULT_SIGNAL_URL = 'wss://signal.vantelmoor.com/ws';

let role = null;            // null, "host" or "viewer"
let currentCode = null;
let inSession = false;
let canHost = true;
let signalUrl = DEFAULT_SIGNAL_URL;
let deviceNoun = 'computer';
let viewerInputs = [];
let nativeFs = false;
let updateChecking = false;
// One connect by code at a time: click and Enter share it.
let connecting = false;
// The viewer's manual answer is out and the host has not connected yet.
let manualWaiting = false;
// After this long without a host, the code itself may be the problem.
const CODE_HINT_MS = 5000;

// ---------------------------------------------------------------- viewer engine state

const JB_MIN_MS = 100;
const JB_MAX_MS = 600;
const NACK_INTERVAL_MS = 100;
const JB_MARGIN_MS = 60;
const JB_STEP_DOWN_MS = 50;
const JB_SHRINK_AFTER = 6;
const NATIVE_DISCONNECTED_MS = 8000;
const NATIVE_QUIET_MS = 15000;
const REDIAL_MAX_ATTEMPTS = 12;
const REDIAL_BACKOFF_MS = [1000, 2000, 4000, 8000, 15000, 30000];
const ICE_GATHER_CAP_MS = 5000;
const RENDEZVOUS_WAIT_MS = 180000;
const PULL_TIMEOUT_MS = 1000;
const PULL_WEDGED_AFTER = 5;
const DECODE_TIMEOUT_MS = 2000;
const PULL_IDLE_MS = 3;
// An answered connection is "up" only when its transport says so.
const LINK_UP_WAIT_MS = 15000;

let jsPC = null, jsDC = null, jsWS = null;
let surface = null;
let sessT0 = null;
let linkRelay = null;
let linkLogged = false, iceDumped = false;
let videoReceiver = null, jbTarget = JB_MIN_MS, jbCleanWindows = 0;
let nsPrev = null;
let videoStallWins = 0, videoEverFlowed = false;
let abrPrev = null, abrPrevT = 0, abrLastJb = 0;
let glassSamples = [];
let frameTimes = [], lastFrameMs = 0;
let canvasPull = false, ipcTimeouts = 0, consecTimeouts = 0, jsDraws = 0;
let lastDrawLine = 0;
let linkState = 'live', linkStateDetail = null, linkSince = 0, linkTimer = null;
// The session clock counts connected time: it stands still while the link
// is down (from linkDownSince) and leaves those stretches out afterwards.
let linkDownSince = 0, linkDownMs = 0;
let lastHostMetaMs = 0, hostHeartbeats = false;
let nativeSupTimer = null, disconnectedSince = 0, redialing = false;
// Moves on whenever a session view starts or ends: a redial still asleep in
// its back-off finds a different value and leaves the new session alone.
let sessionGen = 0;
let statTick = 0;

// ---------------------------------------------------------------- status and log

function setStatus(text, state) {
  $('statusText').textContent = text;
  $('statusPill').dataset.state = state || 'idle';
}

function vlog(line) {
  try {
    console.log('[viewer]', line);
  } catch (_) {}
  invoke('viewer_log', { line: String(line) }).catch(() => {});
}

function fmtErr(e) {
  const t = errText(e);
  return t === 'cancelled' ? 'Cancelled.' : t;
}

function withTimeout(promise, ms, msg) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(msg)), ms);
    Promise.resolve(promise).then(
      (v) => { clearTimeout(t); resolve(v); },
      (e) => { clearTimeout(t); reject(e); });
  });
}

// ---------------------------------------------------------------- page viewer: connection

function teardownNative() {
  const dc = jsDC, pc = jsPC, ws = jsWS;
  jsDC = null; jsPC = null; jsWS = null;
  try { if (dc) dc.close(); } catch (_) {}
  try { if (pc) pc.close(); } catch (_) {}
  try { if (ws) ws.close(); } catch (_) {}
  const v = $('screen-video');
  try { v.srcObject = null; } catch (_) {}
}

function useSurface(el) {
  const video = $('screen-video'), canvas = $('screen-canvas');
  surface = el;
  video.hidden = el !== video;
  canvas.hidden = el !== canvas;
}

function gatherComplete(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(done, ICE_GATHER_CAP_MS);
    function done() {
      clearTimeout(t);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    }
    function check() { if (pc.iceGatheringState === 'complete') done(); }
    pc.addEventListener('icegatheringstatechange', check);
  });
}

function connectViewerNative(code) {
  const wait = new Promise((resolve, reject) => {
    let ice = null, offer = null;
    let ws;
    try {
      ws = new WebSocket(signalUrl);
    } catch (_) {
      reject(new Error('could not reach the signaling server'));
      return;
    }
    jsWS = ws;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', role: 'viewer', code }));
    ws.onerror = () => reject(new Error('could not reach the signaling server'));
    // Closed by Cancel (no longer jsWS) or by the server: the wait is over.
    ws.onclose = () => reject(new Error(jsWS === ws ? 'the signaling server closed the connection' : 'cancelled'));
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let m;
      try { m = JSON.parse(ev.data); } catch (_) { return; }
      if (!m || typeof m !== 'object') return;
      if (m.type === 'config') ice = Array.isArray(m.ice_servers) ? m.ice_servers : [];
      else if (m.type === 'offer') offer = m.sdp;
      else if (m.type === 'error') reject(new Error(m.reason ? String(m.reason) : 'signaling error'));
      if (ice !== null && typeof offer === 'string') resolve({ ws, ice, offer });
    };
  });
  return withTimeout(wait, RENDEZVOUS_WAIT_MS, "timed out waiting for the host's offer").then(({ ws, ice, offer }) =>
    answerWithNativePc(ice, offer, async (sdp) => {
      ws.send(JSON.stringify({ type: 'answer', sdp }));
      try { ws.close(); } catch (_) {}
      if (jsWS === ws) jsWS = null;
    }));
}

function onHostMessage(data) {
  if (typeof data !== 'string') return;
  let m;
  try { m = JSON.parse(data); } catch (_) { return; }
  if (!m || typeof m !== 'object') return;
  lastHostMetaMs = monoNow();
  switch (m.t) {
    case 'hb': hostHeartbeats = true; break;
    case 'hi': vlog(`host: v${m.ver} ${m.os}` + ('bld' in m ? ` bld=${m.bld}` : '')); break;
    case 'abr': vlog(abrLine(m)); break;
    case 'cc': vlog(`host cc: ${m.ev} reason=${m.reason}`); break;
  }
}

function abrLine(m) {
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const set = (v) => v !== undefined && v !== null && v !== '';
  let s = `host abr: ${m.ev} ${m.kbps}kbps fps=${m.fps}`;
  if (set(m.reason)) s += ` reason=${m.reason}`;
  s += ` lost=${m.lost} rx=${m.rx_fps} enc=${m.enc_fps} jb=${m.jb}ms cap=${m.cap}`;
  if (set(m.cc)) s += ` cc=${m.cc}`;
  if (set(m.usage)) s += ` usage=${m.usage}`;
  if (num(m.meas)) s += ` meas=${m.meas}kbps`;
  if (num(m.lossPct)) s += ` loss=${m.lossPct}%`;
  if (num(m.pulled)) s += ` pulled=${m.pulled}`;
  if (num(m.cpu_ms)) s += ` cpu=${m.cpu_ms}ms`;
  if (set(m.px)) s += ` px=${m.px}`;
  if (set(m.prio)) s += ` prio=${m.prio}`;
  if (num(m.q) && m.q >= 0) s += ` q=${m.q}`;
  if (num(m.refine) && m.refine > 0) s += ` refine=${m.refine}`;
  return s;
}

// `current` tells whether the caller's session is still the page's; when it
// no longer is, the connection made here is closed and the answer dropped.
async function answerWithNativePc(ice, offer, sendAnswer, current = () => true) {
  if (!current()) throw new Error('stale');
  const pc = new RTCPeerConnection({ iceServers: ice });
  const check = () => {
    if (current()) return;
    try { pc.close(); } catch (_) {}
    if (jsPC === pc) jsPC = null;
    throw new Error('stale');
  };
  jsPC = pc;
  nsPrev = null;
  abrPrev = null;
  glassSamples = [];
  videoStallWins = 0;
  videoEverFlowed = false;
  linkLogged = false;
  iceDumped = false;
  linkRelay = null;
  lastHostMetaMs = monoNow();

  pc.ontrack = (ev) => {
    if (jsPC !== pc) return;
    const v = $('screen-video');
    v.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
    const played = v.play();
    if (played && played.catch) played.catch(() => {});
    const r = ev.receiver;
    if (r && 'jitterBufferTarget' in r) {
      videoReceiver = r;
      jbTarget = JB_MIN_MS;
      jbCleanWindows = 0;
      try { r.jitterBufferTarget = JB_MIN_MS; } catch (_) {}
      vlog(`jitterBufferTarget=${JB_MIN_MS}ms applied (adaptive)`);
    } else {
      vlog('jitterBufferTarget not supported');
    }
  };
  pc.ondatachannel = (ev) => {
    if (jsPC !== pc) return;
    const dc = ev.channel;
    jsDC = dc;
    dc.onmessage = (e) => { if (jsDC === dc) onHostMessage(e.data); };
    dc.onclose = () => {
      if (jsDC !== dc || !inSession) return;
      // Closed while the transport is still up: the host ended the session on
      // purpose, and redialling would undo that.
      if (jsPC === pc && pc.connectionState === 'connected') {
        vlog('the host closed the control channel - session ended');
        stopNativeSupervisor();
        endWith('The host ended the session.');
        return;
      }
      showLinkState('lost');
    };
  };
  const onState = (st) => {
    if (jsPC !== pc || !inSession) return;
    if (st === 'disconnected') showLinkState('reconnecting');
    else if (st === 'failed') showLinkState('lost');
    else if (st === 'connected' || st === 'completed') hideLinkState();
  };
  pc.onconnectionstatechange = () => onState(pc.connectionState);
  pc.oniceconnectionstatechange = () => onState(pc.iceConnectionState);

  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  check();
  const answer = await pc.createAnswer();
  check();
  await pc.setLocalDescription(answer);
  check();
  await gatherComplete(pc);
  check();
  const local = pc.localDescription ? pc.localDescription.sdp : answer.sdp;
  vlog(`playout-delay: offered=${offer.includes('playout-delay')} accepted=${local.includes('playout-delay')}`);
  await sendAnswer(local);
  check();
}

// Resolves true once the connection's transport is up, false after `ms`
// or when it fails.
function linkUp(pc, ms) {
  const up = () => pc.connectionState === 'connected';
  if (up()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const t = setTimeout(() => finish(false), ms);
    function finish(v) {
      clearTimeout(t);
      pc.removeEventListener('connectionstatechange', check);
      resolve(v);
    }
    function check() {
      if (up()) finish(true);
      else if (pc.connectionState === 'failed' || pc.connectionState === 'closed') finish(false);
    }
    pc.addEventListener('connectionstatechange', check);
  });
}

// ---------------------------------------------------------------- session view

function enterSession(el) {
  if (inSession) return;
  inSession = true;
  sessionGen++;
  role = 'viewer';
  manualWaiting = false;
  showEndNote('');
  sessT0 = monoNow();
  useSurface(el || $('screen-canvas'));
  $('home').hidden = true;
  $('stage').hidden = false;
  $('waitframe').hidden = false;
  $('dockbar').hidden = false;
  refreshFsUi();
  setStatus('Live · viewing', 'live');
  try { surface.focus(); } catch (_) {}
}

function markFrame() {
  const t = monoNow();
  frameTimes.push(t);
  lastFrameMs = t;
}

// Each connect or redial starts a new chain; older chains stop at their next frame.
let frameChain = 0;

function pumpVideoFrames() {
  const v = $('screen-video');
  if (typeof v.requestVideoFrameCallback !== 'function') return;
  const chain = ++frameChain;
  const onFrame = (_now, meta) => {
    if (chain !== frameChain || !inSession || surface !== v) return;
    markFrame();
    if (meta && typeof meta.receiveTime === 'number' && typeof meta.presentationTime === 'number') {
      const wait = meta.presentationTime - meta.receiveTime;
      if (wait >= 0 && wait < 5000) {
        glassSamples.push(wait);
        if (glassSamples.length > 600) glassSamples.shift();
      }
    }
    $('waitframe').hidden = true;
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
}

// ---------------------------------------------------------------- canvas path

function invokeWithTimeout(cmd, ms) {
  return withTimeout(invoke(cmd), ms, 'ipc-timeout');
}

// One pull loop at a time: a loop of an ended session that is still waiting
// for its reply stops when it sees a newer one started.
let pumpGen = 0;

function startCanvasPull() {
  if (canvasPull) return;
  canvasPull = true;
  drawnSeq = 0;
  pumpCanvasFrames(++pumpGen);
}

// At most this many pictures decode while the next one is pulled: the pull
// and the decode overlap instead of taking turns on the page's thread.
const DECODES_IN_FLIGHT = 2;

async function pumpCanvasFrames(gen) {
  if (!lastDrawLine) lastDrawLine = monoNow();
  const decoding = new Set();
  let pulledSeq = 0;
  const mine = () => canvasPull && gen === pumpGen;
  while (mine()) {
    let bytes = null;
    try {
      bytes = await invokeWithTimeout('take_frame', PULL_TIMEOUT_MS);
      consecTimeouts = 0;
    } catch (e) {
      if (errText(e) === 'ipc-timeout') {
        ipcTimeouts++;
        consecTimeouts++;
        if (ipcTimeouts === 1 || ipcTimeouts % 30 === 0)
          vlog(`take_frame ipc timeout #${ipcTimeouts} — pull loop kept alive`);
        if (consecTimeouts >= PULL_WEDGED_AFTER) {
          vlog(`ipc channel wedged (${PULL_WEDGED_AFTER} consecutive timeouts) — self-reloading UI`);
          canvasPull = false;
          location.reload();
          return;
        }
      }
      bytes = null;
    }
    if (!mine()) return;
    if (bytes && bytes.byteLength > 0) {
      const job = drawFrameBytes(bytes, ++pulledSeq, gen).catch((e) => vlog(`draw failed: ${errText(e)}`));
      decoding.add(job);
      job.finally(() => decoding.delete(job));
      if (decoding.size >= DECODES_IN_FLIGHT) await Promise.race(decoding);
    } else {
      await sleep(PULL_IDLE_MS);
    }
    if (monoNow() - lastDrawLine >= 30000) {
      vlog(`js draws/30s=${jsDraws}`);
      jsDraws = 0;
      lastDrawLine = monoNow();
    }
  }
}

// The newest picture drawn so far, by pull order: a decode that finishes
// after a newer one was drawn is dropped, so the screen never steps back.
let drawnSeq = 0;

// A picture decoded by an <img>: WebKit decodes it on a thread of its own,
// where createImageBitmap of a Blob decodes on the page's thread and holds
// up the next pull and the input. Gives what drawImage takes, with its size.
async function decodePicture(blob) {
  const url = URL.createObjectURL(blob);
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } finally {
    URL.revokeObjectURL(url);
  }
  return { image: img, width: img.naturalWidth, height: img.naturalHeight, close() { img.src = ''; } };
}

async function drawFrameBytes(bytes, seq = 0, gen = pumpGen) {
  if (!inSession) enterSession($('screen-canvas'));
  const copy = new Uint8Array(bytes);
  let bmp;
  const decoding = decodePicture(new Blob([copy], { type: 'image/jpeg' }));
  try {
    bmp = await withTimeout(decoding, DECODE_TIMEOUT_MS, 'decode-timeout');
  } catch (e) {
    // A decode that finishes after its time-out still holds a bitmap.
    decoding.then((late) => { try { late.close(); } catch (_) {} }, () => {});
    vlog(`frame decode failed — skipped, pipeline kept alive (${errText(e)})`);
    return;
  }
  try {
    // Decoded for a loop that has ended, or older than what is shown.
    if (seq && (!canvasPull || gen !== pumpGen || seq < drawnSeq)) return;
    if (seq) drawnSeq = seq;
    const c = $('screen-canvas');
    if (c.width !== bmp.width || c.height !== bmp.height) {
      c.width = bmp.width;
      c.height = bmp.height;
    }
    c.getContext('2d').drawImage(bmp.image, 0, 0);
    $('waitframe').hidden = true;
    jsDraws++;
    markFrame();
  } finally {
    try { bmp.close(); } catch (_) {}
  }
}

// ---------------------------------------------------------------- statistics

function fmtElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

function inboundVideo(stats) {
  let found = null;
  stats.forEach((r) => {
    if (r.type === 'inbound-rtp' && (r.kind === 'video' || r.mediaType === 'video')) found = r;
  });
  return found;
}

function nominatedPair(stats) {
  let pair = null;
  stats.forEach((r) => {
    if (r.type === 'candidate-pair' && r.state === 'succeeded' && r.nominated) pair = r;
  });
  return pair;
}

// The statistics give seconds; the page works in ms.
function currentRttMs(stats) {
  const p = nominatedPair(stats);
  return p && typeof p.currentRoundTripTime === 'number' ? p.currentRoundTripTime * 1000 : null;
}

function jitterNeededMs(rttMs) {
  const rtt = typeof rttMs === 'number' && Number.isFinite(rttMs) && rttMs > 0 ? rttMs : 0;
  return Math.min(JB_MAX_MS, Math.max(JB_MIN_MS, Math.round(JB_MIN_MS + rtt + JB_MARGIN_MS)));
}

function nextJitterTarget(cur, ev) {
  const now = Math.min(JB_MAX_MS, Math.max(JB_MIN_MS, cur ? cur : JB_MIN_MS));
  if (ev.lost > 0 || ev.pli > 0) return Math.max(now, jitterNeededMs(ev.rttMs));
  if (ev.cleanWindows >= JB_SHRINK_AFTER) return Math.max(JB_MIN_MS, now - JB_STEP_DOWN_MS);
  return now;
}

function tuneJitterBuffer(lost, pli, rttMs) {
  if (!videoReceiver || !('jitterBufferTarget' in videoReceiver)) return;
  jbCleanWindows = lost > 0 || pli > 0 ? 0 : jbCleanWindows + 1;
  const next = nextJitterTarget(jbTarget, { lost, pli, rttMs, cleanWindows: jbCleanWindows });
  if (next === jbTarget) return;
  const why = next > jbTarget ? `loss=${lost} pli=${pli} rtt=${Math.round(rttMs || 0)}ms` : 'clean';
  jbTarget = next;
  jbCleanWindows = 0;
  try { videoReceiver.jitterBufferTarget = next; } catch (_) {}
  vlog(`jitterBufferTarget -> ${next}ms (${why})`);
}

async function updateLinkType() {
  if (!inSession) return;
  const sec = $('secWrap');
  if (!jsPC) {
    delete sec.dataset.link;
    return;
  }
  try {
    const pc = jsPC;
    const stats = await pc.getStats();
    const pair = nominatedPair(stats);
    if (!pair) return;
    const local = stats.get(pair.localCandidateId);
    if (!local) return;
    linkRelay = local.candidateType === 'relay';
    sec.dataset.link = linkRelay ? 'relay' : 'direct';
    $('secText').textContent = linkRelay ? 'Encrypted · Relay' : 'Encrypted · Direct';
    if (!linkLogged) {
      linkLogged = true;
      vlog(`link=${linkRelay ? 'Relay' : 'Direct'} tier=${$('res').value}p`);
    }
  } catch (_) {}
}

async function dumpIcePairs() {
  if (iceDumped || !jsPC) return;
  iceDumped = true;
  try {
    const pc = jsPC;
    const stats = await pc.getStats();
    const cand = (id) => {
      const c = stats.get(id);
      if (!c) return '?';
      return `${c.candidateType || '?'}/${c.protocol || '?'}` + (c.relayProtocol ? `(${c.relayProtocol})` : '');
    };
    let n = 0;
    stats.forEach((r) => {
      if (r.type !== 'candidate-pair') return;
      n++;
      let s = `ice-pair: ${cand(r.localCandidateId)} -> ${cand(r.remoteCandidateId)} state=${r.state}`;
      if (r.nominated) s += ' NOMINATED';
      if (typeof r.currentRoundTripTime === 'number') s += ` rtt=${Math.round(r.currentRoundTripTime * 1000)}ms`;
      if (typeof r.requestsSent === 'number')
        s += ` req=${r.requestsSent}/resp=${typeof r.responsesReceived === 'number' ? r.responsesReceived : '?'}`;
      vlog(s);
    });
    vlog(`ice-pair: ${n} pairs total, gathering=${pc.iceGatheringState}`);
    const sdp = pc.localDescription ? pc.localDescription.sdp : '';
    for (const line of sdp.split(/\r?\n/)) if (line.startsWith('a=candidate')) vlog(`ice-local: ${line.trim()}`);
  } catch (_) {}
}

function delta(cur, prev, key) {
  return typeof cur[key] === 'number' && typeof prev[key] === 'number' ? cur[key] - prev[key] : null;
}

// Jitter-buffer depth per emitted frame in ms over a window, or null.
function jbDepthMs(cur, prev) {
  const emitted = delta(cur, prev, 'jitterBufferEmittedCount');
  const d = delta(cur, prev, 'jitterBufferDelay');
  if (!emitted || emitted <= 0 || d === null) return null;
  return Math.round((d / emitted) * 1000);
}

function percentile(sorted, f) {
  return Math.round(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * f))]);
}

async function logNetStats() {
  if (!inSession || !jsPC) {
    nsPrev = null;
    return;
  }
  try {
    const pc = jsPC;
    const cur = inboundVideo(await pc.getStats());
    if (!cur || pc !== jsPC) return;
    const prev = nsPrev;
    nsPrev = cur;
    if (!prev) return;
    const q = (k) => {
      const v = delta(cur, prev, k);
      return v === null ? '?' : v;
    };
    const jb = jbDepthMs(cur, prev);
    let line = `rx/5s: recv=${q('framesReceived')} dec=${q('framesDecoded')} drop=${q('framesDropped')} lost=${q('packetsLost')} pli=${q('pliCount')} nack=${q('nackCount')} jb=${jb === null ? '?' : jb}ms`;
    if (glassSamples.length >= 10) {
      const s = [...glassSamples].sort((a, b) => a - b);
      line += ` wait=${percentile(s, 0.5)}/${percentile(s, 0.95)}ms`;
    }
    vlog(line);
    const recv = delta(cur, prev, 'framesReceived');
    if (recv !== null && recv > 0) {
      videoEverFlowed = true;
      videoStallWins = 0;
    } else if (videoEverFlowed) {
      videoStallWins++;
      if (videoStallWins >= 2 && jsDC && jsDC.readyState === 'open') {
        try { jsDC.send(JSON.stringify({ t: 'q' })); } catch (_) {}
        vlog(`video stalled ${videoStallWins} windows -> keyframe request`);
      }
    }
  } catch (_) {}
}

async function sendAbrStats() {
  if (!inSession || !jsPC || !jsDC || jsDC.readyState !== 'open') {
    abrPrev = null;
    return;
  }
  try {
    const pc = jsPC;
    const stats = await pc.getStats();
    const cur = inboundVideo(stats);
    if (!cur || pc !== jsPC) return;
    const t = monoNow();
    const prev = abrPrev, prevT = abrPrevT;
    abrPrev = cur;
    abrPrevT = t;
    if (!prev) return;
    const dt = (t - prevT) / 1000;
    if (!(dt > 0)) return;
    const frames = delta(cur, prev, 'framesReceived');
    const fps = Math.max(0, frames === null ? 0 : frames / dt);
    const lostD = delta(cur, prev, 'packetsLost');
    const lost = Math.max(0, lostD === null ? 0 : lostD);
    const jb = jbDepthMs(cur, prev);
    if (jb !== null) abrLastJb = jb;
    const msg = { t: 'n', fps: Math.round(fps * 10) / 10, lost, jb: Math.max(0, abrLastJb) };
    if (linkRelay !== null) msg.rl = linkRelay ? 1 : 0;
    const rtt = currentRttMs(stats);
    if (typeof rtt === 'number' && rtt > 0) msg.rtt = Math.round(rtt);
    if (jsDC && jsDC.readyState === 'open') jsDC.send(JSON.stringify(msg));
    const pliD = delta(cur, prev, 'pliCount');
    tuneJitterBuffer(lost, Math.max(0, pliD === null ? 0 : pliD), rtt);
  } catch (_) {}
}

function updateStats() {
  const upTo = linkDownSince || monoNow();
  $('elapsed').textContent = inSession && sessT0 !== null ? fmtElapsed(upTo - sessT0 - linkDownMs) : '0:00';
  if (inSession) {
    const before = statTick++;
    if (before % 6 === 0) updateLinkType();
    if (statTick % 10 === 1) logNetStats();
    if (statTick % 4 === 2) sendAbrStats();
    if (jsPC && !iceDumped && sessT0 !== null && monoNow() - sessT0 > 8000) dumpIcePairs();
  }
  const t = monoNow();
  while (frameTimes.length && t - frameTimes[0] > 1000) frameTimes.shift();
  const st = $('stats');
  if (!inSession || frameTimes.length < 2) {
    st.textContent = '— fps';
    return;
  }
  let worst = 0;
  for (let i = 1; i < frameTimes.length; i++) worst = Math.max(worst, frameTimes[i] - frameTimes[i - 1]);
  const avg = (frameTimes[frameTimes.length - 1] - frameTimes[0]) / (frameTimes.length - 1);
  st.textContent = `${frameTimes.length} fps · ${Math.round(avg)}ms · max ${Math.round(worst)}ms`;
}

// ---------------------------------------------------------------- link overlay

function showLinkState(state, detail) {
  if (!inSession) return;
  linkStateDetail = detail || null;
  if (state !== linkState) {
    if (linkState === 'live') linkDownSince = monoNow();
    linkState = state;
    linkSince = monoNow();
    vlog(`link state -> ${state}`);
  }
  const card = $('linkState');
  card.hidden = false;
  card.classList.toggle('lost', state === 'lost');
  $('waitframe').hidden = true;
  $('linkStateClose').hidden = state !== 'lost';
  for (const el of [$('screen-video'), $('screen-canvas')]) el.classList.add('stale');
  setStatus(state === 'lost' ? 'Connection lost' : 'Reconnecting', 'error');
  renderLinkState();
  if (!linkTimer) linkTimer = setInterval(renderLinkState, 1000);
}

function renderLinkState() {
  const title = $('linkStateTitle'), sub = $('linkStateSub');
  if (linkState === 'reconnecting') {
    const secs = (monoNow() - linkSince) / 1000;
    const when = secs < 2 ? 'just now' : `${Math.round(secs)}s ago`;
    title.textContent = 'Reconnecting…';
    sub.textContent = `The connection dropped ${when}. The picture below is frozen, not live.`;
  } else if (linkState === 'lost') {
    title.textContent = 'Connection lost';
    if (linkStateDetail) {
      sub.textContent = linkStateDetail;
    } else {
      let s = "Couldn't reach the other computer";
      if (lastFrameMs) s += ` — last screen update ${Math.floor((monoNow() - lastFrameMs) / 1000)}s ago`;
      sub.textContent = s + '.';
    }
  }
}

function hideLinkState() {
  if (redialing || linkState === 'live') return;
  vlog('link state -> live');
  if (linkDownSince) linkDownMs += monoNow() - linkDownSince;
  linkDownSince = 0;
  linkState = 'live';
  linkStateDetail = null;
  $('linkState').hidden = true;
  for (const el of [$('screen-video'), $('screen-canvas')]) el.classList.remove('stale');
  if (linkTimer) {
    clearInterval(linkTimer);
    linkTimer = null;
  }
  setStatus('Live · viewing', 'live');
}

function resetLinkState() {
  linkDownSince = 0;
  linkDownMs = 0;
  linkState = 'live';
  linkStateDetail = null;
  $('linkState').hidden = true;
  for (const el of [$('screen-video'), $('screen-canvas')]) el.classList.remove('stale');
  if (linkTimer) {
    clearInterval(linkTimer);
    linkTimer = null;
  }
}

// ---------------------------------------------------------------- page supervisor and redial

function startNativeSupervisor() {
  stopNativeSupervisor();
  disconnectedSince = 0;
  lastHostMetaMs = monoNow();
  nativeSupTimer = setInterval(supervisorTick, 2000);
}

function stopNativeSupervisor() {
  if (nativeSupTimer) clearInterval(nativeSupTimer);
  nativeSupTimer = null;
  redialing = false;
  hostHeartbeats = false;
}

function supervisorTick() {
  if (redialing || !inSession || surface !== $('screen-video') || !jsPC) return;
  const st = jsPC.connectionState;
  const t = monoNow();
  if (st === 'failed' || st === 'closed') {
    redialNative(`transport ${st}`);
    return;
  }
  if (st === 'disconnected') {
    if (!disconnectedSince) {
      disconnectedSince = t;
    } else if (t - disconnectedSince >= NATIVE_DISCONNECTED_MS) {
      redialNative('ice disconnected');
      return;
    }
  } else {
    disconnectedSince = 0;
  }
  if (!hostHeartbeats) return;
  const alive = Math.max(lastHostMetaMs, lastFrameMs, sessT0 || 0);
  if (t - alive >= NATIVE_QUIET_MS) redialNative(`host silent ${Math.round((t - alive) / 1000)}s`);
}

async function redialNative(why) {
  const gen = sessionGen;
  const current = () => gen === sessionGen && inSession;
  redialing = true;
  showLinkState('reconnecting');
  vlog(`redial: ${why}`);
  for (let n = 1; n <= REDIAL_MAX_ATTEMPTS && current(); n++) {
    try {
      teardownNative();
      const off = await invoke('redial_my_device');
      if (!current()) return;
      await answerWithNativePc(off.ice_servers || [], off.offer, (sdp) => invoke('connect_my_device_answer', { sdp }), current);
      // Restored means a link that is up, not only an answer sent.
      if (!jsPC || !(await linkUp(jsPC, LINK_UP_WAIT_MS))) throw new Error('the new connection did not come up');
      if (!current()) return;
      pumpVideoFrames();
      redialing = false;
      hideLinkState();
      vlog(`redial: restored on attempt ${n}`);
      return;
    } catch (e) {
      if (!current()) return;
      const msg = errText(e);
      vlog(`redial: attempt ${n} failed: ${msg}`);
      if (/2fa/i.test(msg)) {
        redialing = false;
        showLinkState('lost', 'Your 2FA code expired while reconnecting. Open My devices and connect again with a fresh code.');
        setStatus('Reconnect needs a fresh 2FA code — reconnect from My devices', 'error');
        return;
      }
      if (/no reconnect target/i.test(msg)) {
        redialing = false;
        return;
      }
      await sleep(REDIAL_BACKOFF_MS[Math.min(n - 1, REDIAL_BACKOFF_MS.length - 1)]);
    }
  }
  if (gen !== sessionGen) return;
  redialing = false;
  if (inSession) {
    showLinkState('lost', `Tried to reconnect ${REDIAL_MAX_ATTEMPTS} times over about five minutes. The other computer is unreachable.`);
    setStatus('Connection lost — the other computer is unreachable', 'error');
  }
}

// Back to the values a new session starts from (what lives for the page stays).
function resetViewerEngine() {
  sessionGen++;
  stopNativeSupervisor();
  teardownNative();
  canvasPull = false;
  // The next session must not open on this one's last picture.
  const c = $('screen-canvas');
  try { c.getContext('2d').clearRect(0, 0, c.width, c.height); } catch (_) {}
  sessT0 = null;
  linkLogged = false;
  linkRelay = null;
  iceDumped = false;
  glassSamples = [];
  resetLinkState();
  lastFrameMs = 0;
  frameTimes = [];
  videoReceiver = null;
  jbTarget = JB_MIN_MS;
  jbCleanWindows = 0;
  videoStallWins = 0;
  videoEverFlowed = false;
  abrPrev = null;
  nsPrev = null;
}

// ---------------------------------------------------------------- input capture

const KEYMAP = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, KeyB: 11,
  KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18, Digit2: 19, Digit3: 20,
  Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25, Digit7: 26, Minus: 27, Digit8: 28,
  Digit0: 29, BracketRight: 30, KeyO: 31, KeyU: 32, BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36,
  KeyL: 37, KeyJ: 38, Quote: 39, KeyK: 40, Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44,
  KeyN: 45, KeyM: 46, Period: 47, Tab: 48, Space: 49, Backquote: 50, Backspace: 51, Escape: 53,
  MetaLeft: 55, MetaRight: 54, ShiftLeft: 56, CapsLock: 57, AltLeft: 58, ControlLeft: 59,
  ShiftRight: 60, AltRight: 61, ControlRight: 62, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125,
  ArrowUp: 126,
};
const MOD_CODES = [55, 54, 56, 60, 58, 61, 59, 62];

let btnDown = null;
// Every button sent down and not yet up ("left", "right"): a second button
// pressed during a drag must come up as well, not only the latest one.
const heldBtns = new Set();
let pendingMove = null, moveQueued = false;
let wheelAccX = 0, wheelAccY = 0, wheelQueued = false;
// What this page sent down and has not sent up yet: released whenever the
// user can no longer release it themselves (focus loss, session end, full
// screen changes), and on release even when the key now reads as text.
const heldKeys = new Set();
let lastPos = { x: 0.5, y: 0.5 };

const FALLBACK = {
  m: (m) => ['send_mouse', { x: m.x, y: m.y, kind: m.kind, button: m.button }],
  k: (m) => ['send_key', { code: m.code, down: m.down }],
  u: (m) => ['send_text', { s: m.s }],
  s: (m) => ['send_scroll', { dx: m.dx, dy: m.dy }],
  r: (m) => ['send_res', { p: m.p }],
};

function sendInput(msg) {
  if (jsDC && jsDC.readyState === 'open') {
    try { jsDC.send(JSON.stringify(msg)); } catch (_) {}
    return Promise.resolve();
  }
  const f = FALLBACK[msg.t];
  if (!f) return Promise.resolve();
  const [cmd, args] = f(msg);
  return invoke(cmd, args).catch(() => {});
}

function capturing() {
  return role === 'viewer' && $('control').checked;
}

function contentRect(el) {
  const box = el.getBoundingClientRect();
  const pw = el.tagName === 'VIDEO' ? el.videoWidth : el.width;
  const ph = el.tagName === 'VIDEO' ? el.videoHeight : el.height;
  if (!pw || !ph || !box.width || !box.height) return { left: box.left, top: box.top, width: box.width, height: box.height };
  const s = Math.min(box.width / pw, box.height / ph);
  const w = pw * s, h = ph * s;
  return { left: box.left + (box.width - w) / 2, top: box.top + (box.height - h) / 2, width: w, height: h };
}

function norm(e) {
  const r = contentRect(e.currentTarget && e.currentTarget.getBoundingClientRect ? e.currentTarget : surface || $('screen-canvas'));
  const clamp = (v) => Math.min(1, Math.max(0, v));
  const x = r.width ? clamp((e.clientX - r.left) / r.width) : 0;
  const y = r.height ? clamp((e.clientY - r.top) / r.height) : 0;
  lastPos = { x, y };
  return lastPos;
}

// A position against the active surface, for events of the window.
function normOn(e, el) {
  return norm({ clientX: e.clientX, clientY: e.clientY, currentTarget: el });
}

function mouseMsg(kind, button, p) {
  return { t: 'm', x: p.x, y: p.y, kind, button };
}

// Pointer moves go out at most this often, the newest one each time. A move
// after a quiet spell goes at once; one that comes sooner waits on a timer
// (not an animation frame: a busy page paints seldom, and a move must not
// wait for a paint). Under a busy page a timer fires late, so the first move
// of a gesture must not wait for one.
const MOVE_EVERY_MS = 8;
let lastMoveSent = -Infinity;

function sendPendingMove() {
  const m = pendingMove;
  pendingMove = null;
  if (!m) return;
  lastMoveSent = monoNow();
  sendInput(mouseMsg(m.kind, m.button, normOn(m.e, m.el)));
}

function queueMove(kind, button, e) {
  pendingMove = { kind, button, e, el: e.currentTarget };
  if (moveQueued) return;
  const wait = MOVE_EVERY_MS - (monoNow() - lastMoveSent);
  if (wait <= 0) return sendPendingMove();
  moveQueued = true;
  setTimeout(() => {
    moveQueued = false;
    sendPendingMove();
  }, wait);
}

function onSurfaceMove(e) {
  if (!capturing()) return;
  if (btnDown) queueMove('drag', btnDown, e);
  else queueMove('move', 'left', e);
}

function onSurfaceDown(e) {
  if (!capturing()) return;
  e.preventDefault();
  pendingMove = null;
  btnDown = e.button === 2 ? 'right' : 'left';
  heldBtns.add(btnDown);
  try { e.currentTarget.focus(); } catch (_) {}
  sendInput(mouseMsg('down', btnDown, norm(e)));
}

function onWindowUp(e) {
  if (!capturing() || !btnDown) return;
  pendingMove = null;
  // The released button when it is one this page pressed, else the held one.
  const r = e.button === 2 ? 'right' : 'left';
  const b = heldBtns.has(r) ? r : btnDown;
  heldBtns.delete(b);
  btnDown = heldBtns.size ? [...heldBtns][0] : null;
  sendInput(mouseMsg('up', b, normOn(e, surface || $('screen-canvas'))));
}

function onWheel(e) {
  if (!capturing()) return;
  e.preventDefault();
  // A mouse wheel's notch is one line, however many pixels the engine makes
  // of it (WebKitGTK: about 53); a touchpad's pixel deltas are 40 px a line.
  const notch = (px, wd) => (e.deltaMode === 0 && Math.abs(px) > 40 && wd && wd % 120 === 0 ? -wd / 120 : null);
  const nx = notch(e.deltaX, e.wheelDeltaX), ny = notch(e.deltaY, e.wheelDeltaY);
  const k = e.deltaMode === 1 ? 1 : 1 / 40;
  wheelAccX += nx !== null ? nx : e.deltaX * k;
  wheelAccY += ny !== null ? ny : e.deltaY * k;
  if (wheelQueued) return;
  wheelQueued = true;
  requestAnimationFrame(() => {
    wheelQueued = false;
    // Whole lines; the epsilon keeps ten 0.1-line deltas (0.9999…) one line.
    const clamp = (v) => Math.max(-24, Math.min(24, Math.trunc(v + Math.sign(v) * 1e-9)));
    const dx = clamp(wheelAccX), dy = clamp(wheelAccY);
    wheelAccX -= dx;
    wheelAccY -= dy;
    if (dx !== 0 || dy !== 0) sendInput({ t: 's', dx, dy });
  });
}

// Sends up what this page holds down. Returns once the sends are under way
// (commands answered), so a teardown can follow them.
function releaseHeld() {
  const sends = [];
  if (btnDown) {
    btnDown = null;
    pendingMove = null;
    for (const b of heldBtns) sends.push(sendInput(mouseMsg('up', b, lastPos)));
    heldBtns.clear();
  }
  for (const code of heldKeys) sends.push(sendInput({ t: 'k', code, down: false }));
  heldKeys.clear();
  return Promise.allSettled(sends);
}

function fsShortcut(e) {
  return (e.metaKey || e.ctrlKey) && e.shiftKey && e.code === 'KeyF';
}

function key(down, e) {
  if (e.target === $('res')) return;
  if (down) {
    if (fsShortcut(e)) {
      e.preventDefault();
      setFs(!nativeFs);
      return;
    }
    if (e.code === 'Escape' && nativeFs && !(role === 'viewer' && $('control').checked)) {
      e.preventDefault();
      setFs(false);
      return;
    }
  } else if (fsShortcut(e)) {
    return;
  }
  if (!capturing()) return;
  const code = KEYMAP[e.code];
  const printable = typeof e.key === 'string' && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
  if (printable) {
    e.preventDefault();
    if (down) {
      sendInput({ t: 'u', s: e.key });
    } else if (code !== undefined && heldKeys.has(code)) {
      // Pressed as a key (with a modifier held then): it must come up as one.
      heldKeys.delete(code);
      sendInput({ t: 'k', code, down: false });
    }
    return;
  }
  if (code === undefined) return;
  e.preventDefault();
  if (down) heldKeys.add(code);
  else heldKeys.delete(code);
  sendInput({ t: 'k', code, down });
}

function onBlur() {
  if (!capturing() && !heldKeys.size && !btnDown) return;
  for (const code of MOD_CODES) {
    heldKeys.delete(code);
    sendInput({ t: 'k', code, down: false });
  }
  releaseHeld();
}

function wireInput() {
  for (const el of [$('screen-canvas'), $('screen-video')]) {
    el.addEventListener('mousemove', onSurfaceMove);
    el.addEventListener('mousedown', onSurfaceDown);
    el.addEventListener('contextmenu', (e) => { if ($('control').checked) e.preventDefault(); });
    el.addEventListener('wheel', onWheel, { passive: false });
  }
  window.addEventListener('mouseup', onWindowUp);
  window.addEventListener('keydown', (e) => key(true, e));
  window.addEventListener('keyup', (e) => key(false, e));
  window.addEventListener('blur', onBlur);
  $('control').addEventListener('change', () => {
    const on = $('control').checked;
    for (const el of [$('screen-canvas'), $('screen-video')]) el.classList.toggle('controllable', on);
  });
  $('res').addEventListener('change', () => {
    sendInput({ t: 'r', p: Number($('res').value) });
    try { (surface || $('screen-canvas')).focus(); } catch (_) {}
  });
}

// ---------------------------------------------------------------- screens

// A plain word on the home screen about how the last session ended.
function showEndNote(text) {
  const n = $('endNote');
  n.textContent = text;
  n.hidden = !text;
}

// Home, then why: the session is over and nothing is left running.
async function endWith(text, status) {
  await resetToHome();
  showEndNote(text);
  if (status) setStatus(status, 'idle');
}

function showPane(which) {
  if (which !== 'intro') showEndNote('');
  const panes = { intro: 'paneIntro', host: 'paneHost', viewer: 'paneViewer', auth: 'paneAuth' };
  for (const [name, id] of Object.entries(panes)) $(id).hidden = name !== which;
  const tabs = { host: 'segHost', viewer: 'segViewer', auth: 'segDevices' };
  for (const [name, id] of Object.entries(tabs)) $(id).setAttribute('aria-selected', String(name === which));
}

function cancelPending() {
  if (role && !inSession) invoke('net_stop').catch(() => {});
}

function genCode() {
  const v = new Uint32Array(CODE_LEN);
  crypto.getRandomValues(v);
  let s = '';
  for (let i = 0; i < CODE_LEN; i++) s += ALPHABET[v[i] % ALPHABET.length];
  return s;
}

function paintHostCode(code) {
  const box = $('hostCells');
  box.textContent = '';
  [...code].forEach((ch, i) => {
    const c = document.createElement('div');
    c.className = 'cell';
    c.textContent = ch;
    c.style.animationDelay = `${i * 40}ms`;
    box.appendChild(c);
  });
}

function setSub(id, text, error) {
  const el = $(id);
  el.textContent = text;
  el.classList.toggle('err', !!error);
}

async function beHost() {
  role = 'host';
  showPane('host');
  currentCode = genCode();
  paintHostCode(currentCode);
  $('hostCells').classList.remove('expired');
  $('newCode').hidden = true;
  $('copyCode').hidden = false;
  $('hostStop').hidden = false;
  $('hostBeam').hidden = false;
  setSub('hostSub', 'Waiting for the other machine to enter this code…');
  setStatus('Waiting for viewer', 'waiting');
  const code = currentCode;
  try {
    await invoke('host_start_signal', { code });
    // A tab switch meanwhile cancelled this wait: the new screen owns the pill.
    if (role !== 'host' || currentCode !== code) return;
    $('hostBeam').hidden = true;
    setSub('hostSub', 'Connected — the viewer is watching your screen.');
    setStatus('Live · sharing', 'live');
  } catch (e) {
    if (role !== 'host' || currentCode !== code) return;
    $('hostBeam').hidden = true;
    if (/timed out waiting for the viewer/i.test(errText(e))) {
      // The server has let go of the code: it must not look usable.
      $('hostCells').classList.add('expired');
      $('copyCode').hidden = true;
      $('hostStop').hidden = true;
      $('newCode').hidden = false;
      setSub('hostSub', 'This code expired: nobody connected with it. Get a new code to share again.', true);
      setStatus('Code expired', 'error');
      return;
    }
    setSub('hostSub', fmtErr(e), true);
    setStatus('Not connected', 'error');
  }
}

function buildViewerCells() {
  const box = $('viewerCells');
  box.textContent = '';
  viewerInputs = [];
  for (let i = 0; i < CODE_LEN; i++) {
    const c = document.createElement('input');
    c.className = 'cell';
    c.maxLength = 2;
    c.autocomplete = 'off';
    c.spellcheck = false;
    c.setAttribute('aria-label', `Code character ${i + 1}`);
    c.addEventListener('input', () => onCellInput(i));
    c.addEventListener('keydown', (e) => onCellKey(i, e));
    c.addEventListener('paste', (e) => onCellPaste(i, e));
    c.addEventListener('focus', () => c.select());
    box.appendChild(c);
    viewerInputs.push(c);
  }
}

const codeChars = (s) => String(s).toUpperCase().replace(/[^A-Z0-9]/g, '');

function markCell(c) {
  c.classList.toggle('filled', c.value.length > 0);
}

function onCellInput(i) {
  const c = viewerInputs[i];
  const chars = codeChars(c.value);
  c.value = chars ? chars[chars.length - 1] : '';
  markCell(c);
  if (c.value && i < CODE_LEN - 1) viewerInputs[i + 1].focus();
}

function onCellKey(i, e) {
  if (e.key === 'Backspace' && !viewerInputs[i].value && i > 0) {
    e.preventDefault();
    viewerInputs[i - 1].value = '';
    markCell(viewerInputs[i - 1]);
    viewerInputs[i - 1].focus();
  } else if (e.key === 'ArrowLeft' && i > 0) {
    e.preventDefault();
    viewerInputs[i - 1].focus();
  } else if (e.key === 'ArrowRight' && i < CODE_LEN - 1) {
    e.preventDefault();
    viewerInputs[i + 1].focus();
  } else if (e.key === 'Enter') {
    e.preventDefault();
    connectViewer();
  }
}

function onCellPaste(i, e) {
  e.preventDefault();
  const text = codeChars((e.clipboardData || window.clipboardData).getData('text'));
  let last = i;
  for (let k = 0; k < text.length && i + k < CODE_LEN; k++) {
    viewerInputs[i + k].value = text[k];
    markCell(viewerInputs[i + k]);
    last = i + k;
  }
  viewerInputs[Math.min(CODE_LEN - 1, text.length ? last + 1 : i)].focus();
}

function beViewer() {
  role = 'viewer';
  showPane('viewer');
  buildViewerCells();
  setSub('viewerSub', '6-character code, letters and numbers.');
  setStatus('Ready to connect', 'idle');
  requestAnimationFrame(() => viewerInputs[0] && viewerInputs[0].focus());
}

const hasPeerConnection = () => typeof window.RTCPeerConnection === 'function';

function codeConnectError(e, code) {
  const t = errText(e);
  if (/timed out waiting for the host/i.test(t))
    return `No host answered with the code ${code}. Check the code on the other computer and try again.`;
  return fmtErr(e);
}

async function connectViewer() {
  if (connecting) return;
  const code = viewerInputs.map((c) => c.value).join('');
  if (code.length < CODE_LEN) {
    setSub('viewerSub', "Enter all 6 characters of the host's code.", true);
    return;
  }
  connecting = true;
  setSub('viewerSub', 'Connecting…');
  setStatus('Connecting', 'waiting');
  const btn = $('connectBtn');
  btn.disabled = true;
  $('connectCancel').hidden = false;
  const hint = setTimeout(() => {
    if (connecting && role === 'viewer' && !inSession)
      setSub('viewerSub', `Waiting for a host with the code ${code}… If nothing happens, check the code: it may be mistyped or expired.`);
  }, CODE_HINT_MS);
  try {
    if (hasPeerConnection()) {
      vlog('path = native <video> (browser RTCPeerConnection)');
      await connectViewerNative(code);
      enterSession($('screen-video'));
      pumpVideoFrames();
    } else {
      vlog('path = canvas fallback (core decode, no RTCPeerConnection)');
      await invoke('viewer_connect_signal', { code, frames: newChannel() });
      enterSession($('screen-canvas'));
      startCanvasPull();
    }
  } catch (e) {
    teardownNative();
    setSub('viewerSub', codeConnectError(e, code), true);
    setStatus('Not connected', 'error');
  } finally {
    clearTimeout(hint);
    connecting = false;
    btn.disabled = false;
    $('connectCancel').hidden = true;
  }
}

function cancelConnect() {
  if (!connecting) return;
  // The core's wait ends with "cancelled"; the page's own socket closes.
  invoke('net_stop').catch(() => {});
  teardownNative();
}

// --- manual exchange

function clearManual() {
  manualWaiting = false;
  $('offer').value = '';
  $('answer').value = '';
  $('manualStop').hidden = true;
}

function beHostManual() {
  if (!canHost) return;
  // A new offer: an answer pasted for an older one must not be applied.
  clearManual();
  role = 'host';
  $('offerLabel').textContent = '1 · Send this offer to the viewer';
  $('answerLabel').textContent = "2 · Paste the viewer's answer here";
  $('act').textContent = 'Finish connect';
  $('sigHint').textContent = 'Generating offer…';
  invoke('host_start').then(
    (sdp) => {
      if (role !== 'host') return;
      $('offer').value = sdp;
      $('manualStop').hidden = false;
      $('sigHint').textContent = 'Offer ready — copy it to the viewer.';
      setStatus('Waiting for viewer', 'waiting');
    },
    (e) => {
      $('sigHint').textContent = fmtErr(e);
      setStatus('Not connected', 'error');
    });
}

function beViewerManual() {
  if (role === 'viewer' && manualWaiting) return;
  clearManual();
  role = 'viewer';
  $('offerLabel').textContent = "1 · Paste the host's offer here";
  $('answerLabel').textContent = '2 · Send this answer back to the host';
  $('act').textContent = 'Make answer';
  $('sigHint').textContent = "Paste the host's offer, then Make answer.";
}

async function act() {
  if (role === 'host') {
    try {
      // Resolves once the viewer's link is up, not merely when its answer is applied.
      await invoke('host_finish', { answer: $('answer').value.trim() });
      $('sigHint').textContent = 'Connected.';
      setStatus('Live · sharing', 'live');
    } catch (e) {
      $('sigHint').textContent = fmtErr(e);
      setStatus('Not connected', 'error');
    }
  } else if (role === 'viewer') {
    try {
      const sdp = await invoke('viewer_connect', { offer: $('offer').value.trim(), frames: newChannel() });
      $('answer').value = sdp;
      manualWaiting = true;
      $('manualStop').hidden = false;
      startCanvasPull();
      $('sigHint').textContent = 'Answer ready — copy it back to the host. Waiting for the host to connect…';
      setStatus('Waiting for the host', 'waiting');
    } catch (e) {
      $('sigHint').textContent = fmtErr(e);
      setStatus('Not connected', 'error');
    }
  }
}

function copyText(text) {
  try {
    const p = navigator.clipboard && navigator.clipboard.writeText(text);
    if (p && p.catch) p.catch(() => {});
  } catch (_) {}
}

function copyOut() {
  const area = role === 'host' ? $('offer') : $('answer');
  area.select();
  copyText(area.value);
}

// --- ending

async function stop() {
  await releaseHeld();
  await invoke('net_stop').catch(() => {});
  await resetToHome();
  refreshDevices();
}

async function resetToHome() {
  await releaseHeld();
  if (role || inSession) await invoke('net_stop').catch(() => {});
  role = null;
  currentCode = null;
  inSession = false;
  resetViewerEngine();
  $('stage').hidden = true;
  $('dockbar').hidden = true;
  $('home').hidden = false;
  if (nativeFs) await setFs(false);
  refreshFsUi();
  $('control').checked = false;
  $('res').value = '1080';
  delete $('secWrap').dataset.link;
  $('secText').textContent = 'Encrypted';
  for (const el of [$('screen-video'), $('screen-canvas')]) el.classList.remove('controllable');
  $('hostStop').hidden = true;
  $('hostBeam').hidden = true;
  $('copyCode').hidden = false;
  $('newCode').hidden = true;
  $('hostCells').classList.remove('expired');
  clearManual();
  $('sigHint').textContent = 'Pick a role to begin.';
  $('act').textContent = '—';
  showPane('intro');
  setStatus('Ready', 'idle');
}

// ---------------------------------------------------------------- full screen

let fsDwell = null;

async function setFs(on) {
  const w = currentWindow();
  if (!w) return;
  try {
    // The shell answers with the state the window is in (a window manager
    // may not act at all); an older shell answers nothing.
    const got = await w.setFullscreen(!!on);
    applyFsUi(typeof got === 'boolean' ? got : !!on);
  } catch (e) {
    vlog(`fullscreen failed: ${errText(e)}`);
  }
}

function applyFsUi(on) {
  if (on !== nativeFs) {
    vlog(`fullscreen -> ${on ? 'on' : 'off'}`);
    // Keys held across the switch may never see their release.
    releaseHeld();
  }
  nativeFs = on;
  refreshFsUi();
}

function refreshFsUi() {
  const fs = nativeFs && inSession;
  document.body.classList.toggle('fs', fs);
  $('topbar').classList.remove('reveal');
  $('fsHotzone').hidden = !fs;
  const btn = $('fsBtn');
  btn.querySelector('.fs-expand').hidden = nativeFs;
  btn.querySelector('.fs-shrink').hidden = !nativeFs;
}

function wireFullscreen() {
  const w = currentWindow();
  if (!w) return;
  const btn = $('fsBtn');
  btn.hidden = false;
  btn.title = /^Mac/.test(navigator.platform || '') ? 'Fullscreen (⌘⇧F)' : 'Fullscreen (Ctrl+Shift+F)';
  btn.addEventListener('click', () => {
    setFs(!nativeFs).then(() => { try { (surface || $('screen-canvas')).focus(); } catch (_) {} });
  });
  if (w.onResized) {
    w.onResized(() => {
      Promise.resolve(w.isFullscreen()).then((on) => applyFsUi(!!on)).catch(() => {});
    });
  }
  const bar = $('topbar');
  const fsSession = () => document.body.classList.contains('fs');
  $('fsHotzone').addEventListener('mouseenter', () => {
    if (btnDown) return;
    clearTimeout(fsDwell);
    fsDwell = setTimeout(() => bar.classList.add('reveal'), 250);
  });
  $('fsHotzone').addEventListener('mouseleave', () => clearTimeout(fsDwell));
  bar.addEventListener('mouseleave', () => {
    if (fsSession() && !bar.contains(document.activeElement)) bar.classList.remove('reveal');
  });
  bar.addEventListener('focusin', () => { if (fsSession()) bar.classList.add('reveal'); });
}

// ---------------------------------------------------------------- host events

function wireEvents() {
  if (!Q || !Q.event || !Q.event.listen) return;
  const on = (name, fn) => Q.event.listen(name, (e) => { try { fn(e ? e.payload : undefined); } catch (_) {} });
  on('link-lost', () => showLinkState('reconnecting'));
  on('link-restored', () => hideLinkState());
  on('reconnect-needs-auth', () => {
    showLinkState('lost');
    setStatus('Reconnect needs a fresh 2FA code — reconnect from My devices', 'error');
  });
  on('reconnect-gave-up', () => {
    showLinkState('lost');
    setStatus('Connection lost — the other computer is unreachable', 'error');
  });
  on('incoming-connect-auto', (p) => setStatus(`Incoming: ${p && p.from ? p.from : 'a device'}`, 'waiting'));
  // The core's own viewer session is over and will not be redialled.
  on('session-ended', (p) => {
    if (role !== 'viewer' && !inSession) return;
    const reason = p && p.reason;
    if (reason === 'host-ended') endWith('The host ended the session.');
    else if (manualWaiting && !(p && p.connected)) endWith('The host did not connect. Make a new answer from a fresh offer to try again.');
    else endWith('The connection to the host was lost.');
  });
  on('being-controlled', (p) => {
    $('controlBannerText').textContent = `You are being controlled by “${p && p.from ? p.from : 'another device'}”`;
    $('controlBanner').hidden = false;
  });
  on('control-ended', (p) => {
    $('controlBanner').hidden = true;
    const text = p && p.reason === 'viewer-left' ? 'The viewer left.' : 'The connection to the viewer was lost.';
    // The core ended this page's own share (its viewer left): back home.
    if (role === 'host') endWith(text);
    else setStatus(text, 'idle');
  });
  on('auth-restored', (p) => { if (p) renderAuth(p); });
}

// ---------------------------------------------------------------- updates

async function checkForUpdates() {
  if (!Q || !Q.updater || !Q.updater.check || updateChecking) return;
  updateChecking = true;
  try {
    const u = await Q.updater.check();
    vlog(u ? `update check: ${u.version} available` : 'update check: up to date');
    if (!u) return;
    $('update-title').textContent = `Update ${u.version} available`;
    $('update-note').textContent = u.notes ? String(u.notes).slice(0, 120) : '';
    $('update-box').hidden = false;
    $('update-btn').onclick = () => installUpdate(u);
  } catch (_) {
    // Offline or no manifest: nothing to say.
  } finally {
    updateChecking = false;
  }
}

async function installUpdate(u) {
  $('update-note').textContent = 'Downloading…';
  vlog(`update: downloading and installing ${u.version}`);
  let total = 0;
  try {
    await u.downloadAndInstall((ev) => {
      if (!ev) return;
      if (ev.event === 'Started') {
        const len = ev.data && typeof ev.data.contentLength === 'number' ? ev.data.contentLength : '?';
        vlog(`update: download started (${len} bytes)`);
      } else if (ev.event === 'Progress') {
        total += ev.data && typeof ev.data.chunkLength === 'number' ? ev.data.chunkLength : 0;
      } else if (ev.event === 'Finished') {
        vlog(`update: download finished (${total} bytes), installing`);
      }
    });
    vlog('update: installed — relaunching');
    await Q.process.relaunch();
  } catch (e) {
    $('update-note').textContent = `Update failed: ${errText(e)}`;
    vlog(`update failed: ${errText(e)}`);
  }
}

// ---------------------------------------------------------------- account pane

function friendlyAuthErr(e) {
  const t = errText(e);
  if (/503|service unavailable/i.test(t)) return "Sign-in isn't available on this server yet.";
  if (/error sending request|cannot reach|connection refused|dns error|timed out/i.test(t))
    return "Can't reach the sign-in server — check your connection.";
  return t;
}

function authError(msg) {
  const el = $('authErr');
  el.textContent = friendlyAuthErr(msg);
  el.hidden = false;
}

function renderAuth(s) {
  if (!s || typeof s !== 'object') return;
  const signedIn = !!s.signed_in;
  $('authErr').hidden = true;
  const who = `Signed in as ${s.email ? s.email : 'your account'}`;
  $('authWho').hidden = !signedIn;
  $('authWho').textContent = who;
  $('rowSignIn').hidden = signedIn;
  $('rowSignOut').hidden = !signedIn;
  const needsEnroll = signedIn && !s.enrolled && !s.has_session;
  const needsVerify = signedIn && !!s.enrolled && !s.has_session;
  const ready = signedIn && !!s.has_session;
  // A status that arrives while the QR code is up (a start-up poll) keeps its code entry.
  const scanning = needsEnroll && !$('enrollScan').hidden;
  $('rowEnroll').hidden = !needsEnroll;
  $('rowVerify').hidden = !(needsVerify || scanning);
  $('rowReady').hidden = !ready;
  if (!needsEnroll) $('enrollScan').hidden = true;
  $('authLead').textContent = ready ? 'Your account'
    : signedIn ? 'Finish setting up 2FA to connect your own devices' : 'Sign in to connect your own devices';
  $('introSignedRow').hidden = !ready;
  $('introSignedOutRow').hidden = ready;
  $('introSignedAs').textContent = who;
  if ('advertising' in s) $('availToggle').checked = !!s.advertising;
  if (ready) {
    refreshDevices();
    refreshPrefs();
  }
}

function refreshAuth() {
  return invoke('auth_status').then(renderAuth, () => {});
}

function openAuthPane() {
  cancelPending();
  showPane('auth');
  refreshAuth();
}

async function signIn() {
  const btn = $('signInBtn');
  btn.disabled = true;
  $('signInLabel').textContent = 'Waiting for Google…';
  try {
    renderAuth(await invoke('auth_sign_in'));
  } catch (e) {
    authError(e);
  } finally {
    btn.disabled = false;
    $('signInLabel').textContent = 'Sign in with Google';
  }
}

function renderTotpQr(uri) {
  const box = $('totpQr');
  box.textContent = '';
  if (typeof qrcode !== 'function' || !uri) return;
  try {
    const qr = qrcode(0, 'M');
    qr.addData(uri);
    qr.make();
    // The generator's own markup: modules only, no text of ours in it.
    box.innerHTML = qr.createSvgTag({ cellSize: 4, margin: 1, scalable: true });
  } catch (_) {
    box.textContent = '';
  }
}

async function beginEnroll() {
  const btn = $('enrollBtn');
  btn.disabled = true;
  try {
    const r = await invoke('auth_begin_enroll');
    $('totpSecret').textContent = r.secret_base32 || '';
    renderTotpQr(r.otpauth_url);
    $('enrollScan').hidden = false;
    $('rowVerify').hidden = false;
    $('totpCode').focus();
  } catch (e) {
    authError(e);
  } finally {
    btn.disabled = false;
  }
}

async function verifyTotp() {
  // Enter and the button share this guard: a code is submitted once.
  if ($('verifyBtn').disabled) return;
  const code = $('totpCode').value.trim();
  if (code.length < 6) {
    authError('Enter the 6-digit code.');
    return;
  }
  const btn = $('verifyBtn');
  btn.disabled = true;
  try {
    renderAuth(await invoke('auth_submit_totp', { code }));
    $('totpCode').value = '';
  } catch (e) {
    authError(e);
  } finally {
    btn.disabled = false;
  }
}

async function signOut() {
  await invoke('auth_sign_out').catch(() => {});
  refreshAuth();
}

function refreshPrefs() {
  return invoke('prefs_get').then((p) => {
    $('autostartToggle').checked = !!p.autostart;
    $('autoAvailToggle').checked = !!p.auto_available;
    if (document.activeElement !== $('nickInput')) $('nickInput').value = p.device_nickname || '';
  }, () => {});
}

async function savePrefs(e) {
  const changed = e && e.target;
  try {
    await invoke('prefs_set', { autostart: $('autostartToggle').checked, autoAvailable: $('autoAvailToggle').checked });
  } catch (err) {
    authError(err);
    if (changed) changed.checked = !changed.checked;
  }
}

async function toggleAvailability() {
  const sw = $('availToggle');
  const on = sw.checked;
  try {
    await invoke(on ? 'presence_start' : 'presence_stop');
    if (on) refreshDevices();
  } catch (e) {
    authError(e);
    sw.checked = !on;
  }
}

async function saveNickname() {
  const btn = $('nickSave');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await invoke('set_device_nickname', { name: $('nickInput').value });
    if ($('availToggle').checked) {
      await invoke('presence_stop').catch(() => {});
      await invoke('presence_start');
    }
    btn.textContent = 'Saved ✓';
  } catch (e) {
    authError(e);
    btn.textContent = 'Save';
  } finally {
    btn.disabled = false;
    setTimeout(() => { btn.textContent = 'Save'; }, 1500);
  }
}

function renderDevices(list) {
  const box = $('devList');
  // A row the user is connecting from (its code entry open, or waiting for
  // the host) stays as it is: a refresh must not take a half-typed code.
  const busy = new Map();
  for (const r of box.querySelectorAll('.dev[data-busy]')) busy.set(r.dataset.id, r);
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement : null;
  box.textContent = '';
  if (!Array.isArray(list) || list.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.textContent = 'No other devices online.';
    box.appendChild(empty);
    return;
  }
  for (const d of list) {
    const kept = busy.get(String(d.device_id));
    if (kept) {
      box.appendChild(kept);
      // Taken out and put back, it lost the focus: typing goes on where it was.
      if (focused && kept.contains(focused)) focused.focus();
      continue;
    }
    const row = document.createElement('div');
    row.className = 'dev';
    row.dataset.id = String(d.device_id);
    fillDeviceRow(row, d);
    box.appendChild(row);
  }
}

function deviceName(d) {
  return d && d.name ? String(d.name) : 'Device';
}

function fillDeviceRow(row, d) {
  row.textContent = '';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = deviceName(d);
  const btn = document.createElement('button');
  btn.className = 'btn';
  if (d.paired) {
    btn.textContent = 'Connect';
    btn.title = 'Already linked — no code needed';
    btn.onclick = () => connectPaired(row, d);
  } else {
    btn.textContent = 'Connect…';
    btn.title = 'First link needs a 2FA code';
    btn.onclick = () => startConnect(row, d);
  }
  row.append(name, btn);
}

function refreshDevices() {
  return invoke('list_my_devices').then(renderDevices, () => {});
}

function startConnect(row, d) {
  row.dataset.busy = '1';
  row.textContent = '';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = deviceName(d);
  const input = document.createElement('input');
  input.className = 'field';
  input.maxLength = 6;
  input.inputMode = 'numeric';
  input.placeholder = '2FA code';
  const go = document.createElement('button');
  go.className = 'btn primary';
  go.textContent = 'Go';
  const submit = async () => {
    // Enter and the button share this guard: one connect at a time.
    if (go.disabled) return;
    const code = input.value.trim();
    if (code.length < 6) {
      input.focus();
      return;
    }
    go.disabled = true;
    go.textContent = 'Waiting for the host…';
    try {
      await openDeviceSession(d, code);
      delete row.dataset.busy;
    } catch (e) {
      delete row.dataset.busy;
      authError(e);
      // Usable again even when the refresh below fails too.
      fillDeviceRow(row, d);
      refreshDevices();
    }
  };
  go.onclick = submit;
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') submit(); });
  row.append(name, input, go);
  input.focus();
}

async function connectPaired(row, d) {
  row.dataset.busy = '1';
  row.textContent = '';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = deviceName(d);
  const wait = document.createElement('button');
  wait.className = 'btn';
  wait.disabled = true;
  wait.textContent = 'Waiting for the host…';
  row.append(name, wait);
  try {
    await openDeviceSession(d, '');
    delete row.dataset.busy;
  } catch (e) {
    if (/2fa/i.test(errText(e))) {
      setStatus('This pairing needs a fresh 2FA code once more', '');
      startConnect(row, d);
    } else {
      delete row.dataset.busy;
      authError(e);
      fillDeviceRow(row, d);
      refreshDevices();
    }
  }
}

async function openDeviceSession(d, totp) {
  if (hasPeerConnection() && !$('lowLatToggle').checked) {
    vlog('path = native <video> (device flow)');
    const off = await invoke('connect_my_device_begin', { target: d.device_id, totp });
    try {
      await answerWithNativePc(off.ice_servers || [], off.offer, (sdp) => invoke('connect_my_device_answer', { sdp }));
    } catch (e) {
      await invoke('connect_my_device_abort').catch(() => {});
      teardownNative();
      throw e;
    }
    enterSession($('screen-video'));
    pumpVideoFrames();
    startNativeSupervisor();
  } else {
    vlog($('lowLatToggle').checked ? 'path = canvas LOW-LATENCY (device flow, render-on-arrival)'
                                   : 'path = canvas fallback (device flow, no RTCPeerConnection)');
    await invoke('connect_my_device', { target: d.device_id, totp, frames: newChannel() });
    enterSession($('screen-canvas'));
    startCanvasPull();
  }
}

function wireAuth() {
  $('goSignIn').onclick = openAuthPane;
  $('goDevices').onclick = openAuthPane;
  $('authBack').onclick = () => showPane('intro');
  $('signInBtn').onclick = signIn;
  $('enrollBtn').onclick = beginEnroll;
  $('verifyBtn').onclick = verifyTotp;
  $('totpCode').addEventListener('keydown', (e) => { if (e.key === 'Enter') verifyTotp(); });
  $('signOutBtn').onclick = signOut;
  $('availToggle').addEventListener('change', toggleAvailability);
  $('autostartToggle').addEventListener('change', savePrefs);
  $('autoAvailToggle').addEventListener('change', savePrefs);
  $('nickSave').onclick = saveNickname;
  $('nickInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') saveNickname(); });
  $('refreshDevices').onclick = refreshDevices;
}

// ---------------------------------------------------------------- boot

function wireScreens() {
  $('elapsed').addEventListener('click', () => {
    const show = $('stats').hidden;
    $('stats').hidden = !show;
    $('statsSep').hidden = !show;
  });
  $('segHost').onclick = () => {
    if (!canHost) return;
    cancelPending();
    beHost();
  };
  $('segViewer').onclick = () => {
    cancelPending();
    beViewer();
  };
  $('segDevices').onclick = () => {
    cancelPending();
    role = null;
    setStatus('Ready', 'idle');
    showPane('auth');
    refreshAuth();
  };
  $('connectBtn').onclick = connectViewer;
  $('connectCancel').onclick = cancelConnect;
  $('newCode').onclick = () => { if (role === 'host') beHost(); };
  $('manualStop').onclick = stop;
  $('copyCode').onclick = () => {
    if (!currentCode) return;
    copyText(currentCode);
    const b = $('copyCode');
    b.textContent = 'Copied ✓';
    setTimeout(() => { b.textContent = 'Copy code'; }, 1400);
  };
  $('hostStop').onclick = stop;
  $('stop').onclick = stop;
  $('linkStateClose').onclick = () => {
    resetLinkState();
    stop();
  };
  $('kickBtn').onclick = () => {
    invoke('net_stop').catch(() => {});
    $('controlBanner').hidden = true;
    setStatus('Ready', 'idle');
  };
  $('beHostManual').onclick = beHostManual;
  $('beViewerManual').onclick = beViewerManual;
  $('act').onclick = act;
  $('copyOut').onclick = copyOut;
  $('screen-video').addEventListener('loadeddata', () => { $('waitframe').hidden = true; });
}

async function bootEngine() {
  try {
    const st = await invoke('engine_status');
    const build = st.build ? ` · ${st.build}` : '';
    $('build').textContent = `v${st.version} · ${st.platform}${build}`;
    if (st.signal_url) signalUrl = st.signal_url;
    deviceNoun = st.platform === 'macos' ? 'Mac' : st.platform === 'windows' ? 'PC' : 'computer';
    $('introLead').textContent = `Pick how you want to connect this ${deviceNoun}.`;
    $('availLabel').textContent = `Make this ${deviceNoun} available`;
    canHost = st.can_host !== false;
    if (!canHost) {
      const tab = $('segHost');
      tab.classList.add('disabled');
      tab.title = "Hosting isn't supported on this platform yet";
      $('beHostManual').disabled = true;
      beViewer();
    }
    if (st.session_active) {
      vlog('boot: engine session still live — resuming session view');
      setStatus('Reconnected to live session', 'live');
      startCanvasPull();
    }
  } catch (_) {
    // The defaults stay.
  }
}

// auth_status once, then again at about 0.8, 2.8, 6.8 and 14.8 s, until a
// session or a sign-in shows: the core may still be restoring one.
async function bootAuth() {
  try {
    renderAuth(await invoke('auth_status'));
  } catch (_) {}
  for (const wait of [800, 2000, 4000, 8000]) {
    await sleep(wait);
    try {
      const s = await invoke('auth_status');
      if (s && (s.has_session || s.signed_in)) {
        renderAuth(s);
        return;
      }
    } catch (_) {}
  }
}

function boot() {
  buildViewerCells();
  showPane('intro');
  useSurface($('screen-canvas'));
  wireScreens();
  wireInput();
  wireFullscreen();
  wireAuth();
  wireEvents();
  setInterval(updateStats, 500);
  bootEngine();
  bootAuth();
  setTimeout(checkForUpdates, 4000);
  setInterval(checkForUpdates, 6 * 60 * 60 * 1000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) checkForUpdates(); });
}

boot();
