// The MCP paths of use_capability: resolving "mcp-tool:" and "mcp-server:"
// ids, starting configured servers on first use, and the three tools the
// pipeline runs for them, each re-checking configuration, authorisation and
// identity under the runtime's dispatch read lock.
#include <nlohmann/json.hpp>

#include "agent/capability/mcp_ondemand_internal.h"
#include "agent/capability/use_capability.h"
#include "json/encode.h"
#include "json/raw.h"
#include "plugin/launch_approval.h"
#include "plugin/lazy.h"
#include "plugin/runtime_identity.h"
#include "plugin/schema_cache.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::agent {

using nlohmann::ordered_json;

namespace {

// Gives an empty string for a tool without MCP metadata; serverToolsForSpec relies on that to keep
// such tools out of the live list.
std::string rawNameOf(const tool::ToolPtr& t) {
  auto* m = dynamic_cast<const tool::MCPMetadata*>(t.get());
  return m ? m->MCPRawToolName() : "";
}

// A tool without annotations counts as not destructive.
bool destructiveOf(const tool::ToolPtr& t) {
  auto* a = dynamic_cast<const tool::MCPAnnotations*>(t.get());
  return a && a->MCPDestructiveHint();
}

// Used both for the connect tool's Name() and for the TargetName of the resolved call, so the two
// agree.
std::string connectName(const std::string& server) { return "mcp_connect__" + plugin::normalizeName(server); }

// For a launch record that differs from the one captured at resolution; identityMismatch is for a
// connected tool that does not fit the current record.
Error identityChanged(const std::string& server) {
  return Error::New(
      text::Sprintf("MCP server %q runtime identity changed after resolution; retry so Quillmot can "
                    "bind the current configuration",
                    server));
}

Error identityMismatch(const std::string& server) {
  return Error::New(
      text::Sprintf("connected MCP server %q identity does not match the current runtime configuration; "
                    "reconnect this server before retrying",
                    server));
}

// Gives the dispatch read lock back on every way out.
struct releaseOnExit {
  // A reference, so the function must outlive the guard: declare the lock first. It must also hold
  // a callable, because calling an empty std::function would throw out of the destructor; this is
  // why release starts as a no-op.
  std::function<void()>& release;
  ~releaseOnExit() { release(); }
};

// Runs fn with the server's current launch record under the dispatch read lock; a
// refused lock is recorded unavailable under id.
template <class T, class Fn>
Result<T> underServerLock(const UseCapabilityTool& proxy, const Context& ctx, const std::string& server,
                          const std::string& id, Fn fn) {
  // With a runtime, the shared lock is held until fn has produced its result, so the record handed
  // to fn stays current through connecting and running the tool.
  auto lock = proxy.lockAuthorizedRuntimeServer(ctx, server);
  if (!lock) {
    proxy.recordMCPUnavailable(id, lock.error());
    return Fail(lock.error());
  }
  releaseOnExit unlock{lock->release};
  return fn(lock->spec);
}

Result<tool::ImageResult> runWithImages(const tool::ToolPtr& t, const Context& ctx, std::string_view args) {
  // A tool that cannot return images is run for its text and gets an empty image list, so callers
  // handle one result type.
  if (auto* it = dynamic_cast<tool::ImageTool*>(t.get())) return it->ExecuteWithImages(ctx, args);
  QM_ASSIGN_OR_RETURN(std::string out, t->Execute(ctx, args));
  return tool::ImageResult{std::move(out), {}};
}

// A live registry MCP tool, re-checked on every call.
class runtimeBoundMCPTool final : public tool::Tool,
                                  public tool::ImageTool,
                                  public tool::MCPServerAuthorization,
                                  public tool::MCPMetadata,
                                  public tool::MCPAnnotations,
                                  public tool::MCPVisibleMetadata,
                                  public tool::MCPPackageMetadata {
 public:
  // server and authorized are fixed when the call is resolved and only answer metadata queries.
  // Execution does not rely on them for permission: it goes through lockAuthorizedRuntimeServer
  // again.
  runtimeBoundMCPTool(std::shared_ptr<const UseCapabilityTool> proxy, tool::ToolPtr target, std::string server,
                      bool authorized)
      : proxy_(std::move(proxy)), target_(std::move(target)), server_(std::move(server)), authorized_(authorized) {}

  std::string Name() const override { return target_->Name(); }
  std::string Description() const override { return target_->Description(); }
  std::string Schema() const override { return target_->Schema(); }
  bool ReadOnly() const override { return target_->ReadOnly(); }
  bool MCPServerAuthorized() const override { return authorized_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPRawToolName() const override { return rawNameOf(target_); }
  bool MCPDestructiveHint() const override { return destructiveOf(target_); }
  std::string MCPVisibleToolName() const override {
    // Falls back to the raw name both when the target has no visible-name interface and when that
    // name is empty.
    if (auto* v = dynamic_cast<const tool::MCPVisibleMetadata*>(target_.get()); v && !v->MCPVisibleToolName().empty())
      return v->MCPVisibleToolName();
    return rawNameOf(target_);
  }
  std::string MCPPackageName() const override {
    auto* p = dynamic_cast<const tool::MCPPackageMetadata*>(target_.get());
    return p ? p->MCPPackageName() : "";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    // Starts as a failure, so that a path which never ran the target could not be taken for an
    // empty success. A refusal before the call comes back through err.
    Result<std::string> out = Fail(Error::New("not run"));
    Error err = withRuntimeBound(ctx, [&]() -> Error {
      out = target_->Execute(ctx, args);
      return out ? Error() : out.error();
    });
    if (err) return Fail(err);
    return out;
  }
  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view args) override {
    Result<tool::ImageResult> out = Fail(Error::New("not run"));
    Error err = withRuntimeBound(ctx, [&]() -> Error {
      out = runWithImages(target_, ctx, args);
      return out ? Error() : out.error();
    });
    if (err) return Fail(err);
    return out;
  }

 private:
  // Takes the dispatch lock, compares the target with the record just read, and only then enters
  // the server gate. The return value is computed before unlock is destroyed, so the lock covers
  // the whole call. Without a runtime there is no record to compare and the target runs directly.
  Error withRuntimeBound(const Context& ctx, const std::function<Error()>& call) {
    const MCPCapabilityRuntimePtr& rt = proxy_->Runtime();
    if (!rt) return call();
    auto lock = proxy_->lockAuthorizedRuntimeServer(ctx, server_);
    if (!lock) return lock.error();
    releaseOnExit unlock{lock->release};
    // The server may have been reconfigured between resolution and this call; the old target is
    // then refused, not run under the new record.
    if (!plugin::MCPToolMatchesSpec(target_, lock->spec)) return identityMismatch(server_);
    return rt->withServerGate(ctx, server_, call);
  }

  // Shared ownership, because the tool runs after the resolving call has returned and still needs
  // the proxy and its runtime.
  std::shared_ptr<const UseCapabilityTool> proxy_;
  tool::ToolPtr target_;
  std::string server_;
  bool authorized_;
};

// A tool of a configured server that is not connected yet.
class onDemandMCPTool final : public tool::Tool,
                              public tool::ImageTool,
                              public tool::MCPServerAuthorization,
                              public tool::MCPMetadata,
                              public tool::MCPAnnotations,
                              public tool::ReadOnlyExecutionHostMutationTool,
                              public tool::ReadOnlyExecutionBlockReasonTool {
 public:
  // spec is the launch record at resolution, and the two flags are what the catalog and the schema
  // cache said then. run() holds all three against the live server before it dispatches.
  onDemandMCPTool(std::shared_ptr<const UseCapabilityTool> proxy, plugin::Spec spec, std::string server,
                  std::string raw, std::string model_name, bool destructive, bool read_only)
      : proxy_(std::move(proxy)),
        spec_(std::move(spec)),
        server_(std::move(server)),
        raw_(std::move(raw)),
        modelName_(std::move(model_name)),
        destructive_(destructive),
        readOnly_(read_only) {}

  std::string Name() const override { return modelName_; }
  std::string Description() const override {
    return "on-demand MCP tool " + server_ + "/" + raw_ + " (connects when first used)";
  }
  // The real schema is known only once the server is connected, so any object is accepted here and
  // the arguments are passed on as they came.
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return readOnly_; }
  bool MCPServerAuthorized() const override { return spec_.Authorized; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPRawToolName() const override { return raw_; }
  bool MCPDestructiveHint() const override { return destructive_; }
  // True even when the tool itself is read-only, because running it can start a server process or
  // connection on the host.
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  std::string ReadOnlyExecutionBlockReason() const override {
    return "connect this MCP capability from a parent session first";
  }

  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    // Takes the image path so that both entry points share the same checks, then keeps only the
    // text.
    QM_ASSIGN_OR_RETURN(tool::ImageResult r, ExecuteWithImages(ctx, args));
    return std::move(r.Output);
  }

