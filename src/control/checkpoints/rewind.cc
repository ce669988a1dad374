// Rewinding a session to the start of a checkpointed turn, undoing the last
// rewind, and finishing rewinds a crash cut short. The checkpoint store runs
// each rewind as a transaction; the conversation side is the session's.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/checkpoints/checkpoint_keeper.h"
#include "control/checkpoints/rewind_refusal.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/raw.h"
#include "log/log.h"
#include "store/identity.h"
#include "text/printf.h"

namespace qm::control {

namespace {
// Rewinding runs either in two steps, a prepare that returns a plan and a commit that names it, or
// in one call through Rewind, which does both while holding the session's change guard. The store
// does the transaction and calls back into a conversationApplier whenever the conversation or the
// checkpoints must be cut or put back. revision_ ties the two steps together: a plan is made for
// one revision, successful commits and undos raise it, and a commit first checks its plan against
// the current value. A request turned down early carries the tag type below, so callers can tell
// it by type.
struct rewindRefusal {};
}  // namespace

Error RewindRefusal(Error cause) {
  // The text is copied out first because cause is moved in the same call below, and the order in
  // which arguments are evaluated is not fixed.
  std::string message = cause.Message();
  return Error::Typed(rewindRefusal{}, std::move(message), std::move(cause));
}

// Looks for the tag type and not for words, so the message of a refusal can change without
// breaking callers.
bool IsRewindRefusal(const Error& err) { return As<rewindRefusal>(err) != nullptr; }


namespace {

const Error& checkpointsUnavailable() {
  // Built on the first call and shared afterwards; callers get a reference to this one object.
  static const Error e = Error::New("checkpoints unavailable");
  return e;
}

// The conversation as a JSON array of transcript lines.
Result<std::string> encodeForward(const std::vector<provider::Message>& messages) {
  // The array is put together by hand around lines that are already encoded: two lines a and b
  // give [a,b], and no messages give []. The result is therefore not an empty string on success,
  // which Rewind and ApplyConversationTruncate rely on when they read an empty forward as "not
  // encoded yet". One line that fails to encode fails the whole call.
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    QM_ASSIGN_OR_RETURN(std::string line, store::EncodeTranscriptLine(messages[i]));
    if (i > 0) out += ',';
    out += line;
  }
  out += ']';
  return out;
}

// The inverse of encodeForward. One bad item fails the whole decode, so a caller does not get a
// shortened conversation by mistake.
Result<std::vector<provider::Message>> decodeForward(std::string_view payload) {
  QM_ASSIGN_OR_RETURN(nlohmann::json items, json::DecodeRawArray(payload));
  std::vector<provider::Message> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    QM_ASSIGN_OR_RETURN(provider::Message m, provider::MessageFromJSON(json::RawText(item)));
    out.push_back(std::move(m));
  }
  return out;
}

bool includesCode(RewindScope s) { return s == RewindScope::Code || s == RewindScope::Both; }
bool includesConversation(RewindScope s) { return s == RewindScope::Conversation || s == RewindScope::Both; }

}  // namespace

// The store's view of the session's conversation.
class conversationApplier : public checkpoint::ConversationApplier {
 public:
  // Holds references to the keeper and its session, so it must not outlive them; the keeper's
  // methods create it on the stack for a single store call.
  explicit conversationApplier(checkpointKeeper& k) : k_(k), s_(*k.session_) {}

  // Keeps the messages before boundary and drops the rest: with 10 messages and a boundary of 4,
  // messages 0 to 3 stay. A boundary equal to the size keeps them all, and a larger one is
  // refused, since the iterator range below would run past the end.
  Error ApplyConversationTruncate(int64_t boundary, std::string_view forward_in) override {
    auto session = conversation();
    if (!session) return Error::New("executor unavailable");
    auto messages = session->Snapshot();
    if (static_cast<int64_t>(messages.size()) < boundary) {
      return Error::New("conversation rewind unavailable: the conversation was compacted past this point");
    }
    std::string forward(forward_in);
    // Without a copy from the caller, one is made here, before Rewrite drops the tail. It is what
    // the conversation is put back from if the save fails.
    if (forward.empty()) {
      auto f = encodeForward(messages);
      if (!f) return f.error();
      forward = std::move(*f);
    }
    std::vector<provider::Message> kept(messages.begin(), messages.begin() + boundary);
    session->Rewrite(std::move(kept), "rewind_truncate");
    s_.conversationRewritten();
    // By now the conversation in memory is already shorter. When it cannot be written, the forward
    // copy is put back and the save's error, not that of the restore, is what the store hears.
    if (Error err = save()) {
      (void)RestoreConversation(forward);
      return text::GoErrorf("persist conversation after rewind: %w", err);
    }
    return Error();
  }

