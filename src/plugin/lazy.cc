/*
 * Offers tools for an MCP server that may not be running yet and starts it in the background or on
 * first use. LazyToolset builds one shared lazySpawn per server and wraps it in placeholders: one
 * per cached tool, or a single connect tool when nothing is cached. A call first settles the
 * user's approval, then loops over the shared state, starting the server or waiting on a
 * readySignal until run() has stored the outcome. Cached placeholders then forward to the live
 * tool, while the connect tool is replaced in the registry by the real ones. State changes happen
 * under lazySpawn::mu, which must not be held while waiting or connecting.
 */
#include "plugin/lazy.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "plugin/launch_approval.h"
#include "plugin/remote_tool_internal.h"
#include "plugin/runtime_identity.h"
#include "text/printf.h"

namespace qm::plugin {

// A one-way latch: once raised it stays raised, so each start needs a new one. poke only makes the
// waiters look at their stop condition again.
class readySignal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  // Takes the mutex although it changes nothing: without it the notification could fall between a
  // waiter's check and its sleep, and be lost until the timeout.
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // True once raised; false when pred turned true or d passed first.
  template <class Pred>
  bool waitFor(Duration d, Pred stop) {
    // The predicate is tested before the first sleep, so a signal already raised or a context
    // already done returns at once.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return raised_ || stop(); });
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Waits until the start has ended, whether well or badly; no error means only that the caller
// should look at the state again. A budget of zero or less becomes 5 seconds, and a null signal
// means there is nothing to wait for.
Error waitForLazyStartup(const Context& ctx, const Context& life, const std::shared_ptr<readySignal>& ready,
                         Duration budget, const std::string& server, Duration limit) {
  if (budget <= Duration::zero()) budget = std::chrono::seconds(5);
  if (!ready) return Error();
  // The callback holds its own reference, so the signal stays alive as long as either context can
  // call it.
  auto poke = [ready] { ready->poke(); };
  const uint64_t h1 = ctx.OnDone(poke), h2 = life.OnDone(poke);
  const bool raised = ready->waitFor(budget, [&] { return ctx.Done() || life.Done(); });
  // Taken off after each wait; life lasts longer than one call and would otherwise gather a
  // callback per call.
  ctx.RemoveOnDone(h1);
  life.RemoveOnDone(h2);
  // The order decides when several things happen together: a finished start wins over a
  // cancellation, and the server's own end wins over that of the call.
  if (raised) return Error();
  if (life.Done()) return life.Err();
  if (ctx.Done()) return ctx.Err();
  // Only this wait gives up. The start goes on, so a later call can find the server ready.
  return Error::New(text::Sprintf(
      "MCP server %q is still initializing after %s; startup continues in background (limit %s) — retry this tool on "
      "a later turn",
      server, formatTimeout(budget), formatTimeout(limit)));
}

namespace {

// The common base of both placeholder kinds, through which MCPToolMatchesSpec reaches their spec
// by dynamic_cast.
class lazyPlaceholderAccess {
 public:
  virtual ~lazyPlaceholderAccess() = default;
  virtual const Spec& lazySpec() const = 0;
};

// Runs from idle to starting, then to ready or failed. The one way back is approveForUse, which
// returns a start held up for approval to idle.
enum class spawnState { idle = 0, starting = 1, ready = 2, failed = 3 };

// The state that all placeholders of one server share, so that together they cause one start.
// approveMu is taken before mu, never the other way round. Must be owned by a shared_ptr, since
// beginInFlight calls shared_from_this.
struct lazySpawn : std::enable_shared_from_this<lazySpawn> {
  Spec spec;
  std::weak_ptr<Host> host;  // the host owns the start tasks
  std::weak_ptr<tool::Registry> reg;
  Context ctx;
  // Given by registerDeferredCancel and passed back to the host on connecting.
  uint64_t generation = 0;
  std::mutex mu;
  spawnState state = spawnState::idle;
  // Live tools by their public name, filled under mu before the state turns ready.
  std::map<std::string, tool::ToolPtr> real;
  Error spawnErr;
  bool swapped = false;
  Duration waitBudget = std::chrono::seconds(5);
  std::shared_ptr<readySignal> ready;
  std::string removePrefix;
  // A workspace's server not yet approved: the first call asks the user.
  bool awaitingApproval = false;  // under mu
  // Atomic because authorized() and the launchSpec() call in run() read it without mu.
  std::atomic<bool> approved{false};
  std::mutex approveMu;  // one question per server at a time

  // The record a start launches: approved by the user's answer when it was asked.
  Spec launchSpec() const {
    Spec out = spec;
    if (approved.load()) out.Authorized = true;
    return out;
  }

  bool authorized() const { return spec.Authorized || approved.load(); }

  // Before a call starts the server: asks the user when the launch still
  // waits for an approval (*asked then turns true). An error: declined, or
  // the answer never came.
  Error approveForUse(const Context& call, bool* asked) {
    // approveMu stays held while the user decides, but mu does not, so queries such as ReadOnly()
    // are not blocked. A second caller waits here and then finds the matter settled.
    std::lock_guard approving(approveMu);
    {
      std::lock_guard lock(mu);
      if (!awaitingApproval) return Error();
    }
    auto allowed = ApproveLaunchForUse(call, spec);
    HostPtr h = host.lock();
    std::lock_guard lock(mu);
    if (!allowed) {
      // A declined launch stays stopped for this runtime's calls; the user
      // can still start it (a reconnect asks again).
      if (Is(allowed.error(), ErrLaunchDeclined)) {
        // Later calls now pass this check, meet the failed state and report the stored refusal
        // without asking. Any other error, such as a missing answer, leaves the flag set, so the
        // next call asks again.
        awaitingApproval = false;
        spawnErr = allowed.error();
        if (h) h->RecordFailure(spawnErr, spec);
      }
      return allowed.error();
    }
    // Set before the state returns to idle, so whichever call starts the server launches an
    // authorised spec.
    approved.store(true);
    *asked = true;
    awaitingApproval = false;
    state = spawnState::idle;
    spawnErr = Error();
    if (h) h->ClearFailure(spec.Name);
    return Error();
  }

  // Under mu.
  bool beginInFlight() {
    // The task holds this reference, so the object outlives its placeholders while a start is
    // under way. run() locks mu itself, so the host must not run the task within this call.
    auto self = shared_from_this();
    ready = std::make_shared<readySignal>();
    state = spawnState::starting;
    HostPtr h = host.lock();
    if (h && h->runDeferred([self] { self->run(); })) return true;
    // The host is gone or takes no more tasks. The signal is raised before it is dropped, to
    // release whoever already holds it.
    state = spawnState::failed;
    spawnErr = ErrHostClosed;
    ready->raise();
    ready.reset();
    return false;
  }

  // Does nothing unless idle, so it never causes a second start or repeats a failed one.
  void kick() {
    std::lock_guard lock(mu);
    if (state == spawnState::idle) (void)beginInFlight();
  }

  void run() {
    const Time begun = DefaultClock().Now();
    HostPtr h = host.lock();
    if (!h) return;
    // Two contexts go in: start carries the startup timeout and is ended as soon as connecting
    // returns, while ctx lasts for the life of the server.
    auto [start, stop] = WithTimeout(ctx, spec.ResolvedStartupTimeout());
    // Connecting happens without mu; other calls can meanwhile see the starting state and wait
    // with their own budget.
    auto out = h->EnsureConnectedWithLifecycle(ctx, start, generation, launchSpec());
    stop();
    std::lock_guard lock(mu);
    if (!out) {
      state = spawnState::failed;
      spawnErr = newStartupFailure("connect", begun, "", out.error());
      // A cancelled start becomes failed here too, but it is not recorded with the host as a fault
      // of the server.
      if (!Is(spawnErr, ErrDeferredSpawnCancelled) && !Is(spawnErr, kCanceled)) h->RecordFailure(spawnErr, spec);
    } else {
      for (const tool::ToolPtr& t : *out) real[t->Name()] = t;
      state = spawnState::ready;
      trySwap();
      // Copies for a separate task, so the schema is saved without holding mu or delaying the
      // waiting calls. If the host refuses the task, only the cache update is lost.
      std::vector<tool::ToolPtr> tools = *out;
      std::string instructions = h->serverInstructions(spec.Name);
      Spec saved = launchSpec();
      (void)h->runDeferred([tools = std::move(tools), instructions = std::move(instructions), saved = std::move(saved)] {
        saveLazyCachedSchema(tools, instructions, saved);
      });
    }
    // Raised after the outcome is stored: a woken call takes mu again and must find ready or
    // failed.
    if (ready) ready->raise();
    ready.reset();
  }

  // Under mu.
  void trySwap() {
    // Runs at most once per server; both run() and Execute call it.
    if (swapped || state != spawnState::ready) return;
    // The prefix is set only for the connect tool. Cached placeholders stay registered and forward
    // their calls, so they need no exchange.
    if (!removePrefix.empty()) {
      if (auto r = reg.lock()) {
        (void)r->RemovePrefix(removePrefix);
        // The old entry goes first: the connect tool's own name starts with the prefix, so
        // removing after adding would take the real tools out as well.
        for (const auto& [name, t] : real) r->Add(t);
      }
    }
    swapped = true;
  }
};

// Stands in for a whole server without a cached schema. Its call starts the server, and the real
// tools take its place in the registry.
class connectTool final : public tool::Tool,
                          public tool::MCPServerAuthorization,
                          public tool::MCPAnnotations,
                          public tool::MCPMetadata,
                          public tool::MCPPackageMetadata,
                          public tool::MCPVisibleMetadata,
                          public lazyPlaceholderAccess {
 public:
  explicit connectTool(std::shared_ptr<lazySpawn> shared) : shared_(std::move(shared)) {}
  const Spec& lazySpec() const override { return shared_->spec; }

  // With the prefix "mcp__files__" this is "mcp__files__connect", which is why RemovePrefix
  // catches it.
  std::string Name() const override { return shared_->removePrefix + "connect"; }
  std::string Description() const override {
    return text::Sprintf(
        "Connect MCP server %q. Call this once to drive the handshake; the server's real tools become available on "
        "the next turn.",
        shared_->spec.Name);
  }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool MCPServerAuthorized() const override { return shared_->authorized(); }
  bool MCPDestructiveHint() const override { return false; }
  // The connect tool stands for no tool of the server: its raw and visible names are empty.
  std::string MCPRawToolName() const override { return ""; }
  std::string MCPServerName() const override { return shared_->spec.Name; }
  std::string MCPPackageName() const override { return shared_->spec.Package; }
  std::string MCPVisibleToolName() const override { return ""; }

  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    (void)args;
    auto& s = *shared_;
    const std::string& server = s.spec.Name;
    bool asked = false;
    if (Error refused = s.approveForUse(ctx, &asked)) {
      return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, refused));
    }
    // Every pass takes mu afresh and decides by the state found then; a wait only leads back to
    // here.
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.state == spawnState::ready && !s.swapped) s.trySwap();
      switch (s.state) {
        case spawnState::idle: {
          const bool started = s.beginInFlight();
          // Just allowed by the user: the call waits for the start, so the
          // server's tools can serve the same turn.
          if (started && asked) continue;
          // Without a question to the user the call does not wait for the start it caused, but
          // returns a message to call again. Only calls that find a start already under way wait.
          if (started) {
            return Fail(Error::New(text::Sprintf(
                "MCP server %q is initializing on first use — call again on the next turn for its real tools", server)));
          }
          return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, s.spawnErr));
        }
        case spawnState::starting: {
          // The pointer is copied under mu because run() resets the member. mu is then released,
          // since run() needs it to store the outcome; waiting with it held would use up the
          // budget for nothing.
          auto ready = s.ready;
          lock.unlock();
          if (ready) {
            if (Error err =
                    waitForLazyStartup(ctx, s.ctx, ready, s.waitBudget, server, s.spec.ResolvedStartupTimeout())) {
              return Fail(err);
            }
          }
          continue;
        }
        case spawnState::ready:
          return text::Sprintf("MCP server %q is connected; its real tools are now available on the next turn", server);
        case spawnState::failed:
          return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, s.spawnErr));
      }
      return Fail(Error::New(text::Sprintf("deferred plugin %q in unexpected state", server)));
    }
  }

 private:
  std::shared_ptr<lazySpawn> shared_;
};

