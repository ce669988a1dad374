// What the fact store's files share: its folders in reading order, the path
// guard, folder listings, the write lock, the folder index file and moving a
// fact into the archive.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filelock/filelock.h"
#include "memory/memory.h"
#include "memory/save.h"

namespace qm::memory {

inline constexpr std::string_view kUnavailable = "memory store unavailable (no user config dir)";
// The lock file of a fact folder; it never ends in ".md", so no listing sees it.
inline constexpr std::string_view kLockFile = ".memory.lock";

// The absolute form, cleaned; the cleaned text when none can be made.
std::string cleanAbs(std::string_view p);
bool sameFolder(const std::string& a, const std::string& b);
// Global first, then the project folder; the project folder alone when both are one.
std::vector<std::string> readingOrder(const Store& s);
std::string folderScope(const Store& s, const std::string& dir);
std::string dirForScope(const Store& s, std::string_view scope);
// The absolute path of rel inside folder, or "memory path escapes store: <rel>".
Result<std::string> safeJoin(const std::string& folder, const std::string& rel);
// The fact file names of a folder in name order ("MEMORY.md" and folders left out).
std::vector<std::string> factFiles(const std::string& dir);
std::optional<Found> findInDir(const Store& s, const std::string& dir, const Reference& ref);
// Every fact of one folder, scope filled from the folder.
std::vector<Memory> listFolder(const Store& s, const std::string& dir);

// Every write of a fact folder: the process-wide mutex, then a file lock in
// each folder (reading order), so two processes on one workspace take turns.
class writeLock {
 public:
  // create: make the folders first (a save's target must be lockable);
  // otherwise only existing folders are locked.
  static Result<writeLock> Take(const Store& s, bool create);

 private:
  std::unique_lock<std::mutex> mu_;
  std::vector<filelock::Lock> files_;
};

// Keeps the bytes of file (the fact cur as loaded) as
// <folder>/.revisions/<id>/<revision, nine digits>.md.
Result<> snapshotInDir(const std::string& folder, const std::string& file, const Memory& cur);

// ---- The folder index file ----

// The file name an index line links to, without ".md"; nothing for any other line.
std::optional<std::string> indexLineKey(std::string_view line);
// The same by the line pattern itself, kept for the tests.
std::optional<std::string> indexLineKeyByPattern(std::string_view line);

// "- [title](stem.md) — [scope/type pinned] description".
std::string renderIndexLine(std::string_view name, const Memory& m);
std::map<std::string, std::string> indexLinesExceptIn(const std::string& folder, std::string_view name);
bool indexContainsIn(const std::string& folder, std::string_view name);
Result<> flushIndexIn(const std::string& folder, const std::map<std::string, std::string>& lines);
Result<> reindexIn(const std::string& folder, std::string_view name, const Memory& m);
Result<> dropIndexLineIn(const std::string& folder, std::string_view name);

// ---- Archive ----

// Moves <name>.md of the folder into ".archive"; its new path, "" when there was none.
Result<std::string> archiveInDir(const std::string& folder, const std::string& name);
// archiveInDir, then the name's index line goes.
Result<std::string> archiveMemoryInDir(const std::string& folder, const std::string& name);

// A fact file written whole: atomically replaced, or published only when absent.
Result<> writeMemoryAtomic(const std::string& path, std::string_view data);
Result<> writeMemoryCreate(const std::string& path, std::string_view data);

}  // namespace qm::memory
