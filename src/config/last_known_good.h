// The last-known-good copy of the user file, read when the user file stops
// parsing, and the report and repair of a file that does not parse.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// <state root>/repair/config.toml.last-known-good; "" when the state root is unknown.
std::string LastKnownGoodConfigPath();

// Validates the copy, then decodes it onto config.
Result<> loadLastKnownGoodUserConfig(Config& config);

// "recorded 2026-01-02, 3 hours ago"; "" when the copy cannot be examined.
std::string lastKnownGoodProvenance();
// The age in words: "moments", "1 minute", "5 hours", "2 days".
std::string lastKnownGoodAge(std::chrono::nanoseconds age);

// A file that does not parse; found with As<UnparsedFile>.
struct UnparsedFile {
  std::string Path;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Key;
  std::string Excerpt;
  std::string Repair;
  std::string Recovered;  // "last-known-good" | "defaults"
  qm::Error err;

  std::string Error() const;
  const qm::Error& Unwrap() const { return err; }
  bool Repairable() const { return !Repair.empty(); }
};

// err unchanged unless it holds a TOML parse error; else an UnparsedFile.
qm::Error asUnparsedFile(std::string_view path, const qm::Error& err, std::string_view recovered);
// The UnparsedFile in config.editLoadErr, or nothing.
const UnparsedFile* Unparsed(const Config& config);

struct ConfigText {
  std::string text;   // UTF-8
  std::string bytes;  // as read
};
Result<ConfigText> readConfigText(std::string_view path);

struct RepairedText {
  std::string text;
  bool repaired = false;
};
RepairedText repairEscapes(std::string_view text);
RepairedText escapeDoubled(std::string_view text, const qm::Error& err);
std::string lineAt(std::string_view text, int64_t n);

// Doubles stray backslashes until the file parses, keeping a ".broken-"
// backup of the old text; returns the backup path.
Result<std::string> RepairUnparsedConfig(std::string_view path);

}  // namespace qm::config
