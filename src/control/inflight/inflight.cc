// In-flight turns: the marker a turn leaves in the session's metadata while it
// runs, and the repair of a turn that a cancel or a crash cut short. The cut
// turn's output becomes local-only display messages (shown, never sent) with
// a summary of the tools that completed and those that did not.
#include "control/inflight/inflight.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/context/context_state.h"
#include "control/state/turn_texts.h"
#include "json/decode.h"
#include "json/encode.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "platform/oserror.h"
#include "proc/leftovers.h"
#include "provider/normalize.h"
#include "store/folder_memo.h"
#include "store/listing.h"
#include "store/paths.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "turntext/steer_text.h"

namespace qm::control {

namespace {

// Finds where a cut turn begins in a transcript, rebuilds what follows as display messages, and
// keeps the marker on disk in step with the saved conversation. A turn begins with mark or admit
// and ends with finish, which saves the transcript before the marker may go. If the process dies
// in between, recover reads the marker at resume, picks one repair, saves it and then clears the
// marker. The class methods take a snapshot, hand it to the free functions, and give the result
// back through replaceAfterCut. A marker that outlives its turn costs another look at resume; one
// removed too early loses the cut turn.
constexpr size_t kMaxSummaryFiles = 8;

bool isSteering(const provider::Message& m) { return turntext::SteerText(m.Content).second; }

// A user message the user typed: not a host-made prompt, not a steer.
bool isRealUserMessage(const provider::Message& m) {
  return m.Role == provider::kRoleUser && !IsSyntheticUserMessage(m.Content) && !isSteering(m);
}

// Message times are compared in milliseconds, so the cast drops the finer part of the clock. A
// turn started at 1000.7 ms gives 1000, and its message stamped 1000 still counts as not earlier
// than the start.
int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Adds a trimmed path unless it is empty, "/dev/null" or already listed. Once kMaxSummaryFiles
// entries are in, further paths are dropped without a word, so the list may be shorter than what
// the call touched.
void addFile(std::vector<std::string>& files, std::string_view raw) {
  if (files.size() >= kMaxSummaryFiles) return;
  std::string_view f = text::TrimSpace(raw);
  if (f.empty() || f == "/dev/null") return;
  if (std::find(files.begin(), files.end(), f) != files.end()) return;
  files.emplace_back(f);
}

// A message of the cut turn as a display message.
provider::Message displayCopy(const provider::Message& m, provider::InterruptedTurnRecovery& summary) {
  provider::Message d = m;
  if (!blank(m.Content)) summary.DroppedPartialText = true;
  if (!blank(m.ReasoningContent)) summary.DroppedPartialReasoning = true;
  for (const auto& call : m.ToolCalls) appendUniqueString(summary.InterruptedTools, call.Name);
  d.LocalOnly = true;
  // The role becomes tool whatever it was before. With the marker in ToolCallID and Name the copy
  // can be told from a real result, which carries the ID of its call.
  d.Role = std::string(provider::kRoleTool);
  d.ToolCallID = std::string(kLocalOnlyMarker);
  d.Name = std::string(kLocalOnlyMarker);
  // A message that was already repaired once may carry an older summary. It is dropped here
  // because the rebuild attaches one new summary to its last display message.
  d.InterruptedTurn.reset();
  d.ToolCalls = displayOnlyToolCalls(m.ToolCalls);
  return d;
}

}  // namespace

// ---- Pure helpers ----

std::pair<int64_t, bool> resolveInterruptedTurnStart(const std::vector<provider::Message>& messages, int64_t index,
                                                     bool visible, Time started_at, const provider::Message* fallback) {
  std::string expected;
  if (fallback && fallback->Role == provider::kRoleUser) expected = StripComposePrefixes(fallback->Content);
  auto matches = [&](const provider::Message& m) {
    if (m.Role != provider::kRoleUser) return false;
    if (!visible) return true;
    if (!isRealUserMessage(m)) return false;
    return expected.empty() || StripComposePrefixes(m.Content) == expected;
  };
  const int64_t n = static_cast<int64_t>(messages.size());
  if (!text::IsZeroTime(started_at)) {
    const int64_t since = unixMillis(started_at);
    // Runs forward, so the earliest match at or after the start wins. With the start at 1000 and
    // matching messages at 900, 1000 and 1500, the one at 1000 is taken; a backward search would
    // pick a later turn.
    for (int64_t i = 0; i < n; ++i) {
      if (matches(messages[i]) && messages[i].CreatedAt >= since) return {i, true};
    }
  }
  if (!expected.empty()) {
    // Without a usable time the same text may occur more than once, for example two turns that
    // both say "continue". Searching from the end picks the latest of them.
    for (int64_t i = n - 1; i >= 0; --i) {
      if (matches(messages[i])) return {i, true};
    }
  }
  // The index was taken when the turn began and may no longer fit the transcript, so it counts
  // only if the message there still passes the same test.
  if (index >= 0 && index < n && matches(messages[index])) return {index, true};
  return {0, false};
}

// Counts user messages from index on, the cut turn's own included, and stops at the second.
// Compaction summaries and steers have the user role without opening a turn, so they are skipped;
// a host-made prompt does count. An index outside the transcript answers false.
bool interruptedTurnCrossesLaterTurn(const std::vector<provider::Message>& messages, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(messages.size())) return false;
  int users = 0;
  for (size_t i = static_cast<size_t>(index); i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.Role != provider::kRoleUser || agent::isCompactionSummary(m) || isSteering(m)) continue;
    if (++users > 1) return true;
  }
  return false;
}

