// The MCP servers page: the live and the configured servers with a display
// state, their switches per scope, a reconnect, the install of a reviewed
// draft and a removal. Installing, switching and removing start or stop a
// server and change the configuration, so they need the provider-edit grant.
// Texts from servers are made fit for one line and shortened.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/encode.h"
#include "serve/http/reply.h"
#include "serve/routes/catalog_internal.h"
#include "serve/routes/config_answer_cache.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"
#include "textutil/textutil.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

constexpr size_t kMCPBodyLimit = 65536;
// Both limits count grapheme clusters, not bytes, so a cut does not split a visible character.
constexpr int kDescriptionClusters = 400;
constexpr int kToolTextClusters = 240;

// One refusal for the three gated routes, so installing, switching and removing are turned down
// with the same code.
grantRefusal mcpEditRefusal() {
  return {Grant::ProviderEdit, "mcp.editing_disabled", "MCP server installing is not enabled on this server",
          "[[plugins]]"};
}

std::string displayText(std::string_view text, int limit) {
  // Cleaned first and cut second, so the limit applies to the text that is really shown.
  return textutil::TruncateGraphemes(textutil::SanitizeDisplay(text), limit, "…");
}

// Names are cleaned but not shortened, while descriptions and schema errors are both. Flags appear
// only when true.
OJ mcpToolViews(const std::vector<plugin::ToolInfo>& tools) {
  OJ out = OJ::array();
  for (const plugin::ToolInfo& t : tools) {
    OJ o = {{"name", textutil::SanitizeDisplay(t.Name)}};
    if (auto d = displayText(t.Description, kToolTextClusters); !d.empty()) o["description"] = d;
    if (t.ReadOnlyHint) o["readOnly"] = true;
    if (t.DestructiveHint) o["destructive"] = true;
    if (auto e = displayText(t.SchemaError, kToolTextClusters); !e.empty()) o["error"] = e;
    out.push_back(std::move(o));
  }
  return out;
}

// One row of GET /mcp; written in the page's key order.
struct mcpRow {
  std::string name, state;
  // A live server that is not in the configuration keeps this default and so shows as enabled.
  bool enabled = true;
  std::string transport, source, description;
  int tools = 0, prompts = 0, resources = 0;
  OJ toolList = OJ::array();
  // remembered marks facts taken from the stored state instead of a running server. stale is set
  // only along with it.
  bool remembered = false, stale = false;
  std::string error;
  bool localOverride = false;

  OJ json() const {
    OJ o = {{"name", name}, {"state", state}, {"enabled", enabled}};
    if (!transport.empty()) o["transport"] = transport;
    if (!source.empty()) o["source"] = source;
    if (!description.empty()) o["description"] = description;
    // The tool count is written even when it is 0, unlike prompts and resources. A row therefore
    // has at least name, state, enabled and tools.
    o["tools"] = tools;
    if (prompts) o["prompts"] = prompts;
    if (resources) o["resources"] = resources;
    if (!toolList.empty()) o["toolList"] = toolList;
    if (remembered) o["remembered"] = true;
    if (stale) o["stale"] = true;
    if (!error.empty()) o["error"] = error;
    if (localOverride) o["localOverride"] = true;
    return o;
  }
};

// Fills a row from what was stored about a server that is not connected. A null state, or one with
// neither description nor tools, leaves the row untouched and not marked as remembered. With a
// description alone the tool count stays as it was.
void remember(mcpRow& row, const control::MCPServerState* st) {
  if (!st || (st->Description.empty() && st->Tools.empty())) return;
  row.description = displayText(st->Description, kDescriptionClusters);
  if (!st->Tools.empty()) {
    row.toolList = mcpToolViews(st->Tools);
    row.tools = static_cast<int>(st->Tools.size());
  }
  row.remembered = true;
  row.stale = st->Stale;
}

