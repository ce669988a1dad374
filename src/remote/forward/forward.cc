#include "remote/forward/forward.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/task_group.h"
#include "netclient/conn.h"
#include "platform/sockets.h"
#include "remote/sshconn.h"
#include "text/quote.h"

namespace qm::remote::forward {

const Error ErrDuplicateName = Error::Sentinel("forward: duplicate name");
const Error ErrNotAttached = Error::Sentinel("forward: not attached to a connection");
const Error ErrBindAddressInUse = Error::Sentinel("forward: bind address in use");

struct Set::runner {
  Spec spec;
  platform::UniqueFd local;
  std::string bound;
  bool up = false;
  Error lastErr;
  std::thread accept;
  // Remote forwards: the server's listener, its accept loop and the dials of
  // the connections it carries; all dropped on detach.
  std::shared_ptr<SSHConn::ForwardListener> remote;
  std::unique_ptr<TaskGroup> remoteTasks;
};

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

Result<int> parsePortNumber(std::string_view p, int min) {
  int v = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < min || v > 65535) {
    return Fail(Error::New("port must be between 1 and 65535"));
  }
  return v;
}

Result<> checkAddress(std::string_view addr, bool bind) {
  QM_ASSIGN_OR_RETURN(auto hp, splitHostPort(trim(addr)));
  if (!bind && hp.first.empty()) return Fail(Error::New("host is required"));
  QM_TRY(parsePortNumber(hp.second, bind ? 0 : 1));
  return Ok();
}

bool isLoopbackLiteral(const std::string& host, bool& isIP) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    isIP = true;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    isIP = true;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  isIP = false;
  return false;
}

Error wrapBindError(const Error& err) {
  if (Is(err, platform::ErrAddrInUse)) return Error::Join({ErrBindAddressInUse, err});
  return err;
}

}  // namespace

