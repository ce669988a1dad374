/*
 * Turns a list of task items into a dependency graph held by position, refuses lists that cannot
 * be scheduled, and renders the results as text. newFleetPlan resolves ids and edges first, then
 * calls rejectCycles before computeReachability and computeRanks, because the rank recursion ends
 * only on an acyclic graph. The reachable sets then serve two later steps:
 * validateConcurrentWriteClaims reads them to see which items are ordered, and skipDependents
 * reads them to find what lies behind an item. Vectors count from 0, while messages to the user
 * count from 1.
 */
#include <algorithm>
#include <deque>
#include <functional>

#include "agent/context/usage.h"
#include "agent/delegation/subagent_fleet.h"
#include "agent/delegation/subagent_graph.h"
#include "agent/subagent/answers.h"
#include "provider/errors.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

Result<fleetPlan> newFleetPlan(const std::vector<fleetTaskItem>& items, bool fail_fast) {
  fleetPlan p;
  const size_t n = items.size();
  p.failFast = fail_fast;
  p.ids.resize(n);
  p.defaultID.resize(n);
  p.deps.resize(n);
  p.dependents.resize(n);
  std::map<std::string, size_t> byID;
  for (size_t i = 0; i < n; ++i) {
    std::string id = text::Trimmed(items[i].ID);
    p.defaultID[i] = id.empty();
    // A default id shares the map with declared ids, so the two can collide: if task 1 declares
    // "3" and task 3 declares nothing, task 3 is refused as a duplicate of task 1.
    if (id.empty()) id = std::to_string(i + 1);
    if (auto it = byID.find(id); it != byID.end())
      return Fail(Error::New(text::Sprintf("task %d: id %q is already used by task %d", static_cast<int64_t>(i + 1),
                                           id, static_cast<int64_t>(it->second + 1))));
    byID.emplace(id, i);
    p.ids[i] = std::move(id);
  }
  // Edges need a second pass because depends_on may name an item that comes later in the list; by
  // now byID holds every id.
  for (size_t j = 0; j < n; ++j) {
    for (const std::string& raw : items[j].DependsOn) {
      const std::string dep = text::Trimmed(raw);
      auto it = byID.find(dep);
      if (it == byID.end())
        return Fail(Error::New(text::Sprintf("task %d (%q): depends_on %q matches no task id",
                                             static_cast<int64_t>(j + 1), p.ids[j], dep)));
      if (it->second == j)
        return Fail(Error::New(text::Sprintf("task %d (%q): depends_on itself", static_cast<int64_t>(j + 1), p.ids[j])));
      // A dependency named twice adds one edge, which keeps deps and dependents exact mirrors of
      // each other without repeats.
      if (std::find(p.deps[j].begin(), p.deps[j].end(), it->second) != p.deps[j].end()) continue;
      p.deps[j].push_back(it->second);
      p.dependents[it->second].push_back(j);
    }
  }
  for (auto& d : p.dependents) std::sort(d.begin(), d.end());
  if (Error e = p.rejectCycles()) return Fail(e);
  p.computeReachability();
  p.computeRanks();
  return p;
}

// Takes away items whose dependencies are all taken, until none is left to take. Whatever remains
// is on a cycle or waits behind one: with a and b depending on each other and c on b, nothing is
// taken and the message lists a, b and c.
Error fleetPlan::rejectCycles() const {
  const size_t n = ids.size();
  std::vector<size_t> indegree(n);
  for (size_t i = 0; i < n; ++i) indegree[i] = deps[i].size();
  std::deque<size_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) queue.push_back(i);
  size_t taken = 0;
  while (!queue.empty()) {
    const size_t at = queue.front();
    queue.pop_front();
    ++taken;
    // Each edge is counted down once, so a count reaches zero a single time and no item is queued
    // twice.
    for (size_t d : dependents[at])
      if (--indegree[d] == 0) queue.push_back(d);
  }
  if (taken == n) return Error();
  std::vector<std::string> stuck;
  for (size_t i = 0; i < n; ++i)
    if (indegree[i] > 0) stuck.push_back(ids[i]);
  return Error::New("depends_on forms a cycle through: " + text::Join(stuck, ", "));
}

// Fills reachable[i] with the direct and indirect dependents of i, found by a depth-first walk.
// Since cycles were refused earlier, i is never in its own set.
void fleetPlan::computeReachability() {
  const size_t n = ids.size();
  reachable.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> stack(dependents[i].begin(), dependents[i].end());
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      // The insert doubles as the visited check, so an item reached by two routes is expanded
      // once.
      if (!reachable[i].insert(at).second) continue;
      for (size_t d : dependents[at]) stack.push_back(d);
    }
  }
}

void fleetPlan::computeRanks() {
  const size_t n = ids.size();
  rank.assign(n, -1);
  // The rank is the length of the longest chain of dependents behind an item, and -1 marks one not
  // yet computed. For c depending on b and b on a, the ranks are a=2, b=1, c=0.
  std::function<int(size_t)> of = [&](size_t i) -> int {
    if (rank[i] >= 0) return rank[i];
    int best = 0;
    for (size_t d : dependents[i]) best = std::max(best, of(d) + 1);
    return rank[i] = best;
  };
  for (size_t i = 0; i < n; ++i) of(i);
}

