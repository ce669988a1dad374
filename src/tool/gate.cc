/*
 * Forwards each question to the gate now held in target_, and answers by itself when there is none
 * or when the target does not support the question.
 */
#include "tool/gate.h"

namespace qm::tool {

GateVerdict GateSwitch::Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                              bool read_only) {
  // The local pointer keeps this gate alive until the answer is back, even if Switch replaces it
  // meanwhile.
  auto g = target_.load();
  if (!g) return GateVerdict{.Allowed = true};
  return g->Check(ctx, tool, arguments_json, read_only);
}

bool GateSwitch::ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const {
  auto g = target_.load();
  // Gives null for an absent target as well as for one without this interface, and both mean no.
  auto* deny = dynamic_cast<ExplicitDenyGate*>(g.get());
  return deny && deny->ExplicitlyDenies(tool, arguments_json);
}

bool GateSwitch::RuleAllows(std::string_view tool, std::string_view arguments_json, bool read_only) const {
  auto g = target_.load();
  auto* rules = dynamic_cast<RuleAllowsGate*>(g.get());
  return rules && rules->RuleAllows(tool, arguments_json, read_only);
}

}  // namespace qm::tool
