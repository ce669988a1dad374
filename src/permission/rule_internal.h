// Private to qm_permission: the facts a rule carries from its parse, and one
// call subject whose bash analyses are worked out at most once per decision,
// so that matching a list of rules never parses anything again.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "permission/bash_approval.h"
#include "permission/policy.h"
#include "permission/rule.h"
#include "shellparse/shellparse.h"

namespace qm::permission {

struct RuleFacts {
  std::string family;          // familyName(Tool)
  bool bash = false;           // family is "bash"
  bool file_mutation = false;  // family is "file_mutation"
  bool wildcard = false;       // Subject holds "*" or "?"
  bool prefix = false;         // a bash-family rule with a prefix base
  std::string base;            // the prefix base
  std::string base_trimmed;    // the base without surrounding white space
  bool base_static = false;    // the base is a static command of at least one word
  std::vector<std::string> base_words;
  std::string base_program;    // ExecutableBase of the first base word
  bool legacy_cmdlet = false;  // the first base word is a legacy cmdlet
};

// StaticFields of the command without its harmless redirections, answered
// once per text under a memo (in scratch without one) and living as long.
const shellparse::StaticFieldsResult& bashAllowFieldsRef(std::string_view command,
                                                        shellparse::StaticFieldsResult& scratch);
// The segments DecomposeBashCommand gives, from the memo (scratch without one).
const std::vector<std::string>& bashSegmentsRef(std::string_view command, std::vector<std::string>& scratch);

// Facts for a rule of these texts (also for rules made without ParseRule).
std::shared_ptr<const RuleFacts> factsFor(std::string_view tool, std::string_view subject, bool literal);

// One subject of a call, analysed lazily. Not shared between threads, made
// inside the memo of the decision it serves (its answers may live there),
// and outlived by the text it views.
class SubjectView {
 public:
  explicit SubjectView(std::string_view text) : text_(text) {}
  SubjectView(const SubjectView&) = delete;
  SubjectView& operator=(const SubjectView&) = delete;

  // The answers are asked for once per rule of a scan: the memoised ones
  // answer inline, the first asking works them out.
  std::string_view text() const { return text_; }
  std::string_view trimmed() { return trimmed_ ? *trimmed_ : trim(); }
  // StaticFields of the command without its harmless redirections.
  const shellparse::StaticFieldsResult& allowFields() {
    return allow_fields_ != nullptr ? *allow_fields_ : analyseAllowFields();
  }
  // AnalyzeApprovalFeatures of the command as given.
  const std::optional<shellparse::ApprovalFeatures>& features() {
    return features_ != nullptr ? *features_ : analyseFeatures();
  }
  // The leading static words with the wrappers peeled and the program word
  // reduced to its base name; empty when that changes nothing.
  const std::vector<std::string>& peeled() { return peeled_ ? *peeled_ : peel(); }
  const std::string& peeledText() {
    peeled();
    return peeled_text_;
  }
  BashApprovalClass approvalClass();
  const std::vector<std::string>& segments();

  // What a prefix rule's first word is compared with, gathered once so a
  // scan of many rules can pass over most of them at the first byte.
  struct PrefixKeys {
    std::optional<std::string_view> first;         // the first word of features()
    std::optional<std::string_view> peeled_first;  // the first word of peeled()
    std::string_view trimmed;
  };
  const PrefixKeys& prefixKeys() { return keys_ ? *keys_ : gatherKeys(); }

 private:
  std::string_view trim();
  const shellparse::StaticFieldsResult& analyseAllowFields();
  const std::optional<shellparse::ApprovalFeatures>& analyseFeatures();
  const std::vector<std::string>& peel();
  const PrefixKeys& gatherKeys();

  std::optional<PrefixKeys> keys_;
  std::string_view text_;
  std::optional<std::string_view> trimmed_;
  const shellparse::StaticFieldsResult* allow_fields_ = nullptr;  // in the memo or allow_fields_own_
  shellparse::StaticFieldsResult allow_fields_own_;
  // In the decision's memo, or in features_own_ without one.
  const std::optional<shellparse::ApprovalFeatures>* features_ = nullptr;
  std::optional<shellparse::ApprovalFeatures> features_own_;
  std::optional<std::vector<std::string>> peeled_;
  std::string peeled_text_;
  std::optional<BashApprovalClass> class_;
  const std::vector<std::string>* segments_ = nullptr;  // in the memo or segments_own_
  std::vector<std::string> segments_own_;
};

// Where in a list the rules that can hit a "bash" call at all are, by the
// first word a match must begin with, so that a scan of hundreds of rules
// tries only a few. Every rule a scan would find is among the candidates.
struct RuleIndex {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>>;
  std::vector<uint32_t> unkeyed;  // bash rules without a first word to key them by
  Map by_word;                    // first word -> bash rules that need it
  Map by_subject;                 // subject text -> bash rules of that subject
  // The lengths of the subjects in by_subject: below kShortSubject one by one.
  static constexpr size_t kShortSubject = 256;
  std::bitset<kShortSubject> short_subject_sizes;
  size_t longest_subject = 0;
};
std::shared_ptr<const RuleIndex> buildRuleIndex(const std::vector<Rule>& rules);

// Where the program behind the wrappers that only pass their arguments on
// (sudo, exec, nohup, builtin, env with assignments, command) begins.
size_t peelWrappers(const std::vector<std::string>& words);

bool ruleMatchesAllow(const Rule& rule, SubjectView& value);
bool ruleMatchesRaw(const Rule& rule, SubjectView& value);
bool ruleMatchesExact(const Rule& rule, std::string_view value);

// The first rule of a list that hits, or null.
const Rule* findAny(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value);
const Rule* findAnyRaw(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value);
bool matchAnyExactView(const std::vector<Rule>& rules, std::string_view tool, std::string_view value);
bool matchAnyAllowView(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value);

// The same scans over an indexed list: the same first hit, faster.
const Rule* findAny(const RuleList& rules, std::string_view tool, SubjectView& value);
const Rule* findAnyRaw(const RuleList& rules, std::string_view tool, SubjectView& value);
bool matchAnyExactView(const RuleList& rules, std::string_view tool, std::string_view value);
bool matchAnyAllowView(const RuleList& rules, std::string_view tool, SubjectView& value);

}  // namespace qm::permission
