/*
 * Produces the Markdown shown for a plan and for the difference between two revisions. Render and
 * Compare normalise their input first, so they can rely on unique IDs, trimmed texts and two
 * levels of steps. Compare sorts the steps into added, removed, changed and preserved, and
 * RenderDiff prints that result without looking at the plans again. Output is built by appending
 * newline-terminated lines to one string, and a final trim removes the surplus at the ends.
 */
#include <fmt/format.h>

#include <unordered_map>

#include "plancontract/plan.h"
#include "text/strings.h"

namespace qm::plancontract {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Assumption and non-goal texts lose a leading list marker.
std::string continuation(std::string_view s) {
  for (std::string_view marker : {"- ", "* ", "+ "}) {
    // Returns after one marker, so a second marker behind it stays part of the text.
    if (s.starts_with(marker)) return std::string(text::TrimSpace(s.substr(marker.size())));
  }
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // The length check comes before s[i + 1] is read and leaves a bare "3." alone. For "12) run it",
  // i is 2 and the text resumes at position 4.
  if (i > 0 && i + 1 < s.size() && (s[i] == '.' || s[i] == ')') && s[i + 1] == ' ') {
    return std::string(text::TrimSpace(s.substr(i + 2)));
  }
  return std::string(s);
}

void section(std::string& b, std::string_view name) {
  // The preceding line already ends in a newline, so this one makes a blank line between sections.
  // The first section gets none.
  if (!b.empty()) b += '\n';
  b += fmt::format("**{}**\n", name);
}

void renderDetail(std::string& b, const Step& s, std::string_view indent) {
  if (!s.VerifiedFiles.empty()) b += fmt::format("{}verified: {}\n", indent, text::Join(s.VerifiedFiles, ", "));
  if (!s.CandidateFiles.empty()) b += fmt::format("{}candidate: {}\n", indent, text::Join(s.CandidateFiles, ", "));
  for (const auto& c : s.Acceptance) {
    std::string kind = c.Regression ? "regression" : "accept";
    if (c.Optional) kind += " (optional)";
    b += fmt::format("{}{} [{}]: {}\n", indent, kind, c.ID, c.Text);
  }
  for (const auto& v : s.Verification) {
    // After Normalize, an entry without a command has an expectation, so the fallback phrase does
    // not stand alone in Render.
    std::string line = v.Command.empty() ? "any verification command" : v.Command;
    if (!v.Expect.empty()) line += " — " + v.Expect;
    b += fmt::format("{}verify: {}\n", indent, line);
  }
  for (const auto& r : s.Risks) b += fmt::format("{}risk: {}\n", indent, r);
}

std::string step_line(const Step& s) { return s.ID + "  " + s.Title; }

void diffSection(std::string& b, std::string_view name, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // The newline is added even at the start of the text; RenderDiff trims it when no heading
  // precedes it.
  b += fmt::format("\n**{}**\n", name);
  for (const auto& l : lines) b += fmt::format("  {}\n", l);
}

// Lists are compared element by element, so a mere reordering counts as a change. Criteria also
// compare their IDs and flags. The step ID is left out because Compare has already matched on it.
std::vector<std::string> changedFields(const Step& a, const Step& b) {
  std::vector<std::string> out;
  if (a.Title != b.Title) out.push_back("title");
  if (a.ParentID != b.ParentID) out.push_back("phase");
  if (a.DependsOn != b.DependsOn) out.push_back("depends_on");
  if (a.VerifiedFiles != b.VerifiedFiles) out.push_back("verified_files");
  if (a.CandidateFiles != b.CandidateFiles) out.push_back("candidate_files");
  if (a.Acceptance != b.Acceptance) out.push_back("acceptance");
  if (a.Verification != b.Verification) out.push_back("verification");
  if (a.Risks != b.Risks) out.push_back("risks");
  return out;
}

}  // namespace

