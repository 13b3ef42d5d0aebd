'use strict';
/*
 * Stand-in for the identity service, an OpenID Connect provider:
 *
 *   GET  /.well-known/openid-configuration   discovery
 *   GET  /oauth2/authorize                   checks the request and redirects to
 *                                            redirect_uri with code and state (no
 *                                            login form: the user of the idp named
 *                                            by `idp` is signed in at once)
 *   POST /oauth2/token                       authorization_code (PKCE S256 checked)
 *                                            and refresh_token (rotation; reuse of
 *                                            a rotated token revokes its family)
 *   GET  /oauth2/userinfo                    {sub, email, name} for a bearer token
 *   POST /oauth2/revoke, POST /revoke        RFC 7009 revocation of a refresh token
 *   POST /api/auth/login                     first-party e-mail and password login
 *   GET  /cli/auth-callback                  the page of the paste sign-in: shows
 *                                            the code in <code id="code">
 *
 * Control (never recorded):
 *   POST /__control/identity   merges options (below) into the current ones
 *   GET  /__control/identity   {options, counts: {authorize, code, refresh,
 *                              refresh_denied, revoke, password, userinfo},
 *                              authorize_queries: [raw query strings]}
 *
 * Options (reset with /__control/reset):
 *   client_id            the one client accepted ("kestrove-cli")
 *   expires_in           lifetime of access tokens in seconds (3600); null leaves
 *                        expires_in out of token answers
 *   rotate               refresh answers carry a new refresh token (true); false:
 *                        no refresh_token in the answer, the old one stays valid
 *   token_delay_ms       pause before answering a refresh (widens races)
 *   discovery_omit       list of discovery fields to leave out
 *   callback_error       {error, error_description?}: authorize redirects with it
 *                        instead of a code
 *   callback_state       authorize redirects with this state instead of the one asked
 *   userinfo             an object answered by userinfo instead of the user's
 *   password_answer      {status, body}: /api/auth/login answers this (body a string
 *                        is sent as text/plain, anything else as JSON)
 *   token_error          {status, body}: the token endpoint answers this ("{refresh_token}"
 *                        in the body is replaced by the refresh token received)
 *   omit_user            code exchanges answer without the `user` object
 *   max_login_failures   failed password logins per e-mail before 429 (5)
 *
 * Users: dev@example.com / "correct horse battery" (Dev Example, the google
 * and apple user), ms@example.com / "ms-pass-1" (the microsoft user),
 * unverified@example.com / "pw-unverified" (answers 403),
 * pending@example.com / "pw-pending" (answers verification_required).
 *
 * Other route files reach the tokens through ctx.identity.userForAccessToken()
 * and may end every issued access token early with ctx.identity.expireAccessTokens().
 */

const crypto = require('node:crypto');

const USERS = {
  'dev@example.com': { sub: 'user-dev', name: 'Dev Example', password: 'correct horse battery' },
  'ms@example.com': { sub: 'user-ms', name: 'Em Ess', password: 'ms-pass-1' },
  'unverified@example.com': { sub: 'user-unv', name: 'Un Verified', password: 'pw-unverified', unverified: true },
  'pending@example.com': { sub: 'user-pend', name: 'Pen Ding', password: 'pw-pending', pending: true },
};
const IDP_USERS = { google: 'dev@example.com', apple: 'dev@example.com', microsoft: 'ms@example.com' };

function defaultOptions() {
  return {
    client_id: 'kestrove-cli',
    expires_in: 3600,
    rotate: true,
    token_delay_ms: 0,
    discovery_omit: [],
    callback_error: null,
    callback_state: null,
    userinfo: null,
    password_answer: null,
    token_error: null,
    omit_user: false,
    max_login_failures: 5,
  };
}

function freshState() {
  return {
    options: defaultOptions(),
    codes: new Map(), // code -> {clientId, redirectUri, challenge, user, used, expires}
    refresh: new Map(), // refresh token -> {family, user, used}
    access: new Map(), // access token -> {family, user, expires}
    revokedFamilies: new Set(),
    loginFailures: new Map(),
    counts: { authorize: 0, code: 0, refresh: 0, refresh_denied: 0, revoke: 0, password: 0, userinfo: 0 },
    authorizeQueries: [],
  };
}

let state = freshState();

function token(prefix) {
  return `${prefix}-${crypto.randomBytes(18).toString('base64url')}`;
}

function baseOf(req) {
  return `http://${req.headers.host}`;
}

function formOf(req) {
  return Object.fromEntries(new URLSearchParams(req.rawBody || ''));
}

function oauthError(ctx, res, status, error, description) {
  ctx.sendJson(res, status, { error, error_description: description });
}

function userRecord(email) {
  const u = USERS[email];
  return { sub: u.sub, email, name: u.name };
}

