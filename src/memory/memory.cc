#include "memory/memory.h"

#include <algorithm>
#include <filesystem>

#include "config/well_known.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "frontmatter/frontmatter.h"
#include "platform/env.h"
#include "text/strings.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// A fact file larger than this is skipped: it is not a fact.
constexpr int64_t kMaxFactBytes = 256 << 10;

constexpr std::string_view kPinnedIntro =
    "Facts the user pinned to be always available. Apply them when relevant. The current user request and more "
    "specific standing instructions take precedence, and factual details may be stale.";
constexpr std::string_view kIndexIntro =
    "Facts you saved in earlier sessions. They reflect what was true when written and may now be stale — treat "
    "them as background, not standing instructions. Read a relevant linked fact with the `memory` tool, and before "
    "acting on one that names a file, function, or flag, verify it still exists. Save new durable facts with the "
    "`remember` tool; archive ones that turn out wrong with `forget`.";
constexpr std::string_view kNoFacts =
    "# Memory\n\n## Background memory index\n\nNo facts are saved for this project yet. Durable ones — who the user "
    "is, how they want you to work, project constraints the code does not record — reach later sessions only when "
    "you save them with the `remember` tool.";

std::string absOf(std::string_view p) {
  auto abs = fileutil::Abs(p);
  return abs ? *abs : fs::path(p).lexically_normal().string();
}

std::string oneLine(std::string_view s) {
  std::string out;
  for (std::string_view w : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string normalizeType(std::string_view t) {
  const std::string l = text::ToLowerASCII(text::TrimSpace(t));
  return (l == "user" || l == "feedback" || l == "project" || l == "reference") ? l : "project";
}

std::string normalizeScope(std::string_view s) {
  return text::ToLowerASCII(text::TrimSpace(s)) == "global" ? "global" : "project";
}

std::string effectiveActivation(const Memory& m) {
  const std::string a = text::ToLowerASCII(text::TrimSpace(m.Activation));
  if (a == "pinned" || a == "relevant") return a;
  const std::string type = normalizeType(m.Type);
  return normalizeScope(m.Scope) == "global" && (type == "user" || type == "feedback") ? "pinned" : "relevant";
}

std::string displayTitle(const Memory& m) {
  std::string t = oneLine(m.Title);
  return t.empty() ? m.Name : t;
}

std::string field(const std::map<std::string, std::string>& f, std::string_view key) {
  auto it = f.find(std::string(key));
  return it == f.end() ? "" : text::Trimmed(it->second);
}

std::vector<Memory> listFolder(const std::string& dir, const std::string& scope_of_folder) {
  std::vector<Memory> out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".md") && name != "MEMORY.md") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto raw = fileutil::osfile::ReadFileLimited(fs::path(dir) / name, kMaxFactBytes);
    if (!raw) continue;
    auto split = frontmatter::Split(fileutil::encoding::DecodeToUTF8(*raw));
    Memory m;
    m.Name = name.substr(0, name.size() - 3);
    m.Title = field(split.fields, "title");
    m.Description = field(split.fields, "description");
    // Nested metadata keys are flattened to the top level by the splitter.
    m.Type = field(split.fields, "type");
    if (m.Type.empty()) m.Type = field(split.fields, "fact_type");
    m.Scope = field(split.fields, "scope");
    if (m.Scope.empty()) m.Scope = scope_of_folder;
    m.Activation = field(split.fields, "activation");
    m.Body = text::Trimmed(split.body);
    out.push_back(std::move(m));
  }
  return out;
}

std::string indexOf(const std::vector<Memory>& facts) {
  std::vector<const Memory*> sorted;
  for (const auto& m : facts) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Memory* a, const Memory* b) {
    if (a->Name != b->Name) return a->Name < b->Name;
    return normalizeScope(a->Scope) == "project" && normalizeScope(b->Scope) != "project";
  });
  std::string out;
  std::vector<std::string> written;
  for (const Memory* m : sorted) {
    const std::string ref = normalizeScope(m->Scope) + "/" + m->Name + ".md";
    if (std::find(written.begin(), written.end(), ref) != written.end()) continue;
    written.push_back(ref);
    out += "- [" + displayTitle(*m) + "](" + ref + ") — [" + normalizeScope(m->Scope) + "/" + normalizeType(m->Type) +
           (effectiveActivation(*m) == "pinned" ? " pinned" : "") + "] " + oneLine(m->Description) + "\n";
  }
  return out;
}

}  // namespace

