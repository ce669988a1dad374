/*
 * Turns one request from the model into either a finished text result or a named target tool with
 * its arguments. ResolveCall does the deciding: list and inspect are answered on the spot, decline
 * yields a result plus a deferred Commit, and call is routed by the form of its id to a registry
 * tool, a skill tool, an MCP server or an MCP tool. Execute is the direct path on top of it: it
 * resolves, runs Commit if there is one, then runs the target and records the outcome. The ledger,
 * the audit and the registry may each be absent, so uses of them are guarded.
 */
#include "agent/capability/use_capability.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/capability/mcp_ondemand_internal.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "plugin/schema_cache.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/arg_contract.h"

namespace qm::agent {
namespace {

using njson = nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kUseCapabilityDescription =
    "Unified capability proxy with a fixed schema: list catalog capabilities, inspect one (metadata plus its input "
    "schema), call a capability by stable id (tool:grep, skill:review, task:subagent, mcp-tool:server/tool), or "
    "decline a prefer capability with a non-empty reason. action=list names every callable id and its aliases; "
    "inspect one for its arguments before calling. Calling does not change the provider-visible tool schema. "
    "Resolved writers still pass permission, plan mode, sandbox, write-path, and workspace-lease checks. The Planner "
    "leaves destructive MCP for the Executor.";

// Only action is required by the schema, because the needs of the other members depend on the
// action. ResolveCall enforces those itself: an id for inspect, decline and call, and a reason for
// decline.
constexpr std::string_view kUseCapabilitySchema =
    R"({"type":"object","properties":{"action":{"type":"string","description":"list | inspect | call | decline"},)"
    R"("capability_id":{"type":"string","description":"Capability id such as skill:review, task:subagent, )"
    R"(mcp-server:github, or mcp-tool:github/search_issues. Not required for action=list."},)"
    R"("arguments":{"type":"object","description":"Raw MCP tool arguments for action=call"},)"
    R"("reason":{"type":"string","description":"Required non-empty reason when action=decline"}},)"
    R"("required":["action"]})";

// Two overloads because the key order differs: njson keeps its keys sorted, ordered_json in
// insertion order. A value that can't be encoded becomes the text "null" instead of an error.
std::string indented(const njson& v) {
  auto out = json::EncodeIndent(v, "", "  ");
  return out ? *out : "null";
}
std::string indented(const ordered_json& v) {
  auto out = json::EncodeIndent(v, "", "  ");
  return out ? *out : "null";
}

// Suffix for a "capability_id is required" error when the model put the id one level too deep. For
// {"action":"inspect","arguments":{"capability_id":"skill:review"}} the id is found inside
// arguments and the hint is added. Blank, undecodable or non-object arguments give an empty
// suffix, so the plain error stands.
std::string misplacedArgumentHint(std::string_view arguments, std::string_view key) {
  if (text::TrimSpace(arguments).empty()) return "";
  auto obj = json::Decode(arguments);
  if (!obj || !obj->is_object() || !obj->contains(std::string(key))) return "";
  return text::Sprintf(
      " \u2014 it is nested inside \"arguments\"; move %q up beside \"action\" and leave only the capability's own "
      "arguments inside",
      key);
}

// The member's text, Go's rules for a string field: null leaves it empty.
Error stringMember(const njson& raw, std::string_view key, std::string& out) {
  auto it = raw.find(std::string(key));
  // A missing member succeeds and leaves out untouched, so callers pass a string that starts empty
  // and decide for themselves whether empty is allowed.
  if (it == raw.end()) return {};
  auto v = json::Decode(json::RawText(*it));
  if (!v) return v.error();
  if (v->is_null()) return {};
  if (!v->is_string())
    return json::FieldTypeError(json::KindName(*v), "useCapabilityArgs." + std::string(key), "string");
  out = v->get<std::string>();
  return {};
}

}  // namespace

UseCapabilityTool::UseCapabilityTool(UseCapabilityOptions o) : o_(std::move(o)) {}

