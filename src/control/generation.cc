// Which build generation this controller's runtime belongs to, and what that
// lets it do: take new work, count as active or draining, resume a session.
#include "control/controller.h"

namespace qm::control {

void Controller::SetRuntimeGeneration(uint64_t gen) {
  std::lock_guard lock(mu_);
  runtimeGeneration_ = gen;
}

uint64_t Controller::RuntimeGeneration() const {
  std::lock_guard lock(mu_);
  return runtimeGeneration_;
}

extension::RuntimeOwnerPtr Controller::RuntimeOwner() const {
  return runtimeOwner_ ? runtimeOwner_ : extension::defaultRuntimeOwner();
}

std::string Controller::RuntimePhase() const {
  const uint64_t gen = RuntimeGeneration();
  if (gen == 0) return "Unknown";
  const auto gate = RuntimeOwner()->Gate;
  if (!gate) return "Unknown";
  // The published generation is tested first, so any other one is Draining when the gate calls it
  // draining or stale, and Unknown otherwise.
  if (gen == gate->Published()) return "Active";
  if (gate->IsDraining(gen) || gate->IsStale(gen)) return "Draining";
  return "Unknown";
}

// Reads runtimeGeneration_ directly, so the caller must already hold mu_. Generation 0 or a
// missing gate refuses nothing; each refusal is counted.
bool Controller::rejectDrainingGenerationLocked() const {
  if (runtimeGeneration_ == 0) return false;
  const auto gate = RuntimeOwner()->Gate;
  if (!gate || gate->AdmitNewWork(runtimeGeneration_)) return false;
  extension::runtimeCounters().RejectedDrainingAdmissions.fetch_add(1);
  return true;
}

// A controller with no generation set (0) is judged as the published one, or as 0 when there is no
// gate.
uint64_t Controller::effectiveGeneration() const {
  const uint64_t gen = RuntimeGeneration();
  if (gen != 0) return gen;
  const auto gate = RuntimeOwner()->Gate;
  return gate ? gate->Published() : 0;
}

extension::ResumeDecision Controller::AssessResume() {
  auto decision = RuntimeOwner()->DecideResume(effectiveGeneration());
  // mu_ is taken only now: effectiveGeneration locks it too, through RuntimeGeneration.
  std::lock_guard lock(mu_);
  lastResumeDecision_ = decision;
  return decision;
}

extension::ResumeDecision Controller::LastResumeDecision() const {
  std::lock_guard lock(mu_);
  return lastResumeDecision_;
}

}  // namespace qm::control
