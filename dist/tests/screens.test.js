// The page's screens and flows against the stand-in shell: start-up, the
// status pill, the tabs, sharing and viewing by code, the manual exchange,
// ending, the host's banner, full screen, updates and the error wording.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { stand, text, visible, statusOf, settle, advance } = h;

after(h.closeBrowser);

const { withPage } = h;

test('start-up fills the build label, the device noun and the signal URL from the core', async (t) => {
  const cases = [
    { platform: 'linux', build: 'abc123def @1', noun: 'computer', label: 'v0.2.17 · linux · abc123def @1' },
    { platform: 'macos', build: '', noun: 'Mac', label: 'v0.2.17 · macos' },
    { platform: 'windows', build: 'x', noun: 'PC', label: 'v0.2.17 · windows · x' },
  ];
  for (const c of cases) {
    await withPage(t, {
      answers: { engine_status: { product: 'Quorlink', version: '0.2.17', platform: c.platform, can_host: true,
        signal_url: 'ws://10.203.0.1:9/ws', log_path: '', build: c.build, session_active: false } },
    }, async (page) => {
      assert.equal(await text(page, 'build'), c.label);
      assert.equal(await text(page, 'introLead'), `Pick how you want to connect this ${c.noun}.`);
      assert.equal(await text(page, 'availLabel'), `Make this ${c.noun} available`);
      assert.equal(await page.evaluate(() => signalUrl), 'ws://10.203.0.1:9/ws');
      assert.ok(await visible(page, 'paneIntro'));
      assert.deepEqual(await statusOf(page), { text: 'Ready', state: 'idle' });
      await h.shot(page, `home-${c.platform}`);
    });
  }
});

test('a core that cannot host disables the host tab and opens the viewer tab', async (t) => {
  await withPage(t, {
    answers: { engine_status: { version: '0.2.17', platform: 'linux', can_host: false, signal_url: '', build: '', session_active: false } },
  }, async (page) => {
    assert.ok(await visible(page, 'paneViewer'));
    assert.equal(await page.getAttribute('#segHost', 'title'), "Hosting isn't supported on this platform yet");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('segHost')).opacity), '0.4');
    assert.ok(await page.isDisabled('#beHostManual'));
    await page.click('#segHost');
    await settle(page);
    assert.ok(await visible(page, 'paneViewer'));
    assert.equal((await stand.calls(page, 'host_start_signal')).length, 0);
  });
});

test('a reload during a live native session resumes the view with the first pulled picture', async (t) => {
  if (!h.requirePrerequisites(t)) return;
  const p = await h.openPage({
    noPeerConnection: true,
    answers: { engine_status: { version: '0.2.17', platform: 'linux', can_host: true, signal_url: '', build: '', session_active: true } },
  });
  try {
    const page = p.page;
    await settle(page);
    assert.deepEqual(await statusOf(page), { text: 'Reconnected to live session', state: 'live' });
    assert.ok((await h.vlogLines(page)).includes('boot: engine session still live — resuming session view'));
    assert.ok(!(await visible(page, 'stage')), 'no session view before a picture');
    await stand.answer(page, 'take_frame', [await h.jpegB64(page, 320, 200)]);
    await h.advance(page, 100);
    await page.waitForFunction(() => !document.getElementById('stage').hidden);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('screen-canvas').width, document.getElementById('screen-canvas').height]), [320, 200]);
    assert.deepEqual(await statusOf(page), { text: 'Live · viewing', state: 'live' });
  } finally {
    await p.close();
  }
});

