// Taking a stored run up again: in place when the current session owns it,
// as a copy the current session owns when an ancestor of a branch does, and
// never for an unrelated session. The ancestry comes from the branch
// metadata beside each session transcript.
#include <filesystem>
#include <set>

#include "agent/subagent/subagent_store.h"
#include "fileutil/osfile.h"
#include "store/load.h"
#include "store/meta.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {
namespace fs = std::filesystem;
namespace {

Error lineageRefusal(std::string message) { return Error::New(std::move(message)); }

Time lineageNow() { return std::chrono::time_point_cast<Duration>(DefaultClock().Now()); }

}  // namespace

// A blank id counts as missing. An empty Error means success, so callers enter their "if (Error e
// = ...)" branch only on failure.
Error SubagentStore::requireParentSession(const SubagentSpec& spec) {
  if (text::TrimSpace(spec.ParentSession).empty())
    return Error::New("subagent transcript parent session is required");
  return Error();
}

// Decides whether a stored run may go on under spec. The status is judged first, then the fields
// are compared with metadata built from spec, and the first difference is the one reported.
// Ownership is not checked here; the callers do that.
Error SubagentStore::validateMeta(const SubagentMeta& meta, const SubagentSpec& spec) {
  const std::string& ref = meta.Ref;
  if (meta.Status == "running") return lineageRefusal(text::Sprintf("subagent reference %q is still in progress", ref));
  if (meta.Status == "failed")
    return lineageRefusal(text::Sprintf("subagent reference %q failed and cannot be continued", ref));
  if (meta.Status == "interrupted")
    return lineageRefusal(text::Sprintf(
        "subagent reference %q was interrupted by a previous shutdown or crash and cannot be continued or forked; run "
        "a fresh subagent instead",
        ref));
  // Ref, status and times are taken from the stored meta itself, so only what spec determines can
  // differ.
  const SubagentMeta want = metaFromSpec(ref, meta.Status, meta.CreatedAt, meta.UpdatedAt, spec);
  if (meta.Kind != want.Kind)
    return lineageRefusal(text::Sprintf("subagent reference %q has kind %q, want %q", ref, meta.Kind, want.Kind));
  if (meta.Name != want.Name)
    return lineageRefusal(text::Sprintf("subagent reference %q has name %q, want %q", ref, meta.Name, want.Name));
  if (meta.WorkspaceRoot != want.WorkspaceRoot)
    return lineageRefusal(text::Sprintf("subagent reference %q belongs to workspace %q, current workspace is %q", ref,
                                        meta.WorkspaceRoot, want.WorkspaceRoot));
  if (meta.SystemPromptHash != want.SystemPromptHash)
    return lineageRefusal(text::Sprintf(
        "subagent reference %q uses a different subagent persona; run a fresh subagent to use the current persona",
        ref));
  // An absent tool scope equals an empty one. The lists are compared element by element, so order
  // counts.
  const std::vector<std::string> have = meta.ToolScope.value_or(std::vector<std::string>{});
  const std::vector<std::string> expect = want.ToolScope.value_or(std::vector<std::string>{});
  if (have != expect) return lineageRefusal(text::Sprintf("subagent reference %q uses a different tool scope", ref));
  if (meta.ToolSchemaHash != want.ToolSchemaHash)
    return lineageRefusal(text::Sprintf("subagent reference %q uses different tool schemas", ref));
  if (meta.Model != want.Model || meta.Effort != want.Effort)
    return lineageRefusal(text::Sprintf("subagent reference %q uses model/effort %q/%q, current run would use %q/%q",
                                        ref, meta.Model, meta.Effort, want.Model, want.Effort));
  return Error();
}

