/*
 * Judges shell command text for permission checks: which approval class it falls in, what blocks
 * its approval, whether it only reads, and which warning it deserves. A command is split into
 * top-level segments, each segment loses its harmless redirections, and the analysed features of
 * what remains decide the answer, with the least favourable segment deciding for the line. These
 * steps ask about the same texts repeatedly, so while an AnalysisMemo lives on the thread their
 * answers are kept in thread-local tables keyed by text. Functions that return references point
 * into those tables or, without a memo, into the caller's scratch, so both the memo and the
 * scratch must outlive the result.
 */
#include "permission/bash_approval.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "base/ascii.h"
#include "permission/match_glob.h"
#include "permission/rule_internal.h"
#include "shellparse/parser.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace qm::permission {

namespace sp = qm::shellparse;
namespace ss = qm::shellsafe;

namespace {

using ascii::TrimSpace;

// Answers of one decision, keyed by text. The slots stay with the thread
// after the decision, so the next one reuses their key buffers instead of
// allocating a node and a key for every answer; past a few dozen texts an
// index keeps lookups from growing with the line.
template <class V>
class memoTable {
 public:
  const V* find(std::string_view text) const {
    if (index_ != nullptr) {
      auto it = index_->find(text);
      return it == index_->end() ? nullptr : &slots_[it->second].value;
    }
    // Compared by length first in place: most keys differ in length.
    for (size_t i = 0; i < used_; i++) {
      const std::string& k = slots_[i].key;
      // The empty check keeps memcmp away from the null data pointer an empty view may carry.
      if (k.size() == text.size() && (text.empty() || std::memcmp(k.data(), text.data(), text.size()) == 0))
        return &slots_[i].value;
    }
    return nullptr;
  }

  // References stay valid until reset: the slots live in a deque.
  const V& put(std::string_view text, V v) {
    // After a reset slots_ can be longer than used_; a new slot is appended only when all the kept
    // ones are taken.
    if (used_ == slots_.size()) slots_.emplace_back();
    slot& s = slots_[used_];
    s.key.assign(text.data(), text.size());
    s.value = std::move(v);
    if (index_ != nullptr) {
      index_->emplace(s.key, used_);
    } else if (used_ + 1 > kLinearSlots) {
      // With 24 slots in use, the 25th put builds the index over all 25 entries, the new one
      // included; later puts add themselves one by one.
      index_ = std::make_unique<std::unordered_map<std::string_view, size_t>>();
      for (size_t i = 0; i <= used_; i++) index_->emplace(slots_[i].key, i);
    }
    used_++;
    return s.value;
  }