test('sharing by code: a fresh code of the alphabet, the wait, the viewer, and the failures', async (t) => {
  await withPage(t, { holds: ['host_start_signal'] }, async (page) => {
    await page.click('#segHost');
    await settle(page);
    const code = await page.evaluate(() => [...document.querySelectorAll('#hostCells .cell')].map((c) => c.textContent).join(''));
    assert.match(code, /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6}$/);
    assert.deepEqual(await stand.calls(page, 'host_start_signal'), [{ code }]);
    assert.equal(await text(page, 'hostSub'), 'Waiting for the other machine to enter this code…');
    assert.deepEqual(await statusOf(page), { text: 'Waiting for viewer', state: 'waiting' });
    assert.ok(await visible(page, 'hostBeam'));
    assert.ok(await visible(page, 'hostStop'));
    await h.shot(page, 'host-waiting');

    await page.click('#copyCode');
    assert.equal(await text(page, 'copyCode'), 'Copied ✓');
    await advance(page, 1500);
    assert.equal(await text(page, 'copyCode'), 'Copy code');

    await stand.release(page, 'host_start_signal', null);
    await settle(page);
    assert.equal(await text(page, 'hostSub'), 'Connected — the viewer is watching your screen.');
    assert.deepEqual(await statusOf(page), { text: 'Live · sharing', state: 'live' });
    assert.ok(!(await visible(page, 'hostBeam')));
    assert.ok(!(await visible(page, 'stage')), 'a host shows no session view');

    // The viewer left: the core ends the share and the page goes home and says so.
    await stand.emit(page, 'control-ended', { reason: 'viewer-left' });
    await settle(page);
    assert.ok(await visible(page, 'paneIntro'));
    assert.deepEqual(await statusOf(page), { text: 'Ready', state: 'idle' });
    assert.equal(await text(page, 'endNote'), 'The viewer left.');
    assert.equal((await stand.calls(page, 'net_stop')).length, 1);
    await h.shot(page, 'host-viewer-left');
    // The next screen starts without the old word.
    await page.click('#segHost');
    await settle(page);
    assert.ok(!(await visible(page, 'endNote')));
  });

  // Nobody came: the server has let go of the code, so it is shown as
  // expired, not as one to copy, and a new one is a click away.
  await withPage(t, { fails: { host_start_signal: 'timed out waiting for the viewer to connect' } }, async (page) => {
    await page.click('#segHost');
    await settle(page);
    const first = (await stand.calls(page, 'host_start_signal'))[0].code;
    assert.ok(await page.evaluate(() => document.getElementById('hostCells').classList.contains('expired')));
    assert.match(await text(page, 'hostSub'), /^This code expired/);
    assert.ok(!(await visible(page, 'copyCode')));
    assert.ok(await visible(page, 'newCode'));
    assert.deepEqual(await statusOf(page), { text: 'Code expired', state: 'error' });
    await h.shot(page, 'host-code-expired');
    await stand.hold(page, 'host_start_signal');
    await page.click('#newCode');
    await settle(page);
    const calls = await stand.calls(page, 'host_start_signal');
    assert.equal(calls.length, 2);
    assert.notEqual(calls[1].code, first);
    assert.ok(!(await page.evaluate(() => document.getElementById('hostCells').classList.contains('expired'))));
    assert.ok(await visible(page, 'copyCode'));
    assert.ok(!(await visible(page, 'newCode')));
  });

  for (const [error, shown] of [['cancelled', 'Cancelled.'], ['signaling error: share code in use', 'signaling error: share code in use']]) {
    await withPage(t, { fails: { host_start_signal: error } }, async (page) => {
      await page.click('#segHost');
      await settle(page);
      assert.equal(await text(page, 'hostSub'), shown);
      assert.ok(await page.evaluate(() => document.getElementById('hostSub').classList.contains('err')));
      assert.deepEqual(await statusOf(page), { text: 'Not connected', state: 'error' });
    });
  }
});

test('many codes use only the 31 symbols', async (t) => {
  await withPage(t, {}, async (page) => {
    const codes = await page.evaluate(() => Array.from({ length: 2000 }, () => genCode()).join(''));
    assert.equal(codes.length, 12000);
    assert.doesNotMatch(codes, /[ILO01]/);
    assert.equal(new Set(codes).size, 31);
  });
});

