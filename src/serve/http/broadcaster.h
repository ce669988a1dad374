// The pane's event fan-out: the last sink of the pane's chain. Every event is
// converted to its wire form once, numbered unless transient, kept in a
// byte-bounded replay ring and pushed to every subscriber, each of which has
// its own queue so that a slow consumer never holds up the others. A
// subscriber names the last number it saw and gets what it missed, or a gap
// frame when the ring no longer holds it.
//
//   auto bc = std::make_shared<Broadcaster>();
//   auto [frames, unsubscribe] = bc->SubscribeFrom(12);
//   while (auto f = frames->Receive(ctx)) { ... }
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "billing/ledger.h"
#include "event/sink.h"

namespace qm::serve {

struct Frame {
  int64_t Seq = 0;                          // 0: unnumbered
  std::shared_ptr<const std::string> Data;  // one wire event's JSON, shared by every consumer
};

inline constexpr size_t kSubscriberChannelRoom = 64;
inline constexpr size_t kSubscriberQueueBytes = 4 * 1024 * 1024;
inline constexpr size_t kReplayRingBytes = 8 * 1024 * 1024;

// One consumer's queue. The broadcaster pushes into it without waiting and
// the consumer reads the same queue, so a frame changes threads once, and the
// consumer is woken only when it is waiting. The oldest `room` frames count as
// handed over (what a consumer that keeps up holds); the drop rules and the
// byte bound apply to the frames waiting behind them.
class subscriber : public std::enable_shared_from_this<subscriber> {
 public:
  explicit subscriber(size_t room = kSubscriberChannelRoom) : room_(room) {}
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;

  // Queues one frame; never blocks. A droppable frame is discarded when 64 wait.
  void push(int64_t seq, std::shared_ptr<const std::string> data, bool drop) {
    if (enqueue(seq, std::move(data), drop)) ring();
  }
  // push without the wake-up: true when the consumer waits and must be rung.
  bool enqueue(int64_t seq, std::shared_ptr<const std::string> data, bool drop);
  // Wakes a waiting consumer.
  void ring() { ready_.notify_all(); }
  // Stops the subscriber; later calls do nothing. Frames already handed over
  // can still be received, then the channel reports closed.
  void close();

  // The consumer's side, shaped like Channel<Frame>.
  Received<Frame> Receive(const Context& ctx, std::optional<Duration> timeout = std::nullopt, Clock* clock = nullptr);
  std::optional<Frame> Receive() { return Receive(Context()).value; }
  std::optional<Frame> TryReceive();
  // Appends every ready frame, up to max, to out; waits like Receive when
  // none is ready. kOk when at least one frame was taken.
  ChanStatus ReceiveAll(std::vector<Frame>& out, const Context& ctx, std::optional<Duration> timeout = std::nullopt,
                        Clock* clock = nullptr, size_t max = SIZE_MAX);
  void Close() { close(); }
  bool Closed() const;

  // For tests: the queued frames' numbers, and the bytes of those waiting
  // behind the handed-over ones.
  std::vector<int64_t> queuedSeqs() const;
  size_t queuedBytes() const;

 private:
  struct queued {
    Frame frame;
    bool drop = false;
  };
  size_t waitingLocked() const { return queue_.size() > room_ ? queue_.size() - room_ : 0; }
  void takeLocked(std::vector<Frame>& out, size_t max);

  const size_t room_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<queued> queue_;
  size_t bytes_ = 0;  // of the frames behind the first room_
  bool closed_ = false;
  int waiting_ = 0;    // consumers blocked in a receive
  bool rung_ = false;  // a wake-up is on its way to them
};
using FrameChannel = subscriber;

class Broadcaster : public event::Sink, public std::enable_shared_from_this<Broadcaster> {
 public:
  Broadcaster() = default;
  ~Broadcaster() override;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  void Emit(event::Event e) override;
  // Converts and pushes the event, unnumbered and unkept, only to the
  // subscriber of that channel.
  void EmitTo(const std::shared_ptr<FrameChannel>& ch, const event::Event& e);

  using Unsubscribe = std::function<void()>;
  std::pair<std::shared_ptr<FrameChannel>, Unsubscribe> Subscribe() { return SubscribeFrom(0); }
  std::pair<std::shared_ptr<FrameChannel>, Unsubscribe> SubscribeFrom(int64_t after);
  // Attaches a subscriber made by the caller (tests).
  Unsubscribe attach(const std::shared_ptr<subscriber>& s, int64_t after);

  int64_t Watermark() const;
  struct ReplayResult {
    std::vector<std::shared_ptr<const std::string>> frames;
    bool complete = false;
  };
  ReplayResult Replay(int64_t after) const;
  size_t Subscribers() const;

  void SetDisplayCurrency(std::string_view currency);
  std::string DisplayCurrency() const;
  // A new ledger and an empty ring; the numbering and the subscribers stay.
  void ResetSession();
  billing::CostQuote SessionCostQuote() const;
  // The session's tokens in and out over every recorded usage event.
  std::pair<int64_t, int64_t> SessionTokens() const;

 private:
  void resetSessionLocked();  // under mu_
  struct ringFrame {
    int64_t seq = 0;
    std::shared_ptr<const std::string> data;
  };

  mutable std::mutex mu_;
  std::set<std::shared_ptr<subscriber>> subs_;
  billing::Ledger ledger_;
  std::string displayCurrency_;
  int64_t seq_ = 0;
  std::deque<ringFrame> ring_;
  size_t ringBytes_ = 0;

  // Waking consumers is left to one doorbell thread, so Emit never waits on
  // the scheduler, and a consumer that keeps up is woken once for every frame
  // that came while the doorbell was busy. Taken after mu_, never with a
  // subscriber's lock.
  void ringLater();
  void doorbell();
  std::vector<std::shared_ptr<subscriber>> ringNow_;  // under mu_, kept for its room
  std::mutex bellMu_;
  std::condition_variable bell_;
  std::vector<std::shared_ptr<subscriber>> toRing_;
  bool bellStop_ = false;
  std::thread bellTask_;  // started by the first wake-up
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

}  // namespace qm::serve
