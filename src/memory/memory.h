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
#include "base/context.h"
#include "base/error.h"
#include "instruction/document.h"
#include "path/style.h"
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

// The host's path rule; tests pass Windows to see the folder a Windows workspace gets.
Store StoreFor(std::string_view state_root, std::string_view workspace_root);
Store StoreFor(std::string_view state_root, std::string_view workspace_root, path::PathStyle style);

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

// What memory adds to every prompt; characters are code points.
struct PrefixCost {
  int64_t IndexChars = 0;
  int64_t PinnedChars = 0;
  int64_t Facts = 0;
  int64_t Pinned = 0;
  int64_t Budget = 0;
  int64_t Total() const { return IndexChars + PinnedChars; }
};

struct RecallIndex;

struct Set {
  std::vector<instruction::Document> Docs;
  std::vector<Memory> PinnedGuidance;
  Store MemoryStore;
  std::string Index;
  std::string CWD;
  std::string UserDir;
  std::vector<instruction::Diagnostic> InstructionDiagnostics;
  std::shared_ptr<const RecallIndex> recall;  // null when memory is off or nothing is recallable
  Options opts;

  // The memory block, then the "# Instructions" block; "" when both are empty.
  std::string Block() const;
  // The "# Memory" part alone.
  std::string BackgroundBlock() const;
  bool Empty() const;
  Options LoadOptions() const;
  memory::PrefixCost PrefixCost() const;
  // The instruction file a quick note of the scope ("user", "local", else
  // project) goes to: the first that exists, else AGENTS.md (AGENTS.local.md).
  // "" for "user" without a user folder.
  std::string DocPath(std::string_view scope) const;
  // Replaces a recognised instruction file (one of the DocPath files or a
  // loaded document); the path as given.
  Result<std::string> WriteDoc(std::string_view path, std::string_view content) const;
};

using SetPtr = std::shared_ptr<const Set>;

// Never fails. QUILLMOT_EXPERIMENT_NO_MEMORY=1 leaves the facts out.
SetPtr Load(const Options& opts);

// The prompt, a blank line and the set's block; the prompt unchanged when
// the block is empty, the block alone when the prompt is blank. set may be null.
std::string Compose(std::string_view prompt, const Set* set);

// Appends "- <note>" under the file's "## Notes" heading, creating the file
// or the section as needed. A blank note writes nothing.
Result<> AppendDoc(std::string_view path, std::string_view note);

// The running session's memory notes: a tool that changed memory tells the
// session at once. The controller implements it; it may also answer the
// one-use claims of automatic writes it approved in advance.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void QueueMemory(std::string_view note) = 0;
};
class autoMemoryWriteClaimer {
 public:
  virtual ~autoMemoryWriteClaimer() = default;
  // True once per advance approval of exactly these argument bytes.
  virtual bool ClaimAutoMemoryWrite(std::string_view raw_arguments) = 0;
};
using QueuePtr = std::shared_ptr<Queue>;
// A queue that drops every note: an agent without one shadows an outer queue with it.
QueuePtr NoQueue();

Context ContextWithQueue(const Context& ctx, QueuePtr q);
QueuePtr QueueFromContext(const Context& ctx);
bool ClaimAutoMemoryWriteFromContext(const Context& ctx, std::string_view raw_arguments);

// Every fact of the store's folders, scope filled from the folder, sorted
// by name, scope and id.
std::vector<Memory> ListAll(const Store& store);

// The background index lines of the facts not expired at now.
std::string IndexAt(const std::vector<Memory>& facts, Time now);

}  // namespace qm::memory