std::string fleetPlan::describe(size_t i) const {
  if (i < defaultID.size() && defaultID[i]) return text::Sprintf("task %d", static_cast<int64_t>(i + 1));
  return text::Sprintf("task %s (%q)", std::to_string(i + 1), ids[i]);
}

Error fleetPlan::validateConcurrentWriteClaims(const std::vector<subagent::WritePathSet>& claims) const {
  const size_t n = std::min(claims.size(), ids.size());
  for (size_t i = 0; i < n; ++i) {
    if (claims[i].Empty()) continue;
    for (size_t j = i + 1; j < n; ++j) {
      if (claims[j].Empty()) continue;
      // A path in either direction means one item waits for the other, even without a direct edge:
      // if 3 depends on 2 and 2 on 1, tasks 1 and 3 may claim the same file. Both directions are
      // tested because a dependency may point forward in the list.
      if (reachable[i].contains(j) || reachable[j].contains(i)) continue;
      if (claims[i].Overlaps(claims[j]))
        return Error::New(text::Sprintf("%s and %s can run at the same time and their write claims conflict; add a "
                                        "depends_on between them or give them disjoint write_paths",
                                        describe(i), describe(j)));
    }
  }
  return Error();
}

// Works on the whole reachable set, so one call covers indirect dependents too. The failure of
// results[i] must be set before the call, since it is copied; items no longer pending keep their
// own outcome.
void fleetPlan::skipDependents(std::vector<fleetItemResult>& results, size_t i) const {
  for (size_t d : reachable[i]) {
    if (d >= results.size() || results[d].status != agentgraph::kStatePending) continue;
    results[d].status = std::string(kGraphStateSkipped);
    results[d].failure = results[i].failure;
    results[d].err = Error::New(text::Sprintf("skipped: depends on %q, which did not complete", ids[i]));
  }
}

fleetFailureClass classifyFleetFailure(const Error& err) {
  if (!err) return "";
  // Tested before the API status, so an overflow that also matches APIError is reported as
  // exhausted context and not as a rejection.
  if (Is(err, kContextOverflowCompactionFailed) || provider::IsContextOverflow(err)) return "context.exhausted";
  if (As<provider::StreamInterruptedError>(err)) return "provider.transient";
  if (const auto* api = As<provider::APIError>(err)) {
    const int s = api->Status;
    // For example, 429 and 503 count as transient, while 400 and 401 fall through to rejected.
    if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return "provider.transient";
    return "provider.rejected";
  }
  return "";
}

std::string formatFleetAggregate(const std::vector<fleetItemResult>& results, bool cancelled) {
  const size_t n = results.size();
  size_t answered = 0;
  for (const auto& r : results) answered += agentgraph::Answered(r.status);
  std::string heading;
  // Cancellation decides the heading even if every task answered. Otherwise the count decides, and
  // an empty list reads as completed with 0 tasks.
  if (cancelled)
    heading = text::Sprintf("Cancelled fleet after completing %d of %d tasks:\n", static_cast<int64_t>(answered),
                            static_cast<int64_t>(n));
  else if (answered < n)
    heading = text::Sprintf("Fleet finished, %d of %d tasks answered:\n", static_cast<int64_t>(answered),
                            static_cast<int64_t>(n));
  else
    heading = text::Sprintf("Completed fleet of %d tasks:\n", static_cast<int64_t>(n));
  std::vector<subagent::subagentAggregateItem> items;
  for (size_t j = 0; j < n; ++j) {
    const fleetItemResult& r = results[j];
    subagent::subagentAggregateItem it;
    it.header = text::Sprintf("── task-%d", static_cast<int64_t>(j + 1));
    if (!text::TrimSpace(r.profile).empty()) it.header += " profile=" + subagent::boundedInline(r.profile, 80);
    it.header += " ──\n";
    it.ref = r.ref;
    const std::string reason = r.failure.empty() ? "" : " reason=" + r.failure;
    const std::string errText = r.err ? subagent::boundedInline(r.err.Message(), 256) : "";
    if (r.status == agentgraph::kStateCompleted) {
      it.status = "status: completed\n";
      it.answer = text::Trimmed(r.output);
    } else if (r.status == agentgraph::kStateAdopted) {
      it.status = "status: adopted (not run; the answer below is the reference's)\n";
      it.answer = text::Trimmed(r.output);
    } else if (r.status == agentgraph::kStateFailed) {
      it.status = "status: failed" + reason + "\n";
      if (r.err) it.detail = "[FAILED] " + errText + "\n";
    } else if (r.status == kGraphStateSkipped) {
      it.status = "status: skipped" + reason + "\n";
      if (r.err) it.detail = "[SKIPPED] " + errText + "\n";
    } else {
      // Any other state, pending included, is printed under its own name.
      it.status = "status: " + r.status + "\n";
      if (r.err) it.detail = "[CANCELLED] " + errText + "\n";
    }
    items.push_back(std::move(it));
  }
  return subagent::formatBoundedSubagentAggregate(heading, items);
}

}  // namespace qm::agent