// Climbs from start through ParentID and returns the ids passed, start first. With found given it
// ends at stop and leaves stop out; otherwise it goes up to the root. For C branched from B
// branched from A, a walk from C gives [C, B, A], and with stop A it gives [C, B] and sets found.
// The flag is never cleared, so the caller must start it at false.
Result<std::vector<std::string>> SubagentStore::walkSessions(std::string_view start, std::string_view stop,
                                                             bool* found) const {
  std::vector<std::string> visitedOrder;
  std::set<std::string> seen;
  std::string at = text::Trimmed(start);
  const std::string target = text::Trimmed(stop);
  while (!at.empty()) {
    // A repeated id would keep the loop going forever, so it is an error.
    if (!seen.insert(at).second) return Fail(Error::New(text::Sprintf("cycle at session %q", at)));
    auto [path, usable] = parentSessionPath(at);
    if (!usable) return Fail(Error::New(text::Sprintf("invalid session identifier %q", at)));
    QM_ASSIGN_OR_RETURN(store::LoadedBranchMeta loaded, store::LoadBranchMeta(path));
    if (!loaded.found) return Fail(Error::New(text::Sprintf("missing branch metadata for session %q", at)));
    // The metadata must name the session it was looked up for, or the climb would follow another
    // session's parent.
    if (text::Trimmed(loaded.meta.ID) != at)
      return Fail(Error::New(text::Sprintf("branch metadata for session %q declares id %q", at, loaded.meta.ID)));
    // Tested only after the metadata has loaded and matched, so the target itself must be
    // verifiable too.
    if (found && at == target) {
      *found = true;
      return visitedOrder;
    }
    visitedOrder.push_back(at);
    at = text::Trimmed(loaded.meta.ParentID);
  }
  return visitedOrder;
}

Result<std::vector<std::string>> SubagentStore::sessionAncestors(std::string_view session) const {
  if (text::TrimSpace(session).empty()) return std::vector<std::string>{};
  QM_ASSIGN_OR_RETURN(std::vector<std::string> chain, walkSessions(session, "", nullptr));
  // Drops the session itself and leaves the nearest parent first. The blank check above ensures
  // that a successful walk has at least this one entry.
  chain.erase(chain.begin());
  return chain;
}

// A session counts as its own ancestor here. An error means the chain could not be followed, which
// is different from a plain false.
Result<bool> SubagentStore::isAncestorSession(std::string_view ancestor, std::string_view session) const {
  if (text::TrimSpace(ancestor).empty() || text::TrimSpace(session).empty()) return false;
  bool found = false;
  QM_TRY(walkSessions(session, ancestor, &found));
  return found;
}

// Follows ForkedFrom back from meta: if sa_3 was copied from sa_2 and sa_2 from sa_1, then sa_3
// derives from sa_1. A meta whose own Ref is ref does not count, so callers test that separately.
// A cycle or an unreadable link gives false.
bool SubagentStore::derivesFrom(std::string_view ref, const SubagentMeta& meta) const {
  std::set<std::string> seen;
  std::string from = text::Trimmed(meta.ForkedFrom);
  while (!from.empty()) {
    if (from == ref) return true;
    if (!seen.insert(from).second) return false;
    auto m = LoadMeta(from);
    if (!m) return false;
    from = text::Trimmed(m->ForkedFrom);
  }
  return false;
}

Result<std::vector<SubagentMeta>> SubagentStore::metasOwnedBy(std::string_view parent_in) const {
  const std::string parent = text::Trimmed(parent_in);
  std::vector<SubagentMeta> out;
  if (parent.empty()) return out;
  QM_ASSIGN_OR_RETURN(std::vector<std::string> refs, storedMetaRefs());
  for (const std::string& ref : refs) {
    auto m = LoadMeta(ref);
    if (!m) {
      // An undecodable meta, or one that vanished after the listing, is skipped. Other errors fail
      // the call, because a run of this parent might otherwise be overlooked.
      if (isSubagentMetaDecodeError(m.error()) || fileutil::osfile::IsNotExist(m.error())) continue;
      return Fail(m.error());
    }
    if (text::Trimmed(m->ParentSession) == parent) out.push_back(std::move(*m));
  }
  return out;
}

// Locks the run, checks it and hands the lock to the returned run as its release. Until then the
// lock is a plain function that nothing calls on its own, so each early return after Lock must
// call release first.
Result<SubagentRunPtr> SubagentStore::PrepareContinue(std::string_view ref_in, const SubagentSpec& spec) {
  if (Error e = requireParentSession(spec)) return Fail(e);
  const std::string ref = text::Trimmed(ref_in);
  if (ref.empty()) return Fail(Error::New("continue_from requires a subagent reference"));
  QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
  auto meta = LoadMeta(ref);
  if (!meta) {
    release();
    return Fail(meta.error());
  }
  const std::string current = text::Trimmed(spec.ParentSession);
  if (text::Trimmed(meta->ParentSession) != current) {
    // Given back before the ancestor path, since prepareFork locks its source and that may be this
    // same ref.
    release();
    return prepareContinueFromAncestor(ref, spec);
  }
  if (Error e = validateMeta(*meta, spec)) {
    release();
    return Fail(e);
  }
  auto session = store::LoadSession((fs::path(dir_) / (ref + ".jsonl")).string());
  if (!session) {
    release();
    return Fail(text::GoErrorf("load subagent transcript %q: %w", ref, session.error()));
  }
  // Changed only in the loaded copy; the stored meta is not saved here.
  meta->ParentSession = current;
  meta->ParentToolCallID = text::Trimmed(spec.ParentToolCallID);
  auto run = std::make_shared<SubagentRun>();
  run->Ref = ref;
  run->Session = *session;
  run->Meta = std::move(*meta);
  // A plain pointer, so the store must outlive any use the run makes of it.
  run->Store = this;
  run->release = std::move(release);
  return run;
}

