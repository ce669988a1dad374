/*
 * Lets providers that run in extension sidecars serve the agent as ordinary providers. A Resolver
 * merges the host catalog with those of the sidecars and turns a plugin ref into a Provider, whose
 * Stream call registers a stream, opens it at the sidecar and returns a channel. Chunks and the
 * end notice come in through the Route methods, are put in sequence order under the resolver's
 * mutex, and reach the channel directly or through one delivery task per stream. Ends, gaps,
 * overflow, disconnection, cancellation and expired drains all meet in finishLocked, which closes
 * a stream once.
 */
#include "extension_providerext/bridge.h"

#include <chrono>
#include <thread>

#include "base/executor.h"
#include "extension/protocol/registry.h"
#include "extension_providerconv/convert.h"
#include "extension_sidecar/manager.h"
#include "log/log.h"
#include "platform/random.h"
#include "provider/errors.h"
#include "secrets/secrets.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension::providerext {

// One stream; everything but the signals and out is guarded by the
// resolver's mutex.
struct extensionStream {
  ProviderClientPtr client;
  std::string pluginID;
  // Read by the caller and bounded. Chunks that find it full wait in delivery, so a slow reader
  // does not block routing.
  provider::ChunkStream out = MakeChannel<provider::Chunk>(kOutCapacity);
  // Fired once by finishLocked; the gap timer is stopped through it.
  Context done;
  CancelFunc fireDone;
  // Fired when nobody is expected to read on, to free a delivery task blocked in a send or a wait.
  // A normal end does not fire it, so queued chunks still go out.
  Context abortDelivery;
  CancelFunc fireAbort;
  // The next sequence number to hand on. It starts at 1 to match the SeqBase sent when the stream
  // is opened; all lower numbers count as already handled.
  int64_t nextSeq = 1;
  // Chunks that came ahead of nextSeq, ordered by number so the highest one can be checked against
  // the end.
  std::map<int64_t, provider::Chunk> pending;
  // Estimated size of what waits in pending and delivery. Chunks already in out are no longer
  // counted.
  size_t bufferedBytes = 0;
  bool ended = false;
  // The last sequence number, valid once ended is set and frozen from then on.
  int64_t endSeq = 0;
  std::string endError;
  bool interrupted = false;
  // Set when the gap timer is started, so a repeated end notice cannot start a second one.
  bool gapTimer = false;
  bool finished = false;
  std::deque<provider::Chunk> delivery;
  // One slot is enough: a wake only says that something changed, and the task looks at the whole
  // queue again, so extra wakes may be dropped.
  Channel<bool> deliveryWake{1};
  // Tells the delivery task to close out once the queue is empty; nothing may be queued after it
  // is set.
  bool deliveryFinal = false;
  bool handingOver = false;  // the delivery task holds a chunk it is sending
  std::function<void()> unregisterDrainCancel;
  // Callbacks on the caller's context and on the sidecar's disconnection, kept so that they can be
  // withdrawn when the stream finishes.
  std::vector<std::pair<Context, uint64_t>> watches;

  extensionStream() {
    std::tie(done, fireDone) = WithCancel(Background());
    std::tie(abortDelivery, fireAbort) = WithCancel(Background());
  }
};

// One catalog fetch in progress for a plugin. Callers arriving meanwhile wait on done and then
// read the results, which are written under the mutex before fire is called.
struct Resolver::catalogCall {
  Context done;
  CancelFunc fire;
  std::vector<provider::Descriptor> descriptors;
  bool ok = false;
  catalogCall() { std::tie(done, fire) = WithCancel(Background()); }
};

namespace {

// Forwards each call to a sidecar client, so the resolver depends only on the ProviderClient
// interface. It shares ownership, which keeps the client alive while a stream or a Provider still
// refers to it.
class sidecarProviderClient final : public ProviderClient {
 public:
  explicit sidecarProviderClient(std::shared_ptr<sidecar::Client> c) : c_(std::move(c)) {}
  bool Crashed() const override { return c_->Crashed(); }
  Context Disconnected() const override { return c_->Disconnected(); }
  protocol::InitializeResult Handshake() const override { return c_->Handshake(); }
  std::string PluginID() const override { return c_->PluginID(); }
  Result<std::vector<protocol::ProviderDescriptor>> ProviderCatalog(const Context& ctx) override {
    return c_->ProviderCatalog(ctx);
  }
  void ProviderStreamCancel(std::string_view id) override { c_->ProviderStreamCancel(id); }
  Result<protocol::StreamOpenResult> ProviderStreamOpen(const Context& ctx, const protocol::StreamOpenParams& p) override {
    return c_->ProviderStreamOpen(ctx, p);
  }

