// Saved sub-agent runs: each run of a conversation keeps its transcript
// (<ref>.jsonl) and a meta file (<ref>.meta.json) in "<session folder>/subagents",
// so the answers of earlier runs can be listed and read again later, also by
// another runtime or process. Meta files are replaced whole; a ref is held by
// one operation of the process at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/session.h"
#include "agent/subagent/capsule.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/atomic_staged.h"
#include "fileutil/filesync.h"
#include "text/rfc3339.h"
#include "tool/registry.h"

namespace qm::agent {

// "running", "completed", "failed" or "interrupted".
struct SubagentMeta {
  std::string Ref;
  Time CreatedAt = text::kZeroTime;
  Time UpdatedAt = text::kZeroTime;
  std::string Status;
  std::string Kind;  // "task", "skill"
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string ForkedFrom;
  std::string SystemPromptHash;
  std::optional<std::vector<std::string>> ToolScope;  // sorted names; null without a registry
  std::string ToolSchemaHash;
  std::string Model;
  std::string Effort;
  subagent::ContextCapsule Capsule;
  std::string CapsuleHash;
};

// What a caller asks for when it opens a run.
struct SubagentSpec {
  std::string Kind;
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string SystemPrompt;
  std::shared_ptr<tool::Registry> Registry;
  Context ToolContext;  // the context the child's tools are listed in
  std::string Model;
  std::string Effort;
  std::string ResumedFrom;
  std::optional<std::vector<std::string>> UpstreamFrom;
};

class SubagentStore;

// An opened run: it holds its ref's lock until Release.
struct SubagentRun {
  std::string Ref;  // empty for a run kept in memory only
  SessionPtr Session;
  SubagentMeta Meta;
  std::string ForkedFrom;
  SubagentStore* Store = nullptr;
  std::function<void()> release;

  // Gives the ref's lock back, once.
  void Release();
  ~SubagentRun() { Release(); }
};
using SubagentRunPtr = std::shared_ptr<SubagentRun>;

// The lowercase hex SHA-256 of the bytes.
std::string bytesHash(std::string_view bytes);
// The meta a spec gives for ref, status and time.
SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, Time created, Time updated,
                          const SubagentSpec& spec);

// The saves of runs whose answers reach the model together, at the end of
// one fan-out call. A completed save of a new transcript in the group writes
// its files but waits for no device flush, and stages its meta; Commit syncs
// every file of the group at once and only then puts each meta in place,
// with one folder flush for them all. Until then no meta names the new
// transcripts, so a crash before it leaves nothing a reader would take.
class SubagentSaveGroup {
 public:
  SubagentSaveGroup() = default;
  SubagentSaveGroup(const SubagentSaveGroup&) = delete;
  SubagentSaveGroup& operator=(const SubagentSaveGroup&) = delete;
  // The refs whose meta could not be put in place, with the reason; none
  // are left staged afterwards.
  std::vector<std::pair<std::string, Error>> Commit();

 private:
  friend class SubagentStore;
  fileutil::osfile::SyncSet syncs_;
  std::mutex mu_;
  struct stagedMeta {
    const SubagentStore* store = nullptr;
    std::string ref;
    std::string parent;
    fileutil::StagedAtomicWrite write;
  };
  std::vector<stagedMeta> metas_;
};

// Whether the parent session at a transcript path is being destroyed, or is live in this process.
using SubagentParentCheck = std::function<bool(std::string_view)>;

class SubagentStore {
 public:
  // destroyed takes a parent session id, parent_live a transcript path; either may be empty.
  SubagentStore(std::string dir, SubagentParentCheck destroyed, SubagentParentCheck parent_live)
      : dir_(std::move(dir)), destroyed_(std::move(destroyed)), parentLive_(std::move(parent_live)) {}
  explicit SubagentStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // "sa_20261214_174048_000000000_0f3a9c21b7e4".
  Result<std::string> NewRef() const;
  // Holds the ref until the returned operation runs; a held ref is refused at once.
  Result<std::function<void()>> Lock(std::string_view ref);

  // A fresh run under the run's parent session, locked; nothing is written yet.
  Result<SubagentRunPtr> PrepareFresh(const SubagentSpec& spec);
  // The run's meta on disk as "running" (background runs only).
  Result<> MarkRunning(const SubagentRun& run);
  // The transcript, then the meta as "completed"; a failed transcript save
  // leaves the meta as it was. With a group, a new transcript's meta waits
  // for the group's commit.
  Result<> SaveCompleted(SubagentRun& run, SubagentSaveGroup* group = nullptr);
  // The transcript and the meta as "failed"; every step runs, the errors joined.
  Result<> SaveFailed(SubagentRun& run);