test('switching tabs while the host waits cancels its rendezvous first', async (t) => {
  await withPage(t, { holds: ['host_start_signal'] }, async (page) => {
    await page.click('#segHost');
    await settle(page);
    await page.click('#segViewer');
    await settle(page);
    const order = await stand.allCalls(page);
    assert.ok(order.lastIndexOf('net_stop') > order.indexOf('host_start_signal'));
    assert.ok(await visible(page, 'paneViewer'));
    // The cancelled wait answers late: the viewer's screen keeps its own status.
    await stand.release(page, 'host_start_signal', null, 'cancelled');
    await settle(page);
    assert.deepEqual(await statusOf(page), { text: 'Ready to connect', state: 'idle' });
    await page.click('#segDevices');
    await settle(page);
    assert.ok(await visible(page, 'paneAuth'));
    assert.equal(await page.evaluate(() => role), null);
    assert.equal(await page.getAttribute('#segDevices', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#segViewer', 'aria-selected'), 'false');
  });
});

test('the code cells take capitals, letters and digits, pastes, backspace and arrows', async (t) => {
  await withPage(t, {}, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    const cells = () => page.evaluate(() => viewerInputs.map((c) => c.value).join('|'));
    await page.keyboard.type('a');
    assert.equal(await cells(), 'A|||||');
    await page.keyboard.type('-');
    assert.equal(await cells(), 'A|||||', 'punctuation leaves the cell empty');
    await page.keyboard.press('Backspace');
    assert.equal(await cells(), '|||||');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('text', 'ab-c12 3');
      viewerInputs[0].dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.equal(await cells(), 'A|B|C|1|2|3');
    assert.equal(await page.evaluate(() => viewerInputs.indexOf(document.activeElement)), 5);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => viewerInputs.indexOf(document.activeElement)), 4);
    await h.shot(page, 'viewer-code');
  });
});

test('connecting with too few characters says so and calls nothing', async (t) => {
  await withPage(t, {}, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    await page.keyboard.type('QK7M2');
    await page.click('#connectBtn');
    await settle(page);
    assert.equal(await text(page, 'viewerSub'), "Enter all 6 characters of the host's code.");
    assert.equal((await stand.calls(page, 'viewer_connect_signal')).length, 0);
  });
});

test('viewing by code without a peer connection takes the core viewer and draws its pictures', async (t) => {
  await withPage(t, { noPeerConnection: true, holds: ['viewer_connect_signal'] }, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    await page.keyboard.type('qk7m2z');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await text(page, 'viewerSub'), 'Connecting…');
    assert.deepEqual(await statusOf(page), { text: 'Connecting', state: 'waiting' });
    assert.ok(await page.isDisabled('#connectBtn'));
    const args = await stand.calls(page, 'viewer_connect_signal');
    assert.equal(args.length, 1);
    assert.equal(args[0].code, 'QK7M2Z');
    assert.match(args[0].frames, /^__CHANNEL__:\d+$/);
    assert.ok((await h.vlogLines(page)).includes('path = canvas fallback (core decode, no RTCPeerConnection)'));

    await stand.answer(page, 'take_frame', [await h.jpegB64(page, 640, 400, '#456')]);
    await stand.release(page, 'viewer_connect_signal', null);
    await settle(page, 100);
    await page.waitForFunction(() => document.getElementById('waitframe').hidden);
    assert.ok(await visible(page, 'stage'));
    assert.ok(await visible(page, 'dockbar'));
    assert.ok(!(await visible(page, 'home')));
    assert.ok(!(await page.isDisabled('#connectBtn')));
    assert.deepEqual(await statusOf(page), { text: 'Live · viewing', state: 'live' });
    assert.deepEqual(await page.evaluate(() => [surface.id, document.getElementById('screen-canvas').width]), ['screen-canvas', 640]);
    await h.shot(page, 'viewer-session');

    // The session bar's disconnect returns home and stops the pull.
    await page.click('#stop');
    await settle(page);
    assert.ok(await visible(page, 'paneIntro'));
    assert.ok(!(await visible(page, 'stage')));
    assert.deepEqual(await statusOf(page), { text: 'Ready', state: 'idle' });
    assert.ok((await stand.calls(page, 'net_stop')).length >= 1);
    assert.equal(await page.evaluate(() => canvasPull), false);
    assert.ok((await stand.calls(page, 'list_my_devices')).length >= 1, 'the device list is refreshed');
    // The picture went with the session: the next one does not open on it.
    const left = await page.evaluate(() => {
      const c = document.getElementById('screen-canvas');
      return c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data[3];
    });
    assert.equal(left, 0);
  });
});

