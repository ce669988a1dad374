// A small MCP server over stdio for the client's tests, written from the
// protocol's message shapes with Node's standard library only: one JSON-RPC
// 2.0 message per line on standard input and output.
//
// Usage: node mcp_server.mjs [MODE] [WIRE_LOG]
//   MODE      tools (default), log (log lines on stdout), dup, badschema,
//             empty (declares tools, lists none), bare (declares nothing),
//             stubborn (does not exit when its input ends)
//   WIRE_LOG  a file that receives every line the client sent, as sent
//
// Environment (its values never change a schema cache key, only its names):
//   QM_MCP_START_LOG      a file that gets one line per start of this server
//   QM_MCP_INIT_DELAY_MS  how long initialize waits before it answers
//   QM_MCP_HINTS          "swap": echo loses its hints, plain becomes read-only
//
// Tools of the tools and log modes:
//   echo      {message}: "Echo: <message>"; read-only, not destructive; sends
//             one progress notification first when the call has a token
//   plain     no annotations; answers "plain"
//   grep      never answers (until the client cancels it)
//   slow      {ms}: answers "slept" after ms milliseconds
//   exit      writes a credential-looking line on stderr and exits mid-call
//   spawn     starts a grandchild `sleep 1000`; answers its pid
//   big       writes one 20 MiB line on stdout and never answers
//   stopread  stops reading its input; answers "paused"
//   ask       asks the client ping, roots/list, an unknown method and a
//             progress notification sent with an id; answers the replies
//   stringid  answers with its id as a JSON string
//   lastline  answers "last" without a line feed, then exits
//   fail      answers isError with "bad input"
//   image     answers a text and a PNG image item
import { appendFileSync } from "node:fs";
import { spawn } from "node:child_process";

const mode = process.argv[2] ?? "tools";
const wireLog = process.argv[3];

// Every mode says something on stderr, with a secret the client must mask.
process.stderr.write("mcp test server starting: api_key=sk-test-0123456789abcdefghijklmnop\n");

const send = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");
const answer = (id, result) => send({ jsonrpc: "2.0", id, result });
const failWith = (id, code, message) => send({ jsonrpc: "2.0", id, error: { code, message } });
const text = (t) => ({ content: [{ type: "text", text: t }] });

const object = (properties = {}, required = []) => ({ type: "object", properties, required });
const readOnly = { readOnlyHint: true, destructiveHint: false };
const swapped = process.env.QM_MCP_HINTS === "swap";
if (process.env.QM_MCP_START_LOG) appendFileSync(process.env.QM_MCP_START_LOG, `start ${process.pid}\n`);
const initDelay = Number(process.env.QM_MCP_INIT_DELAY_MS ?? 0);

function toolList() {
  switch (mode) {
    case "dup":
      return [
        { name: "same", inputSchema: object() },
        { name: "same", inputSchema: object() },
      ];
    case "badschema":
      return [
        { name: "good", inputSchema: object() },
        { name: "bad", inputSchema: { type: "array" } },
      ];
    case "empty":
      return [];
    default:
      return [
        { name: "echo", description: "Echoes", inputSchema: object({ message: { type: "string" } }, ["message"]), ...(swapped ? {} : { annotations: readOnly }) },
        { name: "plain", description: "No annotations", inputSchema: object(), ...(swapped ? { annotations: readOnly } : {}) },
        { name: "grep", description: "Never answers", inputSchema: object(), annotations: readOnly },
        { name: "slow", description: "Answers after ms milliseconds", inputSchema: object({ ms: { type: "number" } }) },
        { name: "exit", description: "Exits mid-call", inputSchema: object() },
        { name: "spawn", description: "Starts a grandchild", inputSchema: object() },
        { name: "big", description: "Writes a 20 MiB line", inputSchema: object() },
        { name: "stopread", description: "Stops reading its input", inputSchema: object() },
        { name: "ask", description: "Asks the client", inputSchema: object() },
        { name: "stringid", description: "Answers with a string id", inputSchema: object() },
        { name: "lastline", description: "Answers without a line feed and exits", inputSchema: object() },
        { name: "fail", description: "Reports a tool error", inputSchema: object() },
        { name: "image", description: "Answers an image", inputSchema: object() },
      ];
  }
}

// Requests this server sent the client, by id, waiting for their replies.
let nextServerID = 0;
const waiting = new Map();
function askClient(method, params, id = `srv-${++nextServerID}`) {
  return new Promise((resolve) => {
    waiting.set(JSON.stringify(id), resolve);
    const msg = { jsonrpc: "2.0", id, method };
    if (params !== undefined) msg.params = params;
    send(msg);
  });
}

