#include "sandbox/sandbox.h"

#include "platform/host.h"

namespace qm::sandbox {

namespace {
const ContextKey<std::shared_ptr<EscapeApprover>> escapeApproverContextKey{"sandbox.escape_approver"};
}  // namespace

EscapeSessionChecker* AsEscapeSessionChecker(EscapeApprover* approver) {
  return dynamic_cast<EscapeSessionChecker*>(approver);
}

std::string UnavailableMessage() {
  if (platform::HostOS() == "windows") {
    return "Windows does not currently provide a Quillmot OS-level Bash sandbox; the effective setting is fixed "
           "to \"off\" and shell commands run unconfined.";
  }
  // Here the setting is not fixed: only the user's own choice runs commands unconfined.
  return "This host does not provide a Quillmot OS-level Bash sandbox, so shell commands run only when you approve "
         "each unconfined run; set [sandbox] bash = \"off\" in your config.toml to run them unconfined.";
}

ConfinedCommand Command(const sandbox::Shell& shell, std::string_view command, const Spec&) {
  return {shell.argv(command), false};
}

PreparedLaunch PrepareArgs(std::vector<std::string> argv, std::string_view session_temp, const Spec&) {
  PreparedLaunch out;
  out.Argv = std::move(argv);
  out.SessionTemp = std::string(session_temp);
  out.Env = SessionTempEnv(session_temp);
  return out;
}

std::vector<std::string> SessionTempEnv(std::string_view folder) {
  std::vector<std::string> out;
  if (folder.empty()) return out;
  for (std::string_view name : kSessionTempVars) out.push_back(std::string(name) + "=" + std::string(folder));
  return out;
}

std::map<std::string, std::string> SessionTempEnvMap(std::string_view folder) {
  std::map<std::string, std::string> out;
  if (folder.empty()) return out;
  for (std::string_view name : kSessionTempVars) out.emplace(name, folder);
  return out;
}

Context WithEscapeApprover(const Context& ctx, std::shared_ptr<EscapeApprover> approver) {
  if (!approver) return ctx;
  return WithValue(ctx, escapeApproverContextKey, std::move(approver));
}

std::shared_ptr<EscapeApprover> EscapeApproverFrom(const Context& ctx) {
  const auto* v = ctx.Value(escapeApproverContextKey);
  return v ? *v : nullptr;
}

}  // namespace qm::sandbox
