/*
 * Works out the two-level shape of a plan and the order in which its steps are listed. phaseIDs
 * reduces each parent chain to one phase, siblingGroups splits step positions by that result, and
 * sortSiblings orders a group by its dependencies. Plan::Ordered sorts the phases first, then the
 * sub-steps of each phase as it emits it. Groups hold positions into the steps vector, so the same
 * unchanged vector must be passed to each call.
 */
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "plancontract/order_internal.h"

namespace qm::plancontract {

namespace {

std::unordered_map<std::string, size_t> indexByID(const std::vector<Step>& steps) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < steps.size(); ++i) index[steps[i].ID] = i;  // the last wins
  return index;
}

}  // namespace

// Resolved without recursion: a model-sent plan may carry a parent chain as
// long as it likes. Each walk follows parents until a remembered step, a
// step already on the walk (a cycle, which yields empty there) or a step
// without a parent, then settles the walk from its far end back.
std::vector<std::string> phaseIDs(const std::vector<Step>& steps) {
  const auto index = indexByID(steps);
  // An empty, unknown or self-referring ParentID counts as no parent, which makes the step a
  // phase.
  auto parentOf = [&](size_t s) -> std::optional<size_t> {
    const std::string& pid = steps[s].ParentID;
    if (pid.empty()) return std::nullopt;
    auto it = index.find(pid);
    if (it == index.end() || it->second == s) return std::nullopt;
    return it->second;
  };

  // Unset means not settled yet, while an empty string is a settled phase. The outer loop leaves
  // no entry unset, which the final dereference relies on.
  std::vector<std::optional<std::string>> memo(steps.size());
  std::vector<size_t> chain;
  std::unordered_set<size_t> on_chain;
  for (size_t start = 0; start < steps.size(); ++start) {
    if (memo[start]) continue;
    chain.clear();
    on_chain.clear();
    // The phase value of the last chain step's parent, when it has one.
    std::optional<size_t> tail_parent;
    std::string tail_value;
    size_t cur = start;
    while (true) {
      chain.push_back(cur);
      on_chain.insert(cur);
      auto p = parentOf(cur);
      if (!p) break;
      if (memo[*p]) {
        tail_parent = p;
        tail_value = *memo[*p];
        break;
      }
      if (on_chain.count(*p)) {
        tail_parent = p;
        tail_value.clear();
        break;
      }
      cur = *p;
    }
    // Runs back to front because each step takes its value from the next one on the chain, which
    // must already be in memo.
    for (size_t k = chain.size(); k-- > 0;) {
      size_t s = chain[k];
      std::string result;
      std::optional<size_t> parent;
      std::string parent_value;
      if (k + 1 < chain.size()) {
        parent = chain[k + 1];
        parent_value = *memo[chain[k + 1]];
      } else if (tail_parent) {
        parent = tail_parent;
        parent_value = tail_value;
      }
      if (parent) result = !parent_value.empty() ? parent_value : steps[*parent].ID;
      // Reached in a parent cycle: with a → b → c → a walked from a, c gets "a", b inherits it,
      // and a would become its own phase. Clearing the value makes a the phase.
      if (result == steps[s].ID) result.clear();
      memo[s] = std::move(result);
    }
  }
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (auto& m : memo) out.push_back(std::move(*m));
  return out;
}

std::vector<std::vector<size_t>> siblingGroups(const std::vector<Step>& steps, const std::vector<std::string>& phases) {
  std::vector<std::vector<size_t>> groups(1);
  std::unordered_map<std::string, size_t> group_of;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (phases[i].empty()) {
      groups[0].push_back(i);
      continue;
    }
    // groups.size() is the index the new group is about to get, so a fresh key must be followed by
    // exactly one emplace_back.
    auto [it, fresh] = group_of.emplace(phases[i], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

sortedGroup sortSiblings(const std::vector<Step>& steps, const std::vector<size_t>& group) {
  sortedGroup out;
  if (group.size() < 2) {
    out.order = group;
    return out;
  }
  std::unordered_map<std::string, size_t> index;  // id -> position in group, the last wins
  for (size_t g = 0; g < group.size(); ++g) index[steps[group[g]].ID] = g;
  std::vector<std::vector<size_t>> deps(group.size());
  for (size_t g = 0; g < group.size(); ++g) {
    for (const auto& d : steps[group[g]].DependsOn) {
      auto it = index.find(d);
      // A dependency outside the group, or on the step itself, has no say in the order.
      if (it != index.end() && it->second != g) deps[g].push_back(it->second);
    }
  }
  std::vector<bool> placed(group.size(), false);
  size_t left = group.size();
  // Every scan starts again from the first step: that fixes the tie-break.
  while (left > 0) {
    bool found = false;
    for (size_t g = 0; g < group.size(); ++g) {
      if (placed[g]) continue;
      bool ready = true;
      for (size_t d : deps[g]) {
        if (!placed[d]) {
          ready = false;
          break;
        }
      }
      if (!ready) continue;
      placed[g] = true;
      --left;
      out.order.push_back(group[g]);
      found = true;
      break;
    }
    // Nothing is ready, so the remaining steps are in a cycle or wait on one. They are appended in
    // listed order so that none is lost.
    if (!found) {
      for (size_t g = 0; g < group.size(); ++g) {
        if (!placed[g]) out.order.push_back(group[g]);
      }
      out.cycle = true;
      break;
    }
  }
  return out;
}

// Recomputes the phases instead of reading ParentID, so a deeper parent chain still lands under
// its top phase. Sub-steps are matched to phases by ID; unique IDs are what guarantee that each
// step appears once.
std::vector<Step> Plan::Ordered() const {
  std::vector<Step> out;
  if (Steps.empty()) return out;
  const auto phases = phaseIDs(Steps);
  std::vector<size_t> top;
  for (size_t i = 0; i < Steps.size(); ++i) {
    if (phases[i].empty()) top.push_back(i);
  }
  for (size_t p : sortSiblings(Steps, top).order) {
    out.push_back(Steps[p]);
    std::vector<size_t> subs;
    for (size_t i = 0; i < Steps.size(); ++i) {
      if (!phases[i].empty() && phases[i] == Steps[p].ID) subs.push_back(i);
    }
    for (size_t s : sortSiblings(Steps, subs).order) out.push_back(Steps[s]);
  }
  return out;
}

}  // namespace qm::plancontract
