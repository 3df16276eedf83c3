// The page's account pane against the stand-in shell: the sign-in states and
// their rows, sign-in, 2FA enrolment with its QR code, the code check and the
// error wording, the device list and the own-device connect (page viewer,
// core viewer, the 2FA fallback), the switches and the name, the start-up
// polling and sign-out. Updates are covered by screens.test.js.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { stand, text, visible, statusOf, settle, advance } = h;

after(h.closeBrowser);

// Time moves only when a test moves it: the boot polls (which render a
// signed-in status, hiding the error line) come at fixed points.
const withPage = (t, opts, body) => h.withPage(t, { ...opts, pauseClock: true }, body);

const OUT = { signed_in: false, email: '', enrolled: false, has_session: false, advertising: false };
const ENROLL = { signed_in: true, email: 'ana@example.com', enrolled: false, has_session: false, advertising: false };
const VERIFY = { ...ENROLL, enrolled: true };
const READY = { ...ENROLL, enrolled: true, has_session: true };
const DEVICES = [
  { device_id: 'dev-office', name: 'Office PC', paired: true },
  { device_id: 'dev-laptop', name: 'Laptop', paired: false },
  { device_id: 'dev-blank', name: '', paired: false },
];
const ENROLL_RESP = {
  otpauth_url: 'otpauth://totp/Quorlink:ana%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Quorlink',
  secret_base32: 'JBSWY3DPEHPK3PXP',
};
const CANT_REACH = "Can't reach the sign-in server — check your connection.";
const NOT_YET = "Sign-in isn't available on this server yet.";
const ROWS = ['rowSignIn', 'rowEnroll', 'rowVerify', 'rowReady', 'rowSignOut', 'authWho', 'enrollScan'];

// Past the first boot poll (0.8 s), which renders a signed-in status once
// more and so would hide an error line shown after it.
async function openAuth(page) {
  await advance(page, 900);
  await page.click('#segDevices');
  await settle(page);
}

const shown = (page) => page.evaluate((ids) => Object.fromEntries(ids.map((i) => [i, !document.getElementById(i).hidden])), ROWS);
const errLine = (page) => page.evaluate(() => { const e = document.getElementById('authErr'); return e.hidden ? null : e.textContent; });
const devRows = (page) => page.evaluate(() => [...document.querySelectorAll('#devList > *')].map((r) => ({
  text: r.textContent,
  buttons: [...r.querySelectorAll('button')].map((b) => [b.textContent, b.title, b.disabled]),
  input: r.querySelector('input') ? r.querySelector('input').placeholder : null,
})));
const devButton = (page, i) => page.locator('#devList > *').nth(i).locator('button');
const checked = (page, id) => page.evaluate((i) => document.getElementById(i).checked, id);

test('renderAuth: each sign-in state shows its rows, lead and intro strip', async (t) => {
  const none = { rowSignIn: false, rowEnroll: false, rowVerify: false, rowReady: false, rowSignOut: true, authWho: true, enrollScan: false };
  const cases = [
    { name: 'signed out', s: OUT, rows: { ...none, rowSignIn: true, rowSignOut: false, authWho: false }, ready: false },
    { name: 'needs enrolment', s: ENROLL, rows: { ...none, rowEnroll: true }, who: 'Signed in as ana@example.com', ready: false },
    { name: 'needs verification', s: VERIFY, rows: { ...none, rowVerify: true }, who: 'Signed in as ana@example.com', ready: false },
    { name: 'ready', s: READY, rows: { ...none, rowReady: true }, who: 'Signed in as ana@example.com', ready: true },
    // A restored device session that was never enrolled on this machine, without an e-mail.
    { name: 'restored session', s: { ...ENROLL, email: '', has_session: true }, rows: { ...none, rowReady: true }, who: 'Signed in as your account', ready: true },
  ];
  for (const c of cases) {
    await withPage(t, { answers: { auth_status: c.s, list_my_devices: DEVICES } }, async (page) => {
      // The intro strip, rendered by bootAuth.
      assert.deepEqual(await page.evaluate(() => [!introSignedRow.hidden, !introSignedOutRow.hidden]), [c.ready, !c.ready], c.name);
      if (c.ready) assert.equal(await text(page, 'introSignedAs'), c.who, c.name);
      await openAuth(page);
      assert.deepEqual(await shown(page), c.rows, c.name);
      // Signed in, 2FA not done: the heading asks for what is missing.
      const lead = c.ready ? 'Your account'
        : c.s.signed_in ? 'Finish setting up 2FA to connect your own devices' : 'Sign in to connect your own devices';
      assert.equal(await text(page, 'authLead'), lead, c.name);
      if (c.who) assert.equal(await text(page, 'authWho'), c.who, c.name);
      assert.equal((await stand.calls(page, 'list_my_devices')).length > 0, c.ready, `${c.name}: device list fetched only when ready`);
      assert.equal((await stand.calls(page, 'prefs_get')).length > 0, c.ready, `${c.name}: preferences fetched only when ready`);
      if (c.name === 'signed out') await h.shot(page, 'account-signed-out');
      if (c.name === 'needs verification') await h.shot(page, 'account-verify');
      if (c.name === 'ready') {
        assert.deepEqual(await devRows(page), [
          { text: 'Office PCConnect', buttons: [['Connect', 'Already linked — no code needed', false]], input: null },
          { text: 'LaptopConnect…', buttons: [['Connect…', 'First link needs a 2FA code', false]], input: null },
          { text: 'DeviceConnect…', buttons: [['Connect…', 'First link needs a 2FA code', false]], input: null },
        ]);
        await h.shot(page, 'account-ready');
      }
    });
  }
});

