// Streamed completions through edge and agent: relay fidelity, early bytes,
// and what a client hanging up stops behind it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Fleet, baseConfig, pidAlive, sseData, tunnelNode, waitFor, within } from './lib/fleet.mjs';

// A chat completion's answer text from its body, streamed (chunks up to
// [DONE]) or whole; with the parsed chunks or object.
function completionOf(text, stream) {
  if (!stream) {
    const body = JSON.parse(text);
    return { body, content: body.choices[0].message.content };
  }
  const events = sseData(text);
  assert.equal(events.at(-1), '[DONE]');
  const chunks = events.slice(0, -1).map((e) => JSON.parse(e));
  return { chunks, content: chunks.map((c) => c.choices[0].delta?.content ?? '').join('') };
}

describe('tunnelled completions', () => {
  const fleet = new Fleet();
  let ms;
  let edge;

  before(async () => {
    ms = await fleet.modelServer();
    edge = await fleet.edge(baseConfig({
      catalog: [{ id: 'chat-model', providers: { 'gpu-a': 'served/chat-a' } }],
      nodes: [tunnelNode('node-a', 'token-a', 'gpu-a', 'served/chat-a', ms.url, { capacity: 4 })],
    }));
    fleet.node(edge.nodeAddr, 'token-a');
    await edge.waitConnected(['node-a']);
  });
  after(() => fleet.stopAll());

  // The client must see exactly the bytes the model server wrote, for both
  // shapes of answer, with the served model name the edge rewrote.
  for (const stream of [true, false]) {
    test(`relays the model server's body byte for byte (stream=${stream})`, async () => {
      const tag = `relay-${stream}`;
      const res = await edge.chat('chat-model', { stream, standIn: { tag, words: 12, delay_ms: stream ? 5 : 0 } });
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-type'), stream ? /text\/event-stream/ : /application\/json/);
      const got = Buffer.from(await res.arrayBuffer());
      const sent = await ms.recorded(tag);
      assert.equal(got.toString('utf8'), sent.toString('utf8'));
      assert.ok(got.equals(sent));
      const text = got.toString('utf8');
      assert.match(text, /"model":"served\/chat-a"/);
      if (stream) assert.ok(text.endsWith('data: [DONE]\n\n'));
    });
  }

  test('the first bytes reach the client while the model server is still writing', async () => {
    const before = await ms.stats();
    // 600 words at 50 ms: the upstream takes 30 s, far longer than any stall.
    const ac = new AbortController();
    const res = await edge.chat('chat-model', { stream: true, signal: ac.signal, standIn: { words: 600, delay_ms: 50 } });
    assert.equal(res.status, 200);
    const first = await within('the first chunk', res.body.getReader().read());
    const seen = await ms.stats();
    ac.abort();
    assert.equal(first.done, false);
    assert.match(Buffer.from(first.value).toString('utf8'), /^data: \{.*"content":"word1"/);
    // The upstream request was still running when the first chunk arrived.
    assert.equal(seen.completed, before.completed);
    assert.equal(seen.active, before.active + 1);
  });

  test('an upstream error status is relayed', async () => {
    const res = await edge.chat('chat-model', { standIn: { status: 503 } });
    assert.equal(res.status, 503);
    await res.arrayBuffer();
  });

  test('an upstream error body is relayed', async () => {
    const res = await edge.chat('chat-model', { standIn: { status: 503, tag: 'error-body' } });
    const got = Buffer.from(await res.arrayBuffer());
    assert.equal(got.toString('utf8'), (await ms.recorded('error-body')).toString('utf8'));
  });

  test('a client hanging up mid-stream frees the slot at once', async () => {
    const ac = new AbortController();
    const res = await edge.chat('chat-model', { stream: true, signal: ac.signal, standIn: { words: 400, delay_ms: 50 } });
    const reader = res.body.getReader();
    await within('first chunk', reader.read());
    await waitFor('the stream to hold a slot', async () => (await edge.snapshotTotals()).inFlight === 1);
    ac.abort();
    await waitFor('the slot to be freed', async () => (await edge.snapshotTotals()).inFlight === 0);
  });

  test('a client hanging up mid-stream stops the upstream request', async () => {
    const before = await ms.stats();
    const ac = new AbortController();
    const res = await edge.chat('chat-model', { stream: true, signal: ac.signal, standIn: { words: 400, delay_ms: 50 } });
    await within('first chunk', res.body.getReader().read());
    ac.abort();
    // 400 words at 50 ms take 20 s; the upstream must be abandoned well before.
    await waitFor('the model server to see its client hang up', async () => (await ms.stats()).aborted > before.aborted,
      { timeoutMs: 10_000 });
  });
});

describe('command-line runs', () => {
  const fleet = new Fleet();
  let edge;
  let pidFile;

  before(async () => {
    pidFile = path.join(fleet.dir, 'child.pid');
    // The child writes its pid and then waits; only a cancel ends it early.
    const script = `echo $$ > '${pidFile}'; echo started; exec sleep 120`;
    edge = await fleet.edge(baseConfig({
      catalog: [
        { id: 'slow-agent', providers: { sleeper: 'sleeper' } },
        { id: 'echo-agent', providers: { echo: 'echo' } },
      ],
      nodes: [{
        id: 'node-c',
        token: 'token-c',
        providers: [{
          id: 'sleeper', type: 'cli', models: ['sleeper'], health: 'available', capacity: 1,
          command: '/bin/sh', args: ['-c', script, 'prompt-arg'],
        }, {
          id: 'echo', type: 'cli', models: ['echo'], health: 'available', capacity: 1,
          command: '/bin/echo', args: ['said:'], no_double_dash: true,
        }],
      }],
    }));
    fleet.node(edge.nodeAddr, 'token-c');
    await edge.waitConnected(['node-c']);
  });
  after(() => fleet.stopAll());

  test('a client hanging up mid-stream ends the child process and frees the slot', async () => {
    const ac = new AbortController();
    const res = await edge.chat('slow-agent', { stream: true, signal: ac.signal });
    assert.equal(res.status, 200);
    const pid = await waitFor('the child to write its pid', () => {
      const t = fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').trim() : '';
      return t ? Number(t) : null;
    });
    assert.ok(pidAlive(pid));
    assert.equal((await edge.snapshotTotals()).inFlight, 1);
    ac.abort();
    await waitFor(`child ${pid} to end`, () => !pidAlive(pid));
    await waitFor('the slot to be freed', async () => (await edge.snapshotTotals()).inFlight === 0);
  });

  // The child's output comes back as an OpenAI-style answer in both shapes.
  for (const stream of [true, false]) {
    test(`a run's output becomes a chat completion (stream=${stream})`, async () => {
      const res = await edge.chat('echo-agent', { stream, body: { messages: [{ role: 'user', content: 'hello there' }] } });
      const text = await res.text();
      assert.equal(res.status, 200, text);
      const { chunks, body, content } = completionOf(text, stream);
      if (stream) {
        for (const c of chunks) assert.equal(c.object, 'chat.completion.chunk');
        assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
      } else {
        assert.equal(body.object, 'chat.completion');
      }
      assert.equal(content.trim(), 'said: hello there');
    });
  }
});

describe('Ollama providers', () => {
  const fleet = new Fleet();
  let fast;
  let slow;
  let edge;

  before(async () => {
    fast = await fleet.modelServer(['--words', '5']);
    // 400 words at 50 ms: 20 s, far longer than any test waits.
    slow = await fleet.modelServer(['--words', '400', '--delay-ms', '50']);
    const ollama = (id, url) => ({ id, type: 'ollama', models: ['llama'], health: 'available', capacity: 2, base_url: url });
    edge = await fleet.edge(baseConfig({
      catalog: [{ id: 'fast-llama', providers: { fast: 'llama' } }, { id: 'slow-llama', providers: { slow: 'llama' } }],
      nodes: [{ id: 'node-o', token: 'token-o', providers: [ollama('fast', fast.url), ollama('slow', slow.url)] }],
    }));
    fleet.node(edge.nodeAddr, 'token-o');
    await edge.waitConnected(['node-o']);
  });
  after(() => fleet.stopAll());

  // Ollama's JSON lines become an OpenAI-style answer in both shapes.
  for (const stream of [true, false]) {
    test(`a chat completion through Ollama's chat API (stream=${stream})`, async () => {
      const res = await edge.chat('fast-llama', { stream });
      const text = await res.text();
      assert.equal(res.status, 200, text);
      const { chunks, content } = completionOf(text, stream);
      if (stream) assert.ok(chunks.length >= 5, `${chunks.length} chunks`);
      assert.equal(content, 'word1 word2 word3 word4 word5');
    });
  }

  test('tokens arrive as generated, and a client hanging up stops the request and frees the slot', async () => {
    const before = await slow.stats();
    const ac = new AbortController();
    const res = await edge.chat('slow-llama', { stream: true, signal: ac.signal });
    assert.equal(res.status, 200);
    const reader = res.body.getReader();
    let seen = '';
    while (!seen.includes('word2')) {
      const r = await within('the next chunk', reader.read());
      assert.equal(r.done, false);
      seen += Buffer.from(r.value).toString('utf8');
    }
    assert.equal((await slow.stats()).completed, before.completed);
    await waitFor('the stream to hold a slot', async () => (await edge.snapshotTotals()).inFlight === 1);
    ac.abort();
    await waitFor('the model server to see its client hang up', async () => (await slow.stats()).aborted > before.aborted,
      { timeoutMs: 10_000 });
    await waitFor('the slot to be freed', async () => (await edge.snapshotTotals()).inFlight === 0);
  });
});
