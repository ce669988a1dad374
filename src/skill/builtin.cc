/*
 * Assembles the built-in skill list and fits selected entries with a session's code-graph tools.
 * builtinSkills makes seven rows from text constants, then appends the embedded Markdown skills,
 * which are converted once, cached and handed out as copies. CodeGraphReadTools picks tool names
 * from a registry, and WithCodeGraphTools takes such names with one skill and returns the extended
 * skill. The static cache is the one piece of shared state, and changes to a returned skill do not
 * reach it.
 */
#include "skill/builtin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "skill/builtin_internal.h"
#include "text/strings.h"
#include "tool/registry.h"

namespace qm::skill {
namespace {

// The full text also serves as the marker that a body already carries the hint, so a body holding
// a different wording would receive this one as well.
constexpr std::string_view kCodeGraphHint =
    "Optional installed code graph MCP tools are available in this session. Choose the semantic tool that fits the "
    "task: use LSP for language semantics (definitions, references, hover, diagnostics), use code graph tools first "
    "for call graph, impact analysis, and architecture relationships, use code_index only as the built-in "
    "outline/definition-candidate fallback, and verify textual or negative claims with read_file or grep.";

// Fills the fields shared by the seven coded skills. The body is copied out of its view, so the
// skill owns its text. Tools and triggers are neighbouring parameters of the same type: swapping
// them compiles and quietly builds the wrong skill.
Skill row(std::string name, std::string runAs, bool readOnly, std::vector<std::string> tools,
          std::vector<std::string> triggers, std::string description, std::string_view body) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Body = std::string(body);
  s.Scope = "builtin";
  s.Path = "(builtin)";
  s.RunAs = std::move(runAs);
  s.ReadOnly = readOnly;
  s.AllowedTools = std::move(tools);
  s.Triggers = std::move(triggers);
  s.AutoUse = "suggest";
  s.Invocation.clear();
  return s;
}

struct embeddedCache {
  std::vector<Skill> skills;
  Error err;
};

}  // namespace

// One signal is enough, so runas "inline" with agent "x" gives "subagent". Surrounding blanks are
// ignored, but case counts for runas: " subagent " qualifies and "Subagent" alone does not.
std::string runAsFrom(std::string_view runas, std::string_view context, std::string_view agent) {
  const bool sub = text::TrimSpace(runas) == "subagent" || text::EqualFold(text::TrimSpace(context), "fork") ||
                   !text::TrimSpace(agent).empty();
  return sub ? "subagent" : "inline";
}

// ReadOnly, AllowedTools, Triggers and AutoUse keep the defaults of Skill. A Path of a.md becomes
// "(builtin:a.md)", which tells these skills from the coded rows with their bare "(builtin)".
Skill skillFromEmbedded(const builtincontent::SkillMarkdown& md) {
  Skill s;
  s.Scope = "builtin";
  s.Name = md.Name;
  s.Description = md.Description;
  s.Body = md.Body;
  s.Path = "(builtin:" + md.Path + ")";
  s.RunAs = runAsFrom(md.RunAs, md.Context, md.Agent);
  s.Invocation.clear();
  return s;
}

std::vector<Skill> loadEmbeddedBuiltins() {
  // Initialisation of a function-local static runs once even when threads race to it; the others
  // wait for the finished cache, which is const from then on.
  static const embeddedCache cache = [] {
    embeddedCache c;
    auto [all, err] = builtincontent::All();
    if (err) {
      c.err = err;
      return c;
    }
    for (const auto& md : all) c.skills.push_back(skillFromEmbedded(md));
    return c;
  }();
  if (cache.err) {
    std::fprintf(stderr, "embedded builtin skills: %s\n", cache.err.Message().c_str());
    std::abort();
  }
  return cache.skills;
}