// A token answer for a new or continued family; user included when asked.
function issue(email, family, { withRefresh = true, withUser = true } = {}) {
  const o = state.options;
  const access = token('at');
  const life = o.expires_in === null ? 1800 : o.expires_in;
  state.access.set(access, { family, user: email, expires: Date.now() + life * 1000 });
  const answer = { access_token: access, token_type: 'Bearer' };
  if (o.expires_in !== null) answer.expires_in = o.expires_in;
  if (withRefresh) {
    const rt = token('rt');
    state.refresh.set(rt, { family, user: email, used: false });
    answer.refresh_token = rt;
  }
  answer.id_token = `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from(
    JSON.stringify({ sub: USERS[email].sub, email }),
  ).toString('base64url')}.`;
  answer.scope = 'openid email profile offline_access';
  if (withUser) answer.user = userRecord(email);
  return answer;
}

function userForAccessToken(header) {
  const m = /^Bearer (.+)$/.exec(header || '');
  if (!m) return null;
  const rec = state.access.get(m[1]);
  if (!rec || rec.expires < Date.now() || state.revokedFamilies.has(rec.family)) return null;
  return rec.user;
}

function discovery(req, res, ctx) {
  const base = baseOf(req);
  const doc = {
    issuer: base,
    authorization_endpoint: `${base}/oauth2/authorize`,
    token_endpoint: `${base}/oauth2/token`,
    userinfo_endpoint: `${base}/oauth2/userinfo`,
    revocation_endpoint: `${base}/oauth2/revoke`,
    response_types_supported: ['code'],
    grant_types_supported: ['authorization_code', 'refresh_token'],
    code_challenge_methods_supported: ['S256'],
    scopes_supported: ['openid', 'email', 'profile', 'offline_access'],
  };
  for (const k of state.options.discovery_omit || []) delete doc[k];
  ctx.sendJson(res, 200, doc);
}

function isLoopbackRedirect(uri) {
  return /^http:\/\/127\.0\.0\.1:\d{1,5}\/callback$/.test(uri);
}

function authorize(req, res, ctx) {
  state.counts.authorize++;
  state.authorizeQueries.push(req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '');
  const q = req.query;
  const bad = (why) => {
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    res.end(`invalid authorization request: ${why}`);
  };
  const pasteRedirect = `${baseOf(req)}/cli/auth-callback`;
  if (q.client_id !== state.options.client_id) return bad('unknown client_id');
  if (!isLoopbackRedirect(q.redirect_uri || '') && q.redirect_uri !== pasteRedirect)
    return bad('redirect_uri not registered');
  if (q.response_type !== 'code') return bad('response_type must be code');
  if (!(q.scope || '').split(' ').includes('openid')) return bad('scope must include openid');
  if (q.code_challenge_method !== 'S256') return bad('code_challenge_method must be S256');
  if (!/^[A-Za-z0-9_-]{43}$/.test(q.code_challenge || '')) return bad('malformed code_challenge');
  if (!q.state) return bad('state missing');
  if (q.idp !== undefined && !(q.idp in IDP_USERS)) return bad('unknown idp');

  const target = new URL(q.redirect_uri);
  const o = state.options;
  if (o.callback_error) {
    target.searchParams.set('error', o.callback_error.error);
    if (o.callback_error.error_description)
      target.searchParams.set('error_description', o.callback_error.error_description);
  } else {
    const code = token('code');
    state.codes.set(code, {
      clientId: q.client_id,
      redirectUri: q.redirect_uri,
      challenge: q.code_challenge,
      user: IDP_USERS[q.idp || 'google'],
      used: false,
      expires: Date.now() + 120000,
    });
    target.searchParams.set('code', code);
  }
  target.searchParams.set('state', o.callback_state !== null ? o.callback_state : q.state);
  res.writeHead(302, { Location: target.toString(), 'Content-Length': 0 });
  res.end();
}

