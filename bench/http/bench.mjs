#!/usr/bin/env node
// The edge's HTTP front end beside nginx and the peer gateway, in one run,
// against the same fast upstream and the same request. Started by
// bench/http/run.sh (which keeps the run inside a network namespace of its
// own and stops whatever is left by PID); see docs/benchmarks.md, "Edge HTTP
// front end: one harness". Parts (--parts, all by default):
//
//   chat    non-streamed chat completions with wrk at each --conns level over
//           direct, nginx1, nginx2, orvex, portkey: req/s, p50/p99, CPU per
//           request of the path's own processes
//   stream  streamed completions with Accept-Encoding: gzip, one at a time,
//           the paths taking turns: time to first token and the gaps
//           between tokens
//   open    --open-streams streams held open through the edge (and nginx),
//           tunnels or, with --open-provider ollama, runs:
//           resident memory per stream, threads
//   slow    --slow-conns slow-header connections against the edge while a
//           legitimate client sends requests; then the same with the
//           default per-source connection limit
//
// Writes a markdown summary to stdout and everything to --json FILE.

import { mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  argParser, cpuOf, fmt, freePort, get, here, loadAverage, log, metricSum, nginxConf, parseMetrics, pct, post,
  recordChildren, repo, rssKiB, runWrk, startFleet, fleetTokenRef, threadCpuSeconds, sleep, standInScript, start, startNginx, stop, stopAll, threadCount, treeRssKiB, waitFor,
} from './lib.mjs';

const arg = argParser(process.argv.slice(2));
const buildDir = process.env.ORVEX_BUILD_DIR ?? path.join(repo, 'build', 'default');
const opt = {
  edgeBin: arg('edge-bin', path.join(buildDir, 'apps', 'orvex-edge', 'orvex-edge')),
  nodeBin: arg('node-bin', path.join(buildDir, 'apps', 'orvex-node', 'orvex-node')),
  parts: arg('parts', 'chat,stream,open,slow').split(','),
  paths: arg('paths', 'direct,nginx1,nginx2,orvex,portkey').split(','),
  conns: arg('conns', '1,128').split(',').map(Number),
  seconds: Number(arg('seconds', '10')),
  warmupSeconds: Number(arg('warmup-seconds', '2')),
  idleSeconds: Number(arg('idle-seconds', '5')),
  pacedMs: Number(arg('paced-ms', '1')),
  wrkThreads: Number(arg('wrk-threads', '2')),
  nginxWorkers: arg('nginx-workers', 'auto'),
  upstreamWorkers: arg('upstream-workers', 'auto'),
  streamRequests: Number(arg('stream-requests', '200')),
  streamWords: Number(arg('stream-words', '8')),
  streamDelayMs: Number(arg('stream-delay-ms', '10')),
  openStreams: Number(arg('open-streams', '10000')),
  openAgents: Number(arg('open-agents', '1')),
  openWords: Number(arg('open-words', '40')),
  openDelayMs: Number(arg('open-delay-ms', '1000')),
  openNginx: arg('open-nginx', '1') === '1',
  // openai_compat: the open streams are tunnels; ollama: runs (Ollama's chat API).
  openProvider: arg('open-provider', 'openai_compat'),
  slowConns: Number(arg('slow-conns', '5000')),
  slowSeconds: Number(arg('slow-seconds', '30')),
  slowByteMs: Number(arg('slow-byte-ms', '2000')),
  headerTimeoutMs: Number(arg('header-timeout-ms', '10000')),
  legitPauseMs: Number(arg('legit-pause-ms', '10')),
  json: arg('json', ''),
};

