// Drives headless Chromium as the viewer of a host in the test binary.
// stdin: the host's offer, then a line "END". stdout: the answer, "END",
// later one line "RESULT <json>" with what the page saw.
"use strict";
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

const origin = "http://localhost:8123";
process.stdout.on("error", () => {});  // the test may stop reading first
const flags = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection",
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
  "--autoplay-policy=no-user-gesture-required",
];

const rl = readline.createInterface({ input: process.stdin });
const pending = [];
const waiters = [];
rl.on("line", (l) => (waiters.length ? waiters.shift()(l) : pending.push(l)));
function nextLine() {
  return new Promise((resolve) => (pending.length ? resolve(pending.shift()) : waiters.push(resolve)));
}
async function readOffer() {
  const lines = [];
  for (let l = await nextLine(); l !== "END"; l = await nextLine()) lines.push(l);
  return lines.join("\r\n") + "\r\n";
}

(async () => {
  const offer = await readOffer();
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: flags });
  try {
    const context = await browser.newContext();
    try {
      await context.grantPermissions(["camera", "local-network-access"], { origin });
    } catch (e) {
      await context.grantPermissions(["camera"], { origin });
    }
    const page_html = fs.readFileSync(path.join(__dirname, "interop_page.html"), "utf8");
    await context.route(origin + "/**", (r) => r.fulfill({ contentType: "text/html", body: page_html }));
    const page = await context.newPage();
    page.on("console", (m) => process.stderr.write(`[page] ${m.text()}\n`));
    await page.goto(origin + "/");
    const answer = await page.evaluate((o) => window.rcAnswer(o), offer);
    process.stdout.write(answer.replace(/\r\n/g, "\n") + (answer.endsWith("\n") ? "" : "\n") + "END\n");
    const deadline = Date.now() + 20000;
    let stats;
    for (;;) {
      stats = await page.evaluate(() => window.stats);
      if ((stats.frames >= 60 && stats.msgs.length >= 1) || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    process.stdout.write("RESULT " + JSON.stringify(stats) + "\n");
    // The host then asks the page to hang up on purpose.
    if ((await nextLine()) === "CLOSE") {
      await page.evaluate(() => window.pc.close());
      process.stdout.write("CLOSED\n");
      await nextLine();
    }
  } finally {
    rl.close();
    await browser.close();
  }
})().catch((e) => {
  process.stderr.write(`interop: ${e && e.stack ? e.stack : e}\n`);
  process.stdout.write("RESULT {\"error\":true}\n");
  process.exit(1);
});
