#include "serve/http/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/log.h"
#include "platform/heap.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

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
    port = hp.port.empty() ? 0 : std::stoul(hp.port);
  } catch (...) {
    return Failf("listen tcp {}: invalid port", address);
  }
  if (port > 65535) return Failf("listen tcp {}: invalid port", address);
  auto p = std::make_unique<Listener::impl>();
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  p->acceptor.open(ep.protocol(), ec);
  if (!ec) p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acceptor.bind(ep, ec);
  if (!ec) p->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", address, ec.message());
  auto local = p->acceptor.local_endpoint();
  p->addr = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                    : fmt::format("{}:{}", local.address().to_string(), local.port());
  p->loopback = local.address().is_loopback();
  return std::make_unique<Listener>(std::move(p));
}

namespace {

// A body of a megabyte or more (an image upload) is advised onto large pages:
// writing megabytes into freshly mapped memory faults in every small page,
// which costs several times the copy itself.
constexpr size_t kLargeRequestBody = size_t{1} << 20;
// After the shutdown deadline and the forced close, how long a handler still
// running may take to notice before the server leaves it behind.
constexpr auto kStuckHandlerGrace = std::chrono::seconds(1);

// A request body read straight into its string: beast's string body fills
// each piece with zeros before copying it in, one more pass over an upload
// of megabytes. The parser checks the body limit before init reserves.
struct requestBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      const auto n = static_cast<size_t>(*length);
      body_.reserve(n);
      if (n >= kLargeRequestBody) platform::AdviseLargePages(body_.data(), body_.capacity());
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t extra = beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The memory of the last large body, kept a short while for the next one:
// writing megabytes into freshly mapped memory faults in every page, which on
// a virtual machine costs several times the copy itself. Given back after a
// quiet spell, so that an idle server holds none of it.
class spareBody : public std::enable_shared_from_this<spareBody> {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(5);

  explicit spareBody(net::io_context& ioc) : ioc_(ioc) {}

  // Empty, with the kept room when it holds n bytes.
  std::string take(size_t n) {
    std::string room;
    std::lock_guard lock(mu_);
    if (spare_.capacity() >= n) room.swap(spare_);
    room.clear();
    return room;
  }
  // The body's memory, once nothing reads the body any more (any thread).
  void give(std::string&& body) {
    std::string dropped;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (body.capacity() > spare_.capacity()) {
      dropped.swap(spare_);
      spare_.swap(body);
    }
    given_ = std::chrono::steady_clock::now();
    if (armed_) return;
    armed_ = true;
    // Posted under the lock: stop() runs before the I/O context goes.
    net::post(ioc_, [self = shared_from_this()] { self->arm(kQuiet); });
  }
  // The server is ending: nothing more is kept or timed.
  void stop() {
    std::string dropped;
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(spare_);
  }

 private:
  void arm(Duration after) {
    auto timer = std::make_shared<net::steady_timer>(ioc_, after);
    timer->async_wait([self = shared_from_this(), timer](beast::error_code ec) {
      if (!ec) self->expire();
    });
  }
  // On the I/O thread.
  void expire() {
    std::string dropped;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const auto quietFor = std::chrono::steady_clock::now() - given_;
    if (quietFor < kQuiet) return arm(std::chrono::duration_cast<Duration>(kQuiet - quietFor));
    dropped.swap(spare_);
    armed_ = false;
  }

