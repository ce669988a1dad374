// Pasted MCP setups: a JSON snippet, a launcher command line as server
// read-me files show them, or a remote address, turned into draft server
// entries and notes on what in them deserves a second look. Pure: it reads
// nothing, writes nothing and keeps no state; the settings page shows the
// drafts for review before anything is installed.
//
//   auto parsed = mcpsetup::Parse("npx -y @scope/server-fs");
//   // parsed->Entries[0].Name == "server-fs", one "shell" risk
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::mcpsetup {

// Bounds on what a paste may be: the text, the words of a command line and
// the nesting of a JSON snippet.
inline constexpr size_t kMaxInputBytes = 256 * 1024;
inline constexpr size_t kMaxWords = 4096;
inline constexpr size_t kMaxJSONDepth = 32;

// One note about one entry.
struct Risk {
  std::string Server;  // the entry's name
  std::string Kind;    // "shell", "unknown-host" or "secret"
  std::string Field;   // "command", "url", "env.<NAME>" or "headers.<NAME>"
  std::string Detail;  // shown to the user
  bool operator==(const Risk&) const = default;
};

struct Parsed {
  std::vector<config::PluginEntry> Entries;
  std::vector<Risk> Risks;
};

Result<Parsed> Parse(std::string_view text);

// One entry from the words of an "mcp add" command line.
Result<config::PluginEntry> ParseArgs(const std::vector<std::string>& argv);
// The words of one command line: blanks and tabs split, quotes group, no escapes.
std::vector<std::string> Tokenize(std::string_view text);

std::string NameFromURL(std::string_view address);
std::string NameFromArgv(std::string_view command, const std::vector<std::string>& args);
std::string SanitizeName(std::string_view text);

bool SensitiveKey(std::string_view name);
bool SensitiveQueryKey(std::string_view name);
bool SensitiveValue(std::string_view value);
// The address with the values of sensitive query parameters hidden.
std::string RedactURL(std::string_view address);

}  // namespace qm::mcpsetup