const fastModel = 'bench';
const streamModel = 'bench-stream';
const openModel = 'bench-open';
// The fixed answer of the fast upstream (nginx `return 200`).
const fixedAnswer = JSON.stringify({
  id: 'chatcmpl-fixed', object: 'chat.completion', created: 1700000000, model: fastModel,
  choices: [{ index: 0, message: { role: 'assistant', content: 'one two three four five six seven eight' }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 5, completion_tokens: 8, total_tokens: 13 },
});

const results = { started: new Date().toISOString(), load_average_start: loadAverage(), cores: os.cpus().length, options: opt };
const dir = mkdtempSync(path.join(os.tmpdir(), 'orvex-http-bench-'));
chmodSync(dir, 0o755);

// ---------------------------------------------------------------------------
// The fleet

const proc = {};
const port = {};

async function startUpstreams() {
  port.fast = await freePort();
  proc.fast = await startNginx('upstream nginx', path.join(dir, 'upstream'), nginxConf({
    dir: path.join(dir, 'upstream'), workers: opt.upstreamWorkers,
    servers: `  server {
    listen 127.0.0.1:${port.fast} backlog=65535;
    location / { default_type application/json; return 200 '${fixedAnswer}'; }
  }`,
  }));
  await waitFor('upstream nginx', async () => (await post(port.fast, '/v1/chat/completions', {})).status === 200, { child: proc.fast });
  recordChildren(proc.fast);

  proc.streamer = start('stand-in (spaced tokens)', process.execPath, [standInScript, '--port', '0', '--models', streamModel,
    '--words', String(opt.streamWords), '--delay-ms', String(opt.streamDelayMs), '--sse-content-type', 'text/event-stream; charset=utf-8']);
  port.streamer = Number((await waitFor('stand-in', () => proc.streamer.output.match(/"listening":\s*(\d+)/), { child: proc.streamer }))[1]);
  if (opt.openProvider === 'ollama') {
    // A run's request is the agent's own: the words and their pace are the server's.
    proc.ollama = start('stand-in (Ollama chat API)', process.execPath, [standInScript, '--port', '0', '--models', openModel,
      '--words', String(opt.openWords), '--delay-ms', String(opt.openDelayMs)]);
    port.ollama = Number((await waitFor('stand-in', () => proc.ollama.output.match(/"listening":\s*(\d+)/), { child: proc.ollama }))[1]);
  }
}

async function startNginxProxy() {
  for (const k of ['nginx1', 'nginx2', 'nginx2back', 'nginxStream', 'nginxStream2', 'nginxStreamBack']) port[k] = await freePort();
  const loc = (up, extra = '') => `location / { proxy_pass http://${up}; proxy_http_version 1.1; proxy_set_header Connection ""; ${extra} }`;
  const streamLoc = 'proxy_buffering off; proxy_read_timeout 600s;';
  const d = path.join(dir, 'proxy');
  proc.nginx = await startNginx('proxy nginx', d, nginxConf({
    dir: d, workers: opt.nginxWorkers,
    upstreams: `  upstream fast { server 127.0.0.1:${port.fast}; keepalive 256; }
  upstream back { server 127.0.0.1:${port.nginx2back}; keepalive 256; }
  upstream spaced { server 127.0.0.1:${port.streamer}; keepalive 256; }
  upstream spacedBack { server 127.0.0.1:${port.nginxStreamBack}; keepalive 256; }`,
    servers: `  server { listen 127.0.0.1:${port.nginx1} backlog=65535; ${loc('fast')} }
  server { listen 127.0.0.1:${port.nginx2} backlog=65535; ${loc('back')} }
  server { listen 127.0.0.1:${port.nginx2back} backlog=65535; ${loc('fast')} }
  server { listen 127.0.0.1:${port.nginxStream} backlog=65535 reuseport; ${loc('spaced', streamLoc)} }
  server { listen 127.0.0.1:${port.nginxStream2} backlog=65535; ${loc('spacedBack', streamLoc)} }`,
  }));
  await waitFor('proxy nginx', async () => (await post(port.nginx2, '/v1/chat/completions', {})).status === 200, { child: proc.nginx });
  recordChildren(proc.nginx);
  // The streamed two-hop anchor's second hop is a process of its own, as the
  // agent is beside the edge: each hop of a stream pays its own wake-up.
  const b = path.join(dir, 'proxy-back');
  proc.nginxBack = await startNginx('proxy nginx (second hop of streams)', b, nginxConf({
    dir: b, workers: 1,
    upstreams: `  upstream spaced { server 127.0.0.1:${port.streamer}; keepalive 256; }`,
    servers: `  server { listen 127.0.0.1:${port.nginxStreamBack} backlog=65535; ${loc('spaced', streamLoc)} }`,
  }));
  await waitFor('proxy nginx (second hop of streams)', async () => (await get(port.nginxStream2, '/')).status > 0, { child: proc.nginxBack });
  recordChildren(proc.nginxBack);
}

function edgeConfig({ agents, perSourceDefault = false }) {
  const wide = Math.max(10000, opt.openStreams, opt.slowConns) + 1000;
  const http = { host: '127.0.0.1', port: 0, header_timeout_ms: opt.headerTimeoutMs, max_connections: wide };
  // Every client of this benchmark comes from 127.0.0.1: the per-source limit
  // (1,000 by default) is raised to the global one, except in the run that
  // shows what the default does.
  if (!perSourceDefault) http.max_connections_per_source = wide;
  const nodes = [];
  const catalog = { [fastModel]: {}, [streamModel]: {}, [openModel]: {} };
  for (let i = 1; i <= agents; i++) {
    const open = { id: `open-n${i}`, type: opt.openProvider, models: [openModel], health: 'available', capacity: opt.openStreams + 100 };
    if (opt.openProvider === 'ollama') open.base_url = `http://127.0.0.1:${port.ollama}`;
    else open.endpoint = `http://127.0.0.1:${port.streamer}/v1`;
    const providers = [open];
    if (i === 1) {
      providers.push(
        { id: 'fast', type: 'openai_compat', models: [fastModel], health: 'available', capacity: 4096,
          endpoint: `http://127.0.0.1:${port.fast}/v1` },
        { id: 'spaced', type: 'openai_compat', models: [streamModel], health: 'available', capacity: 4096,
          endpoint: `http://127.0.0.1:${port.streamer}/v1` },
      );
      catalog[fastModel].fast = fastModel;
      catalog[streamModel].spaced = streamModel;
    }
    catalog[openModel][`open-n${i}`] = openModel;
    nodes.push({ id: `n${i}`, token: fleetTokenRef(i), runtime: { concurrency: opt.openStreams + 100 }, providers });
  }
  return {
    edge: { id: 'bench-edge' },
    node_listener: { host: '127.0.0.1', port: 0, plaintext: true },
    http,
    provider_pool: { max_queue: 4096, queue_timeout_ms: 60000 },
    model_catalog: Object.entries(catalog).map(([id, providers]) => ({ id, providers })),
    nodes,
  };
}

// An edge and its agents; returns {edge, agents, port}.
function startOrvex(name, { agents = 1, perSourceDefault = false } = {}) {
  return startFleet({
    name, file: path.join(dir, `${name.replace(/\W+/g, '-')}.yaml`), config: edgeConfig({ agents, perSourceDefault }), agents,
    edgeBin: opt.edgeBin, nodeBin: opt.nodeBin, probeBody: chatBody(fastModel, false),
  });
}

async function startPortkey() {
  port.portkey = await freePort();
  proc.portkey = start('portkey gateway', process.execPath, [
    path.join(repo, 'bench', 'gateway', 'node_modules', '@portkey-ai', 'gateway', 'build', 'start-server.js'),
    `--port=${port.portkey}`, '--headless',
  ], { env: { NODE_ENV: 'production' } });
  await waitFor('portkey gateway', async () => (await post(port.portkey, '/v1/chat/completions', chatBody(fastModel, false),
    { headers: portkeyHeaders(port.fast) })).status === 200, { child: proc.portkey });
}

function portkeyHeaders(upstreamPort) {
  return { authorization: 'Bearer unused', 'x-portkey-provider': 'openai', 'x-portkey-custom-host': `http://127.0.0.1:${upstreamPort}/v1` };
}

function chatBody(model, stream, extra = {}) {
  return { model, stream, messages: [{ role: 'user', content: 'Say eight words.' }], ...extra };
}

// Per path: where the non-streamed request goes, which processes are the
// path's own (their CPU is the path's), and where its streamed request goes.
function targets() {
  const t = {};
  t.direct = { port: port.fast, model: fastModel, headers: {}, procs: [], stream: { port: port.streamer, model: streamModel, headers: {} } };
  if (proc.nginx) {
    t.nginx1 = { port: port.nginx1, model: fastModel, headers: {}, procs: [proc.nginx], stream: { port: port.nginxStream, model: streamModel, headers: {} } };
    t.nginx2 = { port: port.nginx2, model: fastModel, headers: {}, procs: [proc.nginx],
      stream: { port: port.nginxStream2, model: streamModel, headers: {} } };
  }
  if (proc.orvex) {
    t.orvex = { port: proc.orvex.port, model: fastModel, headers: {}, procs: [proc.orvex.edge, ...proc.orvex.agents],
      stream: { port: proc.orvex.port, model: streamModel, headers: {} } };
  }
  if (proc.portkey) {
    t.portkey = { port: port.portkey, model: fastModel, headers: portkeyHeaders(port.fast), procs: [proc.portkey],
      stream: { port: port.portkey, model: streamModel, headers: portkeyHeaders(port.streamer) } };
  }
  return t;
}

// ---------------------------------------------------------------------------
// 1. non-streamed, wrk

async function partChat() {
  const t = targets();
  const out = {};
  // What each path answers (the fast upstream's fixed JSON, passed on).
  results.sample_answers = {};
  for (const name of opt.paths) {
    if (!t[name]) continue;
    const r = await post(t[name].port, '/v1/chat/completions', chatBody(t[name].model, false), { headers: t[name].headers });
    results.sample_answers[name] = { status: r.status, content_type: r.headers['content-type'], body: r.body.slice(0, 400) };
    if (r.status !== 200) throw new Error(`${name}: a chat completion answered ${r.status}: ${r.body.slice(0, 400)}`);
  }
  // Each --conns level, then one client that waits --paced-ms between its
  // requests (level "paced"). CPU that stays when the rate drops is a thread
  // spinning, not working; a paced request also pays each thread's wake-up,
  // so compare with nginx's change between the two levels.
  const levels = [...opt.conns.map((c) => ({ key: String(c), c, delayMs: 0 })),
    ...(opt.pacedMs > 0 ? [{ key: 'paced', c: 1, delayMs: opt.pacedMs }] : [])];
  for (const { key, c, delayMs } of levels) {
    for (const name of opt.paths) {
      const tg = t[name];
      if (!tg) continue;
      const w = { port: tg.port, model: tg.model, headers: tg.headers, connections: c, threads: opt.wrkThreads, delayMs };
      if (opt.warmupSeconds > 0) await runWrk({ ...w, seconds: opt.warmupSeconds });
      const each0 = tg.procs.map((c) => cpuOf([c]));
      const threads0 = name === 'orvex' ? tg.procs.map((c) => threadCpuSeconds(c.pid)) : [];
      const cpu0 = cpuOf(tg.procs);
      const up0 = cpuOf([proc.fast]);
      const r = await runWrk({ ...w, seconds: opt.seconds });
      const cpu = cpuOf(tg.procs) - cpu0;
      const each = Object.fromEntries(tg.procs.map((c, i) => [c.name, cpuOf([c]) - each0[i]]));
      // For orvex, the same per thread (which threads do the work).
      const byThread = {};
      threads0.forEach((before, i) => {
        const after = threadCpuSeconds(tg.procs[i].pid);
        for (const [k, v] of Object.entries(after)) {
          const dv = v - (before[k] ?? 0);
          if (dv >= 0.01) byThread[`${tg.procs[i].name}: ${k}`] = +dv.toFixed(2);
        }
      });
      const up = cpuOf([proc.fast]) - up0;
      const secs = r.duration_us / 1e6;
      const errors = r.connect_errors + r.read_errors + r.write_errors + r.status_errors + r.timeouts;
      const level = {
        requests: r.requests, seconds: secs, rps: r.requests / secs, p50_ms: r.p50_us / 1000, p90_ms: r.p90_us / 1000,
        p99_ms: r.p99_us / 1000, max_ms: r.max_us / 1000, errors, error_detail: { connect: r.connect_errors, read: r.read_errors,
          write: r.write_errors, status: r.status_errors, timeout: r.timeouts },
        path_cpu_s: cpu, path_cpu_s_by_process: each, path_cpu_s_by_thread: threads0.length ? byThread : undefined,
        path_cpu_us_per_request: name === 'direct' ? null : (cpu / Math.max(r.requests, 1)) * 1e6,
        path_cpu_cores: name === 'direct' ? null : cpu / secs,
        upstream_cpu_us_per_request: (up / Math.max(r.requests, 1)) * 1e6,
      };
      out[name] ??= {};
      out[name][key] = level;
      log(`chat ${name} ${key === 'paced' ? `1 client paced ${delayMs} ms` : `c=${c}`}: ${r.requests} requests, ${fmt(level.rps, 0)} req/s, p50 ${fmt(level.p50_ms, 3)} ms, ` +
        `p99 ${fmt(level.p99_ms, 3)} ms, ${errors} errors, path CPU ${fmt(cpu, 2)} s ` +
        `(${fmt(level.path_cpu_us_per_request, 1)} us/request, ${fmt(level.path_cpu_cores, 3)} cores; ` +
        `${Object.entries(each).map(([k, v]) => `${k} ${fmt(v, 2)} s`).join(', ')})`);
    }
  }
  return out;
}

// CPU of each path's processes while nothing is sent (a spinning thread
// shows here), in cores.
async function idleCpu() {
  const t = targets();
  const before = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, cpuOf(v.procs)]));
  const t0 = Date.now();
  await sleep(opt.idleSeconds * 1000);
  const secs = (Date.now() - t0) / 1000;
  const out = {};
  for (const [k, v] of Object.entries(t)) if (v.procs.length) out[k] = (cpuOf(v.procs) - before[k]) / secs;
  log(`idle CPU over ${fmt(secs, 1)} s (cores): ${JSON.stringify(out)}`);
  return out;
}

