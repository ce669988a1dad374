/*
 * Builds a runtime's two skill stores and the prompt text that advertises skills, then exposes the
 * stores to the controller and to the model's tools. The assembly step creates the unfiltered
 * store first, works out from it which names are off, and builds the main store with that list.
 * The controller's services use the main store for lookups and rendering, and the unfiltered one
 * for listing and editing. Switches are written to the activation store and read back at each
 * query, but a main store that is already built keeps its list, so they reach prompt and tools
 * with the next build.
 */
#include "boot/skills.h"

#include <atomic>
#include <functional>
#include <set>

#include "config/activation.h"
#include "config/load.h"
#include "config/storage.h"
#include "control/controller.h"
#include "control/turns/skill_turn.h"
#include "skill/install.h"
#include "skill/tools.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

// This text goes to the model word for word, so its wording affects when skills are invoked. The
// tag and the call syntax it quotes have to agree with the index entries and the run_skill tool.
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
  // Only the address is kept, so the stream has to outlive whatever uses these options.
  o.Stderr = &errw;
  return o;
}

std::vector<std::string> disabledSkillNames(const config::Config& cfg, std::string_view root, const skill::Store& all,
                                            const config::ActivationStore& activation) {
  // Two passes follow. The first keeps a configured name unless a switch turns it on; the second
  // adds installed skills that the list doesn't name but a switch turns off. With the list
  // {greet}, a switch turning greet on and one turning explore off, the result is {explore}.
  std::vector<std::string> configured = cfg.DisabledSkillNames();
  auto resolver = activation.SkillResolverFor(root);
  if (!resolver) return configured;
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& n : configured) {
    // The key is recorded even for a name that a switch turns back on, so the second pass doesn't
    // judge that skill again from the opposite default.
    keys.insert(config::SkillNameKey(n));
    if (!resolver->Enabled(n, false)) out.push_back(n);
  }
  for (const skill::Skill& s : all.List()) {
    const std::string key = config::SkillNameKey(s.Name);
    // The insert fails for a key already seen, which skips configured names and a second skill
    // with the same key.
    if (keys.insert(key).second && !resolver->Enabled(s.Name, true)) out.push_back(s.Name);
  }
  return out;
}

