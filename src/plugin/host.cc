/*
 * Starts and holds MCP server clients, and answers queries about them from lists guarded by mu_. A
 * connect first joins or creates a shared attempt in spawning_, then starts the client and lists
 * its tools without holding mu_, and finally checks again under mu_ whether the client may still
 * enter clients_. Background starts carry a generation number that Remove raises, so a start from
 * before the removal is refused even if its cancellation came too late. Cancel functions, client
 * closes and requests to servers run outside the locks. Shutdown depends on its order: set
 * closed_, cancel the starts, join the tasks, then close the clients.
 */
#include "plugin/host.h"


#include "event/event.h"
#include "log/log.h"
#include "plugin/prompts_internal.h"
#include "plugin/runtime_identity.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

const Error ErrAlreadyConnected = Error::Sentinel("plugin server already connected");
const Error ErrDeferredSpawnCancelled = Error::Sentinel("deferred MCP spawn cancelled");
const Error ErrHostClosed = Error::Sentinel("plugin host is closed");

namespace {

Error serverAlreadyConnectedError(std::string_view name) {
  return text::GoErrorf("%w: %q", ErrAlreadyConnected, std::string(name));
}

// The type is trimmed and lowercased, so " HTTP " becomes "http"; an empty or blank type counts as
// "stdio".
std::string transportOf(const Spec& spec) {
  std::string t(text::TrimSpace(spec.Type));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.empty() ? "stdio" : t;
}

}  // namespace

