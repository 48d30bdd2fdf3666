// The fleet over time: an edge restart, a reload that adds a provider, and a
// node that registers with a wrong token.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Edge, Fleet, baseConfig, freePort, metricSum, servedModel, sseData, tunnelNode, waitFor, within } from './lib/fleet.mjs';

describe('an edge restart', () => {
  const fleet = new Fleet();
  after(() => fleet.stopAll());

  test('agents reconnect by themselves and work resumes', async () => {
    const ms = await fleet.modelServer();
    // Fixed ports: the agents dial the same address again.
    const cfg = baseConfig({
      nodePort: await freePort(),
      catalog: [{ id: 'chat', providers: { 'prov-a': 'served/a', 'prov-b': 'served/b' } }],
      nodes: [
        tunnelNode('node-a', 'token-a', 'prov-a', 'served/a', ms.url),
        tunnelNode('node-b', 'token-b', 'prov-b', 'served/b', ms.url),
      ],
    });
    let edge = await fleet.edge(cfg);
    const agents = [fleet.node(edge.nodeAddr, 'token-a'), fleet.node(edge.nodeAddr, 'token-b')];
    await edge.waitConnected(['node-a', 'node-b']);
    assert.equal((await edge.chat('chat')).status, 200);

    assert.deepEqual(await edge.stop(), { code: 0, signal: null });
    edge = fleet.track(new Edge(edge.configPath, fleet.env));
    await edge.ready();
    await edge.waitConnected(['node-a', 'node-b']);
    for (const a of agents) assert.ok(a.running, `${a.name} must survive the edge restart`);

    const res = await edge.chat('chat', { stream: true });
    assert.equal(res.status, 200);
    assert.ok((await res.text()).endsWith('data: [DONE]\n\n'));
  });
});

describe('a configuration reload', () => {
  // node-a's only slot is held and two requests wait; the reload gives
  // node-b (connected from the start with nothing for `chat`) a provider.
  async function reloadScene(fleet) {
    const ms = await fleet.modelServer();
    const catalog = [{ id: 'chat', providers: { 'prov-a': 'served/a' } }];
    const nodeA = tunnelNode('node-a', 'token-a', 'prov-a', 'served/a', ms.url, { adapterCapacity: 8 });
    const nodeB = { id: 'node-b', token: 'token-b', adapters: { mock: { enabled: true } } };
    const edge = await fleet.edge(baseConfig({ maxQueue: 4, catalog, nodes: [nodeA, nodeB] }));
    fleet.node(edge.nodeAddr, 'token-a');
    fleet.node(edge.nodeAddr, 'token-b');
    await edge.waitConnected(['node-a', 'node-b']);

    const ac = new AbortController();
    const held = await edge.chat('chat', { stream: true, signal: ac.signal, standIn: { words: 2000, delay_ms: 20 } });
    const first = await within('first chunk', held.body.getReader().read());
    assert.equal(servedModel(sseData(Buffer.from(first.value).toString('utf8'))), 'served/a');
    const waiters = [edge.chat('chat', { standIn: { words: 2 } }), edge.chat('chat', { standIn: { words: 2 } })];
    await waitFor('two queued requests', async () => (await edge.snapshotTotals()).queued >= 2);

    const reloadsBefore = metricSum(await edge.metrics(), 'orvex_config_reloads_total', { result: 'applied' });
    fleet.writeConfig(baseConfig({
      maxQueue: 4,
      catalog: [{ id: 'chat', providers: { 'prov-a': 'served/a', 'prov-b': 'served/b' } }],
      nodes: [nodeA, { ...tunnelNode('node-b', 'token-b', 'prov-b', 'served/b', ms.url), adapters: nodeB.adapters }],
    }));
    edge.reload();
    await waitFor('the reload to apply', async () =>
      metricSum(await edge.metrics(), 'orvex_config_reloads_total', { result: 'applied' }) > reloadsBefore);
    return { edge, waiters, release: () => ac.abort() };
  }

  async function expectServedByB(res) {
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.equal(JSON.parse(text).model, 'served/b');
  }

  async function expectIdle(edge) {
    await waitFor('all slots free', async () => {
      const t = await edge.snapshotTotals();
      return t.inFlight === 0 && t.queued === 0;
    });
  }

  describe('once the node applied it', () => {
    const fleet = new Fleet();
    after(() => fleet.stopAll());

    test('the added provider takes new work while the old one is busy, without a restart', async () => {
      const { edge, waiters, release } = await reloadScene(fleet);
      const refresh = await waitFor('node-b to answer its configuration refresh', async () => {
        const b = (await edge.nodes()).find((n) => n.node_id === 'node-b');
        return b?.config_refresh?.status && b.config_refresh;
      });
      assert.ok(!refresh.error, JSON.stringify(refresh));
      // The waiting requests get an answer either way; none is left hanging.
      await within('the waiting requests', Promise.all(waiters.map((w) => w.then((r) => r.text()))));
      await expectServedByB(await edge.chat('chat', { standIn: { words: 2 } }));
      assert.equal(edge.running, true);
      release();
      await expectIdle(edge);
    });
  });

  describe('while requests wait', () => {
    const fleet = new Fleet();
    after(() => fleet.stopAll());

    test('the waiting requests flow to the added provider', async () => {
      const { edge, waiters, release } = await reloadScene(fleet);
      for (const res of await within('the waiting requests', Promise.all(waiters))) await expectServedByB(res);
      release();
      await expectIdle(edge);
    });
  });
});

describe('a wrong token', () => {
  const fleet = new Fleet();
  after(() => fleet.stopAll());

  test('is refused, logged without the token, and the agent exits with its refusal status', async () => {
    const wrong = 'wrong-token-3f9a61c2';
    const cfg = baseConfig({ nodes: [{ id: 'node-a', token: 'right-token', adapters: { mock: { enabled: true } } }] });
    cfg.node_listener.log_interval_sec = 1;  // wrong tokens are logged as one summary line per source and interval
    const edge = await fleet.edge(cfg);
    const agent = fleet.node(edge.nodeAddr, wrong);
    const exit = await agent.waitExit();
    assert.deepEqual(exit, { code: 3, signal: null });
    await edge.waitOutput(/refused 1 node registrations with a wrong token from 127\.0\.0\.1 in the last 1s/);
    const refusals = await waitFor('the refusal to be counted', async () => {
      const samples = (await edge.metrics()).filter((m) => m.name === 'orvex_node_registrations_total');
      return samples.length > 0 && samples;
    });
    assert.deepEqual(refusals.map((m) => m.labels.result), ['unknown_token']);
    assert.ok(refusals[0].value >= 1);
    for (const c of [edge, agent]) assert.ok(!c.output.includes(wrong), `${c.name} logged the token`);
    assert.ok(!(await edge.metricsText()).includes(wrong));
    assert.equal((await edge.nodes()).find((n) => n.node_id === 'node-a')?.connected ?? false, false);
  });

  test('reaches the agent on its first attempt', async () => {
    const edge = await fleet.edge(baseConfig({ nodes: [{ id: 'node-a', token: 'right-token', adapters: { mock: { enabled: true } } }] }));
    for (let i = 0; i < 5; i++) {
      const agent = fleet.node(edge.nodeAddr, `wrong-${i}`);
      assert.equal((await agent.waitExit()).code, 3);
      assert.doesNotMatch(agent.output, /failed: not connected/);
    }
    assert.equal(metricSum(await edge.metrics(), 'orvex_node_registrations_total', { result: 'unknown_token' }), 5);
  });
});