 private:
  std::shared_ptr<sidecar::Client> c_;
};

// Builds the error kind that callers recognise as a broken stream, as opposed to a failure
// reported by the provider.
Error interrupted(std::string message) { return provider::StreamInterrupt("", Error::New(std::move(message))); }

provider::Chunk errorChunk(Error err) {
  provider::Chunk c;
  c.Type = provider::ChunkError;
  c.Err = std::move(err);
  return c;
}

// A size estimate for the buffer limit. The flat 64 makes even empty chunks count, so many tiny
// ones cannot pile up for free: a text of 5 bytes with nothing else counts as 69.
size_t chunkBytes(const provider::Chunk& c) {
  size_t n = c.Text.size() + c.Signature.size() + 64;
  if (c.ToolCall) n += c.ToolCall->Arguments.size() + c.ToolCall->Name.size() + c.ToolCall->ID.size();
  return n;
}

// Hands the next chunk in order on, under the resolver's mutex; false when
// the delivery queue is full. With nothing before it on the way, a chunk
// goes straight into the caller's queue when that has room, without waking
// the delivery task: only routing and the delivery task send to it, the
// task only while it is handing over, so the room seen here stays.
bool handOnInOrder(extensionStream& s, provider::Chunk c) {
  if (s.delivery.empty() && !s.handingOver && s.out->Size() < s.out->Capacity()) {
    // The caller has already counted this chunk, and it skips the queue where deliver would take
    // it off again. The min keeps the unsigned counter from wrapping below zero.
    s.bufferedBytes -= std::min(s.bufferedBytes, chunkBytes(c));
    (void)s.out->TrySend(std::move(c));
    return true;
  }
  if (s.delivery.size() >= kDeliveryLimit) return false;
  s.delivery.push_back(std::move(c));
  (void)s.deliveryWake.TrySend(true);
  return true;
}

// Sends the cancel from the shared executor, so neither a callback nor an opening caller waits for
// the sidecar. Client and id are held by value because the stream may be gone by then.
void cancelLater(ProviderClientPtr client, std::string id) {
  Executor::Shared().Go(
      [client = std::move(client), id = std::move(id)](const Context&) { client->ProviderStreamCancel(id); });
}

// A protocol error whose reason is "provider_interrupted" becomes a stream interruption; anything
// else is wrapped with the plugin's name and keeps the original as its cause.
Error mapOpenError(const std::string& plugin, const Error& err) {
  if (const auto* pe = As<protocol::ProtocolError>(err); pe && pe->Reason == "provider_interrupted") {
    return provider::StreamInterrupt("", Error::New(pe->Message));
  }
  return Error::WithCause(fmt::format("extension {} provider stream open: {}", plugin, err.Message()), err);
}

}  // namespace

