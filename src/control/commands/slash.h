// The composer's side of slash commands: the built-in catalog, who owns a
// slash name, the argument lists of the management commands and the
// completion of a composer line (command names, arguments, @-references).
// Everything here reads only its arguments and fixed texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "plugin/prompts.h"
#include "skill/skill.h"

namespace qm::control {

// One completion item. A trailing blank in Insert means arguments follow.
struct SlashItem {
  std::string Label;
  std::string Insert;
  std::string Hint;
  bool Descend = false;
  std::string Kind;  // "builtin", "command", "skill", "subagent", "prompt", "dir", "file", "resource" or ""
  bool operator==(const SlashItem&) const = default;
};

// ---- Catalog and ownership ----

// The 21 built-in commands, a new list on every call; Kind is empty.
std::vector<SlashItem> SubmitSlashCommands();
// 0: free (a built-in keeps it), 1: a skill, 2: a custom command.
int ResolveSlashCommandOwner(std::string_view name, const std::vector<command::Command>& commands,
                             const std::vector<skill::Skill>& skills);
// The name itself when free, else its qualified form.
std::string ResolvedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                     const std::vector<skill::Skill>& skills);
// "quillmot:name", "quillmot:builtin:name", then "quillmot:builtin:name:N": the first free.
std::string QualifiedBuiltinSlashName(std::string_view name, const std::vector<command::Command>& commands,
                                      const std::vector<skill::Skill>& skills);
// Whether the typed command word invokes the built-in documentation command.
bool IsBuiltinDocsSlash(std::string_view name, const std::vector<command::Command>& commands,
                        const std::vector<skill::Skill>& skills);

// ---- Argument lists ----

struct ArgData {
  std::vector<skill::Skill> Skills;
  std::vector<skill::Skill> DisabledSkills;
  std::vector<std::string> ServerNames;
  std::vector<std::string> ConfiguredMCP;
  std::vector<std::string> DisconnectedMCP;
  std::vector<std::string> ModelRefs;
  std::string CurrentModel;
  std::vector<std::string> ProviderNames;
  std::string CurrentProvider;
  std::vector<std::string> PluginNames;
  std::vector<std::string> MemoryRefs;
  std::vector<std::string> MemoryArchives;
  // The configuration "/effort" reads its levels from ("" : the process's folder).
  std::string ConfigRoot;
};

// The items for the word being typed and the byte offset where it starts.
std::pair<std::vector<SlashItem>, size_t> SlashArgItems(std::string_view input, const ArgData& data);
std::vector<std::string> allMCPArgNames(const ArgData& data);
std::vector<SlashItem> filterSlash(const std::vector<SlashItem>& items, std::string_view input, size_t start,
                                   std::string_view current);

// ---- Composer completions ----

struct Completion {
  std::string Kind;  // "ref", "slash", "slash-arg" or ""
  size_t From = 0;
  size_t To = 0;
  std::string Query;
  std::vector<SlashItem> Items;
  // The JSON of the completion route.
  std::string JSON() const;
};

struct RefSearchResult {
  std::string Path;  // relative, "/" separated
  bool IsDir = false;
};
// The workspace search behind reference completion.
using RefSearchFunc =
    std::function<std::vector<RefSearchResult>(std::string_view root, std::string_view query, int limit)>;

struct CompletionData : ArgData {
  std::vector<SlashItem> Names;
  std::string WorkspaceRoot;
  bool Scoped = false;
  std::vector<plugin::Resource> Resources;
  RefSearchFunc Search;  // none: no search results

  std::vector<SlashItem> refItems(std::string_view token) const;
};

Completion Complete(std::string_view line, long cursor, const CompletionData& data);

struct RefToken {
  size_t start = 0;
  size_t end = 0;
  std::string token;
};
std::optional<RefToken> ActiveRefToken(std::string_view line, long cursor);
std::pair<std::string, std::string> SplitPathToken(std::string_view token);
std::vector<SlashItem> RefDirItems(std::string_view root, std::string_view token, bool scoped);
std::vector<SlashItem> RefSearchItems(const RefSearchFunc& search, std::string_view root, std::string_view query,
                                      int limit);
std::vector<SlashItem> RefResourceItems(const std::vector<plugin::Resource>& resources, std::string_view server,
                                        std::string_view query);
std::optional<std::string> resolveRefDir(std::string_view root, std::string_view dir, bool scoped);
std::vector<SlashItem> FuzzySlashNames(const std::vector<SlashItem>& names, std::string_view query);

// A blank in a reference path is written with a backslash before it.
std::string escapeRefBlanks(std::string_view path);
std::string unescapeRefBlanks(std::string_view path);

}  // namespace qm::control
