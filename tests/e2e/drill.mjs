#!/usr/bin/env node
// Fault drill: a steady mix of streamed and plain requests (some cancelled by
// their client) runs against an edge and three agents while agents are
// killed and restarted and the configuration is reloaded. At the end every
// request must have had an answer or a clear error, nothing may be left in
// flight or queued, every lease granted must have been released once, and no
// process or thread may be left behind. Prints the totals; exits 1 on any
// failed check.
//
//   ORVEX_EDGE_BIN=... ORVEX_NODE_BIN=... node tests/e2e/drill.mjs [--seconds N] [--clients N]

import fs from 'node:fs';
import { Fleet, armWatchdog, baseConfig, metricSum, pidAlive, sleep, threadCount, tunnelNode, waitFor } from './lib/fleet.mjs';

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : def;
};
const SECONDS = opt('seconds', Number(process.env.DRILL_SECONDS || 60));
const CLIENTS = opt('clients', 6);
// A request without an answer after this long counts as hung.
const HANG_MS = 60_000;
armWatchdog((SECONDS + 200) * 1000);

const totals = {
  requests: 0,
  ok: 0,
  errors: {}, // status -> count
  cut_streams: 0, // a streamed answer that ended early (its node went away)
  client_cancels: 0,
  hung: 0,
  agent_kills: 0,
  agent_restarts: 0,
  reloads: 0,
};
const failures = [];
const fail = (msg) => {
  failures.push(msg);
  console.error(`FAIL: ${msg}`);
};
const rnd = (n) => Math.floor(Math.random() * n);
const countError = (key) => {
  totals.errors[key] = (totals.errors[key] || 0) + 1;
};

const fleet = new Fleet('orvex-drill-');
const startedPids = [];
// A command-line agent that takes a while, for runs cancelled mid-way.
const slowScript = `${fleet.dir}/slow-agent.sh`;
fs.writeFileSync(slowScript, 'sleep 0.3; echo thinking; sleep 0.7; echo done\n');

function configFor(ms, generation) {
  // Reloads alternate the second node's capacity and an extra catalog model.
  const odd = generation % 2 === 1;
  const catalog = [
    { id: 'chat', providers: { 'prov-a': 'served/a', 'prov-b': 'served/b' } },
    { id: 'echo', providers: { 'echo-cli': 'echo' } },
    { id: 'slow', providers: { 'slow-cli': 'slow' } },
  ];
  if (odd) catalog.push({ id: 'extra', providers: { 'prov-b': 'served/b' } });
  return baseConfig({
    maxQueue: 8,
    queueTimeoutMs: 20_000,
    catalog,
    nodes: [
      tunnelNode('node-a', 'token-a', 'prov-a', 'served/a', ms.url, { capacity: 2, adapterCapacity: 16 }),
      tunnelNode('node-b', 'token-b', 'prov-b', 'served/b', ms.url, { capacity: odd ? 3 : 2, adapterCapacity: 16 }),
      {
        id: 'node-c',
        token: 'token-c',
        providers: [{
          id: 'echo-cli', type: 'cli', models: ['echo'], health: 'available', capacity: 2,
          command: '/bin/echo', args: ['echo:'], no_double_dash: true,
        }, {
          // Lives in the drill's directory, so a leftover child is found by its command line.
          id: 'slow-cli', type: 'cli', models: ['slow'], health: 'available', capacity: 2,
          command: '/bin/sh', args: [slowScript],
        }],
      },
    ],
  });
}

function startAgent(edge, token) {
  const c = fleet.node(edge.nodeAddr, token);
  startedPids.push(c.pid);
  return c;
}

// One request of a random kind; classifies its outcome.
// The mix of requests: [model, streamed, cancelled by the client early].
// Slow runs are rare: they hold their slots for a second. A streamed run
// cancelled by its client is cancelled on its node by the edge.
const MIX = [
  ['chat', true, false], ['chat', true, false], ['chat', true, false], ['chat', true, false],
  ['chat', false, false], ['chat', false, false],
  ['chat', true, true], ['chat', true, true],
  ['echo', true, false], ['echo', false, false],
  ['slow', true, false], ['slow', true, true],
];

