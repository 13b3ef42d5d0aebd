'use strict';
/*
 * Stand-in for the backend's artifact store (in memory, per user):
 *
 *   POST /api/v1/artifacts                      create: {type, title, source, session_id,
 *                                               note, content | files (+ entry)}
 *                                               -> 201 metadata, version 1
 *   PUT  /api/v1/artifacts/<id>                 new version: {title, note, content |
 *                                               files (+ entry)} -> 200 metadata
 *   POST /api/v1/artifacts/<id>/render-token    -> 200 {url}: a private render link
 *   GET  /api/v1/artifacts                      -> 200 {artifacts: [...]} newest first
 *   GET  /api/v1/artifacts/<id>                 -> 200 metadata with url (null)
 *   POST /api/v1/artifacts/<id>/publish         -> 200 {public_slug} (stable per artifact)
 *   POST /api/v1/artifacts/<id>/unpublish       -> 200 {ok}
 *   GET  /api/v1/artifacts/public/<slug>        the published content (no sign-in);
 *                                               404 once unpublished
 *   GET  /api/v1/artifacts/render/<token>       the content behind a render link
 *
 * Every route but the last two needs a bearer token of the identity stand-in
 * (401 without one); another user's artifact answers 404. Ids in paths are
 * percent-decoded, so an encoded "/" or "?" stays inside the id.
 *
 * Control (never recorded):
 *   POST /__control/artifacts  {fail: {<route>: status}} makes a route answer that
 *                              status with {error} (route one of "create",
 *                              "update", "render", "list", "get", "publish",
 *                              "unpublish"); {fail: {}} clears
 *   GET  /__control/artifacts  {artifacts: every stored record with its versions}
 */

const crypto = require('node:crypto');

let store = new Map(); // id -> record
let slugs = new Map(); // public slug -> id
let renders = new Map(); // token -> id
let options = { fail: {} };
let counter = 0;

function reset() {
  store = new Map();
  slugs = new Map();
  renders = new Map();
  options = { fail: {} };
  counter = 0;
}

function baseOf(req) {
  return `http://${req.headers.host}`;
}

function metadata(rec) {
  const latest = rec.versions[rec.versions.length - 1];
  return {
    artifact_id: rec.id,
    version: latest.version,
    type: rec.type,
    title: latest.title,
    source: rec.source,
    session_id: rec.session_id,
    multi_file: latest.files !== undefined,
    entry: latest.entry === undefined ? null : latest.entry,
    note: latest.note,
    published: rec.published,
    created_at: rec.created_at,
    updated_at: latest.at,
  };
}

// The version fields of a body: content, or files with an optional entry.
function versionOf(body) {
  if (body.files !== undefined) {
    if (!body.files || typeof body.files !== 'object' || Array.isArray(body.files)) return null;
    for (const v of Object.values(body.files)) if (typeof v !== 'string') return null;
    const out = { files: body.files };
    if (body.entry !== undefined) out.entry = body.entry;
    return out;
  }
  if (typeof body.content !== 'string') return null;
  return { content: body.content };
}

