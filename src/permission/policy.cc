/*
 * Decides a tool call by taking its subjects through ordered rule lists, with a route of its own
 * for bash. Decide splits the arguments into subjects, DecideSubject wraps each in a SubjectView,
 * and decideView either checks deny, session grants, ask and allow in that order or hands over to
 * decideBash, which may split a command and come back through decideView for each segment. Across
 * subjects and segments the strictest answer wins. The With methods return changed copies, so a
 * Policy in use stays as it was.
 */
#include "permission/policy.h"

#include "permission/bash_approval.h"
#include "permission/rule_internal.h"
#include "shellparse/parser.h"
#include "text/strings.h"

namespace qm::permission {

namespace {

// A segment that splits again is decided whole below this depth.
constexpr int kMaxSegmentDepth = 8;

const std::shared_ptr<const std::vector<Rule>>& emptyRules() {
  static const auto empty = std::make_shared<const std::vector<Rule>>();
  return empty;
}

// familyName(tool) == "bash", without making the name.
bool isBashFamily(std::string_view tool) {
  const std::string_view t = text::TrimSpace(tool);
  return t == "bash" || t == "Bash";
}

Decision decideView(const Policy& p, std::string_view tool, bool read_only, SubjectView& v, int depth);

// A git command of v that may start what its repository configures, looked
// at once and only outside the sandbox.
class gitProbe {
 public:
  gitProbe(const Policy& p, SubjectView& v) : p_(p), v_(v) {}
  bool startsProgram() {
    if (!answer_) answer_ = look();
    return *answer_;
  }

 private:
  bool look() {
    if (!p_.UnconfinedBash) return false;
    const auto& feat = v_.features();
    // Without parsed features the test is a plain substring search, so a loop that merely mentions
    // "digits" counts as well. The error is on the asking side.
    if (!feat) {
      // A compound command that reads (a loop, a group) may run git inside.
      return v_.text().find("git") != std::string_view::npos;
    }
    const auto& words = feat->CommandPrefix;
    if (words.empty()) return false;
    const size_t at = peelWrappers(words);
    if (at >= words.size() || shellsafe::ExecutableBase(words[at]) != "git") return false;
    return p_.UnconfinedBash->GitMayStartConfiguredProgram(
        std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(at), words.end()));
  }

