/*
 * Asks the user whether a workspace's waiting hooks may run, and carries out the answer. The
 * runner supplies the untrusted hooks; they are put into one approval request, and the decision
 * leads to a saved decline, trust for this session, or saved trust with a reload. Whichever answer
 * comes back, a notice tells the outcome. The later variant puts the same question on an approval
 * task, so its caller does not wait.
 */
#include "control/approvals/project_hooks_trust.h"

#include <nlohmann/json.hpp>

#include "control/approvals/approval_centre.h"
#include "control/services/mcp_admin_control.h"
#include "control/state/session_core.h"
#include "control/approvals/hook_settings.h"
#include "hook/trust.h"
#include "plugin/launch_approval.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// These limits apply only to the text the user reads; the request's JSON arguments carry every
// hook with its full command.
constexpr size_t kListedHooks = 5;
constexpr size_t kShownCommandBytes = 200;

std::string shownCommand(std::string_view command) {
  std::string out(text::TrimSpace(command));
  // A 250-byte command is shown as its first 200 bytes and three dots, 203 in all.
  if (out.size() > kShownCommandBytes) out = out.substr(0, kShownCommandBytes) + "...";
  return out;
}

}  // namespace

namespace {

void notice(const projectHooksTrustParts& p, event::Level level, std::string text) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  p.core.emit(std::move(e));
}

}  // namespace

bool projectHooksAwaitTrust(const projectHooksTrustParts& p) {
  return p.runner && !text::TrimSpace(p.workspaceRoot).empty() && !p.runner->Untrusted().empty();
}

bool askProjectHooksTrust(const projectHooksTrustParts& p, const Context& ctx, HooksTrustAsk when) {
  const std::shared_ptr<hook::Runner>& runner = p.runner;
  const std::string& root = p.workspaceRoot;
  if (!runner || text::TrimSpace(root).empty() || !plugin::LaunchApproverFrom(ctx)) return false;
  // The list is taken once, so the question and the counts in the notices speak of the same hooks
  // even if the runner changes while the user decides.
  const std::vector<hook::ResolvedHook> waiting = runner->Untrusted();
  if (waiting.empty()) return false;
  if (when == HooksTrustAsk::UnlessDeclined && hook::ProjectHooksTrustDeclined(root)) return false;

  std::string listed;
  nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
  for (const hook::ResolvedHook& h : waiting) {
    // The array's size is the number of hooks already handled, so the first five get a line. With
    // seven waiting, the text ends in "- and 2 more".
    if (hooks.size() < kListedHooks) listed += text::Sprintf("\n- %s: %s", h.Event, shownCommand(h.Command));
    hooks.push_back({{"event", h.Event}, {"command", h.Command}, {"source", h.Source}});
  }
  if (waiting.size() > kListedHooks) listed += text::Sprintf("\n- and %d more", waiting.size() - kListedHooks);
  const std::string reason = text::Sprintf(
      "The workspace %s declares %d hook%s in %s that run programs on this computer with your rights:%s\n"
      "Trust them only if you trust this workspace; trusting also lets its quillmot.toml choose the provider. "
      "Allowed always, or declined, the answer is kept for this workspace and a changed entry asks again; "
      "allowed once, they run in this session only.",
      root, waiting.size(), waiting.size() == 1 ? "" : "s", waiting.front().Source, listed);
  nlohmann::ordered_json args = {{"workspace", root}, {"hooks", hooks}};
  // The replace handler matters because dump otherwise throws on invalid UTF-8, and the commands
  // come from the workspace's own files. Fresh asks for a new human decision, so an allowing hook
  // cannot give the answer.
  const approvalDecision d = p.approvals.requestApprovalDecisionWithOptions(
      ctx, kHooksTrustApprovalTool, "trust the hooks of workspace " + root, reason,
      args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), HumanDecision::Fresh);
  // Without a decision nothing is saved and no notice is sent. The result is still true, since
  // there was something to ask.
  if (d.err) return true;
  if (!d.allow) {
    // The hooks stay off whether or not the decline can be saved; a failure only changes the
    // notice to a warning.
    Result<> kept = hook::DeclineProjectHooksTrust(root);
    notice(p, kept ? event::Level::kInfo : event::Level::kWarn,
           kept ? std::string("this workspace's hooks stay off; you are asked again when they change, or with "
                              "/hooks trust")
                : "this workspace's hooks stay off, but the answer could not be saved: " + kept.error().Message());
    return true;
  }
  if (!d.persist) {
    // Allowed once: for this session, nothing kept.
    runner->TrustForThisSession();
    notice(p, event::Level::kInfo,
           text::Sprintf("this workspace's hooks are trusted for this session: %d hook%s run until it ends",
                         waiting.size(), waiting.size() == 1 ? "" : "s"));
    return true;
  }
  // stateRoot stays empty, so the trust goes to the configured place. TrustProjectHooks also
  // reloads this same runner, which is why the hooks run without a restart.
  HookServices services;
  services.workspaceRoot = root;
  services.sessionDir = p.sessionDir;
  services.runner = runner;
  if (Result<> trusted = services.TrustProjectHooks(); !trusted) {
    notice(p, event::Level::kWarn, "this workspace's hooks could not be trusted: " + trusted.error().Message());
    return true;
  }
  notice(p, event::Level::kInfo,
         text::Sprintf("this workspace's hooks are trusted: %d hook%s run from now on", waiting.size(),
                       waiting.size() == 1 ? "" : "s"));
  return true;
}

Result<int> askProjectHooksTrustLater(const projectHooksTrustParts& parts, MCPAdminControl& mcp) {
  if (!projectHooksAwaitTrust(parts)) return 0;
  // The task holds parts by reference and may run after this function has returned, so the caller
  // must keep parts alive until the task is done.
  if (!mcp.StartApprovalTask(
          [&parts](const Context& ctx) { (void)askProjectHooksTrust(parts, ctx, HooksTrustAsk::EvenIfDeclined); })) {
    return Fail(Error::New("the session is closing"));
  }
  return 1;
}

}  // namespace qm::control
