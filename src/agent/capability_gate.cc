// The capability half of the final readiness check: the per-turn ledger of
// routed capabilities, what each tool call did to it, and the gate that
// keeps a delivery turn going while a required capability never succeeded
// or a preferred one was neither used nor declined.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/capability_gate.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "json/decode.h"
#include "skill/prepare.h"
#include "text/strings.h"
#include "tool/registry.h"

namespace qm::agent {
namespace {

// Undecodable arguments, a non-object, a missing key and a non-string value all give "", just like
// a blank string, so callers have one case to test for.
std::string stringArgument(std::string_view args, const char* key) {
  auto v = json::Decode(args);
  if (!v || !v->is_object()) return "";
  auto it = v->find(key);
  return it != v->end() && it->is_string() ? text::Trimmed(it->get<std::string>()) : "";
}

// The tool is spelled with an underscore and its skill id with a hyphen. Without this mapping, a
// security_review call would be noted under an id that a route for skill:security-review never
// matches.
std::string skillCapabilityID(std::string name) {
  if (name == "security_review") name = "security-review";
  return "skill:" + name;
}

}  // namespace

std::string capabilityIDFromToolCall(std::string_view name, std::string_view args) {
  if (name == "review" || name == "explore" || name == "research" || name == "security_review") {
    std::string skill = stringArgument(args, "name");
    // These tools stand for a skill by themselves, so without a usable name the tool's own name is
    // taken: explore with "{}" gives skill:explore.
    return skillCapabilityID(skill.empty() ? std::string(name) : std::move(skill));
  }
  if (name == "run_skill" || name == "read_skill" || name == "read_only_skill") {
    std::string skill = stringArgument(args, "name");
    // The generic skill tools have no such fallback; without a name the call stands for no
    // capability.
    return skill.empty() ? "" : skillCapabilityID(std::move(skill));
  }
  if (name == "use_capability") return stringArgument(args, "capability_id");
  if (auto parts = tool::SplitMCPName(name)) return "mcp-tool:" + parts->Server + "/" + parts->Tool;
  return "";
}

// The gate's flags are cleared together with the ledger, so a new route gets its own reminder and
// its own single hold for an unavailable capability.
void Agent::SeedCapabilityRoute(const capability::RouteDecision& decision) {
  capabilityLedger_->Reset();
  capabilityLedger_->SeedCandidates(decision);
  capabilityGate_ = {};
}

void ToolExecutor::noteCapabilityInvocation(std::string_view name, std::string_view args, const Error& err) {
  const auto& ledger = settings_.CapabilityLedger;
  const auto& audit = settings_.CapabilityAudit;
  if (!ledger) return;
  if (name == "use_capability" && audit && text::EqualFold(text::TrimSpace(stringArgument(args, "action")), "call"))
    audit->RecordMCPProxy(false, true, static_cast<bool>(err));
  const std::string id = capabilityIDFromToolCall(name, args);
  // Ordinary tools such as grep called directly have no id and leave the ledger alone.
  if (id.empty()) return;
  const bool skill = id.starts_with("skill:");
  if (err) {
    ledger->MarkFailed(id, err.Message());
    if (skill && audit) audit->RecordSkill(true, Is(err, skill::ErrInvocationUnavailable));
    return;
  }
  ledger->MarkSucceeded(id);
  if (skill && audit) audit->RecordSkill(false, false);
}

// Returns the text that holds the turn, or "" to let it end. The branches run in order: recovery,
// first reminder, unavailable, required, preferred.
std::string Agent::capabilityGateFailure() {
  if (!vedidaduProfile_ || !capabilityLedger_) return "";
  auto& st = capabilityGate_;
  const capability::GateFailure g = capabilityLedger_->CheckFinalGate();
  auto count = [this](bool require, bool prefer) {
    if (capabilityAudit_) capabilityAudit_->RecordGate(require, prefer, false);
  };
  if (g.Reason.empty()) {
    if (st.requireMissSeen || st.preferMissSeen) {
      // Clearing the flags after recording keeps one recovery from being counted again at the next
      // passing check.
      if (capabilityAudit_) capabilityAudit_->RecordGateRecovery(st.requireMissSeen, st.preferMissSeen);
      st.requireMissSeen = st.preferMissSeen = false;
    }
    return "";
  }
  if (g.PreferRemind && !st.preferReminded) {
    // Marking the ids in the ledger changes what the next check reports: the text moves from "not
    // yet used" to "still unused after reminder".
    for (const std::string& id : g.PreferIDs) capabilityLedger_->MarkReminded(id);
    st.preferReminded = st.preferMissSeen = true;
    count(false, true);
    return g.Reason;
  }
  if (g.UnavailableOK) {
    // Counted even when the turn is then let through for lack of a successful change.
    // requireMissSeen stays unset, so this branch by itself leads to no recorded recovery.
    count(true, false);
    if (!ledger_ || !ledger_->HasSuccessfulMutationOtherThan({})) return "";
    // No outcome can clear a host-proven unavailable capability: after a
    // change it holds the turn once, then the turn ends with the reason shown.
    if (st.unavailableBlocked) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Text = g.Reason;
      emitEvent(std::move(e));
      return "";
    }
    st.unavailableBlocked = true;
    return g.Reason;
  }
  if (!g.RequireIDs.empty()) {
    st.requireMissSeen = true;
    count(true, false);
    return g.Reason;
  }
  if (!g.PreferIDs.empty()) {
    st.preferMissSeen = true;
    count(false, true);
  }
  return g.Reason;
}

}  // namespace qm::agent