async function oneRequest(edge) {
  const [model, stream, cancelEarly] = MIX[rnd(MIX.length)];
  const ac = new AbortController();
  let hung = false;
  const watchdog = setTimeout(() => {
    hung = true;
    ac.abort();
  }, HANG_MS);
  totals.requests++;
  try {
    const res = await edge.chat(model, {
      stream,
      signal: ac.signal,
      standIn: { words: 3 + rnd(30), delay_ms: stream ? 5 + rnd(25) : rnd(50) },
    });
    if (!res.ok) {
      const body = await res.text();
      let message = null;
      try {
        message = JSON.parse(body).error?.message;
      } catch {
        /* checked below */
      }
      if (!message) fail(`status ${res.status} without a JSON error body: ${body.slice(0, 200)}`);
      // Node and request names vary; the shape of the message is what counts.
      countError(`${res.status} ${model}: ${String(message).replace(/"[^"]*"/g, '"…"').slice(0, 100)}`);
      return;
    }
    if (cancelEarly) {
      await res.body.getReader().read();
      ac.abort();
      totals.client_cancels++;
      return;
    }
    let text;
    try {
      text = await res.text();
    } catch {
      if (hung) throw new Error('hung');
      totals.cut_streams++;
      return;
    }
    const complete = stream ? text.endsWith('data: [DONE]\n\n') : isJSON(text);
    if (!complete) {
      // A stream whose node went away ends without [DONE] (or with an error object).
      if (stream) totals.cut_streams++;
      else fail(`a plain 200 answer is not JSON: ${text.slice(0, 200)}`);
      return;
    }
    totals.ok++;
  } catch (e) {
    if (hung) {
      totals.hung++;
      fail(`a ${stream ? 'streamed' : 'plain'} ${model} request had no answer after ${HANG_MS}ms`);
    } else {
      countError(`transport: ${e.cause?.code || e.message}`);
    }
  } finally {
    clearTimeout(watchdog);
  }
}

function isJSON(t) {
  try {
    JSON.parse(t);
    return true;
  } catch {
    return false;
  }
}

async function client(edge, until) {
  while (Date.now() < until) await oneRequest(edge);
}

async function chaos(edge, agents, ms, until) {
  let generation = 0;
  while (Date.now() < until) {
    await sleep(1500 + rnd(2500));
    if (Date.now() >= until) break;
    const action = rnd(3);
    if (action === 2) {
      generation++;
      fleet.writeConfig(configFor(ms, generation));
      edge.reload();
      totals.reloads++;
      continue;
    }
    const token = ['token-a', 'token-b', 'token-c'][rnd(3)];
    const victim = agents[token];
    victim.kill(action === 0 ? 'SIGKILL' : 'SIGTERM');
    await victim.waitExit();
    totals.agent_kills++;
    await sleep(300 + rnd(1200));
    agents[token] = startAgent(edge, token);
    totals.agent_restarts++;
  }
  // Leave the configuration of the first generation in place.
  if (generation % 2 === 1) {
    fleet.writeConfig(configFor(ms, 0));
    edge.reload();
    totals.reloads++;
  }
}

async function checkSettled(edge) {
  let last;
  try {
    await waitFor('zero in flight and zero queued', async () => {
      const m = await edge.metrics();
      const snap = await edge.snapshotTotals();
      last = {
        metric_in_flight: metricSum(m, 'orvex_provider_in_flight'),
        metric_queued: metricSum(m, 'orvex_provider_queued'),
        snapshot_in_flight: snap.inFlight,
        snapshot_queued: snap.queued,
      };
      return Object.values(last).every((v) => v === 0);
    }, { timeoutMs: 30_000, intervalMs: 200 });
  } catch {
    fail(`work left after the settle wait: ${JSON.stringify(last)}`);
  }
  totals.settled = last;
}

