// The fleet tool: arguments, preflight (shapes, plan, adoptions, specs and
// claims), the foreground run and the background job, and the driver that
// starts each ready item on a task of its own and settles what comes back.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/delegation/subagent_fleet.h"
#include "agent/delegation/subagent_graph.h"
#include "agent/delegation/subagent_run.h"
#include "agent/delegation/subagent_task.h"
#include "agent/subagent/nested_sink.h"
#include "agent/subagent/progress.h"
#include "checkpoint/checkpoint.h"
#include "event/event.h"
#include "evidence/context.h"
#include "jobs/jobs.h"
#include "json/decode.h"
#include "json/record.h"
#include "provider/errors.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {
namespace {

// Execute checks these bounds after decoding, and the schema publishes them as minItems and
// maxItems. The description texts spell out 2–64 by hand, so a change here has to be made there as
// well.
constexpr size_t kFleetMinTasks = 2;
constexpr size_t kFleetMaxTasks = 64;

struct fleetArgs {
  std::vector<fleetTaskItem> Tasks;
  bool FailFast = false;
  bool RunInBackground = false;
};

// `answer` becomes the item's output without a run, and `ref` names the child it came from.
struct adoptedItem {
  std::string answer;
  std::string ref;
};

// Covers the context's own two endings and cancellations reported by a provider. Such an item ends
// cancelled, not failed, and gets no failure class.
bool fleetCancellation(const Error& err) {
  return err && (Is(err, kCanceled) || Is(err, kDeadlineExceeded) || provider::IsCancellation(err));
}

// Decodes strictly: an unknown key or a wrong type is an error that names the field. A null
// document or a null scalar counts as absent, so a bare null gives no tasks and is refused later
// by the count check in Execute.
Result<fleetArgs> decodeFleetArgs(std::string_view raw) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(raw));
  fleetArgs a;
  if (doc.is_null()) return a;
  if (!doc.is_object())
    return Fail(Error::New(text::Sprintf("json: cannot unmarshal %s into Go value of type agent.fleetArgs",
                                         std::string(json::KindName(doc)))));
  if (Error e = unknownArgsKey(doc, {"tasks", "fail_fast", "run_in_background"})) return Fail(e);
  // Each key is paired with the member it fills, so the null and type checks are written once for
  // both flags.
  for (auto [key, out] : std::initializer_list<std::pair<const char*, bool*>>{
           {"fail_fast", &a.FailFast}, {"run_in_background", &a.RunInBackground}}) {
    auto v = doc.find(key);
    if (v == doc.end() || v->is_null()) continue;
    if (!v->is_boolean()) return Fail(argsTypeError(*v, std::string("fleetArgs.") + key, "bool"));
    *out = v->get<bool>();
  }
  auto tasks = doc.find("tasks");
  if (tasks == doc.end() || tasks->is_null()) return a;
  if (!tasks->is_array()) return Fail(argsTypeError(*tasks, "fleetArgs.tasks", "[]agent.fleetTaskItem"));
  for (const auto& t : *tasks) {
    fleetTaskItem it;
    // A null element still yields a default item, which keeps later positions in step with the
    // call. It has neither prompt nor adopt_ref, so the shape check refuses it by number.
    if (!t.is_null()) {
      if (!t.is_object()) return Fail(argsTypeError(t, "fleetArgs.tasks", "agent.fleetTaskItem"));
      if (Error e = unknownArgsKey(t, {"prompt", "adopt_ref", "id", "depends_on", "description", "profile",
                                       "write_paths", "read_only", "tools", "max_steps", "model", "effort"}))
        return Fail(e);
      for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
               {"prompt", &it.Prompt},
               {"adopt_ref", &it.AdoptRef},
               {"id", &it.ID},
               {"description", &it.Description},
               {"profile", &it.Profile},
               {"model", &it.Model},
               {"effort", &it.Effort}}) {
        auto v = t.find(key);
        if (v == t.end() || v->is_null()) continue;
        if (!v->is_string()) return Fail(argsTypeError(*v, std::string("fleetArgs.tasks.") + key, "string"));
        *out = v->get<std::string>();
      }
      for (auto [key, out] : std::initializer_list<std::pair<const char*, std::vector<std::string>*>>{
               {"depends_on", &it.DependsOn}, {"write_paths", &it.WritePaths}, {"tools", &it.Tools}}) {
        if (auto v = t.find(key); v != t.end()) {
          QM_ASSIGN_OR_RETURN(*out, argsStrings(*v, std::string("fleetArgs.tasks.") + key));
        }
      }
      if (auto v = t.find("read_only"); v != t.end() && !v->is_null()) {
        if (!v->is_boolean()) return Fail(argsTypeError(*v, "fleetArgs.tasks.read_only", "bool"));
        it.ReadOnly = v->get<bool>();
      }
      if (auto v = t.find("max_steps"); v != t.end() && !v->is_null()) {
        // A number parsed as floating point is refused rather than cut down to an integer.
        if (!v->is_number_integer()) return Fail(argsTypeError(*v, "fleetArgs.tasks.max_steps", "int"));
        it.MaxSteps = v->get<int64_t>();
      }
    }
    a.Tasks.push_back(std::move(it));
  }
  return a;
}

