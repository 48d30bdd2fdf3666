#!/usr/bin/env node
// Slow-header connections against an HTTP server, from a process of its own
// (so that its event loop does not delay the legitimate client it runs
// beside). Each connection sends the start of a request head, then one more
// header byte every --byte-ms (spread over the interval), and never ends the
// head. The run lasts --seconds from the moment every connection is open. Started by bench/http/bench.mjs:
//
//   node slow_flood.mjs --port P --conns N [--byte-ms 2000] [--seconds 30]
//        [--reconnect 1] [--local-address 127.0.0.1] [--deadline-ms 10000]
//
// Prints {"connected": N, ...} once every connection is open (or closed), then at
// the end one JSON line with what happened to the connections: closed by the
// server (and after how long), answered with a status line first (408, 503),
// refused at once, still open when the run ended. With --reconnect 1 a
// connection the server closes is opened again while the run lasts.

import net from 'node:net';
import { argParser } from './lib.mjs';

const arg = argParser(process.argv.slice(2));
const port = Number(arg('port', '0'));
const conns = Number(arg('conns', '5000'));
const byteMs = Number(arg('byte-ms', '2000'));
const seconds = Number(arg('seconds', '30'));
const reconnect = arg('reconnect', '1') === '1';
const localAddress = arg('local-address', '127.0.0.1');
const deadlineMs = Number(arg('deadline-ms', '10000'));

const head = 'POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Slow: ';
const live = new Set();
const stats = {
  connections: 0, connect_errors: 0, closed_by_server: 0, closed_by_server_after_ms: [], statuses: {},
  open_at_end: 0, open_at_end_older_than_deadline: 0, max_open: 0,
};
let stopping = false;
let until = Infinity; // set once every connection is open: the run lasts --seconds from then

function open() {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port, localAddress });
    const c = { s, t0: Date.now(), connected: false, firstBytes: '' };
    stats.connections++;
    s.setNoDelay(true);
    s.on('connect', () => {
      c.connected = true;
      live.add(c);
      stats.max_open = Math.max(stats.max_open, live.size);
      s.write(head);
      resolve();
    });
    s.on('data', (d) => {
      if (c.firstBytes.length < 16) c.firstBytes += d.toString('latin1').slice(0, 16);
    });
    s.on('error', () => {});
    s.on('close', () => {
      const wasLive = live.delete(c);
      if (!c.connected) {
        stats.connect_errors++;
        resolve();
        return;
      }
      if (stopping) return;
      const m = c.firstBytes.match(/^HTTP\/1\.[01] (\d{3})/);
      const key = m ? m[1] : 'none';
      stats.statuses[key] = (stats.statuses[key] || 0) + 1;
      if (wasLive) {
        stats.closed_by_server++;
        stats.closed_by_server_after_ms.push(Date.now() - c.t0);
      }
      if (reconnect && Date.now() < until) open();
    });
  });
}

// Opens in batches so that the accept queue is not the thing measured.
for (let i = 0; i < conns; i += 200) {
  await Promise.all(Array.from({ length: Math.min(200, conns - i) }, open));
}
until = Date.now() + seconds * 1000;
process.stdout.write(`${JSON.stringify({ connected: live.size, closed_while_opening: conns - live.size })}\n`);

// One header byte per connection every byteMs, spread over the interval.
const tick = 50;
let turn = 0;
const trickle = setInterval(() => {
  const slices = Math.max(1, Math.round(byteMs / tick));
  let i = 0;
  for (const c of live) {
    if (i++ % slices === turn % slices && !c.s.destroyed) c.s.write('a');
  }
  turn++;
}, tick);

await new Promise((r) => setTimeout(r, Math.max(0, until - Date.now())));
stopping = true;
clearInterval(trickle);
const now = Date.now();
stats.open_at_end = live.size;
for (const c of live) if (now - c.t0 > deadlineMs + 2000) stats.open_at_end_older_than_deadline++;
for (const c of live) c.s.destroy();
const after = stats.closed_by_server_after_ms.sort((a, b) => a - b);
const q = (p) => (after.length ? after[Math.min(after.length - 1, Math.floor(p * after.length))] : null);
delete stats.closed_by_server_after_ms;
stats.closed_after_ms = { min: after[0] ?? null, p50: q(0.5), p99: q(0.99), max: after[after.length - 1] ?? null };
process.stdout.write(`${JSON.stringify({ result: stats })}\n`);
process.exit(0);