// The live part of what GET /mcp shows: the host's lists and the counts
// the registry binds, in a form that differs whenever a row would.
std::string mcpLiveKey(const std::optional<plugin::HostView>& host, const std::map<std::string, int>& catalog) {
  std::string out;
  // Each text is preceded by its length, so neighbouring texts cannot run together: "ab" and "c"
  // give 2:ab1:c, while "a" and "bc" give 1:a2:bc.
  auto add = [&out](std::string_view v) {
    out += std::to_string(v.size());
    out += ':';
    out += v;
  };
  for (const auto& [name, count] : catalog) {
    add(name);
    // The semicolon ends the number, since the next text begins with digits of its own: a count of
    // 1 before a length of 2 would otherwise read as 12.
    out += std::to_string(count) + ";";
  }
  // No host at all must differ from a host with empty lists, which gives
  // "|ready|connecting|failed".
  if (!host) return out + "|nohost";
  // The markers keep the lists apart, so the key changes when a server moves from connecting to
  // ready.
  out += "|ready";
  for (const plugin::ServerStatus& v : host->Servers) {
    add(v.Name);
    add(v.Transport);
    add(v.ConfigSource);
    add(v.Description);
    out += fmt::format("{},{},{};", v.Tools, v.Prompts, v.Resources);
    for (const plugin::ToolInfo& t : v.ToolList) {
      add(t.Name);
      add(t.Description);
      add(t.SchemaError);
      // Each flag has a fixed place and a dash when unset, so a tool with only the first and one
      // with only the second give "r-" and "-d".
      out += t.ReadOnlyHint ? 'r' : '-';
      out += t.DestructiveHint ? 'd' : '-';
    }
  }
  out += "|connecting";
  for (const std::string& name : host->Connecting) add(name);
  out += "|failed";
  for (const plugin::Failure& f : host->Failures) {
    add(f.Name);
    add(f.Transport);
    add(f.Error);
  }
  return out;
}

// The rows of the current workspace; see mcp.
OJ mcpRows(const std::vector<control::MCPServerState>& configured, const std::optional<plugin::HostView>& host,
           const std::map<std::string, int>& catalog) {
  // Points into configured, which must outlive the map. Of two entries with one name the first is
  // kept, which is also the one the last loop lists.
  std::map<std::string, const control::MCPServerState*, std::less<>> byName;
  for (const auto& st : configured) byName.emplace(st.Entry.Name, &st);
  auto stateOf = [&](std::string_view name) -> const control::MCPServerState* {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
  };
  // Starts a row with what the configuration says about the name. For an unconfigured server only
  // name and state are set.
  auto base = [&](std::string_view name, std::string_view state) {
    mcpRow row;
    row.name = std::string(name);
    row.state = std::string(state);
    if (const auto* st = stateOf(name)) {
      row.enabled = st->Enabled;
      row.localOverride = st->LocalOverride;
      row.source = st->Entry.Source.value;
    }
    return row;
  };
  OJ rows = OJ::array();
  // Shared by all four loops, so a name gets one row from the first list that has it: ready,
  // connecting, failed, then configured. A server that is both live and among the failures shows
  // once, as ready.
  std::set<std::string, std::less<>> listed;
  auto counted = [&](std::string_view name) {
    auto it = catalog.find(std::string(name));
    return it == catalog.end() ? 0 : it->second;
  };
  // The session interface's copy of the host's lists: the connected servers
  // with what they offer now, then the starts in progress with what was
  // remembered of them.
  if (host) {
    for (const plugin::ServerStatus& live : host->Servers) {
      if (!listed.insert(live.Name).second) continue;
      mcpRow row = base(live.Name, "ready");
      row.transport = live.Transport;
      // The source reported by the live server replaces the configured one, but an empty report
      // does not erase it.
      if (!live.ConfigSource.empty()) row.source = live.ConfigSource;
      row.description = displayText(live.Description, kDescriptionClusters);
      // Taken from the live count and not from the length of the tool list, so the two need not
      // agree.
      row.tools = live.Tools;
      row.prompts = live.Prompts;
      row.resources = live.Resources;
      row.toolList = mcpToolViews(live.ToolList);
      rows.push_back(row.json());
    }
    for (const std::string& name : host->Connecting) {
      if (!listed.insert(name).second) continue;
      mcpRow row = base(name, "connecting");
      // An unconfigured name gives a null state here, which remember ignores.
      remember(row, stateOf(name));
      rows.push_back(row.json());
    }
    for (const plugin::Failure& f : host->Failures) {
      if (!listed.insert(f.Name).second) continue;
      // A workspace's server that waits for the user's approval of its first start.
      mcpRow row = base(f.Name, f.RequiresLaunchApproval ? "awaiting_approval" : "failed");
      row.transport = f.Transport;
      row.error = f.Error;
      remember(row, stateOf(f.Name));
      rows.push_back(row.json());
    }
  }
  // Whatever the host did not mention. Without a host every configured server comes through here.
  for (const auto& st : configured) {
    if (!listed.insert(st.Entry.Name).second) continue;
    // Standby means that the catalog has tools for a server that is not connected. Disabled is
    // tested first, so a switched-off server shows as disabled even if it has catalog tools.
    const bool standby = counted(st.Entry.Name) > 0;
    mcpRow row = base(st.Entry.Name, !st.Enabled ? "disabled" : standby ? "standby" : "idle");
    row.transport = st.Entry.Type;
    remember(row, &st);
    rows.push_back(row.json());
  }
  return rows;
}

