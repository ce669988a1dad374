#include "extension/rpcwire/conn.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/executor.h"
#include "json/encode.h"
#include "json/span.h"
#include "text/duration.h"

namespace qm::extension::rpcwire {

// --- streams ---------------------------------------------------------------

const Error ErrNoInputYet = Error::Sentinel("read: no input yet");

FDInput::FDInput(int fd) : fd_(fd) {
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

FDInput::~FDInput() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Result<size_t> FDInput::Read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return Fail(Error::New("read: input closed"));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read: {}", std::strerror(errno)));
    }
    if (closed_.load()) return Fail(Error::New("read: input closed"));
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errorf("read: {}", std::strerror(errno)));
    }
    return static_cast<size_t>(got);
  }
}

void FDInput::Close() {
  if (closed_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
}

Result<size_t> FDOutput::Write(std::string_view data) {
  if (socket_.load(std::memory_order_relaxed)) {
    ssize_t n;
    do {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != ENOTSOCK) return Fail(Errorf("write: {}", std::strerror(errno)));
    socket_.store(false, std::memory_order_relaxed);
  }
  // A peer that has gone must not end this process with SIGPIPE: the signal
  // is blocked on this thread while it writes and a pending one taken back.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  // A pipe raises the signal even when it took part of the bytes.
  sigset_t pending;
  if (!::sigismember(&old, SIGPIPE) && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE)) {
    const timespec zero{0, 0};
    (void)::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return Fail(Errorf("write: {}", std::strerror(e)));
  return static_cast<size_t>(n);
}

Result<size_t> FDOutput::TryWrite(std::string_view data) {
  if (!socket_.load(std::memory_order_relaxed)) return size_t{0};
  ssize_t n;
  do {
    n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
  if (errno != ENOTSOCK) return Fail(Errorf("write: {}", std::strerror(errno)));
  socket_.store(false, std::memory_order_relaxed);
  return size_t{0};
}

// --- ids and frames --------------------------------------------------------

namespace {

std::string_view trimWS(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal 64-bit integer, as a response id is matched.
std::optional<int64_t> parseInt64(std::string_view s) {
  s = trimWS(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!isDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Raw JSON without the white space between tokens.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

json::EncodeOptions wireEncoding() { return {.escape_html = false}; }

struct frameParts {
  std::string_view id{};      // raw, empty when absent
  std::string_view method{};  // absent when not hasMethod
  bool hasMethod = false;
  std::string_view params{};    // raw
  std::string_view result{};    // raw
  std::string_view errorObj{};  // raw error object, compacted
};

// The params and the result come from the encoder, compact already: only
// the peer's id is compacted here.
std::string encodeFrame(const frameParts& f) {
  std::string out;
  out.reserve(64 + f.id.size() + f.method.size() + f.params.size() + f.result.size() + f.errorObj.size());
  out += R"({"jsonrpc":"2.0")";
  if (!f.id.empty()) out += ",\"id\":" + compact(f.id);
  if (f.hasMethod) {
    out += ",\"method\":";
    json::AppendQuoted(out, f.method, false);
  }
  if (!f.params.empty()) out.append(",\"params\":").append(f.params);
  if (!f.result.empty()) out.append(",\"result\":").append(f.result);
  if (!f.errorObj.empty()) out.append(",\"error\":").append(f.errorObj);
  out += "}\n";
  return out;
}

std::string errorObject(int64_t code, std::string_view message, std::string_view data) {
  std::string out = fmt::format(R"({{"code":{},"message":)", code);
  json::AppendQuoted(out, message, false);
  if (!data.empty()) out += ",\"data\":" + compact(data);
  out += '}';
  return out;
}

// The inbound frame as decoded; decoding fails as Go's struct decoding would.
struct inbound {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  bool hasError = false;  // a non-null error object
  ResponseError error;
};

bool intValue(const json::SpanNode& n, int64_t& out) {
  if (n.kind != json::SpanKind::kNumber) return false;
  auto v = parseInt64(n.text);
  if (!v || n.text.front() == '+') return false;
  out = *v;
  return true;
}

// Decodes one line; nullopt when it is not a frame, with valid telling
// whether it was JSON at all.
std::optional<inbound> decodeFrame(std::string_view line, bool& valid, std::optional<json::SpanDoc>& docOut) {
  auto doc = json::SpanDoc::Parse(line, kMaxNesting);
  valid = doc.has_value();
  if (!doc) return std::nullopt;
  const json::SpanDoc& d = *doc;
  if (d[0].kind != json::SpanKind::kObject) {
    // Null decodes to an empty frame, as into a Go struct.
    if (d[0].kind == json::SpanKind::kNull) {
      docOut = std::move(*doc);
      return inbound{};
    }
    return std::nullopt;
  }
  inbound f;
  const auto str = [&](uint32_t i, std::string& out) {
    if (d[i].kind == json::SpanKind::kNull) return true;
    if (d[i].kind != json::SpanKind::kString) return false;
    out.clear();
    d.StringValue(i, out);
    return true;
  };
  const auto raw = [&](uint32_t i, std::string& out) { out = std::string(d[i].text); };
  for (uint32_t c = json::SpanDoc::FirstChild(0); c != d.End(0); c = d.Next(c)) {
    if (d.KeyIs(c, "jsonrpc")) {
      if (!str(c, f.jsonrpc)) return std::nullopt;
    } else if (d.KeyIs(c, "id")) {
      raw(c, f.id);
    } else if (d.KeyIs(c, "method")) {
      if (!str(c, f.method)) return std::nullopt;
    } else if (d.KeyIs(c, "params")) {
      raw(c, f.params);
    } else if (d.KeyIs(c, "result")) {
      raw(c, f.result);
    } else if (d.KeyIs(c, "error")) {
      if (d[c].kind == json::SpanKind::kNull) {
        f.hasError = false;
        continue;
      }
      if (d[c].kind != json::SpanKind::kObject) return std::nullopt;
      f.hasError = true;
      f.error = ResponseError{};
      for (uint32_t m = json::SpanDoc::FirstChild(c); m != d.End(c); m = d.Next(m)) {
        if (d.KeyIs(m, "code")) {
          if (d[m].kind != json::SpanKind::kNull && !intValue(d[m], f.error.Code)) return std::nullopt;
        } else if (d.KeyIs(m, "message")) {
          if (!str(m, f.error.Message)) return std::nullopt;
        } else if (d.KeyIs(m, "data")) {
          f.error.Data = d[m].kind == json::SpanKind::kNull ? std::string() : std::string(d[m].text);
        }
      }
    }
  }
  docOut = std::move(*doc);
  return f;
}

// The strict checks over the frame's members as they are present.
bool strictFrameValid(const json::SpanDoc& d) {
  if (d[0].kind != json::SpanKind::kObject) return false;
  const uint32_t end = d.End(0);
  const uint32_t jsonrpc = d.Find(0, "jsonrpc"), id = d.Find(0, "id"), method = d.Find(0, "method"),
                 params = d.Find(0, "params"), result = d.Find(0, "result"), error = d.Find(0, "error");
  if (jsonrpc == end || d[jsonrpc].kind != json::SpanKind::kString || d[jsonrpc].text != "\"2.0\"") return false;
  if (id != end && !ValidRPCID(d[id].text)) return false;
  if (method != end) {
    if (d[method].kind != json::SpanKind::kString || d[method].text.size() <= 2) return false;
    if (result != end || error != end) return false;
    if (params != end) {
      const char c = d[params].text.front();
      if (c != '{' && c != '[') return false;
    }
    return true;
  }
  if (id == end || params != end) return false;
  if ((result != end) == (error != end)) return false;
  if (error != end) {
    if (d[error].kind != json::SpanKind::kObject) return false;
    if (d.Find(error, "code") == d.End(error) || d.Find(error, "message") == d.End(error)) return false;
  }
  return true;
}

Error tooLarge(std::string direction, int64_t size, int64_t limit) {
  std::string msg = fmt::format("rpcwire: {} frame is {} bytes; limit is {}", direction, size, limit);
  return Error::Typed(FrameTooLargeError{std::move(direction), size, limit}, std::move(msg));
}

bool isContextEnd(const Error& err) { return Is(err, kCanceled) || Is(err, kDeadlineExceeded); }

int64_t nowNanos(Clock& c) { return c.Now().time_since_epoch().count(); }

}  // namespace

bool ValidRPCID(std::string_view raw) {
  std::string_view s = trimWS(raw);
  if (s == "null") return true;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return true;
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (!isDigits(s)) return false;
  return s.size() == 1 || s.front() != '0';
}

std::string ResponseIDForError(std::string_view raw) {
  return ValidRPCID(raw) ? std::string(trimWS(raw)) : std::string("null");
}

// --- shared state ----------------------------------------------------------

struct Conn::rpcResult {
  bool done = false;  // the rest under state::mu
  std::string result;
  Error err;
  // Wakes the one caller waiting for this answer, and no other waiter, so
  // that the caller takes no contended lock once woken.
  WakeSignal wake;
};

struct Conn::writeJob {
  std::string frame;
  Context ctx;
  std::function<void()> release;
  bool done = false;  // under state::mu
  Error outcome;
  // A request's answer, failed at once when its frame cannot be written.
  std::shared_ptr<rpcResult> answer;
  bool begun = false;  // part of the frame is written already
};

// What the writer, the watchdog and every sender share; it outlives the
// connection while a blocked writer still holds it.
struct Conn::state : std::enable_shared_from_this<Conn::state> {
  std::string name;
  int64_t maxOutbound = 0;
  Duration maxStall{0};
  Clock* clock = &SystemClock();
  std::shared_ptr<Input> in;
  std::shared_ptr<Output> out;

  // Everything below under mu; cv wakes every waiter.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<writeJob>> writeQ;
  size_t writeSlots = kWriteQueue;
  size_t tryNotifySlots = kTryNotifySlots;
  bool writeClosed = false;
  bool writerStarted = false;
  bool writerDone = false;
  bool writing = false;  // a frame is on its way to the output
  bool watchdogRunning = false;
  bool closed = false;
  bool shutdownDone = false;
  Error closeErr;
  std::map<int64_t, std::shared_ptr<rpcResult>> pending;
  std::atomic<bool> writeActive{false};
  std::atomic<int64_t> writeProgress{0};
  std::atomic<int64_t> writeSize{0};
  std::atomic<int64_t> nextID{0};
  Context life;
  CancelFunc endLife;

  Error terminalLocked() const {
    return closeErr ? closeErr : Errorf("{}: connection closed", name);
  }
  Error terminal() {
    std::lock_guard lock(mu);
    return terminalLocked();
  }

  void startWriter() {
    {
      std::lock_guard lock(mu);
      if (writerStarted) return;
      writerStarted = true;
    }
    auto self = shared_from_this();
    Executor::Shared().Go([self](const Context&) { self->writerLoop(); });
    if (maxStall > Duration::zero()) {
      {
        std::lock_guard lock(mu);
        watchdogRunning = true;
      }
      Executor::Shared().Go([self](const Context&) {
        self->stallWatchdog();
        {
          std::lock_guard lock(self->mu);
          self->watchdogRunning = false;
        }
        self->cv.notify_all();
      });
    }
  }

  // wake false: no other task can wait for this job.
  void complete(const std::shared_ptr<writeJob>& job, Error outcome, bool wake = true) {
    {
      std::lock_guard lock(mu);
      job->done = true;
      job->outcome = std::move(outcome);
      if (job->answer && job->outcome && !job->answer->done) {
        job->answer->done = true;
        job->answer->err = job->outcome;
        job->answer->wake.release();
      }
    }
    if (wake) cv.notify_all();
    if (job->release) job->release();
  }

  Error writeAll(std::string_view frame) {
    writeSize.store(static_cast<int64_t>(frame.size()));
    while (!frame.empty()) {
      writeProgress.store(nowNanos(*clock));
      writeActive.store(true);
      auto n = out->Write(frame);
      writeActive.store(false);
      if (!n) return n.error();
      if (*n == 0) return Error::New("short write");
      frame.remove_prefix(std::min(*n, frame.size()));
    }
    return Error();
  }

  void writerLoop() {
    for (;;) {
      std::shared_ptr<writeJob> job;
      bool isClosed;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return (!writeQ.empty() && !writing) || writeClosed; });
        if (writeQ.empty()) break;
        job = std::move(writeQ.front());
        writeQ.pop_front();
        ++writeSlots;
        isClosed = writeClosed;
        if (!isClosed) writing = true;
      }
      cv.notify_all();
      if (isClosed) {
        complete(job, terminal());
        continue;
      }
      // The rest of a frame begun on its sender's thread is written whatever
      // its context: the peer would read a broken line.
      const bool skipped = !job->begun && job->ctx.Done();
      Error err = skipped ? job->ctx.Err() : writeAll(job->frame);
      {
        std::lock_guard lock(mu);
        writing = false;
        if (err && !skipped && closed) err = terminalLocked();
      }
      complete(job, err);
      if (skipped) continue;
      if (err) {
        auto self = shared_from_this();
        Executor::Shared().Go([self, err](const Context&) { self->fail(err); });
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      writerDone = true;
    }
    cv.notify_all();
  }

  void stallWatchdog() {
    const Duration tick = std::max<Duration>(maxStall / 2, std::chrono::milliseconds(1));
    for (;;) {
      if (!Sleep(life, tick, clock)) return;
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
      if (writeActive.load() && nowNanos(*clock) - writeProgress.load() > maxStall.count()) {
        const int64_t size = writeSize.load();
        std::string msg = fmt::format("rpcwire: outbound write of {} bytes made no progress for {}", size,
                                      text::FormatDuration(maxStall));
        fail(Error::Typed(WriteStallError{"outbound", size, maxStall}, std::move(msg)));
        return;
      }
    }
  }

  // Queues a prepared job; blocking waits for room, else the queue is full.
  Error enqueue(const Context& ctx, const std::shared_ptr<writeJob>& job, bool blocking) {
    startWriter();
    uint64_t reg = 0;
    if (blocking) reg = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    Error err;
    bool now = false;
    {
      std::unique_lock lock(mu);
      if (blocking) {
        cv.wait(lock, [&] { return writeSlots > 0 || closed || writeClosed || ctx.Done(); });
        if (closed || writeClosed) {
          err = terminalLocked();
        } else if (writeSlots == 0) {
          err = ctx.Err();
        }
      } else if (writeClosed || closed) {
        err = terminalLocked();
      } else if (writeSlots == 0) {
        err = Error::Typed(OutboundQueueFullError{static_cast<int64_t>(kTryNotifySlots)},
                           fmt::format("rpcwire: outbound notification queue is full (limit {})", kTryNotifySlots));
      }
      if (!err) {
        --writeSlots;
        // A notice that never waits leaves its write to the writer, off
        // its sender's way.
        if (blocking && writeQ.empty() && !writing) {
          writing = true;
          now = true;
        } else {
          writeQ.push_back(job);
        }
      }
    }
    if (blocking) ctx.RemoveOnDone(reg);
    if (now) {
      writeNow(job);
      return Error();
    }
    cv.notify_all();
    return err;
  }

  // With nothing queued or being written, a sender that waits for its
  // frame writes it itself: what the output takes at once costs no hand-off
  // to the writer task, which gets the rest ahead of anything queued since.
  void writeNow(const std::shared_ptr<writeJob>& job) {
    Error err;
    size_t took = 0;
    if (job->ctx.Done()) {
      err = job->ctx.Err();
    } else if (auto n = out->TryWrite(job->frame); n) {
      took = std::min(*n, job->frame.size());
    } else {
      err = n.error();
    }
    bool handedOn = false, wakeWriter = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      if (!err && took < job->frame.size()) {
        if (writeClosed) {
          err = terminalLocked();
        } else {
          job->frame.erase(0, took);
          job->begun = job->begun || took > 0;
          writeQ.push_front(job);
          handedOn = true;
        }
      }
      if (!handedOn) ++writeSlots;
      if (err && closed && !isContextEnd(err)) err = terminalLocked();
      // Only the writer can be waiting: for frames queued meanwhile. Nobody
      // waits for a slot while the queue is empty, nor for this job but
      // its own sender.
      wakeWriter = !writeQ.empty();
    }
    if (wakeWriter) cv.notify_all();
    if (handedOn) return;
    const bool failed = err && !isContextEnd(err);
    complete(job, err, false);
    if (failed) {
      auto self = shared_from_this();
      Executor::Shared().Go([self, err](const Context&) { self->fail(err); });
    }
  }

  // Writes a frame and waits for the first of its outcome, ctx and closure.
  Error write(const Context& ctx, std::string frame) {
    auto job = std::make_shared<writeJob>();
    job->frame = std::move(frame);
    job->ctx = ctx;
    if (Error err = enqueue(ctx, job, true)) return err;
    const uint64_t reg = ctx.OnDone([self = shared_from_this()] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    Error out;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return job->done || ctx.Done() || closed; });
      if (job->done) {
        out = job->outcome;
      } else if (ctx.Done()) {
        out = ctx.Err();
      } else {
        out = terminalLocked();
      }
    }
    ctx.RemoveOnDone(reg);
    return out;
  }

  void shutdown(Error cause) {
    {
      std::lock_guard lock(mu);
      if (shutdownDone) return;
      shutdownDone = true;
      closeErr = cause;
    }
    startWriter();
    {
      std::unique_lock lock(mu);
      writeClosed = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return writerDone; });
      closed = true;
      const Error reason = cause ? cause : Errorf("{}: connection closed", name);
      for (auto& [id, r] : pending) {
        if (r->done) continue;
        r->done = true;
        r->err = reason;
        r->wake.release();
      }
      pending.clear();
    }
    cv.notify_all();
    endLife();
  }

  void fail(Error cause) {
    if (!cause) return;
    shutdown(cause);
    if (in) in->Close();
  }
};

