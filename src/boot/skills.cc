#include "boot/skills.h"

#include "config/storage.h"
#include "control/controller.h"
#include "skill/tools.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

const std::string_view kSkillIndexHeader =
    "# Skills — playbooks you can invoke\n\nOne-liner index. Before non-trivial work, scan it: if an untagged "
    "(inline) skill is even plausibly relevant to the task, invoke it before continuing instead of pre-judging — "
    "loading one imperfect inline skill is cheap. Skills tagged `[🧬 subagent]` are the heavy path; reach for them "
    "only when the task genuinely needs context-heavy work, not on weak relevance. Each entry is a built-in or a "
    "user-authored playbook. Call `run_skill({ name: \"<skill-name>\", arguments: \"<task>\" })` — `name` is JUST "
    "the identifier (e.g. `\"explore\"`), NOT the `[🧬 subagent]` tag that follows it. Prefer the dedicated "
    "top-level tool when one exists for a built-in subagent skill. Entries tagged `[🧬 subagent]` spawn an isolated "
    "subagent — its tool calls and reasoning never enter your context, only its final answer does; use them for "
    "context-heavy work (deep exploration, multi-step research) where you only need the conclusion. Untagged skills "
    "are inlined: the body becomes a tool result you read and act on directly. The user can also invoke a skill via "
    "`/<name>`.";

skill::Options skillStoreOptions(const config::Config& cfg, std::string_view root, bool with_disabled,
                                 std::ostream& errw) {
  skill::Options o;
  o.ProjectRoot = std::string(root);
  o.CustomPaths = cfg.SkillCustomPaths();
  o.PluginPaths = cfg.PluginPackageSkillOwners();
  o.PluginAgentPaths = cfg.PluginPackageAgentOwners();
  o.ExcludedPaths = cfg.SkillExcludedPaths();
  if (with_disabled) o.DisabledSkills = cfg.DisabledSkillNames();
  o.MaxDepth = cfg.SkillMaxDepth();
  o.Stderr = &errw;
  return o;
}

skillAssembly buildSkillAssembly(const config::Config& cfg, std::string_view root, bool implicit,
                                 const memoryAssembly& mem, const RuntimeReload& reload, std::ostream& errw) {
  skillAssembly out;
  // Both stores come from this build's settings even when the lists are
  // reused, so a skill disabled meanwhile stays out of the store's lookups.
  out.store = skill::New(skillStoreOptions(cfg, root, true, errw));
  out.allStore = skill::New(skillStoreOptions(cfg, root, false, skill::DiscardWriter()));
  const bool reuse = canReuseAssembly(reload) && reload.ReuseAssembly->ImplicitSkillInvocation == implicit;
  if (reuse) {
    out.allSkills = reload.ReuseAssembly->Skills;
    for (const skill::Skill& s : out.allSkills)
      if (!out.store->disabled().contains(config::SkillNameKey(s.Name))) out.skills.push_back(s);
    const std::string previous = text::Trimmed(reload.ReuseAssembly->SystemPrompt);
    if (!previous.empty()) {
      out.prompt = previous;
    } else {
      out.prompt = mem.reused ? memory::Compose(mem.prompt, mem.set.get()) : mem.prompt;
    }
    return out;
  }
  out.skills = out.store->List();
  out.allSkills = out.allStore->List();
  // A reused memory step handed the prompt back without its block.
  out.prompt = mem.reused ? memory::Compose(mem.prompt, mem.set.get()) : mem.prompt;
  if (implicit) {
    const std::string index = skill::indexBlockWithHeader(kSkillIndexHeader, out.skills);
    if (!index.empty()) out.prompt += "\n\n" + index;
  }
  return out;
}

namespace {

class storeSkillCatalog final : public control::SkillCatalog {
 public:
  storeSkillCatalog(skill::StorePtr store, skill::StorePtr all) : store_(std::move(store)), all_(std::move(all)) {}
  std::vector<skill::Skill> Enabled() override { return store_->List(); }
  std::vector<skill::Skill> Slash() override { return store_->SlashList(); }
  std::vector<skill::Skill> Disabled() override {
    std::vector<skill::Skill> out;
    if (!all_) return out;
    for (skill::Skill& s : all_->List())
      if (store_->disabled().contains(config::SkillNameKey(s.Name))) out.push_back(std::move(s));
    return out;
  }
  std::string Render(std::string_view args, const skill::Skill& s) override {
    return store_->Render(args, store_->Prepare(s));
  }

 private:
  const skill::StorePtr store_;
  const skill::StorePtr all_;
};

}  // namespace

std::shared_ptr<control::SkillCatalog> newSkillCatalog(skill::StorePtr store, skill::StorePtr all_store) {
  if (!store) return control::WaitingServices().Skills.get();
  return std::make_shared<storeSkillCatalog>(std::move(store), std::move(all_store));
}

void addSkillTools(tool::Registry& registry, const skill::StorePtr& store, skill::SubagentRunner runner,
                   skill::SubagentRunner read_only_runner, const ablation::Set& ablation) {
  if (!store) return;
  const bool off = ablation.Off("subagent");
  if (off) {
    runner = [](const Context&, std::string_view, const skill::Skill& s,
                const skill::SubagentRunOptions&) -> Result<std::string> {
      return Fail(
          Error::New(text::Sprintf("subagent skill %q is disabled for this run (subagent ablation arm)", s.Name)));
    };
    read_only_runner = runner;
  }
  registry.Add(std::make_shared<skill::ReadOnlySkillTool>(store, read_only_runner));
  registry.Add(std::make_shared<skill::RunSkillTool>(store, runner));
  registry.Add(std::make_shared<skill::ReadSkillTool>(store));
  if (!off)
    for (auto& t : skill::BuiltinSubagentTools(store, runner)) registry.Add(t);
}

}  // namespace qm::boot
