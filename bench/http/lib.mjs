// Shared pieces of the HTTP front-end benchmark (bench/http/run.sh): the
// processes it starts and stops by PID, what it reads of them in /proc, the
// configurations it writes for nginx and the edge, and a wrk runner.
//
// Every process is started on loopback and recorded in a PID file (one PID a
// line) that run.sh's trap reads, so that a driver killed from outside still
// leaves nothing behind. stopAll() ends them (SIGTERM, then SIGKILL after a
// bounded wait, with any children they forked) and reaps them. Every wait is
// bounded.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const standInScript = path.join(repo, 'tools', 'stand-in-model-server.mjs');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function log(msg) {
  process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${msg}\n`);
}

// ---------------------------------------------------------------------------
// Options: --name value or --name=value.

export function argParser(argv) {
  return (name, def) => {
    const i = argv.indexOf(`--${name}`);
    if (i >= 0 && i + 1 < argv.length) return argv[i + 1];
    const eq = argv.find((a) => a.startsWith(`--${name}=`));
    return eq ? eq.slice(name.length + 3) : def;
  };
}

// ---------------------------------------------------------------------------
// Processes

const children = [];
const pidFile = process.env.ORVEX_BENCH_PID_FILE || '';

// "PID start-time" lines: run.sh's trap only signals a PID whose start time
// (field 22 of /proc/PID/stat) is still the recorded one, so that a PID the
// system has since given to another process is left alone.
export function startTime(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[19];
  } catch {
    return null;
  }
}

function recordPid(pid) {
  const st = pid ? startTime(pid) : null;
  if (pidFile && st) fs.appendFileSync(pidFile, `${pid} ${st}\n`);
}

// Records the processes a started one forked (nginx's workers) for the trap.
export function recordChildren(c) {
  for (const p of descendants(c.pid)) recordPid(p);
}

export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const t of tasks) {
      let kids = '';
      try {
        kids = fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) {
        out.push(k);
        walk(k);
      }
    }
  };
  walk(pid);
  return out;
}

function killTree(c, sig) {
  for (const p of [...descendants(c.pid), c.pid]) {
    try {
      process.kill(p, sig);
    } catch {
      /* gone */
    }
  }
}

process.on('exit', () => {
  for (const c of children) if (c.running) killTree(c, 'SIGKILL');
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(130));

// Starts a process; its output is kept (bounded) for readiness lines and
// failure messages.
export function start(name, cmd, args, { env = {}, wrap = [] } = {}) {
  const argv = [...wrap, cmd, ...args];
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const c = { name, child, pid: child.pid, output: '', running: true, exit: null };
  recordPid(child.pid);
  const keep = (d) => {
    c.output = (c.output + d.toString()).slice(-262144);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  c.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      c.running = false;
      c.exit = { code, signal };
      resolve(c.exit);
    });
    child.on('error', (e) => {
      c.output += `\nspawn error: ${e.message}\n`;
      c.running = false;
      c.exit = { code: -1, signal: null };
      resolve(c.exit);
    });
  });
  children.push(c);
  return c;
}

export async function stop(c, graceMs = 10000) {
  if (!c.running) return c.exit;
  const kids = descendants(c.pid);
  c.child.kill('SIGTERM');
  const t = setTimeout(() => killTree(c, 'SIGKILL'), graceMs);
  await c.exited;
  clearTimeout(t);
  for (const k of kids) {
    try {
      process.kill(k, 'SIGKILL');
    } catch {
      /* gone */
    }
  }
  return c.exit;
}

export async function stopAll() {
  for (const c of [...children].reverse()) await stop(c);
}

export async function waitFor(what, check, { child = null, seconds = 60, intervalMs = 50 } = {}) {
  const until = Date.now() + seconds * 1000;
  let last = null;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (child && !child.running) throw new Error(`${what}: ${child.name} exited ${JSON.stringify(child.exit)}\n${child.output.slice(-3000)}`);
    if (Date.now() > until) {
      throw new Error(`${what}: not ready after ${seconds} s${last ? ` (${last.message})` : ''}\n${child ? child.output.slice(-3000) : ''}`);
    }
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---------------------------------------------------------------------------
// /proc

// CPU seconds (user + system, every thread) of a process and every process
// below it (nginx's workers).
export function treeCpuSeconds(pid) {
  let ticks = 0;
  for (const p of [pid, ...descendants(pid)]) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      /* gone */
    }
  }
  return ticks / 100;
}

// CPU seconds of each thread of a process, by "name/TID" (name from
// /proc/PID/task/TID/comm), for a breakdown.
export function threadCpuSeconds(pid) {
  const out = {};
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const t of tasks) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8').split(') ')[1].split(' ');
      const name = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
      out[`${name}/${t}`] = (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      /* gone */
    }
  }
  return out;
}

export function cpuOf(procs) {
  return procs.reduce((a, c) => a + treeCpuSeconds(c.pid), 0);
}

export function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]);
}

export function treeRssKiB(pid) {
  return [pid, ...descendants(pid)].reduce((a, p) => {
    try {
      return a + rssKiB(p);
    } catch {
      return a;
    }
  }, 0);
}

export function threadCount(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).length;
  } catch {
    return 0;
  }
}

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// ---------------------------------------------------------------------------
// Percentiles and formatting

export function pct(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : '-');

// ---------------------------------------------------------------------------
// Requests

// One POST with a JSON body; resolves {status, headers, body, ms}.
export function post(port, route, body, { headers = {}, agent, localAddress, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const data = typeof body === 'string' ? body : JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, path: route, method: 'POST', agent, localAddress,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data), ...headers },
    }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString('utf8'),
        ms: Number(process.hrtime.bigint() - t0) / 1e6,
      }));
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

export function get(port, route) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: route, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.setTimeout(30000, () => req.destroy(new Error('no answer within 30 s')));
    req.on('error', reject);
  });
}

// Prometheus text -> {name or name{labels}: value}, and a sum by name.
export function parseMetrics(text) {
  const out = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(/^(\S+?)(\{.*\})?\s+(\S+)$/);
    if (m) out[m[1] + (m[2] || '')] = Number(m[3]);
  }
  return out;
}

export function metricSum(metrics, name) {
  return Object.entries(metrics)
    .filter(([k]) => k === name || k.startsWith(`${name}{`))
    .reduce((a, [, v]) => a + v, 0);
}

// ---------------------------------------------------------------------------
// wrk

// Runs wrk with bench/http/chat.lua; resolves the figures its done() hook
// prints (latencies in microseconds).
export async function runWrk({ port, route = '/v1/chat/completions', model, headers = {}, connections, threads, seconds, timeoutS = 10, delayMs = 0 }) {
  const t = Math.max(1, Math.min(threads, connections));
  const c = start('wrk', 'wrk', [
    `-t${t}`, `-c${connections}`, `-d${seconds}s`, `--timeout`, `${timeoutS}s`, '--latency',
    '-s', path.join(here, 'chat.lua'), `http://127.0.0.1:${port}${route}`,
  ], {
    env: {
      BENCH_MODEL: model,
      BENCH_DELAY_MS: String(delayMs),
      BENCH_HEADERS: Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join('\n'),
    },
  });
  const exit = await c.exited;
  const m = c.output.match(/WRKJSON (\{.*\})/);
  if (exit.code !== 0 || !m) throw new Error(`wrk failed (${JSON.stringify(exit)}):\n${c.output.slice(-3000)}`);
  const r = JSON.parse(m[1]);
  r.text = c.output.replace(/WRKJSON .*\n?/, '');
  return r;
}