// ---------------------------------------------------------------------------
// 2. streamed, first token with gzip accepted

// One streamed request; resolves {ttft, gaps, total, encoding, type, done}.
function streamOnce(agent, tg) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(chatBody(tg.model, true));
    const t0 = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
    const req = http.request({
      host: '127.0.0.1', port: tg.port, path: '/v1/chat/completions', method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), 'accept-encoding': 'gzip', ...tg.headers },
    }, (res) => {
      const enc = res.headers['content-encoding'] ?? 'identity';
      let src = res;
      if (enc === 'gzip') {
        src = zlib.createGunzip({ finishFlush: zlib.constants.Z_SYNC_FLUSH });
        res.pipe(src);
      }
      const tokens = [];
      let buf = '';
      let done = false;
      src.on('data', (d) => {
        buf += d.toString('utf8');
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const ev = buf.slice(0, i);
          buf = buf.slice(i + 2);
          for (const line of ev.split('\n')) {
            if (!line.startsWith('data:')) continue;
            const data = line.slice(5).trim();
            if (data === '[DONE]') {
              done = true;
              continue;
            }
            try {
              if (JSON.parse(data).choices?.[0]?.delta?.content) tokens.push(ms());
            } catch {
              /* not JSON */
            }
          }
        }
      });
      src.on('end', () => {
        if (res.statusCode !== 200 || tokens.length === 0) {
          reject(new Error(`status ${res.statusCode}, ${tokens.length} tokens`));
          return;
        }
        resolve({ ttft: tokens[0], gaps: tokens.slice(1).map((x, i) => x - tokens[i]), tokens: tokens.length, total: ms(),
          encoding: enc, type: res.headers['content-type'], done });
      });
      src.on('error', reject);
    });
    req.setTimeout(60000, () => req.destroy(new Error('no answer within 60 s')));
    req.on('error', reject);
    req.end(body);
  });
}

