#!/usr/bin/env node
// A small OpenAI-compatible model server for tests, demos and benchmarks.
// It needs nothing beyond Node.js and listens on loopback only.
//
//   node tools/stand-in-model-server.mjs [--port N] [--models a,b] [--words N] [--delay-ms N]
//                                        [--sse-content-type T]
//
// On start it prints one JSON line to stdout: {"listening": PORT}.
//
// Routes:
//   GET  /v1/models               the models given by --models
//   POST /v1/chat/completions     streamed ("stream": true, SSE) or not
//   POST /v1/completions          the same for text completions
//   POST /api/chat                Ollama's chat API: JSON lines, one per word,
//                                 the last with "done" and the token counts
//                                 (one JSON object when "stream" is false)
//   GET  /stats                   {"requests","active","completed","aborted"}
//
// Each completion answers with N words ("word1 word2 ..."; N from --words, or
// the request's max_tokens when smaller), one SSE chunk per word when
// streamed, then a last chunk with usage and "data: [DONE]". A stream's
// Content-Type is `text/event-stream` unless --sse-content-type names another
// (e.g. "text/event-stream; charset=utf-8", as some servers send). The response's
// `model` echoes the request's, so a caller can see which name arrived.
// Per request, the headers below override the defaults:
//   x-stand-in-delay-ms: N   wait N ms before each word (streamed) or before the answer
//   x-stand-in-words: N      answer with N words
//   x-stand-in-status: N     answer with status N and an OpenAI-style error body
//   x-stand-in-tag: T        keep the exact response body bytes under T
//                            (GET /recorded?tag=T returns them; the last 256 kept)
// The same settings may come in the request body as a `stand_in` object
// ({"delay_ms","words","status","tag"}), for callers that forward the body
// but not the headers; the body wins over the headers.
// A client that hangs up before the end counts as "aborted"; the server stops
// writing to it at once.

import http from 'node:http';

const args = process.argv.slice(2);
function flag(name, def) {
  const i = args.indexOf(`--${name}`);
  if (i >= 0 && i + 1 < args.length) return args[i + 1];
  const eq = args.find((a) => a.startsWith(`--${name}=`));
  return eq ? eq.slice(name.length + 3) : def;
}

const port = Number(flag('port', '0'));
const models = flag('models', 'stand-in').split(',').filter(Boolean);
const defaultWords = Number(flag('words', '8'));
const defaultDelay = Number(flag('delay-ms', '0'));
const sseContentType = flag('sse-content-type', 'text/event-stream');

const stats = { requests: 0, active: 0, completed: 0, aborted: 0 };
const recorded = new Map(); // tag -> Buffer[] of the body bytes written

// Wraps res.write/res.end so the body bytes of a tagged request are kept.
function record(req, res) {
  const tag = req.standIn?.tag ?? req.headers['x-stand-in-tag'];
  if (typeof tag !== 'string' || !tag) return;
  const parts = [];
  recorded.delete(tag);
  recorded.set(tag, parts);
  while (recorded.size > 256) recorded.delete(recorded.keys().next().value);
  for (const name of ['write', 'end']) {
    const orig = res[name].bind(res);
    res[name] = (chunk, ...rest) => {
      if (chunk !== undefined && chunk !== null && typeof chunk !== 'function') parts.push(Buffer.from(chunk));
      return orig(chunk, ...rest);
    };
  }
}
let nextId = 1;

