// An independent peer of the extension protocol, written from its message
// tables: prints one JSON line per frame, {method, direction, part, frame,
// error}, where frame is the params or result text exactly as a peer sends
// it and error is "" for a valid frame or the finding the host must report.
// A valid frame written back by the host gives the same bytes unless
// roundTrip is false. Texts avoid <, > and &, which the host writes escaped.
// Node's standard library only.

const HOST_REQ = "host_to_extension_request";
const EXT_REQ = "extension_to_host_request";
const HOST_NOTE = "host_to_extension_notification";
const EXT_NOTE = "extension_to_host_notification";

const sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const clone = (v) => JSON.parse(JSON.stringify(v));
const out = [];
const emit = (method, direction, part, frame, error = "", roundTrip = true) =>
  out.push({ method, direction, part, frame: typeof frame === "string" ? frame : JSON.stringify(frame), error, roundTrip });

// ---- One valid frame per method (keys in each record's declared order) ----

const initializeParams = {
  protocolVersion: "2",
  protocolId: "quillmot.extension.v2",
  manifest: {
    intercepts: ["tool.before", "provider.request"],
    replaces: ["system_prompt"],
    providers: ["plugin/acme/fast"],
    uiActions: ["acme.refresh"],
    capabilities: ["ui"],
    requires: [{ namespace: "core", kind: "tool", id: "read_file", version: "1.0.0", versionRange: "^1.0", optional: true }],
    provides: [{ namespace: "acme", kind: "skill", id: "lint", schemaHash: "abc" }],
  },
  session: { sessionId: "s-1", workspaceRoot: "/work/repo", generation: 3, epoch: "e1" },
  capabilities: { contentRefs: true, uiHost: "desktop", protocolVersion: "2", dependencySchemaVersion: 1 },
  dependencySchemaVersion: 1,
};
emit("extension/initialize", HOST_REQ, "params", initializeParams);

const initializeResult = {
  protocolVersion: "2",
  name: "acme",
  version: "1.2.0",
  componentId: "plugin/acme",
  subscriptions: ["tool.after"],
  replaces: ["system_prompt"],
  providers: [
    {
      ref: "plugin/acme/fast",
      displayName: "Acme Fast",
      model: "fast-1",
      contextWindow: 128000,
      pricingCurrency: "USD",
      cacheHitPerMillion: 0.25,
      inputPerMillion: 1.5,
      outputPerMillion: 6,
      vision: true,
      tools: true,
      reasoning: true,
      efforts: ["low", "high"],
      defaultEffort: "low",
      toolCallReasoning: true,
      reasoningRoundTrip: true,
      warnOnMissingToolCallReasoning: true,
    },
  ],
  uiActions: [{ actionId: "acme.refresh", label: "Refresh" }],
  requires: [{ namespace: "core", kind: "tool", id: "read_file" }],
  provides: [{ namespace: "acme", kind: "skill", id: "lint", version: "2" }],
  stateSchemaVersion: 0,
};
emit("extension/initialize", HOST_REQ, "result", initializeResult);
emit("extension/initialize", HOST_REQ, "result", {
  protocolVersion: "2", name: "bare", version: "0.1.0", stateSchemaVersion: 4,
});

emit("extension/initialized", HOST_NOTE, "params", {});
emit("extension/shutdown", HOST_REQ, "params", { timeoutMillis: 5000 });
emit("extension/shutdown", HOST_REQ, "result", { accepted: true });

const interceptParams = {
  event: "tool.before",
  seq: 7,
  payload: { tool: "bash", args: { command: "ls -la", n: [1, 2.5, null, true] } },
  timeoutMillis: 2000,
};
emit("extension/intercept", HOST_REQ, "params", interceptParams);
const descriptor = (ptr) => ({ jsonPointer: ptr, contentRef: "content_0123456789abcdef01234567", totalBytes: 70000, sha256: sha });
emit("extension/intercept", HOST_REQ, "params", {
  event: "provider.request", seq: 8, payload: null, timeoutMillis: 0, externalized: [descriptor("/payload")],
});
emit("extension/intercept", HOST_REQ, "result", { decision: "continue" });
emit("extension/intercept", HOST_REQ, "result", {
  decision: "replace", reason: "trimmed", replacement: { messages: [], n: 1 },
});
emit("extension/intercept", HOST_REQ, "result", {
  decision: "replace", replacement: null, externalized: [descriptor("/replacement")],
});