  void reset() {
    // The index goes first because its keys are views into the slot strings that are cleared or
    // replaced below.
    index_.reset();
    // More than 64 slots are freed outright. Otherwise the slots stay, with their values emptied
    // and any key buffer above 1024 bytes released, so one huge command does not pin memory to the
    // thread. Old key text may remain, but find never looks past used_.
    if (slots_.size() > kKeptSlots) {
      slots_.clear();
    } else {
      for (size_t i = 0; i < used_; i++) {
        slot& s = slots_[i];
        s.value = V{};
        if (s.key.capacity() > kKeptKeyBytes) std::string().swap(s.key);
      }
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kLinearSlots = 24;
  static constexpr size_t kKeptSlots = 64;
  static constexpr size_t kKeptKeyBytes = 1024;
  struct slot {
    std::string key;
    V value{};
  };
  // A deque does not move its elements when it grows at the back, which also keeps the index's
  // views into the keys valid; a vector would break them, short strings above all.
  std::deque<slot> slots_;
  size_t used_ = 0;
  std::unique_ptr<std::unordered_map<std::string_view, size_t>> index_;
};

// The answers of the thread's outermost AnalysisMemo, keyed by text.
struct analysisCache {
  memoTable<std::string> withoutRedirects;
  memoTable<BashApprovalClass> segmentClass;
  memoTable<bool> readOnly;
  memoTable<sp::TopLevelSplit> splits;
  memoTable<std::optional<sp::ApprovalFeatures>> features;
  memoTable<sp::StaticFieldsResult> staticFields;

  void reset() {
    staticFields.reset();
    withoutRedirects.reset();
    segmentClass.reset();
    readOnly.reset();
    splits.reset();
    features.reset();
  }
};
thread_local analysisCache tlsStore;
// Null means no memo is active, and every question is then computed afresh.
thread_local analysisCache* tlsCache = nullptr;

// f(text), answered from the thread's cache when a memo is active.
template <class V, class F>
V memoized(memoTable<V> analysisCache::*table, std::string_view text, F&& f) {
  if (tlsCache == nullptr) return f(text);
  auto& m = tlsCache->*table;
  if (const V* hit = m.find(text)) return *hit;
  // f finishes before put takes a slot, so questions it asks of other tables on the way never meet
  // a half-filled entry.
  return m.put(text, f(text));
}

// The same, answering with a reference into the cache (into scratch
// without a memo), so that large answers are not copied at every question.
template <class V, class F>
const V& memoizedRef(memoTable<V> analysisCache::*table, std::string_view text, V& scratch, F&& f) {
  if (tlsCache == nullptr) {
    scratch = f(text);
    return scratch;
  }
  auto& m = tlsCache->*table;
  if (const V* hit = m.find(text)) return *hit;
  return m.put(text, f(text));
}

const sp::TopLevelSplit& splitTopLevel(std::string_view text, sp::TopLevelSplit& scratch) {
  return memoizedRef(&analysisCache::splits, text, scratch, [](std::string_view t) { return sp::SplitTopLevel(t); });
}

using featuresResult = std::optional<sp::ApprovalFeatures>;

const featuresResult& analyzedFeatures(std::string_view text, featuresResult& scratch) {
  return memoizedRef(&analysisCache::features, text, scratch,
                     [](std::string_view t) { return sp::AnalyzeApprovalFeatures(t); });
}

// Whether a command with these features is one plain command of literal
// words, which are then its static fields. A "{" may have been split as a
// brace expression, so texts with one are left to StaticFields.
bool featuresAreStaticFields(std::string_view text, const sp::ApprovalFeatures& f) {
  return !f.NestedExecution && !f.DynamicCommandName && !f.Expansion && !f.Assignment && !f.Redirection &&
         !f.StdinHereDoc && text.find('{') == std::string_view::npos;
}

// StaticFields of a text that is already without its harmless redirections;
// taken from its features when those were worked out already.
const sp::StaticFieldsResult& staticFieldsOf(std::string_view text, sp::StaticFieldsResult& scratch) {
  return memoizedRef(&analysisCache::staticFields, text, scratch, [](std::string_view t) {
    // Only looks up features that are already cached and never starts that analysis itself. The
    // empty reason in the result is what callers read as success.
    if (tlsCache != nullptr)
      if (const auto* f = tlsCache->features.find(t); f != nullptr && *f && featuresAreStaticFields(t, **f))
        return sp::StaticFieldsResult{(*f)->CommandPrefix, ""};
    return sp::StaticFields(t);
  });
}

bool isInterpreter(std::string_view word) {
  static constexpr std::string_view kInterpreters[] = {
      "r",    "py",    "sh",     "bun",    "ksh",     "lua",     "php",       "zsh",
      "bash", "dash",  "deno",   "fish",   "node",    "perl",    "pwsh",      "pypy",
      "ruby", "pypy3", "luajit", "python", "python3", "rscript", "osascript", "powershell",
  };
  const std::string base = ss::ExecutableBase(word);
  for (std::string_view i : kInterpreters)
    if (std::string_view(base) == i) return true;
  return false;
}

// The segment with its harmless redirections removed, when that works.
const std::string& withoutSafeRedirects(std::string_view segment, std::string& scratch) {
  // When normalizing gives nothing, the text goes on unchanged, so callers always have something
  // to analyse.
  return memoizedRef(&analysisCache::withoutRedirects, segment, scratch, [](std::string_view s) {
    auto n = ss::NormalizeBashSafeRedirectsForMatch(s);
    return n ? std::move(*n) : std::string(s);
  });
}

// Accepts a non-empty name of ASCII letters, digits and underscores that does not start with a
// digit, followed by "=". So "A1=x" and "A=" pass, while "1A=x" and "=x" do not.
bool isEnvironmentAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t k = 0; k < eq; k++) {
    char c = word[k];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && k > 0)) return false;
  }
  return true;
}

