// What a runtime's sub-agents share: their admission limits, how a
// sub-agent's model and effort are chosen and built, and the small model
// that classifies shell commands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netclient/proxy.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace qm::boot {

// The trimmed name, then with "-" as "_", then with "_" as "-", no repeats.
std::vector<std::string> SubagentModelKeys(std::string_view name);
std::string firstConfigured(const std::map<std::string, std::string>& m, std::string_view name);
std::string firstNonEmpty(const std::vector<std::string>& texts);

// The configured model and effort of a named skill's sub-agent, over the
// skill's own front-matter choice; cfg may be null.
std::string subagentModelRef(const config::Config* cfg, std::string_view skill, std::string_view skill_model);
std::string subagentEffortRef(const config::Config* cfg, std::string_view skill, std::string_view skill_effort);

struct subagentProvider {
  provider::ProviderPtr provider;
  std::optional<provider::Pricing> price;
  int64_t contextWindow = 0;
};

struct subagentConfig {
  std::function<Result<subagentProvider>(std::string_view ref, std::string_view effort)> resolveProvider;
  // (model, effort) to the identity a child's transcript records: the
  // configured entry's label and the effort normalised for that entry.
  std::function<std::pair<std::string, std::string>(std::string_view model, std::string_view effort)> identity;
  std::function<std::string(std::string_view name)> profileModel;
  std::function<std::string(std::string_view name)> profileEffort;
  std::pair<int, int> limits{6, 3};  // total and writer slots
  std::string taskModel;
  std::string taskEffort;
  int maxDepth = 1;
};

subagentConfig newSubagentConfig(std::shared_ptr<const config::Config> cfg, const config::ProviderEntry& parent,
                                 std::shared_ptr<provider::Resolver> resolver, netclient::ProxySpec proxy);

struct triageModel {
  provider::ProviderPtr provider;
  std::string ref;
  std::optional<provider::Pricing> price;
};
// Nothing when no model is named, it is unknown, or it cannot be built.
std::optional<triageModel> resolveTriage(const config::Config& cfg, std::string_view model_ref,
                                         const netclient::ProxySpec& proxy);

}  // namespace qm::boot

namespace qm::boot {

// Half the runtime's step limit, at least 5; 0 or less passes unchanged.
int skillSubagentStepLimit(int max_steps);
// Nothing, or "subagent delegation depth limit reached (max_subagent_depth=N)".
Result<int> skillSubagentChildDepth(int parent_depth, int max_depth);

}  // namespace qm::boot