UseCapabilityToolPtr NewUseCapabilityTool(UseCapabilityOptions o) {
  return std::make_shared<UseCapabilityTool>(std::move(o));
}

std::string UseCapabilityTool::Description() const { return std::string(kUseCapabilityDescription); }
std::string UseCapabilityTool::Schema() const { return std::string(kUseCapabilitySchema); }

std::shared_ptr<UseCapabilityTool> UseCapabilityTool::CloneForAgent(capability::LedgerPtr ledger,
                                                                    capability::AuditPtr audit) const {
  // The copy differs from this tool in ledger and audit alone. It keeps the same weak registry,
  // catalog callback, host and runtime, so a clone resolves against the same tools.
  UseCapabilityOptions o = o_;
  o.Ledger = std::move(ledger);
  o.Audit = std::move(audit);
  return NewUseCapabilityTool(std::move(o));
}

tool::ToolPtr UseCapabilityTool::CopyForSubagent() const {
  return CloneForAgent(std::make_shared<capability::Ledger>(), std::make_shared<capability::Audit>());
}

// Asks the callback each time and keeps no copy, so two calls in one turn may see different
// catalogs.
capability::Catalog UseCapabilityTool::currentCatalog() const {
  return o_.Catalog ? o_.Catalog() : capability::Catalog{};
}

// ---- Resolution ----

Result<tool::ResolvedCall> UseCapabilityTool::ResolveCall(const Context& ctx, std::string_view raw) {
  // Decodes just the top level. The value of arguments stays raw text, so it can be handed to the
  // target without a decode and encode that might alter it.
  auto members = json::DecodeRawObject(raw);
  if (!members) return Fail(text::GoErrorf("invalid args: %w", members.error()));
  args a;
  std::string action;
  // The members are checked whatever the action is, and the first bad one ends the call:
  // {"action":"list","reason":5} fails although list has no use for a reason.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"action", &a.action},
                          {"capability_id", &a.id},
                          {"reason", &a.reason}}) {
    if (Error e = stringMember(*members, key, *out)) return Fail(text::GoErrorf("invalid args: %w", e));
  }
  if (auto it = members->find("arguments"); it != members->end()) a.arguments = json::RawText(*it);
  a.id = text::Trimmed(a.id);
  // The action is matched without regard to case or outer blanks, so " List " becomes "list". The
  // id is trimmed but keeps its case. a.action stays as given for the unknown-action message at
  // the end.
  action = text::ToLower(text::TrimSpace(a.action));

  tool::ResolvedCall base;
  base.DisplayName = "use_capability";
  base.ProxyAction = action;
  base.CapabilityID = a.id;
  base.Args = a.arguments;

  if (action == "list" || action == "inspect") {
    if (action == "inspect" && a.id.empty())
      return Fail(Error::New("capability_id is required for action=inspect" +
                             misplacedArgumentHint(a.arguments, "capability_id")));
    auto out = action == "list" ? listCapabilities() : inspect(a.id);
    // These two actions finish here and set no Commit, so the audit entry is made now, before the
    // error return, to cover failures too. The third argument is true for a failure.
    if (o_.Audit) o_.Audit->RecordMCPProxy(true, false, !out);
    if (!out) return Fail(out.error());
    base.SkipExecute = true;
    base.ReadOnly = true;
    base.Result = std::move(*out);
    return base;
  }
  if (action == "decline") {
    if (a.id.empty())
      return Fail(Error::New("capability_id is required for action=decline" +
                             misplacedArgumentHint(a.arguments, "capability_id")));
    const std::string reason = text::Trimmed(a.reason);
    if (reason.empty()) return Fail(Error::New("reason is required for action=decline"));
    // A require policy blocks the decline while resolving, before any state changes. An id with no
    // ledger entry, or a call without a ledger, passes this check.
    if (o_.Ledger) {
      if (auto e = o_.Ledger->Get(a.id); e && e->Policy == capability::kPolicyRequire)
        return Fail(text::GoErrorf("cannot decline a require capability %q", a.id));
    }
    base.SkipExecute = true;
    base.ReadOnly = true;
    base.Result = text::Sprintf("declined capability %s: %s", a.id, reason);
    // The ledger is changed only when the caller runs Commit, so resolving a decline has no effect
    // by itself. The lambda holds its own shared pointers and strings and doesn't depend on this
    // tool or the parsed arguments still existing. If MarkDeclined fails, the decline is not
    // counted in the audit.
    base.Commit = [ledger = o_.Ledger, audit = o_.Audit, id = a.id, reason]() -> Result<> {
      if (ledger) {
        if (Error e = ledger->MarkDeclined(id, reason)) return Fail(e);
      }
      if (audit) audit->RecordDecline();
      return {};
    };
    return base;
  }
  if (action == "call") {
    if (a.id.empty())
      return Fail(Error::New("capability_id is required for action=call" +
                             misplacedArgumentHint(a.arguments, "capability_id")));
    return resolveCall(ctx, base, a);
  }
  return Fail(text::GoErrorf("unknown action %q; use list, inspect, call, or decline", a.action));
}

