// MCP server entries from sources: remote endpoints, local executables,
// package names and the servers of a .mcp.json, each with its risk.
#include <algorithm>
#include <filesystem>

#include "config/plugin_command.h"
#include "fileutil/encoding/encoding.h"
#include "installsource/internal.h"
#include "json/decode.h"
#include "platform/confined_root.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace {

// Builds MCP server entries and the install actions that carry them. remoteMCPAction,
// localExecutableMCPAction and packageMCPAction each fill an entry from the request and pass it to
// mcpEntryAction, which normalizes command line and tier, copies fields into the action and has
// mcpActionRisk rate it. parseMCPJSON instead builds a list of entries from JSON text, checks them
// with validateMCPEntry and returns them without actions; one invalid server voids that list. The
// small field readers turn values of the wrong JSON type into empty ones.
std::string stringField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = json::FindKeyFold(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Values that are not strings are dropped: {"PORT": 80, "MODE": "x"} keeps MODE alone. An absent
// key gives no map, an empty object an empty one.
std::optional<StringMap> mapField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = json::FindKeyFold(obj, key);
  if (!v || !v->is_object()) return std::nullopt;
  StringMap out;
  for (const auto& [k, val] : v->items())
    if (val.is_string()) out[k] = val.get<std::string>();
  return out;
}