std::string DirectionString(Direction d) { return d == Direction::Remote ? "remote" : "local"; }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto missingPort = [&] { return Fail(Errorf("address {}: missing port in address", addr)); };
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("address {}: missing ']' in address", addr));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missingPort();
    return std::pair<std::string, std::string>{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  if (addr.find(':') != colon) return Fail(Errorf("address {}: too many colons in address", addr));
  return std::pair<std::string, std::string>{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

Result<> Spec::Validate() const {
  if (Dir != Direction::Local && Dir != Direction::Remote) {
    return Fail(Errorf("forward: invalid direction {}", static_cast<int>(Dir)));
  }
  if (auto r = checkAddress(BindAddr, true); !r) {
    return Fail(Errorf("forward: invalid bind address {}: {}", text::Quote(BindAddr), r.error().Message()));
  }
  if (auto r = checkAddress(TargetAddr, false); !r) {
    return Fail(Errorf("forward: invalid target address {}: {}", text::Quote(TargetAddr), r.error().Message()));
  }
  return Ok();
}

std::string Spec::DefaultName() const {
  if (!Name.empty()) return Name;
  return fmt::format("{}:{}->{}", Dir == Direction::Remote ? "R" : "L", BindAddr, TargetAddr);
}

bool Spec::NonLoopbackBind() const {
  auto hp = splitHostPort(BindAddr);
  if (!hp) return false;
  const std::string& host = hp->first;
  if (host.empty() || host == "*") return true;
  bool isIP = false;
  bool loop = isLoopbackLiteral(host, isIP);
  if (isIP) return !loop;
  return host != "localhost";
}

Set::Set() = default;
Set::~Set() { Close(); }

Result<std::string> Set::start(runner& r) {
  if (r.spec.Dir == Direction::Remote) return startRemote(r, ssh_);
  if (!r.local) {
    auto hp = splitHostPort(trim(r.spec.BindAddr));
    if (!hp) return Fail(hp.error());
    auto port = parsePortNumber(hp->second, 0);
    if (!port) return Fail(port.error());
    auto fd = platform::ListenTCP(hp->first, *port);
    if (!fd) {
      r.lastErr = wrapBindError(fd.error());
      return Fail(r.lastErr);
    }
    r.local = std::move(*fd);
    r.bound = platform::SocketLocalAddr(r.local.Get());
    r.accept = std::thread([this, p = &r] { acceptLoop(p); });
  }
  r.up = true;
  r.lastErr = Error();
  return r.bound;
}

namespace {

// One connection the server forwarded: dialled here over plain TCP, then
// carried by the connection's loop; a failed dial closes the channel.
void carryForwarded(const Context& ctx, const std::shared_ptr<SSHConn>& conn, ssh_channel_struct* ch,
                    const std::string& target) {
  auto dialed = netclient::DialTCP(ctx, "tcp", target);
  if (!dialed) {
    conn->Discard(ch);
    return;
  }
  auto fd = platform::DupFd((*dialed)->NativeHandle());
  (*dialed)->Close();
  if (!fd) {
    conn->Discard(ch);
    return;
  }
  (void)conn->Bridge(platform::UniqueFd(*fd), ch);
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<std::string> Set::startRemote(runner& r, const std::shared_ptr<SSHConn>& conn) {
  if (!conn) {
    r.lastErr = ErrNotAttached;
    return Fail(r.lastErr);
  }
  closeRemote(r);  // a listener of an earlier connection is gone with it
  auto hp = splitHostPort(trim(r.spec.BindAddr));
  if (!hp) return Fail(hp.error());
  auto port = parsePortNumber(hp->second, 0);
  if (!port) return Fail(port.error());
  auto listener = conn->ListenForward(hp->first, *port);
  if (!listener) {
    r.lastErr = wrapBindError(listener.error());
    return Fail(r.lastErr);
  }
  r.remote = *listener;
  r.bound = joinHostPort(hp->first, r.remote->Port());
  r.remoteTasks = std::make_unique<TaskGroup>();
  TaskGroup* tasks = r.remoteTasks.get();
  tasks->Go([tasks, conn, l = r.remote, target = trim(r.spec.TargetAddr)](const Context&) {
    for (;;) {
      auto ch = l->Accept();
      if (!ch) return;
      if (!tasks->Go([conn, c = *ch, target](const Context& ctx) { carryForwarded(ctx, conn, c, target); })) {
        conn->Discard(*ch);
      }
    }
  });
  r.up = true;
  r.lastErr = Error();
  return r.bound;
}

void Set::closeRemote(runner& r) {
  if (r.remote) r.remote->Close();
  if (r.remoteTasks) r.remoteTasks->Close();
  r.remote.reset();
  r.remoteTasks.reset();
}

void Set::acceptLoop(runner* r) {
  std::string host;
  int port = 0;
  if (auto hp = splitHostPort(trim(r->spec.TargetAddr)); hp) {
    host = hp->first;
    if (auto p = parsePortNumber(hp->second, 1); p) port = *p;
  }
  for (;;) {
    auto c = platform::AcceptConn(r->local.Get());
    if (!c) return;
    std::shared_ptr<SSHConn> conn;
    {
      std::lock_guard lock(mu_);
      conn = ssh_;
    }
    // While detached a connection is closed at once; a failed channel open closes it too.
    if (!conn) continue;
    (void)conn->Tunnel(std::move(*c), host, port);
  }
}

void Set::stop(std::unique_ptr<runner> r) {
  if (!r) return;
  closeRemote(*r);
  if (r->local) platform::ShutdownSocket(r->local.Get());
  if (r->accept.joinable()) r->accept.join();
  r->local.Reset();
  r->up = false;
}

Result<std::string> Set::Add(const Spec& spec) {
  QM_TRY(spec.Validate());
  if (spec.NonLoopbackBind()) {
    return Fail(Errorf("forward: bind address {} is not a loopback address", text::Quote(spec.BindAddr)));
  }
  std::string name = spec.DefaultName();
  std::lock_guard lock(mu_);
  if (runs_.contains(name)) return Fail(ErrDuplicateName);
  auto r = std::make_unique<runner>();
  r->spec = spec;
  runner& ref = *r;
  runs_[name] = std::move(r);
  if (!ssh_) return std::string();
  auto bound = start(ref);
  if (!bound) {
    auto taken = std::move(runs_[name]);
    runs_.erase(name);
    stop(std::move(taken));
    return Fail(bound.error());
  }
  return bound;
}

Result<std::string> Set::Replace(const Spec& spec) {
  QM_TRY(spec.Validate());
  if (spec.NonLoopbackBind()) {
    return Fail(Errorf("forward: bind address {} is not a loopback address", text::Quote(spec.BindAddr)));
  }
  std::string name = spec.DefaultName();
  std::unique_ptr<runner> old;
  std::string bound;
  {
    std::lock_guard lock(mu_);
    if (!ssh_) return Fail(ErrNotAttached);
    auto r = std::make_unique<runner>();
    r->spec = spec;
    auto b = start(*r);
    if (!b) {
      stop(std::move(r));
      return Fail(b.error());
    }
    bound = *b;
    if (auto it = runs_.find(name); it != runs_.end()) old = std::move(it->second);
    runs_[name] = std::move(r);
  }
  stop(std::move(old));
  return bound;
}

Result<> Set::Remove(const std::string& name) {
  std::unique_ptr<runner> r;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(name);
    if (it == runs_.end()) return Fail(Error::New("forward: no such forward: " + name));
    r = std::move(it->second);
    runs_.erase(it);
  }
  stop(std::move(r));
  return Ok();
}

std::vector<Entry> Set::List() {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& [name, r] : runs_) {
    out.push_back(Entry{r->spec, r->up, r->local || r->remote ? r->bound : "", r->lastErr});
  }
  return out;
}

Result<> Set::Attach(std::shared_ptr<SSHConn> conn) {
  std::lock_guard lock(mu_);
  ssh_ = std::move(conn);
  std::vector<Error> errs;
  for (auto& [name, r] : runs_) {
    if (auto b = start(*r); !b) errs.push_back(b.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(errs));
}

void Set::Detach() {
  std::lock_guard lock(mu_);
  ssh_.reset();
  for (auto& [name, r] : runs_) {
    closeRemote(*r);
    r->up = false;
  }
}

void Set::Close() {
  std::map<std::string, std::unique_ptr<runner>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(runs_);
    ssh_.reset();
  }
  for (auto& [name, r] : taken) stop(std::move(r));
}

}  // namespace qm::remote::forward