test('"advertising" in the status sets the availability switch; a status without it leaves the switch', async (t) => {
  await withPage(t, { answers: { auth_status: { ...READY, advertising: true } } }, async (page) => {
    assert.equal(await checked(page, 'availToggle'), true);
    const { advertising, ...without } = READY;
    assert.equal(advertising, false);
    await stand.emit(page, 'auth-restored', without);
    assert.equal(await checked(page, 'availToggle'), true);
    await stand.emit(page, 'auth-restored', { ...READY, advertising: false });
    assert.equal(await checked(page, 'availToggle'), false);
  });
});

test('sign-in: the button waits for Google, renders the answer, or shows the worded failure', async (t) => {
  await withPage(t, { holds: ['auth_sign_in'] }, async (page) => {
    await openAuth(page);
    await page.click('#signInBtn');
    await settle(page);
    assert.equal(await text(page, 'signInLabel'), 'Waiting for Google…');
    assert.ok(await page.isDisabled('#signInBtn'));
    await page.click('#signInBtn', { force: true });
    assert.equal(await stand.heldCount(page, 'auth_sign_in'), 1, 'never sent twice at once');
    await stand.release(page, 'auth_sign_in', ENROLL);
    await settle(page);
    assert.equal(await text(page, 'signInLabel'), 'Sign in with Google');
    assert.ok(!(await page.isDisabled('#signInBtn')));
    assert.ok(await visible(page, 'rowEnroll'));

    await stand.fail(page, 'auth_sign_in', 'HTTP status server error (503 Service Unavailable) for url (https://acct/start)');
    await page.evaluate(() => signIn());
    await settle(page);
    assert.equal(await errLine(page), NOT_YET);
    assert.equal(await text(page, 'signInLabel'), 'Sign in with Google');
  });
});

