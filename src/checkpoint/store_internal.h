// Small helpers shared by the store's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "checkpoint/store.h"

namespace qm::checkpoint::internal {

inline Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

inline std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
inline int64_t Num(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}
inline bool Flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The JSON forms the checkpoint file and the rewind records share.
nlohmann::ordered_json gapJSON(const CoverageGap& g);
nlohmann::ordered_json writerJSON(const ActiveWriter& w);
CoverageGap gapOf(const nlohmann::json& g);
ActiveWriter writerOf(const nlohmann::json& w);
nlohmann::ordered_json checkpointJSON(const Checkpoint& c);
// EncodeCheckpoint's text in out's pieces; with texts_waiting, the texts
// of waitingText entries are written as null.
void encodeCheckpoint(EncodedCheckpoint& out, const Checkpoint& c, bool texts_waiting = false);
// A pre-image of the running checkpoint whose exact bytes are in a blob and
// whose after-image has not come yet: its file goes without the text until
// then, so the capture before a change writes a small file and the one after
// it the whole.
bool waitingText(const FileSnap& f);
Result<Checkpoint> checkpointOf(const nlohmann::json& j);

// A finished checkpoint keeps no pre-image text its blobs and its file
// already hold: a long session would otherwise carry every one in memory.
void dropTexts(Checkpoint& c);
// The checkpoint with the texts it let go read back from its file at path,
// or from its blobs for an entry the file does not have.
Checkpoint withTexts(const Checkpoint& c, const std::string& path, const BlobStore* blobs);

// What happened to a file since the session last changed it: "" for
// nothing, else the conflict reason.
std::string changeVerdict(const FileRevision& r, const Fingerprint& now);

// The publish temporary and the backup beside abs for target index of tx.
std::pair<std::string, std::string> transactionSiblingPaths(std::string_view abs, std::string_view tx, size_t index);

}  // namespace qm::checkpoint::internal
