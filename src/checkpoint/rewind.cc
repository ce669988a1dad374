// Conversation rewinds as transactions: a plan previewed from a turn, a
// manifest written before the conversation is cut, kept until the rewind is
// undone or superseded, and recovered when a store opens after a crash.
#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "platform/random.h"
#include "text/quote.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Applied when PrepareRewind sweeps plans_. The commits only look for the id, so an older plan is
// refused once such a sweep has dropped it.
constexpr auto kPlanLifetime = std::chrono::minutes(10);
constexpr std::string_view kNoFileCaptures = "no file captures";
constexpr std::string_view kBoundaryUnavailable = "conversation boundary unavailable";
constexpr std::string_view kMutationInProgress = "workspace mutation in progress";


// Appends eight random bytes as 16 hex digits, so "rw-" gives an id of 19 characters. If the
// random source fails, the clock's count fills the bytes, lowest first: a count of 0x0102 puts 2
// in b[0] and 1 in b[1].
std::string newID(std::string_view prefix) {
  std::array<uint8_t, 8> b{};
  if (!platform::CryptoRandom(b)) {
    const auto t = static_cast<uint64_t>(internal::Now().time_since_epoch().count());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  return std::string(prefix) + hash::HexEncode(b);
}

ojson gapsJSON(const std::vector<CoverageGap>& gaps) {
  // Starts as an array so that a plan without gaps encodes as an empty list and not as null.
  ojson a = ojson::array();
  for (const auto& g : gaps)
    a.push_back({{"reason", g.Reason}, {"detail", g.Detail}, {"tool", g.Tool}, {"path", g.Path}});
  return a;
}

ojson conflictsJSON(const std::vector<RewindConflict>& cs) {
  ojson a = ojson::array();
  for (const auto& c : cs) a.push_back({{"path", c.Path}, {"reason", c.Reason}, {"detail", c.Detail}});
  return a;
}

}  // namespace

// The workspace token is not part of the output. A commit passes only the plan id, and the store
// reads the rest from the plan it kept.
Result<std::string> ToJSON(const RewindPlan& p) {
  ojson j{{"plan_id", p.PlanID},
          {"turn", p.Turn},
          {"scope", p.Scope},
          {"session_revision", p.SessionRevision},
          {"boundary_index", p.BoundaryIndex},
          {"has_boundary", p.HasBoundary},
          {"can_files", p.CanFiles},
          {"can_conversation", p.CanConversation},
          {"disabled_reason", p.DisabledReason},
          {"coverage", p.Coverage},
          {"coverage_gaps", gapsJSON(p.CoverageGaps)},
          {"conflicts", conflictsJSON(p.Conflicts)},
          {"files", p.Files},
          {"path", p.Path},
          {"created_at", text::RFC3339UTC(p.CreatedAt)}};
  return json::Encode(j);
}

Result<std::string> ToJSON(const RewindResult& r) {
  ojson j{{"ok", r.OK},
          {"undo_available", r.UndoAvailable},
          {"transaction_id", r.TransactionID},
          {"written", r.Written},
          {"deleted", r.Deleted},
          {"files", r.Files},
          {"conversation_ok", r.ConversationOK},
          {"error", r.Error},
          {"conflicts", conflictsJSON(r.Conflicts)}};
  return json::Encode(j);
}

// recoverTransactions finds records by this same prefix and extension, so the two must change
// together.
std::string TurnStore::txnFile(std::string_view id) const {
  return (fs::path(folder_) / ("txn-" + std::string(id) + ".json")).string();
}

// Builds a list of strings, each one an encoded checkpoint, in the form restoreCheckpointBackup
// reads. One checkpoint that cannot be encoded fails the whole backup, so no rewind starts with a
// partial one. The caller holds mu_.
Result<std::string> TurnStore::backupLocked(int64_t from) const {
  ojson a = ojson::array();
  for (const auto* c : allLocked()) {
    if (c->Turn < from) continue;
    auto body = EncodeCheckpoint(*c);
    if (!body) return Fail(body.error());
    a.push_back(*body);
  }
  return json::Encode(a);
}

