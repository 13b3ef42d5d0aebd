'use strict';
/*
 * Web pages and redirects for the web fetch tool's tests:
 *
 *   GET /web/page/<name>          a page set through the control route below
 *   GET /web/redirect?to=<url>[&status=<code>]
 *                                 answers <code> (default 302) with Location <to>
 *                                 (the text as given, relative or absolute)
 *   GET /web/hop/<k>              k > 0: 302 to the relative "/web/hop/<k-1>";
 *                                 k = 0: 200 "arrived"
 *   GET /web/repeat/<id>?times=<k>
 *                                 302 to the same URL for the first k visits of
 *                                 <id>, then 200 "done"
 *   GET /web/bytes?n=<count>      text/plain body of <count> letters "a"
 *
 * Control (never recorded):
 *   POST /__control/web  {pages: {<name>: page}} adds pages; a page is
 *                        {status (200), headers ({}), body (string), body_base64,
 *                        delay_ms}. Without a Content-Type header the page is
 *                        served as text/html. Reset with /__control/reset.
 */

let pages = {};
let repeats = {};

function page(req, res, ctx, params) {
  const p = pages[params[0]];
  if (!p) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('no such page');
    return;
  }
  const send = () => {
    const body = p.body_base64 !== undefined ? Buffer.from(p.body_base64, 'base64') : Buffer.from(p.body || '', 'utf8');
    const headers = { 'Content-Length': body.length, ...(p.headers || {}) };
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = 'text/html; charset=utf-8';
    }
    res.writeHead(p.status || 200, headers);
    res.end(body);
  };
  if (p.delay_ms) setTimeout(send, p.delay_ms);
  else send();
}

function redirect(res, status, location) {
  res.writeHead(status, { Location: location, 'Content-Type': 'text/plain', 'Content-Length': 0 });
  res.end();
}

function register(ctx) {
  ctx.onReset(() => {
    pages = {};
    repeats = {};
  });

  ctx.route('GET', /^\/web\/page\/(.+)$/, page);

  ctx.route('GET', '/web/redirect', (req, res) => {
    redirect(res, Number(req.query.status || 302), req.query.to || '/');
  });

  ctx.route('GET', /^\/web\/hop\/(\d+)$/, (req, res, _ctx, params) => {
    const k = Number(params[0]);
    if (k > 0) {
      redirect(res, 302, `/web/hop/${k - 1}`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('arrived');
  });

  ctx.route('GET', /^\/web\/repeat\/([^/]+)$/, (req, res, _ctx, params) => {
    const id = params[0];
    const times = Number(req.query.times || 0);
    repeats[id] = (repeats[id] || 0) + 1;
    if (repeats[id] <= times) {
      redirect(res, 302, req.url);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('done');
  });

  ctx.route('GET', '/web/bytes', (req, res) => {
    const n = Number(req.query.n || 0);
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': n });
    const chunk = Buffer.alloc(65536, 'a');
    let left = n;
    const pump = () => {
      while (left > 0) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
        left -= piece.length;
        if (!res.write(piece)) {
          res.once('drain', pump);
          return;
        }
      }
      res.end();
    };
    res.on('error', () => {});
    pump();
  });

  ctx.route('POST', '/__control/web', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || typeof req.json.pages !== 'object') {
      ctx.sendJson(res, 400, { error: { message: 'body must be {pages: {...}}' } });
      return;
    }
    Object.assign(pages, req.json.pages);
    ctx.sendJson(res, 200, { pages: Object.keys(pages) });
  });
}

module.exports = { register };
