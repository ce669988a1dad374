// The MCP capability runtime: one per runtime, the use_capability proxy's
// view of the configured MCP servers (their launch records, whether each is
// enabled this session, their cached tools, the live tools the proxy has
// seen), the per-server exclusive gates, and the dispatch barrier that keeps
// configuration changes from landing under an MCP call in flight.
//
//   auto rt = NewMCPCapabilityRuntime(life, host, specs, registry, catalog);
//   rt->ConfigureServers(entries, specs, std::nullopt);
//   registry->Add(rt->NewFrontend(ledger, audit));
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "config/config.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace qm::agent {

class UseCapabilityTool;
using CatalogFunc = std::function<capability::Catalog()>;

// A read-write lock that prefers writers: a waiting writer keeps new readers
// out, so a configuration change waits only for the calls already in flight.
class dispatchBarrier {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

struct mcpRuntimeServer {
  config::PluginEntry entry;  // only Name, Source, AutoStart and Concurrency
  plugin::Spec spec;
  bool enabled = false;
  std::vector<plugin::CachedTool> cached;
  bool cacheKeyOK = false;
};

// What every front end of one runtime shares: the servers the proxy
// connected or listed, and their live tools as last listed.
class mcpProxySharedState {
 public:
  void markConnected(const std::string& name);
  void setLiveTools(const std::string& name, std::vector<plugin::CachedTool> tools);
  std::map<std::string, std::vector<plugin::CachedTool>> snapshotLiveTools() const;
  void clearServer(std::string_view name);
  bool connected(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> connected_;
  std::map<std::string, std::vector<plugin::CachedTool>> liveTools_;
};
using mcpProxySharedStatePtr = std::shared_ptr<mcpProxySharedState>;

// Serial by its concurrency setting ("serial", "parallel"), else by a name
// that speaks of a browser.
bool mcpServerIsSerial(const config::PluginEntry& entry);

struct MCPCatalogState {
  std::vector<config::PluginEntry> Entries;
  std::optional<capability::CachedTools> Cached;
  std::optional<std::map<std::string, bool>> CacheOK;
  std::optional<std::set<std::string>> Disabled;
  std::optional<capability::CachedTools> Connected;  // CapabilityCatalogState only
};

class MCPCapabilityRuntime : public std::enable_shared_from_this<MCPCapabilityRuntime> {
 public:
  MCPCapabilityRuntime(Context life, plugin::HostPtr host, std::weak_ptr<tool::Registry> registry, CatalogFunc catalog);

  // Replaces the whole server set; without an enabled map every server is enabled.
  void ConfigureServers(const std::vector<config::PluginEntry>& entries, const std::vector<plugin::Spec>& specs,
                        const std::optional<std::map<std::string, bool>>& enabled);
  void UpsertServer(const config::PluginEntry& entry, const plugin::Spec& spec, bool enabled);
  bool SetServerEnabled(std::string_view name, bool enabled);
  bool RemoveServer(std::string_view name);

  MCPCatalogState CatalogState();
  MCPCatalogState CapabilityCatalogState();
  // CapabilityCatalogState without the dispatch barrier, for catalogs asked
  // from inside a call in flight (which holds it already).
  MCPCatalogState CatalogSnapshot();
  std::optional<capability::CachedTools> ConnectedProxyTools();

  std::shared_ptr<UseCapabilityTool> NewFrontend(capability::LedgerPtr ledger, capability::AuditPtr audit);

  // For the front ends.
  std::vector<mcpRuntimeServer> configuredServers() const;
  std::optional<plugin::Spec> enabledSpec(std::string_view name) const;
  bool serverEnabled(std::string_view name) const;
  bool serverConfigured(std::string_view name) const;
  bool serverIsSerial(std::string_view name) const;
  // Runs call alone among the calls to this server when it is serial;
  // gives up with "waiting for exclusive access ..." when ctx ends first.
  Error withServerGate(const Context& ctx, const std::string& server, const std::function<Error()>& call);
  dispatchBarrier& dispatch() { return dispatchMu_; }
  const mcpProxySharedStatePtr& state() const { return state_; }
  const plugin::HostPtr& host() const { return host_; }
  const Context& life() const { return life_; }

 private:
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
  };
  std::shared_ptr<gate> gateFor(const std::string& server);
  MCPCatalogState catalogStateLocked(bool withConnected);
  std::optional<capability::CachedTools> connectedProxyToolsLocked();

  Context life_;
  plugin::HostPtr host_;
  std::weak_ptr<tool::Registry> registry_;
  CatalogFunc catalog_;
  dispatchBarrier dispatchMu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, mcpRuntimeServer> servers_;
  std::mutex gatesMu_;
  std::map<std::string, std::shared_ptr<gate>> gates_;
  mcpProxySharedStatePtr state_ = std::make_shared<mcpProxySharedState>();
};

using MCPCapabilityRuntimePtr = std::shared_ptr<MCPCapabilityRuntime>;

// A runtime whose every launch record is an enabled server.
MCPCapabilityRuntimePtr NewMCPCapabilityRuntime(Context life, plugin::HostPtr host,
                                                const std::vector<plugin::Spec>& specs,
                                                std::weak_ptr<tool::Registry> registry, CatalogFunc catalog);

// A copy of the entry with only its name (trimmed), source, auto-start flag and concurrency.
config::PluginEntry runtimePluginEntry(const config::PluginEntry& entry);

}  // namespace qm::agent
