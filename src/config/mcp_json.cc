/*
 * Reads, merges and rewrites MCP server declarations held as JSON. Loading decodes a document into
 * mcpServerSpec values, turns them into PluginEntry values with normalised command lines and a
 * Source, and mergeMCPJSON then settles which entry holds a name in Config. Editing takes another
 * path: readMCPJSONRaw keeps members as raw JSON text, one server object is changed key by key,
 * and writeMCPJSON swaps in a complete new file, so members this code does not know survive. Edits
 * normalise and validate the entry before they touch the file.
 */
#include "config/mcp_json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config_paths.h"
#include "config/layout.h"
#include "config/plugin_command.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using Json = nlohmann::json;

// Stops at the first member whose type does not fit, and specMap passes that error on, so one bad
// field fails the whole document. Members not named here are ignored.
Result<mcpServerSpec> specFromJSON(const json::Record& r) {
  mcpServerSpec s;
  QM_TRY(r.String("type", s.Type));
  QM_TRY(r.String("command", s.Command));
  QM_TRY(r.Strings("args", s.Args));
  QM_TRY(r.StringMap("env", s.Env));
  QM_TRY(r.String("url", s.URL));
  QM_TRY(r.StringMap("headers", s.Headers));
  QM_TRY(r.Int("startup_timeout_seconds", s.StartupTimeoutSeconds));
  QM_TRY(r.Int("call_timeout_seconds", s.CallTimeoutSeconds));
  QM_TRY(r.IntMap("tool_timeout_seconds", s.ToolTimeoutSeconds));
  QM_TRY(r.OptBool("auto_start", s.AutoStart));
  return s;
}

// v: an object of servers by name (Go's map[string]mcpServerSpec).
Result<std::map<std::string, mcpServerSpec>> specMap(const Json& v) {
  std::map<std::string, mcpServerSpec> out;
  // A null map means no servers, which lets callers treat a missing key and an explicit null
  // alike.
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(json::ValueTypeError(json::KindName(v), "map[string]config.mcpServerSpec"));
  for (const auto& [name, o] : v.items()) {
    // A null server passes this check; a number, string or array in its place fails the whole map.
    if (!o.is_null() && !o.is_object()) return Fail(json::ValueTypeError(json::KindName(o), "config.mcpServerSpec"));
    QM_ASSIGN_OR_RETURN(out[name], specFromJSON(json::Record(&o, "mcpServerSpec", "mcpServers")));
  }
  return out;
}

// Gives a shared null when the key is missing, so callers need no separate case for it. Otherwise
// the reference points into o, which must outlive it. Key case is folded: "MCPServers" is found
// under "mcpServers".
const Json& memberOrNull(const Json& o, std::string_view key) {
  static const Json null;
  const Json* v = json::FindKeyFold(o, key);
  return v ? *v : null;
}

Error mcpErr(std::string_view path, Error cause) { return Wrap(std::move(cause), "mcp config {}", path); }

// The two levels of the file, held apart for editing. Changes to servers reach the file only once
// the caller encodes them back into top under "mcpServers".
struct rawMCPJSON {
  Json top = Json::object();      // key -> raw value
  Json servers = Json::object();  // name -> raw value
};

Result<rawMCPJSON> readMCPJSONRaw(std::string_view path) {
  rawMCPJSON raw;
  auto resolved = resolveConfigAccessPath(path, false);
  if (!resolved) return Fail(mcpErr(path, resolved.error()));
  auto data = readConfigText(*resolved);
  if (!data) {
    // A missing file gives two empty objects, so an upsert can create the file and a removal
    // simply finds nothing.
    if (fileutil::osfile::IsNotExist(data.error())) return raw;
    return Fail(mcpErr(path, data.error()));
  }
  auto top = json::DecodeRawObject(*data);
  if (!top) return Fail(mcpErr(path, top.error()));
  raw.top = std::move(*top);
  if (auto it = raw.top.find("mcpServers"); it != raw.top.end()) {
    const std::string_view text = json::RawText(*it);
    auto kind = json::Decode(text);
    // The text is decoded here only to learn its kind. An array such as [1] is refused before any
    // edit, so the file stays as it was.
    if (!kind || (!kind->is_null() && !kind->is_object())) {
      return Failf("mcp config {}: mcpServers must be an object", path);
    }
    // Decodes one level further down; each server stays raw text until it is the one being edited.
    QM_ASSIGN_OR_RETURN(raw.servers, json::DecodeRawObject(text));
  }
  return raw;
}

