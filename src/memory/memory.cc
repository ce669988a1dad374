#include "memory/memory.h"

#include <set>
#include <tuple>

#include <algorithm>
#include <filesystem>

#include "config/well_known.h"
#include "fileutil/paths.h"
#include "memory/fact.h"
#include "platform/env.h"
#include "text/strings.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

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
    auto m = LoadFact((fs::path(dir) / name).string());
    if (!m) continue;
    if (m->Scope.empty()) m->Scope = scope_of_folder;
    out.push_back(std::move(*m));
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
  add(store.Dir, store.GlobalDir == store.Dir ? "global" : "project");
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    return std::tie(a.Name, a.Scope, a.ID) < std::tie(b.Name, b.Scope, b.ID);
  });
  return out;
}

std::string IndexAt(const std::vector<Memory>& facts, Time now) {
  std::vector<const Memory*> sorted;
  for (const auto& m : facts)
    if (Freshness(now, m) != "expired") sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Memory* a, const Memory* b) {
    if (a->Name != b->Name) return a->Name < b->Name;
    return NormalizeFactScope(a->Scope) == "project" && NormalizeFactScope(b->Scope) != "project";
  });
  std::string out;
  std::set<std::string> written;
  for (const Memory* m : sorted) {
    const std::string ref = ProviderReference(*m);
    if (!written.insert(ref).second) continue;
    out += "- [" + DisplayTitle(*m) + "](" + ref + ") — [" + NormalizeFactScope(m->Scope) + "/" +
           NormalizeType(m->Type) + (ResolveActivation(*m) == "pinned" ? " pinned" : "") + "] " +
           OneLine(m->Description) + "\n";
  }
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
  const Time now = DefaultClock().Now();
  for (const Memory& m : facts)
    if (ResolveActivation(m) == "pinned" && !text::TrimSpace(m.Body).empty()) set->PinnedGuidance.push_back(m);
  std::stable_sort(set->PinnedGuidance.begin(), set->PinnedGuidance.end(), [](const Memory& a, const Memory& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Name < b.Name;
  });
  set->Index = IndexAt(facts, now);
  return set;
}

std::string Set::BackgroundBlock() const {
  const std::string index = text::Trimmed(Index);
  if (!PinnedGuidance.empty() || !index.empty()) {
    std::string out = "# Memory\n\n";
    if (!PinnedGuidance.empty()) {
      out += "## Pinned preferences and feedback\n\n" + std::string(kPinnedIntro) + "\n";
      for (const Memory& m : PinnedGuidance) {
        out += "\n### " + DisplayTitle(m) + " (" + NormalizeFactScope(m.Scope) + "/" + NormalizeType(m.Type) + ")\n\n" +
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
