// Where the current session lives, shared by the parts of its lifecycle
// (switching it, saving it, tearing it down): its path and guardian
// transcript, whether it has started, who hears a change of path or a
// recovery, and the mutex held while the conversation is swapped or saved.
// Also the small views those parts see of the rest of the session.
//
//   SessionPlace place(core, {.Path = path, .Dir = dir, .Label = "pane"});
//   place.assignPath(next);
//   std::lock_guard snap(place.snapshotMutex());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/state/session_core.h"
#include "event/event.h"
#include "provider/message.h"
#include "store/meta.h"

namespace qm::extension::dispatch {
class Dispatcher;
}
namespace qm::jobs {
class Manager;
}

namespace qm::control {

// What a save that forked a recovery branch hands to the session-recovered
// function.
struct SessionRecoveryInfo {
  std::string OriginalPath;
  std::string RecoveryPath;
  bool Existing = false;
  std::string Reason;
  store::BranchMeta Meta;
};
using SessionRecoveredFunc = std::function<Error(const SessionRecoveryInfo&)>;

// What a save of the session is besides the conversation: plain; one that
// records user activity (the branch's updated time moves to now); a rewrite
// of the whole transcript; or a closing pane's last save, which gives a
// session file that another process keeps locked a recovery copy.
enum class SaveKind { plain, activity, rewrite, shutdown };
// Whether a session that holds only its system message (or nothing) is
// saved, as a rewound conversation may need.
enum class EmptySession { skip, save };

// What a fresh session does with the old one: /new keeps it, /clear removes it.
enum class FreshSession { keepOld, clearOld };
// Where a session verb runs: on the session's own tasks, or on the caller's
// task, done when the call returns.
enum class RunOn { sessionTask, callerTask };

// ---- The views the lifecycle's parts see of the rest of the session ----

// What follows the session's path: the inbox, the goal, Auto Guard, the
// checkpoints and the in-flight turns.
class sessionFollowers {
 public:
  virtual ~sessionFollowers() = default;
  virtual void pauseInbox() = 0;
  virtual void rebindInbox() = 0;
  virtual void dispatchInbox() = 0;
  virtual void clearGoal() = 0;
  // The goal state and the executor's delivery checkpoint of the session at path.
  virtual void restoreGoal(std::string_view path) = 0;
  // The todos a finished goal left in the session at path become the agent's.
  virtual void restoreTerminalGoalTodos(std::string_view path) = 0;
  virtual void loadRecovery(std::string_view path) = 0;
  // The Auto Guard state goes on under a new path.
  virtual void carryRecovery(std::string_view path) = 0;
  virtual void flushRecovery(std::string_view path) = 0;
  // The goal state file and the checkpoint folder follow the path.
  virtual void rebindCheckpoints(std::string_view path) = 0;
  virtual void recoverCheckpointTransactions() = 0;
  virtual void recoverInFlight(std::string_view path) = 0;
  virtual void transplantInFlight(std::string_view from, std::string_view to) = 0;
};

// The session's surroundings: its prompt, extensions, notices and hooks.
class sessionSurroundings {
 public:
  virtual ~sessionSurroundings() = default;
  virtual std::string systemPrompt() const = 0;
  virtual std::shared_ptr<extension::dispatch::Dispatcher> extensions() const = 0;
  virtual void extensionWarn(std::string_view subject, const Error& err) const = 0;
  virtual void notice(event::Level level, std::string text, std::string code, std::string audience) const = 0;
  virtual void enqueueHookContexts(const std::vector<std::string>& blocks) = 0;
  virtual void trustProjectHooks(const Context& ctx) = 0;
};

// The session's tasks (the core's), with the session's owner kept alive.
class sessionTaskHost {
 public:
  virtual ~sessionTaskHost() = default;
  // Runs on the session's task group with its owner kept alive; false after close.
  virtual bool go(std::function<void()> work) = 0;
  // Runs fn on the task group while the owner still lives, then after; false after close.
  virtual bool goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn,
                            std::function<void()> after) = 0;
  // Closes the task group: the turn, its autosave and the other short-lived tasks end.
  virtual void closeTasks() = 0;
  // The open prompts of a turn that close cancels.
  virtual void clearApprovals() = 0;
};

// The three views, shared: one object may serve as all of them.
struct lifecycleViews {
  std::shared_ptr<sessionFollowers> followers;
  std::shared_ptr<sessionSurroundings> surroundings;
  std::shared_ptr<sessionTaskHost> tasks;
};

struct sessionPlaceOptions {
  std::string Path{};
  std::string Dir{};
  std::string Label{};
  SessionRecoveredFunc OnRecovered{};
};

class SessionPlace {
 public:
  SessionPlace(SessionCore& core, sessionPlaceOptions o);
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;

  std::string path() const;
  // The path and its guardian transcript, under the lock; nothing follows.
  void assignPath(std::string_view path);
  std::string GuardianPath() const;
  // The branch id of the current session path.
  std::string parentSessionID() const;
  // The same, asked while the session's owner lives.
  std::function<std::string()> sessionIDSourceWhileAlive() const;
  const std::string& SessionDir() const { return dir_; }
  const std::string& label() const { return label_; }

  // Whether the session-start hooks have run; markStarted says whether they had.
  bool StartedOnce() const;
  bool markStarted();
  // The started flag and the turn count of the place this one replaces.
  void InheritFrom(const SessionPlace& previous);

  void SetOnSessionPathChanged(std::function<void(std::string_view)> fn);
  std::function<void(std::string_view)> sessionPathChangedHandler() const;
  void SetOnSessionRecovered(SessionRecoveredFunc fn);
  SessionRecoveredFunc sessionRecoveredHandler() const;

  // Held while the conversation is swapped or saved.
  std::mutex& snapshotMutex() { return snapshotMu_; }

 private:
  SessionCore& core_;
  const std::string dir_;
  const std::string label_;
  std::mutex snapshotMu_;
  std::string path_;                                            // under the core's lock
  std::string guardianPath_;                                    // under the core's lock
  bool startedOnce_ = false;                                    // under the core's lock
  std::function<void(std::string_view)> onSessionPathChanged_;  // under the core's lock
  SessionRecoveredFunc onSessionRecovered_;                     // under the core's lock
};

// The guardian transcript of a session path: a final ".jsonl" becomes
// ".guardian.jsonl"; "" for "".
std::string guardianPathFor(std::string_view session_path);
// Whether a resume moves to another session (both given, different when cleaned).
bool shouldRotateSessionTempOnResume(std::string_view old_path, std::string_view new_path);
// A message of role "system" with the prompt as content.
provider::Message systemMessage(std::string prompt);
// The background jobs' active session becomes the one at path; nothing without jobs.
void setActiveJobSession(const std::shared_ptr<jobs::Manager>& jobs, std::string_view path);

}  // namespace qm::control