// Gives "es_" and 24 hex digits, two for each of the 12 random bytes: the byte 0x3f adds "3f". If
// the random source fails, the clock's nanoseconds in decimal take their place. The id is the key
// in streams_ and the name by which the sidecar addresses the stream.
std::string randomStreamID() {
  uint8_t buf[12];
  if (!platform::CryptoRandom(buf)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "es_" + std::to_string(ns);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out = "es_";
  for (uint8_t b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A null client stays null instead of being wrapped, which is why users of the client list skip
// null entries.
ProviderClientPtr WrapSidecar(std::shared_ptr<sidecar::Client> c) {
  return c ? std::make_shared<sidecarProviderClient>(std::move(c)) : nullptr;
}

ClientsFunc ManagerClients(std::shared_ptr<sidecar::Manager> manager) {
  // Held weakly so the returned function does not keep the manager alive; once the manager is gone
  // it yields an empty list. Wrappers are made anew on each call, so clients must be compared by
  // plugin id and not by pointer.
  std::weak_ptr<sidecar::Manager> weak = manager;
  return [weak] {
    std::vector<ProviderClientPtr> out;
    if (auto m = weak.lock()) {
      for (auto& c : m->Clients()) out.push_back(WrapSidecar(c));
    }
    return out;
  };
}

provider::Descriptor DescriptorFromProtocol(const protocol::ProviderDescriptor& d) {
  return {.Ref = d.Ref,
          .DisplayName = d.DisplayName,
          .Model = d.Model,
          .ContextWindow = d.ContextWindow,
          .PricingCurrency = d.PricingCurrency,
          .CacheHitPerMillion = d.CacheHitPerMillion,
          .InputPerMillion = d.InputPerMillion,
          .OutputPerMillion = d.OutputPerMillion,
          .Vision = d.Vision,
          .Tools = d.Tools,
          .Reasoning = d.Reasoning,
          .Efforts = d.Efforts,
          .DefaultEffort = d.DefaultEffort,
          .ToolCallReasoning = d.ToolCallReasoning,
          .ReasoningRoundTrip = d.ReasoningRoundTrip,
          .WarnOnMissingToolCallReasoning = d.WarnOnMissingToolCallReasoning};
}

// --- construction, catalog, resolution --------------------------------------

Resolver::Resolver(Options opts)
    : base_(opts.Base ? std::move(opts.Base) : std::make_shared<provider::StaticResolver>()),
      clients_(opts.Clients ? std::move(opts.Clients) : ClientsFunc([] { return std::vector<ProviderClientPtr>{}; })),
      owner_(opts.Owner ? std::move(opts.Owner) : defaultRuntimeOwner()),
      clock_(opts.clock ? opts.clock : &DefaultClock()) {}

// Checks the refs that sidecars declared at handshake against the host catalog before the resolver
// is handed out. For plugin p, the ref plugin/p/m that the host also serves needs a claim on slot
// "provider:plugin/p/m" held by p. With the claim, the ref goes into replaced_; without it, it is
// a conflict. All conflicts are gathered first, so one error lists them all.
Result<std::shared_ptr<Resolver>> Resolver::New(Options opts) {
  // Copied first, because opts is moved into the constructor on the next line.
  auto claims = opts.Claims;
  auto r = std::make_shared<Resolver>(std::move(opts));
  std::set<std::string> baseRefs;
  for (const auto& d : r->base_->Catalog()) baseRefs.insert(d.Ref);
  std::vector<ProviderConflict> conflicts;
  for (const auto& c : r->clients_()) {
    if (!c) continue;
    const std::string id = c->PluginID();
    const std::string prefix = "plugin/" + id + "/";
    for (const auto& d : c->Handshake().Providers) {
      const std::string ref = text::Trimmed(d.Ref);
      // Only refs in the plugin's own namespace that the host also lists can clash; the rest need
      // no claim.
      if (!ref.starts_with(prefix) || !baseRefs.contains(ref)) continue;
      const std::string slot = "provider:" + ref;
      auto it = claims.find(slot);
      if (it != claims.end() && it->second.PluginID == id) {
        r->replaced_[ref] = id;
      } else {
        conflicts.push_back({.Ref = ref, .PluginID = id, .Slot = slot});
      }
    }
  }
  if (!conflicts.empty()) {
    std::string msg = "extension provider conflict: ";
    for (size_t i = 0; i < conflicts.size(); ++i) {
      if (i > 0) msg += "; ";
      msg += fmt::format(
          "plugin {} declares provider ref {} that the host provider catalog already serves; declare {} in the "
          "plugin manifest's runtime.replaces to override it",
          text::Quote(conflicts[i].PluginID), text::Quote(conflicts[i].Ref), text::Quote(conflicts[i].Slot));
    }
    return Fail(Error::Typed(ConflictError{std::move(conflicts)}, std::move(msg)));
  }
  return r;
}

// Returns a plugin's catalog from the cache or fetches it, with at most one fetch per plugin at a
// time. The flag is false when the client has crashed or the fetch failed. Failures are not
// cached, so a later call tries again.
std::pair<std::vector<provider::Descriptor>, bool> Resolver::clientCatalog(const ProviderClientPtr& c) const {
  const std::string id = c->PluginID();
  std::shared_ptr<catalogCall> call;
  {
    std::unique_lock lock(mu_);
    if (c->Crashed()) {
      // A crashed sidecar loses its cached list, so what it offered before is not shown as still
      // available.
      catalogCache_.erase(id);
      return {{}, false};
    }
    if (auto it = catalogCache_.find(id); it != catalogCache_.end()) return {it->second, true};
    if (auto it = catalogCalls_.find(id); it != catalogCalls_.end()) {
      // The copied pointer keeps the call alive after the fetching thread erases it from the map.
      // The mutex is released for the wait, since the fetching thread needs it to store its
      // results.
      auto inflight = it->second;
      lock.unlock();
      inflight->done.Wait();
      std::lock_guard relock(mu_);
      return {inflight->descriptors, inflight->ok};
    }
    call = std::make_shared<catalogCall>();
    catalogCalls_[id] = call;
  }
  // The time limit also bounds the wait of every caller queued behind this fetch.
  auto [ctx, cancel] = WithTimeout(Background(), kCatalogTimeout, clock_);
  auto fetched = c->ProviderCatalog(ctx);
  cancel();
  std::vector<provider::Descriptor> kept;
  bool ok = false;
  if (!fetched) {
    log::Debug("providerext: sidecar catalog fetch failed", {{"plugin", id}, {"err", secrets::RedactError(fetched.error())}});
  } else {
    const std::string prefix = "plugin/" + id + "/";
    for (const auto& d : *fetched) {
      // A plugin may list only refs under its own prefix; others are logged and skipped without
      // failing the rest of the catalog.
      if (!d.Ref.starts_with(prefix)) {
        log::Debug("providerext: skipping catalog ref outside the plugin namespace", {{"plugin", id}, {"ref", d.Ref}});
        continue;
      }
      kept.push_back(DescriptorFromProtocol(d));
    }
    // Asked again because the sidecar may have crashed while answering; such a list is neither
    // cached nor returned.
    ok = !c->Crashed();
  }
  {
    std::lock_guard lock(mu_);
    call->descriptors = kept;
    call->ok = ok;
    // Storing in the cache and removing the running call happen under one lock, so a newcomer
    // finds either the call or its result and does not start a needless fetch.
    if (ok) catalogCache_[id] = kept;
    catalogCalls_.erase(id);
  }
  // Fired after the results are stored and the lock is released, so woken waiters find them
  // complete.
  call->fire();
  if (!ok) return {{}, false};
  return {std::move(kept), true};
}

// Host entries come first, minus those a plugin has claimed, so a replaced ref is not listed from
// both sides. A sidecar without a usable catalog adds nothing and does not fail the call.
std::vector<provider::Descriptor> Resolver::Catalog() const {
  std::vector<provider::Descriptor> out;
  for (auto& d : base_->Catalog()) {
    if (!replaced_.contains(d.Ref)) out.push_back(std::move(d));
  }
  for (const auto& c : clients_()) {
    if (!c) continue;
    auto [list, ok] = clientCatalog(c);
    if (ok) out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// Asks for the current client list each time, so a sidecar restarted under the same plugin id is
// found through its new client. Gives null when none matches.
ProviderClientPtr Resolver::liveClient(std::string_view plugin) const {
  for (auto& c : clients_()) {
    if (c && c->PluginID() == plugin) return c;
  }
  return nullptr;
}

// A ref without a plugin owner goes to the host resolver with the selection unchanged. For a
// plugin ref the handshake's declarations are searched, not the fetched catalog, so resolving does
// not wait for a catalog request.
Result<provider::ProviderPtr> Resolver::Resolve(const provider::Selection& selection) const {
  const std::string ref = text::Trimmed(selection.Ref);
  if (ref.empty()) return Failf("provider selection ref is required");
  const std::string owner = protocol::PluginRefOwner(ref);
  if (owner.empty()) return base_->Resolve(selection);
  ProviderClientPtr client = liveClient(owner);
  if (!client) {
    return Fail(Error::New(fmt::format("unknown provider ref {}: extension plugin {} is not running", text::Quote(ref),
                                       text::Quote(owner))));
  }
  for (const auto& d : client->Handshake().Providers) {
    // Matches the declared ref itself or one that continues it after a slash: plugin/p/a finds
    // plugin/p/a/x but not plugin/p/ab. The length test comes first so that the index stays inside
    // the string. The first match in declaration order is used, and its full ref goes into the
    // Provider.
    if (d.Ref == ref || (d.Ref.size() > ref.size() && d.Ref.starts_with(ref) && d.Ref[ref.size()] == '/')) {
      // This method is const, but the Provider opens streams and so needs a resolver it can
      // change.
      auto self = std::const_pointer_cast<Resolver>(shared_from_this());
      return provider::ProviderPtr(
          std::make_shared<Provider>(self, client, owner, d.Ref, selection.Effort, DescriptorFromProtocol(d)));
    }
  }
  return Fail(Error::New(fmt::format("unknown provider ref {}: extension plugin {} does not declare it",
                                     text::Quote(ref), text::Quote(owner))));
}

size_t Resolver::OpenStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// --- the provider handle ----------------------------------------------------

Provider::Provider(std::shared_ptr<Resolver> resolver, ProviderClientPtr client, std::string owner, std::string ref,
                   std::optional<std::string> effort, provider::Descriptor descriptor)
    : resolver_(std::move(resolver)),
      client_(std::move(client)),
      owner_(std::move(owner)),
      ref_(std::move(ref)),
      effort_(std::move(effort)),
      descriptor_(std::move(descriptor)) {}

// The part before the first slash, so plugin/p/m gives "plugin". A ref with no slash, or one that
// begins with a slash, is returned whole.
std::string Provider::Name() const {
  const size_t slash = ref_.find('/');
  if (slash != std::string::npos && slash != 0) return ref_.substr(0, slash);
  return ref_;
}

// Joins five parts with NUL bytes, so that "ab" and "c" cannot give the same key as "a" and "bc".
// An empty part still keeps its place between separators.
std::string Provider::MissingToolCallReasoningWarningIdentity() const {
  const std::string parts[] = {"extension-sidecar", text::Trimmed(client_ ? client_->PluginID() : ""),
                               text::Trimmed(ref_), text::Trimmed(descriptor_.Model),
                               text::Trimmed(effort_.value_or(""))};
  std::string out;
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

// Prefers the client now running for the plugin over the one held since Resolve, so a Provider
// stays usable across a sidecar restart. With none running it falls back to the held client, and
// stream reports a crash if there was one.
Result<provider::ChunkStream> Provider::Stream(const Context& ctx, const provider::Request& request) {
  if (!resolver_) return Failf("extension provider is unavailable");
  ProviderClientPtr client = resolver_->liveClient(owner_);
  if (!client) client = client_;
  if (!client) return Failf("extension provider is unavailable");
  return resolver_->stream(ctx, *this, std::move(client), request);
}

// --- streams ----------------------------------------------------------------

Result<provider::ChunkStream> Resolver::stream(const Context& ctx, const Provider& p, ProviderClientPtr client,
                                               const provider::Request& request) {
  const std::string plugin = p.owner_;
  if (client->Crashed()) return Fail(interrupted(fmt::format("extension sidecar {} crashed", plugin)));
  const std::string id = randomStreamID();
  auto s = std::make_shared<extensionStream>();
  s->client = client;
  s->pluginID = plugin;
  {
    // Registered before the open request, because the sidecar may send chunks before its reply has
    // been handled here, and chunks for an unknown id are dropped.
    std::lock_guard lock(mu_);
    streams_[id] = s;
  }
  // The task holds both the resolver and the stream, and runs until the stream is finished or
  // aborted. Every path that leaves this method without a channel must therefore finish the stream
  // first.
  Executor::Shared().Go([self = shared_from_this(), s](const Context&) { self->deliver(s); });

  const uint64_t gen = owner_->Gate ? owner_->Gate->Published() : 0;
  // When this generation's drain runs out, the stream ends as interrupted.
  std::weak_ptr<Resolver> weak = weak_from_this();
  auto onDrainExpired = [weak, id, s, gen] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // The id alone is not enough: the entry must still be this very stream, or the callback has
      // come too late and does nothing.
      if (auto it = self->streams_.find(id); it != self->streams_.end() && it->second == s) {
        s->fireAbort();
        self->finishLocked(id, s, errorChunk(interrupted(fmt::format("extension stream {}: generation {} drain timed out", id, gen))));
      }
    }
    cancelLater(s->client, id);
  };
  // Called without the mutex, because the callback takes it. The callback may run before the
  // handle is stored, so the block below looks whether the stream is still registered.
  std::function<void()> withdraw =
      owner_->Gate ? owner_->Gate->RegisterDrainCancel(gen, onDrainExpired) : std::function<void()>();
  bool drained = false;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == s) {
      s->unregisterDrainCancel = std::move(withdraw);
    } else {
      drained = true;
    }
  }
  if (drained) {
    // The generation had already run out of drain time: nothing is opened.
    if (withdraw) withdraw();
    return Fail(interrupted(fmt::format("extension stream {}: generation {} drain timed out", id, gen)));
  }

  // The arguments for the sidecar. SeqBase must equal the starting value of nextSeq, or the first
  // chunk would count as a gap or a repeat.
  protocol::StreamOpenParams params{.StreamID = id,
                                    .ProviderRef = p.ref_,
                                    .Model = p.descriptor_.Model,
                                    .Effort = p.effort_.value_or(""),
                                    .Request = providerconv::RequestToProtocol(request),
                                    .SeqBase = 1,
                                    .Generation = 0,
                                    .Epoch = ""};
  auto opened = client->ProviderStreamOpen(ctx, params);
  if (!opened) {
    // Finishes the stream so its task ends, then sends a cancel in case the sidecar has begun work
    // on it. A refusal below is handled alike.
    removeStream(id, s);
    cancelLater(client, id);
    return Fail(mapOpenError(plugin, opened.error()));
  }
  if (!opened->Accepted) {
    removeStream(id, s);
    cancelLater(client, id);
    return Fail(Error::New(fmt::format("extension {} declined provider stream {}", plugin, text::Quote(p.ref_))));
  }
  // Recorded only once the sidecar has accepted, so failed and declined opens do not appear as
  // submissions.
  owner_->RecordProviderSubmit(gen, id, plugin);

  // The watch: the caller's cancellation, the sidecar's disconnection, or the end.
  auto onCancel = [weak, id, s, ctx] {
    auto self = weak.lock();
    if (!self) return;
    bool wasOpen = false;
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->streams_.find(id); it != self->streams_.end() && it->second == s) {
        wasOpen = true;
        // The caller has given up and may no longer read, so a delivery task blocked on a full
        // channel has to be released.
        s->fireAbort();
        Error cause = ctx.Err() ? ctx.Err() : Error::New("context canceled");
        self->finishLocked(id, s, errorChunk(provider::StreamInterrupt("", cause)));
      }
    }
    if (wasOpen) cancelLater(s->client, id);
  };
  // Does not fire the abort: chunks that arrived before the connection was lost are still
  // delivered, followed by the error. No cancel is sent either, as the connection is gone.
  auto onDisconnect = [weak, id, s, plugin] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (auto it = self->streams_.find(id); it != self->streams_.end() && it->second == s) {
      self->finishLocked(id, s, errorChunk(interrupted(fmt::format("extension sidecar {} disconnected", plugin))));
    }
  };
  Context disconnected = client->Disconnected();
  const uint64_t w1 = ctx.OnDone(onCancel);
  const uint64_t w2 = disconnected.OnDone(onDisconnect);
  {
    std::lock_guard lock(mu_);
    s->watches = {{ctx, w1}, {disconnected, w2}};
    // The stream may have ended before the watches were stored. finishLocked then found none to
    // withdraw, so they are withdrawn here.
    if (s->finished) {
      for (auto& [c, w] : s->watches) c.RemoveOnDone(w);
      s->watches.clear();
    }
  }
  return s->out;
}

