/*
 * Turns the tool registry, the skills and the configured MCP servers into one sorted list of
 * capabilities, each with a status that tells whether it can be used now. BuildCatalog gathers
 * rows from the three sources, corrects the registry rows of servers that are disabled or failed,
 * keeps the best row for each ID, then sorts and fingerprints the result. Lookups then work on
 * that finished list. The loaders at the end read tool lists from the schema cache, together with
 * a flag that tells whether the stored key still matches.
 */
#include "capability/catalog.h"

#include <algorithm>

#include "hash/hash.h"
#include "config/storage.h"
#include "plugin/schema_cache.h"
#include "text/strings.h"
#include "tool/registry.h"

namespace qm::capability {
namespace {

// Changes ASCII letters only; other bytes pass through, whatever the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Decides which of two rows with the same ID survives; the higher rank wins. Disabled and unknown
// statuses share 0.
int statusRank(std::string_view s) {
  if (s == kStatusReady) return 4;
  if (s == kStatusConfigured) return 3;
  if (s == kStatusStale) return 2;
  if (s == kStatusFailed) return 1;
  return 0;
}

template <class M>
const typename M::mapped_type* lookupIn(const M& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A failure text of blanks alone counts as no failure; any other is returned untrimmed.
std::string failureOf(const Inputs& in, const std::string& server) {
  const std::string* f = lookupIn(in.Failures, server);
  return f && !text::TrimSpace(*f).empty() ? *f : "";
}

}  // namespace

// Trims, drops blanks and keeps the first of equal items in order: {" a ", "", "a", "b"} gives
// {"a", "b"}. Case matters, so "A" and "a" both stay.
std::vector<std::string> cleanList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t = text::Trimmed(item);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Unknown profile names are dropped silently, so a list of nothing but unknown names comes out the
// same as an empty one.
std::vector<std::string> normalizeProfiles(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string p = lower(text::Trimmed(item));
    if (p != "economy" && p != "balanced" && p != "vedidadu") continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

// Case and outer spaces are forgiven, so " Require " gives "require". An empty result means unset
// or unknown, and appendSkillEntries then picks a default.
std::string normalizeAutoUse(std::string_view v) {
  std::string s = lower(text::Trimmed(v));
  if (s == "off" || s == "prefer" || s == "require" || s == "suggest") return s;
  return "";
}

namespace {

void appendSkillEntries(std::vector<Entry>& out, const std::vector<skill::Skill>& skills,
                        const std::vector<tool::ContractEntry>& tools) {
  // One of these three tools in the registry is enough to make every skill ready; without them the
  // skills are merely configured and name "skills" as the source to connect.
  bool present = false;
  for (const tool::ContractEntry& t : tools)
    if (t.Name == "run_skill" || t.Name == "read_skill" || t.Name == "read_only_skill") present = true;
  for (const skill::Skill& s : skills) {
    Entry e;
    e.ID = "skill:" + s.Name;
    e.Kind = kKindSkill;
    e.Name = s.Name;
    e.Description = s.Description;
    e.Source = s.Scope;
    e.Status = present ? kStatusReady : kStatusConfigured;
    if (!present) e.ConnectSource = "skills";
    e.ToolName = "run_skill";
    e.Cost = text::Trimmed(s.Cost);
    e.Triggers = cleanList(s.Triggers);
    e.NegativeTriggers = cleanList(s.NegativeTriggers);
    e.Requires = cleanList(s.Requires);
    e.Profiles = normalizeProfiles(s.Profiles);
    e.AutoUse = normalizeAutoUse(s.AutoUse);
    // A skill that sets no valid mode is preferred if it has triggers and only suggested if it has
    // none.
    if (e.AutoUse.empty()) e.AutoUse = s.Triggers.empty() ? "suggest" : "prefer";
    out.push_back(std::move(e));
  }
}

void appendToolEntries(std::vector<Entry>& out, const std::vector<tool::ContractEntry>& tools) {
  for (const tool::ContractEntry& t : tools) {
    Entry e;
    e.ID = "tool:" + t.Name;
    e.Kind = kKindTool;
    e.Name = t.Name;
    e.ToolName = t.Name;
    e.Description = text::Trimmed(t.Description);
    e.Status = kStatusReady;
    e.ReadOnly = t.ReadOnly;
    e.Aliases = cleanList(t.CapabilityAliases);
    // A registry name that splits into server and tool gets the same "mcp-tool:server/tool" form
    // of ID that the server rows use, so that BuildCatalog can merge the two.
    if (auto parts = tool::SplitMCPName(t.Name)) {
      e.ID = "mcp-tool:" + parts->Server + "/" + parts->Tool;
      e.Kind = kKindMCPTool;
      e.Name = parts->Server + "/" + parts->Tool;
      e.Source = parts->Server;
      e.ConnectName = parts->Server;
    }
    out.push_back(std::move(e));
  }
}

void appendMCPServerEntries(std::vector<Entry>& out, const Inputs& in) {
  std::set<std::string> seen;
  for (const config::PluginEntry& p : in.Servers) {
    const std::string name = text::Trimmed(p.Name);
    // The first configured entry of a name wins; later ones are skipped along with their tools.
    if (name.empty() || !seen.insert(name).second) continue;
    const std::string failure = failureOf(in, name);
    const std::vector<plugin::CachedTool>* cached = lookupIn(in.Cached, name);
    std::string status;
    // The order is the rule: disabled beats a failure, and a failure beats running, so a server
    // listed both as failed and as running shows as failed.
    if (in.Disabled.contains(name)) {
      status = kStatusDisabled;
    } else if (!failure.empty()) {
      status = kStatusFailed;
    } else if (in.Running.contains(name)) {
      status = kStatusReady;
    } else if (in.Fresh) {
      const bool* fresh = lookupIn(*in.Fresh, name);
      // Stale needs both a non-empty cached list and a fresh flag that is false or absent. With
      // three cached tools and no flag the server is stale; with no cached tools it is just
      // configured.
      status = !(fresh && *fresh) && cached && !cached->empty() ? kStatusStale : kStatusConfigured;
    } else {
      status = kStatusConfigured;
    }
    Entry server;
    server.ID = "mcp-server:" + name;
    server.Kind = kKindMCPServer;
    server.Name = name;
    server.Description = "MCP server " + name;
    server.Source = name;
    server.ConnectName = name;
    server.ConnectSource = "mcp";
    server.Status = status;
    server.AutoStart = p.ShouldAutoStart();
    server.FailureReason = failure;
    out.push_back(server);

    const std::vector<plugin::CachedTool>* list = nullptr;
    std::string toolStatus = status;
    if (status == kStatusReady) {
      const std::vector<plugin::CachedTool>* live = lookupIn(in.Live, name);
      const std::string prefix = "mcp__" + plugin::normalizeName(name) + "__";
      const bool registered = std::any_of(in.Tools.begin(), in.Tools.end(),
                                          [&](const tool::ContractEntry& t) { return t.Name.starts_with(prefix); });
      // A ready server's tools normally come from the registry rows. Its live list is used only
      // when no registered name starts with the server's prefix, and the cached list is not used
      // at all.
      if (live && !live->empty() && !registered) list = live;
    } else {
      // Cached tools take over the server's status, so those of a disabled or failed server are
      // listed but not as ready.
      list = cached;
    }
    if (!list) continue;
    for (const plugin::CachedTool& t : *list) {
      const std::string tool = text::Trimmed(t.Name);
      if (tool.empty()) continue;
      Entry e;
      e.ID = "mcp-tool:" + name + "/" + tool;
      e.Kind = kKindMCPTool;
      e.Name = name + "/" + tool;
      e.Description = text::Trimmed(t.Description);
      e.Source = name;
      e.ConnectName = name;
      e.ConnectSource = "mcp";
      e.Status = toolStatus;
      e.ReadOnly = t.ReadOnly;
      e.Destructive = t.Destructive;
      e.ToolName = plugin::toolName(name, tool);
      e.AutoStart = server.AutoStart;
      out.push_back(std::move(e));
    }
  }
}

// An upper bound for reserving space, since a server uses its cached list or its live one but not
// both: 2 servers with 5 cached and 4 live tools give 11.
size_t serverEntryCount(const Inputs& in) {
  size_t n = in.Servers.size();
  for (const auto& [name, list] : in.Cached) n += list.size();
  for (const auto& [name, list] : in.Live) n += list.size();
  return n;
}

}  // namespace

std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills,
                                const std::vector<tool::ContractEntry>& tools) {
  std::vector<Entry> out;
  out.reserve(skills.size());
  appendSkillEntries(out, skills, tools);
  return out;
}

std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools) {
  std::vector<Entry> out;
  out.reserve(tools.size());
  appendToolEntries(out, tools);
  return out;
}

std::vector<Entry> MCPServerEntries(const Inputs& in) {
  std::vector<Entry> out;
  appendMCPServerEntries(out, in);
  return out;
}

// Hashes ID, kind, status and auto-use in list order and keeps 16 hex digits, which is 64 bits. A
// change in a description or an alias alone leaves the fingerprint as it was.
std::string catalogFingerprint(const std::vector<Entry>& entries) {
  hash::Sha256Hasher h;
  for (const Entry& e : entries) h.Update(e.ID + "|" + e.Kind + "|" + e.Status + "|" + e.AutoUse + "\n");
  return h.SumHex().substr(0, 16);
}

Catalog BuildCatalog(const Inputs& in) {
  std::vector<Entry> all;
  all.reserve(in.Tools.size() + in.Skills.size() + serverEntryCount(in));
  appendToolEntries(all, in.Tools);
  // Registry MCP tools of a server switched off or failed in this session.
  for (Entry& e : all) {
    // Registry rows all start as ready, which outranks everything. Without this correction such a
    // row would beat the disabled or failed row that the server's cached list adds for the same
    // tool.
    if (e.Kind != kKindMCPTool) continue;
    if (in.Disabled.contains(e.Source)) {
      e.Status = kStatusDisabled;
    } else if (std::string f = failureOf(in, e.Source); !f.empty()) {
      e.Status = kStatusFailed;
      e.FailureReason = f;
    }
  }
  appendSkillEntries(all, in.Skills, in.Tools);
  appendMCPServerEntries(all, in);

  // Positions only: entries are moved once, into the sorted result.
  std::vector<size_t> kept;
  kept.reserve(all.size());
  // The keys are views into the IDs held in all, so all must not grow or be moved from while this
  // map is in use.
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < all.size(); ++i) {
    auto [it, fresh] = at.try_emplace(all[i].ID, kept.size());
    if (fresh) {
      // it->second is a position in kept, not in all, so a better row takes over its predecessor's
      // slot. On equal rank the earlier row stays, which favours the registry over cached lists:
      // ready (4) against configured (3) also keeps the registry row.
      kept.push_back(i);
    } else if (statusRank(all[i].Status) > statusRank(all[kept[it->second]].Status)) {
      kept[it->second] = i;
    }
  }
  // IDs are unique by now, so kind and then ID fix the order completely, and the fingerprint does
  // not depend on the order of the inputs.
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
    if (all[a].Kind != all[b].Kind) return all[a].Kind < all[b].Kind;
    return all[a].ID < all[b].ID;
  });
  Catalog out;
  out.Entries.reserve(kept.size());
  for (size_t i : kept) out.Entries.push_back(std::move(all[i]));
  out.Fingerprint = catalogFingerprint(out.Entries);
  return out;
}