// Lists the branches in the folder of path and looks for a recovered one whose parent is this
// session and which is strictly newer than the marker's start. A folder that cannot be listed
// answers false, so the caller goes on with the normal repair.
bool interruptedTurnContinuedOnRecoveryBranch(std::string_view path, const store::InFlightTurnMeta& marker) {
  if (marker.ID.empty()) return false;
  auto branches = store::ListBranches(std::filesystem::path(path).parent_path().string());
  if (!branches) return false;
  const std::string parent = store::BranchID(path);
  for (const auto& b : *branches) {
    if (b.Recovered && b.ParentID == parent && b.CreatedAt > marker.StartedAt) return true;
  }
  return false;
}

// A round is complete when the assistant's calls are followed directly by as many real results, in
// call order, with the same IDs and names. An assistant message at 4 with two calls and results at
// 5 and 6 gives {7, true}; with one result, or three, it gives {4, false}. The end is exclusive,
// so a caller can go on from it.
std::pair<size_t, bool> completeToolTurnEnd(const std::vector<provider::Message>& messages, size_t i) {
  if (i >= messages.size()) return {i, false};
  const auto& a = messages[i];
  if (a.LocalOnly || a.Role != provider::kRoleAssistant || a.ToolCalls.empty()) return {i, false};
  const size_t n = a.ToolCalls.size();
  size_t results = 0;
  // Counts past the number of calls on purpose: a surplus result makes the round incomplete, just
  // as a missing one does.
  while (i + 1 + results < messages.size()) {
    const auto& m = messages[i + 1 + results];
    if (m.Role != provider::kRoleTool || m.LocalOnly) break;
    ++results;
  }
  if (results != n) return {i, false};
  for (size_t j = 0; j < n; ++j) {
    const auto& call = a.ToolCalls[j];
    const auto& result = messages[i + 1 + j];
    if (blank(call.Name)) return {i, false};
    // Empty arguments are accepted for a call that takes none. Text that does not parse as JSON
    // points to a call that was cut while it was still being written.
    if (!call.Arguments.empty() && !json::Valid(call.Arguments)) return {i, false};
    if (result.ToolCallID != call.ID || result.Name != call.Name) return {i, false};
  }
  return {i + 1 + n, true};
}

bool toolResultWasInterrupted(std::string_view raw) {
  // The placeholder a load puts in for a call whose result was never written.
  if (text::TrimSpace(raw) == provider::kInterruptedToolResult) return true;
  // Lowered first, so "Cancelled: by user" matches as well. The "cancelled:" form must open the
  // text, while the two context messages may stand anywhere, as when an error wraps them.
  std::string t = text::ToLower(text::TrimSpace(raw));
  return t.starts_with("cancelled:") || t.find("context canceled") != std::string::npos ||
         t.find("context cancelled") != std::string::npos;
}

// Carries over the ID and the trimmed name alone. Arguments, diff and counts stay behind, so a
// display message cannot hold half-written arguments.
std::vector<provider::ToolCall> displayOnlyToolCalls(const std::vector<provider::ToolCall>& calls) {
  std::vector<provider::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) {
    provider::ToolCall d;
    d.ID = c.ID;
    d.Name = std::string(text::TrimSpace(c.Name));
    out.push_back(std::move(d));
  }
  return out;
}

