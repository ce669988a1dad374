/*
 * Holds the state of one goal under a mutex, decides after each turn whether the goal goes on, and
 * keeps that state in a JSON file beside the session. Mutating calls change the fields under mu_
 * and hand back a numbered snapshot, which the caller writes to disk after the lock is released. A
 * continuation epoch moves forward whenever the goal is set, stopped, paused, resumed, advanced or
 * restored, so results and usage that carry an older epoch are refused. Usage of a turn therefore
 * has to be folded in before advance runs for it. On load, restoreFromState reads the file, brings
 * older forms to the current one and writes the result back when something changed.
 */
#include "control/goals/goal_machine.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/fields.h"
#include "json/writer.h"
#include "json/raw.h"
#include "log/log.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {

namespace {

constexpr size_t kEvidenceWindow = 512;
constexpr size_t kEvidenceEntryBytes = 128;
constexpr size_t kReasonRunes = 400;
// 16 shifted left by 20 is 16777216 bytes; a file of exactly that size is still read, one byte
// more is refused.
constexpr uintmax_t kMaxGoalStateBytes = 16u << 20;

constexpr std::string_view kIncompleteParagraph =
    "Mark each finished item with complete_step — that is what advances the list; a todo_write that flips an item "
    "to completed is rejected. If an item should no longer be done — the request changed, or it was superseded — "
    "send a todo_write without it. If one turns on a decision only the user can make, put it to them with ask; not "
    "having heard back is not an answer to assume one from. If one cannot be done as specified, call "
    "conclude_blocked with the evidence for why. Then report complete again via update_goal.";
constexpr std::string_view kNotReadyMessage = "Goal is not ready to complete yet; continuing the remaining work.";

// Causes that no longer hold a goal back: normalizeContinuousStateLocked sets a goal blocked by
// one of them running again on load. "budget_spend" is not among them, so a goal that used up its
// token budget stays paused across a restart.
bool isLegacyStop(std::string_view cause) {
  return cause == "goal_stuck" || cause == "no_progress" || cause == "budget_turns" || cause == "budget_tokens" ||
         cause == "goal_run_budget";
}

// Counts runes rather than bytes, so a multi-byte character is never cut in half. The suffix comes
// on top of n: with n = 400 and "..." the result can have 403 characters. Text that fits is
// returned without the suffix.
std::string cutToRunes(std::string_view s, size_t n, std::string_view suffix) {
  size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    // A decoded size of zero would leave pos in place and loop forever, hence the minimum step of
    // one byte.
    pos += std::max<size_t>(1, text::DecodeRune(s.substr(pos)).size);
    ++count;
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + std::string(suffix);
}

// The file form of one state; the members left out when zero.
struct goalFileRecord {
  std::string goal, status, autoResearchTaskID, scopeID, block, budgetClass;
  std::string lastContinuationReason, lastEvaluatorReason, stopCause;
  int64_t researchMode = 0, turns = 0, blocks = 0, turnsUsed = 0, turnsLimit = 0, tokensUsed = 0;
  int64_t requestsUsed = 0, workDurationMs = 0, tokensLimit = 0, noProgressTurns = 0, noProgressLimit = 0;
  int64_t budgetExtensions = 0;
  bool strict = false;
  evidence::VedidaduCheckpoint checkpoint;
  std::vector<evidence::TodoItem> todos;
  std::vector<std::string> progressEvidence;
};

// Written as its own JSON tree, read back by the evidence package.
struct checkpointCodec {
  void Write(json::Writer& w, const evidence::VedidaduCheckpoint& c) const { w.Value(evidence::ToJSON(c)); }
  Result<> Read(const json::OrderedRecord& r, std::string_view key, evidence::VedidaduCheckpoint& c) const {
    const auto* v = r.Find(key);
    // A missing member is no error; the record keeps its default checkpoint, and restoreFromState
    // fills in the scope.
    if (!v) return Ok();
    QM_ASSIGN_OR_RETURN(c, evidence::VedidaduCheckpointFromJSON(*v));
    return Ok();
  }
};

struct todosCodec {
  bool Empty(const std::vector<evidence::TodoItem>& todos) const { return todos.empty(); }
  void Write(json::Writer& w, const std::vector<evidence::TodoItem>& todos) const {
    w.BeginArray();
    for (const auto& t : todos) w.Value(evidence::ToJSON(t));
    w.EndArray();
  }
  Result<> Read(const json::OrderedRecord& r, std::string_view key, std::vector<evidence::TodoItem>& todos) const {
    const auto* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(Error::New("json: cannot unmarshal todos: not an array"));
    for (const auto& t : *v) {
      QM_ASSIGN_OR_RETURN(evidence::TodoItem item, evidence::TodoItemFromJSON(t));
      todos.push_back(std::move(item));
    }
    return Ok();
  }
};

// The file's members in their order; zero ones are left out.
struct goalFileFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("goal", r.goal, json::kOmitEmpty);
    v.String("status", r.status, json::kOmitEmpty);
    v.Int("researchMode", r.researchMode, json::kOmitEmpty, "int64");
    v.String("autoResearchTaskID", r.autoResearchTaskID, json::kOmitEmpty);
    v.String("scopeID", r.scopeID, json::kOmitEmpty);
    v.Custom("vedidaduCheckpoint", r.checkpoint, checkpointCodec{});
    v.Int("turns", r.turns, json::kOmitEmpty, "int64");
    v.Int("blocks", r.blocks, json::kOmitEmpty, "int64");
    v.String("block", r.block, json::kOmitEmpty);
    v.Bool("strict", r.strict, json::kOmitEmpty);
    v.Custom("todos", r.todos, todosCodec{}, json::kOmitEmpty);
    v.String("budgetClass", r.budgetClass, json::kOmitEmpty);
    v.Int("turnsUsed", r.turnsUsed, json::kOmitEmpty, "int64");
    v.Int("turnsLimit", r.turnsLimit, json::kOmitEmpty, "int64");
    v.Int("tokensUsed", r.tokensUsed, json::kOmitEmpty, "int64");
    v.Int("requestsUsed", r.requestsUsed, json::kOmitEmpty, "int64");
    v.Int("workDurationMs", r.workDurationMs, json::kOmitEmpty, "int64");
    v.Int("tokensLimit", r.tokensLimit, json::kOmitEmpty, "int64");
    v.Int("noProgressTurns", r.noProgressTurns, json::kOmitEmpty, "int64");
    v.Int("noProgressLimit", r.noProgressLimit, json::kOmitEmpty, "int64");
    v.String("lastContinuationReason", r.lastContinuationReason, json::kOmitEmpty);
    v.String("lastEvaluatorReason", r.lastEvaluatorReason, json::kOmitEmpty);
    v.String("stopCause", r.stopCause, json::kOmitEmpty);
    v.Int("budgetExtensions", r.budgetExtensions, json::kOmitEmpty, "int64");
    v.Strings("progressEvidence", r.progressEvidence, json::kOmitEmpty);
  }
};