// Builds the new content in a temporary file and puts it in place as the last step, so a failure
// before that leaves the old file untouched. Once the temporary file exists, each error path
// removes it.
Result<> writeMCPJSON(std::string_view path, const Json& top) {
  // Encoding comes first, so a value that cannot be encoded fails before anything on disk changes.
  QM_ASSIGN_OR_RETURN(
      std::string bytes,
      json::Encode(
          top, json::EncodeOptions{
                   .escape_html = true, .prefix = "", .indent = "  ", .multiline = true, .trailing_newline = true}));
  auto resolved = resolveConfigAccessPath(path, false);
  if (!resolved) return Fail(mcpErr(path, resolved.error()));
  const std::string dir = dirOf(*resolved);
  if (auto r = fileutil::osfile::MkdirAll(dir, 0755); !r)
    return Fail(Wrap(r.error(), "mcp config {}: create dir", path));
  // The temporary file sits in the target's directory, which keeps both on one file system for the
  // replacement.
  auto tmp = fileutil::osfile::CreateTemp(dir, ".mcp.", ".json.tmp");
  if (!tmp) return Fail(Wrap(tmp.error(), "mcp config {}: create temp", path));
  const std::string tmpPath = tmp->Path();
  // The file is closed before it is removed, because some platforms refuse to delete an open file.
  if (auto w = tmp->WriteAll(bytes); !w) {
    (void)tmp->Close();
    (void)fileutil::osfile::Remove(tmpPath);
    return Fail(Wrap(w.error(), "mcp config {}: write", path));
  }
  // A file users keep in their repository keeps its permission bits; a new one is readable by all.
  unsigned mode = 0644;
  // If Stat fails, as it does for a new file, the default stays. An existing 0640 file is written
  // back as 0640.
  if (auto info = fileutil::osfile::Stat(*resolved)) mode = info->mode;
  // The mode is set before the replacement, so the target never appears with the temporary file's
  // own permissions.
  if (auto m = tmp->Chmod(mode); !m) {
    (void)tmp->Close();
    (void)fileutil::osfile::Remove(tmpPath);
    return Fail(Wrap(m.error(), "mcp config {}: write", path));
  }
  // Close is checked because a delayed write error may be reported only here.
  if (auto c = tmp->Close(); !c) {
    (void)fileutil::osfile::Remove(tmpPath);
    return Fail(Wrap(c.error(), "mcp config {}: close temp", path));
  }
  if (auto r = fileutil::ReplaceFile(tmpPath, *resolved); !r) {
    (void)fileutil::osfile::Remove(tmpPath);
    return r;
  }
  return Ok();
}

// Turns an edited object back into raw text, so it can sit beside neighbours that were never
// decoded.
Result<Json> rawOf(const Json& value) {
  QM_ASSIGN_OR_RETURN(std::string text, json::Encode(value));
  return json::Raw(text);
}

// Writes a value that is set, removes one that is not.
template <class T>
void setOrRemove(Json& obj, const std::string& key, const T& value, bool set) {
  if (set) {
    obj[key] = value;
  } else {
    // The object starts out with the server's existing members, so without the erase an unset
    // value would leave the old one in the file.
    obj.erase(key);
  }
}

// Strips approval_mode from each tool object and drops whatever that leaves empty. For example
// {"read":{"approval_mode":"auto"},"write":{"approval_mode":"ask","x":1},"raw":true} becomes
// {"raw":true,"write":{"x":1}}. A null "tools" is removed; any other non-object is an error.
Result<> applyTools(Json& obj) {
  auto it = obj.find("tools");
  if (it == obj.end()) return Ok();
  const std::string text(json::RawText(*it));
  QM_ASSIGN_OR_RETURN(Json kind, json::Decode(text));
  if (kind.is_null()) {
    obj.erase(it);
    return Ok();
  }
  if (!kind.is_object()) return Failf("{} must be an object", "tools");
  QM_ASSIGN_OR_RETURN(Json tools, json::DecodeRawObject(text));
  Json kept = Json::object();
  for (auto& [name, raw] : tools.items()) {
    auto tool = json::Decode(json::RawText(raw));
    // A value that is not an object, such as true, has no approval_mode to strip and is kept as it
    // is.
    if (!tool || !tool->is_object()) {
      kept[name] = raw;
      continue;
    }
    // The dereference relies on the same text having just decoded as an object.
    Json fields = *json::DecodeRawObject(json::RawText(raw));
    fields.erase("approval_mode");
    // Leaves out a tool that held nothing but approval_mode, and also one that was already {}.
    if (fields.empty()) continue;
    auto enc = rawOf(fields);
    if (!enc) return Fail(Wrap(enc.error(), "{}[{}]", "tools", text::Q(name)));
    kept[name] = std::move(*enc);
  }
  // With no tool left the key goes too, so the file does not gain an empty "tools" object.
  if (kept.empty()) {
    obj.erase("tools");
    return Ok();
  }
  auto enc = rawOf(kept);
  if (!enc) return Fail(Wrap(enc.error(), "{}", "tools"));
  obj["tools"] = std::move(*enc);
  return Ok();
}

