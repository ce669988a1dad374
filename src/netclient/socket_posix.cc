// POSIX sockets behind Conn, DialTCP and LookupHost. Sockets are non-blocking;
// every wait is a poll that also watches an eventfd, so Close, a new deadline
// or the end of a context wakes a blocked operation at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "netclient/conn.h"
#include "netclient/errors.h"
#include "platform/oserror.h"
#include "platform/unique_fd.h"
#include "url/net.h"

namespace qm::netclient {
namespace {

using url::JoinHostPort;

std::optional<int> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

using Steady = std::chrono::steady_clock;

std::optional<Steady::time_point> ToSteady(std::optional<Time> t) {
  if (!t) return std::nullopt;
  auto left = *t - std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(left);
}

// Milliseconds to wait for a deadline, rounded up; -1 without one.
int PollTimeout(std::optional<Steady::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

void Signal(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

void Drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

NetErrorKind KindOfErrno(int code) {
  switch (code) {
    case ECONNREFUSED: return NetErrorKind::kRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return NetErrorKind::kReset;
    case ETIMEDOUT: return NetErrorKind::kTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return NetErrorKind::kUnreachable;
    default: return NetErrorKind::kOther;
  }
}

std::string SockAddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrString(ss);
}

class SocketConn : public Conn {
 public:
  SocketConn(int fd, std::string local, std::string remote)
      : fd_(fd),
        read_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        write_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~SocketConn() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard op(read_mu_);
    for (;;) {
      std::optional<Steady::time_point> deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(OpError("read", "", kErrClosed, NetErrorKind::kClosed));
        deadline = read_deadline_;
      }
      if (deadline && Steady::now() >= *deadline) return Fail(TimeoutError("read"));
      if (n == 0) return size_t{0};
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(SysError("read", e));
      Wait(POLLIN, read_wake_.Get(), deadline);
    }
  }

  Result<> Write(std::string_view data) override {
    std::lock_guard op(write_mu_);
    size_t sent = 0;
    while (sent < data.size()) {
      std::optional<Steady::time_point> deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(OpError("write", "", kErrClosed, NetErrorKind::kClosed));
        deadline = write_deadline_;
      }
      if (deadline && Steady::now() >= *deadline) return Fail(TimeoutError("write"));
      ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (r >= 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(SysError("write", e));
      Wait(POLLOUT, write_wake_.Get(), deadline);
    }
    return Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    Signal(read_wake_.Get());
    Signal(write_wake_.Get());
    // Pending operations leave at once; the descriptor is released only after.
    std::scoped_lock ops(read_mu_, write_mu_);
    ::close(fd_);
    fd_ = -1;
  }

  void SetReadDeadline(std::optional<Time> t) override {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = ToSteady(t);
    }
    Signal(read_wake_.Get());
  }
  void SetWriteDeadline(std::optional<Time> t) override {
    {
      std::lock_guard lock(mu_);
      write_deadline_ = ToSteady(t);
    }
    Signal(write_wake_.Get());
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int NativeHandle() const override {
    std::lock_guard lock(mu_);
    return closed_ ? -1 : fd_;
  }

 private:
  void Wait(short events, int wake, std::optional<Steady::time_point> deadline) {
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, PollTimeout(deadline));
    if (r > 0 && (fds[1].revents & POLLIN)) Drain(wake);
  }

  std::string Addrs() const { return local_.empty() ? remote_ : local_ + "->" + remote_; }

  // "read tcp a->b: <cause>"
  Error OpError(std::string_view op, std::string_view syscall, Error cause, NetErrorKind kind) const {
    std::string text = fmt::format("{} tcp {}: ", op, Addrs());
    if (!syscall.empty()) text += fmt::format("{}: ", syscall);
    text += cause.Message();
    return MakeNetError(kind, std::move(text), cause);
  }
  Error SysError(std::string_view op, int code) const {
    return MakeNetError(KindOfErrno(code),
                        fmt::format("{} tcp {}: {}: {}", op, Addrs(), op, platform::ErrorText(code)));
  }
  Error TimeoutError(std::string_view op) const {
    return MakeNetError(NetErrorKind::kTimeout, fmt::format("{} tcp {}: i/o timeout", op, Addrs()));
  }

