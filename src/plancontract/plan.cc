/*
 * Turns a submitted plan into a well-formed copy and reports what makes a plan unusable. Normalize
 * cleans the texts, drops blank entries, then has normalizeSteps assign IDs and repair the
 * references between steps. Validate changes nothing and works on the plan as it stands,
 * collecting problems instead of stopping at the first. Some problems, such as too many steps or a
 * dependency cycle, survive normalisation, so a normalised plan can still fail validation.
 */
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "plancontract/order_internal.h"
#include "plancontract/plan.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::plancontract {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Duplicates are judged after trimming and by exact case, and the first occurrence keeps its
// place: " a ", "", "a", "A" becomes "a", "A".
std::vector<std::string> cleanStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : in) {
    std::string t = trimmed(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Criterion> cleanCriteria(const std::vector<Criterion>& in) {
  std::vector<Criterion> out;
  for (const auto& c : in) {
    std::string t = trimmed(c.Text);
    if (t.empty()) continue;
    out.push_back(
        Criterion{.ID = trimmed(c.ID), .Text = std::move(t), .Regression = c.Regression, .Optional = c.Optional});
  }
  return out;
}

// Either field alone is enough to keep an entry; it is dropped only when both are blank.
std::vector<Verification> cleanVerifications(const std::vector<Verification>& in) {
  std::vector<Verification> out;
  for (const auto& v : in) {
    Verification t{.Command = trimmed(v.Command), .Expect = trimmed(v.Expect)};
    if (t.Command.empty() && t.Expect.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// First holders keep their id, later repeats lose it; then every id-less
// item gets the next free generated id.
template <class Item, class Format>
void assignIDs(std::vector<Item*>& items, Format format) {
  // Two passes are needed so that a generated ID cannot take one given further down: for an empty
  // ID followed by "plan_step_01", the first step becomes "plan_step_02".
  std::unordered_set<std::string> used;
  for (Item* it : items) {
    if (it->ID.empty()) continue;
    if (!used.insert(it->ID).second) it->ID.clear();
  }
  int counter = 1;
  for (Item* it : items) {
    if (!it->ID.empty()) continue;
    while (true) {
      std::string id = format(counter++);
      if (used.insert(id).second) {
        it->ID = std::move(id);
        break;
      }
    }
  }
}

// The collected pointers point into the vector, so it must not grow or shrink until assignIDs
// returns.
void assignStepIDs(std::vector<Step>& steps) {
  std::vector<Step*> items;
  for (auto& s : steps) items.push_back(&s);
  assignIDs(items, [](int n) { return fmt::format("plan_step_{:02d}", n); });
}

// Criteria of all steps go into one list, so their numbering continues from step to step.
void assignCriterionIDs(std::vector<Step>& steps) {
  std::vector<Criterion*> items;
  for (auto& s : steps) {
    for (auto& c : s.Acceptance) items.push_back(&c);
  }
  assignIDs(items, [](int n) { return fmt::format("c{}", n); });
}

// phaseIDs finishes before the first ParentID is overwritten, so no walk sees a half-repaired
// chain.
void repairParents(std::vector<Step>& steps) {
  auto phases = phaseIDs(steps);
  for (size_t i = 0; i < steps.size(); ++i) steps[i].ParentID = std::move(phases[i]);
}

void repairDependencies(std::vector<Step>& steps) {
  std::unordered_set<std::string> ids;
  for (const auto& s : steps) ids.insert(s.ID);
  for (auto& s : steps) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (auto& d : s.DependsOn) {
      // The insert comes last so that only dependencies worth keeping are recorded as seen.
      if (d == s.ID || !ids.count(d) || !seen.insert(d).second) continue;
      kept.push_back(std::move(d));
    }
    s.DependsOn = std::move(kept);
  }
}

std::vector<Step> normalizeSteps(const std::vector<Step>& in) {
  std::vector<Step> steps;
  for (const auto& s : in) {
    std::string title = trimmed(s.Title);
    if (title.empty()) continue;
    steps.push_back(Step{
        .ID = trimmed(s.ID),
        .ParentID = trimmed(s.ParentID),
        .Title = std::move(title),
        .DependsOn = cleanStrings(s.DependsOn),
        .VerifiedFiles = cleanStrings(s.VerifiedFiles),
        .CandidateFiles = cleanStrings(s.CandidateFiles),
        .Acceptance = cleanCriteria(s.Acceptance),
        .Verification = cleanVerifications(s.Verification),
        .Risks = cleanStrings(s.Risks),
    });
  }
  // IDs must be final before references are repaired, since both repairs look steps up by ID. A
  // reference may thus name a generated ID, and one to a step dropped for its blank title is
  // treated as unknown.
  assignStepIDs(steps);
  assignCriterionIDs(steps);
  repairParents(steps);
  repairDependencies(steps);
  return steps;
}

}  // namespace

Plan Plan::Normalize() const {
  Plan out;
  out.ID = trimmed(ID);
  out.Revision = Revision <= 0 ? 1 : Revision;
  out.Objective = trimmed(Objective);
  out.RequiresApproval = RequiresApproval;
  out.NonGoals = cleanStrings(NonGoals);
  for (const auto& a : Assumptions) {
    std::string t = trimmed(a.Text);
    if (t.empty()) continue;
    out.Assumptions.push_back(Assumption{.Text = std::move(t), .Confirm = trimmed(a.Confirm)});
  }
  out.Steps = normalizeSteps(Steps);
  return out;
}

// Problems are joined in the order found: plan-wide ones, then those of each step, then dependency
// cycles.
Result<> Plan::Validate() const {
  std::vector<std::string> problems;
  if (text::TrimSpace(Objective).empty()) problems.push_back("plan has no objective");
  if (Steps.empty()) problems.push_back("plan has no steps");
  if (Steps.size() > static_cast<size_t>(kMaxSteps)) {
    problems.push_back(fmt::format("plan has {} steps; the limit is {}", Steps.size(), kMaxSteps));
  }
  std::unordered_set<std::string> seen;
  for (const auto& s : Steps) {
    if (text::TrimSpace(s.Title).empty()) problems.push_back(fmt::format("step {} has no title", text::Q(s.ID)));
    std::string id = trimmed(s.ID);
    if (!id.empty()) {
      if (!seen.insert(id).second) problems.push_back(fmt::format("step id {} is used more than once", text::Q(id)));
    } else {
      problems.push_back(fmt::format("step {} has no id", text::Q(s.Title)));
    }
  }
  const auto phases = phaseIDs(Steps);
  for (const auto& group : siblingGroups(Steps, phases)) {
    if (!sortSiblings(Steps, group).cycle) continue;
    std::vector<std::string_view> ids;
    // Names the whole sibling group, including steps that are not part of the cycle, because
    // sortSiblings reports only that a cycle exists.
    for (size_t i : group) ids.push_back(Steps[i].ID);
    problems.push_back(fmt::format("steps {} form a dependency cycle", text::Join(ids, ", ")));
  }
  if (problems.empty()) return Ok();
  return Fail(Error::New(text::Join(problems, "\n")));
}

}  // namespace qm::plancontract
