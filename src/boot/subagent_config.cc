/*
 * Decides which model, effort and provider a sub-agent gets, and how many steps and levels it may
 * use. Candidates are listed by priority and the first one that is not blank wins.
 * newSubagentConfig packs these choices into closures that hold their own share of the
 * configuration, so they can be called after it returns. Its identity and resolveProvider closures
 * follow the same path, from the parent's entry to a named entry to a normalised effort, and must
 * stay in step so that the recorded label matches the provider built.
 */
#include "boot/subagent_config.h"

#include <algorithm>

#include "agent/subagent/scheduler.h"
#include "boot/providers.h"
#include "config/catalog/catalog_effort_input.h"
#include "config/model_selection.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

// For example, "code-review_v2" gives itself, "code_review_v2" and "code-review-v2", while "task"
// gives one key and a blank name none.
std::vector<std::string> SubagentModelKeys(std::string_view name) {
  std::vector<std::string> keys;
  const std::string t = text::Trimmed(name);
  if (t.empty()) return keys;
  auto add = [&](std::string k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  add(t);
  std::string u = t, h = t;
  std::replace(u.begin(), u.end(), '-', '_');
  std::replace(h.begin(), h.end(), '_', '-');
  add(u);
  add(h);
  return keys;
}

// A blank value does not end the search: with "code-review" set to spaces and "code_review" set to
// "m1", looking up "code-review" returns "m1". An empty result means nothing is configured.
std::string firstConfigured(const std::map<std::string, std::string>& m, std::string_view name) {
  for (const auto& k : SubagentModelKeys(name)) {
    if (auto it = m.find(k); it != m.end()) {
      if (std::string v = text::Trimmed(it->second); !v.empty()) return v;
    }
  }
  return "";
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (std::string v = text::Trimmed(t); !v.empty()) return v;
  }
  return "";
}

// The skill's own entry in the configuration comes first, then its front matter, then the general
// sub-agent model.
std::string subagentModelRef(const config::Config* cfg, std::string_view skill, std::string_view skill_model) {
  if (!cfg) return text::Trimmed(skill_model);
  return firstNonEmpty(
      {firstConfigured(cfg->Agent.SubagentModels, skill), std::string(skill_model), cfg->Agent.SubagentModel});
}

std::string subagentEffortRef(const config::Config* cfg, std::string_view skill, std::string_view skill_effort) {
  if (!cfg) return text::Trimmed(skill_effort);
  return firstNonEmpty(
      {firstConfigured(cfg->Agent.SubagentEfforts, skill), std::string(skill_effort), cfg->Agent.SubagentEffort});
}

