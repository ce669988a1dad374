/*
 * Takes a tool call through a fixed order of steps: it may first be raised to read-only, then a
 * copy of the policy decides, and only a call neither allowed nor denied reaches the approver. A
 * remembered yes is written back to the shared policy, which later checks copy in turn. The mutex
 * is not held while an answer is awaited.
 */
#include "permission/gate.h"

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "permission/bash_approval.h"
#include "shellparse/parser.h"
#include "tool/names.h"

namespace qm::permission {

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver, RememberFunc on_remember)
    : policy_(std::move(policy)), approver_(std::move(approver)), on_remember_(std::move(on_remember)) {}

Policy Gate::policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

bool Gate::ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const {
  return policy().ExplicitlyDenies(tool, arguments_json);
}

// Needs a non-null approver_, which Check makes sure of before calling. The richer interfaces do
// not derive from Approver, so dynamic_cast finds them on the object itself, richest first.
ApproverAnswer Gate::approve(const Context& ctx, std::string_view tool, std::string_view subject,
                             std::string_view policy_reason, std::string_view arguments_json) {
  Approver* a = approver_.get();
  if (auto* p = dynamic_cast<PolicyReasonedApprover*>(a))
    return p->ApproveWithPolicyReason(ctx, tool, subject, policy_reason, arguments_json);
  if (auto* r = dynamic_cast<ReasonedApprover*>(a)) return r->ApproveWithReason(ctx, tool, subject, arguments_json);
  ApproverAnswer ans = a->Approve(ctx, tool, subject, arguments_json);
  // With the reason cleared, Check falls back to kDeclinedReason on a refusal.
  ans.Reason.clear();
  return ans;
}

tool::GateVerdict Gate::Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                              bool read_only) {
  // The read-only judgement, the decision and the matched rule all ask about
  // the same command: parse each of its texts once.
  AnalysisMemo memo;
  // The flag is only ever raised here; a caller's true is taken as it is.
  if (tool == tool::names::kBash && !read_only) read_only = BashCommandIsReadOnly(arguments_json);
  if (tool == "install_source" && !read_only && InstallSourceIsPlanOnly(arguments_json)) read_only = true;

  // One copy serves both the decision and the matched rule, so the note cannot come from a newer
  // policy than the decision.
  const Policy p = policy();
  const Decision d = p.Decide(tool, read_only, arguments_json);
  if (d == Decision::Allow) return {true, "", Error()};

  std::string note;
  if (auto rule = p.MatchedRule(tool, d, arguments_json)) note = "Matched permission rule: " + String(d) + " " + *rule;

  if (d == Decision::Deny) {
    std::string reason = note.empty() ? std::string(kDenyReason) : note + "\n" + std::string(kDenyReason);
    return {false, std::move(reason), Error()};
  }

  if (!approver_) return {false, std::string(kNoInteractiveApproverReason), Error()};
  auto subjects = Subjects(arguments_json);
  std::string subject = subjects.empty() ? std::string() : subjects.front();
  ApproverAnswer ans = approve(ctx, tool, subject, note, arguments_json);
  // The error is looked at before Allow, so an answer with both set does not run the call.
  if (ans.Err) return {false, std::string(kApprovalAborted), ans.Err};
  if (!ans.Allow) return {false, ans.Reason.empty() ? std::string(kDeclinedReason) : ans.Reason, Error()};
  if (ans.Remember && on_remember_) {
    // Called before the lock is taken, so the callback may itself call policy() without deadlock.
    on_remember_(tool);
    // The rule is the bare tool name, not the subject: a yes to one write_file path covers later
    // paths too.
    if (auto rule = ParseRule(tool)) {
      // The list is swapped whole, so a concurrent check sees old or new.
      std::lock_guard lock(mu_);
      policy_.Allow = policy_.Allow.Append({*rule});
    }
  }
  return {true, "", Error()};
}

bool InstallSourceIsPlanOnly(std::string_view arguments_json) {
  auto parsed = json::Decode(arguments_json);
  // JSON null is treated like an empty object and so counts as planning only.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return false;
  std::string op;
  bool apply = false;
  if (parsed->is_object()) {
    if (const auto* v = json::FindKeyFold(*parsed, "op"); v && !v->is_null()) {
      if (!v->is_string()) return false;
      op = v->get<std::string>();
    }
    if (const auto* v = json::FindKeyFold(*parsed, "apply"); v && !v->is_null()) {
      // A value of the wrong type, such as "apply": "yes", is not taken for a plan, so Check
      // leaves the call not read-only.
      if (!v->is_boolean()) return false;
      apply = v->get<bool>();
    }
  }
  if (apply) return false;
  return op.empty() || op == "install";
}

}  // namespace qm::permission
