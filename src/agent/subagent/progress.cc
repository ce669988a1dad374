/*
 * Merges the reasoning, text, notices and phases of running children into a limited flow of
 * progress events on one sink. A tracker turns one child's events into phase changes and text
 * deltas; the merger keeps these in slots with due times under its mu_, and its own thread sends
 * what is due, taking the children in turn and paying a token per item. New work, timers and Close
 * wake that thread through a shared signal. A child ends with finish, which flushes its slots past
 * the throttle. Where both locks are needed, the tracker's is taken before the merger's.
 */
#include "agent/subagent/progress.h"

#include <algorithm>
#include <cmath>

namespace qm::agent::subagent {
namespace {

// emitText indexes this by the numeric value of progressChannel, so the order must follow that of
// the enumerators.
constexpr std::string_view kChannelEvents[] = {"quillmot.subagent.reasoning", "quillmot.subagent.text",
                                               "quillmot.subagent.notice"};

size_t capOf(progressChannel c) { return c == progressChannel::kNotice ? kProgressNoticeCap : kProgressChannelCap; }

// UTF-8 continuation bytes have the form 10xxxxxx; the mask 0xC0 keeps the top two bits, which are
// then 0x80.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last keep bytes of buf, moved forward to a character start.
void keepTail(std::string& buf, size_t keep) {
  if (keep >= buf.size()) return;
  // The cut may fall inside a character, so the start moves forward and the result can be shorter
  // than keep. In a three-byte string of "a" and a two-byte letter, keep 1 starts at byte 2, a
  // continuation byte, and moves to 3, leaving nothing.
  size_t from = buf.size() - keep;
  while (from < buf.size() && continuation(buf[from])) ++from;
  buf.erase(0, from);
}

bool zero(Time t) { return t == Time{}; }

}  // namespace

void subagentProgressMerger::signal::notify() {
  {
    // The flag is set under the mutex, so a notify that arrives before the flusher waits is still
    // seen by its predicate.
    std::lock_guard l(mu);
    wake = true;
  }
  cv.notify_one();
}

subagentProgressMerger::subagentProgressMerger(Clock& clock, event::SinkPtr sink, std::string group_parent_id)
    : clock_(clock), sink_(sink ? std::move(sink) : event::NopSink()), groupParentID_(std::move(group_parent_id)) {
  // Has to be set before the thread starts, because run reads it in its first refill.
  lastRefill_ = clock_.Now();
  thread_ = std::thread([this] { run(); });
}

subagentProgressMerger::~subagentProgressMerger() { Close(); }

void subagentProgressMerger::Close() {
  {
    std::lock_guard l(mu_);
    // A second call returns without joining, possibly while the first still waits for the thread.
    if (closed_) return;
    closed_ = true;
  }
  // mu_ is free again by now; holding it across the join would deadlock, as run needs it to see
  // closed_.
  wake_->notify();
  if (thread_.joinable()) thread_.join();
}

// order_ holds a child once, by first appearance; stepLocked rotates over it using rr_.
void subagentProgressMerger::noteChildLocked(const std::string& child) {
  if (std::find(order_.begin(), order_.end(), child) == order_.end()) order_.push_back(child);
}

void subagentProgressMerger::emitStatus(const std::string& child, std::string_view phase, int64_t duration_ms) {
  event::Event e;
  e.Kind = event::Kind::kToolProgress;
  e.Tool.ID = child;
  e.Tool.Name = std::string(kProgressStatusEvent);
  // The group parent's own progress gets no ParentID, or it would hang under itself.
  if (child != groupParentID_) e.Tool.ParentID = groupParentID_;
  e.Tool.Output = std::string(phase);
  e.Tool.DurationMs = duration_ms;
  sink_->Emit(std::move(e));
}

void subagentProgressMerger::emitText(const std::string& child, progressChannel channel, std::string text,
                                      bool truncated) {
  event::Event e;
  e.Kind = event::Kind::kToolProgress;
  e.Tool.ID = child;
  e.Tool.Name = std::string(kChannelEvents[static_cast<int>(channel)]);
  if (child != groupParentID_) e.Tool.ParentID = groupParentID_;
  e.Tool.Output = std::move(text);
  if (truncated) e.Tool.Bound.Kind = event::BoundKind::kTruncated;
  sink_->Emit(std::move(e));
}

// Sends at once on the caller's thread, with no token or due time. Clearing dirty cancels a queued
// older phase that would otherwise follow this one, and lastSend makes the next queued phase wait
// out the throttle.
void subagentProgressMerger::directStatus(const std::string& child, std::string_view phase) {
  {
    std::lock_guard l(mu_);
    noteChildLocked(child);
    statusSlot& s = status_[child];
    s.lastSend = clock_.Now();
    s.dirty = false;
    s.phase = std::string(phase);
  }
  emitStatus(child, phase, 0);
}

void subagentProgressMerger::statusEvent(const std::string& child, std::string_view phase) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    noteChildLocked(child);
    statusSlot& s = status_[child];
    // Only the first change sets a due time. Later ones just replace the phase, so short-lived
    // phases in between are not sent.
    if (!s.dirty) {
      s.dirty = true;
      const Time now = clock_.Now();
      s.dueAt = now;
      // With throttle T and a last send at 10T, a change at 10.25T is due at 11T; one at 12T, or a
      // child's first, is due at once.
      if (!zero(s.lastSend) && s.lastSend + kProgressThrottle > now) s.dueAt = s.lastSend + kProgressThrottle;
    }
    s.phase = std::string(phase);
  }
  wake_->notify();
}

