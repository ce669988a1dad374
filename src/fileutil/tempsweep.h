// What killed processes of this program leave in the folders it writes
// temporary files into: entries of the program's own naming patterns that
// nothing touched for a safe age, swept at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qm::fileutil {

// A name of ours: prefix, then at least one character of the class, then suffix.
struct TempName {
  enum class Chars { Digits, Hex, Alnum };
  std::string_view prefix;
  Chars chars = Chars::Digits;
  std::string_view suffix;
  bool folder = false;  // a folder (removed with its content), else a regular file
};

// The temporary file of AtomicWriteFile: ".atomic-" digits ".tmp".
inline constexpr TempName kAtomicTemp{".atomic-", TempName::Chars::Digits, ".tmp", false};

bool MatchesTempName(const TempName& pattern, std::string_view name);

// Removes the entries of dir (and, with recurse, of its folders) that match
// a pattern and were last modified before now - age, unless inUse says a
// live holder keeps one. Never follows a symbolic link; the count removed.
int SweepStaleTemporaries(const std::filesystem::path& dir, const std::vector<TempName>& patterns, Duration age,
                          bool recurse, const std::function<bool(const std::filesystem::path&)>& inUse = {});

}  // namespace qm::fileutil