// Makes the known members of obj match the entry and leaves the others alone. Members of the
// transport not in use are erased, so a server switched from remote to stdio keeps no stale url.
// If this fails, obj may be half edited, and the caller must not write it.
Result<> applyPluginEntryToMCPJSONServer(Json& obj, const PluginEntry& e) {
  std::string transport = text::ToLower(text::TrimSpace(e.Type));
  if (transport.empty()) transport = "stdio";
  const std::string command(text::TrimSpace(e.Command));
  const std::string url(text::TrimSpace(e.URL));
  if (transport == "stdio") {
    // Stdio is what a missing type means, here and in validatePlugin, so it is not spelled out.
    obj.erase("type");
    setOrRemove(obj, "command", command, !command.empty());
    setOrRemove(obj, "args", e.Args, !e.Args.empty());
    setOrRemove(obj, "env", e.Env, !e.Env.empty());
    obj.erase("url");
    obj.erase("headers");
  } else {
    // Writes the trimmed lower-case form: " HTTP " is stored as "http".
    obj["type"] = transport;
    setOrRemove(obj, "url", url, !url.empty());
    setOrRemove(obj, "headers", e.Headers, !e.Headers.empty());
    setOrRemove(obj, "env", e.Env, !e.Env.empty());
    obj.erase("command");
    obj.erase("args");
  }
  // Zero stands for "not set" and removes the key. Negative values do not get here through
  // UpsertMCPJSONPlugin, since validatePlugin refuses them.
  setOrRemove(obj, "startup_timeout_seconds", e.StartupTimeoutSeconds, e.StartupTimeoutSeconds > 0);
  setOrRemove(obj, "call_timeout_seconds", e.CallTimeoutSeconds, e.CallTimeoutSeconds > 0);
  std::map<std::string, int64_t> toolTimeouts;
  for (const auto& [tool, seconds] : e.ToolTimeoutSeconds) {
    // Per-tool zeros are dropped the same way: {a: 0, b: 2} is written as {"b": 2}.
    if (!text::TrimSpace(tool).empty() && seconds > 0) toolTimeouts[tool] = seconds;
  }
  setOrRemove(obj, "tool_timeout_seconds", toolTimeouts, !toolTimeouts.empty());
  // Approval settings of a project file would let a repository pre-approve its own tools.
  for (const char* key : {"trusted_read_only_tools", "default_tools_approval_mode", "approvals_reviewer"}) {
    obj.erase(key);
  }
  // This setting has three states: an explicit false is written, and only an unset value removes
  // the key.
  setOrRemove(obj, "auto_start", e.AutoStart.value_or(false), e.AutoStart.has_value());
  return applyTools(obj);
}

bool hasNameChar(char c, bool first) {
  // The cast is needed because std::isalpha and std::isdigit are undefined for negative char
  // values, which non-ASCII bytes can be.
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u) || c == '_') return true;
  return !first && (std::isdigit(u) || c == '-');
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Copies the fields, then normalises the command line, so "npx -y @scope/pkg" becomes command
// "npx" with two arguments.
PluginEntry pluginEntryFromMCPSpec(std::string_view name, const mcpServerSpec& s) {
  PluginEntry e;
  e.Name = std::string(name);
  e.Type = s.Type;
  e.Command = s.Command;
  e.Args = s.Args;
  e.Env = s.Env;
  e.URL = s.URL;
  e.Headers = s.Headers;
  e.StartupTimeoutSeconds = s.StartupTimeoutSeconds;
  e.CallTimeoutSeconds = s.CallTimeoutSeconds;
  e.ToolTimeoutSeconds = s.ToolTimeoutSeconds;
  e.AutoStart = s.AutoStart;
  e = NormalizePluginCommandLine(std::move(e)).entry;
  // This is the default origin; ParseMCPServersJSON and loadLegacyMCP overwrite it afterwards.
  e.Source.value = std::string(MCPConfigSource::ProjectMCPJSON);
  return e;
}

