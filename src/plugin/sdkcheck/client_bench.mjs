// The SDK's own Client over streamable HTTP: N echo calls to URL, one at a
// time, then {"p50_us":..,"p99_us":..} on standard output. The reference
// beside which the bench measures our client against the same server.
// Usage: node client_bench.mjs URL N
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, n] = [process.argv[2], Number(process.argv[3] ?? "200")];
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
for (let i = 0; i < 20; i++) await client.callTool({ name: "echo", arguments: { message: "warm" } });
const times = [];
for (let i = 0; i < n; i++) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { message: "hello" } });
  times.push(Number(process.hrtime.bigint() - t) / 1000);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(JSON.stringify({ p50_us: at(0.5), p99_us: at(0.99) }) + "\n");
await client.close();
