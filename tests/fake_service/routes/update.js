'use strict';
/*
 * Stand-in for the release feed and its downloads:
 *
 *   GET /api/v1/cli/latest?platform=...   the configured feed answer (404 until set)
 *   GET /downloads/<name>                 a configured file
 *
 * Control (never recorded):
 *   POST /__control/update  {latest: {status, body}, files: {<name>: {path | text,
 *                           truncate, cut_after, delay_ms}}} merged into the options:
 *                           latest.body a string is sent as text/plain; a file
 *                           is read from path (or is the text) when it is asked
 *                           for; truncate sends the full Content-Length and
 *                           closes the connection halfway through the body;
 *                           cut_after sends no Content-Length and ends the
 *                           answer, cleanly, after that many bytes;
 *                           delay_ms pauses before the body. Reset with
 *                           /__control/reset.
 */

const fs = require('node:fs');

let options = { latest: null, files: {} };

function register(ctx) {
  ctx.onReset(() => {
    options = { latest: null, files: {} };
  });

  ctx.route('GET', '/api/v1/cli/latest', (req, res) => {
    if (!options.latest) return ctx.sendJson(res, 404, { error: 'no release' });
    const { status, body } = options.latest;
    if (typeof body === 'string') {
      res.writeHead(status || 200, { 'Content-Type': 'text/plain' });
      res.end(body);
      return;
    }
    ctx.sendJson(res, status || 200, body);
  });

  ctx.route('GET', /^\/downloads\/([^/]+)$/, async (req, res, _ctx, params) => {
    const file = options.files[decodeURIComponent(params[0])];
    if (!file) return ctx.sendJson(res, 404, { error: 'not found' });
    const data = file.path != null ? fs.readFileSync(file.path) : Buffer.from(file.text || '', 'utf8');
    if (file.cut_after != null) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(data.subarray(0, file.cut_after));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
    res.flushHeaders();
    if (file.delay_ms) await ctx.sleep(file.delay_ms);
    if (file.truncate) {
      res.write(data.subarray(0, Math.floor(data.length / 2)), () => res.destroy());
      return;
    }
    res.end(data);
  });

  ctx.route('POST', '/__control/update', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of options' } });
      return;
    }
    if (req.json.latest !== undefined) options.latest = req.json.latest;
    if (req.json.files) Object.assign(options.files, req.json.files);
    ctx.sendJson(res, 200, options);
  });
}

module.exports = { register };