// The members this version reads; a newer version's others are carried.
const std::set<std::string, std::less<>>& knownGoalStateKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (std::string_view k : json::FieldKeys::Of<goalFileRecord>(goalFileFields{})) out.emplace(k);
    return out;
  }();
  return keys;
}

Result<std::string> marshalGoalState(const std::map<std::string, std::string>& extra, const goalFileRecord& r) {
  json::Writer w;
  json::FieldWriter(w).Record(r, goalFileFields{});
  auto encoded = std::move(w).Finish();
  if (!encoded || extra.empty()) return encoded;
  // With members of a newer version to carry, the object is a key map.
  auto members = json::DecodeRawObject(*encoded);
  if (!members) return Fail(members.error());
  // Merging goes through a nlohmann::json object, which sorts its keys, so the member order of
  // goalFileFields holds only when there is nothing extra to carry.
  nlohmann::json all = std::move(*members);
  // Known names are skipped so that a carried value can never overwrite the current value of a
  // member this code writes itself.
  for (const auto& [k, raw] : extra)
    if (!knownGoalStateKeys().contains(k)) all[k] = json::Raw(raw);
  return json::Encode(all);
}

Result<goalFileRecord> parseGoalState(std::string_view data) {
  auto doc = json::DecodeOrdered(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("json: cannot unmarshal non-object into goal state"));
  QM_ASSIGN_OR_RETURN(auto rec, json::OrderedRecord::Root(*doc, "goalFileRecord", "control.goalFileRecord"));
  goalFileRecord r;
  QM_TRY(json::OrderedFieldReader(rec).Fill(r, goalFileFields{}));
  return r;
}

// Keeps each unknown member as raw JSON text, so it can go back into the file without being
// interpreted. Text that does not decode yields an empty map.
std::map<std::string, std::string> goalStateUnknownFields(std::string_view data) {
  std::map<std::string, std::string> out;
  auto members = json::DecodeRawObject(data);
  if (!members) return out;
  for (const auto& [k, v] : members->items())
    if (!knownGoalStateKeys().contains(k)) out[k] = std::string(json::RawText(v));
  return out;
}

// Reads a state file; nothing (silently) when it is missing.
std::optional<goalFileRecord> readGoalStateFile(std::string_view path, std::string* raw) {
  std::error_code ec;
  auto size = std::filesystem::file_size(std::string(path), ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log::Warn("controller: read goal state", {{"err", Errorf("{}: {}", path, ec.message())}});
    return std::nullopt;
  }
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxGoalStateBytes) {
    log::Warn("controller: read goal state", {{"err", Errorf("{}: file too large ({} bytes)", path, size)}});
    return std::nullopt;
  }
  auto data = fileutil::encoding::ReadFileUTF8(std::string(path));
  if (!data) {
    log::Warn("controller: read goal state", {{"err", data.error()}});
    return std::nullopt;
  }
  auto rec = parseGoalState(*data);
  if (!rec) {
    log::Warn("controller: parse goal state", {{"err", rec.error()}});
    return std::nullopt;
  }
  if (raw) *raw = std::move(*data);
  return std::move(*rec);
}

}  // namespace

// ---- Functions ----

std::string newGoalScopeID() {
  // Sixteen random bytes become "goal-" and 32 hex digits, high half of each byte first: 0xa3
  // gives "a3". If the random source fails, process id and clock time are used instead, under a
  // prefix that shows it.
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "goal-";
    for (unsigned char c : b) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("goal-fallback-{}-{}", static_cast<long>(getpid()), ns.count());
}

std::string formatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view extra) {
  std::vector<std::string> parts;
  std::string list;
  for (const auto& t : todos) {
    std::string status = text::Trimmed(t.Status);
    if (status == "completed") continue;
    if (status.empty()) status = "pending";
    list += fmt::format("\n  - {} ({})", t.Content, status);
  }
  if (!list.empty()) parts.push_back("the following tasks are still incomplete:" + list);
  if (!extra.empty()) parts.emplace_back(extra);
  if (parts.empty()) return {};
  std::string out = "Goal signaled complete but issues remain:\n";
  for (const auto& p : parts) out += "- " + p + "\n";
  out += kIncompleteParagraph;
  return out;
}

