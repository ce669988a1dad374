// The per-runtime host of MCP servers. Starting and speaking to servers
// joins with the MCP client; until then a host holds no clients, lists
// nothing, and refuses every connection attempt, after the same launch
// authorisation a start will pass through.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "plugin/prompts.h"
#include "plugin/spec.h"

namespace qm::plugin {

// "plugin server already connected".
extern const Error ErrAlreadyConnected;

// A tool of a connected server as the registry takes it.
struct HostTool {
  std::string Server;
  CachedTool Tool;
};

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void SetStatusSink(event::SinkPtr sink);
  bool has(std::string_view name) const;
  Result<std::vector<HostTool>> ToolsFor(const Context& ctx, std::string_view name) const;
  // Starts the server unless connected; a workspace-declared server needs
  // the user's stored approval first.
  Result<std::vector<HostTool>> EnsureConnectedWithLifecycle(const Context& ctx, const Context& lifetime,
                                                             bool interactive, const Spec& spec);
  // The tool prefix of the server and whether the host knew it.
  std::pair<std::string, bool> Remove(std::string_view name);
  void CancelInFlightMCP();

  std::vector<std::string> ServerNames() const;
  std::vector<Resource> Resources() const;
  std::vector<Prompt> Prompts() const;
  std::vector<Failure> Failures() const;
  HostView View() const;

  // Stops the servers; later connection attempts fail. Repeated calls do nothing.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  event::SinkPtr status_;
  std::vector<Failure> failures_;
  bool closed_ = false;
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace qm::plugin