// The paths take turns, one stream each, so that whatever the host does
// meanwhile (other guests, frequency, timers) falls on every path alike; a
// path's processes idle for the others' turns, as a server's do between a
// user's requests.
async function partStream() {
  const t = targets();
  const paths = [];
  for (const name of opt.paths) {
    const tg = t[name]?.stream;
    if (!tg) continue;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < 5; i++) await streamOnce(agent, tg).catch(() => {});
    paths.push({
      name, tg, agent, ttft: [], gaps: [], totals: [], errors: 0, firstError: null, notDone: 0,
      seen: { encoding: new Set(), type: new Set(), tokens: new Set() },
    });
  }
  for (let i = 0; i < opt.streamRequests; i++) {
    for (const p of paths) {
      try {
        const r = await streamOnce(p.agent, p.tg);
        p.ttft.push(r.ttft);
        p.gaps.push(...r.gaps);
        p.totals.push(r.total);
        if (!r.done) p.notDone++;
        p.seen.encoding.add(r.encoding);
        p.seen.type.add(r.type);
        p.seen.tokens.add(r.tokens);
      } catch (e) {
        p.errors++;
        p.firstError ??= e.message;
      }
    }
  }
  const out = {};
  for (const p of paths) {
    p.agent.destroy();
    for (const a of [p.ttft, p.gaps, p.totals]) a.sort((x, y) => x - y);
    const name = p.name;
    out[name] = {
      requests: p.ttft.length, errors: p.errors, first_error: p.firstError, without_done: p.notDone,
      ttft_p50_ms: pct(p.ttft, 50), ttft_p99_ms: pct(p.ttft, 99), gap_p50_ms: pct(p.gaps, 50), gap_p99_ms: pct(p.gaps, 99),
      total_p50_ms: pct(p.totals, 50), content_encoding: [...p.seen.encoding], content_type: [...p.seen.type],
      tokens: [...p.seen.tokens],
    };
    log(`stream ${name}: ${p.ttft.length} streams, ${p.errors} errors, first token p50 ${fmt(out[name].ttft_p50_ms)} ms ` +
      `p99 ${fmt(out[name].ttft_p99_ms)} ms, gap p50 ${fmt(out[name].gap_p50_ms)} ms p99 ${fmt(out[name].gap_p99_ms)} ms, ` +
      `encoding ${out[name].content_encoding.join(',')}, type ${out[name].content_type.join(',')}`);
  }
  return out;
}

// ---------------------------------------------------------------------------
// 3. open streams

