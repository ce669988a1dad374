/*
 * Tells whether two server records stand for the same running server by turning each into a tuple
 * of normalised values and comparing the tuples.
 */
#include "plugin/runtime_identity.h"

#include <tuple>

#include "text/strings.h"

namespace qm::plugin {

std::string canonicalMCPRuntimeTransport(std::string_view type) {
  const std::string t = text::ToLower(text::TrimSpace(type));
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "streamable-http";
  if (t.empty() || t == "stdio") return "stdio";
  return t;
}

namespace {

auto identityOf(const Spec& s) {
  // A record without a timeout map compares equal to one whose map is empty.
  static const std::map<std::string, Duration> noTimeouts;
  // make_tuple copies what it is given, so the result does not depend on s staying alive. A field
  // added to Spec has no effect on matching until it is listed here.
  return std::make_tuple(
      std::string(text::TrimSpace(s.Name)), std::string(text::TrimSpace(s.Package)),
      canonicalMCPRuntimeTransport(s.Type), s.Command, s.Args, s.Env, s.URL, s.Headers, s.DefaultStartupTimeout,
      s.StartupTimeout, s.DefaultCallTimeout, s.CallTimeout, s.ToolTimeouts ? *s.ToolTimeouts : noTimeouts, s.Dir,
      s.WorkspaceRoot, s.LaunchManager ? s.LaunchManager->WorkspaceFingerprint() : std::string(),
      std::string(text::TrimSpace(s.ConfigSource)), s.RequireLaunchApproval, s.LaunchArgs, s.LauncherIdentityArgs,
      s.LauncherLocator, s.LauncherResolvedVersion, s.LauncherDigest, s.ResolvedProcessMode(), s.StateDir,
      s.StripRawPrefix, s.LowPriority);
}

}  // namespace

bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b) { return identityOf(a) == identityOf(b); }

}  // namespace qm::plugin
