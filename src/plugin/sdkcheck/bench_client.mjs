// The SDK's own Client against the same server: N echo calls, latencies in
// microseconds as JSON {"p50":..,"p99":..}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [, , server, countText] = process.argv;
const count = Number(countText ?? 500);
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "tools"] }));
const times = [];
for (let i = 0; i < count + 50; i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { message: "ping" } });
  if (i >= 50) times.push(Number(process.hrtime.bigint() - t0) / 1000);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(JSON.stringify({ p50: at(0.5), p99: at(0.99) }));
await client.close();