test('enrolment: the key as text and the QR code drawn by qrcode.js; without a generator or URL only the key', async (t) => {
  if (!h.requirePrerequisites(t)) return;
  const qrcode = require('qrcode-generator');
  const want = qrcode(0, 'M');
  want.addData(ENROLL_RESP.otpauth_url);
  want.make();
  const svg = want.createSvgTag({ cellSize: 4, margin: 1, scalable: true });
  const wantPath = /<path d="([^"]+)"/.exec(svg)[1];
  const side = want.getModuleCount() * 4 + 2;

  await withPage(t, { answers: { auth_status: ENROLL, auth_begin_enroll: ENROLL_RESP } }, async (page) => {
    await openAuth(page);
    assert.ok(!(await visible(page, 'enrollScan')));
    await page.click('#enrollBtn');
    await settle(page);
    assert.ok(await visible(page, 'enrollScan'));
    assert.ok(await visible(page, 'rowVerify'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'totpCode');
    // The start-up polls render the same status again: the code entry stays under the QR code.
    await h.advance(page, 16000);
    assert.ok(await visible(page, 'enrollScan'));
    assert.ok(await visible(page, 'rowVerify'), 'a status poll during enrolment keeps the code entry');
    assert.equal(await text(page, 'totpSecret'), ENROLL_RESP.secret_base32);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('otpauth://'), 'the URI travels only in the QR code');
    const qr = await page.evaluate(() => {
      const box = document.getElementById('totpQr');
      const svg = box.querySelector('svg');
      const r = svg.getBoundingClientRect(), b = box.getBoundingClientRect();
      return { n: box.children.length, viewBox: svg.getAttribute('viewBox'), d: svg.querySelector('path').getAttribute('d'),
        box: [b.width, b.height, getComputedStyle(box).backgroundColor], svg: [r.width, r.height] };
    });
    assert.equal(qr.n, 1);
    assert.equal(qr.viewBox, `0 0 ${side} ${side}`);
    assert.equal(qr.d, wantPath, 'the modules of the provisioning URI');
    assert.deepEqual(qr.box, [132, 132, 'rgb(255, 255, 255)'], 'a white box of 132 x 132');
    assert.deepEqual(qr.svg, [112, 112], 'inside a white quiet zone of 10 px (over 3 modules)');
    assert.ok(!(await page.isDisabled('#enrollBtn')));
    await h.shot(page, 'account-enroll');

    // Again without the generator, then with an empty URL: the box is emptied, the key stays.
    for (const [how, resp] of [['no generator', ENROLL_RESP], ['empty URL', { ...ENROLL_RESP, otpauth_url: '' }]]) {
      if (how === 'no generator') await page.evaluate(() => { window.__qr = window.qrcode; window.qrcode = undefined; });
      else await page.evaluate(() => { window.qrcode = window.__qr; });
      await stand.answer(page, 'auth_begin_enroll', resp);
      await page.click('#enrollBtn');
      await settle(page);
      assert.equal(await page.evaluate(() => document.getElementById('totpQr').innerHTML), '', how);
      assert.equal(await text(page, 'totpSecret'), ENROLL_RESP.secret_base32, how);
    }

    await stand.fail(page, 'auth_begin_enroll', 'not signed in');
    await page.click('#enrollBtn');
    await settle(page);
    assert.equal(await errLine(page), 'not signed in');
    assert.ok(!(await page.isDisabled('#enrollBtn')));
  });
});