// What the read loop keeps between lines; the loop may move from thread to
// thread (below), so its buffer lives here.
struct Conn::reader {
  std::string buf = std::string(kReadBufferBytes, '\0');
  size_t start = 0, end = 0;
  bool eof = false;
  Context ctx;
  CancelFunc cancel;
  uint64_t closeOnDone = 0;
  Error outcome;
  bool done = false;  // under pool::mu
  std::atomic<bool> offered{false};  // the reading waits for a taker
  std::string line;  // the line read so far
  // With a shared reading, who has it; under mu.
  std::mutex mu;
  bool loopHolds = false;
  bool waits = true;  // the loop reads with Read, holding the reading for good
  std::shared_ptr<rpcResult> holder;  // a caller waiting for its answer
  bool missed = false;       // input came while the caller had it
  bool loopWaiting = false;  // the input is closed: the loop waits for it back
  WakeSignal back;
  // What ended the caller's reading (not a line), for the loop to take.
  std::optional<readStep> carried;
  Error carriedErr;
};

// --- the connection --------------------------------------------------------

Conn::Conn(std::shared_ptr<Input> in, std::shared_ptr<Output> out, Options opts)
    : in_(std::move(in)), out_(std::move(out)), opts_(std::move(opts)), s_(std::make_shared<state>()) {
  if (opts_.Name.empty()) opts_.Name = "rpcwire";
  if (opts_.MaxConcurrentHandlers <= 0) opts_.MaxConcurrentHandlers = kDefaultHandlers;
  s_->name = opts_.Name;
  s_->maxOutbound = opts_.MaxOutboundBytes;
  s_->maxStall = opts_.MaxWriteStall;
  if (opts_.clock) s_->clock = opts_.clock;
  s_->in = in_;
  s_->out = out_;
  std::tie(s_->life, s_->endLife) = WithCancel(Background());
  p_->handlerSlots = opts_.MaxConcurrentHandlers;
  // Before Serve: a caller may look at the reading as soon as it exists
  // (the loop holds it until it first waits for input).
  rd_ = std::make_unique<reader>();
  shared_ = in_ && in_->SharedReading();
  rd_->loopHolds = true;
  rd_->waits = !shared_;
}