// Matches exactly after trimming, case included. All IDs are tried before any alias, so an alias
// cannot hide an entry whose ID is the same text. The result is a copy.
std::optional<Entry> Catalog::Lookup(std::string_view query) const {
  const std::string q = text::Trimmed(query);
  if (q.empty()) return std::nullopt;
  for (const Entry& e : Entries)
    if (e.ID == q) return e;
  for (const Entry& e : Entries)
    if (std::find(e.Aliases.begin(), e.Aliases.end(), q) != e.Aliases.end()) return e;
  return std::nullopt;
}

// Unknown IDs and those in any state but ready are reported as missing, trimmed and in the order
// asked. Blank IDs are skipped, so an empty list counts as satisfied.
std::pair<bool, std::vector<std::string>> Catalog::RequiresReady(const std::vector<std::string>& ids) const {
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    const std::string t = text::Trimmed(id);
    if (t.empty()) continue;
    auto e = Lookup(t);
    if (!e || e->Status != kStatusReady) missing.push_back(t);
  }
  return {missing.empty(), missing};
}

// Specs without a name or without cached tools leave no trace in the result. If two specs share a
// trimmed name, the later one that has cached tools replaces the earlier.
CachedToolLists LoadCachedToolsForSpecsIn(std::string_view cache_root, const std::vector<plugin::Spec>& specs) {
  CachedToolLists out;
  for (const plugin::Spec& s : specs) {
    const std::string name = text::Trimmed(s.Name);
    if (name.empty()) continue;
    const std::string key = plugin::SchemaCacheKey(s);
    auto found = plugin::LoadCachedSchemaAnyIn(cache_root, name, key);
    if (!found.found || !found.schema || found.schema->Tools.empty()) continue;
    out.Tools[name] = found.schema->Tools;
    // A list stored under another key is still returned, but flagged false; a server that is only
    // configured can then be shown as stale instead of losing its tools.
    out.Fresh[name] = found.keyMatches;
  }
  return out;
}

CachedToolLists LoadCachedToolsForSpecs(const std::vector<plugin::Spec>& specs) {
  return LoadCachedToolsForSpecsIn(config::storageRootDir("cache"), specs);
}

}  // namespace qm::capability