// Ends a stream whose open failed. The caller gets the error as the result and never sees the
// channel, so delivery is aborted and no final chunk is queued.
void Resolver::removeStream(const std::string& id, const std::shared_ptr<extensionStream>& s) {
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(id); it != streams_.end() && it->second == s) {
    s->fireAbort();
    finishLocked(id, s, provider::Chunk{});
  }
}

// Needs the mutex held. The entry is erased first, which makes later calls for this stream do
// nothing and later chunks count as unknown. Waiting chunks already in delivery still go out ahead
// of the final one, while those in pending are discarded because the gap before them will not be
// filled.
void Resolver::finishLocked(const std::string& id, const std::shared_ptr<extensionStream>& s, provider::Chunk final) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second != s) return;
  streams_.erase(it);
  if (s->finished) return;
  s->finished = true;
  if (s->unregisterDrainCancel) {
    // Moved out and cleared before the call, so the registration is withdrawn only once.
    auto withdraw = std::move(s->unregisterDrainCancel);
    s->unregisterDrainCancel = nullptr;
    withdraw();
  }
  // A text chunk with neither text nor error marks a plain end and is not queued; the reader just
  // sees the channel close. Other final chunks are queued past kDeliveryLimit, so an overflow
  // error still fits in a full queue.
  if (final.Type != provider::ChunkText || final.Err || !final.Text.empty()) s->delivery.push_back(std::move(final));
  s->deliveryFinal = true;
  s->pending.clear();
  // Watches are withdrawn off this path: a watch callback may be running now.
  auto watches = std::move(s->watches);
  s->watches.clear();
  Executor::Shared().Go([watches = std::move(watches)](const Context&) {
    for (auto& [c, w] : watches) c.RemoveOnDone(w);
  });
  s->fireDone();
  (void)s->deliveryWake.TrySend(true);
}

