/*
 * Turns each event into one shared, redacted JSON string and fans it out to the replay ring and
 * the subscriber queues. Emit does this under the broadcaster's mutex and collects the subscribers
 * whose consumer is asleep; ringLater passes those to a doorbell thread, which does the waking. A
 * consumer takes frames from its own queue under that queue's mutex, so it never needs the
 * broadcaster's. Locks are taken in the order broadcaster, then subscriber or bell, and the
 * reverse order could deadlock.
 */
#include "serve/http/broadcaster.h"

#include <system_error>

#include "billing/money.h"
#include "billing/quote.h"
#include "eventwire/eventwire.h"
#include "secrets/secrets.h"

namespace qm::serve {

// ---- subscriber ----

bool subscriber::enqueue(int64_t seq, std::shared_ptr<const std::string> data, bool drop) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Only a frame that lands behind the first room_ ones adds to bytes_; takeLocked subtracts it
  // again when it moves up.
  if (queue_.size() >= room_) {
    // Behind the handed-over frames: the queue's rules apply.
    if (drop && waitingLocked() >= kSubscriberChannelRoom) return false;
    bytes_ += data->size();
  }
  queue_.push_back(queued{Frame{seq, std::move(data)}, drop});
  // Requiring two waiting frames spares the newest, so a single frame larger than the whole byte
  // bound is still delivered.
  while (bytes_ > kSubscriberQueueBytes && waitingLocked() >= 2) {
    // The oldest droppable frame among all but the newest, else the oldest.
    auto first = queue_.begin() + static_cast<std::ptrdiff_t>(room_);
    auto victim = first;
    for (auto it = first; it + 1 != queue_.end(); ++it) {
      if (it->drop) {
        victim = it;
        break;
      }
    }
    bytes_ -= victim->frame.Data->size();
    queue_.erase(victim);
  }
  // True only for the first frame that finds a sleeping consumer. rung_ then suppresses further
  // rings until the consumer has woken and cleared it.
  if (waiting_ == 0 || rung_) return false;
  rung_ = true;
  return true;
}

void subscriber::close() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Frames not yet handed over are discarded.
    if (queue_.size() > room_) queue_.resize(room_);
    bytes_ = 0;
    wake = waiting_ > 0;
  }
  // Notified after the lock is released, so a woken consumer doesn't block on mu_ at once.
  if (wake) ready_.notify_all();
}

bool subscriber::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Needs mu_ held. With room_ 64 and 128 frames queued, taking one moves queue_[64] into the
// handed-over part, so its size leaves bytes_. With room_ 0 that frame is the front itself, so its
// size must be read before the move.
void subscriber::takeLocked(std::vector<Frame>& out, size_t max) {
  while (!queue_.empty() && max-- > 0) {
    // The first waiting frame moves up among the handed-over ones.
    if (queue_.size() > room_) bytes_ -= queue_[room_].frame.Data->size();
    out.push_back(std::move(queue_.front().frame));
    queue_.pop_front();
  }
}

