/*
 * Builds the tool set of a sub-agent by picking shared tool pointers out of the parent registry,
 * which stays unchanged. The two depth-aware builders collect excluded names from fixed lists and
 * the child's depth, select by the allowed patterns, wrap bash and settle use_capability
 * separately. Tools named "mcp__..." are not handed over directly: allowed entries that name them
 * become capability ids and servers that restrict the child's proxy. Exclusions win over the
 * allowed list.
 */
#include "agent/subagent/registries.h"

#include <algorithm>

#include "agent/subagent/restricted_tools.h"
#include "text/strings.h"

namespace qm::agent::subagent {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Excluded by name because the ReadOnly() check alone would let through those that report
// themselves read-only.
const std::vector<std::string>& readOnlyExcludedTools() {
  static const std::vector<std::string> v = {"bash_output", "complete_step", "slash_command", "todo_write", "wait"};
  return v;
}

const std::vector<std::string>& sourceConnectTools() {
  static const std::vector<std::string> v = {"connect_tool_source"};
  return v;
}

// Such ids may stand in an allowed list, but they address targets behind use_capability, so the
// registry filters skip them.
bool isCapabilityID(std::string_view name) { return name.starts_with("mcp-tool:") || name.starts_with("mcp-server:"); }

// Blank names count as no metadata.
bool hasMCPMetadata(const tool::ToolPtr& t) {
  auto* m = tool::Capability<tool::MCPMetadata>(t);
  return m && !text::TrimSpace(m->MCPServerName()).empty() && !text::TrimSpace(m->MCPRawToolName()).empty();
}

// "mcp__" server "__" tool.
bool splitMCPName(std::string_view name, std::string& server, std::string& tool) {
  if (!name.starts_with("mcp__")) return false;
  std::string_view rest = name.substr(5);
  auto sep = rest.find("__");
  // The first "__" ends the server, so "mcp__a__b__c" gives "a" and "b__c". An empty server or
  // tool is refused, with both outputs left untouched.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return false;
  server = std::string(rest.substr(0, sep));
  tool = std::string(rest.substr(sep + 2));
  return true;
}

// The pattern's class at p (after '['); the index past ']' or npos when malformed.
size_t matchClass(std::string_view pattern, size_t p, char c, bool& matched) {
  matched = false;
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
    negate = true;
    ++p;
  }
  // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a', and "[]" is
  // malformed.
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    if (lo == '\\' && p + 1 < pattern.size()) lo = pattern[++p];
    char hi = lo;
    // A '-' right before the closing ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      hi = pattern[p + 2];
      p += 2;
      if (hi < lo) return std::string_view::npos;
    }
    // No early exit on a match: the scan must still find the closing ']' and any reversed range.
    if (lo <= c && c <= hi) matched = true;
    ++p;
  }
  if (p >= pattern.size()) return std::string_view::npos;
  if (negate) matched = !matched;
  return p + 1;
}

// Full match with backtracking on '*'; -1 when the pattern is malformed.
int matchFrom(std::string_view pattern, size_t p, std::string_view name, size_t n) {
  while (p < pattern.size()) {
    const char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return 1;
      // Tries every split from the empty one on, including the end of the name. For "*file"
      // against "read_file" the rest first fits at i = 5.
      for (size_t i = n; i <= name.size(); ++i) {
        int r = matchFrom(pattern, p, name, i);
        // Both a match (1) and a malformed pattern (-1) end the search; only a mismatch is worth
        // another split.
        if (r != 0) return r;
      }
      return 0;
    }
    if (pc == '[') {
      bool matched = false;
      if (n >= name.size()) {
        // Still check the class is well formed.
        return matchClass(pattern, p + 1, '\0', matched) == std::string_view::npos ? -1 : 0;
      }
      size_t next = matchClass(pattern, p + 1, name[n], matched);
      if (next == std::string_view::npos) return -1;
      if (!matched) return 0;
      p = next;
      ++n;
      continue;
    }
    if (n >= name.size()) return 0;
    if (pc == '?') {
      ++p, ++n;
      continue;
    }
    char lit = pc;
    if (pc == '\\') {
      if (p + 1 >= pattern.size()) return -1;
      lit = pattern[++p];
    }
    if (lit != name[n]) return 0;
    ++p, ++n;
  }
  // The name must be used up too, so "read" does not match "read_file".
  return n == name.size() ? 1 : 0;
}

// A backslash does not count, so an entry whose only special character is an escape is kept as a
// plain name.
bool hasPatternChars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