const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

async function callTool(id, params) {
  const name = params?.name;
  const args = params?.arguments ?? {};
  const token = params?._meta?.progressToken;
  switch (name) {
    case "echo":
      if (token !== undefined) {
        send({ jsonrpc: "2.0", method: "notifications/progress", params: { progressToken: token, progress: 1, total: 2, message: "half" } });
      }
      return answer(id, text(`Echo: ${args.message}`));
    case "plain":
      return answer(id, text("plain"));
    case "grep":
      return;
    case "slow":
      setTimeout(() => answer(id, text("slept")), Number(args.ms ?? 0));
      return;
    case "exit":
      process.stderr.write("fatal: token=sk-live-abcdefghijklmnopqrstuvwxyz012345 leaked\n");
      setTimeout(() => process.exit(3), 20);
      return;
    case "spawn": {
      const child = spawn("sleep", ["1000"], { stdio: "ignore" });
      return answer(id, text(String(child.pid)));
    }
    case "big":
      process.stdout.write("x".repeat(20 << 20) + "\n");
      return;
    case "stopread":
      reading = false;
      process.stdin.pause();
      process.stdin.removeAllListeners("data");
      setInterval(() => {}, 1000); // a paused input alone keeps no process alive
      return answer(id, text("paused"));
    case "ask": {
      const ping = await askClient("ping");
      const roots = await askClient("roots/list", {});
      const unknown = await askClient("sampling/createMessage", {});
      const progressWithID = await askClient("notifications/progress", { progressToken: "x", progress: 1 }, 77);
      return answer(id, text(JSON.stringify({ ping, roots, unknown, progressWithID })));
    }
    case "stringid":
      return send({ jsonrpc: "2.0", id: String(id), result: text("string id") });
    case "lastline":
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result: text("last") }), () => process.exit(0));
      return;
    case "fail":
      return answer(id, { content: [{ type: "text", text: "bad input" }], isError: true });
    case "image":
      return answer(id, { content: [{ type: "text", text: "a dot: " }, { type: "image", mimeType: "image/png", data: PNG }] });
    default:
      return failWith(id, -32602, `Unknown tool: ${name}`);
  }
}

function handle(msg) {
  if (msg === null || typeof msg !== "object" || Array.isArray(msg)) return;
  const hasID = msg.id !== undefined && msg.id !== null;
  if (typeof msg.method !== "string") {
    // A reply to one of our requests.
    const resolve = waiting.get(JSON.stringify(msg.id));
    if (resolve) {
      waiting.delete(JSON.stringify(msg.id));
      resolve(msg.error !== undefined ? { error: msg.error } : { result: msg.result });
    }
    return;
  }
  if (!hasID) return; // notifications/initialized, notifications/cancelled and the like
  switch (msg.method) {
    case "initialize": {
      const result = {
        protocolVersion: msg.params?.protocolVersion ?? "2024-11-05",
        capabilities: mode === "bare" ? {} : { tools: {} },
        serverInfo: { name: "quillmot-test-server", version: "1.0.0" },
      };
      if (mode === "tools") result.instructions = "  Use echo to repeat things.  ";
      if (initDelay > 0) return void setTimeout(() => answer(msg.id, result), initDelay);
      return answer(msg.id, result);
    }
    case "ping":
      return answer(msg.id, {});
    case "tools/list":
      return answer(msg.id, { tools: toolList() });
    case "tools/call":
      return void callTool(msg.id, msg.params);
    default:
      return failWith(msg.id, -32601, "Method not found");
  }
}

if (mode === "log") {
  console.log("starting up: not JSON");
  setInterval(() => console.log("still alive"), 50).unref();
}

let reading = true;
let pending = "";
process.stdin.on("data", (chunk) => {
  if (!reading) return;
  if (wireLog) appendFileSync(wireLog, chunk);
  pending += chunk.toString("utf8");
  for (let nl = pending.indexOf("\n"); nl >= 0; nl = pending.indexOf("\n")) {
    const line = pending.slice(0, nl).trim();
    pending = pending.slice(nl + 1);
    if (!line) continue;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      continue;
    }
    handle(msg);
  }
});
// A well-behaved server ends with its input; the stubborn one stays.
if (mode !== "stubborn") process.stdin.on("end", () => process.exit(0));