// ---------------------------------------------------------------------------
// nginx

// An nginx of its own: prefix, configuration, PID file and logs in `dir`, in
// the foreground (daemon off) with a master process and `workers` worker
// processes. Started as root, the whole of it runs as nobody (setpriv), the
// prefix given to that user; otherwise as the calling user.
export function nginxConf({ dir, workers, servers, upstreams = '', maxFds = Math.min(65536, Number(process.env.ORVEX_BENCH_NOFILE || 20000)) }) {
  return `
daemon off;
master_process on;
worker_processes ${workers};
worker_rlimit_nofile ${maxFds};
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections ${maxFds}; multi_accept on; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  gzip off;
${upstreams}
${servers}
}
`;
}

export async function startNginx(name, dir, conf) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  let wrap = [];
  if (process.getuid() === 0) {
    fs.chmodSync(path.dirname(dir), 0o755);
    fs.chownSync(dir, 65534, 65534);
    wrap = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
  }
  return start(name, 'nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], { wrap });
}

// The token of agent i (1-based) of a fleet, and the configuration's
// reference to it: the edge reads ORVEX_FLEET_TOKEN_<i> from its environment.
export const fleetToken = (i) => `fleet-token-${i}`;
export const fleetTokenRef = (i) => `\${ORVEX_FLEET_TOKEN_${i}}`;

// Starts orvex-edge with `config` (its nodes' tokens given as fleetTokenRef)
// written to `file`, then `agents` orvex-node agents over the plaintext node
// link (agent i registers as node n<i>); resolves once every agent is
// connected and `probeBody` posted to /v1/chat/completions got a 200.
// Resolves {edge, agents, port}.
export async function startFleet({ name, file, config, agents, edgeBin, nodeBin, probeBody }) {
  fs.writeFileSync(file, `${JSON.stringify(config, null, 2)}\n`);
  const tokens = Object.fromEntries(Array.from({ length: agents }, (_, i) => [`ORVEX_FLEET_TOKEN_${i + 1}`, fleetToken(i + 1)]));
  const edge = start(name, edgeBin, ['--config', file, '--no-watch'], { env: tokens });
  // The start-up line (info) names the ports.
  const m = await waitFor(`${name} start`, () => edge.output.match(/serving: nodes on (\S+), HTTP on 127\.0\.0\.1:(\d+)/), { child: edge });
  const o = { edge, agents: [], port: Number(m[2]) };
  for (let i = 1; i <= agents; i++) {
    o.agents.push(start(`${name} agent n${i}`, nodeBin, ['--edge', m[1], '--plaintext', '--token-env', 'ORVEX_FLEET_TOKEN', '--log-level', 'warn'],
      { env: { ORVEX_FLEET_TOKEN: fleetToken(i) } }));
  }
  await waitFor(`${name}: ${agents} agents connected`, async () => {
    const nodes = JSON.parse((await get(o.port, '/v1/nodes')).body).nodes ?? [];
    return nodes.filter((n) => n.connected).length === agents;
  }, { child: edge });
  await waitFor(`${name}: a chat completion`, async () => (await post(o.port, '/v1/chat/completions', probeBody)).status === 200, { child: edge });
  return o;
}

