// The first-word index of a rule list and the scans that use it. A rule is
// filed under every word a match of it must begin with; a scan collects the
// rules filed under the words the subject begins with, in list order, and
// tests each with the same matcher the plain scan uses.
#include <algorithm>
#include <array>
#include <limits>

#include "permission/match_glob.h"
#include "permission/rule_internal.h"
#include "tool/names.h"

namespace qm::permission {

namespace {

constexpr std::string_view kBreaks = " \t\n\r";

std::string_view firstWord(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && s[k] != ' ' && s[k] != '\t' && s[k] != '\n' && s[k] != '\r') k++;
  return s.substr(0, k);
}

// Merges up to a handful of sorted index lists and calls hit in list order
// until it answers true.
class Candidates {
 public:
  void add(const std::vector<uint32_t>* list) {
    if (list == nullptr || list->empty() || n_ == lists_.size()) return;
    for (size_t k = 0; k < n_; k++)
      if (lists_[k] == list) return;
    lists_[n_] = list;
    pos_[n_] = 0;
    n_++;
  }
  void addWord(const RuleIndex& ix, std::optional<std::string_view> word) {
    if (!word || word->empty()) return;
    // The keys of a subject are mostly one word several times: looked up once.
    for (size_t k = 0; k < nwords_; k++)
      if (words_[k] == *word) return;
    if (nwords_ < words_.size()) words_[nwords_++] = *word;
    if (auto it = ix.by_word.find(*word); it != ix.by_word.end()) add(&it->second);
  }

  template <class F>
  const Rule* first(const std::vector<Rule>& rules, F&& hit) {
    if (n_ == 1) {  // the usual case: no merging
      for (uint32_t i : *lists_[0])
        if (hit(rules[i])) return &rules[i];
      return nullptr;
    }
    for (;;) {
      uint32_t best = std::numeric_limits<uint32_t>::max();
      for (size_t k = 0; k < n_; k++)
        if (pos_[k] < lists_[k]->size()) best = std::min(best, (*lists_[k])[pos_[k]]);
      if (best == std::numeric_limits<uint32_t>::max()) return nullptr;
      for (size_t k = 0; k < n_; k++)
        if (pos_[k] < lists_[k]->size() && (*lists_[k])[pos_[k]] == best) pos_[k]++;
      if (hit(rules[best])) return &rules[best];
    }
  }

 private:
  std::array<const std::vector<uint32_t>*, 8> lists_{};
  std::array<size_t, 8> pos_{};
  size_t n_ = 0;
  std::array<std::string_view, 8> words_{};
  size_t nwords_ = 0;
};

const RuleFacts& factsOf(const Rule& r, std::shared_ptr<const RuleFacts>& keep) {
  if (r.facts) return *r.facts;
  keep = factsFor(r.Tool, r.Subject, r.Literal);
  return *keep;
}

// The rules filed under a subject text, or null. Most texts asked about
// have a length no subject has: those are not hashed.
const std::vector<uint32_t>* bySubject(const RuleIndex& ix, std::string_view text) {
  const size_t n = text.size();
  if (n >= RuleIndex::kShortSubject ? n > ix.longest_subject : !ix.short_subject_sizes.test(n)) return nullptr;
  auto it = ix.by_subject.find(text);
  return it == ix.by_subject.end() ? nullptr : &it->second;
}

void fileUnder(RuleIndex::Map& map, std::string_view key, uint32_t i) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), std::vector<uint32_t>{}).first;
  if (it->second.empty() || it->second.back() != i) it->second.push_back(i);
}

}  // namespace

