// The slash command, skill and MCP server pages of one pane: what the runtime
// knows with a display state, switches per scope, and pasted MCP setups read
// into drafts for review. Each handler fetches the controller with ctl() for
// every operation it calls; only GET /slash keeps something between requests,
// its last answer with the stamps it was built under.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "control/session_api.h"
#include "json/encode.h"
#include "mcpsetup/mcpsetup.h"
#include "serve/http/reply.h"
#include "serve/routes/catalog_internal.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "skill/store.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kCatalogBodyLimit = 65536;

void setText(OJ& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void appendSlashText(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  json::AppendQuoted(out, v);
}

// The last answer of GET /slash, kept while the pane's controller, its
// loaded command list and its skill set's stamp are the same. The weak
// pointers pin identities: an address is never reused while it is held.
struct slashKept {
  std::weak_ptr<control::SessionAPI> controller;
  std::weak_ptr<const std::vector<command::Command>> commands;
  std::string skills;  // empty: the skill folders could not be told apart
  std::string body;
  std::string tag;
};

template <typename T>
bool sameSlashOwner(const std::weak_ptr<T>& kept, const std::shared_ptr<T>& now) {
  return !kept.owner_before(now) && !now.owner_before(kept);
}

// The rows are written straight into the body: front ends poll this page,
// and a tree of a few hundred rows plus its hash cost far more under many
// clients than reading the lists does.
void slash(Server& s, ResponseWriter& w, const Request& r) {
  static std::atomic<std::shared_ptr<const slashKept>> kept;
  auto c = s.ctl();
  // The stamp is taken before the lists are read, so a change made
  // meanwhile shows at the latest in the next answer.
  std::string skillStamp = c->SkillAdmin().SlashStamp();
  // A reload replaces the controller's list, so a kept answer compares it by
  // identity rather than copying a few hundred commands per request.
  std::shared_ptr<const std::vector<command::Command>> loaded = c->Catalog().LoadedCommands();
  std::shared_ptr<const slashKept> last = kept.load();
  if (last && !skillStamp.empty() && last->skills == skillStamp && sameSlashOwner(last->controller, c) &&
      sameSlashOwner(last->commands, loaded)) {
    writeJSONBytesTagged(w, r, std::string(last->body), last->tag);
    return;
  }
  static const std::vector<command::Command> noCommands;
  const std::vector<command::Command>& commands = loaded ? *loaded : noCommands;
  std::string body = "[";
  std::set<std::string_view, std::less<>> listed;
  auto open = [&](std::string_view name, std::string_view kind) {
    if (body.size() > 1) body += ',';
    body += "{\"name\":";
    json::AppendQuoted(body, name);
    body += ",\"kind\":";
    json::AppendQuoted(body, kind);
  };
  for (const command::Command& cmd : commands) {
    if (cmd.Hidden || !listed.insert(cmd.Name).second) continue;
    open(cmd.Name, "command");
    appendSlashText(body, "description", cmd.Description);
    appendSlashText(body, "argHint", cmd.ArgHint);
    appendSlashText(body, "plugin", cmd.Plugin);
    body += '}';
  }
  const std::vector<skill::Skill> skills = c->SkillAdmin().SlashSkills();
  std::vector<std::string> names;
  names.reserve(skills.size());
  for (const skill::Skill& sk : skills) {
    const std::string& name = names.emplace_back(sk.SlashName());
    if (name.empty() || !listed.insert(name).second) continue;
    open(name, "skill");
    appendSlashText(body, "description", sk.Description);
    appendSlashText(body, "scope", sk.Scope);
    appendSlashText(body, "plugin", sk.Plugin);
    if (sk.RunAs == "subagent") body += ",\"subagent\":true";
    body += '}';
  }
  body += ']';
  // An answer rebuilt byte-equal keeps its tag, so clients holding it get 304.
  std::string tag = last && last->body == body ? last->tag : jsonBytesTag(body);
  kept.store(
      std::make_shared<const slashKept>(slashKept{c, loaded, std::move(skillStamp), body, tag}));
  writeJSONBytesTagged(w, r, std::move(body), tag);
}

}  // namespace

// ---- which workspace a request is about ----

nlohmann::ordered_json skillRow(const skill::Skill& sk, bool enabled, const control::SkillOverride& decided) {
  OJ o = {{"name", sk.Name}};
  setText(o, "slashName", sk.SlashName());
  setText(o, "description", sk.Description);
  setText(o, "scope", sk.Scope);
  setText(o, "plugin", sk.Plugin);
  setText(o, "path", sk.Path);
  if (sk.RunAs == "subagent") o["subagent"] = true;
  if (sk.ReadOnly) o["readOnly"] = true;
  setText(o, "model", sk.Model);
  setText(o, "effort", sk.Effort);
  if (!sk.AllowedTools.empty()) o["allowedTools"] = sk.AllowedTools;
  if (text::EqualFold(text::TrimSpace(sk.Invocation), "manual")) o["manual"] = true;
  o["enabled"] = enabled;
  if (decided.found) o["switchScope"] = decided.scope;
  return o;
}


