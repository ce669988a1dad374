#include "event/coalescer.h"

#include "base/executor.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::event {
namespace {

bool IsStreamPiece(const Event& e) {
  if (e.Kind != Kind::kText && e.Kind != Kind::kReasoning && e.Kind != Kind::kCompactionProgress) return false;
  return !e.Text.empty() && OnlyKindAndText(e);
}

class Coalescer : public Sink, public AuditForwarder, public std::enable_shared_from_this<Coalescer> {
 public:
  Coalescer(SinkPtr inner, Duration window, Clock* clock)
      : AuditForwarder(inner), inner_(std::move(inner)), window_(window), clock_(clock) {}

  ~Coalescer() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (timer_) timer_->Stop();
    }
    wake_.notify_all();
    // A sink below that drops the last reference from the delivering task
    // must not make the task wait for itself: the shared executor joins it.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
      Executor::Shared().Adopt(std::move(worker_));
    }
  }

  void Emit(Event e) override {
    std::unique_lock lock(mu_);
    if (IsStreamPiece(e)) {
      if (pending_ && kind_ != e.Kind) Flush();
      Time now = pending_ ? Time{} : clock_->Now();
      if (!pending_ && now - last_forward_ >= window_) {
        // The first piece after a quiet spell goes on at once, unmerged.
        last_forward_ = now;
        queue_.push_back(queued{std::move(e), {}});
      } else {
        if (!pending_) {
          pending_ = true;
          kind_ = e.Kind;
          Arm();
        }
        buf_ += e.Text;
        if (buf_.size() >= kCoalesceMaxBytes) Flush();
      }
    } else {
      // Pending text goes before the event that ended it.
      Flush();
      queue_.push_back(queued{std::move(e), {}});
    }
    Deliver(lock);
  }

  void RecordCompletionReport(const CompletionReportAudit& a) override {
    Forward([this, a = CompletionReportAudit(a)]() mutable { event::RecordCompletionReport(inner_.get(), std::move(a)); });
  }
  void RecordContractShadow(const ContractShadowAudit& a) override {
    Forward([this, a = ContractShadowAudit(a)]() mutable { event::RecordContractShadow(inner_.get(), std::move(a)); });
  }
  void RecordDelegationAudit(const evidence::DelegationAudit& a) override {
    Forward([this, a = evidence::DelegationAudit(a)]() mutable { event::RecordDelegationAudit(inner_.get(), std::move(a)); });
  }
  void RecordMemoryRecall(const MemoryRecallAudit& a) override {
    Forward([this, a = MemoryRecallAudit(a)]() mutable { event::RecordMemoryRecall(inner_.get(), std::move(a)); });
  }
  void RecordOutcomeProgress(const evidence::OutcomeSample& a) override {
    Forward([this, a = evidence::OutcomeSample(a)]() mutable { event::RecordOutcomeProgress(inner_.get(), std::move(a)); });
  }
  void RecordProtocolRecovery(const ProtocolRecoveryAudit& a) override {
    Forward([this, a = ProtocolRecoveryAudit(a)]() mutable { event::RecordProtocolRecovery(inner_.get(), std::move(a)); });
  }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override {
    Forward([this, a = evidence::ReadinessAudit(a)]() mutable { event::RecordReadinessAudit(inner_.get(), std::move(a)); });
  }
  void RecordRunBudget(const RunBudgetSample& a) override {
    Forward([this, a = RunBudgetSample(a)]() mutable { event::RecordRunBudget(inner_.get(), std::move(a)); });
  }
  void RecordTurnCompletion() override {
    Forward([this] { event::RecordTurnCompletion(inner_.get()); });
  }
  void RecordWorkspaceMutation(WorkspaceMutation m) override {
    Forward([this, m = std::move(m)]() mutable { event::RecordWorkspaceMutation(inner_.get(), std::move(m)); });
  }

 private:
  // mu_ held.
  void Flush() {
    if (!pending_) return;
    if (timer_) timer_->Stop();
    Event merged;
    merged.Kind = kind_;
    merged.Text = std::move(buf_);
    buf_.clear();
    queue_.push_back(queued{std::move(merged), {}});
    pending_ = false;
    last_forward_ = clock_->Now();
  }

  // Entered with mu_ held, leaves it released. Only one task delivers at a
  // time; the others leave their events to it.
  void Deliver(std::unique_lock<std::mutex>& lock) {
    if (draining_ || queue_.empty()) {
      lock.unlock();
      return;
    }
    draining_ = true;
    while (!queue_.empty()) {
      batch_.swap(queue_);
      lock.unlock();
      for (queued& q : batch_) {
        if (q.audit)
          q.audit();
        else
          inner_->Emit(std::move(q.event));
      }
      batch_.clear();
      lock.lock();
    }
    draining_ = false;
    lock.unlock();
  }

  // An audit takes its place in the queue: when another task is still
  // delivering, calling through at once would overtake the events emitted
  // before it (a turn's completion seen before its turn_done counts the turn
  // twice).
  void Forward(std::function<void()> audit) {
    std::unique_lock lock(mu_);
    Flush();
    queue_.push_back(queued{Event{}, std::move(audit)});
    Deliver(lock);
  }

  // mu_ held. The timer's action runs on the clock's thread, which must stay
  // free for other timers, so it only flushes and leaves delivery to the
  // coalescer's own task.
  void Arm() {
    if (!worker_.joinable()) worker_ = std::jthread([this] { Work(); });
    std::weak_ptr<Coalescer> weak = weak_from_this();
    timer_ = clock_->AfterFunc(window_, [weak] {
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    std::lock_guard lock(mu_);
    Flush();
    if (!queue_.empty() && !draining_) {
      wakeups_++;
      wake_.notify_one();
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || wakeups_ > 0; });
      if (stop_) return;
      wakeups_ = 0;
      Deliver(lock);
      lock.lock();
    }
  }

  SinkPtr inner_;
  Duration window_;
  Clock* clock_;

  std::mutex mu_;
  Kind kind_ = Kind::kText;
  std::string buf_;
  bool pending_ = false;
  std::shared_ptr<Timer> timer_;
  Time last_forward_{};
  // An event, or an audit call to make in its place.
  struct queued {
    Event event;
    std::function<void()> audit;
  };
  std::vector<queued> queue_;
  std::vector<queued> batch_;  // used only by the delivering task
  bool draining_ = false;

  std::condition_variable wake_;
  int wakeups_ = 0;
  bool stop_ = false;
  std::jthread worker_;
};

}  // namespace

SinkPtr NewCoalescer(SinkPtr inner, Duration window, Clock* clock) {
  if (!inner) return NopSink();
  return std::make_shared<Coalescer>(std::move(inner), window, clock ? clock : &DefaultClock());
}

}  // namespace qm::event
