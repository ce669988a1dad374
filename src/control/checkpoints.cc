// The controller's side of file checkpoints: a store per session beside its
// transcript, one checkpoint per user turn with the index at which the turn's
// user message went into the conversation, and the session revision that
// keeps rewind plans honest.
#include <fmt/format.h>

#include "agent/transient_blocks.h"
#include "control/controller.h"
#include "control/turn_helpers.h"
#include "store/paths.h"

namespace qm::control {

namespace {

// Ties each user turn to a number and to the length the conversation had when the turn began.
// rebindCheckpoints has to supply a store first; beginCheckpoint then claims the next number,
// records the boundary and leaves a record on the guarded turn's completion, which
// validatedCheckpointTurn later compares with the live state. The store pointer, next number and
// boundary map belong together under checkpoints_.mu, while the store's Begin, List and
// TruncateFrom run with that mutex released.
int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Controller::rebindCheckpoints(std::string_view path) {
  goal_.setStatePath(goalStatePathFor(path));
  // The store is opened before the manager's mutex is taken.
  auto opened = checkpoint::New(store::SessionCheckpointsDir(path), workspaceRoot_, {}, clock());
  {
    // All three change under one lock, so a reader cannot pair a turn of the old store with a
    // boundary of the new one.
    std::lock_guard lock(checkpoints_.mu);
    checkpoints_.store = opened;
    checkpoints_.turn = opened->NextTurn();
    checkpoints_.bound = opened->Bounds();
  }
  // Has to stay outside the scope above: wireMutationObserver goes through checkpointStore(),
  // which locks checkpoints_.mu again.
  if (executor_) wireMutationObserver();
}

void Controller::wireMutationObserver() {
  auto st = checkpointStore();
  if (!st || !executor_) return;
  // The root observer: writer "root", ownership turn 0, a registry and a
  // sequence that its sub-agents' clones share.
  auto observer = std::make_shared<checkpoint::StoreObserver>(st);
  // Kept here as well as handed to the executor, so that beginCheckpoint can move the ownership
  // turn of the same observer.
  mutationObserver_.store(observer);
  executor_->SetMutationObserver(observer);
}

checkpoint::TurnStorePtr Controller::checkpointStore() const {
  std::lock_guard lock(checkpoints_.mu);
  return checkpoints_.store;
}

// The bool tells an unknown turn from a real boundary at index 0.
std::pair<int64_t, bool> Controller::checkpointBoundary(int64_t turn) const {
  std::lock_guard lock(checkpoints_.mu);
  auto it = checkpoints_.bound.find(turn);
  if (it == checkpoints_.bound.end()) return {0, false};
  return {it->second, true};
}

void Controller::beginCheckpoint(const Context& ctx, std::string_view prompt) {
  if (!executor_) return;
  auto session = executor_->Session();
  if (!session) return;
  // The length before the prompt is added is the index the prompt will get: with one system
  // message Len() is 1 and the user message lands at 1. This holds only if the caller appends the
  // message afterwards.
  const auto boundary = static_cast<int64_t>(session->Len());
  const Time openedAt = clock().Now();
  sessionRevision_.fetch_add(1);

  checkpoint::TurnStorePtr st;
  int64_t turn = 0;
  {
    std::lock_guard lock(checkpoints_.mu);
    st = checkpoints_.store;
    if (st) {
      // Number and boundary are taken in one locked step, so two calls cannot claim the same turn.
      turn = checkpoints_.turn++;
      checkpoints_.bound[turn] = boundary;
    }
  }
  if (st) {
    if (auto observer = mutationObserver_.load()) {
      observer->NoteCrossTurnBackgroundWriter(turn);
      observer->SetOwnershipTurn(turn);
    }
    st->Begin(turn, prompt, boundary);
    if (auto completion = guardedTurnCompletionFrom(ctx)) {
      // The record shares ownership of the conversation and the store, so their addresses cannot
      // be reused while it lives and comparing pointers later is meaningful.
      completion->checkpoint = std::make_shared<guardedTurnCheckpoint>(
          guardedTurnCheckpoint{session, std::static_pointer_cast<void>(st), turn, boundary, openedAt});
    }
  }

  const uint64_t gen = effectiveGeneration();
  auto owner = RuntimeOwner();
  // Reached even without a store. Generation 3 at revision 8 gives the key "turn-3-8"; the
  // revision raised above sets it apart from the previous turn's key.
  owner->RecordMessageSentOnce(gen, fmt::format("turn-{}-{}", gen, sessionRevision_.load()), "control");
  auto decision = owner->DecideResume(gen);
  std::lock_guard lock(mu_);
  lastResumeDecision_ = std::move(decision);
}

std::optional<int64_t> Controller::validatedCheckpointTurn(const guardedTurnCompletion& completion) const {
  const auto& cp = completion.checkpoint;
  if (!cp || !executor_) return std::nullopt;
  auto session = executor_->Session();
  if (!session || session != cp->session) return std::nullopt;
  {
    std::lock_guard lock(checkpoints_.mu);
    auto it = checkpoints_.bound.find(cp->turn);
    // The number alone proves little, because truncateCheckpointsFrom hands numbers out again. The
    // index must match too, and below it the store, since each store has its own numbering.
    if (it == checkpoints_.bound.end() || it->second != cp->messageIndex) return std::nullopt;
    if (std::static_pointer_cast<void>(checkpoints_.store) != cp->store) return std::nullopt;
  }
  const auto messages = session->Snapshot();
  // An index equal to the size is refused as well: with boundary 3 and three messages, the turn's
  // user message is not in the conversation.
  if (cp->messageIndex < 0 || cp->messageIndex >= static_cast<int64_t>(messages.size())) return std::nullopt;
  const auto& m = messages[static_cast<size_t>(cp->messageIndex)];
  if (m.Role != "user" || m.LocalOnly) return std::nullopt;
  if (!agent::IsUserAuthoredTurn(m.RawContent.empty() ? m.Content : m.RawContent)) return std::nullopt;
  const int64_t opened = unixMillis(cp->openedAt);
  // A message older than the checkpoint cannot be the one it was opened for: opened at 1000, a
  // message from 999 fails and one from 1000 passes. A zero time on either side skips the test.
  if (m.CreatedAt > 0 && opened > 0 && m.CreatedAt < opened) return std::nullopt;
  return cp->turn;
}

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  auto st = checkpointStore();
  if (!st) return {};
  auto list = st->List();
  for (auto& m : list) m.Prompt = StripComposePrefixes(m.Prompt);
  return list;
}

std::pair<checkpoint::FileState, bool> Controller::CheckpointFileState(std::string_view path) const {
  auto st = checkpointStore();
  if (!st) return {checkpoint::FileState{}, false};
  return st->FileStateOf(path);
}

// emplace leaves an existing key alone, so bounds {0:1, 1:1, 2:3} come out as {1:0, 3:2}.
std::map<int64_t, int64_t> Controller::CheckpointTurnsByMessageIndex() const {
  std::lock_guard lock(checkpoints_.mu);
  std::map<int64_t, int64_t> out;
  // Ascending turns: the first (smallest) turn of a shared boundary wins.
  for (const auto& [turn, index] : checkpoints_.bound) out.emplace(index, turn);
  return out;
}

bool Controller::CheckpointHasBoundary(int64_t turn) const {
  auto [index, found] = checkpointBoundary(turn);
  // Equality counts, as a turn may begin right at the end: boundary 5 holds with five messages and
  // fails with four.
  return found && static_cast<int64_t>(messageCount()) >= index;
}

Error Controller::truncateCheckpointsFrom(int64_t turn) {
  if (auto st = checkpointStore()) {
    // The store is cut first; if that fails, the numbers and boundaries in memory stay as they
    // were.
    if (Error e = st->TruncateFrom(turn)) return e;
  }
  std::lock_guard lock(checkpoints_.mu);
  // The cut turn's number is the next one given out: cutting from 2 keeps turns 0 and 1 and makes
  // the next turn 2 again.
  checkpoints_.turn = turn;
  std::erase_if(checkpoints_.bound, [&](const auto& kv) { return kv.first >= turn; });
  return Error();
}

void Controller::reloadCheckpointBounds() {
  std::lock_guard lock(checkpoints_.mu);
  if (!checkpoints_.store) return;
  checkpoints_.bound = checkpoints_.store->Bounds();
  checkpoints_.turn = checkpoints_.store->NextTurn();
}

Error Controller::rewindFail(Error err) const {
  notice(event::Level::kWarn, err.Message());
  return err;
}

}  // namespace qm::control