// Masking sees the whole text before anything is cut. Cut first, a secret crossing the limit might
// no longer be recognised and part of it would stay readable.
std::string summarizeFailureError(const Error& err) {
  const std::string masked = secrets::RedactError(err);
  std::string out;
  bool space = false;
  for (char c : masked) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A space is written only once a following character arrives, so leading and trailing white
    // space disappears and an inner run becomes one space.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() > 500) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // on a first byte. The size check above guarantees that out[500] exists. With the three dots
    // the result is at most 503 bytes.
    size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

Host::~Host() { Close(); }

void Host::SetStatusSink(event::SinkPtr sink) {
  std::lock_guard lock(statusMu_);
  statusSink_ = std::move(sink);
}

void Host::announce(const std::string& text) {
  event::SinkPtr sink;
  {
    // The sink is copied under the lock and called after it is released. A sink that calls
    // SetStatusSink from Emit would otherwise block on statusMu_, and the copy keeps the sink
    // alive if it is replaced meanwhile.
    std::lock_guard lock(statusMu_);
    sink = statusSink_;
  }
  if (!sink) return;
  event::Event e;
  e.Kind = event::Kind::kMCPSurfaceReady;
  e.Text = text;
  sink->Emit(std::move(e));
}

// The caller must hold mu_, shared or exclusive. Once closed_ is set this finds nothing, even
// while Close has not yet taken the clients out of the list, so a closing host looks empty to its
// callers.
ClientPtr Host::lookupClientLocked(std::string_view name) const {
  if (closed_) return nullptr;
  for (const ClientPtr& c : clients_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

bool Host::has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return lookupClientLocked(name) != nullptr;
}

bool Host::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

Result<std::vector<tool::ToolPtr>> Host::Add(const Context& ctx, const Spec& spec) {
  return addWithLifecycle(ctx, ctx, 0, spec);
}

Result<std::vector<tool::ToolPtr>> Host::AddWithLifecycle(const Context& life, const Context& start,
                                                          const Spec& spec) {
  return addWithLifecycle(life, start, 0, spec);
}

bool Host::deferredGenerationCurrent(const std::string& name, uint64_t generation) const {
  std::shared_lock lock(mu_);
  // Generation 0 means a start not bound to any generation and is never current here. Callers
  // therefore test for 0 before asking.
  if (closed_ || generation == 0) return false;
  auto it = deferredGenerations_.find(name);
  return it != deferredGenerations_.end() && it->second == generation;
}

// The first caller for a key becomes the leader and does the connecting; later ones wait for its
// outcome and return copies of it. start limits the connecting, while life is passed on for what
// outlasts it, such as the later prompt and resource fetches.
Result<std::vector<tool::ToolPtr>> Host::addWithLifecycle(const Context& life, const Context& start,
                                                          uint64_t generation, const Spec& spec) {
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) return Fail(ErrDeferredSpawnCancelled);
  if (has(spec.Name)) return Fail(serverAlreadyConnectedError(spec.Name));
  // Generation 2 of "srv" uses the key "srv#2", so a start made after a removal does not join one
  // left over from generation 1. A plain start uses "srv" itself and may run beside a numbered
  // one; the check before registration then lets one client in.
  const std::string key = generation == 0 ? spec.Name : text::Sprintf("%s#%d", spec.Name, generation);
  std::shared_ptr<spawnAttempt> attempt;
  bool leader = false;
  {
    std::lock_guard lock(spawningMu_);
    auto it = spawning_.find(key);
    if (it != spawning_.end()) {
      attempt = it->second;
    } else {
      attempt = std::make_shared<spawnAttempt>();
      attempt->server = spec.Name;
      spawning_[key] = attempt;
      leader = true;
    }
  }
  if (!leader) {
    // The lock is needed although no field changes. Without it a cancellation could notify between
    // a waiter's test of its condition and its going to sleep, and the waiter would miss it.
    // Holding the attempt by shared pointer keeps it valid for a late callback.
    auto wake = [attempt] {
      std::lock_guard l(attempt->mu);
      attempt->cv.notify_all();
    };
    // The hooks are set before attempt->mu is taken because wake locks the same mutex; a hook run
    // on this thread would otherwise block on itself.
    const uint64_t h1 = life.OnDone(wake), h2 = start.OnDone(wake);
    std::unique_lock l(attempt->mu);
    attempt->cv.wait(l, [&] { return attempt->done || life.Done() || start.Done(); });
    const bool done = attempt->done;
    auto tools = attempt->tools;
    Error err = attempt->err;
    // The mutex is released before the hooks are removed. If removal waits for a callback that is
    // already running, that callback needs this mutex to finish.
    l.unlock();
    life.RemoveOnDone(h1);
    start.RemoveOnDone(h2);
    // A finished attempt wins over a cancellation that arrives at the same moment. When both
    // contexts have ended, the error of life is reported.
    if (!done) return Fail(life.Done() ? life.Err() : start.Err());
    if (err) return Fail(err);
    return tools;
  }
  // The name is looked up again because an earlier leader may have registered its client and
  // erased its attempt after the first lookup. Without this a second client would be started just
  // to be refused at the end.
  Result<std::vector<tool::ToolPtr>> out = has(spec.Name) ? Result<std::vector<tool::ToolPtr>>(
                                                                Fail(serverAlreadyConnectedError(spec.Name)))
                                                          : addConnectedWithLifecycle(life, start, generation, spec);
  {
    // The entry goes away before the outcome is published, so a caller arriving after a failure
    // begins a new attempt instead of inheriting the old error. Waiters still hold the attempt
    // through their own pointers.
    std::lock_guard lock(spawningMu_);
    if (auto it = spawning_.find(key); it != spawning_.end() && it->second == attempt) spawning_.erase(it);
  }
  {
    std::lock_guard l(attempt->mu);
    if (out) {
      attempt->tools = *out;
    } else {
      attempt->err = out.error();
    }
    attempt->done = true;
    attempt->cv.notify_all();
  }
  return out;
}

Result<std::vector<tool::ToolPtr>> Host::addConnectedWithLifecycle(const Context& life, const Context& start,
                                                                   uint64_t generation, const Spec& spec) {
  const Time begun = DefaultClock().Now();
  if (Closed()) return Fail(ErrHostClosed);
  // A server the workspace declared starts only with the user's grant for
  // exactly this launch: not even its process is started before.
  if (Error refused = authorizeSpecLaunch(start, false, spec)) return Fail(refused);
  QM_ASSIGN_OR_RETURN(ClientPtr client, Client::start(life, start, spec));
  auto tools = client->listTools(start);
  if (!tools) {
    // The client is not in clients_ yet, so Close would not find it and this path must close it.
    // Its stderr tail is read first and goes into the error with the stage name and the start
    // time.
    const std::string tail = client->startupStderr();
    client->close();
    return Fail(text::GoErrorf("list tools: %w", newStartupFailure("tools/list", begun, tail, tools.error())));
  }
  client->toolCount = static_cast<int>(tools->size());
  {
    // Starting and listing ran without mu_, so meanwhile the host may have closed, the server may
    // have been removed, or a start under another key may have won. Check and insertion share one
    // lock hold so that nothing changes between them. For example, a start with generation 1 is
    // refused after Remove has raised the number to 2.
    std::unique_lock lock(mu_);
    Error refuse;
    if (closed_) {
      refuse = ErrHostClosed;
    } else if (generation != 0 && deferredGenerations_[spec.Name] != generation) {
      refuse = ErrDeferredSpawnCancelled;
    } else if (lookupClientLocked(spec.Name)) {
      refuse = serverAlreadyConnectedError(spec.Name);
    }
    if (refuse) {
      lock.unlock();
      client->close();
      return Fail(refuse);
    }
    // An id of 0 means none was given yet; counting up before use makes the first assigned id 1.
    if (client->instanceID == 0) client->instanceID = ++nextInstanceID_;
    clients_.push_back(client);
    client->registrationCommitted = true;
    std::erase_if(failures_, [&](const Failure& f) { return f.Name == spec.Name; });
  }
  announce(spec.Name + ": connected");
  // runDeferred locks mu_ itself, so this must come after the block above. The lambdas copy life,
  // spec and client because they outlive this call. If the host closes first they are not run and
  // the lists stay without this server's entries.
  if (client->hasPrompts()) runDeferred([this, life, spec, client] { fetchPrompts(life, spec, client); });
  if (client->hasResources()) runDeferred([this, life, spec, client] { fetchResources(life, spec, client); });
  return tools;
}

Result<std::vector<tool::ToolPtr>> Host::EnsureConnected(const Context& ctx, const Spec& spec) {
  return EnsureConnectedWithLifecycle(ctx, ctx, 0, spec);
}

Result<std::vector<tool::ToolPtr>> Host::EnsureConnectedWithLifecycle(const Context& life, const Context& start,
                                                                      uint64_t generation, const Spec& spec) {
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) return Fail(ErrDeferredSpawnCancelled);
  // Any failure here leads on to a connect, not just a missing client. If another caller connected
  // the server in between, the attempt reports ErrAlreadyConnected and the tools are read from
  // that client.
  if (auto tools = ToolsFor(start, spec.Name)) return tools;
  auto out = addWithLifecycle(life, start, generation, spec);
  if (!out && Is(out.error(), ErrAlreadyConnected)) return ToolsFor(start, spec.Name);
  return out;
}