test('the 6-digit code: too short calls nothing, a right code is submitted, failures are worded', async (t) => {
  await withPage(t, { answers: { auth_status: VERIFY, auth_submit_totp: READY } }, async (page) => {
    await openAuth(page);
    for (const short of ['', '12345', '  1234  ']) {
      await page.fill('#totpCode', short);
      await page.click('#verifyBtn');
      await settle(page);
      assert.equal(await errLine(page), 'Enter the 6-digit code.', JSON.stringify(short));
    }
    assert.equal((await stand.calls(page, 'auth_submit_totp')).length, 0);

    const failures = [
      ['invalid code', 'invalid code'],
      ['cancelled', 'cancelled'],   // not fmtErr's "Cancelled.": the pane shows it unchanged
      ['HTTP 503', NOT_YET],
      ['service unavailable', NOT_YET],
      ['error sending request for url (https://acct.example/totp)', CANT_REACH],
      ['Cannot reach the account server', CANT_REACH],
      ['tcp connect error: Connection refused (os error 111)', CANT_REACH],
      ['DNS error: failed to lookup address', CANT_REACH],
      ['operation timed out', CANT_REACH],
      ['503 after the request Timed Out', NOT_YET],   // the first rule wins
      ['<b>bold</b> & <img src=x onerror="window.__pwned=1">', '<b>bold</b> & <img src=x onerror="window.__pwned=1">'],
    ];
    for (const [error, want] of failures) {
      await stand.fail(page, 'auth_submit_totp', error);
      await page.fill('#totpCode', '123456');
      await page.click('#verifyBtn');
      await settle(page);
      assert.equal(await errLine(page), want, error);
      assert.ok(!(await page.isDisabled('#verifyBtn')), error);
      assert.equal(await page.inputValue('#totpCode'), '123456', `${error}: the code stays for another try`);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#authErr *').length), 0, 'an error is text, not markup');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await stand.hold(page, 'auth_submit_totp');
    // The input holds at most 6 characters when typed; a longer value set from outside is trimmed.
    await page.evaluate(() => { document.getElementById('totpCode').value = ' 654321 '; });
    await page.press('#totpCode', 'Enter');
    await settle(page);
    assert.ok(await page.isDisabled('#verifyBtn'));
    // Enter again while the code is on its way: nothing more is submitted.
    const submitted = (await stand.calls(page, 'auth_submit_totp')).length;
    await page.press('#totpCode', 'Enter');
    await settle(page);
    assert.equal((await stand.calls(page, 'auth_submit_totp')).length, submitted);
    await stand.release(page, 'auth_submit_totp', READY);
    await settle(page);
    const sent = await stand.calls(page, 'auth_submit_totp');
    assert.deepEqual(sent[sent.length - 1], { code: '654321' }, 'trimmed, under the key "code"');
    assert.equal(await page.inputValue('#totpCode'), '');
    assert.equal(await errLine(page), null);
    assert.ok(await visible(page, 'rowReady'));
    assert.ok(!(await page.isDisabled('#verifyBtn')));
  });
});

test('device names and the signed-in e-mail are inserted as text, never markup', async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await withPage(t, {
    noPeerConnection: true,
    answers: { auth_status: { ...READY, email: '<i>ana</i>@example.com' }, list_my_devices: [
      { device_id: 'a', name: evil, paired: true }, { device_id: 'b', name: `<b>${evil}</b>`, paired: false }] },
    holds: ['connect_my_device'],
  }, async (page) => {
    await openAuth(page);
    const rows = await devRows(page);
    assert.deepEqual(rows.map((r) => r.text), [`${evil}Connect`, `<b>${evil}</b>Connect…`]);
    assert.equal(await text(page, 'authWho'), 'Signed in as <i>ana</i>@example.com');
    assert.equal(await text(page, 'introSignedAs'), 'Signed in as <i>ana</i>@example.com');
    // Both connect forms keep the name as text.
    await devButton(page, 1).click();
    await devButton(page, 0).click();
    await settle(page);
    assert.deepEqual((await devRows(page)).map((r) => r.text), [`${evil}Waiting for the host…`, `<b>${evil}</b>Go`]);
    const counts = await page.evaluate(() => [
      document.querySelectorAll('#devList img, #devList b, #authWho i, #introSignedAs i').length,
      document.querySelectorAll('img').length,
    ]);
    assert.deepEqual(counts, [0, 1], 'only the brand icon is an image');
    await advance(page, 100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('the device list: empty, refreshed, and kept when it cannot be fetched', async (t) => {
  await withPage(t, { answers: { auth_status: READY, list_my_devices: [] } }, async (page) => {
    await openAuth(page);
    assert.deepEqual((await devRows(page)).map((r) => r.text), ['No other devices online.']);
    await stand.answer(page, 'list_my_devices', DEVICES.slice(0, 1));
    await page.click('#refreshDevices');
    await settle(page);
    assert.deepEqual((await devRows(page)).map((r) => r.text), ['Office PCConnect']);
    await stand.fail(page, 'list_my_devices', 'sign in and complete 2FA first');
    await page.click('#refreshDevices');
    await settle(page);
    assert.deepEqual((await devRows(page)).map((r) => r.text), ['Office PCConnect']);
    assert.equal(await errLine(page), null, 'a failed list is silent');
  });
});

// Connects to "Laptop" (unpaired) with a code, through each of the three paths.
test('own-device connect with a code: the form, the short code, and each viewer path into a session', async (t) => {
  const cases = [
    { name: 'core viewer (no peer connection)', noPc: true, lowLat: false, log: 'path = canvas fallback (device flow, no RTCPeerConnection)', cmd: 'connect_my_device', surface: 'screen-canvas' },
    { name: 'core viewer (low-latency mode)', noPc: false, lowLat: true, log: 'path = canvas LOW-LATENCY (device flow, render-on-arrival)', cmd: 'connect_my_device', surface: 'screen-canvas' },
    { name: 'page viewer', noPc: false, lowLat: false, log: 'path = native <video> (device flow)', cmd: 'connect_my_device_begin', surface: 'screen-video' },
  ];
  for (const c of cases) {
    await withPage(t, { noPeerConnection: c.noPc, answers: { auth_status: READY, list_my_devices: DEVICES }, holds: [c.cmd] }, async (page) => {
      await openAuth(page);
      if (c.lowLat) await page.click('#lowLatToggle');
      await devButton(page, 1).click();
      const form = await page.evaluate(() => {
        const i = document.querySelectorAll('#devList > *')[1].querySelector('input');
        return [i.placeholder, i.maxLength, i.inputMode, document.activeElement === i];
      });
      assert.deepEqual(form, ['2FA code', 6, 'numeric', true], c.name);
      assert.deepEqual((await devRows(page))[1].buttons, [['Go', '', false]], c.name);
      await page.keyboard.type('12345');
      await devButton(page, 1).click();
      await settle(page);
      assert.equal((await stand.calls(page, c.cmd)).length, 0, `${c.name}: a short code sends nothing`);
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'INPUT', `${c.name}: the input is focused again`);
      await page.keyboard.type('6');
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual((await devRows(page))[1].buttons, [['Waiting for the host…', '', true]], c.name);
      assert.ok((await h.vlogLines(page)).includes(c.log), c.name);
      const args = await stand.calls(page, c.cmd);
      assert.equal(args.length, 1, c.name);
      if (c.cmd === 'connect_my_device') {
        assert.deepEqual(Object.keys(args[0]), ['target', 'totp', 'frames'], c.name);
        assert.deepEqual([args[0].target, args[0].totp], ['dev-laptop', '123456'], c.name);
        assert.match(args[0].frames, /^__CHANNEL__:\d+$/, c.name);
        await stand.release(page, c.cmd, null);
        await settle(page);
        assert.equal(await page.evaluate(() => canvasPull), true, c.name);
      } else {
        assert.deepEqual(args[0], { target: 'dev-laptop', totp: '123456' }, c.name);
        const offer = await page.evaluate(async () => {
          const pc = new RTCPeerConnection();
          pc.addTransceiver('video', { direction: 'sendonly' });
          pc.createDataChannel('rc');
          await pc.setLocalDescription(await pc.createOffer());
          window.__hostPc = pc;
          return pc.localDescription.sdp;
        });
        await stand.release(page, c.cmd, { ice_servers: [], offer });
        for (let i = 0; i < 60 && !(await page.evaluate(() => inSession)); i++) await settle(page, 100);
        const answer = await stand.calls(page, 'connect_my_device_answer');
        assert.equal(answer.length, 1, c.name);
        assert.deepEqual(Object.keys(answer[0]), ['sdp']);
        assert.match(answer[0].sdp, /^v=0\r\n/);
        assert.equal(await page.evaluate(() => nativeSupTimer !== null && jsPC !== null), true, `${c.name}: supervisor on`);
        await page.evaluate(() => window.__hostPc.close());
      }
      assert.ok(await visible(page, 'stage'), c.name);
      assert.deepEqual(await page.evaluate(() => [surface.id, role]), [c.surface, 'viewer'], c.name);
      assert.deepEqual(await statusOf(page), { text: 'Live · viewing', state: 'live' }, c.name);
      assert.equal(await errLine(page), null, c.name);
      await page.click('#stop');
      await settle(page);
      assert.ok(await visible(page, 'paneIntro'), c.name);
    });
  }
});

test('a refresh of the device list keeps the row the user is connecting from', async (t) => {
  await withPage(t, { noPeerConnection: true, answers: { auth_status: READY, list_my_devices: DEVICES }, holds: ['connect_my_device'] }, async (page) => {
    await openAuth(page);
    await devButton(page, 1).click();
    await page.keyboard.type('123');
    const lists = (await stand.calls(page, 'list_my_devices')).length;
    // A session restored meanwhile draws the list anew.
    await stand.emit(page, 'auth-restored', READY);
    await settle(page);
    assert.equal((await stand.calls(page, 'list_my_devices')).length, lists + 1, 'the list was refreshed');
    const rows = await devRows(page);
    assert.deepEqual(rows.map((r) => r.text), ['Office PCConnect', 'LaptopGo', 'DeviceConnect…']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#devList > *')[1].querySelector('input').value), '123',
      'the half-typed code is still there');
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), '2FA code', 'and typing goes on there');
    await page.keyboard.type('456');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual((await stand.calls(page, 'connect_my_device')).map((a) => a.totp), ['123456']);
    // Waiting for the host survives a refresh too; a failure gives the row back to the list.
    await stand.emit(page, 'auth-restored', READY);
    await settle(page);
    assert.equal((await devRows(page))[1].text, 'LaptopWaiting for the host…');
    await stand.release(page, 'connect_my_device', null, 'host offline');
    await settle(page);
    assert.equal((await devRows(page))[1].text, 'LaptopConnect…');
    await stand.emit(page, 'auth-restored', READY);
    await settle(page);
    assert.equal((await devRows(page))[1].text, 'LaptopConnect…');
  });
});

test('a paired device connects with an empty code; a 2FA refusal falls back to the code entry', async (t) => {
  const cases = [
    { error: 'this pairing needs a fresh 2FA code', fallback: true },
    { error: 'invalid 2fa code', fallback: true },
    { error: 'host offline', fallback: false, shown: 'host offline' },
    { error: 'timed out waiting for the host', fallback: false, shown: CANT_REACH },
  ];
  for (const c of cases) {
    await withPage(t, { noPeerConnection: true, answers: { auth_status: READY, list_my_devices: DEVICES }, holds: ['connect_my_device'] }, async (page) => {
      await openAuth(page);
      await devButton(page, 0).click();
      await settle(page);
      assert.deepEqual(await devRows(page).then((r) => r[0]), { text: 'Office PCWaiting for the host…', buttons: [['Waiting for the host…', '', true]], input: null });
      const args = await stand.calls(page, 'connect_my_device');
      assert.deepEqual([args.length, args[0].target, args[0].totp], [1, 'dev-office', ''], c.error);
      const lists = (await stand.calls(page, 'list_my_devices')).length;
      await stand.release(page, 'connect_my_device', null, c.error);
      await settle(page);
      if (!c.fallback) {
        assert.equal(await errLine(page), c.shown, c.error);
        assert.deepEqual(await statusOf(page), { text: 'Ready', state: 'idle' }, `${c.error}: the pill stays`);
        assert.equal((await stand.calls(page, 'list_my_devices')).length, lists + 1, `${c.error}: the list is refreshed`);
        assert.equal((await devRows(page))[0].text, 'Office PCConnect', c.error);
        return;
      }
      const st = await statusOf(page);
      assert.equal(st.text, 'This pairing needs a fresh 2FA code once more', c.error);
      assert.ok(!['waiting', 'live', 'error'].includes(st.state), `${c.error}: the pill has no state (${st.state})`);
      assert.equal(await errLine(page), null, c.error);
      assert.deepEqual((await devRows(page))[0], { text: 'Office PCGo', buttons: [['Go', '', false]], input: '2FA code' }, c.error);
      assert.equal(await page.evaluate(() => document.activeElement.placeholder), '2FA code');
      await h.shot(page, 'account-fresh-2fa');
      await page.keyboard.type('246810');
      await page.keyboard.press('Enter');
      await settle(page);
      const again = await stand.calls(page, 'connect_my_device');
      assert.deepEqual([again.length, again[1].target, again[1].totp], [2, 'dev-office', '246810'], c.error);
      await stand.release(page, 'connect_my_device', null);
      await settle(page);
      assert.deepEqual(await statusOf(page), { text: 'Live · viewing', state: 'live' }, c.error);
      await page.click('#stop');
      await settle(page);
    });
  }
});

test('a failed device connect whose list refresh fails too leaves a usable row; Enter twice connects once', async (t) => {
  await withPage(t, { noPeerConnection: true, answers: { auth_status: READY, list_my_devices: DEVICES }, holds: ['connect_my_device'] }, async (page) => {
    await openAuth(page);
    await devButton(page, 0).click();
    await settle(page);
    await stand.fail(page, 'list_my_devices', 'cannot reach the account server');
    await stand.release(page, 'connect_my_device', null, 'host offline');
    await settle(page);
    assert.deepEqual((await devRows(page))[0], { text: 'Office PCConnect', buttons: [['Connect', 'Already linked — no code needed', false]], input: null });
    // The code form: Enter and Go while the first connect runs start nothing more.
    await page.evaluate(() => startConnect(document.querySelector('#devList .dev'), { device_id: 'dev-office', name: 'Office PC' }));
    await page.keyboard.type('246810');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await stand.calls(page, 'connect_my_device')).length, 2);
  });
});

