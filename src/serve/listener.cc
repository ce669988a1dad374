/*
 * Serves HTTP/1.1 over TCP: Listen binds the socket, and RunGracefulListener accepts connections
 * until its context ends and then shuts down in two stages. A single I/O thread does the
 * accepting, the reading and the timers, while each request runs its handler on a thread of its
 * own that writes the reply straight to the socket. When the reply is done the worker posts back
 * to the I/O thread, which reads the next request or closes the connection. The shared server
 * state holds the open connections and counts the running requests, and shutdown waits for that
 * count to reach zero.
 */
#include "serve/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "url/net.h"

namespace qm::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The order of the members matters: the acceptor uses ioc, so it is declared after it and
// destroyed before it.
struct Listener::impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string addr;
  bool loopback = false;
};

Listener::Listener(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Listener::~Listener() = default;
std::string Listener::Addr() const { return p_->addr; }
bool Listener::Loopback() const { return p_->loopback; }

Result<std::unique_ptr<Listener>> Listen(std::string_view address) {
  QM_ASSIGN_OR_RETURN(url::HostPort hp, url::SplitHostPort(address));
  std::string host = hp.host.empty() ? "0.0.0.0" : hp.host;
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return Failf("listen tcp {}: the address must be an IP address", address);
  unsigned long port = 0;
  try {
    // An empty port becomes 0, which lets the system choose a free one. stoul throws when the text
    // does not start as a number or is too large.
    port = hp.port.empty() ? 0 : std::stoul(hp.port);
  } catch (...) {
    return Failf("listen tcp {}: invalid port", address);
  }
  // Checked before the narrowing below, where 65536 would wrap round to 0.
  if (port > 65535) return Failf("listen tcp {}: invalid port", address);
  auto p = std::make_unique<Listener::impl>();
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  p->acceptor.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acceptor.bind(ep, ec);
  if (!ec) p->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", address, ec.message());
  // Read back after binding, so that a requested port 0 shows as the port really chosen. An IPv6
  // address is put in brackets to set it apart from the port, as in [::1]:8080.
  auto local = p->acceptor.local_endpoint();
  p->addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                    : fmt::format("{}:{}", local.address().to_string(), local.port());
  p->loopback = local.address().is_loopback();
  return std::make_unique<Listener>(std::move(p));
}

namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Replies with these statuses end at the header, so the writer sends them neither a length nor
// chunks.
bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

class serverState;

// One connection: requests are read on the I/O thread; while a handler runs
// on its worker, the worker alone writes to the socket and the I/O thread only
// watches it for the client going away.
class conn : public std::enable_shared_from_this<conn> {
 public:
  conn(tcp::socket s, serverState& st) : stream_(std::move(s)), st_(st) {}
  void start() { readNext(true); }
  void closeIfIdle();
  void forceClose();

 private:
  friend class connWriter;
  void readNext(bool first);
  void onRead(beast::error_code ec);
  void serve(http::request<http::string_body> req);
  void watchForGone(uint64_t gen);
  void finished(bool keep);
  bool sendAll(std::string_view data);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  serverState& st_;
  std::mutex mu_;
  // True from the moment a request is handed to its worker until the I/O thread has taken the
  // connection back.
  bool busy_ = false;
  bool closed_ = false;
  // Raised when a request starts and again when it ends, so a watcher left over from an earlier
  // request finds a different number and does nothing.
  uint64_t gen_ = 0;
  CancelFunc cancel_;
};

// What one run of the listener shares between the I/O thread, the workers and the shutting-down
// caller. It lives on that caller's stack, so nothing may use it after the run returns.
class serverState {
 public:
  serverState(Listener::impl& l, Handler h, ListenerOptions o) : l_(l), handler_(std::move(h)), o_(o) {}
  Listener::impl& l_;
  Handler handler_;
  ListenerOptions o_;
  std::atomic<bool> shutting_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  // Keeps a connection reachable for shutdown until it is dropped.
  std::set<std::shared_ptr<conn>> conns_;

  void accept() {
    l_.acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        // Closing the acceptor aborts the pending accept, and returning here without a new one
        // ends the loop.
        if (ec == net::error::operation_aborted || shutting_) return;
        log::Warn("serve: accept", {{"err", ec.message()}});
        // Out of descriptors and the like: try again shortly.
        auto t = std::make_shared<net::steady_timer>(l_.ioc, std::chrono::milliseconds(50));
        // The timer is captured by its own callback, which keeps it alive until it fires.
        t->async_wait([this, t](beast::error_code) { accept(); });
        return;
      }
      // Replies go out in two writes (head, body): without this the body's
      // last segment waits for the client's delayed acknowledgement.
      beast::error_code nodelay;
      s.set_option(tcp::no_delay(true), nodelay);
      auto c = std::make_shared<conn>(std::move(s), *this);
      {
        std::lock_guard lock(mu_);
        conns_.insert(c);
      }
      c->start();
      accept();
    });
  }
  void drop(const std::shared_ptr<conn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
};

