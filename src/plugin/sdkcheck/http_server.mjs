// MCP servers on the official SDK for the client's remote-transport tests,
// listening on 127.0.0.1 and printing their port on the first line of
// standard output.
//
// Usage: node http_server.mjs MODE [--port N] [--log FILE] [--oauth]
//   MODE     streamable (sessions), json (sessions, JSON answers), sse
//   --port   listen on this port (a restarted server keeps its URL)
//   --log    every request as one JSON line: {path, method, rpc, session,
//            authorization}; token grants as {grant, body, accept, contentType}
//   --oauth  the SDK's auth router and bearer check in front of /mcp: a
//            public client "quillmot-test", every refresh token beginning
//            with "r" accepted, access tokens living --ttl seconds (60);
//            --grant-delay MS holds each token answer back that long
//
// Routes besides /mcp (streamable, json) and /sse + /messages (sse):
//   /same-redirect   307 to /mcp on the same origin, port written out
//   /cross-redirect  307 to /mcp on "localhost" (another origin)
//   /missing         a plain 404
//   /sse-cross       an SSE stream announcing an endpoint on another port
import { appendFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import express from "express";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidTokenError, InvalidGrantError } from "@modelcontextprotocol/sdk/server/auth/errors.js";

const args = process.argv.slice(2);
const mode = args[0] ?? "streamable";
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const logFile = opt("--log");
const wantPort = Number(opt("--port", "0"));
const oauth = args.includes("--oauth");
const ttl = Number(opt("--ttl", "60"));
const grantDelay = Number(opt("--grant-delay", "0"));
const log = (rec) => {
  if (logFile) appendFileSync(logFile, JSON.stringify(rec) + "\n");
};

// A 2x1 PNG, red and blue.
const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAEElEQVR4nGP4z8DAwMDAAAAM/wH/3jMzUAAAAABJRU5ErkJggg==";

function newServer() {
  const server = new McpServer({ name: "quillmot-sdk-test", version: "1.0.0" });
  server.registerTool(
    "echo",
    {
      description: "Echoes the message",
      inputSchema: { message: z.string() },
      annotations: { readOnlyHint: true, destructiveHint: false },
    },
    async ({ message }, extra) => {
      const token = extra._meta?.progressToken;
      if (token !== undefined) {
        await extra.sendNotification({
          method: "notifications/progress",
          params: { progressToken: token, progress: 1, total: 2, message: "halfway" },
        });
      }
      return { content: [{ type: "text", text: `Echo: ${message}` }] };
    },
  );
  server.registerTool(
    "image",
    { description: "Answers a text and a PNG", annotations: { readOnlyHint: true } },
    async () => ({
      content: [
        { type: "text", text: "a picture" },
        { type: "image", data: PNG, mimeType: "image/png" },
      ],
    }),
  );
  server.registerPrompt(
    "review",
    { description: "Reviews a file", argsSchema: { path: z.string() } },
    ({ path }) => ({ messages: [{ role: "user", content: { type: "text", text: `Review ${path}` } }] }),
  );
  server.registerPrompt("summarize file", { description: "Text and an image" }, () => ({
    messages: [
      { role: "user", content: { type: "text", text: "first" } },
      { role: "user", content: { type: "image", data: PNG, mimeType: "image/png" } },
      { role: "assistant", content: { type: "text", text: "second" } },
    ],
  }));
  server.registerResource("pair", "file:///pair", { mimeType: "application/octet-stream" }, async (uri) => ({
    contents: [
      { uri: uri.href, mimeType: "text/plain", text: "words" },
      { uri: "file:///pair.bin", mimeType: "application/octet-stream", blob: "AAEC" },
    ],
  }));
  server.registerResource("readme", "file:///readme.md", { description: "The readme", mimeType: "text/markdown" },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: "text/markdown", text: "# Readme" }] }));
  return server;
}

