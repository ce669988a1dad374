/*
 * Settles whether a declared MCP server may start, and words the question the user sees.
 * ApproveLaunch first looks for a session grant under the launch key, then asks, and finally turns
 * the answer into an error, a stored grant or a session grant. The lookup and the grant are built
 * from the same key, so an answer covers later starts of the identical launch.
 */
#include "control/mcp_launch_approval.h"

#include <nlohmann/json.hpp>

#include "control/approvals/approval_centre.h"
#include "control/state/session_core.h"
#include "plugin/schema_cache.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// A word of a command line as the user would type it.
std::string shownWord(const std::string& w) {
  // An empty word fails the first test and is quoted, so it stays visible. "--flag" is shown bare,
  // while "touch x; exec node" gets quotes for its spaces.
  if (!w.empty() && w.find_first_of(" \t\n\"'\\$`") == std::string::npos) return w;
  return text::Quote(w);
}

std::string launchTarget(const plugin::Spec& spec) {
  // A URL is shown without its credentials.
  if (!text::TrimSpace(spec.URL).empty()) return secrets::MaskURL(plugin::normalizeIdentityURL(spec.URL));
  std::string out = shownWord(spec.Command);
  for (const std::string& a : spec.Args) out += " " + shownWord(a);
  return out;
}

// Written as tool name, "=", key, the form in which the approval book restores grants.
std::string sessionGrantRule(const plugin::Spec& spec) {
  return std::string(kMCPLaunchApprovalTool) + "=" + plugin::LaunchGrantKey(spec);
}

}  // namespace

std::string mcpLaunchSubject(const plugin::Spec& spec) {
  return text::Sprintf("start MCP server %q: %s", spec.Name, launchTarget(spec));
}

Error mcpLaunchApprover::ApproveLaunch(const Context& ctx, const plugin::Spec& spec) {
  // Held until return, because approvals_ and core_ are plain references and the owner must not go
  // away while the user is deciding.
  auto hold = owner_.lock();
  if (!hold) return Error::New("controller is nil");
  approvalManager& book = approvals_.book();
  const std::string key = plugin::LaunchGrantKey(spec);
  if (book.preApprovedForDecisionOptions(kMCPLaunchApprovalTool, key, "", HumanDecision::Fresh)) return Error();
  const std::string reason = text::Sprintf(
      "The workspace %s declares the MCP server %q in %s. Starting it runs %s on this computer with your rights. "
      "Allow it only if you trust this workspace.",
      spec.WorkspaceRoot, spec.Name, spec.ConfigSource, launchTarget(spec));
  nlohmann::ordered_json args = {{"server", spec.Name},
                                 {"source", spec.ConfigSource},
                                 {"workspace", spec.WorkspaceRoot}};
  if (!text::TrimSpace(spec.URL).empty()) {
    args["url"] = secrets::MaskURL(plugin::normalizeIdentityURL(spec.URL));
  } else {
    args["command"] = spec.Command;
    args["args"] = spec.Args;
  }
  // Bytes that are not valid UTF-8 are replaced in the JSON text; by default dump would throw on
  // them.
  const approvalDecision d = approvals_.requestApprovalDecisionWithOptions(
      ctx, kMCPLaunchApprovalTool, mcpLaunchSubject(spec), reason,
      args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), HumanDecision::Fresh);
  // A failed round trip is kept apart from a refusal, and its cause stays in the chain.
  if (d.err) return text::GoErrorf("approval of MCP server %q: %w", spec.Name, d.err);
  if (!d.allow) {
    // The cause lets callers recognise a refusal; the text tells the model not to retry.
    return Error::WithCause(
        text::Sprintf("the user declined to start MCP server %q, which this workspace declares; do not call its "
                      "tools again unless the user asks",
                      spec.Name),
        plugin::ErrLaunchDeclined);
  }
  // Without a launch manager this becomes an ordinary save failure, handled just below.
  if (d.persist) {
    Error saved = spec.LaunchManager ? ErrorOf(spec.LaunchManager->Grant(spec.Name, spec.ConfigSource,
                                                                          plugin::LaunchIdentityDigest(spec),
                                                                          DefaultClock().Now()))
                                     : Error::New("no launch authorisation store");
    if (saved) {
      // Still allowed for this session; the user learns it will ask again.
      core_.notice(event::Level::kWarn,
                text::Sprintf("the approval of MCP server %q could not be saved, so it is kept for this session "
                              "only: %s",
                              spec.Name, saved.Message()));
    } else {
      core_.notice(event::Level::kInfo, text::Sprintf("MCP server %q may start in this workspace from now on", spec.Name));
    }
  }
  // Also reached when saving failed, which is how a persistent answer falls back to the session.
  // Allowing once records nothing, so the next start asks again.
  if (d.session || d.persist) book.restoreSessionAuthorizations({sessionGrantRule(spec)});
  return Error();
}

}  // namespace qm::control