  net::io_context& ioc_;
  std::mutex mu_;
  std::string spare_;
  std::chrono::steady_clock::time_point given_;
  bool armed_ = false;
  bool stopped_ = false;
};

// A connection's read buffer. Beast reads at most 64 KiB at a time into a
// buffer of its own; this one lets a read fill all the room reserved.
struct readBuffer : beast::flat_buffer {};
size_t read_size_helper(readBuffer& b, size_t) {
  return std::min(std::max<size_t>(512, b.capacity() - b.size()), b.max_size() - b.size());
}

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

bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Runs handlers off the I/O thread. An event stream keeps its worker for as
// long as it runs, so a task never waits for a busy worker: it goes to an idle
// one, else to a new thread. A finished worker stays for the next task (its
// stack and allocator memory warm) unless enough are idle already or none
// comes within the idle time-out.
class workerPool {
 public:
  workerPool(size_t max_idle, Duration idle_timeout) : maxIdle_(max_idle), idleTimeout_(idle_timeout) {}
  ~workerPool() {
    std::list<worker> all;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      for (slot* s : idle_) {
        s->stop = true;
        s->cv.notify_one();
      }
      idle_.clear();
      ended_.wait(lock, [&] { return live_ == 0; });
      all.swap(workers_);
    }
    // Every worker has left its loop; the jthreads join as the list goes.
  }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void run(std::function<void()> task) {
    std::list<worker> finished;  // joined after the lock is released
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      slot* s = idle_.back();  // the most recently used: its memory is the warmest
      idle_.pop_back();
      s->task = std::move(task);
      s->cv.notify_one();
      return;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    ++live_;
    auto me = workers_.emplace(workers_.end());
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    try {
      me->thread = std::jthread([this, me, held] { loop(me, std::move(*held)); });
    } catch (const std::system_error& e) {
      // Out of threads: a running worker takes the task when it is done, or,
      // with none running, the caller runs it itself.
      log::Error("serve: cannot start a worker", {{"err", std::string(e.what())}});
      workers_.erase(me);
      if (--live_ > 0) {
        backlog_.push_back(std::move(*held));
        return;
      }
      ended_.notify_all();
      lock.unlock();
      (*held)();
    }
  }

 private:
  struct slot {
    std::condition_variable cv;
    std::function<void()> task;
    bool stop = false;
  };
  struct worker {
    std::jthread thread;
    bool done = false;  // left its loop: joining it is brief
  };

  void loop(std::list<worker>::iterator self, std::function<void()> task) {
    slot me;
    std::unique_lock lock(mu_, std::defer_lock);
    for (;;) {
      task();
      task = nullptr;
      lock.lock();
      if (!backlog_.empty()) {
        task = std::move(backlog_.front());
        backlog_.pop_front();
        lock.unlock();
        continue;
      }
      if (stopping_ || idle_.size() >= maxIdle_) break;
      idle_.push_back(&me);
      me.cv.wait_for(lock, idleTimeout_, [&] { return me.task || me.stop; });
      if (!me.task) {
        // Timed out or stopped: whoever hands out tasks must not find this slot.
        idle_.erase(std::remove(idle_.begin(), idle_.end(), &me), idle_.end());
        break;
      }
      task = std::move(me.task);
      me.task = nullptr;
      lock.unlock();
    }
    --live_;
    self->done = true;
    ended_.notify_all();
  }

  const size_t maxIdle_;
  const Duration idleTimeout_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<slot*> idle_;
  std::deque<std::function<void()>> backlog_;
  std::list<worker> workers_;
  size_t live_ = 0;
  bool stopping_ = false;
};

class serverState;

// One connection. Requests are read on the I/O thread; while a handler runs
// on its worker, the worker alone writes to the socket and the I/O thread only
// watches it for the client going away. After a kept-alive reply the worker
// waits a moment for the client's next request and, when it comes, reads and
// serves it itself, so back-to-back requests skip two thread hand-overs.
class conn : public std::enable_shared_from_this<conn> {
 public:
  conn(tcp::socket s, serverState& st);
  void start() { readNext(); }
  void closeIfIdle();
  void forceClose();
  // Ends the request of a streamed reply (an event stream never ends itself).
  void endIfStreaming();
  // The method and path of the request a worker runs, "" when none runs.
  std::string runningRoute();
  // A stream begun while shutting down is ended at once.
  void streamStarted();

 private:
  friend class connWriter;
  // One request from its reading to its last byte sent.
  struct job {
    std::shared_ptr<Request> r;
    CancelFunc cancel;
    uint64_t gen = 0;
    bool keep = false;
    bool head = false;
  };
  enum class next { ready, handBack, closed, failed };