// Front ends poll this page, and the configured states cost a configuration
// load and a read of every remembered schema: the encoded rows are kept until
// a file they come from or the live host state changes.
void mcp(Server& s, ResponseWriter& w, const Request& r) {
  auto where = resolveRequestedRoot(s, w, r.Query().Get("root"));
  if (where.refused) return;
  // Another project's rows are built separately and bypass the cache below.
  if (where.other) return mcpForProject(w, where);
  // Shared by all servers in the process, which is why the key includes the controller's address.
  static configAnswerCache cache;
  // One request builds the rows while the others that missed wait for them.
  static std::mutex building;
  auto c = s.ctl();
  // Host and catalog are read once and used for both the key and the rows, so the rows kept under
  // a key are built from the same live state.
  const std::optional<plugin::HostView> host = c->Queries().Host();
  // A catalog that cannot be read counts as empty: no server then shows as standby, and the
  // request still succeeds.
  const auto catalog = c->MCPAdmin().MCPCatalogTools().value_or(std::map<std::string, int>{});
  // The stamp is taken before the states are read, so a change made while
  // they are read leaves a key that the next request no longer matches.
  const std::string key =
      fmt::format("{}\n{}\n", static_cast<const void*>(c.get()), mcpInputsStamp(c->Queries().WorkspaceRoot())) +
      mcpLiveKey(host, catalog);
  // This first look is taken without the building lock, so a hit does not wait while another
  // request builds rows.
  std::shared_ptr<const std::string> rows = cache.share(key);
  if (!rows) {
    std::lock_guard lock(building);
    // Looked up again under the lock, since the request that held it before may have built the
    // same rows.
    rows = cache.share(key);
    if (!rows) {
      auto encoded = json::Encode(mcpRows(c->MCPAdmin().ConfiguredMCPServers(), host, catalog));
      // Nothing is kept after a failure, so the next request tries again.
      if (!encoded) return writeErr(w, 500, encoded.error());
      // The copy has to come before the next line, which moves the string into the cache. This
      // request goes on with its own copy, whatever the cache holds later.
      rows = std::make_shared<const std::string>(*encoded);
      cache.put(key, std::move(*encoded));
    }
  }
  // The scope is worked out for each request and not cached. It is encoded before the status is
  // sent, so a failure can still be answered with 500.
  auto scope = json::Encode(currentCapabilityScope(s));
  if (!scope) return writeErr(w, 500, scope.error());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The rows are already JSON text, so the object is put together by hand:
  // {"servers":[…],"scope":…}. A failed write skips the rest.
  if (w.Write("{\"servers\":") && w.Write(*rows)) w.Write(",\"scope\":" + *scope + "}\n");
}

