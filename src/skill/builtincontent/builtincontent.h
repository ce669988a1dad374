// The built-in skills that ship as Markdown files compiled into the program
// (today the self-diagnostics guide), and their parser. The skill package
// turns them into skill records.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::skill::builtincontent {

struct File {
  std::string name;  // path inside the set, "/" separators
  std::string_view content;
};

// The embedded file set of this build.
std::vector<File> EmbeddedFiles();

struct SkillMarkdown {
  std::string Name;
  std::string Description;
  std::string RunAs;
  std::string Context;
  std::string Agent;
  std::string Body;
  std::string Path;
  std::map<std::string, std::string> Frontmatter;
};

// CR LF pairs become LF, then a leading UTF-8 byte-order mark is dropped.
std::string NormalizeText(std::string_view raw);

// Name from the front matter, else the folder holding the file; fails with
// "embedded skill <path>: missing name" when neither gives one.
Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view text);

// The file of that path in the embedded set.
Result<SkillMarkdown> loadSkill(std::string_view path);

// Every SKILL.md of a file set in lexical path order; the first failure stops
// the walk and comes back with what was gathered before it.
std::pair<std::vector<SkillMarkdown>, Error> allOf(std::vector<File> files);

// allOf over the embedded set.
std::pair<std::vector<SkillMarkdown>, Error> All();

}  // namespace qm::skill::builtincontent
