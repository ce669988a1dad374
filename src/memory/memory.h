// The memory set of a workspace: the instruction documents that apply to it
// and the facts saved in earlier sessions, rendered as the standing context
// every session's system prompt carries.
//
//   memory::SetPtr set = memory::Load({.CWD = root, .UserDir = stateRoot});
//   prompt = memory::Compose(prompt, set.get());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "instruction/document.h"
#include "text/rfc3339.h"

namespace qm::memory {

struct Options {
  std::string CWD;      // the working folder; "." when empty
  std::string UserDir;  // user-level instructions and the fact store's root
  int64_t PinnedBudgetChars = 0;
  int64_t RecallLimit = 0;
  int64_t RecallMaxChars = 0;
};

// The fact folders of one workspace; both empty: memory is unavailable.
struct Store {
  std::string Dir;        // <state>/projects/<workspace slug>/memory
  std::string GlobalDir;  // <state>/memory/global
  int64_t PinnedBudgetChars = 0;
  bool Available() const { return !Dir.empty() || !GlobalDir.empty(); }
};

Store StoreFor(std::string_view state_root, std::string_view workspace_root);

// One saved fact: a Markdown file with a YAML header (fact.h reads and writes it).
struct Memory {
  std::string ID;  // "mem-" and 32 hex digits; "legacy-…" for a file without one
  int64_t Revision = 0;
  Time CreatedAt = text::kZeroTime;
  Time UpdatedAt = text::kZeroTime;
  std::string Name;  // the file stem
  std::string Title;
  std::string Description;
  std::string Type;   // "user", "feedback", "project" or "reference"
  std::string Scope;  // "project" or "global"; empty when the file does not say
  std::string Activation;
  std::string Volatility;  // "volatile", "stable", "evergreen" or empty
  std::string SubjectKey;
  Time ExpiresAt = text::kZeroTime;  // zero: never
  Time LastVerifiedAt = text::kZeroTime;
  std::string Keywords;
  std::string Body;
  // "project/<name>.md": how the model names the fact.
  std::string Reference() const { return Scope + "/" + Name + ".md"; }
};

struct Set {
  std::vector<instruction::Document> Docs;
  std::vector<Memory> PinnedGuidance;
  Store MemoryStore;
  std::string Index;
  std::string CWD;
  std::string UserDir;
  std::vector<instruction::Diagnostic> InstructionDiagnostics;
  Options opts;

  // The memory block, then the "# Instructions" block; "" when both are empty.
  std::string Block() const;
  // The "# Memory" part alone.
  std::string BackgroundBlock() const;
  bool Empty() const;
  Options LoadOptions() const;
};

using SetPtr = std::shared_ptr<const Set>;

// Never fails. QUILLMOT_EXPERIMENT_NO_MEMORY=1 leaves the facts out.
SetPtr Load(const Options& opts);

// The prompt, a blank line and the set's block; the prompt unchanged when
// the block is empty, the block alone when the prompt is blank. set may be null.
std::string Compose(std::string_view prompt, const Set* set);

// Every fact of the store's folders, scope filled from the folder, sorted
// by name, scope and id.
std::vector<Memory> ListAll(const Store& store);

// The background index lines of the facts not expired at now.
std::string IndexAt(const std::vector<Memory>& facts, Time now);

}  // namespace qm::memory
