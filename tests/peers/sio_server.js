// A stock Socket.IO server for the tests, driven with JSON lines: options as
// the first argument, commands on standard input, what happens on standard
// output. Listens on 127.0.0.1 only.
"use strict";
const fs = require("fs");
const http = require("http");
const https = require("https");
const readline = require("readline");
const { Server } = require("socket.io");

const opts = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const httpServer = opts.tls
  ? https.createServer({ key: fs.readFileSync(opts.tls.key), cert: fs.readFileSync(opts.tls.cert) })
  : http.createServer();
const io = new Server(httpServer, {
  path: opts.path || "/socket.io",
  transports: opts.transports || ["polling", "websocket"],
  pingInterval: opts.pingInterval || 25000,
  pingTimeout: opts.pingTimeout || 20000,
  maxHttpBufferSize: opts.maxHttpBufferSize || 1e6,
});

// Concurrent emitters check: per sender thread, the sequence must arrive
// complete, in order and intact.
const burstText = (t, n) => "x".repeat(n % 40) + "é✓\"\\" + t + ":" + n;
const bursts = new Map();

io.use((socket, next) => {
  const auth = socket.handshake.auth || {};
  out({ type: "handshake", auth });
  if (opts.rejectToken && auth.token === opts.rejectToken) return next(new Error("token refused"));
  next();
});

const sockets = new Map();
io.on("connection", (socket) => {
  sockets.set(socket.id, socket);
  bursts.set(socket.id, { next: new Map(), count: 0, errors: [] });
  out({ type: "connection", id: socket.id, auth: socket.handshake.auth, transport: socket.conn.transport.name });
  socket.conn.on("upgrade", (t) => out({ type: "upgrade", id: socket.id, transport: t.name }));
  socket.on("disconnect", (reason) => {
    sockets.delete(socket.id);
    out({ type: "disconnect", id: socket.id, reason });
  });
  socket.onAny((event, ...args) => {
    const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
    const data = args[0];
    if (event === "burst") {
      const b = bursts.get(socket.id);
      const expected = b.next.get(data.t) || 0;
      if (data.n !== expected) b.errors.push(`thread ${data.t}: got ${data.n}, expected ${expected}`);
      if (data.s !== burstText(data.t, data.n)) b.errors.push(`thread ${data.t}: corrupted ${data.n}`);
      b.next.set(data.t, data.n + 1);
      b.count++;
      return;
    }
    out({ type: "event", id: socket.id, event, args, ack: !!ack });
    switch (event) {
      case "echo":
        socket.emit("echo", data);
        if (ack) ack({ echo: data });
        break;
      case "burst.done": {
        const b = bursts.get(socket.id);
        ack({ count: b.count, errors: b.errors.slice(0, 20) });
        break;
      }
      case "ask.client":
        socket.timeout(5000).emit("question", data, (err, reply) =>
          out({ type: "client_ack", id: socket.id, error: err ? err.message : null, reply }));
        break;
      case "spray":
        for (let i = 0; i < data.count; i++) socket.emit("spray", { i });
        break;
      case "drop":
        socket.disconnect(true);
        break;
      case "drop.transport":
        socket.conn.close();
        break;
      case "kill.transport":
        if (socket.conn.transport.name === "websocket") socket.conn.transport.socket.terminate();
        else socket.conn.close();
        break;
      case "no.ack":
        break;
      default:
        if (ack) ack({ unknown: event });
    }
  });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.op === "emit") {
    for (const s of sockets.values()) s.emit(cmd.event, cmd.data);
  } else if (cmd.op === "exit") {
    process.exit(0);
  }
});
process.stdin.on("end", () => process.exit(0));

httpServer.listen(opts.port || 0, "127.0.0.1", () => out({ type: "listening", port: httpServer.address().port }));
