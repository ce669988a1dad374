// Permission rules: the three text forms ("Tool", "Tool(subject)",
// "Tool=literal"), tool families, the subjects of a call, how a rule's
// subject matches a call's (glob, literal, bash command prefix) and the rule
// texts written for grants. Pure functions, safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::permission {

// What a rule's texts imply, worked out once when the rule is parsed.
struct RuleFacts;

struct Rule {
  std::string Tool;      // as written, trimmed
  std::string Subject;   // empty: every call of the tool
  bool Literal = false;  // the "=" form: compared byte for byte

  // Shared and immutable; set by ParseRule.
  std::shared_ptr<const RuleFacts> facts;

  bool operator==(const Rule& o) const { return Tool == o.Tool && Subject == o.Subject && Literal == o.Literal; }
};

std::optional<Rule> ParseRule(std::string_view text);
// The valid rules of a list, in order; invalid texts drop out.
std::vector<Rule> parseRules(const std::vector<std::string>& texts);
// parseRules, plus a bash prefix rule after each bare legacy cmdlet rule.
std::vector<Rule> parseDenyRules(const std::vector<std::string>& texts);
// "Out-File", "Add-Content" or "Set-Content" for those names in any case.
std::optional<std::string> legacyBarePowerShellDenyCmdlet(std::string_view name);

// The text of a rule as it is written back: "Tool", "Tool=subject" or "Tool(subject)".
std::string RuleText(const Rule& rule);

// "bash" for bash/Bash, "file_mutation" for edit/Edit/file_mutation, else the name.
std::string familyName(std::string_view tool);
bool isFileMutationTool(std::string_view tool);

// The subjects of a call from its JSON arguments: none, one, or two for a move.
std::vector<std::string> Subjects(std::string_view arguments_json);

bool ruleToolMatches(std::string_view rule_tool, std::string_view call_tool);
bool ruleToolCompatible(std::string_view a, std::string_view b);

// Allow side, and the stricter deny-and-ask side that sees prefixes through
// dynamic tails, wrappers (sudo, env, command, exec, nohup, builtin) and
// program paths.
bool ruleSubjectMatches(std::string_view rule_tool, std::string_view subject, bool literal, std::string_view value);
bool rawRuleSubjectMatches(std::string_view rule_tool, std::string_view subject, bool literal, std::string_view value);

std::optional<std::string> bashPrefixBase(std::string_view subject);
bool bashPrefixMatches(std::string_view base, std::string_view command);
bool rawBashPrefixMatches(std::string_view base, std::string_view command);

bool matchAny(const std::vector<Rule>& rules, std::string_view tool, std::string_view value);
bool matchAnyRaw(const std::vector<Rule>& rules, std::string_view tool, std::string_view value);
bool matchAnyExact(const std::vector<Rule>& rules, std::string_view tool, std::string_view value);
bool matchAnyAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view value);

// The prefix rule subject that widens a grant to a command family, or empty.
std::string BashCommandPrefix(std::string_view command);

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject);
std::string RememberRuleForScope(std::string_view tool, std::string_view subject);

bool RuleMatchesString(std::string_view rule_text, std::string_view tool, std::string_view subject);
// Whether existing makes candidate redundant in a rule list.
bool RuleCoversString(std::string_view existing, std::string_view candidate);

}  // namespace qm::permission