// The only place that closes out. It takes one chunk at a time under the mutex and sends it with
// the mutex released, because a send may wait for the reader while routing must go on.
void Resolver::deliver(std::shared_ptr<extensionStream> s) {
  for (;;) {
    std::unique_lock lock(mu_);
    s->handingOver = false;
    if (!s->delivery.empty()) {
      provider::Chunk c = std::move(s->delivery.front());
      s->delivery.pop_front();
      // A final chunk was not counted when queued. With 0 bytes left and an error chunk of 64, the
      // min takes off 0 instead of wrapping.
      s->bufferedBytes -= std::min(s->bufferedBytes, chunkBytes(c));
      // Until the next pass clears this, handOnInOrder queues new chunks, so none can overtake the
      // one taken here.
      s->handingOver = true;
      lock.unlock();
      if (s->out->Send(std::move(c), s->abortDelivery) != ChanStatus::kOk) {
        s->out->Close();
        return;
      }
      continue;
    }
    // Looked at only when the queue is empty, so that the last chunks and the final error go out
    // before the close.
    if (s->deliveryFinal) {
      lock.unlock();
      s->out->Close();
      return;
    }
    lock.unlock();
    auto woke = s->deliveryWake.Receive(s->abortDelivery);
    if (s->abortDelivery.Done()) {
      s->out->Close();
      return;
    }
    (void)woke;
  }
}

