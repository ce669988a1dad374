/*
 * Carries each event from Emit to the consumers' channels. Emit numbers and serializes it under
 * the broadcaster's lock, then places the same shared bytes in the ring and in each subscriber's
 * queue; a subscriber's own thread moves frames from that queue into its channel. Locks are taken
 * in one order, broadcaster first and subscriber second, and a blocking channel send happens with
 * neither held. Numbers rise for the broadcaster's whole life, which is what lets a consumer
 * resume from the last one it saw.
 */
#include "serve/broadcaster.h"

#include "billing/money.h"
#include "billing/quote.h"
#include "eventwire/eventwire.h"

namespace qm::serve {

// ---- subscriber ----

subscriber::subscriber() : subscriber(true) {}

// The thread starts in the body, once every member is built, because pump uses the lock, the queue
// and the channel at once.
subscriber::subscriber(bool start) : ch_(std::make_shared<FrameChannel>(kSubscriberChannelRoom)) {
  if (start) task_ = std::jthread([this](std::stop_token st) { pump(st); });
}

std::shared_ptr<subscriber> subscriber::withoutPump() { return std::shared_ptr<subscriber>(new subscriber(false)); }

// The thread works on this object's members, so it must be stopped and joined before they go.
// Closing the channel here covers a subscriber without a pump; otherwise pump has already done it.
subscriber::~subscriber() {
  close();
  if (task_.joinable()) task_.join();
  ch_->Close();
}

void subscriber::push(int64_t seq, std::shared_ptr<const std::string> data, bool drop) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (drop && queue_.size() >= kSubscriberChannelRoom) return;
    bytes_ += data->size();
    queue_.push_back(queued{Frame{seq, std::move(data)}, drop});
    // The newest frame is kept even if it alone exceeds the limit, hence the size check. With 2, 1
    // (droppable) and 2 MiB queued, the total of 5 drops the middle frame and stops at 4, which is
    // not over the limit.
    while (bytes_ > kSubscriberQueueBytes && queue_.size() >= 2) {
      // The oldest droppable frame among all but the newest, else the oldest.
      auto victim = queue_.begin();
      for (auto it = queue_.begin(); it + 1 != queue_.end(); ++it) {
        if (it->drop) {
          victim = it;
          break;
        }
      }
      bytes_ -= victim->frame.Data->size();
      queue_.erase(victim);
    }
  }
  wake_.notify_one();
}

void subscriber::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake_.notify_all();
  task_.request_stop();
}

// Moves one frame at a time from the queue to the channel. The send runs without the lock, so push
// can go on queueing while a slow consumer blocks it. A stop request cancels the done context,
// which frees a blocked send; frames still queued at that point are not delivered.
void subscriber::pump(std::stop_token st) {
  auto [done, cancel] = WithCancel(Background());
  std::stop_callback on_stop(st, [cancel = cancel] { cancel(); });
  while (true) {
    Frame next;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, st, [&] { return closed_ || !queue_.empty(); });
      if (closed_ || st.stop_requested()) break;
      next = std::move(queue_.front().frame);
      queue_.pop_front();
      bytes_ -= next.Data->size();
    }
    if (ch_->Send(std::move(next), done) != ChanStatus::kOk) break;
  }
  ch_->Close();
}

std::vector<int64_t> subscriber::queuedSeqs() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& q : queue_) out.push_back(q.frame.Seq);
  return out;
}

size_t subscriber::queuedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// ---- Broadcaster ----

Broadcaster::~Broadcaster() {
  // The set is emptied under the lock but closed outside it, so closing a subscriber does not run
  // with the broadcaster's lock held.
  std::set<std::shared_ptr<subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
  }
  for (const auto& s : subs) s->close();
}

