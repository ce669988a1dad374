/*
 * Parses permission rule texts and decides whether a tool call, reduced to a tool name and a
 * subject string, matches them. ParseRule splits a text and attaches facts from factsFor, so a
 * list scan need not analyse the rule again; the matchers read those facts next to a SubjectView,
 * which caches what it learns about the command across the rules of one scan. Matching has two
 * paths: the allow path compares statically split words, while the raw path also looks behind
 * wrappers and at the trimmed text. The last functions go the other way, writing rule texts for
 * grants and telling whether one rule makes another redundant.
 */
#include "permission/rule.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "json/cursor.h"
#include "json/decode.h"
#include "permission/match_glob.h"
#include "permission/rule_internal.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"

namespace qm::permission {

namespace sp = qm::shellparse;
namespace ss = qm::shellsafe;

namespace {

// The tools that an "Edit" rule reaches through the "file_mutation" family. The length range in
// isFileMutationTool is computed from this table, so a new name needs no second change there.
constexpr std::array<std::string_view, 7> kFileMutationTools = {
    "edit_file", "move_file", "multi_edit", "write_file", "delete_range", "delete_symbol", "notebook_edit",
};

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// These four characters must stay the same as those that end a first word in the rule index; with
// another one here, a prefix rule could match a command whose first word it is not filed under.
bool isCommandBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool startsWithDash(const std::string& w) { return !w.empty() && w[0] == '-'; }

// A program word that no wrapper peels and that is its own base name
// (ExecutableBase: no directory, no upper case, no ".exe"): nothing to peel.
bool isPlainProgramWord(std::string_view w) {
  for (char c : w)
    if (c == '/' || c == '\\' || (c >= 'A' && c <= 'Z')) return false;
  if (endsWith(w, ".exe")) return false;
  // Must name each wrapper that peelWrappers handles: SubjectView::peel skips peeling for a word
  // that passes here, so a wrapper left out would hide the program behind it.
  return !ascii::OneOf(w, {"sudo", "exec", "nohup", "builtin", "env", "command"});
}

// Borrows the facts a rule carries, or computes them and holds them for its own lifetime when the
// rule was built without any. The rule must outlive it in the borrowed case.
struct FactsRef {
  std::shared_ptr<const RuleFacts> owned;
  const RuleFacts* f;
  explicit FactsRef(const Rule& r) : f(r.facts.get()) {
    if (!f) {
      owned = factsFor(r.Tool, r.Subject, r.Literal);
      f = owned.get();
    }
  }
  const RuleFacts* operator->() const { return f; }
};

// Compares whole words, so with base "git push" the fields git, push, origin match and git, pushx
// do not. A command whose split reports a reason, or a base that could not be split, matches
// nothing; the size test keeps the index in range.
bool staticPrefixMatches(const RuleFacts& f, SubjectView& cmd) {
  const auto& fields = cmd.allowFields();
  if (!fields.reason.empty() || !f.base_static || fields.fields.size() < f.base_words.size()) return false;
  for (size_t i = 0; i < f.base_words.size(); i++)
    if (f.base_words[i] != fields.fields[i]) return false;
  return true;
}

// Whether rawPrefixMatches can hold at all; exact, only cheaper.
bool mayMatchPrefix(const RuleFacts& f, SubjectView& cmd) {
  // Legacy cmdlets are compared without regard to case, which the first-character test below would
  // get wrong, and an empty base has no first character to read. Both go on to the full match.
  if (f.legacy_cmdlet || f.base_trimmed.empty()) return true;
  const auto& k = cmd.prefixKeys();
  if (!k.trimmed.empty() && k.trimmed[0] == f.base_trimmed[0]) return true;
  if (!f.base_static) return false;
  // The two word comparisons in rawPrefixMatches each need their first word to agree, so a miss on
  // both rules them out. This must be widened whenever that method learns a new way to match.
  return (k.first && *k.first == f.base_words[0]) || (k.peeled_first && *k.peeled_first == f.base_program);
}

// Tries three readings in turn: the command's leading words, the words left after peeling, and the
// trimmed text. The text comparison is the one that remains for a base that could not be split
// into static words.
bool rawPrefixMatches(const RuleFacts& f, SubjectView& cmd) {
  if (!mayMatchPrefix(f, cmd)) return false;
  if (f.base_static) {
    const auto& feat = cmd.features();
    if (feat && feat->CommandPrefix.size() >= f.base_words.size()) {
      bool all = true;
      for (size_t i = 0; i < f.base_words.size() && all; i++) {
        const std::string& w = feat->CommandPrefix[i];
        // Case is ignored for the first word of a legacy cmdlet rule alone; its later words still
        // compare exactly.
        all = w == f.base_words[i] || (i == 0 && f.legacy_cmdlet && text::EqualFold(w, f.base_words[i]));
      }
      if (all) return true;
    }
    // The same words behind wrappers or a program path.
    const auto& peeled = cmd.peeled();
    // The peeled program is compared with base_program, since both have gone through
    // ExecutableBase. For base "rm" and the words sudo, /bin/rm, x, the peeled words are rm, x and
    // they match. The loop then starts at 1 because word 0 is settled here.
    if (!peeled.empty() && peeled.size() >= f.base_words.size() && peeled[0] == f.base_program) {
      bool all = true;
      for (size_t i = 1; i < f.base_words.size() && all; i++) all = peeled[i] == f.base_words[i];
      if (all) return true;
    }
  }
  std::string_view c = cmd.trimmed();
  std::string_view b = f.base_trimmed;
  auto same = [&](std::string_view x, std::string_view y) { return f.legacy_cmdlet ? text::EqualFold(x, y) : x == y; };
  if (same(c, b)) return true;
  if (c.size() <= b.size()) return false;
  // The prefix must end at a break: base "git push" has 8 characters, so "git push origin" matches
  // on the space at index 8 and "git pushx" fails on the x. The size test above makes that index
  // valid.
  return same(c.substr(0, b.size()), b) && isCommandBreak(c[b.size()]);
}

// The order of the tests matters. A rule without a subject matches even an empty value, and any
// other rule matches none. Literal is tested before the prefix so wildcards in a literal stay
// plain characters, and a prefix rule does not fall back to the glob.
bool subjectMatchesAllow(const Rule& r, const RuleFacts& f, SubjectView& value) {
  if (r.Subject.empty()) return true;
  if (value.text().empty()) return false;
  if (r.Literal) return r.Subject == value.text();
  if (f.prefix) return staticPrefixMatches(f, value);
  return matchGlob(r.Subject, value.text());
}

// Has no tests for empty texts of its own, unlike the allow version; findAnyRaw and ruleMatchesRaw
// make them before calling.
bool subjectMatchesRaw(const Rule& r, const RuleFacts& f, SubjectView& value) {
  if (r.Literal) return r.Subject == value.text();
  if (f.prefix) return rawPrefixMatches(f, value);
  if (matchGlob(r.Subject, value.text())) return true;
  if (!f.bash) return false;
  const std::string& peeled = value.peeledText();
  // Gives a bash glob a second try without the wrappers: "rm *.log" misses "sudo rm a.log" but
  // matches its peeled text "rm a.log". The peeled text is empty when nothing was peeled.
  return !peeled.empty() && matchGlob(r.Subject, peeled);
}

// The call's tool as the list scans need it, worked out once per scan.
struct callTool {
  std::string_view name;
  bool bash;
  bool file_mutation;  // isFileMutationTool(name)
  explicit callTool(std::string_view n) : name(n), bash(n == "bash"), file_mutation(isFileMutationTool(n)) {}
};

// A rule's tool has been reduced to its family, while the call's name is taken as it stands. An
// "Edit" rule therefore matches a write_file call, but a "write_file" rule matches that one tool
// by name.
bool toolMatches(const RuleFacts& f, const callTool& call) {
  if (f.bash) return call.bash;
  if (f.file_mutation && call.file_mutation) return true;
  return f.family == call.name;
}

}  // namespace

// Where the program behind the wrappers that only pass their arguments on
// (sudo, exec, nohup, builtin, env with assignments, command) begins.
size_t peelWrappers(const std::vector<std::string>& words) {
  // The index moves forward only onto a word that exists, so the result is in range for a
  // non-empty list. For sudo env A=1 git push it goes 0, 1, 3 and stops at git.
  size_t at = 0;
  while (at < words.size()) {
    const std::string base_name = ss::ExecutableBase(words[at]);
    const std::string_view base = base_name;  // compared by length first
    size_t next = at + 1;
    if (base == "sudo" || base == "exec" || base == "nohup" || base == "builtin") {
      // An option may take a value, so the word after it need not be the program: for sudo -u root
      // rm the result stays on sudo rather than guessing.
      if (next >= words.size() || startsWithDash(words[next])) return at;
      at = next;
    } else if (base == "env") {
      while (next < words.size() && sp::IsAssignment(words[next])) next++;
      if (next >= words.size() || startsWithDash(words[next])) return at;
      at = next;
    } else if (base == "command") {
      // Skips the options of this wrapper, so command -p git leads to git. After "--" the next
      // word is taken as the program even if it begins with a dash.
      for (; next < words.size(); next++) {
        const std::string& a = words[next];
        if (a == "--") {
          next++;
          break;
        }
        if (!startsWithDash(a)) break;
        if (a.find_first_of("vV") != std::string::npos) return at;  // a lookup, runs nothing
      }
      if (next >= words.size()) return at;
      at = next;
    } else {
      return at;
    }
  }
  // Reached only for an empty list, where the result 0 is not a valid index.
  return at;
}

// ---- Facts and the subject view ----

std::shared_ptr<const RuleFacts> factsFor(std::string_view tool, std::string_view subject, bool literal) {
  auto f = std::make_shared<RuleFacts>();
  f->family = familyName(tool);
  f->bash = f->family == "bash";
  f->file_mutation = f->family == "file_mutation";
  f->wildcard = hasWildcard(subject);
  // The base is worked out for non-literal bash rules alone. "git push:*" gives the base "git
  // push", the words git and push, and the program git.
  if (f->family == "bash" && !literal) {
    if (auto base = bashPrefixBase(subject)) {
      f->prefix = true;
      f->base = *base;
      f->base_trimmed = std::string(text::TrimSpace(f->base));
      auto fields = sp::StaticFields(f->base);
      // If the base does not split cleanly, base_static is not set: the allow path then matches
      // nothing with this rule and the raw path compares text only.
      if (fields.reason.empty() && !fields.fields.empty()) {
        f->base_static = true;
        f->base_words = std::move(fields.fields);
        f->base_program = ss::ExecutableBase(f->base_words[0]);
        f->legacy_cmdlet = legacyBarePowerShellDenyCmdlet(f->base_words[0]).has_value();
      }
    }
  }
  return f;
}

std::string_view SubjectView::trim() {
  trimmed_ = text::TrimSpace(text_);
  return *trimmed_;
}

// Only the address of the result is kept, so whatever the helper returns must live as long as this
// view. The same holds for the features and the segments below.
const sp::StaticFieldsResult& SubjectView::analyseAllowFields() {
  allow_fields_ = &bashAllowFieldsRef(text_, allow_fields_own_);
  return *allow_fields_;
}

const std::optional<sp::ApprovalFeatures>& SubjectView::analyseFeatures() {
  features_ = &bashApprovalFeaturesRef(text_, features_own_);
  return *features_;
}

const std::vector<std::string>& SubjectView::peel() {
  // Set before the work starts, so an empty list is itself the cached answer "nothing to peel".
  peeled_.emplace();
  const auto& feat = features();
  if (feat && !feat->CommandPrefix.empty() && !isPlainProgramWord(feat->CommandPrefix[0])) {
    const auto& words = feat->CommandPrefix;
    size_t at = peelWrappers(words);
    // The index is valid because the word list was just found non-empty, and peelWrappers stays
    // within a non-empty list.
    std::string program = ss::ExecutableBase(words[at]);
    // A path alone is reason enough to record a peeled form: /bin/rm has no wrapper, yet its base
    // name differs from the word written.
    if (at > 0 || program != words[at]) {
      peeled_->push_back(std::move(program));
      peeled_->insert(peeled_->end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
      peeled_text_ = text::Join(*peeled_, " ");
    }
  }
  return *peeled_;
}

// Collects the beginnings that mayMatchPrefix and the index lookup compare. For sudo /bin/rm x
// they are sudo, the peeled rm and the trimmed text; a word that could not be determined stays
// unset.
const SubjectView::PrefixKeys& SubjectView::gatherKeys() {
  PrefixKeys k;
  if (const auto& feat = features(); feat && !feat->CommandPrefix.empty()) k.first = feat->CommandPrefix[0];
  if (const auto& p = peeled(); !p.empty()) k.peeled_first = p[0];
  k.trimmed = trimmed();
  keys_ = k;
  return *keys_;
}

BashApprovalClass SubjectView::approvalClass() {
  if (!class_) class_ = classifyBashApproval(text_);
  return *class_;
}

const std::vector<std::string>& SubjectView::segments() {
  if (segments_ == nullptr) segments_ = &bashSegmentsRef(text_, segments_own_);
  return *segments_;
}

// Tests the subject alone. The caller must already know that the rule's tool fits the call.
bool ruleMatchesAllow(const Rule& rule, SubjectView& value) {
  if (rule.facts) return subjectMatchesAllow(rule, *rule.facts, value);
  FactsRef f(rule);
  return subjectMatchesAllow(rule, *f.f, value);
}

bool ruleMatchesRaw(const Rule& rule, SubjectView& value) {
  if (rule.Subject.empty()) return true;
  if (value.text().empty()) return false;
  if (rule.facts) return subjectMatchesRaw(rule, *rule.facts, value);
  FactsRef f(rule);
  return subjectMatchesRaw(rule, *f.f, value);
}

bool ruleMatchesExact(const Rule& rule, std::string_view value) {
  if (value.empty() || rule.Subject != value) return false;
  // An equal text is not enough for a pattern: the glob rule "ls *.c" is not exact for the command
  // "ls *.c", but the literal rule with that subject is.
  return rule.Literal || !hasWildcard(rule.Subject);
}

// Returns the first match in list order, as a pointer into the caller's vector that is good only
// until the vector changes.
const Rule* findAny(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value) {
  const callTool call(tool);
  for (const Rule& r : rules) {
    FactsRef f(r);
    if (toolMatches(*f.f, call) && subjectMatchesAllow(r, *f.f, value)) return &r;
  }
  return nullptr;
}

const Rule* findAnyRaw(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value) {
  const callTool call(tool);
  for (const Rule& r : rules) {
    FactsRef f(r);
    if (!toolMatches(*f.f, call)) continue;
    if (r.Subject.empty() || (!value.text().empty() && subjectMatchesRaw(r, *f.f, value))) return &r;
  }
  return nullptr;
}

bool matchAnyExactView(const std::vector<Rule>& rules, std::string_view tool, std::string_view value) {
  if (value.empty()) return false;
  const callTool call(tool);
  for (const Rule& r : rules) {
    // The plain text comparison comes first, so facts are looked up or built only for rules that
    // already have the right subject.
    if (r.Subject != value) continue;
    FactsRef f(r);
    if (toolMatches(*f.f, call) && (r.Literal || !f->wildcard)) return true;
  }
  return false;
}

bool matchAnyAllowView(const std::vector<Rule>& rules, std::string_view tool, SubjectView& value) {
  if (matchAnyExactView(rules, tool, value.text())) return true;
  // Runs after the exact test on purpose: a bash command that is not classed Static can be allowed
  // only by a rule that spells it out, and even a bare "Bash" rule does not let it through.
  if (familyName(tool) == "bash" && value.approvalClass() != BashApprovalClass::Static) return false;
  return findAny(rules, tool, value) != nullptr;
}

// ---- Parsing ----

std::optional<Rule> ParseRule(std::string_view input) {
  std::string_view t = text::TrimSpace(input);
  if (t.empty()) return std::nullopt;
  Rule r;
  size_t eq = t.find('=');
  size_t paren = t.find('(');
  // Whichever of "=" and "(" comes first decides the form. "Bash=echo (hi)" is a literal, while
  // "Bash(FOO=1 make)" is a pattern whose subject contains an equals sign.
  if (eq != std::string_view::npos && eq > 0 && (paren == std::string_view::npos || eq < paren)) {
    r.Tool = std::string(text::TrimSpace(t.substr(0, eq)));
    r.Subject = std::string(t.substr(eq + 1));
    r.Literal = true;
  } else if (paren != std::string_view::npos && t.back() == ')') {
    r.Tool = std::string(text::TrimSpace(t.substr(0, paren)));
    // Drops both parentheses: "Bash(ls)" has 8 characters with the opening one at 4, so 8 - 4 - 2
    // = 2 characters are taken from index 5. A closing last character after the opening one keeps
    // the length from going below zero.
    r.Subject = std::string(t.substr(paren + 1, t.size() - paren - 2));
  } else {
    r.Tool = std::string(t);
  }
  if (r.Tool.empty()) return std::nullopt;
  // Computed last because the facts derive from all three fields; changing a field afterwards
  // leaves them stale.
  r.facts = factsFor(r.Tool, r.Subject, r.Literal);
  return r;
}

std::vector<Rule> parseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  out.reserve(texts.size());
  for (const auto& t : texts)
    if (auto r = ParseRule(t)) out.push_back(std::move(*r));
  return out;
}

std::vector<Rule> parseDenyRules(const std::vector<std::string>& texts) {
  std::vector<Rule> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto r = ParseRule(t);
    if (!r) continue;
    std::optional<std::string> cmdlet;
    // Must be read before the rule is moved into the list. A bare "out-file" yields that rule
    // followed by a Bash rule with the subject "Out-File:*"; a rule that has a subject gets no
    // companion.
    if (r->Subject.empty()) cmdlet = legacyBarePowerShellDenyCmdlet(r->Tool);
    out.push_back(std::move(*r));
    if (cmdlet) {
      Rule derived{"Bash", *cmdlet + ":*", false, nullptr};
      derived.facts = factsFor(derived.Tool, derived.Subject, false);
      out.push_back(std::move(derived));
    }
  }
  return out;
}