// The name of POST /mcp/reconnect and /mcp/remove, read strictly.
std::optional<std::string> decodeMCPName(ResponseWriter& w, const Request& r) {
  // An empty result means that the refusal has been written, so callers return without answering
  // again.
  nlohmann::json body;
  if (!decodeBody(w, r, {"name"}, body)) return std::nullopt;
  std::string name;
  if (!body.is_object() || !bodyText(body, "name", name)) {
    refuse(w, 400, "request.bad_body", "the request body could not be read");
    return std::nullopt;
  }
  name = text::Trimmed(name);
  // Tested after trimming, so a name of blanks counts as missing.
  if (name.empty()) {
    refuseMissing(w, "name");
    return std::nullopt;
  }
  return name;
}

void mcpReconnect(Server& s, ResponseWriter& w, const Request& r) {
  auto name = decodeMCPName(w, r);
  if (!name) return;
  auto tools = s.ctl()->MCPAdmin().ReconnectMCPServer(*name);
  // Any error of the reconnect gives 502 with a body shaped like a row, so the page can show the
  // failed state and its reason.
  if (!tools) return writeJSONStatus(w, 502, {{"name", *name}, {"state", "failed"}, {"error", tools.error().Message()}});
  writeJSON(w, {{"name", *name}, {"state", "ready"}, {"tools", *tools}});
}

void mcpEnabled(Server& s, ResponseWriter& w, const Request& r) {
  auto in = decodeSwitch(w, r);
  if (!in) return;
  // The root is settled before anything is switched, so a refused one changes nothing.
  auto where = resolveRequestedRoot(s, w, in->root);
  if (where.refused) return;
  if (where.other) return switchForProject(w, where, *in, true);
  // Clearing removes the override of one scope and ignores the enabled value of the request. What
  // then applies depends on the remaining configuration, so it is read back for the answer.
  if (in->clear) {
    if (Error err = s.ctl()->MCPAdmin().ClearMCPServerOverride(in->name, in->scope)) return writeErr(w, 400, err);
    auto now = s.ctl()->MCPAdmin().MCPServerEnabled(in->name);
    if (!now) return writeErr(w, 400, now.error());
    return writeJSON(w, {{"name", in->name}, {"enabled", *now}, {"cleared", true}});
  }
  if (Error err = s.ctl()->MCPAdmin().SetMCPServerEnabled(in->name, in->scope, in->enabled)) return writeErr(w, 400, err);
  writeJSON(w, {{"name", in->name}, {"enabled", in->enabled}, {"scope", in->scope}});
}