void appendUniqueString(std::vector<std::string>& list, std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return;
  list.emplace_back(t);
}

// Collects the touched files from two places: the usual path keys of the arguments, then the
// header lines of the diff. Arguments that do not parse or are not an object are passed over and
// the diff still counts. With the argument path "a.cc" and the diff lines "--- a/a.cc" and "+++
// b/a.cc", the list holds "a.cc" once.
provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call) {
  provider::InterruptedToolSummary s;
  s.ID = call.ID;
  s.Name = std::string(text::TrimSpace(call.Name));
  s.Added = call.Added;
  s.Removed = call.Removed;
  if (auto args = json::Decode(call.Arguments); args && args->is_object()) {
    for (const char* key : {"path", "file", "file_path", "filename"}) {
      auto it = args->find(key);
      if (it != args->end() && it->is_string()) addFile(s.Files, it->get<std::string>());
    }
  }
  static constexpr std::string_view kPrefixes[] = {"+++ b/", "--- a/",
                                                   "*** Update File: ", "*** Add File: ", "*** Delete File: "};
  for (std::string_view line : text::Split(call.Diff, "\n")) {
    line = text::TrimSpace(line);
    for (std::string_view p : kPrefixes) {
      // At most one prefix can fit a line. "+++ /dev/null" fits none of them, so the missing side
      // of an added or deleted file leaves no entry.
      if (line.starts_with(p)) {
        addFile(s.Files, line.substr(p.size()));
        break;
      }
    }
  }
  return s;
}

// Builds the new transcript in three parts: the messages before the turn unchanged, the turn's
// user message, then its tail. In the tail, complete tool rounds and compaction summaries stay as
// they are, while other assistant and tool messages become display copies. The input is not
// changed.
std::optional<std::vector<provider::Message>> rebuildInterruptedVisibleTurn(
    const std::vector<provider::Message>& messages, int64_t start_in, Time started_at,
    const provider::Message* fallback) {
  const int64_t n = static_cast<int64_t>(messages.size());
  auto [resolved, found] = resolveInterruptedTurnStart(messages, start_in, true, started_at, fallback);
  // An unfound start may lie outside the transcript. With 5 messages and a start of 9 the clamp
  // gives 5, so everything is kept and the tail is empty.
  const size_t start = static_cast<size_t>(std::clamp<int64_t>(found ? resolved : start_in, 0, n));
  std::vector<provider::Message> kept(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(start));

  bool keptUser = false;
  size_t walk = start;
  for (size_t i = start; i < messages.size(); ++i) {
    if (!isRealUserMessage(messages[i])) continue;
    provider::Message u = messages[i];
    // The prefixes were put around the typed text for one request. Without them the kept message
    // matches what a later search by text compares.
    u.Content = StripComposePrefixes(u.Content);
    kept.push_back(std::move(u));
    keptUser = true;
    // The tail begins after the user message. Whatever lay between start and that message is left
    // out of the result.
    walk = i + 1;
    break;
  }
  // The turn may have been cut before its message reached the transcript. The caller's copy then
  // takes its place, unless nothing is left of it once the prefixes are gone.
  if (!keptUser && fallback && fallback->Role == provider::kRoleUser) {
    std::string content = StripComposePrefixes(fallback->Content);
    if (!blank(content)) {
      provider::Message u = *fallback;
      u.Content = std::move(content);
      kept.push_back(std::move(u));
      keptUser = true;
    }
  }
  // No user message to keep and no tail to rebuild: adding a summary here would mark a turn that
  // left nothing behind.
  if (!keptUser && start == messages.size()) return std::nullopt;

  provider::InterruptedTurnRecovery summary;
  summary.Pending = true;
  std::optional<size_t> lastDisplay;
  for (size_t i = walk; i < messages.size();) {
    const auto& m = messages[i];
    // Tested first, since a local-only message has the tool role and would otherwise be taken for
    // a stray result further down. Passing through here again, a repaired turn gives the same kind
    // of messages.
    if (m.LocalOnly) {
      kept.push_back(displayCopy(m, summary));
      lastDisplay = kept.size() - 1;
      ++i;
      continue;
    }
    if (agent::isCompactionSummary(m)) {
      kept.push_back(m);
      ++i;
      continue;
    }
    if (auto [end, complete] = completeToolTurnEnd(messages, i); complete) {
      for (size_t k = i; k < end; ++k) kept.push_back(messages[k]);
      // completeToolTurnEnd has checked the pairing, so call j belongs to the message at i + 1 +
      // j. The round stays in the conversation either way; the result's text just decides on which
      // list of the summary the call goes.
      for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
        const auto& call = m.ToolCalls[j];
        if (toolResultWasInterrupted(messages[i + 1 + j].Content)) {
          appendUniqueString(summary.InterruptedTools, call.Name);
        } else {
          summary.CompletedTools.push_back(interruptedToolSummary(call));
        }
      }
      i = end;
      continue;
    }
    // A result that reaches this point belongs to no complete round. If an assistant message made
    // two calls and one result came, the assistant copy names both calls as interrupted, and this
    // result is shown after it.
    if (m.Role == provider::kRoleTool) {
      provider::Message d = m;
      d.LocalOnly = true;
      // ToolCallID and Name are about to be overwritten with the marker, so the result's own ID
      // and name move into a single call on the copy.
      provider::ToolCall own;
      own.ID = m.ToolCallID;
      own.Name = m.Name;
      d.ToolCalls = {own};
      d.ToolCallID = std::string(kLocalOnlyMarker);
      d.Name = std::string(kLocalOnlyMarker);
      d.InterruptedTurn.reset();
      appendUniqueString(summary.InterruptedTools, m.Name);
      kept.push_back(std::move(d));
      lastDisplay = kept.size() - 1;
    } else if (m.Role == provider::kRoleAssistant) {
      provider::Message d = displayCopy(m, summary);
      d.ReasoningSignature.clear();
      kept.push_back(std::move(d));
      lastDisplay = kept.size() - 1;
    }
    // A later user or system message is dropped.
    ++i;
  }
  // The tail may hold no display message, for example when the cut came right after a complete
  // round or before the first answer. An empty one is added to carry the summary, or the
  // interruption would leave no trace.
  if (!lastDisplay) {
    provider::Message t;
    t.Role = std::string(provider::kRoleTool);
    t.ToolCallID = std::string(kLocalOnlyMarker);
    t.Name = std::string(kLocalOnlyMarker);
    t.LocalOnly = true;
    kept.push_back(std::move(t));
    lastDisplay = kept.size() - 1;
  }
  // Attached after the loop because each step of the tail may still add to the summary, and the
  // last display message is known only now.
  kept[*lastDisplay].InterruptedTurn = std::move(summary);
  return kept;
}