std::vector<Skill> builtinSkills() {
  std::vector<std::string> readTools = {"read_file", "ls", "glob", "grep", "code_index"};
  // The lists grow from the same five readers: research has six with web_fetch, and review has
  // seven with use_capability and bash, which its playbook needs for version control status and
  // diff.
  std::vector<std::string> research = readTools;
  research.push_back("web_fetch");
  std::vector<std::string> review = readTools;
  review.push_back("bash");
  review.push_back("use_capability");
  std::vector<Skill> out;
  out.push_back(row("init", "inline", false, {},
                    {"agents.md", "initialize project", "bootstrap project", "初始化项目", "项目记忆",
                     "生成 agents.md"},
                    "Bootstrap or refresh this project's AGENTS.md — analyze the codebase (structure, build/test "
                    "commands, architecture, conventions) and write a concise memory file loaded into every future "
                    "session. Inlined — runs in the main loop so you see and approve the write.",
                    kInitBody));
  out.push_back(row("explore", "subagent", false, readTools,
                    {"how does", "find all", "architecture", "callers", "references", "impact analysis", "代码架构",
                     "怎么实现", "如何实现", "调用链", "所有引用", "影响范围", "分析代码"},
                    "Explore the codebase in an isolated subagent — wide-net read-only investigation that returns one "
                    "distilled answer. Best for: 'find all places that...', 'how does X work across the project', "
                    "'survey the code for Y'.",
                    kExploreBody));
  out.push_back(row("research", "subagent", false, research,
                    {"canonical", "documentation", "specification", "compare against", "is supported",
                     "official docs", "官方文档", "规范", "是否支持", "对比实现", "外部资料", "最新文档"},
                    "Research a question by combining web_fetch + code reading in an isolated subagent. Best for: 'is "
                    "X supported by lib Y', 'what's the canonical way to do Z', 'compare our impl against the spec'.",
                    kResearchBody));
  out.push_back(row("install-capability", "inline", false, {},
                    {"install skill", "install mcp", "install plugin", "安装 skill", "安装 mcp", "安装插件"},
                    "Install or uninstall Quillmot MCP servers and skills from a URL, GitHub/raw file, local "
                    "path/folder, .mcp.json, executable, or package name. Plans with install_source (op=install or "
                    "op=uninstall) before applying, surfacing per-action riskLevel.",
                    kInstallCapabilityBody));
  out.push_back(row("review", "subagent", true, review,
                    {"review changes", "review diff", "code review", "评审变更", "审查代码", "检查改动"},
                    "Review the pending changes (current branch diff by default) in an isolated subagent — flags "
                    "correctness, security, missing tests, hidden behavior changes; reports a verdict + per-issue "
                    "file:line. Read-only.",
                    kReviewBody));
  out.push_back(row("security-review", "subagent", true, review,
                    {"security review", "authentication", "authorization", "token handling", "injection", "安全评审",
                     "安全审查", "鉴权", "权限", "令牌", "注入", "漏洞"},
                    "Security-focused review of the current branch diff in an isolated subagent — flags "
                    "injection/authz/secrets/deserialization/path-traversal/crypto issues, severity-tagged. Read-only.",
                    kSecurityReviewBody));
  out.push_back(row("test", "inline", false, {},
                    {"run tests", "test failure", "failing test", "ci failure", "运行测试", "测试失败", "修复测试",
                     "ci 失败"},
                    "Run the project's test suite, diagnose failures, propose+apply fixes, re-run until green (or stop "
                    "after 2 attempts on the same failure). Inlined — runs in the parent loop. Detects "
                    "go/npm/pnpm/yarn/pytest/cargo.",
                    kTestBody));
  // The loop runs over a copy of the cached list, so moving each skill out of it leaves the cache
  // intact for the next call.
  for (Skill& s : loadEmbeddedBuiltins()) out.push_back(std::move(s));
  return out;
}

// The ordered set sorts and removes repeats in one step: {" b", "a", "", "b"} becomes {"a", "b"}.
std::vector<std::string> normalizeExtraToolNames(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names)
    if (std::string t = text::Trimmed(n); !t.empty()) seen.insert(std::move(t));
  return {seen.begin(), seen.end()};
}

std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry) {
  std::vector<std::string> out;
  // Without a registry there is nothing to offer, and the empty list makes WithCodeGraphTools
  // return its skill unchanged.
  if (!registry) return out;
  for (const std::string& name : registry->Names()) {
    if (!name.starts_with("codegraph_") && !name.starts_with("mcp__codegraph__")) continue;
    auto t = registry->Get(name);
    // A name for which Get yields nothing is skipped. The ReadOnly test matters because these
    // names can end up in skills such as explore, whose playbook forbids changes.
    if (t && t->ReadOnly()) out.push_back(name);
  }
  return normalizeExtraToolNames(out);
}

std::string withOptionalCodeGraphHint(std::string_view body, bool on) {
  if (!on || body.find(kCodeGraphHint) != std::string_view::npos) return std::string(body);
  return std::string(body) + "\n\n" + std::string(kCodeGraphHint);
}

Skill WithCodeGraphTools(Skill s, const std::vector<std::string>& names) {
  const auto extra = normalizeExtraToolNames(names);
  // The scope test leaves a user's own skill alone even when it is called review.
  if (extra.empty() || s.Scope != "builtin") return s;
  if (s.Name != "explore" && s.Name != "research" && s.Name != "review" && s.Name != "security-review") return s;
  for (const auto& n : extra)
    if (std::find(s.AllowedTools.begin(), s.AllowedTools.end(), n) == s.AllowedTools.end()) s.AllowedTools.push_back(n);
  // The hint is added once at most, and the loop above skips tools already listed, so applying
  // this function twice with the same names gives the same skill as applying it once.
  s.Body = withOptionalCodeGraphHint(s.Body, true);
  return s;
}

}  // namespace qm::skill