uint64_t Host::registerDeferredCancel(const std::string& name, CancelFunc cancel) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    cancel();
    return 0;
  }
  // A new name starts at 0 and is moved to 1, since 0 is reserved for starts without a generation.
  // Registering does not raise the number, so two starts with no removal between them share it.
  uint64_t& gen = deferredGenerations_[name];
  if (gen == 0) gen = 1;
  deferredCancels_[name].push_back(std::move(cancel));
  return gen;
}

namespace {

// Prompts and resources are listed over a second session, so a slow list
// never holds up the main one; failures are only logged.
template <class T>
std::optional<std::vector<T>> listOverAuxiliary(
    const Context& life, const Spec& spec, const char* start_failed, const char* list_failed,
    const std::function<Result<std::vector<T>>(Client&, const Context&)>& list) {
  // One timeout covers both the start of the second client and its listing, so a slow start leaves
  // less time for the list.
  auto [start, cancel] = WithTimeout(life, spec.ResolvedStartupTimeout());
  auto aux = Client::start(life, start, spec);
  if (!aux) {
    cancel();
    log::Warn(start_failed, {{"server", spec.Name}, {"err", aux.error()}});
    return std::nullopt;
  }
  auto out = list(**aux, start);
  (*aux)->close();
  cancel();
  if (!out) {
    log::Warn(list_failed, {{"server", spec.Name}, {"err", out.error()}});
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace

// prompts/get then goes to the main client.
void Host::fetchPrompts(const Context& life, const Spec& spec, const ClientPtr& main) {
  auto prompts = listOverAuxiliary<Prompt>(life, spec, "plugin: start auxiliary prompt client failed",
                                           "plugin: listPrompts failed",
                                           [](Client& c, const Context& ctx) { return c.listPrompts(ctx); });
  if (!prompts) return;
  for (Prompt& p : *prompts) p.Get = promptServedBy(main);
  std::unique_lock lock(mu_);
  // The server may have been removed or replaced during the listing. Comparing the client itself,
  // not just the name, keeps a former client's prompts from appearing under its successor; a
  // closed host yields null and drops them too.
  if (lookupClientLocked(spec.Name) != main) return;
  for (Prompt& p : *prompts) prompts_.push_back(std::move(p));
}

void Host::fetchResources(const Context& life, const Spec& spec, const ClientPtr& main) {
  auto resources = listOverAuxiliary<Resource>(life, spec, "plugin: start auxiliary resource client failed",
                                               "plugin: listResources failed",
                                               [](Client& c, const Context& ctx) { return c.listResources(ctx); });
  if (!resources) return;
  std::unique_lock lock(mu_);
  if (lookupClientLocked(spec.Name) != main) return;
  for (Resource& r : *resources) resources_.push_back(std::move(r));
}

Result<std::string> Host::ReadResource(const Context& ctx, std::string_view server, std::string_view uri) {
  ClientPtr c;
  {
    // The lock ends before the request, so a slow read does not hold up Remove or a new connect.
    // The shared pointer keeps the client alive if it is removed meanwhile.
    std::shared_lock lock(mu_);
    c = lookupClientLocked(server);
  }
  if (!c) return Fail(Error::New(text::Sprintf("MCP server %q is not connected", server)));
  return c->readResource(ctx, uri);
}

bool Host::runDeferred(std::function<void()> fn) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return false;
  }
  std::lock_guard lock(tasksMu_);
  // Finished tasks are joined as new ones come, so a long-lived host keeps
  // only the tasks still running.
  std::erase_if(tasks_, [](const deferredTask& t) { return t.done->load(); });
  // The flag is shared because the record can move when tasks_ grows, while the thread keeps
  // writing to the same flag. A running task may call runDeferred itself, as a background connect
  // does for prompts; its own flag is still false then, so it is not joined from its own thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
  return true;
}

ConnectionQueue Host::EnsureConnectedInBackground(const Context& ctx, const Spec& spec) {
  // One slot is enough for the single result, so the sender never has to wait, even if nobody
  // reads the queue.
  auto queue = std::make_shared<Channel<ConnectionResult>>(1);
  auto [cancellable, cancel] = WithCancel(ctx);
  const uint64_t generation = registerDeferredCancel(spec.Name, cancel);
  const bool started = runDeferred([this, queue, ctx, cancellable, cancel, generation, spec] {
    const Time begun = DefaultClock().Now();
    auto [startCtx, stop] = WithTimeout(cancellable, spec.ResolvedStartupTimeout());
    // ctx, not the cancellable context, is passed as life. The cancel function that Remove and
    // Close call, and the one run when this task ends, therefore stop the connecting without
    // ending the life of a client that is already connected.
    auto out = EnsureConnectedWithLifecycle(ctx, startCtx, generation, spec);
    stop();
    ConnectionResult r;
    if (out) {
      r.Tools = std::move(*out);
    } else {
      r.Err = newStartupFailure("connect", begun, "", out.error());
      // A cancelled or superseded start is not a fault of the server, so neither is remembered as
      // a failure; other errors are.
      if (!Is(r.Err, kCanceled) && !Is(r.Err, ErrDeferredSpawnCancelled)) RecordFailure(r.Err, spec);
    }
    (void)queue->TrySend(std::move(r));
    cancel();
  });
  if (!started) {
    cancel();
    (void)queue->TrySend(ConnectionResult{{}, ErrHostClosed});
  }
  return queue;
}

std::pair<std::string, bool> Host::Remove(std::string_view name) {
  const std::string prefix = "mcp__" + normalizeName(name) + "__";
  std::vector<CancelFunc> cancels;
  ClientPtr client;
  {
    std::unique_lock lock(mu_);
    if (auto it = deferredCancels_.find(std::string(name)); it != deferredCancels_.end()) {
      cancels = std::move(it->second);
      deferredCancels_.erase(it);
    }
    // The number is raised in the same lock hold that takes the cancel functions, so a start that
    // slips past its cancellation still fails the generation check. On overflow it goes from the
    // highest value to 1, skipping the reserved 0.
    uint64_t& gen = deferredGenerations_[std::string(name)];
    if (++gen == 0) gen = 1;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if ((*it)->name() == name) {
        client = *it;
        clients_.erase(it);
        break;
      }
    }
    if (client) {
      std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == name; });
      std::erase_if(resources_, [&](const Resource& r) { return r.Server == name; });
      std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
    }
  }
  // Cancelling can run hooks of waiting callers, so it happens after mu_ is released. Having
  // cancel functions is enough for the server to count as known, even when no client had joined.
  for (const CancelFunc& c : cancels) c();
  if (client) {
    client->close();
    return {prefix, true};
  }
  if (cancels.empty()) return {"", false};
  return {prefix, true};
}