function sendJSON(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function headerInt(req, name, def) {
  const v = req.standIn?.[name.replace(/^x-stand-in-/, '').replaceAll('-', '_')] ?? req.headers[name];
  if (v === undefined) return def;
  const n = Number(v);
  return Number.isFinite(n) && n >= 0 ? n : def;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function complete(req, res, body, chat) {
  const id = `${chat ? 'chatcmpl' : 'cmpl'}-stand-in-${nextId++}`;
  const created = Math.floor(Date.now() / 1000);
  const model = typeof body.model === 'string' ? body.model : models[0];
  let words = headerInt(req, 'x-stand-in-words', defaultWords);
  if (Number.isInteger(body.max_tokens) && body.max_tokens > 0) words = Math.min(words, body.max_tokens);
  const delay = headerInt(req, 'x-stand-in-delay-ms', defaultDelay);
  const promptTokens = JSON.stringify(chat ? body.messages ?? [] : body.prompt ?? '').split(/\s+/).length;
  const usage = { prompt_tokens: promptTokens, completion_tokens: words, total_tokens: promptTokens + words };
  const object = chat ? 'chat.completion' : 'text_completion';
  let closed = false;
  res.on('close', () => {
    if (!res.writableFinished) closed = true;
  });

  if (!body.stream) {
    if (delay > 0) await sleep(delay);
    if (closed) return false;
    const text = Array.from({ length: words }, (_, i) => `word${i + 1}`).join(' ');
    const choice = chat
      ? { index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }
      : { index: 0, text, finish_reason: 'stop' };
    sendJSON(res, 200, { id, object, created, model, choices: [choice], usage });
    return true;
  }

  res.writeHead(200, { 'content-type': sseContentType, 'cache-control': 'no-cache' });
  res.flushHeaders();
  const chunkObject = chat ? 'chat.completion.chunk' : 'text_completion';
  for (let i = 0; i < words; i++) {
    if (delay > 0) await sleep(delay);
    if (closed) return false;
    const piece = (i === 0 ? '' : ' ') + `word${i + 1}`;
    const choice = chat
      ? { index: 0, delta: i === 0 ? { role: 'assistant', content: piece } : { content: piece }, finish_reason: null }
      : { index: 0, text: piece, finish_reason: null };
    res.write(`data: ${JSON.stringify({ id, object: chunkObject, created, model, choices: [choice] })}\n\n`);
  }
  if (closed) return false;
  const last = chat
    ? { index: 0, delta: {}, finish_reason: 'stop' }
    : { index: 0, text: '', finish_reason: 'stop' };
  res.write(`data: ${JSON.stringify({ id, object: chunkObject, created, model, choices: [last], usage })}\n\n`);
  res.end('data: [DONE]\n\n');
  return true;
}

// Ollama's chat API, with the same words, delays and overrides.
async function ollamaChat(req, res, body) {
  const model = typeof body.model === 'string' ? body.model : models[0];
  const words = headerInt(req, 'x-stand-in-words', defaultWords);
  const delay = headerInt(req, 'x-stand-in-delay-ms', defaultDelay);
  const counts = { prompt_eval_count: JSON.stringify(body.messages ?? []).split(/\s+/).length, eval_count: words };
  const message = (content) => ({ model, created_at: new Date().toISOString(), message: { role: 'assistant', content } });
  let closed = false;
  res.on('close', () => {
    if (!res.writableFinished) closed = true;
  });
  if (body.stream === false) {
    if (delay > 0) await sleep(delay);
    if (closed) return false;
    const text = Array.from({ length: words }, (_, i) => `word${i + 1}`).join(' ');
    sendJSON(res, 200, { ...message(text), done: true, done_reason: 'stop', ...counts });
    return true;
  }
  res.writeHead(200, { 'content-type': 'application/x-ndjson' });
  res.flushHeaders();
  for (let i = 0; i < words; i++) {
    if (delay > 0) await sleep(delay);
    if (closed) return false;
    res.write(`${JSON.stringify({ ...message((i === 0 ? '' : ' ') + `word${i + 1}`), done: false })}\n`);
  }
  if (closed) return false;
  res.end(`${JSON.stringify({ ...message(''), done: true, done_reason: 'stop', ...counts })}\n`);
  return true;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://stand-in');
  if (req.method === 'GET' && url.pathname === '/stats') return sendJSON(res, 200, stats);
  if (req.method === 'GET' && url.pathname === '/recorded') {
    const parts = recorded.get(url.searchParams.get('tag') ?? '');
    if (!parts) return sendJSON(res, 404, { error: { message: 'no such tag', type: 'not_found_error' } });
    const body = Buffer.concat(parts);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    return res.end(body);
  }
  if (req.method === 'GET' && url.pathname === '/v1/models') {
    return sendJSON(res, 200, {
      object: 'list',
      data: models.map((m) => ({ id: m, object: 'model', created: 0, owned_by: 'stand-in' })),
    });
  }
  const chat = url.pathname === '/v1/chat/completions';
  const ollama = url.pathname === '/api/chat';
  if (req.method !== 'POST' || !(chat || ollama || url.pathname === '/v1/completions')) {
    return sendJSON(res, 404, { error: { message: `no route ${req.method} ${url.pathname}`, type: 'not_found_error' } });
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    stats.requests++;
    let body;
    let bad = null;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
      if (body && typeof body.stand_in === 'object') req.standIn = body.stand_in;
    } catch (e) {
      bad = e;
    }
    record(req, res);
    const forced = headerInt(req, 'x-stand-in-status', 0);
    if (forced >= 400) {
      return sendJSON(res, forced, { error: { message: `stand-in status ${forced}`, type: 'stand_in_error' } });
    }
    if (bad) {
      return sendJSON(res, 400, { error: { message: `bad JSON: ${bad.message}`, type: 'invalid_request_error' } });
    }
    stats.active++;
    let finished = false;
    try {
      finished = ollama ? await ollamaChat(req, res, body) : await complete(req, res, body, chat);
    } finally {
      stats.active--;
      if (finished) stats.completed++;
      else stats.aborted++;
    }
  });
});

server.keepAliveTimeout = 60_000;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ listening: server.address().port })}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    server.close();
    server.closeAllConnections?.();
    process.exit(0);
  });
}