emit("extension/event", HOST_NOTE, "params", { event: "session.start", payload: { id: "s-1" } });
emit("extension/resources/changed", HOST_NOTE, "params", { paths: ["a.txt", "dir/b.md"] });
emit("extension/provider/catalog", HOST_REQ, "params", {});
emit("extension/provider/catalog", HOST_REQ, "result", { providers: [{ ref: "plugin/acme/fast" }] });
emit("extension/provider/catalog", HOST_REQ, "result", { providers: [] });

const messages = [
  { role: "system", content: "Be brief." },
  { role: "user", content: "Read the file.", images: ["data:image/png;base64,AAAA"] },
  {
    role: "assistant",
    reasoning_content: "Need the file.",
    reasoning_signature: "sig",
    tool_calls: [{ id: "call_1", name: "read_file", arguments: "{\"path\":\"a.txt\"}", thought_signature: "ts" }],
  },
  { role: "tool", content: "hello", tool_call_id: "call_1", name: "read_file" },
];
const streamOpen = {
  streamId: "stream-1",
  providerRef: "plugin/acme/fast",
  model: "fast-1",
  effort: "low",
  request: {
    messages,
    tools: [{ name: "read_file", description: "Reads a file.", parameters: { type: "object", properties: { path: { type: "string" } } } }],
    temperature: 0.2,
    maxTokens: 1024,
    responseFormat: { type: "json_object" },
  },
  seqBase: 1,
  generation: 3,
  epoch: "e1",
};
emit("extension/provider/stream/open", HOST_REQ, "params", streamOpen);
emit("extension/provider/stream/open", HOST_REQ, "result", { accepted: false });
emit("extension/provider/stream/cancel", HOST_REQ, "params", { streamId: "stream-1" });
emit("extension/provider/stream/cancel", HOST_REQ, "result", { cancelled: true });

const chunks = [
  { type: "text", text: "Hel" },
  { type: "reasoning", text: "hmm", signature: "s" },
  { type: "tool_call_start", toolCall: { id: "c1", name: "grep", arguments: "" } },
  { type: "tool_call_args_delta", argChars: 12 },
  { type: "tool_call", toolCall: { id: "c1", name: "grep", arguments: "{}" } },
  {
    type: "usage",
    usage: { promptTokens: 10, completionTokens: 5, totalTokens: 15, cacheHitTokens: 0, cacheMissTokens: 10, reasoningTokens: 2, finishReason: "stop" },
  },
  { type: "done", generation: 3, epoch: "e1" },
  { type: "error", error: { code: "provider_interrupted", message: "connection reset" } },
];
chunks.forEach((chunk, i) =>
  emit("extension/provider/stream/chunk", EXT_NOTE, "params", { streamId: "stream-1", seq: i + 1, chunk, generation: 3 }));
emit("extension/provider/stream/end", EXT_NOTE, "params", { streamId: "stream-1", lastSeq: 8, error: "boom", interrupted: true });

emit("extension/ui/action", HOST_REQ, "params", { actionId: "acme.refresh", sessionId: "s-1", generation: 3, args: { a: "1", b: "two" } });
emit("extension/ui/action", HOST_REQ, "result", { accepted: true, message: "Refreshed." });
emit("extension/ui/submit", HOST_REQ, "params", {
  surfaceId: "form-1", sessionId: "s-1", generation: 3, values: { age: 42, name: "Ada", none: null, ok: true, tags: ["x", "y"] },
});
emit("extension/ui/submit", HOST_REQ, "result", { accepted: true });

