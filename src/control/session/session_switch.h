// Switching the session: the session-change guard, new, clear, resume and
// adopt, the session path and what follows it, the once-per-session start
// hooks and the warm-cache check of a resume. A switch saves the old
// session through the saves and hands its files to the teardown.
//
//   SessionSwitch sw(opts, place, saves, teardown, views, core);
//   if (Error e = sw.NewSession()) return e;
//   sw.RunFreshSession(FreshSession::clearOld, RunOn::sessionTask);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/session/session_place.h"
#include "control/session/session_saves.h"
#include "control/session/session_teardown.h"
#include "control/state/executor.h"
#include "control/state/session_core.h"
#include "provider/message.h"

namespace qm::control {

class HookRunner;
class GuardianReviewer;

struct sessionSwitchOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<jobs::Manager> Jobs{};
  bool DisableColdResumePrune = false;
  std::string WorkspaceRoot{};
  std::string ModelRef{};
  ::qm::Clock* Clock = nullptr;  // the default clock when null
};

class SessionSwitch {
 public:
  SessionSwitch(sessionSwitchOptions o, SessionPlace& place, SessionSaves& saves, SessionTeardown& teardown,
                const lifecycleViews& views, SessionCore& core);
  SessionSwitch(const SessionSwitch&) = delete;
  SessionSwitch& operator=(const SessionSwitch&) = delete;

  // ---- The session-change guard: refuses while a turn runs or another change is under way ----
  Error beginRotation();
  void endRotation();

  // ---- New, clear ----
  // The once-per-session start hook, called by the turn task.
  void maybeSessionStart(const Context& ctx);
  Error NewSession();
  Error ClearSession();
  // /new or /clear on the session's tasks or the caller's; the outcome
  // becomes a notice, coded as a session change when it succeeds, and the
  // new path is told as any change of the session's path is (the pane's
  // lease follows it).
  void RunFreshSession(FreshSession kind, RunOn where);

  // ---- Resume, adopt, and the path ----
  Error Resume(agent::SessionPtr session, std::string_view path);
  void resume(agent::SessionPtr session, std::string_view path, bool announce);
  void AdoptHistory(std::vector<provider::Message> messages, std::string_view path);
  // A branch's conversation becomes the session at path; loaded: it was read
  // from disk, so its goal, Auto Guard and guardian state come with it.
  void adoptBranch(const agent::SessionPtr& session, const std::string& path, bool loaded);
  // The session starts with a fresh history (and new temporary folders) at path.
  void SetFreshSessionPath(std::string_view path) { setSessionPath(path, true); }
  void setSessionPath(std::string_view path, bool fresh);
  void EnsureSessionPath();
  // A planner and executor pair offers a planner reset; none is built yet.
  void ResetPlannerSession() {}

  // ---- The warm-cache check of a resume ----
  Duration cacheColdAfter() const;
  void maybeColdResumePrune(std::string_view path, bool announce);

 private:
  void switchToFreshSession();  // the shared steps of NewSession and ClearSession, the snapshot mutex held
  void announceFreshSessionStart();
  void runSessionStartHook(const Context& ctx, std::string_view source);
  agent::SessionPtr freshAgentSession() const;
  void executorSetSession(const agent::SessionPtr& session);
  void executorBindPath(std::string_view path, bool load);
  void notice(event::Level level, std::string text) const;
  Clock& clock() const;

  SessionPlace& place_;
  SessionSaves& saves_;
  SessionTeardown& teardown_;
  SessionCore& core_;
  const std::shared_ptr<sessionFollowers> followers_;
  const std::shared_ptr<sessionSurroundings> surroundings_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<HookRunner> hooks_;
  const std::shared_ptr<GuardianReviewer> guardian_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const bool disableColdResumePrune_;
  const std::string workspaceRoot_;
  const std::string modelRef_;
  Clock* const clock_;
};

}  // namespace qm::control
