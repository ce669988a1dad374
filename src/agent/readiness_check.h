// The final readiness check of a turn: the gaps between what a final answer
// claims and what the evidence ledger proves. It reads the turn through
// ReadinessView, never the whole agent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/readiness.h"
#include "agentpreset/agentpreset.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/verify_check.h"
#include "tool/registry.h"

namespace qm::agent {

// The turn's facts the check weighs, read once when it runs.
struct readinessTurn {
  bool planMode = false;
  bool vedidaduProfile = false;
  bool scopeActive = false;
  std::string scopeID;
  evidence::VedidaduCheckpoint checkpoint;
  bool criteriaEstablished = false;
  bool policySet = false;
  agentpreset::VerificationLevel verification = agentpreset::VerificationLevel::kNone;
};

// What the check needs of the turn that asks it.
class ReadinessView {
 public:
  virtual ~ReadinessView() = default;
  // The turn's ledger; a new turn may start a new one.
  virtual std::shared_ptr<evidence::Ledger> Ledger() const = 0;
  virtual std::shared_ptr<tool::Registry> Tools() const = 0;
  virtual readinessTurn readinessTurnFacts() const = 0;
  virtual std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteCanonicalTodos() const = 0;
  // The receipt index after which verification must happen.
  virtual std::pair<int64_t, bool> mutationBaseline(bool proven) const = 0;
  // Empty when the turn may end.
  virtual std::string capabilityGateFailure() = 0;
  virtual std::string reviewGateFailure() = 0;
  virtual void emitTurnPhase(std::string_view name) = 0;
  virtual std::vector<std::string> outstandingPlanCriteria() const = 0;
};

class ReadinessCheck {
 public:
  ReadinessCheck(ReadinessView& view, std::vector<instruction::VerifyCheck> project_checks, ablation::Set ablation);

  finalReadinessCheck finalReadinessCheckFor();
  agent::ReadinessResult ReadinessResult();

  bool declaredChecksRanAfter(int64_t i) const;
  std::vector<std::string> unmetProjectChecks(int64_t i) const;
  bool checkEstablished(int64_t i, bool verified) const;
  // (verified, blockedWithCheck).
  std::pair<bool, bool> postWriteVerification(int64_t i) const;
  std::pair<std::string, bool> verificationGap(int64_t i) const;

 private:
  ReadinessView& view_;
  std::vector<instruction::VerifyCheck> projectChecks_;
  ablation::Set ablation_;
};

}  // namespace qm::agent
