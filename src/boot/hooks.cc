/*
 * Builds one hook runner and puts two adapters in front of it, one for the agent's tool calls and
 * one for the controller's events. Both adapters and the returned struct share ownership of that
 * runner, so it outlives whichever of them goes first, and hooks replaced in it take effect for
 * both. Notices travel the other way: the runner's callback turns each into a warning event for
 * the sink.
 */
#include "boot/hooks.h"

#include <utility>

#include "event/notice.h"
#include "hook/protocol.h"

namespace qm::boot {

namespace {

// The agent's hook calls, with the optional mutation answer.
class agentToolHooks : public hook::ToolHooksFor<agent::ToolHooks>, public agent::ToolMutationHooks {
 public:
  using hook::ToolHooksFor<agent::ToolHooks>::ToolHooksFor;
  // Without a runner the answer is false.
  bool ToolMutationHooksEnabled() override { return runner() && runner()->ToolMutationHooksEnabled(); }
};

// The controller's events over the same runner.
class controllerHooks : public control::HookRunner {
 public:
  explicit controllerHooks(std::shared_ptr<hook::Runner> r) : r_(std::move(r)) {}

  Verdict PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                            std::string_view arguments_json) override {
    // Only the first part of the runner's answer is used; None leaves the switch and becomes
    // Verdict::None below.
    switch (r_->PermissionRequest(ctx, tool, subject, arguments_json).first) {
      case hook::PermissionAnswer::Allow: return Verdict::Allow;
      case hook::PermissionAnswer::Deny: return Verdict::Deny;
      case hook::PermissionAnswer::None: break;
    }
    return Verdict::None;
  }
  void Notification(const Context& ctx, std::string_view message, std::string_view type) override {
    // An empty type is passed on as absent, not as an empty string.
    r_->Notification(ctx, message, type.empty() ? std::nullopt : std::optional(type));
  }
  void SetSessionID(std::string_view id) override { r_->SetSessionID(std::string(id)); }
  std::vector<std::string> SessionStart(const Context& ctx, std::string_view source) override {
    return r_->SessionStart(ctx, source);
  }
  void SessionEnd(const Context& ctx, std::string_view reason) override { r_->SessionEnd(ctx, reason); }

 private:
  std::shared_ptr<hook::Runner> r_;
};

}  // namespace

std::string hookNoticeCode(std::string_view decision) {
  if (decision == "block") return "hook_blocked";
  if (decision == "error") return "hook_failed";
  // Any other decision, an empty one included, counts as a warning.
  return "hook_warned";
}

event::Event hookNoticeEvent(const hook::Notice& n) {
  event::Event e = event::Notice(event::Level::kWarn, n.Text, n.Detail);
  e.Code = hookNoticeCode(n.Decision);
  return e;
}

runtimeHooks newRuntimeHooks(const hook::LoadOptions& load, const sandbox::Shell& shell, event::SinkPtr notices,
                             const std::vector<hook::ResolvedHook>* reused) {
  hook::RuntimeOptions ro;
  if (shell.Kind == sandbox::ShellKind::Bash) ro.BashPath = shell.Path;
  hook::LoadResult loaded;
  // A non-null pointer to an empty list still skips loading: the runtime then has no hooks.
  if (reused) {
    loaded.Hooks = *reused;
  } else {
    loaded = hook::LoadAll(load);
  }
  // Starts with no hooks; Replace then hands over the whole load result, not just its hook list.
  // The callback keeps its own reference to the sink, which may be null.
  auto runner =
      std::make_shared<hook::Runner>(std::vector<hook::ResolvedHook>{}, load.ProjectRoot,
                                     hook::NewDefaultSpawner(std::move(ro)), [notices](const hook::Notice& n) {
                                       if (notices) notices->Emit(hookNoticeEvent(n));
                                     });
  // Project hooks left out for want of trust are reported once, on the first event.
  runner->Replace(std::move(loaded));
  runtimeHooks out;
  out.runner = runner;
  out.tool = std::make_shared<agentToolHooks>(runner);
  out.controller = std::make_shared<controllerHooks>(runner);
  return out;
}

}  // namespace qm::boot