// Merges the backup by turn: a checkpoint with the same turn is replaced, a missing one inserted,
// and turns outside the backup stay as they are. Running it twice with the same backup therefore
// gives the same set, which lets recovery repeat it.
Error TurnStore::restoreCheckpointBackup(std::string_view backup) {
  auto a = json::Decode(backup);
  if (!a) return a.error();
  if (!a->is_array()) return Error::New("checkpoint backup is not a list");
  std::lock_guard lock(mu_);
  for (const auto& item : *a) {
    // An entry that is no string or does not decode is skipped, and the remaining ones are still
    // restored.
    if (!item.is_string()) continue;
    auto c = DecodeCheckpoint(item.get<std::string>());
    if (!c) continue;
    Checkpoint* slot = nullptr;
    if (cur_ && cur_->Turn == c->Turn) slot = &*cur_;
    for (auto& d : done_)
      if (d.Turn == c->Turn) slot = &d;
    if (slot) {
      *slot = std::move(*c);
    } else {
      // Inserting before the first later turn keeps done_ ascending: with turns 1, 2 and 6, turn 4
      // goes before 6. The slot is taken from what insert returns, because inserting can move the
      // elements.
      auto at = std::find_if(done_.begin(), done_.end(), [&](const Checkpoint& d) { return d.Turn > c->Turn; });
      slot = &*done_.insert(at, std::move(*c));
    }
    // Each checkpoint is persisted as it is merged, so an error here leaves the earlier ones
    // already restored.
    if (Error e = persistLocked(*slot)) return e;
  }
  return Error();
}

// Keeps the plan even when it cannot be carried out; the commit then refuses it with the
// DisabledReason set here.
Result<RewindPlan> TurnStore::PrepareRewind(int64_t turn, int scope, int64_t session_revision, int64_t boundary,
                                            bool has_boundary) {
  std::lock_guard lock(mu_);
  const Time t = internal::Now();
  // The comparison is strict: a plan exactly ten minutes old stays, one of eleven minutes goes.
  std::erase_if(plans_, [&](const auto& kv) { return t - kv.second.CreatedAt > kPlanLifetime; });
  RewindPlan p;
  p.PlanID = newID("rw-");
  p.Turn = turn;
  p.Scope = scope;
  p.SessionRevision = session_revision;
  p.BoundaryIndex = boundary;
  p.HasBoundary = has_boundary;
  p.CreatedAt = t;
  p.Coverage = "complete";
  for (const auto* c : allLocked()) {
    if (c->Turn < turn) continue;
    for (const auto& g : c->CoverageGaps) p.CoverageGaps.push_back(g);
  }
  if (!p.CoverageGaps.empty()) p.Coverage = "partial";
  // Scope 0 asks for code, 1 for the conversation and 2 for both. CanFiles stays false here, so
  // the commit refuses 0 and 2, and only scope 1 with a boundary can go through.
  const bool code = scope == 0 || scope == 2;
  const bool conversation = scope == 1 || scope == 2;
  p.CanConversation = conversation && has_boundary;
  p.CanFiles = false;
  if (code) {
    p.DisabledReason = std::string(kNoFileCaptures);
  } else if (!p.CanConversation) {
    p.DisabledReason = std::string(kBoundaryUnavailable);
  }
  // Checked last so that a running writer replaces any earlier reason. The commit checks the
  // writers again, since one may start or end in between.
  if (!activeWriters_.empty()) {
    p.CanFiles = false;
    p.DisabledReason = "active background writer";
  }
  plans_[p.PlanID] = p;
  return p;
}

// Leaves the plan in place, so it can run before the commit. A plan prepared at session revision 7
// is rejected once the conversation stands at 8.
Error TurnStore::ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) return Errorf("unknown or expired plan {}", text::Quote(plan_id));
  if (it->second.SessionRevision != session_revision) return Error::New("conversation changed since preview");
  return Error();
}

