// Drives headless Chromium against the browser drop server the way a phone
// user would: the upload link, the file chooser, the progress bar, the
// drop link and its "Download" links, and a wrong PIN.
//   node browser_test.mjs BASE_URL TOKEN PIN WORK_DIR
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Browser } from './cdp.mjs';

const [base, token, pin, work] = process.argv.slice(2);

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

// Run in the page.
const text = (selector) => document.querySelector(selector).textContent;
const visible = (selector) => {
  const el = document.querySelector(selector);
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
};
const downloadLinks = () => [...document.querySelectorAll('a')].filter((a) => a.textContent.trim() === 'Download');

let browser;
let failed = false;
try {
  browser = await Browser.launch(process.env.KAVRI_CHROMIUM || '/usr/bin/chromium');
  const downloads = path.join(work, 'downloads');
  fs.mkdirSync(downloads, { recursive: true });
  await browser.saveDownloadsTo(downloads);
  const page = await browser.newPage();
  // The file chooser is reported to us instead of being shown.
  await page.send('Page.setInterceptFileChooserDialog', { enabled: true });

  // The upload link of the receive view.
  const upload = await page.goto(`${base}/?token=${token}`);
  assert.equal(upload.status, 200);
  assert.equal(await page.evaluate('document.title'), 'Photos - Send to Android Phone');
  assert.equal((await page.evaluate(text, '#status')).trim(), 'Ready to send');
  assert.equal(await page.evaluate(visible, '#track'), false);

  // Record every width the bar shows, to see it move.
  await page.evaluate(() => {
    window.barSeen = [];
    new MutationObserver(() => window.barSeen.push(document.getElementById('fill').textContent))
      .observe(document.getElementById('fill'), { childList: true, characterData: true, subtree: true });
  });
  // A real click: Chromium opens a chooser only on a user gesture.
  const chooser = page.waitForEvent('Page.fileChooserOpened', () => true, 'the file chooser');
  await page.click('"Choose Photos & Videos"', () =>
    [...document.querySelectorAll('label, button, a')].find((e) => e.textContent.trim() === 'Choose Photos & Videos'));
  const { backendNodeId, mode } = await chooser;
  assert.equal(mode, 'selectMultiple');
  const picked = [path.join(work, 'pick', 'IMG_0001.JPG'), path.join(work, 'pick', 'Holiday Photo (1).png')];
  await page.send('DOM.setFileInputFiles', { files: picked, backendNodeId });
  await page.waitForFunction('the progress bar', visible, '#track');
  await page.waitForFunction('the upload to finish', () => document.getElementById('status').textContent ===
      'Transferred 2 photo(s) directly to phone!');
  assert.equal(await page.evaluate(() => document.getElementById('status').getAttribute('class')), 'ok');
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
  assert.equal(drop.status, 200);
  assert.equal(await page.evaluate('document.title'), 'Photos - Direct Download');
  const rows = await page.evaluate(() => [...document.querySelectorAll('.row .name')].map((e) => e.textContent));
  assert.deepEqual(rows, ['Beach Day.jpg', 'notes "v2".txt']);
  assert.equal(await page.evaluate(`(${downloadLinks})().length`), 2);
  const expected = [['Beach Day.jpg', 'Beach Day.jpg'], ['notes "v2".txt', 'notes _v2_.txt']];
  for (let i = 0; i < expected.length; i++) {
    const download = await browser.download(() => page.click(`"Download" link ${i}`, `(${downloadLinks})()[${i}]`));
    // The escaped quote arrives as a quote, which Chromium then replaces
    // by "_" for the disk.
    assert.equal(download.suggestedFilename, expected[i][1]);
    sameBytes(path.join(work, 'outbox', expected[i][0]), download.file, `download ${i}`);
  }

  // A wrong PIN.
  const wrong = await page.goto(`${base}/drop?pin=000000`);
  assert.equal(wrong.status, 403);
  assert.equal((await page.evaluate(text, 'h1')).trim(), '403 Forbidden');
  assert.ok((await page.evaluate(text, 'body')).includes('Please check the PIN on the sender phone.'));

  // A web page cannot raise the pairing question: neither a script's fetch
  // with a text body nor a plain form posting text (both need no preflight).
  assert.equal((await page.goto(`${base}/?token=${token}`)).status, 200);
  const fetched = await page.evaluate(async (url) => (await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"ticket":"T-script"}',
  })).status, `${base}/api/pair`);
  assert.equal(fetched, 403);
  await page.evaluate((url) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = url;
    form.enctype = 'text/plain';
    const field = document.createElement('input');
    field.name = '{"ticket":"T-form","x":"';
    field.value = '"}';
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  }, `${base}/api/pair`);
  const end403 = Date.now() + 30000;
  for (;;) {
    const h1 = await page.evaluate(() => document.querySelector('h1') && document.querySelector('h1').textContent)
      .catch(() => null);  // the page is between documents
    if (h1 && h1.trim() === '403 Forbidden') break;
    if (Date.now() > end403) throw new Error('the form post was not answered 403');
    await new Promise((r) => setTimeout(r, 50));
  }
  const events = fs.readFileSync(path.join(work, 'host.events'), 'utf8');
  assert.ok(!events.includes('ASK '), `the app was asked: ${events}`);
  console.log('browser test: upload, download, wrong PIN and pairing from a page as a user sees them');
} catch (e) {
  failed = true;
  console.error(e);
  if (browser) console.error(`Chromium's output (last part):\n${browser.log}`);
} finally {
  if (browser) await browser.close();
}
process.exit(failed ? 1 : 0);
