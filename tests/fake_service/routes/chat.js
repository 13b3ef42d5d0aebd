'use strict';
// OpenAI-style chat completions, answered from the scripted turn queue (the
// turn format is described at the top of server.js).

let completionSeq = 0;

function codePoints(text) {
  return Array.from(text);
}

// Splits text into n nearly equal pieces (by code points); empty pieces are dropped.
function splitInto(text, n) {
  const cps = codePoints(text);
  const size = Math.max(1, Math.ceil(cps.length / n));
  const out = [];
  for (let i = 0; i < cps.length; i += size) out.push(cps.slice(i, i + size).join(''));
  return out;
}

function splitEvery(text, size) {
  const cps = codePoints(text);
  const out = [];
  for (let i = 0; i < cps.length; i += size) out.push(cps.slice(i, i + size).join(''));
  return out;
}

function normaliseCalls(turn) {
  return (turn.tool_calls || []).map((c, k) => ({
    id: c.id === undefined ? `call_${k}` : c.id,
    name: c.name || '',
    arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments || {}),
  }));
}

function finishReason(turn, calls) {
  if (turn.finish_reason) return turn.finish_reason;
  return calls.length ? 'tool_calls' : 'stop';
}

function answerText(turn) {
  if (Array.isArray(turn.chunks)) return turn.chunks.join('');
  return turn.text || '';
}

function usageOf(turn, text) {
  if (turn.usage) return turn.usage;
  const completion = Math.max(1, Math.ceil(codePoints(text).length / 4));
  return { prompt_tokens: 10, completion_tokens: completion, total_tokens: 10 + completion };
}

// The delta fragments of one call, in stream order.
function callFragments(call, index) {
  const frags = [];
  const half = Math.ceil(codePoints(call.name).length / 2);
  const nameCps = codePoints(call.name);
  const first = { index };
  if (call.id !== null) first.id = call.id;
  first.type = 'function';
  first.function = { name: nameCps.slice(0, half).join(''), arguments: '' };
  frags.push(first);
  const rest = nameCps.slice(half).join('');
  if (rest) frags.push({ index, function: { name: rest } });
  for (const piece of splitInto(call.arguments, 3)) frags.push({ index, function: { arguments: piece } });
  return frags;
}

function toolCallFragments(calls, interleave) {
  const lists = calls.map((c, k) => callFragments(c, k));
  if (!interleave) return lists.flat();
  const out = [];
  for (let i = 0; lists.some((l) => i < l.length); i++) {
    for (const l of lists) if (i < l.length) out.push(l[i]);
  }
  return out;
}

