'use strict';
// The messages interface for Claude models (POST /v1/messages), answered from
// the shared scripted turn queue. A request without an "x-api-key" header is
// refused with 401, one without "anthropic-version" with 400; neither takes a
// turn. An empty queue answers the text "(no scripted turn)".
//
// A turn is a JSON object, every field optional:
//
//   text           answer text: one text block, streamed in pieces of chunk_size
//                  code points (8)
//   chunks         explicit list of text pieces (instead of text)
//   thinking       text of a thinking block sent before the text, streamed as
//                  thinking_delta pieces and closed by one signature_delta
//   signature      that block's signature (default: a fixed base64 text derived
//                  from the thinking)
//   redacted_thinking  data of a redacted_thinking block sent after the thinking
//   tool_calls     [{id, name, arguments}]: tool_use blocks after the text;
//                  arguments an object (sent as JSON) or a string sent as is (may
//                  be cut mid-JSON), as input_json_delta fragments ("" first, then
//                  three pieces); id defaults to "toolu_fake_<n>"
//   blocks         explicit content blocks in order (instead of the four above):
//                  {type "text", text} | {type "thinking", thinking, signature} |
//                  {type "redacted_thinking", data} | {type "tool_use", id, name,
//                  input (object or string)}
//   stop_reason    default "tool_use" when there is a tool_use block, else "end_turn"
//   usage          {input_tokens, output_tokens}
//   stream_error   {type, message}: an "error" event sent after the content blocks,
//                  ending the stream without message_delta and message_stop
//   done           false: leave out message_stop
//   raw            list of strings written verbatim as the stream body
//   status, body   answer with this HTTP status and body (string, or JSON; default
//                  the interface's error object with the type for the status and
//                  error_message, or "scripted status <n>")
//   headers        extra response headers
//   delay_ms       pause before every event (streaming) or before the answer
//   drop_after     destroy the connection after this many events
//
// A request without "stream": true gets the whole message as one JSON object.

let messageSeq = 0;

function codePoints(text) {
  return Array.from(text);
}

function splitEvery(text, size) {
  const cps = codePoints(text);
  const out = [];
  for (let i = 0; i < cps.length; i += size) out.push(cps.slice(i, i + size).join(''));
  return out;
}

function splitInto(text, n) {
  const cps = codePoints(text);
  const size = Math.max(1, Math.ceil(cps.length / n));
  const out = [];
  for (let i = 0; i < cps.length; i += size) out.push(cps.slice(i, i + size).join(''));
  return out;
}

const ERROR_TYPES = {
  400: 'invalid_request_error',
  401: 'authentication_error',
  403: 'permission_error',
  404: 'not_found_error',
  413: 'request_too_large',
  429: 'rate_limit_error',
  500: 'api_error',
  529: 'overloaded_error',
};

function errorBody(status, message) {
  return { type: 'error', error: { type: ERROR_TYPES[status] || 'api_error', message } };
}

function defaultSignature(thinking) {
  return Buffer.from(`fake-signature:${thinking}`).toString('base64');
}

// The content blocks of a turn, in order, in their scripted form.
function scriptedBlocks(turn) {
  if (Array.isArray(turn.blocks)) return turn.blocks;
  const blocks = [];
  if (turn.thinking !== undefined) {
    blocks.push({ type: 'thinking', thinking: turn.thinking, signature: turn.signature });
  }
  if (turn.redacted_thinking !== undefined) blocks.push({ type: 'redacted_thinking', data: turn.redacted_thinking });
  const text = Array.isArray(turn.chunks) ? turn.chunks.join('') : turn.text || '';
  if (text) blocks.push({ type: 'text', text, chunks: turn.chunks });
  (turn.tool_calls || []).forEach((c, k) => {
    blocks.push({ type: 'tool_use', id: c.id, name: c.name, input: c.arguments });
  });
  return blocks;
}

function inputText(input) {
  if (typeof input === 'string') return input;
  return JSON.stringify(input || {});
}

function toolId(block, k) {
  return block.id === undefined || block.id === null ? `toolu_fake_${k}` : block.id;
}

// The block as the final message holds it.
function finalBlock(block, k) {
  switch (block.type) {
    case 'thinking':
      return {
        type: 'thinking',
        thinking: block.thinking || '',
        signature: block.signature === undefined ? defaultSignature(block.thinking || '') : block.signature,
      };
    case 'redacted_thinking':
      return { type: 'redacted_thinking', data: block.data || '' };
    case 'tool_use': {
      let input = block.input;
      if (typeof input === 'string') {
        try {
          input = JSON.parse(input);
        } catch {
          input = {};
        }
      }
      return { type: 'tool_use', id: toolId(block, k), name: block.name || '', input: input || {} };
    }
    default:
      return { type: 'text', text: block.text || '' };
  }
}

