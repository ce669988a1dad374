#include "remote/client.h"

#include <libssh/libssh.h>

#include <condition_variable>
#include <random>

#include "hash/base64.h"
#include "platform/sockets.h"
#include "text/quote.h"

namespace qm::remote {

const Error ErrNotConnected = Error::Sentinel("remote: not connected");
const Error ErrClientClosed = Error::Sentinel("remote: client closed");
const Error ErrAuthFailed = Error::Sentinel("remote: authentication failed");

namespace {

class timeRandom : public RandomSource {
 public:
  timeRandom() : gen_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}
  uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return gen_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

Duration dialTimeout(const Options& o) { return o.DialTimeout > Duration::zero() ? o.DialTimeout : std::chrono::seconds(15); }

// A one-shot flag that waits on a clock timer, a context or a poke.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

// Waits d on clock; false when ctx ended first.
bool sleepFor(Clock& clock, const Context& ctx, Duration d) {
  auto w = std::make_shared<Waiter>();
  auto timer = clock.AfterFunc(d, [w] { w->Fire(); });
  uint64_t id = ctx.OnDone([w] { w->Fire(); });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->fired; });
  }
  ctx.RemoveOnDone(id);
  timer->Stop();
  return !ctx.Done();
}

std::string blobType(const std::string& blob) {
  if (blob.size() < 4) return "";
  uint32_t n = (uint8_t(blob[0]) << 24) | (uint8_t(blob[1]) << 16) | (uint8_t(blob[2]) << 8) | uint8_t(blob[3]);
  if (n > blob.size() - 4) return "";
  return blob.substr(4, n);
}

Error classifyDialError(const Error& err) {
  std::string m = err.Message();
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* s : {"unable to authenticate", "no supported methods remain", "permission denied",
                        "password required but no prompt available", "key passphrase required but no prompt available"}) {
    if (m.find(s) != std::string::npos && !Is(err, ErrAuthFailed)) return Error::WithCause(err.Message(), ErrAuthFailed);
  }
  return err;
}

}  // namespace

// A stream that is not a plain socket (a proxy's tunnel) carried over a socket pair.
struct Client::Bridge {
  netclient::ConnPtr conn;
  platform::UniqueFd near;
  std::thread up, down;
  ~Bridge() {
    conn->Close();
    platform::ShutdownSocket(near.Get());
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  }
};

struct Client::Dialed {
  std::shared_ptr<SSHConn> target;
  std::vector<std::shared_ptr<SSHConn>> hops;
  std::vector<std::unique_ptr<Bridge>> bridges;
};

std::string StatusString(Status s) {
  switch (s) {
    case Status::Idle:
      return "idle";
    case Status::Connecting:
      return "connecting";
    case Status::Connected:
      return "connected";
    case Status::Reconnecting:
      return "reconnecting";
    case Status::Degraded:
      return "degraded";
    case Status::Stopped:
      return "stopped";
  }
  return "unknown";
}

