// A stand-in for the service's relay as the desktop task runner meets it: a
// stock Socket.IO server that accepts the WebSocket transport only, checks
// the handshake's authentication, reports what runners send and sends what
// the test asks. Options (first argument, JSON):
//   port       listen here (0: any free port); 127.0.0.1 only
//   token, userId   the authentication a runner must present
//   approve    true / false: answer every runner.approval_request so;
//              absent: leave it unanswered
// Commands on standard input (JSON lines): {op: "emit", event, data},
// {op: "exit"}. Output lines: listening, handshake, refused, connection,
// disconnect, event (with `decoded` for a runner.result's b64).
"use strict";
const http = require("http");
const readline = require("readline");
const { Server } = require("socket.io");

const opts = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const httpServer = http.createServer();
const io = new Server(httpServer, { transports: ["websocket"] });

io.use((socket, next) => {
  const auth = socket.handshake.auth || {};
  out({ type: "handshake", auth });
  if (auth.token !== opts.token || auth.userId !== opts.userId) {
    out({ type: "refused" });
    return next(new Error("unauthorized"));
  }
  next();
});

const sockets = new Map();
io.on("connection", (socket) => {
  sockets.set(socket.id, socket);
  out({ type: "connection", id: socket.id, transport: socket.conn.transport.name });
  socket.on("disconnect", (reason) => {
    sockets.delete(socket.id);
    out({ type: "disconnect", id: socket.id, reason });
  });
  socket.onAny((event, ...args) => {
    const data = args[0];
    const line = { type: "event", event, data };
    if (event === "runner.result" && data && typeof data.b64 === "string")
      line.decoded = Buffer.from(data.b64, "base64").toString("utf8");
    out(line);
    if (event === "runner.approval_request" && typeof opts.approve === "boolean")
      socket.emit("runner.approve", { task_id: data.task_id, approved: opts.approve });
  });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.op === "emit") {
    for (const s of sockets.values()) s.emit(cmd.event, cmd.data);
    out({ type: "emitted", event: cmd.event });
  } else if (cmd.op === "exit") {
    process.exit(0);
  }
});
process.stdin.on("end", () => process.exit(0));

httpServer.listen(opts.port || 0, "127.0.0.1", () => out({ type: "listening", port: httpServer.address().port }));
