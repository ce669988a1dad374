#include "agent/subagent_task.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/planner.h"
#include "json/decode.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

std::atomic<uint64_t> subagentRuns{0};

// Passes only the usage of a sub-agent on, labelled as its own; its
// streaming stays out of the parent's event stream.
class subagentUsageSink : public event::Sink {
 public:
  explicit subagentUsageSink(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void Emit(event::Event e) override {
    if (!inner_ || e.Kind != event::Kind::kUsage) return;
    e.UsageSource = "subagent";
    inner_->Emit(std::move(e));
  }

 private:
  event::SinkPtr inner_;
};

struct taskArgs {
  std::string description;
  std::string prompt;
};

Result<taskArgs> taskArgsOf(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("task: arguments must be an object"));
  taskArgs a;
  if (auto it = j.find("description"); it != j.end() && it->is_string()) a.description = it->get<std::string>();
  if (auto it = j.find("prompt"); it != j.end() && it->is_string()) a.prompt = it->get<std::string>();
  if (text::Trimmed(a.prompt).empty()) return Fail(Error::New("task: prompt is required"));
  return a;
}

constexpr std::string_view kTaskSchema =
    R"({"type":"object","properties":{"description":{"type":"string","description":"A short label for the task"},)"
    R"("prompt":{"type":"string","description":"The complete, self-contained instructions for the sub-agent"}},)"
    R"("required":["prompt"]})";

constexpr size_t kMaxParallelTasks = 8;

}  // namespace

std::string_view SubagentSystemPrompt() {
  return "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
         "Use the provided tools to investigate or act. For MCP, use the stable use_capability\n"
         "proxy (list → inspect → call); do not expect direct mcp__* tool schemas. Return a\n"
         "single final answer that is concise and self-contained — the parent will see only\n"
         "that answer, not your tool calls or reasoning. If you need to ask for clarification,\n"
         "fail with a precise question instead of guessing.";
}

const std::vector<std::string>& DelegationToolNames() {
  static const std::vector<std::string> names = {"task",           "parallel_tasks", "fleet", "read_subagent_result",
                                                 "list_subagents", "read_only_task"};
  return names;
}

std::string TaskTool::Description() const {
  return "Delegate one focused task to a sub-agent with the same tools. Give a complete, self-contained prompt; "
         "only the sub-agent's final answer comes back.";
}

std::string TaskTool::Schema() const { return std::string(kTaskSchema); }

std::shared_ptr<tool::Registry> TaskTool::childRegistry(bool read_only) const {
  const std::vector<std::string>& excluded = DelegationToolNames();
  if (read_only) return FilterReadOnlyRegistry(o_.Parent.get(), excluded);
  auto child = std::make_shared<tool::Registry>();
  if (!o_.Parent) return child;
  for (const auto& name : o_.Parent->Names()) {
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if (auto t = o_.Parent->Get(name)) child->Add(std::move(t));
  }
  return child;
}

void TaskTool::SetRecoveryGate(std::shared_ptr<RecoveryGate> gate) {
  std::lock_guard lock(mu_);
  recoveryGate_ = std::move(gate);
}

std::shared_ptr<RecoveryGate> TaskTool::recoveryGate() const {
  std::lock_guard lock(mu_);
  return recoveryGate_;
}

Result<std::string> TaskTool::run(const Context& ctx, std::string_view description, std::string_view prompt,
                                  bool read_only) {
  if (!o_.Provider) return Fail(Error::New("task: no model provider for sub-agents"));
  auto session = std::make_shared<Session>();
  provider::Message system;
  system.Role = "system";
  system.Content = o_.SystemPrompt.empty() ? std::string(SubagentSystemPrompt()) : o_.SystemPrompt;
  session->Add(std::move(system));

  Options ao;
  ao.MaxSteps = std::max(0, o_.MaxSteps);
  ao.Pricing = o_.Pricing;
  ao.UsageSource = "subagent";
  ao.ModelRef = o_.ModelRef;
  ao.ContextWindow = o_.ContextWindow;
  ao.CompactRatio = o_.CompactRatio;
  ao.RecentKeep = o_.RecentKeep;
  ao.Temperature = o_.Temperature;
  ao.ArchiveDir = o_.ArchiveDir;
  ao.KeepPolicy = o_.Keep;
  ao.Gate = o_.Gate;
  ao.WriteWorkspaceRoot = o_.WorkspaceRoot;
  ao.Ablation = o_.Ablation;
  ao.RequireVisibleFinal = true;
  auto child =
      New(o_.Provider, childRegistry(read_only), session, std::make_shared<subagentUsageSink>(o_.Sink), std::move(ao));
  if (auto gate = recoveryGate()) child->SetRecoveryGate(std::move(gate));

  RunRecord record;
  record.Ref = text::Sprintf("subagent-%d", static_cast<int64_t>(subagentRuns.fetch_add(1) + 1));
  record.Description = text::Trimmed(description);
  Error err = child->Run(ctx, prompt);
  std::string answer;
  auto msgs = session->Snapshot();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "assistant" && !text::Trimmed(it->Content).empty()) {
      answer = it->Content;
      break;
    }
  }
  record.Status = err ? "failed" : "completed";
  record.Answer = err ? err.Message() : answer;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(record);
  }
  if (err) return Fail(text::GoErrorf("sub-agent %s failed: %w", record.Ref, err));
  return record.Ref + "\n\nFinal answer:\n" + answer;
}

