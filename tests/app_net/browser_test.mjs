// Drives headless Chromium against the browser drop server the way a phone
// user would: the upload link, the file chooser, the progress bar, the
// drop link and its "Download" links, and a wrong PIN.
//   node browser_test.mjs BASE_URL TOKEN PIN WORK_DIR
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import assert from 'node:assert/strict';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const [base, token, pin, work] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavri-chromium-'));

function sameBytes(a, b, what) {
  const x = fs.readFileSync(a);
  const y = fs.readFileSync(b);
  assert.ok(x.equals(y), `${what}: ${a} and ${b} differ (${x.length} and ${y.length} bytes)`);
}

async function waitFor(check, what, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.KAVRI_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  acceptDownloads: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
let failed = false;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);

  // The upload link of the receive view.
  const upload = await page.goto(`${base}/?token=${token}`);
  assert.equal(upload.status(), 200);
  assert.equal(await page.title(), 'Photos - Send to Android Phone');
  assert.equal((await page.textContent('#status')).trim(), 'Ready to send');
  assert.equal(await page.isVisible('#track'), false);

  // Record every width the bar shows, to see it move.
  await page.evaluate(() => {
    window.barSeen = [];
    new MutationObserver(() => window.barSeen.push(document.getElementById('fill').textContent))
      .observe(document.getElementById('fill'), { childList: true, characterData: true, subtree: true });
  });
  const chooser = page.waitForEvent('filechooser');
  await page.click('text=Choose Photos & Videos');
  const picked = [path.join(work, 'pick', 'IMG_0001.JPG'), path.join(work, 'pick', 'Holiday Photo (1).png')];
  await (await chooser).setFiles(picked);
  await page.waitForSelector('#track', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('status').textContent ===
      'Transferred 2 photo(s) directly to phone!');
  assert.equal(await page.getAttribute('#status', 'class'), 'ok');
  const seen = await page.evaluate(() => window.barSeen);
  assert.ok(seen.includes('0%') && seen.includes('100%'), `bar showed ${JSON.stringify(seen)}`);
  sameBytes(picked[0], path.join(work, 'inbox', 'IMG_0001.JPG'), 'first upload');
  sameBytes(picked[1], path.join(work, 'inbox', 'Holiday_Photo__1_.png'), 'second upload');
  await waitFor(() => fs.readFileSync(path.join(work, 'host.events'), 'utf8').includes('UPLOAD Holiday_Photo__1_.png'),
                'the app to count the second upload');

  // The user creates a drop: from now on its PIN opens the download page.
  fs.appendFileSync(path.join(work, 'host.in'), `PIN ${pin}\n`);
  const end = Date.now() + 30000;
  while (true) {
    const info = await (await fetch(`${base}/info?token=${token}`)).json();
    if (info.pin === pin) break;
    if (Date.now() > end) throw new Error('the drop was not offered');
    await new Promise((r) => setTimeout(r, 50));
  }

  // The drop link of the send view, and its "Download" links.
  const drop = await page.goto(`${base}/drop?pin=${pin}`);
  assert.equal(drop.status(), 200);
  assert.equal(await page.title(), 'Photos - Direct Download');
  const rows = await page.$$eval('.row .name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['Beach Day.jpg', 'notes "v2".txt']);
  const links = await page.$$('a:text-is("Download")');
  assert.equal(links.length, 2);
  const expected = [['Beach Day.jpg', 'Beach Day.jpg'], ['notes "v2".txt', 'notes _v2_.txt']];
  for (let i = 0; i < links.length; i++) {
    const pending = page.waitForEvent('download');
    await links[i].click();
    const download = await pending;
    // The escaped quote arrives as a quote, which Chromium then replaces
    // by "_" for the disk.
    assert.equal(download.suggestedFilename(), expected[i][1]);
    const saved = path.join(work, `download-${i}`);
    await download.saveAs(saved);
    sameBytes(path.join(work, 'outbox', expected[i][0]), saved, `download ${i}`);
  }

  // A wrong PIN.
  const wrong = await page.goto(`${base}/drop?pin=000000`);
  assert.equal(wrong.status(), 403);
  assert.equal((await page.textContent('h1')).trim(), '403 Forbidden');
  assert.ok((await page.textContent('body')).includes('Please check the PIN on the sender phone.'));
  console.log('browser test: upload, download and wrong PIN as a user sees them');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