test('a failed code connect shows the wording, turns the pill to error and enables Connect', async (t) => {
  const cases = [
    ['cancelled', 'Cancelled.'],
    ['timed out waiting for signaling config', 'timed out waiting for signaling config'],
  ];
  for (const [error, shown] of cases) {
    await withPage(t, { noPeerConnection: true, fails: { viewer_connect_signal: error } }, async (page) => {
      await page.click('#segViewer');
      await settle(page);
      await page.keyboard.type('QK7M2Z');
      await page.click('#connectBtn');
      await settle(page);
      assert.equal(await text(page, 'viewerSub'), shown);
      assert.deepEqual(await statusOf(page), { text: 'Not connected', state: 'error' });
      assert.ok(!(await page.isDisabled('#connectBtn')));
      assert.ok(!(await visible(page, 'stage')));
    });
  }
});

test('a code connect can be cancelled, hints at a wrong code and says when no host answered', async (t) => {
  await withPage(t, { noPeerConnection: true, holds: ['viewer_connect_signal'], pauseClock: true }, async (page) => {
    await page.click('#segViewer');
    await settle(page);
    await page.keyboard.type('QK7M2Z');
    await page.keyboard.press('Enter');
    // Enter again and a click while connecting: still one connect.
    await page.keyboard.press('Enter');
    await page.click('#connectBtn', { force: true });
    await settle(page);
    assert.equal((await stand.calls(page, 'viewer_connect_signal')).length, 1);
    assert.ok(await visible(page, 'connectCancel'));
    assert.equal(await text(page, 'viewerSub'), 'Connecting…');
    await advance(page, 5000);
    assert.equal(await text(page, 'viewerSub'),
      'Waiting for a host with the code QK7M2Z… If nothing happens, check the code: it may be mistyped or expired.');
    await h.shot(page, 'viewer-code-waiting');
    await page.click('#connectCancel');
    await settle(page);
    assert.equal((await stand.calls(page, 'net_stop')).length, 1);
    await stand.release(page, 'viewer_connect_signal', null, 'cancelled');
    await settle(page);
    assert.equal(await text(page, 'viewerSub'), 'Cancelled.');
    assert.ok(!(await visible(page, 'connectCancel')));
    assert.ok(!(await page.isDisabled('#connectBtn')));

    await page.click('#connectBtn');
    await settle(page);
    await stand.release(page, 'viewer_connect_signal', null, "timed out waiting for the host's offer");
    await settle(page);
    assert.equal(await text(page, 'viewerSub'), 'No host answered with the code QK7M2Z. Check the code on the other computer and try again.');
    assert.deepEqual(await statusOf(page), { text: 'Not connected', state: 'error' });
  });
});

test('a session the other side ended goes home and says why', async (t) => {
  const cases = [
    [{ reason: 'host-ended', connected: true }, 'The host ended the session.'],
    [{ reason: 'lost', connected: true }, 'The connection to the host was lost.'],
  ];
  for (const [payload, said] of cases) {
    await withPage(t, { noPeerConnection: true }, async (page) => {
      await page.click('#segViewer');
      await settle(page);
      await page.keyboard.type('QK7M2Z');
      await page.click('#connectBtn');
      await settle(page);
      assert.ok(await visible(page, 'stage'));
      await stand.emit(page, 'session-ended', payload);
      await settle(page);
      assert.ok(!(await visible(page, 'stage')));
      assert.ok(await visible(page, 'paneIntro'));
      assert.equal(await text(page, 'endNote'), said);
      assert.equal(await page.evaluate(() => canvasPull), false, 'no pulls after the end');
      assert.equal((await stand.calls(page, 'net_stop')).length, 1);
      if (payload.reason === 'host-ended') await h.shot(page, 'viewer-host-ended');
    });
  }
});