Error TurnStore::writeTxn(std::string_view id, std::string_view body) {
  // A store without a folder reports success: the rewind and its undo then work from memory, with
  // no record to recover after a crash.
  if (folder_.empty()) return Error();
  std::error_code ec;
  // The error code is not looked at because the write that follows fails, and reports it, if the
  // folder is not there.
  fs::create_directories(folder_, ec);
  auto w = fileutil::AtomicWriteFileStrict(txnFile(id), body, 0644);
  return w ? Error() : w.error();
}

void TurnStore::removeTxn(std::string_view id) {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove(txnFile(id), ec);
}

namespace {
// Embeds the full conversation and checkpoint backup, so recovery can work from this record alone.
// The state strings passed in must match those recoverTransactions tests for.
Result<std::string> txnBody(std::string_view id, std::string_view state, int64_t turn, int64_t boundary,
                            bool conversation, std::string_view forward, std::string_view backup) {
  ojson j{
      {"id", id},           {"state", state},  {"turn", turn}, {"boundary", boundary}, {"conversation", conversation},
      {"forward", forward}, {"backup", backup}};
  return json::Encode(j, json::FileOptions());
}
}  // namespace

// Takes the plan and a backup under mu_, writes a committing record, cuts the conversation and
// then the checkpoints, and marks the record committed. The forward text is what
// RestoreConversation is given to bring the conversation back.
std::pair<RewindResult, Error> TurnStore::CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                                  ConversationApplier& applier) {
  RewindResult res;
  auto refuse = [&](std::string text) {
    res.Error = text;
    return std::pair{res, Error::New(std::move(text))};
  };
  RewindPlan plan;
  std::string backup;
  std::string prevCommitted;
  {
    std::lock_guard lock(mu_);
    auto it = plans_.find(std::string(plan_id));
    if (it == plans_.end()) return refuse(fmt::format("unknown or expired plan {}", text::Quote(plan_id)));
    plan = it->second;
    // A plan is good for one attempt. It is gone before the checks below, so a refusal also calls
    // for a new preview.
    plans_.erase(it);
    if (!activeWriters_.empty()) {
      res.Conflicts.push_back({"", "active_writer", "active background writer"});
      return refuse("active background writer");
    }
    const bool code = plan.Scope == 0 || plan.Scope == 2;
    if ((code && !plan.CanFiles) || (!code && !plan.CanConversation)) return refuse(plan.DisabledReason);
    // Must be taken before TruncateCheckpoints runs, since it holds the checkpoints from the
    // plan's turn on that a rollback or an undo puts back.
    auto b = backupLocked(plan.Turn);
    if (!b) return refuse(b.error().Message());
    backup = std::move(*b);
    if (last_) prevCommitted = last_->id;
  }
  // A commit never waits for writers: a tool call or a background writer
  // inside the barrier refuses it at once.
  if (!barrier_.TryEnterExclusive()) {
    res.Conflicts.push_back({"", "active_writer", std::string(kMutationInProgress)});
    res.Error = std::string(kMutationInProgress);
    return {res, Error::New(std::string(kMutationInProgress))};
  }
  // Leaves the barrier on each return below. mu_ is no longer held at this point, so the applier
  // can call store methods that lock it, such as restoreCheckpointBackup.
  struct unlock {
    MutationBarrier& b;
    ~unlock() { b.ExitExclusive(); }
  } release{barrier_};
  const std::string id = newID("tx-");
  auto body = txnBody(id, "committing", plan.Turn, plan.BoundaryIndex, plan.HasBoundary, forward, backup);
  if (!body) return refuse(body.error().Message());
  // Has to be on disk before the first cut: after a crash from here on, recovery finds the
  // committing state and puts the old conversation back.
  if (Error e = writeTxn(id, *body)) return refuse(e.Message());
  if (plan.HasBoundary && plan.CanConversation) {
    // If this step fails, no checkpoint has been cut yet, so dropping the record is all the
    // cleanup done here.
    if (Error e = applier.ApplyConversationTruncate(plan.BoundaryIndex, forward)) {
      removeTxn(id);
      return refuse(e.Message());
    }
    // The conversation is already cut at this point, so a failure restores it and then the
    // checkpoints before the record is removed.
    if (Error e = applier.TruncateCheckpoints(plan.Turn)) {
      (void)applier.RestoreConversation(forward);
      (void)applier.RestoreCheckpoints(backup);
      removeTxn(id);
      return refuse(e.Message());
    }
    res.ConversationOK = true;
  }
  // Changes what a later start does with the record: committing is rolled back, while committed is
  // loaded as the rewind that can be undone. A failed write is only logged, because the rewind
  // itself has already taken place.
  if (auto committed = txnBody(id, "committed", plan.Turn, plan.BoundaryIndex, plan.HasBoundary, forward, backup);
      committed) {
    if (Error e = writeTxn(id, *committed)) log::Warn("checkpoint: record committed rewind", {{"err", e}});
  }
  // Only the newest rewind can be undone. The older record goes after the new one has been dealt
  // with, not before.
  if (!prevCommitted.empty()) removeTxn(prevCommitted);
  {
    std::lock_guard lock(mu_);
    last_ = undoable{id, std::string(forward), backup};
  }
  res.OK = true;
  res.UndoAvailable = true;
  res.TransactionID = id;
  return {res, Error()};
}

