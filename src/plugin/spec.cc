/*
 * Decides whether a server's launch is approved and builds the names its tools go by. A record
 * that needs approval is checked against the launch store by name, config source and a digest of
 * what it would run, and is refused with ErrLaunchApprovalRequired in the error's chain when no
 * grant matches. The naming functions fold server and tool names into a small alphabet and mark
 * each changed name with a short hash.
 */
#include "plugin/spec.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "text/printf.h"

namespace qm::plugin {

namespace {

// The unsigned char keeps bytes above 0x7f from being sign-extended, and the product wraps modulo
// 2^32 as the hash requires.
uint32_t nameHash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

const Error ErrLaunchApprovalRequired = Error::Sentinel("MCP server launch needs the user's approval");

Duration Spec::ResolvedStartupTimeout() const {
  if (StartupTimeout > Duration::zero()) return StartupTimeout;
  if (DefaultStartupTimeout > Duration::zero()) return DefaultStartupTimeout;
  return std::chrono::seconds(30);
}

std::string LaunchIdentityDigest(const Spec& spec) {
  // Keys are dumped in the order set here, so reordering them changes the digest and voids stored
  // approvals. Invalid UTF-8 is replaced, since a strict dump would throw.
  nlohmann::ordered_json id = nlohmann::ordered_json::object();
  id["type"] = spec.Type;
  id["command"] = spec.Command;
  id["args"] = spec.Args;
  id["dir"] = spec.Dir;
  id["env"] = spec.Env;
  id["url"] = spec.URL;
  id["headers"] = spec.Headers;
  return hash::Sha256Hex(id.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Spec ResolveStoredAuthorization(const Context& ctx, Spec spec) {
  (void)ctx;
  if (!spec.RequireLaunchApproval || spec.Authorized || !spec.LaunchManager) return spec;
  auto granted = spec.LaunchManager->Granted(spec.Name, spec.ConfigSource, LaunchIdentityDigest(spec));
  // A failed lookup counts as no grant, so the record stays unapproved.
  if (granted && *granted) spec.Authorized = true;
  return spec;
}

Error authorizeSpecLaunch(const Context& ctx, bool interactive, const Spec& spec) {
  (void)interactive;
  if (!spec.RequireLaunchApproval) return {};
  if (ResolveStoredAuthorization(ctx, spec).Authorized) return {};
  return Error::WithCause(
      text::Sprintf("MCP server %q is declared by this workspace (%s) and has not been approved to start here; "
                    "it starts once the user allows it when asked at its first use",
                    spec.Name, spec.ConfigSource),
      ErrLaunchApprovalRequired);
}

std::string normalizeName(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (nameChar(c)) {
      out.push_back(c);
      // Only replaced characters form a run: "a..b" gives "a_b", but "a_.b" gives "a__b".
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  const size_t first = out.find_first_not_of('_');
  out = first == std::string::npos ? "" : out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.empty()) out = "unnamed";
  // Folding loses information, so the hash of the original keeps "a b" and "a.b" apart.
  if (out != name) out += "_" + shortNameHash(name);
  return out;
}

// Padding to eight digits first keeps leading zeros, so the result has six digits for small hashes
// too.
std::string shortNameHash(std::string_view name) { return text::Sprintf("%08x", nameHash(name)).substr(0, 6); }

std::vector<tool::ToolPtr> sortToolsByName(std::vector<tool::ToolPtr> tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const tool::ToolPtr& a, const tool::ToolPtr& b) { return a->Name() < b->Name(); });
  return tools;
}

std::string toolName(std::string_view server, std::string_view tool) {
  return "mcp__" + normalizeName(server) + "__" + normalizeName(tool);
}

}  // namespace qm::plugin