// Opens `n` streams to port (batches of 250), waits until each has delivered
// a first chunk, calls during(), then waits for every stream to end.
async function holdStreams(n, targetPort, model, during) {
  const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
  const body = JSON.stringify(chatBody(model, true, { stand_in: { words: opt.openWords, delay_ms: opt.openDelayMs } }));
  const state = Array.from({ length: n }, () => ({ chunks: 0, tail: '', done: false, error: null }));
  const ended = [];
  const t0 = Date.now();
  for (let i = 0; i < n; i += 250) {
    for (let j = i; j < Math.min(n, i + 250); j++) {
      const s = state[j];
      ended.push(new Promise((resolve) => {
        const req = http.request({ host: '127.0.0.1', port: targetPort, path: '/v1/chat/completions', method: 'POST', agent,
          headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
          res.on('data', (d) => {
            s.chunks++;
            s.tail = (s.tail + d.toString('utf8')).slice(-32);
          });
          res.on('end', () => {
            s.done = res.statusCode === 200 && s.tail.endsWith('data: [DONE]\n\n');
            if (!s.done) s.error = `status ${res.statusCode}: ${s.tail}`;
            resolve();
          });
          res.on('error', (e) => {
            s.error = e.message;
            resolve();
          });
        });
        req.on('error', (e) => {
          s.error = e.message;
          resolve();
        });
        req.end(body);
      }));
    }
    await sleep(10);
  }
  await waitFor(`${n} streams to deliver a first chunk`, () => state.every((s) => s.chunks > 0 || s.error),
    { seconds: 120 + n / 100, intervalMs: 100 });
  const openSeconds = (Date.now() - t0) / 1000;
  const open = state.filter((s) => s.chunks > 0 && !s.done && !s.error).length;
  const firstChunks = state.map((s) => s.chunks);
  const snap = await during(open);
  await waitFor(`${n} streams to end`, async () => {
    await Promise.race([Promise.all(ended), sleep(1000)]);
    return state.every((s) => s.done || s.error);
  }, { seconds: 120 + (opt.openWords * opt.openDelayMs) / 1000 + n / 100, intervalMs: 10 });
  agent.destroy();
  const errors = state.filter((s) => s.error).map((s) => s.error);
  return {
    streams: n, seconds_to_open_all: openSeconds, open_at_once: open,
    progressed_after_first_chunk: state.filter((s, i) => s.chunks > firstChunks[i]).length,
    ended_with_done: state.filter((s) => s.done).length, errors: errors.length, first_error: errors[0] ?? null, ...snap,
  };
}

async function partOpen() {
  const out = {};
  const o = await startOrvex('orvex-edge (open streams)', { agents: opt.openAgents });
  try {
    await sleep(500);
    const idle = { rss: rssKiB(o.edge.pid), edgeThreads: threadCount(o.edge.pid), agentThreads: o.agents.map((a) => threadCount(a.pid)),
      agentRss: o.agents.map((a) => rssKiB(a.pid)) };
    out.orvex = await holdStreams(opt.openStreams, o.port, openModel, async (open) => {
      const rss = rssKiB(o.edge.pid);
      return {
        edge_rss_mib_idle: idle.rss / 1024, edge_rss_mib_open: rss / 1024, edge_rss_kib_per_open_stream: (rss - idle.rss) / Math.max(open, 1),
        edge_threads_idle: idle.edgeThreads, edge_threads_open: threadCount(o.edge.pid),
        agent_threads_idle: idle.agentThreads, agent_threads_open: o.agents.map((a) => threadCount(a.pid)),
        agent_rss_mib_idle: idle.agentRss.map((x) => x / 1024), agent_rss_mib_open: o.agents.map((a) => rssKiB(a.pid) / 1024),
      };
    });
    out.orvex.edge_and_agents_alive = o.edge.running && o.agents.every((a) => a.running);
    log(`open orvex: ${JSON.stringify(out.orvex)}`);
  } finally {
    for (const a of o.agents) await stop(a);
    await stop(o.edge);
  }
  if (opt.openNginx && proc.nginx) {
    const before = treeRssKiB(proc.nginx.pid);
    out.nginx1 = await holdStreams(opt.openStreams, port.nginxStream, openModel, async (open) => {
      const rss = treeRssKiB(proc.nginx.pid);
      return { nginx_rss_mib_idle: before / 1024, nginx_rss_mib_open: rss / 1024, nginx_rss_kib_per_open_stream: (rss - before) / Math.max(open, 1) };
    });
    log(`open nginx1: ${JSON.stringify(out.nginx1)}`);
  }
  return out;
}

// ---------------------------------------------------------------------------
// 4. slow-header connections

// Sequential non-streamed requests on a new connection each, for `seconds`.
async function legitLoop(targetPort, seconds, localAddress = '127.0.0.1') {
  const lat = [];
  const statuses = {};
  let errors = 0;
  let firstError = null;
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    try {
      const r = await post(targetPort, '/v1/chat/completions', chatBody(fastModel, false), { agent: false, localAddress, timeoutMs: 30000 });
      statuses[r.status] = (statuses[r.status] || 0) + 1;
      if (r.status === 200) lat.push(r.ms);
    } catch (e) {
      errors++;
      firstError ??= e.message;
      statuses.error = (statuses.error || 0) + 1;
    }
    if (opt.legitPauseMs > 0) await sleep(opt.legitPauseMs);
  }
  lat.sort((a, b) => a - b);
  return { requests: lat.length, statuses, errors, first_error: firstError, p50_ms: pct(lat, 50), p99_ms: pct(lat, 99), max_ms: lat[lat.length - 1] ?? NaN };
}

function startFlood(targetPort, seconds, reconnect) {
  const f = start('slow-header flood', process.execPath, [path.join(here, 'slow_flood.mjs'), '--port', String(targetPort),
    '--conns', String(opt.slowConns), '--byte-ms', String(opt.slowByteMs), '--seconds', String(seconds),
    '--reconnect', reconnect ? '1' : '0', '--deadline-ms', String(opt.headerTimeoutMs)]);
  return f;
}

