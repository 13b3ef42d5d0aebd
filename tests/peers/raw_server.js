// A hand-driven Engine.IO WebSocket server that misbehaves on purpose, for
// the client's robustness tests. Each new connection takes the next mode of
// the "modes" option (the last one repeats); "good" behaves.
"use strict";
const { WebSocketServer } = require("ws");

const opts = JSON.parse(process.argv[2] || "{}");
const modes = opts.modes || ["good"];
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
let count = 0;
wss.on("connection", (ws, req) => {
  const n = ++count;
  const mode = modes[Math.min(n - 1, modes.length - 1)];
  out({ type: "connection", n, mode, url: req.url });
  if (mode === "bad-open") {
    ws.send("0not json");
    return;
  }
  const timing = mode === "silent" ? { pingInterval: 100, pingTimeout: 100 } : { pingInterval: 25000, pingTimeout: 20000 };
  ws.send("0" + JSON.stringify({ sid: "s" + n, upgrades: [], ...timing, maxPayload: 1000000 }));
  ws.on("message", (m) => {
    const text = m.toString();
    out({ type: "message", n, data: text });
    if (!text.startsWith("40")) return;
    ws.send('40{"sid":"x' + n + '"}');
    switch (mode) {
      case "malformed":
        ws.send('42["ev",');
        break;
      case "oversized":
        ws.send('42["ev","' + "x".repeat(opts.size || 100000) + '"]');
        break;
      case "abrupt":
        ws.terminate();
        break;
      case "binary-event":
        ws.send('451-["bin",{"_placeholder":true,"num":0}]');
        ws.send(Buffer.from([1, 2, 3]));
        ws.send('42["hello",{"n":' + n + "}]");
        break;
      case "silent":
        break;  // never pings: the client must time out
      default:
        ws.send('42["hello",{"n":' + n + "}]");
    }
  });
});
wss.on("listening", () => out({ type: "listening", port: wss.address().port }));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
