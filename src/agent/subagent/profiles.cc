/*
 * Settles what a sub-agent profile contributes to a run: it copies a skill into a definition,
 * finds a definition through the caller's lookup, narrows tool lists and picks model and effort.
 * The functions keep no state and do not call one another. An empty tool list stands for no
 * restriction, which decides how the intersection treats empty input and an empty outcome.
 */
#include "agent/subagent/profiles.h"

#include <algorithm>

#include "agent/subagent/registries.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent::subagent {
namespace {

// Trims entries and drops blanks and repeats, keeping first-seen order: " grep", "", "grep"
// becomes just "grep".
std::vector<std::string> cleanToolList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = text::Trimmed(e);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Returns the trimmed text, so callers get no stray spaces; all blank gives an empty string.
std::string firstNonBlank(std::initializer_list<std::string_view> v) {
  for (auto s : v) {
    if (auto t = text::TrimSpace(s); !t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace

ProfileDefinition ProfileFromSkill(const skill::Skill& s) {
  ProfileDefinition p;
  p.Name = s.Name;
  p.Body = s.Body;
  p.AllowedTools = s.AllowedTools;
  p.Model = s.Model;
  p.Effort = s.Effort;
  p.ReadOnly = s.ReadOnly;
  p.Invocation = s.Invocation;
  const std::string n = text::Trimmed(s.Name);
  // Compared by the trimmed name, while p.Name keeps the skill's own spelling.
  p.NamedBuiltin = n == "review" || n == "explore" || n == "research" || n == "security-review" ||
                   n == "security_review";
  return p;
}

Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup, std::string_view name) {
  const std::string n = text::Trimmed(name);
  if (n.empty()) return Fail(Error::New("profile name is required"));
  if (!lookup) return Fail(Error::New("profile resolution is not configured in this session"));
  auto found = lookup(n);
  if (!found) return Fail(text::GoErrorf("unknown profile %q", n));
  // A definition without a name takes the one it was asked for, so callers can rely on Name being
  // filled.
  if (text::TrimSpace(found->Name).empty()) found->Name = n;
  return *found;
}

Result<std::vector<std::string>> IntersectToolLists(const tool::Registry* registry,
                                                    const std::vector<std::string>& profile_tools,
                                                    const std::vector<std::string>& call_tools) {
  std::vector<std::string> profile = cleanToolList(profile_tools), call = cleanToolList(call_tools);
  // A list that is empty after cleaning does not restrict, so the other one is returned as it is,
  // with its patterns unexpanded.
  if (profile.empty()) return call;
  if (call.empty()) return profile;
  if (registry) {
    // Both sides are expanded to tool names first, because the comparison below is exact; without
    // a registry, patterns match only when spelled alike.
    profile = expandToolPatterns(registry, profile);
    call = expandToolPatterns(registry, call);
  }
  std::vector<std::string> out;
  for (const auto& c : call) {
    if (std::find(profile.begin(), profile.end(), c) != profile.end() &&
        std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  }
  // This must be an error, since an empty list would be read as every tool. Profile read, grep
  // with call grep, bash gives grep; with call bash alone it ends here.
  if (out.empty()) return Fail(Error::New("tools intersection is empty: call tools are not within the profile allowlist"));
  return out;
}

std::pair<std::string, std::string> ResolveModelEffort(std::string_view configured_model,
                                                       std::string_view configured_effort, std::string_view call_model,
                                                       std::string_view call_effort, std::string_view profile_model,
                                                       std::string_view profile_effort, std::string_view default_model,
                                                       std::string_view default_effort) {
  // The two are chosen separately, so the model may come from the call and the effort from the
  // default.
  return {firstNonBlank({configured_model, call_model, profile_model, default_model}),
          firstNonBlank({configured_effort, call_effort, profile_effort, default_effort})};
}

std::string ReviewUnavailableError::Error() const {
  // Dump is appended after formatting, so a percent sign in its path is not taken for a format
  // verb.
  return text::Sprintf("%s reviewer unavailable after %d retry; local changes kept as Partial/Unverified", Kind,
                       static_cast<int64_t>(Nudges)) +
         Dump;
}

}  // namespace qm::agent::subagent