// Continues the copy the current session already has, or makes one. If session B branched from A,
// which owns sa_1, continuing sa_1 from B first creates a copy such as sa_2. Once that is stored
// with a status that can be continued, asking for sa_1 again finds sa_2 and carries it on. Two or
// more copies are refused, as nothing tells which is meant.
Result<SubagentRunPtr> SubagentStore::prepareContinueFromAncestor(const std::string& ref, const SubagentSpec& spec) {
  QM_ASSIGN_OR_RETURN(std::string source, nearestLineageSource(ref, spec));
  QM_ASSIGN_OR_RETURN(std::vector<SubagentMeta> copies, compatibleCopiesFromSource(source, spec));
  if (copies.empty()) return prepareFork(source, spec);
  if (copies.size() > 1)
    return Fail(Error::New(text::Sprintf("subagent reference %q has multiple copied transcripts in current parent "
                                         "session %q",
                                         source, spec.ParentSession)));
  // The copy belongs to the current session, so this call takes the in-place path and does not
  // come back here. It also locks the copy and checks it afresh.
  QM_ASSIGN_OR_RETURN(SubagentRunPtr run, PrepareContinue(copies.front().Ref, spec));
  run->ForkedFrom = source;
  return run;
}

// Searches the ancestors nearest first for ref or a copy derived from it. If A owns sa_1, B owns
// its copy sa_2 and C branched from B, then asking for sa_1 from C yields sa_2, with what was
// added in B.
Result<std::string> SubagentStore::nearestLineageSource(const std::string& ref, const SubagentSpec& spec) const {
  QM_ASSIGN_OR_RETURN(std::vector<std::string> ancestors, sessionAncestors(spec.ParentSession));
  for (const std::string& a : ancestors) {
    QM_ASSIGN_OR_RETURN(std::vector<SubagentMeta> owned, metasOwnedBy(a));
    std::vector<const SubagentMeta*> candidates;
    for (const SubagentMeta& m : owned)
      if (m.Ref == ref || derivesFrom(ref, m)) candidates.push_back(&m);
    if (candidates.size() > 1)
      return Fail(Error::New(text::Sprintf(
          "subagent reference %q has multiple candidate transcripts in ancestor parent session %q", ref, a)));
    if (candidates.size() == 1) {
      // An incompatible match ends the search, so an older ancestor's transcript is never used
      // silently in its place.
      if (Error e = validateMeta(*candidates.front(), spec)) return Fail(e);
      return candidates.front()->Ref;
    }
  }
  return Fail(Error::New(
      text::Sprintf("subagent reference %q is not in current parent session %q lineage", ref, spec.ParentSession)));
}

// Only direct copies of source count. One that does not fit spec fails the call instead of being
// skipped, since an empty result would make the caller fork again.
Result<std::vector<SubagentMeta>> SubagentStore::compatibleCopiesFromSource(const std::string& source,
                                                                            const SubagentSpec& spec) const {
  QM_ASSIGN_OR_RETURN(std::vector<SubagentMeta> owned, metasOwnedBy(spec.ParentSession));
  std::vector<SubagentMeta> kept;
  for (SubagentMeta& m : owned) {
    if (text::Trimmed(m.ForkedFrom) != source) continue;
    if (Error e = validateMeta(m, spec)) return Fail(e);
    kept.push_back(std::move(m));
  }
  return kept;
}