// Keeps err as the cause in both cases, so a caller can still examine the original error. A full
// disk is told apart because the user can act on it.
Error sessionSaveFailed(const Error& err) {
  if (platform::WriteBlockOf(err) == platform::WriteBlock::Full) {
    return Error::WithCause(
        "session save failed: " + err.Message() + "; free some disk space: what was shown is saved, the turn stopped there",
        err);
  }
  return Wrap(err, "session save failed");
}

// ---- The marker ----

store::InFlightTurnMeta inFlightTurns::mark(int64_t start, bool preserve_user) {
  const std::string path = session_->sessionPath();
  if (blank(path)) return {};
  auto marker = store::BeginSessionInFlightTurn(path, start, preserve_user);
  if (!marker) {
    log::Warn("controller: mark in-flight turn", {{"err", marker.error()}, {"path", path}});
    return {};
  }
  return *marker;
}

// Stricter than mark: a marker that cannot be written is returned as an error, because the caller
// must not tell the user the input is taken when it is not on disk.
Result<store::InFlightTurnMeta> inFlightTurns::admit(int64_t start, std::string_view input) {
  const std::string path = session_->sessionPath();
  if (blank(path)) return store::InFlightTurnMeta{};
  // A session without files would not be found again: it gets them first.
  if (!fileutil::osfile::Lstat(path)) {
    if (auto [saved, err] = session_->saveEmpty(); err) {
      // The disk refused: the input is not taken. A session that is not
      // saved by choice (an extension's policy) runs as it would anyway.
      if (As<platform::OSError>(err)) return Fail(err);
      log::Warn("controller: the input's session is not saved", {{"err", err}, {"path", path}});
      return store::InFlightTurnMeta{};
    }
  }
  return store::BeginSessionInFlightTurn(path, start, true, input);
}

