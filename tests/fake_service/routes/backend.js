'use strict';
/*
 * Stand-in for the backend routes of the account area:
 *
 *   GET /api/v1/cli/whoami   the account mapping of the bearer token's user:
 *                            {email, tier, usage: {month, week}}; 401 without a
 *                            valid access token of the identity stand-in
 *
 * Control (never recorded):
 *   POST /__control/backend  {whoami: {status, body}}: whoami answers this instead
 *                            (body a string is sent as text/plain); {whoami: null}
 *                            restores the default. Reset with /__control/reset.
 */

let options = { whoami: null };

function usageFor() {
  return {
    month: {
      period: '2026-12',
      cost_usd: 1.5,
      calls: 42,
      tokens_in: 1234567,
      tokens_out: 89012,
      by_surface: { cli: 1.25, web: 0.25 },
    },
    week: {
      period: '2026-W51',
      cost_usd: 0.0042,
      calls: 3,
      tokens_in: 5000,
      tokens_out: 700,
      by_surface: {},
    },
  };
}

function whoami(req, res, ctx) {
  const email = ctx.identity ? ctx.identity.userForAccessToken(req.headers.authorization) : null;
  if (!email) {
    ctx.sendJson(res, 401, { error: 'unauthorized', detail: 'missing or invalid bearer token' });
    return;
  }
  if (options.whoami) {
    const { status, body } = options.whoami;
    if (typeof body === 'string') {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(body);
    } else {
      ctx.sendJson(res, status, body);
    }
    return;
  }
  ctx.sendJson(res, 200, { email, tier: 'pro', usage: usageFor() });
}

function register(ctx) {
  ctx.onReset(() => {
    options = { whoami: null };
  });
  ctx.route('GET', '/api/v1/cli/whoami', whoami);
  ctx.route('POST', '/__control/backend', (req, res) => {
    if (!req.json || typeof req.json !== 'object' || Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of options' } });
      return;
    }
    Object.assign(options, req.json);
    ctx.sendJson(res, 200, options);
  });
}

module.exports = { register };