// Accepts a run owned by the current session or one of its ancestors. The current session must not
// be blank, or a run without an owner would pass the first comparison; prepareFork checks that
// beforehand.
Error SubagentStore::validateForkOwner(const SubagentMeta& meta, const SubagentSpec& spec) const {
  const std::string owner = text::Trimmed(meta.ParentSession), current = text::Trimmed(spec.ParentSession);
  if (owner == current) return Error();
  if (owner.empty())
    return Error::New(
        text::Sprintf("subagent reference %q has no parent session; run a fresh subagent instead", meta.Ref));
  auto ok = isAncestorSession(owner, current);
  // A chain that cannot be read is refused with its cause, apart from the case where the owner is
  // known to lie outside it.
  if (!ok)
    return text::GoErrorf(
        "subagent reference %q belongs to parent session %q, but current parent session %q lineage could not be "
        "verified: %w",
        meta.Ref, owner, current, ok.error());
  if (!*ok)
    return Error::New(
        text::Sprintf("subagent reference %q belongs to parent session %q, which is not in current parent session %q "
                      "lineage",
                      meta.Ref, owner, current));
  return Error();
}

// Loads the source transcript under the source's lock, then sets it up as a new run of the current
// session. The block ends before the new ref is locked, so this method never holds both locks at
// once.
Result<SubagentRunPtr> SubagentStore::prepareFork(const std::string& source_in, const SubagentSpec& spec) {
  if (Error e = requireParentSession(spec)) return Fail(e);
  const std::string source = text::Trimmed(source_in);
  if (source.empty()) return Fail(Error::New("subagent copy requires a source reference"));
  SessionPtr session;
  {
    QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(source));
    // Gives the lock back on every way out of the block, including the returns hidden in the
    // macros.
    struct giveBack {
      std::function<void()> fn;
      ~giveBack() { fn(); }
    } held{std::move(release)};
    QM_ASSIGN_OR_RETURN(SubagentMeta meta, LoadMeta(source));
    if (text::Trimmed(meta.ParentSession).empty())
      return Fail(Error::New(
          text::Sprintf("subagent reference %q has no parent session; run a fresh subagent instead", source)));
    if (Error e = validateMeta(meta, spec)) return Fail(e);
    if (Error e = validateForkOwner(meta, spec)) return Fail(e);
    auto loaded = store::LoadSession((fs::path(dir_) / (source + ".jsonl")).string());
    if (!loaded) return Fail(text::GoErrorf("load subagent transcript %q: %w", source, loaded.error()));
    session = *loaded;
  }
  QM_ASSIGN_OR_RETURN(std::string ref, NewRef());
  QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
  const Time now = lineageNow();
  auto run = std::make_shared<SubagentRun>();
  run->Ref = ref;
  run->Session = std::move(session);
  // The meta is built from spec, not copied, so the current session becomes the owner. While a
  // stored meta says "running", validateMeta refuses to continue that run.
  run->Meta = metaFromSpec(ref, "running", now, now, spec);
  run->Meta.ForkedFrom = source;
  run->ForkedFrom = source;
  run->Store = this;
  run->release = std::move(release);
  return run;
}

// Serves fork_from by way of PrepareContinue, but only for a run another session owns, where
// continuing means working on a copy. For a run of the current session it would change the
// original in place, so that case always ends in an error.
Result<SubagentRunPtr> SubagentStore::PrepareLegacyForkFrom(std::string_view ref_in, const SubagentSpec& spec) {
  if (Error e = requireParentSession(spec)) return Fail(e);
  const std::string ref = text::Trimmed(ref_in);
  if (ref.empty()) return Fail(Error::New("fork_from requires a subagent reference"));
  SubagentMeta meta;
  {
    QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
    auto loaded = LoadMeta(ref);
    // The lock covers only the read of the meta. PrepareContinue takes it again and repeats the
    // checks on freshly loaded data.
    release();
    if (!loaded) return Fail(loaded.error());
    meta = std::move(*loaded);
  }
  const std::string owner = text::Trimmed(meta.ParentSession);
  if (owner.empty())
    return Fail(
        Error::New(text::Sprintf("subagent reference %q has no parent session; run a fresh subagent instead", ref)));
  if (owner == text::Trimmed(spec.ParentSession)) {
    // Both outcomes are refusals; this one comes first so that a run which could not be continued
    // anyway does not get the advice to use continue_from.
    if (Error e = validateMeta(meta, spec)) return Fail(e);
    return Fail(Error::New(
        text::Sprintf("fork_from cannot be safely converted for subagent reference %q in the current conversation; "
                      "use continue_from to continue it in place or start a fresh subagent for independent work",
                      ref)));
  }
  return PrepareContinue(ref, spec);
}

}  // namespace qm::agent