// Runs in a fixed order: record the digest in the marker, save the transcript, remove the marker.
// A crash before the save leaves a marker whose digest does not match the transcript, so recover
// repairs the turn; a crash after it leaves one that matches, so recover just clears it.
Error inFlightTurns::finish(int64_t start, store::InFlightTurnMeta marker) {
  // The marker's commit, the save and the marker's removal key one folder:
  // it is resolved once for all of them.
  store::SessionFolderMemo folders;
  const std::string path = session_->sessionPath();
  // Without a marker there is nothing to commit, so the turn counts as committed and the warnings
  // about a kept marker do not apply.
  bool committed = marker.ID.empty();
  agent::SessionPtr session = session_->conversation();
  if (!committed && session) {
    auto digest = session->ContentDigest();
    if (!digest) {
      log::Warn("controller: compute completed turn digest", {{"err", digest.error()}});
    } else if (auto r = store::PrepareSessionInFlightTurnCommit(path, *digest, marker); !r) {
      log::Warn("controller: prepare in-flight turn commit", {{"err", r.error()}, {"path", path}});
    } else if (r->prepared) {
      marker = r->marker;
      committed = true;
    }
  }
  // A prepared marker goes with the save's own revision record.
  turnCommit commit;
  // An unprepared marker is not handed to the save, which would otherwise remove it without a
  // recorded digest.
  if (committed) commit.marker = marker;
  auto [saved, err] = session_->saveTurn(static_cast<size_t>(std::max<int64_t>(start, 0)), commit);
  // Both parts matter: an error with saved set means the transcript was written and a later step
  // failed. That case goes on below and does not fail the turn.
  if (err && !saved) {
    log::Warn("controller: keeping in-flight marker after failed turn snapshot", {{"err", err}});
    // A session kept nowhere (no path) has nothing to lose to a disk: said, not failed.
    if (blank(path)) {
      session_->notice(event::Level::kWarn, "session save failed: " + err.Message());
      return Error();
    }
    saveFailed_ = true;
    return sessionSaveFailed(err);
  }
  if (err) log::Warn("controller: turn transcript saved before metadata update failed", {{"err", err}});
  // saved is tested first, so the flag is reset only by a save that wrote something. exchange
  // reads and resets in one step, which keeps the notice to one per run of failures.
  if (saved && saveFailed_.exchange(false)) {
    session_->notice(event::Level::kInfo, "the session is saved again: nothing of the turns since the failed save is lost");
  }
  // The turn's transcript is on disk: the marker has done its job even when
  // its commit digest could not be recorded, and a resume must not cut the
  // completed turn.
  session = session_->conversation();
  // The path is read again because the save may have moved the session to another branch. The
  // check must ask about the file the conversation now belongs to.
  const std::string now = session_->sessionPath();
  if (!committed && session && !blank(now) && !session->HasUnsavedChanges(now)) committed = true;
  if (committed) {
    // The save reports through cleared whether it took the marker along; a second removal is
    // needed only if it did not.
    if (!commit.cleared) clear(marker);
    return Error();
  }
  log::Warn("controller: keeping in-flight marker without commit digest", {{"marker_id", marker.ID}});
  return Error();
}

// Removes the marker only if it matches the one given, so a late call does not take away the
// marker of a newer turn. A failure is logged and leaves the marker for recover.
void inFlightTurns::clear(const store::InFlightTurnMeta& marker) {
  const std::string path = session_->sessionPath();
  if (blank(path) || marker.ID.empty()) return;
  if (auto r = store::ClearSessionInFlightTurnIfMatch(path, marker); !r) {
    log::Warn("controller: clear in-flight turn", {{"err", r.error()}, {"path", path}});
  }
}

void inFlightTurns::transplant(std::string_view old_path, std::string_view new_path) {
  if (blank(old_path) || blank(new_path) || old_path == new_path) return;
  auto loaded = store::LoadBranchMeta(old_path);
  if (!loaded) {
    log::Warn("controller: load in-flight turn marker for transplant",
              {{"path", std::string(old_path)}, {"err", loaded.error()}});
    return;
  }
  if (!loaded->found || !loaded->meta.InFlightTurn) return;
  const store::InFlightTurnMeta marker = *loaded->meta.InFlightTurn;
  // The new path gets the marker before the old one loses it. A stop between the two writes leaves
  // it in both places; the other order could leave it in neither.
  if (auto r = store::SetSessionInFlightTurn(new_path, marker); !r) {
    log::Warn("controller: transplant in-flight turn marker", {{"path", std::string(new_path)}, {"err", r.error()}});
    return;
  }
  if (auto r = store::ClearSessionInFlightTurnIfMatch(old_path, marker); !r) {
    log::Warn("controller: clear in-flight turn marker on forked-from branch",
              {{"path", std::string(old_path)}, {"err", r.error()}});
  }
}

