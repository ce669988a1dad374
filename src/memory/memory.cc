/*
 * Gathers the standing context of a workspace, its instruction documents and saved facts, and
 * renders it as text for the system prompt. Load does the reading and hands out a shared, const
 * Set; Block, BackgroundBlock and PrefixCost then work from its fields, and Compose joins the
 * rendered block to a prompt. Separately, a memory queue travels in a Context, where tools can
 * fetch it or claim a write approved in advance.
 */
#include "memory/memory.h"

#include <set>
#include <tuple>

#include <algorithm>
#include <filesystem>

#include "config/well_known.h"
#include "fileutil/paths.h"
#include "memory/fact.h"
#include "memory/recall.h"
#include "memory/save.h"
#include "text/utf8.h"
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

}  // namespace

// Instructions are resolved before the memory switch is looked at, so turning memory off still
// yields them. The facts are listed once, and that one list feeds the pinned guidance, the index
// and the recall index.
SetPtr Load(const Options& opts) {
  auto set = std::make_shared<Set>();
  set->opts = opts;
  set->CWD = opts.CWD.empty() ? "." : opts.CWD;
  set->UserDir = opts.UserDir;
  // The workspace root bounds what instruction files may import: a file
  // inside it may not pull in one from above it.
  instruction::Resolved docs = instruction::Resolve(set->CWD, set->CWD, opts.UserDir);
  set->Docs = std::move(docs.docs);
  set->InstructionDiagnostics = std::move(docs.diagnostics);
  // Only the exact value 1 counts; true leaves memory on. Returning here keeps MemoryStore at its
  // empty default, which later tells BackgroundBlock and AutoRecall that there is nothing to
  // offer.
  if (platform::Getenv("QUILLMOT_EXPERIMENT_NO_MEMORY") == "1") return set;
  set->MemoryStore = StoreFor(opts.UserDir, set->CWD);
  set->MemoryStore.PinnedBudgetChars = opts.PinnedBudgetChars;
  std::vector<Memory> all = ListAll(set->MemoryStore);
  set->PinnedGuidance = pinnedGuidanceForProjectOf(set->MemoryStore, all);
  set->Index = IndexAt(all, DefaultClock().Now());
  // Must come last, because it moves the list that the two lines above still read.
  set->recall = buildRecallIndexFrom(std::move(all));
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
  // Depends on Dir alone: a project store with nothing to show gets the fixed text, a set loaded
  // with memory off gets an empty string.
  if (!MemoryStore.Dir.empty()) return std::string(kNoFacts);
  return "";
}

std::string Set::Block() const {
  std::string out = BackgroundBlock();
  const std::string instructions = instruction::Block(Docs);
  if (!instructions.empty()) out = out.empty() ? instructions : out + "\n\n" + instructions;
  return out;
}

// A store folder alone makes the set non-empty, because Block then prints at least the no-facts
// text.
bool Set::Empty() const {
  return Docs.empty() && PinnedGuidance.empty() && text::TrimSpace(Index).empty() && MemoryStore.Dir.empty();
}

Options Set::LoadOptions() const {
  Options o = opts;
  o.CWD = CWD;
  o.UserDir = UserDir;
  return o;
}

PrefixCost Set::PrefixCost() const {
  // Inside Set the plain name means this method, so the struct needs its namespace.
  memory::PrefixCost c;
  c.IndexChars = static_cast<int64_t>(text::RuneCount(Index));
  for (const Memory& m : PinnedGuidance) c.PinnedChars += static_cast<int64_t>(text::RuneCount(text::TrimSpace(m.Body)));
  const std::string index = text::Trimmed(Index);
  if (!index.empty()) c.Facts = static_cast<int64_t>(text::Split(index, "\n").size());
  c.Pinned = static_cast<int64_t>(PinnedGuidance.size());
  c.Budget = opts.PinnedBudgetChars;
  return c;
}

// ---- The memory queue ----

namespace {

class noQueue final : public Queue {
 public:
  void QueueMemory(std::string_view) override {}
};

const ContextKey<QueuePtr> kQueueKey{"memory.queue"};

}  // namespace

QueuePtr NoQueue() {
  static const QueuePtr q = std::make_shared<noQueue>();
  return q;
}

Context ContextWithQueue(const Context& ctx, QueuePtr q) { return WithValue(ctx, kQueueKey, std::move(q)); }

QueuePtr QueueFromContext(const Context& ctx) {
  const QueuePtr* q = ctx.Value(kQueueKey);
  return q ? *q : nullptr;
}

bool ClaimAutoMemoryWriteFromContext(const Context& ctx, std::string_view raw_arguments) {
  QueuePtr q = QueueFromContext(ctx);
  // Queue and the claimer are unrelated bases, so this finds out at run time whether the queue's
  // object also implements the second. A missing queue or NoQueue gives null, and the claim is
  // refused.
  auto* claimer = dynamic_cast<autoMemoryWriteClaimer*>(q.get());
  return claimer && claimer->ClaimAutoMemoryWrite(raw_arguments);
}

std::string Compose(std::string_view prompt, const Set* set) {
  const std::string block = set ? set->Block() : "";
  if (block.empty()) return std::string(prompt);
  if (text::TrimSpace(prompt).empty()) return block;
  // Only newlines are dropped from the end, so base with three of them and base with none give the
  // same result; trailing spaces stay.
  std::string_view p = prompt;
  while (p.ends_with("\n")) p.remove_suffix(1);
  return std::string(p) + "\n\n" + block;
}

}  // namespace qm::memory
