// Start, handshake, traffic gates and supervision of a sidecar client; its
// operations and host handlers are in client_ops.cc.
#include "extension_sidecar/client.h"

#include <algorithm>

#include "base/executor.h"
#include "extension/protocol/decode.h"
#include "extension/protocol/registry.h"
#include "extension_sidecar/checks.h"
#include "json/raw.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

// The connection reads the sidecar's standard output.
class sidecarStdout final : public rpcwire::Input {
 public:
  explicit sidecarStdout(std::shared_ptr<platform::OutputPipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  void Close() override { p_->Close(); }
  bool SharedReading() const override { return true; }
  Result<size_t> TryRead(char* buf, size_t n) override {
    auto got = p_->TryRead(buf, n);
    // The connection knows only its own "no input yet" error, so the platform's is translated;
    // other errors and results pass through as they are.
    if (!got && Is(got.error(), platform::ErrNoInputYet)) return Fail(rpcwire::ErrNoInputYet);
    return got;
  }
  Result<size_t> ReadContext(const Context& ctx, char* buf, size_t n) override { return p_->ReadContext(ctx, buf, n); }
  Error AwaitInput() override { return p_->AwaitInput(); }
  void Poke() override { p_->Poke(); }

 private:
  std::shared_ptr<platform::OutputPipe> p_;
};

// And writes its standard input.
class sidecarStdin final : public rpcwire::Output {
 public:
  explicit sidecarStdin(std::shared_ptr<platform::InputPipe> p) : p_(std::move(p)) {}
  Result<size_t> Write(std::string_view data) override {
    // The pipe reports just an error or none, so success is counted as the whole of data written.
    if (Error err = p_->Write(data)) return Fail(err);
    return data.size();
  }
  Result<size_t> TryWrite(std::string_view data) override { return p_->TryWrite(data); }