Result<tool::ResolvedCall> UseCapabilityTool::resolveCall(const Context& ctx, const tool::ResolvedCall& base,
                                                          const args& a) const {
  const std::string& id = a.id;
  // The order of these tests decides the route. The tool: and skill: prefixes go first and need no
  // catalog entry; then a catalog entry of kind tool is sent to its ToolName; what is left must be
  // an MCP id. "tool: grep" loses its five-character prefix and the blank, and looks up "grep".
  if (id.starts_with("tool:")) return resolveRegistryTool(base, text::TrimSpace(id.substr(5)), id, a.arguments);
  if (id.starts_with("skill:")) return resolveSkillCall(base, text::TrimSpace(id.substr(6)), id, a.arguments);
  const capability::Catalog cat = currentCatalog();
  if (auto e = cat.Lookup(id); e && e->Kind == capability::kKindTool && !e->ToolName.empty())
    return resolveRegistryTool(base, e->ToolName, id, a.arguments);
  // A bare "mcp-server:" has no name, so this test is false and the parser below rejects the id
  // with an error.
  if (std::string server; parseMCPServerCapabilityID(id, server)) return resolveServerConnect(ctx, server, base);
  std::string server, toolName;
  if (Error e = parseMCPCapabilityID(id, server, toolName)) return Fail(e);
  return resolveMCPTool(base, server, toolName, id, a.arguments);
}

Result<tool::ResolvedCall> UseCapabilityTool::resolveRegistryTool(tool::ResolvedCall base, std::string_view name,
                                                                  std::string_view id,
                                                                  std::string_view arguments) const {
  // A malformed id is an error, while a well-formed id whose tool can't be found becomes an
  // unavailable result, which the model reads as ordinary output and the ledger records.
  if (name.empty()) return Fail(text::GoErrorf("capability id %q is missing a tool name", id));
  // Proxying itself would nest one resolution in another. The check is on the resolved name, so it
  // also catches a catalog entry whose ToolName leads back here.
  if (name == "use_capability") return Fail(Error::New("cannot proxy use_capability through itself"));
  auto reg = o_.Registry.lock();
  if (!reg) return resolveUnavailable(std::move(base), name, id, "tool registry is unavailable");
  auto t = reg->Get(name);
  if (!t)
    return resolveUnavailable(std::move(base), name, id,
                              text::Sprintf("tool %q is not registered in this session", name));
  base.Target = t;
  base.TargetName = std::string(name);
  // The proxy reports itself as read-only, so the resolved call has to carry the target's own
  // answer; otherwise a writer called through it would look like a reader.
  base.ReadOnly = t->ReadOnly();
  // Blank arguments become an empty object so the target gets valid JSON. Other text, including
  // "null", passes unchanged.
  base.Args = text::TrimSpace(arguments).empty() ? "{}" : std::string(arguments);
  return base;
}

