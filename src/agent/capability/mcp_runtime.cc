/*
 * Keeps the set of MCP servers behind use_capability and orders changes to that set against calls
 * in flight. Configuration methods take the dispatch barrier exclusively, change servers_ under
 * mu_, let mu_ go, and then clear the live tools in the shared proxy state. Catalog queries join
 * servers_ with those live tools, so a disabled or unknown server's tools stay hidden. The barrier
 * is the outermost lock; mu_ and the proxy state's own mutex are never held together. Calls to a
 * serial server also pass a per-server gate, which admits one at a time.
 */
#include "agent/capability/mcp_runtime.h"

#include <algorithm>

#include "agent/capability/use_capability.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

// ---- Dispatch barrier ----

void dispatchBarrier::lock_shared() {
  std::unique_lock lock(mu_);
  // A thread that already holds the barrier shared must not take it again: once a writer waits,
  // the second lock_shared waits for the writer and the writer for the first hold.
  cv_.wait(lock, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}

void dispatchBarrier::unlock_shared() {
  std::lock_guard lock(mu_);
  // Only the last reader out can let a writer in, so earlier departures wake nobody.
  if (--readers_ == 0) cv_.notify_all();
}

void dispatchBarrier::lock() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so new readers are turned away from here on; otherwise a steady flow
  // of overlapping calls could keep readers_ above zero and hold the change off for good.
  ++writersWaiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  // Both fields change under one hold of mu_, so no reader can find the writer neither waiting nor
  // active.
  --writersWaiting_;
  writer_ = true;
}

void dispatchBarrier::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Readers and writers sleep on the same condition variable, so all are woken; if another writer
  // is waiting, the readers go back to sleep.
  cv_.notify_all();
}

// ---- Shared proxy state ----

void mcpProxySharedState::markConnected(const std::string& name) {
  std::lock_guard lock(mu_);
  connected_.insert(name);
}

// Replaces the server's whole list. Marking it connected as well keeps the rule that a server with
// live tools is also in connected_.
void mcpProxySharedState::setLiveTools(const std::string& name, std::vector<plugin::CachedTool> tools) {
  std::lock_guard lock(mu_);
  liveTools_[name] = std::move(tools);
  connected_.insert(name);
}

std::map<std::string, std::vector<plugin::CachedTool>> mcpProxySharedState::snapshotLiveTools() const {
  std::lock_guard lock(mu_);
  return liveTools_;
}

// Trims the name, while markConnected and setLiveTools store it as given: they must be passed the
// trimmed name, or the entry cannot be cleared here.
void mcpProxySharedState::clearServer(std::string_view name) {
  const std::string n = text::Trimmed(name);
  std::lock_guard lock(mu_);
  connected_.erase(n);
  liveTools_.erase(n);
}

bool mcpProxySharedState::connected(const std::string& name) const {
  std::lock_guard lock(mu_);
  return connected_.contains(name);
}

// ---- Entries and gates ----

config::PluginEntry runtimePluginEntry(const config::PluginEntry& entry) {
  // Built up from a blank entry, so a setting added to PluginEntry stays out of the runtime until
  // it is copied here.
  config::PluginEntry out;
  out.Name = text::Trimmed(entry.Name);
  out.Source = entry.Source;
  out.Concurrency = entry.Concurrency;
  out.AutoStart = entry.AutoStart;
  return out;
}

bool mcpServerIsSerial(const config::PluginEntry& entry) {
  // An explicit setting beats the name: "chrome" with "parallel" is not serial. Any other value,
  // blank or misspelt, falls through to the name check.
  const std::string mode = text::ToLower(text::TrimSpace(entry.Concurrency));
  if (mode == "serial") return true;
  if (mode == "parallel") return false;
  const std::string name = text::ToLower(text::TrimSpace(entry.Name));
  if (name.empty()) return false;
  // Matched anywhere in the lower-cased name, so "Browser-tools" is serial. "chromium" needs its
  // own fragment because it does not contain "chrome".
  for (std::string_view frag : {"browser", "playwright", "puppeteer", "chrome", "chromium", "selenium"})
    if (name.find(frag) != std::string::npos) return true;
  return false;
}

namespace {

// Looks up one spec's cached tools and whether they are fresh; a server missing from either map
// gets an empty list or false.
std::pair<std::vector<plugin::CachedTool>, bool> cachedToolsForRuntimeSpec(const plugin::Spec& spec) {
  capability::CachedToolLists lists = capability::LoadCachedToolsForSpecs({spec});
  const std::string name = text::Trimmed(spec.Name);
  std::pair<std::vector<plugin::CachedTool>, bool> out;
  if (auto it = lists.Tools.find(name); it != lists.Tools.end()) out.first = it->second;
  if (auto it = lists.Fresh.find(name); it != lists.Fresh.end()) out.second = it->second;
  return out;
}

}  // namespace

MCPCapabilityRuntime::MCPCapabilityRuntime(Context life, plugin::HostPtr host, std::weak_ptr<tool::Registry> registry,
                                           CatalogFunc catalog)
    : life_(std::move(life)), host_(std::move(host)), registry_(std::move(registry)), catalog_(std::move(catalog)) {}