 private:
  std::shared_ptr<platform::InputPipe> p_;
};

Result<> validateClientOptions(const ClientOptions& o) {
  // Must hold before a Client is built, as its constructor dereferences Runtime without a test.
  if (!o.Package.Manifest.Runtime) {
    return Fail(Error::New(text::Sprintf("sidecar: plugin %q declares no runtime", o.Installed.Name)));
  }
  if (text::TrimSpace(o.Installed.Name).empty()) return Failf("sidecar: installed plugin name is required");
  // Values of blanks alone count as missing.
  if (text::TrimSpace(o.Session.SessionID).empty() || text::TrimSpace(o.Session.WorkspaceRoot).empty()) {
    return Failf("sidecar: session context requires a session ID and workspace root");
  }
  return Ok();
}

bool containsString(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The client whose supervisor this thread is.
thread_local const Client* tSupervising = nullptr;

}  // namespace

bool waitDoneWithin(const Context& sig, Duration budget, Clock* clock) {
  if (sig.Done()) return true;
  auto [bounded, cancel] = WithTimeout(sig, budget, clock);
  bounded.Wait();
  cancel();
  // The bounded context ends both when sig does and when the budget runs out, so sig itself is
  // asked which it was.
  return sig.Done();
}

// The plugin ID is read from proc before proc is moved into proc_, and streams_ uses pluginID_ in
// turn. Both rely on the order in which the class declares its fields, so reordering them there
// can break this.
Client::Client(ClientOptions& o, std::unique_ptr<Process> proc)
    : pluginID_(proc->PluginID()),
      version_(pluginVersion(o.Package, o.Installed)),
      rt_(*o.Package.Manifest.Runtime),
      requires_(o.Package.Manifest.Requires),
      provides_(o.Package.Manifest.Provides),
      session_(o.Session),
      uiHost_(o.UIHostKind.empty() ? std::string("headless") : o.UIHostKind),
      handshakeTimeout_(o.HandshakeTimeout > Duration(0) ? o.HandshakeTimeout : kDefaultHandshakeTimeout),
      clock_(o.clock ? o.clock : &DefaultClock()),
      proc_(std::move(proc)),
      store_(NewStore()),
      ui_(o.UI ? o.UI : unavailableUIHandler()),
      streams_(o.Streams ? o.Streams : dropStreamRouter(pluginID_)),
      onCrash_(std::move(o.OnCrash)) {
  // Derived from Background, so that no caller's context can end it; supervise fires it.
  std::tie(serveExited_, fireServeExited_) = WithCancel(Background());
  rpcwire::Options co{
      .MaxInboundBytes = kSidecarFrameBytes,
      .MaxOutboundBytes = kSidecarFrameBytes,
      .Name = "extension:" + pluginID_,
      .StrictJSONRPC = true,
      .MaxConcurrentHandlers = kSidecarHandlers,
      .MaxQueuedNotifications = kSidecarQueuedNotifications,
      .BeforeRequest = [this](std::string_view method, std::string_view) { return gate("request", method); },
      .BeforeNotification = [this](std::string_view method,
                                   std::string_view) { return gate("notification", method); },
      .MaxWriteStall = o.WriteStallBound > Duration(0) ? o.WriteStallBound : kDefaultWriteStallBound,
      .clock = clock_,
  };
  conn_ = std::make_unique<rpcwire::Conn>(std::make_shared<sidecarStdout>(proc_->Stdout()),
                                          std::make_shared<sidecarStdin>(proc_->Stdin()), std::move(co));
  // Handlers are in place before startSupervising begins to serve, so an early message cannot meet
  // a half-registered connection.
  registerHandlers();
}

// StartClient's deleter sees to it that this never runs on the client's own threads.
Client::~Client() {
  (void)Close();
  // After a Close that joined, the supervisor is no longer joinable and the lines here merely
  // repeat the kill.
  proc_->Kill();
  if (supervisor_.joinable()) supervisor_.join();
}

// The thread-local is compared with this client, so the supervisor of another client counts as an
// outside thread.
bool Client::onOwnThread() const { return tSupervising == this || conn_->OnOwnThread(); }

Error Client::Close() {
  (void)Shutdown(Background(), kDefaultShutdownTimeout);
  // Runs on every Close, though the shutdown runs once: a Close made on an own thread skipped the
  // join, and a later one from outside makes up for it.
  joinThreads();
  return Error();
}

void Client::joinThreads() {
  // Tested before the lock is taken: another thread may hold joinMu_ while it joins this one, and
  // waiting for the lock here would then deadlock.
  if (onOwnThread()) return;
  std::lock_guard lock(joinMu_);
  // Ending the connection ends the serving whatever the process does;
  // closed again after the join for a worker the serving started meanwhile.
  proc_->Kill();
  conn_->Close();
  if (supervisor_.joinable()) supervisor_.join();
  conn_->Close();
}

protocol::InitializeResult Client::Handshake() const {
  std::lock_guard lock(mu_);
  return initResult_;
}

void Client::SetStreamRouter(std::shared_ptr<sidecar::StreamRouter> router) {
  // A null router becomes the dropping one, so streams_ is never null and users need no test.
  if (!router) router = dropStreamRouter(pluginID_);
  std::unique_lock lock(streamsMu_);
  streams_ = std::move(router);
}

std::shared_ptr<StreamRouter> Client::StreamRouter() const {
  std::shared_lock lock(streamsMu_);
  // Returns a shared copy, so the caller can use the router without the lock while SetStreamRouter
  // replaces it.
  return streams_;
}

void Client::SetUIHandler(std::shared_ptr<UIHandler> ui) {
  if (!ui) ui = unavailableUIHandler();
  std::lock_guard lock(uiMu_);
  ui_ = std::move(ui);
}

void Client::SetCrashCallback(std::function<void(const Error&)> onCrash) {
  std::lock_guard lock(uiMu_);
  // May be empty, which supervise tests for. A callback set after supervise has taken its copy is
  // not called for that crash.
  onCrash_ = std::move(onCrash);
}

std::shared_ptr<UIHandler> Client::uiHandler() const {
  std::lock_guard lock(uiMu_);
  return ui_;
}

protocol::ManifestExpectation Client::manifestExpectation() const {
  return sidecar::manifestExpectation(rt_, requires_, provides_);
}

protocol::InitializeParams Client::initializeParams() const {
  return sidecar::initializeParams(manifestExpectation(), session_, uiHost_);
}

// --- traffic gates ----------------------------------------------------------

void Client::poisonLocked(Error err) {
  // Needs mu_ held. The first poisoning keeps its cause, and shutDown is left alone because
  // supervise takes any other state for a crash.
  if (state_ == handshakeState::poisoned || state_ == handshakeState::shutDown) return;
  state_ = handshakeState::poisoned;
  poisoned_ = std::move(err);
  // Only signals: safe on the read task.
  proc_->Kill();
}

// Runs before each incoming request or notification; an empty Error lets the message through. In
// any state but ready it is refused, which includes the time after a shutdown.
Error Client::gate(std::string_view kind, std::string_view method) {
  std::lock_guard lock(mu_);
  if (state_ == handshakeState::ready) return Error();
  poisonLocked(Error::New(
      text::Sprintf("extension %s sent %s %q before extension/initialized", pluginID_, std::string(kind), method)));
  return beforeInitializedRefusal();
}

// The answer does not tell which message was refused; gate keeps that detail in poisoned_ for the
// host's own error.
Error beforeInitializedRefusal() {
  auto refused = protocol::NewProtocolError("protocol_error");
  return rpcwire::ToError(protocol::RPCError(refused ? &*refused : nullptr));
}

Error Client::readyErr() const {
  // Asked before the state, because supervise leaves state_ at ready after a crash; without this
  // test a dead client would still count as ready.
  if (crashed_.load()) return protocol::ProtocolFailure("provider_interrupted", "extension sidecar " + pluginID_ + " crashed");
  std::lock_guard lock(mu_);
  switch (state_) {
    case handshakeState::ready:
      return Error();
    case handshakeState::shutDown:
      return protocol::ProtocolFailure("provider_interrupted", "extension sidecar " + pluginID_ + " is shut down");
    // Covers both a handshake still under way and a poisoned one.
    default:
      return protocol::ProtocolFailure("protocol_error", "extension sidecar " + pluginID_ + " is not initialized");
  }
}

// --- supervision ------------------------------------------------------------

void Client::startSupervising() {
  // Serving blocks until the connection ends, so it gets a thread of its own.
  supervisor_ = std::jthread([this] { supervise(); });
}

void Client::supervise() {
  // Set before anything else, so that onOwnThread recognises this thread throughout, also inside
  // the crash callback.
  tSupervising = this;
  // Served under Background: the context given to StartClient bounds the greeting and must not end
  // a running client.
  const Error served = conn_->Serve(Background());
  proc_->StartReaper();
  handshakeState st;
  {
    std::lock_guard lock(mu_);
    st = state_;
  }
  // A connection that ends after a shutdown was asked for is no crash; in any other state it is
  // one.
  if (st != handshakeState::shutDown) {
    // Serve may end without an error, and the callback still needs a cause to report.
    const Error cause = served ? served : Error::New("extension sidecar exited");
    proc_->Kill();
    // Stored before the callback and before serveExited_ fires, so whoever is woken by
    // Disconnected already sees Crashed.
    crashed_.store(true);
    std::function<void(const Error&)> onCrash;
    {
      std::lock_guard lock(uiMu_);
      // Copied so that the callback runs without uiMu_ and may itself call SetCrashCallback or
      // SetUIHandler without deadlock.
      onCrash = onCrash_;
    }
    // A client that never became ready is not reported here, since StartClient returns that
    // failure to its caller.
    if (st == handshakeState::ready && onCrash) std::call_once(crashOnce_, [&] { onCrash(cause); });
  }
  // Fires on every path, after the callback has returned; a crash callback that waited for
  // Disconnected would therefore never finish.
  fireServeExited_();
}

// --- handshake --------------------------------------------------------------

Result<std::string> Client::request(const Context& ctx, std::string_view method, const std::string& params) {
  // Every params text comes from the protocol encoder.
  return conn_->RequestEncoded(ctx, method, params);
}

// Checks that the answer stays within the manifest. Names are compared exactly, case included, and
// the first breach ends the check; empty lists pass.
Result<> Client::validateHandshakeResult(const protocol::InitializeResult& r) const {
  // A version mismatch returns its own error, not the "capability_not_declared" reason used for
  // the rest.
  QM_TRY(protocol::CompareProtocolVersion(protocol::kProtocolID, r.ProtocolVersion));
  const auto undeclared = [](std::string msg) { return Fail(protocol::ProtocolFailure("capability_not_declared", std::move(msg))); };
  for (const std::string& s : r.Subscriptions) {
    if (!containsString(rt_.Intercepts, s)) {
      return undeclared(
          text::Sprintf("extension %s subscribed to %q which its manifest does not intercept", pluginID_, s));
    }
  }
  for (const std::string& s : r.Replaces) {
    if (!containsString(rt_.Replaces, s)) {
      return undeclared(text::Sprintf("extension %s replaced %q which its manifest does not declare", pluginID_, s));
    }
  }
  if (!r.Providers.empty()) {
    if (!containsString(rt_.Capabilities, "providers")) {
      return undeclared(text::Sprintf("extension %s declared providers without the providers capability", pluginID_));
    }
    // The closing slash is part of the prefix: for the plugin "acme", "plugin/acme/fast" passes
    // and "plugin/acme2/fast" does not.
    const std::string prefix = "plugin/" + pluginID_ + "/";
    for (const auto& p : r.Providers) {
      if (!p.Ref.starts_with(prefix)) {
        return undeclared(text::Sprintf("extension %s declared provider ref %q outside its %q namespace", pluginID_,
                                        p.Ref, prefix));
      }
    }
  }
  if (!r.UIActions.empty() && !containsString(rt_.Capabilities, "ui")) {
    return undeclared(text::Sprintf("extension %s declared UI actions without the ui capability", pluginID_));
  }
  // Keeps the ceiling's message but gives it the same protocol reason as the other breaches.
  if (auto ceiling = validateProvidesCeiling(provides_, r.Provides); !ceiling) {
    return undeclared(ceiling.error().Message());
  }
  return Ok();
}

Result<> Client::handshakeWithTimeout(const Context& ctx) {
  // The wait for the answer ends at the caller's deadline or at handshakeTimeout_, whichever comes
  // first.
  auto [hctx, cancel] = WithTimeout(ctx, handshakeTimeout_, clock_);
  QM_ASSIGN_OR_RETURN(std::string params, protocol::Encode(initializeParams()));
  auto raw = request(hctx, "extension/initialize", params);
  cancel();
  // An early message makes gate kill the process, and the request then fails as a mere broken
  // connection. Asking for the poisoning first reports the real cause instead.
  const auto poisonedErr = [&]() -> Error {
    std::lock_guard lock(mu_);
    if (state_ != handshakeState::poisoned) return Error();
    return protocol::ProtocolFailure("protocol_error", poisoned_.Message());
  };
  if (!raw) {
    if (Error p = poisonedErr()) return Fail(p);
    return Fail(mapRequestError(raw.error()));
  }
  auto decoded = protocol::Decode<protocol::InitializeResult>(*raw);
  if (!decoded) {
    return Fail(protocol::ProtocolFailure("protocol_error", "invalid initialize result: " + decoded.error().Message()));
  }
  QM_TRY(validateHandshakeResult(*decoded));
  {
    std::lock_guard lock(mu_);
    // Tested again, since a message may have been refused while the answer was decoded and
    // checked. The test and the change to ready share one hold of mu_, so gate cannot poison the
    // client in between.
    if (state_ == handshakeState::poisoned) {
      return Fail(protocol::ProtocolFailure("protocol_error", poisoned_.Message()));
    }
    if (state_ == handshakeState::shutDown) {
      return Fail(protocol::ProtocolFailure("provider_interrupted", "extension sidecar " + pluginID_ + " is shut down"));
    }
    // Ready before "initialized" is written: what the sidecar sends once it
    // reads it may cross the notification.
    state_ = handshakeState::ready;
    // Stored under the same lock as the state, so a reader who finds the client ready also finds
    // the declaration.
    initResult_ = std::move(*decoded);
  }
  // Written after mu_ is released, because gate needs that lock for each incoming message and a
  // slow write would hold it up.
  if (Error err = conn_->Notify("extension/initialized", json::Raw("{}"))) return Fail(err);
  return Ok();
}

Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientOptions opts) {
  Clock* clock = opts.clock ? opts.clock : &DefaultClock();
  const Time start = clock->Now();
  // Comes before the launch, so bad options leave no process behind to clean up.
  QM_TRY(validateClientOptions(opts));
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, startProcess(opts.Package, opts.Installed, clock));
  // The last holder may be one of the client's own threads (a handler whose
  // UI hub goes with it, the crash callback): the client, which joins those
  // threads, then ends on a thread of the shared executor instead.
  std::shared_ptr<Client> c(new Client(opts, std::move(proc)), [](Client* p) {
    // From an outside thread, dropping the last reference may block here while the destructor
    // shuts down and joins.
    if (!p->onOwnThread()) {
      delete p;
      return;
    }
    Executor::Shared().Go([p](const Context&) { delete p; });
  });
  // The supervisor has to be serving first, because the answer to the handshake request is read by
  // its serve loop.
  c->startSupervising();
  if (auto hs = c->handshakeWithTimeout(ctx); !hs) {
    // Kill first, then wait up to 5 s for the process and up to 5 s for the serve loop, so a
    // failed start can take about 10 s more. The standard error tail is read after both waits.
    c->proc_->Kill();
    (void)c->proc_->WaitWithin(std::chrono::seconds(5), clock);
    (void)waitDoneWithin(c->serveExited_, std::chrono::seconds(5), clock);
    // The failure is built while c still exists; returning then drops its last reference here,
    // which destroys the client.
    return Fail(newStartupFailure("handshake", start, c->proc_->StderrTail(), hs.error(), clock));
  }
  return c;
}

}  // namespace qm::extension::sidecar