void subagentProgressMerger::deltaEvent(const std::string& child, progressChannel channel, std::string_view text) {
  if (text.empty()) return;
  // Text added to a slot that is already due changes no deadline: the
  // flusher is woken only for a newly due slot or a new truncation notice.
  bool reschedule = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    noteChildLocked(child);
    slot& s = slots_[child][static_cast<int>(channel)];
    if (!s.dirty) {
      s.dirty = true;
      // Even the first delta waits a full throttle, so that the ones after it gather into the same
      // event.
      s.dueAt = clock_.Now() + kProgressThrottle;
      reschedule = true;
    }
    s.buf.append(text);
    // Over the cap the oldest bytes go and the newest stay, and the slot remembers the loss for
    // its next event.
    if (const size_t cap = capOf(channel); s.buf.size() > cap) {
      keepTail(s.buf, cap);
      s.truncated = true;
    }
    const size_t noticed = truncatedPending_.size();
    trimToBudgetLocked(child);
    reschedule = reschedule || truncatedPending_.size() != noticed;
  }
  if (reschedule) wake_->notify();
}

// Brings the child's unsent text down to the budget, giving up all notices first, then the oldest
// reasoning, then the oldest text. Taking a budget of 100 with reasoning 60 and text 70, the
// excess is 30: reasoning keeps at most its last 30 bytes and text stays whole.
void subagentProgressMerger::trimToBudgetLocked(const std::string& child) {
  auto found = slots_.find(child);
  if (found == slots_.end()) return;
  auto& channels = found->second;
  auto pending = [&] {
    size_t n = 0;
    for (const auto& [c, s] : channels)
      if (s.dirty) n += s.buf.size();
    return n;
  };
  if (pending() <= kProgressPendingBudget) return;
  if (auto n = channels.find(static_cast<int>(progressChannel::kNotice));
      n != channels.end() && n->second.dirty && !n->second.buf.empty()) {
    n->second.buf.clear();
    n->second.truncated = true;
    // A slot emptied here has no text to carry its truncated flag, so the child is marked too. Its
    // next text event reports the loss, or flushChild does.
    truncatedPending_.insert(child);
  }
  for (progressChannel c : {progressChannel::kReasoning, progressChannel::kText}) {
    // Counted again on each pass, because the previous cut may already have been enough.
    const size_t size = pending();
    if (size <= kProgressPendingBudget) return;
    auto it = channels.find(static_cast<int>(c));
    if (it == channels.end() || !it->second.dirty || it->second.buf.empty()) continue;
    slot& s = it->second;
    const size_t excess = size - kProgressPendingBudget;
    if (excess >= s.buf.size()) {
      s.buf.clear();
    } else {
      keepTail(s.buf, s.buf.size() - excess);
    }
    s.truncated = true;
    truncatedPending_.insert(child);
  }
}

