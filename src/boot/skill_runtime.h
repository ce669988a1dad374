// What the main skill store asks of its runtime: the MCP tools a plugin
// skill's package provides here (registered, or known from a current schema
// cache) and whether a skill's required capabilities are ready in a freshly
// built capability catalog; and the sub-agent profile each skill shows.
#pragma once

#include <memory>
#include <vector>

#include "config/config.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "skill/runner.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace qm::boot {

struct skillRuntimeFacts {
  std::shared_ptr<tool::Registry> registry;
  skill::StorePtr store;  // the main store, whose skills the catalog lists
  std::vector<config::PluginEntry> servers;
  std::vector<plugin::Spec> specs;
  plugin::HostPtr host;  // may be null
};

// Installs the tool bindings and the invocation policy on the main store.
void configureSkillStore(const skillRuntimeFacts& facts);

// The configured sub-agent model and effort of a skill by its name.
skill::ProfileSourcePtr newSkillProfiles(std::function<std::string(std::string_view)> model,
                                         std::function<std::string(std::string_view)> effort);

}  // namespace qm::boot
