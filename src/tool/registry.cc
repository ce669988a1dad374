/*
 * Keeps the tools a model may call, finds them by name or by MCP alias, and lists their schemas; a
 * separate process-wide table holds the built-ins. Add derives an entry's canonical schema,
 * binding and aliases once, and later lookups and listings read them. The tool map, the
 * registration order and the alias index describe the same set, so Add and RemovePrefix change
 * them together under the exclusive lock while readers share it. The visible set narrows some
 * listings but not Get or ResolveCall.
 */
#include "tool/registry.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "text/strings.h"
#include "text/utf8.h"

namespace qm::tool {
namespace {

using text::Trimmed;

// substr stops at the end of s, so a shorter s compares unequal instead of failing. An empty
// prefix matches every name.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ASCII letters, digits, "-" and "_" stay; every other character (a
// multi-byte one counting once, an invalid byte too) becomes one "_".
std::string Portable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < text::kRuneSelf) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
    } else {
      out += '_';
      // Steps over the whole character, so a three-byte one gives one "_" and not three.
      i += text::DecodeRune(s.substr(i)).size;
    }
  }
  return out;
}

std::optional<MCPBinding> BindingOf(Tool* t) {
  auto* meta = Capability<MCPMetadata>(t);
  if (!meta) return std::nullopt;
  MCPBinding b;
  b.Server = Trimmed(meta->MCPServerName());
  b.RawName = Trimmed(meta->MCPRawToolName());
  // A binding needs both a server and a raw name that are not blank; without them the tool is
  // registered as an ordinary one, with no aliases.
  if (b.Server.empty() || b.RawName.empty()) return std::nullopt;
  // The raw name stands in unless the tool gives a visible name that is not blank.
  b.VisibleName = b.RawName;
  if (auto* vis = Capability<MCPVisibleMetadata>(t)) {
    std::string v = Trimmed(vis->MCPVisibleToolName());
    if (!v.empty()) b.VisibleName = std::move(v);
  }
  if (auto* pkg = Capability<MCPPackageMetadata>(t)) b.Package = Trimmed(pkg->MCPPackageName());
  // The registered name, left untrimmed because it is the key in tools_.
  b.CallableName = t->Name();
  b.CapabilityID = "mcp-tool:" + b.Server + "/" + b.RawName;
  return b;
}

provider::ToolSchema SchemaOf(Tool* t, const std::string& canon) {
  return provider::ToolSchema{t->Name(), t->Description(), canon};
}

}  // namespace

// Lists the spellings by which a call may name the tool. Server "my.srv" with raw name "list"
// gives "list", "my.srv/list", "mcp-tool:my.srv/list" and "mcp__my_srv__list". The list repeats
// itself when the visible and raw names agree, so Add removes duplicates before indexing.
std::vector<std::string> MCPBindingAliases(const MCPBinding& b) {
  std::vector<std::string> out = {
      b.RawName,
      b.VisibleName,
      b.Server + "/" + b.RawName,
      b.Server + "/" + b.VisibleName,
      b.CapabilityID,
      "mcp-tool:" + b.Server + "/" + b.VisibleName,
      "mcp__" + Portable(b.Server) + "__" + Portable(b.RawName),
      "mcp__" + Portable(b.Server) + "__" + Portable(b.VisibleName),
  };
  if (!b.Package.empty()) {
    std::string head = "mcp__plugin_" + Portable(b.Package) + "_" + Portable(b.Server) + "__";
    out.push_back(head + Portable(b.RawName));
    out.push_back(head + Portable(b.VisibleName));
  }
  return out;
}