void Host::Close() {
  std::map<std::string, std::vector<CancelFunc>> cancels;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cancels.swap(deferredCancels_);
  }
  // Cancelling comes before the joins below; otherwise Close could wait for a slow server until
  // its startup timeout.
  for (auto& [name, list] : cancels) {
    for (const CancelFunc& c : list) c();
  }
  std::vector<deferredTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The tasks are moved out so that the joins happen without tasksMu_. A task that is just
    // entering runDeferred may need that mutex and could never finish if it were held here.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: every background start has delivered its result
  std::vector<ClientPtr> clients;
  {
    std::unique_lock lock(mu_);
    // With closed_ set under mu_, no start can register a client any more, so this takes the
    // complete list.
    clients.swap(clients_);
  }
  for (const ClientPtr& c : clients) c->close();
}

void Host::RecordFailure(const Error& err, const Spec& spec) {
  if (!err) return;
  Failure f;
  f.Name = spec.Name;
  f.Transport = transportOf(spec);
  f.Error = summarizeFailureError(err);
  const startupDetails d = startupFailureDetails(err);
  f.Stage = d.Stage;
  f.Elapsed = d.Elapsed;
  f.Stderr = d.Stderr;
  f.RequiresLaunchApproval = Is(err, ErrLaunchApprovalRequired);
  std::unique_lock lock(mu_);
  // There is one entry per server name: a newer failure replaces the older one in place, which
  // keeps the order in which servers first failed.
  for (Failure& old : failures_) {
    if (old.Name == f.Name) {
      old = std::move(f);
      return;
    }
  }
  failures_.push_back(std::move(f));
}

