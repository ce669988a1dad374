/*
 * Prepares the memory block of the system prompt and registers the tools that work on the saved
 * facts. buildMemoryAssembly takes over the set of an earlier assembly when canReuseAssembly
 * permits it, and otherwise migrates, loads and composes in that order. addMemoryTools gives its
 * tools the store of the set it is passed.
 */
#include "boot/memory.h"

#include "instruction/document.h"
#include "log/log.h"
#include "memory/save.h"
#include "memory/tools.h"

namespace qm::boot {

// The kinds are compared by number, so reordering SubgraphKind or inserting a value before
// SubgraphMCP changes what may be reused.
bool canReuseAssembly(const RuntimeReload& reload) {
  return reload.ReuseAssembly && reload.PreviousPlan &&
         static_cast<int>(reload.PreviousPlan->Kind) <= static_cast<int>(extension::SubgraphKind::SubgraphMCP);
}

memoryAssembly buildMemoryAssembly(const config::Config& cfg, std::string_view root, std::string_view prompt,
                                   const RuntimeReload& reload, std::string_view state_root) {
  memoryAssembly out;
  if (canReuseAssembly(reload) && reload.ReuseAssembly->Memory) {
    // The reused system prompt already holds the block; the skill step puts
    // it back, or composes the block again when it cannot reuse.
    out.set = reload.ReuseAssembly->Memory;
    out.checks = reload.ReuseAssembly->ProjectChecks;
    out.sensitivePaths = reload.ReuseAssembly->ProjectSensitivePaths;
    out.prompt = std::string(prompt);
    out.reused = true;
    return out;
  }
  // Fact files from before ids and revisions get both, once per process start.
  if (!reload.PreviousSnapshot) {
    // A failed migration is only logged, and loading goes on with the files as they are.
    if (auto migrated = memory::MigrateV2(memory::StoreFor(state_root, root.empty() ? "." : root)); !migrated)
      log::Warn("memory migration failed", {{"err", migrated.error().Message()}});
  }
  memory::Options mo;
  mo.CWD = std::string(root);
  mo.UserDir = std::string(state_root);
  mo.PinnedBudgetChars = cfg.Memory.PinnedBudgetChars;
  mo.RecallLimit = cfg.Memory.RecallLimit;
  mo.RecallMaxChars = cfg.Memory.RecallMaxChars;
  out.set = memory::Load(mo);
  // Both lists are drawn from the loaded documents, which is why the reuse branch copies them
  // along with the set.
  out.checks = instruction::ExtractHostChecks(out.set->Docs);
  out.sensitivePaths = instruction::ExtractSensitivePaths(out.set->Docs);
  out.prompt = memory::Compose(prompt, out.set.get());
  return out;
}

void addMemoryTools(tool::Registry& registry, const memory::Set* set, const ablation::Set& ablation) {
  // Without a set the tools are still registered, on a default-constructed store.
  const memory::Store store = set ? set->MemoryStore : memory::Store{};
  if (!ablation.Off("retrieval")) registry.Add(std::make_shared<memory::RecallTool>(store));
  registry.Add(std::make_shared<memory::RememberTool>(store));
  registry.Add(std::make_shared<memory::ForgetTool>(store));
}

}  // namespace qm::boot
