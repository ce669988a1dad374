// parallel_tasks: every item a saved read-only research sub-agent, all
// started at once (the scheduler decides how many run), collected on the
// call's task, answered as one bounded text in input order.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/delegation/subagent_graph.h"
#include "agent/delegation/subagent_run.h"
#include "agent/delegation/subagent_task.h"
#include "agent/subagent/capsule.h"
#include "agent/subagent/nested_sink.h"
#include "agent/subagent/progress.h"
#include "event/event.h"
#include "json/decode.h"
#include "json/record.h"
#include "provider/errors.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {
namespace {

// The cap is checked after decoding: 64 items pass, while 65 are refused before any item is
// dispatched.
constexpr size_t kParallelMaxTasks = 64;

// One decoded item. A string field or max_steps that is left out or null keeps the default here,
// and Execute turns an empty description into "task-<n>".
struct parallelTaskItem {
  std::string prompt, description;
  std::vector<std::string> tools;
  int64_t maxSteps = 0;
  std::string model, effort;
};

// What a lane hands to the collecting loop. Results come in the order the runs end, so index
// carries the input position. Either err is set, or output and ref are.
struct subResult {
  size_t index = 0;
  std::string output;
  std::string ref;
  Error err;
};

// An item whose slot request the scheduler answered while it was parked.
struct parallelAdmittedItem {
  // The context and the prepared run travel with the item, so whichever lane pops it can finish
  // it. slot may hold an error instead of a release; RunPrepared is given either.
  size_t index = 0;
  Context ctx;
  TaskTool::PreparedRunPtr run;
  Result<subagent::Release> slot;
};

// The items of one call and the threads that run them: next is the first
// item not begun; parked counts items begun and not yet taken up by a
// thread, so a thread leaves only once nothing is left or on its way.
struct parallelItemLanes {
  // Guards all the fields below; the Locked method expects the caller to hold it.
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  size_t parked = 0;
  std::deque<parallelAdmittedItem> admitted;

  // Called from the scheduler's callback. parked is left as it is, because the item still counts
  // as on its way until a lane pops it. One item needs one lane, so waking one is enough.
  void admit(parallelAdmittedItem item) {
    std::lock_guard l(mu);
    admitted.push_back(std::move(item));
    cv.notify_one();
  }
  // Wakes every lane only when the last parked item is taken and none is left to begin, since then
  // each waiting lane has to leave. While next is below n no lane sleeps, so no wake is needed.
  void unparkLocked(size_t n) {
    --parked;
    if (parked == 0 && next >= n) cv.notify_all();
  }
  void unpark(size_t n) {
    std::lock_guard l(mu);
    unparkLocked(n);
  }
};

// Decides both the "cancelled: " prefix of the result event and the cancelled state, so the two
// agree. An empty error is no cancellation.
bool cancellationError(const Error& err) {
  return err && (Is(err, kCanceled) || Is(err, kDeadlineExceeded) || provider::IsCancellation(err));
}

// A null document, a missing "tasks" and a null "tasks" all give an empty list rather than an
// error; parseParallelTasks then answers that at least one task is required. Unknown keys are
// refused at both levels.
Result<std::vector<parallelTaskItem>> decodeParallelItems(std::string_view args) {
  auto doc = json::Decode(args);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object() && !doc->is_null())
    return Fail(text::GoErrorf("json: cannot unmarshal %s into Go value of type agent.parallelTasksArgs",
                               std::string(json::KindName(*doc))));
  if (Error e = unknownArgsKey(*doc, {"tasks"})) return Fail(e);
  std::vector<parallelTaskItem> items;
  if (!doc->is_object()) return items;
  auto tasks = doc->find("tasks");
  if (tasks == doc->end() || tasks->is_null()) return items;
  if (!tasks->is_array())
    return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field parallelTasksArgs.tasks of type "
                               "[]agent.parallelTaskItem",
                               std::string(json::KindName(*tasks))));
  for (const auto& t : *tasks) {
    parallelTaskItem it;
    // A null element stays in the list as an empty item so that the numbering holds: [null, {...}]
    // later fails with "task 1: prompt is required".
    if (t.is_null()) {
      items.push_back(std::move(it));
      continue;
    }
    if (!t.is_object())
      return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field parallelTasksArgs.tasks of type "
                                 "agent.parallelTaskItem",
                                 std::string(json::KindName(t))));
    if (Error e = unknownArgsKey(t, {"prompt", "description", "tools", "max_steps", "model", "effort"})) return Fail(e);
    // The pointers lead into the item being built, so each string lands in its own field. A
    // missing or null key leaves that field empty.
    for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"prompt", &it.prompt}, {"description", &it.description}, {"model", &it.model}, {"effort", &it.effort}}) {
      auto v = t.find(key);
      if (v == t.end() || v->is_null()) continue;
      if (!v->is_string())
        return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field .tasks.%s of type string",
                                   std::string(json::KindName(*v)), key));
      *out = v->get<std::string>();
    }
    // A null value is not skipped here as it is for the other fields; argsStrings decides what it
    // means.
    if (auto v = t.find("tools"); v != t.end()) {
      QM_ASSIGN_OR_RETURN(it.tools, argsStrings(*v, "parallelTasksArgs.tasks.tools"));
    }
    if (auto v = t.find("max_steps"); v != t.end() && !v->is_null()) {
      // Only JSON integers pass: 3.0 is a float to the library and is refused. The range is not
      // checked here; Execute clamps it.
      if (!v->is_number_integer())
        return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field .tasks.max_steps of type int",
                                   std::string(json::KindName(*v))));
      it.maxSteps = v->get<int64_t>();
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Declared ahead because parseParallelTasks calls it before its definition.
Error validateParallelTaskItems(const std::vector<parallelTaskItem>& items);