// Collects a reply in memory and sends it with a Content-Length at the end, unless the handler
// flushes. From the first Flush on the header is out, each Write goes to the socket, and the body
// is sent in chunks.
class connWriter : public ResponseWriter {
 public:
  connWriter(conn& c, bool head, bool keep) : c_(c), head_(head), keep_(keep) {}
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; later calls change nothing.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (streaming_) return sendChunk(data);
    buf_.append(data);
    return true;
  }
  bool CanFlush() const override { return true; }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return;
    if (!streaming_) {
      streaming_ = true;
      // Settled at the first flush and kept for the whole reply, since the header sent next
      // announces it.
      chunked_ = !bodyless(status_) && !head_;
      if (!sendHead(std::nullopt)) return;
      std::string pending = std::move(buf_);
      buf_.clear();
      if (!pending.empty()) sendChunk(pending);
    }
  }
  // Ends the reply; false when the connection cannot carry another.
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!streaming_) {
      // A HEAD reply still reports the size of the body it would have had, though the body itself
      // is not sent.
      size_t n = bodyless(status_) ? 0 : buf_.size();
      if (!sendHead(n)) return false;
      if (!head_ && n > 0 && !c_.sendAll(buf_)) return fail();
      return keep_;
    }
    if (chunked_ && !c_.sendAll("0\r\n\r\n")) return fail();
    // Without chunks a streamed reply is ended only by closing, so the connection cannot be used
    // again.
    return keep_ && chunked_;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool sendHead(std::optional<size_t> length) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [k, v] : header_.All()) {
      // A line break would let a value start a header line of its own, so such a field is left out
      // of the reply.
      if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n: ") != std::string::npos) continue;
      h += k + ": " + v + "\r\n";
    }
    if (!bodyless(status_)) {
      if (length) {
        h += fmt::format("Content-Length: {}\r\n", *length);
      } else if (chunked_) {
        h += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_ || (streaming_ && !chunked_)) h += "Connection: close\r\n";
    h += "\r\n";
    if (!c_.sendAll(h)) return fail();
    return true;
  }
  bool sendChunk(std::string_view data) {
    // Empty data must not be framed: a chunk of size zero marks the end of the body.
    if (data.empty() || head_ || bodyless(status_)) return true;
    if (!chunked_) return c_.sendAll(data) || fail();
    // The size is in hexadecimal, so 26 bytes are announced as "1a".
    std::string frame = fmt::format("{:x}\r\n", data.size());
    frame.append(data);
    frame += "\r\n";
    return c_.sendAll(frame) || fail();
  }

  conn& c_;
  bool head_;
  bool keep_;
  HeaderMap header_;
  int status_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string buf_;
};