async function floodResult(f) {
  await f.exited;
  const m = f.output.match(/\{"result":(\{.*\})\}/);
  if (!m) throw new Error(`slow-header flood failed:\n${f.output.slice(-3000)}`);
  return JSON.parse(m[1]);
}

async function partSlow() {
  const out = { header_timeout_ms: opt.headerTimeoutMs, slow_conns: opt.slowConns, byte_every_ms: opt.slowByteMs };
  // The legitimate client runs while the flood is held (the flood's
  // connections reconnect when closed, so it lasts the whole window).
  const legitSeconds = Math.max(1, opt.slowSeconds - 5);
  const o = await startOrvex('orvex-edge (slow headers)');
  try {
    out.raised_limit = { max_connections_per_source: edgeConfig({ agents: 1 }).http.max_connections_per_source };
    const m0 = parseMetrics((await get(o.port, '/metrics')).body);
    out.raised_limit.without_flood = await legitLoop(o.port, legitSeconds);
    log(`slow: legitimate client without the flood: ${JSON.stringify(out.raised_limit.without_flood)}`);
    const f = startFlood(o.port, opt.slowSeconds, true);
    const opened = JSON.parse((await waitFor('flood open', () => f.output.match(/\{"connected".*\}/), { child: f, seconds: 120 }))[0]);
    out.raised_limit.flood_opened = opened;
    out.raised_limit.edge_open_connections_with_flood = parseMetrics((await get(o.port, '/metrics')).body).orvex_http_open_connections;
    out.raised_limit.with_flood = await legitLoop(o.port, legitSeconds);
    out.raised_limit.flood = await floodResult(f);
    const m1 = parseMetrics((await get(o.port, '/metrics')).body);
    out.raised_limit.header_timeout_hits = (m1['orvex_http_limit_hits_total{limit="header_timeout"}'] ?? 0) -
      (m0['orvex_http_limit_hits_total{limit="header_timeout"}'] ?? 0);
    out.raised_limit.edge_alive = o.edge.running;
    out.raised_limit.added_p50_ms = out.raised_limit.with_flood.p50_ms - out.raised_limit.without_flood.p50_ms;
    out.raised_limit.added_p99_ms = out.raised_limit.with_flood.p99_ms - out.raised_limit.without_flood.p99_ms;
    out.raised_limit.added_max_ms = out.raised_limit.with_flood.max_ms - out.raised_limit.without_flood.max_ms;
    log(`slow: with the flood: ${JSON.stringify(out.raised_limit.with_flood)}; flood ${JSON.stringify(out.raised_limit.flood)}`);
  } finally {
    for (const a of o.agents) await stop(a);
    await stop(o.edge);
  }

  // The same flood against the default per-source limit (1,000), without
  // reconnecting: the legitimate client from 127.0.0.1 shares the flood's
  // address; one from 127.0.0.2 does not.
  const d = await startOrvex('orvex-edge (default per-source limit)', { perSourceDefault: true });
  try {
    const seconds = Math.max(4, Math.min(opt.slowSeconds, opt.headerTimeoutMs / 1000 + 2));
    const f = startFlood(d.port, seconds, false);
    out.default_limit = { max_connections_per_source: 1000 };
    out.default_limit.flood_opened = JSON.parse((await waitFor('flood open', () => f.output.match(/\{"connected".*\}/), { child: f, seconds: 120 }))[0]);
    const legit = Math.max(1, Math.min(legitSeconds, opt.headerTimeoutMs / 1000 - 2) / 2);
    out.default_limit.legit_from_127_0_0_1 = await legitLoop(d.port, legit, '127.0.0.1');
    out.default_limit.legit_from_127_0_0_2 = await legitLoop(d.port, legit, '127.0.0.2');
    out.default_limit.flood = await floodResult(f);
    const m = parseMetrics((await get(d.port, '/metrics')).body);
    out.default_limit.per_source_limit_hits = m['orvex_http_limit_hits_total{limit="connections_per_source"}'] ?? 0;
    out.default_limit.edge_alive = d.edge.running;
    log(`slow, default per-source limit: ${JSON.stringify(out.default_limit)}`);
  } finally {
    for (const a of d.agents) await stop(a);
    await stop(d.edge);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Summary

function summary(r) {
  const L = [];
  L.push(`# Edge HTTP front end (${r.started}, ${r.cores} cores)`);
  L.push('');
  L.push(`Load average at start ${r.load_average_start}, at end ${r.load_average_end}.`);
  if (r.chat) {
    const d = r.chat.direct ?? {};
    L.push('');
    L.push(`## Non-streamed chat completions (wrk, ${opt.seconds} s per level, nginx workers: ${opt.nginxWorkers})`);
    L.push('');
    L.push('| path | clients | req/s | p50 ms | p99 ms | added p50 ms | path CPU us/request | path CPU cores | upstream CPU us/request | errors |');
    L.push('|---|---|---|---|---|---|---|---|---|---|');
    for (const name of opt.paths) {
      for (const c of [...opt.conns, 'paced']) {
        const l = r.chat[name]?.[c];
        if (!l) continue;
        const add = name === 'direct' || !d[c] ? '-' : fmt(l.p50_ms - d[c].p50_ms, 3);
        L.push(`| ${name} | ${c === 'paced' ? `1, ${opt.pacedMs} ms apart` : c} | ${fmt(l.rps, 0)} | ${fmt(l.p50_ms, 3)} | ${fmt(l.p99_ms, 3)} | ${add} | ` +
          `${fmt(l.path_cpu_us_per_request, 1)} | ${fmt(l.path_cpu_cores, 3)} | ${fmt(l.upstream_cpu_us_per_request, 1)} | ${l.errors} |`);
      }
    }
    L.push('');
    L.push(`Path CPU with nothing sent (${opt.idleSeconds} s, cores): ` +
      `${Object.entries(r.idle_cpu_cores ?? {}).map(([k, v]) => `${k} ${fmt(v, 4)}`).join(', ')}.`);
    for (const [key, label] of [['1', '1 client'], ['paced', `1 client, ${opt.pacedMs} ms between requests`]]) {
      const o1 = r.chat.orvex?.[key];
      if (!o1) continue;
      L.push(`orvex at ${label}: ${fmt(o1.path_cpu_cores, 3)} cores (edge + agent) at ${fmt(o1.rps, 0)} req/s, ` +
        `${fmt(o1.path_cpu_us_per_request, 1)} us per request; added p50 over direct ${fmt(o1.p50_ms - (d[key]?.p50_ms ?? NaN), 3)} ms.`);
    }
  }
  if (r.stream) {
    const d = r.stream.direct;
    L.push('');
    L.push(`## Streamed, Accept-Encoding: gzip (${opt.streamRequests} streams, the paths taking turns, ${opt.streamWords} tokens ${opt.streamDelayMs} ms apart, text/event-stream; charset=utf-8)`);
    L.push('');
    L.push('| path | first token p50 ms | p99 ms | added p50 ms | gap p50 ms | gap p99 ms | whole stream p50 ms | content-encoding | errors |');
    L.push('|---|---|---|---|---|---|---|---|---|');
    for (const name of opt.paths) {
      const s = r.stream[name];
      if (!s) continue;
      const add = name === 'direct' || !d ? '-' : fmt(s.ttft_p50_ms - d.ttft_p50_ms);
      L.push(`| ${name} | ${fmt(s.ttft_p50_ms)} | ${fmt(s.ttft_p99_ms)} | ${add} | ${fmt(s.gap_p50_ms)} | ${fmt(s.gap_p99_ms)} | ` +
        `${fmt(s.total_p50_ms)} | ${s.content_encoding.join(',')} | ${s.errors + s.without_done} |`);
    }
  }
  if (r.open) {
    const o = r.open.orvex;
    L.push('');
    L.push(`## Open streams (${opt.openStreams} at once, ${opt.openWords} tokens ${opt.openDelayMs} ms apart, ${opt.openAgents} agent(s), ` +
      `provider type ${opt.openProvider})`);
    L.push('');
    L.push('| path | open at once | progressed | ended with [DONE] | errors | RSS idle MiB | RSS open MiB | KiB per open stream | threads idle | threads open |');
    L.push('|---|---|---|---|---|---|---|---|---|---|');
    if (o) {
      L.push(`| orvex edge | ${o.open_at_once} | ${o.progressed_after_first_chunk} | ${o.ended_with_done} | ${o.errors} | ${fmt(o.edge_rss_mib_idle, 1)} | ` +
        `${fmt(o.edge_rss_mib_open, 1)} | ${fmt(o.edge_rss_kib_per_open_stream, 1)} | ${o.edge_threads_idle} | ${o.edge_threads_open} |`);
      L.push(`| orvex agent(s) | | | | | ${o.agent_rss_mib_idle.map((x) => fmt(x, 1)).join(' / ')} | ${o.agent_rss_mib_open.map((x) => fmt(x, 1)).join(' / ')} | | ` +
        `${o.agent_threads_idle.join(' / ')} | ${o.agent_threads_open.join(' / ')} |`);
    }
    const n = r.open.nginx1;
    if (n) {
      L.push(`| nginx1 (master + workers) | ${n.open_at_once} | ${n.progressed_after_first_chunk} | ${n.ended_with_done} | ${n.errors} | ` +
        `${fmt(n.nginx_rss_mib_idle, 1)} | ${fmt(n.nginx_rss_mib_open, 1)} | ${fmt(n.nginx_rss_kib_per_open_stream, 1)} | | |`);
    }
  }
  if (r.slow) {
    const s = r.slow;
    const rl = s.raised_limit;
    L.push('');
    L.push(`## Slow-header connections (${s.slow_conns}, one byte every ${s.byte_every_ms} ms, header_timeout_ms ${s.header_timeout_ms})`);
    L.push('');
    L.push(`All clients come from 127.0.0.1, so max_connections_per_source is raised to ${rl?.max_connections_per_source} for this run.`);
    L.push('');
    L.push('| legitimate client (new connection per request) | requests | p50 ms | p99 ms | max ms | statuses |');
    L.push('|---|---|---|---|---|---|');
    const row = (label, x) => L.push(`| ${label} | ${x.requests} | ${fmt(x.p50_ms, 3)} | ${fmt(x.p99_ms, 3)} | ${fmt(x.max_ms, 3)} | ${JSON.stringify(x.statuses)} |`);
    if (rl?.without_flood) row('without the flood', rl.without_flood);
    if (rl?.with_flood) row('with the flood', rl.with_flood);
    if (rl?.flood) {
      const f = rl.flood;
      L.push('');
      L.push(`Added by the flood: p50 ${fmt(rl.added_p50_ms, 3)} ms, p99 ${fmt(rl.added_p99_ms, 3)} ms, max ${fmt(rl.added_max_ms, 3)} ms. ` +
        `Flood: ${f.connections} connections over the run (max ${f.max_open} open at once, edge reported ${rl.edge_open_connections_with_flood} open), ` +
        `${f.closed_by_server} closed by the edge after ${f.closed_after_ms.min} / ${f.closed_after_ms.p50} / ${f.closed_after_ms.max} ms (min / p50 / max), ` +
        `first bytes ${JSON.stringify(f.statuses)}; ${f.open_at_end_older_than_deadline} older than the deadline + 2 s still open at the end; ` +
        `orvex_http_limit_hits_total{limit="header_timeout"} +${rl.header_timeout_hits}. Edge alive: ${rl.edge_alive}.`);
    }
    const dl = s.default_limit;
    if (dl) {
      L.push('');
      L.push(`With the default max_connections_per_source (1000): flood ${JSON.stringify(dl.flood_opened)}, first bytes of closed ones ` +
        `${JSON.stringify(dl.flood?.statuses)}, per-source limit hits ${dl.per_source_limit_hits}. The legitimate client from ` +
        `127.0.0.1 shares the flood's address: ${JSON.stringify(dl.legit_from_127_0_0_1.statuses)} (p50 ${fmt(dl.legit_from_127_0_0_1.p50_ms, 3)} ms); ` +
        `from 127.0.0.2: ${JSON.stringify(dl.legit_from_127_0_0_2.statuses)} (p50 ${fmt(dl.legit_from_127_0_0_2.p50_ms, 3)} ms).`);
    }
  }
  const checks = functionalChecks(r);
  if (checks.length) {
    L.push('');
    L.push('## Checks (what must hold whatever the figures)');
    L.push('');
    for (const c of checks) L.push(`- ${c.ok ? 'ok' : '**FAILED**'}: ${c.what}`);
  }
  return L.join('\n');
}

// What must hold on any machine: answers without errors, streams that end
// with [DONE], processes alive, slow connections closed. No timing is judged.
function functionalChecks(r) {
  const out = [];
  const add = (what, ok) => out.push({ what, ok: !!ok });
  for (const [name, levels] of Object.entries(r.chat ?? {})) {
    const errs = Object.values(levels).reduce((a, l) => a + l.errors, 0);
    add(`${name}: non-streamed requests without errors (${errs})`, errs === 0);
  }
  if (r.chat) add('orvex edge and agent alive after the chat and stream parts', r.orvex_alive_after_chat !== false);
  for (const [name, st] of Object.entries(r.stream ?? {})) {
    add(`${name}: ${st.requests} streams without errors, each ending with [DONE] (${st.errors} errors, ${st.without_done} without)`,
      st.errors === 0 && st.without_done === 0);
  }
  for (const [name, o] of Object.entries(r.open ?? {})) {
    add(`${name}: ${o.streams} open streams all progressed after their first chunk (${o.progressed_after_first_chunk}) ` +
      `and ended with [DONE] (${o.ended_with_done})`, o.progressed_after_first_chunk === o.streams && o.ended_with_done === o.streams);
  }
  if (r.open?.orvex) add('orvex edge and agents alive after the open streams', r.open.orvex.edge_and_agents_alive);
  const rl = r.slow?.raised_limit;
  if (rl?.flood) {
    add(`slow headers: every legitimate request answered 200 during the flood (${JSON.stringify(rl.with_flood.statuses)})`,
      Object.keys(rl.with_flood.statuses).every((k) => k === '200'));
    add(`slow headers: no flood connection older than the header deadline + 2 s still open at the end (${rl.flood.open_at_end_older_than_deadline})`,
      rl.flood.open_at_end_older_than_deadline === 0);
    add('slow headers: the edge alive after the flood', rl.edge_alive);
  }
  if (r.slow?.default_limit) {
    const dl = r.slow.default_limit;
    add(`default per-source limit: a client from another address (127.0.0.2) served during the flood (${JSON.stringify(dl.legit_from_127_0_0_2.statuses)})`,
      Object.keys(dl.legit_from_127_0_0_2.statuses).every((k) => k === '200'));
    add('default per-source limit: the edge alive after the flood', dl.edge_alive);
  }
  r.checks = out;
  return out;
}

// ---------------------------------------------------------------------------

async function main() {
  const nofile = Number(process.env.ORVEX_BENCH_NOFILE || 0);
  log(`load average ${results.load_average_start}, ${results.cores} cores, open files limit ${nofile || 'unknown'}`);
  const need = Math.max(opt.parts.includes('open') ? opt.openStreams : 0, opt.parts.includes('slow') ? opt.slowConns : 0) + 1000;
  if (nofile && nofile < need) log(`warning: the open-files limit ${nofile} is below the ${need} descriptors the edge and the client need here`);
  await startUpstreams();
  const needNginx = opt.paths.some((p) => p.startsWith('nginx'));
  if (needNginx) await startNginxProxy();
  if (opt.parts.includes('chat') || opt.parts.includes('stream')) {
    if (opt.paths.includes('orvex')) proc.orvex = await startOrvex('orvex-edge');
    if (opt.paths.includes('portkey')) await startPortkey();
  }
  if (opt.parts.includes('chat')) {
    results.idle_cpu_cores = await idleCpu();
    results.chat = await partChat();
  }
  if (opt.parts.includes('stream')) results.stream = await partStream();
  if (proc.orvex) {
    results.orvex_alive_after_chat = proc.orvex.edge.running && proc.orvex.agents.every((a) => a.running);
    for (const a of proc.orvex.agents) await stop(a);
    await stop(proc.orvex.edge);
  }
  if (proc.portkey) await stop(proc.portkey);
  if (opt.parts.includes('open')) results.open = await partOpen();
  if (opt.parts.includes('slow')) results.slow = await partSlow();
  results.load_average_end = loadAverage();
  results.finished = new Date().toISOString();
  console.log(summary(results));
  if (opt.json) writeFileSync(opt.json, `${JSON.stringify(results, null, 2)}\n`);
  if (results.checks.some((c) => !c.ok)) {
    log('bench: a check failed (see "Checks")');
    process.exitCode = 1;
  }
  log(`load average at the end ${results.load_average_end}`);
}

try {
  await main();
} catch (e) {
  log(`bench: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  await stopAll();
  rmSync(dir, { recursive: true, force: true });
}
