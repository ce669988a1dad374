#include "remote/attach/pool.h"

#include <condition_variable>

#include "base/ascii.h"
#include "config/credential_resolve.h"
#include "config/load.h"
#include "netclient/dialer.h"
#include "platform/host.h"
#include "remote/bootstrap/serve.h"
#include "remote/host.h"
#include "remote/sshconfig.h"

namespace qm::remote::attach {

namespace {

constexpr const char* kMinVersion = "2.0.0";

// A credential named by the host, read afresh each time it is asked.
class credentialSource final : public SecretSource {
 public:
  explicit credentialSource(std::string name) : name_(std::move(name)) {}
  Result<std::string> Get() override { return config::ResolveCredential(name_).Value; }

 private:
  std::string name_;
};

}  // namespace

struct Pool::gate {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  Error err;
  void fire(Error e) {
    std::lock_guard lock(m);
    err = std::move(e);
    fired = true;
    cv.notify_all();
  }
  // The work's error, or the context's when it ends first.
  Error wait(const Context& ctx) {
    std::unique_lock lock(m);
    while (!fired) {
      if (ctx.Done()) return ctx.Err();
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return err;
  }
};

struct Pool::space {
  gate g;
  std::string key;
  std::string workspace;
  std::string addr;
  std::string token;
  std::string forward;
  int refs = 0;
};

struct Pool::link {
  gate g;
  std::string host;
  std::shared_ptr<Client> client;
  std::string install;
  int refs = 0;
  std::map<std::string, std::shared_ptr<space>> spaces;
  HostState state;
  std::function<void()> recorder;
};

void Endpoint::Release() {
  if (!release_) return;
  auto fn = std::move(release_);
  release_.reset();
  if (*fn) {
    auto once = std::move(*fn);
    *fn = nullptr;
    once();
  }
}

Pool::Pool(Context ctx, Options opts) : ctx_(std::move(ctx)), opts_(std::move(opts)) {}

Pool::~Pool() { Close(); }

void Pool::dialLink(const std::shared_ptr<link>& l, const Call& call, std::function<void()>& unsubscribe) {
  auto forget = [&](Error err) {
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(l->host);
      if (it != links_.end() && it->second == l) links_.erase(it);
    }
    l->g.fire(std::move(err));
  };
  auto cfg = config::Load();
  if (!cfg) return forget(cfg.error());
  for (const auto& e : cfg->Remote.Hosts) {
    if (e.Name == l->host) {
      l->install = e.ServeInstallMode();
      break;
    }
  }
  auto client = opts_.Dial ? opts_.Dial(l->host, opts_.prompts) : Dial(*cfg, l->host, opts_.prompts);
  if (!client) return forget(client.error());
  std::shared_ptr<Client> c = std::move(*client);
  std::weak_ptr<link> weak = l;
  l->recorder = c->Subscribe([this, weak](const StatusEvent& e) {
    auto lk = weak.lock();
    if (!lk) return;
    std::lock_guard lock(mu_);
    lk->state.Status = static_cast<int>(e.status);
    lk->state.Attempt = e.Attempt;
    lk->state.Err = e.Err ? e.Err.Message() : std::string();
  });
  if (call.OnStatus) unsubscribe = c->Subscribe(call.OnStatus);
  if (auto started = c->Start(ctx_); !started) {
    if (unsubscribe) unsubscribe();
    unsubscribe = nullptr;
    c->Close();
    return forget(started.error());
  }
  {
    std::lock_guard lock(mu_);
    l->client = c;
  }
  l->g.fire(Error());
}

void Pool::serveSpace(const Context& ctx, const std::shared_ptr<link>& l, const std::shared_ptr<space>& s,
                      const Call& call) {
  auto forget = [&](Error err) {
    {
      std::lock_guard lock(mu_);
      auto it = l->spaces.find(s->key);
      if (it != l->spaces.end() && it->second == s) l->spaces.erase(it);
    }
    s->g.fire(std::move(err));
  };
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = l->client;
  }
  if (!client) return forget(ErrNotConnected);
  bootstrap::Options bo;
  bo.Workspace = s->key;
  bo.Install = !opts_.Install.empty() ? opts_.Install : l->install;
  bo.LocalBinary = opts_.LocalBinary;
  bo.LocalOS = std::string(platform::HostOS());
  bo.LocalArch = std::string(platform::HostArch());
  bo.Version = opts_.Version;
  bo.MinVersion = kMinVersion;
  bo.FetchBinary = opts_.FetchBinary;
  bo.Progress = [this, l, &call](const std::string& step, const std::string& detail) {
    {
      std::lock_guard lock(mu_);
      l->state.Step = step;
      l->state.Detail = detail;
    }
    if (call.Progress) call.Progress(step, detail);
  };
  bootstrap::ClientConn conn(*client);
  auto served = bootstrap::EnsureServe(ctx, conn, bo);
  if (!served) return forget(served.error());
  const std::string name = "serve:" + served->State.Workspace;
  auto bound = client->Forwards().Add(
      forward::Spec{name, forward::Direction::Local, "127.0.0.1:0", served->State.Addr});
  if (!bound) return forget(Wrap(bound.error(), "forward remote serve"));
  {
    std::lock_guard lock(mu_);
    l->state.Step.clear();
    l->state.Detail.clear();
    s->workspace = served->Workspace;
    s->addr = *bound;
    s->token = served->Token;
    s->forward = name;
  }
  s->g.fire(Error());
}

