// The ordered, locked set of tools that one agent offers to the model, the
// process-wide table of built-in tools, and the naming rules of MCP tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "provider/schema.h"
#include "tool/contract.h"
#include "tool/tool.h"

namespace qm::tool {

// How one registered MCP tool is bound.
struct MCPBinding {
  std::string Package;  // the plugin package that contributed the server, may be empty
  std::string Server;
  std::string RawName;       // the tool's name on the server
  std::string VisibleName;   // RawName unless the tool shows another
  std::string CallableName;  // the registered name
  std::string CapabilityID;  // "mcp-tool:" + Server + "/" + RawName

  bool operator==(const MCPBinding&) const = default;
};

// The names under which a call may address the bound tool, in their fixed
// order (a text may appear twice).
std::vector<std::string> MCPBindingAliases(const MCPBinding& b);

struct MCPNameParts {
  std::string Server;
  std::string Tool;  // may itself hold "__"
};
// "mcp__" + server + "__" + tool, both parts non-empty; split at the first "__".
std::optional<MCPNameParts> SplitMCPName(std::string_view name);

// How a called name resolved: the tool and its registered name, or no tool
// with the sorted candidates when the name is ambiguous (none when unknown).
struct Resolution {
  ToolPtr Tool;
  std::string Name;
  std::vector<std::string> Candidates;
};

// Operations never fail. The tools' Name, Schema, Description and MCP
// metadata are called under the registry's lock, so they must not call back
// into the same registry.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers under the tool's Name; a name under a suspended prefix is
  // silently refused. A second Add of a name replaces the tool in place.
  void Add(ToolPtr tool);
  ToolPtr Get(std::string_view name) const;
  // Exact names first, then the alias forms of MCP tools (case-sensitive).
  Resolution ResolveCall(std::string_view name) const;
  // Removes every tool whose name begins with prefix (an empty one matches all).
  int RemovePrefix(std::string_view prefix);
  // Refuses later additions under prefix, then removes as RemovePrefix does.
  int SuspendPrefix(std::string_view prefix);
  // Allows additions again; removed tools do not come back.
  void ResumePrefix(std::string_view prefix);
  int Len() const;
  // Moves whenever what the schemas say may have changed.
  uint64_t SchemaRevision() const { return schema_rev_.load(); }
  // Registered names in first-registration order.
  std::vector<std::string> Names() const;
  std::vector<std::string> AllNames() const { return Names(); }
  // The provider-visible tools, sorted by name, with canonical parameters.
  std::vector<provider::ToolSchema> Schemas() const;
  // The same without the tools that ContextualTool hides for ctx: what a
  // request made in that context offers.
  std::vector<provider::ToolSchema> Schemas(const Context& ctx) const;
  // Every tool not hidden by ContextualTool for ctx, sorted by name; the
  // visible set does not apply.
  std::vector<provider::ToolSchema> SchemasForContext(const Context& ctx) const;
  // Sets (trimmed, blanks dropped; "p*" shows every name beginning p) or, with nullopt, clears it.
  void SetProviderVisibleTools(std::optional<std::vector<std::string>> names);
  bool ProviderVisible(std::string_view name) const;
  // Every registered MCP tool, visible or not, sorted by CallableName.
  std::vector<MCPBinding> MCPBindings() const;
  // The provider-visible tools, and every tool, as contract entries sorted by name.
  std::vector<ContractEntry> ContractEntries() const;
  std::vector<ContractEntry> AllContractEntries() const;

 private:
  struct Entry {
    ToolPtr tool;
    std::string canon;
    std::optional<MCPBinding> binding;
    std::vector<std::string> aliases;  // distinct alias texts of the binding
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using NameMap = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  std::vector<ContractEntry> Contracts(bool visible_only) const;
  bool VisibleLocked(const std::string& name) const;
  void IndexAliases(const std::string& name, const Entry& e);
  void UnindexAliases(const std::string& name, const Entry& e);
  void BumpRevision() { schema_rev_.fetch_add(1); }

  mutable std::shared_mutex mu_;
  NameMap tools_;
  std::vector<std::string> order_;
  std::set<std::string, std::less<>> suspended_;
  std::optional<std::set<std::string, std::less<>>> provider_visible_;
  // alias text -> registered names of the MCP tools that answer to it
  std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>> alias_index_;
  std::atomic<uint64_t> schema_rev_{0};
};

// The process-wide table of built-in tools, filled at program start. A second
// tool of one name throws std::logic_error("tool: duplicate built-in <name>").
void RegisterBuiltin(ToolPtr tool);
// Every built-in tool, sorted by name.
std::vector<ToolPtr> Builtins();
ToolPtr LookupBuiltin(std::string_view name);

}  // namespace qm::tool