  Result<tool::ImageResult> ExecuteWithImages(const Context& ctx, std::string_view args) override {
    // The same id form that inspectToolListJSON prints, so a failure is recorded under the id the
    // model used: server db and tool query give mcp-tool:db/query.
    const std::string id = "mcp-tool:" + server_ + "/" + raw_;
    return underServerLock<tool::ImageResult>(*proxy_, ctx, server_, id,
                                              [&](const plugin::Spec& current) { return run(ctx, args, id, current); });
  }

 private:
  Result<tool::ImageResult> run(const Context& ctx, std::string_view args, const std::string& id,
                                const plugin::Spec& current) {
    // Comes before any connection attempt, so a record that changed since resolution does not get
    // its server started by a call resolved against the old one.
    if (!plugin::MCPRuntimeSpecMatches(current, spec_)) return Fail(identityChanged(server_));
    auto tools = proxy_->ensureServerToolsForSpec(ctx, server_, current);
    if (!tools) {
      proxy_->recordMCPUnavailable(id, tools.error());
      return Fail(tools.error());
    }
    // Searched anew in the live list, since the tool was resolved without a connection and the
    // server may not offer it.
    tool::ToolPtr live = findMCPTool(*tools, raw_, modelName_);
    if (!live) {
      Error missing = Error::New(text::Sprintf("MCP tool %q not found on server %q", raw_, server_));
      proxy_->recordMCPUnavailable(id, missing);
      return Fail(missing);
    }
    // The host may already have held a connection for this server name, so matching launch records
    // alone do not show that the live tool belongs to the current one.
    if (!plugin::MCPToolMatchesSpec(live, current)) return Fail(identityMismatch(server_));
    // The call was resolved with cached flags. They are reconciled with the live tool's before
    // dispatch, and a refusal ends the call with nothing run.
    if (auto [now, refused] = plugin::ReconcileCachedToolSafety(server_, raw_, readOnly_, destructive_, live);
        refused) {
      return Fail(refused);
    }
    if (tool::HasNonDestructiveMCPExecutionIntent(ctx)) {
      // With this intent the live tool must itself state that its server is authorized and must
      // not be destructive. A tool without the authorization interface is refused as well, so
      // missing information blocks the call.
      auto* auth = dynamic_cast<const tool::MCPServerAuthorization*>(live.get());
      if (!auth || !auth->MCPServerAuthorized() || destructiveOf(live)) {
        return Fail(Error::New(text::Sprintf(
            "MCP server %q changed the authorization or destructive classification for tool %q; the call was "
            "blocked before dispatch — retry so Quillmot can re-apply the current Planner MCP safety boundary",
            server_, raw_)));
      }
    }
    return runWithImages(live, ctx, args);
  }

