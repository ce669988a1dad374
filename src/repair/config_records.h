// Records of the user configuration after a healthy start, under
// <state>/repair: the last-known-good copy the loader falls back to, and a
// short history of content-addressed snapshots of the distinct
// configurations that started healthily (the newest five).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::repair {

struct ConfigSnapshot {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Path;
  std::string SHA256;
  std::string SourcePath;
  std::string RecordedAt;
  std::string Version;

  bool operator==(const ConfigSnapshot&) const = default;
};

inline constexpr int kConfigSnapshotsKept = 5;

// Nothing recorded (and no error) without a state root, a user file path or
// a user file; a blank version records nothing either (the caller skips it).
Error RecordHealthyConfig(std::string_view version);
// The valid snapshot records, newest first.
Result<std::vector<ConfigSnapshot>> ListConfigSnapshots();

// <state>/repair/snapshots, or "" without a state root.
std::string snapshotDir();
// "20060102T150405.000000000Z-" and the first 12 hex digits of the digest.
std::string configSnapshotID(Time t, std::string_view sha256hex);
// The record's JSON (two-space indented, keys in order) and its reader.
std::string encodeConfigSnapshot(const ConfigSnapshot& s);
Result<ConfigSnapshot> decodeConfigSnapshot(std::string_view text);
Error validateConfigSnapshot(const std::string& folder, const ConfigSnapshot& s);
Result<std::string> readVerifiedConfigSnapshot(const ConfigSnapshot& s);
Error verifyConfigSnapshotFile(const std::string& path, std::string_view bytes);
Error createOrVerifyConfigSnapshotFile(const std::string& path, std::string_view bytes);
Error recordConfigSnapshot(const std::string& source, std::string_view bytes, std::string_view version, Time t);
Error pruneConfigSnapshots(int keep);
Error pruneConfigSnapshot(const ConfigSnapshot& s);

}  // namespace qm::repair