// One cached tool of a server that may not be running yet: the first call
// starts it (waiting up to the budget), later calls forward to the live tool
// once the live safety hints are no weaker than those cached.
class cachedPlaceholder final : public tool::Tool,
                                public tool::MCPServerAuthorization,
                                public tool::MCPAnnotations,
                                public tool::MCPMetadata,
                                public tool::MCPPackageMetadata,
                                public tool::MCPVisibleMetadata,
                                public lazyPlaceholderAccess {
 public:
  // Keeps the raw name and derives the shown one: with StripRawPrefix "fs_", the tool "fs_read"
  // becomes "read". The full name is built from the shown form and must equal the live tool's
  // Name(), as Execute looks it up by that.
  cachedPlaceholder(std::shared_ptr<lazySpawn> shared, const CachedTool& c)
      : shared_(std::move(shared)),
        rawName_(c.Name),
        visibleName_(c.Name),
        desc_(c.Description),
        schema_(c.Schema),
        readOnly_(c.ReadOnly),
        destructive_(c.Destructive) {
    const std::string& strip = shared_->spec.StripRawPrefix;
    if (!strip.empty() && visibleName_.starts_with(strip)) visibleName_ = visibleName_.substr(strip.size());
    name_ = toolName(shared_->spec.Name, visibleName_);
  }

  const Spec& lazySpec() const override { return shared_->spec; }

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  // Loading the cache already put it in canonical form.
  std::string Schema() const override { return schema_.empty() ? std::string(R"({"type":"object"})") : schema_; }
  // Locked because Execute can replace the cached hint with the live one at any time.
  bool ReadOnly() const override {
    std::lock_guard lock(shared_->mu);
    return readOnly_;
  }
  bool MCPDestructiveHint() const override {
    std::lock_guard lock(shared_->mu);
    return destructive_;
  }
  bool MCPServerAuthorized() const override { return shared_->authorized(); }
  std::string MCPRawToolName() const override { return rawName_; }
  std::string MCPServerName() const override { return shared_->spec.Name; }
  std::string MCPPackageName() const override { return shared_->spec.Package; }
  std::string MCPVisibleToolName() const override { return visibleName_; }

  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    auto& s = *shared_;
    const std::string& server = s.spec.Name;
    bool asked = false;
    if (Error refused = s.approveForUse(ctx, &asked)) {
      return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, refused));
    }
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.state == spawnState::ready && !s.swapped) s.trySwap();
      switch (s.state) {
        // Unlike the connect tool, this one waits for the start it has just caused, whether or not
        // the user was asked, so the same call can return the real result.
        case spawnState::idle:
          if (!s.beginInFlight()) {
            return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, s.spawnErr));
          }
          [[fallthrough]];
        case spawnState::starting: {
          auto ready = s.ready;
          lock.unlock();
          if (ready) {
            if (Error err =
                    waitForLazyStartup(ctx, s.ctx, ready, s.waitBudget, server, s.spec.ResolvedStartupTimeout())) {
              return Fail(err);
            }
          }
          continue;
        }
        case spawnState::ready: {
          auto it = s.real.find(name_);
          // The server is up but its tools have changed since the cache was written; the call
          // fails rather than picking a similar tool.
          if (it == s.real.end()) {
            return Fail(Error::New(text::Sprintf(
                "MCP server %q did not expose tool %q (the cached schema may be stale)", server, name_)));
          }
          // Its own reference keeps the live tool alive once mu is released.
          tool::ToolPtr live = it->second;
          // The model chose this tool by its cached hints, so they are compared with the live ones
          // before anything runs. The reconciled hints are stored even when the call is refused,
          // so that later queries show the current values.
          auto [now, refused] = ReconcileCachedToolSafety(server, rawName_, readOnly_, destructive_, live);
          readOnly_ = now.ReadOnly;
          destructive_ = now.Destructive;
          // The remote call runs without mu; otherwise one slow tool would hold up every other
          // placeholder of the server.
          lock.unlock();
          if (refused) return Fail(refused);
          return live->Execute(ctx, args);
        }
        case spawnState::failed:
          return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, s.spawnErr));
      }
      return Fail(Error::New(text::Sprintf("deferred plugin %q in unexpected state", server)));
    }
  }

 private:
  std::shared_ptr<lazySpawn> shared_;
  std::string name_, rawName_, visibleName_, desc_, schema_;
  bool readOnly_, destructive_;  // under shared_->mu
};

}  // namespace