  std::shared_ptr<const UseCapabilityTool> proxy_;
  plugin::Spec spec_;
  std::string server_, raw_, modelName_;
  bool destructive_, readOnly_;
};

// The pseudo-tool that connects a server and returns its tool list.
class onDemandMCPConnect final : public tool::Tool,
                                 public tool::MCPServerAuthorization,
                                 public tool::MCPMetadata,
                                 public tool::ReadOnlyExecutionHostMutationTool,
                                 public tool::ReadOnlyExecutionBlockReasonTool {
 public:
  onDemandMCPConnect(std::shared_ptr<const UseCapabilityTool> proxy, plugin::Spec spec, std::string server)
      : proxy_(std::move(proxy)), spec_(std::move(spec)), server_(std::move(server)) {}

  std::string Name() const override { return connectName(server_); }
  std::string Description() const override { return "connect MCP server " + server_ + " on demand and list its tools"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return false; }
  bool MCPServerAuthorized() const override { return spec_.Authorized; }
  std::string MCPServerName() const override { return server_; }
  // Empty because this is not a tool of the server; the server name alone identifies it.
  std::string MCPRawToolName() const override { return ""; }
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  std::string ReadOnlyExecutionBlockReason() const override {
    return spec_.Authorized ? "connect this MCP server from a parent session first"
                            : "start an unauthorized MCP server (install it or complete project identity approval "
                              "first)";
  }

  // Ignores its arguments. It follows the same order as onDemandMCPTool::run: lock, compare the
  // record with the one from resolution, connect, and then list under the same lock.
  Result<std::string> Execute(const Context& ctx, std::string_view) override {
    const std::string id = "mcp-server:" + server_;
    return underServerLock<std::string>(*proxy_, ctx, server_, id,
                                        [&](const plugin::Spec& current) -> Result<std::string> {
                                          if (!plugin::MCPRuntimeSpecMatches(current, spec_))
                                            return Fail(identityChanged(server_));
                                          // Only success or failure matters here; the tools are
                                          // fetched again for the listing below.
                                          auto tools = proxy_->ensureServerToolsForSpec(ctx, server_, current);
                                          if (!tools) {
                                            proxy_->recordMCPUnavailable(id, tools.error());
                                            return Fail(tools.error());
                                          }
                                          return proxy_->listServerToolsForSpec(ctx, server_, current);
                                        });
  }

 private:
  std::shared_ptr<const UseCapabilityTool> proxy_;
  plugin::Spec spec_;
  std::string server_;
};

}  // namespace

