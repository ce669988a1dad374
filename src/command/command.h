// Custom slash commands: Markdown files whose body is a prompt template. The
// user types "/name args"; plugin packages contribute folders of their own,
// whose commands are named "plugin:name" with a hidden short alias.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::command {

// One folder of command files; Plugin names the package that contributes it.
struct Root {
  std::string Path;
  std::string Plugin;
};

struct Command {
  std::string Name;         // without the leading "/"; matched exactly
  std::string Description;  // front matter "description"
  std::string ArgHint;      // front matter "argument-hint"
  std::string Body;
  std::string Source;  // the file it came from
  std::string Plugin;
  std::string ShortName;  // the name within its plugin
  bool Hidden = false;    // the short alias of a plugin command: loaded, not listed

  // Body with "$$" as "$", "$ARGUMENTS" as the words joined by blanks and
  // "$N" as the N-th word (nothing when out of range).
  std::string Render(const std::vector<std::string>& args) const;
};

// Render of a body on its own.
std::string RenderBody(std::string_view body, const std::vector<std::string>& args);

// The commands of the roots, sorted by name. The list is complete even when
// the error is set: it only reports files that could not be read.
std::pair<std::vector<Command>, Error> LoadRoots(const std::vector<Root>& roots);
// LoadRoots over plain folders.
std::pair<std::vector<Command>, Error> Load(const std::vector<std::string>& paths);

}  // namespace qm::command
