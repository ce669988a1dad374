// Sharing an installed package as one zip: every env and headers value of
// its manifests, MCP list and hooks becomes a ${NAME} placeholder, .env
// files and links stay behind, and nothing is written to disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::pluginpkg {

inline constexpr int64_t kMaxExportBytes = 67108864;

struct ExportResult {
  std::string Zip;
  // The variables the archive now expects, unique and sorted.
  std::vector<std::string> Variables;
  // Relative names of the .env files left out, sorted.
  std::vector<std::string> Omitted;
  // Relative names of the links left out (never followed), in walk order.
  std::vector<std::string> Links;
};

// name is the installed name and the archive's top folder; root the package folder.
// A settings route or save dialog calls it and stores or sends the bytes.
Result<ExportResult> Export(std::string_view name, std::string_view root);

struct StrippedJSON {
  std::string Content;
  std::vector<std::string> Variables;  // unique, sorted
};
// One JSON file with every env and headers string as a placeholder.
Result<StrippedJSON> StripCredentials(std::string_view content);

// "<server>_<key>" (or the key alone) upper-cased, other characters "_",
// outer "_" trimmed; "SECRET" when nothing is left.
std::string exportVarName(std::string_view server, std::string_view key);

}  // namespace qm::pluginpkg