// Reads the marker from disk on each call. The repairs that use it have to run while the marker is
// still there; afterwards they get kZeroTime and must find the turn by text or index.
Time inFlightTurns::startedAt() const {
  auto loaded = store::LoadBranchMeta(session_->sessionPath());
  if (!loaded || !loaded->found || !loaded->meta.InFlightTurn) return text::kZeroTime;
  return loaded->meta.InFlightTurn->StartedAt;
}

// Takes the first case that fits: continued on a recovered branch, already committed, followed by
// later turns, input held by the marker alone, or an ordinary cut. The first three leave the
// transcript alone and clear the marker. The last two rewrite it and clear the marker after the
// rewrite is saved, so a failed save is tried again at the next resume.
void inFlightTurns::recover(std::string_view path_in) {
  const std::string path(path_in);
  if (!session_->hasAgent() || blank(path)) return;
  auto loaded = store::LoadBranchMeta(path);
  if (!loaded) {
    log::Warn("controller: load in-flight turn marker", {{"err", loaded.error()}, {"path", path}});
    return;
  }
  if (!loaded->found || !loaded->meta.InFlightTurn || loaded->meta.InFlightTurn->ID.empty()) return;
  const store::InFlightTurnMeta marker = *loaded->meta.InFlightTurn;
  auto clear = [&](std::string_view what) {
    if (auto r = store::ClearSessionInFlightTurnIfMatch(path, marker); !r) {
      log::Warn(what, {{"err", r.error()}, {"path", path}});
    }
  };
  if (interruptedTurnContinuedOnRecoveryBranch(path, marker)) {
    clear("controller: clear fork-orphaned in-flight turn");
    return;
  }
  auto session = session_->conversation();
  if (!session) return;
  const auto messages = session->Snapshot();
  // An equal digest means that the transcript on disk is the finished one and the process stopped
  // before the marker was removed. Repairing here would turn a complete answer into display
  // messages.
  if (!blank(marker.CommitDigest)) {
    auto digest = session->ContentDigest();
    if (!digest) {
      log::Warn("controller: digest resumed in-flight turn", {{"err", digest.error()}});
    } else if (*digest == text::TrimSpace(marker.CommitDigest)) {
      clear("controller: clear committed in-flight turn marker");
      return;
    }
  }
  auto [start, found] =
      resolveInterruptedTurnStart(messages, marker.StartMessageIndex, marker.PreserveUser, marker.StartedAt, nullptr);
  // A turn cut before its message reached the transcript: the words the
  // marker kept come back as the turn's message, with the note that the
  // turn was interrupted.
  const bool admitted = !found && marker.PreserveUser && !blank(marker.Input) &&
                        marker.StartMessageIndex == static_cast<int64_t>(messages.size());
  // Has to come before the repair, which rebuilds everything after the first user message and
  // would drop the later ones.
  if (found && interruptedTurnCrossesLaterTurn(messages, start)) {
    log::Warn("controller: preserving WAL transcript after stale in-flight marker",
              {{"path", path},
               {"messages", static_cast<int64_t>(messages.size())},
               {"marker_index", marker.StartMessageIndex},
               {"resolved_index", start},
               {"marker_revision", marker.StartRevision},
               {"current_revision", loaded->meta.Revision}});
    session_->notice(event::Level::kWarn,
           "Session recovery found completed turns after a stale interruption marker; the full WAL history was "
           "preserved.");
    clear("controller: clear stale multi-turn in-flight marker");
    return;
  }
  if (admitted) {
    std::vector<provider::Message> kept(messages.begin(), messages.end());
    provider::Message user;
    user.Role = std::string(provider::kRoleUser);
    user.Content = marker.Input;
    // Stamped with the marker's start, so the search by time finds this message. If the marker is
    // still there at the next resume, the turn is then found and not added a second time.
    user.CreatedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(marker.StartedAt.time_since_epoch()).count();
    kept.push_back(std::move(user));
    provider::Message cut;
    cut.Role = std::string(provider::kRoleTool);
    cut.ToolCallID = std::string(kLocalOnlyMarker);
    cut.Name = std::string(kLocalOnlyMarker);
    cut.LocalOnly = true;
    provider::InterruptedTurnRecovery summary;
    summary.Pending = true;
    cut.InterruptedTurn = std::move(summary);
    kept.push_back(std::move(cut));
    session_->replaceAfterCut(std::move(kept));
    // replaceAfterCut returns nothing, so the error of this save decides whether the marker may
    // go.
    if (auto [saved, err] = session_->saveRewrite(); err) {
      log::Warn("controller: post-interrupted-turn snapshot; keeping the in-flight marker",
                {{"err", err}, {"path", path}, {"marker_id", marker.ID}});
      return;
    }
  } else if (found && start < static_cast<int64_t>(messages.size())) {
    // A turn the user typed keeps its message and shows what was done; a host-made one is cut off
    // from its prompt on.
    if (marker.PreserveUser) {
      // The commands of this session that the end of the server stopped
      // (this start ended what they had left running).
      cutNote note;
      note.stopped = proc::TakeStoppedCommands(store::BranchID(path));
      stripCancelledVisibleAfterAt(start, marker.StartedAt, nullptr, std::move(note));
    } else {
      stripAfter(start);
    }
    if (auto [saved, err] = session_->saveRewrite(); err) {
      // The marker is all that remembers the cut turn: keep it so the next start repairs again.
      log::Warn("controller: post-interrupted-turn snapshot; keeping the in-flight marker",
                {{"err", err}, {"path", path}, {"marker_id", marker.ID}});
      return;
    }
  }
  // Also reached when the transcript holds nothing of the turn and the marker has no input to
  // bring back. There is nothing to repair, and the marker would be examined again at each resume.
  clear("controller: clear stale in-flight turn");
}