Duration backoffDelay(const BackoffPolicy& p, int k) {
  double initial = static_cast<double>((p.Initial > Duration::zero() ? p.Initial : std::chrono::seconds(1)).count());
  double factor = p.Factor > 1 ? p.Factor : 2;
  double max = static_cast<double>((p.Max > Duration::zero() ? p.Max : std::chrono::seconds(60)).count());
  double d = initial;
  for (int i = 0; i < k; ++i) {
    d *= factor;
    if (d >= max) return Duration(static_cast<int64_t>(max));
  }
  return Duration(static_cast<int64_t>(std::min(d, max)));
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

Result<std::unique_ptr<Client>> Client::New(Options opts) {
  if (opts.Host.HostName.empty()) return Fail(Error::New("remote: Options.Host has no hostname"));
  if (!opts.HostKeys) opts.HostKeys = std::make_shared<HostKeyPolicy>();
  if (!opts.Rand) opts.Rand = std::make_shared<timeRandom>();
  if (!opts.JumpHosts.empty() && opts.JumpHosts.size() != opts.Host.ProxyJump.size()) {
    return Fail(Errorf("remote: {} resolved jump hosts for {} ProxyJump entries", opts.JumpHosts.size(),
                       opts.Host.ProxyJump.size()));
  }
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  c->clock_ = c->opts_.clock != nullptr ? c->opts_.clock : &DefaultClock();
  for (size_t i = 0; i < c->opts_.JumpHosts.size(); ++i) {
    const auto& j = c->opts_.JumpHosts[i];
    if (j.Host.HostName.empty()) return Fail(Errorf("remote: ProxyJump {} has no hostname", i + 1));
    c->hopHosts_[c->opts_.Host.ProxyJump[i]] = j.Host;
    c->hopRawAuths_[c->opts_.Host.ProxyJump[i]] = j.Auth;
  }
  return c;
}

Client::~Client() { Close(); }

void Client::publish(Status s, int attempt, Error err) {
  StatusEvent ev{opts_.Host.Name, s, attempt, std::move(err), clock_->Now()};
  std::vector<std::function<void(const StatusEvent&)>> subs;
  {
    std::lock_guard lock(hubMu_);
    last_ = ev;
    published_ = true;
    for (auto& [id, fn] : subs_) subs.push_back(fn);
  }
  for (auto& fn : subs) fn(ev);
}

StatusEvent Client::CurrentStatus() {
  std::lock_guard lock(hubMu_);
  return last_;
}

std::function<void()> Client::Subscribe(std::function<void(const StatusEvent&)> fn) {
  uint64_t id;
  StatusEvent ev;
  bool had;
  {
    std::lock_guard lock(hubMu_);
    id = nextSub_++;
    subs_[id] = fn;
    ev = last_;
    had = published_;
  }
  if (had) fn(ev);
  return [this, id] {
    std::lock_guard lock(hubMu_);
    subs_.erase(id);
  };
}

Result<> Client::Start(const Context& ctx) {
  auto first = std::make_shared<std::promise<Error>>();
  auto fut = first->get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClientClosed);
    if (started_) return Fail(Error::New("remote: client already started"));
    started_ = true;
    auto [sctx, cancel] = WithCancel(Background());
    sctx_ = sctx;
    cancel_ = cancel;
    supervisor_ = std::thread([this, first] { supervise(first); });
  }
  // ctx bounds only this wait: its end cancels the supervisor.
  while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (ctx.Done()) {
      cancel_();
      return Fail(ctx.Err());
    }
  }
  Error err = fut.get();
  if (err) return Fail(err);
  return Ok();
}

void Client::Close() {
  bool started;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    started = started_;
  }
  if (started) {
    cancel_();
    if (supervisor_.joinable()) supervisor_.join();
  } else {
    teardownConn();
    publish(Status::Stopped, 0, Error());
  }
  forwards_.Close();
  std::lock_guard lock(mu_);
  for (auto& [k, a] : hopRawAuths_) {
    if (a.cache) a.cache->Wipe();
  }
  for (auto& [k, a] : hopAuths_) {
    if (a.cache) a.cache->Wipe();
  }
  if (opts_.Auth.cache) opts_.Auth.cache->Wipe();
}

void Client::supervise(std::shared_ptr<std::promise<Error>> first) {
  const Context& ctx = sctx_;
  int n = 0;
  bool established = false;
  auto giveFirst = [&](Error e) {
    if (!established) first->set_value(std::move(e));
  };
  for (;;) {
    publish(n == 0 ? Status::Connecting : Status::Reconnecting, n, Error());
    auto dialed = dialSSH(ctx);
    if (!dialed) {
      Error err = dialed.error();
      if (ctx.Done()) {
        publish(Status::Stopped, n, ctx.Err());
        giveFirst(ctx.Err());
        return;
      }
      if (Is(err, ErrAuthFailed) || Is(err, ErrHostKeyMismatch) || Is(err, ErrHostKeyRejected) || !established) {
        publish(Status::Stopped, n, err);
        giveFirst(err);
        return;
      }
      if (!sleepBackoff(ctx, n)) {
        publish(Status::Stopped, n + 1, ctx.Err());
        return;
      }
      ++n;
      continue;
    }
    std::shared_ptr<SSHConn> conn = dialed->target;
    {
      std::lock_guard lock(mu_);
      conn_ = dialed->target;
      hops_ = std::move(dialed->hops);
      bridges_ = std::move(dialed->bridges);
      fs_.reset();
    }
    if (auto r = forwards_.Attach(conn); !r) {
      publish(Status::Degraded, n, r.error());
    } else {
      publish(Status::Connected, n, Error());
    }
    giveFirst(Error());
    established = true;
    watch(ctx, conn);
    forwards_.Detach();
    teardownConn();
    conn.reset();
    if (ctx.Done()) {
      publish(Status::Stopped, n, ctx.Err());
      return;
    }
    if (!sleepBackoff(ctx, n)) {
      publish(Status::Stopped, n + 1, ctx.Err());
      return;
    }
    ++n;
  }
}

