// What a rebuild may take over from the runtime it replaces, and the memory
// step of the prompt assembly: the instruction files and saved facts of the
// workspace, composed into the prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ablation/ablation.h"
#include "command/command.h"
#include "config/config.h"
#include "extension/plan.h"
#include "extension/runtime.h"
#include "extension_snapshot/snapshot.h"
#include "hook/hook.h"
#include "instruction/verify_check.h"
#include "memory/memory.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::extension::sidecar {
class Manager;
}
namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::boot {

// What a later rebuild may reuse of a runtime's assembly.
struct ReusedAssembly {
  std::string SystemPrompt;  // before any extension strategy rewrote it
  std::vector<skill::Skill> Skills;
  std::vector<command::Command> Commands;
  std::vector<hook::ResolvedHook> Hooks;
  std::shared_ptr<tool::Registry> Registry;  // for callers; no build reads it back
  bool ImplicitSkillInvocation = true;
  memory::SetPtr Memory;
  std::vector<instruction::VerifyCheck> ProjectChecks;
  std::vector<std::string> ProjectSensitivePaths;
};

// What a rebuild carries over from the runtime it replaces; all empty on a
// first build.
struct RuntimeReload {
  bool ForceFullRebuild = false;  // never the sidecar-only rebuild
  // The replaced runtime's sidecars: unchanged ones move into the new
  // manager; removed and reloaded ones drain once the new runtime is published.
  std::shared_ptr<extension::sidecar::Manager> Extensions{};
  extension::DependencyGraphPtr Graph{};  // the replaced runtime's graph
  uint64_t Generation = 0;                // the replaced runtime's generation
  extension::RuntimeOwnerPtr Owner{};     // the replaced runtime's owner; none: a new one
  // Marks a rebuild: the one-time legacy migrations are skipped.
  extension::RuntimeSnapshotPtr PreviousSnapshot{};
  std::shared_ptr<extension::dispatch::Dispatcher> PreviousDispatcher{};
  // The replaced runtime's plan, whose kind decides what may be reused.
  extension::RuntimePlanPtr PreviousPlan{};
  std::shared_ptr<const ReusedAssembly> ReuseAssembly{};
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