const view = {
  slot: "sidebar",
  body: [
    { kind: "text", value: "Build", tone: "strong" },
    { kind: "row", children: [{ kind: "pip", tone: "ok" }, { kind: "kv", value: "12/12", key: "tests" }] },
    { kind: "meter", label: "coverage", progress: 0.5 },
    { kind: "stack", children: [{ kind: "markdown", value: "**done**" }, { kind: "divider" }] },
    { kind: "button", label: "Rerun", actionId: "acme.rerun" },
  ],
};
emit("host/ui/publish", EXT_REQ, "params", { surfaceId: "view-1", sessionId: "s-1", generation: 3, kind: "view", payload: view });
emit("host/ui/request", EXT_REQ, "params", {
  surfaceId: "ask-1", sessionId: "s-1", generation: 3, kind: "select",
  payload: { title: "Pick", message: "Which one?", fields: [{ key: "choice", label: "Choice", kind: "select", options: ["a", "b"], default: "a", required: true }] },
});
emit("host/content/read", EXT_REQ, "params", { contentRef: "content_0123456789abcdef01234567", offset: 262144 });
emit("host/content/read", EXT_REQ, "result", {
  contentRef: "content_0123456789abcdef01234567", offset: 0, dataBase64: "aGVsbG8=", nextOffset: 262144, totalBytes: 614400, sha256: sha, encoding: "utf8",
});

// UI payloads of each surface kind, decoded on their own.
const payloads = {
  status: { label: "Indexing", detail: "3 of 9", severity: "info", progress: 0.33 },
  card: { title: "T", markdown: "*m*", text: "t", fields: [{ key: "k", value: "v" }], progress: 1, actions: [{ actionId: "a", label: "A" }] },
  form: { title: "F", fields: [{ key: "name", kind: "input" }] },
  notification: { title: "Done", body: "All green.", severity: "warn" },
  panel: { title: "P", text: "t", fields: [{ key: "k", value: "" }], actions: [{ actionId: "a", label: "A" }] },
  view,
};
for (const [kind, payload] of Object.entries(payloads)) emit("payload:" + kind, "", "payload", payload);

// ---- Broken copies, each with the finding the tables call for -------------

const broken = (method, direction, part, frame, error) => emit(method, direction, part, frame, error);

broken("host/content/read", EXT_REQ, "params", { offset: 0 }, "params.contentRef is required");
broken("host/content/read", EXT_REQ, "params", "", "params.contentRef is required");
broken("host/content/read", EXT_REQ, "params", "null", "params.contentRef is required");
broken("host/content/read", EXT_REQ, "params", "[]", "params must be a JSON object");
broken("host/content/read", EXT_REQ, "params", '{"contentRef":"c","offset":0} {}', "params must be a JSON object");
broken("host/content/read", EXT_REQ, "params", { contentRef: "c", offset: -1 }, "params.offset is below its minimum");
broken("host/content/read", EXT_REQ, "params", { contentRef: "c", offset: "0" }, "params do not match the registered type");
broken("host/content/read", EXT_REQ, "params", { contentRef: "c", offset: 1.5 }, "params do not match the registered type");
broken("host/content/read", EXT_REQ, "params", { contentRef: "c", offset: 0, Offset: 0 }, "params do not match the registered type");
broken("host/content/read", EXT_REQ, "params", { ContentRef: "c", offset: 0 }, "params.contentRef is required");
broken("extension/provider/catalog", HOST_REQ, "result", "  ", "params.providers is required");