MCPCapabilityRuntimePtr NewMCPCapabilityRuntime(Context life, plugin::HostPtr host,
                                                const std::vector<plugin::Spec>& specs,
                                                std::weak_ptr<tool::Registry> registry, CatalogFunc catalog) {
  auto rt =
      std::make_shared<MCPCapabilityRuntime>(std::move(life), std::move(host), std::move(registry), std::move(catalog));
  // With no entries given, each server's entry holds only its name, so whether it is serial is
  // decided by that name.
  rt->ConfigureServers({}, specs, std::nullopt);
  return rt;
}

void MCPCapabilityRuntime::ConfigureServers(const std::vector<config::PluginEntry>& entries,
                                            const std::vector<plugin::Spec>& specs,
                                            const std::optional<std::map<std::string, bool>>& enabled) {
  std::unique_lock barrier(dispatchMu_);
  std::map<std::string, config::PluginEntry> byName;
  for (const config::PluginEntry& e : entries) {
    const std::string name = text::Trimmed(e.Name);
    // Keyed by trimmed name to match the specs below; of two entries with the same name the later
    // one wins, and likewise for specs.
    if (!name.empty()) byName[name] = runtimePluginEntry(e);
  }
  std::map<std::string, mcpRuntimeServer> next;
  for (const plugin::Spec& s : specs) {
    const std::string name = text::Trimmed(s.Name);
    if (name.empty()) continue;
    mcpRuntimeServer srv;
    srv.spec = s;
    if (auto it = byName.find(name); it != byName.end()) {
      srv.entry = it->second;
    } else {
      srv.entry.Name = name;
    }
    // Without a map every server is enabled. With one, a server it does not list keeps the default
    // false: configured, but disabled.
    if (!enabled) {
      srv.enabled = true;
    } else if (auto it = enabled->find(name); it != enabled->end()) {
      srv.enabled = it->second;
    }
    std::tie(srv.cached, srv.cacheKeyOK) = cachedToolsForRuntimeSpec(s);
    next[name] = std::move(srv);
  }
  {
    std::unique_lock lock(mu_);
    // Copied rather than moved, because the loop below still walks next after mu_ is released.
    servers_ = next;
  }
  for (const auto& [name, srv] : next)
    if (!srv.enabled) state_->clearServer(name);
}

void MCPCapabilityRuntime::UpsertServer(const config::PluginEntry& entry, const plugin::Spec& spec, bool enabled) {
  std::unique_lock barrier(dispatchMu_);
  const std::string name = text::Trimmed(spec.Name);
  if (name.empty()) return;
  mcpRuntimeServer srv;
  srv.spec = spec;
  srv.entry = runtimePluginEntry(entry);
  // An entry without a name takes the spec's, so the record and its key in servers_ agree.
  if (srv.entry.Name.empty()) srv.entry.Name = name;
  srv.enabled = enabled;
  std::tie(srv.cached, srv.cacheKeyOK) = cachedToolsForRuntimeSpec(spec);
  {
    std::unique_lock lock(mu_);
    servers_[name] = std::move(srv);
  }
  // Cleared even when the server stays enabled, since its live tools were listed under the
  // previous launch record.
  state_->clearServer(name);
}

// Returns whether the server is configured, not whether the flag changed. Disabling drops its live
// tools but keeps the record and cached tools, so it can be enabled again.
bool MCPCapabilityRuntime::SetServerEnabled(std::string_view name, bool enabled) {
  std::unique_lock barrier(dispatchMu_);
  const std::string n = text::Trimmed(name);
  bool found = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = servers_.find(n); it != servers_.end()) {
      it->second.enabled = enabled;
      found = true;
    }
  }
  if (found && !enabled) state_->clearServer(n);
  return found;
}

bool MCPCapabilityRuntime::RemoveServer(std::string_view name) {
  std::unique_lock barrier(dispatchMu_);
  const std::string n = text::Trimmed(name);
  bool found = false;
  {
    std::unique_lock lock(mu_);
    found = servers_.erase(n) > 0;
  }
  // Runs even if no such server was configured, so leftover live state under that name goes too.
  state_->clearServer(n);
  return found;
}

// Takes no barrier itself; the caller holds it. Cached and CacheOK always have the same keys, and
// each optional is left absent rather than set to an empty container.
MCPCatalogState MCPCapabilityRuntime::catalogStateLocked(bool withConnected) {
  MCPCatalogState out;
  {
    std::shared_lock lock(mu_);
    capability::CachedTools cached;
    std::map<std::string, bool> ok;
    std::set<std::string> disabled;
    for (const auto& [name, srv] : servers_) {  // name order
      out.Entries.push_back(runtimePluginEntry(srv.entry));
      if (!srv.cached.empty()) {
        cached[name] = srv.cached;
        ok[name] = srv.cacheKeyOK;
      }
      if (!srv.enabled) disabled.insert(name);
    }
    if (!cached.empty()) out.Cached = std::move(cached);
    if (!ok.empty()) out.CacheOK = std::move(ok);
    if (!disabled.empty()) out.Disabled = std::move(disabled);
  }
  // Called after the block above has released mu_, because it locks mu_ shared again and a
  // std::shared_mutex must not be locked twice by one thread.
  if (withConnected) out.Connected = connectedProxyToolsLocked();
  return out;
}