// The wrappers are peeled in a loop, so a long chain of "sudo sudo ..." costs
// no stack.
ApprovalBlocker indirectExecutionBlocker(const std::vector<std::string>& argv) {
  size_t at = 0;
  for (;;) {
    // Reached at once for an empty argv, which therefore counts as indirect; blockerOfAnalysed
    // handles an empty prefix before calling.
    if (at >= argv.size()) return ApprovalBlocker::IndirectExecution;
    const std::string base_name = ss::ExecutableBase(argv[at]);
    const std::string_view base = base_name;  // compared by length first
    size_t args = at + 1;
    if (ascii::OneOf(base, {"eval", "source", ".", "xargs"})) return ApprovalBlocker::IndirectExecution;
    if (base == "find") {
      // The flags are looked for among all the arguments, since find takes its actions after the
      // paths and tests. Without one of them find is not blocked here.
      for (size_t k = args; k < argv.size(); k++) {
        std::string a = ss::ToLower(argv[k]);
        for (const char* f : {"-exec", "-execdir", "-ok", "-okdir"})
          if (ss::inlineFlagMatches(a, f)) return ApprovalBlocker::IndirectExecution;
      }
      return ApprovalBlocker::None;
    }
    if (base == "env") {
      size_t k = args;
      while (k < argv.size() && isEnvironmentAssignment(argv[k])) k++;
      // A bare env, or one with an option before the program, is treated as indirect, because the
      // word that will run is not worked out past options.
      if (k >= argv.size() || (argv[k]).starts_with("-")) return ApprovalBlocker::IndirectExecution;
      at = k;
      continue;
    }
    if (ascii::OneOf(base, {"exec", "sudo", "nohup", "builtin"})) {
      // The same caution as for env: an option here may take a value, as in "sudo -u root ls", so
      // the next word need not be the program.
      if (args >= argv.size() || (argv[args]).starts_with("-")) return ApprovalBlocker::IndirectExecution;
      at = args;
      continue;
    }
    if (base == "command") {  // commandBuiltinBlocker
      size_t k = args;
      for (; k < argv.size(); k++) {
        const std::string& a = argv[k];
        if (a == "--") {
          k++;
          break;
        }
        if (!a.starts_with("-")) break;
        // With v or V in an option, command only reports what a name resolves to and does not run
        // it, so nothing after it matters. Other options are skipped up to "--" or the first plain
        // word.
        if (a.find_first_of("vV") != std::string::npos) return ApprovalBlocker::None;  // a lookup
      }
      if (k >= argv.size()) return ApprovalBlocker::IndirectExecution;
      at = k;
      continue;
    }
    // The check gets an argv that starts at the program itself, so words behind wrappers are
    // copied into a new vector; without a wrapper the copy is spared.
    bool inline_code = at == 0 ? ss::ArgvCarriesInlineCode(argv)
                               : ss::ArgvCarriesInlineCode(std::vector<std::string>(
                                     argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end()));
    return inline_code ? ApprovalBlocker::InlineInterpreterCode : ApprovalBlocker::None;
  }
}

// True only if the compound can be broken into leaf commands and each leaf is read-only; a text
// that cannot be broken up counts as not read-only.
bool compoundIsReadOnly(std::string_view segment) {
  auto leaves = sp::CompoundLeafCommands(segment);
  if (!leaves) return false;
  for (const auto& leaf : *leaves)
    if (!ss::FieldsAreReadOnly(leaf)) return false;
  return true;
}

bool hasHereDocFedInterpreter(std::string_view segment) {
  for (const auto& p : sp::StdinHereDocPrograms(segment))
    if (isInterpreter(p)) return true;
  return false;
}

bool hasHereDoc(std::string_view segment) {
  auto f = sp::ParseShared(segment);
  return f && sp::HasHereDoc(f.get());
}

// The segment is already without its harmless redirections; f is its analysis.
ApprovalBlocker blockerOfAnalysed(const std::string& seg, const std::optional<sp::ApprovalFeatures>& f) {
  if (!f) {
    // The order matters when there are no features: an interpreter fed by a here-document is
    // blocked before the read-only test can pass it, while a read-only compound passes even if it
    // holds a here-document.
    if (hasHereDocFedInterpreter(seg)) return ApprovalBlocker::InlineInterpreterCode;
    if (compoundIsReadOnly(seg)) return ApprovalBlocker::None;
    if (hasHereDoc(seg)) return ApprovalBlocker::HereDocument;
    return ApprovalBlocker::Unreadable;
  }
  if (f->NestedExecution) return ApprovalBlocker::NestedExecution;
  if (f->DynamicCommandName) return ApprovalBlocker::DynamicCommandName;
  // Must come before the next two checks: an empty prefix would be called indirect execution by
  // the first, and the second reads element 0.
  if (f->CommandPrefix.empty()) return ApprovalBlocker::None;
  if (auto b = indirectExecutionBlocker(f->CommandPrefix); b != ApprovalBlocker::None) return b;
  if (f->StdinHereDoc && isInterpreter(f->CommandPrefix[0])) return ApprovalBlocker::InlineInterpreterCode;
  return ApprovalBlocker::None;
}