  const Policy& p_;
  SubjectView& v_;
  std::optional<bool> answer_;
};

// Whether the allow fallback is the user's own: outside the sandbox a gate's
// allow fallback covers only what is known to stay inside.
bool fallbackIsUsers(const Policy& p) { return !p.UnconfinedBash || p.ConfiguredMode == Decision::Allow; }

// The allow fallback of a bash command no rule names and that does not only
// read: outside the sandbox it covers a known-safe mutation only, unless the
// user's own mode allows.
Decision fallbackFor(const Policy& p, SubjectView& v, gitProbe& git) {
  // An ask or deny mode passes unchanged; an allow alone is narrowed. Past this line
  // UnconfinedBash is set, because fallbackIsUsers is true when it is null, and the dereference
  // below rests on that.
  if (p.Mode != Decision::Allow || fallbackIsUsers(p)) return p.Mode;
  if (git.startsProgram()) return Decision::Ask;
  const auto& sf = v.allowFields();
  if (sf.reason.empty() && shellsafe::FieldsAreKnownSafe(sf.fields, *p.UnconfinedBash)) return Decision::Allow;
  return Decision::Ask;
}

// The scope later segments are judged in after seg, when seg changes folder.
std::shared_ptr<const BashScope> scopeAfter(const BashScope& scope, SubjectView& seg) {
  // Null means that the scope stays as it is. The flag given to AfterChangeDir tells the allow
  // fields from the command prefix, which is used when those fields come with a reason.
  const auto& feat = seg.features();
  if (!feat || feat->CommandPrefix.empty()) return nullptr;
  const auto& sf = seg.allowFields();
  if (sf.reason.empty()) return scope.AfterChangeDir(sf.fields, true);
  return scope.AfterChangeDir(feat->CommandPrefix, false);
}

Decision decideBashSegments(const Policy& p, bool read_only, const std::vector<std::string>& segments, int depth) {
  bool asked = false;
  // Relative operands of a segment are taken from every folder an earlier
  // cd may have moved to.
  Policy moved;
  const Policy* at = &p;
  for (const auto& seg : segments) {
    // A line that is no reader as a whole can still hold readers, so each segment is judged again:
    // in "ls && make" the ls part passes under an ask mode and make alone asks.
    bool ro = read_only || isReadOnlyBashSubject(seg);
    SubjectView sv(seg);
    Decision d = decideView(*at, "bash", ro, sv, depth + 1);
    if (d == Decision::Deny) return Decision::Deny;
    asked = asked || d == Decision::Ask;
    if (at->UnconfinedBash) {
      if (auto next = scopeAfter(*at->UnconfinedBash, sv)) {
        // at may already point at moved after an earlier cd, so the new policy is finished in q
        // before moved is overwritten. Each scope grows out of the one before, and segments
        // already decided keep their answer.
        Policy q = *at;
        q.UnconfinedBash = std::move(next);
        moved = std::move(q);
        at = &moved;
      }
    }
  }
  return asked ? Decision::Ask : Decision::Allow;
}

Decision decideBash(const Policy& p, std::string_view tool, bool read_only, SubjectView& v, int depth) {
  static const std::vector<std::string> kNoSegments;
  const auto& segments = depth < kMaxSegmentDepth ? v.segments() : kNoSegments;
  BashApprovalClass cls = v.approvalClass();
  if (findAnyRaw(p.Deny, tool, v)) return Decision::Deny;
  if (matchAnyExactView(p.SessionAllow, tool, v.text())) return Decision::Allow;
  // A pattern grant covers one static command. With a grant for go test, "go test ./... && make"
  // has segments and falls through, so that make is judged by itself.
  if (cls == BashApprovalClass::Static && segments.empty() && matchAnyAllowView(p.SessionAllow, tool, v))
    return Decision::Allow;
  if (findAnyRaw(p.Ask, tool, v)) return Decision::Ask;
  if (matchAnyExactView(p.Allow, tool, v.text())) return Decision::Allow;
  if (!segments.empty()) return decideBashSegments(p, read_only, segments, depth);
  gitProbe git(p, v);
  // A git command that may start a configured program loses its read-only pass. The probe runs
  // here only when read_only holds, and its kept answer serves fallbackFor too.
  const bool reads = read_only && !git.startsProgram();
  switch (cls) {
    // Being read-only does not help here: "echo $(date)" asks under an ask mode. An allow needs
    // the opt-in, and outside the sandbox both the mode and the opt-in must come from the user's
    // settings.
    case BashApprovalClass::NestedOrIndirect:
      if (p.Mode == Decision::Deny) return Decision::Deny;
      if (p.AllowDynamicBash && p.Mode == Decision::Allow &&
          (!p.UnconfinedBash || (p.ConfiguredMode == Decision::Allow && p.ConfiguredDynamicBash)))
        return Decision::Allow;
      return Decision::Ask;
    // Pattern rules in Allow are skipped for this class, so a bare Bash rule does not cover "echo
    // $HOME"; the exact rules were tried above.
    case BashApprovalClass::Dynamic: return reads ? Decision::Allow : fallbackFor(p, v, git);
    case BashApprovalClass::Static: break;
  }
  if (matchAnyAllowView(p.Allow, tool, v) || reads) return Decision::Allow;
  return fallbackFor(p, v, git);
}

Decision decideView(const Policy& p, std::string_view tool, bool read_only, SubjectView& v, int depth) {
  if (isBashFamily(tool)) return decideBash(p, tool, read_only, v, depth);
  if (findAny(p.Deny, tool, v)) return Decision::Deny;
  if (findAny(p.SessionAllow, tool, v)) return Decision::Allow;
  if (findAny(p.Ask, tool, v)) return Decision::Ask;
  if (findAny(p.Allow, tool, v)) return Decision::Allow;
  // Readers pass after the ask list, so an ask rule still stops them, but before the mode, so they
  // run under deny too.
  if (read_only) return Decision::Allow;
  if (subjectRequiresHuman(tool, v.text())) return Decision::Ask;
  return p.Mode;
}

// A call without subjects still gets one, the empty text, so a rule that names just the tool can
// match it.
std::vector<std::string> subjectsOrEmpty(std::string_view arguments_json) {
  auto subjects = Subjects(arguments_json);
  if (subjects.empty()) subjects.emplace_back();
  return subjects;
}

}  // namespace

std::string String(Decision d) {
  switch (d) {
    case Decision::Allow: return "allow";
    case Decision::Ask: return "ask";
    case Decision::Deny: return "deny";
  }
  return "unknown";
}

