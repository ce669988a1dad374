// Errors with their hints, the action and response records as JSON, their
// summaries, the plan id, and the scope and path rules of the tool.
#include <algorithm>
#include <filesystem>

#include "config/well_known.h"
#include "hash/hash.h"
#include "installsource/internal.h"
#include "json/writer.h"
#include "text/strings.h"

namespace qm::installsource {

const Error ErrAuthenticationRequired = Error::Sentinel("install_source: authentication required");
const Error ErrCommandNotFound = Error::Sentinel("install_source: command or runtime not found");
const Error ErrTargetExists = Error::Sentinel("install_source: target already exists");
const Error ErrLinkTargetEscapes = Error::Sentinel("install_source: link target escapes skill roots");
const Error ErrHostDenied = Error::Sentinel("install_source: host denied the install");
const Error ErrNoInstallableManifest = Error::Sentinel("install_source: no installable manifest");
const Error ErrManifestInvalid = Error::Sentinel("install_source: manifest did not validate");
const Error ErrSourceNotReadable = Error::Sentinel("install_source: source is not readable");
const Error ErrPluginIncompatible = Error::Sentinel("install_source: plugin has no compatible capabilities");
const Error ErrKindMismatch = Error::Sentinel("install_source: kind does not match source");

Error newErr(const Error& sentinel, std::string_view detail) {
  return Error::WithCause(sentinel.Message() + ": " + std::string(detail), sentinel);
}

std::string nextForError(const Error& err) {
  static const std::pair<const Error*, std::string_view> hints[] = {
      {&ErrAuthenticationRequired,
       "Authentication is required. Add the needed token as an environment variable or header placeholder, then "
       "retry."},
      {&ErrCommandNotFound, "Install the missing local runtime or use an absolute command path, then retry."},
      {&ErrTargetExists, "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {&ErrLinkTargetEscapes,
       "The link target escapes the project/home root. Pick a source path inside the workspace or home directory."},
      {&ErrHostDenied,
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user to confirm."},
      {&ErrNoInstallableManifest,
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, executable, or "
       "package name."},
      {&ErrManifestInvalid,
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {&ErrSourceNotReadable, "The source could not be read. Check the URL/path and try again."},
  };
  for (const auto& [sentinel, hint] : hints)
    if (Is(err, *sentinel)) return std::string(hint);
  return "Inspect the error, fix the source or environment, then retry.";
}

namespace {

bool isPlaceholder(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.size() < 4 || !v.starts_with("${") || !v.ends_with("}")) return false;
  return v.substr(2).find_first_of("${}") == v.size() - 3;
}

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeMap(json::Writer& w, std::string_view key, const std::optional<StringMap>& m, bool redact) {
  if (!m || m->empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : *m) w.KeyString(k, redact && !isPlaceholder(v) ? "<redacted>" : v);
  w.EndObject();
}

void writeAction(json::Writer& w, const action& a, bool redact) {
  w.BeginObject();
  w.KeyString("kind", a.kind);
  w.KeyString("action", a.step);
  w.KeyString("status", a.status);
  w.KeyString("riskLevel", a.riskLevel);
  writeStrings(w, "riskReasons", a.riskReasons);
  w.KeyStringOmitEmpty("name", a.name);
  w.KeyStringOmitEmpty("source", a.source);
  w.KeyStringOmitEmpty("target", a.target);
  w.KeyStringOmitEmpty("configPath", a.configPath);
  w.KeyStringOmitEmpty("scope", a.scope);
  w.KeyStringOmitEmpty("mode", a.mode);
  w.KeyStringOmitEmpty("transport", a.transport);
  w.KeyStringOmitEmpty("url", a.url);
  w.KeyStringOmitEmpty("command", a.command);
  writeStrings(w, "args", a.args);
  writeMap(w, "env", a.env, redact);
  writeMap(w, "headers", a.headers, redact);
  writeStrings(w, "skills", a.skills);
  w.KeyIntOmitEmpty("skillCount", a.skillCount);
  w.KeyStringOmitEmpty("layout", a.layout);
  w.KeyStringOmitEmpty("installRoot", a.installRoot);
  w.KeyStringOmitEmpty("canonicalPath", a.canonicalPath);
  w.KeyBoolOmitEmpty("discoverable", a.discoverable);
  w.KeyBoolOmitEmpty("indexed", a.indexed);
  w.KeyIntOmitEmpty("toolCount", a.toolCount);
  w.KeyStringOmitEmpty("manifestKind", a.manifestKind);
  w.KeyStringOmitEmpty("version", a.version);
  writeStrings(w, "agents", a.agents);
  w.KeyIntOmitEmpty("agentCount", a.agentCount);
  writeStrings(w, "commands", a.commands);
  w.KeyIntOmitEmpty("commandCount", a.commandCount);
  w.KeyIntOmitEmpty("hookCount", a.hookCount);
  w.KeyIntOmitEmpty("promptCount", a.promptCount);
  w.KeyIntOmitEmpty("themeCount", a.themeCount);
  w.KeyStringOmitEmpty("compatibility", a.compatibility);
  writeStrings(w, "mappedCapabilities", a.mappedCapabilities);
  if (!a.skippedCapabilities.empty()) {
    w.Key("skippedCapabilities").BeginArray();
    for (const auto& s : a.skippedCapabilities) {
      w.BeginObject();
      w.KeyString("capability", s.Capability);
      w.KeyStringOmitEmpty("path", s.Path);
      w.KeyString("reason", s.Reason);
      w.EndObject();
    }
    w.EndArray();
  }
  w.KeyStringOmitEmpty("commit", a.commit);
  if (a.runtime) {
    w.Key("runtime").BeginObject();
    w.KeyString("command", a.runtime->command);
    writeStrings(w, "args", a.runtime->args);
    writeStrings(w, "intercepts", a.runtime->intercepts);
    writeStrings(w, "replaces", a.runtime->replaces);
    writeStrings(w, "capabilities", a.runtime->capabilities);
    w.KeyBool("fullTrust", true);
    w.EndObject();
  }
  writeStrings(w, "warnings", a.warnings);
  w.KeyStringOmitEmpty("error", a.error);
  w.KeyStringOmitEmpty("next", a.next);
  w.EndObject();
}

}  // namespace

std::string actionJSON(const action& a, bool redact) {
  json::Writer w;
  writeAction(w, a, redact);
  return std::string(w.View());
}

std::vector<action> publicActions(const std::vector<action>& in) {
  std::vector<action> out;
  out.reserve(in.size());
  for (const action& a : in) {
    action c = a;
    c.entry.reset();
    c.skill.reset();
    c.disconnect = nullptr;
    c.cleanup = nullptr;
    c.preparedRoot.clear();
    out.push_back(std::move(c));
  }
  return out;
}

std::string summarizeKind(const std::vector<action>& acts) {
  if (acts.empty()) return "";
  for (const action& a : acts)
    if (a.kind != acts.front().kind) return "mixed";
  return acts.front().kind;
}

std::string commonActionScope(const std::vector<action>& acts) {
  if (acts.empty()) return "";
  for (const action& a : acts)
    if (a.scope != acts.front().scope) return "mixed";
  return acts.front().scope;
}

std::string responseJSON(const response& r) {
  int skills = 0, mcps = 0, plugins = 0;
  for (const action& a : r.actions) {
    skills += a.kind == "skill";
    mcps += a.kind == "mcp";
    plugins += a.kind == "plugin";
  }
  json::Writer w;
  w.BeginObject();
  w.KeyBool("ok", r.ok);
  w.KeyString("status", r.status);
  w.KeyString("op", r.op);
  w.KeyBool("applied", r.applied);
  w.KeyString("source", r.source);
  w.KeyStringOmitEmpty("name", r.name);
  w.KeyString("kind", r.kind.empty() ? summarizeKind(r.actions) : r.kind);
  w.Key("kinds").BeginObject().KeyInt("skill", skills).KeyInt("mcp", mcps).KeyInt("plugin", plugins).EndObject();
  w.KeyString("scope", r.scope);
  w.KeyString("mode", r.mode);
  w.KeyStringOmitEmpty("planId", r.planId);
  w.Key("actions");
  if (r.actions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const action& a : r.actions) writeAction(w, a, true);
    w.EndArray();
  }
  writeStrings(w, "warnings", r.warnings);
  w.KeyStringOmitEmpty("error", r.error);
  w.KeyStringOmitEmpty("next", r.next);
  w.EndObject();
  return std::string(w.View());
}

namespace {

int riskRank(std::string_view level) { return level == "high" ? 2 : level == "medium" ? 1 : 0; }

std::string actionPlanKey(const action& a) {
  return a.kind + ":" + a.name + ":" + a.step + ":" + a.source + ":" + a.target + ":" + a.configPath;
}

}  // namespace

std::string computePlanID(const request& q, const std::vector<action>& acts) {
  std::vector<action> sorted = publicActions(acts);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const action& a, const action& b) { return actionPlanKey(a) < actionPlanKey(b); });
  json::Writer w;
  w.BeginObject();
  w.KeyString("op", q.op);
  w.KeyString("source", q.source);
  w.KeyString("kind", q.kind);
  w.KeyString("scope", commonActionScope(acts));
  w.KeyString("mode", q.mode);
  w.KeyString("name", q.name);
  w.KeyString("transport", q.transport);
  w.KeyString("command", q.command);
  writeStrings(w, "args", q.args);
  // The id hashes the real values, so a changed secret changes the plan.
  writeMap(w, "env", q.env, false);
  writeMap(w, "headers", q.headers, false);
  w.KeyString("tier", q.tier);
  w.KeyBool("replace", q.replace);
  w.KeyBool("strict", q.strict());
  w.Key("actions").BeginArray();
  for (const action& a : sorted) writeAction(w, a, false);
  w.EndArray();
  w.EndObject();
  const hash::Sha256Digest digest = hash::Sha256(w.View());
  std::string risk = "low";
  for (const action& a : acts)
    if (riskRank(a.riskLevel) > riskRank(risk)) risk = a.riskLevel;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = risk + ":sha256:";
  for (size_t i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xf];
  }
  return id;
}