  void newParser();
  void readNext();
  void onHeader(beast::error_code ec);
  void onRead(beast::error_code ec);
  size_t readRoom() const;
  void widenReceiveWindow(size_t length);
  // A large body its handler takes as it arrives (ListenerOptions::StreamsBody).
  bool streamsBody() const;
  void handOnArriving();
  // Reads more of a body on the worker, until the read deadline; 0 when it cannot.
  size_t readArriving(char* room, size_t n);
  // Answers a request that could not be read, then closes (I/O thread).
  void reject(beast::error_code ec);
  // Only while the connection is counted (serverState::enter, until finished).
  job begin(http::request<requestBody> req);
  static void work(std::shared_ptr<conn> self, job j);
  bool respond(job& j);
  next linger(http::request<requestBody>& req, beast::error_code& err);
  void watchForGone(uint64_t gen);
  void finished(bool keep, beast::error_code err = {});
  bool sendAll(std::string_view data) { return sendAll({data}); }
  // The pieces in order, in as few sends as the socket takes.
  bool sendAll(std::initializer_list<std::string_view> pieces);

  beast::tcp_stream stream_;
  int fd_;
  std::string remote_;
  readBuffer buffer_;
  // Kept between reads while a request is only partly in.
  std::optional<http::request_parser<requestBody>> parser_;
  // When the request being read must be in (its header and body).
  std::chrono::steady_clock::time_point readDeadline_;
  serverState& st_;
  std::mutex mu_;
  bool busy_ = false;       // a worker owns the socket
  bool lingering_ = false;  // ... and only waits for the next request
  bool arriving_ = false;   // ... or for the rest of a body its handler takes as it comes
  bool closed_ = false;
  bool streaming_ = false;  // the worker's reply is a stream
  uint64_t gen_ = 0;
  CancelFunc cancel_;
  std::string route_;  // of the request a worker runs
};

class serverState {
 public:
  serverState(Listener::impl& l, Handler h, ListenerOptions o)
      : l_(l), handler_(std::move(h)), o_(o), workers_(o.MaxIdleWorkers, o.WorkerIdleTimeout) {}
  ~serverState() { spare_->stop(); }
  Listener::impl& l_;
  Handler handler_;
  ListenerOptions o_;
  std::shared_ptr<spareBody> spare_ = std::make_shared<spareBody>(l_.ioc);
  std::atomic<bool> shutting_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connections a worker owns: a request runs or is about to
  bool stopped_ = false;  // the last wait for running requests is over: no new ones
  std::set<std::shared_ptr<conn>> conns_;
  // Last, so that it is gone, every worker ended, before the rest.
  workerPool workers_;

  void accept() {
    l_.acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == net::error::operation_aborted || shutting_) return;
        log::Warn("serve: accept", {{"err", ec.message()}});
        // Out of descriptors and the like: try again shortly.
        auto t = std::make_shared<net::steady_timer>(l_.ioc, std::chrono::milliseconds(50));
        t->async_wait([this, t](beast::error_code) { accept(); });
        return;
      }
      // A streamed reply goes out piece by piece: without this a piece's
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
  // Counts a connection handed to a worker; false once shutdown no longer waits for any.
  bool enter() {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    ++active_;
    return true;
  }
  void drop(const std::shared_ptr<conn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
};