test('a page-viewer connect whose answer fails aborts the core\'s connect and tears the page viewer down', async (t) => {
  await withPage(t, {
    answers: { auth_status: READY, list_my_devices: DEVICES, connect_my_device_begin: { ice_servers: [], offer: 'v=0 not an offer' } },
    fails: { connect_my_device_abort: 'ignored' },
  }, async (page) => {
    await openAuth(page);
    await devButton(page, 1).click();
    await page.keyboard.type('123456');
    await page.keyboard.press('Enter');
    await settle(page, 200);
    assert.equal((await stand.calls(page, 'connect_my_device_abort')).length, 1);
    assert.equal(await page.evaluate(() => [jsPC, inSession].join()), ',false');
    assert.ok((await errLine(page)).length > 0);
    assert.ok(!(await visible(page, 'stage')));
    assert.equal((await devRows(page))[1].text, 'LaptopConnect…', 'the list is rendered again');
  });
});

test('the switches call their commands, and a refused change puts the switch back', async (t) => {
  const prefs = { autostart: true, auto_available: false, device_nickname: 'Den' };
  const cases = [
    { sw: 'availToggle', adv: false, cmd: 'presence_start', args: {}, error: 'Screen Recording permission not granted. Enable it for this app in System Settings ▸ Privacy & Security ▸ Screen Recording, then retry.' },
    { sw: 'availToggle', adv: true, cmd: 'presence_stop', args: {}, error: 'presence stopped badly' },
    { sw: 'autostartToggle', adv: false, cmd: 'prefs_set', args: { autostart: false, autoAvailable: false }, error: 'could not change launch-at-login: refused' },
    { sw: 'autoAvailToggle', adv: false, cmd: 'prefs_set', args: { autostart: true, autoAvailable: true }, error: 'could not save preferences: disk full' },
  ];
  for (const c of cases) {
    await withPage(t, { answers: { auth_status: { ...READY, advertising: c.adv }, prefs_get: prefs, list_my_devices: DEVICES } }, async (page) => {
      await openAuth(page);
      const before = { availToggle: c.adv, autostartToggle: true, autoAvailToggle: false };
      for (const [id, v] of Object.entries(before)) assert.equal(await checked(page, id), v, `${c.cmd}: ${id} from the status and prefs_get`);
      assert.equal(await page.inputValue('#nickInput'), 'Den');
      // Accepted: the switch stays changed.
      const lists = (await stand.calls(page, 'list_my_devices')).length;
      await page.click(`#${c.sw}`);
      await settle(page);
      assert.deepEqual(await stand.calls(page, c.cmd), [c.args], c.cmd);
      assert.equal(await checked(page, c.sw), !before[c.sw], c.cmd);
      if (c.cmd === 'presence_start') assert.equal((await stand.calls(page, 'list_my_devices')).length, lists + 1, 'the list is refreshed');
      // Refused: back to how it stood, the others untouched.
      await page.click(`#${c.sw}`);
      await settle(page);
      await stand.fail(page, c.cmd, c.error);
      await page.evaluate(() => { document.getElementById('authErr').hidden = true; });
      await page.click(`#${c.sw}`);
      await settle(page);
      assert.equal(await errLine(page), c.error, c.cmd);
      for (const [id, v] of Object.entries(before)) assert.equal(await checked(page, id), v, `${c.cmd}: ${id} after the refusal`);
    });
  }
});

