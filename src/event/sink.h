// Sinks receive events; decorators along the chain each do one thing to the
// stream and pass everything on. Audits travel the same chain through ten
// optional one-operation capabilities, found at run time.
#pragma once

#include <functional>
#include <memory>

#include "event/audit.h"
#include "event/event.h"
#include "event/evidence_audit.h"

namespace qm::event {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the event by value: the sink may change its own copy.
  virtual void Emit(Event e) = 0;
};

using SinkPtr = std::shared_ptr<Sink>;

// A sink made from a function; it has no audit capability.
class FuncSink : public Sink {
 public:
  explicit FuncSink(std::function<void(Event)> fn = nullptr) : fn_(std::move(fn)) {}
  // Drops the event when built from no function.
  void Emit(Event e) override;

 private:
  std::function<void(Event)> fn_;
};

// The package-wide sink that drops everything; put wherever a sink would be absent.
const SinkPtr& NopSink();

// ---- Audit capabilities ----

class CompletionReportAuditSink {
 public:
  virtual ~CompletionReportAuditSink() = default;
  virtual void RecordCompletionReport(const CompletionReportAudit& audit) = 0;
};

class ContractShadowAuditSink {
 public:
  virtual ~ContractShadowAuditSink() = default;
  virtual void RecordContractShadow(const ContractShadowAudit& audit) = 0;
};

class DelegationAuditSink {
 public:
  virtual ~DelegationAuditSink() = default;
  virtual void RecordDelegationAudit(const evidence::DelegationAudit& audit) = 0;
};

class MemoryRecallSink {
 public:
  virtual ~MemoryRecallSink() = default;
  virtual void RecordMemoryRecall(const MemoryRecallAudit& audit) = 0;
};

class OutcomeProgressSink {
 public:
  virtual ~OutcomeProgressSink() = default;
  virtual void RecordOutcomeProgress(const evidence::OutcomeSample& sample) = 0;
};

class ProtocolRecoveryAuditSink {
 public:
  virtual ~ProtocolRecoveryAuditSink() = default;
  virtual void RecordProtocolRecovery(const ProtocolRecoveryAudit& audit) = 0;
};

class ReadinessAuditSink {
 public:
  virtual ~ReadinessAuditSink() = default;
  virtual void RecordReadinessAudit(const evidence::ReadinessAudit& audit) = 0;
};

class RunBudgetSink {
 public:
  virtual ~RunBudgetSink() = default;
  virtual void RecordRunBudget(const RunBudgetSample& sample) = 0;
};

class TurnCompletionSink {
 public:
  virtual ~TurnCompletionSink() = default;
  virtual void RecordTurnCompletion() = 0;
};

class WorkspaceMutationSink {
 public:
  virtual ~WorkspaceMutationSink() = default;
  // The receiver owns its copy (Paths included) and may keep it.
  virtual void RecordWorkspaceMutation(WorkspaceMutation mutation) = 0;
};

// Each records the audit when the sink has the capability and does nothing
// otherwise (also for a null sink); the call is synchronous and passes the
// audit unchanged.
void RecordCompletionReport(Sink* sink, const CompletionReportAudit& audit);
void RecordContractShadow(Sink* sink, const ContractShadowAudit& audit);
void RecordDelegationAudit(Sink* sink, const evidence::DelegationAudit& audit);
void RecordMemoryRecall(Sink* sink, const MemoryRecallAudit& audit);
void RecordOutcomeProgress(Sink* sink, const evidence::OutcomeSample& sample);
void RecordProtocolRecovery(Sink* sink, const ProtocolRecoveryAudit& audit);
void RecordReadinessAudit(Sink* sink, const evidence::ReadinessAudit& audit);
void RecordRunBudget(Sink* sink, const RunBudgetSample& sample);
void RecordTurnCompletion(Sink* sink);
// Hands over a copy whose Paths is a fresh list.
void RecordWorkspaceMutation(Sink* sink, const WorkspaceMutation& mutation);

inline void RecordCompletionReport(const SinkPtr& s, const CompletionReportAudit& a) {
  RecordCompletionReport(s.get(), a);
}
inline void RecordContractShadow(const SinkPtr& s, const ContractShadowAudit& a) { RecordContractShadow(s.get(), a); }
inline void RecordDelegationAudit(const SinkPtr& s, const evidence::DelegationAudit& a) {
  RecordDelegationAudit(s.get(), a);
}
inline void RecordMemoryRecall(const SinkPtr& s, const MemoryRecallAudit& a) { RecordMemoryRecall(s.get(), a); }
inline void RecordOutcomeProgress(const SinkPtr& s, const evidence::OutcomeSample& a) {
  RecordOutcomeProgress(s.get(), a);
}
inline void RecordProtocolRecovery(const SinkPtr& s, const ProtocolRecoveryAudit& a) {
  RecordProtocolRecovery(s.get(), a);
}
inline void RecordReadinessAudit(const SinkPtr& s, const evidence::ReadinessAudit& a) {
  RecordReadinessAudit(s.get(), a);
}
inline void RecordRunBudget(const SinkPtr& s, const RunBudgetSample& a) { RecordRunBudget(s.get(), a); }
inline void RecordTurnCompletion(const SinkPtr& s) { RecordTurnCompletion(s.get()); }
inline void RecordWorkspaceMutation(const SinkPtr& s, const WorkspaceMutation& m) {
  RecordWorkspaceMutation(s.get(), m);
}

// Has all ten capabilities and forwards each audit to Inner. Decorators
// derive from it (beside Sink) so that audits pass through them.
class AuditForwarder : public CompletionReportAuditSink,
                       public ContractShadowAuditSink,
                       public DelegationAuditSink,
                       public MemoryRecallSink,
                       public OutcomeProgressSink,
                       public ProtocolRecoveryAuditSink,
                       public ReadinessAuditSink,
                       public RunBudgetSink,
                       public TurnCompletionSink,
                       public WorkspaceMutationSink {
 public:
  AuditForwarder() = default;
  explicit AuditForwarder(SinkPtr inner) : Inner(std::move(inner)) {}

  void RecordCompletionReport(const CompletionReportAudit& audit) override;
  void RecordContractShadow(const ContractShadowAudit& audit) override;
  void RecordDelegationAudit(const evidence::DelegationAudit& audit) override;
  void RecordMemoryRecall(const MemoryRecallAudit& audit) override;
  void RecordOutcomeProgress(const evidence::OutcomeSample& sample) override;
  void RecordProtocolRecovery(const ProtocolRecoveryAudit& audit) override;
  void RecordReadinessAudit(const evidence::ReadinessAudit& audit) override;
  void RecordRunBudget(const RunBudgetSample& sample) override;
  void RecordTurnCompletion() override;
  void RecordWorkspaceMutation(WorkspaceMutation mutation) override;

  SinkPtr Inner;
};

}  // namespace qm::event
