// The MCP servers of one runtime: at most one live client per server name,
// one start shared by concurrent requests for a server, background starts
// that removing the server or closing the host stops, and the remembered
// reasons servers failed to start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "plugin/client.h"
#include "plugin/prompts.h"
#include "plugin/spec.h"
#include "tool/tool.h"

namespace qm::plugin {

// "plugin server already connected".
extern const Error ErrAlreadyConnected;
// "deferred MCP spawn cancelled": a start of a server that was removed meanwhile.
extern const Error ErrDeferredSpawnCancelled;
// "plugin host is closed".
extern const Error ErrHostClosed;

struct ConnectionResult {
  std::vector<tool::ToolPtr> Tools;
  Error Err;
};
using ConnectionQueue = std::shared_ptr<Channel<ConnectionResult>>;

class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void SetStatusSink(event::SinkPtr sink);

  // Connects a server that is not connected yet.
  Result<std::vector<tool::ToolPtr>> Add(const Context& ctx, const Spec& spec);
  Result<std::vector<tool::ToolPtr>> AddWithLifecycle(const Context& life, const Context& start, const Spec& spec);
  // The server's tools, connecting it first when needed. A generation other
  // than 0 is refused once the server was removed since.
  Result<std::vector<tool::ToolPtr>> EnsureConnected(const Context& ctx, const Spec& spec);
  Result<std::vector<tool::ToolPtr>> EnsureConnectedWithLifecycle(const Context& life, const Context& start,
                                                                  uint64_t generation, const Spec& spec);
  // Starts the server on a task of the host; the queue receives one result.
  ConnectionQueue EnsureConnectedInBackground(const Context& ctx, const Spec& spec);

  // The tool prefix of the server and whether the host knew it.
  std::pair<std::string, bool> Remove(std::string_view name);
  // Cancels every background start, waits for them, closes the clients.
  // Repeated calls do nothing.
  void Close();
  bool Closed() const;

  void RecordFailure(const Error& err, const Spec& spec);
  void ClearFailure(std::string_view name);
  // Cuts off every tool call in flight on this host's servers.
  void CancelInFlightMCP();

  bool has(std::string_view name) const;
  Result<std::vector<tool::ToolPtr>> ToolsFor(const Context& ctx, std::string_view name) const;
  // ToolsFor, refused when the connected server was started from another
  // configuration than this record.
  Result<std::vector<tool::ToolPtr>> ToolsForSpec(const Context& ctx, const Spec& spec) const;
  bool HasClient(std::string_view name) const { return has(name); }
  bool HasClientForSpec(const Spec& spec) const;
  std::vector<ServerStatus> Servers() const;
  std::string serverInstructions(std::string_view name) const;
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> ConnectingServers() const;
  std::vector<Resource> Resources() const;
  std::vector<Prompt> Prompts() const;
  // The text of a connected server's resource (resources/read).
  Result<std::string> ReadResource(const Context& ctx, std::string_view server, std::string_view uri);
  std::vector<Failure> Failures() const;
  HostView View() const;

  // Background starts of this host and of lazy servers.
  uint64_t registerDeferredCancel(const std::string& name, CancelFunc cancel);
  bool deferredGenerationCurrent(const std::string& name, uint64_t generation) const;
  // Runs fn on a task the host counts and joins when it closes; false (and
  // fn not run) once the host is closed.
  bool runDeferred(std::function<void()> fn);
  void fetchPrompts(const Context& life, const Spec& spec, const ClientPtr& main);
  void fetchResources(const Context& life, const Spec& spec, const ClientPtr& main);

 private:
  struct spawnAttempt {
    std::string server;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<tool::ToolPtr> tools;
    Error err;
  };

  Result<std::vector<tool::ToolPtr>> addWithLifecycle(const Context& life, const Context& start, uint64_t generation,
                                                      const Spec& spec);
  Result<std::vector<tool::ToolPtr>> addConnectedWithLifecycle(const Context& life, const Context& start,
                                                               uint64_t generation, const Spec& spec);
  ClientPtr lookupClientLocked(std::string_view name) const;
  Result<std::vector<tool::ToolPtr>> toolsForClient(const Context& ctx, std::string_view name,
                                                   const Spec* match) const;
  void announce(const std::string& text);

  mutable std::shared_mutex mu_;
  std::vector<ClientPtr> clients_;
  std::vector<Prompt> prompts_;
  std::vector<Resource> resources_;
  std::vector<Failure> failures_;
  bool closed_ = false;
  std::map<std::string, std::vector<CancelFunc>> deferredCancels_;
  std::map<std::string, uint64_t> deferredGenerations_;
  std::atomic<uint64_t> nextInstanceID_{0};

  mutable std::mutex statusMu_;
  event::SinkPtr statusSink_;

  mutable std::mutex spawningMu_;
  std::map<std::string, std::shared_ptr<spawnAttempt>> spawning_;

  struct deferredTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<deferredTask> tasks_;
};

using HostPtr = std::shared_ptr<Host>;

// A one-line failure text: masked, white space collapsed, at most 500 bytes
// (cut at a character boundary) and "...".
std::string summarizeFailureError(const Error& err);

}  // namespace qm::plugin
