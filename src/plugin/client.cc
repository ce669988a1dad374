/*
 * Turns a launch record into a working session and carries its requests. Client::start dials a
 * transport, wraps it so that a later re-dial repeats the handshake, and then initializes it.
 * Requests go through callOn, which adds a deadline when the caller brought none, records the call
 * so that it can be cut off, and retries once after an expired HTTP session. listTools turns the
 * server's answer into agent tools and keeps them under toolsMu_, so later calls answer from
 * memory. The in-flight table has a lock of its own, which is not held while a request is sent or
 * cancelled.
 */
#include "plugin/client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "plugin/http_internal.h"
#include "plugin/remote_tool_internal.h"
#include "plugin/rpc_internal.h"
#include "plugin/stdio_internal.h"
#include "provider/schema.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which non-ASCII bytes can be.
std::string lowerTrim(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Duration startupBudget(const Spec& spec) { return spec.ResolvedStartupTimeout(); }

// An empty answer makes callTimeout skip the per-tool table and timeoutError use its method
// wording.
std::string toolNameOf(std::string_view method, const Json* params) {
  if (method != "tools/call" || !params || !params->is_object()) return "";
  auto n = params->find("name");
  return n != params->end() && n->is_string() ? n->get<std::string>() : "";
}

// The first positive value wins, from the tool's own entry down to 300 seconds. Zero or less
// counts as not set: a tool entry of 0 with a CallTimeout of 90s gives 90s.
Duration callTimeout(const Spec& spec, std::string_view tool) {
  if (!tool.empty() && spec.ToolTimeouts) {
    if (auto it = spec.ToolTimeouts->find(std::string(tool)); it != spec.ToolTimeouts->end()) {
      if (it->second > Duration::zero()) return it->second;
    }
  }
  if (spec.CallTimeout > Duration::zero()) return spec.CallTimeout;
  if (spec.DefaultCallTimeout > Duration::zero()) return spec.DefaultCallTimeout;
  return std::chrono::seconds(300);
}

// Wraps kDeadlineExceeded, so callers can still test for it with Is after the text has been
// replaced.
Error timeoutError(const std::string& server, std::string_view method, std::string_view tool, Duration d) {
  if (method == "tools/call" && !tool.empty()) {
    return text::GoErrorf(
        "MCP tool %q timed out after %s; increase tool_timeout_seconds or call_timeout_seconds to allow longer "
        "runs: %w",
        server + "." + std::string(tool), formatTimeout(d), kDeadlineExceeded);
  }
  return text::GoErrorf(
      "MCP method %q on server %q timed out after %s; increase mcp_call_timeout_seconds or call_timeout_seconds to "
      "allow longer runs: %w",
      std::string(method), server, formatTimeout(d), kDeadlineExceeded);
}

std::string schemaValidationError(const Error& err) {
  std::string msg(text::TrimSpace(err.Message()));
  if (msg.size() > 512) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character fills bytes 511 to 513, byte 512 is a continuation, cut moves to 511 and bytes 0
    // to 510 are kept.
    size_t cut = 512;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg = msg.substr(0, cut) + "...";
  }
  return "invalid input schema: " + msg;
}

}  // namespace

// Zero, negative and fractional durations go to text::FormatDuration; 1500 ms leaves a remainder
// of 500 ms and so takes that path.
std::string formatTimeout(Duration d) {
  if (d > Duration::zero() && d % std::chrono::seconds(1) == Duration::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  }
  return text::FormatDuration(d);
}

// Matching ignores case and surrounding blanks, so " SSE " is accepted, while the error quotes the
// type as it was given.
Result<TransportPtr> newTransport(const Context& life, const Spec& spec) {
  const std::string kind = lowerTrim(spec.Type);
  if (kind.empty() || kind == "stdio") return newStdioTransport(life, spec);
  if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") return newHTTPTransport(spec);
  if (kind == "sse") return newSSETransport(life, spec);
  return Fail(Error::New(text::Sprintf("unknown transport type %q (want stdio|http|sse)", spec.Type)));
}

