/*
 * Delegates work to child agents and gives their answers back, at once or later. The single,
 * parallel and read-only tools all go through TaskTool::run, which checks the depth, takes a
 * scheduler slot, runs a child on a session of its own and records the outcome. With a store and a
 * parent session the run is also saved to disk under its ref; otherwise it lives in runs_ alone.
 * The result and list tools read from the store in the first case and from runs_ in the second, so
 * they must share the TaskTool that ran the children.
 */
#include "agent/subagent_task.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/planner.h"
#include "agent/subagent/answers.h"
#include "agent/subagent/registries.h"
#include "agent/subagent_run.h"
#include "checkpoint/checkpoint.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/contract.h"

namespace qm::agent {
namespace {
// Defined near the end of the file but needed by run() before that. The unnamed namespaces of
// qm::agent in one translation unit are the same namespace, so both places name one function.
std::string callIDOf(const Context& ctx);
}  // namespace

namespace {

// Numbers the runs that are not saved. It is shared by every TaskTool of the process and atomic
// because parallel tasks call run() from several threads; it starts again at zero with the
// process, so these refs mean nothing to another one.
std::atomic<uint64_t> subagentRuns{0};

// Passes only the usage of a sub-agent on, labelled as its own; its
// streaming stays out of the parent's event stream.
class subagentUsageSink : public event::Sink {
 public:
  explicit subagentUsageSink(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void Emit(event::Event e) override {
    // run() wraps o_.Sink without checking it, so a null inner_ is accepted here and the event is
    // dropped.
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

// Also applied to the items of a parallel call. A value of the wrong type is treated as missing: a
// numeric description becomes an empty one, while a numeric prompt ends in "prompt is required".
// Trimming serves the check alone; the prompt is passed on as given.
Result<taskArgs> taskArgsOf(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("task: arguments must be an object"));
  taskArgs a;
  if (auto it = j.find("description"); it != j.end() && it->is_string()) a.description = it->get<std::string>();
  if (auto it = j.find("prompt"); it != j.end() && it->is_string()) a.prompt = it->get<std::string>();
  if (text::Trimmed(a.prompt).empty()) return Fail(Error::New("task: prompt is required"));
  return a;
}

// ParallelTasksTool::Schema() embeds this text as the schema of its list items, so it has to stay
// one complete JSON object.
constexpr std::string_view kTaskSchema =
    R"({"type":"object","properties":{"description":{"type":"string","description":"A short label for the task"},)"
    R"("prompt":{"type":"string","description":"The complete, self-contained instructions for the sub-agent"}},)"
    R"("required":["prompt"]})";

// Also bounds the threads of one call, since each task gets its own.
constexpr size_t kMaxParallelTasks = 8;

}  // namespace

// The fallback when the options bring no prompt. Its text goes into SystemPromptHash, so an edit
// here changes the hash of later runs.
std::string_view SubagentSystemPrompt() {
  return "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
         "Use the provided tools to investigate or act. For MCP, use the stable use_capability\n"
         "proxy (list → inspect → call); do not expect direct mcp__* tool schemas. Return a\n"
         "single final answer that is concise and self-contained — the parent will see only\n"
         "that answer, not your tool calls or reasoning. If you need to ask for clarification,\n"
         "fail with a precise question instead of guessing.";
}

std::string TaskTool::Description() const {
  return "Delegate one focused task to a sub-agent with the same tools. Give a complete, self-contained prompt; "
         "only the sub-agent's final answer comes back.";
}

std::string TaskTool::Schema() const { return std::string(kTaskSchema); }

// depth is the child's own level, not the caller's, so the tools are chosen for the agent that
// will use them.
std::shared_ptr<tool::Registry> TaskTool::childRegistry(bool read_only, int depth) const {
  if (read_only)
    return subagent::ReadOnlySubagentToolRegistryForDepthWithRuntime(o_.Parent.get(), {}, depth, maxDepth(), nullptr);
  return subagent::SubagentToolRegistryForDepthWithRuntime(o_.Parent.get(), {}, depth, maxDepth(), nullptr);
}

// Unset (0) means 2 levels and a negative value means 1, so delegation can't be switched off here.
// With 2, the top agent starts a child at depth 1, that one starts a child at depth 2, and a
// further call computes 3 and is refused in run().
int TaskTool::maxDepth() const { return o_.MaxDepth == 0 ? 2 : (o_.MaxDepth < 0 ? 1 : o_.MaxDepth); }

// Reaches children started afterwards; run() copies the pointer once per child, under the same
// lock, so a child already running keeps the gate it was given.
void TaskTool::SetRecoveryGate(std::shared_ptr<RecoveryGate> gate) {
  std::lock_guard lock(mu_);
  recoveryGate_ = std::move(gate);
}

std::shared_ptr<RecoveryGate> TaskTool::recoveryGate() const {
  std::lock_guard lock(mu_);
  return recoveryGate_;
}

// Called from several threads at once by ParallelTasksTool, so the state shared between calls is
// touched under mu_ or through an atomic. The refusals at the top come before the slot is taken
// and before a ref exists, so they leave no record behind.
Result<std::string> TaskTool::run(const Context& ctx, std::string_view description, std::string_view prompt,
                                  bool read_only) {
  if (!o_.Provider) return Fail(Error::New("task: no model provider for sub-agents"));
  const int parentDepth = SubagentDepth(ctx);
  const int depth = parentDepth + 1;
  if (depth > maxDepth()) {
    return Fail(text::GoErrorf("subagent delegation depth limit reached (max_subagent_depth=%d)",
                               static_cast<int64_t>(maxDepth())));
  }
  auto registry = childRegistry(read_only, depth);
  if (read_only && registry->Len() == 0) return Fail(Error::New("read_only_task: no read-only tools available"));
  // Writers hold the whole workspace until the task tools take write_paths;
  // a sub-agent's own request never waits for a slot its parent holds.
  subagent::AcquireRequest slot;
  slot.Writer = !read_only;
  if (slot.Writer) {
    QM_ASSIGN_OR_RETURN(slot.WritePaths, subagent::WholeWorkspaceWriteClaim(o_.WorkspaceRoot));
  }
  // The parent keeps its slot while it waits for this child, so a child queued behind it would
  // never get to start.
  slot.Nested = parentDepth > 0;
  slot.Label = text::Trimmed(description).empty() ? "task" : text::Trimmed(description);
  QM_ASSIGN_OR_RETURN(subagent::Release releaseSlot, subagent::Acquire(o_.Scheduler, ctx, std::move(slot)));
  // Gives the slot back on every way out of run(), including the early returns when no ref can be
  // made or locked. The slot is thus held until the answer has been composed.
  struct slotGuard {
    subagent::Release r;
    ~slotGuard() { r(); }
  } heldSlot{releaseSlot};
  auto session = std::make_shared<Session>();
  provider::Message system;
  system.Role = "system";
  system.Content = o_.SystemPrompt.empty() ? std::string(SubagentSystemPrompt()) : o_.SystemPrompt;
  // Has to be the first message, as the prompt hash below is taken from the front of the session.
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
  ao.ReadOnlyExecution = read_only;
  ao.SubagentDepth = depth;
  ao.MaxSubagentDepth = maxDepth();
  ao.ClassifierTaskText = std::string(prompt);
  // The session is shared with the child rather than moved into it, because the answer and the
  // transcript are taken from it after the run.
  auto child = newDelegatedAgent(ctx, o_.Provider, std::move(registry), session,
                                 NestedSink(ctx, std::make_shared<subagentUsageSink>(o_.Sink)), std::move(ao));
  if (auto gate = recoveryGate()) child->SetRecoveryGate(std::move(gate));

  RunRecord record;
  record.Description = text::Trimmed(description);
  const std::string parent = text::Trimmed(ParentSession(ctx));
  // Saved runs are looked up by their parent session, so a run without one could not be found
  // again and stays in memory.
  const bool saved = o_.Store && !parent.empty();
  SubagentMeta meta;
  std::function<void()> release = [] {};
  if (saved) {
    QM_ASSIGN_OR_RETURN(record.Ref, o_.Store->NewRef());
    // Held from before the run until SaveRun() has finished, so a read of this ref in the same
    // process is refused rather than served a half-written run.
    QM_ASSIGN_OR_RETURN(release, o_.Store->Lock(record.Ref));
    meta.Ref = record.Ref;
    meta.CreatedAt = std::chrono::time_point_cast<Duration>(DefaultClock().Now());
    meta.Kind = "task";
    meta.Name = record.Description;
    meta.WorkspaceRoot = text::Trimmed(o_.WorkspaceRoot);
    meta.ParentSession = parent;
    meta.ParentToolCallID = text::Trimmed(callIDOf(ctx));
    // Hashes what the session really holds, so the fallback prompt is covered too. It is taken
    // before the run, while the system prompt is the sole message.
    meta.SystemPromptHash = hash::Sha256Hex(session->Snapshot().front().Content);
    meta.Model = text::Trimmed(o_.ModelRef);
  } else {
    // fetch_add returns the count before the addition, so the first run is "subagent-1".
    record.Ref = text::Sprintf("subagent-%d", static_cast<int64_t>(subagentRuns.fetch_add(1) + 1));
  }
  // The child's writes land in the parent's checkpoint, reported as its own writer.
  if (auto parentObserver = checkpoint::MutationObserverFrom(ctx)) {
    // The clone is made under the run's ref, so this has to come after the ref is settled. Without
    // a clone the child simply gets no observer.
    if (auto observer = parentObserver->CloneForSubagent(record.Ref, parentObserver->OwnershipTurn(), false)) {
      child->SetMutationObserver(std::move(observer));
    }
  }
  // The context carries the child's depth, from which a nested task call works out its own. An
  // error is not returned yet, because a failed run is saved and recorded as well.
  Error err = child->Run(WithSubagentDepth(ctx, depth), prompt);
  std::string answer;
  auto msgs = session->Snapshot();
  // Searched from the end for the last assistant message with visible text: after "found 3" and
  // then "  ", the answer is "found 3". If there is none the answer stays empty, which alone does
  // not make the run a failure.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "assistant" && !text::Trimmed(it->Content).empty()) {
      answer = it->Content;
      break;
    }
  }
  if (saved) {
    // A run whose transcript could not be kept counts as failed.
    auto kept = o_.Store->SaveRun(meta, err ? "failed" : "completed", session.get());
    release();
    // The child's own error wins; a failed save is reported only if the run itself went well.
    if (!kept && !err) err = kept.error();
  }
  record.Status = err ? "failed" : "completed";
  // For a failed run the record holds the error text in place of an answer, and that is what an
  // in-memory read shows.
  record.Answer = err ? err.Message() : answer;
  {
    // The scope ends the lock before the answer is composed, so other threads don't wait for that
    // work.
    std::lock_guard lock(mu_);
    runs_.push_back(record);
  }
  if (err) return Fail(text::GoErrorf("sub-agent %s failed: %w", record.Ref, err));
  subagent::WritePathSet claim;
  // Computed a second time because the first claim was moved into Acquire(). The child has
  // finished by now, so an error here falls back to an empty claim instead of losing the answer.
  if (!read_only) claim = subagent::WholeWorkspaceWriteClaim(o_.WorkspaceRoot).value_or(subagent::WritePathSet{});
  // The composed text goes to the caller alone; the record and the transcript keep the child's
  // plain answer.
  const std::string composed = composeSubagentAnswer(WithSubagentDepth(ctx, depth), answer, child.get(), prompt, claim);
  if (saved)
    return "Subagent reference: " + record.Ref + "\n\nFinal answer:\n" + tool::GuardSubagentHostDecisionText(composed);
  // ParallelTasksTool cuts the answer out of this text at "\n\nFinal answer:\n", so the marker
  // must stay the same in both places.
  return record.Ref + "\n\nFinal answer:\n" + composed;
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

// Returns a copy, since a run() on another thread may grow runs_ and move its elements as soon as
// the lock is gone.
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
  // The whole list is checked before a thread starts, so a bad third task refuses the call without
  // the first two having run.
  std::vector<taskArgs> list;
  for (const auto& t : *tasks) {
    QM_ASSIGN_OR_RETURN(taskArgs a, taskArgsOf(t));
    list.push_back(std::move(a));
  }
  std::vector<std::string> answers(list.size());
  // char and not bool: vector<bool> packs its elements into shared bytes, and workers writing
  // neighbouring flags would race.
  std::vector<char> failed(list.size(), 0);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < list.size(); ++i) {
    // Workers write to their own element of vectors that no longer change size, so they need no
    // lock. i is captured by value because the loop moves on; the rest is captured by reference
    // and must outlive the threads, which the joins below ensure.
    workers.emplace_back([&, i] {
      auto r = task_->run(ctx, list[i].description, list[i].prompt, false);
      answers[i] = r ? *r : "failed: " + r.error().Message();
      failed[i] = !r;
    });
  }
  for (auto& w : workers) w.join();
  // One bounded result however many and however long the answers are.
  std::vector<subagent::subagentAggregateItem> items;
  size_t completed = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    subagent::subagentAggregateItem item;
    item.header = text::Sprintf("## Task %d", static_cast<int64_t>(i + 1));
    if (!list[i].description.empty()) item.header += ": " + list[i].description;
    item.header += "\n";
    if (failed[i]) {
      item.status = "status: failed\n";
      item.detail = answers[i] + "\n";
    } else {
      ++completed;
      item.status = "status: completed\n";
      std::tie(item.answer, item.ref) = subagent::splitSubagentRunResult(answers[i]);
      // No ref found means the text has the unsaved form. In "subagent-3\n\nFinal answer:\ndone"
      // the marker starts at 10 and is 16 bytes long, so the answer is read from 26: "done".
      if (item.ref.empty()) {
        // An unsaved run answers "<id>\n\nFinal answer:\n…".
        if (auto at = answers[i].find("\n\nFinal answer:\n"); at != std::string::npos)
          item.answer = text::Trimmed(answers[i].substr(at + 16));
      }
    }
    items.push_back(std::move(item));
  }
  // A failed task does not fail the call: with one failure among three, the heading reads "2 of 3
  // tasks completed" and the error stands under its own task.
  return subagent::formatBoundedSubagentAggregate(
      text::Sprintf("%d of %d tasks completed\n", static_cast<int64_t>(completed), static_cast<int64_t>(items.size())),
      items);
}

