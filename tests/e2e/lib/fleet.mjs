// Helpers for tests that start the real binaries: the edge daemon, node
// agents and the stand-in model server, all on loopback.
//
// A Fleet owns every process it starts. stopAll() ends them (SIGTERM, then
// SIGKILL after a bounded wait) and reaps them; call it from an `after` hook
// so that a failing test leaves nothing behind. As a last resort, children
// still alive when the Node.js process exits are killed synchronously.
//
// Every wait here is bounded and polls; nothing sleeps a fixed time and
// hopes. Deadlines are generous because sanitizer builds are slow.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const standInScript = path.join(repoRoot, 'tools/stand-in-model-server.mjs');

export const EDGE_BIN = process.env.ORVEX_EDGE_BIN || path.join(repoRoot, 'build/default/apps/orvex-edge/orvex-edge');
export const NODE_BIN = process.env.ORVEX_NODE_BIN || path.join(repoRoot, 'build/default/apps/orvex-node/orvex-node');

// The default bound of a wait: long enough for a loaded machine and a
// sanitizer build, short enough that a broken run still ends.
export const WAIT_MS = Number(process.env.ORVEX_E2E_WAIT_MS || 30_000);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn() until it returns a truthy value and returns that value; throws
// with `what` and the last value or error when the deadline passes. An error
// marked `fatal` ends the wait at once.
export async function waitFor(what, fn, { timeoutMs = WAIT_MS, intervalMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      if (e.fatal) throw e;
      last = e;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs}ms waiting for ${what} (last: ${detail})`);
    }
    await sleep(intervalMs);
  }
}

// Races a promise against a deadline.
export async function within(what, promise, timeoutMs = WAIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs}ms: ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// A port the kernel reports free on loopback (for a daemon that must come back
// on the same port after a restart).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function pidAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie still answers signal 0; count it as gone only once reaped.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z /.test(stat);
  } catch {
    return false;
  }
}

export function threadCount(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

const live = new Set();

function killLive() {
  for (const c of live) {
    try {
      c.child.kill('SIGKILL');
    } catch {
      /* already gone */
    }
  }
}
process.on('exit', killLive);
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(sig, () => {
    killLive();
    process.exit(128 + (sig === 'SIGINT' ? 2 : sig === 'SIGHUP' ? 1 : 15));
  });
}

// The whole file (or drill) is bounded: past the bound every child is killed
// and the process fails, so that a hung run still ends and cleans up. The
// parent going away (a runner killed from outside) does the same.
let bound = null;
export function armWatchdog(ms) {
  if (bound) clearTimeout(bound);
  bound = setTimeout(() => {
    process.stderr.write(`e2e watchdog: still running after ${ms}ms; killing every child\n`);
    killLive();
    process.exit(124);
  }, ms);
  bound.unref();
}
armWatchdog(Number(process.env.ORVEX_E2E_BOUND_MS || 170_000));
const parentAtStart = process.ppid;
setInterval(() => {
  if (process.ppid !== parentAtStart) {
    killLive();
    process.exit(125);
  }
}, 1000).unref();

// One child process with its output collected.
export class Child {
  constructor(name, cmd, args, env) {
    this.name = name;
    this.output = '';
    this.exit = null; // {code, signal} once reaped
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    live.add(this);
    const collect = (d) => {
      this.output += d.toString('utf8');
      if (this.output.length > 4_000_000) this.output = this.output.slice(-2_000_000);
    };
    this.child.stdout.on('data', collect);
    this.child.stderr.on('data', collect);
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        live.delete(this);
        resolve(this.exit);
      });
      this.child.on('error', (e) => {
        this.output += `\nspawn error: ${e.message}\n`;
        this.exit = { code: -1, signal: null };
        live.delete(this);
        resolve(this.exit);
      });
    });
  }

  get running() {
    return this.exit === null;
  }

  // Waits for the output to match re; returns the match.
  async waitOutput(re, timeoutMs = WAIT_MS) {
    return waitFor(`${this.name} to print ${re}`, () => {
      const m = this.output.match(re);
      if (m) return m;
      if (!this.running) {
        throw Object.assign(new Error(`${this.name} exited ${JSON.stringify(this.exit)}: ${this.output.slice(-2000)}`), { fatal: true });
      }
      return null;
    }, { timeoutMs });
  }

  // Waits for the process to end and be reaped.
  async waitExit(timeoutMs = WAIT_MS) {
    return within(`${this.name} (pid ${this.pid}) to exit`, this.exited, timeoutMs);
  }

  kill(signal = 'SIGKILL') {
    if (this.running) this.child.kill(signal);
  }

  // SIGTERM, then SIGKILL when it has not ended within graceMs; always reaps.
  async stop(graceMs = 15_000) {
    if (!this.running) return this.exit;
    this.child.kill('SIGTERM');
    try {
      return await within(`${this.name} to stop`, this.exited, graceMs);
    } catch {
      this.child.kill('SIGKILL');
      return within(`${this.name} to die`, this.exited, WAIT_MS);
    }
  }
}

// The edge daemon; `http` is its base URL once it serves.
export class Edge extends Child {
  constructor(configPath, env, extraArgs = []) {
    super('orvex-edge', EDGE_BIN, ['--config', configPath, '--no-watch', ...extraArgs], env);
    this.configPath = configPath;
  }

  async ready() {
    const m = await this.waitOutput(/serving: nodes on ([\d.]+):(\d+), HTTP on ([\d.]+):(\d+)/);
    this.nodeAddr = `${m[1]}:${m[2]}`;
    this.nodePort = Number(m[2]);
    this.httpPort = Number(m[4]);
    this.http = `http://${m[3]}:${m[4]}`;
    await waitFor('edge /healthz', async () => (await fetch(`${this.http}/healthz`)).ok);
    return this;
  }

  async json(route, init) {
    const res = await fetch(`${this.http}${route}`, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${route}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  async nodes() {
    return (await this.json('/v1/nodes')).nodes;
  }

  async metricsText() {
    const res = await fetch(`${this.http}/metrics`);
    return res.text();
  }

  async metrics() {
    return parseMetrics(await this.metricsText());
  }

  // Waits until every node id in ids is connected.
  async waitConnected(ids, timeoutMs = WAIT_MS) {
    return waitFor(`nodes ${ids.join(',')} connected`, async () => {
      const nodes = await this.nodes();
      return ids.every((id) => nodes.some((n) => n.node_id === id && n.connected)) && nodes;
    }, { timeoutMs });
  }

  async provider(nodeId, providerId) {
    const n = (await this.nodes()).find((x) => x.node_id === nodeId);
    return n?.providers?.find((p) => p.id === providerId);
  }

  // Sums in_flight and queued across every provider snapshot.
  async snapshotTotals() {
    let inFlight = 0;
    let queued = 0;
    for (const n of await this.nodes()) {
      for (const p of n.providers || []) {
        inFlight += p.in_flight || 0;
        queued += p.queued || 0;
      }
    }
    return { inFlight, queued };
  }

  reload() {
    this.kill('SIGHUP');
  }

  // POST /v1/chat/completions. `standIn` ({delay_ms, words, status, tag})
  // travels in the body, which the tunnel forwards to the model server.
  chat(model, { stream = false, standIn, signal, body = {} } = {}) {
    const b = { model, stream, messages: [{ role: 'user', content: 'hello' }], ...body };
    if (standIn) b.stand_in = standIn;
    return fetch(`${this.http}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(b),
      signal,
    });
  }
}

// Prometheus text -> [{name, labels, value}].
export function parseMetrics(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(/^([a-zA-Z_:][\w:]*)(\{(.*)\})?\s+(\S+)/);
    if (!m) continue;
    const labels = {};
    for (const lm of (m[3] || '').matchAll(/(\w+)="((?:[^"\\]|\\.)*)"/g)) labels[lm[1]] = lm[2];
    out.push({ name: m[1], labels, value: Number(m[4]) });
  }
  return out;
}

export function metricSum(samples, name, filter = {}) {
  return samples
    .filter((s) => s.name === name && Object.entries(filter).every(([k, v]) => s.labels[k] === v))
    .reduce((a, s) => a + s.value, 0);
}

// The stand-in model server.
export class ModelServer extends Child {
  constructor(args = []) {
    super('stand-in', process.execPath, [standInScript, '--port', '0', ...args], {});
  }

  async ready() {
    const m = await this.waitOutput(/\{"listening":(\d+)\}/);
    this.port = Number(m[1]);
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async stats() {
    return (await fetch(`${this.url}/stats`)).json();
  }

  // The exact bytes written for the response whose request carried
  // `x-stand-in-tag: tag`.
  async recorded(tag) {
    const res = await fetch(`${this.url}/recorded?tag=${encodeURIComponent(tag)}`);
    if (!res.ok) throw new Error(`no recorded body for ${tag}: ${res.status}`);
    return Buffer.from(await res.arrayBuffer());
  }
}

// Makes a throwaway CA and an edge certificate for 127.0.0.1 and localhost
// in dir with the openssl command: ca.crt, edge.crt, edge.key (the CA's key
// and the request are removed). Returns the CA's path.
export function makeEdgeCertificate(dir) {
  const f = (name) => path.join(dir, name);
  const openssl = (args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.crt'), '-days', '2', '-subj', '/CN=orvex e2e CA']);
  openssl(['req', ...ec, '-keyout', f('edge.key'), '-out', f('edge.csr'), '-subj', '/CN=orvex-edge']);
  fs.writeFileSync(f('edge.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', f('edge.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('edge.crt'), '-days', '2', '-extfile', f('edge.ext')]);
  for (const n of ['ca.key', 'ca.srl', 'edge.csr', 'edge.ext']) fs.rmSync(f(n), { force: true });
  return f('ca.crt');
}

// A set of processes and a temp directory, torn down together. The
// directory holds the edge's TLS certificate (edge.crt, edge.key: the
// configuration's relative names are taken from its directory) and the CA
// the agents verify it with.
export class Fleet {
  constructor(prefix = 'orvex-e2e-') {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.children = [];
    this.env = {};
    this.caFile = makeEdgeCertificate(this.dir);
  }

  track(c) {
    this.children.push(c);
    return c;
  }

  // Writes the configuration (JSON is valid YAML) and returns its path.
  writeConfig(cfg, name = 'edge.yaml') {
    const p = path.join(this.dir, name);
    const tmp = `${p}.tmp`;
    fs.writeFileSync(tmp, `${JSON.stringify(cfg, null, 2)}\n`);
    fs.renameSync(tmp, p);
    return p;
  }

  async modelServer(args = []) {
    return this.track(new ModelServer(args)).ready();
  }

  async edge(cfg, { env = {}, args = [] } = {}) {
    const p = this.writeConfig(cfg);
    return this.track(new Edge(p, { ...this.env, ...env }, args)).ready();
  }

  // Starts an agent that registers with `token` (passed in the environment).
  node(edgeAddr, token, { args = [], name = 'orvex-node' } = {}) {
    const env = { ORVEX_E2E_TOKEN: token };
    const c = new Child(name, NODE_BIN, ['--edge', edgeAddr, '--edge-ca', this.caFile, '--token-env', 'ORVEX_E2E_TOKEN',
      '--backoff-max-ms', '500', ...args], env);
    return this.track(c);
  }

  async stopAll() {
    await Promise.all(this.children.map((c) => c.stop().catch(() => c.kill('SIGKILL'))));
    const left = this.children.filter((c) => pidAlive(c.pid) && c.running);
    this.children = [];
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (left.length) throw new Error(`processes left behind: ${left.map((c) => `${c.name}:${c.pid}`).join(' ')}`);
  }

  // Every child's output, for a failure message.
  logs() {
    return this.children.map((c) => `--- ${c.name} (pid ${c.pid}) ---\n${c.output.slice(-4000)}`).join('\n');
  }
}

// A configuration with loopback listeners on free ports and short link
// timers, so that a lost node is noticed quickly. Node links run over TLS
// with the Fleet's certificate (written next to the configuration). The
// HTTP worker pool is kept small: each connection slot is a thread, and
// sanitizer builds start
// thousands of threads slowly.
export function baseConfig({ nodes = [], catalog = [], maxQueue = 4, queueTimeoutMs = 60_000, nodePort = 0, httpPort = 0 } = {}) {
  return {
    edge: { id: 'edge-e2e' },
    node_listener: {
      host: '127.0.0.1', port: nodePort, heartbeat_interval_sec: 1, heartbeat_wait_sec: 3,
      tls_cert_file: 'edge.crt', tls_key_file: 'edge.key',
    },
    http: { host: '127.0.0.1', port: httpPort, max_connections: 64 },
    provider_pool: { max_queue: maxQueue, queue_timeout_ms: queueTimeoutMs },
    model_catalog: catalog,
    nodes,
  };
}

// A node with one tunnel provider in front of a model server. With
// adapterCapacity the provider runs on a separate adapter instance whose
// node-side bound is that wide; otherwise the provider is its own adapter and
// the node enforces the same capacity as the edge.
export function tunnelNode(id, token, providerId, servedName, serverUrl, { capacity = 1, priority = 0, adapterCapacity } = {}) {
  const provider = { id: providerId, type: 'vllm', models: [servedName], health: 'available', capacity, priority };
  const node = { id, token, providers: [provider] };
  if (adapterCapacity) {
    const name = `${providerId}-upstream`;
    provider.adapter = name;
    node.adapters = { vllm_instances: [{ name, enabled: true, endpoint: `${serverUrl}/v1`, capacity: adapterCapacity }] };
  } else {
    provider.endpoint = `${serverUrl}/v1`;
  }
  return node;
}

// Reads a streamed response: resolves to the raw bytes and the parsed SSE
// data lines. onChunk(chunkBuffer) runs for each network chunk.
export async function readStream(res, onChunk) {
  const parts = [];
  const reader = res.body.getReader();
  let error = null;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const b = Buffer.from(value);
      parts.push(b);
      if (onChunk) await onChunk(b);
    }
  } catch (e) {
    error = e;
  }
  const raw = Buffer.concat(parts);
  return { raw, events: sseData(raw.toString('utf8')), error };
}

export function sseData(text) {
  return text
    .split('\n')
    .filter((l) => l.startsWith('data: '))
    .map((l) => l.slice(6));
}

// The served model name each data event reports (the stand-in echoes it).
export function servedModel(events) {
  for (const e of events) {
    if (e === '[DONE]') continue;
    try {
      const o = JSON.parse(e);
      if (o.model) return o.model;
    } catch {
      /* not JSON */
    }
  }
  return null;
}
