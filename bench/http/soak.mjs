#!/usr/bin/env node
// Soak run of the edge and its agent (by hand, not in CI): mixed plain and
// streamed chat completions for --minutes, some streams hung up by the client
// mid-way, then checks that nothing was lost. Started by
// `bench/http/run.sh soak` (network namespace, PID file, trap):
//
//   node soak.mjs [--minutes 60] [--clients 16] [--agents 1] [--run-share 0.3] [--sample-seconds 5] [--json FILE]
//
// Load: each client loops over plain requests (half), whole streams (30 %)
// and streams it hangs up after a few tokens (20 %), against the stand-in
// model server through orvex-edge -> orvex-node: a share of them
// (--run-share, 0.3 by default) to a provider of type ollama (runs on the
// agent, the stand-in's Ollama chat API), the rest through provider tunnels.
// At the end, once the load has stopped, it waits (bounded) for the edge to
// settle and reports:
//   - both processes alive (no crash);
//   - orvex_lease_grants_total against the sum of orvex_lease_releases_total
//     (all reasons) and orvex_leases_live;
//   - orvex_http_open_connections (the /metrics request reading it is itself
//     one open connection, so settled is 1);
//   - the edge's resident memory at the start, its peak and at the end.
// Exits 1 when a process died, a lease was not released or connections stay
// open; memory is reported, not judged.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  argParser, fleetTokenRef, fmt, get, loadAverage, log, metricSum, parseMetrics, post, repo, rssKiB, sleep, standInScript, start, startFleet,
  stopAll, threadCount, waitFor,
} from './lib.mjs';

const arg = argParser(process.argv.slice(2));
const buildDir = process.env.ORVEX_BUILD_DIR ?? path.join(repo, 'build', 'default');
const opt = {
  edgeBin: arg('edge-bin', path.join(buildDir, 'apps', 'orvex-edge', 'orvex-edge')),
  nodeBin: arg('node-bin', path.join(buildDir, 'apps', 'orvex-node', 'orvex-node')),
  minutes: Number(arg('minutes', '60')),
  clients: Number(arg('clients', '16')),
  agents: Number(arg('agents', '1')),
  runShare: Number(arg('run-share', '0.3')),
  sampleSeconds: Number(arg('sample-seconds', '5')),
  streamWords: Number(arg('stream-words', '20')),
  streamDelayMs: Number(arg('stream-delay-ms', '20')),
  settleSeconds: Number(arg('settle-seconds', '60')),
  json: arg('json', ''),
};
const model = 'soak';
const runModel = 'soak-run';
const dir = mkdtempSync(path.join(os.tmpdir(), 'orvex-http-soak-'));
const out = { started: new Date().toISOString(), load_average_start: loadAverage(), options: opt };

function edgeConfig(standInPort) {
  const nodes = [];
  const providers = {};
  const runProviders = {};
  for (let i = 1; i <= opt.agents; i++) {
    nodes.push({
      id: `n${i}`, token: fleetTokenRef(i), runtime: { concurrency: 1024 },
      providers: [
        { id: `p${i}`, type: 'openai_compat', models: [model], health: 'available', capacity: 512,
          endpoint: `http://127.0.0.1:${standInPort}/v1` },
        { id: `r${i}`, type: 'ollama', models: [runModel], health: 'available', capacity: 512,
          base_url: `http://127.0.0.1:${standInPort}` },
      ],
    });
    providers[`p${i}`] = model;
    runProviders[`r${i}`] = runModel;
  }
  return {
    edge: { id: 'soak-edge' },
    node_listener: { host: '127.0.0.1', port: 0, plaintext: true },
    http: { host: '127.0.0.1', port: 0 },
    provider_pool: { max_queue: 1024, queue_timeout_ms: 60000 },
    model_catalog: [{ id: model, providers }, { id: runModel, providers: runProviders }],
    nodes,
  };
}

// Runs reach the stand-in's Ollama API without the stand_in field (the run
// path sends only what Ollama takes): its defaults set their length.
const body = (stream, m = model) => JSON.stringify(m === model
  ? { model, stream, messages: [{ role: 'user', content: 'soak' }],
    stand_in: stream ? { words: opt.streamWords, delay_ms: opt.streamDelayMs } : { words: 8 } }
  : { model: m, stream, messages: [{ role: 'user', content: 'soak' }] });