std::optional<MCPNameParts> SplitMCPName(std::string_view name) {
  if (!HasPrefix(name, "mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  // Refuses a missing separator, an empty server and an empty tool part. The first separator
  // splits, so "mcp__a__b__c" gives "a" and "b__c", while "mcp__a__" gives nothing.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 == rest.size()) return std::nullopt;
  return MCPNameParts{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// ---- Registry ----

void Registry::IndexAliases(const std::string& name, const Entry& e) {
  // The aliases must be distinct within one entry; a repeated one would list the same name twice
  // and make ResolveCall take a single tool for an ambiguity.
  for (const std::string& alias : e.aliases) alias_index_[alias].push_back(name);
}

void Registry::UnindexAliases(const std::string& name, const Entry& e) {
  for (const std::string& alias : e.aliases) {
    auto it = alias_index_.find(alias);
    if (it == alias_index_.end()) continue;
    std::erase(it->second, name);
    // An alias without owners leaves the index, so ResolveCall never meets an empty list.
    if (it->second.empty()) alias_index_.erase(it);
  }
}

void Registry::Add(ToolPtr tool) {
  if (!tool) return;
  std::unique_lock lock(mu_);
  std::string name = tool->Name();
  // While a prefix is suspended, tools under it are dropped without a word to the caller.
  for (const std::string& prefix : suspended_) {
    if (HasPrefix(name, prefix)) return;
  }
  Entry e;
  e.canon = provider::CanonicalizeSchema(tool->Schema());
  e.binding = BindingOf(tool.get());
  if (e.binding) {
    e.aliases = MCPBindingAliases(*e.binding);
    // unique removes only neighbours that are equal, so the sort has to come first.
    std::sort(e.aliases.begin(), e.aliases.end());
    e.aliases.erase(std::unique(e.aliases.begin(), e.aliases.end()), e.aliases.end());
  }
  e.tool = std::move(tool);
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    // Only a new name joins the order; a tool that replaces another keeps its old place.
    order_.push_back(name);
    it = tools_.emplace(name, Entry{}).first;
  } else {
    // The old aliases must go before the entry is overwritten, since they are read from it. Left
    // behind, they would still lead to this name.
    UnindexAliases(name, it->second);
  }
  it->second = std::move(e);
  IndexAliases(name, it->second);
  BumpRevision();
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.tool;
}

Resolution Registry::ResolveCall(std::string_view name) const {
  std::shared_lock lock(mu_);
  // An exact name wins over any alias, so a tool named "list" is found even when an MCP tool has
  // "list" as its raw name.
  if (auto it = tools_.find(name); it != tools_.end()) return Resolution{it->second.tool, it->first, {}};
  auto hit = alias_index_.find(name);
  if (hit == alias_index_.end()) return {};
  const std::vector<std::string>& noted = hit->second;
  // One owner makes the alias as good as the name, and the answer carries the registered name. The
  // find cannot miss, because aliases are unindexed whenever their tool is removed.
  if (noted.size() == 1) {
    auto it = tools_.find(noted.front());
    return Resolution{it->second.tool, it->first, {}};
  }
  // With several owners no tool is chosen: the result has a null tool and the sorted names, from
  // which the caller can ask for a clearer call.
  Resolution r;
  r.Candidates = noted;
  std::sort(r.Candidates.begin(), r.Candidates.end());
  return r;
}

int Registry::RemovePrefix(std::string_view prefix) {
  // Released after the lock: a tool's last owner may be this registry, and
  // what its destruction runs must not find the registry locked.
  std::vector<ToolPtr> released;
  std::unique_lock lock(mu_);
  std::erase_if(order_, [&](const std::string& name) {
    if (!HasPrefix(name, prefix)) return false;
    auto it = tools_.find(name);
    // Has to run before the entry is erased, as it reads the aliases from it.
    UnindexAliases(name, it->second);
    released.push_back(std::move(it->second.tool));
    tools_.erase(it);
    return true;
  });
  const int removed = static_cast<int>(released.size());
  if (removed > 0) BumpRevision();
  lock.unlock();
  released.clear();
  return removed;
}

// Marks the prefix before removing its tools. In the other order, an Add between the two steps
// could put a tool back that then stayed. The first lock ends before RemovePrefix, which takes the
// same mutex itself.
int Registry::SuspendPrefix(std::string_view prefix) {
  {
    std::unique_lock lock(mu_);
    suspended_.emplace(prefix);
  }
  return RemovePrefix(prefix);
}

// Only lets later Adds through; the tools removed by SuspendPrefix have to be added again.
void Registry::ResumePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  if (auto it = suspended_.find(prefix); it != suspended_.end()) suspended_.erase(it);
}

int Registry::Len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(tools_.size());
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

namespace {

// An entry "p*" of the visible set shows every name that begins with p; tool
// names never hold "*", so the forms cannot meet.
bool visibleIn(const std::set<std::string, std::less<>>& set, std::string_view name) {
  if (set.contains(name)) return true;
  for (const std::string& entry : set) {
    const std::string_view e(entry);
    // The entry "mcp__a__*" shows "mcp__a__x", and a lone "*" leaves an empty prefix, which shows
    // every name.
    if (!e.empty() && e.back() == '*' && name.starts_with(e.substr(0, e.size() - 1))) return true;
  }
  return false;
}

}  // namespace

// The caller must hold mu_. No set at all means everything is visible, whereas an empty set hides
// everything.
bool Registry::VisibleLocked(const std::string& name) const {
  return !provider_visible_ || visibleIn(*provider_visible_, name);
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  std::shared_lock lock(mu_);
  // Pointers into order_, valid only because the lock is held until the result is built.
  std::vector<const std::string*> names;
  for (const std::string& n : order_) {
    if (VisibleLocked(n)) names.push_back(&n);
  }
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::vector<provider::ToolSchema> out;
  out.reserve(names.size());
  for (const std::string* n : names) {
    const Entry& e = tools_.find(*n)->second;
    out.push_back(SchemaOf(e.tool.get(), e.canon));
  }
  return out;
}

std::vector<provider::ToolSchema> Registry::Schemas(const Context& ctx) const {
  struct Item {
    ToolPtr tool;
    std::string canon;
  };
  std::vector<std::pair<std::string, Item>> items;
  {
    std::shared_lock lock(mu_);
    for (const std::string& n : order_) {
      if (!VisibleLocked(n)) continue;
      const Entry& e = tools_.find(n)->second;
      // Copies the pointer and the schema, so the entry may be replaced or removed once the lock
      // is gone.
      items.push_back({n, Item{e.tool, e.canon}});
    }
  }
  // Contextual tools are asked without the lock held.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<provider::ToolSchema> out;
  out.reserve(items.size());
  for (const auto& [name, it] : items) {
    // Tools that are not contextual pass; a contextual one can drop out for this context even
    // though the visible set names it.
    if (auto* c = Capability<ContextualTool>(it.tool); c && !c->ProviderVisible(ctx)) continue;
    out.push_back(SchemaOf(it.tool.get(), it.canon));
  }
  return out;
}

// Leaves the visible set out of account, unlike both forms of Schemas: only a contextual tool's
// own answer can drop an entry.
std::vector<provider::ToolSchema> Registry::SchemasForContext(const Context& ctx) const {
  struct Item {
    std::string name;
    ToolPtr tool;
    std::string canon;
  };
  std::vector<Item> items;
  {
    std::shared_lock lock(mu_);
    items.reserve(order_.size());
    for (const std::string& n : order_) {
      const Entry& e = tools_.find(n)->second;
      items.push_back(Item{n, e.tool, e.canon});
    }
  }
  // Contextual tools are asked without the lock held.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::vector<provider::ToolSchema> out;
  for (const Item& it : items) {
    if (auto* c = Capability<ContextualTool>(it.tool); c && !c->ProviderVisible(ctx)) continue;
    out.push_back(SchemaOf(it.tool.get(), it.canon));
  }
  return out;
}

void Registry::SetProviderVisibleTools(std::optional<std::vector<std::string>> names) {
  std::unique_lock lock(mu_);
  // No list lifts the restriction. A list that is empty or holds only blanks is a restriction too,
  // and hides every tool.
  if (!names) {
    if (provider_visible_) {
      provider_visible_.reset();
      BumpRevision();
    }
    return;
  }
  std::set<std::string, std::less<>> next;
  for (const std::string& n : *names) {
    std::string_view t = text::TrimSpace(n);
    if (!t.empty()) next.emplace(t);
  }
  // Equal sizes and every new name present in the old set mean equal sets, so setting the same
  // names again, in whatever order, leaves the revision alone.
  bool unchanged =
      provider_visible_ && provider_visible_->size() == next.size() &&
      std::all_of(next.begin(), next.end(), [&](const std::string& n) { return provider_visible_->contains(n); });
  if (!unchanged) BumpRevision();
  provider_visible_ = std::move(next);
}

bool Registry::ProviderVisible(std::string_view name) const {
  std::shared_lock lock(mu_);
  // Judges the name against the set only, so a name that is not registered can be reported as
  // visible.
  return !provider_visible_ || visibleIn(*provider_visible_, text::TrimSpace(name));
}

std::vector<MCPBinding> Registry::MCPBindings() const {
  std::vector<MCPBinding> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, e] : tools_) {
      if (e.binding) out.push_back(*e.binding);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const MCPBinding& a, const MCPBinding& b) { return a.CallableName < b.CallableName; });
  return out;
}