void Pool::releaseSpace(const std::shared_ptr<link>& l, const std::shared_ptr<space>& s) {
  bool last = false;
  std::shared_ptr<Client> client;
  std::string fwd;
  {
    std::lock_guard lock(mu_);
    if (--s->refs <= 0) {
      last = true;
      auto it = l->spaces.find(s->key);
      if (it != l->spaces.end() && it->second == s) l->spaces.erase(it);
    }
    client = l->client;
    fwd = s->forward;
  }
  if (last && !fwd.empty() && client) (void)client->Forwards().Remove(fwd);
  releaseLink(l);
}

void Pool::releaseLink(const std::shared_ptr<link>& l) {
  bool last = false;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    if (--l->refs <= 0) {
      last = true;
      auto it = links_.find(l->host);
      if (it != links_.end() && it->second == l) links_.erase(it);
    }
    client = l->client;
  }
  if (last && client) client->Close();
}

Result<Endpoint> Pool::Attach(const Context& ctx, std::string_view hostIn, std::string_view workspaceIn,
                              const Call& call) {
  const std::string host(ascii::TrimSpace(hostIn));
  const std::string key(ascii::TrimSpace(workspaceIn));
  if (host.empty()) return Failf("attach: no host named");

  std::shared_ptr<link> l;
  bool opener = false;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(host);
    if (it != links_.end()) {
      l = it->second;
    } else {
      l = std::make_shared<link>();
      l->host = host;
      links_[host] = l;
      opener = true;
    }
    ++l->refs;
  }
  std::function<void()> unsubscribe;
  if (opener) dialLink(l, call, unsubscribe);
  if (Error err = l->g.wait(ctx)) {
    if (unsubscribe) unsubscribe();
    releaseLink(l);
    return Fail(err);
  }
  if (!opener && call.OnStatus) {
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu_);
      c = l->client;
    }
    if (c) unsubscribe = c->Subscribe(call.OnStatus);
  }

  std::shared_ptr<space> s;
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    auto it = l->spaces.find(key);
    if (it != l->spaces.end()) {
      s = it->second;
    } else {
      s = std::make_shared<space>();
      s->key = key;
      s->workspace = key;
      l->spaces[key] = s;
      serving = true;
    }
    ++s->refs;
  }
  if (serving) serveSpace(ctx, l, s, call);
  if (Error err = s->g.wait(ctx)) {
    if (unsubscribe) unsubscribe();
    releaseSpace(l, s);
    return Fail(err);
  }
  Endpoint ep;
  ep.Host = host;
  {
    std::lock_guard lock(mu_);
    ep.Workspace = s->workspace;
    ep.Addr = s->addr;
    ep.Token = s->token;
  }
  ep.release_ = std::make_shared<std::function<void()>>([this, l, s, unsubscribe] {
    if (unsubscribe) unsubscribe();
    releaseSpace(l, s);
  });
  return ep;
}

std::map<std::string, HostState> Pool::States() {
  std::lock_guard lock(mu_);
  std::map<std::string, HostState> out;
  for (const auto& [name, l] : links_) {
    HostState st = l->state;
    for (const auto& [k, s] : l->spaces) st.Panes += s->refs;
    out[name] = st;
  }
  return out;
}

void Pool::Close() {
  std::map<std::string, std::shared_ptr<link>> links;
  {
    std::lock_guard lock(mu_);
    links.swap(links_);
  }
  for (auto& [name, l] : links) {
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu_);
      c = l->client;
    }
    if (c) c->Close();
  }
}

AuthOptions AuthFor(const ResolvedHost& host, const Prompts& prompts) {
  AuthOptions a;
  if (!host.PassphraseEnv.empty()) a.Passphrase = std::make_shared<credentialSource>(host.PassphraseEnv);
  if (!host.PasswordEnv.empty()) a.Password = std::make_shared<credentialSource>(host.PasswordEnv);
  a.Prompt = prompts.Secret;
  return a;
}

Result<std::unique_ptr<Client>> Dial(const config::Config& cfg, const std::string& host, const Prompts& prompts) {
  auto source = LoadUserSSHConfig();
  if (!source) return Fail(Wrap(source.error(), "load SSH config"));
  QM_ASSIGN_OR_RETURN(ResolvedHost resolved, ResolveHost(&cfg, host, source->get()));
  QM_ASSIGN_OR_RETURN(std::vector<ResolvedHost> jumps, ResolveJumpHosts(&cfg, resolved.ProxyJump, source->get()));
  remote::Options o;
  for (const auto& j : jumps) o.JumpHosts.push_back(JumpHostOptions{j, AuthFor(j, prompts)});
  auto dialer = netclient::NewStreamDialer(cfg.NetworkProxySpec());
  if (!dialer) return Fail(Wrap(dialer.error(), "remote: network proxy is misconfigured"));
  o.Auth = AuthFor(resolved, prompts);
  o.Host = std::move(resolved);
  o.HostKeys = std::make_shared<HostKeyPolicy>();
  o.HostKeys->Prompt = prompts.HostKey.get();
  o.Dialer = *dialer;
  return Client::New(std::move(o));
}

}  // namespace qm::remote::attach