// Undoes only the latest rewind, and only if the id matches. The data is copied under mu_, and
// last_ stays set until both restores succeed, so a failed undo can be tried again.
std::pair<RewindResult, Error> TurnStore::UndoRewind(std::string_view transaction_id, ConversationApplier& applier) {
  RewindResult res;
  undoable u;
  {
    std::lock_guard lock(mu_);
    if (!last_ || last_->id != transaction_id) {
      res.Error = "undo not available";
      return {res, Errorf("undo not available for {}", text::Quote(transaction_id))};
    }
    if (!activeWriters_.empty()) {
      res.Error = "active background writer";
      res.Conflicts.push_back({"", "active_writer", "active background writer"});
      return {res, Error::New("active background writer")};
    }
    u = *last_;
  }
  // A commit never waits for writers: a tool call or a background writer
  // inside the barrier refuses it at once.
  if (!barrier_.TryEnterExclusive()) {
    res.Conflicts.push_back({"", "active_writer", std::string(kMutationInProgress)});
    res.Error = std::string(kMutationInProgress);
    return {res, Error::New(std::string(kMutationInProgress))};
  }
  struct unlock {
    MutationBarrier& b;
    ~unlock() { b.ExitExclusive(); }
  } release{barrier_};
  // Overwrites the record under the same id, so that a crash from here on is finished as an undo.
  // Turn and boundary are 0 because recovery does not read them.
  if (auto body = txnBody(u.id, "undoing", 0, 0, true, u.forward, u.backup); body) {
    if (Error e = writeTxn(u.id, *body)) {
      res.Error = e.Message();
      return {res, e};
    }
  }
  // An error here or in the next step leaves the undoing record on disk, where recovery picks it
  // up and repeats both restores.
  if (Error e = applier.RestoreConversation(u.forward)) {
    res.Error = e.Message();
    return {res, e};
  }
  if (Error e = applier.RestoreCheckpoints(u.backup)) {
    res.Error = e.Message();
    return {res, e};
  }
  removeTxn(u.id);
  {
    std::lock_guard lock(mu_);
    last_.reset();
  }
  res.OK = true;
  res.ConversationOK = true;
  res.TransactionID = u.id;
  return {res, Error()};
}

