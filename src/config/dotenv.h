// .env files: the parser, a project's .env (values for ${NAME} expansion
// only, never put into the process environment) and the loading of the
// credentials file into the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Parses .env text into a map. Lines are "KEY=VALUE", optionally after
// "export "; blank lines and lines starting with "#" are skipped. Unquoted
// values are taken literally (trimmed, a " #" starts a comment); double-quoted
// values know the escapes \\ \" \$ \! \` \n \r \t; single-quoted values are
// literal; quoted values may span lines. A later assignment wins. Text it
// cannot read fails with "line N: ...".
Result<StringMap> ParseDotEnv(std::string_view text);

// One logical line of .env text: an assignment (key set) with every physical
// line its value spans, or a blank line, a comment or a line that does not
// read. begin/end are byte offsets; end includes the closing line break.
struct DotEnvItem {
  size_t begin = 0, end = 0;
  std::optional<std::string> key;
  std::string value;
};
// The items of the text, covering it without gaps, as ParseDotEnv reads them;
// an unreadable line is an item of its own and reading goes on after it.
std::vector<DotEnvItem> ScanDotEnv(std::string_view text);

struct dotEnvFile {
  std::string path;
  StringMap values;

  // Entries whose trimmed, non-empty names the predicate accepts (all without
  // one), keyed by the trimmed name; absent when none.
  std::optional<StringMap> filtered(const std::function<bool(std::string_view)>& accept = nullptr) const;
};

// Read with encoding detection and parsed; nothing on a read or parse error,
// nor for a FIFO, a device or a file past 1 MiB.
std::optional<dotEnvFile> readDotEnvFile(std::string_view path);
// The workspace root's .env, read confined to the root (no link out of it).
std::optional<dotEnvFile> readProjectDotEnvFile(std::string_view root);

// The value of exactly name; not found when the file cannot be read or parsed.
std::optional<std::string> envFileValue(std::string_view path, std::string_view name);

// A name a project .env may not supply: blank, QUILLMOT_*, HOME, APPDATA,
// USERPROFILE and the XDG folders.
bool isProjectDotEnvControlKey(std::string_view name);

// The project expansion values of root; absent for the credentials file.
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root);

// Sets process variables from a .env file and records where each came from.
// A file of kind "credentials" overrides the environment; its keys are also
// registered as credentials for child-process environments.
void loadDotEnvFileAs(std::string_view path, std::string_view kind, std::string_view label);

// Old credential file locations, for the one-time migration.
std::vector<std::string> legacyCredentialsPaths();

}  // namespace qm::config