  // Decodes the payload in full before touching the session, so a malformed payload leaves the
  // conversation as it was.
  Error RestoreConversation(std::string_view payload) override {
    auto session = conversation();
    if (!session) return Error::New("executor unavailable");
    auto messages = decodeForward(payload);
    if (!messages) return messages.error();
    session->Rewrite(std::move(*messages), "rewind_restore");
    s_.conversationRewritten();
    if (Error err = save()) return text::GoErrorf("restore conversation: %w", err);
    return Error();
  }

  Error TruncateCheckpoints(int64_t turn) override { return k_.truncateFrom(turn); }

  // What a reload gives back the same: the roles and texts of the messages
  // other than the system prompt, which a resume may build anew.
  std::optional<checkpoint::ConversationMark> CurrentConversation() override {
    auto session = conversation();
    if (!session) return std::nullopt;
    hash::Sha256Hasher h;
    // A session without an agent has no mark at all, while a conversation holding just its system
    // message has a mark with a count of 0. The store can tell the two apart.
    checkpoint::ConversationMark mark;
    for (const auto& m : session->Snapshot()) {
      if (m.Role == "system") continue;
      ++mark.Count;
      h.Update(m.Role);
      // The zero byte keeps role and text apart in the digest; without it "ab" then "c" would hash
      // like "a" then "bc". The length must be given, because a view made from the bare literal
      // would be empty.
      h.Update(std::string_view("\0", 1));
      h.Update(m.Content);
      h.Update(std::string_view("\0", 1));
    }
    mark.Digest = h.SumHex();
    return mark;
  }

  Error RestoreCheckpoints(std::string_view backup) override {
    auto st = k_.store();
    if (!st) return checkpointsUnavailable();
    if (Error e = st->restoreCheckpointBackup(backup)) return e;
    // The keeper reloads its bounds only once the store has taken the backup, so a failed restore
    // leaves them alone.
    k_.reloadBounds();
    return Error();
  }

 private:
  // Null when the session has no agent; the callers above turn that into an error or an absent
  // mark.
  agent::SessionPtr conversation() const { return s_.hasAgent() ? s_.conversation() : nullptr; }

  // A session with a path is always written, even with only its system
  // message left: "nothing to save" would leave the whole conversation on disk.
  Error save() {
    auto [saved, err] = s_.saveRewrite();
    if (err) return err;
    // With no session path there is no file that could disagree with memory, so "not saved" counts
    // as success.
    if (!saved && !s_.sessionPath().empty()) return Error::New("session was not saved");
    return Error();
  }

  checkpointKeeper& k_;
  checkpointSession& s_;
};

namespace {

// The session-change guard of a rewind operation: the turn text when a turn runs.
Error guardChange(checkpointSession& s, std::string_view turn_text) {
  // On success the change stays open and the caller owes an endChange. Only the running-turn error
  // is reworded to suit the operation; others pass through unchanged.
  Error err = s.beginChange();
  if (!err) return Error();
  if (Is(err, ErrTurnRunning)) return Error::New(std::string(turn_text));
  return err;
}

// Ends the change on whichever return path is taken. Create it only after guardChange has
// succeeded, or it would end a change that was not begun.
struct changeRelease {
  checkpointSession& s;
  ~changeRelease() { s.endChange(); }
};

}  // namespace

// Makes a plan for the caller to look at and commit later by its id. A missing boundary is not
// refused here but handed to the store as found, so the plan itself can say what is possible.
Result<checkpoint::RewindPlan> checkpointKeeper::PrepareRewind(int64_t turn, RewindScope scope) {
  if (!store() || !session_->hasAgent()) return Fail(fail(checkpointsUnavailable()));
  if (Error e = guardChange(*session_, "cannot rewind while a turn is running")) return Fail(fail(RewindRefusal(e)));
  // The guard served only to find out whether a turn is running. It is given back at once so that
  // it is not held while the caller decides; CommitRewind takes its own.
  session_->endChange();
  auto st = store();
  if (!st) return Fail(fail(checkpointsUnavailable()));
  auto [index, found] = boundary(turn);
  // The writers have to be set before the plan is made, as the store gets them through this call
  // and not as an argument of PrepareRewind.
  if (auto observer = observer_.load()) st->SetActiveWriters(observer->ActiveWriters());
  auto plan = st->PrepareRewind(turn, static_cast<int>(scope), revision_.load(), index, found);
  if (!plan) return Fail(fail(plan.error()));
  return plan;
}