// Checks go from the shape to the count to the prompts, and the first failure is the answer. Only
// decoding errors get the "invalid args: " prefix.
Result<std::vector<parallelTaskItem>> parseParallelTasks(std::string_view args) {
  auto items = decodeParallelItems(args);
  if (!items) return Fail(text::GoErrorf("invalid args: %w", items.error()));
  if (items->empty()) return Fail(Error::New("at least one task is required"));
  if (items->size() == 1)
    return Fail(Error::New("parallel_tasks with a single task is equivalent to task; use task instead"));
  if (items->size() > kParallelMaxTasks)
    return Fail(Error::New(text::Sprintf("parallel_tasks accepts at most %d tasks; got %d",
                                         static_cast<int64_t>(kParallelMaxTasks),
                                         static_cast<int64_t>(items->size()))));
  if (Error e = validateParallelTaskItems(*items)) return Fail(e);
  return items;
}

// Stops at the first prompt that is empty or all whitespace and names it counted from 1, the
// numbering the result blocks use too.
Error validateParallelTaskItems(const std::vector<parallelTaskItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (text::TrimSpace(items[i].prompt).empty())
      return Error::New(text::Sprintf("task %d: prompt is required", static_cast<int64_t>(i + 1)));
  }
  return Error();
}

}  // namespace

// All four vectors must be as long as states, as they are read by the same index. A state that is
// neither completed nor cancelled is written as failed.
std::string formatParallelTasksAggregate(const std::vector<std::string>& answers, const std::vector<std::string>& refs,
                                         const std::vector<Error>& errs, const std::vector<std::string>& states,
                                         bool cancelled) {
  const size_t n = states.size();
  size_t completed = 0;
  for (const auto& s : states) completed += s == agentgraph::kStateCompleted;
  // With one item completed and one cancelled of 3 the heading reads "after completing 1 of 3
  // tasks". Without a cancellation it gives the number of items, and each block's status line
  // tells how that item ended.
  const std::string heading =
      cancelled ? text::Sprintf("Cancelled parallel tasks after completing %d of %d tasks:\n",
                                static_cast<int64_t>(completed), static_cast<int64_t>(n))
                : text::Sprintf("Completed %d parallel tasks:\n", static_cast<int64_t>(n));
  std::vector<subagent::subagentAggregateItem> items;
  for (size_t i = 0; i < n; ++i) {
    subagent::subagentAggregateItem it;
    it.header = text::Sprintf("── task-%d ──\n", static_cast<int64_t>(i + 1));
    const std::string errText = errs[i] ? subagent::boundedInline(errs[i].Message(), 256) : "";
    if (states[i] == agentgraph::kStateCompleted) {
      it.status = "status: completed\n";
      it.answer = text::Trimmed(answers[i]);
      // Only a completed item shows its ref; the other branches give the error text instead.
      it.ref = refs[i];
    } else if (states[i] == agentgraph::kStateCancelled) {
      it.status = "status: cancelled\n";
      it.detail = errText.empty() ? "[CANCELLED]\n" : "[CANCELLED] " + errText + "\n";
    } else {
      it.status = "status: failed\n";
      it.detail = errText.empty() ? "[FAILED]\n" : "[FAILED] " + errText + "\n";
    }
    items.push_back(std::move(it));
  }
  return subagent::formatBoundedSubagentAggregate(heading, items);
}