tool::ToolPtr subagentCapabilityFrontend(const tool::Registry* parent, MCPCapabilityRuntime* runtime) {
  // The runtime's own tool comes first, then a copy made by the parent's tool; failing both, the
  // child shares the parent's object.
  if (runtime) return runtime->NewSubagentCapabilityTool();
  if (!parent) return nullptr;
  auto t = parent->Get("use_capability");
  if (!t) return nullptr;
  if (auto* copier = tool::Capability<SubagentCapabilityCopier>(t)) return copier->CopyForSubagent();
  return t;
}

void attachSubagentCapabilityProxy(const tool::Registry* parent, tool::Registry& child,
                                   const std::vector<std::string>& allowed, MCPCapabilityRuntime* runtime) {
  // The filter may have taken over the parent's use_capability. Removing it first means that the
  // early returns below leave the child with none.
  child.RemovePrefix("use_capability");
  tool::ToolPtr frontend = subagentCapabilityFrontend(parent, runtime);
  if (!frontend) return;
  // Only the exact name lifts the restriction; a pattern such as "use_*" is not expanded here.
  const bool unrestricted = allowed.empty() || std::any_of(allowed.begin(), allowed.end(), [](const std::string& a) {
                              return text::TrimSpace(a) == "use_capability";
                            });
  if (unrestricted) {
    child.Add(std::move(frontend));
    return;
  }
  capabilityAllowlist list = mcpCapabilityAllowlist(parent, allowed);
  // With nothing allowed, or a frontend that cannot resolve calls, the child gets no
  // use_capability rather than an unrestricted one.
  if (list.ids.empty() || list.servers.empty() || !tool::Capability<tool::CallResolver>(frontend)) return;
  child.Add(std::make_shared<restrictedCapabilityProxy>(std::move(frontend), std::move(list.ids),
                                                        std::move(list.servers)));
}

}  // namespace

// Both builders withhold all of these at the depth limit; below it the read-only one still keeps
// two.
const std::vector<std::string>& delegationTools() {
  static const std::vector<std::string> v = {"task",    "read_only_task", "run_skill", "read_only_skill",
                                             "explore", "research",       "review",    "security_review"};
  return v;
}

// Both builders exclude these at every depth, even when the allowed list names them.
const std::vector<std::string>& fanOutTools() {
  static const std::vector<std::string> v = {"parallel_tasks", "fleet",         "read_subagent_result",
                                             "list_subagents", "install_skill", "install_source"};
  return v;
}

const std::vector<std::string>& jobTools() {
  static const std::vector<std::string> v = {"wait", "bash_output", "kill_shell"};
  return v;
}

// A bad part is reported only if matching reaches it: "x[a" against "task" already fails at 'x'
// with 0. Both 0 and -1 become false here.
bool toolPatternMatch(std::string_view pattern, std::string_view name) { return matchFrom(pattern, 0, name, 0) == 1; }