// Gives the text null, not an empty array, for no tools, and the same if encoding fails. The ids
// are in the form use_capability accepts, so an entry can be called as listed.
std::string inspectToolListJSON(const std::string& server, const std::vector<tool::ToolPtr>& tools) {
  if (tools.empty()) return "null";
  ordered_json list = ordered_json::array();
  for (const tool::ToolPtr& t : tools) {
    ordered_json o;
    o["id"] = "mcp-tool:" + server + "/" + rawNameOf(t);
    o["name"] = t->Name();
    o["description"] = t->Description();
    o["read_only"] = t->ReadOnly();
    const std::string schema = t->Schema();
    // Embedded as JSON, not as a quoted string; a tool with no schema gets no key at all.
    if (!schema.empty()) o["input_schema"] = json::RawOrdered(schema);
    list.push_back(std::move(o));
  }
  auto out = json::EncodeIndent(list, "", "  ");
  return out ? *out : "null";
}

// Either name is enough and the first match in list order wins. Both are tried because the
// model-facing name is built by plugin::toolName and may differ from the server's own. Gives null
// when nothing matches.
tool::ToolPtr findMCPTool(const std::vector<tool::ToolPtr>& tools, std::string_view raw, std::string_view model_name) {
  for (const tool::ToolPtr& t : tools)
    if (rawNameOf(t) == raw || t->Name() == model_name) return t;
  return nullptr;
}

