#include "plugin/lazy.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "text/printf.h"

namespace qm::plugin {

class readySignal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // True once raised; false when pred turned true or d passed first.
  template <class Pred>
  bool waitFor(Duration d, Pred stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return raised_ || stop(); });
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

Error waitForLazyStartup(const Context& ctx, const Context& life, const std::shared_ptr<readySignal>& ready,
                         Duration budget, const std::string& server, Duration limit) {
  if (budget <= Duration::zero()) budget = std::chrono::seconds(5);
  if (!ready) return Error();
  auto poke = [ready] { ready->poke(); };
  const uint64_t h1 = ctx.OnDone(poke), h2 = life.OnDone(poke);
  const bool raised = ready->waitFor(budget, [&] { return ctx.Done() || life.Done(); });
  ctx.RemoveOnDone(h1);
  life.RemoveOnDone(h2);
  if (raised) return Error();
  if (life.Done()) return life.Err();
  if (ctx.Done()) return ctx.Err();
  return Error::New(text::Sprintf(
      "MCP server %q is still initializing after %s; startup continues in background (limit %s) — retry this tool on "
      "a later turn",
      server, formatTimeout(budget), formatTimeout(limit)));
}

namespace {

enum class spawnState { idle = 0, starting = 1, ready = 2, failed = 3 };

struct lazySpawn : std::enable_shared_from_this<lazySpawn> {
  Spec spec;
  std::weak_ptr<Host> host;  // the host owns the start tasks
  std::weak_ptr<tool::Registry> reg;
  Context ctx;
  uint64_t generation = 0;
  std::mutex mu;
  spawnState state = spawnState::idle;
  std::map<std::string, tool::ToolPtr> real;
  Error spawnErr;
  bool swapped = false;
  Duration waitBudget = std::chrono::seconds(5);
  std::shared_ptr<readySignal> ready;
  std::string removePrefix;

  // Under mu.
  bool beginInFlight() {
    auto self = shared_from_this();
    ready = std::make_shared<readySignal>();
    state = spawnState::starting;
    HostPtr h = host.lock();
    if (h && h->runDeferred([self] { self->run(); })) return true;
    state = spawnState::failed;
    spawnErr = ErrHostClosed;
    ready->raise();
    ready.reset();
    return false;
  }

  void kick() {
    std::lock_guard lock(mu);
    if (state == spawnState::idle) (void)beginInFlight();
  }

  void run() {
    const Time begun = DefaultClock().Now();
    HostPtr h = host.lock();
    if (!h) return;
    auto [start, stop] = WithTimeout(ctx, spec.ResolvedStartupTimeout());
    auto out = h->EnsureConnectedWithLifecycle(ctx, start, generation, spec);
    stop();
    std::lock_guard lock(mu);
    if (!out) {
      state = spawnState::failed;
      spawnErr = newStartupFailure("connect", begun, "", out.error());
      if (!Is(spawnErr, ErrDeferredSpawnCancelled) && !Is(spawnErr, kCanceled)) h->RecordFailure(spawnErr, spec);
    } else {
      for (const tool::ToolPtr& t : *out) real[t->Name()] = t;
      state = spawnState::ready;
      trySwap();
    }
    if (ready) ready->raise();
    ready.reset();
  }

  // Under mu.
  void trySwap() {
    if (swapped || state != spawnState::ready) return;
    if (!removePrefix.empty()) {
      if (auto r = reg.lock()) {
        (void)r->RemovePrefix(removePrefix);
        for (const auto& [name, t] : real) r->Add(t);
      }
    }
    swapped = true;
  }
};

class connectTool final : public tool::Tool,
                          public tool::MCPServerAuthorization,
                          public tool::MCPAnnotations,
                          public tool::MCPMetadata,
                          public tool::MCPPackageMetadata,
                          public tool::MCPVisibleMetadata {
 public:
  explicit connectTool(std::shared_ptr<lazySpawn> shared) : shared_(std::move(shared)) {}

  std::string Name() const override { return shared_->removePrefix + "connect"; }
  std::string Description() const override {
    return text::Sprintf(
        "Connect MCP server %q. Call this once to drive the handshake; the server's real tools become available on "
        "the next turn.",
        shared_->spec.Name);
  }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool MCPServerAuthorized() const override { return shared_->spec.Authorized; }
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
    for (;;) {
      std::unique_lock lock(s.mu);
      if (s.state == spawnState::ready && !s.swapped) s.trySwap();
      switch (s.state) {
        case spawnState::idle:
          if (s.beginInFlight()) {
            return Fail(Error::New(text::Sprintf(
                "MCP server %q is initializing on first use — call again on the next turn for its real tools", server)));
          }
          return Fail(text::GoErrorf("MCP server %q failed to start: %w", server, s.spawnErr));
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

}  // namespace

std::vector<tool::ToolPtr> LazyToolset(const HostPtr& host, const std::shared_ptr<tool::Registry>& registry,
                                       const Context& ctx, bool start_now, const Spec& given) {
  auto s = std::make_shared<lazySpawn>();
  s->spec = ResolveStoredAuthorization(ctx, given);
  s->host = host;
  s->reg = registry;
  auto [life, cancel] = WithCancel(ctx);
  s->ctx = life;
  s->generation = host->registerDeferredCancel(s->spec.Name, cancel);
  s->removePrefix = "mcp__" + normalizeName(s->spec.Name) + "__";
  if (Error refused = authorizeSpecLaunch(ctx, false, s->spec)) {
    // Never started, not even in the background, until the user trusts it.
    s->state = spawnState::failed;
    s->spawnErr = refused;
    host->RecordFailure(refused, s->spec);
  } else if (start_now) {
    s->kick();
  }
  return {std::make_shared<connectTool>(s)};
}

}  // namespace qm::plugin
