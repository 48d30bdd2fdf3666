// The official OpenAI Node.js client against a real fleet on loopback: the
// stand-in model server, orvex-edge and one orvex-node agent. One catalog
// model is tunnelled to the stand-in server, one runs as a command-line
// program (/bin/cat) on the node, so both of the edge's answer paths meet the
// client's parser; a third goes to a stand-in server that streams slowly, on
// a provider with one slot, for a client that walks away mid-stream.
//
//   ORVEX_EDGE_BIN=... ORVEX_NODE_BIN=... node --test openai_client.test.mjs
//
// Every process is started on free loopback ports, waited for with a
// deadline, and stopped and reaped in `after` (and killed if the test
// process exits early).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const buildDir = process.env.ORVEX_BUILD_DIR ?? path.join(repo, 'build', 'default');
const edgeBin = process.env.ORVEX_EDGE_BIN ?? path.join(buildDir, 'apps', 'orvex-edge', 'orvex-edge');
const nodeBin = process.env.ORVEX_NODE_BIN ?? path.join(buildDir, 'apps', 'orvex-node', 'orvex-node');
const standIn = path.join(repo, 'tools', 'stand-in-model-server.mjs');

const START_DEADLINE_MS = 20000;
const STOP_DEADLINE_MS = 5000;

const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});

// Starts a program and records its output; `lines` holds what it printed.
function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  const keep = (d) => {
    child.output += d.toString();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}

// Waits until `re` matches the child's output; fails on exit or deadline.
async function waitForOutput(child, re, what) {
  const until = Date.now() + START_DEADLINE_MS;
  for (;;) {
    const m = child.output.match(re);
    if (m) return m;
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}:\n${child.output}`);
    if (Date.now() > until) throw new Error(`${what} not ready in time:\n${child.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Stops a child with SIGTERM (SIGKILL after the deadline); resolves with
// its exit code, or the signal that ended it.
async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_DEADLINE_MS);
    await child.exited;
    clearTimeout(timer);
  }
  return child.exitCode ?? child.signalCode;
}

function edgeConfig(standInPort, slowPort) {
  return `
edge: {id: client-test-edge}
node_listener: {host: 127.0.0.1, port: 0, plaintext: true}
http: {host: 127.0.0.1, port: 0}
provider_pool: {max_queue: 16, queue_timeout_ms: 10000}
model_catalog:
  - id: tunnelled
    display_name: Stand-in server through a tunnel
    providers: {stand-in: upstream-name}
  - id: echo
    display_name: cat on the node
    providers: {cat: echo}
  - id: slow
    display_name: A stand-in server that streams slowly
    providers: {slow-stand-in: upstream-name}
nodes:
  - id: worker
    token: \${CLIENT_TEST_TOKEN}
    runtime: {concurrency: 4}
    providers:
      - {id: stand-in, type: openai_compat, models: [upstream-name], health: available, capacity: 4,
         endpoint: "http://127.0.0.1:${standInPort}/v1"}
      - {id: slow-stand-in, type: openai_compat, models: [upstream-name], health: available, capacity: 1,
         endpoint: "http://127.0.0.1:${slowPort}/v1"}
      - {id: cat, type: cli, models: [echo], health: available, capacity: 4, command: /bin/cat, mode: stdin}
`;
}