// Hands on the unbroken run that starts at nextSeq, then finishes the stream if its end is known
// and reached. With nextSeq 3 and pending 3, 4 and 6, it passes on 3 and 4 and stops with nextSeq
// at 5. Needs the mutex held.
void Resolver::flushLocked(const std::string& id, const std::shared_ptr<extensionStream>& s) {
  while (!s->ended || s->endSeq >= s->nextSeq) {
    auto it = s->pending.find(s->nextSeq);
    if (it == s->pending.end()) break;
    provider::Chunk c = std::move(it->second);
    s->pending.erase(it);
    // Advanced before the hand-over, since the chunk has already left pending.
    ++s->nextSeq;
    if (!handOnInOrder(*s, std::move(c))) {
      // The reader is too far behind: out and delivery are both full. The stream is ended, because
      // leaving out a chunk would break the sequence.
      finishLocked(id, s, errorChunk(interrupted("extension provider stream output overflow")));
      return;
    }
  }
  // True once everything up to endSeq is handed on. An end with LastSeq 0 meets it at once, as
  // nextSeq starts at 1. An interruption outranks an error text, and a plain end queues nothing.
  if (s->ended && s->nextSeq > s->endSeq) {
    const std::string redacted = secrets::RedactCredentials(s->endError);
    if (s->interrupted) {
      finishLocked(id, s, errorChunk(interrupted(redacted.empty() ? "extension provider stream was interrupted" : redacted)));
    } else if (!s->endError.empty()) {
      finishLocked(id, s, errorChunk(Error::New(redacted)));
    } else {
      finishLocked(id, s, provider::Chunk{});
    }
  }
}

