// Provider-pool admission across two nodes: spreading by load, the queue's
// arrival order and bound, and a node agent lost in the middle of a stream.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Fleet, baseConfig, readStream, servedModel, sseData, tunnelNode, waitFor, within } from './lib/fleet.mjs';

const SERVED = { 'node-a': 'served/a', 'node-b': 'served/b' };

// Two nodes, one slot each, both serving `pooled`; two waiting requests at most.
// The agents' own bound is wider than the edge's slot: these tests watch the
// edge's admission.
async function twoNodeFleet(fleet) {
  const ms = await fleet.modelServer();
  const edge = await fleet.edge(baseConfig({
    maxQueue: 2,
    catalog: [{ id: 'pooled', providers: { 'prov-a': SERVED['node-a'], 'prov-b': SERVED['node-b'] } }],
    nodes: [
      tunnelNode('node-a', 'token-a', 'prov-a', SERVED['node-a'], ms.url, { adapterCapacity: 8 }),
      tunnelNode('node-b', 'token-b', 'prov-b', SERVED['node-b'], ms.url, { adapterCapacity: 8 }),
    ],
  }));
  const agents = { 'node-a': fleet.node(edge.nodeAddr, 'token-a'), 'node-b': fleet.node(edge.nodeAddr, 'token-b') };
  await edge.waitConnected(['node-a', 'node-b']);
  return { ms, edge, agents };
}

// A long streamed request holding a slot until aborted; resolves once its
// first chunk arrived, with the served model name that chunk carries.
async function hold(edge) {
  const ac = new AbortController();
  const res = await edge.chat('pooled', { stream: true, signal: ac.signal, standIn: { words: 2000, delay_ms: 20 } });
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  const first = await within('first chunk of a held stream', reader.read());
  const served = servedModel(sseData(Buffer.from(first.value).toString('utf8')));
  const rest = (async () => {
    const parts = [Buffer.from(first.value)];
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { raw: Buffer.concat(parts), error: null };
        parts.push(Buffer.from(value));
      }
    } catch (error) {
      return { raw: Buffer.concat(parts), error };
    }
  })();
  return { served, abort: () => ac.abort(), rest };
}

// A short plain request; `settled` turns true once it has an answer.
// `order`, when given, collects the requests in the order they settle.
function waiting(edge, order) {
  const w = { settled: false };
  w.done = edge.chat('pooled', { standIn: { words: 3 } }).then(async (res) => {
    const text = await res.text();
    w.settled = true;
    order?.push(w);
    return { status: res.status, body: text, model: res.ok ? JSON.parse(text).model : null };
  });
  return w;
}

const nodeOf = (served) => Object.keys(SERVED).find((k) => SERVED[k] === served);

async function queuedCount(edge) {
  const nodes = await edge.nodes();
  return Math.max(0, ...nodes.flatMap((n) => (n.providers || []).map((p) => p.queued || 0)));
}

async function providerLoads(edge) {
  const out = {};
  for (const n of await edge.nodes()) for (const p of n.providers || []) out[n.node_id] = p.in_flight;
  return out;
}

describe('provider-pool admission', () => {
  const fleet = new Fleet();
  let edge;

  before(async () => {
    ({ edge } = await twoNodeFleet(fleet));
  });
  after(() => fleet.stopAll());

  test('spreads by load, queues the excess in arrival order and refuses beyond the queue with 429', async () => {
    const h1 = await hold(edge);
    const h2 = await hold(edge);
    // The second request goes to the idle node, not behind the first.
    assert.deepEqual([h1.served, h2.served].sort(), [SERVED['node-a'], SERVED['node-b']]);
    assert.deepEqual(await providerLoads(edge), { 'node-a': 1, 'node-b': 1 });

    const settleOrder = [];
    const first = waiting(edge, settleOrder);
    await waitFor('one queued request', async () => (await queuedCount(edge)) === 1);
    const second = waiting(edge, settleOrder);
    await waitFor('two queued requests', async () => (await queuedCount(edge)) === 2);

    const refused = await edge.chat('pooled', { standIn: { words: 3 } });
    assert.equal(refused.status, 429);
    assert.equal(refused.headers.get('retry-after'), '1');
    assert.equal((await refused.json()).error.type, 'rate_limit_error');

    // One slot frees: the waiting requests take it in arrival order, one
    // after the other, while the other node stays busy.
    h1.abort();
    const [a, b] = await within('the queued requests', Promise.all([first.done, second.done]));
    for (const r of [a, b]) {
      assert.equal(r.status, 200, r.body);
      assert.equal(r.model, h1.served);
    }
    assert.deepEqual(settleOrder, [first, second]);
    assert.deepEqual(await providerLoads(edge), { [nodeOf(h2.served)]: 1, [nodeOf(h1.served)]: 0 });
    h2.abort();

    await waitFor('all slots free', async () => {
      const t = await edge.snapshotTotals();
      return t.inFlight === 0 && t.queued === 0;
    });
  });
});

describe('a node agent killed mid-stream', () => {
  const fleet = new Fleet();
  let edge;
  let agents;

  before(async () => {
    ({ edge, agents } = await twoNodeFleet(fleet));
  });
  after(() => fleet.stopAll());

  test('the client gets an error, the slot is freed and the waiting requests move to the other node', async () => {
    const victim = await hold(edge);
    const survivor = await hold(edge);
    const victimNode = nodeOf(victim.served);
    const survivorNode = nodeOf(survivor.served);
    assert.notEqual(victimNode, survivorNode);

    const q1 = waiting(edge);
    await waitFor('one queued request', async () => (await queuedCount(edge)) === 1);
    const q2 = waiting(edge);
    await waitFor('two queued requests', async () => (await queuedCount(edge)) === 2);

    agents[victimNode].kill('SIGKILL');
    await agents[victimNode].waitExit();

    // The stream through the dead agent ends as a failure, not as a clean end.
    const cut = await within('the cut stream to end', victim.rest);
    const text = cut.raw.toString('utf8');
    assert.ok(cut.error !== null || !text.includes('data: [DONE]'), 'a cut stream must not look complete');

    await waitFor('the dead node to hold no slot', async () => {
      const loads = await providerLoads(edge);
      return !loads[victimNode];
    });
    assert.equal(q1.settled, false);
    assert.equal(q2.settled, false);

    survivor.abort();
    const [a, b] = await within('the waiting requests', Promise.all([q1.done, q2.done]));
    for (const r of [a, b]) {
      assert.equal(r.status, 200, r.body);
      assert.equal(r.model, SERVED[survivorNode]);
    }
    await waitFor('all slots free', async () => {
      const t = await edge.snapshotTotals();
      return t.inFlight === 0 && t.queued === 0;
    });
  });
});

describe('a node after a client hung up', () => {
  const fleet = new Fleet();
  let edge;

  before(async () => {
    const ms = await fleet.modelServer();
    edge = await fleet.edge(baseConfig({
      catalog: [{ id: 'pooled', providers: { 'prov-a': SERVED['node-a'] } }],
      nodes: [tunnelNode('node-a', 'token-a', 'prov-a', SERVED['node-a'], ms.url)],
    }));
    fleet.node(edge.nodeAddr, 'token-a');
    await edge.waitConnected(['node-a']);
  });
  after(() => fleet.stopAll());

  test('serves the next request without waiting for the abandoned upstream', async () => {
    const h = await hold(edge); // 2000 words at 20 ms: 40 s upstream
    h.abort();
    const next = waiting(edge);
    const r = await within('the next request', next.done, 15_000);
    assert.equal(r.status, 200, r.body);
  });
});
