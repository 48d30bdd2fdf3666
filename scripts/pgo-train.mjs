#!/usr/bin/env node
// The training run of a profile-guided build (scripts/build-pgo.sh runs it
// between the instrumented and the optimised build): starts the stand-in
// model server, the instrumented orvex-edge and one orvex-node, sends them
// the traffic they serve in common use, then stops both with SIGTERM, so
// that each writes its profile (.gcda files beside its objects) as it exits.
//
//   node scripts/pgo-train.mjs --build-dir DIR [--seconds 20]
//
// Traffic, on loopback only:
//   - one client on a kept-alive connection: chat completions through a
//     provider tunnel, not streamed and streamed (Accept-Encoding: gzip, an
//     SSE content type with parameters), and text completions;
//   - the same through a run provider (type ollama: the agent runs it
//     against the stand-in's Ollama API), and runs through POST /v1/runs;
//   - many clients at once, new connections, some streams hung up mid-way;
//   - the read routes: models, nodes, metrics, the status page.
// Exits 1 when a request fails or a process does not exit by itself on
// SIGTERM (a killed process writes no profile).

import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  argParser, fleetTokenRef, get, log, post, standInScript, start, startFleet, stop, waitFor,
} from '../bench/http/lib.mjs';

const arg = argParser(process.argv.slice(2));
const buildDir = path.resolve(arg('build-dir', ''));
const seconds = Number(arg('seconds', '20'));
if (!arg('build-dir', '')) {
  console.error('pgo-train: --build-dir DIR is required');
  process.exit(2);
}
const tunnelModel = 'train';
const runModel = 'train-run';
const dir = mkdtempSync(path.join(os.tmpdir(), 'orvex-pgo-train-'));
let failures = 0;

function fail(what) {
  failures++;
  if (failures <= 10) log(`pgo-train: ${what}`);
}

function edgeConfig(standInPort) {
  return {
    edge: { id: 'pgo-train' },
    node_listener: { host: '127.0.0.1', port: 0, plaintext: true },
    http: { host: '127.0.0.1', port: 0 },
    model_catalog: [
      { id: tunnelModel, providers: { tunnel: tunnelModel }, default_max_tokens: 64 },
      { id: runModel, providers: { run: runModel } },
    ],
    nodes: [{
      id: 'n1', token: fleetTokenRef(1), runtime: { concurrency: 256 },
      providers: [
        { id: 'tunnel', type: 'openai_compat', models: [tunnelModel], health: 'available', capacity: 256,
          endpoint: `http://127.0.0.1:${standInPort}/v1` },
        { id: 'run', type: 'ollama', models: [runModel], health: 'available', capacity: 256,
          base_url: `http://127.0.0.1:${standInPort}` },
      ],
    }],
  };
}

const chatBody = (model, stream, extra = {}) => ({
  model, stream, messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Say eight words.' }],
  temperature: 0.2, ...extra,
});

// One streamed request; resolves once the stream ended with [DONE], or once
// hangUpAfter chunks came (the client then closes the connection).
function stream(port, route, body, { agent = false, hangUpAfter = 0 } = {}) {
  return new Promise((resolve) => {
    const data = JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, path: route, method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data), 'accept-encoding': 'gzip' } }, (res) => {
      let chunks = 0;
      let tail = '';
      let hungUp = false;
      res.on('data', (d) => {
        tail = (tail + d.toString('utf8')).slice(-64);
        if (hangUpAfter > 0 && ++chunks >= hangUpAfter && !hungUp) {
          hungUp = true;
          req.destroy();
          resolve();
        }
      });
      res.on('end', () => {
        if (hungUp) return;
        if (res.statusCode !== 200 || !tail.includes('[DONE]')) fail(`${route} (${body.model}): streamed answer ${res.statusCode} without [DONE], ending ${JSON.stringify(tail)}`);
        resolve();
      });
      res.on('error', () => resolve());
    });
    req.setTimeout(30000, () => req.destroy(new Error('no answer within 30 s')));
    req.on('error', (e) => {
      if (hangUpAfter === 0) fail(`${route}: ${e.message}`);
      resolve();
    });
    req.end(data);
  });
}