Decision ParseDecision(std::string_view mode) {
  std::string m = text::ToLower(text::TrimSpace(mode));
  if (m == "deny") return Decision::Deny;
  if (m == "allow") return Decision::Allow;
  return Decision::Ask;
}

RuleList::RuleList() : rules_(emptyRules()) {}

// rules_ must stay declared before index_: members are initialised in that order, and the index is
// built from the stored vector rather than from the moved-from argument.
RuleList::RuleList(std::vector<Rule> rules)
    : rules_(rules.empty() ? emptyRules() : std::make_shared<const std::vector<Rule>>(std::move(rules))),
      index_(rules_->empty() ? nullptr : buildRuleIndex(*rules_)) {}

RuleList RuleList::Append(const std::vector<Rule>& more) const {
  if (more.empty()) return *this;
  std::vector<Rule> all = *rules_;
  all.insert(all.end(), more.begin(), more.end());
  return RuleList(std::move(all));
}

Policy New(std::string_view mode, const std::vector<std::string>& allow, const std::vector<std::string>& ask,
           const std::vector<std::string>& deny) {
  Policy p;
  p.Mode = ParseDecision(mode);
  p.ConfiguredMode = p.Mode;
  p.Allow = parseRules(allow);
  p.Ask = parseRules(ask);
  p.Deny = parseDenyRules(deny);
  return p;
}

Policy Policy::WithSessionAllow(const std::vector<std::string>& texts) const {
  Policy p = *this;
  p.SessionAllow = SessionAllow.Append(parseRules(texts));
  return p;
}

Policy Policy::WithAllowDynamicBashFallback(bool allow) const {
  Policy p = *this;
  p.AllowDynamicBash = allow;
  p.ConfiguredDynamicBash = allow;
  return p;
}

Policy Policy::WithUnconfinedBash(std::shared_ptr<const BashScope> scope) const {
  Policy p = *this;
  p.UnconfinedBash = std::move(scope);
  return p;
}

Decision Policy::Decide(std::string_view tool, bool read_only, std::string_view arguments_json) const {
  return DecideSubjects(tool, read_only, Subjects(arguments_json));
}

Decision Policy::DecideSubjects(std::string_view tool, bool read_only, const std::vector<std::string>& subjects) const {
  if (subjects.empty()) return DecideSubject(tool, read_only, "");
  bool asked = false;
  for (const auto& s : subjects) {
    Decision d = DecideSubject(tool, read_only, s);
    if (d == Decision::Deny) return Decision::Deny;
    asked = asked || d == Decision::Ask;
  }
  return asked ? Decision::Ask : Decision::Allow;
}

Decision Policy::DecideSubject(std::string_view tool, bool read_only, std::string_view subject) const {
  AnalysisMemo memo;
  SubjectView v(subject);
  return decideView(*this, tool, read_only, v, 0);
}

bool Policy::ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const {
  AnalysisMemo memo;
  for (const auto& s : subjectsOrEmpty(arguments_json)) {
    SubjectView v(s);
    if (findAnyRaw(Deny, tool, v)) return true;
  }
  return false;
}

std::optional<std::string> Policy::MatchedRule(std::string_view tool, Decision decision,
                                               std::string_view arguments_json) const {
  if (decision != Decision::Ask && decision != Decision::Deny) return std::nullopt;
  AnalysisMemo memo;
  const RuleList& list = decision == Decision::Ask ? Ask : Deny;
  bool bash = isBashFamily(tool);
  for (const auto& subject : subjectsOrEmpty(arguments_json)) {
    // The full text goes first, then the segments. For "ls && rm -rf x" with rm denied, the line
    // is denied but no rule names it whole, ls alone asks under an ask mode and is skipped, and rm
    // finds the rule.
    std::vector<std::string> candidates{subject};
    if (bash) {
      auto segments = DecomposeBashCommand(subject);
      candidates.insert(candidates.end(), segments.begin(), segments.end());
    }
    for (const auto& c : candidates) {
      SubjectView v(c);
      if (decideView(*this, tool, false, v, 0) != decision) continue;
      const Rule* r = bash ? findAnyRaw(list, tool, v) : findAny(list, tool, v);
      if (r) return RuleText(*r);
    }
  }
  return std::nullopt;
}

bool subjectRequiresHuman(std::string_view tool, std::string_view subject) {
  return familyName(tool) == "install_source" && subject.size() > 4 && subject.substr(0, 5) == "high:";
}

}  // namespace qm::permission