// Sends what the child has queued regardless of due times and tokens, then its final status, and
// forgets the child. mu_ is held throughout, so the flusher thread cannot slip an older event in
// after the final status. The sink is therefore called under mu_ and must not call back into the
// merger. After Close this does nothing.
void subagentProgressMerger::flushChild(const std::string& child, std::string_view final_status, int64_t duration_ms) {
  std::lock_guard l(mu_);
  if (closed_) return;
  const Time now = clock_.Now();
  if (auto st = status_.find(child); st != status_.end() && st->second.dirty) {
    st->second.dirty = false;
    emitStatus(child, st->second.phase, 0);
  }
  if (auto sl = slots_.find(child); sl != slots_.end()) {
    for (progressChannel c : {progressChannel::kReasoning, progressChannel::kText, progressChannel::kNotice}) {
      auto it = sl->second.find(static_cast<int>(c));
      if (it != sl->second.end() && it->second.dirty) emitDeltaLocked(child, c, it->second, now);
    }
  }
  emitStatus(child, final_status, duration_ms);
  // Still marked only if no text event above carried the flag, so an empty notice reports the
  // loss.
  if (truncatedPending_.erase(child)) emitText(child, progressChannel::kNotice, "", true);
  status_.erase(child);
  slots_.erase(child);
  if (auto it = std::find(order_.begin(), order_.end(), child); it != order_.end()) {
    const size_t at = static_cast<size_t>(it - order_.begin());
    order_.erase(it);
    // Keeps rr_ on the same child: with a, b, c and rr_ 2, removing a makes it 1, which is still
    // c. A position past the end wraps to 0, also when the list is now empty.
    if (rr_ > at) --rr_;
    if (rr_ >= order_.size()) rr_ = 0;
  }
}

void subagentProgressMerger::emitDeltaLocked(const std::string& child, progressChannel channel, slot& s, Time now) {
  if (s.buf.empty()) {
    s.dirty = false;
    return;
  }
  bool truncated = s.truncated;
  // Takes the child's mark along with the slot's own flag, so that a loss in another channel is
  // reported here once.
  if (truncatedPending_.erase(child)) truncated = true;
  std::string text = std::move(s.buf);
  // A moved-from string has an unspecified value, so it is cleared before new text is appended.
  s.buf.clear();
  s.truncated = false;
  s.dirty = false;
  s.lastSend = now;
  emitText(child, channel, std::move(text), truncated);
}

void subagentProgressMerger::refillLocked(Time now) {
  if (now > lastRefill_) {
    const double seconds = std::chrono::duration<double>(now - lastRefill_).count();
    // The bucket size is also the refill rate per second, so a quiet spell saves up at most one
    // second's worth of events.
    tokens_ = std::min(kProgressBucket, tokens_ + seconds * kProgressBucket);
    lastRefill_ = now;
  }
}

