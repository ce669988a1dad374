#include "sandbox/sandbox.h"

#include "platform/confine.h"

namespace qm::sandbox {

namespace {
const ContextKey<std::shared_ptr<EscapeApprover>> escapeApproverContextKey{"sandbox.escape_approver"};
}  // namespace

EscapeSessionChecker* AsEscapeSessionChecker(EscapeApprover* approver) {
  return dynamic_cast<EscapeSessionChecker*>(approver);
}

namespace {

platform::Confinement confinementOf(const Spec& spec) {
  platform::Confinement c;
  c.WriteRoots = spec.WriteRoots;
  if (!spec.SessionTemp.empty()) c.WriteRoots.push_back(spec.SessionTemp);
  c.HiddenPaths = spec.ForbidReadRoots;
  c.Network = spec.Network;
  return c;
}

// argv confined as spec asks, or unchanged when it asks nothing or the host cannot.
ConfinedCommand confine(std::vector<std::string> argv, const Spec& spec) {
  if (!spec.Enforce()) return {std::move(argv), false};
  auto confined = platform::ConfineArgv(confinementOf(spec), argv);
  if (!confined) return {std::move(argv), false};
  return {std::move(*confined), true};
}

}  // namespace

std::string UnavailableMessage() {
  platform::ConfinementSupport s = platform::HostConfinement();
  if (!s.Why.empty()) return s.Why;
  return "the OS sandbox could not confine this command; set [sandbox] bash = \"off\" in config.toml to run "
         "commands unconfined.";
}

bool RunsConfined(const Spec& spec) { return spec.Enforce() && platform::HostConfinement().Available; }

bool HostSupportsConfinement() { return platform::HostConfinement().Supported; }

ConfinedCommand Command(const sandbox::Shell& shell, std::string_view command, const Spec& spec) {
  return confine(shell.argv(command), spec);
}

PreparedLaunch PrepareArgs(std::vector<std::string> argv, std::string_view session_temp, const Spec& spec) {
  Spec withTemp = spec;
  withTemp.SessionTemp = std::string(session_temp);
  ConfinedCommand c = confine(std::move(argv), withTemp);
  PreparedLaunch out;
  out.Argv = std::move(c.Argv);
  out.Confined = c.Confined;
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
