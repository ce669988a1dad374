// The delegation profile a call of the task tools shows on its tool event:
// which profile, model and effort its sub-agent runs with, or how many
// sub-agents a batch starts. Never fails: unreadable arguments show none.
#include <nlohmann/json.hpp>

#include "agent/delegation/subagent_task.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

std::optional<nlohmann::json> argsObject(std::string_view args) {
  nlohmann::json j = nlohmann::json::parse(args, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string textAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A batch shows its size: the entries of "tasks", 0 when they cannot be read.
tool::Profile batchDelegation(std::string_view name, std::string_view args) {
  tool::Profile p;
  p.Name = std::string(name);
  if (auto obj = argsObject(args)) {
    if (auto it = obj->find("tasks"); it != obj->end() && it->is_array()) p.Count = static_cast<int64_t>(it->size());
  }
  return p;
}

}  // namespace

std::optional<tool::Profile> TaskTool::ResolveProfile(std::string_view args) const {
  auto obj = argsObject(args);
  if (!obj) return std::nullopt;
  const std::string name = text::Trimmed(textAt(*obj, "profile"));
  std::string profileModel, profileEffort, configModel, configEffort;
  if (!name.empty()) {
    // An unknown profile shows blank values of its own.
    if (auto def = subagent::ResolveProfileDefinition(o_.Profiles, name)) {
      profileModel = def->Model;
      profileEffort = def->Effort;
    }
    if (o_.ProfileConfigModel) configModel = o_.ProfileConfigModel(name);
    if (o_.ProfileConfigEffort) configEffort = o_.ProfileConfigEffort(name);
  }
  tool::Profile p;
  p.Name = name.empty() ? "task" : name;
  p.Count = 1;
  std::tie(p.Model, p.Effort) =
      subagent::ResolveModelEffort(configModel, configEffort, textAt(*obj, "model"), textAt(*obj, "effort"),
                                   profileModel, profileEffort, o_.SubagentModel, o_.SubagentEffort);
  return p;
}

std::optional<tool::Profile> ReadOnlyTaskTool::ResolveProfile(std::string_view args) const {
  return task_ ? task_->ResolveProfile(args) : std::nullopt;
}

std::optional<tool::Profile> ParallelTasksTool::ResolveProfile(std::string_view args) const {
  return batchDelegation("parallel_tasks", args);
}

std::optional<tool::Profile> FleetTool::ResolveProfile(std::string_view args) const {
  return batchDelegation("fleet", args);
}

}  // namespace qm::agent