// ---- Transcript repair ----

void inFlightTurns::stripAfter(int64_t n) {
  if (n < 0) return;
  auto session = session_->conversation();
  if (!session) return;
  std::vector<provider::Message> messages = session->Snapshot();
  if (static_cast<size_t>(n) >= messages.size()) return;
  messages.resize(static_cast<size_t>(n));
  session_->replaceAfterCut(std::move(messages));
}

// Removes the host-made prompt along with its answer, since the resolved index is that of the
// prompt itself.
void inFlightTurns::stripInterruptedSyntheticAfter(int64_t start) {
  auto session = session_->conversation();
  if (!session) return;
  auto [resolved, found] =
      resolveInterruptedTurnStart(session->Snapshot(), start, false, startedAt(), nullptr);
  stripAfter(found ? resolved : start);
}

void inFlightTurns::stripCancelledVisibleAfter(int64_t start, const provider::Message& fallback, cutNote note) {
  stripCancelledVisibleAfterAt(start, startedAt(), &fallback, std::move(note));
}

void inFlightTurns::stripCancelledVisibleAfterAt(int64_t start, Time started_at, const provider::Message* fallback,
                                                 cutNote note) {
  auto session = session_->conversation();
  if (!session) return;
  auto kept = rebuildInterruptedVisibleTurn(session->Snapshot(), start, started_at, fallback);
  if (!kept) return;
  // Searched from the end because earlier cut turns in the transcript may carry summaries of their
  // own; the note belongs to the newest.
  for (auto it = kept->rbegin(); it != kept->rend(); ++it) {
    if (!it->LocalOnly || !it->InterruptedTurn) continue;
    if (!note.reason.empty()) it->InterruptedTurn->Reason = note.reason;
    for (auto& cmd : note.stopped) it->InterruptedTurn->StoppedCommands.push_back(std::move(cmd));
    break;
  }
  session_->replaceAfterCut(std::move(*kept));
}

// Resolves the start as the rebuild does, so both look at the same turn. Summaries of earlier
// turns lie before it and do not count.
bool inFlightTurns::hasInterruptedDisplayAfter(int64_t start, const provider::Message& fallback) {
  auto session = session_->conversation();
  if (!session) return false;
  const auto messages = session->Snapshot();
  auto [resolved, found] = resolveInterruptedTurnStart(messages, start, true, startedAt(), &fallback);
  const int64_t from = std::clamp<int64_t>(found ? resolved : start, 0, static_cast<int64_t>(messages.size()));
  for (size_t i = static_cast<size_t>(from); i < messages.size(); ++i) {
    if (messages[i].LocalOnly && messages[i].InterruptedTurn) return true;
  }
  return false;
}

}  // namespace qm::control