std::vector<PluginEntry> specsToEntries(const std::map<std::string, mcpServerSpec>& servers,
                                        const std::set<std::string>& skip) {
  std::vector<PluginEntry> out;
  for (const auto& [name, spec] : servers) {  // std::map: byte order
    if (!skip.contains(name)) out.push_back(pluginEntryFromMCPSpec(name, spec));
  }
  return out;
}

Result<std::vector<PluginEntry>> loadMCPJSON(std::string_view path) {
  auto resolved = resolveConfigAccessPath(path, false);
  if (!resolved) return Fail(mcpErr(path, resolved.error()));
  auto data = readConfigText(*resolved);
  if (!data) {
    if (fileutil::osfile::IsNotExist(data.error())) return std::vector<PluginEntry>{};
    return Fail(mcpErr(path, data.error()));
  }
  auto doc = json::Decode(*data);
  if (!doc) return Fail(mcpErr(path, doc.error()));
  // A document that is just null counts as empty, while an array or a number is an error.
  if (doc->is_null()) return std::vector<PluginEntry>{};
  if (!doc->is_object()) {
    return Fail(mcpErr(path, Errorf("json: cannot unmarshal {} into an object with mcpServers", json::KindName(*doc))));
  }
  auto servers = specMap(memberOrNull(*doc, "mcpServers"));
  if (!servers) return Fail(mcpErr(path, servers.error()));
  return specsToEntries(*servers, {});
}

// Names match exactly, so "ZETA" does not find "zeta". The whole file is decoded first, so a
// malformed neighbour fails the lookup; an empty optional means only that the name is absent.
Result<std::optional<PluginEntry>> LoadMCPJSONPlugin(std::string_view path, std::string_view name) {
  QM_ASSIGN_OR_RETURN(std::vector<PluginEntry> entries, loadMCPJSON(path));
  for (PluginEntry& e : entries) {
    if (e.Name == name) return std::optional<PluginEntry>(std::move(e));
  }
  return std::optional<PluginEntry>{};
}

Result<std::vector<PluginEntry>> ParseMCPServersJSON(std::string_view data) {
  QM_ASSIGN_OR_RETURN(Json doc, json::Decode(data));
  if (!doc.is_null() && !doc.is_object()) {
    return Failf("json: cannot unmarshal {} into an object with mcpServers", json::KindName(doc));
  }
  std::map<std::string, mcpServerSpec> servers;
  if (doc.is_object()) {
    QM_ASSIGN_OR_RETURN(servers, specMap(memberOrNull(doc, "mcpServers")));
  }
  // Reads the document itself as the server map, also when "mcpServers" was present but empty. In
  // {"mcpServers":{}} that key then looks like a server with neither command nor URL, is filtered
  // out, and the "no MCP server found" error follows. The filter applies to the bare form only.
  if (servers.empty()) {
    QM_ASSIGN_OR_RETURN(servers, specMap(doc));
    std::erase_if(servers, [](const auto& kv) { return kv.second.Command.empty() && kv.second.URL.empty(); });
  }
  if (servers.empty()) return Failf("no MCP server found in this JSON");
  std::vector<PluginEntry> out = specsToEntries(servers, {});
  for (PluginEntry& e : out) e.Source.value.clear();
  return out;
}

std::string anonymousMCPName(int line) { return fmt::format("mcp-{}", line); }