Store StoreFor(std::string_view state_root, std::string_view workspace_root) {
  Store s;
  if (text::TrimSpace(state_root).empty()) return s;
  const fs::path state(state_root);
  s.Dir = (state / "projects" / config::WorkspaceSlug(absOf(workspace_root)) / "memory").string();
  s.GlobalDir = (state / "memory" / "global").string();
  return s;
}

std::vector<Memory> ListAll(const Store& store) {
  std::vector<Memory> out;
  auto add = [&](const std::string& dir, const std::string& scope) {
    if (dir.empty()) return;
    for (Memory& m : listFolder(dir, scope)) out.push_back(std::move(m));
  };
  if (!store.GlobalDir.empty() && store.GlobalDir != store.Dir) add(store.GlobalDir, "global");
  add(store.Dir, "project");
  return out;
}

SetPtr Load(const Options& opts) {
  auto set = std::make_shared<Set>();
  set->opts = opts;
  set->CWD = opts.CWD.empty() ? "." : opts.CWD;
  set->UserDir = opts.UserDir;
  instruction::Resolved docs = instruction::Resolve("", set->CWD, opts.UserDir);
  set->Docs = std::move(docs.docs);
  set->InstructionDiagnostics = std::move(docs.diagnostics);
  if (platform::Getenv("QUILLMOT_EXPERIMENT_NO_MEMORY") == "1") return set;
  set->MemoryStore = StoreFor(opts.UserDir, set->CWD);
  set->MemoryStore.PinnedBudgetChars = opts.PinnedBudgetChars;
  std::vector<Memory> facts = ListAll(set->MemoryStore);
  for (const Memory& m : facts)
    if (effectiveActivation(m) == "pinned") set->PinnedGuidance.push_back(m);
  set->Index = indexOf(facts);
  return set;
}

std::string Set::BackgroundBlock() const {
  const std::string index = text::Trimmed(Index);
  if (!PinnedGuidance.empty() || !index.empty()) {
    std::string out = "# Memory\n\n";
    if (!PinnedGuidance.empty()) {
      out += "## Pinned preferences and feedback\n\n" + std::string(kPinnedIntro) + "\n";
      for (const Memory& m : PinnedGuidance) {
        out += "\n### " + displayTitle(m) + " (" + normalizeScope(m.Scope) + "/" + normalizeType(m.Type) + ")\n\n" +
               text::Trimmed(m.Body) + "\n";
      }
    }
    if (!index.empty()) out += "\n## Background memory index\n\n" + std::string(kIndexIntro) + "\n\n" + index;
    return text::Trimmed(out);
  }
  if (!MemoryStore.Dir.empty()) return std::string(kNoFacts);
  return "";
}

std::string Set::Block() const {
  std::string out = BackgroundBlock();
  const std::string instructions = instruction::Block(Docs);
  if (!instructions.empty()) out = out.empty() ? instructions : out + "\n\n" + instructions;
  return out;
}

bool Set::Empty() const {
  return Docs.empty() && PinnedGuidance.empty() && text::TrimSpace(Index).empty() && MemoryStore.Dir.empty();
}

Options Set::LoadOptions() const {
  Options o = opts;
  o.CWD = CWD;
  o.UserDir = UserDir;
  return o;
}

std::string Compose(std::string_view prompt, const Set* set) {
  const std::string block = set ? set->Block() : "";
  if (block.empty()) return std::string(prompt);
  if (text::TrimSpace(prompt).empty()) return block;
  std::string_view p = prompt;
  while (p.ends_with("\n")) p.remove_suffix(1);
  return std::string(p) + "\n\n" + block;
}

}  // namespace qm::memory