test('saving the name: as typed, presence restarted only when available, the button\'s texts', async (t) => {
  const cases = [
    { name: 'available', adv: true, presence: ['presence_stop', 'presence_start'], button: 'Saved ✓' },
    { name: 'not available', adv: false, presence: [], button: 'Saved ✓' },
    { name: 'stop fails', adv: true, fails: { presence_stop: 'ignored' }, presence: ['presence_stop', 'presence_start'], button: 'Saved ✓' },
    { name: 'save fails', adv: true, fails: { set_device_nickname: 'could not save preferences: disk full' }, presence: [], button: 'Save', error: 'could not save preferences: disk full' },
  ];
  for (const c of cases) {
    await withPage(t, { answers: { auth_status: { ...READY, advertising: c.adv }, prefs_get: { autostart: false, auto_available: false, device_nickname: 'Old' } } }, async (page) => {
      await openAuth(page);
      assert.equal(await page.inputValue('#nickInput'), 'Old');
      await page.fill('#nickInput', ' Office PC / กล่องบ้าน ');
      // A refresh of the preferences while the input has the focus keeps what is typed.
      await page.focus('#nickInput');
      await page.evaluate(() => refreshPrefs());
      await settle(page);
      assert.equal(await page.inputValue('#nickInput'), ' Office PC / กล่องบ้าน ', c.name);
      await stand.hold(page, 'set_device_nickname');
      await page.press('#nickInput', 'Enter');
      await settle(page);
      assert.ok(await page.isDisabled('#nickSave'), c.name);
      const mark = (await stand.allCalls(page)).length;
      for (const [cmd, e] of Object.entries(c.fails || {})) await stand.fail(page, cmd, e);
      if (c.fails && c.fails.set_device_nickname) await stand.release(page, 'set_device_nickname', null, c.fails.set_device_nickname);
      else await stand.release(page, 'set_device_nickname', 'Office PC / กล่องบ้าน');
      await settle(page);
      assert.deepEqual(await stand.calls(page, 'set_device_nickname'), [{ name: ' Office PC / กล่องบ้าน ' }], c.name);
      const later = (await stand.allCalls(page)).slice(mark).filter((x) => x.startsWith('presence_'));
      assert.deepEqual(later, c.presence, c.name);
      assert.equal(await text(page, 'nickSave'), c.button, c.name);
      assert.ok(!(await page.isDisabled('#nickSave')), c.name);
      assert.equal(await errLine(page), c.error || null, c.name);
      await advance(page, 1400);
      assert.equal(await text(page, 'nickSave'), c.button, c.name);
      await advance(page, 150);
      assert.equal(await text(page, 'nickSave'), 'Save', c.name);
    });
  }
});