// A reason of 401 runes comes back as its first 400 and "..."; one of 400 is left whole.
std::string clipGoalReason(std::string_view t) { return cutToRunes(text::TrimSpace(t), kReasonRunes, "..."); }

// Strips spaces, punctuation and brackets from both ends until a full pass removes nothing, as one
// mark may hide another: "[: no key!]" loses its brackets first, then ":" and "!", then the space,
// and ends as "no key". The entries are strings because several take more than one byte in UTF-8.
// The result may be empty, which advance replaces with "blocked".
std::string cleanGoalBlockReason(std::string_view in) {
  static const std::array<std::string_view, 26> kTrim = {" ",  "\t", "\r", "\n", ":",  "：", ",",  "，", ".",
                                                         "。", ";",  "；", "!",  "！", "?",  "？", "-",  "—",
                                                         "_",  "[",  "]",  "(",  ")",  "（", "）", " "};
  std::string_view s = text::TrimSpace(in);
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto c : kTrim) {
      if (s.starts_with(c)) {
        s.remove_prefix(c.size());
        changed = true;
      }
      if (!s.empty() && s.ends_with(c)) {
        s.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return std::string(s);
}

// Appends fresh evidence to the existing list without duplicates and tells whether something new
// came in. Existing {a, b} with fresh {b, c} gives {a, b, c} and true; fresh {b} alone gives
// false, which advance counts as no progress.
std::pair<std::vector<std::string>, bool> mergeGoalProgressEvidence(const std::vector<std::string>& existing,
                                                                    const std::vector<std::string>& fresh) {
  auto tail = [](const std::vector<std::string>& v) {
    return v.size() > kEvidenceWindow ? std::vector<std::string>(v.end() - kEvidenceWindow, v.end()) : v;
  };
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  bool added = false;
  auto take = [&](const std::vector<std::string>& list, bool is_new) {
    for (const auto& e : list) {
      std::string t = text::Trimmed(e);
      // Blank and overlong entries are dropped, not shortened, and do not count as new. The limit
      // is in bytes: 128 pass, 129 do not.
      if (t.empty() || t.size() > kEvidenceEntryBytes || !seen.insert(t).second) continue;
      out.push_back(std::move(t));
      added = added || is_new;
    }
  };
  // Existing entries go first so that a repeat among the fresh ones is already in seen and leaves
  // added untouched.
  take(tail(existing), false);
  take(tail(fresh), true);
  // Each list brings at most 512 entries, so up to 1024 can stand here; cutting from the front
  // discards the oldest.
  if (out.size() > kEvidenceWindow) out.erase(out.begin(), out.end() - kEvidenceWindow);
  return {out, added};
}

// Rounds to the nearest unit, but any positive time shows at least one second: 200 ms gives "1s",
// 1500 ms "2s", 90 s "2m", and 3900 s "1h 5m". Because rounding happens before the unit is chosen,
// 3570 s becomes 60 minutes and prints as "1h".
std::string GoalWorkDurationText(int64_t ms) {
  if (ms <= 0) return "0s";
  int64_t seconds = std::max<int64_t>(1, (ms + 500) / 1000);
  if (seconds < 60) return fmt::format("{}s", seconds);
  int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return fmt::format("{}m", minutes);
  int64_t hours = minutes / 60, rest = minutes % 60;
  return rest == 0 ? fmt::format("{}h", hours) : fmt::format("{}h {}m", hours, rest);
}

// A zero or negative cap keeps the default of goalLimits instead of lifting the cap. The token
// budget is taken as given, and zero or less means that no budget applies.
goalLimits goalLimitsOf(int64_t token_budget, int64_t max_continuations, int64_t max_turn_requests) {
  goalLimits l;
  l.tokenBudget = token_budget;
  if (max_continuations > 0) l.maxContinuations = max_continuations;
  if (max_turn_requests > 0) l.maxTurnRequests = max_turn_requests;
  return l;
}

std::string goalTurnRequestLimitReason(int64_t limit) {
  return fmt::format("one goal turn reached {} model requests (max_goal_turn_requests = {}) — /goal resume continues "
                     "the goal, or raise max_goal_turn_requests in config.toml",
                     limit, limit);
}

// Replaces the ".jsonl" ending, six characters long, so "a/s.jsonl" gives "a/s.goal-state.json"; a
// path with another ending just gets the new one appended.
std::string goalStatePathFor(std::string_view session_path) {
  if (session_path.empty()) return {};
  std::string p(session_path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".goal-state.json";
}

// An unrecognised class becomes empty, except that research mode 1 turns it into "research".
// restoreFromState compares the result with the file to see whether a rewrite is due.
std::string normalizeBudgetClass(std::string_view, std::string_view cls, int64_t research_mode) {
  if (cls == "write" || cls == "simple" || cls == "research") return std::string(cls);
  return research_mode == 1 ? "research" : "";
}

// Runs of whitespace, line breaks included, shrink to one space before the cut at 160 runes, so a
// goal of several lines fits in a one-line notice.
std::string ShortGoalForNotice(std::string_view t) {
  std::string joined;
  for (auto w : text::Fields(t)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return cutToRunes(joined, 160, "...");
}

// ---- Mutating ----

void goalMachine::installGoalLocked(std::string_view text, std::string_view budget_class) {
  ++continuationEpoch_;
  f_.turnsUsed = f_.tokensUsed = f_.requestsUsed = f_.noProgressTurns = f_.workDurationMs = f_.budgetExtensions = 0;
  f_.block.clear();
  f_.lastContinuationReason.clear();
  f_.lastEvaluatorReason.clear();
  f_.stopCause.clear();
  f_.progressEvidence.clear();
  f_.sliceStartTurns = f_.sameAnswers = 0;
  f_.lastAnswer.clear();
  if (!text.empty()) {
    f_.goal = std::string(text);
    f_.status = "running";
    // A new scope for each goal means that usage and checkpoints belonging to the previous one no
    // longer match, even if both goals have the same text.
    f_.scopeID = newGoalScopeID();
    f_.vedidaduCheckpoint = evidence::VedidaduCheckpoint{f_.scopeID, false, false, false, false};
    f_.budgetClass = std::string(budget_class);
    f_.turnsLimit = -1;
    f_.tokensLimit = limits_.tokenBudget;
    f_.noProgressLimit = 0;
  } else {
    f_.goal.clear();
    f_.status = "stopped";
    f_.budgetClass.clear();
    f_.turnsLimit = 0;
    f_.noProgressLimit = 0;
    f_.scopeID.clear();
    f_.vedidaduCheckpoint = {};
  }
}

goalStateSnapshot goalMachine::set(std::string_view given, std::string_view budget_class,
                                   const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  std::string t = text::Trimmed(given);
  // Setting the running goal again with the same class must not reset its counters. The empty
  // snapshot returned has no path, so writing it does nothing.
  if (!t.empty() && t == f_.goal && f_.status == "running" && f_.budgetClass == budget_class) return {};
  installGoalLocked(t, budget_class);
  return buildStateLocked(todos);
}

goalStateSnapshot goalMachine::setStrict(bool strict, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  f_.strict = strict;
  return buildStateLocked(todos);
}

// The epoch moves even when no goal is running, which voids a continuation already handed out. The
// status changes only from "running", so a blocked or complete goal keeps its own. The goal text
// and scope stay, and resume can pick them up.
goalStateSnapshot goalMachine::stop(std::string_view status, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  ++continuationEpoch_;
  if (!text::TrimSpace(f_.goal).empty() && f_.status == "running") f_.status = std::string(status);
  f_.stopCause.clear();
  f_.noProgressTurns = 0;
  return buildStateLocked(todos);
}

// Differs from stop in that it records a cause, which resume later reads. An empty reason leaves
// the earlier block text in place.
goalStateSnapshot goalMachine::pauseFor(std::string_view cause, std::string_view reason,
                                        const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  ++continuationEpoch_;
  if (!text::TrimSpace(f_.goal).empty() && f_.status == "running") f_.status = "blocked";
  f_.stopCause = std::string(cause);
  if (!reason.empty()) f_.block = std::string(reason);
  return buildStateLocked(todos);
}

std::pair<goalStateSnapshot, bool> goalMachine::resume(const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // A stopped or blocked goal can be resumed as long as its text is still there; a completed one
  // cannot, as advance clears its text.
  if (text::TrimSpace(f_.goal).empty() || f_.status == "complete") return {{}, false};
  // Has to be read before stopCause is cleared a few lines down.
  bool spent = f_.stopCause == "budget_spend";
  ++continuationEpoch_;
  f_.status = "running";
  f_.block.clear();
  f_.stopCause.clear();
  f_.noProgressTurns = f_.noProgressLimit = f_.budgetExtensions = 0;
  f_.turnsLimit = -1;
  // A resume grants the continuation cap again and forgets the repeats.
  f_.sliceStartTurns = f_.turnsUsed;
  f_.sameAnswers = 0;
  f_.lastAnswer.clear();
  if (limits_.tokenBudget <= 0) {
    f_.tokensLimit = 0;
  } else if (spent || f_.tokensUsed >= f_.tokensLimit) {
    f_.tokensLimit = f_.tokensUsed + limits_.tokenBudget;
  }
  if (f_.scopeID.empty()) f_.scopeID = newGoalScopeID();
  return {buildStateLocked(todos), true};
}

goalStateSnapshot goalMachine::setVedidaduCheckpoint(const evidence::VedidaduCheckpoint& cp,
                                                     const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // A checkpoint from an earlier goal's scope is ignored, so late work on that goal cannot count
  // as evidence for the current one.
  if (f_.scopeID.empty() || f_.scopeID != cp.ScopeID) return {};
  f_.vedidaduCheckpoint = cp;
  return buildStateLocked(todos);
}

// Called by advance with mu_ held. Fills in both the text for the model and the short message, and
// notes the reason for the status display.
void goalMachine::continueWithIncomplete(const goalTurnOutcome& o, goalAdvanceResult& r) {
  r.continuationText = formatIncompleteTodos(o.todos, o.readiness.Reason);
  r.message = std::string(kNotReadyMessage);
  f_.lastContinuationReason = clipGoalReason("readiness missing: " + o.readiness.Reason);
}

// Applies the outcome of one turn. An outcome from an outdated epoch, or one arriving while no
// goal runs, changes nothing and returns a default result; an outcome without an epoch skips that
// first check. Otherwise the counters are updated, one branch picks the result, and the bounds on
// continuing are checked last.
goalAdvanceResult goalMachine::advance(const goalTurnOutcome& o) {
  std::lock_guard lock(mu_);
  if (o.epoch && *o.epoch != continuationEpoch_) return {};
  if (text::TrimSpace(f_.goal).empty() || f_.status != "running") return {};
  ++continuationEpoch_;
  ++f_.turnsUsed;
  {
    auto [merged, added] = mergeGoalProgressEvidence(f_.progressEvidence, o.progressSignatures);
    f_.progressEvidence = std::move(merged);
    // A report that ends the run, complete or blocked, resets the idle count even if it brought no
    // new evidence.
    bool final_report = o.report && o.report->status != "running";
    if (final_report || added) {
      f_.noProgressTurns = 0;
    } else {
      ++f_.noProgressTurns;
    }
    // The same answer again, with nothing new done: a goal going round in circles.
    std::string answer = text::Trimmed(o.answer);
    // Three equal answers without new evidence count 1, 2, 3. New evidence or a different answer
    // starts again at 1, and a blank answer sets the count to 0.
    if (!answer.empty() && answer == f_.lastAnswer && !added) {
      ++f_.sameAnswers;
    } else {
      f_.sameAnswers = answer.empty() ? 0 : 1;
    }
    f_.lastAnswer = std::move(answer);
  }
  bool reportBlocked = o.report && o.report->status == "blocked";
  bool reportComplete = o.report && o.report->status == "complete";
  bool verdictBlocked = o.verdict && o.verdict->outcome == "blocked";
  bool verdictComplete = o.verdict && o.verdict->outcome == "complete";
  bool accepted = (reportComplete || verdictComplete) && formatIncompleteTodos(o.todos, o.readiness.Reason).empty();

  goalAdvanceResult r;
  // The notice carries the full reason while the stored block text is clipped. Setting the notice
  // is also what ends the run, as shouldContinue is derived from it.
  auto pause = [&](std::string_view cause, const std::string& reason) {
    f_.status = "blocked";
    f_.stopCause = std::string(cause);
    f_.block = clipGoalReason(reason);
    r.notice = "goal paused: " + reason;
  };
  // The order of this chain is its meaning, since the first match wins. A block beats a
  // completion, and an accepted completion beats the budget, so a goal that finishes on the turn
  // that spends its last tokens is complete rather than paused.
  if (reportBlocked || verdictBlocked) {
    const std::string& reason = reportBlocked ? o.report->reason : o.verdict->reason;
    f_.status = "blocked";
    f_.block = cleanGoalBlockReason(reason);
    if (f_.block.empty()) f_.block = "blocked";
    f_.stopCause.clear();
    if (reportBlocked) {
      f_.lastContinuationReason = clipGoalReason(reason);
    } else {
      f_.lastEvaluatorReason = clipGoalReason(reason);
    }
    r.notice = "goal blocked: " + f_.block;
  } else if (accepted) {
    f_.goal.clear();
    f_.status = "complete";
    f_.block.clear();
    f_.stopCause.clear();
    f_.progressEvidence.clear();
    f_.lastContinuationReason.clear();
    f_.lastEvaluatorReason.clear();
    r.notice = "goal complete";
  } else if (f_.tokensLimit > 0 && f_.tokensUsed >= f_.tokensLimit) {
    pause("budget_spend", fmt::format("token budget reached ({}/{} tokens used)", f_.tokensUsed, f_.tokensLimit));
  } else if (!o.evaluatorError.empty()) {
    std::string t = "the completion evaluator failed: " + o.evaluatorError;
    pause("evaluator_unavailable", t);
    f_.lastEvaluatorReason = clipGoalReason(t);
  } else if (o.verdict && o.verdict->outcome == "uncertain") {
    std::string t = "the completion evaluator is unavailable or could not judge the turn";
    pause("evaluator_unavailable", t);
    f_.lastEvaluatorReason = clipGoalReason(t);
  } else if (!o.pauseCause.empty()) {
    std::string reason = text::Trimmed(o.pauseReason);
    if (reason.empty()) reason = "the current Goal run reached a recoverable execution boundary";
    pause(o.pauseCause, reason);
  } else if (reportComplete) {
    continueWithIncomplete(o, r);
  } else if (o.report && o.report->status == "running") {
    f_.lastContinuationReason = clipGoalReason(o.report->reason);
    // The model's own next step becomes the prompt of the next turn.
    r.continuationText = o.report->nextAction;
  } else if (!o.readiness.Missing.empty()) {
    continueWithIncomplete(o, r);
  } else if (verdictComplete) {
    f_.lastEvaluatorReason = clipGoalReason(o.verdict->reason);
    continueWithIncomplete(o, r);
  } else if (o.verdict && o.verdict->outcome == "continue") {
    // No continuation text is set here, yet the goal goes on; acceptContinuation then returns an
    // empty string, which is not the same as nullopt.
    f_.lastEvaluatorReason = clipGoalReason(o.verdict->reason);
  }
  // Going on by itself has its bounds even when no budget is set.
  if (r.notice.empty()) {
    const int64_t cap = limits_.maxContinuations;
    if (f_.sameAnswers >= kGoalRepeatedAnswers) {
      pause("repeated_answer",
            fmt::format("the model gave the same answer {} turns in a row with no new progress — /goal resume "
                        "continues the goal, best after a message that steers it",
                        f_.sameAnswers));
    } else if (cap > 0 && f_.turnsUsed - f_.sliceStartTurns > cap) {
      pause("continuation_limit",
            fmt::format("the goal ran {} continuation turns without finishing (max_goal_continuations = {}) — "
                        "/goal resume allows {} more, or raise max_goal_continuations in config.toml",
                        cap, cap, cap));
    }
    // A branch above may already have prepared a continuation; it must not be sent along with a
    // pause.
    if (!r.notice.empty()) {
      r.continuationText.clear();
      r.message.clear();
    }
  }
  r.shouldContinue = r.notice.empty();
  // The epoch after the increment, so acceptContinuation and admitContinuation can tell whether
  // anything has touched the goal since.
  r.epoch = continuationEpoch_;
  r.state = buildStateLocked(o.todos);
  return r;
}

// Adds usage only while both scope and epoch still match, so a late count from a stopped turn or
// an earlier goal is refused. Zero or negative values are skipped one by one; false means that
// nothing was added.
bool goalMachine::foldUsage(std::string_view scope_id, uint64_t epoch, int64_t tokens, int64_t requests) {
  std::lock_guard lock(mu_);
  if ((tokens <= 0 && requests <= 0) || scope_id != f_.scopeID || epoch != continuationEpoch_) return false;
  if (tokens > 0) f_.tokensUsed += tokens;
  if (requests > 0) f_.requestsUsed += requests;
  return true;
}

bool goalMachine::foldWorkDuration(std::string_view scope_id, uint64_t epoch, int64_t ms) {
  std::lock_guard lock(mu_);
  if (ms <= 0 || scope_id != f_.scopeID || epoch != continuationEpoch_) return false;
  f_.workDurationMs += ms;
  return true;
}

// ---- Reading ----

bool goalMachine::active() const {
  std::lock_guard lock(mu_);
  return !text::TrimSpace(f_.goal).empty() && f_.status == "running";
}

std::pair<std::string, std::string> goalMachine::snapshot() const {
  std::lock_guard lock(mu_);
  return {f_.goal, f_.status};
}

std::string goalMachine::goalText() const {
  std::lock_guard lock(mu_);
  return f_.goal;
}

std::string goalMachine::statusForDisplay() const {
  std::lock_guard lock(mu_);
  return f_.status.empty() ? "stopped" : f_.status;
}

uint64_t goalMachine::continuationToken() const {
  std::lock_guard lock(mu_);
  return continuationEpoch_;
}

bool goalMachine::strict() const {
  std::lock_guard lock(mu_);
  return f_.strict;
}

// Not const, because a running goal without a scope gets one here. The new id lives in memory
// until the next snapshot is built and written.
std::optional<std::pair<std::string, std::string>> goalMachine::vedidaduScope() {
  std::lock_guard lock(mu_);
  if (text::TrimSpace(f_.goal).empty() || f_.status != "running") return std::nullopt;
  if (f_.scopeID.empty()) f_.scopeID = newGoalScopeID();
  return std::pair{f_.scopeID, f_.goal};
}

goalVedidaduState goalMachine::vedidaduState() const {
  std::lock_guard lock(mu_);
  const auto& c = f_.vedidaduCheckpoint;
  return {c.ScopeID, c.CriteriaEstablished, c.WorkObserved, c.MutationObserved, c.PendingMutation};
}

// Scope and epoch are both needed: the scope survives a pause and resume of the same goal, while
// the epoch does not.
bool goalMachine::turnActive(std::string_view scope_id, uint64_t epoch) const {
  std::lock_guard lock(mu_);
  return !text::TrimSpace(f_.goal).empty() && f_.status == "running" && f_.scopeID == scope_id &&
         continuationEpoch_ == epoch;
}

// Returns nullopt when the result is outdated or the goal no longer runs. An empty string is a
// valid answer and means to continue without special text.
std::optional<std::string> goalMachine::acceptContinuation(const goalAdvanceResult& r) const {
  std::lock_guard lock(mu_);
  if (!r.shouldContinue || r.epoch != continuationEpoch_ || text::TrimSpace(f_.goal).empty() || f_.status != "running")
    return std::nullopt;
  return r.continuationText;
}

std::optional<std::pair<std::string, std::string>> goalMachine::admitContinuation(const goalAdvanceResult& r) {
  std::lock_guard lock(mu_);
  if (!r.shouldContinue || r.epoch != continuationEpoch_ || text::TrimSpace(f_.goal).empty() || f_.status != "running")
    return std::nullopt;
  // Goal and scope are read under the same lock as the check, so the pair belongs to the goal that
  // was admitted.
  if (f_.scopeID.empty()) f_.scopeID = newGoalScopeID();
  return std::pair{f_.goal, f_.scopeID};
}

std::string goalMachine::budgetStatusText() const {
  std::lock_guard lock(mu_);
  // Without a limit there is nothing to measure against, so the numbers are shown as mere
  // observation.
  if (f_.tokensLimit <= 0)
    return fmt::format("turns: {}, requests: {}, tokens: {}, work time: {} (observational)", f_.turnsUsed,
                       f_.requestsUsed, f_.tokensUsed, GoalWorkDurationText(f_.workDurationMs));
  return fmt::format("turns: {}, requests: {}, tokens: {}/{}, work time: {}", f_.turnsUsed, f_.requestsUsed,
                     f_.tokensUsed, f_.tokensLimit, GoalWorkDurationText(f_.workDurationMs));
}

std::string goalMachine::lastContinuationReasonText() const {
  std::lock_guard lock(mu_);
  // The evaluator's reason takes precedence over the model's; runtimeView follows the same rule.
  return f_.lastEvaluatorReason.empty() ? f_.lastContinuationReason : f_.lastEvaluatorReason;
}

GoalRuntimeView goalMachine::runtimeView() const {
  std::lock_guard lock(mu_);
  GoalRuntimeView v;
  v.TurnsUsed = f_.turnsUsed;
  v.TokensUsed = f_.tokensUsed;
  v.RequestsUsed = f_.requestsUsed;
  v.WorkDurationMs = f_.workDurationMs;
  v.TokensLimit = f_.tokensLimit;
  v.NoProgressTurns = f_.noProgressTurns;
  v.LastReason = f_.lastEvaluatorReason.empty() ? f_.lastContinuationReason : f_.lastEvaluatorReason;
  v.StopCause = f_.stopCause;
  return v;
}

// ---- State file ----

void goalMachine::setStatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  statePath_ = std::string(path);
}

std::string goalMachine::statePath() const {
  std::lock_guard lock(mu_);
  return statePath_;
}

// Requires mu_ to be held. Encodes the current fields into a snapshot without touching the disk.
// With no state path set, or if encoding fails, the snapshot is empty and the writers pass over
// it.
goalStateSnapshot goalMachine::buildStateLocked(const std::vector<evidence::TodoItem>& todos) {
  if (statePath_.empty()) return {};
  goalFileRecord r;
  r.goal = f_.goal;
  r.status = f_.status;
  // Together with an absent task id, 2 is the value that restoreFromState takes as current, so a
  // file written here does not count as one to migrate at the next load.
  r.researchMode = 2;
  r.scopeID = f_.scopeID;
  r.checkpoint = f_.vedidaduCheckpoint;
  r.turns = f_.turnsUsed;
  r.block = f_.block;
  r.strict = f_.strict;
  r.todos = todos;
  r.budgetClass = f_.budgetClass;
  r.turnsUsed = f_.turnsUsed;
  r.turnsLimit = f_.turnsLimit;
  r.tokensUsed = f_.tokensUsed;
  r.requestsUsed = f_.requestsUsed;
  r.workDurationMs = f_.workDurationMs;
  r.tokensLimit = f_.tokensLimit;
  r.noProgressTurns = f_.noProgressTurns;
  r.noProgressLimit = f_.noProgressLimit;
  r.lastContinuationReason = f_.lastContinuationReason;
  r.lastEvaluatorReason = f_.lastEvaluatorReason;
  r.stopCause = f_.stopCause;
  r.budgetExtensions = f_.budgetExtensions;
  r.progressEvidence = f_.progressEvidence;
  auto data = marshalGoalState(f_.stateExtra, r);
  if (!data) {
    log::Warn("controller: marshal goal state", {{"err", data.error()}});
    return {};
  }
  // The number is taken under mu_, so a higher one always describes a later state, whatever order
  // the writes happen in.
  return {statePath_, std::move(*data), true, ++nextSeq_};
}

// Requires writeMu_ to be held. If snapshot 5 reaches the disk before snapshot 4, then 4 is
// skipped and reported as success. A snapshot numbered 0 is never skipped.
Result<> goalMachine::writeLocked(const goalStateSnapshot& s) {
  // A snapshot built before the one already written would bring back an older state.
  if (s.seq != 0 && s.seq < lastWrittenSeq_) return Ok();
  std::error_code ec;
  std::filesystem::path p(s.statePath);
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Fail(Errorf("create goal state folder {}: {}", p.parent_path().string(), ec.message()));
  }
  // The file holds the user's goal text, like the session files beside it.
  if (auto r = fileutil::AtomicWriteFile(p, s.stateData, 0600); !r) return r;
  // Reached only after a successful write, so a failed one does not keep an earlier snapshot from
  // being written.
  lastWrittenSeq_ = std::max(lastWrittenSeq_, s.seq);
  return Ok();
}

Result<> goalMachine::writeStateErr(const goalStateSnapshot& s) {
  if (s.statePath.empty() || !s.persist) return Ok();
  std::lock_guard w(writeMu_);
  return writeLocked(s);
}

void goalMachine::writeState(const goalStateSnapshot& s) {
  if (auto r = writeStateErr(s); !r) log::Warn("controller: write goal state", {{"err", r.error()}});
}

// Builds and writes in one go if the epoch still holds. The first value is false when the epoch
// has moved on and nothing was written; true with an empty error also covers the case of having
// nothing to write.
std::pair<bool, Error> goalMachine::writeStateAtEpoch(uint64_t epoch, const std::vector<evidence::TodoItem>& todos) {
  // writeMu_ is taken before mu_. Code that takes writeMu_ while holding mu_ could deadlock with
  // this, which is why the other methods release mu_ before they write.
  std::lock_guard w(writeMu_);
  goalStateSnapshot s;
  {
    std::lock_guard lock(mu_);
    if (epoch != continuationEpoch_) return {false, Error()};
    s = buildStateLocked(todos);
  }
  if (!s.persist) return {true, Error()};
  auto r = writeLocked(s);
  return {true, r ? Error() : r.error()};
}

void goalMachine::persistWithTodos(const std::vector<evidence::TodoItem>& todos) {
  goalStateSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = buildStateLocked(todos);
  }
  if (s.persist) writeState(s);
}

