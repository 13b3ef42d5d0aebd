#!/usr/bin/env node
'use strict';
/*
 * Local stand-in for the maker's service, used by the tests. Listens on an
 * ephemeral port of 127.0.0.1 and writes the port to --port-file (temp file +
 * rename) once it accepts connections.
 *
 *   node server.js --port-file <path> [--log <path>] [--script <turns.json>]
 *                  [--watch-stdin]
 *
 * --log          every request (method, path, body) is appended as one JSON line
 * --script       a JSON list of turns that starts the queue
 * --watch-stdin  exit when standard input closes (the test that started us died)
 *
 * Chat completions (POST /api/v1/cli/chat/completions, POST /v1/chat/completions)
 * answer with the next turn of a queue; an empty queue answers the text
 * "(no scripted turn)". A turn is a JSON object, every field optional:
 *
 *   text           answer text, streamed in pieces of chunk_size code points (8)
 *   chunks         explicit list of answer text pieces (instead of text)
 *   reasoning      text streamed first as delta.reasoning_content
 *   tool_calls     [{id, name, arguments}]: arguments an object (sent as JSON) or
 *                  a string sent as is (may be cut mid-JSON); id defaults to
 *                  "call_<n>", null leaves it out. Each call is streamed as several
 *                  fragments: id + first half of the name, second half of the name,
 *                  then the arguments in three pieces
 *   interleave     true: fragments of several calls alternate in the stream
 *   finish_reason  "stop" | "tool_calls" | "length" (default: "tool_calls" when
 *                  there are calls, else "stop")
 *   usage          {prompt_tokens, completion_tokens, total_tokens}; sent as a
 *                  last chunk when the request asked for stream_options.include_usage
 *   done           false: leave out the final "data: [DONE]"
 *   raw            list of strings written verbatim as the stream body (one write each)
 *   status, body   answer with this HTTP status and body (string, or JSON) instead
 *   headers        extra response headers
 *   delay_ms       pause before every chunk (streaming) or before the answer
 *   drop_after     destroy the connection after this many chunks (streaming), or
 *                  halfway through the body (not streaming)
 *   require_token  true: a request whose bearer token is not a current access
 *                  token of the identity stand-in is answered 401 and the turn
 *                  stays queued
 *   match          serve this turn only to a request whose system prompt contains
 *                  this text: parallel conversations (sub-agents) are scripted
 *                  apart. A request takes the first queued turn that has no match
 *                  or whose match fits it.
 *
 * A request without "stream": true gets one JSON chat.completion instead.
 *
 * Control API (never recorded):
 *   POST /__control/script[?append=1]  body: JSON list of turns; replaces (appends to)
 *                                      the queue
 *   GET  /__control/script             the turns still queued
 *   GET  /__control/requests           every request so far: {method, path, query,
 *                                      headers, body (parsed JSON, or the raw text),
 *                                      started_ms, ended_ms (epoch milliseconds; null
 *                                      while it runs), in_flight (requests being
 *                                      answered when it arrived, itself included)}
 *   POST /__control/reset              empties the queue and the request list
 *
 * More routes live in routes/*.js; each exports register(ctx) and is loaded in
 * name order. ctx offers route(method, pathOrRegExp, handler), onReset(fn),
 * onServer(fn) (called with the http.Server once it exists, before it listens:
 * for servers that attach to it, such as the Socket.IO relay of routes/relay.js),
 * the turn queue, sendJson(), sleep() and the http.Server itself (for upgrades).
 */

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

function parseArgs(argv) {
  const args = { portFile: null, log: null, script: null, watchStdin: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port-file') args.portFile = next();
    else if (a === '--log') args.log = next();
    else if (a === '--script') args.script = next();
    else if (a === '--watch-stdin') args.watchStdin = true;
    else throw new Error(`unknown argument: ${a}`);
  }
  if (!args.portFile) throw new Error('--port-file is required');
  return args;
}