Result<tool::ResolvedCall> UseCapabilityTool::resolveSkillCall(tool::ResolvedCall base, std::string_view skill,
                                                               std::string_view id, std::string_view arguments) const {
  if (skill.empty()) return Fail(text::GoErrorf("capability id %q is missing a skill name", id));
  auto reg = o_.Registry.lock();
  if (!reg) return resolveUnavailable(std::move(base), "run_skill", id, "tool registry is unavailable");
  tool::ToolPtr t;
  std::string name;
  // Tried in order of preference; the first one registered takes the call, so read_skill is used
  // only when the other two are missing.
  for (std::string_view n : {"run_skill", "read_only_skill", "read_skill"}) {
    if ((t = reg->Get(n))) {
      name = std::string(n);
      break;
    }
  }
  if (!t)
    return resolveUnavailable(std::move(base), "run_skill", id,
                              text::Sprintf("skill tools are not available for %q", skill));
  std::string a(arguments);
  const std::string_view trimmed = text::TrimSpace(arguments);
  // The skill tool learns which skill to run from a name member, so the one in the id is filled
  // in. For skill:review, blank or null arguments become {"name":"review"}, and {"task":"x"} gains
  // name "review". An object that already has a name, a non-object or undecodable text goes
  // through as it is, for the target to judge.
  if (trimmed.empty() || trimmed == "null") {
    a = ordered_json{{"name", std::string(skill)}}.dump();
  } else if (auto obj = json::Decode(arguments); obj && obj->is_object() && !obj->contains("name")) {
    (*obj)["name"] = std::string(skill);
    if (auto enc = json::Encode(*obj)) a = *enc;
  }
  base.Target = t;
  base.TargetName = name;
  base.ReadOnly = t->ReadOnly();
  base.Args = std::move(a);
  return base;
}

// Builds a finished result, not an error, for a call that has nothing to run. SkipExecute keeps
// callers from looking for a Target, which stays unset, and Unavailable keeps Execute from marking
// the call as succeeded.
tool::ResolvedCall UseCapabilityTool::resolveUnavailable(tool::ResolvedCall base, std::string_view target,
                                                         std::string_view ledger_id, std::string_view reason) const {
  base.TargetName = std::string(target);
  base.Unavailable = true;
  base.UnavailableReason = std::string(reason);
  base.SkipExecute = true;
  base.Result = "capability unavailable: " + std::string(reason);
  base.ReadOnly = false;
  // The id and reason are copied into strings because the views passed in may be gone by the time
  // Commit runs. The ledger entry goes under the capability id, not the target's name.
  base.Commit = [ledger = o_.Ledger, audit = o_.Audit, id = std::string(ledger_id),
                 r = std::string(reason)]() -> Result<> {
    if (ledger) ledger->MarkUnavailable(id, r);
    if (audit) audit->RecordMCPProxy(false, true, true);
    return {};
  };
  return base;
}

Error UseCapabilityTool::recordCallFailure(const Error& err, const tool::ResolvedCall& r) const {
  // The ledger gets the original message. The error handed back goes through withContractHint,
  // which also sees the target and the arguments it was given.
  if (o_.Ledger) o_.Ledger->MarkFailed(r.CapabilityID, err.Message());
  if (o_.Audit) o_.Audit->RecordMCPProxy(false, true, true);
  return tool::withContractHint(err, r.Target, r.Args);
}