goalMachine::captured goalMachine::capture() const {
  std::lock_guard lock(mu_);
  return captured{f_};
}

// The fields go back but the epoch goes forward, so a result issued between capture and restore
// cannot be mistaken for a current one. The state file is not touched.
void goalMachine::restore(const captured& c) {
  std::lock_guard lock(mu_);
  f_ = c.f;
  ++continuationEpoch_;
}

// Requires mu_ to be held. Brings a loaded goal to the current rules, without turn or idle limits,
// and tells whether the file needs rewriting. Without a goal it does nothing.
bool goalMachine::normalizeContinuousStateLocked(int64_t research_mode) {
  if (f_.goal.empty()) return false;
  bool changed = false;
  if (f_.budgetClass.empty() && research_mode == 1) f_.budgetClass = "research";
  auto setTo = [&](int64_t& field, int64_t v) {
    if (field != v) {
      field = v;
      changed = true;
    }
  };
  setTo(f_.turnsLimit, -1);
  setTo(f_.noProgressLimit, 0);
  setTo(f_.budgetExtensions, 0);
  bool legacy = isLegacyStop(f_.stopCause);
  if (limits_.tokenBudget <= 0) {
    setTo(f_.tokensLimit, 0);
  } else if (legacy || f_.tokensLimit <= 0) {
    // A goal stopped for an old cause gets a full budget on top of its use: 700 tokens used and a
    // budget of 1000 give a limit of 1700.
    setTo(f_.tokensLimit, f_.tokensUsed + limits_.tokenBudget);
  }
  // The cause that blocked the goal no longer applies, so it runs again straight after loading.
  if (f_.status == "blocked" && legacy) {
    f_.status = "running";
    f_.stopCause.clear();
    f_.block.clear();
    changed = true;
  }
  return changed;
}