// The first execution field an adopted item sets, in a fixed order.
std::string adoptedItemExecutionKnob(const fleetTaskItem& it) {
  // Text fields are trimmed, so a blank profile, model or effort counts as unset.
  if (!text::TrimSpace(it.Profile).empty()) return "profile";
  if (!it.WritePaths.empty()) return "write_paths";
  if (!it.Tools.empty()) return "tools";
  // Zero is also the default, so an explicit max_steps of 0 looks the same as a missing one and is
  // accepted on an adopted item. The same holds for a read_only of false.
  if (it.MaxSteps != 0) return "max_steps";
  if (!text::TrimSpace(it.Model).empty()) return "model";
  if (!text::TrimSpace(it.Effort).empty()) return "effort";
  if (it.ReadOnly) return "read_only";
  return "";
}

// An item must have exactly one of prompt and adopt_ref, each judged after trimming. Errors use
// 1-based positions, which match the ids given to items without one.
Error validateFleetItemShape(size_t i, const fleetTaskItem& it) {
  const int64_t n = static_cast<int64_t>(i + 1);
  const bool prompt = !text::TrimSpace(it.Prompt).empty(), adopt = !text::TrimSpace(it.AdoptRef).empty();
  if (!prompt && !adopt)
    return Error::New(text::Sprintf("task %d: prompt is required, or adopt_ref to stand in for running it", n));
  if (prompt && adopt)
    return Error::New(text::Sprintf(
        "task %d: prompt and adopt_ref are mutually exclusive; an adopted item is not run, so it has no prompt", n));
  if (adopt) {
    // An adopted item starts no child, so an execution field on it would have no effect; it is
    // refused instead of being silently ignored.
    if (std::string knob = adoptedItemExecutionKnob(it); !knob.empty())
      return Error::New(text::Sprintf(
          "task %d: %s is not valid on an adopted item, which runs nothing; drop it or drop adopt_ref", n, knob));
  }
  return Error();
}

// `specs` and `claims` run parallel to the tasks, and `adoptions` is keyed by the same index.
// Adopted items keep a default spec and an empty claim, so check `adoptions` before reading a
// spec. The run holds a reference to this struct, which therefore has to outlive it.
struct fleetPreflight {
  fleetPlan plan;
  std::vector<ProfileExecSpec> specs;
  std::vector<subagent::WritePathSet> claims;
  std::map<size_t, adoptedItem> adoptions;
};

// Turns the 0-based index into the 1-based number of the node. Every delta and event of an item
// takes its id from here, which is how later updates find the node opened first.
std::string fleetNodeID(std::string_view group, size_t i) { return fanOutNodeID(group, "fleet", i + 1); }

// Describes the whole graph before anything starts: one worker for each item, an external node for
// each adoption, and the edges between them. Workers start in the state recorded in `results`, so
// adopted ones appear settled from the beginning.
agentgraph::Delta fleetOpeningDelta(std::string_view group, const std::vector<ProfileExecSpec>& specs,
                                    const std::map<size_t, adoptedItem>& adoptions,
                                    const std::vector<fleetItemResult>& results, const fleetPlan& plan) {
  std::vector<agentgraph::Node> workers, externals;
  std::vector<agentgraph::Edge> itemEdges;
  for (size_t j = 0; j < results.size(); ++j) {
    agentgraph::Node n;
    n.ID = fleetNodeID(group, j);
    n.ParentID = std::string(group);
    n.Kind = "worker";
    n.State = results[j].status;
    const auto adopted = adoptions.find(j);
    // An adopted item has just a default spec, so its label is left blank here and falls back to
    // its plan id.
    n.Label = adopted == adoptions.end() ? text::Trimmed(specs[j].Task.Description) : "";
    if (n.Label.empty()) n.Label = plan.ids[j];
    if (adopted != adoptions.end()) {
      n.Ref = adopted->second.ref;
      // The answer came from a child outside this fleet, so that child appears as a completed node
      // under its own reference, with an adopt edge to the item it stands in for.
      agentgraph::Node ext;
      ext.ID = adopted->second.ref;
      ext.Kind = "external";
      ext.State = std::string(agentgraph::kStateCompleted);
      externals.push_back(std::move(ext));
      itemEdges.push_back({adopted->second.ref, n.ID, "adopt"});
    } else {
      n.Profile = specs[j].Worker.Profile;
      n.Model = specs[j].Worker.Model;
      n.Effort = specs[j].Worker.Effort;
      n.Grant = specs[j].Grant.ReadOnly ? "read" : "write";
    }
    // Edges point from the dependency to the item waiting for it.
    for (size_t d : plan.deps[j]) itemEdges.push_back({fleetNodeID(group, d), n.ID, "depends"});
    workers.push_back(std::move(n));
  }
  agentgraph::Delta d = fanOutOpeningDelta(
      group, text::Sprintf("fleet(%d)", static_cast<int64_t>(results.size())), std::move(workers));
  // The shared helper takes the workers alone, so the external nodes and the item edges are
  // appended to its delta afterwards.
  for (auto& e : externals) d.Nodes.push_back(std::move(e));
  for (auto& e : itemEdges) d.Edges.push_back(std::move(e));
  return d;
}

