/*
 * Runs each memory write as one cycle: take the write lock, snapshot the current set, change a
 * file or the store, then swap in a freshly loaded set and queue a note for the next turn. Readers
 * copy the set pointer under the short state lock and work on that snapshot, so a swap does not
 * disturb them. A recall also leaves its result behind for later display. Automatic writes are
 * counted by a digest of the raw call arguments: first authorised, then claimed, one claim for
 * each grant.
 */
#include "control/services/memory_manager.h"

#include "hash/hash.h"
#include "memory/fact.h"
#include "memory/save.h"
#include "memory/tools.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

// Hands out a copy of the pointer, so the caller can go on using it without the lock after a write
// has replaced the set. It is null when the manager was built without a set.
memory::SetPtr MemoryManager::current() const {
  std::lock_guard lock(mu_);
  return set_;
}

// Callers hold writeMu_, which keeps two reloads from finishing out of order and installing the
// older set. The load comes before mu_ is taken because it is file work. A null result leaves the
// old set in place, but the note is still queued.
void MemoryManager::wrote(const memory::SetPtr& used, std::string_view note) {
  memory::SetPtr fresh = used ? memory::Load(used->LoadOptions()) : nullptr;
  std::lock_guard lock(mu_);
  if (!note.empty()) pending_.emplace_back(note);
  if (fresh) set_ = std::move(fresh);
}

// ---- Turns and commands ----

std::vector<std::string> MemoryManager::TakePendingUpdates() {
  std::lock_guard lock(mu_);
  // Taking and emptying under one lock gives each note to one caller; a note queued meanwhile
  // waits for the next call.
  return std::exchange(pending_, {});
}

Result<std::string> MemoryManager::RememberProjectNote(std::string_view note) {
  // QuickAdd reports success with an empty path when there is no set, so the check here is what
  // turns that case into an error. writeMu_ must not be held, as QuickAdd locks it itself.
  if (!current()) return Fail(Error::New("project memory is unavailable"));
  return QuickAdd("project", note);
}

std::pair<std::vector<std::string>, std::vector<std::string>> MemoryManager::CompletionData() {
  // The temporary pointer lives until the call returns, so the raw pointer stays valid throughout
  // it.
  return MemoryCompletionData(current().get());
}

// ---- Recall ----

namespace {

// Carries identifiers, classifications and scores, but neither the query nor the text of a memory.
// Shadow hits get just their ID and score.
event::MemoryRecallAudit memoryRecallAudit(const memory::RecallResult& r) {
  event::MemoryRecallAudit a;
  for (const memory::RecallHit& h : r.Hits) {
    a.Hits.push_back({h.Memory.ID, h.Memory.Revision, memory::NormalizeFactScope(h.Memory.Scope),
                      memory::NormalizeType(h.Memory.Type), h.Freshness, h.Score});
  }
  a.UsedChars = r.UsedChars;
  a.Omitted = r.Omitted;
  a.Suppressed = r.Suppressed;
  for (const memory::ShadowHit& s : r.ShadowHits) {
    event::MemoryRecallHit h;
    h.ID = s.ID;
    h.Score = s.Score;
    a.Shadow.push_back(std::move(h));
  }
  return a;
}

}  // namespace

std::string MemoryManager::Recall(std::string_view raw_input) {
  // Leaves the last recall as it was and sends no audit.
  if (!recallOn_) return {};
  memory::RecallResult r = memory::AutoRecall(current().get(), raw_input, {});
  // The block and the audit both read r, so they must come before it is moved away.
  std::string block = r.Block();
  event::RecordMemoryRecall(sink_, memoryRecallAudit(r));
  recordRecall(std::move(r));
  return block;
}

// Replaces the last recall with one that has no hits, so the skipped turn does not show the
// previous turn's result. Nothing goes to the sink.
void MemoryManager::RecordSuppressedRecall(std::string_view query, std::string_view reason) {
  memory::RecallResult r;
  r.Query = query;
  r.Suppressed = reason;
  recordRecall(std::move(r));
}

void MemoryManager::recordRecall(memory::RecallResult r) {
  std::lock_guard lock(mu_);
  lastRecall_ = std::move(r);
}

memory::RecallResult MemoryManager::LastMemoryRecall() const {
  std::lock_guard lock(mu_);
  return lastRecall_;
}

Error MemoryManager::ForgetMemory(std::string_view reference) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return {};
  auto archived = memory::Archive(set->MemoryStore, reference);
  if (!archived) return archived.error();
  // Nothing moved: the fact (if any) goes on loading.
  if (archived->empty()) return Error::New(text::Sprintf("memory %q not found", reference));
  wrote(set, "Forgot memory \"" + std::string(reference) +
                 "\" — disregard its loaded guidance and background-index entry for the rest of this session.");
  return {};
}