namespace {
// The pool of the connection whose thread this is (its serving thread or a
// kept worker), or null.
thread_local const void* tOwnPool = nullptr;

struct ownThreadMark {
  explicit ownThreadMark(const void* pool) : was(tOwnPool) { tOwnPool = pool; }
  ~ownThreadMark() { tOwnPool = was; }
  const void* was;
};
}  // namespace

Conn::~Conn() { Close(); }

bool Conn::OnOwnThread() const { return tOwnPool == p_.get(); }

void Conn::Close() {
  s_->fail(Error::New(opts_.Name + ": connection closed"));
  // This thread's own task is among those waited for below.
  if (OnOwnThread()) return;
  {
    // The writer and the watchdog read the caller's clock and output: they
    // end before those can go.
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return (!s_->writerStarted || s_->writerDone) && !s_->watchdogRunning; });
  }
  std::unique_lock lock(p_->mu);
  p_->await(lock, [&] { return p_->running == 0; });
  p_->stop = true;
  for (idleWorker* w : p_->idleStack) w->ready.release();
  p_->idleStack.clear();
  p_->await(lock, [&] { return p_->workers == 0; });
}

void Conn::Handle(std::string method, RequestHandler h) { reqH_[std::move(method)] = std::move(h); }
void Conn::HandleNotify(std::string method, NotificationHandler h) { notH_[std::move(method)] = std::move(h); }

