/*
 * Turns a skill, a resolved hook or a server launch record into a Contribution for the snapshot
 * builder. The functions share no state; each fills kind, id and source, then wraps its input as
 * the payload. The scope set here is what resolveGroups later ranks by, so changing a branch can
 * change which source wins.
 */
#include "extension_snapshot/adapters.h"

#include "text/strings.h"

namespace qm::extension {

Contribution SkillContribution(const skill::Skill& s) {
  Contribution c;
  c.Kind = std::string(kKindSkill);
  c.ID = s.SlashName();
  c.Source.PluginID = s.Plugin;
  c.Source.Path = s.Path;
  // A plugin name outranks the skill's own scope: with Plugin set and Scope "project" the result
  // is still plugin scope. "custom" shares the global scope but keeps a distinct origin.
  if (!s.Plugin.empty()) {
    c.Source.Origin = "plugin";
    c.Source.Scope = std::string(kScopePlugin);
  } else if (s.Scope == "builtin") {
    c.Source.Origin = "builtin";
    c.Source.Scope = std::string(kScopeBuiltin);
  } else if (s.Scope == "project") {
    c.Source.Origin = "project";
    c.Source.Scope = std::string(kScopeProject);
  } else if (s.Scope == "custom") {
    c.Source.Origin = "custom";
    c.Source.Scope = std::string(kScopeGlobal);
  } else {
    c.Source.Origin = "global";
    c.Source.Scope = std::string(kScopeGlobal);
  }
  c.Payload = MakePayload(s);
  return c;
}

Contribution HookContribution(const hook::ResolvedHook& h, int ordinal) {
  Contribution c;
  c.Kind = std::string(kKindHook);
  c.ID = h.Event + "#" + std::to_string(ordinal);
  if (h.Scope == "plugin") {
    c.Source.Scope = std::string(kScopePlugin);
  } else if (h.Scope == "project") {
    c.Source.Scope = std::string(kScopeProject);
  } else {
    c.Source.Scope = std::string(kScopeGlobal);
  }
  c.Source.Origin = h.Source;
  c.Source.Path = h.Source;
  c.Payload = MakePayload(h);
  return c;
}

Contribution MCPServerContribution(const plugin::Spec& spec) {
  Contribution c;
  c.Kind = std::string(kKindMCPServer);
  c.ID = spec.Name;
  c.Source.PluginID = spec.Package;
  const std::string source = text::Trimmed(spec.ConfigSource);
  // Either sign is enough for plugin scope. A package with a blank source gets origin
  // "plugin_package"; without a package, "project_x" gives project scope and a blank source
  // becomes "user_config".
  if (!spec.Package.empty() || source == "plugin_package") {
    c.Source.Scope = std::string(kScopePlugin);
    c.Source.Origin = source.empty() ? "plugin_package" : source;
  } else if (source.starts_with("project") || source == "workspace_config") {
    c.Source.Scope = std::string(kScopeProject);
    c.Source.Origin = source;
  } else {
    c.Source.Scope = std::string(kScopeGlobal);
    c.Source.Origin = source.empty() ? "user_config" : source;
  }
  c.Payload = MakePayload(spec);
  return c;
}

}  // namespace qm::extension
