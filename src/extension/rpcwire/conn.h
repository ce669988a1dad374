// A symmetric JSON-RPC 2.0 connection over one input and one output byte
// stream, one JSON object per line. Either side sends requests,
// notifications and responses: the connection serves the peer's requests
// through registered handlers while its own requests wait for their answers.
//
//   rpcwire::Conn conn(in, out, {.Name = "extension:p", .StrictJSONRPC = true});
//   conn.Handle("ping", [](const Context&, std::string_view) -> Result<HandlerResponse> { return {"pong"}; });
//   std::thread serving([&] { (void)conn.Serve(ctx); });
//   auto result = conn.Request(ctx, "initialize", {{"version", 1}});
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/rpcwire/rpc_error.h"

namespace qm::extension::rpcwire {

// What an input's TryRead gives when it holds nothing yet.
extern const Error ErrNoInputYet;

// The input: Read gives 0 at the end; Close makes a blocked Read return.
class Input {
 public:
  virtual ~Input() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() {}

  // A reading shared between threads, one reading at a time (all of the
  // below, or none): the read loop waits with AwaitInput and takes the
  // input with TryRead, so that meanwhile a caller waiting for its answer
  // can read it itself with ReadContext. False: Read alone, on the loop.
  virtual bool SharedReading() const { return false; }
  // What the input holds now, never waiting; ErrNoInputYet when nothing.
  virtual Result<size_t> TryRead(char*, size_t) { return Fail(ErrNoInputYet); }
  // Read, given up with ctx's error once ctx ends.
  virtual Result<size_t> ReadContext(const Context&, char* buf, size_t n) { return Read(buf, n); }
  // Waits until input that came after the last AwaitInput returned is
  // there unread, or Poke; an error once the input is closed.
  virtual Error AwaitInput() { return Error(); }
  virtual void Poke() {}
};

class Output {
 public:
  virtual ~Output() = default;
  // May write less than asked; 0 with no error is a short write.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Writes what the output takes now, never waiting; 0 when it takes
  // nothing now (the writer task then writes the frame).
  virtual Result<size_t> TryWrite(std::string_view) { return size_t{0}; }
};

// A file descriptor (pipe or socket) as input; Close wakes a blocked read.
// The descriptor is not closed.
class FDInput final : public Input {
 public:
  explicit FDInput(int fd);
  ~FDInput() override;
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

// A socket is written with send, never raising SIGPIPE, and takes a
// sender's frame on its own thread; other descriptors leave every frame to
// the writer task.
class FDOutput final : public Output {
 public:
  explicit FDOutput(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;
  Result<size_t> TryWrite(std::string_view data) override;

 private:
  int fd_;
  std::atomic<bool> socket_{true};  // until a send says otherwise
};

inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kWriteQueue = 256;
inline constexpr size_t kTryNotifySlots = 16;
inline constexpr int kDefaultHandlers = 64;
// Frames nested deeper are not JSON to the wire.
inline constexpr size_t kMaxNesting = 10000;

struct Options {
  int64_t MaxInboundBytes = 0;   // a line as read, line feed included; 0: no limit
  int64_t MaxOutboundBytes = 0;  // a frame with its line feed; 0: no limit
  std::string Name{};            // first word of the errors; "rpcwire" when empty
  bool StrictJSONRPC = false;
  int MaxConcurrentHandlers = 0;   // 64 when 0 or less
  int MaxQueuedNotifications = 0;  // 0: each notification on a task of its own
  // Run on the read task before an inbound request or notification is served.
  std::function<Error(std::string_view method, std::string_view params)> BeforeRequest{};
  std::function<Error(std::string_view method, std::string_view params)> BeforeNotification{};
  Duration MaxWriteStall{0};  // 0: no watchdog
  Clock* clock = nullptr;     // the watchdog's; SystemClock() when null
};

// The peer answered a request with an error object.
struct ResponseError {
  int64_t Code = 0;
  std::string Message{};
  std::string Data{};  // raw JSON, empty when absent
};

struct FrameTooLargeError {
  std::string Direction{};  // "inbound" or "outbound"
  int64_t Size = 0;
  int64_t Limit = 0;
};

struct OutboundQueueFullError {
  int64_t Limit = 0;
};

struct WriteStallError {
  std::string Direction{};
  int64_t Size = 0;
  Duration Stall{0};
};

// What a request handler answers: the result and, optionally, a callback
// told whether the response reached the output.
struct HandlerResponse {
  HandlerResponse() = default;
  HandlerResponse(nlohmann::json result) : Result(std::move(result)) {}  // NOLINT: a plain result
  nlohmann::json Result{};
  std::function<void(const Error&)> AfterWrite{};
};

using RequestHandler = std::function<qm::Result<HandlerResponse>(const Context&, std::string_view params)>;
using NotificationHandler = std::function<void(const Context&, std::string_view params)>;

// The id to echo in an error answer: the trimmed id when it is valid, else null.
std::string ResponseIDForError(std::string_view raw);
bool ValidRPCID(std::string_view raw);

// A count of wake-ups one thread sleeps on. Not std::counting_semaphore:
// libstdc++'s spins with sched_yield before it sleeps, and on a busy core a
// yield hands the core to another program for a whole time slice, while a
// sleeper that is woken gets it back at once.
class WakeSignal {
 public:
  // Notified under the lock: the sleeper may be gone as soon as it can take
  // the count (a worker's signal lives on the worker's stack).
  void release() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_one();
  }
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Conn {
 public:
  Conn(std::shared_ptr<Input> in, std::shared_ptr<Output> out, Options opts = {});
  // Closes; never on one of the connection's own threads (OnOwnThread),
  // whose task would outlive it.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Registrations happen before Serve starts.
  void Handle(std::string method, RequestHandler h);
  void HandleNotify(std::string method, NotificationHandler h);

  // Serves the input until it ends, then shuts the connection down. Once.
  Error Serve(const Context& ctx);
  // The raw result of the peer's answer.
  qm::Result<std::string> Request(const Context& ctx, std::string_view method,
                                  const nlohmann::json& params = nullptr);
  // As Request, with params the encoder's compact output (qm::json's
  // Writer or Encode without indent), put into the frame as it stands.
  qm::Result<std::string> RequestEncoded(const Context& ctx, std::string_view method, std::string_view params);
  // Returns once the frame is written or has failed.
  Error Notify(std::string_view method, const nlohmann::json& params = nullptr);
  // Never waits for room or for the write.
  Error TryNotify(std::string_view method, const nlohmann::json& params = nullptr);
  // As TryNotify, with params encoded as for RequestEncoded.
  Error TryNotifyEncoded(std::string_view method, std::string_view params);
  // The recorded cause, or "<name>: connection closed".
  Error TerminalError() const;
  bool Closed() const;
  const std::string& Name() const { return opts_.Name; }
  // Ends the connection and waits for its writer, its watchdog, its handler
  // tasks and its kept workers, so that none is left once it returns. On one
  // of its own threads it only ends the connection: the waiting is then
  // left to a later Close or the destructor, from another thread.
  void Close();
  // Whether the calling thread is the one serving this connection or one of
  // its kept workers (a handler's, the notifications', the read loop's).
  bool OnOwnThread() const;

 private:
  struct writeJob;
  struct rpcResult;
  struct state;
  struct queuedNotification {
    const NotificationHandler* handler;  // in notH_, which is fixed while serving
    std::string params;
  };

  qm::Result<std::string> prepare(std::string frame) const;
  Error writeFrame(const Context& ctx, std::string frame);
  struct reader;
  enum class readStep { kLine, kEnd, kError, kNoInput };
  enum class readHow { kWait, kNow, kContext };
  readStep readLine(reader& r, Error& err, readHow how, const Context* ctx = nullptr);
  void readLoop();
  bool takeForLoop(reader& r);
  void releaseFromLoop(reader& r);
  void keepReading(reader& r);
  bool takeForCaller(const std::shared_ptr<rpcResult>& r);
  bool dispatchNextLine(reader& rd, readHow how, const Context* ctx);
  void readForAnswer(const Context& ctx, const std::shared_ptr<rpcResult>& r);
  void returnReading();
  // With onReader, a handler task comes back to run on the reading thread
  // instead of going to a worker; otherwise nothing comes back.
  std::function<void()> dispatch(std::string_view line, bool onReader);
  std::function<void()> runTask(bool onReader, std::function<void()> fn);
  void serveRequest(const std::string& method, const std::string& id, const std::string& params);
  void respondHandlerError(std::string_view id, const Error& err);
  void respondError(std::string_view id, int64_t code, std::string_view message, std::string_view data = {});
  void resolve(std::string_view id, std::optional<ResponseError> err, std::string result);
  void serveNotifications();
  bool takeHandlerSlot();
  void releaseHandlerSlot();
  void spawn(std::function<void()> fn);
  struct pool;
  static void workerLoop(const std::shared_ptr<pool>& p, std::function<void()> fn);

  std::shared_ptr<Input> in_;
  std::shared_ptr<Output> out_;
  Options opts_;
  std::shared_ptr<state> s_;
  std::map<std::string, RequestHandler, std::less<>> reqH_;
  std::map<std::string, NotificationHandler, std::less<>> notH_;
  Context serveCtx_;
  std::unique_ptr<reader> rd_;
  bool shared_ = false;  // the input's reading can be shared
  // Handler tasks, their slots and the notification queue; kept workers
  // hold it, so it outlives the connection while one is still leaving.
  struct idleWorker {
    WakeSignal ready;  // a task, or none to let it go
    std::function<void()> task;
  };
  struct pool {
    std::mutex mu;
    // Wakes who waits for the counts or the read loop's end: only woken
    // when someone waits, as a task ends after every request.
    std::condition_variable cv;
    int waiters = 0;
    std::condition_variable notifyCv;  // the notification worker's
    void wake() {
      if (waiters > 0) cv.notify_all();
    }
    template <class Pred>
    void await(std::unique_lock<std::mutex>& lock, Pred pred) {
      ++waiters;
      cv.wait(lock, pred);
      --waiters;
    }
    int running = 0;  // tasks handed out and not yet ended
    std::vector<idleWorker*> idleStack;  // the last to go idle on top
    int workers = 0;
    bool stop = false;
    int handlerSlots = 0;
    std::deque<queuedNotification> notifyQ;
    bool notifyOpen = false;
  };
  std::shared_ptr<pool> p_ = std::make_shared<pool>();
};

}  // namespace qm::extension::rpcwire