// Gives 0 for an absent key and for values such as "30" or 30.5, so a caller cannot tell these
// from a written 0.
int64_t intField(const nlohmann::json& obj, std::string_view key) {
  const auto* v = json::FindKeyFold(obj, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

StringMap toConfigMap(const std::optional<StringMap>& m) { return m ? *m : StringMap(); }

std::optional<StringMap> fromConfigMap(const StringMap& m) {
  if (m.empty()) return std::nullopt;
  return m;
}

// "starts a local program when applied: <command line>".
std::string commandLine(const config::PluginEntry& e) {
  std::string out = e.Command;
  // Joined by plain spaces without quoting: this is text for the risk reason and cannot be split
  // back into the arguments.
  for (const auto& a : e.Args) out += " " + a;
  return out;
}

constexpr size_t kMaxMCPJSONDepth = 64;

}  // namespace

// Starts at medium and can only rise to high. The entry must already be normalized, because the
// tier test compares exactly and the command line is shown as it stands. Reasons are added to
// those the action already holds.
void mcpActionRisk(action& a, const config::PluginEntry& e) {
  a.riskLevel = "medium";
  bool auth = false;
  for (const auto& [k, v] : e.Headers) {
    const std::string lv = text::ToLower(v);
    // Placeholders count as well: the value "${API_TOKEN}" is lowered to "${api_token}", which
    // contains "token", so the header raises the risk to high.
    if (text::EqualFold(k, "Authorization") || lv.find("bearer") != std::string::npos ||
        lv.find("token") != std::string::npos) {
      a.riskReasons.push_back("sends auth headers to " + e.URL);
      auth = true;
    }
  }
  if (e.Tier == "eager") {
    a.riskReasons.push_back("tier=eager blocks startup until the handshake completes");
    a.riskLevel = "high";
  }
  if (auth) a.riskLevel = "high";
  // A stdio server is a program that runs on the user's machine as soon as
  // the apply connects it: the user always decides on that.
  if (normalizeTransport(e.Type) != "http" && normalizeTransport(e.Type) != "sse") {
    a.riskReasons.push_back("starts a local program when applied: " + commandLine(e));
    a.riskLevel = "high";
  }
}

action toolState::mcpEntryAction(const request& q, std::string_view source, config::PluginEntry entry) const {
  action a;
  a.kind = "mcp";
  a.step = "install_mcp_server";
  a.scope = installScope("mcp", source, q);
  entry.Source.value = a.scope == "project" ? "project_config" : "user_config";
  auto norm = config::NormalizePluginCommandLine(std::move(entry));
  entry = std::move(norm.entry);
  // The request's tier wins over the entry's own; a blank one leaves the entry's in force.
  const std::string givenTier = !text::TrimSpace(q.tier).empty() ? q.tier : entry.Tier;
  auto [tier, known] = normalizeTier(givenTier);
  entry.Tier = tier;
  // A failing configPath does not stop planning; the action's path just stays empty.
  if (auto p = configPath(a.scope)) a.configPath = *p;
  const std::string t = normalizeTransport(entry.Type);
  a.transport = t == "sse" || t == "http" ? t : "stdio";
  a.name = entry.Name;
  a.source = std::string(source);
  a.url = entry.URL;
  a.command = entry.Command;
  a.args = entry.Args;
  a.env = fromConfigMap(entry.Env);
  a.headers = fromConfigMap(entry.Headers);
  if (!known && !text::TrimSpace(givenTier).empty())
    a.riskReasons.push_back(text::Sprintf("tier %q is unknown; treating as background", givenTier));
  if (norm.changed) a.riskReasons.push_back("split a pasted MCP command line into command and args");
  // Comes after the command and tier are settled, since both feed the rating, and before the entry
  // is moved into the action.
  mcpActionRisk(a, entry);
  a.entry = std::move(entry);
  return a;
}

action toolState::remoteMCPAction(std::string_view url, const request& q) const {
  std::string transport = q.transport;
  if (transport.empty() || transport == "auto" || transport == "stdio")
    transport = text::ToLower(url).find("sse") != std::string::npos ? "sse" : "http";
  config::PluginEntry e;
  e.Name = firstNonEmpty({q.name});
  if (e.Name.empty()) e.Name = mcpNameFromURL(url);
  e.Type = transport;
  e.URL = std::string(url);
  e.Headers = toConfigMap(cleanMap(q.headers));
  e.Tier = q.tier;
  return mcpEntryAction(q, url, std::move(e));
}

action toolState::localExecutableMCPAction(std::string_view path, const request& q) const {
  config::PluginEntry e;
  e.Name = firstNonEmpty({q.name});
  // The stem drops folder and extension, so /opt/weather.sh offers "weather" to sanitizeName.
  if (e.Name.empty()) e.Name = sanitizeName(std::filesystem::path(std::string(path)).stem().string());
  e.Command = firstNonEmpty({q.command});
  if (e.Command.empty()) e.Command = std::string(path);
  e.Args = q.args;
  e.Env = toConfigMap(cleanMap(q.env));
  e.Tier = q.tier;
  return mcpEntryAction(q, path, std::move(e));
}

// Without a command the package runs through npx, where -y skips the install prompt. With one, the
// package only supplies the source and a fallback name, so q.args must mention it if the command
// needs it.
action toolState::packageMCPAction(const request& q) const {
  config::PluginEntry e;
  std::string_view pkg = q.source;
  e.Name = firstNonEmpty({q.name});
  if (e.Name.empty()) e.Name = sanitizeName(pkg.starts_with("@") ? pkg.substr(1) : pkg);
  e.Command = firstNonEmpty({q.command});
  if (e.Command.empty()) {
    e.Command = "npx";
    e.Args = {"-y", std::string(pkg)};
  } else {
    e.Args = q.args;
  }
  e.Env = toConfigMap(cleanMap(q.env));
  e.Tier = q.tier;
  return mcpEntryAction(q, pkg, std::move(e));
}

Result<> validateMCPEntry(const config::PluginEntry& e) {
  const std::string name = text::Trimmed(e.Name);
  if (name.empty()) return Fail(newErr(ErrManifestInvalid, "MCP server name is required"));
  if (!isValidSkillName(name))
    return Fail(newErr(ErrManifestInvalid,
                       text::Sprintf("MCP server name %q is invalid; use letters, digits, '.', '_', or '-', starting "
                                     "with a letter or digit, up to 64 characters",
                                     name)));
  const std::string type = text::ToLower(text::TrimSpace(e.Type));
  if (!type.empty() && type != "stdio" && type != "http" && type != "sse")
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("MCP server %q has unknown transport %q", e.Name, e.Type)));
  // Decides which field is required: a url for http and sse, a command for the rest.
  const std::string t = normalizeTransport(e.Type);
  if (t == "http" || t == "sse") {
    if (text::TrimSpace(e.URL).empty())
      return Fail(newErr(ErrManifestInvalid, text::Sprintf("MCP server %q is remote but has no url", e.Name)));
  } else if (text::TrimSpace(e.Command).empty()) {
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("MCP server %q is stdio but has no command", e.Name)));
  }
  return Ok();
}

