/*
 * Derives the paths of a session's companion files and directories from its transcript path, and
 * recognises or names things by path in the other direction. Everything here is string work and
 * nothing touches the disk, so a returned path says nothing about whether the file exists. Most
 * companions replace the ".jsonl" ending, while two are appended to the whole name. The remote
 * workspace helpers turn a path into a bounded directory name with a hash that keeps similar paths
 * apart.
 */
#include "store/paths.h"

#include <fmt/format.h>

#include "hash/hash.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::store {
namespace {

// The result is a view into the caller's string and must not outlive it. A path without the ending
// is kept whole, so "a" and "a.jsonl" share one stem.
std::string_view StemOf(std::string_view session_path) {
  std::string_view p = text::TrimSpace(session_path);
  if (p.ends_with(".jsonl")) p.remove_suffix(6);
  return p;
}

// "/s/a.jsonl" with ".events.jsonl" gives "/s/a.events.jsonl". A blank path gives an empty string,
// not a bare suffix that would name a file in the working directory.
std::string WithSuffix(std::string_view session_path, std::string_view suffix) {
  std::string_view p = text::TrimSpace(session_path);
  if (p.empty()) return "";
  std::string out(StemOf(p));
  out += suffix;
  return out;
}

// Keeps the ending: "/s/a.jsonl" with ".meta" gives "/s/a.jsonl.meta".
std::string WholeWithSuffix(std::string_view session_path, std::string_view suffix) {
  std::string_view p = text::TrimSpace(session_path);
  if (p.empty()) return "";
  std::string out(p);
  out += suffix;
  return out;
}

std::string_view BaseName(std::string_view p) {
  if (size_t slash = p.find_last_of("/\\"); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

}  // namespace

std::string SessionRecoveryState(std::string_view p) { return WithSuffix(p, ".recovery.json"); }
std::string SessionContext(std::string_view p) { return WithSuffix(p, ".context.json"); }
std::string SessionOutputsDir(std::string_view p) { return WithSuffix(p, ".outputs"); }
std::string SessionJobsDir(std::string_view p) { return WithSuffix(p, ".jobs"); }
std::string SessionInboxDir(std::string_view p) { return WithSuffix(p, ".inbox"); }
std::string SessionCleanupPending(std::string_view p) { return WithSuffix(p, ".cleanup-pending.json"); }
std::string SessionEventLog(std::string_view p) { return WithSuffix(p, ".events.jsonl"); }
std::string SessionEventIndex(std::string_view p) { return WithSuffix(p, ".event-index.json"); }
std::string SessionEventLogDamaged(std::string_view p) { return WithSuffix(p, ".events.jsonl.damaged"); }
std::string SessionDisplayIndexPath(std::string_view p) { return WithSuffix(p, ".display-index.json"); }
std::string SessionGoalState(std::string_view p) { return WithSuffix(p, ".goal-state.json"); }
std::string SessionWireLog(std::string_view p) { return WithSuffix(p, ".wire.jsonl"); }
std::string SessionConflicts(std::string_view p) { return WithSuffix(p, ".conflicts.jsonl"); }
std::string SessionSupersededBackup(std::string_view p) { return WithSuffix(p, ".superseded.jsonl.bak"); }
std::string SessionCheckpointsDir(std::string_view p) { return WithSuffix(p, ".ckpt"); }
std::string SessionGuardianLog(std::string_view p) { return WithSuffix(p, ".guardian.jsonl"); }
std::string SessionMeta(std::string_view p) { return WholeWithSuffix(p, ".meta"); }
std::string SessionFileLock(std::string_view p) { return WholeWithSuffix(p, ".lock"); }

// The lock, the cleanup marker, the superseded backup and the guardian log have paths above but
// are not in this list, so a caller that needs them must ask for them separately.
std::vector<std::string> SessionSidecarFiles(std::string_view p) {
  if (text::TrimSpace(p).empty()) return {};
  return {SessionMeta(p),
          SessionGoalState(p),
          SessionEventLog(p),
          SessionWireLog(p),
          SessionEventLogDamaged(p),
          SessionEventIndex(p),
          SessionDisplayIndexPath(p),
          SessionConflicts(p),
          SessionRecoveryState(p),
          SessionContext(p)};
}

std::vector<std::string> SessionSidecarDirs(std::string_view p) {
  if (text::TrimSpace(p).empty()) return {};
  return {SessionOutputsDir(p)};
}

std::string SessionPathForOutputsDir(std::string_view dir) {
  std::string_view d = text::TrimSpace(dir);
  constexpr std::string_view kSuffix = ".outputs";
  // The size check rejects a bare ".outputs", which has no stem to build a transcript name from.
  if (!d.ends_with(kSuffix) || d.size() <= kSuffix.size()) return "";
  d.remove_suffix(kSuffix.size());
  return std::string(d) + ".jsonl";
}

bool IsSessionTranscriptName(std::string_view name) {
  std::string_view n = text::TrimSpace(name);
  if (!n.ends_with(".jsonl")) return false;
  // These companions end in ".jsonl" too, so the ending alone would take "a.events.jsonl" for a
  // transcript.
  for (std::string_view companion : {".events.jsonl", ".conflicts.jsonl", ".guardian.jsonl", ".wire.jsonl"}) {
    if (n.ends_with(companion)) return false;
  }
  return true;
}

bool IsSubagentTranscriptName(std::string_view path) {
  return text::TrimSpace(BaseName(text::TrimSpace(path))).starts_with("subagent-");
}

std::string BranchID(std::string_view session_path) {
  std::string_view p = session_path;
  if (p.empty()) return "";
  // Both separators: Windows paths reach here too.
  p = BaseName(p);
  // Cuts at the last dot only, so "20250115-103045.123456789-main.jsonl" keeps the dot in its
  // timestamp. Unlike the path helpers above, this does not trim the input.
  if (size_t dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(0, dot);
  return std::string(p);
}

// A limit of zero or less means no limit, and a string that fits is returned unchanged, without a
// hash.
std::string boundRemoteComponent(std::string_view s, int n) {
  if (n <= 0 || s.size() <= static_cast<size_t>(n)) return std::string(s);
  uint64_t h = hash::Fnv1a64(s);
  // The dash and 16 hex digits take 17 bytes, so a limit of 180 leaves 163 for the prefix. The cut
  // counts bytes and may split a character, so the loop below drops bytes until the prefix is
  // valid UTF-8 again.
  std::string_view prefix = s.substr(0, n > 17 ? static_cast<size_t>(n - 17) : 0);
  while (!prefix.empty() && !text::ValidUTF8(prefix)) prefix.remove_suffix(1);
  return fmt::format("{}-{:016x}", prefix, h);
}

std::string RemoteWorkspaceSlug(std::string_view remote_path) {
  std::string_view p = remote_path;
  // One trailing slash is dropped before hashing, so "/srv/app" and "/srv/app/" give the same
  // slug.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string s(p);
  for (char& c : s) {
    if (c == '/' || c == ':') c = '-';
  }
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) {
    s.clear();
  } else {
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  }
  // A path of nothing but separators, such as "/", leaves no readable part.
  if (s.empty()) s = "root";
  // The hash is taken from the path, not from the cleaned text: "/a/b" and "/a-b" both read "a-b"
  // and differ only by it. The bound covers the readable part alone, so the whole slug can reach
  // 197 bytes.
  return fmt::format("{}-{:016x}", boundRemoteComponent(s, 180), hash::Fnv1a64(p));
}

}  // namespace qm::store