const app = express();
const listener = app.listen(wantPort, "127.0.0.1", () => {
  process.stdout.write(`${listener.address().port}\n`);
});
await new Promise((resolve) => listener.once("listening", resolve));
const port = listener.address().port;
const origin = `http://127.0.0.1:${port}`;

app.use((req, _res, next) => {
  if (req.path === "/token") return next();
  log({
    path: req.path,
    method: req.method,
    session: req.headers["mcp-session-id"] ?? "",
    authorization: req.headers["authorization"] ?? "",
  });
  next();
});

app.get("/missing", (_req, res) => res.status(404).type("text/plain").send("no such page"));
app.post("/missing", (_req, res) => res.status(404).type("text/plain").send("no such page"));
app.all("/same-redirect", (_req, res) => res.redirect(307, `http://127.0.0.1:${port}/mcp`));
app.all("/cross-redirect", (_req, res) => res.redirect(307, `http://localhost:${port}/mcp`));
app.get("/sse-cross", (_req, res) => {
  res.writeHead(200, { "Content-Type": "text/event-stream" });
  res.write(`event: endpoint\ndata: http://127.0.0.1:${port + 1}/messages\n\n`);
});

let guard = (_req, _res, next) => next();
if (oauth) {
  const tokens = new Map();
  let issued = 0;
  const client = {
    client_id: "quillmot-test",
    redirect_uris: ["http://127.0.0.1/callback"],
    token_endpoint_auth_method: "none",
  };
  const provider = {
    clientsStore: { getClient: async (id) => (id === client.client_id ? client : undefined) },
    authorize: async () => {
      throw new Error("this test server only renews tokens");
    },
    challengeForAuthorizationCode: async () => "",
    exchangeAuthorizationCode: async () => {
      throw new InvalidGrantError("no authorization codes here");
    },
    exchangeRefreshToken: async (_client, refreshToken) => {
      if (!refreshToken.startsWith("r")) throw new InvalidGrantError("unknown refresh token");
      if (grantDelay > 0) await new Promise((resolve) => setTimeout(resolve, grantDelay));
      issued += 1;
      const access = `a${issued}-${randomUUID()}`;
      tokens.set(access, Date.now() / 1000 + ttl);
      return { access_token: access, token_type: "Bearer", expires_in: ttl, refresh_token: `r${issued}` };
    },
    verifyAccessToken: async (token) => {
      const expiresAt = tokens.get(token);
      if (expiresAt === undefined) throw new InvalidTokenError("unknown token");
      return { token, clientId: client.client_id, scopes: [], expiresAt: Math.floor(expiresAt) };
    },
  };
  app.use(
    "/token",
    express.urlencoded({
      extended: false,
      verify: (req, _res, buf) => {
        log({
          grant: true,
          body: buf.toString(),
          accept: req.headers["accept"] ?? "",
          contentType: req.headers["content-type"] ?? "",
        });
      },
    }),
  );
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(origin), tokenOptions: { rateLimit: false } }));
  guard = requireBearerAuth({ verifier: provider });
}

if (mode === "sse") {
  const transports = new Map();
  app.get("/sse", guard, async (_req, res) => {
    const transport = new SSEServerTransport("/messages", res);
    transports.set(transport.sessionId, transport);
    res.on("close", () => transports.delete(transport.sessionId));
    await newServer().connect(transport);
  });
  app.post("/messages", guard, async (req, res) => {
    const transport = transports.get(req.query.sessionId);
    if (!transport) return res.status(404).send("unknown session");
    await transport.handlePostMessage(req, res);
  });
} else {
  const transports = new Map();
  app.post("/mcp", guard, express.json({ limit: "64mb" }), async (req, res) => {
    const id = req.headers["mcp-session-id"];
    let transport = id ? transports.get(id) : undefined;
    if (!transport) {
      if (id) {
        // What the SDK's examples answer for a session this process never made.
        return res.status(404).json({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === "json",
        onsessioninitialized: (sid) => transports.set(sid, transport),
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });
}