mcpParse parseMCPJSON(std::string_view bytes) {
  mcpParse out;
  // Checked before decoding, so that overly deep text is refused before the parser works through
  // it.
  if (!json::NestingWithin(bytes, kMaxMCPJSONDepth)) {
    out.err = newErr(ErrManifestInvalid,
                     text::Sprintf("could not parse .mcp.json: nested deeper than %d levels", kMaxMCPJSONDepth));
    return out;
  }
  auto doc = json::Decode(bytes);
  if (!doc) {
    out.err = newErr(ErrManifestInvalid, "could not parse .mcp.json: " + doc.error().Message());
    return out;
  }
  const nlohmann::json* servers = doc->is_object() ? json::FindKeyFold(*doc, "mcpServers") : nullptr;
  if (!servers || !servers->is_object() || servers->empty()) {
    // A missing or empty server list gets its own sentinel, which lets callers tell it from a file
    // that is malformed.
    out.err = newErr(ErrNoInstallableManifest, ".mcp.json has no mcpServers");
    return out;
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : servers->items()) names.push_back(k);
  // Name order also settles which error is reported: if servers "a" and "b" are both invalid, "a"
  // is named.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const nlohmann::json& s = (*servers)[name];
    // Skipped without a warning, so a file whose servers are all non-objects yields no entries and
    // no error.
    if (!s.is_object()) continue;
    const std::string rawType = stringField(s, "type");
    const std::string type = text::ToLower(text::TrimSpace(rawType));
    if (!type.empty() && type != "stdio" && type != "http" && type != "sse" && type != "streamable-http") {
      out.err = newErr(ErrManifestInvalid, text::Sprintf("MCP server %q has unknown transport %q", name, rawType));
      out.entries.clear();
      return out;
    }
    const std::string urlText = text::Trimmed(stringField(s, "url"));
    std::string transport = normalizeTransport(rawType);
    // With no type the url decides, even if a command is present too: a url means http, none means
    // stdio.
    if (type.empty()) transport = urlText.empty() ? "stdio" : "http";
    const std::string rawTier = stringField(s, "tier");
    auto [tier, known] = normalizeTier(rawTier);
    if (!known && !text::TrimSpace(rawTier).empty())
      out.warnings.push_back(text::Sprintf("%s: tier %q is unknown; treating as background", name, rawTier));
    config::PluginEntry e;
    e.Name = name;
    e.Type = transport == "stdio" ? "" : transport;
    e.Command = text::Trimmed(stringField(s, "command"));
    if (const auto* a = json::FindKeyFold(s, "args"); a && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) e.Args.push_back(v.get<std::string>());
    e.Env = toConfigMap(cleanMap(mapField(s, "env")));
    e.Headers = toConfigMap(cleanMap(mapField(s, "headers")));
    e.URL = urlText;
    if (const auto* v = json::FindKeyFold(s, "auto_start"); v && v->is_boolean()) e.AutoStart = v->get<bool>();
    e.StartupTimeoutSeconds = intField(s, "startup_timeout_seconds");
    e.CallTimeoutSeconds = intField(s, "call_timeout_seconds");
    if (const auto* v = json::FindKeyFold(s, "tool_timeout_seconds"); v && v->is_object())
      for (const auto& [k, n] : v->items())
        if (n.is_number_integer()) e.ToolTimeoutSeconds[k] = n.get<int64_t>();
    e.Tier = tier;
    // The split precedes validation, so the command is checked in the form that will be stored.
    // The call consumes e, which must be refilled from the result before its next use.
    auto norm = config::NormalizePluginCommandLine(std::move(e));
    e = std::move(norm.entry);
    if (norm.changed) out.warnings.push_back(name + ": split a pasted MCP command line into command and args");
    if (auto v = validateMCPEntry(e); !v) {
      out.err = v.error();
      out.entries.clear();
      return out;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

mcpParse readMCPJSON(const std::string& path) {
  auto data = platform::ReadNamedFile(path, static_cast<size_t>(kFetchBodyLimit));
  if (!data) {
    mcpParse out;
    // A missing file keeps its own error, so callers can tell it from one that exists but cannot
    // be read, which becomes ErrSourceNotReadable.
    out.err = platform::IsMissing(data.error()) ? data.error() : newErr(ErrSourceNotReadable, data.error().Message());
    return out;
  }
  return parseMCPJSON(fileutil::encoding::DecodeToUTF8(*data));
}

}  // namespace qm::installsource