std::string ParallelTasksTool::Description() const {
  return "Dispatch multiple read-only sub-agent tasks concurrently. Blocks until all complete, then returns a bounded "
         "preview and a stable Subagent reference for every completed persisted child; use read_subagent_result to "
         "page through any full answer without combined-result truncation.";
}

// The item properties must match the key list in decodeParallelItems: one added only here would be
// refused there as unknown.
std::string ParallelTasksTool::Schema() const {
  return R"({"type":"object","properties":{"tasks":{"type":"array","description":"Array of sub-task descriptions to run in parallel.","items":{"type":"object","properties":{"prompt":{"type":"string","description":"The task prompt for the sub-agent."},"description":{"type":"string","description":"Optional short label shown in the job list."},"tools":{"type":"array","items":{"type":"string"},"description":"Optional tool whitelist for the sub-agent."},"max_steps":{"type":"integer","minimum":1,"description":"Optional max tool-call rounds. Defaults to half the parent agent's step budget (minimum 5), same as task."},"model":{"type":"string","description":"Optional model override."},"effort":{"type":"string","description":"Optional reasoning effort override."}},"required":["prompt"]}}},"required":["tasks"]})";
}

// Announces all items, starts the lanes, then collects on the calling thread until every item is
// settled or the context ends. After that it joins the lanes, commits the saves and formats the
// text. Failed items alone do not fail the call; bad arguments, a missing task tool or a cancelled
// item do.
Result<std::string> ParallelTasksTool::Execute(const Context& ctx_in, std::string_view args) {
  // These defaults serve a call without a call context or without a sink: events go nowhere and
  // the group has a fixed id.
  std::string group = "parallel_tasks";
  event::SinkPtr sink = event::NopSink();
  bool planMode = false;
  if (auto call = CallContext(ctx_in); call && call->sink) {
    group = call->parentID;
    sink = call->sink;
    planMode = call->planMode;
  }
  auto merger = std::make_shared<subagent::subagentProgressMerger>(DefaultClock(), sink, group);
  const Context ctx = WithProgressMerger(ctx_in, merger);

  // Declared before closeOut, whose destructor reads them: locals are destroyed in reverse order,
  // so they are still there when it runs. On an early return they are empty.
  std::vector<std::string> states, answers, refs;
  std::vector<Error> errs;
  Error callErr;
  // Every way out reports the group's end and closes the merger.
  struct closing {
    std::function<void()> fn;
    ~closing() { fn(); }
  } closeOut{[&] {
    // Runs after the return value is made, so each failing path has to set callErr before it
    // returns or the group would not end with that error.
    const std::string state = groupTerminalState(ctx, callErr, states);
    merger->directStatus(group, state);
    publishGraph(sink, parallelOutcomeDelta(group, state, states, refs, errs));
    merger->Close();
  }};

  auto parsed = parseParallelTasks(args);
  if (!parsed) {
    callErr = parsed.error();
    return Fail(callErr);
  }
  if (!task_) {
    callErr = Error::New("parallel_tasks is not configured");
    return Fail(callErr);
  }
  const std::vector<parallelTaskItem>& items = *parsed;
  const size_t n = items.size();
  merger->directStatus(group, "running");
  std::vector<parallelGraphItem> graphItems(n);
  // Label and effective profile are settled once and used for both the graph node and the spec, so
  // the graph shows the model and effort the run is given.
  for (size_t i = 0; i < n; ++i) {
    graphItems[i].label =
        items[i].description.empty() ? text::Sprintf("task-%d", static_cast<int64_t>(i + 1)) : items[i].description;
    std::tie(graphItems[i].model, graphItems[i].effort) = task_->effectiveProfile(items[i].model, items[i].effort);
  }
  publishGraph(sink, parallelOpeningDelta(group, graphItems));
  // Sized before any lane starts. From here on only the calling thread writes them, in settle and
  // after the join, so they need no lock.
  states.assign(n, std::string(agentgraph::kStatePending));
  answers.assign(n, "");
  refs.assign(n, "");
  errs.assign(n, Error());

  // The one place where lanes and the calling thread meet for results. It is shared because the
  // context's callback keeps its own reference.
  struct collector {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<subResult> queue;
  };
  auto box = std::make_shared<collector>();
  // Taking the lock before notifying keeps a cancellation from falling between the collector's
  // check of ctx.Done() and its sleep, where the wake would be lost.
  const uint64_t wake = ctx.OnDone([box] {
    std::lock_guard l(box->mu);
    box->cv.notify_all();
  });
  const bool nested = SubagentDepth(ctx) > 0;
  // The answers reach the model together, so the items' saves reach the device together.
  auto saves = std::make_shared<SubagentSaveGroup>();
  std::vector<ProfileExecSpec> specs(n);
  // Every item is announced and its spec filled, in input order, before the first lane exists.
  // Lanes then move out only the spec of their own index, so specs needs no lock.
  for (size_t i = 0; i < n; ++i) {
    // With group "g" the first item is "g/sub-1". begin, deliver and settle build the same id,
    // which is how their updates reach this node.
    const std::string itemID = fanOutNodeID(group, "sub", i + 1);
    event::Event dispatch;
    dispatch.Kind = event::Kind::kToolDispatch;
    dispatch.Tool.ID = itemID;
    dispatch.Tool.ParentID = group;
    dispatch.Tool.Name = "task";
    dispatch.Tool.Args = nlohmann::ordered_json{{"description", graphItems[i].label}, {"prompt", items[i].prompt}}.dump();
    dispatch.Tool.ReadOnly = true;
    sink->Emit(std::move(dispatch));
    agentgraph::Node queued;
    queued.ID = itemID;
    queued.State = std::string(agentgraph::kStateQueued);
    queued.QueuedAt = nowMilli();
    publishGraph(sink, {std::move(queued)}, {});

    ProfileExecSpec& spec = specs[i];
    spec.Task.Objective = items[i].prompt;
    spec.Task.Description = graphItems[i].label;
    spec.Worker.Kind = "task";
    spec.Worker.Name = "task";
    spec.Worker.SystemPrompt = std::string(subagent::kReadOnlyResearchPrompt);
    spec.Worker.Model = graphItems[i].model;
    spec.Worker.Effort = graphItems[i].effort;
    spec.Grant.ReadOnly = true;
    spec.Grant.AllowNoTools = true;
    spec.Grant.CallTools = items[i].tools;
    // Clamped before the narrowing cast: -3 becomes 0 and 5000000 becomes 1048576, so the value
    // fits an int.
    spec.Sched.MaxSteps = static_cast<int>(std::clamp<int64_t>(items[i].maxSteps, 0, 1 << 20));
    spec.Sched.Nested = nested;
    // All items share one group, which is committed once after the lanes are joined.
    spec.Sched.SaveGroup = saves;
    setFanOutItemHooks(spec.Sched, sink, itemID);
  }

  // The end of one item's run: its result event, then its answer to the collector.
  auto deliver = [&](size_t i, Result<std::string> out) {
    const std::string itemID = fanOutNodeID(group, "sub", i + 1);
    Error err = out ? Error() : out.error();
    // A run that succeeded after the context ended is still reported as an error, and its output
    // is dropped.
    if (!err && ctx.Err()) err = ctx.Err();
    subResult r;
    r.index = i;
    event::Event result;
    result.Kind = event::Kind::kToolResult;
    result.Tool.ID = itemID;
    result.Tool.ParentID = group;
    result.Tool.Name = "task";
    if (err) {
      // The prefix goes only into the event's text; r.err keeps the original error so that settle
      // can classify it.
      result.Tool.Err = (cancellationError(err) ? "cancelled: " : "") + err.Message();
      r.err = err;
    } else {
      result.Tool.Output = *out;
      std::tie(r.output, r.ref) = subagent::splitSubagentRunResult(*out);
    }
    sink->Emit(std::move(result));
    // The event goes out before the result is queued, so it precedes the settled update the
    // collector publishes for this item. The lock is taken only now, so emitting never holds up
    // other lanes.
    std::lock_guard l(box->mu);
    box->queue.push_back(std::move(r));
    box->cv.notify_all();
  };
  // Every item asks for its slot at once, but one that must wait is parked
  // in the scheduler's queue rather than on a thread of its own: a few
  // threads run whichever items hold a slot, ahead of items not yet begun.
  const subagent::SubagentSchedulerPtr& scheduler = task_->Scheduler();
  auto lanes = std::make_shared<parallelItemLanes>();
  // An item is unparked exactly once: here when its preparation fails or its slot comes at once,
  // otherwise in lane when it is popped from admitted. Missing one would keep the lanes waiting
  // for good; a second would let them leave early.
  auto begin = [&](size_t i) {
    const std::string itemID = fanOutNodeID(group, "sub", i + 1);
    const Context ictx = withCallContext(ctx, itemID, subagent::subSinkFor(itemID, sink), nullptr, planMode);
    auto prepared = task_->PrepareForeground(ictx, std::move(specs[i]));
    if (!prepared) {
      lanes->unpark(n);
      deliver(i, Fail(prepared.error()));
      return;
    }
    TaskTool::PreparedRunPtr run = *prepared;
    std::optional<Result<subagent::Release>> now;
    if (!scheduler) {
      // Without a scheduler there is nothing to give back, so the item gets a release that does
      // nothing and runs straight away.
      now = subagent::Release([] {});
    } else {
      // The callback captures by value because begin may have returned by the time the slot is
      // answered. An empty result here means the item was queued and the callback will bring the
      // answer.
      now = scheduler->AcquireOrQueue(ictx, TaskTool::SlotRequest(*run),
                                      [lanes, i, ictx, run](Result<subagent::Release> slot) {
                                        lanes->admit({i, ictx, run, std::move(slot)});
                                      });
    }
    if (!now) return;  // a thread takes it up once it is answered
    // The item has its thread now, so idle lanes need not wait for this run to end before they
    // leave.
    lanes->unpark(n);
    deliver(i, task_->RunPrepared(ictx, run, std::move(*now)));
  };
  auto lane = [&] {
    for (;;) {
      // Take 3 items, a slot limit of 1 and so 2 lanes. One lane runs item 0; the other begins 1
      // and 2, both get parked, and it sleeps with next = 3 and parked = 2. Each slot that comes
      // back admits one item, a lane takes it, and when parked reaches 0 both lanes can leave.
      std::unique_lock l(lanes->mu);
      lanes->cv.wait(l, [&] { return !lanes->admitted.empty() || lanes->next < n || lanes->parked == 0; });
      // Admitted items come first because they may hold a slot that others are queued for.
      if (!lanes->admitted.empty()) {
        parallelAdmittedItem a = std::move(lanes->admitted.front());
        lanes->admitted.pop_front();
        lanes->unparkLocked(n);
        l.unlock();
        deliver(a.index, task_->RunPrepared(a.ctx, a.run, std::move(a.slot)));
        continue;
      }
      if (lanes->next < n) {
        const size_t i = lanes->next++;
        ++lanes->parked;  // counted before it asks, so no lane leaves while the answer is on its way
        l.unlock();
        begin(i);
        continue;
      }
      // Reached only with nothing admitted, nothing left to begin and nothing parked, so no later
      // item can need this lane.
      return;
    }
  };
  // Without a scheduler every item runs at once; with one, a lane per slot
  // and as many again for items whose slot went back before their save.
  size_t laneCount = n;
  // A limit of 4 gives 8 lanes for 10 items, but only 3 lanes for 3 items.
  if (scheduler) laneCount = std::min(n, static_cast<size_t>(scheduler->Limits().first) * 2);
  std::vector<std::thread> workers;
  workers.reserve(laneCount);
  // The lanes use this function's locals by reference, so no path below may return before they are
  // joined.
  for (size_t k = 0; k < laneCount; ++k) workers.emplace_back(lane);

  size_t settled = 0;
  std::vector<char> done(n, 0);
  // Runs on the calling thread alone. Skipping an index already done keeps settled equal to the
  // number of distinct items, which is what ends the loop below.
  auto settle = [&](subResult r) {
    if (r.index >= n || done[r.index]) return;
    done[r.index] = 1;
    ++settled;
    answers[r.index] = std::move(r.output);
    refs[r.index] = std::move(r.ref);
    errs[r.index] = r.err;
    states[r.index] = !r.err ? std::string(agentgraph::kStateCompleted)
                             : std::string(cancellationError(r.err) ? agentgraph::kStateCancelled
                                                                    : agentgraph::kStateFailed);
    publishGraph(sink, fanOutItemSettledDelta(fanOutNodeID(group, "sub", r.index + 1), states[r.index],
                                              refs[r.index], errs[r.index]));
  };
  bool stopped = false;
  {
    std::unique_lock l(box->mu);
    while (settled < n) {
      // Wakes for a result or for the end of the context; the predicate also covers either having
      // happened before the wait.
      box->cv.wait(l, [&] { return !box->queue.empty() || ctx.Done(); });
      while (!box->queue.empty()) {
        subResult r = std::move(box->queue.front());
        box->queue.pop_front();
        // Released while settling, so that lanes can deliver while this thread publishes.
        l.unlock();
        settle(std::move(r));
        l.lock();
      }
      // Tested only after the queue is drained, so results already delivered keep their own state.
      // If the last one was among them, the call is not counted as stopped.
      if (settled < n && ctx.Done()) {
        stopped = true;
        break;
      }
    }
  }
  if (stopped) {
    // Whatever has not reported takes the context's error. No settled update is published for
    // these items; their states go out with the group's outcome. Results that arrive later stay
    // unread in the collector.
    for (size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      done[i] = 1;
      states[i] = std::string(agentgraph::kStateCancelled);
      errs[i] = ctx.Err();
    }
  }
  // Joined even after a stop, so the call returns only once every lane has finished. It also means
  // all the items' saves are in the group before Commit.
  for (auto& w : workers) w.join();
  ctx.RemoveOnDone(wake);
  // A run whose meta did not reach the disk has no answer to page later.
  for (auto& [ref, err] : saves->Commit()) {
    for (size_t i = 0; i < n; ++i) {
      // Commit names its failures by ref, so the item is found by comparing refs. Its node may
      // already show completed; the group's outcome carries the corrected state.
      if (refs[i] != ref) continue;
      refs[i].clear();
      answers[i].clear();
      errs[i] = err;
      if (states[i] == agentgraph::kStateCompleted) states[i] = std::string(agentgraph::kStateFailed);
    }
  }

  // One cancelled item is enough to end the whole call with an error, even if the context itself
  // is still live; kCanceled then serves as the error. The text goes along as detail, so finished
  // answers are not lost.
  bool anyCancelled = false;
  for (const auto& s : states) anyCancelled |= s == agentgraph::kStateCancelled;
  std::string text = formatParallelTasksAggregate(answers, refs, errs, states, anyCancelled);
  if (anyCancelled) {
    callErr = ctx.Err() ? ctx.Err() : kCanceled;
    return Fail(tool::WithDetailedResult(callErr, tool::DetailedResult{text, {}, std::nullopt}));
  }
  // Also the way out when items failed without a cancellation: the text reports them, and closeOut
  // derives the group's state from states.
  return text;
}

}  // namespace qm::agent