// One streamed request; with hangUpAfter > 0 the client closes it after that
// many chunks. Resolves 'ok', 'hung_up' or an error text.
function stream(port, hangUpAfter, m) {
  return new Promise((resolve) => {
    const data = body(true, m);
    const req = http.request({ host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      let chunks = 0;
      let tail = '';
      res.on('data', (d) => {
        chunks++;
        tail = (tail + d.toString('utf8')).slice(-32);
        if (hangUpAfter > 0 && chunks >= hangUpAfter) {
          req.destroy();
          resolve('hung_up');
        }
      });
      res.on('end', () => resolve(res.statusCode === 200 && tail.endsWith('data: [DONE]\n\n') ? 'ok' : `status ${res.statusCode}`));
      res.on('error', (e) => resolve(hangUpAfter > 0 ? 'hung_up' : e.message));
    });
    req.setTimeout(120000, () => req.destroy(new Error('no progress within 120 s')));
    req.on('error', (e) => resolve(hangUpAfter > 0 && e.message === 'socket hang up' ? 'hung_up' : e.message));
    req.end(data);
  });
}

async function main() {
  const standIn = start('stand-in', process.execPath, [standInScript, '--port', '0', '--models', model]);
  const standInPort = Number((await waitFor('stand-in', () => standIn.output.match(/"listening":\s*(\d+)/), { child: standIn }))[1]);
  const { edge, agents, port } = await startFleet({
    name: 'orvex-edge', file: path.join(dir, 'edge.yaml'), config: edgeConfig(standInPort), agents: opt.agents,
    edgeBin: opt.edgeBin, nodeBin: opt.nodeBin, probeBody: body(false),
  });

  const rssStart = rssKiB(edge.pid);
  out.edge_rss_mib_start = rssStart / 1024;
  out.edge_threads_start = threadCount(edge.pid);
  out.agent_rss_mib_start = agents.map((a) => rssKiB(a.pid) / 1024);
  let peak = rssStart;
  const counts = { plain_ok: 0, stream_ok: 0, hung_up: 0, errors: 0, runs: 0 };
  const errorTexts = {};
  const samples = [];
  const until = Date.now() + opt.minutes * 60000;
  log(`soak: ${opt.minutes} min, ${opt.clients} clients, edge RSS ${fmt(rssStart / 1024, 1)} MiB at the start`);

  const sampler = setInterval(async () => {
    if (!edge.running) return;
    try {
      const rss = rssKiB(edge.pid);
      peak = Math.max(peak, rss);
      const mt = parseMetrics((await get(port, '/metrics')).body);
      samples.push({ t: new Date().toISOString(), edge_rss_mib: rss / 1024, edge_threads: threadCount(edge.pid),
        open_connections: mt.orvex_http_open_connections, leases_live: mt.orvex_leases_live, ...counts });
    } catch {
      /* the process ended; the final check says so */
    }
  }, opt.sampleSeconds * 1000);
  let lastReport = Date.now();
  const clients = Array.from({ length: opt.clients }, async () => {
    while (Date.now() < until && edge.running && agents.every((a) => a.running)) {
      const roll = Math.random();
      const m = Math.random() < opt.runShare ? runModel : model;
      if (m === runModel) counts.runs++;
      let r;
      if (roll < 0.5) {
        try {
          const a = await post(port, '/v1/chat/completions', body(false, m), { agent: false, timeoutMs: 120000 });
          r = a.status === 200 ? 'ok' : `status ${a.status}`;
        } catch (e) {
          r = e.message;
        }
        if (r === 'ok') counts.plain_ok++;
      } else {
        const hangUp = roll < 0.8 ? 0 : 1 + Math.floor(Math.random() * Math.max(1, opt.streamWords - 1));
        r = await stream(port, hangUp, m);
        if (r === 'ok') counts.stream_ok++;
        if (r === 'hung_up') counts.hung_up++;
      }
      if (r !== 'ok' && r !== 'hung_up') {
        counts.errors++;
        errorTexts[r] = (errorTexts[r] || 0) + 1;
      }
      if (Date.now() - lastReport > 60000) {
        lastReport = Date.now();
        log(`soak: ${JSON.stringify(counts)}, edge RSS ${fmt(rssKiB(edge.pid) / 1024, 1)} MiB (peak ${fmt(peak / 1024, 1)}), load ${loadAverage()}`);
      }
    }
  });
  await Promise.all(clients);
  clearInterval(sampler);
  out.requests = counts;
  out.error_texts = errorTexts;

  // Settle: every lease released and every connection closed, bounded.
  let settled = null;
  try {
    settled = await waitFor('the edge to settle', async () => {
      const mt = parseMetrics((await get(port, '/metrics')).body);
      return mt.orvex_leases_live === 0 && mt.orvex_http_open_connections <= 1 ? mt : null;
    }, { child: edge, seconds: opt.settleSeconds, intervalMs: 500 });
  } catch (e) {
    out.settle_error = e.message.split('\n')[0];
  }
  const mt = settled ?? parseMetrics((await get(port, '/metrics').catch(() => ({ body: '' }))).body);
  out.edge_alive = edge.running;
  out.agents_alive = agents.map((a) => a.running);
  out.lease_grants = mt.orvex_lease_grants_total;
  out.lease_releases = metricSum(mt, 'orvex_lease_releases_total');
  out.lease_releases_by_reason = Object.fromEntries(Object.entries(mt).filter(([k]) => k.startsWith('orvex_lease_releases_total{')));
  out.leases_live = mt.orvex_leases_live;
  out.open_connections_at_end = mt.orvex_http_open_connections;
  out.edge_rss_mib_peak = peak / 1024;
  out.edge_rss_mib_end = edge.running ? rssKiB(edge.pid) / 1024 : null;
  out.edge_threads_end = threadCount(edge.pid);
  out.agent_rss_mib_end = agents.map((a) => (a.running ? rssKiB(a.pid) / 1024 : null));
  out.stand_in_stats = JSON.parse((await get(standInPort, '/stats')).body);
  out.samples = samples;
  out.load_average_end = loadAverage();
  out.finished = new Date().toISOString();
  const ok = out.edge_alive && out.agents_alive.every(Boolean) && out.lease_grants === out.lease_releases &&
    out.leases_live === 0 && out.open_connections_at_end <= 1;
  out.ok = ok;

  const L = [];
  L.push(`# Soak: ${opt.minutes} min, ${opt.clients} clients (${out.started} to ${out.finished})`);
  L.push('');
  L.push(`Load average at start ${out.load_average_start}, at end ${out.load_average_end}.`);
  L.push('');
  L.push('| check | value |');
  L.push('|---|---|');
  L.push(`| requests | plain ${counts.plain_ok}, whole streams ${counts.stream_ok}, hung up mid-stream ${counts.hung_up}, errors ${counts.errors} (of them to the ollama provider: ${counts.runs}) |`);
  L.push(`| edge and agents alive | ${out.edge_alive} / ${out.agents_alive.join(', ')} |`);
  L.push(`| lease grants / releases / live | ${out.lease_grants} / ${out.lease_releases} / ${out.leases_live} |`);
  L.push(`| open connections at the end (this /metrics request included) | ${out.open_connections_at_end} |`);
  L.push(`| edge RSS MiB start / peak / end | ${fmt(out.edge_rss_mib_start, 1)} / ${fmt(out.edge_rss_mib_peak, 1)} / ${fmt(out.edge_rss_mib_end, 1)} |`);
  L.push(`| edge threads start / end | ${out.edge_threads_start} / ${out.edge_threads_end} |`);
  L.push(`| agent RSS MiB start / end | ${out.agent_rss_mib_start.map((x) => fmt(x, 1)).join(', ')} / ${out.agent_rss_mib_end.map((x) => fmt(x, 1)).join(', ')} |`);
  L.push(`| result | ${ok ? 'ok' : 'FAILED'}${out.settle_error ? ` (${out.settle_error})` : ''} |`);
  console.log(L.join('\n'));
  if (opt.json) writeFileSync(opt.json, `${JSON.stringify(out, null, 2)}\n`);
  if (!ok) process.exitCode = 1;
}

try {
  await main();
} catch (e) {
  log(`soak: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  await stopAll();
  rmSync(dir, { recursive: true, force: true });
}
