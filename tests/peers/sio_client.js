// A stock Socket.IO client for the tests, driven with JSON lines: options as
// the first argument, commands on standard input, what happens on standard
// output. Every acknowledgement the server asks for is answered with
// {"client_echo": <first argument>}.
"use strict";
const readline = require("readline");
const { io } = require("socket.io-client");

const opts = JSON.parse(process.argv[2] || "{}");
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const socket = io(opts.url, {
  transports: opts.transports || ["polling", "websocket"],
  auth: opts.auth || {},
  extraHeaders: opts.extraHeaders || {},
  // Off unless asked: most tests watch one connection's life.
  reconnection: opts.reconnection === true,
  forceNew: true,
  timeout: 10000,
});
socket.io.on("open", () => {
  socket.io.engine.on("upgrade", (t) => out({ type: "upgrade", transport: t.name }));
});
socket.on("connect", () => out({ type: "connect", id: socket.id, transport: socket.io.engine.transport.name }));
socket.on("connect_error", (e) => out({ type: "connect_error", message: e.message }));
socket.on("disconnect", (reason) => out({ type: "disconnect", reason }));
socket.onAny((event, ...args) => {
  const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
  out({ type: "event", event, args });
  if (ack) ack({ client_echo: args[0] });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.op === "emit") {
    if (cmd.ack) {
      socket.timeout(cmd.timeout || 5000).emit(cmd.event, cmd.data, (err, reply) =>
        out({ type: "ack", event: cmd.event, error: err ? err.message : null, reply }));
    } else {
      socket.emit(cmd.event, cmd.data);
    }
  } else if (cmd.op === "disconnect") {
    socket.disconnect();
  } else if (cmd.op === "exit") {
    process.exit(0);
  }
});
process.stdin.on("end", () => process.exit(0));