// Compares against the spec of the client for a live tool and against the stored spec for a
// placeholder. A null tool, one without an owner or one of another kind does not match.
bool MCPToolMatchesSpec(const tool::ToolPtr& t, const Spec& spec) {
  if (!t) return false;
  if (auto* remote = dynamic_cast<const remoteToolAccess*>(t.get())) {
    auto c = remote->owner();
    return c && MCPRuntimeSpecMatches(c->spec(), spec);
  }
  if (auto* lazy = dynamic_cast<const lazyPlaceholderAccess*>(t.get())) {
    return MCPRuntimeSpecMatches(lazy->lazySpec(), spec);
  }
  return false;
}

std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const HostPtr& host,
                                       const std::shared_ptr<tool::Registry>& registry, const Context& ctx,
                                       bool start_now, const Spec& given) {
  auto s = std::make_shared<lazySpawn>();
  s->spec = ResolveStoredAuthorization(ctx, given);
  s->host = host;
  s->reg = registry;
  auto [life, cancel] = WithCancel(ctx);
  s->ctx = life;
  // Registered before any start, because run() reads the generation on another thread.
  s->generation = host->registerDeferredCancel(s->spec.Name, cancel);
  const bool useCache = cached && !cached->Tools.empty();
  if (!useCache) s->removePrefix = "mcp__" + normalizeName(s->spec.Name) + "__";
  if (Error refused = authorizeSpecLaunch(ctx, false, s->spec)) {
    // Never started, not even in the background, until the user allows it
    // at its first use.
    s->state = spawnState::failed;
    // Set without mu, as no placeholder or task shares this object yet. The failed state keeps the
    // server stopped; awaitingApproval is what lets the first call ask and return it to idle.
    s->spawnErr = refused;
    s->awaitingApproval = true;
    host->RecordFailure(refused, s->spec);
  } else if (start_now) {
    // Without start_now the state stays idle and the first call does the starting.
    s->kick();
  }
  if (!useCache) return {std::make_shared<connectTool>(s)};
  std::vector<tool::ToolPtr> out;
  // All placeholders hold the same object, so the first call to any of them starts the server for
  // the rest.
  for (const CachedTool& c : cached->Tools) out.push_back(std::make_shared<cachedPlaceholder>(s, c));
  return out;
}

}  // namespace qm::plugin
