/*
 * Turns a plugin entry whose command holds a whole line into a program plus arguments.
 * NormalizePluginCommandLine drives the work: it filters by transport, existing arguments and
 * whitespace, has splitPluginCommandLine parse the line, then asks shouldSplitPluginCommand
 * whether the first word can be taken as the program. A refusal at either stage leaves the trimmed
 * command whole.
 */
#include "config/plugin_command.h"

#include <algorithm>
#include <array>

#include "shellparse/shellparse.h"
#include "text/strings.h"

namespace qm::config {
namespace {

bool hasLineSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

std::string_view skipLeadingSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string pluginEntryTransport(const PluginEntry& entry) {
  const std::string t = lower(text::TrimSpace(entry.Type));
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http") return "http";
  return t;
}

std::string commandBase(std::string_view word) {
  std::string s(word);
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool knownMCPCommandRunner(std::string_view word) {
  std::string base = lower(commandBase(word));
  // Suffixes come off the lower-cased base name, so C:\nodejs\npx.cmd is looked up as npx. The
  // size test keeps a name that is nothing but a suffix, such as .exe.
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
  }
  static constexpr std::array<std::string_view, 17> kRunners = {
      "node", "npm", "npx", "pnpm", "yarn",   "bun", "deno",       "python", "python3",
      "py",   "uv",  "uvx", "go",   "docker", "cmd", "powershell", "pwsh"};
  return std::find(kRunners.begin(), kRunners.end(), base) != kRunners.end();
}

// A backslash in the first token, with whitespace somewhere in the line, marks an unquoted Windows
// path. C:\Program Files\srv.exe gives the token C:\Program and stays whole, because nothing tells
// where the path ends. An opening quote does tell, so quoted lines are exempt.
bool preservesUnquotedWindowsPath(std::string_view line) {
  line = skipLeadingSpace(line);
  if (!line.empty() && (line.front() == '"' || line.front() == '\'')) return false;
  std::string_view token = line.substr(0, line.find(' '));
  token = token.substr(0, token.find('\t'));
  return token.find('\\') != std::string_view::npos && hasLineSpace(line);
}

std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view line) {
  if (preservesUnquotedWindowsPath(line)) return std::nullopt;
  shellparse::StaticFieldsResult r = shellparse::StaticFields(line);
  if (!r.reason.empty()) return std::nullopt;
  return std::move(r.fields);
}

bool shouldSplitPluginCommand(std::string_view line, std::string_view first) {
  line = skipLeadingSpace(line);
  if (!line.empty() && (line.front() == '"' || line.front() == '\'')) return true;
  if (knownMCPCommandRunner(first)) return true;
  // A bare word such as mytool may be split off, but "/usr/local/bin/srv --flag" stays whole
  // because the space could belong to the path.
  return first.find_first_of("/\\") == std::string_view::npos;
}

NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry) {
  entry.Command = std::string(text::TrimSpace(entry.Command));
  if (pluginEntryTransport(entry) != "stdio" || !entry.Args.empty() || !hasLineSpace(entry.Command)) {
    return {std::move(entry), false};
  }
  auto words = splitPluginCommandLine(entry.Command);
  if (!words || words->size() < 2 || !shouldSplitPluginCommand(entry.Command, words->front())) {
    return {std::move(entry), false};
  }
  entry.Command = words->front();
  // At least two words exist here, so Args ends up non-empty and a second pass over the entry does
  // not split it again.
  entry.Args.assign(words->begin() + 1, words->end());
  return {std::move(entry), true};
}

void normalizePluginCommandLines(std::vector<PluginEntry>& plugins) {
  for (PluginEntry& p : plugins) p = NormalizePluginCommandLine(std::move(p)).entry;
}

}  // namespace qm::config