// The deltas that build one block, after its content_block_start.
function blockDeltas(block, k, chunkSize) {
  switch (block.type) {
    case 'thinking': {
      const done = finalBlock(block, k);
      const out = splitEvery(done.thinking, chunkSize).map((t) => ({ type: 'thinking_delta', thinking: t }));
      out.push({ type: 'signature_delta', signature: done.signature });
      return out;
    }
    case 'redacted_thinking':
      return [];
    case 'tool_use':
      return ['', ...splitInto(inputText(block.input), 3)].map((p) => ({ type: 'input_json_delta', partial_json: p }));
    default: {
      const pieces = Array.isArray(block.chunks) ? block.chunks : splitEvery(block.text || '', chunkSize);
      return pieces.map((t) => ({ type: 'text_delta', text: t }));
    }
  }
}

function startBlock(block, k) {
  switch (block.type) {
    case 'thinking':
      return { type: 'thinking', thinking: '', signature: '' };
    case 'redacted_thinking':
      return finalBlock(block, k);
    case 'tool_use':
      return { type: 'tool_use', id: toolId(block, k), name: block.name || '', input: {} };
    default:
      return { type: 'text', text: '' };
  }
}

function stopReason(turn, blocks) {
  if (turn.stop_reason) return turn.stop_reason;
  return blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
}

function usageOf(turn) {
  return turn.usage || { input_tokens: 10, output_tokens: 5 };
}

function event(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

// Every event of a streamed turn, in order.
function streamEvents(turn, model) {
  const blocks = scriptedBlocks(turn);
  const chunkSize = turn.chunk_size || 8;
  const usage = usageOf(turn);
  const out = [
    event('message_start', {
      type: 'message_start',
      message: {
        id: `msg_fake_${++messageSeq}`,
        type: 'message',
        role: 'assistant',
        model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { input_tokens: usage.input_tokens || 0, output_tokens: 1 },
      },
    }),
    event('ping', { type: 'ping' }),
  ];
  blocks.forEach((block, index) => {
    out.push(event('content_block_start', { type: 'content_block_start', index, content_block: startBlock(block, index) }));
    for (const delta of blockDeltas(block, index, chunkSize)) {
      out.push(event('content_block_delta', { type: 'content_block_delta', index, delta }));
    }
    out.push(event('content_block_stop', { type: 'content_block_stop', index }));
  });
  if (turn.stream_error) {
    out.push(event('error', { type: 'error', error: turn.stream_error }));
    return out;
  }
  out.push(
    event('message_delta', {
      type: 'message_delta',
      delta: { stop_reason: stopReason(turn, blocks), stop_sequence: null },
      usage: { output_tokens: usage.output_tokens || 0 },
    }),
  );
  if (turn.done !== false) out.push(event('message_stop', { type: 'message_stop' }));
  return out;
}

function wholeMessage(turn, model) {
  const blocks = scriptedBlocks(turn);
  return {
    id: `msg_fake_${++messageSeq}`,
    type: 'message',
    role: 'assistant',
    model,
    content: blocks.map(finalBlock),
    stop_reason: stopReason(turn, blocks),
    stop_sequence: null,
    usage: usageOf(turn),
  };
}

function gone(res) {
  return res.destroyed || res.writableEnded;
}

function writeFlushed(res, piece) {
  return new Promise((resolve) => res.write(piece, () => resolve()));
}

function cut(res) {
  setImmediate(() => res.socket && res.socket.destroy());
}

async function answerStatus(ctx, res, turn) {
  if (turn.delay_ms) await ctx.sleep(turn.delay_ms);
  if (gone(res)) return;
  const body =
    turn.body === undefined ? errorBody(turn.status, turn.error_message || `scripted status ${turn.status}`) : turn.body;
  if (typeof body === 'string') {
    res.writeHead(turn.status, { 'Content-Type': 'text/plain; charset=utf-8', ...(turn.headers || {}) });
    res.end(body);
  } else {
    ctx.sendJson(res, turn.status, body, turn.headers || {});
  }
}

async function answerStream(ctx, res, turn, model) {
  const pieces = Array.isArray(turn.raw) ? turn.raw : streamEvents(turn, model);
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

async function messages(req, res, ctx) {
  if (!req.headers['x-api-key']) {
    ctx.sendJson(res, 401, errorBody(401, 'x-api-key header is required'));
    return;
  }
  if (!req.headers['anthropic-version']) {
    ctx.sendJson(res, 400, errorBody(400, 'anthropic-version: header is required'));
    return;
  }
  const turn = ctx.nextTurn(req) || { text: '(no scripted turn)' };
  const body = req.json && typeof req.json === 'object' ? req.json : {};
  const model = typeof body.model === 'string' ? body.model : 'claude-fake';
  if (turn.status !== undefined) return answerStatus(ctx, res, turn);
  if (body.stream === true) return answerStream(ctx, res, turn, model);
  if (turn.delay_ms) await ctx.sleep(turn.delay_ms);
  if (!gone(res)) ctx.sendJson(res, 200, wholeMessage(turn, model), turn.headers || {});
}

function register(ctx) {
  ctx.route('POST', '/v1/messages', messages);
}

module.exports = { register };
