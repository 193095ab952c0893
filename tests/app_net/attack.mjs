// Connections from many loopback addresses that keep the browser drop
// server's places busy, for the browser test under attack. Runs until it
// is killed; prints "FULL" once the attack is at full strength, then every
// 200 ms "OPENED n DISPLACED m" (connections opened, and closed by the
// server before any answer).
//   node attack.mjs SERVER_HOST PORT ATTACK
// ATTACK is one of
//   silent:N     from each of N addresses (127.0.2.x, 127.0.3.x) one
//                connection that sends nothing: closed by the server, it
//                connects again at once, and it closes itself after a
//                second and connects again.
//   heads:A-B    64 streams over a pool of 190 addresses (127.0.1.x), each
//                connecting, sending a whole GET /api/info head A to B ms
//                later, reading the answer and connecting again; a stream
//                whose connection the server closed before answering it
//                (displaced it) rests that address for a minute and goes
//                on from a fresh one of the pool, or waits for one.
import net from 'node:net';

const [host, portText, attack] = process.argv.slice(2);
const port = Number(portText);
const kHead = 'GET /api/info HTTP/1.1\r\n\r\n';

let opened = 0;
let displaced = 0;
let connected = 0;

// Opens one connection from `source`; `done(answered)` when it is closed.
function open(source, onConnect, done) {
  const s = net.connect({ host, port, localAddress: source });
  ++opened;
  let answered = false;
  let up = false;
  s.on('connect', () => {
    up = true;
    ++connected;
    onConnect(s);
  });
  s.on('data', () => { answered = true; });
  s.on('error', () => {});
  s.on('close', () => {
    if (up) --connected;
    if (!answered) ++displaced;
    done(answered);
  });
  return s;
}

let slots;
const silent = /^silent:(\d+)$/.exec(attack || '');
const heads = /^heads:(\d+)-(\d+)$/.exec(attack || '');
if (silent) {
  slots = Number(silent[1]);
  const address = (i) => `127.0.${2 + Math.floor(i / 200)}.${1 + (i % 200)}`;
  const run = (source) => {
    let timer;
    open(source, (s) => { timer = setTimeout(() => s.destroy(), 1000); }, () => {
      clearTimeout(timer);
      setImmediate(() => run(source));
    });
  };
  for (let i = 0; i < slots; ++i) run(address(i));
} else if (heads) {
  slots = 64;
  const least = Number(heads[1]);
  const most = Number(heads[2]);
  // Addresses not in use, each usable from its time on, in that order.
  const resting = [];
  for (let i = slots; i < 190; ++i) resting.push({ source: `127.0.1.${1 + i}`, from: 0 });
  const waiting = [];  // streams without an address
  const run = (source) => {
    open(source, (s) => {
      setTimeout(() => s.write(kHead), least + Math.floor(Math.random() * (most - least + 1)));
    }, (answered) => {
      if (answered) {
        setImmediate(() => run(source));
        return;
      }
      resting.push({ source, from: Date.now() + 60000 });
      waiting.push(true);
      take();
    });
  };
  const take = () => {
    while (waiting.length && resting.length && resting[0].from <= Date.now()) {
      waiting.pop();
      run(resting.shift().source);
    }
  };
  setInterval(take, 50);
  for (let i = 0; i < slots; ++i) run(`127.0.1.${1 + i}`);
} else {
  console.error(`not an attack: ${attack} (silent:N or heads:A-B)`);
  process.exit(2);
}

// Full strength: every slot has connected again at least once on average,
// nearly every place of the server is taken by the attack, and it has gone
// on for two seconds (a silent connection closes itself after one), so that
// the server has seen what the attacking addresses do.
const started = Date.now();
let full = false;
setInterval(() => {
  if (!full && opened >= 2 * slots && connected >= 60 && Date.now() - started >= 2000) {
    full = true;
    console.log('FULL');
  }
  if (full) console.log(`OPENED ${opened} DISPLACED ${displaced}`);
}, 200);