ApprovalBlocker segmentApprovalBlocker(std::string_view segment) {
  std::string scratch;
  const std::string& seg = withoutSafeRedirects(segment, scratch);
  featuresResult f;
  return blockerOfAnalysed(seg, analyzedFeatures(seg, f));
}

// Looks past env's options for an assignment and stops at the first other word, so "env A=1 ls" is
// true and "env ls A=1" is false.
bool hasEnvWrapperAssignment(const std::vector<std::string>& prefix) {
  if (prefix.size() < 2 || ss::ExecutableBase(prefix[0]) != "env") return false;
  for (size_t k = 1; k < prefix.size(); k++) {
    const std::string& w = prefix[k];
    if (isEnvironmentAssignment(w)) return true;
    if (w.empty() || !w.starts_with("-")) return false;
  }
  return false;
}

BashApprovalClass classifySegment(std::string_view segment) {
  std::string scratch;
  const std::string& seg = withoutSafeRedirects(segment, scratch);
  featuresResult own;
  const auto& f = analyzedFeatures(seg, own);
  // Blockers are settled first, so Dynamic and Static below only tell apart commands that nothing
  // blocks.
  if (blockerOfAnalysed(seg, f) != ApprovalBlocker::None) return BashApprovalClass::NestedOrIndirect;
  if (f) {
    if (f->Expansion || f->Assignment || f->Redirection || sp::ContainsUnquotedGlob(seg) ||
        hasEnvWrapperAssignment(f->CommandPrefix))
      return BashApprovalClass::Dynamic;
    return BashApprovalClass::Static;
  }
  // Without features, the only way past the blocker check is a read-only compound, so such a
  // compound is rated Dynamic and never Static.
  return compoundIsReadOnly(seg) ? BashApprovalClass::Dynamic : BashApprovalClass::NestedOrIndirect;
}

BashApprovalClass classifyBashSegmentApproval(std::string_view segment) {
  return memoized(&analysisCache::segmentClass, segment, classifySegment);
}

struct DangerRow {
  const char* pattern;
  const char* warning;
};
// Searched from the top and the first matching row gives the warning, so a more specific row must
// stand above a broader one. The table feeds only the warning text; neither the approval class nor
// the read-only answer consults it.
const DangerRow kDangerTable[] = {
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"git restore*", "discards uncommitted changes"},
    {"git checkout -- *", "discards uncommitted changes"},
    {"git checkout .*", "discards uncommitted changes"},
    {"git stash drop*", "drops stashed changes"},
    {"git stash clear*", "drops stashed changes"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
};

}  // namespace

// Only the first memo on a thread switches the cache on. Memos created inside it share its answers
// and leave the cache alone when they end.
AnalysisMemo::AnalysisMemo() : outermost_(tlsCache == nullptr) {
  if (outermost_) tlsCache = &tlsStore;
}

AnalysisMemo::~AnalysisMemo() {
  if (outermost_) {
    // From here on, references handed out under this memo are no longer valid.
    tlsCache->reset();
    tlsCache = nullptr;
  }
}

const std::optional<sp::ApprovalFeatures>& bashApprovalFeaturesRef(std::string_view command,
                                                                 std::optional<sp::ApprovalFeatures>& scratch) {
  return analyzedFeatures(command, scratch);
}

std::string bashWithoutSafeRedirects(std::string_view command) {
  std::string scratch;
  // Returns a copy, since the reference may point into the local scratch.
  return withoutSafeRedirects(command, scratch);
}

ApprovalBlocker BashSubjectApprovalBlocker(std::string_view command) {
  if (TrimSpace(command).empty()) return ApprovalBlocker::None;
  sp::TopLevelSplit scratch;
  const auto& split = splitTopLevel(command, scratch);
  // A line that cannot be split is judged whole as one segment, whereas a split that succeeds with
  // no segments is Unreadable. Otherwise the first blocked segment, in order, names the blocker.
  if (!split.ok) return segmentApprovalBlocker(command);
  if (split.segments.empty()) return ApprovalBlocker::Unreadable;
  for (const auto& seg : split.segments)
    if (auto b = segmentApprovalBlocker(seg); b != ApprovalBlocker::None) return b;
  return ApprovalBlocker::None;
}