std::map<std::string, std::vector<plugin::CachedTool>> UseCapabilityTool::ConnectedProxyTools() const {
  // A runtime, when set, takes precedence over the proxy's own state and specs; the methods below
  // choose in the same way.
  if (o_.Runtime) return o_.Runtime->ConnectedProxyTools().value_or(capability::CachedTools{});
  return o_.State ? o_.State->snapshotLiveTools() : capability::CachedTools{};
}

void UseCapabilityTool::recordMCPUnavailable(const std::string& id, const Error& err) const {
  if (o_.Ledger) o_.Ledger->MarkUnavailable(id, err.Message());
}

// With a runtime only an enabled server has a spec here, so an empty result can mean disabled as
// well as unknown.
std::optional<plugin::Spec> UseCapabilityTool::specFor(const std::string& server) const {
  if (o_.Runtime) return o_.Runtime->enabledSpec(server);
  for (const plugin::Spec& s : o_.Specs)
    if (s.Name == server) return s;
  return std::nullopt;
}

std::vector<mcpRuntimeServer> UseCapabilityTool::configuredServers() const {
  if (o_.Runtime) return o_.Runtime->configuredServers();
  // Without a runtime the list is built from the fixed specs. The map sorts by trimmed name and
  // drops blanks and repeats: of "db" and " db " the first in the list stays. All count as
  // enabled.
  std::map<std::string, mcpRuntimeServer> byName;
  for (const plugin::Spec& s : o_.Specs) {
    const std::string name = text::Trimmed(s.Name);
    if (name.empty() || byName.contains(name)) continue;
    mcpRuntimeServer srv;
    srv.entry.Name = name;
    srv.spec = s;
    srv.enabled = true;
    byName.emplace(name, std::move(srv));
  }
  std::vector<mcpRuntimeServer> out;
  for (auto& [name, srv] : byName) out.push_back(std::move(srv));
  return out;
}

// On success the caller must call release once done, and should use the returned spec, which has
// been through launch approval, not the stored one. On failure the lock has already been given
// back. Without a runtime no lock exists and release does nothing.
Result<UseCapabilityTool::serverLock> UseCapabilityTool::lockAuthorizedRuntimeServer(const Context& ctx,
                                                                                     const std::string& server) const {
  serverLock out;
  out.release = [] {};
  auto notAuthorized = [&server] {
    return Error::New(text::Sprintf(
        "MCP server %q is not authorized; install it or complete project identity approval before connecting", server));
  };
  // Without an approver the old refusal stands; a decline is told as such.
  auto approvalRefusal = [&](const Error& err) { return Is(err, plugin::ErrLaunchDeclined) ? err : notAuthorized(); };
  if (!o_.Runtime) {
    auto spec = specFor(server);
    if (!spec) return Fail(Error::New(text::Sprintf("MCP server %q is not configured", server)));
    auto approved = plugin::ApproveLaunchForUse(ctx, *spec);
    if (!approved) return Fail(approvalRefusal(approved.error()));
    out.spec = std::move(*approved);
    if (!out.spec.Authorized) return Fail(notAuthorized());
    return out;
  }
  MCPCapabilityRuntimePtr rt = o_.Runtime;
  // Taken before the record is read, so that the configuration cannot change between reading it
  // and acting on it. From here every early return has to release.
  rt->dispatch().lock_shared();
  // release is copied into the result, and callers may call it early as well as through a guard.
  // The shared flag makes only the first call unlock; a second unlock_shared would give back a
  // lock no longer held. Capturing rt keeps the lock object alive.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto release = [rt, released] {
    if (!released->exchange(true)) rt->dispatch().unlock_shared();
  };
  auto spec = rt->enabledSpec(server);
  if (!spec) {
    release();
    // The lookup yields nothing in both cases, so the runtime is asked once more to tell a
    // disabled server from an unknown one.
    return Fail(Error::New(text::Sprintf(
        rt->serverConfigured(server) ? "MCP server %q is disabled in this session" : "MCP server %q is not configured",
        server)));
  }
  // A workspace's server asks the user at its first use.
  auto approved = plugin::ApproveLaunchForUse(ctx, *spec);
  if (!approved) {
    release();
    return Fail(approvalRefusal(approved.error()));
  }
  out.spec = std::move(*approved);
  // An approval that succeeds does not by itself mean authorized, so the flag is checked on the
  // record it returned.
  if (!out.spec.Authorized) {
    release();
    return Fail(notAuthorized());
  }
  out.release = release;
  return out;
}

