// The skill step of the prompt assembly: the two skill stores of a runtime
// (with and without the user's disabled list), their skill lists and the
// skill index the prompt carries.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "boot/memory.h"
#include "config/activation.h"
#include "config/config.h"
#include "control/services/services.h"
#include "event/sink.h"
#include "skill/runner.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace qm::control {
class Controller;
}

namespace qm::boot {

extern const std::string_view kSkillIndexHeader;

struct skillAssembly {
  skill::StorePtr store;     // the disabled list applied
  skill::StorePtr allStore;  // without it
  std::vector<skill::Skill> skills;
  std::vector<skill::Skill> allSkills;
  std::string prompt;
};

// The store options of a runtime for the workspace; with_disabled applies
// the user's disabled skills. Warnings go to errw.
skill::Options skillStoreOptions(const config::Config& cfg, std::string_view root, bool with_disabled,
                                 std::ostream& errw);

// The names the main store leaves out: the configuration's disabled list as
// the workspace's switches in the activation store amend it (a project
// switch, then a global one, beats the list). all lists every installed
// skill. An unreadable activation store leaves the list as configured.
std::vector<std::string> disabledSkillNames(const config::Config& cfg, std::string_view root, const skill::Store& all,
                                            const config::ActivationStore& activation);

// Never fails. mem is the memory step's result: when it was reused and the
// skills cannot be, its set is composed into the prompt here.
skillAssembly buildSkillAssembly(const config::Config& cfg, std::string_view root, bool implicit,
                                 const memoryAssembly& mem, const RuntimeReload& reload,
                                 const config::ActivationStore& activation, std::ostream& errw);

struct skillServicePair {
  std::shared_ptr<control::SkillCatalog> catalog;
  std::shared_ptr<control::SkillCommandServices> commands;
};

// The controller's skill set over the runtime's two stores (all_store
// without the disabled list): the lists, the rendering of a skill, the
// workspace's switches in the activation store and the skill files. The
// stand-ins without a store. The runners and profiles run the sub-agent
// skills of slash commands and of callers that want their answer.
skillServicePair newSkillServices(skill::StorePtr store, skill::StorePtr all_store, std::string_view root,
                                  bool implicit, config::ActivationStore activation, skill::SubagentRunner runner,
                                  skill::SubagentRunner read_only_runner, skill::ProfileSourcePtr profiles);

// The skill tools over the store: read_only_skill and run_skill with the
// two runners (refusing runners when sub-agents are switched off),
// read_skill, install_skill, and the built-in sub-agent skills' own tools,
// all showing the profiles' model and effort.
void addSkillTools(tool::Registry& registry, const skill::StorePtr& store, skill::SubagentRunner runner,
                   skill::SubagentRunner read_only_runner, const ablation::Set& ablation,
                   skill::ProfileSourcePtr profiles = nullptr);

}  // namespace qm::boot
