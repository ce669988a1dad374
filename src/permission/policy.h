// The permission policy: whether one tool call may run (allow), needs a human
// answer (ask) or must not run (deny), from a fallback mode, the user's allow,
// ask and deny rules, the session's grants and one opt-in for bash commands
// that nest or hide what they run. A Policy is a cheap value: its rule lists
// are parsed once and shared, never changed in place. Deciding is pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission/bash_scope.h"
#include "permission/rule.h"
#include "shellsafe/shellsafe.h"

namespace qm::permission {

// Ordered by strictness.
enum class Decision : uint8_t { Allow = 0, Ask = 1, Deny = 2 };

// "allow", "ask", "deny", else "unknown".
std::string String(Decision d);
// Trimmed and lower-cased: "deny", "allow", anything else ask.
Decision ParseDecision(std::string_view mode);

struct RuleIndex;

// An immutable, shared list of parsed rules; copies share it.
class RuleList {
 public:
  RuleList();
  RuleList(std::vector<Rule> rules);  // NOLINT(google-explicit-constructor): a list is its rules

  const std::vector<Rule>& rules() const { return *rules_; }
  operator const std::vector<Rule>&() const { return *rules_; }  // NOLINT(google-explicit-constructor)
  size_t size() const { return rules_->size(); }
  bool empty() const { return rules_->empty(); }
  auto begin() const { return rules_->begin(); }
  auto end() const { return rules_->end(); }

  // A new list: these rules followed by more; this one is unchanged.
  RuleList Append(const std::vector<Rule>& more) const;

  // Where its bash rules are by first word; null for an empty list.
  const RuleIndex* index() const { return index_.get(); }

 private:
  std::shared_ptr<const std::vector<Rule>> rules_;
  std::shared_ptr<const RuleIndex> index_;
};

struct Policy {
  Decision Mode = Decision::Ask;  // for a call no rule names and that is not read-only
  RuleList Allow;
  RuleList Ask;
  RuleList Deny;
  RuleList SessionAllow;          // consulted before Ask
  bool AllowDynamicBash = false;  // an allow fallback also covers nested or indirect bash
  // Set when bash commands run outside the OS sandbox: a git command whose
  // repository configures a program is no reader, and an allow fallback that
  // the user's own mode does not give (a gate's, under a tool approval mode)
  // covers only a command that reads or is a known-safe mutation inside this
  // scope; every other command asks, since nothing else contains it.
  std::shared_ptr<const BashScope> UnconfinedBash;
  // The fallback and the opt-in as the user's settings give them, which
  // gates keep while they change Mode and AllowDynamicBash.
  Decision ConfiguredMode = Decision::Ask;
  bool ConfiguredDynamicBash = false;

  Policy WithSessionAllow(const std::vector<std::string>& texts) const;
  // Also the user's own opt-in: the settings give it.
  Policy WithAllowDynamicBashFallback(bool allow) const;
  Policy WithUnconfinedBash(std::shared_ptr<const BashScope> scope) const;

  Decision Decide(std::string_view tool, bool read_only, std::string_view arguments_json) const;
  Decision DecideSubjects(std::string_view tool, bool read_only, const std::vector<std::string>& subjects) const;
  Decision DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const;
  // Whether a deny rule names a whole subject of the call; mode and other lists aside.
  bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const;
  // The text of the ask or deny rule behind a decision, for messages.
  std::optional<std::string> MatchedRule(std::string_view tool, Decision decision,
                                         std::string_view arguments_json) const;
};

Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny);

// An install_source plan rated high: asked even where the fallback allows.
bool subjectRequiresHuman(std::string_view tool, std::string_view subject);

}  // namespace qm::permission