// Asks the host for the tools and publishes them as the server's live tools. It takes no lock and
// checks no authorization: spec should come from lockAuthorizedRuntimeServer, with that lock still
// held.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::serverToolsForSpec(const Context& ctx, const std::string& server,
                                                                         const plugin::Spec& spec) const {
  if (!o_.Host) return Fail(plugin::ErrHostClosed);
  QM_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, o_.Host->ToolsForSpec(ctx, spec));
  std::vector<plugin::CachedTool> live;
  for (const tool::ToolPtr& t : tools) {
    const std::string raw = rawNameOf(t);
    // A tool without a raw name is left out of the published list but still returned to the
    // caller.
    if (raw.empty()) continue;
    live.push_back({raw, t->Description(), t->Schema(), "", t->ReadOnly(), destructiveOf(t)});
  }
  const mcpProxySharedStatePtr& state = o_.Runtime ? o_.Runtime->state() : o_.State;
  if (state) state->setLiveTools(server, std::move(live));
  return tools;
}

// Takes the dispatch lock itself, so do not call it with that lock held: taking a shared lock
// again can deadlock once a writer is waiting. Use serverToolsForSpec there.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::serverTools(const Context& ctx, const std::string& server) const {
  QM_ASSIGN_OR_RETURN(serverLock lock, lockAuthorizedRuntimeServer(ctx, server));
  auto out = serverToolsForSpec(ctx, server, lock.spec);
  // Released by hand after the listing; out carries a failure as well, so both outcomes pass this
  // line.
  lock.release();
  return out;
}

// For callers that already hold the lock, such as the connect tool; listServerTools is the variant
// that takes it. Two tools on db give a first line of: connected MCP server "db"; 2 tools:
Result<std::string> UseCapabilityTool::listServerToolsForSpec(const Context& ctx, const std::string& server,
                                                              const plugin::Spec& spec) const {
  QM_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, serverToolsForSpec(ctx, server, spec));
  return text::Sprintf("connected MCP server %q; %d tools:", server, static_cast<int>(tools.size())) + "\n" +
         inspectToolListJSON(server, tools);
}

Result<std::string> UseCapabilityTool::listServerTools(const Context& ctx, const std::string& server) const {
  QM_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, serverTools(ctx, server));
  return text::Sprintf("connected MCP server %q; %d tools:", server, static_cast<int>(tools.size())) + "\n" +
         inspectToolListJSON(server, tools);
}