std::optional<std::string> legacyBarePowerShellDenyCmdlet(std::string_view name) {
  std::string_view n = text::TrimSpace(name);
  for (std::string_view c : {"Out-File", "Add-Content", "Set-Content"})
    if (text::EqualFold(n, c)) return std::string(c);
  return std::nullopt;
}

std::string RuleText(const Rule& rule) {
  // Tested before Literal, so "Bash=" with nothing after it is written back as "Bash"; both forms
  // match any call of the tool.
  if (rule.Subject.empty()) return rule.Tool;
  if (rule.Literal) return rule.Tool + "=" + rule.Subject;
  return rule.Tool + "(" + rule.Subject + ")";
}

// ---- Tools and subjects ----

std::string familyName(std::string_view tool) {
  std::string_view t = text::TrimSpace(tool);
  if (t == "bash" || t == "Bash") return "bash";
  if (t == "edit" || t == "Edit" || t == "file_mutation") return "file_mutation";
  return std::string(t);
}

bool isFileMutationTool(std::string_view tool) {
  // Most calls stop at the length.
  static constexpr auto kLengths = [] {
    // Starts from an inverted range that the first name replaces. The present names give 9 to 13,
    // so "bash" is turned away on its length of 4.
    std::pair<size_t, size_t> mm{SIZE_MAX, 0};
    for (auto t : kFileMutationTools) mm = {std::min(mm.first, t.size()), std::max(mm.second, t.size())};
    return mm;
  }();
  if (tool.size() < kLengths.first || tool.size() > kLengths.second) return false;
  for (auto t : kFileMutationTools)
    if (t == tool) return true;
  return false;
}

