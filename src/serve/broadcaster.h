// The pane's event fan-out: the last sink of the pane's chain. Every event is
// converted to its wire form once, numbered unless transient, kept in a
// byte-bounded replay ring and pushed to every subscriber, each of which has
// its own queue and delivery task so that a slow consumer never holds up the
// others. A subscriber names the last number it saw and gets what it missed,
// or a gap frame when the ring no longer holds it.
//
//   auto bc = std::make_shared<Broadcaster>();
//   auto [frames, unsubscribe] = bc->SubscribeFrom(12);
//   while (auto f = frames->Receive(ctx)) { ... }
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
using FrameChannel = Channel<Frame>;

inline constexpr size_t kSubscriberChannelRoom = 64;
inline constexpr size_t kSubscriberQueueBytes = 4 * 1024 * 1024;
inline constexpr size_t kReplayRingBytes = 8 * 1024 * 1024;

// One consumer's queue and its delivery task.
class subscriber {
 public:
  subscriber();
  ~subscriber();
  subscriber(const subscriber&) = delete;
  subscriber& operator=(const subscriber&) = delete;

  // Queues one frame; never blocks. A droppable frame is discarded when 64 wait.
  void push(int64_t seq, std::shared_ptr<const std::string> data, bool drop);
  // Stops the delivery task; later calls do nothing. The channel closes after it.
  void close();
  const std::shared_ptr<FrameChannel>& channel() const { return ch_; }

  // For tests: the queued frames' numbers and bytes.
  std::vector<int64_t> queuedSeqs() const;
  size_t queuedBytes() const;
  // For tests: the delivery task is not started (frames stay queued).
  static std::shared_ptr<subscriber> withoutPump();

 private:
  struct queued {
    Frame frame;
    bool drop = false;
  };
  explicit subscriber(bool start);
  void pump(std::stop_token st);

  std::shared_ptr<FrameChannel> ch_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<queued> queue_;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::jthread task_;
};

class Broadcaster : public event::Sink, public std::enable_shared_from_this<Broadcaster> {
 public:
  Broadcaster() = default;
  ~Broadcaster() override;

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
  // A new ledger and an empty ring; the numbering and the subscribers stay.
  void ResetSession();
  billing::CostQuote SessionCostQuote() const;

 private:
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
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

}  // namespace qm::serve