void conn::readNext(bool first) {
  // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
  // already hold the start of a pipelined request.
  parser_.emplace();
  parser_->body_limit(st_.o_.BodyLimit);
  parser_->header_limit(64 * 1024);
  // The deadline covers the whole read that follows, header and body, and not just the wait for
  // the first byte.
  stream_.expires_after(first ? st_.o_.ReadHeaderTimeout : st_.o_.IdleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void conn::onRead(beast::error_code ec) {
  auto self = shared_from_this();
  if (ec) {
    if (ec == http::error::body_limit) {
      std::string r =
          "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 24\r\nConnection: close\r\n\r\n413 request too large\r\n\r\n";
      sendAll(r.substr(0, r.size() - 2));
    } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::operation_aborted &&
               ec != net::error::eof && ec != net::error::connection_reset) {
      sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    forceClose();
    return;
  }
  stream_.expires_never();
  serve(parser_->release());
}

void conn::serve(http::request<http::string_body> req) {
  auto self = shared_from_this();
  auto [ctx, cancel] = WithCancel(Background());
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    busy_ = true;
    cancel_ = cancel;
    gen = ++gen_;
  }
  {
    // Counted before the worker exists, so shutdown cannot see zero while a request is about to
    // start.
    std::lock_guard lock(st_.mu_);
    ++st_.active_;
  }
  watchForGone(gen);
  auto r = std::make_shared<Request>();
  r->Method = std::string(req.method_string());
  r->Target = std::string(req.target());
  for (const auto& f : req) r->Header.Add(std::string(f.name_string()), std::string(f.value()));
  r->Host = r->Header.Get("Host");
  r->Body = std::move(req.body());
  beast::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    r->RemoteAddr = remote.address().is_v6() ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                                             : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }
  r->Ctx = ctx;
  // Once shutdown has begun, the reply tells the client that the connection will close.
  bool keep = req.keep_alive() && !st_.shutting_;
  bool head = r->Method == "HEAD";
  // The thread is detached and never joined; shutdown learns of its end through active_. The
  // captured self keeps the connection alive meanwhile.
  std::thread([self, r, keep, head, cancel = cancel]() mutable {
    connWriter w(*self, head, keep);
    if (!SplitTarget(*r)) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write("400 Bad Request\n");
    } else {
      try {
        self->st_.handler_(w, *r);
      } catch (const std::exception& e) {
        log::Error("serve: handler failed", {{"path", r->Path}, {"err", std::string(e.what())}});
      }
    }
    // Read before cancel(), which would itself mark the context as done. A client that has already
    // left makes the connection unfit for another request.
    bool again = w.finish() && !r->Ctx.Done();
    cancel();
    // Taken as a plain pointer because self is released before the count goes down.
    serverState* st = &self->st_;
    self->finished(again);
    // Nothing of this request may outlive the count that shutdown waits for.
    self.reset();
    r.reset();
    // The notification is sent with the lock held: the waiting caller cannot go on and destroy the
    // state until this thread has let go of the mutex.
    std::lock_guard lock(st->mu_);
    --st->active_;
    st->idle_.notify_all();
  }).detach();
}

void conn::watchForGone(uint64_t gen) {
  // The socket becomes readable both when bytes arrive and when the client closes; the peek below
  // tells the two apart.
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](beast::error_code ec) {
    if (ec) return;
    std::lock_guard lock(self->mu_);
    if (self->gen_ != gen || !self->busy_) return;
    char b;
    // Peeking leaves the byte in place for the next request's read, and MSG_DONTWAIT keeps the I/O
    // thread from blocking.
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero bytes or an error: the client went away. Bytes: a pipelined request waits its turn.
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) self->cancel_();
  });
}