// Updates the state and queue time of one node, and adds a context edge for each answer the item
// was really given. These can be fewer than its depends edges, since unanswered dependencies and a
// disabled upstream block add none.
agentgraph::Delta fleetQueuedDelta(std::string_view group, size_t i,
                                   const std::vector<subagent::UpstreamResult>& upstream, const fleetPlan& plan) {
  agentgraph::Delta d;
  agentgraph::Node n;
  n.ID = fleetNodeID(group, i);
  n.State = std::string(agentgraph::kStateQueued);
  n.QueuedAt = nowMilli();
  d.Nodes.push_back(std::move(n));
  for (const auto& u : upstream) {
    // Upstream results carry ids and not positions, so the index is looked up in the plan.
    for (size_t j = 0; j < plan.ids.size(); ++j) {
      if (plan.ids[j] != u.ID) continue;
      d.Edges.push_back({fleetNodeID(group, j), fleetNodeID(group, i), "context"});
      break;
    }
  }
  return d;
}

agentgraph::Delta fleetOutcomeDelta(std::string_view group, std::string_view state,
                                    const std::vector<fleetItemResult>& results) {
  std::vector<agentgraph::Node> nodes;
  for (size_t j = 0; j < results.size(); ++j) {
    agentgraph::Node n;
    n.ID = fleetNodeID(group, j);
    n.State = results[j].status;
    n.Ref = results[j].ref;
    // The graph gets a short inline form of the error; the aggregate text is built separately from
    // the full results.
    if (results[j].err) n.Err = subagent::boundedInline(results[j].err.Message(), 256);
    nodes.push_back(std::move(n));
  }
  return fanOutOutcomeDelta(group, state, std::move(nodes));
}

// One drive of the graph: the driver alone writes the results; items hand theirs over through the queue.
class fleetRun {
 public:
  // The task, the preflight and the results are held by reference. That is sound because `drive`
  // joins its workers before it returns, while the caller still owns all three.
  fleetRun(TaskTool& task, const Context& ctx, event::SinkPtr sink, std::string group, const fleetPreflight& pf,
           std::vector<fleetItemResult>& results)
      : task_(task), ctx_(ctx), sink_(std::move(sink)), group_(std::move(group)), pf_(pf), results_(results) {}