// Handles at most one due item and returns true if it did, so run repeats it until false. False
// means that nothing is due or that less than one token is left. A child's phase is looked at
// before its text.
bool subagentProgressMerger::stepLocked() {
  const Time now = clock_.Now();
  refillLocked(now);
  const size_t n = order_.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (i + rr_) % n;
    const std::string child = order_[at];
    if (tokens_ < 1) return false;
    if (auto st = status_.find(child); st != status_.end() && st->second.dirty && now >= st->second.dueAt) {
      // The next step starts behind this child, so a busy one cannot starve the others; after
      // index 2 of three children, rr_ is 0.
      rr_ = (at + 1) % n;
      st->second.dirty = false;
      st->second.lastSend = now;
      tokens_ -= 1;
      emitStatus(child, st->second.phase, 0);
      return true;
    }
    auto sl = slots_.find(child);
    if (sl == slots_.end()) continue;
    for (progressChannel c : {progressChannel::kReasoning, progressChannel::kText, progressChannel::kNotice}) {
      auto it = sl->second.find(static_cast<int>(c));
      if (it == sl->second.end() || !it->second.dirty || now < it->second.dueAt) continue;
      rr_ = (at + 1) % n;
      tokens_ -= 1;
      emitDeltaLocked(child, c, it->second, now);
      return true;
    }
  }
  return false;
}

bool subagentProgressMerger::anyDirtyLocked() const {
  for (const auto& [c, s] : status_)
    if (s.dirty) return true;
  for (const auto& [c, channels] : slots_)
    for (const auto& [k, s] : channels)
      if (s.dirty) return true;
  return false;
}

// Gives the time until the flusher has work: -1 for none, 0 for already due, else the wait for the
// earliest due slot, put off further if no token is there by then.
Duration subagentProgressMerger::nextDeadlineLocked(Time now) const {
  bool found = false;
  Time at{};
  auto consider = [&](Time t) {
    if (!found || t < at) at = t;
    found = true;
  };
  for (const auto& [c, s] : status_)
    if (s.dirty) consider(s.dueAt);
  for (const auto& [c, channels] : slots_)
    for (const auto& [k, s] : channels)
      if (s.dirty) consider(s.dueAt);
  if (tokens_ < 1) {
    // With 0.25 tokens left, the missing 0.75 takes 0.75 / kProgressBucket seconds from the last
    // refill.
    const Time refill = lastRefill_ + std::chrono::duration_cast<Duration>(
                                          std::chrono::duration<double>((1 - tokens_) / kProgressBucket));
    if (!found || refill > at) at = refill;  // nothing goes out before a token exists
    found = true;
  }
  if (!found) return Duration(-1);
  return at > now ? at - now : Duration(0);
}

// The flusher thread: sends what is due, arms a timer for the next deadline and sleeps on the
// signal. mu_ is not held while it sleeps, so children can keep adding.
void subagentProgressMerger::run() {
  std::shared_ptr<Timer> timer;
  Time timerAt{};
  for (;;) {
    Duration wait(-1);
    Time now{};
    {
      std::lock_guard l(mu_);
      while (!closed_ && stepLocked()) {
      }
      // Leaves without sending what is still queued, so a child must be flushed before Close.
      if (closed_) break;
      now = clock_.Now();
      if (anyDirtyLocked()) wait = nextDeadlineLocked(now);
    }
    // Something fell due after the last step looked, so it goes round again instead of sleeping.
    if (wait == Duration(0)) continue;
    // A timer already armed for this moment or an earlier one stays: a wake
    // that changed nothing (a notify for work already done) arming it again
    // would count from a later now and put the moment off.
    if (timer && (wait < Duration(0) || now + wait < timerAt)) {
      timer->Stop();
      timer.reset();
    }
    if (wait > Duration(0) && !timer) {
      timerAt = now + wait;
      // The callback holds the signal weakly and does not capture this, so a timer firing after
      // the merger is gone does nothing.
      std::weak_ptr<signal> sig = wake_;
      timer = clock_.AfterFunc(wait, [sig] {
        if (auto s = sig.lock()) s->notify();
      });
    }
    {
      std::unique_lock l(wake_->mu);
      // The flag stays set until cleared here, so a notify sent between releasing mu_ and this
      // wait is not lost.
      wake_->cv.wait(l, [&] { return wake_->wake; });
      wake_->wake = false;
    }
    // Its moment has come: fired, or about to with nothing left to do.
    if (timer && clock_.Now() >= timerAt) {
      timer->Stop();
      timer.reset();
    }
  }
  if (timer) timer->Stop();
}

