/*
 * Carries verify checks inside a context: one function returns a context holding the list, the
 * other hands back a copy, both through one file-private key.
 */
#include "instruction/verify_check.h"

namespace qm::instruction {

namespace {
const ContextKey<std::vector<VerifyCheck>> checksKey{"instruction.verify_checks"};
}  // namespace

Context WithVerifyChecks(const Context& ctx, std::vector<VerifyCheck> checks) {
  return WithValue(ctx, checksKey, std::move(checks));
}

std::vector<VerifyCheck> FromContext(const Context& ctx) {
  const auto* v = ctx.Value(checksKey);
  return v ? *v : std::vector<VerifyCheck>{};
}

}  // namespace qm::instruction
