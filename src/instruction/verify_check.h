// Project check commands declared in instruction files, as a tool call's
// context carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace qm::instruction {

struct VerifyCheck {
  std::string Command;
  std::string SourcePath;  // the instruction file it came from; may be empty
  int64_t Line = 0;        // 0 when unknown

  bool operator==(const VerifyCheck&) const = default;
};

Context WithVerifyChecks(const Context& ctx, std::vector<VerifyCheck> checks);
// A copy of the checks the context carries; empty when none.
std::vector<VerifyCheck> FromContext(const Context& ctx);

}  // namespace qm::instruction