let dir;
let client;
let baseURL;
let slowURL;
let server;
let edge;
let agent;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'orvex-client-test-'));
  server = start(process.execPath, [standIn, '--port', '0', '--models', 'upstream-name', '--words', '6']);
  const [, port] = await waitForOutput(server, /"listening":\s*(\d+)/, 'stand-in server');

  // 40 words 50 ms apart: a stream that is still running when the client
  // walks away.
  const slow = start(process.execPath, [standIn, '--port', '0', '--models', 'upstream-name', '--words', '40',
    '--delay-ms', '50']);
  const [, slowPort] = await waitForOutput(slow, /"listening":\s*(\d+)/, 'stand-in server (slow)');
  slowURL = `http://127.0.0.1:${slowPort}`;

  const token = randomBytes(16).toString('hex');
  const cfg = path.join(dir, 'edge.yaml');
  writeFileSync(cfg, edgeConfig(port, slowPort));
  edge = start(edgeBin, ['--config', cfg, '--no-watch'], { CLIENT_TEST_TOKEN: token });
  const [, nodeAddr, httpAddr] = await waitForOutput(
    edge, /serving: nodes on (\S+), HTTP on (\S+)/, 'orvex-edge');

  agent = start(nodeBin, ['--edge', nodeAddr, '--plaintext', '--token-env', 'CLIENT_TEST_TOKEN'], {
    CLIENT_TEST_TOKEN: token,
  });
  baseURL = `http://${httpAddr}/v1`;
  const until = Date.now() + START_DEADLINE_MS;
  for (;;) {
    const r = await fetch(`${baseURL}/nodes`).then((x) => x.json()).catch(() => null);
    if (r?.nodes?.some((n) => n.connected)) break;
    if (agent.exitCode !== null) throw new Error(`orvex-node exited:\n${agent.output}`);
    if (Date.now() > until) throw new Error(`the node did not register:\n${agent.output}\n${edge.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  client = new OpenAI({ apiKey: 'unused', baseURL, maxRetries: 0, timeout: 20000 });
});

after(async () => {
  // The agent first, so that the edge sees an orderly goodbye.
  for (const c of [...children].reverse()) await stop(c);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('the OpenAI client against orvex-edge', { timeout: 60000 }, () => {
  test('models.list shows the catalog', async () => {
    const ids = [];
    for await (const m of client.models.list()) {
      assert.equal(m.object, 'model');
      assert.equal(m.owned_by, 'client-test-edge');
      ids.push(m.id);
    }
    assert.deepEqual(ids.sort(), ['echo', 'slow', 'tunnelled']);
  });

  // Each model path answers the same calls; what differs is the content.
  const paths = [
    // The stand-in server echoes the model name it received: the provider's.
    { model: 'tunnelled', prompt: 'say something', expect: 'word1 word2 word3 word4 word5 word6', minChunks: 6,
      answeredAs: 'upstream-name' },
    // cat reports no token counts: the completion has no usage (not zeros).
    { model: 'echo', prompt: 'round trip through cat', expect: 'round trip through cat', minChunks: 1,
      answeredAs: 'echo', noUsage: true },
  ];

  for (const p of paths) {
    test(`chat.completions.create (${p.model})`, async () => {
      const r = await client.chat.completions.create({
        model: p.model,
        messages: [{ role: 'user', content: p.prompt }],
      });
      assert.equal(r.object, 'chat.completion');
      assert.equal(r.model, p.answeredAs);
      assert.equal(r.choices.length, 1);
      assert.equal(r.choices[0].message.role, 'assistant');
      assert.equal(r.choices[0].message.content.trim(), p.expect);
      assert.equal(r.choices[0].finish_reason, 'stop');
      if (p.noUsage) assert.equal(r.usage, undefined);
    });

    test(`a streamed chat completion read chunk by chunk (${p.model})`, async () => {
      const stream = await client.chat.completions.create({
        model: p.model,
        messages: [{ role: 'user', content: p.prompt }],
        stream: true,
      });
      let text = '';
      let contentChunks = 0;
      let finish = null;
      for await (const chunk of stream) {
        assert.equal(chunk.object, 'chat.completion.chunk');
        if (p.noUsage) assert.equal(chunk.usage, undefined);
        const choice = chunk.choices[0];
        if (!choice) continue; // a usage-only chunk
        assert.equal(finish, null, 'no chunk after the one that finished');
        if (choice.delta?.content) {
          contentChunks++;
          text += choice.delta.content;
        }
        if (choice.finish_reason) finish = choice.finish_reason;
      }
      assert.ok(contentChunks >= p.minChunks, `${contentChunks} content chunks`);
      assert.equal(text.trim(), p.expect);
      assert.equal(finish, 'stop');
    });
  }

  test('an unknown model surfaces as the client\'s NotFoundError', async () => {
    for (const stream of [false, true]) {
      await assert.rejects(
        client.chat.completions.create({ model: 'nope', messages: [{ role: 'user', content: 'x' }], stream }),
        (err) => {
          assert.ok(err instanceof OpenAI.NotFoundError, `stream=${stream}: got ${err?.constructor?.name}`);
          assert.ok(err instanceof OpenAI.APIError);
          assert.equal(err.status, 404);
          assert.equal(err.type, 'not_found_error');
          assert.match(err.message, /model "nope" not found/);
          return true;
        },
      );
    }
  });

  // Opens a slow stream on the provider with one slot, reads two chunks and
  // walks away.
  async function walkAwayMidStream() {
    const controller = new AbortController();
    const stream = await client.chat.completions.create(
      { model: 'slow', messages: [{ role: 'user', content: 'go on' }], stream: true },
      { signal: controller.signal },
    );
    let chunks = 0;
    try {
      for await (const chunk of stream) {
        if (chunk.choices[0]?.delta?.content) chunks++;
        if (chunks === 2) {
          controller.abort();
          break;
        }
      }
    } catch (err) {
      if (!(err instanceof OpenAI.APIUserAbortError) && err.name !== 'AbortError') throw err;
    }
    assert.equal(chunks, 2);
  }

  // Polls until check() returns true; fails with what() after the deadline.
  async function eventually(check, what) {
    const until = Date.now() + 10000;
    for (;;) {
      if (await check()) return;
      assert.ok(Date.now() < until, what());
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  const slowStats = () => fetch(`${slowURL}/stats`).then((r) => r.json());

  test('a client that walks away mid-stream frees the slot for the next request', async () => {
    await walkAwayMidStream();
    let inFlight;
    await eventually(async () => {
      const nodes = await fetch(`${baseURL}/nodes`).then((r) => r.json());
      inFlight = nodes.nodes[0].providers.find((x) => x.id === 'slow-stand-in').in_flight;
      return inFlight === 0;
    }, () => `the slot was not released: in_flight ${inFlight}`);
    // The freed slot (capacity 1) takes the next request.
    const r = await client.chat.completions.create({
      model: 'slow', messages: [{ role: 'user', content: 'x' }], max_tokens: 2,
    });
    assert.equal(r.choices[0].message.content, 'word1 word2');
  });

  // The model server should stop generating for a client that has gone: the
  // stand-in server counts such a request as "aborted".
  test('a client that walks away mid-stream ends the upstream request', async () => {
      let before;
      await eventually(async () => {
        before = await slowStats();
        return before.active === 0;
      }, () => `an earlier upstream request is still running: ${JSON.stringify(before)}`);
      await walkAwayMidStream();
      let stats;
      await eventually(async () => {
        stats = await slowStats();
        return stats.active === 0 && stats.requests === before.requests + 1;
      }, () => `the upstream request is still running: ${JSON.stringify(stats)}`);
      assert.equal(stats.aborted, before.aborted + 1, `upstream finished instead: ${JSON.stringify(stats)}`);
    });

  test('a bad request surfaces as the client\'s BadRequestError', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'echo', messages: 'not a list' }),
      (err) => {
        assert.ok(err instanceof OpenAI.BadRequestError, `got ${err?.constructor?.name}`);
        assert.equal(err.status, 400);
        return true;
      },
    );
  });

  // Last: the daemons stop cleanly after serving (a crash, a hang or a
  // sanitizer report on the way out shows as another exit status).
  test('the agent and the edge exit with 0 on SIGTERM', async () => {
    for (const c of [agent, edge]) {
      const status = await stop(c);
      assert.equal(status, 0, `${c.spawnargs[0]} ended with ${status}:\n${c.output.slice(-4000)}`);
    }
  });
});