// A failure before the handshake is reported as stage "launch", one during it as "initialize". A
// client is returned only once its handshake has succeeded.
Result<ClientPtr> Client::start(const Context& life, const Context& startCtx, const Spec& given) {
  const Time begun = DefaultClock().Now();
  auto pinned = applyStoredLauncherLock(given);
  if (!pinned) return Fail(newStartupFailure("launch", begun, "", pinned.error()));
  const Spec& spec = *pinned;
  auto t = newTransport(life, spec);
  if (!t) return Fail(newStartupFailure("launch", begun, "", t.error()));
  // The constructor is private, so std::make_shared could not reach it.
  ClientPtr c(new Client());
  c->name_ = spec.Name;
  // The record as asked for, so that identity checks compare configurations;
  // the transport runs the pinned one.
  c->spec_ = given;
  c->transport_ = lowerTrim(spec.Type);
  if (c->transport_.empty()) c->transport_ = "stdio";
  // The client owns the transport, which holds the handshake callback. A shared_ptr captured there
  // would form a cycle and the client would never be destroyed.
  std::weak_ptr<Client> weak = c;
  // Copied because spec refers to a local of this function, which is gone by the time a re-dial
  // runs.
  Spec dialSpec = spec;
  c->t_ = newReconnectingTransport(
      [dialSpec](const Context& l, const Context&) -> Result<TransportPtr> {
        QM_ASSIGN_OR_RETURN(Spec again, applyStoredLauncherLock(dialSpec));
        return newTransport(l, again);
      },
      [weak](const Context& ctx, const TransportPtr& fresh) -> Error {
        auto self = weak.lock();
        if (!self) return Error::New("plugin: client is unavailable");
        // The handshake runs on the fresh transport, not on t_, which is the wrapper making this
        // callback. Passing false keeps the capabilities read at start.
        return self->initializeSessionOn(ctx, fresh, false);
      },
      life, startupBudget(spec), *t);
  if (Error err = c->initializeSessionOn(startCtx, c->t_, true)) {
    const std::string tail = c->startupStderr();
    c->close();
    return Fail(newStartupFailure("initialize", begun, tail, err));
  }
  return c;
}

// Sends "initialize" and, only if that succeeds, the "notifications/initialized" message. With
// parse set, the capability flags and instructions are written without a lock; start does so
// before handing the client out. Re-dials and expired sessions pass false, since other threads may
// be reading those members by then.
Error Client::initializeSessionOn(const Context& ctx, const TransportPtr& t, bool parse) {
  Json caps = Json::object();
  if (!mcpRoots(spec_.WorkspaceRoot).empty()) caps["roots"] = {{"listChanged", true}};
  Json params = {{"protocolVersion", "2024-11-05"},
                 {"capabilities", caps},
                 {"clientInfo", {{"name", "quillmot"}, {"version", "dev"}}}};
  auto res = callOn(ctx, t, "initialize", &params);
  if (!res) return res.error();
  if (parse) {
    // An empty result is read as null, meaning no capabilities. A result that can't be parsed is
    // only logged, and the handshake goes on with the flags still false.
    auto v = json::Decode(res->empty() ? std::string_view("null") : std::string_view(*res));
    Error bad;
    if (!v) {
      bad = v.error();
    } else if (!v->is_object() && !v->is_null()) {
      bad = Error::New("initialize result is not an object");
    }
    if (bad) {
      log::Warn("plugin: parse initialize capabilities", {{"server", name_}, {"err", bad}});
    } else if (v->is_object()) {
      if (auto cap = v->find("capabilities"); cap != v->end() && cap->is_object()) {
        // The key's presence is what counts; an empty object as its value still sets the flag.
        hasTools_ = cap->contains("tools");
        hasPrompts_ = cap->contains("prompts");
        hasResources_ = cap->contains("resources");
      }
      if (auto ins = v->find("instructions"); ins != v->end() && ins->is_string()) {
        instructions_ = std::string(text::TrimSpace(ins->get<std::string>()));
      }
    }
  }
  Json empty = Json::object();
  return t->notify(ctx, "notifications/initialized", &empty);
}

Result<std::string> Client::call(const Context& ctx, std::string_view method, const Json* params) {
  return callOn(ctx, t_, method, params);
}