// Returns a result next to the error because a rewind can come back without an error and still not
// be OK; callers must look at both.
std::pair<checkpoint::RewindResult, Error> checkpointKeeper::CommitRewind(std::string_view plan_id) {
  if (!store() || !session_->hasAgent()) return {{}, fail(checkpointsUnavailable())};
  if (Error e = guardChange(*session_, "cannot rewind while a turn is running")) return {{}, fail(RewindRefusal(e))};
  changeRelease release{*session_};
  // Read again because the first check was made before the change was open.
  auto st = store();
  if (!st) return {{}, fail(checkpointsUnavailable())};
  // A plan made at revision 7 is checked against 8 if another rewind was committed in between. The
  // mismatch is reported both as an error and as a conflict with an empty path, since it concerns
  // no single file.
  if (Error e = st->ValidatePlanSessionRevision(plan_id, revision_.load())) {
    checkpoint::RewindResult r;
    r.Error = e.Message();
    r.Conflicts.push_back({.Path = "", .Reason = "stale_plan"});
    return {r, fail(e)};
  }
  auto session = session_->conversation();
  // Encoded while the change is open, so the copy matches the conversation the store is about to
  // cut. A null conversation is encoded as an empty array.
  auto forward = encodeForward(session ? session->Snapshot() : std::vector<provider::Message>{});
  if (!forward) return {{}, fail(forward.error())};
  conversationApplier applier(*this);
  auto [result, err] = st->CommitRewindWithForward(plan_id, *forward, &applier);
  if (err) return {result, fail(err)};
  if (result.OK) {
    if (!result.Written.empty() || !result.Deleted.empty()) {
      session_->notice(event::Level::kInfo, fmt::format("rewound code — {} file(s) restored, {} removed", result.Written.size(),
                                              result.Deleted.size()));
    }
    if (result.ConversationOK) session_->notice(event::Level::kInfo, "rewound conversation");
    // Raised only after a rewind that went through, which makes plans prepared before it stale.
    revision_.fetch_add(1);
  }
  return {result, Error()};
}

// Names a past transaction and not a plan, so there is no revision to validate. It still raises
// the revision on success, because plans made before the undo describe a state that is gone.
std::pair<checkpoint::RewindResult, Error> checkpointKeeper::UndoRewind(std::string_view transaction_id) {
  if (!store() || !session_->hasAgent()) return {{}, fail(checkpointsUnavailable())};
  if (Error e = guardChange(*session_, "cannot undo rewind while a turn is running")) return {{}, fail(e)};
  changeRelease release{*session_};
  auto st = store();
  if (!st) return {{}, fail(checkpointsUnavailable())};
  conversationApplier applier(*this);
  auto [result, err] = st->UndoRewind(transaction_id, &applier);
  if (err) return {result, fail(err)};
  if (result.OK) {
    revision_.fetch_add(1);
    session_->notice(event::Level::kInfo, "undid last rewind");
  }
  return {result, Error()};
}

Result<checkpoint::RewindPlan> checkpointKeeper::PrepareFileRevert(std::string_view path) {
  auto st = store();
  if (!st || !session_->hasAgent()) return Fail(fail(checkpointsUnavailable()));
  // A file the store has no state for is answered with a plan that carries a disabled reason, not
  // with an error, so a front end can show it like other plans. It gets no plan id here.
  if (!st->FileStateOf(path).second) {
    checkpoint::RewindPlan p;
    p.Path = std::string(path);
    p.Files = {p.Path};
    p.FileCount = 1;
    p.DisabledReason = "file is not session-owned";
    return p;
  }
  return st->PrepareFileRevert(path, revision_.load());
}

// Follows CommitRewind but passes no applier, as only a file is reverted. It shares the revision
// counter, so a reverted file also makes waiting rewind plans stale.
std::pair<checkpoint::RewindResult, Error> checkpointKeeper::CommitFileRevert(std::string_view plan_id,
                                                                        std::string_view resolution) {
  if (!store() || !session_->hasAgent()) return {{}, fail(checkpointsUnavailable())};
  if (Error e = guardChange(*session_, "cannot revert file while a turn is running")) return {{}, fail(e)};
  changeRelease release{*session_};
  auto st = store();
  if (!st) return {{}, fail(checkpointsUnavailable())};
  if (Error e = st->ValidatePlanSessionRevision(plan_id, revision_.load())) {
    checkpoint::RewindResult r;
    r.Error = e.Message();
    r.Conflicts.push_back({.Path = "", .Reason = "stale_plan"});
    return {r, fail(e)};
  }
  auto [result, err] = st->CommitFileRevert(plan_id, resolution);
  if (err) return {result, fail(err)};
  if (result.OK) revision_.fetch_add(1);
  return {result, Error()};
}