std::vector<std::string> expandToolPatterns(const tool::Registry* registry, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  // Without a registry even plain names are dropped.
  if (!registry) return out;
  const auto names = registry->Names();
  auto add = [&](const std::string& n) {
    if (!contains(out, n)) out.push_back(n);
  };
  for (const auto& p : patterns) {
    if (!hasPatternChars(p)) {
      // Kept even when the registry lacks it, since mcpCapabilityAllowlist needs entries such as
      // "mcp-server:tracker". FilterRegistry drops unknown names when Get finds nothing.
      add(p);
      continue;
    }
    for (const auto& n : names) {
      if (toolPatternMatch(p, n)) add(n);
    }
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* parent, const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& excluded) {
  auto out = std::make_shared<tool::Registry>();
  if (!parent) return out;
  // An empty list means every parent tool, while a list that matches nothing gives an empty
  // registry.
  const auto names = allowed.empty() ? parent->Names() : expandToolPatterns(parent, allowed);
  for (const auto& n : names) {
    if (contains(excluded, n) || isCapabilityID(n)) continue;
    if (auto t = parent->Get(n)) out->Add(std::move(t));
  }
  return out;
}

std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(const tool::Registry* parent,
                                                                        const std::vector<std::string>& allowed,
                                                                        int child_depth, int max_depth,
                                                                        MCPCapabilityRuntime* runtime) {
  if (max_depth <= 0) max_depth = 1;
  std::vector<std::string> excluded = fanOutTools();
  // With max_depth 2, a child at depth 1 keeps the delegation tools and one at depth 2 loses them.
  if (child_depth >= max_depth) excluded.insert(excluded.end(), delegationTools().begin(), delegationTools().end());
  excluded.insert(excluded.end(), jobTools().begin(), jobTools().end());
  auto out = FilterRegistry(parent, allowed, excluded);
  out->RemovePrefix("mcp__");
  // Added whatever the allowed list says, and even when parent is null.
  out->Add(std::make_shared<CompleteSubtaskTool>());
  attachSubagentCapabilityProxy(parent, *out, allowed, runtime);
  // Only this registry gets the wrapper; the parent's bash object is not changed.
  if (auto bash = out->Get("bash")) out->Add(std::make_shared<foregroundOnlyBash>(std::move(bash)));
  return out;
}

std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int child_depth, int max_depth,
    MCPCapabilityRuntime* runtime) {
  if (max_depth <= 0) max_depth = 1;
  std::vector<std::string> excluded = fanOutTools();
  if (child_depth >= max_depth) {
    excluded.insert(excluded.end(), delegationTools().begin(), delegationTools().end());
  } else {
    for (const auto& n : delegationTools()) {
      // Below the limit a read-only child may delegate only through the two read-only variants.
      if (n != "read_only_task" && n != "read_only_skill") excluded.push_back(n);
    }
  }
  for (const auto* list : {&jobTools(), &readOnlyExcludedTools(), &sourceConnectTools()})
    excluded.insert(excluded.end(), list->begin(), list->end());
  auto out = std::make_shared<tool::Registry>();
  // Returns before the capability step, so without a parent there is no use_capability even when a
  // runtime is given.
  if (!parent) return out;
  const auto names = allowed.empty() ? parent->Names() : expandToolPatterns(parent, allowed);
  for (const auto& n : names) {
    if (contains(excluded, n) || isCapabilityID(n)) continue;
    auto t = parent->Get(n);
    if (!t) continue;
    // Decided before the ReadOnly() check, so bash is kept in its wrapper whatever it reports
    // about itself.
    if (n == "bash") {
      out->Add(std::make_shared<readOnlyBash>(std::move(t)));
    } else if (hasMCPMetadata(t) || n.starts_with("mcp__")) {
      // Skipped even when the tool reports itself read-only.
      continue;
    } else if (t->ReadOnly()) {
      out->Add(std::move(t));
    }
  }
  attachSubagentCapabilityProxy(parent, *out, allowed, runtime);
  return out;
}

// Each accepted entry adds to both sets, so they are empty together. "mcp__tracker__create_issue"
// becomes the id "mcp-tool:tracker/create_issue" and the server "tracker".
capabilityAllowlist mcpCapabilityAllowlist(const tool::Registry* parent, const std::vector<std::string>& allowed) {
  capabilityAllowlist out;
  if (allowed.empty()) return out;
  for (const auto& raw : expandToolPatterns(parent, allowed)) {
    const std::string e = text::Trimmed(raw);
    if (e == "use_capability") continue;
    if (e.starts_with("mcp-server:")) {
      const std::string name = text::Trimmed(e.substr(11));
      // A slash separates server from tool in tool ids, so it cannot be part of a server name
      // here.
      if (name.empty() || name.find('/') != std::string::npos) continue;
      out.ids.insert("mcp-server:" + name);
      out.servers.insert(name);
      continue;
    }
    if (e.starts_with("mcp-tool:")) {
      const std::string rest = e.substr(9);
      // Split at the first slash: "mcp-tool:a/b/c" means server "a", tool "b/c".
      auto slash = rest.find('/');
      if (slash == std::string::npos) continue;
      const std::string server = text::Trimmed(rest.substr(0, slash)), tool = text::Trimmed(rest.substr(slash + 1));
      if (server.empty() || tool.empty()) continue;
      out.ids.insert("mcp-tool:" + server + "/" + tool);
      out.servers.insert(server);
      continue;
    }
    std::string server, tool;
    auto t = parent ? parent->Get(e) : nullptr;
    if (auto* m = tool::Capability<tool::MCPMetadata>(t);
        m && !text::TrimSpace(m->MCPServerName()).empty() && !text::TrimSpace(m->MCPRawToolName()).empty()) {
      // Metadata goes before the name, which is ambiguous when a server name contains "__":
      // splitting "mcp__a__b__c" would give server "a" even if it is really "a__b".
      server = m->MCPServerName();
      tool = m->MCPRawToolName();
    } else if (!splitMCPName(e, server, tool)) {
      continue;
    }
    out.ids.insert("mcp-tool:" + server + "/" + tool);
    out.servers.insert(server);
  }
  return out;
}

}  // namespace qm::agent::subagent
