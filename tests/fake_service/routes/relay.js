'use strict';
/*
 * Stand-in for the Code relay: a stock Socket.IO 4.8 server (npm socket.io)
 * on the service's own port, path /socket.io/, WebSocket and long-polling.
 *
 * Handshake: auth.token must be a live access token of the identity stand-in
 * (not expired, not revoked); otherwise the connection is refused with the
 * error "unauthorized". Every attempt is logged.
 *
 * Every inbound event is logged. An event sent with an acknowledgement gets
 * an answer: the configured one for its name, else {ok: true, peers: []} for
 * peer.list and {ok: true} for everything else.
 *
 * Control (never recorded):
 *   GET  /__control/relay            {handshakes: [{token, accepted, user,
 *                                    transport, at_ms}], events: [{seq, socket,
 *                                    event, data, ack, token, transport, at_ms}],
 *                                    sockets: [{id, token, transport}],
 *                                    transports}
 *   POST /__control/relay            merges options:
 *                                      acks   {<event>: {answer, delay_ms, silent}}:
 *                                             answer with `answer` after delay_ms;
 *                                             silent true never answers; null
 *                                             restores the default
 *                                      refuse true: every handshake is refused
 *                                             ("relay unavailable") until false
 *                                      unauthorized true: every handshake is
 *                                             refused as "unauthorized", live
 *                                             token or not, until false
 *   POST /__control/relay/emit       {event, data, socket?}: emits to every
 *                                    connected socket (or the one named);
 *                                    answers {sent: n}
 *   POST /__control/relay/drop       closes the transport of every connected
 *                                    socket (socket.conn.close()); {dropped: n}
 *   POST /__control/relay/transports {transports: ["polling"]}: the transports
 *                                    accepted from now on (new connections and
 *                                    upgrades); reset restores both
 *   POST /__control/relay/expire     every access token issued so far expires
 *                                    (refresh tokens stay valid); {expired: n}
 *
 * /__control/reset empties both logs and restores the options and transports.
 */

let Server = null;
try {
  ({ Server } = require('socket.io'));
} catch {
  // Without `npm ci` in tests/fake_service the relay is off; the rest of the
  // service still works.
}

const BOTH = ['polling', 'websocket'];

function freshState() {
  return { options: { acks: {}, refuse: false, unauthorized: false }, handshakes: [], events: [], seq: 0 };
}

let state = freshState();
let io = null;

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function defaultAnswer(event) {
  return event === 'peer.list' ? { ok: true, peers: [] } : { ok: true };
}

function attach(ctx, server) {
  if (!Server) {
    process.stderr.write('fake service: socket.io is not installed; the relay is off\n');
    return;
  }
  io = new Server(server, {
    path: '/socket.io',
    transports: BOTH.slice(),
    pingInterval: 25000,
    pingTimeout: 20000,
  });

  io.use((socket, next) => {
    const auth = isObject(socket.handshake.auth) ? socket.handshake.auth : {};
    const token = typeof auth.token === 'string' ? auth.token : null;
    const user = token && ctx.identity ? ctx.identity.userForAccessToken(`Bearer ${token}`) : null;
    const accepted = !!user && !state.options.refuse && !state.options.unauthorized;
    state.handshakes.push({
      token,
      accepted,
      user,
      transport: socket.conn.transport.name,
      at_ms: Date.now(),
    });
    if (state.options.refuse) return next(new Error('relay unavailable'));
    if (!user || state.options.unauthorized) {
      const err = new Error('unauthorized');
      err.data = { status: 401 };
      return next(err);
    }
    socket.data.user = user;
    socket.data.token = token;
    next();
  });

  io.on('connection', (socket) => {
    socket.onAny((event, ...args) => {
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      const data = args.length ? args[0] : null;
      state.events.push({
        seq: ++state.seq,
        socket: socket.id,
        event,
        data: data === undefined ? null : data,
        ack: !!ack,
        token: socket.data.token,
        transport: socket.conn.transport.name,
        at_ms: Date.now(),
      });
      if (!ack) return;
      const rule = state.options.acks[event];
      if (rule && rule.silent) return;
      const answer = rule && 'answer' in rule ? rule.answer : defaultAnswer(event);
      const delay = rule && rule.delay_ms ? rule.delay_ms : 0;
      if (delay) setTimeout(() => ack(answer), delay);
      else ack(answer);
    });
  });
}

function sockets() {
  return io ? [...io.of('/').sockets.values()] : [];
}

function register(ctx) {
  ctx.onServer((server) => attach(ctx, server));
  ctx.onReset(() => {
    state = freshState();
    if (io) io.engine.opts.transports = BOTH.slice();
  });

  ctx.route('GET', '/__control/relay', (req, res) => {
    ctx.sendJson(res, 200, {
      handshakes: state.handshakes,
      events: state.events,
      sockets: sockets().map((s) => ({ id: s.id, token: s.data.token, transport: s.conn.transport.name })),
      transports: io ? io.engine.opts.transports : [],
    });
  });

  ctx.route('POST', '/__control/relay', (req, res) => {
    if (!isObject(req.json)) {
      ctx.sendJson(res, 400, { error: { message: 'body must be a JSON object of options' } });
      return;
    }
    if (isObject(req.json.acks)) {
      for (const [event, rule] of Object.entries(req.json.acks)) {
        if (rule === null) delete state.options.acks[event];
        else state.options.acks[event] = rule;
      }
    }
    if ('refuse' in req.json) state.options.refuse = !!req.json.refuse;
    if ('unauthorized' in req.json) state.options.unauthorized = !!req.json.unauthorized;
    ctx.sendJson(res, 200, state.options);
  });

  ctx.route('POST', '/__control/relay/emit', (req, res) => {
    const b = req.json;
    if (!isObject(b) || typeof b.event !== 'string') {
      ctx.sendJson(res, 400, { error: { message: 'body must be {event, data, socket?}' } });
      return;
    }
    const targets = sockets().filter((s) => !b.socket || s.id === b.socket);
    for (const s of targets) s.emit(b.event, b.data === undefined ? null : b.data);
    ctx.sendJson(res, 200, { sent: targets.length });
  });

  ctx.route('POST', '/__control/relay/drop', (req, res) => {
    const all = sockets();
    for (const s of all) s.conn.close();
    ctx.sendJson(res, 200, { dropped: all.length });
  });

  ctx.route('POST', '/__control/relay/transports', (req, res) => {
    const list = isObject(req.json) ? req.json.transports : null;
    if (!Array.isArray(list) || !list.length || !list.every((t) => BOTH.includes(t))) {
      ctx.sendJson(res, 400, { error: { message: 'transports must be a non-empty subset of polling, websocket' } });
      return;
    }
    if (io) io.engine.opts.transports = list.slice();
    ctx.sendJson(res, 200, { transports: list });
  });

  ctx.route('POST', '/__control/relay/expire', (req, res) => {
    const n = ctx.identity ? ctx.identity.expireAccessTokens() : 0;
    ctx.sendJson(res, 200, { expired: n });
  });
}

module.exports = { register };