class connWriter : public ResponseWriter {
 public:
  connWriter(conn& c, bool head, bool keep) : c_(c), head_(head), keep_(keep) {}
  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (streaming_) return sendChunk(data);
    size_t need = buf_.size() + data.size();
    // Room for a little more (a JSON reply's line end) without moving a large body again.
    if (need > buf_.capacity()) buf_.reserve(std::max(need + need / 8 + 64, 2 * buf_.capacity()));
    buf_.append(data);
    return true;
  }
  bool WriteString(std::string&& data) override {
    if (streaming_ || failed_ || !buf_.empty()) return Write(data);
    if (status_ == 0) status_ = 200;
    buf_ = std::move(data);
    return true;
  }
  bool CanFlush() const override { return true; }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return;
    if (!streaming_) {
      streaming_ = true;
      c_.streamStarted();
      chunked_ = !bodyless(status_) && !head_;
      std::string h = head(std::nullopt);
      std::string pending = std::move(buf_);
      buf_.clear();
      if (pending.empty() || head_ || bodyless(status_)) {
        if (!c_.sendAll(h)) fail();
        return;
      }
      if (!chunked_) {
        if (!c_.sendAll({h, pending})) fail();
        return;
      }
      std::string size = fmt::format("{:x}\r\n", pending.size());
      if (!c_.sendAll({h, size, pending, "\r\n"})) fail();
    }
  }
  // Ends the reply; false when the connection cannot carry another.
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!streaming_) {
      size_t n = bodyless(status_) ? 0 : buf_.size();
      std::string h = head(n);
      bool sent = head_ || n == 0 ? c_.sendAll(h) : c_.sendAll({h, buf_});
      if (!sent) return fail();
      return keep_;
    }
    if (chunked_ && !c_.sendAll("0\r\n\r\n")) return fail();
    return keep_ && chunked_;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  std::string head(std::optional<size_t> length) const {
    std::string h;
    h.reserve(256);
    fmt::format_to(std::back_inserter(h), "HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [k, v] : header_.All()) {
      if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n: ") != std::string::npos) continue;
      h.append(k).append(": ").append(v).append("\r\n");
    }
    if (!bodyless(status_)) {
      if (length) {
        fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", *length);
      } else if (chunked_) {
        h += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_ || (streaming_ && !chunked_)) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }
  bool sendChunk(std::string_view data) {
    if (data.empty() || head_ || bodyless(status_)) return true;
    if (!chunked_) return c_.sendAll(data) || fail();
    std::string size = fmt::format("{:x}\r\n", data.size());
    return c_.sendAll({size, data, "\r\n"}) || fail();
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

conn::conn(tcp::socket s, serverState& st) : stream_(std::move(s)), st_(st) {
  fd_ = stream_.socket().native_handle();
  // Each read asks for the room the buffer has (at least 512 bytes), and the
  // parser drains it into the body: without room reserved an upload of
  // megabytes comes in as tens of thousands of reads, each with its timer.
  buffer_.reserve(64 * 1024);
  beast::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    remote_ = remote.address().is_v6() ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                                       : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }
}

void conn::newParser() {
  parser_.emplace();
  parser_->body_limit(st_.o_.BodyLimit);
  parser_->header_limit(64 * 1024);
}

void conn::readNext() {
  // A request begun but not finished counts against the header time-out.
  bool partial = parser_ && parser_->got_some();
  bool first = gen_ == 0;
  if (!parser_) newParser();
  const Duration limit = first || partial ? st_.o_.ReadHeaderTimeout : st_.o_.IdleTimeout;
  readDeadline_ = std::chrono::steady_clock::now() + limit;
  stream_.expires_after(limit);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

// The body is read on under the same timer, into room sized for it.
void conn::onHeader(beast::error_code ec) {
  if (ec) return reject(ec);
  if (parser_->is_done()) return onRead(ec);
  // A request begun on a worker may have some of its body in already.
  if (const auto n = parser_->content_length(); n && *n >= kLargeRequestBody && parser_->get().body().empty()) {
    widenReceiveWindow(static_cast<size_t>(*n));
    if (streamsBody()) return handOnArriving();
    parser_->get().body() = st_.spare_->take(static_cast<size_t>(*n));
  }
  buffer_.reserve(readRoom());
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

// A fresh connection's receive window starts small and grows only as reads
// drain it, so the client of a body of megabytes spends much of its send
// waiting for room: the socket takes up to 4 MiB at once instead (the system
// may cap it lower).
void conn::widenReceiveWindow(size_t length) {
  constexpr size_t kMostRoom = size_t{4} << 20;
  beast::error_code ec;
  net::socket_base::receive_buffer_size current;
  stream_.socket().get_option(current, ec);
  const auto want = static_cast<int>(std::min(length, kMostRoom));
  if (ec || current.value() >= want) return;
  stream_.socket().set_option(net::socket_base::receive_buffer_size(want), ec);  // a refusal leaves it as it was
}

// A read takes at most the room the buffer has: a body of megabytes comes
// in a megabyte a read rather than 64 KiB, each read with its own wake-up
// and timer.
size_t conn::readRoom() const {
  constexpr size_t kRoom = 64 * 1024, kLargeRoom = size_t{1} << 20;
  if (!parser_ || !parser_->is_header_done()) return kRoom;
  const auto length = parser_->content_length();
  return length && *length >= kLargeRequestBody ? kLargeRoom : kRoom;
}

bool conn::streamsBody() const {
  if (!st_.o_.StreamsBody || parser_->chunked()) return false;
  const auto length = parser_->content_length();
  if (!length || *length < kLargeRequestBody) return false;
  const auto& head = parser_->get();
  const auto method = head.method_string();
  const auto target = head.target();
  return st_.o_.StreamsBody(std::string_view(method.data(), method.size()), std::string_view(target.data(), target.size()));
}

// The header is in and the handler starts now; the body's bytes go straight
// from the socket into the request's own room as the handler asks for them.
void conn::handOnArriving() {
  stream_.expires_never();
  const auto length = static_cast<size_t>(*parser_->content_length());
  auto req = parser_->release();
  parser_.reset();
  // What the header's read brought of the body; anything past it is the next request's.
  const size_t early = std::min(buffer_.size(), length);
  {
    std::lock_guard lock(mu_);
    arriving_ = early < length;
  }
  RequestBody body = RequestBody::Arriving(
      length, std::string_view(static_cast<const char*>(buffer_.data().data()), early),
      [self = shared_from_this(), left = length - early](char* room, size_t n) mutable {
        const size_t got = self->readArriving(room, n);
        if ((left -= got) == 0) {
          std::lock_guard lock(self->mu_);
          self->arriving_ = false;
        }
        return got;
      },
      st_.spare_->take(length), [spare = st_.spare_](std::string&& b) { spare->give(std::move(b)); });
  buffer_.consume(early);
  if (!st_.enter()) return forceClose();
  job j = begin(std::move(req));
  j.r->Body = std::move(body);
  st_.workers_.run([self = shared_from_this(), j = std::move(j)]() mutable { work(std::move(self), std::move(j)); });
}

size_t conn::readArriving(char* room, size_t n) {
  // A megabyte a read, as for a body read before its handler: the handler
  // works on each part while the next one arrives.
  n = std::min(n, size_t{1} << 20);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
    }
    const ssize_t got = ::recv(fd_, room, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(readDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR) return 0;
  }
}

void conn::onRead(beast::error_code ec) {
  if (ec) return reject(ec);
  stream_.expires_never();
  auto req = parser_->release();
  parser_.reset();
  // The large room is given back between requests.
  if (buffer_.capacity() > readRoom() && buffer_.size() <= readRoom()) {
    buffer_.shrink_to_fit();
    buffer_.reserve(readRoom());
  }
  if (!st_.enter()) return forceClose();
  job j = begin(std::move(req));
  watchForGone(j.gen);
  st_.workers_.run([self = shared_from_this(), j = std::move(j)]() mutable { work(std::move(self), std::move(j)); });
}

void conn::reject(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    sendAll(
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 22\r\nConnection: close\r\n\r\n413 request too large\n");
  } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::operation_aborted &&
             ec != net::error::eof && ec != net::error::connection_reset) {
    sendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  forceClose();
}

conn::job conn::begin(http::request<requestBody> req) {
  auto [ctx, cancel] = WithCancel(Background());
  job j;
  {
    std::lock_guard lock(mu_);
    busy_ = true;
    cancel_ = cancel;
    j.gen = ++gen_;
    route_ = std::string(req.method_string()) + " " + std::string(req.target().substr(0, req.target().find('?')));
  }
  auto r = std::make_shared<Request>();
  r->Method = std::string(req.method_string());
  r->Target = std::string(req.target());
  for (const auto& f : req) r->Header.Add(std::string(f.name_string()), std::string(f.value()));
  r->Host = r->Header.Get("Host");
  if (std::string& body = req.body(); body.capacity() >= kLargeRequestBody) {
    // Every copy of the request shares the body; the last one gone gives its memory back.
    auto* held = new std::string(std::move(body));
    r->Body = RequestBody(std::shared_ptr<const std::string>(held, [spare = st_.spare_](const std::string* b) {
      spare->give(std::move(*const_cast<std::string*>(b)));
      delete b;
    }));
  } else {
    r->Body = std::move(body);
  }
  r->RemoteAddr = remote_;
  r->Ctx = ctx;
  j.keep = req.keep_alive() && !st_.shutting_;
  j.head = r->Method == "HEAD";
  j.r = std::move(r);
  j.cancel = std::move(cancel);
  return j;
}

bool conn::respond(job& j) {
  connWriter w(*this, j.head, j.keep);
  Request& r = *j.r;
  if (!SplitTarget(r)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.Write("400 Bad Request\n");
  } else {
    try {
      st_.handler_(w, r);
    } catch (const std::exception& e) {
      log::Error("serve: handler failed", {{"path", r.Path}, {"err", std::string(e.what())}});
    }
  }
  // A body its handler left unread is read to its end before the answer, as
  // it would have been before the handler; one that never came whole gets
  // none, as a body cut short before its handler.
  if (r.Body.Streamed() && !r.Body.ReadWhole()) {
    j.cancel();
    return false;
  }
  // Let go of the body before the answer: a client that sends its next
  // upload as soon as it is answered then finds the memory kept for it.
  r.Body = RequestBody();
  bool again = w.finish() && !r.Ctx.Done();
  j.cancel();
  return again;
}

void conn::work(std::shared_ptr<conn> self, job j) {
  serverState* st = &self->st_;
  for (;;) {
    bool again = self->respond(j);
    j = job{};
    if (!again) return self->finished(false);
    http::request<requestBody> req;
    beast::error_code err;
    switch (self->linger(req, err)) {
      case next::ready: break;
      case next::handBack: return self->finished(true);
      case next::closed: return self->finished(false);
      case next::failed: return self->finished(false, err);
    }
    // Shutdown closes idle connections; this one was as good as idle.
    if (st->shutting_) return self->finished(false);
    j = self->begin(std::move(req));
    net::post(st->l_.ioc, [self, gen = j.gen] { self->watchForGone(gen); });
  }
}

conn::next conn::linger(http::request<requestBody>& req, beast::error_code& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return next::closed;
    lingering_ = true;
  }
  auto leave = [&](next n) {
    std::lock_guard lock(mu_);
    lingering_ = false;
    return closed_ ? next::closed : n;
  };
  if (st_.shutting_ || st_.o_.KeepAliveLinger <= Duration::zero()) return leave(next::handBack);
  if (!parser_) newParser();
  auto deadline = std::chrono::steady_clock::now() + st_.o_.KeepAliveLinger;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) {
        err = ec;
        return leave(next::failed);
      }
      if (parser_->is_done()) {
        req = parser_->release();
        parser_.reset();
        return leave(next::ready);
      }
      if (!ec && used > 0) continue;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return leave(next::handBack);
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno != EINTR) return leave(next::closed);
    if (pr <= 0) continue;
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (closed) return leave(next::closed);
    auto room = buffer_.prepare(readRoom());
    ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n == 0) return leave(next::closed);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return leave(next::closed);
    }
    buffer_.commit(static_cast<size_t>(n));
  }
}

