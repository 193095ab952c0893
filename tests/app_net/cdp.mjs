// A small Chrome DevTools Protocol client for the browser test: it starts
// the system's Chromium with --remote-debugging-pipe (Chromium reads
// commands from its fd 3 and writes replies and events to its fd 4, each
// message a JSON text ended by a NUL byte) and drives one page through a
// flat session. Node built-ins only (Node 18 or later): the test must run
// on a machine that has only the distribution's packages.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const kDefaultMs = 30000;

// Resolves when `check()` returns a value other than undefined; `check` is
// run now and again on each call of the returned `poke`. Fails after `ms`.
function until(check, what, ms, pokers) {
  return new Promise((resolve, reject) => {
    const entry = {};
    const finish = (fn, value) => {
      clearTimeout(entry.timer);
      pokers.delete(entry);
      fn(value);
    };
    entry.poke = () => {
      let value;
      try {
        value = check();
      } catch (e) {
        finish(reject, e);
        return;
      }
      if (value !== undefined) finish(resolve, value);
    };
    entry.fail = (e) => finish(reject, e);
    entry.timer = setTimeout(() => finish(reject, new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    pokers.add(entry);
    entry.poke();
  });
}

// One pipe connection: commands with their replies, events to listeners.
class Connection {
  constructor(toBrowser, fromBrowser) {
    this.out = toBrowser;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.closedError = null;
    let buffered = Buffer.alloc(0);
    fromBrowser.on('data', (chunk) => {
      buffered = buffered.length ? Buffer.concat([buffered, chunk]) : chunk;
      let end;
      while ((end = buffered.indexOf(0)) >= 0) {
        const text = buffered.subarray(0, end).toString('utf8');
        buffered = buffered.subarray(end + 1);
        this.dispatch(JSON.parse(text));
      }
    });
    fromBrowser.on('close', () => this.close(new Error('Chromium closed its DevTools pipe')));
    fromBrowser.on('error', (e) => this.close(e));
    toBrowser.on('error', (e) => this.close(e));
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      clearTimeout(call.timer);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    const session = message.sessionId || '';
    for (const l of [...this.listeners]) {
      if (l.method === message.method && l.session === session) l.fn(message.params || {});
    }
  }

  close(error) {
    if (this.closedError) return;
    this.closedError = error;
    for (const call of this.pending.values()) {
      clearTimeout(call.timer);
      call.reject(new Error(`${call.method}: ${error.message}`));
    }
    this.pending.clear();
    for (const l of [...this.listeners]) if (l.onClose) l.onClose(error);
  }

  send(method, params = {}, sessionId = '', ms = kDefaultMs) {
    if (this.closedError) return Promise.reject(new Error(`${method}: ${this.closedError.message}`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no reply within ${ms} ms`));
      }, ms);
      this.pending.set(id, { method, resolve, reject, timer });
      this.out.write(JSON.stringify(message) + '\0');
    });
  }

  // Calls fn for each event `method` of the session until the returned
  // function is called.
  on(method, sessionId, fn, onClose) {
    const l = { method, session: sessionId || '', fn, onClose };
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  // The first event `method` of the session for which `match` holds. Call
  // it before the action that causes the event, then await it.
  waitForEvent(method, sessionId, match = () => true, what = method, ms = kDefaultMs) {
    let off = () => {};
    const result = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error(`timed out after ${ms} ms waiting for ${what}`));
      }, ms);
      off = this.on(method, sessionId, (params) => {
        if (!match(params)) return;
        clearTimeout(timer);
        off();
        resolve(params);
      }, (error) => {
        clearTimeout(timer);
        off();
        reject(error);
      });
    });
    // Settled later by whoever awaits it; an action that fails first must
    // not leave an unhandled rejection behind.
    result.catch(() => {});
    return result;
  }
}

// One tab, attached through a flat session.
export class Page {
  constructor(conn, sessionId) {
    this.conn = conn;
    this.sessionId = sessionId;
    this.pokers = new Set();
    this.responses = new Map();  // loaderId -> the document's response
    this.loaded = new Set();     // loaderIds whose document fired "load"
    this.mainFrame = '';
    conn.on('Network.responseReceived', sessionId, (p) => {
      if (p.type === 'Document') this.responses.set(p.loaderId, p.response);
      this.poke();
    });
    conn.on('Page.lifecycleEvent', sessionId, (p) => {
      if (p.name === 'load' && p.frameId === this.mainFrame) this.loaded.add(p.loaderId);
      this.poke();
    }, (error) => {
      for (const w of [...this.pokers]) w.fail(error);
    });
  }

  poke() {
    for (const w of [...this.pokers]) w.poke();
  }

  send(method, params = {}) {
    return this.conn.send(method, params, this.sessionId);
  }

  waitForEvent(method, match, what, ms) {
    return this.conn.waitForEvent(method, this.sessionId, match, what, ms);
  }

  async init() {
    const { frameTree } = await this.send('Page.getFrameTree');
    this.mainFrame = frameTree.frame.id;
    await this.send('Page.enable');
    await this.send('Page.setLifecycleEventsEnabled', { enabled: true });
    await this.send('Network.enable');
    await this.send('Runtime.enable');
    await this.send('DOM.enable');
  }

  // Opens `url` and waits for its "load" event; returns the document's
  // HTTP status.
  async goto(url, ms = kDefaultMs) {
    const nav = await this.send('Page.navigate', { url });
    if (nav.errorText) throw new Error(`navigating to ${url}: ${nav.errorText}`);
    const loaderId = nav.loaderId;
    const response = await until(() => (this.loaded.has(loaderId) ? this.responses.get(loaderId) : undefined),
                                 `${url} to load`, ms, this.pokers);
    return { status: response.status };
  }

  // Runs `fn(...args)` in the page (or the text `fn` as an expression) and
  // returns its value, awaited if it is a promise.
  async evaluate(fn, ...args) {
    const expression = typeof fn === 'function' ? `(${fn})(...${JSON.stringify(args)})` : fn;
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`in the page: ${d.exception && d.exception.description ? d.exception.description : d.text}`);
    }
    return r.result.value;
  }

  // Waits until `fn(...args)` in the page is true.
  async waitForFunction(what, fn, ...args) {
    const end = Date.now() + kDefaultMs;
    for (;;) {
      if (await this.evaluate(fn, ...args)) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // A real left click (trusted input, so it counts as a user gesture) at
  // the middle of the element that `fn(...args)` returns.
  async click(what, fn, ...args) {
    const expression = typeof fn === 'function' ? `(${fn})(...${JSON.stringify(args)})` : fn;
    const r = await this.send('Runtime.evaluate', { expression });
    if (r.exceptionDetails || !r.result.objectId) throw new Error(`no element to click: ${what}`);
    const objectId = r.result.objectId;
    try {
      await this.send('DOM.scrollIntoViewIfNeeded', { objectId });
      const { model } = await this.send('DOM.getBoxModel', { objectId });
      const q = model.content;
      const x = (q[0] + q[2] + q[4] + q[6]) / 4;
      const y = (q[1] + q[3] + q[5] + q[7]) / 4;
      await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
      await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: 1 });
      await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount: 1 });
    } finally {
      await this.send('Runtime.releaseObject', { objectId }).catch(() => {});
    }
  }
}

export class Browser {
  // Starts Chromium headless with an empty profile of its own.
  static async launch(executable) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavri-chromium-'));
    const child = spawn(executable, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank',
    ], { stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'] });
    const b = new Browser(child, profile);
    await b.conn.send('Target.getTargets');
    return b;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    // Chromium's own output, kept (the last part) for a failure report.
    this.log = '';
    const keep = (chunk) => {
      this.log = (this.log + chunk.toString('utf8')).slice(-20000);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.conn = new Connection(child.stdio[3], child.stdio[4]);
    child.on('error', (e) => this.conn.close(e));
  }

  async newPage() {
    const { targetId } = await this.conn.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.conn.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this.conn, sessionId);
    await page.init();
    return page;
  }

  // Downloads go to `dir` under their guid; Browser.download* events are
  // reported on the browser's own session.
  async saveDownloadsTo(dir) {
    await this.conn.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true });
    this.downloadDir = dir;
  }

  // Runs `action` and waits for the download it starts to finish; returns
  // the name Chromium suggests and the path of the saved file.
  async download(action, ms = kDefaultMs) {
    const began = this.conn.waitForEvent('Browser.downloadWillBegin', '', () => true, 'a download to begin', ms);
    const ended = this.conn.waitForEvent('Browser.downloadProgress', '', (p) => p.state !== 'inProgress',
                                         'a download to end', ms);
    await action();
    const { guid, suggestedFilename } = await began;
    const end = await ended;
    if (end.guid !== guid) throw new Error(`another download ended (${end.guid}, not ${guid})`);
    if (end.state !== 'completed') throw new Error(`download of ${suggestedFilename} ${end.state}`);
    return { suggestedFilename, file: path.join(this.downloadDir, guid) };
  }

  // Closes Chromium (killing it if it does not end in time) and removes
  // its profile.
  async close(ms = 10000) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.conn.send('Browser.close', {}, '', ms).catch(() => {});
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
      if (await Promise.race([this.exited, late]) === 'late') {
        this.child.kill('SIGKILL');
        await this.exited;
      }
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}