async function checkLeases(edge) {
  const m = await edge.metrics();
  if (!m.some((s) => s.name === 'orvex_lease_grants_total')) {
    console.log('notice: this edge has no orvex_lease_grants_total; the lease balance check is skipped');
    return;
  }
  const grants = metricSum(m, 'orvex_lease_grants_total');
  const releases = metricSum(m, 'orvex_lease_releases_total');
  const byReason = Object.fromEntries(m.filter((s) => s.name === 'orvex_lease_releases_total').map((s) => [s.labels.reason, s.value]));
  totals.lease_grants = grants;
  totals.lease_releases = releases;
  totals.lease_releases_by_reason = byReason;
  if (grants !== releases) fail(`lease grants ${grants} != releases ${releases}`);
  if (m.some((s) => s.name === 'orvex_leases_live')) {
    const live = metricSum(m, 'orvex_leases_live');
    totals.leases_live = live;
    if (live !== 0) fail(`${live} lease(s) still live`);
  }
}

async function main() {
  const ms = await fleet.modelServer();
  startedPids.push(ms.pid);
  const edge = await fleet.edge(configFor(ms, 0));
  startedPids.push(edge.pid);
  const agents = {};
  for (const t of ['token-a', 'token-b', 'token-c']) agents[t] = startAgent(edge, t);
  await edge.waitConnected(['node-a', 'node-b', 'node-c']);
  totals.edge_threads_start = threadCount(edge.pid);

  const until = Date.now() + SECONDS * 1000;
  const clients = Array.from({ length: CLIENTS }, () => client(edge, until));
  await Promise.all([chaos(edge, agents, ms, until), ...clients]);

  // Every agent back and connected, then nothing may remain in flight.
  for (const [t, a] of Object.entries(agents)) if (!a.running) agents[t] = startAgent(edge, t);
  try {
    await edge.waitConnected(['node-a', 'node-b', 'node-c']);
  } catch (e) {
    fail(e.message);
  }
  // One clean request per model after the storm.
  for (const model of ['chat', 'echo', 'slow']) {
    const res = await edge.chat(model, { standIn: { words: 2 } });
    if (res.status !== 200) fail(`after the drill, ${model} answered ${res.status}: ${await res.text()}`);
    else await res.text();
  }
  await checkSettled(edge);
  await checkLeases(edge);

  // The edge's threads come back once idle (connection workers may linger briefly).
  let threads = threadCount(edge.pid);
  try {
    await waitFor('edge threads to settle', () => {
      threads = threadCount(edge.pid);
      return threads <= totals.edge_threads_start + 20;
    }, { timeoutMs: 15_000, intervalMs: 200 });
  } catch {
    fail(`edge threads ${totals.edge_threads_start} at start, ${threads} at the end`);
  }
  totals.edge_threads_end = threads;
  const stats = await ms.stats();
  totals.model_server = stats;
}

let code = 0;
try {
  await main();
} catch (e) {
  fail(`drill aborted: ${e.stack || e.message}`);
  console.error(fleet.logs());
}
const dir = fleet.dir;
try {
  const edgeExit = fleet.children.find((c) => c.name === 'orvex-edge');
  await fleet.stopAll();
  if (edgeExit && edgeExit.exit && edgeExit.exit.code !== 0) fail(`the edge stopped with ${JSON.stringify(edgeExit.exit)}`);
} catch (e) {
  fail(e.message);
}
const left = startedPids.filter(pidAlive);
if (left.length) fail(`processes left behind: ${left.join(' ')}`);
// Nothing else may still run from this drill's directory (configuration path).
for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
  try {
    if (fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(dir) && pidAlive(Number(p))) fail(`process ${p} from the drill remains`);
  } catch {
    /* gone */
  }
}
totals.processes_started = startedPids.length;
totals.failures = failures.length;
console.log(JSON.stringify({ drill_seconds: SECONDS, clients: CLIENTS, ...totals }, null, 2));
if (failures.length) {
  console.error(`fault drill FAILED (${failures.length} check(s))`);
  code = 1;
} else {
  console.log('fault drill passed');
}
process.exit(code);