void Broadcaster::Emit(event::Event e) {
  const bool transient = event::IsTransient(e.Kind);
  // Held from numbering to the last push, so that concurrent callers cannot put frames into the
  // ring or a queue out of number order.
  std::lock_guard lock(mu_);
  eventwire::Event w = eventwire::ToWire(e);
  if (!transient) w.Seq = ++seq_;
  auto bytes = eventwire::Marshal(w);
  if (!bytes) return;  // a numbered event has used up its number all the same
  auto data = std::make_shared<const std::string>(std::move(*bytes));
  if (!transient) {
    ring_.push_back(ringFrame{w.Seq, data});
    ringBytes_ += data->size();
    while (ringBytes_ > kReplayRingBytes && ring_.size() > 1) {
      ringBytes_ -= ring_.front().data->size();
      ring_.pop_front();
    }
  }
  if (e.Kind == event::Kind::kUsage && e.Usage && e.CostQuote) {
    const provider::Usage& u = *e.Usage;
    billing::UsageTokens t;
    t.PromptTokens = u.PromptTokens;
    t.CompletionTokens = u.CompletionTokens;
    t.CacheHitTokens = u.CacheHitTokens;
    t.CacheMissTokens = u.CacheMissTokens;
    t.CacheWriteTokens = u.CacheWriteTokens;
    t.CacheWriteBilledTokens = u.CacheWriteBilledTokens;
    t.Estimated = u.Estimated;
    ledger_.Add(t, *e.CostQuote, std::chrono::system_clock::now());
  }
  for (const auto& s : subs_) s->push(transient ? 0 : w.Seq, data, transient);
}

void Broadcaster::EmitTo(const std::shared_ptr<FrameChannel>& ch, const event::Event& e) {
  auto bytes = eventwire::Marshal(eventwire::ToWire(e));
  if (!bytes) return;
  auto data = std::make_shared<const std::string>(std::move(*bytes));
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) {
    // Pointers compare equal by the channel's address, so the handle from SubscribeFrom matches
    // although it shares ownership of the subscriber instead.
    if (s->channel() == ch) {
      s->push(0, data, false);
      return;
    }
  }
}

// Replay and insertion share one lock, so no event can fall between them or arrive twice. With the
// ring holding 5 to 9, after 4 replays all five; after 3 has lost number 4 and gets a gap frame
// numbered 5 before them. An after of 0, or one at or past the watermark, brings live frames only.
Broadcaster::Unsubscribe Broadcaster::attach(const std::shared_ptr<subscriber>& s, int64_t after) {
  {
    std::lock_guard lock(mu_);
    if (after > 0 && after < seq_) {
      if (ring_.empty() || ring_.front().seq > after + 1) {
        int64_t gap = ring_.empty() ? seq_ : ring_.front().seq;
        s->push(gap, std::make_shared<const std::string>(eventwire::GapFrame(gap)), false);
        for (const auto& f : ring_) s->push(f.seq, f.data, false);
      } else {
        for (const auto& f : ring_) {
          if (f.seq > after) s->push(f.seq, f.data, false);
        }
      }
    }
    subs_.insert(s);
  }
  std::weak_ptr<Broadcaster> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return [weak, s, once] {
    std::call_once(*once, [&] {
      bool removed = false;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        removed = self->subs_.erase(s) > 0;
      }
      // Runs after the broadcaster's lock is released; the second condition closes the subscriber
      // when the broadcaster is already gone.
      if (removed || weak.expired()) s->close();
    });
  };
}

std::pair<std::shared_ptr<FrameChannel>, Broadcaster::Unsubscribe> Broadcaster::SubscribeFrom(int64_t after) {
  auto s = std::make_shared<subscriber>();
  auto unsubscribe = attach(s, after);
  // The channel keeps its subscriber alive until the consumer lets both go.
  return {std::shared_ptr<FrameChannel>(s, s->channel().get()), std::move(unsubscribe)};
}

int64_t Broadcaster::Watermark() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// Unlike attach, an after of 0 asks for everything from number 1. When the ring begins too late,
// its frames are still returned but complete stays false, so the caller knows that some are
// lacking.
Broadcaster::ReplayResult Broadcaster::Replay(int64_t after) const {
  std::lock_guard lock(mu_);
  ReplayResult r;
  if (after >= seq_) {
    r.complete = true;
    return r;
  }
  if (ring_.empty()) return r;
  if (ring_.front().seq > after + 1) {
    for (const auto& f : ring_) r.frames.push_back(f.data);
    return r;
  }
  for (const auto& f : ring_) {
    if (f.seq > after) r.frames.push_back(f.data);
  }
  r.complete = true;
  return r;
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Broadcaster::SetDisplayCurrency(std::string_view currency) {
  std::lock_guard lock(mu_);
  displayCurrency_ = billing::NormalizeCurrency(currency);
}

void Broadcaster::ResetSession() {
  std::lock_guard lock(mu_);
  ledger_ = billing::Ledger{};
  ring_.clear();
  ringBytes_ = 0;
}

billing::CostQuote Broadcaster::SessionCostQuote() const {
  std::lock_guard lock(mu_);
  return ledger_.Total(displayCurrency_);
}

}  // namespace qm::serve