Result<RewindPlan> TurnStore::PrepareFileRevert(std::string_view path, int64_t session_revision) {
  RewindPlan p;
  p.PlanID = newID("rf-");
  // Falls back to the path as given when it does not resolve under the root.
  p.Path = safePath(root_, path).value_or(std::string(path));
  p.SessionRevision = session_revision;
  p.CreatedAt = internal::Now();
  p.Coverage = "complete";
  p.DisabledReason = std::string(kNoFileCaptures);
  std::lock_guard lock(mu_);
  plans_[p.PlanID] = p;
  return p;
}

std::pair<RewindResult, Error> TurnStore::CommitFileRevert(std::string_view plan_id, std::string_view resolution) {
  RewindResult res;
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) {
    res.Error = fmt::format("unknown or expired plan {}", text::Quote(plan_id));
    return {res, Error::New(res.Error)};
  }
  RewindPlan plan = it->second;
  // Removed before the resolution is checked, so an unknown resolution also uses up the plan.
  plans_.erase(it);
  if (resolution != "keep_current" && resolution != "overwrite_checkpoint") {
    res.Error = fmt::format("unknown resolution {}", text::Quote(resolution));
    return {res, Error::New(res.Error)};
  }
  res.Error = plan.DisabledReason;
  return {res, Error::New(plan.DisabledReason)};
}

// Handles what earlier runs left in the folder and returns one line for each record it removed,
// deferred or failed to recover. A committed record gives no line.
std::vector<std::string> TurnStore::recoverTransactions(ConversationApplier* applier) {
  std::vector<std::string> lines;
  if (folder_.empty()) return lines;
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("txn-") && name.ends_with(".json")) files.push_back(e.path());
  }
  // Directory order is unspecified; sorting by name makes the order of recovery and of the
  // returned lines repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // The limit is 512 shifted left by 20, or 536,870,912 bytes. A record that cannot be read is
    // left in place.
    auto data = fileutil::osfile::ReadFileLimited(f, int64_t{512} << 20);
    if (!data) continue;
    auto j = json::Decode(*data);
    if (!j || !j->is_object()) {
      fs::remove(f, ec);
      lines.push_back("removed unreadable transaction " + f.filename().string());
      continue;
    }
    const std::string id = internal::Str(*j, "id"), state = internal::Str(*j, "state");
    const std::string forward = internal::Str(*j, "forward"), backup = internal::Str(*j, "backup");
    if (state == "committed") {
      std::lock_guard lock(mu_);
      // Makes the undo available again after a restart, and needs no applier for it.
      last_ = undoable{id, forward, backup};
      continue;
    }
    // What remains after this test was interrupted between its first and its last step. A record
    // in another state is dropped without touching the conversation.
    if (state != "committing" && state != "undoing") {
      fs::remove(f, ec);
      lines.push_back("aborted prepared transaction " + id);
      continue;
    }
    // The file stays, so a later call that has an applier can complete the recovery.
    if (!applier) {
      lines.push_back("deferred conversation recovery for " + id);
      continue;
    }
    // Both put the conversation and checkpoints of before the rewind back:
    // a cut commit is compensated, a cut undo finished.
    if (internal::Flag(*j, "conversation") || state == "undoing") {
      // For a cut commit this runs only if the record says the conversation was part of it; a cut
      // undo always restores it.
      if (Error e = applier->RestoreConversation(forward)) {
        lines.push_back("conversation recovery failed for " + id + ": " + e.Message());
        continue;
      }
    }
    if (Error e = applier->RestoreCheckpoints(backup)) {
      lines.push_back("checkpoint recovery failed for " + id + ": " + e.Message());
      continue;
    }
    // Reached only when the restores succeeded. Each failure above leaves the record in place, so
    // the next run starts over with the same data.
    fs::remove(f, ec);
    lines.push_back((state == "undoing" ? "finished interrupted undo " : "compensated interrupted rewind ") + id);
  }
  return lines;
}

}  // namespace qm::checkpoint