std::string ReadOnlyTaskTool::Description() const {
  return "Delegate one research task to a sub-agent that may only read: it cannot change files or run programs "
         "that could.";
}

std::string ReadOnlyTaskTool::Schema() const { return std::string(kTaskSchema); }

Result<std::string> ReadOnlyTaskTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json j, json::Decode(args));
  QM_ASSIGN_OR_RETURN(taskArgs a, taskArgsOf(j));
  // The flag selects the read-only tools, asks for a slot without a write claim and marks the
  // child's execution as read-only.
  return task_->run(ctx, a.description, a.prompt, true);
}

namespace {

// Empty when the context carries no call; the list tool then leaves out the "from=" part of the
// row.
std::string callIDOf(const Context& ctx) {
  auto v = CallContext(ctx);
  return v ? v->parentID : "";
}

// Both page sizes are also written out in SubagentResultTool::Schema() and have to be changed
// there too.
constexpr int64_t kResultPageDefault = 12288;
constexpr int64_t kResultPageMax = 24576;
constexpr size_t kListedRunsMax = 50;

// In UTF-8 these bytes continue a character and never start one: "é" is C3 A9, and A9 is such a
// byte. The parameter is unsigned because a plain char may be signed and would then never reach
// 0x80.
bool continuationByte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Splits at white space and joins with single spaces, so a name with line breaks can't break up
// its row: "fix\n the  bug" becomes "fix the bug".
std::string boundedInline(std::string_view s, size_t limit) {
  std::string one;
  for (std::string_view w : text::Fields(s)) {
    if (!one.empty()) one += ' ';
    one += w;
  }
  return text::ClipBytes(one, limit);
}

}  // namespace