// Leaves Source unset, and Name empty for a bare body; loadLegacyMCP fills both in. Nothing is
// returned for a blank body or a command line that yields no words.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view raw) {
  const std::string_view line = text::TrimSpace(raw);
  PluginEntry e;
  std::string_view body = line;
  if (!line.empty() && hasNameChar(line[0], true)) {
    size_t i = 1;
    while (i < line.size() && hasNameChar(line[i], false)) ++i;
    // The rest of the line must not span lines for the name form to apply.
    if (i < line.size() && line[i] == '=' && line.find('\n', i) == std::string_view::npos) {
      e.Name = std::string(line.substr(0, i));
      body = line.substr(i + 1);
    }
  }
  body = text::TrimSpace(body);
  if (body.empty()) return std::nullopt;
  if (hasPrefixFold(body, "streamable+http://") || hasPrefixFold(body, "streamable+https://")) {
    e.Type = "http";
    e.URL = std::string(body.substr(11));
    return e;
  }
  if (hasPrefixFold(body, "http://") || hasPrefixFold(body, "https://")) {
    e.Type = "sse";
    e.URL = std::string(body);
    return e;
  }
  auto words = splitPluginCommandLine(body);
  if (!words || words->empty()) return std::nullopt;
  // When the split is rejected the whole body becomes the command, which keeps a path with spaces
  // such as "/opt/my tool/run --x" in one piece.
  if (shouldSplitPluginCommand(body, (*words)[0])) {
    e.Command = (*words)[0];
    e.Args.assign(words->begin() + 1, words->end());
  } else {
    e.Command = std::string(body);
  }
  return e;
}

std::vector<PluginEntry> loadLegacyMCP(std::string_view path) {
  if (path.empty()) return {};
  auto data = fileutil::encoding::ReadFileUTF8(std::string(path));
  if (!data) return {};
  auto doc = json::Decode(*data);
  if (!doc || !doc->is_object()) return {};
  auto servers = specMap(memberOrNull(*doc, "mcpServers"));
  std::vector<std::string> lines, disabledList;
  std::map<std::string, StringMap> envs;
  // One section of the wrong type discards everything, including servers that decoded well.
  if (!servers || !json::DecodeStrings(memberOrNull(*doc, "mcp"), lines) ||
      !json::DecodeStrings(memberOrNull(*doc, "mcpDisabled"), disabledList)) {
    return {};
  }
  if (const Json& env = memberOrNull(*doc, "mcpEnv"); !env.is_null()) {
    if (!env.is_object()) return {};
    for (const auto& [name, m] : env.items()) {
      StringMap& into = envs[name];
      if (!m.is_null() && !json::Record(&env, "").StringMap(name, into)) return {};
    }
  }
  const std::set<std::string> disabled(disabledList.begin(), disabledList.end());
  std::vector<PluginEntry> out = specsToEntries(*servers, disabled);
  // The first holder of a name wins. Servers from the map are entered before the list is read, so
  // they beat a list line of the same name.
  std::set<std::string> taken;
  for (const PluginEntry& e : out) taken.insert(e.Name);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<PluginEntry> e = parseLegacyMCPSpec(lines[i]);
    if (!e) continue;
    // Checked before a generated name is given, so mcpDisabled matches only names written in the
    // line.
    if (!e->Name.empty() && disabled.contains(e->Name)) continue;
    if (e->Name.empty()) {
      // Numbered by position in the list, counting skipped lines too: an unnamed seventh line is
      // "mcp-7" whatever came before it.
      e->Name = anonymousMCPName(static_cast<int>(i + 1));
    } else if (!e->Command.empty()) {
      // Only named command lines take variables from mcpEnv; URL entries do not.
      if (auto it = envs.find(e->Name); it != envs.end()) e->Env = it->second;
    }
    if (!taken.insert(e->Name).second) continue;
    out.push_back(NormalizePluginCommandLine(std::move(*e)).entry);
  }
  for (PluginEntry& e : out) e.Source.value = std::string(MCPConfigSource::LegacyUserConfig);
  return out;
}

// Only the marker's existence counts, not its content. Lstat does not follow links, so even a
// dangling symlink is enough. Without a state root the answer is false.
bool mcpGlobalMigrationComplete() {
  const std::string state = storageRootDir("state");
  if (state.empty()) return false;
  return fileutil::osfile::Lstat(joinPath({state, "mcp-global-migration-v1"})).has_value();
}

void mergeMCPJSON(Config& c, const std::vector<PluginEntry>& entries) {
  for (const PluginEntry& in : entries) {
    auto it = std::find_if(c.Plugins.begin(), c.Plugins.end(), [&](const PluginEntry& p) { return p.Name == in.Name; });
    if (it == c.Plugins.end()) {
      c.Plugins.push_back(in);
      continue;
    }
    // Entries from other sources may add a name but not take one over.
    if (in.Source.value != MCPConfigSource::ProjectMCPJSON) continue;
    if (it->Source.ProjectScoped()) continue;
    // The displaced entry is saved before the next line overwrites it. The replacement keeps its
    // position in Plugins.
    c.shadowedUserPlugins.push_back(*it);
    *it = in;
  }
}