function sendJson(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

// The system prompt of a chat request (chat-completions or messages shape).
function systemText(body) {
  if (!body || typeof body !== 'object') return '';
  const flat = (c) =>
    typeof c === 'string' ? c : Array.isArray(c) ? c.map((p) => (p && p.text) || '').join('') : '';
  if (body.system !== undefined) return flat(body.system);
  if (Array.isArray(body.messages)) {
    return body.messages.filter((m) => m && m.role === 'system').map((m) => flat(m.content)).join('\n');
  }
  return '';
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function createContext(args) {
  const routes = [];
  const resetHooks = [];
  const serverHooks = [];
  const ctx = {
    args,
    server: null,
    turns: [],
    requests: [],
    route(method, pattern, handler) {
      routes.push({ method, pattern, handler });
    },
    onReset(fn) {
      resetHooks.push(fn);
    },
    onServer(fn) {
      serverHooks.push(fn);
    },
    serverHooks,
    inFlight: 0,
    nextTurn(req) {
      const system = req ? systemText(req.json) : '';
      const i = ctx.turns.findIndex((t) => !t || typeof t.match !== 'string' || system.includes(t.match));
      if (i < 0) return null;
      return ctx.turns.splice(i, 1)[0];
    },
    reset() {
      ctx.turns = [];
      ctx.requests = [];
      for (const fn of resetHooks) fn();
    },
    match(method, pathname) {
      for (const r of routes) {
        if (r.method !== method && r.method !== '*') continue;
        if (typeof r.pattern === 'string') {
          if (r.pattern === pathname) return { route: r, params: [] };
        } else {
          const m = r.pattern.exec(pathname);
          if (m) return { route: r, params: m.slice(1) };
        }
      }
      return null;
    },
    sendJson,
    sleep,
  };
  return ctx;
}

function loadRoutes(ctx) {
  const dir = path.join(__dirname, 'routes');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
  for (const f of files) require(path.join(dir, f)).register(ctx);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function writePortFile(file, port) {
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, `${port}\n`);
  fs.renameSync(tmp, file);
}

async function handle(ctx, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const rawBuffer = await readBody(req);
  const raw = rawBuffer.toString('utf8');
  let body = null;
  // Audio and file uploads are recorded by size only (routes get the bytes).
  const binary = /^(audio\/|multipart\/)/i.test(req.headers['content-type'] || '');
  if (binary) {
    body = { bytes: rawBuffer.length };
  } else if (raw.length) {
    try {
      body = JSON.parse(raw);
    } catch {
      body = raw;
    }
  }
  req.rawBody = raw;
  req.rawBuffer = rawBuffer;
  req.json = body;
  req.pathname = url.pathname;
  req.query = Object.fromEntries(url.searchParams);

  if (!url.pathname.startsWith('/__control/')) {
    ctx.inFlight += 1;
    const record = {
      method: req.method,
      path: url.pathname,
      query: req.query,
      headers: req.headers,
      body,
      started_ms: Date.now(),
      ended_ms: null,
      in_flight: ctx.inFlight,
    };
    ctx.requests.push(record);
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      ctx.inFlight -= 1;
      record.ended_ms = Date.now();
    };
    res.on('finish', end);
    res.on('close', end);
    if (ctx.args.log) {
      fs.appendFileSync(ctx.args.log, JSON.stringify({ method: req.method, path: url.pathname, body }) + '\n');
    }
  }

  const found = ctx.match(req.method, url.pathname);
  if (!found) {
    sendJson(res, 404, { error: { message: `no route for ${req.method} ${url.pathname}` } });
    return;
  }
  await found.route.handler(req, res, ctx, found.params);
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const ctx = createContext(args);
  if (args.script) {
    const turns = JSON.parse(fs.readFileSync(args.script, 'utf8'));
    if (!Array.isArray(turns)) throw new Error('--script must hold a JSON list of turns');
    ctx.turns = turns;
  }
  loadRoutes(ctx);

  const server = http.createServer({ noDelay: true }, (req, res) => {
    handle(ctx, req, res).catch((err) => {
      process.stderr.write(`fake service: ${err && err.stack ? err.stack : err}\n`);
      if (!res.headersSent) sendJson(res, 500, { error: { message: String(err) } });
      else res.destroy();
    });
  });
  ctx.server = server;
  for (const fn of ctx.serverHooks) fn(server);

  const stop = () => {
    try {
      fs.unlinkSync(args.portFile);
    } catch {
      // already gone
    }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }

  server.listen(0, '127.0.0.1', () => writePortFile(args.portFile, server.address().port));
}

main();