// A missing or null key is accepted and leaves out unchanged. When a value is not text, out may
// already hold earlier pairs, so the caller has to discard it.
bool stringMap(const nlohmann::json& obj, const char* key, config::StringMap& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

void mcpInstall(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kMCPBodyLimit);
  config::PluginEntry e;
  std::string scope;
  bool ok = body && bodyText(*body, "scope", scope);
  if (ok) {
    static const nlohmann::json kNone = nlohmann::json::object();
    auto it = body->find("server");
    // An absent or null server reads as an empty object: it passes the type checks and goes on
    // with empty fields. Only a value of another type is refused here.
    const nlohmann::json& server = it == body->end() || it->is_null() ? kNone : *it;
    ok = server.is_object() && bodyText(server, "name", e.Name) && bodyText(server, "transport", e.Type) &&
         bodyText(server, "command", e.Command) && bodyText(server, "url", e.URL) &&
         stringMap(server, "env", e.Env) && stringMap(server, "headers", e.Headers);
    // find gives the end iterator when server is not an object, so this line is reached without
    // harm after a failed check. ok is tested first, before args is looked at.
    if (auto args = server.find("args"); ok && args != server.end() && !args->is_null()) {
      ok = args->is_array();
      // When args is not an array the loop runs over an empty one, and ok is already false.
      for (const auto& a : ok ? *args : nlohmann::json::array()) {
        // The loop continues after a bad element, but ok stays false and the half-filled entry is
        // dropped below.
        if (!a.is_string()) ok = false;
        else e.Args.push_back(a.get<std::string>());
      }
    }
  }
  if (!ok) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  e.Name = text::Trimmed(e.Name);
  e.Type = text::Trimmed(e.Type);
  // Stdio is stored as no transport at all, so naming it and leaving it out give the same entry.
  // The comparison is exact: "STDIO" stays as written.
  if (e.Type == "stdio") e.Type.clear();
  e.Command = text::Trimmed(e.Command);
  e.URL = text::Trimmed(e.URL);
  std::string chosen = text::ToLowerASCII(text::TrimSpace(scope));
  // A missing or unknown scope falls back to the user's. Case and outer blanks were removed above,
  // so they do not cause the fallback.
  if (chosen != control::kMCPScopeLocal && chosen != control::kMCPScopeProject) chosen = control::kMCPScopeUser;
  auto installed = s.ctl()->MCPAdmin().InstallMCPServer(e, chosen);
  if (!installed) return saveFailed(w, 500, "mcp.install_failed", installed.error());
  writeJSON(w, installed->ToJSON());
}

void mcpRemove(Server& s, ResponseWriter& w, const Request& r) {
  auto name = decodeMCPName(w, r);
  if (!name) return;
  const control::MCPRemoval removed = s.ctl()->MCPAdmin().RemoveMCPServer(*name);
  if (removed.Err) return saveFailed(w, 400, "mcp.remove_failed", removed.Err);
  // The configuration is read again after the removal, because the same name may still be declared
  // in another place. The page can then tell that the server has not gone for good.
  bool still = false;
  for (const auto& st : s.ctl()->MCPAdmin().ConfiguredMCPServers()) still |= st.Entry.Name == *name;
  writeJSON(w, {{"name", *name}, {"disconnected", removed.Disconnected}, {"stillConfigured", still}});
}

}  // namespace

// Goes through a scratch row, so rows built elsewhere get the same cleaning and shortening as
// those of GET /mcp. If nothing was remembered, the given row stays as it is; otherwise the tool
// count is written even at 0.
void addRememberedFacts(OJ& row, const control::MCPServerState& st) {
  mcpRow facts;
  remember(facts, &st);
  if (!facts.remembered) return;
  if (!facts.description.empty()) row["description"] = facts.description;
  row["tools"] = facts.tools;
  if (!facts.toolList.empty()) row["toolList"] = facts.toolList;
  row["remembered"] = true;
  if (facts.stale) row["stale"] = true;
}

bool disconnectPaneMCPServer(Server& s, std::string_view name) { return s.ctl()->MCPAdmin().DisconnectMCPServer(name); }

void registerMCPRoutes(settingsRoutes& rt) {
  // Each handler holds its own copy of this pointer, so the server must outlive the routes, while
  // rt need not.
  Server* s = &rt.server();
  rt.open("GET /mcp", [s](ResponseWriter& w, const Request& r) { mcp(*s, w, r); });
  // Open, unlike the three below: its body carries only a name, so no command or setting can be
  // sent with it.
  rt.open("POST /mcp/reconnect", [s](ResponseWriter& w, const Request& r) { mcpReconnect(*s, w, r); });
  rt.gated("POST /mcp/enabled", mcpEditRefusal(), [s](ResponseWriter& w, const Request& r) { mcpEnabled(*s, w, r); });
  rt.gated("POST /mcp/install", mcpEditRefusal(), [s](ResponseWriter& w, const Request& r) { mcpInstall(*s, w, r); });
  rt.gated("POST /mcp/remove", mcpEditRefusal(), [s](ResponseWriter& w, const Request& r) { mcpRemove(*s, w, r); });
}

}  // namespace qm::serve
