// The TOML text of a whole configuration for one file's scope. This plain
// form carries no comments: it writes the settings that differ from the
// built-in defaults as a load normalises them (plus config_version and
// default_model, always), walking
// the same field tables the decoder reads, so every value it writes reads
// back the same.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::config {

// scope "user" or "project" exactly; anything else is "full". The project
// scope leaves out what only the user file may hold and keeps every key the
// project file itself set (projectScopedKeys), even at its default value. An
// absent config renders Default().
std::string RenderTOMLForScope(const Config* config, std::string_view scope);
inline std::string RenderTOMLForScope(const Config& config, std::string_view scope) {
  return RenderTOMLForScope(&config, scope);
}

// The project delta merged into an existing project file: the project render
// without the version and default-model lines when they hold the defaults
// and the file did not write them.
std::string RenderTOMLProjectDelta(const Config& config);

// A TOML array of basic strings.
std::string renderStringArray(const std::vector<std::string>& list);

// The project's own provider entries: user entries dropped, the project
// entries they shadowed put back (last). Unchanged when no source is recorded.
Config projectScopedConfigForRender(const Config& config);

namespace schema {
struct Field;
}
// Whether the member a of field f equals b (b null: the zero value).
bool schemaFieldEqual(const schema::Field& f, const void* a, const void* b);

// A TOML basic string that reads back as s (invalid UTF-8 becomes U+FFFD).
std::string tomlQuote(std::string_view s);
// A key as written in TOML: bare when it can be, else quoted.
std::string renderTOMLKeyPart(std::string_view name);

}  // namespace qm::config
