// One live session with one MCP server: the transport (behind a wrapper
// that re-dials a server that died), the MCP handshake, the one request path
// with progress tokens and call time-outs, and the server's tools, listed
// once, as agent tools.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "plugin/prompts.h"
#include "plugin/spec.h"
#include "plugin/transport.h"
#include "tool/tool.h"

namespace qm::plugin {

// The transport of a launch record: stdio for an empty Type or "stdio".
Result<TransportPtr> newTransport(const Context& life, const Spec& spec);
// A transport that re-dials once per call when the current one had ended.
using dialFunc = std::function<Result<TransportPtr>(const Context& life, const Context& attempt)>;
using handshakeFunc = std::function<Error(const Context& ctx, const TransportPtr& t)>;
TransportPtr newReconnectingTransport(dialFunc dial, handshakeFunc handshake, Context life, Duration budget,
                                      TransportPtr active);

// 300s, 90s, 1.5s: whole seconds never as minutes.
std::string formatTimeout(Duration d);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Opens the transport under life and runs the handshake under start.
  static Result<std::shared_ptr<Client>> start(const Context& life, const Context& start, const Spec& spec);

  const std::string& name() const { return name_; }
  const Spec& spec() const { return spec_; }
  const std::string& transportKind() const { return transport_; }
  const std::string& instructions() const { return instructions_; }
  bool hasTools() const { return hasTools_; }
  bool hasPrompts() const { return hasPrompts_; }
  bool hasResources() const { return hasResources_; }

  Result<std::string> call(const Context& ctx, std::string_view method, const nlohmann::json* params);
  Result<std::string> callOn(const Context& ctx, const TransportPtr& t, std::string_view method,
                             const nlohmann::json* params);
  Error notify(const Context& ctx, std::string_view method, const nlohmann::json* params);
  void close();
  // Ends every request in flight with "context canceled".
  void cancelInFlight();

  Result<std::vector<tool::ToolPtr>> listTools(const Context& ctx);
  // Prompts and resources (one request each; a cursor is not followed).
  // Each prompt is served by this client until the host binds it to another.
  Result<std::vector<Prompt>> listPrompts(const Context& ctx);
  Result<std::string> getPrompt(const Context& ctx, std::string_view raw,
                                const std::map<std::string, std::string>& args);
  Result<std::vector<Resource>> listResources(const Context& ctx);
  Result<std::string> readResource(const Context& ctx, std::string_view uri);
  std::pair<std::vector<tool::ToolPtr>, bool> cachedTools() const;
  std::vector<ToolInfo> toolInfos() const;
  std::string startupStderr() const;

  // Fields the host keeps under its own lock.
  uint64_t instanceID = 0;
  bool registrationCommitted = false;
  int toolCount = 0;

  // The safety flags of one of this client's tools, read under the tool lock.
  std::mutex& toolsMu() const { return toolsMu_; }

 private:
  Client() = default;
  Error initializeSessionOn(const Context& ctx, const TransportPtr& t, bool parse);
  Result<std::string> listToolsRawSettled(const Context& ctx);

  std::string name_;
  TransportPtr t_;
  Spec spec_;
  bool hasTools_ = false, hasPrompts_ = false, hasResources_ = false;
  std::string instructions_;
  std::string transport_;
  mutable std::mutex toolsMu_;
  std::vector<ToolInfo> tools_;
  bool toolsListed_ = false;
  std::vector<tool::ToolPtr> toolAdapters_;
  std::atomic<uint64_t> progressID_{0};
  std::mutex inflightMu_;
  uint64_t nextInflight_ = 0;
  std::map<uint64_t, CancelFunc> inflight_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace qm::plugin
