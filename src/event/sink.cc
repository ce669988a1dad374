/*
 * Implements the function-backed sink, the shared sink that does nothing, and the routing of
 * audits. Each free Record function looks for one capability on the sink at run time and calls it
 * if found. The AuditForwarder overrides call those same functions on Inner, so an audit goes down
 * a chain with one lookup per link, until it meets a sink that consumes it or one that lacks the
 * capability.
 */
#include "event/sink.h"

namespace qm::event {

void FuncSink::Emit(Event e) {
  // Calling an empty std::function throws std::bad_function_call, so the test is what makes a
  // FuncSink without a function drop events.
  if (fn_) fn_(std::move(e));
}

const SinkPtr& NopSink() {
  // Allocated once and never deleted, so the reference stays valid even during static destruction.
  // Callers share one pointer and may compare against it.
  static const SinkPtr* nop = new SinkPtr(std::make_shared<FuncSink>());
  return *nop;
}

namespace {
template <class Cap>
Cap* Capability(Sink* sink) {
  // A cross-cast: Sink and the capability classes are unrelated bases, so the result depends on
  // the whole object behind the pointer.
  return sink ? dynamic_cast<Cap*>(sink) : nullptr;
}
}  // namespace

void RecordCompletionReport(Sink* sink, const CompletionReportAudit& audit) {
  if (auto* s = Capability<CompletionReportAuditSink>(sink)) s->RecordCompletionReport(audit);
}
void RecordContractShadow(Sink* sink, const ContractShadowAudit& audit) {
  if (auto* s = Capability<ContractShadowAuditSink>(sink)) s->RecordContractShadow(audit);
}
void RecordDelegationAudit(Sink* sink, const evidence::DelegationAudit& audit) {
  if (auto* s = Capability<DelegationAuditSink>(sink)) s->RecordDelegationAudit(audit);
}
void RecordMemoryRecall(Sink* sink, const MemoryRecallAudit& audit) {
  if (auto* s = Capability<MemoryRecallSink>(sink)) s->RecordMemoryRecall(audit);
}
void RecordOutcomeProgress(Sink* sink, const evidence::OutcomeSample& sample) {
  if (auto* s = Capability<OutcomeProgressSink>(sink)) s->RecordOutcomeProgress(sample);
}
void RecordProtocolRecovery(Sink* sink, const ProtocolRecoveryAudit& audit) {
  if (auto* s = Capability<ProtocolRecoveryAuditSink>(sink)) s->RecordProtocolRecovery(audit);
}
void RecordReadinessAudit(Sink* sink, const evidence::ReadinessAudit& audit) {
  if (auto* s = Capability<ReadinessAuditSink>(sink)) s->RecordReadinessAudit(audit);
}
void RecordRunBudget(Sink* sink, const RunBudgetSample& sample) {
  if (auto* s = Capability<RunBudgetSink>(sink)) s->RecordRunBudget(sample);
}
void RecordTurnCompletion(Sink* sink) {
  if (auto* s = Capability<TurnCompletionSink>(sink)) s->RecordTurnCompletion();
}
void RecordWorkspaceMutation(Sink* sink, const WorkspaceMutation& mutation) {
  // The capability takes the mutation by value, so the receiver's copy is made at this call.
  if (auto* s = Capability<WorkspaceMutationSink>(sink)) s->RecordWorkspaceMutation(mutation);
}

void AuditForwarder::RecordCompletionReport(const CompletionReportAudit& audit) {
  // The event:: prefix is needed here and below: inside the class the plain name finds the member,
  // which hides the free function.
  event::RecordCompletionReport(Inner.get(), audit);
}
void AuditForwarder::RecordContractShadow(const ContractShadowAudit& audit) {
  event::RecordContractShadow(Inner.get(), audit);
}
void AuditForwarder::RecordDelegationAudit(const evidence::DelegationAudit& audit) {
  event::RecordDelegationAudit(Inner.get(), audit);
}
void AuditForwarder::RecordMemoryRecall(const MemoryRecallAudit& audit) {
  event::RecordMemoryRecall(Inner.get(), audit);
}
void AuditForwarder::RecordOutcomeProgress(const evidence::OutcomeSample& sample) {
  event::RecordOutcomeProgress(Inner.get(), sample);
}
void AuditForwarder::RecordProtocolRecovery(const ProtocolRecoveryAudit& audit) {
  event::RecordProtocolRecovery(Inner.get(), audit);
}
void AuditForwarder::RecordReadinessAudit(const evidence::ReadinessAudit& audit) {
  event::RecordReadinessAudit(Inner.get(), audit);
}
void AuditForwarder::RecordRunBudget(const RunBudgetSample& sample) { event::RecordRunBudget(Inner.get(), sample); }
void AuditForwarder::RecordTurnCompletion() { event::RecordTurnCompletion(Inner.get()); }
void AuditForwarder::RecordWorkspaceMutation(WorkspaceMutation mutation) {
  event::RecordWorkspaceMutation(Inner.get(), mutation);
}

}  // namespace qm::event