test('the manual exchange as host and as viewer', async (t) => {
  await withPage(t, { noPeerConnection: true, answers: { host_start: 'v=0\r\nhost-offer', viewer_connect: 'v=0\r\nviewer-answer' } }, async (page) => {
    await page.click('#adv summary');
    await page.click('#act');
    await settle(page);
    assert.equal((await stand.allCalls(page)).filter((c) => /host_|viewer_connect/.test(c)).length, 0, 'no role: nothing');

    await page.click('#beHostManual');
    await settle(page);
    assert.equal(await text(page, 'offerLabel'), '1 · Send this offer to the viewer');
    assert.equal(await text(page, 'answerLabel'), "2 · Paste the viewer's answer here");
    assert.equal(await text(page, 'act'), 'Finish connect');
    assert.equal(await page.inputValue('#offer'), 'v=0\nhost-offer');
    assert.equal(await text(page, 'sigHint'), 'Offer ready — copy it to the viewer.');
    assert.deepEqual(await statusOf(page), { text: 'Waiting for viewer', state: 'waiting' });
    await page.fill('#answer', '  v=0 pasted answer \n');
    await page.click('#act');
    await settle(page);
    assert.deepEqual(await stand.calls(page, 'host_finish'), [{ answer: 'v=0 pasted answer' }]);
    assert.equal(await text(page, 'sigHint'), 'Connected.');
    assert.deepEqual(await statusOf(page), { text: 'Live · sharing', state: 'live' });
    await h.shot(page, 'manual-host');

    await stand.fail(page, 'host_finish', 'the viewer has not connected');
    await page.click('#act');
    await settle(page);
    assert.equal(await text(page, 'sigHint'), 'the viewer has not connected');

    await page.click('#beViewerManual');
    await settle(page);
    assert.equal(await text(page, 'offerLabel'), "1 · Paste the host's offer here");
    assert.equal(await text(page, 'act'), 'Make answer');
    assert.equal(await text(page, 'sigHint'), "Paste the host's offer, then Make answer.");
    await page.fill('#offer', ' v=0 pasted offer ');
    await page.click('#act');
    await settle(page);
    const vc = await stand.calls(page, 'viewer_connect');
    assert.equal(vc.length, 1);
    assert.equal(vc[0].offer, 'v=0 pasted offer');
    assert.match(vc[0].frames, /^__CHANNEL__:/);
    assert.equal(await page.inputValue('#answer'), 'v=0\nviewer-answer');
    assert.equal(await text(page, 'sigHint'), 'Answer ready — copy it back to the host. Waiting for the host to connect…');
    assert.deepEqual(await statusOf(page), { text: 'Waiting for the host', state: 'waiting' });
    assert.ok(await visible(page, 'manualStop'));
    assert.equal(await page.evaluate(() => canvasPull), true);
    await h.shot(page, 'manual-viewer-waiting');

    // The host never connected: the page says so, stops pulling and forgets both texts.
    await stand.emit(page, 'session-ended', { reason: 'lost', connected: false });
    await settle(page);
    assert.equal(await text(page, 'endNote'), 'The host did not connect. Make a new answer from a fresh offer to try again.');
    assert.equal(await page.evaluate(() => canvasPull), false);
    assert.equal(await page.inputValue('#offer'), '');
    assert.equal(await page.inputValue('#answer'), '');
    assert.ok(!(await visible(page, 'manualStop')));

    // Disconnect in the manual pane ends a waiting answer too.
    await page.click('#beViewerManual');
    await page.fill('#offer', 'v=0 pasted offer');
    await page.click('#act');
    await settle(page);
    const stops = (await stand.calls(page, 'net_stop')).length;
    await page.click('#manualStop');
    await settle(page);
    assert.ok((await stand.calls(page, 'net_stop')).length > stops);
    assert.equal(await page.inputValue('#answer'), '');
    assert.equal(await text(page, 'sigHint'), 'Pick a role to begin.');
    assert.deepEqual(await statusOf(page), { text: 'Ready', state: 'idle' });
  });

  // A new offer clears an answer pasted for the old one.
  await withPage(t, { noPeerConnection: true, answers: { host_start: 'v=0\r\nhost-offer' } }, async (page) => {
    await page.click('#adv summary');
    await page.click('#beHostManual');
    await settle(page);
    await page.fill('#answer', 'v=0 stale answer');
    await page.click('#beHostManual');
    await settle(page);
    assert.equal(await page.inputValue('#answer'), '');
    assert.ok(await visible(page, 'manualStop'));
  });
});