// An empty result means only that nothing is queued; Closed tells whether more can come.
std::optional<Frame> subscriber::TryReceive() {
  std::vector<Frame> one;
  {
    std::lock_guard lock(mu_);
    takeLocked(one, 1);
  }
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

Received<Frame> subscriber::Receive(const Context& ctx, std::optional<Duration> timeout, Clock* clock) {
  std::vector<Frame> one;
  Received<Frame> r;
  r.status = ReceiveAll(one, ctx, timeout, clock, 1);
  if (!one.empty()) r.value = std::move(one.front());
  return r;
}

ChanStatus subscriber::ReceiveAll(std::vector<Frame>& out, const Context& ctx, std::optional<Duration> timeout,
                                  Clock* clock, size_t max) {
  if (max == 0) return ChanStatus::kOk;
  {
    // Frames already there need neither a timer nor a context hook.
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      takeLocked(out, max);
      return ChanStatus::kOk;
    }
    if (closed_) return ChanStatus::kClosed;
  }
  // The context or timer may call back after the subscriber is gone, hence the weak pointer. The
  // callback locks mu_ before notifying because the context and the timer flag change outside that
  // lock: without it, a notice falling between the consumer's check and its sleep would be lost.
  std::weak_ptr<subscriber> weak = weak_from_this();
  auto poke = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->ready_.notify_all();
    }
  };
  uint64_t hook = ctx.OnDone(poke);
  // The real clock's time-out is the wait's own; another clock fires a timer.
  Clock& clk = clock ? *clock : DefaultClock();
  const bool real = &clk == &SystemClock();
  std::shared_ptr<Timer> timer;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  if (timeout && !real) {
    timer = clk.AfterFunc(*timeout, [poke, fired] {
      fired->store(true);
      poke();
    });
  }
  // Read only when a time-out runs on the real clock; in the other cases the zero is a filler.
  const auto deadline = std::chrono::steady_clock::now() + (timeout && real ? *timeout : Duration::zero());
  ChanStatus status = ChanStatus::kOk;
  {
    std::unique_lock lock(mu_);
    // Counted under the same lock that guards the queue, so an enqueue either leaves its frame for
    // the check below or sees a waiter to ring.
    ++waiting_;
    auto ready = [&] { return !queue_.empty() || closed_ || ctx.Done() || fired->load(); };
    if (timeout && real) {
      ready_.wait_until(lock, deadline, ready);
    } else {
      ready_.wait(lock, ready);
    }
    --waiting_;
    rung_ = false;
    // Frames win over every other reason for waking: a consumer that is closed, cancelled or timed
    // out still gets what is queued, and learns the reason on a later call.
    if (!queue_.empty()) {
      takeLocked(out, max);
    } else if (closed_) {
      status = ChanStatus::kClosed;
    } else if (ctx.Done()) {
      status = ChanStatus::kCanceled;
    } else {
      status = ChanStatus::kTimeout;
    }
  }
  if (timer) timer->Stop();
  ctx.RemoveOnDone(hook);
  return status;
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
  std::set<std::shared_ptr<subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
  }
  // close wakes waiting consumers by itself, so the doorbell may quit below with entries still in
  // toRing_.
  for (const auto& s : subs) s->close();
  {
    std::lock_guard lock(bellMu_);
    bellStop_ = true;
  }
  bell_.notify_one();
  if (bellTask_.joinable()) bellTask_.join();
}

// With mu_ held: hands ringNow_ to the doorbell thread.
void Broadcaster::ringLater() {
  if (ringNow_.empty()) return;
  bool idle = false, started = true;
  {
    std::lock_guard lock(bellMu_);
    if (!bellTask_.joinable()) {
      try {
        bellTask_ = std::thread([this] { doorbell(); });
      } catch (const std::system_error&) {
        started = false;  // out of threads: ring here rather than lose a wake-up
      }
    }
    if (started) {
      // Only the step from empty to non-empty needs a notify. With entries already there, the
      // doorbell has yet to collect them and will take these along.
      idle = toRing_.empty();
      toRing_.insert(toRing_.end(), std::make_move_iterator(ringNow_.begin()), std::make_move_iterator(ringNow_.end()));
    }
  }
  if (!started) {
    for (const auto& s : ringNow_) s->ring();
  }
  ringNow_.clear();
  if (idle) bell_.notify_one();
}

void Broadcaster::doorbell() {
  std::vector<std::shared_ptr<subscriber>> now;
  while (true) {
    {
      std::unique_lock lock(bellMu_);
      bell_.wait(lock, [&] { return bellStop_ || !toRing_.empty(); });
      if (bellStop_) return;
      // The swap also hands the emptied vector's capacity back to toRing_. Ringing then happens
      // outside bellMu_, so ringLater can add more meanwhile, and the shared pointers keep each
      // subscriber alive until it is rung.
      now.swap(toRing_);
    }
    for (const auto& s : now) s->ring();
    now.clear();
  }
}

