#!/usr/bin/env node
// Holds many streamed chat completions open through the edge at once and
// reports the edge daemon's resident memory per open stream.
//
//   ORVEX_EDGE_BIN=... ORVEX_NODE_BIN=... node bench/open_streams.mjs [--streams N]
//
// The fleet (edge, one agent, the stand-in model server) runs on loopback.
// Each stream gets 40 words 250 ms apart (10 s), so all of them are open at
// the same time. The edge's resident memory (VmRSS) is read once every node
// is connected and again once every stream has delivered its first chunk;
// the run then checks that each stream went on delivering and ended with
// [DONE].

import http from 'node:http';
import fs from 'node:fs';
import { Fleet, baseConfig, tunnelNode, waitFor } from '../tests/e2e/lib/fleet.mjs';

const args = process.argv.slice(2);
const streams = Number(args[args.indexOf('--streams') + 1] || 1000) || 1000;

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]);
}
function threads(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

const fleet = new Fleet('orvex-open-streams-');
let failed = false;
try {
  const ms = await fleet.modelServer();
  const cfg = baseConfig({
    nodes: [tunnelNode('n1', 'tok-open', 'p1', 'served', ms.url, { capacity: streams + 10, adapterCapacity: streams + 10 })],
    catalog: [{ id: 'm', providers: { p1: 'served' } }],
    maxQueue: 16,
  });
  cfg.http.max_connections = streams + 100;
  cfg.nodes[0].runtime = { concurrency: streams + 10 };
  const edge = await fleet.edge(cfg);
  fleet.node(edge.nodeAddr, 'tok-open');
  await edge.waitConnected(['n1']);
  const before = rssKiB(edge.pid);
  const threadsBefore = threads(edge.pid);

  const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  const body = JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: 'hi' }], stand_in: { words: 40, delay_ms: 250 } });
  const state = Array.from({ length: streams }, () => ({ chunks: 0, done: false, error: null }));
  const finished = state.map((s) => new Promise((resolve) => {
    const req = http.request(`${edge.http}/v1/chat/completions`, { method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => {
        s.chunks++;
        text += d;
      });
      res.on('end', () => {
        s.done = res.statusCode === 200 && text.endsWith('data: [DONE]\n\n');
        if (!s.done) s.error = `status ${res.statusCode}: ${text.slice(-200)}`;
        resolve();
      });
      res.on('error', (e) => { s.error = e.message; resolve(); });
    });
    req.on('error', (e) => { s.error = e.message; resolve(); });
    req.end(body);
  }));

  await waitFor('every stream to deliver its first chunk', () => state.every((s) => s.chunks > 0 || s.error), { timeoutMs: 60_000, intervalMs: 50 });
  const open = state.filter((s) => s.chunks > 0 && !s.done).length;
  const during = rssKiB(edge.pid);
  const threadsDuring = threads(edge.pid);
  const firstChunks = state.map((s) => s.chunks);
  await Promise.all(finished);
  const progressed = state.filter((s, i) => s.chunks > firstChunks[i]).length;
  const ok = state.filter((s) => s.done).length;
  const errors = state.filter((s) => s.error).map((s) => s.error);

  console.log(JSON.stringify({
    streams,
    open_at_once: open,
    progressed_after_first_chunk: progressed,
    completed: ok,
    errors: errors.length,
    first_error: errors[0] ?? null,
    edge_rss_mib_idle: +(before / 1024).toFixed(1),
    edge_rss_mib_open: +(during / 1024).toFixed(1),
    edge_rss_kib_per_open_stream: +((during - before) / Math.max(open, 1)).toFixed(1),
    edge_threads_idle: threadsBefore,
    edge_threads_open: threadsDuring,
  }, null, 2));
  failed = ok !== streams;
} finally {
  await fleet.stopAll();
}
process.exit(failed ? 1 : 0);