void Host::ClearFailure(std::string_view name) {
  std::unique_lock lock(mu_);
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
}

void Host::CancelInFlightMCP() {
  std::vector<ClientPtr> clients;
  {
    std::shared_lock lock(mu_);
    clients = clients_;
  }
  for (const ClientPtr& c : clients) c->cancelInFlight();
}

Result<std::vector<tool::ToolPtr>> Host::ToolsFor(const Context& ctx, std::string_view name) const {
  return toolsForClient(ctx, name, nullptr);
}

Result<std::vector<tool::ToolPtr>> Host::ToolsForSpec(const Context& ctx, const Spec& spec) const {
  return toolsForClient(ctx, spec.Name, &spec);
}

bool Host::HasClientForSpec(const Spec& spec) const {
  std::shared_lock lock(mu_);
  ClientPtr c = lookupClientLocked(spec.Name);
  return c && MCPRuntimeSpecMatches(c->spec(), spec);
}

std::vector<ServerStatus> Host::Servers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  for (const ClientPtr& c : clients_) {
    ServerStatus row;
    row.Name = c->name();
    row.Transport = c->transportKind();
    row.ConfigSource = text::Trimmed(c->spec().ConfigSource);
    row.Description = c->instructions();
    row.Tools = c->toolCount;
    // These counts come from lists that background fetches fill later, so they can still be 0
    // right after a connect when the tool count is already known.
    for (const Prompt& p : prompts_) row.Prompts += p.Server == row.Name ? 1 : 0;
    for (const Resource& r : resources_) row.Resources += r.Server == row.Name ? 1 : 0;
    row.HasTools = c->hasTools();
    row.ToolList = c->toolInfos();
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<tool::ToolPtr>> Host::toolsForClient(const Context& ctx, std::string_view name,
                                                        const Spec* match) const {
  ClientPtr client;
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(ErrHostClosed);
    client = lookupClientLocked(name);
  }
  if (!client) return Fail(Error::New(text::Sprintf("client %q not found on shared host", std::string(name))));
  if (match && !MCPRuntimeSpecMatches(client->spec(), *match)) {
    return Fail(Error::New(text::Sprintf(
        "connected MCP server %q identity does not match the current runtime configuration", match->Name)));
  }
  {
    // The configurations were compared without the lock, so the client is looked up again. The
    // pointer comparison also notices a new client under the same name, whose configuration was
    // not the one compared.
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrHostClosed);
    if (lookupClientLocked(name) != client) {
      return Fail(Error::New(text::Sprintf("client %q changed while being claimed", std::string(name))));
    }
  }
  // The flag decides, not the length of the list: a cached empty list is a valid answer and causes
  // no new request.
  if (auto [tools, listed] = client->cachedTools(); listed) return tools;
  return client->listTools(ctx);
}

std::string Host::serverInstructions(std::string_view name) const {
  std::shared_lock lock(mu_);
  ClientPtr c = lookupClientLocked(name);
  return c ? c->instructions() : "";
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const ClientPtr& c : clients_) out.push_back(c->name());
  return out;
}

std::vector<std::string> Host::ConnectingServers() const {
  std::lock_guard lock(spawningMu_);
  std::vector<std::string> out;
  for (const auto& [key, a] : spawning_) {
    // The keys "srv" and "srv#2" can both be present, so the stored server name is shown and
    // repeats are dropped. A blank name falls back to its key.
    std::string n = text::TrimSpace(a->server).empty() ? key : a->server;
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

HostView Host::View() const {
  // Each list is copied under its own lock hold, so the parts may come from different moments: a
  // server removed between the first two calls is in ServerNames but not in Servers.
  HostView v;
  v.ServerNames = ServerNames();
  v.Servers = Servers();
  v.Connecting = ConnectingServers();
  v.Resources = Resources();
  v.Prompts = Prompts();
  v.Failures = Failures();
  return v;
}

}  // namespace qm::plugin