std::vector<ContractEntry> Registry::ContractEntries() const { return Contracts(true); }
std::vector<ContractEntry> Registry::AllContractEntries() const { return Contracts(false); }

// ---- Built-in table ----

namespace {
struct BuiltinTable {
  std::mutex mu;
  std::map<std::string, ToolPtr, std::less<>> tools;
};
BuiltinTable& Table() {
  // Made on first use, so registration works from static initializers in any order, and never
  // deleted, so the table can still be used while other statics are destroyed at exit.
  static BuiltinTable* t = new BuiltinTable();
  return *t;
}
}  // namespace

void RegisterBuiltin(ToolPtr tool) {
  if (!tool) return;
  BuiltinTable& t = Table();
  std::lock_guard lock(t.mu);
  std::string name = tool->Name();
  // A second built-in of the same name is an error, whereas Registry::Add replaces the earlier
  // tool.
  if (t.tools.contains(name)) throw std::logic_error("tool: duplicate built-in " + name);
  t.tools.emplace(std::move(name), std::move(tool));
}

std::vector<ToolPtr> Builtins() {
  BuiltinTable& t = Table();
  std::lock_guard lock(t.mu);
  std::vector<ToolPtr> out;
  // The map is ordered by key, so the result is sorted by name whatever the order of registration.
  for (const auto& [_, tool] : t.tools) out.push_back(tool);
  return out;
}

ToolPtr LookupBuiltin(std::string_view name) {
  BuiltinTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.tools.find(name);
  return it == t.tools.end() ? nullptr : it->second;
}

}  // namespace qm::tool