bool Client::sleepBackoff(const Context& ctx, int k) {
  Duration d = backoffDelay(opts_.Backoff, k);
  uint64_t span = static_cast<uint64_t>(d.count()) + 1;
  Duration wait(static_cast<int64_t>(opts_.Rand->Uint64() % span));
  return sleepFor(*clock_, ctx, wait);
}

void Client::watch(const Context& ctx, const std::shared_ptr<SSHConn>& conn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool tick = false;
    int probe = 0;  // 0 waiting, 1 answered, 2 failed
    void set(std::function<void(State&)> f) {
      std::lock_guard lock(mu);
      f(*this);
      cv.notify_all();
    }
  };
  auto st = std::make_shared<State>();
  std::thread closedWatch([conn, st] {
    conn->WaitClosed();
    st->set([](State& s) { s.closed = true; });
  });
  uint64_t id = ctx.OnDone([st] { st->set([](State&) {}); });
  Duration interval = opts_.Keepalive.Interval == Duration::zero() ? std::chrono::seconds(30) : opts_.Keepalive.Interval;
  int maxMisses = opts_.Keepalive.MaxMisses > 0 ? opts_.Keepalive.MaxMisses : 3;
  Duration probeTimeout = opts_.Keepalive.Timeout > Duration::zero() ? opts_.Keepalive.Timeout : std::chrono::seconds(10);
  int misses = 0;
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->closed || ctx.Done() || pred(*st); });
    return !(st->closed || ctx.Done());
  };
  for (;;) {
    std::shared_ptr<Timer> timer;
    if (interval > Duration::zero()) {
      st->set([](State& s) { s.tick = false; });
      timer = clock_->AfterFunc(interval, [st] { st->set([](State& s) { s.tick = true; }); });
    }
    bool alive = waitFor([&](State& s) { return interval > Duration::zero() && s.tick; });
    if (timer) timer->Stop();
    if (!alive) break;
    // One probe: its answer or its time-out, whichever comes first. The
    // probe is queued before its timer runs, so anything queued on the
    // connection after the timer is armed is served after the probe.
    st->set([](State& s) { s.probe = 0; });
    conn->Keepalive([st](bool ok) {
      st->set([ok](State& s) {
        if (s.probe == 0) s.probe = ok ? 1 : 2;
      });
    });
    auto probeTimer = clock_->AfterFunc(probeTimeout, [st] {
      st->set([](State& s) {
        if (s.probe == 0) s.probe = 2;
      });
    });
    alive = waitFor([](State& s) { return s.probe != 0; });
    probeTimer->Stop();
    if (!alive) break;
    int probe;
    {
      std::lock_guard lock(st->mu);
      probe = st->probe;
    }
    misses = probe == 1 ? 0 : misses + 1;
    if (misses >= maxMisses) break;
  }
  ctx.RemoveOnDone(id);
  conn->Close();
  closedWatch.join();
}

void Client::teardownConn() {
  std::shared_ptr<sftpfs::FS> fs;
  std::shared_ptr<SSHConn> conn;
  std::vector<std::shared_ptr<SSHConn>> hops;
  std::vector<std::unique_ptr<Bridge>> bridges;
  {
    std::lock_guard lock(mu_);
    fs = std::move(fs_);
    conn = std::move(conn_);
    hops = std::move(hops_);
    bridges = std::move(bridges_);
  }
  if (fs) (void)fs->Close();
  fs.reset();
  if (conn) conn->Close();
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) (*it)->Close();
  bridges.clear();
}