// ---- scopes and paths ----

std::string toolState::installScope(std::string_view kind, std::string_view source, const request& q) const {
  if (q.scopeExplicit && !q.scope.empty()) return q.scope;
  if (kind == "mcp") return isProjectMCPJSONSource(source) ? "project" : "global";
  return text::TrimSpace(root).empty() ? "global" : "project";
}

bool toolState::isProjectMCPJSONSource(std::string_view source) const {
  namespace fs = std::filesystem;
  if (isURL(source) || text::TrimSpace(root).empty()) return false;
  const fs::path src{std::string(source)};
  if (text::ToLower(src.filename().string()) != ".mcp.json") return false;
  std::error_code ec;
  const fs::path absSrc = fs::absolute(src, ec);
  if (ec) return false;
  const fs::path absRoot = fs::absolute(fs::path(root).lexically_normal(), ec);
  if (ec) return false;
  const std::string rel = absSrc.lexically_normal().lexically_relative(absRoot).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

Result<std::string> toolState::configPath(std::string_view scope) const {
  if (scope == "global") {
    std::string p = config::userConfigPath();
    // A global install never falls back to the project's file.
    if (p.empty() || quillmotHome.empty())
      return Fail(newErr(ErrSourceNotReadable, "global install requires a Quillmot home directory"));
    return p;
  }
  return (std::filesystem::path(root) / "quillmot.toml").string();
}

std::string toolState::resolvePath(std::string_view raw) const {
  namespace fs = std::filesystem;
  std::string p = text::Trimmed(raw);
  if (p == "~") {
    p = home;
  } else if (p.starts_with("~/") || p.starts_with("~\\")) {
    p = (fs::path(home) / p.substr(2)).string();
  }
  fs::path out(p);
  if (!out.is_absolute()) out = fs::path(root) / out;
  std::error_code ec;
  fs::path a = fs::absolute(out, ec);
  if (!ec) out = a;
  std::string s = out.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace qm::installsource
