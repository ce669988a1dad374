// The provider bridge: model providers served by extension sidecars look
// like any other provider. Its Resolver wraps the host's, lists the host's
// catalog with the sidecars' own (each fetched once and cached), sends refs
// "plugin/<id>/<rest>" to that plugin's sidecar and every other ref to the
// host. As every sidecar's stream router it puts a stream's numbered chunks
// in order and hands them to the agent's queue without ever waiting for
// the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/contribution.h"
#include "extension/protocol/messages.h"
#include "extension/runtime.h"
#include "extension_sidecar/client.h"
#include "provider/provider.h"

namespace qm::extension::sidecar {
class Manager;
}

namespace qm::extension::providerext {

inline constexpr int64_t kPendingWindow = 256;
inline constexpr size_t kDeliveryLimit = 255;
inline constexpr size_t kOutCapacity = 64;
// What the chunks waiting in one stream may hold in all, text and tool
// arguments counted; a sidecar past it loses the stream.
inline constexpr size_t kStreamBufferedBytes = 32u << 20;
inline constexpr Duration kGapGrace = std::chrono::seconds(1);
inline constexpr Duration kCatalogTimeout = std::chrono::seconds(10);

// What the bridge needs of one sidecar.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  virtual bool Crashed() const = 0;
  // Done when the connection has ended, after a crash and a shutdown alike.
  virtual Context Disconnected() const = 0;
  virtual protocol::InitializeResult Handshake() const = 0;
  virtual std::string PluginID() const = 0;
  virtual Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx) = 0;
  virtual void ProviderStreamCancel(std::string_view streamID) = 0;
  virtual Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx, const protocol::StreamOpenParams& p) = 0;
};
using ProviderClientPtr = std::shared_ptr<ProviderClient>;
using ClientsFunc = std::function<std::vector<ProviderClientPtr>()>;

ProviderClientPtr WrapSidecar(std::shared_ptr<sidecar::Client> c);
// The manager's current clients, in its order, each time it is called.
ClientsFunc ManagerClients(std::shared_ptr<sidecar::Manager> manager);

struct ProviderConflict {
  std::string Ref, PluginID, Slot;
};
struct ConflictError {
  std::vector<ProviderConflict> Conflicts;
};

provider::Descriptor DescriptorFromProtocol(const protocol::ProviderDescriptor& d);

class Resolver;

class Provider final : public provider::Provider,
                       public provider::ToolCallReasoningPolicy,
                       public provider::ReasoningRoundTripPolicy,
                       public provider::MissingToolCallReasoningWarningPolicy,
                       public provider::MissingToolCallReasoningWarningIdentityPolicy {
 public:
  Provider(std::shared_ptr<Resolver> resolver, ProviderClientPtr client, std::string owner, std::string ref,
           std::optional<std::string> effort, provider::Descriptor descriptor);
  std::string Name() const override;
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& request) override;
  bool RequiresToolCallReasoning() const override { return descriptor_.ToolCallReasoning; }
  bool RequiresReasoningRoundTrip() const override { return descriptor_.ReasoningRoundTrip; }
  bool WarnOnMissingToolCallReasoning() const override { return descriptor_.WarnOnMissingToolCallReasoning; }
  std::string MissingToolCallReasoningWarningIdentity() const override;
  const std::string& Ref() const { return ref_; }

 private:
  friend class Resolver;
  std::shared_ptr<Resolver> resolver_;
  ProviderClientPtr client_;
  std::string owner_;
  std::string ref_;
  std::optional<std::string> effort_;
  provider::Descriptor descriptor_;
};

struct extensionStream;

class Resolver final : public provider::Resolver,
                       public sidecar::StreamRouter,
                       public std::enable_shared_from_this<Resolver> {
 public:
  struct Options {
    std::shared_ptr<provider::Resolver> Base{};
    ClientsFunc Clients{};
    std::map<Slot, ContributionSource> Claims{};
    RuntimeOwnerPtr Owner{};
    Clock* clock = nullptr;  // the gap grace's; DefaultClock() when null
  };
  // A ConflictError when a plugin serves a host ref it did not claim.
  static Result<std::shared_ptr<Resolver>> New(Options opts);

  std::vector<provider::Descriptor> Catalog() const override;
  Result<provider::ProviderPtr> Resolve(const provider::Selection& selection) const override;
  void RouteStreamChunk(const protocol::StreamChunkParams& p) override;
  void RouteStreamEnd(const protocol::StreamEndParams& p) override;

  // Streams not yet finished; for tests and diagnostics.
  size_t OpenStreams() const;
  const std::map<std::string, std::string>& Replaced() const { return replaced_; }

  explicit Resolver(Options opts);

 private:
  friend class Provider;
  struct catalogCall;
  Result<provider::ChunkStream> stream(const Context& ctx, const Provider& p, ProviderClientPtr client,
                                       const provider::Request& request);
  std::pair<std::vector<provider::Descriptor>, bool> clientCatalog(const ProviderClientPtr& c) const;
  ProviderClientPtr liveClient(std::string_view plugin) const;
  void finishLocked(const std::string& id, const std::shared_ptr<extensionStream>& s, provider::Chunk final);
  void flushLocked(const std::string& id, const std::shared_ptr<extensionStream>& s);
  void removeStream(const std::string& id, const std::shared_ptr<extensionStream>& s);
  void startGapTimer(const std::string& id, const std::shared_ptr<extensionStream>& s);
  void deliver(std::shared_ptr<extensionStream> s);

  std::shared_ptr<provider::Resolver> base_;
  ClientsFunc clients_;
  RuntimeOwnerPtr owner_;
  Clock* clock_;
  std::map<std::string, std::string> replaced_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<extensionStream>, std::less<>> streams_;
  mutable std::map<std::string, std::vector<provider::Descriptor>, std::less<>> catalogCache_;
  mutable std::map<std::string, std::shared_ptr<catalogCall>, std::less<>> catalogCalls_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// "es_" and 24 hex digits from the secure random source.
std::string randomStreamID();

}  // namespace qm::extension::providerext