  int fd_;
  platform::UniqueFd read_wake_;
  platform::UniqueFd write_wake_;
  std::string local_;
  std::string remote_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Steady::time_point> read_deadline_;
  std::optional<Steady::time_point> write_deadline_;
};

// An eventfd that a context's end signals, for waits in poll.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) : ctx_(ctx) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::weak_ptr<State> weak = state_;
    id_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        if (s->fd >= 0) Signal(s->fd);
      }
    });
  }
  ~ContextWaker() {
    ctx_.RemoveOnDone(id_);
    std::lock_guard lock(state_->mu);
    ::close(state_->fd);
    state_->fd = -1;
  }
  int fd() const { return state_->fd; }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
  };
  Context ctx_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  uint64_t id_ = 0;
};

// Go maps the context's end to these texts, keeping the context's error reachable.
Error ContextDialError(const Context& ctx) {
  Error cerr = ctx.Err();
  if (Is(cerr, kDeadlineExceeded)) return MakeNetError(NetErrorKind::kTimeout, "i/o timeout", cerr);
  return MakeNetError(NetErrorKind::kOther, "operation was canceled", cerr);
}

bool ParseIPLiteral(const std::string& host, sockaddr_storage& ss, socklen_t& len, int port) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string h = host;
  std::string zone;
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (!zone.empty()) a6->sin6_scope_id = ::if_nametoindex(zone.c_str());
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void SetKeepAlive(int fd, Duration keep_alive) {
  if (keep_alive < Duration::zero()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive == Duration::zero() ? 15s : keep_alive);
  int on = 1;
  int s = static_cast<int>(std::max<long long>(1, secs.count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
}

// One connect attempt to one address, bounded by deadline and ctx.
Result<int> ConnectOne(const Context& ctx, const std::string& ip, int port, std::optional<Steady::time_point> deadline,
                       const std::string& addr_text) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ParseIPLiteral(ip, ss, len, port)) {
    return Fail(MakeNetError(NetErrorKind::kOther, fmt::format("dial tcp {}: invalid address", addr_text)));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    return Fail(
        MakeNetError(KindOfErrno(e), fmt::format("dial tcp {}: socket: {}", addr_text, platform::ErrorText(e))));
  }
  auto fail = [&](NetErrorKind kind, std::string cause, Error sentinel = Error()) {
    ::close(fd);
    return Fail(MakeNetError(kind, fmt::format("dial tcp {}: {}", addr_text, cause), std::move(sentinel)));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EINTR) return fail(KindOfErrno(e), "connect: " + platform::ErrorText(e));
    ContextWaker waker(ctx);
    for (;;) {
      if (ctx.Done()) {
        Error ce = ContextDialError(ctx);
        return fail(AsNetError(ce)->kind, ce.Message(), ctx.Err());
      }
      int timeout = PollTimeout(deadline);
      if (deadline && timeout == 0) return fail(NetErrorKind::kTimeout, "i/o timeout");
      pollfd fds[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(KindOfErrno(soerr), "connect: " + platform::ErrorText(soerr));
  }
  return fd;
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host_in, bool ipv4_only) {
  std::string host(host_in);
  {
    sockaddr_storage ss;
    socklen_t len;
    if (ParseIPLiteral(host, ss, len, 0)) {
      if (ipv4_only && ss.ss_family != AF_INET) {
        return Fail(MakeNetError(NetErrorKind::kDNS, fmt::format("lookup {}: no suitable address found", host)));
      }
      return std::vector<std::string>{host};
    }
  }
  if (host.empty()) return Fail(MakeNetError(NetErrorKind::kDNS, "lookup : no such host"));
  if (ctx.Done()) {
    Error ce = ContextDialError(ctx);
    return Fail(MakeNetError(AsNetError(ce)->kind, fmt::format("lookup {}: {}", host, ce.Message()), ctx.Err()));
  }

  // getaddrinfo cannot be interrupted: it runs on a thread of the shared
  // executor that a cancelled caller simply stops waiting for.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  auto shared = std::make_shared<Shared>();
  Executor::Shared().Go([shared, host, ipv4_only](const Context&) {
    addrinfo hints{};
    hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    if (rc == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        if (ai->ai_family == AF_INET) {
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        } else if (ai->ai_family == AF_INET6) {
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        } else {
          continue;
        }
        std::string a = buf;
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->rc = rc;
    shared->addrs = std::move(addrs);
    shared->cv.notify_all();
  });

  uint64_t id = ctx.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || shared->cancelled; });
  bool done = shared->done;
  int rc = shared->rc;
  auto addrs = shared->addrs;
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!done) {
    Error ce = ContextDialError(ctx);
    return Fail(MakeNetError(AsNetError(ce)->kind, fmt::format("lookup {}: {}", host, ce.Message()), ctx.Err()));
  }
  if (rc != 0 || addrs.empty()) {
    std::string cause;
    switch (rc) {
      case 0:
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
      case EAI_FAIL: cause = "no such host"; break;
      case EAI_AGAIN: cause = "server misbehaving"; break;
      default:
        cause = ::gai_strerror(rc);
        if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    }
    if (rc == 0 && ipv4_only) cause = "no suitable address found";
    return Fail(MakeNetError(NetErrorKind::kDNS, fmt::format("lookup {}: {}", host, cause)));
  }
  return addrs;
}