void Broadcaster::Emit(event::Event e) {
  const bool transient = event::IsTransient(e.Kind);
  // Held to the end, so the ring and all queues see numbered frames in the same order, and a
  // subscriber attaching meanwhile gets each event either from the ring or live, not twice.
  std::lock_guard lock(mu_);
  // A session change typed as a command: the notice opens the new session's
  // replay and spend, as the routes that change the session do.
  if (e.Kind == event::Kind::kNotice && e.Code == event::kNoticeSessionChanged) resetSessionLocked();
  eventwire::Event w = eventwire::ToWire(e);
  if (!transient) w.Seq = ++seq_;
  auto bytes = eventwire::Marshal(w);
  if (!bytes) return;  // a numbered event has used up its number all the same
  // Redacted once, before the string is shared, so replayed and live copies are the same masked
  // text.
  auto data = std::make_shared<const std::string>(secrets::RedactKnownSecrets(*bytes));
  if (!transient) {
    ring_.push_back(ringFrame{w.Seq, data});
    ringBytes_ += data->size();
    // The newest frame stays even when it alone exceeds the bound.
    while (ringBytes_ > kReplayRingBytes && ring_.size() > 1) {
      ringBytes_ -= ring_.front().data->size();
      ring_.pop_front();
    }
  }
  // Usage without a quote still goes to the subscribers but adds nothing to the ledger.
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
  for (const auto& s : subs_) {
    if (s->enqueue(transient ? 0 : w.Seq, data, transient)) ringNow_.push_back(s);
  }
  ringLater();
}

void Broadcaster::EmitTo(const std::shared_ptr<FrameChannel>& ch, const event::Event& e) {
  auto bytes = eventwire::Marshal(eventwire::ToWire(e));
  if (!bytes) return;
  auto data = std::make_shared<const std::string>(secrets::RedactKnownSecrets(*bytes));
  std::lock_guard lock(mu_);
  // The channel is matched by pointer among the attached subscribers, so one that has unsubscribed
  // gets nothing. The push wakes its consumer directly, without the doorbell.
  for (const auto& s : subs_) {
    if (s == ch) {
      s->push(0, data, false);
      return;
    }
  }
}

Broadcaster::Unsubscribe Broadcaster::attach(const std::shared_ptr<subscriber>& s, int64_t after) {
  {
    std::lock_guard lock(mu_);
    // Replay and insertion share one lock, so no event slips between them. With frames 5 to 8 in
    // the ring, after 4 gets 5 to 8; after 2 gets a gap frame numbered 5 and then 5 to 8, since 3
    // and 4 are lost. Zero, or a number at or past seq_, gets live frames only.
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
  // Copies of the returned function share this flag, so the body runs once however many copies are
  // called.
  auto once = std::make_shared<std::once_flag>();
  return [weak, s, once] {
    std::call_once(*once, [&] {
      bool removed = false;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        removed = self->subs_.erase(s) > 0;
      }
      // The subscriber is closed outside the broadcaster's lock, and also when the broadcaster no
      // longer exists.
      if (removed || weak.expired()) s->close();
    });
  };
}

std::pair<std::shared_ptr<FrameChannel>, Broadcaster::Unsubscribe> Broadcaster::SubscribeFrom(int64_t after) {
  auto s = std::make_shared<subscriber>();
  auto unsubscribe = attach(s, after);
  return {s, std::move(unsubscribe)};
}

int64_t Broadcaster::Watermark() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// Unlike SubscribeFrom, 0 here asks for the whole history. When the ring starts too late, its
// frames are still returned but complete stays false; an empty ring with numbers missed gives no
// frames and false.
Broadcaster::ReplayResult Broadcaster::Replay(int64_t after) const {
  std::lock_guard lock(mu_);
  ReplayResult r;
  if (after >= seq_) {
    r.complete = true;
    return r;
  }
  if (ring_.empty()) return r;
  r.frames.reserve(ring_.size());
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

std::string Broadcaster::DisplayCurrency() const {
  std::lock_guard lock(mu_);
  return displayCurrency_;
}

void Broadcaster::ResetSession() {
  std::lock_guard lock(mu_);
  resetSessionLocked();
}

// seq_ is left alone, so a number remembered from before the reset is never issued again for
// another event.
void Broadcaster::resetSessionLocked() {
  ledger_ = billing::Ledger{};
  ring_.clear();
  ringBytes_ = 0;
}

billing::CostQuote Broadcaster::SessionCostQuote() const {
  std::lock_guard lock(mu_);
  return ledger_.Total(displayCurrency_);
}

// Sums the ledger's entries, so usage that came without a quote is not counted.
std::pair<int64_t, int64_t> Broadcaster::SessionTokens() const {
  std::lock_guard lock(mu_);
  int64_t in = 0, out = 0;
  for (const auto& [key, e] : ledger_.Entries) {
    in += e.PromptTokens;
    out += e.CompletionTokens;
  }
  return {in, out};
}

}  // namespace qm::serve