Result<std::string> Client::callOn(const Context& ctx, const TransportPtr& t, std::string_view method,
                                   const Json* params) {
  if (!t) return Fail(Error::New("mcp connection is closed"));
  // Declared at function level because sent may point to it until the last attempt has returned.
  Json withToken;
  const Json* sent = params;
  std::function<void()> unregister;
  if (method == "tools/call" && params && params->is_object()) {
    tool::ProgressFunc progress = tool::ProgressFrom(ctx);
    auto* pt = dynamic_cast<ProgressTransport*>(t.get());
    // Without both a listener and a transport that can report progress, the parameters go out
    // unchanged.
    if (progress && pt) {
      const std::string token = text::Sprintf("quillmot-%d", ++progressID_);
      withToken = *params;
      Json meta = Json::object();
      // Other _meta entries of the caller survive and only progressToken is replaced; a _meta that
      // is not an object is dropped.
      if (auto m = params->find("_meta"); m != params->end() && m->is_object()) meta = *m;
      meta["progressToken"] = token;
      withToken["_meta"] = std::move(meta);
      sent = &withToken;
      unregister = pt->registerProgress(token, progress);
    }
  }
  const std::string tool = toolNameOf(method, params);
  Context callCtx = ctx;
  CancelFunc cancel;
  Duration own{0};
  // own stays zero when the caller set a deadline, which later tells the caller's time-out from
  // this function's.
  if (!ctx.Deadline()) {
    own = callTimeout(spec_, tool);
    std::tie(callCtx, cancel) = WithTimeout(ctx, own);
  }
  // The host can cut off what is in flight when a runtime is replaced.
  auto [sendCtx, stopSend] = WithCancel(callCtx);
  uint64_t slot;
  {
    std::lock_guard lock(inflightMu_);
    // Slot numbers only go up, so overlapping calls each erase their own entry.
    slot = ++nextInflight_;
    inflight_[slot] = stopSend;
  }
  auto out = t->call(sendCtx, method, sent);
  // A restarted HTTP server forgot the session: shake hands again, then once more.
  if (!out && method != "initialize" && isHTTPSessionExpired(out.error())) {
    // The handshake and second attempt run under sendCtx and so share the first attempt's
    // deadline. The handshake comes back into callOn as "initialize", which the condition above
    // excludes, so it can't start another one.
    if (Error again = initializeSessionOn(sendCtx, t, false)) {
      out = Fail(text::GoErrorf("%w; reinitialize failed: %w", out.error(), again));
    } else {
      out = t->call(sendCtx, method, sent);
    }
  }
  {
    std::lock_guard lock(inflightMu_);
    inflight_.erase(slot);
  }
  stopSend();
  // Only a time-out set here gets the advice text; if the caller's context has ended, its error
  // passes through. callCtx is checked as well because the transport may report the expiry as some
  // other error.
  if (own > Duration::zero() && !out && !ctx.Done() &&
      (Is(out.error(), kDeadlineExceeded) || Is(callCtx.Err(), kDeadlineExceeded))) {
    log::Warn("plugin: MCP call timed out",
              {{"server", name_}, {"method", std::string(method)}, {"tool", tool}, {"timeout", formatTimeout(own)}});
    out = Fail(timeoutError(name_, method, tool, own));
  }
  cancel();
  // Removed after the last attempt, so a retry still reports progress under the same token.
  if (unregister) unregister();
  return out;
}

Error Client::notify(const Context& ctx, std::string_view method, const Json* params) {
  if (!t_) return Error::New("mcp connection is closed");
  return t_->notify(ctx, method, params);
}

void Client::close() {
  if (t_) t_->close();
}

// The functions are copied under the lock and called after it is released, since a cancelled call
// takes the same lock to erase its slot. Calls recorded after the copy are not cancelled.
void Client::cancelInFlight() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(inflightMu_);
    for (auto& [id, c] : inflight_) cancels.push_back(c);
  }
  for (const CancelFunc& c : cancels) c();
}

std::string Client::startupStderr() const {
  auto* d = dynamic_cast<StartupDiagnosticTransport*>(t_.get());
  return d ? d->startupStderr() : "";
}

// Returns just the tools array as JSON text. An empty list from a server that declared tools is
// asked for again, up to four requests with waits of 50, 150 and 300 ms between them.
Result<std::string> Client::listToolsRawSettled(const Context& ctx) {
  Json params = Json::object();
  // A null result and a missing or null "tools" count as an empty list; any other wrong shape is
  // an error.
  auto decodeTools = [&](const std::string& raw) -> Result<Json> {
    auto v = json::Decode(raw.empty() ? std::string_view("null") : std::string_view(raw));
    if (!v) return Fail(text::GoErrorf("plugin %q: decode tools/list: %w", name_, v.error()));
    if (v->is_null()) return Json::array();
    if (!v->is_object()) {
      return Fail(text::GoErrorf("plugin %q: decode tools/list: %w", name_, Error::New("result is not an object")));
    }
    auto tools = v->find("tools");
    if (tools == v->end() || tools->is_null()) return Json::array();
    if (!tools->is_array()) {
      return Fail(text::GoErrorf("plugin %q: decode tools/list: %w", name_, Error::New("tools is not a list")));
    }
    return *tools;
  };
  const Duration waits[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                            std::chrono::milliseconds(300)};
  for (int attempt = 0;; ++attempt) {
    QM_ASSIGN_OR_RETURN(std::string raw, callOn(ctx, t_, "tools/list", &params));
    QM_ASSIGN_OR_RETURN(Json tools, decodeTools(raw));
    // Stopping at attempt 3 also keeps the index into waits within 0 to 2.
    if (!tools.empty() || !hasTools_ || attempt == 3) return tools.dump();
    if (!Sleep(ctx, waits[attempt])) return Fail(ctx.Err());
  }
}