requestedWorkspace resolveRequestedRoot(Server& s, ResponseWriter& w, std::string_view asked) {
  requestedWorkspace out;
  const std::string root = text::Trimmed(asked);
  if (root.empty() || root == s.ctl()->Queries().WorkspaceRoot()) return out;
  if (auto scope = knownProjectScope(s, root)) {
    out.other = true;
    out.root = root;
    out.scope = std::move(*scope);
    return out;
  }
  refuse(w, 400, "project.unknown", "project is not open here", OJ{{"root", root}});
  out.refused = true;
  return out;
}

// The body of the two switches; a blank name is refused, as is a body that cannot be read.
std::optional<capabilitySwitch> decodeSwitch(ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kCatalogBodyLimit);
  capabilitySwitch in;
  std::string scope;
  bool typed = body && bodyText(*body, "name", in.name) && bodyText(*body, "scope", scope) &&
               bodyText(*body, "root", in.root);
  for (auto [key, out] : {std::pair{"enabled", &in.enabled}, std::pair{"clear", &in.clear}}) {
    if (!typed) break;
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_boolean()) typed = false;
    else *out = it->get<bool>();
  }
  in.name = text::Trimmed(in.name);
  if (!typed || in.name.empty()) {
    refuseMissing(w, "name");
    return std::nullopt;
  }
  in.scope = activationScope(scope);
  return in;
}

std::string activationScope(std::string_view scope) {
  return text::EqualFold(text::TrimSpace(scope), "global") ? "global" : "project";
}

namespace {

void skills(Server& s, ResponseWriter& w, const Request& r) {
  auto where = resolveRequestedRoot(s, w, r.Query().Get("root"));
  if (where.refused) return;
  if (where.other) return skillsForProject(s, w, where);
  OJ rows = OJ::array();
  for (const skill::Skill& sk : s.ctl()->SkillAdmin().AllSkills()) {
    rows.push_back(skillRow(sk, s.ctl()->SkillAdmin().SkillEnabled(sk.Name), s.ctl()->SkillAdmin().SkillOverrideScope(sk.Name)));
  }
  writeJSON(w, {{"implicit", s.ctl()->SkillAdmin().ImplicitSkillInvocationEnabled()},
                {"skills", rows},
                {"scope", currentCapabilityScope(s)}});
}

void skillEnabled(Server& s, ResponseWriter& w, const Request& r) {
  auto in = decodeSwitch(w, r);
  if (!in) return;
  auto where = resolveRequestedRoot(s, w, in->root);
  if (where.refused) return;
  if (where.other) return switchForProject(w, where, *in, false);
  if (in->clear) {
    if (Error err = s.ctl()->SkillAdmin().ClearSkillOverride(in->name, in->scope)) return writeErr(w, 400, err);
    return writeJSON(w, {{"enabled", s.ctl()->SkillAdmin().SkillEnabled(in->name)}, {"cleared", true}, {"restartRequired", true}});
  }
  if (Error err = s.ctl()->SkillAdmin().SetSkillEnabled(in->name, in->scope, in->enabled)) return writeErr(w, 400, err);
  writeJSON(w, {{"enabled", in->enabled}, {"scope", in->scope}, {"restartRequired", true}});
}

std::string transportOf(const config::PluginEntry& e) {
  if (std::string t = text::Trimmed(e.Type); !t.empty()) return t;
  return text::TrimSpace(e.URL).empty() ? "stdio" : "http";
}

OJ draftServer(const config::PluginEntry& e) {
  OJ o = {{"name", e.Name}, {"transport", transportOf(e)}};
  setText(o, "command", e.Command);
  if (!e.Args.empty()) o["args"] = e.Args;
  setText(o, "url", e.URL);
  if (!e.Env.empty()) o["env"] = e.Env;
  if (!e.Headers.empty()) o["headers"] = e.Headers;
  return o;
}

void mcpParse(ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kCatalogBodyLimit);
  std::string input;
  if (!body || !bodyText(*body, "input", input)) {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  auto parsed = mcpsetup::Parse(input);
  if (!parsed) return saveFailed(w, 400, "mcp.bad_declaration", parsed.error());
  OJ servers = OJ::array(), risks = OJ::array();
  for (const auto& e : parsed->Entries) servers.push_back(draftServer(e));
  for (const auto& k : parsed->Risks) {
    risks.push_back({{"server", k.Server}, {"kind", k.Kind}, {"field", k.Field}, {"detail", k.Detail}});
  }
  writeJSON(w, {{"servers", servers}, {"risks", risks}});
}

}  // namespace

void registerCatalogRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /slash", [s](ResponseWriter& w, const Request& r) { slash(*s, w, r); });
  rt.open("GET /skills", [s](ResponseWriter& w, const Request& r) { skills(*s, w, r); });
  rt.open("POST /skills/enabled", [s](ResponseWriter& w, const Request& r) { skillEnabled(*s, w, r); });
  rt.open("POST /mcp/parse", [](ResponseWriter& w, const Request& r) { mcpParse(w, r); });
  registerMCPRoutes(rt);
}

}  // namespace qm::serve