// Every SSE payload of a streamed turn, in order.
function streamPayloads(turn, model, includeUsage) {
  const id = `chatcmpl-fake-${++completionSeq}`;
  const created = Math.floor(Date.now() / 1000);
  const chunk = (delta, finish = null) => ({
    id,
    object: 'chat.completion.chunk',
    created,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const calls = normaliseCalls(turn);
  const text = answerText(turn);
  const payloads = [chunk({ role: 'assistant', content: '' })];
  if (turn.reasoning) {
    for (const piece of splitEvery(turn.reasoning, turn.chunk_size || 8)) {
      payloads.push(chunk({ reasoning_content: piece }));
    }
  }
  const pieces = Array.isArray(turn.chunks) ? turn.chunks : splitEvery(text, turn.chunk_size || 8);
  for (const piece of pieces) payloads.push(chunk({ content: piece }));
  for (const frag of toolCallFragments(calls, turn.interleave)) payloads.push(chunk({ tool_calls: [frag] }));
  payloads.push(chunk({}, finishReason(turn, calls)));
  if (includeUsage) {
    payloads.push({ id, object: 'chat.completion.chunk', created, model, choices: [], usage: usageOf(turn, text) });
  }
  if (turn.done !== false) payloads.push('[DONE]');
  return payloads.map((p) => `data: ${typeof p === 'string' ? p : JSON.stringify(p)}\n\n`);
}

function completion(turn, model) {
  const calls = normaliseCalls(turn);
  const text = answerText(turn);
  const message = { role: 'assistant', content: text || null };
  if (turn.reasoning) message.reasoning_content = turn.reasoning;
  if (calls.length) {
    message.tool_calls = calls.map((c, k) => ({
      id: c.id === null ? `call_${k}` : c.id,
      type: 'function',
      function: { name: c.name, arguments: c.arguments },
    }));
  }
  return {
    id: `chatcmpl-fake-${++completionSeq}`,
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model,
    choices: [{ index: 0, message, finish_reason: finishReason(turn, calls) }],
    usage: usageOf(turn, text),
  };
}

function gone(res) {
  return res.destroyed || res.writableEnded;
}

// Resolves once the piece has been handed to the kernel, so a connection
// destroyed right after still delivers it.
function writeFlushed(res, piece) {
  return new Promise((resolve) => res.write(piece, () => resolve()));
}

function cut(res) {
  setImmediate(() => res.socket && res.socket.destroy());
}

async function answerStatus(ctx, res, turn) {
  if (turn.delay_ms) await ctx.sleep(turn.delay_ms);
  if (gone(res)) return;
  const body = turn.body === undefined ? { error: { message: `scripted status ${turn.status}` } } : turn.body;
  if (typeof body === 'string') {
    res.writeHead(turn.status, { 'Content-Type': 'text/plain; charset=utf-8', ...(turn.headers || {}) });
    res.end(body);
  } else {
    ctx.sendJson(res, turn.status, body, turn.headers || {});
  }
}

async function answerStream(ctx, req, res, turn, model) {
  const includeUsage = !!(req.json && req.json.stream_options && req.json.stream_options.include_usage);
  const pieces = Array.isArray(turn.raw) ? turn.raw : streamPayloads(turn, model, includeUsage);
  res.writeHead(200, {
    'Content-Type': 'text/event-stream',
    'Cache-Control': 'no-cache',
    ...(turn.headers || {}),
  });
  res.flushHeaders();
  const dropAt = turn.drop_after === undefined ? Infinity : turn.drop_after;
  for (let i = 0; i < pieces.length && i < dropAt; i++) {
    if (turn.delay_ms) await ctx.sleep(turn.delay_ms);
    if (gone(res)) return;
    await writeFlushed(res, pieces[i]);
  }
  if (dropAt !== Infinity) cut(res);
  else res.end();
}

async function answerWhole(ctx, res, turn, model) {
  if (turn.delay_ms) await ctx.sleep(turn.delay_ms);
  if (gone(res)) return;
  const text = JSON.stringify(completion(turn, model));
  res.writeHead(200, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    ...(turn.headers || {}),
  });
  if (turn.drop_after !== undefined) {
    await writeFlushed(res, text.slice(0, Math.floor(text.length / 2)));
    cut(res);
    return;
  }
  res.end(text);
}

async function chatCompletions(req, res, ctx) {
  const turn = ctx.nextTurn(req) || { text: '(no scripted turn)' };
  // A turn for signed-in callers only: a request without a current access
  // token is refused as the backend refuses it, and the turn stays queued.
  if (turn.require_token && !(ctx.identity && ctx.identity.userForAccessToken(req.headers.authorization))) {
    ctx.turns.unshift(turn);
    ctx.sendJson(res, 401, { error: 'unauthorized', detail: 'missing or invalid bearer token' }, {
      'WWW-Authenticate': 'Bearer error="invalid_token"',
    });
    return;
  }
  const body = req.json && typeof req.json === 'object' ? req.json : {};
  const model = typeof body.model === 'string' ? body.model : 'fake-model';
  if (turn.status !== undefined) return answerStatus(ctx, res, turn);
  if (body.stream === true) return answerStream(ctx, req, res, turn, model);
  return answerWhole(ctx, res, turn, model);
}

function register(ctx) {
  ctx.route('POST', '/api/v1/cli/chat/completions', chatCompletions);
  ctx.route('POST', '/v1/chat/completions', chatCompletions);
}

module.exports = { register };
