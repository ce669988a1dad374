// Which build generation this controller's runtime belongs to, and what that
// lets it do: take new work, count as active or draining, resume a session.
#include <fmt/format.h>

#include "control/session/generation_keeper.h"

namespace qm::control {

generationKeeper::generationKeeper(extension::RuntimeOwnerPtr owner, uint64_t generation)
    : owner_(std::move(owner)), generation_(generation) {}

extension::RuntimeOwnerPtr generationKeeper::owner() const {
  // The default owner is looked up at each call and not stored, so a keeper built with null
  // follows whatever the process default is at that moment.
  return owner_ ? owner_ : extension::defaultRuntimeOwner();
}

void generationKeeper::set(uint64_t generation) {
  std::lock_guard lock(mu_);
  generation_ = generation;
}

uint64_t generationKeeper::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::string generationKeeper::phase() const {
  // One copy of the number serves the whole answer, so a set() running meanwhile cannot mix two
  // generations. With 2 published, 2 is Active, 1 is Draining and 5 is Unknown.
  const uint64_t gen = generation();
  if (gen == 0) return "Unknown";
  const auto gate = owner()->Gate;
  if (!gate) return "Unknown";
  if (gen == gate->Published()) return "Active";
  if (gate->IsDraining(gen) || gate->IsStale(gen)) return "Draining";
  return "Unknown";
}

bool generationKeeper::rejectDraining() const {
  const uint64_t gen = generation();
  if (gen == 0) return false;
  const auto gate = owner()->Gate;
  // Without a gate nothing is refused, and so nothing is counted.
  if (!gate || gate->AdmitNewWork(gen)) return false;
  extension::runtimeCounters().RejectedDrainingAdmissions.fetch_add(1);
  return true;
}

uint64_t generationKeeper::effective() const {
  const uint64_t gen = generation();
  if (gen != 0) return gen;
  const auto gate = owner()->Gate;
  return gate ? gate->Published() : 0;
}

extension::ResumeDecision generationKeeper::assessResume() {
  // The owner is asked before mu_ is taken. effective() locks the same non-recursive mutex, so
  // holding it here would deadlock.
  auto decision = owner()->DecideResume(effective());
  std::lock_guard lock(mu_);
  lastDecision_ = decision;
  return decision;
}

extension::ResumeDecision generationKeeper::lastDecision() const {
  std::lock_guard lock(mu_);
  return lastDecision_;
}

void generationKeeper::recordMessageSent(int64_t session_revision) {
  const uint64_t gen = effective();
  auto o = owner();
  // The key joins generation and revision, such as "turn-3-7", so repeating the same pair adds no
  // second receipt.
  o->RecordMessageSentOnce(gen, fmt::format("turn-{}-{}", gen, session_revision), "control");
  auto decision = o->DecideResume(gen);
  std::lock_guard lock(mu_);
  lastDecision_ = std::move(decision);
}

}  // namespace qm::control