// Takes one chunk from a sidecar. It is checked against the generation, the frozen end, the window
// and the byte limit, in that order, before it changes the buffers. Breaking the end, the window
// or the byte limit ends the stream with an interruption, whereas stale, unknown and repeated
// chunks are just dropped.
void Resolver::RouteStreamChunk(const protocol::StreamChunkParams& p) {
  const uint64_t gen = p.Generation != 0 ? p.Generation : p.Chunk.Generation;
  if (owner_->Gate && owner_->Gate->DropStale(gen, "provider_chunk")) {
    log::Debug("providerext: dropping stale-generation chunk",
               {{"stream", p.StreamID}, {"seq", std::to_string(p.Seq)}, {"generation", std::to_string(gen)}});
    return;
  }
  std::lock_guard lock(mu_);
  auto it = streams_.find(p.StreamID);
  if (it == streams_.end()) {
    log::Debug("providerext: dropping chunk for unknown stream", {{"stream", p.StreamID}, {"seq", std::to_string(p.Seq)}});
    return;
  }
  // A copy, not a reference: finishLocked erases the map entry while the stream is still in use
  // here.
  auto s = it->second;
  // A number below nextSeq was already handed on, so a resent chunk must not reach the reader
  // twice.
  if (p.Seq < s->nextSeq) return;
  if (s->ended && p.Seq > s->endSeq) {
    finishLocked(p.StreamID, s, errorChunk(interrupted(fmt::format("extension stream {}: chunk seq {} exceeds frozen LastSeq {}",
                                                                   p.StreamID, p.Seq, s->endSeq))));
    return;
  }
  // Limits how far ahead a chunk may run. At nextSeq 5 the highest number accepted is 5 +
  // kPendingWindow - 1.
  if (p.Seq >= s->nextSeq + kPendingWindow) {
    finishLocked(p.StreamID, s,
                 errorChunk(interrupted(fmt::format("extension stream {}: chunk seq {} exceeds the pending window of stream seq {}",
                                                    p.StreamID, p.Seq, s->nextSeq))));
    return;
  }
  provider::Chunk c = providerconv::ChunkFromProtocol(p.Chunk);
  const size_t bytes = chunkBytes(c);
  if (auto old = s->pending.find(p.Seq); old != s->pending.end()) {
    // A resend of a waiting chunk replaces it, so the old size comes off before the limit is
    // tested. With 100 bytes counted, 80 of them the old chunk, a new one of 90 gives 110 and not
    // 190.
    s->bufferedBytes -= std::min(s->bufferedBytes, chunkBytes(old->second));
  }
  if (s->bufferedBytes + bytes > kStreamBufferedBytes) {
    finishLocked(p.StreamID, s, errorChunk(interrupted("extension provider stream output overflow")));
    return;
  }
  s->bufferedBytes += bytes;
  if (p.Seq == s->nextSeq) {
    // The awaited chunk, the common case: handed on without a stop in pending.
    ++s->nextSeq;
    if (!handOnInOrder(*s, std::move(c))) {
      finishLocked(p.StreamID, s, errorChunk(interrupted("extension provider stream output overflow")));
      return;
    }
  } else {
    s->pending[p.Seq] = std::move(c);
  }
  // The chunk just handed on may have closed a gap, so the chunks waiting behind it, or the stored
  // end, can now proceed.
  flushLocked(p.StreamID, s);
}