skillAssembly buildSkillAssembly(const config::Config& cfg, std::string_view root, bool implicit,
                                 const memoryAssembly& mem, const RuntimeReload& reload,
                                 const config::ActivationStore& activation, std::ostream& errw) {
  skillAssembly out;
  // Both stores come from this build's settings even when the lists are
  // reused, so a skill disabled meanwhile stays out of the store's lookups;
  // the workspace's switches count as the configuration's own list.
  out.allStore = skill::New(skillStoreOptions(cfg, root, false, skill::DiscardWriter()));
  // The other store discards its warnings, so a problem found by both is reported once, through
  // this one. The disabled list set here is replaced on the next line by the one that includes the
  // switches.
  skill::Options main = skillStoreOptions(cfg, root, true, errw);
  main.DisabledSkills = disabledSkillNames(cfg, root, *out.allStore, activation);
  out.store = skill::New(std::move(main));
  // The implicit flag has to match because the earlier prompt was built with or without the index
  // according to it. The check for reuse comes first, before the old assembly is dereferenced.
  const bool reuse = canReuseAssembly(reload) && reload.ReuseAssembly->ImplicitSkillInvocation == implicit;
  if (reuse) {
    out.allSkills = reload.ReuseAssembly->Skills;
    // The old full list is filtered against the new store's disabled names, so the visible list
    // follows the current settings without listing the skills again.
    for (const skill::Skill& s : out.allSkills)
      if (!out.store->disabled().contains(config::SkillNameKey(s.Name))) out.skills.push_back(s);
    // The earlier prompt already holds its memory block and whatever index it was built with, so
    // nothing is appended to it.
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
  // Without implicit invocation the model gets no index, but the skill lists are filled all the
  // same for slash commands and administration.
  if (implicit) {
    const std::string index = skill::indexBlockWithHeader(kSkillIndexHeader, out.skills);
    // An empty index adds neither header nor blank lines.
    if (!index.empty()) out.prompt += "\n\n" + index;
  }
  return out;
}

namespace {

// The controller's skill set: the runtime's two stores, the switches of the
// activation store for the workspace, and the skill files.
class skillServices final : public control::SkillCatalog,
                            public control::SkillCommandServices,
                            public control::SubagentSkillTurns,
                            public skill::SlashStamped {
 public:
  skillServices(skill::StorePtr store, skill::StorePtr all, std::string root, bool implicit,
                config::ActivationStore activation, skill::SubagentRunner runner,
                skill::SubagentRunner read_only_runner, skill::ProfileSourcePtr profiles)
      : store_(std::move(store)),
        all_(std::move(all)),
        root_(std::move(root)),
        implicit_(implicit),
        activation_(std::move(activation)),
        runner_(std::move(runner)),
        readOnlyRunner_(std::move(read_only_runner)),
        profiles_(std::move(profiles)) {}

  std::vector<skill::Skill> Enabled() override { return store_->List(); }
  std::vector<skill::Skill> Slash() override { return store_->SlashList(); }
  // Slash reads this store alone, so its stamp tells the list.
  std::string SlashStamp() const override { return store_->SlashStamp(); }
  // One resolver serves the whole loop, so the configuration is read once for the call and not
  // once for each skill.
  std::vector<skill::Skill> Disabled() override {
    const auto enabled = resolver();
    std::vector<skill::Skill> out;
    for (skill::Skill& s : AllSkills())
      if (!enabled(s.Name)) out.push_back(std::move(s));
    return out;
  }
  // The skill goes through the store's Prepare before its arguments are rendered.
  std::string Render(std::string_view args, const skill::Skill& s) override {
    return store_->Render(args, store_->Prepare(s));
  }

  std::vector<skill::Skill> AllSkills() override { return all_ ? all_->List() : store_->List(); }
  bool SkillEnabled(std::string_view name) override { return resolver()(name); }
  // The default result stands for "no switch found", and also for an activation store that can't
  // be read. A caller has to look at the found flag before it uses the scope.
  control::SkillOverride SkillOverrideScope(std::string_view name) override {
    auto r = activation_.SkillResolverFor(root_);
    if (!r) return {};
    if (auto scope = r->Scope(name)) return {*scope, true};
    return {};
  }
  bool ImplicitInvocationEnabled() override { return implicit_; }
  // The name is resolved to the spelling of an installed skill before anything is written, so
  // "EXPLORE" is stored as "explore" and an unknown name leaves the activation store untouched. An
  // empty Error means success.
  Error SetEnabled(std::string_view name, std::string_view scope, bool enabled) override {
    auto canonical = canonicalSkillName(name);
    if (!canonical) return canonical.error();
    auto r = activation_.SetSkillEnabled(*canonical, root_, scope, enabled);
    return r ? Error() : r.error();
  }
  Error ClearOverride(std::string_view name, std::string_view scope) override {
    auto canonical = canonicalSkillName(name);
    if (!canonical) return canonical.error();
    auto r = activation_.ClearSkill(*canonical, root_, scope);
    return r ? Error() : r.error();
  }
  Result<std::string> Create(std::string_view name, std::string_view scope, std::string_view content) override {
    return writable().CreateWithContent(name, scope, content);
  }
  Error Update(std::string_view name, std::string_view scope, std::string_view content) override {
    auto r = writable().UpdateContent(name, scope, content);
    return r ? Error() : r.error();
  }
  // Like Create and Update, this works on the unfiltered store, where a disabled skill can still
  // be found.
  Error Delete(std::string_view name, std::string_view scope) override {
    auto r = writable().Delete(name, scope);
    return r ? Error() : r.error();
  }
  // The controller runs these turns itself, through SubagentSkillTurns.
  void RunSubagentSlash(std::string_view, std::string_view, std::string_view, const skill::Skill&) override {}
  skill::SubagentRunner SubagentRunner() override { return runner_; }
  skill::SubagentRunner ReadOnlySubagentRunner() override { return readOnlyRunner_; }
  skill::Skill PrepareSkill(const skill::Skill& s) override { return store_->Prepare(s); }
  std::optional<tool::Profile> SkillProfile(const skill::Skill& s) override {
    return profiles_ ? profiles_->For(s) : std::nullopt;
  }
  // Atomic, so concurrent callers get different numbers; the first call returns 1.
  uint64_t NextSlashSequence() override { return ++slashSequence_; }

 private:
  // Disabled skills can still be edited and deleted: the store without the list.
  const skill::Store& writable() const { return all_ ? *all_ : *store_; }

  // Whether a skill is on here: a switch of this workspace, then a global
  // one, else the disabled list of the workspace's configuration (read
  // now, for the controller's root rather than the process's folder).
  std::function<bool(std::string_view)> resolver() const {
    // The set is copied into the returned function, which therefore keeps the configuration as it
    // was at this moment. Callers ask for a new resolver for each query to see later edits.
    std::set<std::string> disabled;
    bool configRead = false;
    if (auto cfg = config::loadForRoot(root_.empty() ? "." : root_, false)) {
      configRead = true;
      for (const std::string& n : cfg->DisabledSkillNames()) disabled.insert(config::SkillNameKey(n));
    }
    // If the configuration can't be loaded, each skill counts as on unless a switch says
    // otherwise.
    auto base = [configRead, disabled](std::string_view name) {
      return !configRead || !disabled.contains(config::SkillNameKey(name));
    };
    // Without a readable activation store the configuration alone decides. Otherwise its answer is
    // passed as the fallback: for a listed skill with no switch, the resolver is asked with false.
    auto r = activation_.SkillResolverFor(root_);
    if (!r) return base;
    return [base, r = std::move(*r)](std::string_view name) { return r.Enabled(name, base(name)); };
  }

  // Compares normalized keys over all skills, disabled ones included, so that a skill that is off
  // can be switched on again. An empty key is refused without a search.
  Result<std::string> canonicalSkillName(std::string_view name) {
    const std::string key = config::SkillNameKey(name);
    if (!key.empty())
      for (const skill::Skill& s : AllSkills())
        if (config::SkillNameKey(s.Name) == key) return s.Name;
    return Fail(Error::New(text::Sprintf("unknown skill: %s", name)));
  }

  const skill::StorePtr store_;
  const skill::StorePtr all_;
  const std::string root_;
  const bool implicit_;
  const config::ActivationStore activation_;
  const skill::SubagentRunner runner_;
  const skill::SubagentRunner readOnlyRunner_;
  const skill::ProfileSourcePtr profiles_;
  std::atomic<uint64_t> slashSequence_{0};
};

}  // namespace

// Without a store the caller gets the controller's waiting services, so both fields are still
// filled.
skillServicePair newSkillServices(skill::StorePtr store, skill::StorePtr all_store, std::string_view root,
                                  bool implicit, config::ActivationStore activation, skill::SubagentRunner runner,
                                  skill::SubagentRunner read_only_runner, skill::ProfileSourcePtr profiles) {
  if (!store) {
    const control::ControllerServices waiting = control::WaitingServices();
    return {waiting.Skills.get(), waiting.SkillCommands.get()};
  }
  auto s = std::make_shared<skillServices>(std::move(store), std::move(all_store), std::string(root), implicit,
                                           std::move(activation), std::move(runner), std::move(read_only_runner),
                                           std::move(profiles));
  // Both fields share one object, and with it the same stores, switches and slash counter.
  return {s, s};
}

void addSkillTools(tool::Registry& registry, const skill::StorePtr& store, skill::SubagentRunner runner,
                   skill::SubagentRunner read_only_runner, const ablation::Set& ablation,
                   skill::ProfileSourcePtr profiles) {
  if (!store) return;
  // The ablation replaces the runners but leaves the general skill tools registered, so a call for
  // a sub-agent skill gets an explanatory error.
  const bool off = ablation.Off("subagent");
  if (off) {
    runner = [](const Context&, std::string_view, const skill::Skill& s,
                const skill::SubagentRunOptions&) -> Result<std::string> {
      return Fail(
          Error::New(text::Sprintf("subagent skill %q is disabled for this run (subagent ablation arm)", s.Name)));
    };
    // Has to follow the replacement above; copied earlier, it would still be the working runner.
    read_only_runner = runner;
  }
  registry.Add(std::make_shared<skill::ReadOnlySkillTool>(store, read_only_runner, profiles));
  registry.Add(std::make_shared<skill::RunSkillTool>(store, runner, profiles));
  registry.Add(std::make_shared<skill::ReadSkillTool>(store));
  registry.Add(std::make_shared<skill::InstallSkillTool>(store));
  // The dedicated tools exist only to start sub-agents, so they are left out when those are off.
  // The runner is passed by copy throughout because several tools share it.
  if (!off)
    for (auto& t : skill::BuiltinSubagentTools(store, runner, profiles)) registry.Add(t);
}

}  // namespace qm::boot