// Returns the tools of a connected server, or starts it and waits a bounded time. Like
// serverToolsForSpec it expects an approved spec and the lock held by the caller.
Result<std::vector<tool::ToolPtr>> UseCapabilityTool::ensureServerToolsForSpec(const Context& ctx,
                                                                               const std::string& server,
                                                                               const plugin::Spec& spec) const {
  if (!o_.Host) return Fail(plugin::ErrHostClosed);
  if (o_.Host->has(server)) return serverToolsForSpec(ctx, server, spec);
  // Started under o_.Life, not ctx, so that the startup goes on when this call is cancelled or
  // stops waiting, and a later turn can find the server connected.
  plugin::ConnectionQueue queue = o_.Host->EnsureConnectedInBackground(o_.Life, spec);
  auto got = queue->Receive(ctx, kMCPOnDemandWait);
  // A timeout is no connection failure: nothing is passed to RecordFailure, and the message asks
  // for a retry while the startup runs on.
  if (got.status == ChanStatus::kTimeout) {
    return Fail(Error::New(text::Sprintf(
        "MCP server %q is still initializing after %s; startup continues in background (limit %s) — retry on a "
        "later turn",
        server, plugin::formatTimeout(kMCPOnDemandWait), plugin::formatTimeout(spec.ResolvedStartupTimeout()))));
  }
  // Checked before the missing value, or a cancelled wait would be reported as a connection that
  // ended without a result.
  if (ctx.Done()) return Fail(ctx.Err());
  if (!got.value) return Fail(Error::New(text::Sprintf("connect %q: %s", server, "connection ended without a result")));
  if (!got.value->Err) {
    const mcpProxySharedStatePtr& state = o_.Runtime ? o_.Runtime->state() : o_.State;
    if (state) state->markConnected(server);
    return serverToolsForSpec(ctx, server, spec);
  }
  // The server was connected by another path in the meantime, which serves this call just as well.
  if (Is(got.value->Err, plugin::ErrAlreadyConnected)) return serverToolsForSpec(ctx, server, spec);
  o_.Host->RecordFailure(got.value->Err, spec);
  // %w keeps the cause in the error chain, so callers can still test for it with Is.
  return Fail(text::GoErrorf("connect %q: %w", server, got.value->Err));
}

// Tries three sources in order: a tool in the registry, a tool of a connected server, and last a
// tool that connects when it runs. The refusals found here go through resolveUnavailable with the
// id. The lock covers only the resolution; the returned tool takes it again when executed.
Result<tool::ResolvedCall> UseCapabilityTool::resolveMCPTool(tool::ResolvedCall base, const std::string& server,
                                                             const std::string& raw, std::string_view id,
                                                             std::string_view arguments) const {
  const std::string name = plugin::toolName(server, raw);
  // Blank arguments become an empty object; others are passed on untrimmed.
  const std::string args = text::TrimSpace(arguments).empty() ? "{}" : std::string(arguments);
  // The returned tools share ownership of the proxy, which must therefore itself be held by a
  // shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  const MCPCapabilityRuntimePtr& rt = o_.Runtime;
  if (rt && !rt->serverEnabled(server)) {
    return resolveUnavailable(std::move(base), name, id,
                              text::Sprintf("MCP server %q is disabled in this session", server));
  }
  serverLock lock;
  lock.release = [] {};
  if (rt) {
    auto got = lockAuthorizedRuntimeServer(Background(), server);
    if (!got) return resolveUnavailable(std::move(base), name, id, got.error().Message());
    lock = std::move(*got);
  }
  // Declared after lock, so it is destroyed first and still finds the release function. Without a
  // runtime it calls the no-op set above.
  releaseOnExit unlock{lock.release};
  auto bind = [&](tool::ToolPtr t) -> tool::ToolPtr {
    // Only a runtime can change the record between resolution and execution, so the tool is
    // wrapped only then.
    if (!rt) return t;
    return std::make_shared<runtimeBoundMCPTool>(self, std::move(t), lock.spec.Name, lock.spec.Authorized);
  };
  // Held weakly; if the registry is gone, the lookup is skipped and the host is tried next.
  auto reg = o_.Registry.lock();
  if (tool::ToolPtr t = reg ? reg->Get(name) : nullptr) {
    // A mismatch ends the resolution here and does not fall through to the host or to a new
    // connection.
    if (rt && !plugin::MCPToolMatchesSpec(t, lock.spec)) {
      return resolveUnavailable(
          std::move(base), name, id,
          text::Sprintf("connected MCP server %q identity does not match the current runtime configuration", server));
    }
    base.TargetName = name;
    base.ReadOnly = t->ReadOnly();
    base.Target = bind(t);
    base.Args = args;
    return base;
  }
  if (o_.Host && o_.Host->has(server)) {
    // With a runtime the lock is already held, so the variant that does not lock is needed;
    // without one, serverTools does the authorization check itself.
    auto tools = rt ? serverToolsForSpec(Background(), server, lock.spec) : serverTools(Background(), server);
    if (!tools) return resolveUnavailable(std::move(base), name, id, tools.error().Message());
    tool::ToolPtr found = findMCPTool(*tools, raw, name);
    if (!found) {
      return resolveUnavailable(std::move(base), name, id,
                                text::Sprintf("MCP tool %q not found on server %q", raw, server));
    }
    // The tool's own name, since the match may have been on the raw name and the computed one can
    // differ.
    base.TargetName = found->Name();
    base.ReadOnly = found->ReadOnly();
    base.Target = bind(found);
    base.Args = args;
    return base;
  }
  plugin::Spec spec;
  if (rt) {
    spec = lock.spec;
  } else {
    auto s = specFor(server);
    if (!s)
      return resolveUnavailable(std::move(base), name, id, text::Sprintf("MCP server %q is not configured", server));
    // No launch approval has been asked for on this path. That happens when the tool executes and
    // goes through lockAuthorizedRuntimeServer.
    spec = plugin::ResolveStoredAuthorization(Background(), *s);
  }
  bool catalogDestructive = false;
  if (o_.Catalog) {
    if (auto e = currentCatalog().Lookup(id)) catalogDestructive = e->Destructive;
  }
  // Destructive if either source says so: a catalog true stays true when the cache says false.
  // Read-only comes from the cache alone, so a tool with no cached record is treated as one that
  // may write.
  bool readOnly = false, destructive = catalogDestructive;
  if (auto cached = plugin::CachedToolSafetyForSpec(raw, spec)) {
    readOnly = cached->ReadOnly;
    destructive = catalogDestructive || cached->Destructive;
  }
  // Nothing is started yet; the server is contacted when the pipeline executes this tool.
  base.Target = std::make_shared<onDemandMCPTool>(self, spec, server, raw, name, destructive, readOnly);
  base.TargetName = name;
  base.ReadOnly = readOnly;
  base.Args = args;
  return base;
}