test('the host banner and the host events', async (t) => {
  await withPage(t, {}, async (page) => {
    await stand.emit(page, 'incoming-connect-auto', { from: 'Office PC' });
    assert.deepEqual(await statusOf(page), { text: 'Incoming: Office PC', state: 'waiting' });
    await stand.emit(page, 'incoming-connect-auto', {});
    assert.equal((await statusOf(page)).text, 'Incoming: a device');
    await stand.emit(page, 'being-controlled', { from: '<b>Laptop</b>' });
    assert.ok(await visible(page, 'controlBanner'));
    assert.equal(await text(page, 'controlBannerText'), 'You are being controlled by “<b>Laptop</b>”', 'a name is text, not markup');
    await h.shot(page, 'being-controlled');
    await stand.emit(page, 'control-ended', { reason: 'viewer-left' });
    assert.ok(!(await visible(page, 'controlBanner')));
    assert.deepEqual(await statusOf(page), { text: 'The viewer left.', state: 'idle' }, 'the incoming text does not stay');
    await stand.emit(page, 'being-controlled', null);
    assert.equal(await text(page, 'controlBannerText'), 'You are being controlled by “another device”');
    await page.click('#kickBtn');
    await settle(page);
    assert.ok(!(await visible(page, 'controlBanner')));
    assert.equal((await stand.calls(page, 'net_stop')).length, 1);
  });
});

test('full screen: the button, the shortcut, Escape, the system\'s own change and a failure', async (t) => {
  await withPage(t, { noPeerConnection: true, answers: { take_frame: [] } }, async (page) => {
    await page.evaluate(() => enterSession(document.getElementById('screen-canvas')));
    assert.ok(await visible(page, 'fsBtn'));
    assert.equal(await page.getAttribute('#fsBtn', 'title'), 'Fullscreen (Ctrl+Shift+F)');
    await page.click('#fsBtn');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true);
    assert.ok(await page.evaluate(() => document.body.classList.contains('fs')));
    assert.ok(await visible(page, 'fsHotzone'));
    await h.shot(page, 'viewer-fullscreen');
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), false);
    await page.keyboard.press('Control+Shift+KeyF');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true);
    // With Control on (the bar is tucked away in full screen), Escape belongs to the remote machine.
    await page.evaluate(() => { const c = document.getElementById('control'); c.checked = true; c.dispatchEvent(new Event('change')); });
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true);
    // The system leaves full screen by itself: the resize tells.
    await stand.set(page, 'fullscreen', false);
    await page.evaluate(() => window.__stand.resize());
    await settle(page);
    assert.equal(await page.evaluate(() => nativeFs), false);
    assert.ok(!(await page.evaluate(() => document.body.classList.contains('fs'))));
    const lines = await h.vlogLines(page);
    assert.ok(lines.includes('fullscreen -> on') && lines.includes('fullscreen -> off'));
    await stand.set(page, 'fullscreenFails', 'no window manager');
    await page.click('#fsBtn');
    await settle(page);
    assert.ok((await h.vlogLines(page)).includes('fullscreen failed: no window manager'));
    assert.equal(await page.evaluate(() => nativeFs), false);
    // Asked, and nothing happened: the page keeps its normal layout.
    await stand.set(page, 'fullscreenFails', null);
    await stand.set(page, 'fullscreenIgnored', true);
    await page.click('#fsBtn');
    await settle(page);
    assert.equal(await page.evaluate(() => nativeFs), false);
    assert.ok(!(await page.evaluate(() => document.body.classList.contains('fs'))));
  });
});

test('full screen on the home screen keeps the normal layout', async (t) => {
  await withPage(t, {}, async (page) => {
    await page.keyboard.press('Control+Shift+KeyF');
    await settle(page);
    assert.equal(await stand.get(page, 'fullscreen'), true);
    assert.ok(!(await page.evaluate(() => document.body.classList.contains('fs'))));
    assert.ok(!(await visible(page, 'fsHotzone')));
  });
});