Result<std::string> TaskTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(args));
  QM_ASSIGN_OR_RETURN(taskArgs a, taskArgsOf(j));
  return run(ctx, a.description, a.prompt, false);
}

std::vector<TaskTool::RunRecord> TaskTool::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::optional<TaskTool::RunRecord> TaskTool::runByRef(std::string_view ref) const {
  std::lock_guard lock(mu_);
  for (const auto& r : runs_) {
    if (r.Ref == ref) return r;
  }
  return std::nullopt;
}

std::string ParallelTasksTool::Description() const {
  return "Run several independent tasks at once, each in its own sub-agent; the answers come back in order.";
}

std::string FleetTool::Description() const {
  return "Send a fleet of sub-agents at independent parts of one objective; the answers come back in order.";
}

std::string ParallelTasksTool::Schema() const {
  return R"({"type":"object","properties":{"tasks":{"type":"array","items":)" + std::string(kTaskSchema) +
         R"(}},"required":["tasks"]})";
}

Result<std::string> ParallelTasksTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(args));
  auto tasks = j.is_object() ? j.find("tasks") : j.end();
  if (!j.is_object() || tasks == j.end() || !tasks->is_array() || tasks->empty()) {
    return Fail(Error::New(name_ + ": tasks must be a non-empty list"));
  }
  if (tasks->size() > kMaxParallelTasks) {
    return Fail(text::GoErrorf("%s: at most %d tasks at once", name_, static_cast<int64_t>(kMaxParallelTasks)));
  }
  std::vector<taskArgs> list;
  for (const auto& t : *tasks) {
    QM_ASSIGN_OR_RETURN(taskArgs a, taskArgsOf(t));
    list.push_back(std::move(a));
  }
  std::vector<std::string> answers(list.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < list.size(); ++i) {
    workers.emplace_back([&, i] {
      auto r = task_->run(ctx, list[i].description, list[i].prompt, false);
      answers[i] = r ? *r : "failed: " + r.error().Message();
    });
  }
  for (auto& w : workers) w.join();
  std::string out;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (i) out += "\n\n";
    out += text::Sprintf("## Task %d", static_cast<int64_t>(i + 1));
    if (!list[i].description.empty()) out += ": " + list[i].description;
    out += "\n" + answers[i];
  }
  return out;
}

std::string ReadOnlyTaskTool::Description() const {
  return "Delegate one research task to a sub-agent that may only read: it cannot change files or run programs "
         "that could.";
}

std::string ReadOnlyTaskTool::Schema() const { return std::string(kTaskSchema); }

Result<std::string> ReadOnlyTaskTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(args));
  QM_ASSIGN_OR_RETURN(taskArgs a, taskArgsOf(j));
  return task_->run(ctx, a.description, a.prompt, true);
}

std::string SubagentResultTool::Description() const {
  return "Read the final answer of an earlier sub-agent run by its reference.";
}

std::string SubagentResultTool::Schema() const {
  return R"({"type":"object","properties":{"ref":{"type":"string"}},"required":["ref"]})";
}

Result<std::string> SubagentResultTool::Execute(const Context&, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(args));
  std::string ref;
  if (j.is_object()) {
    if (auto it = j.find("ref"); it != j.end() && it->is_string()) ref = text::Trimmed(it->get<std::string>());
  }
  if (ref.empty()) return Fail(Error::New("read_subagent_result: ref is required"));
  auto r = task_ ? task_->runByRef(ref) : std::nullopt;
  if (!r) return Fail(text::GoErrorf("read_subagent_result: no sub-agent run %q", ref));
  return r->Ref + " (" + r->Status + ")\n\nFinal answer:\n" + r->Answer;
}

std::string SubagentListTool::Description() const { return "List the sub-agent runs of this runtime."; }

std::string SubagentListTool::Schema() const { return R"({"type":"object","properties":{}})"; }

Result<std::string> SubagentListTool::Execute(const Context&, std::string_view) {
  const auto runs = task_ ? task_->runs() : std::vector<TaskTool::RunRecord>{};
  if (runs.empty()) return std::string("No sub-agent runs yet.");
  std::string out;
  for (const auto& r : runs) {
    out += "- " + r.Ref + " [" + r.Status + "]";
    if (!r.Description.empty()) out += " " + r.Description;
    out += "\n";
  }
  return out;
}

}  // namespace qm::agent
