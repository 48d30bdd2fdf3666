#!/usr/bin/env node
// One OpenAI chat completion workload against the same stand-in model server
// over three paths: directly, through orvex-edge and one orvex-node agent (a
// tunnel provider), and through the peer gateway of node_modules (a custom
// OpenAI-compatible host). Prints per path the round trip p50/p99 at each
// concurrency, the throughput at the highest, the time to the first streamed
// byte, and the latency each path adds to the direct one.
//
// Started by bench/gateway/run.sh (which installs the gateway and keeps the
// whole run inside a network namespace of its own when it can):
//   node bench.mjs --edge-bin B --node-bin B [--seconds S] [--rounds N] [--concurrency 1,16,128]
//                  [--loadgen-threads N] [--paths direct,orvex,gateway] [--json FILE]
//
// Every process is started on loopback, waited for with a deadline and
// stopped (SIGTERM, then SIGKILL) at the end, also on failure.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

// ---------------------------------------------------------------------------
// Load generator (runs in worker threads so that one event loop is not the
// bottleneck when asked for more than one thread).

function chatBody(model, stream) {
  return JSON.stringify({ model, stream, messages: [{ role: 'user', content: 'Say eight words.' }] });
}

// One request; resolves with {rtt, ttfb} in milliseconds, or rejects.
function request(agent, target, body) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    let ttfb = null;
    const req = http.request(
      {
        agent,
        host: '127.0.0.1',
        port: target.port,
        path: target.path,
        method: 'POST',
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...target.headers },
      },
      (res) => {
        res.on('data', () => {
          if (ttfb === null) ttfb = Number(process.hrtime.bigint() - t0) / 1e6;
        });
        res.on('end', () => {
          const rtt = Number(process.hrtime.bigint() - t0) / 1e6;
          if (res.statusCode !== 200) reject(new Error(`status ${res.statusCode}`));
          else resolve({ rtt, ttfb });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// Runs `concurrency` closed-loop clients: first `warmup` requests each
// (not measured), then requests for `seconds`. Returns the round trips and
// first-byte times of the measured requests and how many of them ended
// within the window (the throughput; a request that ends later still counts
// in the latencies).
async function closedLoop({ target, concurrency, seconds, warmup, stream }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const body = chatBody(target.model ?? 'stand-in', stream);
  const rtts = [];
  const ttfbs = [];
  let errors = 0;
  let firstError = null;
  let inWindow = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    for (let i = 0; i < warmup; i++) await request(agent, target, body).catch(() => {});
  }));
  const start = Date.now();
  const deadline = start + seconds * 1000;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (Date.now() < deadline) {
      try {
        const r = await request(agent, target, body);
        rtts.push(r.rtt);
        ttfbs.push(r.ttfb);
        if (Date.now() <= deadline) inWindow++;
      } catch (e) {
        errors++;
        firstError ??= e.message;
      }
    }
  }));
  agent.destroy();
  return { rtts, ttfbs, errors, firstError, inWindow, elapsed: (Date.now() - start) / 1000 };
}

if (!isMainThread) {
  closedLoop(workerData).then((r) => parentPort.postMessage(r));
}

function runThreads(threads, job) {
  const per = Math.max(1, Math.floor(job.concurrency / threads));
  const n = Math.min(threads, job.concurrency);
  return Promise.all(
    Array.from({ length: n }, (_, i) => {
      const c = i === n - 1 ? job.concurrency - per * (n - 1) : per;
      return new Promise((resolve, reject) => {
        const w = new Worker(fileURLToPath(import.meta.url), { workerData: { ...job, concurrency: c } });
        w.once('message', resolve);
        w.once('error', reject);
      });
    }),
  ).then((parts) => ({
    rtts: parts.flatMap((p) => p.rtts),
    ttfbs: parts.flatMap((p) => p.ttfbs),
    errors: parts.reduce((a, p) => a + p.errors, 0),
    firstError: parts.find((p) => p.firstError)?.firstError ?? null,
    inWindow: parts.reduce((a, p) => a + p.inWindow, 0),
    elapsed: Math.max(...parts.map((p) => p.elapsed)),
  }));
}

// ---------------------------------------------------------------------------
// Processes

const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