std::string Render(const Plan& in) {
  Plan p = in.Normalize();
  std::string b;
  if (!p.Objective.empty()) b += fmt::format("**Objective** — {}\n", p.Objective);
  if (!p.Assumptions.empty()) {
    section(b, "Assumptions");
    for (const auto& a : p.Assumptions) {
      if (!a.Confirm.empty()) {
        b += fmt::format("  {} (confirm: {})\n", continuation(a.Text), a.Confirm);
      } else {
        b += fmt::format("  {}\n", continuation(a.Text));
      }
    }
  }
  if (!p.NonGoals.empty()) {
    section(b, "Non-goals");
    for (const auto& n : p.NonGoals) b += fmt::format("  {}\n", continuation(n));
  }
  if (!p.Steps.empty()) {
    section(b, "Plan");
    int phase = 0;
    // Ordered puts sub-steps right after their phase, so one flat loop yields the nesting. Only
    // phases advance the number, which reflects dependency order rather than submitted order.
    for (const auto& s : p.Ordered()) {
      if (s.ParentID.empty()) {
        b += fmt::format("{}. {}\n", ++phase, s.Title);
        renderDetail(b, s, "   ");
      } else {
        b += fmt::format("   - {}\n", s.Title);
        renderDetail(b, s, "     ");
      }
    }
  }
  return std::string(text::TrimSpace(b));
}

bool Diff::Moved() const { return Objective || !Added.empty() || !Removed.empty() || !Changed.empty(); }

bool Diff::NeedsApproval() const {
  // A new objective or an added step is enough by itself. For changed steps only growth in the
  // four counts below matters: replacing one risk with another leaves the count equal and needs no
  // approval.
  if (Objective || !Added.empty()) return true;
  for (const auto& c : Changed) {
    if (c.After.Risks.size() > c.Before.Risks.size() || c.After.Acceptance.size() > c.Before.Acceptance.size() ||
        c.After.VerifiedFiles.size() > c.Before.VerifiedFiles.size() ||
        c.After.CandidateFiles.size() > c.Before.CandidateFiles.size()) {
      return true;
    }
  }
  return false;
}

Diff Compare(const Plan& before_in, const Plan& after_in) {
  Plan before = before_in.Normalize();
  Plan after = after_in.Normalize();
  Diff d;
  d.FromRevision = before.Revision;
  d.ToRevision = after.Revision;
  if (before.Objective != after.Objective) d.Objective = TextChange{before.Objective, after.Objective};
  std::unordered_map<std::string, Step> index;
  // Holds copies, so entries can be moved out below while before stays intact for the last loop.
  for (const auto& s : before.Steps) index[s.ID] = s;
  for (const auto& s : after.Ordered()) {
    auto it = index.find(s.ID);
    if (it == index.end()) {
      d.Added.push_back(s);
      continue;
    }
    Step old = std::move(it->second);
    // Erasing matched steps leaves only the removed ones in the index. This relies on Normalize
    // having made the IDs unique.
    index.erase(it);
    auto fields = changedFields(old, s);
    if (fields.empty()) {
      d.Preserved.push_back(s);
    } else {
      d.Changed.push_back(StepChange{.Before = std::move(old), .After = s, .Fields = std::move(fields)});
    }
  }
  // Walks the earlier plan rather than the index, because a hash map has no stable order to print.
  for (const auto& s : before.Ordered()) {
    if (index.count(s.ID)) d.Removed.push_back(s);
  }
  return d;
}

std::string RenderDiff(const Diff& d) {
  // A difference in revision number alone does not count as a move and gives an empty text.
  if (!d.Moved()) return "";
  std::string b;
  if (d.FromRevision > 0 && d.ToRevision > 0) b += fmt::format("**Revision {} → {}**\n", d.FromRevision, d.ToRevision);
  if (d.Objective) b += fmt::format("\n**Objective**\n  was: {}\n  now: {}\n", d.Objective->Before, d.Objective->After);
  auto lines = [](const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(step_line(s));
    return out;
  };
  diffSection(b, "Added", lines(d.Added));
  diffSection(b, "Removed", lines(d.Removed));
  std::vector<std::string> changed;
  for (const auto& c : d.Changed) {
    // Shows the title from the later revision, followed by the changed fields, as in "plan_step_01
    // Reproduce both failures (title, acceptance)".
    changed.push_back(fmt::format("{} ({})", step_line(c.After), text::Join(c.Fields, ", ")));
  }
  diffSection(b, "Changed", changed);
  diffSection(b, "Preserved", lines(d.Preserved));
  return std::string(text::TrimSpace(b));
}

}  // namespace qm::plancontract