// The lock is held across the request, so simultaneous first callers produce one listing, and
// cachedTools and toolInfos wait for it too. A failure leaves toolsListed_ false and the next call
// asks again.
Result<std::vector<tool::ToolPtr>> Client::listTools(const Context& ctx) {
  std::lock_guard lock(toolsMu_);
  if (toolsListed_) return toolAdapters_;
  QM_ASSIGN_OR_RETURN(std::string raw, listToolsRawSettled(ctx));
  Json tools = Json::parse(raw);
  std::vector<std::string> seen;
  // Checks every name before an adapter is built; one blank or repeated name rejects the whole
  // listing. The second loop relies on this when it reads "name" unchecked.
  for (const Json& t : tools) {
    std::string n = t.is_object() && t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : "";
    if (text::TrimSpace(n).empty()) {
      return Fail(text::GoErrorf("plugin %q: %w", name_, Error::New("tools/list returned an empty tool name")));
    }
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) {
      return Fail(text::GoErrorf("plugin %q: %w", name_,
                                 Error::New(text::Sprintf("tools/list returned duplicate tool name %q", n))));
    }
    seen.push_back(std::move(n));
  }
  std::vector<ToolInfo> infos;
  std::vector<tool::ToolPtr> adapters;
  for (const Json& t : tools) {
    remoteToolFields f;
    f.rawName = t["name"].get<std::string>();
    if (auto d = t.find("description"); d != t.end() && d->is_string()) f.desc = d->get<std::string>();
    std::string schema;
    if (auto s = t.find("inputSchema"); s != t.end()) schema = s->dump();
    if (auto s = t.find("outputSchema"); s != t.end() && !s->is_null()) f.outputSchema = s->dump();
    std::optional<bool> ro, destr;
    if (auto a = t.find("annotations"); a != t.end() && a->is_object()) {
      if (auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean()) ro = h->get<bool>();
      if (auto h = a->find("destructiveHint"); h != a->end() && h->is_boolean()) destr = h->get<bool>();
    }
    // The protocol's defaults: not read-only unless said; destructive unless
    // said otherwise or marked read-only.
    f.readOnly = ro.value_or(false);
    f.destructive = destr.value_or(!f.readOnly);
    ToolInfo info{f.rawName, f.desc, f.readOnly, f.destructive, ""};
    const std::string canonical = provider::CanonicalizeSchema(schema);
    // A tool with an unusable schema stays in infos with the reason but gets no adapter, so it can
    // be shown but not called.
    if (auto ok = provider::ValidateToolSchema(canonical); !ok) {
      info.SchemaError = schemaValidationError(ok.error());
      infos.push_back(std::move(info));
      continue;
    }
    infos.push_back(std::move(info));
    f.schema = canonical;
    // Only the visible name loses the prefix; rawName stays as the server gave it. With prefix
    // "gh_" on server "srv", "gh_list" becomes "list" and then "mcp__srv__list".
    f.visibleName = !spec_.StripRawPrefix.empty() && f.rawName.starts_with(spec_.StripRawPrefix)
                        ? f.rawName.substr(spec_.StripRawPrefix.size())
                        : f.rawName;
    f.name = toolName(name_, f.visibleName);
    // The client keeps these adapters, so a strong pointer back to it would be a cycle.
    adapters.push_back(newRemoteTool(weak_from_this(), std::move(f)));
  }
  std::stable_sort(infos.begin(), infos.end(), [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  // The members change only after the whole listing has been processed, so an early return leaves
  // no partial state.
  tools_ = std::move(infos);
  toolAdapters_ = sortToolsByName(std::move(adapters));
  toolsListed_ = true;
  return toolAdapters_;
}

// The flag tells a server not yet listed from one that listed no tools.
std::pair<std::vector<tool::ToolPtr>, bool> Client::cachedTools() const {
  std::lock_guard lock(toolsMu_);
  if (!toolsListed_) return {{}, false};
  return {toolAdapters_, true};
}

std::vector<ToolInfo> Client::toolInfos() const {
  std::lock_guard lock(toolsMu_);
  return tools_;
}

}  // namespace qm::plugin