std::pair<std::optional<goalStateSnapshot>, std::vector<evidence::TodoItem>> goalMachine::restoreFromState(
    std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return {};
  std::string path = goalStatePathFor(session_path);
  {
    std::lock_guard lock(mu_);
    // A path set earlier is kept, although the reading below uses the one derived from the
    // session.
    if (statePath_.empty()) statePath_ = path;
  }
  std::string raw;
  auto rec = readGoalStateFile(path, &raw);
  if (!rec) return {};
  goalStateSnapshot s;
  captured before;
  {
    std::lock_guard lock(mu_);
    f_.stateExtra = goalStateUnknownFields(raw);
    f_.goal = text::Trimmed(rec->goal);
    f_.status = rec->status.empty() ? "stopped" : rec->status;
    f_.scopeID = text::Trimmed(rec->scopeID);
    // An older file may carry the scope only in its checkpoint, so that is tried before a new id
    // is made up.
    if (f_.scopeID.empty()) f_.scopeID = text::Trimmed(rec->checkpoint.ScopeID);
    if (!f_.goal.empty() && f_.scopeID.empty()) f_.scopeID = newGoalScopeID();
    auto cp = rec->checkpoint;
    if (!f_.scopeID.empty()) {
      if (cp.ScopeID.empty()) {
        cp.ScopeID = f_.scopeID;
      } else if (cp.ScopeID != f_.scopeID) {
        // A checkpoint of another scope proves nothing about this goal; it is replaced by an empty
        // one, so the criteria and work must be shown again.
        cp = evidence::VedidaduCheckpoint{f_.scopeID, false, false, false, false};
      }
    } else {
      cp = {};
    }
    f_.vedidaduCheckpoint = cp;
    f_.block = rec->block;
    f_.strict = rec->strict;
    f_.stopCause = rec->stopCause;
    f_.budgetExtensions = rec->budgetExtensions;
    f_.lastContinuationReason = rec->lastContinuationReason;
    f_.lastEvaluatorReason = rec->lastEvaluatorReason;
    f_.tokensUsed = rec->tokensUsed;
    f_.requestsUsed = rec->requestsUsed;
    f_.workDurationMs = rec->workDurationMs;
    f_.turnsLimit = rec->turnsLimit;
    f_.noProgressTurns = rec->noProgressTurns;
    f_.noProgressLimit = rec->noProgressLimit;
    f_.tokensLimit = rec->tokensLimit;
    // Merging into an empty list applies the usual trimming, size limit and duplicate check to
    // what the file contained.
    f_.progressEvidence = mergeGoalProgressEvidence({}, rec->progressEvidence).first;
    // A file may carry the count only as turns: with turns 7 and turnsUsed 0 the goal continues
    // from 7.
    f_.turnsUsed = (rec->turnsUsed == 0 && rec->turns > 0) ? rec->turns : rec->turnsUsed;
    // Loading starts a new slice, so the continuation cap is granted afresh, as it is on resume.
    f_.sliceStartTurns = f_.turnsUsed;
    f_.sameAnswers = 0;
    f_.lastAnswer.clear();
    f_.budgetClass = normalizeBudgetClass(f_.goal, rec->budgetClass, rec->researchMode);
    // Taken before normalisation, so that a failed write can return to the state as loaded.
    before = captured{f_};
    bool hasTask = !text::TrimSpace(rec->autoResearchTaskID).empty();
    // Compares with the record from the file, not with f_, because some fields have already been
    // adjusted above.
    bool migrate = rec->researchMode != (hasTask ? 1 : 2) ||
                   (!rec->budgetClass.empty() && rec->budgetClass != f_.budgetClass) ||
                   (!text::TrimSpace(rec->goal).empty() && rec->turnsLimit != -1) || rec->noProgressLimit != 0 ||
                   rec->budgetExtensions != 0;
    bool changed = normalizeContinuousStateLocked(rec->researchMode);
    ++continuationEpoch_;
    if (!(hasTask || migrate || changed)) return {std::nullopt, rec->todos};
    s = buildStateLocked(rec->todos);
  }
  if (!s.persist) return {std::nullopt, rec->todos};
  if (auto w = writeStateErr(s); !w) {
    log::Warn("controller: persist normalized goal state", {{"err", w.error()}});
    // Keeping the normalised state would leave memory and file in disagreement, for instance a
    // goal running here but blocked on disk. restore takes mu_ itself, so this has to stay outside
    // the locked block.
    restore(before);
    return {std::nullopt, rec->todos};
  }
  return {s, rec->todos};
}

std::optional<std::vector<evidence::TodoItem>> goalMachine::terminalTodosFromState(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return std::nullopt;
  auto rec = readGoalStateFile(goalStatePathFor(session_path), nullptr);
  if (!rec) return std::nullopt;
  if ((rec->status != "blocked" && rec->status != "stopped" && rec->status != "complete") || rec->todos.empty())
    return std::nullopt;
  return rec->todos;
}

}  // namespace qm::control
