// The write side of the fact store: lookup by reference, saving (create,
// update, rename, move between scopes, each update keeping a snapshot of
// the revision it replaces) and archiving. Facts are never deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/memory.h"

namespace qm::memory {

// "project/<name>.md", "global/<name>" (scoped), or a plain name or id.
struct Reference {
  std::string Raw;   // trimmed
  std::string Name;  // slug of the name part
  std::string Scope;
  bool Scoped = false;
};
Reference ParseReference(std::string_view ref);

struct Found {
  std::string Path;
  Memory Fact;  // Name slugged, Scope filled from the folder
};
// By id, scoped reference (that folder only) or name (project folder first).
std::optional<Found> FindActive(const Store& store, std::string_view ref);
// "global" for a file in the global folder, else "project".
std::string ScopeForPath(const Store& store, const std::string& path);

struct SaveOptions {
  int64_t ExpectedRevision = 0;
  bool RequireExpectedRevision = false;
  bool RequireCreate = false;  // refuse when the fact exists
  bool ClearExpiry = false;    // drop a stored expiry instead of keeping it
};

struct SaveResult {
  std::string Path;
  Memory Fact;
  std::optional<Memory> Previous;  // the fact before an update
};

// Creates the fact, or updates the one its id or name finds (fields it
// leaves unset are kept). A plain-name save leaves one active fact of that
// name across both folders.
Result<SaveResult> SaveWithOptions(const Store& store, Memory fact, const SaveOptions& opts = {});

// Moves the fact into its folder's ".archive"; the archive file's path, or
// "" when nothing was there. A plain name archives that name in each folder.
Result<std::string> Archive(const Store& store, std::string_view ref);

// ---- Revisions, recovery and migration ----

// The snapshots of the fact's earlier revisions, newest first.
std::vector<Memory> Revisions(const Store& store, std::string_view ref);
// Copies an earlier revision forward as a new one; the current revision
// comes back unchanged, nothing written.
Result<SaveResult> Restore(const Store& store, std::string_view ref, int64_t revision);
// Makes an archived fact active again, above every revision known for its id.
Result<SaveResult> RestoreArchived(const Store& store, std::string_view archive_path);
// Gives fact files written before ids and revisions both; the number rewritten.
struct MigrationReport {
  int64_t Migrated = 0;
};
Result<MigrationReport> MigrateV2(const Store& store);

struct ArchivedMemory {
  Memory Fact;  // scope filled from the folder that owns the archive
  std::string Path;
  Time ArchivedAt = text::kZeroTime;
};
// Every archived fact, newest first.
std::vector<ArchivedMemory> ListArchived(const Store& store);

// ---- Equivalence between the scopes ----

// A project fact and the global fact it overrides, with the identity key they share.
struct Override {
  Memory Project;
  Memory Global;
  std::string Key;
};
// "id:…", "name:…", then "title:…" and "subject:…" when set.
std::vector<std::string> recallIdentityKeys(const Memory& m);
std::vector<Override> FindOverrides(const std::vector<Memory>& facts);
// Pinned facts with a body, newest update first.
std::vector<Memory> pinnedGuidance(const Store& store);
// pinnedGuidance without global facts an equivalent project fact overrides.
std::vector<Memory> pinnedGuidanceForProject(const Store& store);
// The same two over facts already listed (ListAll).
std::vector<Memory> pinnedGuidanceOf(const std::vector<Memory>& all);
std::vector<Memory> pinnedGuidanceForProjectOf(const Store& store, const std::vector<Memory>& all);
// Fails when another fact of the fact's scope holds its subject key.
Result<> validateSubjectKey(const Store& store, const Memory& m);

}  // namespace qm::memory