namespace {

// The members a call's subjects come from, in the order they are tried.
constexpr std::array<std::string_view, 7> kSubjectKeys = {
    "planId", "command", "file_path", "path", "source_path", "destination_path", "pattern",
};
// Positions of "source_path" and "destination_path" in the table above; reordering the table means
// changing these too.
constexpr size_t kSourceKey = 4, kDestinationKey = 5;
using subjectValues = std::array<std::string, kSubjectKeys.size()>;

// Arguments are nearly always one flat object: its string members read
// straight off the text, as Decode would read them (a repeated key keeps
// the last value, a non-string one reads as empty). False for any other
// shape, which the decoder then answers.
bool scanFlatSubjects(std::string_view text, subjectValues& out) {
  json::Cursor c(text);
  if (!c.Take('{')) return false;
  if (!c.Take('}')) {
    std::string key;
    for (;;) {
      if (!c.String(key) || !c.Take(':')) return false;
      std::string* slot = nullptr;
      for (size_t k = 0; k < kSubjectKeys.size(); k++)
        if (kSubjectKeys[k] == key) slot = &out[k];
      const char next = c.Peek();
      if (next == '"') {
        // A string under some other key is still stepped over by the cursor, so text it cannot
        // read goes to the decoder.
        if (slot != nullptr ? !c.String(*slot) : !c.SkipScalar()) return false;
      } else if (next == 't' || next == 'f' || next == 'n') {
        if (!c.SkipScalar()) return false;
        // Clearing matters for a repeated key, whose earlier string value would otherwise survive.
        if (slot != nullptr) slot->clear();
      } else if (next == '-' || (next >= '0' && next <= '9')) {
        // Short plain numbers only: the range rules of long ones stay the decoder's.
        const size_t at = c.pos();
        // At most 18 characters means at most 18 digits, which always fit a signed 64-bit integer.
        if (!c.SkipScalar() || c.pos() - at > 18) return false;
        const std::string_view num = text.substr(at, c.pos() - at);
        if (num.find_first_of(".eE") != std::string_view::npos) return false;
        if (slot != nullptr) slot->clear();
      } else {
        return false;
      }
      if (c.Take(',')) continue;
      if (c.Take('}')) break;
      return false;
    }
  }
  return c.AtEnd();
}

}  // namespace