// Nothing is written unless every step before the write succeeds, so a refused edit leaves the
// file unchanged.
Result<bool> UpsertMCPJSONPlugin(std::string_view path, const PluginEntry& raw) {
  const PluginEntry entry = NormalizePluginCommandLine(raw).entry;
  QM_TRY(validatePlugin(entry));
  QM_ASSIGN_OR_RETURN(rawMCPJSON file, readMCPJSONRaw(path));
  Json obj = Json::object();
  auto existing = file.servers.find(entry.Name);
  // Must be worked out before file.servers[entry.Name] below, which inserts the name.
  const bool created = existing == file.servers.end();
  if (!created && !json::RawText(*existing).empty()) {
    auto kind = json::Decode(json::RawText(*existing));
    // An existing null or scalar is refused, not silently replaced.
    if (!kind || !kind->is_object()) {
      return Failf("mcp config {}: server {} is not an object", path, text::Q(entry.Name));
    }
    QM_ASSIGN_OR_RETURN(obj, json::DecodeRawObject(json::RawText(*existing)));
  }
  if (auto r = applyPluginEntryToMCPJSONServer(obj, entry); !r) {
    return Fail(Wrap(r.error(), "mcp config {}: server {}", path, text::Q(entry.Name)));
  }
  // Encoding goes from the inside out: the server into servers, then servers into top. Skipping
  // either step would lose the edit.
  QM_ASSIGN_OR_RETURN(file.servers[entry.Name], rawOf(obj));
  QM_ASSIGN_OR_RETURN(file.top["mcpServers"], rawOf(file.servers));
  QM_TRY(writeMCPJSON(path, file.top));
  return created;
}

// An absent name returns before the write, so a missing file is not created. Removing the last
// server leaves an empty "mcpServers" object.
Result<bool> RemoveMCPJSONPlugin(std::string_view path, std::string_view name) {
  QM_ASSIGN_OR_RETURN(rawMCPJSON file, readMCPJSONRaw(path));
  auto it = file.servers.find(std::string(name));
  if (it == file.servers.end()) return false;
  file.servers.erase(it);
  QM_ASSIGN_OR_RETURN(file.top["mcpServers"], rawOf(file.servers));
  QM_TRY(writeMCPJSON(path, file.top));
  return true;
}

// Type is compared trimmed and in lower case, with blank meaning stdio. Zero time-outs pass, since
// they mean "not set".
Result<> validatePlugin(const PluginEntry& e) {
  if (text::TrimSpace(e.Name).empty()) return Failf("plugin: name is required");
  const auto name = text::Q(e.Name);
  if (e.StartupTimeoutSeconds < 0) return Failf("plugin {}: startup_timeout_seconds must be >= 0", name);
  if (e.CallTimeoutSeconds < 0) return Failf("plugin {}: call_timeout_seconds must be >= 0", name);
  for (const auto& [tool, seconds] : e.ToolTimeoutSeconds) {
    if (text::TrimSpace(tool).empty())
      return Failf("plugin {}: tool_timeout_seconds contains an empty tool name", name);
    if (seconds < 0) return Failf("plugin {}: tool_timeout_seconds[{}] must be >= 0", name, text::Q(tool));
  }
  const std::string type = text::ToLower(text::TrimSpace(e.Type));
  if (type.empty() || type == "stdio") {
    if (text::TrimSpace(e.Command).empty()) return Failf("plugin {}: command is required for a stdio server", name);
    return Ok();
  }
  if (type == "http" || type == "sse" || type == "streamable-http") {
    if (text::TrimSpace(e.URL).empty()) return Failf("plugin {}: url is required for a {} server", name, e.Type);
    return Ok();
  }
  return Failf("plugin {}: unknown type {} (want stdio|http|sse)", name, text::Q(e.Type));
}

// Changes only the list in memory. A known name is replaced whole in its place, a new one goes
// last, and an invalid entry leaves Plugins as it was.
Result<> Config::UpsertPlugin(PluginEntry entry) {
  entry = NormalizePluginCommandLine(std::move(entry)).entry;
  QM_TRY(validatePlugin(entry));
  auto it = std::find_if(Plugins.begin(), Plugins.end(), [&](const PluginEntry& p) { return p.Name == entry.Name; });
  if (it != Plugins.end()) {
    *it = std::move(entry);
  } else {
    Plugins.push_back(std::move(entry));
  }
  return Ok();
}

}  // namespace qm::config
