// Output styles: a short Markdown text that shapes how the agent talks,
// appended to the base system prompt or put in its place. Three are built
// in; users add their own as files in "output-styles" folders.
//
//   auto dirs = outputstyle::Dirs(workspaceRoot);
//   if (auto s = outputstyle::Resolve(cfg.Agent.OutputStyle, dirs)) prompt = outputstyle::Apply(prompt, *s);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::outputstyle {

struct OutputStyle {
  std::string Name;
  std::string Description;
  std::string Body;
  bool KeepCoding = true;  // false: the body replaces the base prompt
  bool Builtin = false;
  std::string Path;  // empty for built-ins
};

// The folders searched, lowest precedence first: the user's are the home
// folder's .claude, .agent, .agents and .quillmot "output-styles" (unless
// QUILLMOT_HOME is set), the workspace's the same four under root.
struct Folders {
  std::vector<std::string> User;
  std::vector<std::string> Workspace;
};
Folders Dirs(std::string_view root);
// Built-ins and every style file of the folders, sorted by name. A user file
// replaces a built-in or an earlier user file of the same name (any letter
// case); a workspace file only adds a name nobody else holds, and always
// keeps the base prompt: a cloned project never swaps the style the user
// chose nor drops the user's system prompt.
std::vector<OutputStyle> List(const Folders& dirs);
// nullopt for "", "default" or a name nothing matches.
std::optional<OutputStyle> Resolve(std::string_view name, const Folders& dirs);
std::string Apply(std::string_view base, const OutputStyle& style);

// A style file read below its folder dir; nullopt when it cannot be read (a
// link out of dir, a device, a FIFO, past 1 MiB) or its body is empty.
std::optional<OutputStyle> parseFile(const std::string& dir, const std::string& path);
// "0", "no", "off", "false" in any case, surrounding white space ignored.
bool isFalse(std::string_view s);

}  // namespace qm::outputstyle