std::vector<std::string> Subjects(std::string_view arguments_json) {
  if (text::TrimSpace(arguments_json).empty()) return {};
  subjectValues values;
  if (!scanFlatSubjects(arguments_json, values)) {
    auto parsed = json::Decode(arguments_json);
    if (!parsed || !parsed->is_object()) return {};
    const nlohmann::json& obj = *parsed;
    for (size_t k = 0; k < kSubjectKeys.size(); k++) {
      auto it = obj.find(std::string(kSubjectKeys[k]));
      // Writes each slot, empty ones included, because a scan that gave up midway may have left
      // values behind.
      values[k] = it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
  }
  std::string& src = values[kSourceKey];
  std::string& dst = values[kDestinationKey];
  // A call with both paths is treated as a move before the other keys are considered, and equal
  // paths are reported once. With only one of the two present, the loop below may still pick it.
  if (!src.empty() && !dst.empty()) {
    if (src == dst) return {std::move(src)};
    return {std::move(src), std::move(dst)};
  }
  for (std::string& v : values)
    if (!v.empty()) return {std::move(v)};
  return {};
}

bool ruleToolMatches(std::string_view rule_tool, std::string_view call_tool) {
  std::string fam = familyName(rule_tool);
  return fam == call_tool || (fam == "file_mutation" && isFileMutationTool(call_tool));
}

// Not symmetric: a is the rule that covers and b the one covered, so "Edit" is compatible with
// write_file but not the reverse.
bool ruleToolCompatible(std::string_view a, std::string_view b) {
  std::string fa = familyName(a), fb = familyName(b);
  if (fa == fb) return true;
  return fa == "file_mutation" && (fb == "file_mutation" || isFileMutationTool(fb));
}

// ---- Subject matching ----

bool ruleSubjectMatches(std::string_view rule_tool, std::string_view subject, bool literal, std::string_view value) {
  // With no facts attached, the matcher builds them for this one call. The tool name only selects
  // how the subject is read.
  Rule r{std::string(rule_tool), std::string(subject), literal, nullptr};
  SubjectView v(value);
  return ruleMatchesAllow(r, v);
}

bool rawRuleSubjectMatches(std::string_view rule_tool, std::string_view subject, bool literal, std::string_view value) {
  Rule r{std::string(rule_tool), std::string(subject), literal, nullptr};
  FactsRef f(r);
  SubjectView v(value);
  return subjectMatchesRaw(r, *f.f, v);
}

std::optional<std::string> bashPrefixBase(std::string_view subject) {
  // Both endings give the same base, so "git *" is a prefix rule that also matches a bare git,
  // whereas "git*" stays a glob. The size test keeps the ending on its own from becoming a prefix
  // with an empty base.
  if (endsWith(subject, ":*") && subject.size() > 2) return std::string(subject.substr(0, subject.size() - 2));
  if (endsWith(subject, " *") && subject.size() > 2) return std::string(subject.substr(0, subject.size() - 2));
  return std::nullopt;
}

bool bashPrefixMatches(std::string_view base, std::string_view command) {
  auto f = factsFor("bash", std::string(base) + ":*", false);
  SubjectView v(command);
  return staticPrefixMatches(*f, v);
}

bool rawBashPrefixMatches(std::string_view base, std::string_view command) {
  auto f = factsFor("bash", std::string(base) + ":*", false);
  SubjectView v(command);
  return rawPrefixMatches(*f, v);
}

// ---- List matchers ----

bool matchAny(const std::vector<Rule>& rules, std::string_view tool, std::string_view value) {
  SubjectView v(value);
  return findAny(rules, tool, v) != nullptr;
}

bool matchAnyRaw(const std::vector<Rule>& rules, std::string_view tool, std::string_view value) {
  SubjectView v(value);
  return findAnyRaw(rules, tool, v) != nullptr;
}

bool matchAnyExact(const std::vector<Rule>& rules, std::string_view tool, std::string_view value) {
  return matchAnyExactView(rules, tool, value);
}

bool matchAnyAllow(const std::vector<Rule>& rules, std::string_view tool, std::string_view value) {
  SubjectView v(value);
  return matchAnyAllowView(rules, tool, v);
}

// ---- Grants ----

std::string BashCommandPrefix(std::string_view command) {
  std::string_view cmd = text::TrimSpace(command);
  if (cmd.empty() || sp::ContainsShellSyntax(cmd) || classifyBashApproval(cmd) != BashApprovalClass::Static ||
      !BashDangerWarning(cmd).empty())
    return "";
  auto words = sp::StaticFields(cmd).fields;
  // One word would widen the grant to any use of the program, so no prefix is offered and the
  // caller falls back to a literal rule.
  if (words.size() < 2) return "";
  std::string first = text::ToLowerASCII(words[0]);
  bool runner = first == "bun" || first == "npm" || first == "pnpm" || first == "yarn";
  // For "npm run build --watch" the result is "npm run build:*"; stopping at two words would cover
  // each script the runner knows. The words are lowered for the comparison but written as typed.
  if (runner && words.size() >= 3 && text::ToLowerASCII(words[1]) == "run")
    return words[0] + " " + words[1] + " " + words[2] + ":*";
  return words[0] + " " + words[1] + ":*";
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject) {
  std::string_view s = text::TrimSpace(subject);
  if (tool == "bash" && !s.empty()) {
    std::string prefix = BashCommandPrefix(s);
    if (!prefix.empty()) return "Bash(" + prefix + ")";
    // The literal form keeps any "*" or "?" in the command as plain characters, so the grant
    // covers just that text.
    return "Bash=" + std::string(s);
  }
  // The subject is dropped here and below: such a grant covers the whole family or the whole tool.
  if (isFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string RememberRuleForScope(std::string_view tool, std::string_view subject) {
  return SessionGrantRuleForScope(tool, subject);
}

bool RuleMatchesString(std::string_view rule_text, std::string_view tool, std::string_view subject) {
  auto r = ParseRule(rule_text);
  if (!r) return false;
  std::vector<Rule> one{std::move(*r)};
  return matchAnyAllow(one, tool, subject);
}

bool RuleCoversString(std::string_view existing, std::string_view candidate) {
  auto e = ParseRule(existing);
  auto c = ParseRule(candidate);
  if (!e || !c) return false;
  if (!ruleToolCompatible(e->Tool, c->Tool)) return false;
  // A candidate for any call of its tool is redundant only beside a rule that is just as wide.
  if (c->Subject.empty()) return e->Subject.empty();
  bool c_bash = c->facts->family == "bash";
  // Mirrors matchAnyAllowView: a command that is not Static passes on an exact rule alone, so a
  // bare "Bash" or a prefix rule does not make its rule redundant.
  if (c_bash && (c->Literal || !c->facts->wildcard) && classifyBashApproval(c->Subject) != BashApprovalClass::Static)
    return e->facts->family == "bash" && ruleMatchesExact(*e, c->Subject);
  if (e->Subject.empty()) return true;
  if (c_bash && e->facts->family == "bash") {
    auto eb = bashPrefixBase(e->Subject), cb = bashPrefixBase(c->Subject);
    // "git push:*" and "git push *" differ as texts but share the base "git push".
    if (eb && cb && *eb == *cb) return true;
  }
  // A pattern stands for many texts and cannot be tested as one value, so beyond equal prefixes it
  // is covered only by a non-literal rule with the same subject.
  if (!c->Literal && c->facts->wildcard) return !e->Literal && e->Subject == c->Subject;
  SubjectView v(c->Subject);
  return subjectMatchesAllow(*e, *e->facts, v);
}

}  // namespace qm::permission