// Plans and commits in one call with the change held throughout, so the plan needs no separate
// revision check. Nobody sees the plan in between, so whatever would need a decision is refused.
Error checkpointKeeper::Rewind(int64_t turn, RewindScope scope) {
  if (!store() || !session_->hasAgent()) return fail(RewindRefusal(checkpointsUnavailable()));
  if (Error e = guardChange(*session_, "cannot rewind while a turn is running")) return fail(RewindRefusal(e));
  changeRelease release{*session_};
  auto st = store();
  if (!st) return fail(RewindRefusal(checkpointsUnavailable()));
  auto [index, found] = boundary(turn);
  std::string forward;
  auto current = [&] {
    auto s = session_->conversation();
    return s ? s->Snapshot() : std::vector<provider::Message>{};
  };
  // Only a rewind that includes the conversation needs a boundary. With scope Code, a turn of a
  // resumed session gets past this block even when found is false.
  if (includesConversation(scope)) {
    if (!found) {
      return fail(RewindRefusal(Errorf("conversation rewind unavailable for turn {} (resumed session)", turn)));
    }
    auto messages = current();
    // An index of 12 with 9 messages left means the starting point is gone. An index equal to the
    // size is still valid and drops nothing.
    if (static_cast<int64_t>(messages.size()) < index) {
      return fail(RewindRefusal(
          Errorf("conversation rewind unavailable for turn {}: the conversation was compacted past this point", turn)));
    }
    auto f = encodeForward(messages);
    if (!f) return fail(f.error());
    forward = std::move(*f);
  }
  if (auto observer = observer_.load()) st->SetActiveWriters(observer->ActiveWriters());
  auto plan = st->PrepareRewind(turn, static_cast<int>(scope), revision_.load(), index, found);
  if (!plan) return fail(plan.error());
  // For scope Both each half must be possible, so one that cannot be done stops the whole rewind
  // before anything changes. The reason for the code half is reported first.
  if (includesCode(scope) && !plan->CanFiles) return fail(RewindRefusal(Error::New(plan->DisabledReason)));
  if (includesConversation(scope) && !plan->CanConversation) {
    return fail(RewindRefusal(Error::New(plan->DisabledReason)));
  }
  // Tests the scope recorded in the plan. Gaps count even when the coverage is not called partial;
  // two of them add "(2 coverage gap(s))" to the message.
  if (includesCode(static_cast<RewindScope>(plan->Scope)) && plan->CanFiles &&
      (plan->Coverage == "partial" || !plan->CoverageGaps.empty())) {
    static const Error partial = Error::New("partial checkpoint coverage requires explicit confirmation");
    return fail(RewindRefusal(
        text::GoErrorf("%w (%d coverage gap(s))", partial, static_cast<int64_t>(plan->CoverageGaps.size()))));
  }
  // Empty here means the scope left the conversation out and nothing was encoded above. The store
  // is given a copy in either case.
  if (forward.empty()) {
    auto f = encodeForward(current());
    if (!f) return fail(f.error());
    forward = std::move(*f);
  }
  conversationApplier applier(*this);
  auto [result, err] = st->CommitRewindWithForward(plan->PlanID, forward, &applier);
  // Passed on without the refusal tag, because the rewind had already begun.
  if (err) return fail(err);
  if (!result.Written.empty() || !result.Deleted.empty()) {
    session_->notice(event::Level::kInfo, fmt::format("rewound code to turn {} — {} file(s) restored, {} removed", turn,
                                            result.Written.size(), result.Deleted.size()));
  }
  if (result.ConversationOK) session_->notice(event::Level::kInfo, fmt::format("rewound conversation to turn {}", turn));
  revision_.fetch_add(1);
  return Error();
}

// Gives the store an applier so that unfinished rewinds can be settled on the conversation side
// too, and logs one entry for each line it returns. Without a store or an agent it quietly does
// nothing. It opens no session change of its own.
void checkpointKeeper::recoverTransactions() {
  auto st = store();
  if (!st || !session_->hasAgent()) return;
  conversationApplier applier(*this);
  for (const auto& line : st->RecoverTransactionsWithApplier(&applier)) {
    log::Info("controller: checkpoint transaction recovery", {{"result", line}});
  }
}

}  // namespace qm::control