Result<std::string> UseCapabilityTool::Execute(const Context& ctx, std::string_view raw) {
  auto r = ResolveCall(ctx, raw);
  if (!r) return Fail(r.error());
  if (r->SkipExecute) {
    // Commit runs before the result is returned, so a failed commit replaces the prepared text
    // with its error.
    if (r->Commit) {
      if (auto c = r->Commit(); !c) return Fail(c.error());
    }
    // Covers calls that finished during resolution and so never reach the accounting below.
    // Unavailable ones are left out because their Commit has already recorded them, and list,
    // inspect and decline because they invoke nothing.
    if (r->ProxyAction == "call" && !r->Unavailable) {
      if (o_.Ledger) o_.Ledger->MarkSucceeded(r->CapabilityID);
      if (o_.Audit) o_.Audit->RecordMCPProxy(false, true, false);
    }
    return r->Result;
  }
  if (!r->Target) return Fail(text::GoErrorf("no target tool resolved for %s", r->CapabilityID));
  // Marked before the target runs; the entry then moves to failed through recordCallFailure or to
  // succeeded after a good return.
  if (o_.Ledger) o_.Ledger->MarkInvoked(r->CapabilityID);
  if (o_.Audit) o_.Audit->RecordMCPProxy(false, true, false);
  auto out = r->Target->Execute(ctx, r->Args);
  if (!out) return Fail(recordCallFailure(out.error(), *r));
  if (o_.Ledger) o_.Ledger->MarkSucceeded(r->CapabilityID);
  return out;
}

// Answers true whenever parallel running can't be justified: unreadable input, an id not in the
// catalog, or an entry not marked read-only. Of the actions, list is false at once, call is looked
// into, and the others, inspect included, are true.
bool UseCapabilityTool::Sequential(const Context& ctx, std::string_view raw) {
  auto members = json::DecodeRawObject(raw);
  if (!members) return true;
  std::string action, id;
  if (stringMember(*members, "action", action) || stringMember(*members, "capability_id", id)) return true;
  action = text::ToLower(text::TrimSpace(action));
  if (action == "list") return false;
  if (action != "call") return true;
  std::string inner;
  if (auto it = members->find("arguments"); it != members->end()) inner = json::RawText(*it);
  auto e = currentCatalog().Lookup(text::TrimSpace(id));
  if (!e || !e->ReadOnly) return true;
  auto reg = o_.Registry.lock();
  // A read-only entry with no tool behind it, or with the registry gone, leaves no target to ask,
  // so its catalog flag settles the matter.
  if (e->ToolName.empty() || !reg) return false;
  auto t = reg->Get(e->ToolName);
  if (!t) return true;
  // The target decides with the nested arguments, not the proxy's own, since its answer may depend
  // on them.
  return tool::RunsSequentially(t.get(), ctx, inner);
}

// ---- Listing and inspection ----

std::string UseCapabilityTool::listServers() const {
  std::map<std::string, plugin::Spec> byName;
  // The map sorts the rows by name, and emplace keeps the first spec when a name occurs twice.
  for (const mcpRuntimeServer& s : configuredServers()) byName.emplace(s.entry.Name, s.spec);
  std::map<std::string, std::string> failures;
  if (o_.Host)
    for (const plugin::Failure& f : o_.Host->Failures()) failures[f.Name] = f.Error;
  ordered_json rows = ordered_json::array();
  for (const auto& [name, spec] : byName) {
    const plugin::Spec resolved = plugin::ResolveStoredAuthorization(Background(), spec);
    // Connected needs both a resolved authorization and a client for that very spec, so a client
    // without authorization is not shown as ready.
    const bool connected = resolved.Authorized && o_.Host && o_.Host->HasClientForSpec(resolved);
    std::string status = "configured";
    if (connected) {
      // A live connection outranks a recorded failure: a server that failed earlier and is now
      // connected shows "ready". A failure with blank text leaves the status at "configured".
      status = "ready";
    } else if (auto f = failures.find(name); o_.Host && f != failures.end() && !text::TrimSpace(f->second).empty()) {
      status = "failed";
    }
    rows.push_back(ordered_json{{"name", name},
                                {"capability_id", "mcp-server:" + name},
                                {"status", status},
                                {"authorized", resolved.Authorized},
                                {"connected", connected}});
  }
  return indented(ordered_json{
      {"servers", rows},
      {"note",
       "list does not start MCP servers. Call action=call on mcp-server:<name> to connect after authorization, or "
       "mcp-tool:<server>/<tool> for a concrete tool."}});
}