Result<ConnPtr> DialTCP(const Context& ctx, std::string_view network, std::string_view address,
                        const DialOptions& options) {
  bool v4 = options.ipv4_only || network == "tcp4";
  bool v6 = network == "tcp6";
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(MakeNetError(NetErrorKind::kOther, fmt::format("dial {}: unknown network {}", network, network)));
  }
  auto hp = url::SplitHostPort(address);
  if (!hp) return Fail(MakeNetError(NetErrorKind::kOther, fmt::format("dial tcp: {}", hp.error().Message())));
  auto port = ParsePort(hp->port);
  if (!port) {
    return Fail(MakeNetError(NetErrorKind::kOther, fmt::format("dial tcp: lookup tcp/{}: unknown port", hp->port)));
  }
  std::optional<Steady::time_point> deadline;
  if (options.timeout > Duration::zero()) deadline = Steady::now() + options.timeout;

  std::string host = hp->host.empty() ? (v6 ? "::1" : "127.0.0.1") : hp->host;
  std::vector<std::string> ips;
  {
    // The resolver is bounded by the same time-out as the connection.
    std::pair<Context, CancelFunc> bounded =
        options.timeout > Duration::zero() ? WithTimeout(ctx, options.timeout, &SystemClock()) : WithCancel(ctx);
    auto r = LookupHost(bounded.first, host, v4);
    bounded.second();
    if (!r) {
      // A resolver time-out of our own reads as Go's dial time-out.
      if (!ctx.Done() && Is(r.error(), kDeadlineExceeded)) {
        return Fail(MakeNetError(NetErrorKind::kTimeout, fmt::format("dial tcp: lookup {}: i/o timeout", host)));
      }
      return Fail(Error::WithCause(fmt::format("dial tcp: {}", r.error().Message()), r.error()));
    }
    ips = std::move(*r);
  }
  if (v6) std::erase_if(ips, [](const std::string& ip) { return ip.find(':') == std::string::npos; });
  if (v4) std::erase_if(ips, [](const std::string& ip) { return ip.find(':') != std::string::npos; });
  if (ips.empty()) {
    return Fail(MakeNetError(NetErrorKind::kDNS, fmt::format("dial tcp: lookup {}: no suitable address found", host)));
  }

  Error first;
  for (size_t i = 0; i < ips.size(); ++i) {
    // Like Go, later addresses keep part of the time so that one dead address
    // does not use up the whole budget.
    std::optional<Steady::time_point> part = deadline;
    if (deadline && ips.size() - i > 1) {
      auto left = *deadline - Steady::now();
      auto share = left / static_cast<long>(ips.size() - i);
      part = Steady::now() + std::max<Steady::duration>(share, std::min<Steady::duration>(left, 2s));
    }
    std::string addr_text = JoinHostPort(ips[i], std::to_string(*port));
    auto fd = ConnectOne(ctx, ips[i], *port, part, addr_text);
    if (!fd) {
      if (!first) first = fd.error();
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(*fd, options.keep_alive);
    return ConnPtr(std::make_unique<SocketConn>(*fd, LocalAddrOf(*fd), addr_text));
  }
  return Fail(first);
}

}  // namespace qm::netclient
