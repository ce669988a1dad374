// The host side of one running extension sidecar: its process and one
// JSON-RPC connection over the process's pipes. The client greets the
// sidecar, checks its declaration against the plugin's manifest, refuses
// everything the sidecar sends before that is done (and kills it), reports a
// crash once, and carries the operations the dispatcher, the UI hub and the
// provider bridge use. Every text a sidecar sends is redacted of credentials
// before the host keeps it.
//
//   auto c = sidecar::StartClient(ctx, {.Package = pkg, .Installed = row, .Session = sess});
//   auto r = (*c)->Intercept(ctx, "tool.before", payload, Duration(0));
//   (*c)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/ui.h"
#include "extension/rpcwire/conn.h"
#include "extension_sidecar/content_store.h"
#include "extension_sidecar/process.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace qm::extension::sidecar {

inline constexpr int64_t kSidecarFrameBytes = 8388608;
inline constexpr int kSidecarHandlers = 64;
inline constexpr int kSidecarQueuedNotifications = 256;
inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultWriteStallBound = std::chrono::seconds(10);
inline constexpr Duration kDefaultShutdownTimeout = std::chrono::seconds(5);
inline constexpr Duration kMaxInterceptTimeout = std::chrono::seconds(60);

// Receives a sidecar's UI calls. The UI hub hands one per plugin.
class UIHandler {
 public:
  virtual ~UIHandler() = default;
  virtual Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& p) = 0;
  virtual Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& p) = 0;
};

// Receives a sidecar's provider stream notifications, in the order written.
class StreamRouter {
 public:
  virtual ~StreamRouter() = default;
  virtual void RouteStreamChunk(const protocol::StreamChunkParams& p) = 0;
  virtual void RouteStreamEnd(const protocol::StreamEndParams& p) = 0;
};

// The stand-ins for a host without a UI or before the provider bridge exists.
std::shared_ptr<UIHandler> unavailableUIHandler();
std::shared_ptr<StreamRouter> dropStreamRouter(std::string pluginID);

struct ClientOptions {
  pluginpkg::Package Package;
  pluginpkg::InstalledPlugin Installed;
  protocol::SessionContext Session;
  std::shared_ptr<UIHandler> UI{};               // none: UI is not available
  std::shared_ptr<StreamRouter> Streams{};       // none: chunks are dropped
  std::function<void(const Error&)> OnCrash{};   // once, when a ready client's connection ends unasked
  std::string UIHostKind{};                      // "headless" when empty
  Duration HandshakeTimeout{0};                  // 30 s when zero or less
  Duration WriteStallBound{0};                   // 10 s when zero or less
  Clock* clock = nullptr;                        // every wait's; DefaultClock() when null
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& PluginID() const { return pluginID_; }
  const std::string& Version() const { return version_; }
  bool Required() const { return rt_.Required; }
  // The runtime generation its handshake carried.
  uint64_t StartedGeneration() const { return session_.Generation; }
  // The session and generation its handshake carried.
  const protocol::SessionContext& StartedSession() const { return session_; }
  const pluginpkg::RuntimeSpec& Runtime() const { return rt_; }
  // The accepted declaration; empty until the handshake succeeded.
  protocol::InitializeResult Handshake() const;
  sidecar::Store& Store() const { return *store_; }
  bool Crashed() const { return crashed_.load(); }
  // Done once the serve loop has returned, after a crash and a shutdown alike.
  const Context& Disconnected() const { return serveExited_; }
  // Whether the process has been reaped, without waiting.
  bool Exited() const { return proc_->Exited(); }
  int Pid() const { return proc_->Pid(); }

  void SetStreamRouter(std::shared_ptr<StreamRouter> router);
  std::shared_ptr<sidecar::StreamRouter> StreamRouter() const;
  // A carried-over sidecar must serve the new runtime's UI, not the old one's,
  // and its crash must be told to the new runtime.
  void SetUIHandler(std::shared_ptr<UIHandler> ui);
  void SetCrashCallback(std::function<void(const Error&)> onCrash);

