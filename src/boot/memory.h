// What a rebuild may take over from the runtime it replaces, and the memory
// step of the prompt assembly: the instruction files and saved facts of the
// workspace, composed into the prompt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ablation/ablation.h"
#include "config/config.h"
#include "extension/runtime.h"
#include "instruction/verify_check.h"
#include "memory/memory.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::boot {

// What a later rebuild may reuse of a runtime's assembly.
struct ReusedAssembly {
  std::string SystemPrompt;
  std::vector<skill::Skill> Skills;
  bool ImplicitSkillInvocation = true;
  memory::SetPtr Memory;
  std::vector<instruction::VerifyCheck> ProjectChecks;
  std::vector<std::string> ProjectSensitivePaths;
};

// What a rebuild carries over. PreviousPlanKind is the subgraph kind of the
// replaced runtime's plan: 0 nothing, 1 interceptors, 2 providers, 3 UI,
// 4 MCP only, 5 several, 6 full; none on a first build.
struct RuntimeReload {
  std::shared_ptr<const ReusedAssembly> ReuseAssembly;
  std::optional<int> PreviousPlanKind;
  bool PreviousSnapshot = false;  // a rebuild: the memory metadata migration already ran
  extension::RuntimeOwnerPtr Owner{};  // the replaced runtime's owner; none: a new one
};

// Reuse needs the assembly and a plan whose kind is 4 or lower.
bool canReuseAssembly(const RuntimeReload& reload);

struct memoryAssembly {
  memory::SetPtr set;
  std::vector<instruction::VerifyCheck> checks;
  std::vector<std::string> sensitivePaths;
  std::string prompt;
  bool reused = false;  // the prompt was handed back without the block
};

// Never fails. state_root holds the user-level instructions and the facts.
memoryAssembly buildMemoryAssembly(const config::Config& cfg, std::string_view root, std::string_view prompt,
                                   const RuntimeReload& reload, std::string_view state_root);

// The memory tools over the memory set's store: `memory` (unless retrieval
// is switched off), `remember` and `forget`.
void addMemoryTools(tool::Registry& registry, const memory::Set* set, const ablation::Set& ablation);

}  // namespace qm::boot