  // The run's transcript, then its meta with the final status.
  Result<> SaveRun(SubagentMeta meta, std::string_view status, const Session* session);
  Result<> SaveMeta(const SubagentMeta& meta) const;
  Result<SubagentMeta> LoadMeta(std::string_view ref) const;
  // Marks runs a crash left "running" as "interrupted" when their parent is
  // neither live here nor leased by another process; the number changed.
  Result<int> CleanupStaleRunning() const;

  // The runs the conversation of the parent owns in the workspace (its own
  // and its ancestors' by branch metadata), newest first.
  Result<std::vector<SubagentMeta>> ListForParent(std::string_view parent, std::string_view workspace) const;
  // The last non-blank assistant message of a completed run of the parent's conversation.
  Result<std::string> ReadFinalAnswer(std::string_view ref, std::string_view parent, std::string_view workspace);

  // A stored run taken up again: in place when the requesting parent owns it,
  // else as a copy that parent owns of the nearest ancestor's run.
  Result<SubagentRunPtr> PrepareContinue(std::string_view ref, const SubagentSpec& spec);
  // An older fork_from: a continuation where that is safe, else refused.
  Result<SubagentRunPtr> PrepareLegacyForkFrom(std::string_view ref, const SubagentSpec& spec);
  // Whether ancestor is session or up its chain of branch parents.
  Result<bool> isAncestorSession(std::string_view ancestor, std::string_view session) const;
  // The strict ancestors of a session, nearest first.
  Result<std::vector<std::string>> sessionAncestors(std::string_view session) const;
  // Whether the stored run may be taken up by the requested run.
  static Error validateMeta(const SubagentMeta& meta, const SubagentSpec& spec);
  static Error requireParentSession(const SubagentSpec& spec);

  // "<folder of the store's folder>/<id>.jsonl"; false for an id that names no file there.
  std::pair<std::string, bool> parentSessionPath(std::string_view id) const;

 private:
  friend class SubagentSaveGroup;
  bool parentDestroyed(std::string_view parent) const;
  Error ensureBranchCreatedAt(const SubagentRun& run) const;
  Error saveTranscript(const SubagentRun& run) const;
  std::filesystem::path metaPath(std::string_view ref) const;
  // The transcript with its branch metadata (written before or with the
  // first save); fresh says whether no file of it exists yet, when known.
  std::vector<Error> saveTranscriptWithBranch(const SubagentRun& run, std::optional<bool> fresh = std::nullopt) const;
  // Whether no file of the run's transcript exists yet.
  bool freshTranscript(const SubagentRun& run) const;
  Result<std::vector<std::string>> storedMetaRefs() const;
  Result<std::vector<SubagentMeta>> metasOwnedBy(std::string_view parent) const;
  // Visits start and its branch parents with the checks of the walk; with
  // found, stops at stop and says so. Gives the sessions visited before.
  Result<std::vector<std::string>> walkSessions(std::string_view start, std::string_view stop, bool* found) const;
  bool derivesFrom(std::string_view ref, const SubagentMeta& meta) const;
  Result<SubagentRunPtr> prepareContinueFromAncestor(const std::string& ref, const SubagentSpec& spec);
  Result<std::string> nearestLineageSource(const std::string& ref, const SubagentSpec& spec) const;
  Result<std::vector<SubagentMeta>> compatibleCopiesFromSource(const std::string& source,
                                                               const SubagentSpec& spec) const;
  Error validateForkOwner(const SubagentMeta& meta, const SubagentSpec& spec) const;
  Result<SubagentRunPtr> prepareFork(const std::string& source, const SubagentSpec& spec);

  std::string dir_;
  SubagentParentCheck destroyed_;
  SubagentParentCheck parentLive_;
  std::mutex mu_;
  std::set<std::string> locked_;
};

using SubagentStorePtr = std::shared_ptr<SubagentStore>;

// No store without a session folder.
SubagentStorePtr NewSubagentStore(std::string_view session_dir, SubagentParentCheck destroyed = nullptr,
                                  SubagentParentCheck parent_live = nullptr);

// A meta file that is not valid JSON: "decode subagent metadata %q: %v".
bool isSubagentMetaDecodeError(const Error& err);

// Tests: runs with the parent id and ref just before stale cleanup reads a
// meta again, for as long as it lives.
class ScopedCleanupRereadHook {
 public:
  explicit ScopedCleanupRereadHook(std::function<void(std::string_view, std::string_view)> hook);
  ~ScopedCleanupRereadHook();
  ScopedCleanupRereadHook(const ScopedCleanupRereadHook&) = delete;
  ScopedCleanupRereadHook& operator=(const ScopedCleanupRereadHook&) = delete;

 private:
  std::function<void(std::string_view, std::string_view)> previous_;
};

}  // namespace qm::agent