test('updates: checked 4 s after start, shown with its notes, installed with progress, then relaunched', async (t) => {
  const notes = 'n'.repeat(500);
  await withPage(t, {
    init: () => { window.__standUpdate = true; },
    pauseClock: true,
  }, async (page) => {
    await stand.set(page, 'update', { version: '0.2.18', notes, length: 1000, chunks: [400, 600] });
    await advance(page, 3900);
    assert.equal(await stand.get(page, 'checks'), 0);
    await advance(page, 200);
    assert.equal(await stand.get(page, 'checks'), 1);
    assert.ok(await visible(page, 'update-box'));
    assert.equal(await text(page, 'update-title'), 'Update 0.2.18 available');
    assert.equal(await text(page, 'update-note'), 'n'.repeat(120));
    await h.shot(page, 'update-available');
    await page.click('#update-btn');
    await settle(page);
    const lines = await h.vlogLines(page);
    for (const l of ['update check: 0.2.18 available', 'update: download started (1000 bytes)',
      'update: download finished (1000 bytes), installing', 'update: installed — relaunching'])
      assert.ok(lines.includes(l), l);
    assert.equal(await stand.get(page, 'relaunches'), 1);
  });
  await withPage(t, {}, async (page) => {
    await stand.set(page, 'update', { version: '0.2.18', notes: '', chunks: [] });
    await stand.set(page, 'installFails', 'signature does not verify');
    await advance(page, 4100);
    assert.equal(await text(page, 'update-note'), '');
    await page.click('#update-btn');
    await settle(page);
    assert.equal(await text(page, 'update-note'), 'Update failed: signature does not verify');
    assert.ok((await h.vlogLines(page)).includes('update: download started (? bytes)'));
    assert.equal(await stand.get(page, 'relaunches'), 0);
    // Overlapping triggers run one check: a visibility change during a slow check.
    await page.evaluate(() => { checkForUpdates(); checkForUpdates(); });
    await settle(page);
    assert.equal(await stand.get(page, 'checks'), 2);
  });
  // Paused: the check 4 s after start waits for the clock, not for the set-up below.
  await withPage(t, { pauseClock: true }, async (page) => {
    await stand.set(page, 'updateFails', 'offline');
    await advance(page, 4100);
    assert.ok(!(await visible(page, 'update-box')));
    assert.ok(!(await h.vlogLines(page)).some((l) => l.startsWith('update check')), 'a failed check is silent');
  });
});

test('fmtErr turns only the exact text "cancelled" into "Cancelled."', async (t) => {
  await withPage(t, {}, async (page) => {
    const got = await page.evaluate(() => [fmtErr('cancelled'), fmtErr('Cancelled'), fmtErr(new Error('cancelled')), fmtErr('x cancelled'), fmtErr(42)]);
    assert.deepEqual(got, ['Cancelled.', 'Cancelled', 'Cancelled.', 'x cancelled', '42']);
  });
});

test('the window at its minimum size keeps every control of a session reachable', async (t) => {
  for (const [width, height] of [[640, 480], [980, 680]]) {
    // The clock stands: the statistics keep the text the test gives them.
    await withPage(t, { noPeerConnection: true, viewport: { width, height }, pauseClock: true }, async (page) => {
      await page.evaluate(() => enterSession(document.getElementById('screen-canvas')));
      await settle(page);
      // With the frame statistics shown, as wide as they get.
      await page.click('#elapsed');
      await page.evaluate(() => { document.getElementById('stats').textContent = '60 fps · 17ms · max 1234ms'; });
      await settle(page);
      for (const id of ['stop', 'control', 'res', 'fsBtn', 'elapsed', 'stats', 'statusPill']) {
        const box = await page.locator(`#${id}`).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= width && box.y >= 0, `${id} is on screen at ${width} px`);
      }
      const pill = await page.evaluate(() => { const e = document.getElementById('statusText'); return e.scrollWidth <= e.clientWidth + 1; });
      assert.ok(pill, `the status text is not cut at ${width} px`);
      await h.shot(page, `viewer-${width}x${height}-stats`);
    });
  }
});
