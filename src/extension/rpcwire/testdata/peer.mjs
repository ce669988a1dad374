// A line-delimited JSON-RPC peer for the wire's tests. Modes (first argument):
//   echo   answers every request with its method and params, and sends
//          one notification "hello" first;
//   stall  never reads its input, so a writer to it blocks once the pipe is full;
//   exit   exits with status 3 on the first request, without answering.
import readline from "node:readline";

const mode = process.argv[2] ?? "echo";

if (mode === "stall") {
  setInterval(() => {}, 1 << 30);
} else {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", method: "hello", params: { mode } }) + "\n");
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.method === undefined || msg.id === undefined) return;
    if (mode === "exit") process.exit(3);
    process.stdout.write(
      JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { method: msg.method, params: msg.params } }) + "\n",
    );
  });
  rl.on("close", () => process.exit(0));
}