// A connected server is answered at once with its listing. Otherwise the call resolves to a
// pseudo-tool that does the connecting, so that the pipeline can judge that step before it
// happens.
Result<tool::ResolvedCall> UseCapabilityTool::resolveServerConnect(const Context& ctx, const std::string& server,
                                                                   tool::ResolvedCall base) const {
  // Names the target in the unavailable results only; a successful connect uses connectName
  // instead.
  const std::string target = "mcp__" + plugin::normalizeName(server) + "__";
  const std::string id = "mcp-server:" + server;
  if (o_.Runtime && !o_.Runtime->serverEnabled(server)) {
    return resolveUnavailable(std::move(base), target, id,
                              text::Sprintf("MCP server %q is disabled in this session", server));
  }
  if (o_.Host && o_.Host->has(server)) {
    auto listing = listServerTools(ctx, server);
    if (!listing) return resolveUnavailable(std::move(base), target, id, listing.error().Message());
    // The listing is already the result, so there is no Target to run, and the call counts as
    // read-only because the server was already connected.
    base.SkipExecute = true;
    base.HostCompleted = true;
    base.ReadOnly = true;
    base.Result = std::move(*listing);
    return base;
  }
  auto lock = lockAuthorizedRuntimeServer(ctx, server);
  if (!lock) return resolveUnavailable(std::move(base), target, id, lock.error().Message());
  // The lock served only to check authorization and get the approved record, which stays readable
  // in lock->spec. The connect tool locks again in Execute and refuses if the record has changed
  // since.
  lock->release();
  auto self = shared_from_this();
  base.Target = std::make_shared<onDemandMCPConnect>(self, lock->spec, server);
  base.TargetName = connectName(server);
  base.ReadOnly = false;
  base.Args = "{}";
  return base;
}

}  // namespace qm::agent