// ---- Memory control ----

memory::SetPtr MemoryManager::Memory() const { return current(); }

std::vector<memory::Memory> MemoryManager::MemoryRevisions(std::string_view reference) const {
  memory::SetPtr set = current();
  return set ? memory::Revisions(set->MemoryStore, reference) : std::vector<memory::Memory>{};
}

Result<std::string> MemoryManager::QuickAdd(std::string_view scope, std::string_view text) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return std::string();
  const std::string path = set->DocPath(scope);
  if (path.empty()) return Fail(Error::New(text::Sprintf("no target file for memory scope %q", scope)));
  // A failed append returns here, before the reload and the note. Blank text is no failure: the
  // path is returned and the note queued although no file appears.
  QM_TRY(memory::AppendDoc(path, text));
  wrote(set, text);
  return path;
}

Result<std::string> MemoryManager::SaveDoc(std::string_view path, std::string_view text) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return std::string();
  QM_ASSIGN_OR_RETURN(std::string written, set->WriteDoc(path, text));
  wrote(set, "Memory file " + written + " was just edited. Its current contents:\n" + text::Trimmed(text));
  return written;
}

Result<std::string> MemoryManager::SaveMemory(const memory::Memory& fact) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return std::string();
  QM_ASSIGN_OR_RETURN(memory::SaveResult saved, memory::SaveWithOptions(set->MemoryStore, fact));
  wrote(set, "Saved memory \"" + fact.Name + "\": " + memory::OneLine(fact.Description) + "\n" +
                 text::Trimmed(fact.Body));
  return saved.Path;
}

// The result carries the number of the revision now current, not the one asked for: restoring
// revision 1 over a current 4 gives 5.
Result<memory::Memory> MemoryManager::RestoreMemory(std::string_view reference, int64_t revision) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return Fail(Error::New("memory unavailable"));
  QM_ASSIGN_OR_RETURN(memory::SaveResult r, memory::Restore(set->MemoryStore, reference, revision));
  wrote(set, text::Sprintf("Restored memory %q as revision %d: %s\n%s", r.Fact.Name, r.Fact.Revision,
                           memory::OneLine(r.Fact.Description), text::Trimmed(r.Fact.Body)));
  return r.Fact;
}

Result<memory::Memory> MemoryManager::RestoreArchivedMemory(std::string_view path) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  if (!set) return Fail(Error::New("memory unavailable"));
  QM_ASSIGN_OR_RETURN(memory::SaveResult r, memory::RestoreArchived(set->MemoryStore, path));
  wrote(set, text::Sprintf("Recovered archived memory %q as revision %d: %s\n%s", r.Fact.Name, r.Fact.Revision,
                           memory::OneLine(r.Fact.Description), text::Trimmed(r.Fact.Body)));
  return r.Fact;
}

// ---- The tools' side ----

void MemoryManager::QueueMemory(std::string_view note) {
  std::lock_guard write(writeMu_);
  memory::SetPtr set = current();
  // With no set there is nothing to reload, so the note goes straight into the queue, with the
  // locks in their fixed order.
  if (!set) {
    std::lock_guard lock(mu_);
    pending_.emplace_back(note);
    return;
  }
  wrote(set, note);
}

// ---- Claims of automatic writes ----

bool MemoryManager::AuthorizeAutoRemember(std::string_view raw) {
  memory::SetPtr set = current();
  if (set && memory::AssessRememberWrite(set->MemoryStore, raw).Allowed) {
    authorizeAutoRemember(raw);
    return true;
  }
  // Drops every grant for these bytes, including those of earlier identical calls, so a changed
  // judgement cannot be bypassed by an older one.
  revokeAutoRemember(raw);
  return false;
}

void MemoryManager::authorizeAutoRemember(std::string_view raw) {
  const digest d = hash::Sha256(raw);
  std::lock_guard lock(mu_);
  ++autoWrites_[d];
}

void MemoryManager::revokeAutoRemember(std::string_view raw) {
  const digest d = hash::Sha256(raw);
  std::lock_guard lock(mu_);
  autoWrites_.erase(d);
}

bool MemoryManager::ClaimAutoMemoryWrite(std::string_view raw) {
  const digest d = hash::Sha256(raw);
  std::lock_guard lock(mu_);
  auto it = autoWrites_.find(d);
  if (it == autoWrites_.end() || it->second <= 0) return false;
  // With two grants the count goes 2, 1, then the entry is erased, and a third claim finds
  // nothing.
  if (--it->second == 0) autoWrites_.erase(it);
  return true;
}

void MemoryManager::ClearAutoRemember() {
  std::lock_guard lock(mu_);
  autoWrites_.clear();
}

}  // namespace qm::control