Result<std::shared_ptr<SSHConn>> Client::SSH() {
  std::lock_guard lock(mu_);
  if (!conn_ || conn_->Closed()) return Fail(ErrNotConnected);
  return conn_;
}

Result<std::shared_ptr<sftpfs::FS>> Client::SFTP() {
  std::lock_guard lock(mu_);
  if (!conn_ || conn_->Closed()) return Fail(ErrNotConnected);
  if (fs_) return fs_;
  QM_ASSIGN_OR_RETURN(fs_, sftpfs::FS::New(conn_));
  return fs_;
}

Result<ExecResult> Client::Exec(const Context& ctx, const std::string& command) {
  QM_ASSIGN_OR_RETURN(auto conn, SSH());
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<ExecResult>> result;
  };
  auto st = std::make_shared<State>();
  conn->Exec(command, [st](Result<ExecResult> r) {
    std::lock_guard lock(st->mu);
    st->result.emplace(std::move(r));
    st->cv.notify_all();
  });
  uint64_t id = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->result.has_value() || ctx.Done(); });
  bool have = st->result.has_value();
  std::optional<Result<ExecResult>> r = std::move(st->result);
  lock.unlock();
  ctx.RemoveOnDone(id);
  // A cancelled wait drops the result; the remote command runs on.
  if (!have) return Fail(ctx.Err());
  return std::move(*r);
}

Result<std::pair<ResolvedHost, AuthOptions*>> Client::resolveHop(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (auto it = hopHosts_.find(entry); it != hopHosts_.end()) {
    return std::pair<ResolvedHost, AuthOptions*>{it->second, &hopRawAuths_[entry]};
  }
  QM_ASSIGN_OR_RETURN(ParsedTarget t, ParseTarget(entry));
  ResolvedHost h;
  h.Name = entry;
  h.HostName = t.Host;
  h.Port = t.Port;
  h.User = t.User;
  applyHostDefaults(h);
  std::string key = h.User + "@" + h.Addr();
  auto it = hopAuths_.find(key);
  if (it == hopAuths_.end()) {
    AuthOptions a;
    a.Prompt = opts_.Auth.Prompt;
    a.DisableAgent = opts_.Auth.DisableAgent;
    it = hopAuths_.emplace(key, std::move(a)).first;
  }
  return std::pair<ResolvedHost, AuthOptions*>{h, &it->second};
}

Result<platform::UniqueFd> Client::openStream(const Context& ctx, SSHConn* via, const ResolvedHost& host,
                                              std::vector<std::unique_ptr<Bridge>>& bridges) {
  Duration T = dialTimeout(opts_);
  if (via != nullptr) {
    QM_ASSIGN_OR_RETURN(auto pair, platform::StreamSocketPair());
    QM_TRY(via->Tunnel(std::move(pair.first), host.HostName, host.Port));
    return std::move(pair.second);
  }
  auto [dctx, cancel] = WithTimeout(ctx, T, clock_);
  Result<netclient::ConnPtr> c = opts_.Dialer ? opts_.Dialer->DialContext(dctx, "tcp", host.Addr())
                                              : netclient::DialTCP(dctx, "tcp", host.Addr(), {T, {}, false});
  cancel();
  if (!c) return Fail(c.error());
  if (int native = (*c)->NativeHandle(); native >= 0) {
    QM_ASSIGN_OR_RETURN(int fd, platform::DupFd(native));
    return platform::UniqueFd(fd);
  }
  // A proxied stream: carried over a socket pair by two copy tasks.
  QM_ASSIGN_OR_RETURN(auto pair, platform::StreamSocketPair());
  auto b = std::make_unique<Bridge>();
  b->conn = std::move(*c);
  b->near = std::move(pair.first);
  Bridge* raw = b.get();
  b->up = std::thread([raw] {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = raw->conn->Read(buf.data(), buf.size());
      if (!n || *n == 0 || !platform::WriteAll(raw->near.Get(), std::string_view(buf.data(), *n))) break;
    }
    platform::ShutdownWrite(raw->near.Get());
  });
  b->down = std::thread([raw] {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = platform::ReadSome(raw->near.Get(), buf.data(), buf.size());
      if (!n || *n == 0 || !raw->conn->Write(std::string_view(buf.data(), *n))) break;
    }
    raw->conn->Close();
  });
  bridges.push_back(std::move(b));
  return std::move(pair.second);
}