async function tokenEndpoint(req, res, ctx) {
  const o = state.options;
  if (!(req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded'))
    return oauthError(ctx, res, 400, 'invalid_request', 'body must be form-encoded');
  const f = formOf(req);
  if (o.token_error) {
    const { status, body } = o.token_error;
    if (typeof body === 'string') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(body.replace('{refresh_token}', f.refresh_token || ''));
      return;
    }
    return ctx.sendJson(res, status, JSON.parse(JSON.stringify(body).replace('{refresh_token}', f.refresh_token || '')));
  }
  if (f.client_id !== o.client_id) return oauthError(ctx, res, 401, 'invalid_client', 'unknown client');

  if (f.grant_type === 'authorization_code') {
    const rec = state.codes.get(f.code || '');
    if (!rec || rec.used || rec.expires < Date.now())
      return oauthError(ctx, res, 400, 'invalid_grant', 'unknown, used or expired code');
    rec.used = true;
    if (rec.clientId !== f.client_id) return oauthError(ctx, res, 400, 'invalid_grant', 'code issued to another client');
    if (rec.redirectUri !== f.redirect_uri) return oauthError(ctx, res, 400, 'invalid_grant', 'redirect_uri mismatch');
    const verifier = f.code_verifier || '';
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier))
      return oauthError(ctx, res, 400, 'invalid_grant', 'malformed code_verifier');
    const challenge = crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');
    if (challenge !== rec.challenge) return oauthError(ctx, res, 400, 'invalid_grant', 'PKCE verification failed');
    state.counts.code++;
    return ctx.sendJson(res, 200, issue(rec.user, token('fam'), { withUser: !o.omit_user }));
  }

  if (f.grant_type === 'refresh_token') {
    const rec = state.refresh.get(f.refresh_token || '');
    if (!rec || state.revokedFamilies.has(rec.family)) {
      state.counts.refresh_denied++;
      return oauthError(ctx, res, 400, 'invalid_grant', 'refresh token revoked or unknown');
    }
    if (rec.used) {
      // A rotated token came back: someone holds a copy. End the whole family.
      state.revokedFamilies.add(rec.family);
      state.counts.refresh_denied++;
      return oauthError(ctx, res, 400, 'invalid_grant', 'refresh token reuse detected');
    }
    // Decided before the pause, so that concurrent refreshes race as they
    // would against a real service.
    if (o.rotate) rec.used = true;
    state.counts.refresh++;
    if (o.token_delay_ms) await ctx.sleep(o.token_delay_ms);
    return ctx.sendJson(res, 200, issue(rec.user, rec.family, { withRefresh: o.rotate, withUser: false }));
  }

  return oauthError(ctx, res, 400, 'unsupported_grant_type', `grant_type ${f.grant_type} is not supported`);
}

function userinfo(req, res, ctx) {
  state.counts.userinfo++;
  const email = userForAccessToken(req.headers.authorization);
  if (!email) {
    res.writeHead(401, { 'WWW-Authenticate': 'Bearer error="invalid_token"', 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: 'invalid_token' }));
    return;
  }
  ctx.sendJson(res, 200, state.options.userinfo || userRecord(email));
}

function revoke(req, res, ctx) {
  state.counts.revoke++;
  const f = formOf(req);
  const rec = state.refresh.get(f.token || '');
  if (rec) state.revokedFamilies.add(rec.family);
  res.writeHead(200, { 'Content-Length': 0 });
  res.end();
}

function passwordLogin(req, res, ctx) {
  state.counts.password++;
  const o = state.options;
  if (o.password_answer) {
    const { status, body } = o.password_answer;
    if (typeof body === 'string') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(body);
    } else {
      ctx.sendJson(res, status, body);
    }
    return;
  }
  const b = req.json && typeof req.json === 'object' ? req.json : {};
  if (b.client_id !== o.client_id) return ctx.sendJson(res, 400, { error: 'invalid_client', error_description: 'Unknown client.' });
  const email = String(b.email || '').toLowerCase();
  const failures = state.loginFailures.get(email) || 0;
  if (failures >= o.max_login_failures) return ctx.sendJson(res, 429, { error: 'rate_limited' });
  const user = USERS[email];
  if (!user || user.password !== b.password) {
    state.loginFailures.set(email, failures + 1);
    return ctx.sendJson(res, 401, { error: 'invalid_credentials', error_description: 'Invalid email or password.' });
  }
  if (user.unverified) return ctx.sendJson(res, 403, { error: 'email_not_verified' });
  if (user.pending) return ctx.sendJson(res, 200, { verification_required: true });
  return ctx.sendJson(res, 200, issue(email, token('fam')));
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function pastePage(req, res) {
  const q = req.query;
  const body = q.code
    ? `<!DOCTYPE html><html><body><p>Copy this code into your terminal:</p><code id="code">${escapeHtml(q.code)}</code></body></html>`
    : `<!DOCTYPE html><html><body><p>Sign-in failed: ${escapeHtml(q.error || 'no code')}</p></body></html>`;
  res.writeHead(q.code ? 200 : 400, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(body);
}

function register(ctx) {
  ctx.identity = {
    userForAccessToken,
    // Every access token issued so far stops being accepted (as if its
    // lifetime had run out); refresh tokens stay valid.
    expireAccessTokens() {
      for (const rec of state.access.values()) rec.expires = 0;
      return state.access.size;
    },
  };
  ctx.onReset(() => {
    state = freshState();
  });

  ctx.route('GET', '/.well-known/openid-configuration', discovery);
  ctx.route('GET', '/oauth2/authorize', authorize);
  ctx.route('POST', '/oauth2/token', tokenEndpoint);
  ctx.route('GET', '/oauth2/userinfo', userinfo);
  ctx.route('POST', '/oauth2/revoke', revoke);
  ctx.route('POST', '/revoke', revoke);
  ctx.route('POST', '/api/auth/login', passwordLogin);
  ctx.route('GET', '/cli/auth-callback', pastePage);

  ctx.route('POST', '/__control/identity', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of options' } });
      return;
    }
    Object.assign(state.options, req.json);
    ctx.sendJson(res, 200, state.options);
  });
  ctx.route('GET', '/__control/identity', (req, res) => {
    ctx.sendJson(res, 200, { options: state.options, counts: state.counts, authorize_queries: state.authorizeQueries });
  });
}

module.exports = { register };
