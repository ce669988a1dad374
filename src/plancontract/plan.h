// The structured plan a planner hands to the host: its records, the
// normalisation that makes any submitted plan well formed, the validation
// that refuses an unusable one, the dependency order of its steps, and the
// Markdown rendering and revision diff shown to the user. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::plancontract {

inline constexpr int kMaxSteps = 50;

// A premise the plan rests on that was not verified.
struct Assumption {
  std::string Text{};     // "text"
  std::string Confirm{};  // "confirm": the cheapest check that would settle it

  bool operator==(const Assumption&) const = default;
};

struct Criterion {
  std::string ID{};  // plan-wide id, assigned by Normalize ("c1", "c2", ...)
  std::string Text{};
  bool Regression = false;
  bool Optional = false;

  bool operator==(const Criterion&) const = default;
};

struct Verification {
  std::string Command{};
  std::string Expect{};

  bool operator==(const Verification&) const = default;
};

// A phase (empty ParentID) or a sub-step of a phase.
struct Step {
  std::string ID{};
  std::string ParentID{};
  std::string Title{};
  std::vector<std::string> DependsOn{};
  std::vector<std::string> VerifiedFiles{};
  std::vector<std::string> CandidateFiles{};
  std::vector<Criterion> Acceptance{};
  std::vector<plancontract::Verification> Verification{};
  std::vector<std::string> Risks{};

  bool operator==(const Step&) const = default;
};

struct Plan {
  std::string ID{};
  int64_t Revision = 0;
  std::string Objective{};
  std::vector<Assumption> Assumptions{};
  std::vector<std::string> NonGoals{};
  std::vector<Step> Steps{};
  bool RequiresApproval = false;

  // A well-formed copy: trimmed texts, unique ids, two levels, clean
  // dependencies, a revision of at least 1. Never fails.
  Plan Normalize() const;
  // Every problem found, one per line, or nothing.
  Result<> Validate() const;
  // Each phase followed by its sub-steps, every sibling group in dependency
  // order. Does not normalise.
  std::vector<Step> Ordered() const;

  bool operator==(const Plan&) const = default;
};

// ---- Rendering and revision diffs ----

struct TextChange {
  std::string Before{};
  std::string After{};

  bool operator==(const TextChange&) const = default;
};

struct StepChange {
  Step Before{};
  Step After{};
  std::vector<std::string> Fields{};  // "title", "phase", "depends_on", ...

  bool operator==(const StepChange&) const = default;
};

struct Diff {
  int64_t FromRevision = 0;
  int64_t ToRevision = 0;
  std::optional<TextChange> Objective{};
  std::vector<Step> Added{};
  std::vector<Step> Removed{};
  std::vector<StepChange> Changed{};
  std::vector<Step> Preserved{};

  // The objective changed or a step was added, removed or changed.
  bool Moved() const;
  // The revision widens the plan.
  bool NeedsApproval() const;
};

// Compact Markdown; "" for a plan with nothing to show.
std::string Render(const Plan& plan);
// Both plans are normalised first; steps are matched by id.
Diff Compare(const Plan& before, const Plan& after);
// "" when the diff has not moved.
std::string RenderDiff(const Diff& diff);

}  // namespace qm::plancontract