void conn::watchForGone(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || !busy_) return;
  }
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](beast::error_code ec) {
    if (ec) return;
    std::lock_guard lock(self->mu_);
    if (self->gen_ != gen || !self->busy_) return;
    char b;
    ssize_t n = ::recv(self->fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero bytes or an error: the client went away. Bytes: a pipelined request waits its turn.
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) self->cancel_();
  });
}

void conn::finished(bool keep, beast::error_code err) {
  auto self = shared_from_this();
  net::post(st_.l_.ioc, [self, keep, err] {
    {
      std::lock_guard lock(self->mu_);
      self->busy_ = false;
      self->streaming_ = false;
      self->route_.clear();
      ++self->gen_;
    }
    beast::error_code ec;
    self->stream_.socket().cancel(ec);
    if (self->closed_) {
      self->stream_.socket().close(ec);
      self->st_.drop(self);
    } else if (err) {
      self->reject(err);
    } else if (keep && !self->st_.shutting_) {
      self->readNext();
    } else {
      self->forceClose();
    }
    // The worker is done with the connection: shutdown may go on.
    std::lock_guard lock(self->st_.mu_);
    --self->st_.active_;
    self->st_.idle_.notify_all();
  });
}

std::string conn::runningRoute() {
  std::lock_guard lock(mu_);
  return busy_ ? route_ : std::string();
}

