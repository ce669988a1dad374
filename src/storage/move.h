// Moving a relocatable storage root to another folder: a plan that lists
// every reason to refuse, then a copy verified file by file by SHA-256, a
// marker in the target, the new location recorded in the user
// configuration, and the old data removed. A journal in the home root
// records the phase, so an interrupted move is shown and can be run again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "filelock/filelock.h"

namespace qm::storage {

struct Refusal {
  std::string Code;
  std::string Detail;
};

struct Plan {
  std::string Root;
  std::string From;
  std::string To;
  int64_t Bytes = 0;
  int64_t Files = 0;
  int64_t Need = 0;
  int64_t Free = 0;
  bool Adopt = false;
  int64_t Stays = 0;
  std::vector<Refusal> Refusals;

  bool OK() const { return Refusals.empty(); }
};

// "copying", "verifying", "committed", "done"; "adopting" only in progress.
using Phase = std::string;

struct Journal {
  std::string Root;
  std::string From;
  std::string To;
  storage::Phase Phase;
  Time Started{};
  Time Updated{};
};

// "storage: move interrupted before commit".
extern const Error ErrMoveInterrupted;

inline constexpr int64_t kMoveHeadroom = 268435456;  // 256 MiB
inline constexpr std::string_view kReclaimFailedDetail =
    "moved; the old folder could not be removed and can be deleted by hand";
// The old folder holds a file written after the copy (%s: its path): it stays.
inline constexpr const char* kReclaimKeptNewerDetail =
    "moved; the old folder was kept because %s was written there after the copy: compare it with the new folder "
    "before deleting anything";

// phase, bytes handled, total bytes, files, detail.
using Progress = std::function<void(std::string_view phase, int64_t handled, int64_t total, int64_t files,
                                    std::string_view detail)>;

// Never fails: every problem is a refusal. Creates the target folder.
// workspaces: the folders the program has open as workspaces, refused as
// projects are.
Plan PlanMove(const Context& ctx, std::string_view root, std::string_view target,
              const std::vector<std::string>& workspaces = {});
// Carries out a plan made just before; progress may be empty.
Error Move(const Context& ctx, const Progress& progress, const Plan& plan);
// The journal of an unfinished move.
bool PendingMove(Journal& out);

// "a move is already running": another task of this process, or another
// process, holds the right to move.
extern const Error ErrMoveRunning;

// The right to run one move, held until the lock is released: one mover at
// a time in this process and across processes (a lock file beside the
// journal, freed when its holder dies). Refuses with ErrMoveRunning while
// another holds it, and while the journal records an unfinished move other
// than the plan's (that one must be finished first: running it again does).
Result<filelock::Lock> ClaimMove(const Plan& plan);

std::string HumanBytes(int64_t n);

// storage-move.json in the home root, or "".
std::string journalPath();
std::string encodeJournal(const Journal& j);
Result<Journal> decodeJournal(std::string_view text);

}  // namespace qm::storage