void conn::finished(bool keep) {
  auto self = shared_from_this();
  // Posted so that the next read and the closing of the socket happen on the I/O thread and not on
  // the worker.
  net::post(st_.l_.ioc, [self, keep] {
    {
      std::lock_guard lock(self->mu_);
      self->busy_ = false;
      ++self->gen_;
    }
    beast::error_code ec;
    // Ends the watch for a departed client before the next read begins on the same socket.
    self->stream_.socket().cancel(ec);
    if (keep && !self->st_.shutting_ && !self->closed_) {
      self->readNext(false);
    } else if (self->closed_) {
      self->stream_.socket().close(ec);
      self->st_.drop(self);
    } else {
      self->forceClose();
    }
  });
}

void conn::closeIfIdle() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    idle = !busy_;
  }
  if (idle) forceClose();
}

void conn::forceClose() {
  bool busy;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    busy = busy_;
    if (busy) cancel_();
  }
  beast::error_code ec;
  // Shutting the socket down makes a worker's pending send fail, while the descriptor number stays
  // taken and cannot be given to another connection.
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  // A worker may still be writing to the descriptor: it is closed once the worker is done.
  if (!busy) {
    stream_.socket().close(ec);
    st_.drop(shared_from_this());
  }
}

// Sends everything or returns false, blocking the calling thread. Workers use it for replies, and
// the I/O thread for the short error replies in onRead.
bool conn::sendAll(std::string_view data) {
  int fd = stream_.socket().native_handle();
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // A full socket buffer: wait for room, but never past the client leaving.
      pollfd p{fd, POLLOUT, 0};
      // Waits at most a second at a time, so that a forced close is noticed through closed_ even
      // if the socket never gets room.
      int pr = ::poll(&p, 1, 1000);
      if (pr < 0 && errno != EINTR) return false;
      if (pr > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      std::lock_guard lock(mu_);
      if (closed_) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Error RunGracefulListener(const Context& ctx, Listener& listener, Handler handler, ListenerOptions options) {
  Listener::impl& l = listener.get();
  serverState st(l, std::move(handler), options);
  st.accept();
  // Keeps run() from returning while no operation is pending, for instance after the acceptor is
  // closed and a handler is still working.
  auto guard = net::make_work_guard(l.ioc);
  std::thread io([&] { l.ioc.run(); });

  ctx.Wait();
  log::Info("serve: shutting down gracefully");
  st.shutting_ = true;
  // Run on the I/O thread, which owns the acceptor and the connections' reads. Idle connections
  // close now, and busy ones may finish their reply.
  net::post(l.ioc, [&] {
    beast::error_code ec;
    l.acceptor.close(ec);
    std::set<std::shared_ptr<conn>> conns;
    {
      std::lock_guard lock(st.mu_);
      // A copy is walked with the lock released, because closing a connection calls drop, which
      // takes the same mutex and erases from the set.
      conns = st.conns_;
    }
    for (const auto& c : conns) c->closeIfIdle();
  });
  {
    std::unique_lock lock(st.mu_);
    if (!st.idle_.wait_for(lock, options.ShutdownTimeout, [&] { return st.active_ == 0; })) {
      log::Warn("serve: graceful shutdown failed", {{"err", "context deadline exceeded"}});
    }
  }
  // Whatever still runs (event streams) is ended now.
  net::post(l.ioc, [&] {
    std::set<std::shared_ptr<conn>> conns;
    {
      std::lock_guard lock(st.mu_);
      conns = st.conns_;
    }
    // Busy connections have their request's context cancelled as well as their socket shut down,
    // so a handler that waits on the context is woken.
    for (const auto& c : conns) c->forceClose();
  });
  {
    std::unique_lock lock(st.mu_);
    // This wait has no time limit, since the workers use st and the listener: a handler that
    // ignores its cancelled context holds up the return.
    st.idle_.wait(lock, [&] { return st.active_ == 0; });
  }
  guard.reset();
  // Stopped only after the last worker has counted itself out; the join then ensures that no
  // callback touches st as it goes out of scope.
  l.ioc.stop();
  io.join();
  return Error();
}

}  // namespace qm::serve
