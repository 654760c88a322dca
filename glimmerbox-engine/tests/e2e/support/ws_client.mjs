// Opens WebSocket connections with the npm `ws` client and reports how the server answered.
//   node ws_client.mjs <url> <count> [origin]
// Opens <count> connections one after the other and records for each "open" or the HTTP
// status of the refusal (and its body); then closes the first open one, waits, and tries one
// more. Prints one JSON object: {"results":[...], "bodies":[...], "after_close": ...}.
import { createRequire } from "module";
const require = createRequire(process.env.WS_NODE_MODULES + "/");
const WebSocket = require("ws");

const [url, countText, origin] = process.argv.slice(2);
const count = Number(countText);

function attempt() {
  return new Promise((resolve) => {
    const options = origin ? { origin } : {};
    const ws = new WebSocket(url, options);
    ws.on("open", () => resolve({ ws, result: "open" }));
    ws.on("unexpected-response", (req, res) => {
      let body = "";
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ ws: null, result: res.statusCode, body }));
    });
    ws.on("error", (err) => resolve({ ws: null, result: "error: " + err.message }));
  });
}

const open = [];
const results = [];
const bodies = [];
for (let i = 0; i < count; i++) {
  const r = await attempt();
  results.push(r.result);
  if (r.body !== undefined) bodies.push(r.body);
  if (r.ws) open.push(r.ws);
}
let afterClose = null;
if (open.length > 0) {
  const first = open.shift();
  await new Promise((resolve) => { first.on("close", resolve); first.close(); });
  await new Promise((resolve) => setTimeout(resolve, 300));
  const r = await attempt();
  afterClose = r.result;
  if (r.ws) open.push(r.ws);
}
for (const ws of open) ws.terminate();
console.log(JSON.stringify({ results, bodies, after_close: afterClose }));
process.exit(0);