MCPCatalogState MCPCapabilityRuntime::CatalogState() {
  std::shared_lock barrier(dispatchMu_);
  return catalogStateLocked(false);
}

MCPCatalogState MCPCapabilityRuntime::CapabilityCatalogState() {
  std::shared_lock barrier(dispatchMu_);
  return catalogStateLocked(true);
}

MCPCatalogState MCPCapabilityRuntime::CatalogSnapshot() { return catalogStateLocked(true); }

std::optional<capability::CachedTools> MCPCapabilityRuntime::connectedProxyToolsLocked() {
  auto live = state_->snapshotLiveTools();
  if (live.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  // The live tools were copied before mu_ was taken, so they are checked here against the current
  // set; this also hides servers that a ConfigureServers call left out.
  std::erase_if(live, [&](const auto& kv) {
    auto it = servers_.find(kv.first);
    return it == servers_.end() || !it->second.enabled;
  });
  if (live.empty()) return std::nullopt;
  return live;
}

std::optional<capability::CachedTools> MCPCapabilityRuntime::ConnectedProxyTools() {
  std::shared_lock barrier(dispatchMu_);
  return connectedProxyToolsLocked();
}

// Each front end gets the same state_, so tools listed through one are visible to the others.
// shared_from_this requires the runtime to be owned by a shared_ptr.
std::shared_ptr<UseCapabilityTool> MCPCapabilityRuntime::NewFrontend(capability::LedgerPtr ledger,
                                                                     capability::AuditPtr audit) {
  return NewUseCapabilityTool({.Registry = registry_,
                               .Ledger = std::move(ledger),
                               .Audit = std::move(audit),
                               .Catalog = catalog_,
                               .Host = host_,
                               .Runtime = shared_from_this(),
                               .Life = life_,
                               .State = state_});
}

std::vector<mcpRuntimeServer> MCPCapabilityRuntime::configuredServers() const {
  std::shared_lock lock(mu_);
  std::vector<mcpRuntimeServer> out;
  for (const auto& [name, srv] : servers_) out.push_back(srv);
  return out;
}

std::optional<plugin::Spec> MCPCapabilityRuntime::enabledSpec(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(text::Trimmed(name));
  if (it == servers_.end() || !it->second.enabled) return std::nullopt;
  return it->second.spec;
}

bool MCPCapabilityRuntime::serverEnabled(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(text::Trimmed(name));
  return it != servers_.end() && it->second.enabled;
}

bool MCPCapabilityRuntime::serverConfigured(std::string_view name) const {
  std::shared_lock lock(mu_);
  return servers_.contains(text::Trimmed(name));
}

bool MCPCapabilityRuntime::serverIsSerial(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(text::Trimmed(name));
  return it != servers_.end() && mcpServerIsSerial(it->second.entry);
}

// Creates the gate on first use and keeps it, so all calls share one. The key is the name as
// given, untrimmed: callers must spell a server the same way each time.
std::shared_ptr<MCPCapabilityRuntime::gate> MCPCapabilityRuntime::gateFor(const std::string& server) {
  std::lock_guard lock(gatesMu_);
  auto& g = gates_[server];
  if (!g) g = std::make_shared<gate>();
  return g;
}

Error MCPCapabilityRuntime::withServerGate(const Context& ctx, const std::string& server,
                                           const std::function<Error()>& call) {
  if (!serverIsSerial(server)) return call();
  auto g = gateFor(server);
  {
    // Registered before g->mu is taken, as the hook locks it too. That lock keeps a cancellation
    // from slipping between the predicate check and the sleep, and the captured pointer keeps the
    // gate alive.
    const uint64_t hook = ctx.OnDone([g] {
      std::lock_guard lock(g->mu);
      g->cv.notify_all();
    });
    std::unique_lock lock(g->mu);
    g->cv.wait(lock, [&] { return !g->busy || ctx.Done(); });
    // A free gate wins over a finished context: if both hold, the call still runs, and ctx is left
    // for the call to check.
    const bool won = !g->busy;
    if (won) g->busy = true;
    // Released before the hook is removed, since a hook running at that moment needs this mutex to
    // finish.
    lock.unlock();
    ctx.RemoveOnDone(hook);
    if (!won) return text::GoErrorf("waiting for exclusive access to MCP server %q: %w", server, ctx.Err());
  }
  // Frees the gate on each way out of call, exceptions included. All waiters are woken, because a
  // single wake-up could go to one that is giving up.
  struct releaser {
    std::shared_ptr<gate> g;
    ~releaser() {
      std::lock_guard lock(g->mu);
      g->busy = false;
      g->cv.notify_all();
    }
  } release{g};
  return call();
}

}  // namespace qm::agent
