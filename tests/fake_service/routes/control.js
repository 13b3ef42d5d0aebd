'use strict';
// Control API the tests use to script turns and inspect what was received.

function register(ctx) {
  ctx.route('POST', '/__control/script', (req, res) => {
    if (!Array.isArray(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON list of turns' } });
      return;
    }
    if (req.query.append === '1') ctx.turns.push(...req.json);
    else ctx.turns = req.json.slice();
    ctx.sendJson(res, 200, { queued: ctx.turns.length });
  });

  ctx.route('GET', '/__control/script', (req, res) => {
    ctx.sendJson(res, 200, ctx.turns);
  });

  ctx.route('GET', '/__control/requests', (req, res) => {
    ctx.sendJson(res, 200, ctx.requests);
  });

  ctx.route('POST', '/__control/reset', (req, res) => {
    ctx.reset();
    ctx.sendJson(res, 200, { ok: true });
  });
}

module.exports = { register };
