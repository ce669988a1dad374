// The base system prompt of a runtime: the configured or default prompt, the
// standing paragraphs, and the offline paragraph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/environment.h"
#include "boot/memory.h"
#include "config/config.h"
#include "event/sink.h"
#include "instruction/verify_check.h"
#include "sandbox/shell.h"
#include "memory/memory.h"
#include "skill/store.h"

namespace qm::boot {

class phaseTimer;

struct promptAssembly {
  std::string prompt;
  std::vector<instruction::VerifyCheck> projectChecks;
  std::vector<std::string> sensitivePaths;
  bool implicitSkills = true;
  memory::SetPtr memory;
  skill::StorePtr skillStore;     // the user's disabled skills applied
  skill::StorePtr allSkillStore;  // without the disabled list
  std::vector<skill::Skill> skills;
  std::vector<skill::Skill> allSkills;
  environmentAssembly environment;
};

// The four paragraphs every prompt ends with, in order.
const std::vector<std::string_view>& standingParagraphs();
inline constexpr std::string_view kOfflineParagraph =
    "This environment has no outbound network access: web requests and package installs will fail with proxy or "
    "connection errors. Do not retry them or look for a working proxy — answer from local sources such as the "
    "repository contents, git history, and code search.";
inline constexpr std::string_view kPromptFileFallback = "; falling back to inline/default system prompt";

// Emits its notices into sink (none: dropped); fails only on a prompt error
// other than all prompt files missing; starts no environment probe. A
// rebuild's reload may hand back the previous memory and skills; skill
// warnings go to errw (standard error when null).
Result<promptAssembly> buildPromptAssembly(const config::Config& cfg, std::string_view root, phaseTimer* timer,
                                           event::SinkPtr sink, const sandbox::Shell& shell,
                                           const RuntimeReload& reload = RuntimeReload{}, std::ostream* errw = nullptr);

}  // namespace qm::boot
