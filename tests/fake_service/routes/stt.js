'use strict';
/*
 * Stand-in for speech-to-text: the backend's upload and stream routes and an
 * OpenAI-compatible transcription route.
 *
 *   POST /api/v1/cli/transcribe           the backend upload: a WAV body (audio/wav)
 *                                         and a bearer token of the identity stand-in;
 *                                         answers {text: "heard <n> bytes"}
 *   POST /openai/v1/audio/transcriptions  OpenAI-compatible (the Groq layout) and
 *   POST /v1/audio/transcriptions         (the OpenAI layout): multipart fields
 *                                         `model` and `file` (filename speech.wav,
 *                                         type audio/wav, a RIFF body) are checked,
 *                                         400 when one is wrong; answers
 *                                         {text: "  direct <model>  "}
 *   WS   /api/v1/transcribe/stream        ?token=<access token>&sample_rate=<n>: a
 *                                         token of the identity stand-in (or one of
 *                                         options.stream.tokens), else 401; counts
 *                                         binary frames and those that are not 3,200
 *                                         bytes; plays options.stream.script
 *
 * A script step: {when, send | raw | close | drop, delay_ms}
 *   when   "connect", "stop" (the client's stop message), or a number: after that
 *          many audio frames
 *   send   a JSON value sent as one text message; raw: a text sent verbatim;
 *          binary: a string sent as a binary message
 *   close  close the connection (normal close); drop: cut the TCP connection
 * Default script: on "stop" a final piece "heard <frames> frames" and "done".
 *
 * Control (never recorded):
 *   POST /__control/stt   merges options {upload: {status, body, delay_ms},
 *                         direct: {status, body}, stream: {script, refuse_status,
 *                         tokens}}; null restores a default
 *   GET  /__control/stt   {uploads: [{bytes, content_type, riff, user}],
 *                         direct: [{path, authorization, fields: {name: value or
 *                         {filename, content_type, bytes}}}], streams: [{token,
 *                         sample_rate, accepted, frames, bad_frames, nonzero,
 *                         stop, stop_text, frames_after_stop, texts, closed_code}]}
 */

let WebSocketServer = null;
try {
  ({ WebSocketServer } = require('ws'));
} catch {
  WebSocketServer = null;
}

function fresh() {
  return { options: { upload: null, direct: null, stream: {} }, uploads: [], direct: [], streams: [] };
}
let state = fresh();

function answer(ctx, res, rule, fallback) {
  const go = () => {
    if (!rule) return ctx.sendJson(res, 200, fallback);
    const status = rule.status || 200;
    if (typeof rule.body === 'string') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(rule.body);
    } else {
      ctx.sendJson(res, status, rule.body === undefined ? fallback : rule.body);
    }
  };
  if (rule && rule.delay_ms) setTimeout(go, rule.delay_ms);
  else go();
}

function parseMultipart(req) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(req.headers['content-type'] || '');
  if (!m) return null;
  const boundary = Buffer.from(`--${m[1] || m[2]}`);
  const buf = req.rawBuffer;
  const fields = {};
  let at = buf.indexOf(boundary);
  while (at >= 0) {
    const start = at + boundary.length;
    if (buf.slice(start, start + 2).toString() === '--') break;
    const next = buf.indexOf(boundary, start);
    if (next < 0) return null;
    const part = buf.slice(start + 2, next - 2);  // CRLF after the boundary and before the next
    const split = part.indexOf('\r\n\r\n');
    if (split < 0) return null;
    const head = part.slice(0, split).toString();
    const data = part.slice(split + 4);
    const name = /name="([^"]*)"/i.exec(head);
    const filename = /filename="([^"]*)"/i.exec(head);
    const type = /content-type:\s*([^\r\n]+)/i.exec(head);
    if (name) {
      fields[name[1]] = filename
        ? { filename: filename[1], content_type: type ? type[1].trim() : null, bytes: data.length, riff: data.slice(0, 4).toString() === 'RIFF' }
        : data.toString();
    }
    at = next;
  }
  return fields;
}

function upload(req, res, ctx) {
  const user = ctx.identity ? ctx.identity.userForAccessToken(req.headers.authorization) : null;
  const buf = req.rawBuffer;
  state.uploads.push({
    bytes: buf.length,
    content_type: req.headers['content-type'] || null,
    riff: buf.slice(0, 4).toString() === 'RIFF',
    user,
  });
  if (!user) return ctx.sendJson(res, 401, { error: 'unauthorized' });
  answer(ctx, res, state.options.upload, { text: `heard ${buf.length} bytes` });
}