{
  const f = clone(streamOpen);
  delete f.request.messages;
  delete f.seqBase;
  broken("extension/provider/stream/open", HOST_REQ, "params", f, "params.request.messages is required");
}
{
  const f = clone(streamOpen);
  f.request.messages[2].tool_calls[0] = { name: "x", arguments: "" };
  broken("extension/provider/stream/open", HOST_REQ, "params", f, "params.request.messages[2].tool_calls[0].id is required");
}
{
  const f = clone(streamOpen);
  f.request = null;
  broken("extension/provider/stream/open", HOST_REQ, "params", f, "params.request must not be null");
}
{
  const f = clone(streamOpen);
  f.request.tools[0].parameters = ["not", "an", "object"];
  broken("extension/provider/stream/open", HOST_REQ, "params", f, "params.request: tool parameters must be a JSON object");
}
{
  const f = clone(streamOpen);
  f.request.messages[1].extra = 1;
  broken("extension/provider/stream/open", HOST_REQ, "params", f, "params do not match the registered type");
}
{
  const f = clone(streamOpen);
  f.request.messages[0].role = "robot";
  broken("extension/provider/stream/open", HOST_REQ, "params", f, 'params.request.messages[0].role has invalid enum value "robot"');
}
const chunkParams = (chunk, extra = {}) => ({ streamId: "stream-1", seq: 1, chunk, ...extra });
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "text" }, { streamId: "  " }), "params.streamId must be non-empty");
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "text", toolCall: null }), "params.chunk.toolCall must not be null");
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "usage" }), "params.chunk: usage chunks require usage");
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "text", error: { code: "provider_failed", message: "x" } }), "params.chunk: non-error chunks forbid error");
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "text" }, { seq: 0 }), "params.seq is below its minimum");
broken("extension/provider/stream/chunk", EXT_NOTE, "params", chunkParams({ type: "text", argChars: -1 }), "params.chunk.argChars is below its minimum");
broken("extension/provider/stream/end", EXT_NOTE, "params", { lastSeq: 1 }, "params.streamId is required");
{
  const f = clone(initializeResult);
  f.stateSchemaVersion = -1;
  broken("extension/initialize", HOST_REQ, "result", f, "params.stateSchemaVersion is below its minimum");
}
{
  const f = clone(initializeResult);
  delete f.stateSchemaVersion;
  broken("extension/initialize", HOST_REQ, "result", f, "params.stateSchemaVersion is required");
}
broken("extension/intercept", HOST_REQ, "result", { decision: "Continue" }, 'params.decision has invalid enum value "Continue"');
broken("extension/intercept", HOST_REQ, "result", { decision: "replace", externalized: [{ ...descriptor("/replacement"), sha256: sha.toUpperCase() }] },
  "params.externalized[0].sha256 must be a lowercase SHA-256 hex value");
broken("host/ui/publish", EXT_REQ, "params", { surfaceId: "v", sessionId: "s", generation: 1, kind: "view", payload: {}, extra: true }, "params do not match the registered type");
broken("host/ui/publish", EXT_REQ, "params", { surfaceId: "v", sessionId: "s", generation: -1, kind: "view", payload: {} }, "params do not match the registered type");
broken("host/ui/publish", EXT_REQ, "params", { surfaceId: "v", sessionId: "s", generation: 1, kind: "view", payload: null }, "params.payload must not be null");
broken("host/ui/request", EXT_REQ, "params", { surfaceId: "v", sessionId: "s", generation: 1, kind: "picker", payload: {} }, 'params.kind has invalid enum value "picker"');
broken("payload:notification", "", "payload", { title: " " }, "params.title must be non-empty");
broken("payload:notification", "", "payload", { title: "t", color: "red" }, "params do not match the registered type");
broken("payload:form", "", "payload", { title: "t" }, "params.fields is required");
// An optional enumeration may be empty (and is then left out when written).
emit("payload:status", "", "payload", { label: "x", severity: "" }, "", false);
broken("payload:view", "", "payload", { slot: "x".repeat(65), body: [{ kind: "divider" }] }, "view slot is longer than 64 characters");
broken("payload:view", "", "payload", { anchor: "tool:", body: [{ kind: "divider" }] }, 'view anchor must name a tool call as "tool:<callId>"');
broken("payload:view", "", "payload", { body: [{ kind: "meter", progress: 1.5 }] }, "meter needs a progress between 0 and 1");
broken("payload:view", "", "payload", { body: [{ kind: "pip", tone: "loud" }] }, 'params.body[0].tone has invalid enum value "loud"');

for (const line of out) process.stdout.write(JSON.stringify(line) + "\n");