Error Conn::TerminalError() const { return s_->terminal(); }

bool Conn::Closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

// Runs its first task, then waits on its own signal for the next one.
void Conn::workerLoop(const std::shared_ptr<pool>& p, std::function<void()> fn) {
  const ownThreadMark mark(p.get());
  idleWorker self;
  for (;;) {
    fn();
    fn = nullptr;
    {
      std::lock_guard lock(p->mu);
      if (--p->running == 0) p->wake();
      if (p->stop) break;
      p->idleStack.push_back(&self);
    }
    self.ready.acquire();
    if (!self.task) break;  // let go: the connection is ending
    fn = std::move(self.task);
    self.task = nullptr;
  }
  std::lock_guard lock(p->mu);
  if (--p->workers == 0) p->wake();
}

// Handler tasks run on kept workers: a request costs no thread start. A
// task goes straight to the worker that went idle last (its cache and core
// are the warmest) and wakes only that one, which takes no lock to start;
// with none idle a new one starts, so no task waits behind another's.
void Conn::spawn(std::function<void()> fn) {
  std::unique_lock lock(p_->mu);
  ++p_->running;
  if (!p_->idleStack.empty()) {
    idleWorker* w = p_->idleStack.back();
    p_->idleStack.pop_back();
    w->task = std::move(fn);
    lock.unlock();
    // The worker stays until it is let go, which needs this task ended.
    w->ready.release();
    return;
  }
  ++p_->workers;
  lock.unlock();
  Executor::Shared().Go([p = p_, fn = std::move(fn)](const Context&) mutable { workerLoop(p, std::move(fn)); });
}