function direct(req, res, ctx) {
  const fields = parseMultipart(req);
  state.direct.push({ path: req.pathname, authorization: req.headers.authorization || null, fields });
  const file = fields && fields.file;
  const problem = !fields
    ? 'not multipart/form-data'
    : typeof fields.model !== 'string' || !fields.model
      ? 'missing model'
      : !file || typeof file !== 'object'
        ? 'missing file'
        : file.filename !== 'speech.wav' || file.content_type !== 'audio/wav' || !file.riff
          ? 'file must be speech.wav, audio/wav'
          : null;
  if (problem) return ctx.sendJson(res, 400, { error: { message: problem } });
  answer(ctx, res, state.options.direct, { text: `  direct ${fields.model}  ` });
}

function attachStream(ctx, server) {
  if (!WebSocketServer) {
    process.stderr.write('fake service: ws is not installed; the stream route is off\n');
    return;
  }
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/api/v1/transcribe/stream') return;  // the relay's own
    const o = state.options.stream || {};
    const token = url.searchParams.get('token');
    const known = Array.isArray(o.tokens) && o.tokens.includes(token);
    const user = known || (ctx.identity && token && ctx.identity.userForAccessToken(`Bearer ${token}`));
    const rec = {
      token,
      query: url.search,
      sample_rate: url.searchParams.get('sample_rate'),
      accepted: false,
      frames: 0,
      bad_frames: 0,
      nonzero: 0,
      stop: 0,
      stop_text: null,
      frames_after_stop: 0,
      texts: [],
      closed_code: null,
    };
    state.streams.push(rec);
    const status = o.refuse_status || (user ? 0 : 401);
    if (status) {
      socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    rec.accepted = true;
    wss.handleUpgrade(req, socket, head, (ws) => play(ws, rec, Array.isArray(o.script) ? o.script : null));
  });
}

function play(ws, rec, script) {
  const steps = script || [
    { when: 'stop', send: 'final' },
    { when: 'stop', send: { type: 'done' } },
  ];
  let chain = Promise.resolve();
  const run = (when) => {
    for (const step of steps) {
      if (step.when !== when) continue;
      chain = chain.then(async () => {
        if (step.delay_ms) await new Promise((r) => setTimeout(r, step.delay_ms));
        if (ws.readyState !== ws.OPEN) return;
        if (step.send === 'final') ws.send(JSON.stringify({ type: 'transcript', transcript: `heard ${rec.frames} frames`, is_final: true }));
        else if (step.send !== undefined) ws.send(JSON.stringify(step.send));
        else if (step.raw !== undefined) ws.send(String(step.raw));
        else if (step.binary !== undefined) ws.send(Buffer.from(String(step.binary)), { binary: true });
        else if (step.close) ws.close(1000);
        else if (step.drop) ws.terminate();
      });
    }
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      rec.frames += 1;
      if (rec.stop) rec.frames_after_stop += 1;
      if (data.length !== 3200) rec.bad_frames += 1;
      for (let i = 0; i + 1 < data.length; i += 2) if (data.readInt16LE(i) !== 0) rec.nonzero += 1;
      run(rec.frames);
      return;
    }
    const text = data.toString();
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = null;
    }
    if (msg && msg.type === 'stop') {
      rec.stop += 1;
      rec.stop_text = text;
      run('stop');
    } else {
      rec.texts.push(text);
    }
  });
  ws.on('close', (code) => {
    rec.closed_code = code;
  });
  run('connect');
}

function register(ctx) {
  ctx.onReset(() => {
    state = fresh();
  });
  ctx.onServer((server) => attachStream(ctx, server));
  ctx.route('POST', '/api/v1/cli/transcribe', upload);
  ctx.route('POST', '/openai/v1/audio/transcriptions', direct);
  ctx.route('POST', '/v1/audio/transcriptions', direct);
  ctx.route('POST', '/__control/stt', (req, res) => {
    const b = req.json && typeof req.json === 'object' ? req.json : {};
    for (const k of ['upload', 'direct', 'stream']) {
      if (k in b) state.options[k] = b[k] === null ? (k === 'stream' ? {} : null) : b[k];
    }
    ctx.sendJson(res, 200, state.options);
  });
  ctx.route('GET', '/__control/stt', (req, res) => {
    ctx.sendJson(res, 200, { uploads: state.uploads, direct: state.direct, streams: state.streams });
  });
}

module.exports = { register };
