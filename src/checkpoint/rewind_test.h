// Fixtures of the rewind tests: a store over a real workspace folder whose
// turns change real files as tool calls do (state before, change, state
// after), and a conversation applier that keeps its conversation as lines
// of a file and its checkpoints in the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/store.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "testing/temp_dir.h"

namespace qm::checkpoint::rewindtest {

namespace fs = std::filesystem;

// One tool change of a file: nullopt removes it.
inline void Change(TurnStore& s, const fs::path& ws, const std::string& rel, std::optional<std::string> body,
                   unsigned mode = 0644) {
  s.CaptureBefore(rel, {});
  if (body) {
    qm::testing::WriteFile(ws / rel, *body, mode);
    fs::permissions(ws / rel, static_cast<fs::perms>(mode));
  } else {
    fs::remove(ws / rel);
  }
  CaptureAfterOpts o;
  o.Seq = 1;
  s.CaptureAfter(rel, o);
}

inline std::optional<std::string> Contents(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
  return qm::testing::ReadFile(p);
}

// The conversation is the lines of a file; its checkpoints are the store's.
struct FileApplier : ConversationApplier {
  fs::path file;
  TurnStore* store = nullptr;
  std::vector<std::string> calls;
  Error failTruncate, failRestore;

  std::string Read() const { return fs::exists(file) ? qm::testing::ReadFile(file) : std::string(); }
  Error write(std::string_view body) {
    auto w = fileutil::AtomicWriteFileStrict(file, body, 0600);
    return w ? Error() : w.error();
  }
  Error ApplyConversationTruncate(int64_t boundary, std::string_view) override {
    calls.push_back("truncate " + std::to_string(boundary));
    if (failTruncate) return failTruncate;
    std::string body = Read(), kept;
    size_t at = 0;
    for (int64_t i = 0; i < boundary && at < body.size(); ++i) {
      size_t nl = body.find('\n', at);
      at = nl == std::string::npos ? body.size() : nl + 1;
    }
    return write(body.substr(0, at));
  }
  Error RestoreCheckpoints(std::string_view backup) override {
    calls.push_back("restore checkpoints");
    return store ? store->restoreCheckpointBackup(backup) : Error();
  }
  Error RestoreConversation(std::string_view payload) override {
    calls.push_back("restore conversation");
    if (failRestore) return failRestore;
    return write(payload);
  }
  Error TruncateCheckpoints(int64_t turn) override {
    calls.push_back("checkpoints from " + std::to_string(turn));
    return store ? store->TruncateFrom(turn) : Error();
  }
  std::optional<ConversationMark> CurrentConversation() override {
    const std::string body = Read();
    return ConversationMark{static_cast<int64_t>(std::count(body.begin(), body.end(), '\n')), hash::Sha256Hex(body)};
  }
};

}  // namespace qm::checkpoint::rewindtest
