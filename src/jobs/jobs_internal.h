// The Manager's own steps, shared by the package's files: lookups, artifact
// files, the meta record, watches and the signals waits are built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/jobs.h"

namespace qm::jobs {

inline constexpr size_t kTailLimit = 65536;
// A job's log keeps at most its first and its last this many bytes.
inline constexpr int64_t kLogHeadBytes = int64_t{4} << 20;
inline constexpr size_t kLogEndBytes = size_t{4} << 20;
inline constexpr size_t kWatchCarry = 4096;
// A meta file is a few hundred bytes; anything far beyond is not one of ours.
inline constexpr int64_t kMaxMetaBytes = 1 << 20;

// The mutationEvidence object of a task job's meta file.
struct ArtifactMutationEvidence {
  std::string Risk;                // "risk"
  std::vector<std::string> Paths;  // "paths", left out when empty
};

// The meta file, keys in this order.
struct ArtifactMeta {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string SessionID;
  std::string OwnerID;
  std::string Status;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool ArtifactComplete = false;
  std::string ArtifactError;
  std::string LogPath;  // base name only
  int64_t MutationEvidenceVersion = 0;
  std::optional<ArtifactMutationEvidence> MutationEvidence;
};

// Two-space indentation and a final line feed.
qm::Result<std::string> EncodeMeta(const ArtifactMeta& m);
qm::Result<ArtifactMeta> DecodeMeta(std::string_view text);
qm::Result<> writeMeta(const std::string& path, const ArtifactMeta& m);
qm::Result<ArtifactMeta> readMeta(const std::string& path);

// Test seams: the rename of artifact moves and the writer of repaired metas.
using RenameArtifactFunc = std::function<qm::Result<>(const std::string& from, const std::string& to)>;
using WriteMetaFunc = std::function<qm::Result<>(const std::string& path, const ArtifactMeta& m)>;
class ScopedArtifactSeams {
 public:
  ScopedArtifactSeams(RenameArtifactFunc rename, WriteMetaFunc repair);
  ~ScopedArtifactSeams();
  ScopedArtifactSeams(const ScopedArtifactSeams&) = delete;
  ScopedArtifactSeams& operator=(const ScopedArtifactSeams&) = delete;

 private:
  RenameArtifactFunc prevRename_;
  WriteMetaFunc prevRepair_;
};

// "jobs: <field> ..." for a value that may not become a path element; empty when fine.
Error validatePathSegment(std::string_view value, std::string_view field);
// The trimmed session, a NUL byte, the trimmed id.
std::string jobKey(std::string_view session, std::string_view id);
bool sessionMatches(std::string_view filter, const Job& job);
std::string appendTail(std::string tail, std::string_view chunk, size_t n);
std::string lastBytes(std::string_view s, size_t n);
// "%s (%s)" of id and label, or the id.
std::string jobName(std::string_view id, std::string_view label);

// Blocks until one of the signals is done and returns the first done one's index.
size_t waitFirst(const std::vector<Context>& signals);

// Live owner ids of this process's Managers.
void registerManagerOwner(std::string_view id);
bool managerOwnerIsLive(std::string_view id);
void unregisterManagerOwner(std::string_view id);
std::string newManagerOwnerID();

struct Manager::Impl {
  static int64_t nowMs(Manager& m);
  static JobPtr findJobLocked(Manager& m, std::string_view session, std::string_view id);
  static void emitIfActive(Manager& m, std::string_view session, event::Event e);
  static void emit(Manager& m, event::Event e);
  static JobPtr startInvalid(Manager& m, const std::string& session, const std::string& kind, std::string_view label,
                             const Error& err, ReleaseFunc release);
  static void runTask(const ManagerPtr& m, const JobPtr& job, const Context& ctx, RunFunc run);
  static void recordCompletion(Manager& m, const std::string& session, const std::string& id, const std::string& kind,
                               const std::string& label, std::string_view status, const Error& err);
  static void writeOutput(Manager& m, Job& job, std::string_view chunk);
  // Output already masked: into the tail, the watches and the log.
  static void appendOutputLocked(Job& job, std::string_view chunk);
  static void releaseOwner(Manager& m);

  // Artifacts (artifact.cc).
  static std::string artifactDirLocked(Manager& m, std::string_view session);
  static void openArtifactLocked(Manager& m, Job& job);
  static void noteArtifactErr(Job& job, std::string_view msg);
  static void noteErrLocked(Job& job, std::string_view msg);
  static qm::Result<> writeJobMetaLocked(Manager& m, Job& job, std::string_view status);
  static void writeLogLocked(Job& job, std::string_view bytes);
  static void closeLogLocked(Job& job);
  static std::string readArtifactSinceOffsetLocked(Job& job);
  static std::string readArtifactAllLocked(Job& job);
  static std::string readLogFromLocked(Job& job, int64_t from, int64_t* next);
  static std::string artifactTargetDirForJob(Manager& m, const Job& job);
  static qm::Result<> moveArtifactToDirLocked(Job& job, const std::string& dir);
  static qm::Result<> migrateArtifactDirForSession(Manager& m, std::string_view filter, const std::string& source,
                                                   const std::string& target);
  static void adoptUnscopedJobsLocked(Manager& m, const std::string& session);
  static void recordArtifactMigrationError(Manager& m, const std::string& session, const Error& err);
  static void loadSessionArtifacts(Manager& m, const std::string& session, const std::string& transcript,
                                   const std::string& dir);

  // Watches and the stall monitor (wait.cc).
  static std::shared_ptr<detail::OutputWatch> watch(Job& job, std::shared_ptr<const re2::RE2> re);
  static void unwatch(Job& job, const std::shared_ptr<detail::OutputWatch>& w);
  // held: the end the mask keeps back for now, which a pattern may still
  // match (a line that ends without a line feed).
  static void notifyWatchesLocked(Job& job, std::string_view chunk, std::string_view held);
  static std::vector<Result> results(Manager& m, const std::vector<JobPtr>& jobs);
  static void monitorStalled(const ManagerPtr& m, const JobPtr& job);
  static void recordStalled(Manager& m, const Job& job);

  // Teardown (teardown.cc).
  static std::pair<std::vector<TeardownJob>, bool> waitTeardownTargets(
      Manager& m, const Context& ctx, const std::vector<SessionTeardown::Target>& targets, Duration timeout,
      const Context* finished);
  static void emitTeardownTimeout(Manager& m, std::string_view reason, const std::vector<TeardownJob>& jobs);

  // Evidence (evidence.cc).
  static std::optional<ArtifactMutationEvidence> mutationEvidenceForArtifact(
      const std::vector<evidence::Receipt>& receipts);
  static std::vector<evidence::Receipt> mutationEvidenceFromArtifact(const ArtifactMeta& meta);
};

}  // namespace qm::jobs