// cfg must not be null, as it is read at once; resolver may be null, which makes unknown models
// and efforts errors.
subagentConfig newSubagentConfig(std::shared_ptr<const config::Config> cfg, const config::ProviderEntry& parent,
                                 std::shared_ptr<provider::Resolver> resolver, netclient::ProxySpec proxy) {
  subagentConfig sc;
  const auto& agent = cfg->Agent;
  sc.limits = agent::subagent::subagentSchedulerLimits(agent.MaxSubagentConcurrency, agent.MaxParallelWriters);
  sc.taskModel = firstNonEmpty({firstConfigured(agent.SubagentModels, "task"), agent.SubagentModel});
  sc.taskEffort = firstNonEmpty({firstConfigured(agent.SubagentEfforts, "task"), agent.SubagentEffort});
  // Settings below 1 are raised, so 0 and -3 both give 1. The comparison is done in 64 bits before
  // narrowing.
  sc.maxDepth = static_cast<int>(std::max<int64_t>(agent.MaxSubagentDepth, 1));
  sc.profileModel = [cfg](std::string_view name) { return firstConfigured(cfg->Agent.SubagentModels, name); };
  sc.profileEffort = [cfg](std::string_view name) { return firstConfigured(cfg->Agent.SubagentEfforts, name); };
  // Cannot report failure: an unknown model keeps its trimmed name as label, with the parent's
  // entry still used for the effort, and an effort that does not normalise is kept as given.
  sc.identity = [cfg, parent](std::string_view ref, std::string_view effort) {
    config::ProviderEntry entry = parent;
    std::string label = entryLabel(entry);
    if (const std::string r = text::Trimmed(ref); !r.empty()) {
      if (auto e = config::ResolveModel(*cfg, r)) {
        entry = std::move(*e);
        label = entryLabel(entry);
      } else {
        label = r;
      }
    }
    std::string e = text::Trimmed(effort);
    if (e.empty()) {
      e = text::Trimmed(entry.Effort);
    } else if (auto normalized = config::NormalizeEffort(&entry, e)) {
      e = *normalized;
    }
    return std::pair{std::move(label), std::move(e)};
  };
  sc.resolveProvider = [cfg, parent, resolver, proxy](std::string_view ref,
                                                      std::string_view effort) -> Result<subagentProvider> {
    config::ProviderEntry entry = parent;
    std::string label = entryLabel(entry);
    const std::string r = text::Trimmed(ref);
    if (!r.empty()) {
      if (auto e = config::ResolveModel(*cfg, r)) {
        entry = std::move(*e);
        label = entryLabel(entry);
      } else if (!resolver) {
        return Fail(text::GoErrorf("unknown model %q", r));
      } else {
        // With a resolver, a name the configuration lacks still gets an entry, which supplies the
        // price and context window returned below.
        entry = syntheticEntryFromResolver(resolver.get(), r);
        label = r;
      }
    }
    // Stays unset when no effort is asked for, which tells the provider step apart from an
    // explicit choice.
    std::optional<std::string> chosen;
    if (const std::string e = text::Trimmed(effort); !e.empty()) {
      auto normalized = config::NormalizeEffort(&entry, e);
      if (normalized) {
        chosen = *normalized;
      } else if (!resolver) {
        return Fail(normalized.error());
      } else {
        chosen = e;
      }
    }
    QM_ASSIGN_OR_RETURN(provider::ProviderPtr p, boot::resolveProvider(resolver.get(), cfg, label, chosen, proxy));
    return subagentProvider{std::move(p), entry.Price, entry.ContextWindow};
  };
  return sc;
}

// Only the first non-blank name is tried; if it is unknown, the later candidates are not used
// instead.
std::optional<triageModel> resolveTriage(const config::Config& cfg, std::string_view model_ref,
                                         const netclient::ProxySpec& proxy) {
  const std::string ref = firstNonEmpty({cfg.Agent.TriageModel, cfg.Agent.SubagentModel, std::string(model_ref)});
  if (ref.empty()) return std::nullopt;
  auto entry = config::ResolveModel(cfg, ref);
  if (!entry) return std::nullopt;
  auto p = NewProviderWithProxy(*entry, proxy);
  if (!p) {
    log::Warn("triage provider construction failed — host keeps its static command classification",
              {{"model", ref}, {"err", p.error()}});
    return std::nullopt;
  }
  return triageModel{std::move(*p), ref, entry->Price};
}

}  // namespace qm::boot

namespace qm::boot {

// For example, 20 gives 10, 7 gives 5, and 3 also gives 5, which is more than the runtime's own
// limit.
int skillSubagentStepLimit(int max_steps) {
  if (max_steps <= 0) return max_steps;
  return std::max(max_steps / 2, 5);
}

// A negative parent depth counts as the top level, so -1 and 0 both give 1. With a maximum of 2, a
// parent at 1 gets a child at 2 and a parent at 2 is refused.
Result<int> skillSubagentChildDepth(int parent_depth, int max_depth) {
  const int child = parent_depth < 0 ? 1 : parent_depth + 1;
  if (child > max_depth) {
    return Fail(text::GoErrorf("subagent delegation depth limit reached (max_subagent_depth=%d)", max_depth));
  }
  return child;
}

}  // namespace qm::boot