// ---- Tracker ----

subagentProgressTracker::subagentProgressTracker(ProgressMergerPtr merger, bool owns_merger, std::string child_id,
                                                 event::SinkPtr sink)
    : merger_(std::move(merger)),
      ownsMerger_(owns_merger),
      childID_(std::move(child_id)),
      sink_(sink ? std::move(sink) : event::NopSink()),
      started_(merger_->clock().Now()) {}

// A merger that is not owned stays open, here and in finish.
subagentProgressTracker::~subagentProgressTracker() {
  if (ownsMerger_) merger_->Close();
}

void subagentProgressTracker::emitStatusDirect(std::string_view phase) {
  std::lock_guard l(mu_);
  if (done_) return;
  // Recording the phase keeps setPhaseLocked from queuing the same one again.
  phase_ = std::string(phase);
  merger_->directStatus(childID_, phase);
}

void subagentProgressTracker::setPhaseLocked(std::string_view phase) {
  // Deltas repeat their phase each time; only a change is passed on to the merger.
  if (done_ || phase == phase_) return;
  phase_ = std::string(phase);
  merger_->statusEvent(childID_, phase);
}

// The merger is called with mu_ held and done_ checked, so once finish has set done_ no phase or
// text of this child can reach the merger behind the flush.
void subagentProgressTracker::observe(event::Event e) {
  {
    std::lock_guard l(mu_);
    if (done_) return;
    switch (e.Kind) {
      case event::Kind::kReasoning:
        setPhaseLocked("reasoning");
        merger_->deltaEvent(childID_, progressChannel::kReasoning, e.Text);
        break;
      case event::Kind::kText:
        setPhaseLocked("responding");
        merger_->deltaEvent(childID_, progressChannel::kText, e.Text);
        break;
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
      case event::Kind::kToolProgress:
        setPhaseLocked("tool");
        break;
      case event::Kind::kNotice:
        // A notice leaves the phase alone, and Detail stands in when Text is empty.
        merger_->deltaEvent(childID_, progressChannel::kNotice, e.Text.empty() ? e.Detail : e.Text);
        break;
      case event::Kind::kRetrying:
        setPhaseLocked("retrying");
        break;
      default:
        break;
    }
  }
  // Tool and usage events go on at once, outside mu_ and unthrottled. Reasoning, text and notices
  // stop here, since the merger sends them in merged form.
  switch (e.Kind) {
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kToolProgress:
      sink_->Emit(std::move(e));
      return;
    case event::Kind::kUsage:
      if (e.UsageSource.empty()) e.UsageSource = "subagent";
      sink_->Emit(std::move(e));
      return;
    default:
      return;
  }
}

namespace {
// Holds the tracker weakly, so a child that keeps the sink does not keep the tracker alive; later
// events are dropped.
class trackerSink : public event::Sink {
 public:
  explicit trackerSink(std::weak_ptr<subagentProgressTracker> t) : t_(std::move(t)) {}
  void Emit(event::Event e) override {
    if (auto t = t_.lock()) t->observe(std::move(e));
  }

 private:
  std::weak_ptr<subagentProgressTracker> t_;
};
}  // namespace

// The tracker must be owned by a shared_ptr, or the weak pointer is empty and the sink drops
// everything.
event::SinkPtr subagentProgressTracker::wrap() { return std::make_shared<trackerSink>(weak_from_this()); }

// Only the first call counts, and cancelled wins over failed when both are set. mu_ is released
// before the flush, so the sink is not called under the tracker's lock.
void subagentProgressTracker::finish(bool cancelled, bool failed) {
  int64_t ms = 0;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(merger_->clock().Now() - started_).count();
  }
  merger_->flushChild(childID_, cancelled ? "cancelled" : (failed ? "failed" : "completed"), ms);
  if (ownsMerger_) merger_->Close();
}

}  // namespace qm::agent::subagent
