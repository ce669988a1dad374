// The checkpoint store of the current session, its turn boundaries and the
// revision that rewind plans are checked against.
#include "control/checkpoints/checkpoint_keeper.h"

#include "agent/context/transient_blocks.h"
#include "control/state/turn_texts.h"
#include "store/paths.h"

namespace qm::control {

namespace {

// Keeps turn numbers, message boundaries and the file store in step for the session path bound
// last. A rebind must come before open can record a turn; open then claims a number and stamps the
// completion that validatedTurn checks later. truncateFrom and reloadBounds bring the numbers in
// memory back in line with the store. mu_ covers the store pointer, next number and map as one
// unit, while the observer and the revision are atomics outside it.
int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Takes over the session view but only refers to the clock, which must outlive the keeper. store_
// stays null until the first rebind, and until then list() is empty.
checkpointKeeper::checkpointKeeper(std::unique_ptr<checkpointSession> session, std::string workspace_root,
                                   Clock& clock)
    : session_(std::move(session)), workspaceRoot_(std::move(workspace_root)), clock_(clock) {}

void checkpointKeeper::rebind(std::string_view path) {
  // The store is opened before the mutex is taken.
  auto opened = checkpoint::New(store::SessionCheckpointsDir(path), workspaceRoot_, {}, clock_);
  {
    std::lock_guard lock(mu_);
    store_ = opened;
    nextTurn_ = opened->NextTurn();
    bound_ = opened->Bounds();
  }
  // The store is already bound here, so list and fileState work without an agent; only the
  // observer is left out.
  if (!session_->hasAgent()) return;
  // The root observer: writer "root", ownership turn 0, a registry and a
  // sequence that its sub-agents' clones share.
  auto observer = std::make_shared<checkpoint::StoreObserver>(opened);
  // open fetches this same observer for each new turn to move its ownership forward.
  observer_.store(observer);
  session_->observeMutations(observer);
}

// Hands out a shared pointer, so a caller can go on using its store after the lock is gone, even
// if rebind swaps in another.
checkpoint::TurnStorePtr checkpointKeeper::store() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::pair<int64_t, bool> checkpointKeeper::boundary(int64_t turn) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(turn);
  if (it == bound_.end()) return {0, false};
  return {it->second, true};
}

void checkpointKeeper::open(const Context& ctx, std::string_view prompt) {
  if (!session_->hasAgent()) return;
  auto session = session_->conversation();
  if (!session) return;
  // Must be read before the user message is appended, because the current length is the index that
  // message will take.
  const auto at = static_cast<int64_t>(session->Len());
  const Time openedAt = clock_.Now();
  // Raised even when no store is bound, so revision() also moves for turns that leave no
  // checkpoint.
  revision_.fetch_add(1);

  checkpoint::TurnStorePtr st;
  int64_t turn = 0;
  {
    std::lock_guard lock(mu_);
    st = store_;
    if (st) {
      turn = nextTurn_++;
      bound_[turn] = at;
    }
  }
  if (!st) return;
  // Ownership moves to the new turn before Begin and before open returns, so file changes made by
  // the agent afterwards meet an observer already set to it.
  if (auto observer = observer_.load()) {
    observer->NoteCrossTurnBackgroundWriter(turn);
    observer->SetOwnershipTurn(turn);
  }
  st->Begin(turn, prompt, at);
  // A context without a completion still gets its checkpoint; there is just no record for
  // validatedTurn to check.
  if (auto completion = guardedTurnCompletionFrom(ctx)) {
    completion->checkpoint = std::make_shared<guardedTurnCheckpoint>(
        guardedTurnCheckpoint{session, std::static_pointer_cast<void>(st), turn, at, openedAt});
  }
}

std::optional<int64_t> checkpointKeeper::validatedTurn(const guardedTurnCompletion& completion) const {
  const auto& cp = completion.checkpoint;
  if (!cp || !session_->hasAgent()) return std::nullopt;
  auto session = session_->conversation();
  // Compares identity, not content: another conversation with equal messages does not validate.
  if (!session || session != cp->session) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto it = bound_.find(cp->turn);
    // After truncateFrom a number can belong to a newer turn, so the recorded index has to agree
    // as well.
    if (it == bound_.end() || it->second != cp->messageIndex) return std::nullopt;
    if (std::static_pointer_cast<void>(store_) != cp->store) return std::nullopt;
  }
  const auto messages = session->Snapshot();
  // Guards the lookup below against a conversation that has since become shorter, or one that
  // never received the message.
  if (cp->messageIndex < 0 || cp->messageIndex >= static_cast<int64_t>(messages.size())) return std::nullopt;
  const auto& m = messages[static_cast<size_t>(cp->messageIndex)];
  if (m.Role != "user" || m.LocalOnly) return std::nullopt;
  // The raw content is judged when there is any, and the plain content otherwise.
  if (!agent::IsUserAuthoredTurn(m.RawContent.empty() ? m.Content : m.RawContent.str())) return std::nullopt;
  const int64_t opened = unixMillis(cp->openedAt);
  // Both times must be known for this test to count; a message created before the checkpoint
  // opened belongs to something earlier.
  if (m.CreatedAt > 0 && opened > 0 && m.CreatedAt < opened) return std::nullopt;
  return cp->turn;
}

std::vector<checkpoint::Meta> checkpointKeeper::list() const {
  auto st = store();
  if (!st) return {};
  auto list = st->List();
  // Only the returned list loses the prefixes; open passes the prompt to the store as given.
  for (auto& m : list) m.Prompt = StripComposePrefixes(m.Prompt);
  return list;
}

std::pair<checkpoint::FileState, bool> checkpointKeeper::fileState(std::string_view path) const {
  auto st = store();
  if (!st) return {checkpoint::FileState{}, false};
  return st->FileStateOf(path);
}

std::map<int64_t, int64_t> checkpointKeeper::turnsByMessageIndex() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  // Ascending turns: the first (smallest) turn of a shared boundary wins.
  for (const auto& [turn, index] : bound_) out.emplace(index, turn);
  return out;
}

// Without a conversation the count is 0, so any boundary above 0 is refused. With one, a boundary
// equal to the length still passes.
bool checkpointKeeper::hasBoundary(int64_t turn) const {
  auto [index, found] = boundary(turn);
  if (!found) return false;
  auto session = session_->hasAgent() ? session_->conversation() : nullptr;
  const size_t count = session ? session->Len() : 0;
  return static_cast<int64_t>(count) >= index;
}

Error checkpointKeeper::truncateFrom(int64_t turn) {
  if (auto st = store()) {
    // Returns before memory is touched, so a failed cut does not leave the map shorter than the
    // store.
    if (Error e = st->TruncateFrom(turn)) return e;
  }
  std::lock_guard lock(mu_);
  nextTurn_ = turn;
  // Drops the turn itself and all later ones: from 1, a map {0:1, 1:3, 2:5} keeps only {0:1}.
  std::erase_if(bound_, [&](const auto& kv) { return kv.first >= turn; });
  return Error();
}

// Takes both values from the store again under one lock, replacing what memory held. Without a
// store nothing changes.
void checkpointKeeper::reloadBounds() {
  std::lock_guard lock(mu_);
  if (!store_) return;
  bound_ = store_->Bounds();
  nextTurn_ = store_->NextTurn();
}

// Gives the error back so that a caller can report and return it in one statement.
Error checkpointKeeper::fail(Error err) const {
  session_->notice(event::Level::kWarn, err.Message());
  return err;
}

}  // namespace qm::control
