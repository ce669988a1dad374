/*
 * Serialises a sink chain behind one mutex. Each Emit and each audit locks it, calls the inner
 * sink and unlocks on return, so events and audits from several threads reach the inner sink one
 * after another.
 */
#include "event/sync_sink.h"

#include <mutex>

namespace qm::event {
namespace {

// Overrides all ten audit methods because those inherited from AuditForwarder would reach Inner
// without the mutex. A new capability needs a locked override here too.
class SyncSink : public Sink, public AuditForwarder {
 public:
  // The base is initialised first and takes a copy; only then may the parameter be moved into
  // inner_.
  explicit SyncSink(SinkPtr inner) : AuditForwarder(inner), inner_(std::move(inner)) {}

  void Emit(Event e) override {
    std::lock_guard lock(mu_);
    inner_->Emit(std::move(e));
  }

  void RecordCompletionReport(const CompletionReportAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordCompletionReport(inner_.get(), a);
  }
  void RecordContractShadow(const ContractShadowAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordContractShadow(inner_.get(), a);
  }
  void RecordDelegationAudit(const evidence::DelegationAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordDelegationAudit(inner_.get(), a);
  }
  void RecordMemoryRecall(const MemoryRecallAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordMemoryRecall(inner_.get(), a);
  }
  void RecordOutcomeProgress(const evidence::OutcomeSample& a) override {
    std::lock_guard lock(mu_);
    event::RecordOutcomeProgress(inner_.get(), a);
  }
  void RecordProtocolRecovery(const ProtocolRecoveryAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordProtocolRecovery(inner_.get(), a);
  }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override {
    std::lock_guard lock(mu_);
    event::RecordReadinessAudit(inner_.get(), a);
  }
  void RecordRunBudget(const RunBudgetSample& a) override {
    std::lock_guard lock(mu_);
    event::RecordRunBudget(inner_.get(), a);
  }
  void RecordTurnCompletion() override {
    std::lock_guard lock(mu_);
    event::RecordTurnCompletion(inner_.get());
  }
  void RecordWorkspaceMutation(WorkspaceMutation m) override {
    std::lock_guard lock(mu_);
    event::RecordWorkspaceMutation(inner_.get(), m);
  }

 private:
  // Not recursive: a thread that already holds it must not enter this sink again.
  std::mutex mu_;
  SinkPtr inner_;
};

}  // namespace

SinkPtr NewSyncSink(SinkPtr inner) {
  // Keeps inner_ non-null, which Emit relies on when it dereferences it without a test.
  if (!inner) return NopSink();
  return std::make_shared<SyncSink>(std::move(inner));
}

}  // namespace qm::event
