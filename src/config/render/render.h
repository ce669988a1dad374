// The configuration files as the program writes them: the whole user file
// config.toml with its explanatory comments (set keys as live lines, most
// unset keys as commented examples), the first version of a project file,
// and the project delta merged into an existing project file. The text is
// composed line by line in a fixed order, maps in the byte order of their
// keys, so one configuration always gives the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// scope "user" or "project" exactly; anything else is "full". User and full
// scope write every table (they differ in the system prompt line and in the
// MCP servers written); the project scope leaves out the user-only tables and
// writes several tables only when they differ from the defaults. An absent
// config renders Default().
std::string RenderTOMLForScope(const Config* config, std::string_view scope);
inline std::string RenderTOMLForScope(const Config& config, std::string_view scope) {
  return RenderTOMLForScope(&config, scope);
}

// The settings that differ from the built-in defaults, as the TOML text a
// project save merges into an existing project file; empty when none does.
std::string RenderTOMLProjectDelta(const Config* config);
inline std::string RenderTOMLProjectDelta(const Config& config) { return RenderTOMLProjectDelta(&config); }

// A TOML inline array of basic strings ("[]" when empty).
std::string renderStringArray(const std::vector<std::string>& list);

// The project's own provider entries: user entries dropped, the project
// entries they shadowed put back (last). Unchanged when no source is recorded.
Config projectScopedConfigForRender(const Config& config);

// A TOML basic string that reads back as s; invalid UTF-8 becomes U+FFFD.
std::string tomlQuote(std::string_view s);
// A key as written in TOML: bare when it can be, else quoted.
std::string renderTOMLKeyPart(std::string_view name);

}  // namespace qm::config