std::function<void()> Conn::runTask(bool onReader, std::function<void()> fn) {
  if (onReader) return fn;
  spawn(std::move(fn));
  return nullptr;
}

bool Conn::takeHandlerSlot() {
  std::lock_guard lock(p_->mu);
  if (p_->handlerSlots <= 0) return false;
  --p_->handlerSlots;
  return true;
}

void Conn::releaseHandlerSlot() {
  std::lock_guard lock(p_->mu);
  ++p_->handlerSlots;
}

Result<std::string> Conn::prepare(std::string frame) const {
  if (opts_.MaxOutboundBytes > 0 && static_cast<int64_t>(frame.size()) > opts_.MaxOutboundBytes) {
    return Fail(tooLarge("outbound", static_cast<int64_t>(frame.size()), opts_.MaxOutboundBytes));
  }
  return frame;
}

Error Conn::writeFrame(const Context& ctx, std::string frame) {
  auto prepared = prepare(std::move(frame));
  if (!prepared) return prepared.error();
  return s_->write(ctx, std::move(*prepared));
}

Error Conn::Serve(const Context& parent) {
  const ownThreadMark mark(p_.get());
  s_->startWriter();
  auto [ctx, cancel] = WithCancel(parent);
  serveCtx_ = ctx;
  // An ended context also ends a read that waits for input.
  const uint64_t reg = ctx.OnDone([in = in_] {
    if (in) in->Close();
  });
  if (opts_.MaxQueuedNotifications > 0) {
    p_->notifyOpen = true;
    spawn([this] { serveNotifications(); });
  }
  rd_->ctx = ctx;
  rd_->cancel = cancel;
  rd_->closeOnDone = reg;
  readLoop();
  {
    std::unique_lock lock(p_->mu);
    p_->await(lock, [&] { return rd_->done; });
  }
  const Error outcome = rd_->outcome;
  {
    std::unique_lock lock(p_->mu);
    p_->await(lock, [&] { return p_->running == 0; });
  }
  Error cause;
  {
    std::lock_guard lock(s_->mu);
    cause = s_->closeErr;
  }
  s_->shutdown(Error());
  return cause ? cause : outcome;
}

// The next whole line into r.line, reading more once the buffer is used
// up; kError with err for a failed read or an overlong line.
Conn::readStep Conn::readLine(reader& r, Error& err, readHow how, const Context* ctx) {
  for (;;) {
    if (r.start == r.end) {
      auto n = how == readHow::kNow       ? in_->TryRead(r.buf.data(), r.buf.size())
               : how == readHow::kContext ? in_->ReadContext(*ctx, r.buf.data(), r.buf.size())
                                          : in_->Read(r.buf.data(), r.buf.size());
      if (!n) {
        if (how == readHow::kNow && Is(n.error(), ErrNoInputYet)) return readStep::kNoInput;
        err = n.error();
        return readStep::kError;
      }
      if (*n == 0) return readStep::kEnd;
      r.start = 0;
      r.end = *n;
    }
    const char* from = r.buf.data() + r.start;
    const void* nl = std::memchr(from, '\n', r.end - r.start);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : r.end - r.start;
    r.line.append(from, take);
    r.start += take;
    if (opts_.MaxInboundBytes > 0 && static_cast<int64_t>(r.line.size()) > opts_.MaxInboundBytes) {
      err = tooLarge("inbound", static_cast<int64_t>(r.line.size()), opts_.MaxInboundBytes);
      return readStep::kError;
    }
    if (nl) return readStep::kLine;
  }
}