BashApprovalClass classifyBashApproval(std::string_view command) {
  if (TrimSpace(command).empty()) return BashApprovalClass::Static;
  // A single command (each segment of a line is one) is its own one segment.
  if (auto one = sp::SplitSingleCommand(command)) {
    // Non-blank text whose single command is empty or only a comment has nothing to approve, so it
    // gets the strictest class.
    if (one->source.empty() || one->source.front() == '#') return BashApprovalClass::NestedOrIndirect;
    return classifyBashSegmentApproval(one->source);
  }
  sp::TopLevelSplit scratch;
  const auto& split = splitTopLevel(command, scratch);
  if (!split.ok) return classifyBashSegmentApproval(command);
  if (split.segments.empty()) return BashApprovalClass::NestedOrIndirect;
  BashApprovalClass worst = BashApprovalClass::Static;
  for (const auto& seg : split.segments) {
    BashApprovalClass c = classifyBashSegmentApproval(seg);
    // Relies on the enum's values rising from Static through Dynamic to NestedOrIndirect. Segments
    // rated Static, Dynamic, Static give Dynamic; NestedOrIndirect cannot be exceeded, so the loop
    // stops there.
    if (c > worst) worst = c;
    if (worst == BashApprovalClass::NestedOrIndirect) break;
  }
  return worst;
}

// An empty result means there are not two or more segments to judge apart, or that the split
// failed; callers then have only the command as a whole. The shared empty vector is static so that
// the reference outlives the call.
const std::vector<std::string>& bashSegmentsRef(std::string_view command, std::vector<std::string>& scratch) {
  static const std::vector<std::string> kNone;
  if (sp::SplitSingleCommand(command)) return kNone;  // at most one segment
  sp::TopLevelSplit own;
  const auto& split = splitTopLevel(command, own);
  if (!split.ok || !split.compound || split.segments.size() < 2) return kNone;
  // With a memo, split refers to the cache and can be returned directly. Without one it is own,
  // which dies on return, so its segments are moved into the caller's scratch.
  if (&split != &own) return split.segments;
  scratch = std::move(own.segments);
  return scratch;
}

std::vector<std::string> DecomposeBashCommand(std::string_view command) {
  std::vector<std::string> scratch;
  // The return by value copies the segments before scratch goes away.
  return bashSegmentsRef(command, scratch);
}

const sp::StaticFieldsResult& bashAllowFieldsRef(std::string_view command, sp::StaticFieldsResult& scratch) {
  std::string without;
  return staticFieldsOf(withoutSafeRedirects(command, without), scratch);
}

bool isReadOnlyBashSubject(std::string_view command) {
  return memoized(&analysisCache::readOnly, command, [](std::string_view text) {
    std::string scratch;
    const std::string& cmd = withoutSafeRedirects(text, scratch);
    sp::StaticFieldsResult own;
    if (const auto& sf = staticFieldsOf(cmd, own); sf.reason.empty()) {
      // Literal words of one plain command: no compound for the leaf check
      // below to find, so the fields decide alone.
      return ss::FieldsAreReadOnly(sf.fields);
    }
    auto c = ss::ClassifyReadOnlyCommand(cmd);
    // A recognised read-only program can still write through its arguments. When they make it
    // write, the answer is final and the compound check is not tried.
    if (c.ok) return !ss::ArgsMakeReadOnlyCommandWrite(c.program, c.subcommand, c.fields);
    return compoundIsReadOnly(cmd);
  });
}

bool BashCommandIsReadOnly(std::string_view arguments_json) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so is
  // refused below.
  auto args = nlohmann::json::parse(arguments_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return false;
  std::string command;
  bool background = false;
  bool preserve = false;
  if (auto it = args.find("command"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    command = it->get<std::string>();
  }
  // Absent and null both leave a flag false, but any other non-boolean, such as the string
  // "false", refuses the whole call rather than being guessed at.
  for (auto [key, flag] : {std::pair{"run_in_background", &background}, {"preserve_background_processes", &preserve}}) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_boolean()) return false;
    *flag = it->get<bool>();
  }
  // Running in the background or preserving background processes rules out read-only, whatever the
  // command is. A missing or null command is still empty here and is refused too.
  if (TrimSpace(command).empty() || background || preserve) return false;
  return isReadOnlyBashSubject(command);
}

std::string BashDangerWarning(std::string_view command) {
  std::string_view cmd = TrimSpace(command);
  for (const auto& row : kDangerTable)
    if (matchGlob(row.pattern, cmd)) return row.warning;
  return "";
}

}  // namespace qm::permission
