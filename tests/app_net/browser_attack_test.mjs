// A real browser whose every request head comes late (as after one lost
// segment on Wi-Fi) uploads through the browser drop server while other
// hosts attack it. For each attack: the test host program serves a fresh
// session token, attack.mjs runs the attack against the server from
// loopback addresses of its own, and headless Chromium reaches the server
// only through a relay that connects to the server from 127.0.0.2 at once
// and passes the browser's bytes on 200 ms later. The browser opens the
// upload link and uploads two files, which must be stored whole, three
// times under each attack.
//   node browser_attack_test.mjs TESTHOST WORK_DIR
// KAVRI_ATTACKS=a,b,... runs only those attacks (as attack.mjs names them).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import assert from 'node:assert/strict';
import readline from 'node:readline';
import crypto from 'node:crypto';
import { Browser } from './cdp.mjs';

const [testhost, work] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const kServer = '127.0.0.1';
const kPort = 45455;
const kRelay = { host: '127.0.0.3', port: 45480, source: '127.0.0.2', delayMs: 200 };
const kRounds = 3;
const kAttacks = process.env.KAVRI_ATTACKS ? process.env.KAVRI_ATTACKS.split(',') : ['silent:64', 'silent:120', 'heads:15-30'];

// Each browser connection: connected to the server from `source` at once,
// the browser's bytes passed on `delayMs` after that, the server's at once.
function startRelay({ host, port, source, delayMs }) {
  const server = net.createServer({ allowHalfOpen: true, pauseOnConnect: true }, (browserSide) => {
    const serverSide = net.connect({ host: kServer, port: kPort, localAddress: source, allowHalfOpen: true });
    browserSide.on('error', () => serverSide.destroy());
    serverSide.on('error', () => browserSide.resetAndDestroy());
    browserSide.on('close', () => serverSide.destroy());
    serverSide.pipe(browserSide);
    serverSide.on('connect', () => setTimeout(() => {
      browserSide.pipe(serverSide);
      browserSide.resume();
    }, delayMs));
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

// A child whose standard output is read line by line: `line(match)`
// resolves with the first line (from now on, or seen already) for which
// `match` holds, or fails after `ms` or when the child ends.
function child(program, args, what) {
  const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = new Set();
  let ended = null;
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    lines.push(l);
    for (const w of [...waiters]) w();
  });
  proc.on('exit', (code, signal) => {
    ended = `${what} ended (${code ?? signal})`;
    for (const w of [...waiters]) w();
  });
  return {
    proc,
    lines,
    line(match, ms = 30000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`timed out waiting for ${what}`)); }, ms);
        const check = () => {
          const found = lines.find(match);
          if (found === undefined && !ended) return;
          clearTimeout(timer);
          waiters.delete(check);
          if (found !== undefined) resolve(found);
          else reject(new Error(ended));
        };
        waiters.add(check);
        check();
      });
    },
    async stop() {
      if (ended) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

function sameBytes(a, b, what) {
  const x = fs.readFileSync(a);
  const y = fs.readFileSync(b);
  assert.ok(x.equals(y), `${what}: ${a} and ${b} differ (${x.length} and ${y.length} bytes)`);
}

const opened = (line) => Number(/^OPENED (\d+)/.exec(line)[1]);
const lastCount = (c) => c.lines.filter((l) => l.startsWith('OPENED ')).at(-1) || 'OPENED 0';

// Opens the upload link and uploads two files through the page.
async function uploadThroughThePage(page, base, token, inbox) {
  const upload = await page.goto(`${base}/?token=${token}`);
  assert.equal(upload.status, 200);
  assert.equal(await page.evaluate('document.title'), 'Photos - Send to Android Phone');
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent.trim()), 'Ready to send');
  const chooser = page.waitForEvent('Page.fileChooserOpened', () => true, 'the file chooser');
  await page.click('"Choose Photos & Videos"', () =>
    [...document.querySelectorAll('label, button, a')].find((e) => e.textContent.trim() === 'Choose Photos & Videos'));
  const { backendNodeId } = await chooser;
  const picked = [path.join(work, 'pick', 'IMG_0001.JPG'), path.join(work, 'pick', 'Holiday Photo (1).png')];
  // A failed upload leaves the page as it is: its failure is seen here.
  const failure = page.waitForEvent('Network.loadingFailed', (p) => p.type === 'XHR', 'a failed upload', 60000)
    .then((p) => { throw new Error(`an upload failed: ${p.errorText}`); });
  const refused = page.waitForEvent('Network.responseReceived', (p) => p.type === 'XHR' && p.response.status !== 200,
                                    'a refused upload', 60000)
    .then((p) => { throw new Error(`${p.response.url} answered ${p.response.status}`); });
  failure.catch(() => {});
  refused.catch(() => {});
  await page.send('DOM.setFileInputFiles', { files: picked, backendNodeId });
  await Promise.race([failure, refused, page.waitForFunction('the upload to finish', () =>
    document.getElementById('status').textContent === 'Transferred 2 photo(s) directly to phone!')]);
  sameBytes(picked[0], path.join(inbox, 'IMG_0001.JPG'), 'first upload');
  sameBytes(picked[1], path.join(inbox, 'Holiday_Photo__1_.png'), 'second upload');
}

let browser;
let relay;
let failed = false;
const running = [];
try {
  relay = await startRelay(kRelay);
  browser = await Browser.launch(process.env.KAVRI_CHROMIUM || '/usr/bin/chromium');
  const page = await browser.newPage();
  await page.send('Network.setCacheDisabled', { cacheDisabled: true });
  await page.send('Page.setInterceptFileChooserDialog', { enabled: true });
  const base = `http://${kRelay.host}:${kRelay.port}`;
  for (const attack of kAttacks) {
    const token = crypto.randomBytes(16).toString('hex');
    const inbox = path.join(work, `inbox-${attack.replace(/\W/g, '_')}`);
    const host = child(testhost, ['--token', token, '--dest', inbox], 'the test host');
    running.push(host);
    await host.line((l) => l.startsWith('READY'));
    const storm = child(process.execPath, [path.join(here, 'attack.mjs'), kServer, String(kPort), attack], `the attack ${attack}`);
    running.push(storm);
    try {
      await storm.line((l) => l.startsWith('OPENED '));
      const before = opened(lastCount(storm));
      // Three rounds, each as a new visitor would: open the link, upload.
      for (let round = 1; round <= kRounds; ++round) {
        try {
          await uploadThroughThePage(page, base, token, inbox);
        } catch (e) {
          e.message = `round ${round} of ${kRounds}: ${e.message}`;
          throw e;
        }
        fs.rmSync(inbox, { recursive: true, force: true });
      }
      // The attack went on all along.
      await storm.line((l) => l.startsWith('OPENED ') && opened(l) > before + 100);
      assert.ok(!storm.proc.exitCode, 'the attack ended early');
      console.log(`${attack}: upload page loaded and both files stored (attack: ${lastCount(storm)})`);
    } catch (e) {
      // The other attacks are still tried, for the whole picture.
      failed = true;
      console.error(`under ${attack}:`, e);
    } finally {
      await storm.stop();
      await host.stop();
    }
  }
} catch (e) {
  failed = true;
  console.error(e);
  if (browser) console.error(`Chromium's output (last part):\n${browser.log}`);
} finally {
  for (const c of running) await c.stop();
  if (relay) relay.close();
  if (browser) await browser.close();
}
process.exit(failed ? 1 : 0);