Result<std::string> UseCapabilityTool::listCapabilities() const {
  auto reg = o_.Registry.lock();
  ordered_json caps = ordered_json::array();
  for (const capability::Entry& e : currentCatalog().Entries) {
    // Skips tools the model can already call directly. With the registry gone this can't be known,
    // so every tool entry is listed.
    if (e.Kind == capability::kKindTool && reg && reg->ProviderVisible(e.ToolName)) continue;
    ordered_json c;
    c["id"] = e.ID;
    // Empty members are left out to keep the list short, so a row without read_only is one whose
    // entry is not marked read-only.
    if (!e.Aliases.empty()) c["aliases"] = e.Aliases;
    c["kind"] = e.Kind;
    c["name"] = e.Name;
    if (!e.Status.empty()) c["status"] = e.Status;
    if (e.ReadOnly) c["read_only"] = true;
    if (!e.Description.empty()) c["description"] = e.Description;
    caps.push_back(std::move(c));
  }
  // listServers returns text, which is decoded again so that its rows become a real array in this
  // object and not a quoted string. The ordered form keeps the members of each row in place.
  auto servers = json::DecodeOrdered(listServers());
  if (!servers) return Fail(servers.error());
  ordered_json out;
  // An empty list is written as null, not as [].
  out["capabilities"] = caps.empty() ? ordered_json(nullptr) : caps;
  out["servers"] = (*servers)["servers"];
  out["note"] =
      "Call action=call with a capability_id to invoke a non-core tool, skill, MCP tool, or other catalog entry "
      "without changing the provider tool schema. " +
      (*servers)["note"].get<std::string>();
  return indented(out);
}

