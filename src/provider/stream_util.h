// Pieces every streaming adapter's reader task uses: a line reader over a
// response body and the idle watchdog that cuts a stalled connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/message.h"

namespace qm::provider {

// Lines of a body: a line ends at "\n", a "\r" before it is dropped. The
// buffer starts at 64 KiB; a line that with its line feed does not fit in
// max_line bytes (1 MiB unless given) is a read error
// ("bufio.Scanner: token too long"), however its bytes arrive.
class LineReader {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;

  explicit LineReader(netclient::Body& body, size_t max_line = kMaxLine) : body_(body), max_line_(max_line) {}

  // The next line (valid until the next call), nullopt at the end of the
  // body, or the read error. After either, Tail() holds the bytes after the
  // last line feed.
  Result<std::optional<std::string_view>> Next();
  std::string_view Tail() const { return tail_; }

 private:
  netclient::Body& body_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::string_view tail_;
  bool finished_ = false;
};

// Whether an unterminated last line of a cut body is a whole "data:" event
// (its JSON complete), so it can still be used.
bool CompleteDataLine(std::string_view line);

// Closes the body when no data came for the time-out, or when ctx ends.
// The reader pokes it for every line; polling the clock keeps a poke cheap.
class IdleWatchdog {
 public:
  IdleWatchdog(Clock& clock, Duration timeout, std::shared_ptr<netclient::Body> body, const Context& ctx);
  ~IdleWatchdog();
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  void Poke();
  // Ends the watch; safe to call more than once.
  void Stop();
  // The time-out passed without data and the body was closed.
  bool Fired() const;
  Duration Timeout() const { return timeout_; }

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s, Duration d);

  Clock& clock_;
  Duration timeout_;
  std::shared_ptr<State> state_;
  Context ctx_;
  uint64_t on_done_ = 0;
};

// Starts read on a task that belongs to the returned stream: once the last
// holder of the stream lets go, the task's context ends and the task is
// waited for, so no reader outlives the one who reads it.
using StreamReader = std::function<void(const Context& ctx, const ChunkStream& ch)>;
ChunkStream StartStreamReader(const Context& ctx, size_t capacity, StreamReader read);

}  // namespace qm::provider