function register(ctx) {
  ctx.onReset(reset);
  const P = '/api/v1/artifacts';

  const failed = (route, res) => {
    const status = options.fail[route];
    if (!status) return false;
    ctx.sendJson(res, status, { error: `${route} failed (scripted)` });
    return true;
  };
  const user = (req, res) => {
    const email = ctx.identity ? ctx.identity.userForAccessToken(req.headers.authorization) : null;
    if (!email) ctx.sendJson(res, 401, { error: 'unauthorized', detail: 'missing or invalid bearer token' });
    return email;
  };
  // The caller's artifact named by an encoded path segment, or null (404 sent).
  const own = (req, res, email, encoded) => {
    let id;
    try {
      id = decodeURIComponent(encoded);
    } catch {
      id = null;
    }
    const rec = id === null ? undefined : store.get(id);
    if (!rec || rec.owner !== email) {
      ctx.sendJson(res, 404, { error: 'not found' });
      return null;
    }
    return rec;
  };
  const badBody = (res, what) => ctx.sendJson(res, 400, { error: `bad request: ${what}` });

  ctx.route('POST', P, (req, res) => {
    const email = user(req, res);
    if (!email || failed('create', res)) return;
    const b = req.json;
    if (!b || typeof b !== 'object' || Array.isArray(b)) return badBody(res, 'body must be an object');
    if (typeof b.type !== 'string' || typeof b.title !== 'string') return badBody(res, 'type and title');
    const v = versionOf(b);
    if (!v) return badBody(res, 'content or files');
    counter += 1;
    const id = `art_${counter}_${crypto.randomBytes(4).toString('hex')}`;
    const now = new Date().toISOString();
    const rec = {
      id,
      owner: email,
      type: b.type,
      source: b.source === undefined ? null : b.source,
      session_id: b.session_id === undefined ? null : b.session_id,
      published: false,
      public_slug: null,
      created_at: now,
      versions: [{ version: 1, title: b.title, note: b.note === undefined ? '' : b.note, at: now, ...v }],
    };
    store.set(id, rec);
    ctx.sendJson(res, 201, metadata(rec));
  });

  ctx.route('PUT', /^\/api\/v1\/artifacts\/([^/]+)$/, (req, res, _ctx, params) => {
    const email = user(req, res);
    if (!email || failed('update', res)) return;
    const rec = own(req, res, email, params[0]);
    if (!rec) return;
    const b = req.json;
    if (!b || typeof b !== 'object' || Array.isArray(b)) return badBody(res, 'body must be an object');
    const v = versionOf(b);
    if (!v) return badBody(res, 'content or files');
    const prev = rec.versions[rec.versions.length - 1];
    rec.versions.push({
      version: prev.version + 1,
      title: typeof b.title === 'string' ? b.title : prev.title,
      note: b.note === undefined ? '' : b.note,
      at: new Date().toISOString(),
      ...v,
    });
    ctx.sendJson(res, 200, metadata(rec));
  });

  ctx.route('POST', /^\/api\/v1\/artifacts\/([^/]+)\/render-token$/, (req, res, _ctx, params) => {
    const email = user(req, res);
    if (!email || failed('render', res)) return;
    const rec = own(req, res, email, params[0]);
    if (!rec) return;
    const token = crypto.randomBytes(12).toString('hex');
    renders.set(token, rec.id);
    ctx.sendJson(res, 200, { url: `${baseOf(req)}${P}/render/${token}`, expires_in: 300 });
  });

  ctx.route('GET', P, (req, res) => {
    const email = user(req, res);
    if (!email || failed('list', res)) return;
    const mine = [...store.values()].filter((r) => r.owner === email).map(metadata);
    mine.reverse(); // created in order: newest first
    ctx.sendJson(res, 200, { artifacts: mine });
  });

  const serve = (res, rec) => {
    const latest = rec.versions[rec.versions.length - 1];
    const text = latest.files ? latest.files[latest.entry] || Object.values(latest.files)[0] || '' : latest.content;
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(text);
  };

  ctx.route('GET', /^\/api\/v1\/artifacts\/public\/([^/]+)$/, (req, res, _ctx, params) => {
    const id = slugs.get(params[0]);
    const rec = id === undefined ? undefined : store.get(id);
    if (!rec || !rec.published) return ctx.sendJson(res, 404, { error: 'not found' });
    serve(res, rec);
  });

  ctx.route('GET', /^\/api\/v1\/artifacts\/render\/([^/]+)$/, (req, res, _ctx, params) => {
    const id = renders.get(params[0]);
    const rec = id === undefined ? undefined : store.get(id);
    if (!rec) return ctx.sendJson(res, 404, { error: 'not found' });
    serve(res, rec);
  });

  ctx.route('GET', /^\/api\/v1\/artifacts\/([^/]+)$/, (req, res, _ctx, params) => {
    const email = user(req, res);
    if (!email || failed('get', res)) return;
    const rec = own(req, res, email, params[0]);
    if (!rec) return;
    ctx.sendJson(res, 200, { ...metadata(rec), url: null });
  });

  ctx.route('POST', /^\/api\/v1\/artifacts\/([^/]+)\/publish$/, (req, res, _ctx, params) => {
    const email = user(req, res);
    if (!email || failed('publish', res)) return;
    const rec = own(req, res, email, params[0]);
    if (!rec) return;
    if (!rec.public_slug) {
      rec.public_slug = crypto.randomBytes(9).toString('base64url');
      slugs.set(rec.public_slug, rec.id);
    }
    rec.published = true;
    ctx.sendJson(res, 200, { public_slug: rec.public_slug, published: true });
  });

  ctx.route('POST', /^\/api\/v1\/artifacts\/([^/]+)\/unpublish$/, (req, res, _ctx, params) => {
    const email = user(req, res);
    if (!email || failed('unpublish', res)) return;
    const rec = own(req, res, email, params[0]);
    if (!rec) return;
    rec.published = false;
    ctx.sendJson(res, 200, { ok: true, published: false });
  });

  ctx.route('POST', '/__control/artifacts', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of options' } });
      return;
    }
    if (req.json.fail !== undefined) options.fail = req.json.fail || {};
    ctx.sendJson(res, 200, options);
  });
  ctx.route('GET', '/__control/artifacts', (req, res) => {
    ctx.sendJson(res, 200, { artifacts: [...store.values()] });
  });
}

module.exports = { register };