// Reads and dispatches lines in order until the input ends. A handler task
// dispatched when nothing more is buffered runs on this thread instead,
// once the reading has been handed to a kept worker: the answer then goes
// out without waiting for a worker to wake, and the reading, which is
// next needed only when more input comes, goes on beside the handler.
//
// With a shared reading the loop takes the input only when it has come,
// and lets go of the reading while it waits: a caller waiting for its
// answer may take it up meanwhile and read the answer itself, which the
// peer's write then wakes directly instead of through this thread.
void Conn::readLoop() {
  reader& r = *rd_;
  const Context& ctx = r.ctx;
  Error outcome;
  while (!r.eof) {
    Error readErr;
    readStep step;
    if (!r.loopHolds && !takeForLoop(r)) {
      if (in_->AwaitInput()) keepReading(r);
      continue;
    }
    if (r.carried) {
      step = *r.carried;
      readErr = std::move(r.carriedErr);
      r.carried.reset();
      r.carriedErr = Error();
    } else {
      step = readLine(r, readErr, r.waits ? readHow::kWait : readHow::kNow);
      if (step == readStep::kNoInput) {
        releaseFromLoop(r);
        if (in_->AwaitInput()) keepReading(r);
        continue;
      }
    }
    if (step == readStep::kEnd) r.eof = true;
    if (readErr && As<FrameTooLargeError>(readErr)) {
      outcome = Error::WithCause(fmt::format("{}: message exceeds size limit: {}", opts_.Name, readErr.Message()), readErr);
      break;
    }
    // A last line without its line feed still counts.
    const std::string line = std::move(r.line);
    r.line.clear();
    std::string_view frame = line;
    while (!frame.empty() && (frame.back() == '\n' || frame.back() == '\r')) frame.remove_suffix(1);
    frame = trimWS(frame);
    std::function<void()> here;
    if (!frame.empty() && !readErr) here = dispatch(frame, r.start == r.end && !r.eof);
    if (here) {
      // The handler holds its slot; whether it ran here or on a worker
      // changes nothing the peer can see. When the handler is done before
      // the worker has taken the reading up, this thread goes on with it
      // and the worker finds nothing to do: a short handler then costs
      // the next frame no wait for a woken worker.
      r.offered.store(true);
      spawn([this] {
        if (rd_->offered.exchange(false)) readLoop();
      });
      here();
      here = nullptr;
      if (r.offered.exchange(false)) continue;
      return;
    }
    if (readErr) {
      outcome = ctx.Done() ? ctx.Err() : readErr;
      break;
    }
    if (ctx.Done()) {
      outcome = ctx.Err();
      break;
    }
  }
  // Ended here, not by Serve: its thread may be running a handler that
  // waits for the serving context.
  ctx.RemoveOnDone(r.closeOnDone);
  r.cancel();
  {
    std::lock_guard lock(p_->mu);
    p_->notifyOpen = false;
    r.outcome = outcome;
    r.done = true;
    p_->wake();
  }
  p_->notifyCv.notify_all();
}

// False when a caller has the reading: input that came meanwhile is then
// the caller's to take before it gives the reading back.
bool Conn::takeForLoop(reader& r) {
  std::lock_guard lock(r.mu);
  if (r.holder) {
    r.missed = true;
    return false;
  }
  r.loopHolds = true;
  return true;
}

void Conn::releaseFromLoop(reader& r) {
  std::lock_guard lock(r.mu);
  r.loopHolds = false;
}

// The input can no longer be waited for (it is closed, as a rule): the
// loop takes the reading back for good, once a caller that has it gives
// it back (it meets the same end), and reads as an unshared input.
void Conn::keepReading(reader& r) {
  std::unique_lock lock(r.mu);
  if (r.holder) {
    r.loopWaiting = true;
    lock.unlock();
    r.back.acquire();
    lock.lock();
  }
  r.loopHolds = true;
  r.waits = true;
}

// Only while nobody reads: after its request is written, so that the
// loop goes on reading while a write waits for the peer to read.
bool Conn::takeForCaller(const std::shared_ptr<rpcResult>& r) {
  if (!shared_) return false;
  std::lock_guard lock(rd_->mu);
  if (rd_->loopHolds || rd_->holder || rd_->carried) return false;
  rd_->holder = r;
  return true;
}

// One line read and dispatched, as the loop would, by a caller that has
// the reading, its handlers always on workers; false when none was (none
// there yet, the caller's context ended, or the input ended, which is left
// for the loop).
bool Conn::dispatchNextLine(reader& rd, readHow how, const Context* ctx) {
  Error err;
  const readStep step = readLine(rd, err, how, ctx);
  if (step == readStep::kNoInput) return false;
  if (step == readStep::kError && ctx && ctx->Done() && isContextEnd(err)) return false;
  if (step != readStep::kLine) {
    rd.carried = step;
    rd.carriedErr = std::move(err);
    return false;
  }
  const std::string line = std::move(rd.line);
  rd.line.clear();
  if (const std::string_view frame = trimWS(line); !frame.empty()) (void)dispatch(frame, false);
  return true;
}

// Until this caller's answer is in or its context ends. Input is looked
// for without sleeping for a moment first: a sleeping caller's core may be
// slow to wake once the answer comes.
void Conn::readForAnswer(const Context& ctx, const std::shared_ptr<rpcResult>& r) {
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (r->done || ctx.Done()) return;
    }
    bool got = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(60);
    while (!got && !rd_->carried && std::chrono::steady_clock::now() < until) {
      got = dispatchNextLine(*rd_, readHow::kNow, nullptr);
    }
    if (got) continue;
    if (rd_->carried || !dispatchNextLine(*rd_, readHow::kContext, &ctx)) return;
  }
}