  // The intercept's time-out: the manifest's (capped at 60 s), else 5 s for
  // the four fast points and 30 s for the rest.
  Duration TimeoutFor(std::string_view event) const;
  // A time-out of zero or less takes TimeoutFor.
  Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view event, std::string_view payload,
                                              Duration timeout);
  // As Intercept, with payload the encoder's compact output (a dispatcher
  // encodes a point's record once for its whole chain): it goes into the
  // request as it stands instead of being checked and compacted again.
  Result<protocol::InterceptResult> InterceptEncoded(const Context& ctx, std::string_view event,
                                                     std::string_view payload, Duration timeout);
  // Never waits: fails at once when 16 notices wait to be written.
  Error TryNotifyEvent(std::string_view event, std::string_view payload);
  // As TryNotifyEvent, with payload encoded as for InterceptEncoded.
  Error TryNotifyEventEncoded(std::string_view event, std::string_view payload);
  Error NotifyEvent(std::string_view event, std::string_view payload) { return TryNotifyEvent(event, payload); }
  Error NotifyResourcesChanged(const std::vector<std::string>& paths);
  Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& p);
  Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& p);
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx);
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx, const protocol::StreamOpenParams& p);
  // No readiness test; returns within about 2 s whatever the sidecar does.
  void ProviderStreamCancel(std::string_view streamID);
  // Once; later and concurrent calls return after the one run. Never fails.
  // On one of the client's own threads it does not wait for the serving to
  // end, which waits for that thread.
  Error Shutdown(const Context& ctx, Duration timeout);
  // Shuts down, then joins the client's threads (its supervisor and the
  // connection's workers), so that none is left once it returns. On one of
  // its own threads (a handler, the crash callback) the joining is left to a
  // later Close or to the destructor, which then runs on another thread.
  Error Close();

  // What the handshake sends; read-only over fixed fields.
  protocol::ManifestExpectation manifestExpectation() const;
  protocol::InitializeParams initializeParams() const;

 private:
  friend Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientOptions opts);
  enum class handshakeState : uint8_t { handshaking = 0, ready = 1, poisoned = 2, shutDown = 3 };

  Client(ClientOptions& opts, std::unique_ptr<Process> proc);
  // The supervisor or one of the connection's threads: none of them can
  // join itself, nor destroy the client that owns it.
  bool onOwnThread() const;
  void joinThreads();
  void registerHandlers();
  void startSupervising();
  void supervise();
  Result<> handshakeWithTimeout(const Context& ctx);
  Result<> validateHandshakeResult(const protocol::InitializeResult& r) const;
  Error gate(std::string_view kind, std::string_view method);
  void poisonLocked(Error err);
  Error readyErr() const;
  Result<std::string> request(const Context& ctx, std::string_view method, const std::string& params);
  Result<protocol::InterceptResult> intercept(const Context& ctx, std::string_view event, protocol::RawJSON payload,
                                              Duration timeout);
  Error tryNotifyEvent(std::string_view event, protocol::RawJSON payload);
  std::shared_ptr<UIHandler> uiHandler() const;
  Result<rpcwire::HandlerResponse> handleUIPublish(const Context& ctx, std::string_view params);
  Result<rpcwire::HandlerResponse> handleUIRequest(const Context& ctx, std::string_view params);
  void handleStreamChunk(std::string_view params);
  void handleStreamEnd(std::string_view params);

  std::string pluginID_;
  std::string version_;
  pluginpkg::RuntimeSpec rt_;
  std::vector<pluginpkg::CapabilityRef> requires_, provides_;
  protocol::SessionContext session_;
  std::string uiHost_;
  Duration handshakeTimeout_;
  Clock* clock_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<sidecar::Store> store_;
  mutable std::mutex uiMu_;
  std::shared_ptr<UIHandler> ui_;
  mutable std::shared_mutex streamsMu_;
  std::shared_ptr<sidecar::StreamRouter> streams_;
  std::function<void(const Error&)> onCrash_;
  mutable std::mutex mu_;
  protocol::InitializeResult initResult_;
  handshakeState state_ = handshakeState::handshaking;
  Error poisoned_;
  std::atomic<bool> crashed_{false};
  std::once_flag crashOnce_, shutdownOnce_;
  Context serveExited_;
  CancelFunc fireServeExited_;
  std::atomic<uint64_t> seq_{0};
  std::unique_ptr<rpcwire::Conn> conn_;
  std::mutex joinMu_;
  std::jthread supervisor_;
};

// Launches the package's sidecar, serves its connection and greets it. The
// context bounds the handshake only. A failed handshake kills the process
// and is a StartupFailure of stage "handshake".
Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientOptions opts);

// Errors coming back from a sidecar: an error answer with a valid protocol
// reason becomes that ProtocolError, any other a ResponseError; both with
// the message redacted. Other errors pass unchanged.
Error mapRequestError(const Error& err);
// Errors going to a sidecar: a protocol error's wire form, an RPCError as
// it is, anything else the "internal" reason without the handler's text.
Error mapHandlerError(const Error& err);

// What a sidecar's message before the handshake is answered with: the
// "protocol_error" reason's wire form (-32600, not retryable).
Error beforeInitializedRefusal();

// Waits on clock until sig is done or budget has passed; whether it is done.
bool waitDoneWithin(const Context& sig, Duration budget, Clock* clock);

}  // namespace qm::extension::sidecar
