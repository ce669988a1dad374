// Small MCP servers on the official SDK for cases the example servers lack.
// Usage: node servers.mjs MODE [WIRE_LOG]; WIRE_LOG receives every line the
// client sent.
import { appendFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const mode = process.argv[2] ?? "tools";
const wireLog = process.argv[3];
if (wireLog) {
  process.stdin.on("data", (chunk) => appendFileSync(wireLog, chunk));
}
const never = () => new Promise(() => {});
const text = (t) => ({ content: [{ type: "text", text: t }] });

async function main() {
  if (mode === "dup" || mode === "badschema") {
    const server = new Server({ name: "raw", version: "1.0.0" }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
      tools:
        mode === "dup"
          ? [
              { name: "same", inputSchema: { type: "object" } },
              { name: "same", inputSchema: { type: "object" } },
            ]
          : [
              { name: "good", inputSchema: { type: "object" } },
              { name: "bad", inputSchema: { type: "array" } },
            ],
    }));
    server.setRequestHandler(CallToolRequestSchema, async () => text("ok"));
    await server.connect(new StdioServerTransport());
    return;
  }
  const server = new McpServer({ name: "quillmot-test", version: "1.0.0" });
  server.registerTool(
    "echo",
    { description: "Echoes", inputSchema: { message: z.string() }, annotations: { readOnlyHint: true, destructiveHint: false } },
    async ({ message }, extra) => {
      const token = extra?._meta?.progressToken;
      if (token !== undefined) {
        await extra.sendNotification({ method: "notifications/progress", params: { progressToken: token, progress: 1, total: 2, message: "half" } });
      }
      return text(`Echo: ${message}`);
    },
  );
  server.registerTool("plain", { description: "No annotations" }, async () => text("plain"));
  server.registerTool("grep", { description: "Never answers" }, async () => never());
  server.registerTool("exit", { description: "Exits mid-call" }, async () => {
    process.stderr.write("fatal: token=sk-live-abcdefghijklmnopqrstuvwxyz012345 leaked\n");
    setTimeout(() => process.exit(3), 20);
    return never();
  });
  server.registerTool("spawn", { description: "Starts a grandchild" }, async () => {
    const child = spawn("sleep", ["1000"], { stdio: "ignore" });
    return text(String(child.pid));
  });
  server.registerTool("big", { description: "Writes a 20 MiB line" }, async () => {
    process.stdout.write("x".repeat(20 << 20) + "\n");
    return never();
  });
  server.registerTool("stopread", { description: "Stops reading its input" }, async () => {
    process.stdin.pause();
    process.stdin.removeAllListeners("data");
    return text("paused");
  });
  if (mode === "log") {
    console.log("starting up: not JSON");
    setInterval(() => console.log("still alive"), 50).unref();
  }
  await server.connect(new StdioServerTransport());
}

main().catch((err) => {
  process.stderr.write(String(err?.stack ?? err) + "\n");
  process.exit(1);
});
