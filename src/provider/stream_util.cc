/*
 * Splits a response body into lines, closes the body when it stalls or its context ends, and runs
 * a stream's reader as a task tied to the stream's lifetime. The watchdog works through the body
 * alone: closing it is how a stall reaches whoever is reading. Its timer and context callbacks
 * hold only weak pointers to the shared state, so a late callback finds nothing once the watchdog
 * is gone.
 */
#include "provider/stream_util.h"

#include <cstring>

#include "base/task_group.h"
#include "json/encode.h"
#include "text/strings.h"

namespace qm::provider {

// Unread bytes lie between start_ and end_. Once finished_ is set, further calls return nullopt,
// so an error is reported only once.
Result<std::optional<std::string_view>> LineReader::Next() {
  if (finished_) return std::optional<std::string_view>();
  if (buf_.empty()) buf_.resize(std::min(kInitialBuffer, max_line_ + 1));
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      size_t pos = static_cast<const char*>(nl) - base;
      // One read can bring a whole overlong line with its line feed.
      if (pos - start_ >= max_line_) {
        // With max_line_ 8, seven bytes and the line feed pass, while eight bytes before the line
        // feed fail.
        finished_ = true;
        tail_ = {};
        return Failf("bufio.Scanner: token too long");
      }
      std::string_view line(base + start_, pos - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = pos + 1;
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }
    // These bytes hold no line feed, so the next search skips them and a line arriving in small
    // pieces is not rescanned from its start.
    scanned_ = end_ - start_;
    if (scanned_ >= max_line_) {
      finished_ = true;
      tail_ = {};
      return Failf("bufio.Scanner: token too long");
    }
    // Consumed bytes are dropped only when the buffer is full. This move, like the resize below,
    // invalidates the line returned earlier. If nothing was consumed, the buffer grows instead;
    // the length check above guarantees there is still room to grow, so Read never gets a zero
    // size.
    if (start_ > 0 && end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_line_ + 1));
    auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
    // A read of zero bytes is the end of the body. The tail is kept on a read error too, so the
    // caller can still judge the unfinished line.
    if (!n || *n == 0) {
      finished_ = true;
      tail_ = std::string_view(buf_.data() + start_, end_ - start_);
      if (tail_.ends_with('\r')) tail_.remove_suffix(1);
      if (!n) return Fail(std::move(n).error());
      return std::optional<std::string_view>();
    }
    end_ += *n;
  }
}

// The payload must be valid JSON, so "data: [DONE]" and a half-received object both give false.
bool CompleteDataLine(std::string_view line) {
  line = text::TrimSpace(line);
  if (!line.starts_with("data:")) return false;
  std::string_view payload = text::TrimSpace(line.substr(5));
  return !payload.empty() && json::Valid(payload);
}

// mu guards stopped and timer; last_ns and fired are atomic so that Poke and Fired need no lock.
struct IdleWatchdog::State {
  Clock* clock = nullptr;
  Duration timeout{0};
  std::shared_ptr<netclient::Body> body;
  std::atomic<int64_t> last_ns{0};
  std::atomic<bool> fired{false};
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
};

namespace {
int64_t Nanos(Time t) { return t.time_since_epoch().count(); }
}  // namespace

IdleWatchdog::IdleWatchdog(Clock& clock, Duration timeout, std::shared_ptr<netclient::Body> body, const Context& ctx)
    : clock_(clock), timeout_(timeout), state_(std::make_shared<State>()), ctx_(ctx) {
  state_->clock = &clock;
  state_->timeout = timeout;
  state_->body = body;
  state_->last_ns = Nanos(clock.Now());
  Arm(state_, timeout);
  std::weak_ptr<State> weak = state_;
  // Closing on context end leaves fired unset, so Fired() tells a stall from a cancellation.
  on_done_ = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) s->body->Close();
  });
}

IdleWatchdog::~IdleWatchdog() { Stop(); }

// A poke does not touch the timer; the callback works out what is left. With a 30 s time-out and
// data at 20 s, it runs at 30 s, sees 10 s idle and arms again for 20 s, to run at 50 s.
void IdleWatchdog::Arm(const std::shared_ptr<State>& s, Duration d) {
  std::weak_ptr<State> weak = s;
  auto timer = s->clock->AfterFunc(d, [weak] {
    auto st = weak.lock();
    if (!st) return;
    Duration idle = Duration(Nanos(st->clock->Now()) - st->last_ns.load());
    if (idle < st->timeout) {
      Arm(st, st->timeout - idle);  // data came meanwhile: wait for the rest
      return;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      st->fired = true;
    }
    st->body->Close();
  });
  // Stop may have run after the callback began re-arming. The new timer is then stopped here,
  // since Stop could not have seen it.
  std::unique_lock lock(s->mu);
  if (s->stopped) {
    lock.unlock();
    timer->Stop();
    return;
  }
  s->timer = std::move(timer);
}

void IdleWatchdog::Poke() { state_->last_ns.store(Nanos(clock_.Now()), std::memory_order_relaxed); }

// The timer is taken out under the lock but stopped after it is released, as its callback locks mu
// too.
void IdleWatchdog::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  if (timer) timer->Stop();
  ctx_.RemoveOnDone(on_done_);
}

bool IdleWatchdog::Fired() const { return state_->fired.load(); }

namespace {

struct streamKeeper {
  ChunkStream channel;
  TaskGroup reader;  // last: closed (cancelled and joined) before the channel goes
};

}  // namespace

// The returned pointer addresses the channel but shares ownership of the keeper. Dropping the last
// copy destroys the keeper, whose members go in reverse order: the task is joined while the
// channel still exists.
ChunkStream StartStreamReader(const Context& ctx, size_t capacity, StreamReader read) {
  auto keeper = std::make_shared<streamKeeper>();
  keeper->channel = MakeChannel<Chunk>(capacity);
  keeper->reader.Go(ctx, [ch = keeper->channel, read = std::move(read)](const Context& c) { read(c, ch); });
  // The reader holds the channel, not the keeper: the holders' copies own it.
  return ChunkStream(keeper, keeper->channel.get());
}

}  // namespace qm::provider