// The poll times as the page's own (fake) clock reads them.
const timeAuthPolls = () => {
  const q = window.__QUORLINK__;
  const inner = q.invoke;
  window.__polls = [];
  q.invoke = (cmd, args) => {
    if (cmd === 'auth_status') window.__polls.push(performance.now());
    return inner(cmd, args);
  };
};
const pollGaps = (page) => page.evaluate(() => window.__polls.slice(1).map((t, i) => Math.round(t - window.__polls[i])));

test('start-up: auth_status at once, then 0.8, 2.8, 6.8 and 14.8 s, stopping at a sign-in; "auth-restored" renders', async (t) => {
  await withPage(t, { init: timeAuthPolls }, async (page) => {
    await advance(page, 15000);
    assert.deepEqual(await pollGaps(page), [800, 2000, 4000, 8000]);
    await advance(page, 20000);
    assert.equal((await stand.calls(page, 'auth_status')).length, 5, 'no poll after the fourth');
    assert.ok(await visible(page, 'introSignedOutRow'));
    await stand.emit(page, 'auth-restored', READY);
    assert.ok(await visible(page, 'introSignedRow'));
    assert.equal(await text(page, 'introSignedAs'), 'Signed in as ana@example.com');
  });
  // Signed in at the second poll (2.8 s): rendered, and the polling ends.
  await withPage(t, { init: timeAuthPolls }, async (page) => {
    await advance(page, 900);
    assert.equal((await stand.calls(page, 'auth_status')).length, 2);
    await stand.answer(page, 'auth_status', READY);
    await stand.answer(page, 'list_my_devices', DEVICES);
    await advance(page, 2000);
    assert.deepEqual(await pollGaps(page), [800, 2000]);
    assert.ok(await visible(page, 'introSignedRow'));
    assert.ok((await stand.calls(page, 'list_my_devices')).length >= 1);
    await advance(page, 15000);
    assert.equal((await stand.calls(page, 'auth_status')).length, 3);
    // "Your devices →" opens the account pane and refreshes it.
    await page.click('#goDevices');
    await settle(page);
    assert.ok(await visible(page, 'rowReady'));
    assert.equal((await stand.calls(page, 'auth_status')).length, 4);
  });
});

test('sign-out calls auth_sign_out, ignores its failure, and shows the signed-out pane', async (t) => {
  for (const fails of [{}, { auth_sign_out: 'ignored' }]) {
    await withPage(t, { answers: { auth_status: READY }, fails }, async (page) => {
      await openAuth(page);
      assert.ok(await visible(page, 'rowSignOut'));
      await stand.answer(page, 'auth_status', OUT);
      await page.click('#signOutBtn');
      await settle(page);
      assert.equal((await stand.calls(page, 'auth_sign_out')).length, 1);
      assert.deepEqual(await shown(page), { rowSignIn: true, rowEnroll: false, rowVerify: false, rowReady: false, rowSignOut: false, authWho: false, enrollScan: false });
      assert.equal(await errLine(page), null);
      assert.ok(!(await page.evaluate(() => introSignedOutRow.hidden)));
      await page.click('#authBack');
      assert.ok(await visible(page, 'paneIntro'));
    });
  }
});