// Freezes the last sequence number and the outcome. The end may overtake chunks still on their
// way, so the stream finishes only when everything up to LastSeq has been handed on or the grace
// period runs out.
void Resolver::RouteStreamEnd(const protocol::StreamEndParams& p) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(p.StreamID);
  if (it == streams_.end()) {
    log::Debug("providerext: dropping stream end for unknown stream", {{"stream", p.StreamID}});
    return;
  }
  auto s = it->second;
  if (s->ended) {
    // An identical repeat is harmless. One that differs in any of the three values ends the stream
    // as interrupted.
    if (p.LastSeq == s->endSeq && p.Error == s->endError && p.Interrupted == s->interrupted) {
      flushLocked(p.StreamID, s);
      return;
    }
    finishLocked(p.StreamID, s,
                 errorChunk(interrupted(fmt::format(
                     "extension stream {}: conflicting duplicate end changed frozen LastSeq or terminal state", p.StreamID))));
    return;
  }
  s->ended = true;
  s->endSeq = p.LastSeq;
  s->endError = p.Error;
  s->interrupted = p.Interrupted;
  // The map is ordered, so its last key is the highest number received; one beyond the declared
  // end contradicts the notice.
  if (!s->pending.empty() && s->pending.rbegin()->first > s->endSeq) {
    finishLocked(p.StreamID, s,
                 errorChunk(interrupted(fmt::format("extension stream {}: buffered chunk seq {} exceeds frozen LastSeq {}",
                                                    p.StreamID, s->pending.rbegin()->first, s->endSeq))));
    return;
  }
  flushLocked(p.StreamID, s);
  // Looked up again because flushLocked may have finished and erased the stream. The timer is
  // needed only if a number up to endSeq is still missing.
  auto again = streams_.find(p.StreamID);
  if (again != streams_.end() && again->second == s && s->endSeq >= s->nextSeq && !s->gapTimer) {
    s->gapTimer = true;
    startGapTimer(p.StreamID, s);
  }
}

// Gives missing chunks kGapGrace to arrive. If nextSeq is 4 and endSeq is 6 when it fires, the
// stream ends with "missing chunk 4 of 6".
void Resolver::startGapTimer(const std::string& id, const std::shared_ptr<extensionStream>& s) {
  std::weak_ptr<Resolver> weak = weak_from_this();
  auto timer = clock_->AfterFunc(kGapGrace, [weak, id, s] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    auto it = self->streams_.find(id);
    // The gap may have closed, or the stream may have finished, while the timer was running; then
    // there is nothing to do.
    if (it == self->streams_.end() || it->second != s || !s->ended || s->endSeq < s->nextSeq) return;
    self->finishLocked(id, s, errorChunk(interrupted(fmt::format("extension provider stream missing chunk {} of {}",
                                                                 s->nextSeq, s->endSeq))));
  });
  // The timer need not outlive the stream.
  std::weak_ptr<Timer> weakTimer = timer;
  s->done.OnDone([weakTimer] {
    if (auto t = weakTimer.lock()) t->Stop();
  });
}

}  // namespace qm::extension::providerext