// Lines this caller read past its answer are dispatched first, and the
// input that came while it read (the loop, woken for it, left it): the
// loop waits only for input still to come.
void Conn::returnReading() {
  reader& rd = *rd_;
  bool tryInput = false;
  bool poke = false, wakeLoop = false;
  for (;;) {
    while (!rd.carried && (tryInput || rd.start < rd.end) && dispatchNextLine(rd, readHow::kNow, nullptr)) {
    }
    std::lock_guard lock(rd.mu);
    if (!rd.missed || rd.carried) {
      rd.holder = nullptr;
      rd.missed = false;
      poke = rd.carried.has_value();
      wakeLoop = rd.loopWaiting;
      rd.loopWaiting = false;
      break;
    }
    rd.missed = false;
    tryInput = true;
  }
  if (wakeLoop) rd.back.release();
  if (poke) in_->Poke();
}

std::function<void()> Conn::dispatch(std::string_view line, bool onReader) {
  bool valid = false;
  std::optional<json::SpanDoc> doc;
  auto f = decodeFrame(line, valid, doc);
  if (!f) {
    if (opts_.StrictJSONRPC && valid) {
      respondError("null", -32600, "invalid request");
    } else {
      respondError("null", -32700, "parse error");
    }
    return nullptr;
  }
  if (opts_.StrictJSONRPC && !strictFrameValid(*doc)) {
    respondError(f->id.empty() ? std::string("null") : ResponseIDForError(f->id), -32600, "invalid request");
    return nullptr;
  }
  if (Closed()) return nullptr;
  const bool hasMethod = !f->method.empty();
  if (hasMethod && f->id.empty()) {
    if (opts_.BeforeNotification && opts_.BeforeNotification(f->method, f->params)) return nullptr;
    auto h = notH_.find(f->method);
    if (h == notH_.end() || !h->second) return nullptr;
    if (opts_.MaxQueuedNotifications > 0) {
      bool overflow = false;
      {
        std::lock_guard lock(p_->mu);
        if (static_cast<int>(p_->notifyQ.size()) >= opts_.MaxQueuedNotifications) {
          overflow = true;
        } else {
          p_->notifyQ.push_back({&h->second, std::move(f->params)});
        }
      }
      p_->notifyCv.notify_all();
      if (overflow) s_->fail(Errorf("{}: notification queue overflow", opts_.Name));
      return nullptr;
    }
    if (!takeHandlerSlot()) return nullptr;
    return runTask(onReader, [this, handler = h->second, params = std::move(f->params)] {
      try {
        handler(serveCtx_, params);
      } catch (...) {
        // A notification has no one to answer; the connection goes on.
      }
      releaseHandlerSlot();
    });
    return nullptr;
  }
  if (hasMethod) {
    if (opts_.BeforeRequest) {
      if (Error err = opts_.BeforeRequest(f->method, f->params)) {
        respondHandlerError(f->id, err);
        return nullptr;
      }
    }
    if (!takeHandlerSlot()) {
      respondError(f->id, -32099, "server busy");
      return nullptr;
    }
    return runTask(onReader, [this, method = std::move(f->method), id = std::move(f->id), params = std::move(f->params)] {
      serveRequest(method, id, params);
      releaseHandlerSlot();
    });
    return nullptr;
  }
  if (!f->id.empty()) {
    resolve(f->id, f->hasError ? std::optional<ResponseError>(f->error) : std::nullopt, f->result);
    return nullptr;
  }
  respondError("null", -32600, "invalid request");
  return nullptr;
}

void Conn::serveRequest(const std::string& method, const std::string& id, const std::string& params) {
  auto h = reqH_.find(method);
  if (h == reqH_.end() || !h->second) {
    respondError(id, -32601, "method not found: " + method);
    return;
  }
  Result<HandlerResponse> got = Fail(Error::New("no answer"));
  try {
    got = h->second(serveCtx_, params);
  } catch (const std::exception& e) {
    got = Fail(Error::New(e.what()));
  } catch (...) {
    got = Fail(Error::New("unknown exception"));
  }
  if (!got) {
    respondHandlerError(id, got.error());
    return;
  }
  std::function<void(const Error&)> after = std::move(got->AfterWrite);
  const auto callAfter = [&](const Error& outcome) {
    if (!after) return;
    try {
      after(outcome);
    } catch (const std::exception& e) {
      s_->fail(Errorf("{}: after-response callback panic: {}", opts_.Name, e.what()));
    } catch (...) {
      s_->fail(Errorf("{}: after-response callback panic: {}", opts_.Name, "unknown exception"));
    }
  };
  auto encoded = json::Encode(got->Result, wireEncoding());
  if (!encoded) {
    Error err = Error::New("marshal result: " + encoded.error().Message());
    respondError(id, -32603, err.Message());
    callAfter(err);
    return;
  }
  Error err = writeFrame(Background(), encodeFrame({.id = id, .result = *encoded}));
  if (err && As<FrameTooLargeError>(err)) {
    respondError(id, -32603, "response exceeds frame size limit");
  } else if (err) {
    s_->fail(err);
  }
  callAfter(err);
}

void Conn::respondHandlerError(std::string_view id, const Error& err) {
  if (const RPCError* e = As<RPCError>(err)) {
    respondError(id, e->Code, e->Message, e->Data);
    return;
  }
  respondError(id, -32603, err.Message());
}

