/*
 * Condenses the events of many panes into one set of counts and tells a single observer when they
 * change. A pane's sink passes each event to the inner sink and then to the tracker, which updates
 * that pane's flags under mu_, compares the new summary with the last one and reports a
 * difference. The observer runs under paint_ but outside mu_, and paint_ is taken first wherever
 * both are held.
 */
#include "traystate/tracker.h"

namespace qm::traystate {

namespace {

class paneSink final : public event::Sink, public event::AuditForwarder {
 public:
  // The base class is initialised first and gets its own copy of inner; the move into inner_ must
  // come after that.
  paneSink(TrackerPtr tracker, std::string pane, event::SinkPtr inner)
      : event::AuditForwarder(inner), tracker_(std::move(tracker)), pane_(std::move(pane)), inner_(std::move(inner)) {}
  void Emit(event::Event e) override {
    if (inner_) inner_->Emit(e);
    tracker_->observe(pane_, e);
  }

 private:
  TrackerPtr tracker_;
  std::string pane_;
  event::SinkPtr inner_;
};

}  // namespace

Mood State::Mood() const {
  if (Attention > 0) return MoodAttention;
  if (Working > 0) return MoodWorking;
  return MoodIdle;
}

bool State::Busy() const { return Working > 0 || Attention > 0 || Jobs > 0; }

// A new pane counts at once, while a known key keeps its flags. The lock ends before publish,
// which takes the same non-recursive mutex.
event::SinkPtr Tracker::Watch(const TrackerPtr& t, std::string_view pane, event::SinkPtr inner) {
  if (!t) return inner;
  {
    std::lock_guard lock(t->mu_);
    if (!t->panes_.contains(pane)) t->panes_.emplace(std::string(pane), Tracker::pane{});
  }
  t->publish();
  return std::make_shared<paneSink>(t, std::string(pane), std::move(inner));
}

void Tracker::Drop(Tracker* t, std::string_view pane) {
  if (!t) return;
  {
    std::lock_guard lock(t->mu_);
    if (auto it = t->panes_.find(pane); it != t->panes_.end()) t->panes_.erase(it);
  }
  t->publish();
}

void Tracker::SetJobs(Tracker* t, int64_t count) {
  if (!t) return;
  {
    std::lock_guard lock(t->mu_);
    t->jobs_ = count;
  }
  t->publish();
}

traystate::State Tracker::State(const Tracker* t) {
  if (!t) return {};
  std::lock_guard lock(t->mu_);
  return t->summaryLocked();
}

void Tracker::SetOnChange(Tracker* t, Observer fn) {
  if (!t) return;
  {
    std::lock_guard lock(t->mu_);
    t->changed_ = std::move(fn);
  }
  t->report();
}

void Tracker::observe(std::string_view key, const event::Event& e) {
  {
    std::lock_guard lock(mu_);
    auto it = panes_.find(key);
    // A sink can outlive Drop, so a late event adds its pane again.
    if (it == panes_.end()) it = panes_.emplace(std::string(key), pane{}).first;
    pane& p = it->second;
    switch (e.Kind) {
      case event::Kind::kTurnStarted:
        p.working = true;
        p.attention = false;
        break;
      case event::Kind::kApprovalRequest:
      case event::Kind::kAskRequest:
        // Working is left alone, so a pane waiting during a turn counts under both.
        p.attention = true;
        break;
      case event::Kind::kTurnDone:
        p.working = false;
        p.attention = false;
        break;
      case event::Kind::kText:
      case event::Kind::kMessage:
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
        // Further output means the pane is no longer waiting; the turn itself goes on.
        p.attention = false;
        break;
      default:
        break;
    }
  }
  publish();
}

traystate::State Tracker::summaryLocked() const {
  traystate::State s;
  s.Panes = static_cast<int64_t>(panes_.size());
  for (const auto& [key, p] : panes_) {
    if (p.working) ++s.Working;
    if (p.attention) ++s.Attention;
  }
  s.Jobs = jobs_;
  return s;
}

void Tracker::publish() {
  bool differs = false;
  {
    std::lock_guard lock(mu_);
    traystate::State now = summaryLocked();
    differs = now != last_;
    // Stored even without an observer, so the next comparison starts from the current state.
    last_ = now;
    if (!changed_) return;
  }
  if (differs) report();
}

// Reads the summary afresh under paint_, so when threads race the last call delivers the newest
// state. The observer must not trigger another report, which would lock paint_ twice on one
// thread.
void Tracker::report() {
  std::lock_guard painting(paint_);
  Observer fn;
  traystate::State now;
  {
    std::lock_guard lock(mu_);
    fn = changed_;
    now = summaryLocked();
  }
  if (fn) fn(now);
}

}  // namespace qm::traystate