async function plain(port, route, body, agent = false) {
  try {
    const r = await post(port, route, body, { agent, timeoutMs: 30000 });
    if (r.status !== 200) fail(`${route}: status ${r.status}: ${r.body.slice(0, 200)}`);
    return r;
  } catch (e) {
    fail(`${route}: ${e.message}`);
    return null;
  }
}

// One client, one kept-alive connection, requests one after the other.
async function sequential(port, until) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 0; Date.now() < until; i++) {
    await plain(port, '/v1/chat/completions', chatBody(tunnelModel, false, { stand_in: { delay_ms: 0 } }), agent);
    await stream(port, '/v1/chat/completions', chatBody(tunnelModel, true, { stand_in: { delay_ms: 1 } }), { agent });
    if (i % 4 === 0) {
      await plain(port, '/v1/completions', { model: tunnelModel, prompt: 'Say eight words.', max_tokens: 16 }, agent);
      await plain(port, '/v1/chat/completions', chatBody(runModel, false), agent);
      await stream(port, '/v1/chat/completions', chatBody(runModel, true), { agent });
    }
    if (i % 16 === 0) {
      await plain(port, '/v1/runs', { provider_pool: true, model_group_key: runModel, prompt: 'a run' }, agent);
      for (const route of ['/v1/models', `/v1/models/${tunnelModel}`, '/v1/nodes', '/metrics', '/']) {
        const r = await get(port, route);
        if (r.status !== 200) fail(`GET ${route}: status ${r.status}`);
      }
    }
  }
  agent.destroy();
}

// Many clients at once on new connections, a fifth of the streams hung up.
async function concurrent(port, until, clients) {
  await Promise.all(Array.from({ length: clients }, async (_, c) => {
    for (let i = 0; Date.now() < until; i++) {
      const model = (c + i) % 5 === 0 ? runModel : tunnelModel;
      if (i % 2 === 0) {
        await plain(port, '/v1/chat/completions', chatBody(model, false, model === tunnelModel ? { stand_in: { delay_ms: 0 } } : {}));
      } else {
        await stream(port, '/v1/chat/completions', chatBody(model, true, model === tunnelModel ? { stand_in: { delay_ms: 2 } } : {}),
          { hangUpAfter: i % 5 === 1 ? 2 : 0 });
      }
    }
  }));
}

async function main() {
  const edgeBin = path.join(buildDir, 'apps', 'orvex-edge', 'orvex-edge');
  const nodeBin = path.join(buildDir, 'apps', 'orvex-node', 'orvex-node');
  const standIn = start('stand-in', process.execPath, [standInScript, '--port', '0', '--models', `${tunnelModel},${runModel}`,
    '--sse-content-type', 'text/event-stream; charset=utf-8']);
  const standInPort = Number((await waitFor('stand-in', () => standIn.output.match(/"listening":\s*(\d+)/), { child: standIn }))[1]);
  const { edge, agents, port } = await startFleet({
    name: 'orvex-edge', file: path.join(dir, 'edge.yaml'), config: edgeConfig(standInPort), agents: 1,
    edgeBin, nodeBin, probeBody: chatBody(tunnelModel, false),
  });
  log(`pgo-train: ${seconds} s of traffic on 127.0.0.1:${port}`);
  const half = Date.now() + (seconds * 1000) / 2;
  await sequential(port, half);
  await Promise.all([sequential(port, Date.now() + (seconds * 1000) / 2), concurrent(port, Date.now() + (seconds * 1000) / 2, 32)]);

  // Agent first, then the edge: each must exit by itself to write its profile.
  for (const c of [agents[0], edge]) {
    const exit = await stop(c, 20000);
    if (exit.code !== 0) fail(`${c.name} exited with ${JSON.stringify(exit)} on SIGTERM`);
  }
  await stop(standIn);
  rmSync(dir, { recursive: true, force: true });
  if (failures > 0) {
    log(`pgo-train: ${failures} failures`);
    process.exit(1);
  }
  log('pgo-train: done');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