std::string SubagentResultTool::Description() const {
  return "Read a completed sub-agent's full final answer by the Subagent reference returned from task, "
         "parallel_tasks, or fleet. Results are scoped to the current conversation lineage and paged by UTF-8 byte "
         "offset so large answers remain lossless without overflowing one tool result.";
}

std::string SubagentResultTool::Schema() const {
  return R"({"type":"object","properties":{"ref":{"type":"string","description":"The sa_... value from a Subagent reference line."},"offset_bytes":{"type":"integer","minimum":0,"description":"UTF-8 byte offset to start reading from. Omit for the beginning; use next_offset_bytes from the previous page."},"limit_bytes":{"type":"integer","minimum":1,"maximum":24576,"description":"Maximum UTF-8 bytes to return. Defaults to 12288 and is capped at 24576."}},"required":["ref"]})";
}

Result<std::string> SubagentResultTool::Execute(const Context& ctx, std::string_view args) {
  auto doc = json::Decode(args);
  if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
  auto r = json::Record::Root(*doc, "subagentResultArgs", "agent.subagentResultArgs");
  if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
  std::string ref;
  int64_t offset = 0, limit = 0;
  for (auto e : {r->String("ref", ref), r->Int("offset_bytes", offset), r->Int("limit_bytes", limit)})
    if (!e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  ref = text::Trimmed(ref);
  if (ref.empty()) return Fail(Error::New("ref is required"));
  if (offset < 0) return Fail(Error::New("offset_bytes must be non-negative"));
  // Zero is the starting value, so an explicit 0 gets the default page as well.
  if (limit == 0) limit = kResultPageDefault;
  if (limit < 1 || limit > kResultPageMax)
    return Fail(Error::New(text::Sprintf("limit_bytes must be between 1 and %d", kResultPageMax)));
  // Runs of a conversation that has no saved session stay in memory.
  const std::string parent = text::Trimmed(ParentSession(ctx));
  // The in-memory answer comes back whole: offset and limit have been checked but are not applied,
  // and a failed run can be read here too. If the ref is unknown, the error tells a missing store
  // from a missing parent session.
  if (!task_ || !task_->store() || parent.empty()) {
    auto kept = task_ ? task_->runByRef(ref) : std::nullopt;
    if (kept) return kept->Ref + " (" + kept->Status + ")\n\nFinal answer:\n" + kept->Answer;
    if (!task_ || !task_->store()) return Fail(Error::New("subagent result storage is not available in this session"));
    return Fail(Error::New("subagent result retrieval requires a persisted parent session"));
  }
  QM_ASSIGN_OR_RETURN(std::string answer, task_->store()->ReadFinalAnswer(ref, parent, task_->workspaceRoot()));
  const int64_t n = static_cast<int64_t>(answer.size());
  // An offset equal to the size is allowed and gives an empty last page: 55 of 55 bytes yields
  // "bytes 55-55 of 55".
  if (offset > n) return Fail(Error::New(text::Sprintf("offset_bytes %d exceeds result size %d", offset, n)));
  if (offset < n && continuationByte(static_cast<unsigned char>(answer[offset]))) {
    return Fail(Error::New(text::Sprintf(
        "offset_bytes %d is not at a UTF-8 character boundary; use next_offset_bytes from the previous page", offset)));
  }
  // The end steps back while it points into a character. For "aé€" (6 bytes) and a limit of 5,
  // byte 5 and byte 4 both continue "€", so the end becomes 3 and the page is "aé". At the end of
  // the answer there is nothing to split and no byte to look at.
  int64_t end = std::min(n, offset + limit);
  while (end > offset && end < n && continuationByte(static_cast<unsigned char>(answer[end]))) --end;
  std::string out = text::Sprintf("Subagent result %s (status=completed, bytes %d-%d of %d):\n", ref, offset, end, n);
  out += answer.substr(offset, end - offset);
  // The end is exclusive and is handed out as the next offset, so consecutive pages join without a
  // gap or overlap.
  if (end < n) {
    out += text::Sprintf("\n\nMore remains. Call read_subagent_result with ref=%q and offset_bytes=%d.", ref, end);
  } else {
    out += "\n\nEnd of subagent result.";
  }
  return out;
}

std::string SubagentListTool::Description() const {
  return "List the sub-agents this conversation owns, newest first, with the Subagent reference that "
         "read_subagent_result needs to page each full answer. Use it to recover work whose aggregate never arrived: "
         "a background task or fleet interrupted by a restart leaves its completed children persisted, and "
         "re-running them spends again what they already cost. Each row reports the child's state, its worker name, "
         "and the tool call that started it, so a fleet's items stay identifiable by position.";
}

std::string SubagentListTool::Schema() const {
  return R"({"type":"object","properties":{"status":{"type":"string","enum":["completed","failed","interrupted","running"],"description":"Only list children in this state. Omit to list every state; completed is the only state read_subagent_result can read."}}})";
}

Result<std::string> SubagentListTool::Execute(const Context& ctx, std::string_view args) {
  std::string status;
  // Blank arguments would not decode as JSON, but this tool requires none, so they count as no
  // filter.
  if (!text::TrimSpace(args).empty()) {
    auto doc = json::Decode(args);
    if (!doc) return Fail(text::GoErrorf("invalid args: %w", doc.error()));
    auto r = json::Record::Root(*doc, "subagentListArgs", "agent.subagentListArgs");
    if (!r) return Fail(text::GoErrorf("invalid args: %w", r.error()));
    if (auto e = r->String("status", status); !e) return Fail(text::GoErrorf("invalid args: %w", e.error()));
  }
  const std::string filter = text::Trimmed(status);
  // The same four states are listed in the schema. The comparison uses the trimmed value, while
  // the message quotes the status as it was given.
  if (!filter.empty() && filter != "completed" && filter != "failed" && filter != "interrupted" && filter != "running")
    return Fail(
        Error::New(text::Sprintf("unknown status %q; want completed, failed, interrupted, or running", status)));
  const std::string parent = text::Trimmed(ParentSession(ctx));
  if (!task_ || !task_->store() || parent.empty()) {
    // Without a saved conversation: the runs of this runtime.
    const auto runs = task_ ? task_->runs() : std::vector<TaskTool::RunRecord>{};
    if (runs.empty()) return std::string("No sub-agent runs yet.");
    std::string out;
    // In the order the runs ended, oldest first, unlike the stored listing below. A run enters
    // runs_ when it is over, so one still in progress does not show up.
    for (const auto& r : runs) {
      if (!filter.empty() && r.Status != filter) continue;
      out += "- " + r.Ref + " [" + r.Status + "]";
      if (!r.Description.empty()) out += " " + r.Description;
      out += "\n";
    }
    return out;
  }
  QM_ASSIGN_OR_RETURN(std::vector<SubagentMeta> all, task_->store()->ListForParent(parent, task_->workspaceRoot()));
  std::vector<SubagentMeta> kept;
  for (auto& m : all)
    if (filter.empty() || m.Status == filter) kept.push_back(std::move(m));
  if (kept.empty()) {
    if (filter.empty()) return std::string("This conversation owns no persisted sub-agents.");
    return text::Sprintf("This conversation owns no persisted sub-agents in state %q.", filter);
  }
  // The cap comes after the filter, so rows of other states don't use it up. With 60 matches the
  // heading says 50 and the closing note reports 10 older ones; since the store lists the newest
  // first, it is the oldest that drop out.
  const size_t listed = std::min(kept.size(), kListedRunsMax);
  std::string out =
      text::Sprintf("Sub-agents owned by this conversation (%d, newest first):\n", static_cast<int64_t>(listed));
  for (size_t i = 0; i < listed; ++i) {
    const SubagentMeta& m = kept[i];
    out += text::Sprintf("- %s  status=%s  name=%s", m.Ref, m.Status, boundedInline(m.Name, 60));
    if (const std::string from = text::Trimmed(m.ParentToolCallID); !from.empty())
      out += "  from=" + boundedInline(from, 80);
    // Floored to whole seconds, so a run updated at 12:00:07.9 is listed with 12:00:07.
    out += "  updated=" + text::RFC3339UTC(std::chrono::floor<std::chrono::seconds>(m.UpdatedAt)) + "\n";
  }
  if (kept.size() > listed)
    out += text::Sprintf("%d older sub-agent(s) not listed.\n", static_cast<int64_t>(kept.size() - listed));
  out += "Read a completed child's full answer with read_subagent_result(ref=...).";
  return out;
}

}  // namespace qm::agent