// Starts with the entry's metadata as JSON and, for MCP entries, may append a plain-text section,
// so the whole need not be one JSON document. The tools come from the connected server if the host
// has it, otherwise from the cached schema; with neither, the text tells how to connect.
Result<std::string> UseCapabilityTool::inspect(std::string_view id) const {
  auto found = currentCatalog().Lookup(id);
  if (!found) return Fail(text::GoErrorf("unknown capability_id %q", id));
  const capability::Entry& e = *found;
  njson o;
  o["id"] = e.ID;
  o["kind"] = e.Kind;
  o["name"] = e.Name;
  o["description"] = e.Description;
  o["status"] = e.Status;
  o["read_only"] = e.ReadOnly;
  o["auto_use"] = e.AutoUse;
  o["requires"] = e.Requires.empty() ? njson(nullptr) : njson(e.Requires);
  o["profiles"] = e.Profiles.empty() ? njson(nullptr) : njson(e.Profiles);
  o["tool_name"] = e.ToolName;
  o["auto_start"] = e.AutoStart;
  if (!e.Aliases.empty()) o["aliases"] = e.Aliases;
  if (e.Kind == capability::kKindTool) {
    if (auto reg = o_.Registry.lock()) {
      if (auto t = reg->Get(e.ToolName)) o["input_schema"] = json::Raw(t->Schema());
    }
  }
  std::string out = indented(o);
  if (e.Kind != capability::kKindMCPServer && e.Kind != capability::kKindMCPTool) return out;
  std::string server = !e.Source.empty() ? e.Source : e.ConnectName;
  std::string filter;
  if (e.Kind == capability::kKindMCPTool) {
    std::string s, t;
    // For an MCP tool the id must parse and name the same server as the entry, or the metadata is
    // returned alone. With source "github", mcp-tool:github/search_issues sets filter to
    // "search_issues"; with source "gitlab" it stops here. An entry without a server takes it from
    // the id.
    if (parseMCPCapabilityID(e.ID, s, t) || (!server.empty() && s != server)) return out;
    if (server.empty()) server = s;
    filter = t;
  }
  if (server.empty()) return out;
  if (o_.Runtime && !o_.Runtime->serverEnabled(server)) return out + "\n\nServer is disabled in this session.";
  if (o_.Host && o_.Host->has(server)) {
    auto tools = serverTools(Background(), server);
    // A listing failure is added to the text and is not returned as an error, so the metadata
    // already gathered still reaches the model.
    if (!tools) return out + "\n\nTool listing failed: " + tools.error().Message();
    std::vector<tool::ToolPtr> shown;
    for (const tool::ToolPtr& t : *tools) {
      auto* m = dynamic_cast<const tool::MCPMetadata*>(t.get());
      // An empty filter, as for a server entry, shows every tool. Otherwise the raw MCP name must
      // match, which a tool without MCP metadata can't do, and the loop stops at the first match.
      if (filter.empty() || (m && m->MCPRawToolName() == filter)) shown.push_back(t);
      if (!filter.empty() && !shown.empty()) break;
    }
    return out + "\n\nTools:\n" + inspectToolListJSON(server, shown);
  }
  auto spec = specFor(server);
  if (!spec) return out;
  auto cached = plugin::LoadCachedSchemaForSpec(*spec);
  if (cached && !cached->Tools.empty()) {
    ordered_json list = ordered_json::array();
    for (const plugin::CachedTool& t : cached->Tools) {
      // If the cache holds tools but none matches the filter, the list is printed as an empty
      // array.
      if (!filter.empty() && t.Name != filter) continue;
      ordered_json o;
      // The id is built from the raw tool name, which is what parseMCPCapabilityID gives back when
      // the model calls it; name holds the form made by plugin::toolName.
      o["id"] = "mcp-tool:" + server + "/" + t.Name;
      o["name"] = plugin::toolName(server, t.Name);
      o["description"] = t.Description;
      o["read_only"] = t.ReadOnly;
      if (!t.Schema.empty()) o["input_schema"] = json::RawOrdered(t.Schema);
      list.push_back(std::move(o));
    }
    return out + "\n\nTools (from cached schema; server not started):\n" + indented(list);
  }
  return out +
         "\n\nServer not connected and no cached tool schema; call use_capability(action=\"call\", "
         "capability_id=\"mcp-server:" +
         server + "\") to connect (after approval) and list its tools.";
}

// ---- Id parsers ----

bool parseMCPServerCapabilityID(std::string_view id, std::string& server) {
  constexpr std::string_view kPrefix = "mcp-server:";
  if (!id.starts_with(kPrefix)) return false;
  // Written before the test, so server is empty after a false return for a blank name and
  // untouched when the prefix is missing.
  server = text::Trimmed(id.substr(kPrefix.size()));
  return !server.empty();
}

Error parseMCPCapabilityID(std::string_view raw, std::string& server, std::string& tool) {
  const std::string id = text::Trimmed(raw);
  if (id.starts_with("mcp-tool:")) {
    const std::string rest = id.substr(9);
    const size_t slash = rest.find('/');
    // Splits at the first slash, so a tool name may contain more: "mcp-tool:github/a/b" gives
    // "github" and "a/b". Both sides must be non-empty: "mcp-tool:/x" has its slash at 0, and in
    // "mcp-tool:github/" the slash at 6 ends the seven characters. The outputs are set only on
    // success.
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size())
      return text::GoErrorf("invalid mcp-tool id %q; want mcp-tool:<server>/<tool>", id);
    server = rest.substr(0, slash);
    tool = rest.substr(slash + 1);
    return {};
  }
  if (id.starts_with("mcp-server:"))
    return text::GoErrorf(
        "%q is a server id; call it directly to connect and list tools, or use mcp-tool:<server>/<tool>", id);
  return text::GoErrorf("action=call requires an mcp-tool capability id, got %q", id);
}

}  // namespace qm::agent