Result<Client::Dialed> Client::dialSSH(const Context& ctx) {
  Dialed d;
  auto closeAll = [&] {
    for (auto it = d.hops.rbegin(); it != d.hops.rend(); ++it) (*it)->Close();
  };
  for (size_t i = 0; i < opts_.Host.ProxyJump.size(); ++i) {
    const std::string& entry = opts_.Host.ProxyJump[i];
    auto hop = resolveHop(entry);
    if (!hop) {
      closeAll();
      return Fail(Wrap(hop.error(), "proxy jump {}", text::Quote(entry)));
    }
    auto fd = openStream(ctx, d.hops.empty() ? nullptr : d.hops.back().get(), hop->first, d.bridges);
    if (!fd) {
      closeAll();
      return Fail(Wrap(fd.error(), "proxy jump {} ({})", i + 1, hop->first.Label()));
    }
    auto conn = newSSHClient(ctx, std::move(*fd), hop->first, *hop->second);
    if (!conn) {
      closeAll();
      return Fail(Wrap(conn.error(), "proxy jump {} ({})", i + 1, hop->first.Label()));
    }
    d.hops.push_back(*conn);
  }
  auto fd = openStream(ctx, d.hops.empty() ? nullptr : d.hops.back().get(), opts_.Host, d.bridges);
  if (!fd) {
    closeAll();
    return Fail(Wrap(fd.error(), "dial {}", opts_.Host.Label()));
  }
  auto conn = newSSHClient(ctx, std::move(*fd), opts_.Host, opts_.Auth);
  if (!conn) {
    closeAll();
    return Fail(conn.error());
  }
  d.target = *conn;
  return d;
}

Result<std::shared_ptr<SSHConn>> Client::newSSHClient(const Context& ctx, platform::UniqueFd fd,
                                                      const ResolvedHost& host, AuthOptions& auth) {
  std::string remoteAddr = platform::SocketPeerAddr(fd.Get());
  QM_ASSIGN_OR_RETURN(auto algos, opts_.HostKeys->HostKeyAlgorithms(host.Addr(), remoteAddr));
  ssh_session s = ssh_new();
  if (s == nullptr) return Fail(Error::New("remote: cannot create an SSH session"));
  bool processConfig = false;
  long timeoutSec = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(dialTimeout(opts_)).count());
  int port = host.Port;
  socket_t sock = fd.Get();
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.HostName.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!host.User.empty()) ssh_options_set(s, SSH_OPTIONS_USER, host.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec);
  if (!algos.empty()) {
    std::string list;
    for (const auto& a : algos) list += (list.empty() ? "" : ",") + a;
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  int raw = fd.Release();  // the session owns the socket from here on
  auto fail = [&](Error e) {
    ssh_disconnect(s);
    ssh_free(s);
    return Fail(classifyDialError(e));
  };
  // The watchdog: a context that ends mid-handshake closes the stream.
  uint64_t id = ctx.OnDone([raw] { platform::ShutdownSocket(raw); });
  struct Unwatch {
    const Context& c;
    uint64_t id;
    ~Unwatch() { c.RemoveOnDone(id); }
  } unwatch{ctx, id};
  if (ssh_connect(s) != SSH_OK) {
    if (ctx.Done()) return fail(ctx.Err());
    return fail(Errorf("ssh: handshake failed: {}", ssh_get_error(s)));
  }
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return fail(Errorf("ssh: no host key: {}", ssh_get_error(s)));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return fail(Error::New("ssh: cannot read the host key"));
  auto blob = hash::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return fail(Error::New("ssh: cannot read the host key"));
  PublicKey pk{blobType(*blob), *blob};
  // The host key is settled before any secret is offered.
  if (auto ok = opts_.HostKeys->Check(ctx, host.Label(), host.Addr(), remoteAddr, pk); !ok) return fail(ok.error());
  if (auto ok = authenticate(ctx, s, auth, host); !ok) return fail(ok.error());
  return SSHConn::Start(s);
}

}  // namespace qm::remote