function start(name, cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.name = name;
  child.output = '';
  const keep = (d) => {
    // Keep the start of the output (readiness lines) and a bounded tail.
    child.output = (child.output + d.toString()).slice(-65536);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}

// CPU seconds used so far by each started process and by this one (the load
// generator), from /proc/<pid>/stat (utime + stime, in clock ticks of 1/100 s).
function cpuSeconds() {
  const out = { loadgen: (process.cpuUsage().user + process.cpuUsage().system) / 1e6 };
  for (const c of children) {
    try {
      const f = readFileSync(`/proc/${c.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      out[c.name] = (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // exited
    }
  }
  return out;
}

// TCP counters of this network namespace: accept queue overflows and
// retransmitted segments (a full accept queue shows as a SYN retried after
// a second).
function tcpCounters() {
  const out = {};
  const table = (file, prefix) => {
    const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.startsWith(prefix));
    for (let i = 0; i + 1 < lines.length; i += 2) {
      const names = lines[i].split(/\s+/).slice(1);
      const vals = lines[i + 1].split(/\s+/).slice(1);
      names.forEach((n, j) => {
        out[n] = Number(vals[j]);
      });
    }
  };
  try {
    table('/proc/net/netstat', 'TcpExt:');
    table('/proc/net/snmp', 'Tcp:');
  } catch {
    // not Linux
  }
  return { listenOverflows: out.ListenOverflows ?? 0, retransSegs: out.RetransSegs ?? 0,
    activeOpens: out.ActiveOpens ?? 0 };
}

function cpuDelta(before, after) {
  const d = {};
  for (const k of Object.keys(after)) if (k in before) d[k] = after[k] - before[k];
  return d;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, child, check, seconds = 30) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (child && child.exitCode !== null) throw new Error(`${what}: exited with ${child.exitCode}\n${child.output}`);
    if (Date.now() > until) throw new Error(`${what}: not ready in time\n${child ? child.output : ''}`);
    await sleep(50);
  }
}

async function stopAll() {
  for (const c of [...children].reverse()) {
    if (c.exitCode !== null || c.signalCode !== null) continue;
    c.kill('SIGTERM');
    const t = setTimeout(() => c.kill('SIGKILL'), 5000);
    await c.exited;
    clearTimeout(t);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function answers(target) {
  try {
    await request(undefined, target, chatBody(target.model ?? 'stand-in', false));
    return true;
  } catch {
    return false;
  }
}

function edgeConfig(standInPort, slowPort) {
  return `
edge: {id: bench-edge}
node_listener: {host: 127.0.0.1, port: 0, plaintext: true}
http: {host: 127.0.0.1, port: 0}
provider_pool: {max_queue: 1024, queue_timeout_ms: 30000}
model_catalog:
  - id: stand-in
    providers: {upstream: stand-in}
  - id: stand-in-spaced
    providers: {upstream-spaced: stand-in}
nodes:
  - id: bench-node
    token: \${BENCH_NODE_TOKEN}
    runtime: {concurrency: 512}
    providers:
      - {id: upstream, type: openai_compat, models: [stand-in], health: available, capacity: 512,
         endpoint: "http://127.0.0.1:${standInPort}/v1"}
      - {id: upstream-spaced, type: openai_compat, models: [stand-in], health: available, capacity: 512,
         endpoint: "http://127.0.0.1:${slowPort}/v1"}
`;
}

// ---------------------------------------------------------------------------
// Main

function parseArgs() {
  const a = process.argv.slice(2);
  const get = (name, def) => {
    const i = a.indexOf(`--${name}`);
    return i >= 0 && i + 1 < a.length ? a[i + 1] : def;
  };
  const buildDir = process.env.ORVEX_BUILD_DIR ?? path.join(repo, 'build', 'default');
  return {
    edgeBin: get('edge-bin', path.join(buildDir, 'apps', 'orvex-edge', 'orvex-edge')),
    nodeBin: get('node-bin', path.join(buildDir, 'apps', 'orvex-node', 'orvex-node')),
    seconds: Number(get('seconds', '5')),
    rounds: Math.max(1, Number(get('rounds', '1'))),
    concurrency: get('concurrency', '1,16,128').split(',').map(Number),
    threads: Number(get('loadgen-threads', '1')),
    paths: get('paths', 'direct,orvex,gateway').split(','),
    json: get('json', ''),
    streamWords: Number(get('stream-words', '8')),
    streamDelay: Number(get('stream-delay-ms', '10')),
  };
}

// The median of each numeric field over the rounds; counts are summed.
function medianOf(rounds) {
  const out = {};
  for (const k of Object.keys(rounds[0])) {
    const vals = rounds.map((r) => r[k]);
    if (typeof vals[0] !== 'number') out[k] = vals[0];
    else if (k === 'n' || k === 'errors') out[k] = vals.reduce((a, b) => a + b, 0);
    else out[k] = [...vals].sort((a, b) => a - b)[Math.floor(vals.length / 2)];
  }
  return out;
}

function pct(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

// Round trips of non-streamed requests from `c` clients for opt.seconds,
// with the CPU used by each process and the TCP counters meanwhile.
async function measureLevel(opt, name, target, c) {
  const cpu0 = cpuSeconds();
  const tcp0 = tcpCounters();
  const r = await runThreads(opt.threads, { target, concurrency: c, seconds: opt.seconds, warmup: 5, stream: false });
  const cpu = cpuDelta(cpu0, cpuSeconds());
  const tcp = cpuDelta(tcp0, tcpCounters());
  r.rtts.sort((a, b) => a - b);
  const level = {
    n: r.rtts.length,
    errors: r.errors,
    firstError: r.firstError,
    p50: pct(r.rtts, 50),
    p90: pct(r.rtts, 90),
    p99: pct(r.rtts, 99),
    max: r.rtts[r.rtts.length - 1],
    rps: r.inWindow / opt.seconds,
    overrun: r.elapsed - opt.seconds,
    cpu,
    tcp,
  };
  process.stderr.write(`${name} c=${c}: ${level.n} requests, ${level.errors} errors, ` +
    `p50 ${f1(level.p50)} ms, p90 ${f1(level.p90)} ms, p99 ${f1(level.p99)} ms, max ${f1(level.max)} ms, ` +
    `${level.rps.toFixed(0)} req/s, last request ended ${f1(level.overrun)} s after the window` +
    `${level.firstError ? ` (first error: ${level.firstError})` : ''}\n` +
    `  TCP: ${tcp.activeOpens} connections opened, ${tcp.listenOverflows} accept queue overflows, ` +
    `${tcp.retransSegs} segments retransmitted\n` +
    `  CPU seconds: ${Object.entries(cpu).filter(([, v]) => v > 0.005).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ')}\n`);
  return level;
}

// Time to the first streamed byte (and to the end), one client, words spaced.
async function measureStream(opt, name, target) {
  const s = await runThreads(1, { target, concurrency: 1, seconds: opt.seconds, warmup: 3, stream: true });
  s.ttfbs.sort((a, b) => a - b);
  s.rtts.sort((a, b) => a - b);
  const out = { n: s.ttfbs.length, errors: s.errors, ttfb50: pct(s.ttfbs, 50), ttfb99: pct(s.ttfbs, 99),
    total50: pct(s.rtts, 50) };
  process.stderr.write(`${name} streamed: ${out.n} requests, ${out.errors} errors, first byte p50 ` +
    `${f1(out.ttfb50)} ms p99 ${f1(out.ttfb99)} ms, whole stream p50 ${f1(out.total50)} ms\n`);
  return out;
}

async function main() {
  const opt = parseArgs();
  const dir = mkdtempSync(path.join(tmpdir(), 'orvex-gateway-bench-'));
  try {
    // The stand-in model server.
    const server = start('stand-in', process.execPath, [
      path.join(repo, 'tools', 'stand-in-model-server.mjs'), '--port', '0', '--models', 'stand-in', '--words', '8',
    ]);
    const standInPort = Number(
      (await waitFor('stand-in server', server, () => server.output.match(/"listening":\s*(\d+)/)))[1]);
    // A second one spaces its streamed words, so that a path that buffers
    // a stream shows it in the time to the first byte. Request headers do
    // not reach the upstream through every path, hence a server of its own.
    const slow = start('stand-in (spaced words)', process.execPath, [
      path.join(repo, 'tools', 'stand-in-model-server.mjs'), '--port', '0', '--models', 'stand-in',
      '--words', String(opt.streamWords), '--delay-ms', String(opt.streamDelay),
    ]);
    const slowPort = Number(
      (await waitFor('stand-in server', slow, () => slow.output.match(/"listening":\s*(\d+)/)))[1]);
    const targets = {};
    const streamTargets = {};
    targets.direct = { port: standInPort, path: '/v1/chat/completions', headers: {} };
    streamTargets.direct = { port: slowPort, path: '/v1/chat/completions', headers: {} };

    if (opt.paths.includes('orvex')) {
      const token = randomBytes(16).toString('hex');
      const cfg = path.join(dir, 'edge.yaml');
      writeFileSync(cfg, edgeConfig(standInPort, slowPort));
      // No per-request lines are logged at info level; the start-up line
      // names the ports the listeners got.
      const edge = start('orvex-edge', opt.edgeBin, ['--config', cfg, '--no-watch'], { BENCH_NODE_TOKEN: token });
      const [, nodeAddr, httpAddr] = await waitFor('orvex-edge', edge,
        () => edge.output.match(/serving: nodes on (\S+), HTTP on 127\.0\.0\.1:(\d+)/));
      const httpPort = Number(httpAddr);
      start('orvex-node', opt.nodeBin, ['--edge', nodeAddr, '--plaintext', '--token-env', 'BENCH_NODE_TOKEN',
        '--log-level', 'warn'], { BENCH_NODE_TOKEN: token });
      targets.orvex = { port: httpPort, path: '/v1/chat/completions', headers: {} };
      streamTargets.orvex = { ...targets.orvex, model: 'stand-in-spaced' };
      await waitFor('orvex path', edge, () => answers(targets.orvex));
    }

    if (opt.paths.includes('gateway')) {
      const gwPort = await freePort();
      const gw = start('gateway', process.execPath, [
        path.join(here, 'node_modules', '@portkey-ai', 'gateway', 'build', 'start-server.js'),
        `--port=${gwPort}`, '--headless',
      ], { NODE_ENV: 'production' });
      targets.gateway = {
        port: gwPort,
        path: '/v1/chat/completions',
        headers: {
          authorization: 'Bearer unused',
          'x-portkey-provider': 'openai',
          'x-portkey-custom-host': `http://127.0.0.1:${standInPort}/v1`,
        },
      };
      streamTargets.gateway = {
        ...targets.gateway,
        headers: { ...targets.gateway.headers, 'x-portkey-custom-host': `http://127.0.0.1:${slowPort}/v1` },
      };
      await waitFor('gateway', gw, () => answers(targets.gateway));
    }

    // The paths take turns at each concurrency, so that a change of the
    // machine's load during the run falls on all of them alike.
    // With --rounds N the whole sequence repeats and each figure is the
    // median of the rounds.
    const results = Object.fromEntries(opt.paths.map((name) => [name, { levels: {}, rounds: [] }]));
    for (let round = 0; round < opt.rounds; round++) {
      for (const c of opt.concurrency) {
        for (const name of opt.paths) {
          results[name].rounds.push({ c, ...(await measureLevel(opt, name, targets[name], c)) });
        }
      }
      for (const name of opt.paths) {
        results[name].rounds.push({ c: 'stream', ...(await measureStream(opt, name, streamTargets[name])) });
      }
    }
    for (const name of opt.paths) {
      for (const c of opt.concurrency) {
        results[name].levels[c] = medianOf(results[name].rounds.filter((r) => r.c === c));
      }
      results[name].stream = medianOf(results[name].rounds.filter((r) => r.c === 'stream'));
    }

    printTable(opt, results);
    if (opt.json) writeFileSync(opt.json, JSON.stringify({ options: opt, results }, null, 2));
  } finally {
    await stopAll();
    rmSync(dir, { recursive: true, force: true });
  }
}

function printTable(opt, results) {
  const direct = results.direct;
  const lines = [];
  lines.push('| path | concurrency | p50 ms | p99 ms | added p50 ms | added p99 ms | req/s |');
  lines.push('|---|---|---|---|---|---|---|');
  for (const name of opt.paths) {
    for (const c of opt.concurrency) {
      const l = results[name].levels[c];
      const d = direct?.levels[c];
      const add = (k) => (name === 'direct' || !d ? '-' : f1(l[k] - d[k]));
      lines.push(`| ${name} | ${c} | ${f1(l.p50)} | ${f1(l.p99)} | ${add('p50')} | ${add('p99')} | ${l.rps.toFixed(0)} |` +
        (l.errors ? ` ${l.errors} errors` : ''));
    }
  }
  lines.push('');
  lines.push(`| path | first streamed byte p50 ms | p99 ms | added p50 ms | whole stream p50 ms (${opt.streamWords} words, ${opt.streamDelay} ms apart) |`);
  lines.push('|---|---|---|---|---|');
  for (const name of opt.paths) {
    const s = results[name].stream;
    const add = name === 'direct' || !direct ? '-' : f1(s.ttfb50 - direct.stream.ttfb50);
    lines.push(`| ${name} | ${f1(s.ttfb50)} | ${f1(s.ttfb99)} | ${add} | ${f1(s.total50)} |` + (s.errors ? ` ${s.errors} errors` : ''));
  }
  console.log(lines.join('\n'));
}

if (isMainThread) {
  main().catch(async (e) => {
    console.error(`bench: ${e.stack ?? e}`);
    await stopAll();
    process.exit(1);
  });
}