  // True when it stopped waiting because the context ended.
  bool drive() {
    const size_t n = results_.size();
    // Counts for each item the dependencies that still have to run. Adopted ones are already
    // settled and send nothing through the queue, so they must not be counted: an item depending
    // on one adopted and one live task starts at 1.
    std::vector<size_t> pending(n, 0);
    for (size_t i = 0; i < n; ++i)
      for (size_t d : pf_.plan.deps[i]) pending[i] += results_[d].status == agentgraph::kStatePending;
    // The callback takes the mutex before notifying. Otherwise the context could end between the
    // driver's check of its wait condition and its going to sleep, and the wake-up would be lost.
    const uint64_t wake = ctx_.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // `started` minus `arrived` is the number of items still out. The loop ends when the two meet,
    // because at that point nothing is left that could release another item.
    size_t started = 0, arrived = 0;
    bool tripped = false, stopped = false;
    auto startIf = [&](size_t i) {
      // Guards each start, from the first pass and from a released dependent alike. The status
      // test keeps out adopted items, whose count may be zero, and those already marked skipped.
      if (ctx_.Done() || tripped || results_[i].status != agentgraph::kStatePending) return;
      start(i);
      ++started;
    };
    for (size_t i = 0; i < n; ++i)
      if (pending[i] == 0) startIf(i);
    while (arrived < started) {
      fleetItemResult r;
      {
        std::unique_lock l(mu_);
        // The queue is looked at before the context, so results that have already arrived are
        // settled even after cancellation. The driver stops waiting only when the context has
        // ended and nothing is queued.
        cv_.wait(l, [&] { return !queue_.empty() || ctx_.Done(); });
        if (queue_.empty()) {
          stopped = true;
          break;
        }
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      ++arrived;
      // The index is copied out first because the next line moves the result away.
      const size_t i = r.index;
      results_[i] = std::move(r);
      if (results_[i].status == agentgraph::kStateCompleted) {
        // Only a completed item releases its dependents. In a diamond, d starts with a count of 2,
        // drops to 1 when b completes and starts when c does.
        for (size_t d : pf_.plan.dependents[i])
          if (--pending[d] == 0) startIf(d);
      } else {
        // Failed and cancelled items both come here. Marking the dependents as skipped also stops
        // `startIf` from launching them later.
        pf_.plan.skipDependents(results_, i);
        // Fail-fast blocks further starts only. Items already running finish, and the loop goes on
        // collecting them.
        if (pf_.plan.failFast) tripped = true;
      }
    }
    // Even after the loop was cut short, every started item is waited for, since its thread uses
    // this object. The mutex must not be held here, as each worker needs it to hand over its
    // result.
    for (auto& w : workers_) w.join();
    // The callback captures `this`, so it has to be removed before the object goes away.
    ctx_.RemoveOnDone(wake);
    {
      std::lock_guard l(mu_);
      // Items that finished after the loop stopped waiting are recorded here so that their answers
      // still reach the aggregate. Nothing more is started, and their dependents stay pending
      // until the next loop settles them.
      while (!queue_.empty()) {
        const size_t i = queue_.front().index;
        results_[i] = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // Leaves no item pending: whatever was not started becomes skipped. The reason is the
    // context's error if it ended, otherwise the note that the fleet stopped starting tasks.
    for (auto& r : results_) {
      if (r.status != agentgraph::kStatePending) continue;
      r.status = std::string(kGraphStateSkipped);
      if (!r.err) r.err = ctx_.Err() ? ctx_.Err() : Error::New("skipped: the fleet stopped starting new tasks");
    }
    return stopped;
  }

 private:
  // Gathers the answers of the direct dependencies in the plan's order. It runs on the driver's
  // thread, which alone writes the results, so it needs no lock.
  std::vector<subagent::UpstreamResult> upstreamFor(size_t i) const {
    std::vector<subagent::UpstreamResult> out;
    if (task_.ablation().Off(ablation::kUpstream)) return out;
    for (size_t d : pf_.plan.deps[i]) {
      if (!agentgraph::Answered(results_[d].status)) continue;
      out.push_back({pf_.plan.ids[d], results_[d].output});
    }
    return out;
  }

  void start(size_t i) {
    // The preflight is const and shared, so the item works on its own copy, which receives the
    // upstream answers and scheduling hooks. The answers cannot be filled in earlier because the
    // dependencies have only just settled.
    ProfileExecSpec spec = pf_.specs[i];
    spec.Context.Upstream = upstreamFor(i);
    const std::string node = fleetNodeID(group_, i);
    // The rank is the length of the longest chain waiting behind the item, so in a chain of three
    // the priorities are 2, 1 and 0.
    spec.Sched.Priority = pf_.plan.rank[i];
    setFanOutItemHooks(spec.Sched, sink_, node);
    event::Event dispatch;
    dispatch.Kind = event::Kind::kToolDispatch;
    dispatch.Tool.ID = node;
    dispatch.Tool.ParentID = group_;
    dispatch.Tool.Name = "task";
    dispatch.Tool.Args = nlohmann::ordered_json{{"description", spec.Task.Description},
                                                {"profile", spec.Worker.Profile},
                                                {"prompt", spec.Task.Objective}}
                             .dump();
    dispatch.Tool.ReadOnly = spec.Grant.ReadOnly;
    // Emitted on the driver's thread before the worker exists, so the dispatch comes ahead of the
    // item's result. A dependent's dispatch likewise follows its dependency's result, because it
    // waits for the queue.
    sink_->Emit(std::move(dispatch));
    publishGraph(sink_, fleetQueuedDelta(group_, i, spec.Context.Upstream, pf_.plan));
    workers_.emplace_back([this, i, node, spec = std::move(spec)]() mutable {
      // Copied now because the spec is moved into the run below, while the result still needs the
      // profile.
      const std::string profile = spec.Worker.Profile;
      // Each item gets its own call context and sub-sink under its node id, which keeps the events
      // of parallel children apart.
      const Context ictx = withCallContext(ctx_, node, subagent::subSinkFor(node, sink_), nullptr, false);
      auto out = task_.RunProfileSpec(ictx, std::move(spec));
      fleetItemResult r;
      r.index = i;
      r.profile = profile;
      std::string whole;
      if (out) {
        // The tool event carries the whole text, while the stored result has the answer and the
        // reference split apart, so dependents receive the answer alone.
        whole = *out;
        std::tie(r.output, r.ref) = subagent::splitSubagentRunResult(whole);
        r.status = std::string(agentgraph::kStateCompleted);
      } else {
        r.err = out.error();
        // A child that did not succeed may still name its stored transcript in the error text;
        // taking it from there keeps the reference in the aggregate and the graph.
        r.ref = subagent::extractSubagentRef(r.err.Message());
        if (fleetCancellation(r.err)) {
          r.status = std::string(agentgraph::kStateCancelled);
        } else {
          r.status = std::string(agentgraph::kStateFailed);
          r.failure = classifyFleetFailure(r.err);
        }
      }
      event::Event result;
      result.Kind = event::Kind::kToolResult;
      result.Tool.ID = node;
      result.Tool.ParentID = group_;
      result.Tool.Name = "task";
      result.Tool.Output = whole;
      if (r.err) result.Tool.Err = r.err.Message();
      sink_->Emit(std::move(result));
      publishGraph(sink_, fanOutItemSettledDelta(node, r.status, r.ref, r.err));
      // Taken after the events have gone out, so no sink runs under the mutex. Pushing the result
      // is the worker's last step, and from then on it belongs to the driver.
      std::lock_guard l(mu_);
      queue_.push_back(std::move(r));
      cv_.notify_all();
    });
  }

  TaskTool& task_;
  const Context ctx_;
  const event::SinkPtr sink_;
  const std::string group_;
  const fleetPreflight& pf_;
  std::vector<fleetItemResult>& results_;
  // Added to and joined by the driver alone. Each thread must be joined before this vector is
  // destroyed, since destroying a joinable std::thread ends the process.
  std::vector<std::thread> workers_;
  // Guards `queue_`. The results need no lock because workers do not touch them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<fleetItemResult> queue_;
};

// The run in both modes: the aggregate text and, only when cut off, the cancellation.
Result<std::string> runFleet(TaskTool& task, const Context& ctx, event::SinkPtr sink,
                             const subagent::ProgressMergerPtr& merger, const fleetPreflight& pf, std::string group) {
  // The drive emits events without checking for a sink, so a null one is replaced by one that
  // discards them.
  if (!sink) sink = event::NopSink();
  merger->directStatus(group, "running");
  const size_t n = pf.plan.ids.size();
  std::vector<fleetItemResult> results(n);
  for (size_t i = 0; i < n; ++i) {
    results[i].index = i;
    results[i].profile = pf.specs[i].Worker.Profile;
    if (auto a = pf.adoptions.find(i); a != pf.adoptions.end()) {
      // Adoptions are settled before the drive starts: its pending counts and upstream answers
      // read these entries as if the items had already run.
      results[i].status = std::string(agentgraph::kStateAdopted);
      results[i].output = a->second.answer;
      results[i].ref = a->second.ref;
      results[i].profile.clear();
    }
  }
  // Published before the drive, so the queued and settled updates refer to nodes that are already
  // there.
  publishGraph(sink, fleetOpeningDelta(group, pf.specs, pf.adoptions, results, pf.plan));
  fleetRun run(task, ctx, sink, group, pf, results);
  const bool stopped = run.drive();
  // Three things make the fleet cancelled: the driver gave up waiting, the context ended after the
  // last result, or a single item was cancelled while the context was still alive.
  bool cancelled = stopped || static_cast<bool>(ctx.Err());
  std::vector<std::string> states;
  for (const auto& r : results) {
    cancelled |= r.status == agentgraph::kStateCancelled;
    states.push_back(r.status);
  }
  const std::string text = formatFleetAggregate(results, cancelled);
  Error err;
  // When just an item was cancelled, the context has no error to pass on, so the general
  // cancellation is used.
  if (cancelled) err = ctx.Err() ? ctx.Err() : kCanceled;
  const std::string state = groupTerminalState(ctx, err, states);
  merger->directStatus(group, state);
  publishGraph(sink, fleetOutcomeDelta(group, state, results));
  // The text travels with the error, so answers finished before the cut-off still reach the
  // caller. Failed items alone do not lead here: the fleet then returns normally and the text
  // names them.
  if (err) return Fail(tool::WithDetailedResult(err, tool::DetailedResult{text, {}, std::nullopt}));
  return text;
}

}  // namespace

// The text promises what preflight and the drive do: whole-workspace claims for omitted paths,
// skipped dependents, and adoption in place of a run. A change to that behaviour has to be carried
// over here.
std::string FleetTool::Description() const {
  return "Dispatch 2–64 sub-agent tasks as a small dependency graph and return bounded previews plus stable Subagent "
         "references for full-result retrieval from completed persisted children with read_subagent_result. Each "
         "item may select a profile, model, effort, tools, write_paths or read_only, and may declare depends_on to "
         "run after other items and start from their final answers (research → implement → review). Tasks with no "
         "dependency between them run in parallel and must declare non-overlapping write_paths; ordered tasks may "
         "share paths. Omitted write_paths claim the whole workspace, so two or more concurrent writers without paths "
         "fail preflight before any task starts. A failed task's dependents are skipped; independent branches keep "
         "going unless fail_fast is set. An item may pass adopt_ref instead of a prompt to stand in for running it "
         "with an already-completed child's answer, which is how an interrupted fleet is issued again without paying "
         "twice for the items that finished. Background mode returns a fleet job id collectable with wait.";
}

// The property names must match the key lists in `decodeFleetArgs`, which refuses unknown keys: a
// field added here alone would be offered and then rejected. Ordered JSON keeps the fields in the
// sequence they are assigned, so the output is the same on each call.
std::string FleetTool::Schema() const {
  nlohmann::ordered_json item;
  auto str = [](std::string d) { return nlohmann::ordered_json{{"type", "string"}, {"description", std::move(d)}}; };
  auto strs = [](std::string d) {
    return nlohmann::ordered_json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", std::move(d)}};
  };
  item["prompt"] = str("Task prompt for the sub-agent. Required unless adopt_ref stands in for running this item.");
  item["adopt_ref"] = str(
      "A Subagent reference whose already-completed answer stands in for running this item, from list_subagents or "
      "an earlier aggregate. The item runs nothing: its answer becomes the dependency payload its dependents open "
      "with, exactly as if it had just produced it. Use it to re-issue a fleet a restart interrupted without paying "
      "again for the items that finished. Rejected unless the reference is completed and inside this conversation's "
      "lineage and workspace. Mutually exclusive with prompt and with every execution field (profile, model, effort, "
      "tools, max_steps, write_paths, read_only), since nothing executes. Whether the answer is still valid is yours "
      "to judge — the host only proves the reference is yours and complete.");
  item["id"] = str(
      "Optional stable id for this task, referenced by other tasks' depends_on. Defaults to the 1-based position.");
  item["depends_on"] = strs(
      "Ids of tasks that must complete before this one starts. The task begins with each dependency's final answer "
      "in its context, bounded and split evenly across them, so it need not re-derive their work. Unknown ids, "
      "self-edges, and cycles fail preflight. A task whose dependency fails or is skipped is skipped too. Ordered "
      "tasks may share write_paths; only tasks that can run at the same time need disjoint claims.");
  item["description"] = str("Optional short label shown in the job list.");
  item["profile"] = str("Optional runAs=subagent profile name.");
  item["write_paths"] = strs(
      "Write targets for this item. Writers that can run at the same time must declare non-overlapping paths; "
      "writers ordered by depends_on may share them. Omitting write_paths claims the whole workspace; two concurrent "
      "whole-workspace claims (or any overlap between concurrent writers) fail preflight and start nothing.");
  item["read_only"] = {{"type", "boolean"}, {"description", "Force the read-only registry even if the profile is writable."}};
  item["tools"] = strs("Optional tool whitelist (intersected with profile allowed-tools).");
  item["max_steps"] = {{"type", "integer"}, {"minimum", 1}, {"description", "Optional max tool-call rounds."}};
  item["model"] = str("Optional model override.");
  item["effort"] = str("Optional reasoning effort override.");
  nlohmann::ordered_json props;
  props["tasks"] = {{"type", "array"},
                    {"minItems", kFleetMinTasks},
                    {"maxItems", kFleetMaxTasks},
                    {"description", "Array of 2–64 sub-tasks to run under the session scheduler."},
                    {"items", {{"type", "object"}, {"properties", item}}}};
  props["fail_fast"] = {
      {"type", "boolean"},
      {"description",
       "Stop starting new tasks after the first failure. Tasks already running are left to finish so partial writes "
       "are not abandoned mid-flight. Omitted (the default) means independent branches keep going; a failed task's "
       "dependents are skipped either way."}};
  props["run_in_background"] = {
      {"type", "boolean"},
      {"description",
       "Run the whole fleet asynchronously and return a job id collectable with wait. Items queue for "
       "concurrency/write slots inside the job."}};
  return nlohmann::ordered_json{{"type", "object"}, {"properties", props}, {"required", {"tasks"}}}.dump();
}

namespace {

// Reads the answers of all adopted items before anything starts, so a bad reference refuses the
// fleet while it has cost nothing. The result is keyed by task index and leaves out the items that
// will run.
Result<std::map<size_t, adoptedItem>> resolveAdoptions(TaskTool& task, const Context& ctx,
                                                       const std::vector<fleetTaskItem>& items) {
  std::map<size_t, adoptedItem> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string ref = text::Trimmed(items[i].AdoptRef);
    if (ref.empty()) continue;
    // The lambda joins the three ways to fail into one result, so the task number is added in a
    // single place.
    auto answer = [&]() -> Result<std::string> {
      if (!task.store())
        return Fail(Error::New("adopt_ref needs persisted sub-agent transcripts, which this session does not keep"));
      const std::string parent = text::Trimmed(ParentSession(ctx));
      if (parent.empty()) return Fail(Error::New("adopt_ref needs a persisted parent session"));
      // The parent session and workspace go along with the reference, so that it is judged against
      // this conversation and not by its name alone.
      return task.store()->ReadFinalAnswer(ref, parent, task.workspaceRoot());
    }();
    if (!answer) return Fail(text::GoErrorf("task %d: %w", static_cast<int64_t>(i + 1), answer.error()));
    out[i] = adoptedItem{std::move(*answer), ref};
  }
  // Three adoptions among three tasks are refused; two among three are accepted, since one item
  // still runs.
  if (!out.empty() && out.size() == items.size())
    return Fail(Error::New("every task is adopted, so the fleet would run nothing; read those results directly "
                           "instead"));
  return out;
}

// Goes from item shapes to the plan, the adoptions, the specs and finally the claims, and the
// first error ends it. The order matters: claims come from the built specs and are compared using
// the plan. No child is started here.
Result<fleetPreflight> preflight(TaskTool& task, const Context& ctx, const fleetArgs& a) {
  for (size_t i = 0; i < a.Tasks.size(); ++i)
    if (Error e = validateFleetItemShape(i, a.Tasks[i])) return Fail(e);
  fleetPreflight pf;
  auto plan = newFleetPlan(a.Tasks, a.FailFast);
  if (!plan) return Fail(text::GoErrorf("fleet preflight: %w", plan.error()));
  pf.plan = std::move(*plan);
  auto adoptions = resolveAdoptions(task, ctx, a.Tasks);
  if (!adoptions) return Fail(text::GoErrorf("fleet preflight: %w", adoptions.error()));
  pf.adoptions = std::move(*adoptions);
  const size_t n = a.Tasks.size();
  pf.specs.resize(n);
  pf.claims.resize(n);
  // A depth above zero means that the fleet was itself called by a child, and each of its items is
  // marked nested for the scheduler.
  const bool nested = SubagentDepth(ctx) > 0;
  for (size_t i = 0; i < n; ++i) {
    if (pf.adoptions.contains(i)) continue;
    const fleetTaskItem& it = a.Tasks[i];
    const int64_t pos = static_cast<int64_t>(i + 1);
    taskCallArgs args;
    args.writePaths = it.WritePaths;
    args.tools = it.Tools;
    args.maxSteps = it.MaxSteps;
    args.model = it.Model;
    args.effort = it.Effort;
    args.readOnly = it.ReadOnly;
    auto spec = task.buildTaskSpec(ctx, it.Prompt, it.Description, it.Profile, args);
    if (!spec) return Fail(text::GoErrorf("task %d: %w", pos, spec.error()));
    // A writer without paths is given the whole workspace, so leaving them out cannot slip past
    // the overlap check. The grant is tested as well as the flag, because a profile can make an
    // item read-only by itself.
    if (!it.ReadOnly && !spec->Grant.ReadOnly && spec->Grant.WritePaths.Empty()) {
      auto whole = subagent::WholeWorkspaceWriteClaim(task.workspaceRoot());
      if (!whole) return Fail(text::GoErrorf("task %d: %w", pos, whole.error()));
      spec->Grant.WritePaths = std::move(*whole);
    }
    spec->Sched.Nested = nested;
    // Stays false for a background fleet too: the fleet as a whole is the job, and its driver has
    // to wait for each item's answer.
    spec->Sched.RunInBackground = false;
    if (spec->Task.Description.empty()) spec->Task.Description = text::Sprintf("fleet-%d", pos);
    // Read-only items keep an empty claim, which conflicts with nothing.
    if (!spec->Grant.ReadOnly) pf.claims[i] = spec->Grant.WritePaths;
    pf.specs[i] = std::move(*spec);
  }
  // Two independent writers that both left out write_paths fail here, while the same two joined by
  // depends_on pass.
  if (Error e = pf.plan.validateConcurrentWriteClaims(pf.claims)) return Fail(text::GoErrorf("fleet preflight: %w", e));
  return pf;
}

}  // namespace

// Validates everything first, then either runs the fleet on this thread or hands it to the job
// service. Refusals before the hand-over go through `refuse`, so the group also gets a terminal
// status on the progress display.
Result<std::string> FleetTool::Execute(const Context& ctx_in, std::string_view args) {
  if (!taskTool_) return Fail(Error::New("fleet is not configured"));
  std::string group = "fleet";
  event::SinkPtr sink = event::NopSink();
  // Without a call context the events go nowhere and the group keeps its default name.
  if (auto call = CallContext(ctx_in); call && call->sink) {
    group = call->parentID;
    sink = call->sink;
  }
  auto merger = std::make_shared<subagent::subagentProgressMerger>(DefaultClock(), sink, group);
  const Context ctx = WithProgressMerger(ctx_in, merger);
  bool handedOff = false;
  // Closes the merger on every return before the hand-over. After it the job still reports through
  // the merger and its release function does the closing, so this guard must then stay quiet.
  struct closing {
    std::function<void()> fn;
    ~closing() { fn(); }
  } closeOut{[&] {
    if (!handedOff) merger->Close();
  }};
  // Before a run began: the group's end once, then the error.
  auto refuse = [&](Error err) -> Result<std::string> {
    merger->directStatus(group, groupTerminalState(ctx, err, {}));
    return Fail(std::move(err));
  };
  auto decoded = decodeFleetArgs(args);
  if (!decoded) return refuse(text::GoErrorf("invalid args: %w", decoded.error()));
  const fleetArgs& a = *decoded;
  if (a.Tasks.size() < kFleetMinTasks || a.Tasks.size() > kFleetMaxTasks)
    return refuse(Error::New(text::Sprintf("fleet requires between %d and %d tasks (got %d)",
                                           static_cast<int64_t>(kFleetMinTasks), static_cast<int64_t>(kFleetMaxTasks),
                                           static_cast<int64_t>(a.Tasks.size()))));
  auto pf = preflight(*taskTool_, ctx, a);
  if (!pf) return refuse(pf.error());
  // The call blocks until all started items are joined, so the preflight can stay on this stack.
  if (!a.RunInBackground) return runFleet(*taskTool_, ctx, sink, merger, *pf, group);

  bool anyWriter = false;
  for (size_t i = 0; i < pf->specs.size(); ++i) {
    // Adopted items have an unused default spec, so they must not count as writers here.
    if (pf->adoptions.contains(i) || pf->specs[i].Grant.ReadOnly) continue;
    pf->specs[i].Sched.BackgroundWriter = true;
    anyWriter = true;
  }
  // Looked up before a writer is registered, so this refusal leaves nothing to undo.
  jobs::ManagerPtr jm = jobs::FromContext(ctx);
  if (!jm) return refuse(Error::New("background execution is not available in this context"));
  const std::string parent = ParentSession(ctx);
  const std::string label = text::Sprintf("fleet(%d)", static_cast<int64_t>(a.Tasks.size()));
  // The job runs on after this call returns, so its children write to a ledger of their own,
  // shared with the closure and published at the end.
  auto ledger = std::make_shared<evidence::Ledger>();
  // The nanosecond time tells apart fleets started under the same group, so releasing one does not
  // unregister the other.
  const std::string writerID =
      text::Sprintf("background-fleet:%s:%d", group,
                    static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
  auto observer = checkpoint::MutationObserverFrom(ctx);
  bool registered = false;
  // Done before the job starts, so no item can write ahead of the registration. A fleet of readers
  // registers nothing, and `registered` then tells the release function to leave the observer
  // alone.
  if (observer && anyWriter) {
    if (auto r = observer->RegisterWriter(writerID, "background_fleet", observer->OwnershipTurn()); !r)
      return refuse(r.error());
    registered = true;
  }
  // Held by the job for as long as it runs, and given back at once when the job service refuses it.
  auto release = [observer, registered, writerID, merger] {
    if (registered) observer->UnregisterWriter(writerID);
    merger->Close();
  };
  auto self = taskTool_;
  // The closure outlives this call, so the preflight moves to shared storage; `pf` must not be
  // read after this line.
  auto plan = std::make_shared<fleetPreflight>(std::move(*pf));
  auto job = jm->StartForSession(
      jobs::SessionFromContext(ctx), "fleet", label,
      [self, plan, parent, ledger, merger, sink, group, observer](const Context& jctx_in, const jobs::Writer&) {
        // The job service supplies a fresh context, so the parent session, the ledger and the
        // merger of this call are put back in. The parent session is what ties the children to
        // this conversation.
        Context jctx = WithProgressMerger(evidence::WithLedger(WithParentSession(jctx_in, parent), ledger), merger);
        // The items clone the parent's observer as a foreground fleet's do,
        // so their writes reach the turn's checkpoint.
        if (observer) jctx = checkpoint::WithMutationObserver(jctx, observer);
        jobs::RunResult out;
        auto ran = runFleet(*self, jctx, sink, merger, *plan, group);
        if (ran) {
          out.Text = *ran;
        } else {
          out.Err = ran.error();
          // A cancelled fleet reports both the error and the partial aggregate, so the finished
          // answers can still be collected with wait.
          if (const tool::DetailedResult* partial = tool::DetailedResultOf(ran.error())) out.Text = partial->Output;
        }
        // Comes after the run, when all items have been joined, so the receipts of the whole fleet
        // are in the ledger.
        jobs::PublishEvidence(jctx, ledger->Receipts());
        return out;
      },
      release);
  // From here the release function closes the merger, whether the job runs or is refused.
  handedOff = true;
  // A refusal arrives as a job whose id has this prefix and not as an error. The reason sits in
  // the job's artifact and is read under the job's own lock.
  if (job->ID.starts_with("invalid-")) {
    std::string why;
    {
      std::lock_guard l(job->mu);
      why = job->artifact.err;
    }
    // Nothing ran: every item ends failed with the refusal, on the graph too.
    const Error refused = Error::New(text::Sprintf("background fleet did not start: %s", why));
    merger->directStatus(group, agentgraph::kStateFailed);
    std::vector<fleetItemResult> results(plan->plan.ids.size());
    for (size_t i = 0; i < results.size(); ++i) {
      results[i].index = i;
      results[i].status = std::string(agentgraph::kStateFailed);
      results[i].err = refused;
    }
    publishGraph(sink, fleetOutcomeDelta(group, agentgraph::kStateFailed, results));
    return Fail(refused);
  }
  return text::Sprintf(
      "Started background fleet %q (%s). Collect results with wait; you will be notified when it finishes.", job->ID,
      label);
}

}  // namespace qm::agent