void conn::closeIfIdle() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    // Shutdown closes a request still coming in, wherever it is read.
    idle = !busy_ || lingering_ || arriving_;
  }
  if (idle) forceClose();
}

void conn::streamStarted() {
  std::lock_guard lock(mu_);
  streaming_ = true;
  if (st_.shutting_) cancel_();
}

void conn::endIfStreaming() {
  std::lock_guard lock(mu_);
  if (busy_ && streaming_) cancel_();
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
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  // A worker may still be writing to the descriptor: it is closed once the worker is done.
  if (!busy) {
    stream_.socket().close(ec);
    st_.drop(shared_from_this());
  }
}

bool conn::sendAll(std::initializer_list<std::string_view> pieces) {
  int fd = fd_;
  constexpr size_t kMaxPieces = 4;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == kMaxPieces) return false;
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  iovec* at = iov;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      auto left = static_cast<size_t>(n);
      while (count > 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --count;
      }
      if (count > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + left;
        at->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // A full socket buffer: wait for room, but never past the client leaving.
      pollfd p{fd, POLLOUT, 0};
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
  // On the heap: a handler that never returns keeps using it after we leave.
  auto owned = std::make_unique<serverState>(l, std::move(handler), options);
  serverState& st = *owned;
  st.accept();
  auto guard = net::make_work_guard(l.ioc);
  std::thread io([&] { l.ioc.run(); });

  // Runs fn on the I/O thread and waits for it: a pass posted but never run
  // before the I/O thread stops would leave idle connections open.
  auto onIO = [&](auto fn) {
    std::promise<void> ran;
    net::post(l.ioc, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  };
  auto eachConn = [&](void (conn::*op)()) {
    std::set<std::shared_ptr<conn>> conns;
    {
      std::lock_guard lock(st.mu_);
      conns = st.conns_;
    }
    for (const auto& c : conns) (*c.*op)();
  };

  ctx.Wait();
  log::Info("serve: shutting down gracefully");
  st.shutting_ = true;
  onIO([&] {
    beast::error_code ec;
    l.acceptor.close(ec);
    eachConn(&conn::closeIfIdle);
    eachConn(&conn::endIfStreaming);
  });
  {
    std::unique_lock lock(st.mu_);
    if (!st.idle_.wait_for(lock, options.ShutdownTimeout, [&] { return st.active_ == 0; })) {
      log::Warn("serve: graceful shutdown failed", {{"err", "context deadline exceeded"}});
    }
  }
  // Whatever still runs (event streams) is ended now.
  onIO([&] { eachConn(&conn::forceClose); });
  bool stuck = false;
  {
    std::unique_lock lock(st.mu_);
    stuck = !st.idle_.wait_for(lock, kStuckHandlerGrace, [&] { return st.active_ == 0; });
    st.stopped_ = true;
  }
  if (stuck) {
    // A handler that never returns (a read that blocks for good) must not keep
    // the process alive: say which routes still run and leave them behind.
    std::set<std::shared_ptr<conn>> conns;
    {
      std::lock_guard lock(st.mu_);
      conns = st.conns_;
    }
    std::vector<std::string> routes;
    for (const auto& c : conns)
      if (std::string r = c->runningRoute(); !r.empty()) routes.push_back(std::move(r));
    std::sort(routes.begin(), routes.end());
    log::Warn("serve: requests still running at shutdown", {{"routes", text::Join(routes, ", ")}});
  }
  guard.reset();
  l.ioc.stop();
  io.join();
  // Its workers still run those handlers: the state stays for them, never freed.
  if (stuck) (void)owned.release();
  return Error();
}

}  // namespace qm::serve