void Conn::respondError(std::string_view id, int64_t code, std::string_view message, std::string_view data) {
  std::string obj;
  std::string_view d = trimWS(data);
  if (!d.empty() && !json::Valid(d)) {
    obj = errorObject(-32603, "marshal error data: invalid JSON", {});
  } else {
    obj = errorObject(code, message, d == "null" ? std::string_view() : d);
  }
  const std::string idText = id.empty() ? std::string("null") : std::string(id);
  Error err = writeFrame(Background(), encodeFrame({.id = idText, .errorObj = obj}));
  if (err && As<FrameTooLargeError>(err) && message != "error response exceeds frame size limit") {
    err = writeFrame(Background(),
                     encodeFrame({.id = idText, .errorObj = errorObject(-32603, "error response exceeds frame size limit", {})}));
  }
  if (err && !As<FrameTooLargeError>(err)) s_->fail(err);
}

void Conn::resolve(std::string_view id, std::optional<ResponseError> err, std::string result) {
  std::string_view t = trimWS(id);
  if (t.empty() || t.front() == '+') return;
  auto n = parseInt64(t);
  if (!n) return;
  std::shared_ptr<rpcResult> r;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->pending.find(*n);
    if (it == s_->pending.end()) return;
    r = it->second;
    s_->pending.erase(it);
    r->done = true;
    if (err) {
      std::string msg = err->Message;
      r->err = Error::Typed(std::move(*err), std::move(msg));
    } else {
      r->result = std::move(result);
    }
  }
  // Woken after the lock is let go, the caller does not wait for it again.
  r->wake.release();
}

void Conn::serveNotifications() {
  for (;;) {
    queuedNotification call;
    {
      std::unique_lock lock(p_->mu);
      p_->notifyCv.wait(lock, [&] { return !p_->notifyQ.empty() || !p_->notifyOpen; });
      if (p_->notifyQ.empty()) return;
      call = std::move(p_->notifyQ.front());
      p_->notifyQ.pop_front();
    }
    try {
      (*call.handler)(serveCtx_, call.params);
    } catch (...) {
      // As above: nothing to answer.
    }
  }
}

Result<std::string> Conn::Request(const Context& ctx, std::string_view method, const nlohmann::json& params) {
  auto encoded = json::Encode(params, wireEncoding());
  if (!encoded) return Fail(encoded.error());
  return RequestEncoded(ctx, method, *encoded);
}

Result<std::string> Conn::RequestEncoded(const Context& ctx, std::string_view method, std::string_view params) {
  const int64_t id = ++s_->nextID;
  auto r = std::make_shared<rpcResult>();
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Fail(s_->terminalLocked());
    s_->pending[id] = r;
  }
  struct unregister {
    state* s;
    int64_t id;
    ~unregister() {
      std::lock_guard lock(s->mu);
      s->pending.erase(id);
    }
  } drop{s_.get(), id};
  auto prepared = prepare(encodeFrame({.id = std::to_string(id), .method = method, .hasMethod = true, .params = params}));
  if (!prepared) return Fail(prepared.error());
  // The caller sleeps once, until the answer: the writer fails the answer
  // itself when the frame cannot be written (and then the connection).
  auto job = std::make_shared<writeJob>();
  job->frame = std::move(*prepared);
  job->ctx = ctx;
  job->answer = r;
  if (Error err = s_->enqueue(ctx, job, true)) {
    if (!isContextEnd(err)) s_->fail(err);
    return Fail(err);
  }
  if (takeForCaller(r)) {
    readForAnswer(ctx, r);
    returnReading();
  }
  const uint64_t reg = ctx.OnDone([r] { r->wake.release(); });
  Result<std::string> out = Fail(Error());
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (r->done) {
        out = r->err ? Result<std::string>(Fail(r->err)) : Result<std::string>(std::move(r->result));
        break;
      }
      if (ctx.Done()) {
        out = Fail(ctx.Err());
        break;
      }
    }
    r->wake.acquire();
  }
  ctx.RemoveOnDone(reg);
  return out;
}

Error Conn::Notify(std::string_view method, const nlohmann::json& params) {
  auto encoded = json::Encode(params, wireEncoding());
  if (!encoded) return encoded.error();
  Error err = writeFrame(Background(), encodeFrame({.method = std::string(method), .hasMethod = true, .params = *encoded}));
  if (err && !As<FrameTooLargeError>(err)) s_->fail(err);
  return err;
}

Error Conn::TryNotify(std::string_view method, const nlohmann::json& params) {
  auto encoded = json::Encode(params, wireEncoding());
  if (!encoded) return encoded.error();
  return TryNotifyEncoded(method, *encoded);
}

Error Conn::TryNotifyEncoded(std::string_view method, std::string_view params) {
  auto prepared = prepare(encodeFrame({.method = method, .hasMethod = true, .params = params}));
  if (!prepared) return prepared.error();
  {
    std::lock_guard lock(s_->mu);
    if (s_->tryNotifySlots == 0) {
      return Error::Typed(OutboundQueueFullError{static_cast<int64_t>(kTryNotifySlots)},
                          fmt::format("rpcwire: outbound notification queue is full (limit {})", kTryNotifySlots));
    }
    --s_->tryNotifySlots;
  }
  auto job = std::make_shared<writeJob>();
  job->frame = std::move(*prepared);
  std::weak_ptr<state> weak = s_;
  job->release = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      ++s->tryNotifySlots;
    }
  };
  if (Error err = s_->enqueue(Background(), job, false)) {
    std::lock_guard lock(s_->mu);
    ++s_->tryNotifySlots;
    return err;
  }
  return Error();
}

}  // namespace qm::extension::rpcwire