std::shared_ptr<const RuleIndex> buildRuleIndex(const std::vector<Rule>& rules) {
  auto ix = std::make_shared<RuleIndex>();
  for (uint32_t i = 0; i < rules.size(); i++) {
    const Rule& r = rules[i];
    std::shared_ptr<const RuleFacts> keep;
    const RuleFacts& f = factsOf(r, keep);
    if (!f.bash) continue;  // only bash-family rules ever hit a "bash" call
    fileUnder(ix->by_subject, r.Subject, i);
    if (r.Subject.size() < RuleIndex::kShortSubject) ix->short_subject_sizes.set(r.Subject.size());
    ix->longest_subject = std::max(ix->longest_subject, r.Subject.size());
    if (r.Subject.empty()) {
      ix->unkeyed.push_back(i);
    } else if (r.Literal) {
      // Found by its subject alone.
    } else if (f.prefix) {
      if (f.legacy_cmdlet || f.base_trimmed.empty()) {
        ix->unkeyed.push_back(i);
        continue;
      }
      // The trimmed command begins with the base: they share the first word.
      fileUnder(ix->by_word, firstWord(f.base_trimmed), i);
      if (f.base_static) {
        fileUnder(ix->by_word, f.base_words[0], i);
        fileUnder(ix->by_word, f.base_program, i);
      }
    } else {
      // A glob matches only texts that begin with its part before the first
      // wildcard; that part keys it once it holds a whole first word.
      std::string_view lead = std::string_view(r.Subject).substr(0, r.Subject.find_first_of("*?"));
      size_t end = lead.find_first_of(kBreaks);
      if (end == std::string_view::npos || end == 0) {
        ix->unkeyed.push_back(i);
      } else {
        fileUnder(ix->by_word, lead.substr(0, end), i);
      }
    }
  }
  return ix;
}

const Rule* findAnyRaw(const RuleList& list, std::string_view tool, SubjectView& value) {
  const RuleIndex* ix = list.index();
  if (ix == nullptr || tool != "bash") return findAnyRaw(list.rules(), tool, value);
  Candidates c;
  c.add(&ix->unkeyed);
  c.add(bySubject(*ix, value.text()));
  if (!value.text().empty() && !ix->by_word.empty()) {
    const auto& keys = value.prefixKeys();
    c.addWord(*ix, firstWord(keys.trimmed));
    c.addWord(*ix, keys.first);
    c.addWord(*ix, keys.peeled_first);
    c.addWord(*ix, firstWord(value.text()));
    if (const std::string& peeled = value.peeledText(); !peeled.empty()) c.addWord(*ix, firstWord(peeled));
  }
  return c.first(list.rules(), [&](const Rule& r) { return ruleMatchesRaw(r, value); });
}

const Rule* findAny(const RuleList& list, std::string_view tool, SubjectView& value) {
  const RuleIndex* ix = list.index();
  if (ix == nullptr || tool != "bash") return findAny(list.rules(), tool, value);
  Candidates c;
  c.add(&ix->unkeyed);
  c.add(bySubject(*ix, value.text()));
  if (!value.text().empty() && !ix->by_word.empty()) {
    const auto& fields = value.allowFields();
    if (fields.reason.empty() && !fields.fields.empty()) c.addWord(*ix, fields.fields[0]);
    c.addWord(*ix, firstWord(value.text()));
  }
  return c.first(list.rules(), [&](const Rule& r) { return ruleMatchesAllow(r, value); });
}

bool matchAnyExactView(const RuleList& list, std::string_view tool, std::string_view value) {
  const RuleIndex* ix = list.index();
  if (ix == nullptr || tool != "bash") return matchAnyExactView(list.rules(), tool, value);
  if (value.empty()) return false;
  const std::vector<uint32_t>* filed = bySubject(*ix, value);
  if (filed == nullptr) return false;
  for (uint32_t i : *filed) {
    const Rule& r = list.rules()[i];
    if (r.Literal || !(r.facts ? r.facts->wildcard : value.find_first_of("*?") != std::string_view::npos)) return true;
  }
  return false;
}

bool matchAnyAllowView(const RuleList& list, std::string_view tool, SubjectView& value) {
  if (matchAnyExactView(list, tool, value.text())) return true;
  if (familyName(tool) == tool::names::kBash && value.approvalClass() != BashApprovalClass::Static) return false;
  return findAny(list, tool, value) != nullptr;
}

}  // namespace qm::permission
