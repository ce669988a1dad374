// The fact file: its writer and reader, the freshness of a fact, and the
// small text rules every memory operation shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/memory.h"

namespace qm::memory {

std::string NormalizeType(std::string_view t);        // unknown: "project"
std::string NormalizeFactScope(std::string_view s);   // unknown: "project"
std::string NormalizeActivation(std::string_view a);  // "pinned", "relevant" or ""
std::string NormalizeVolatility(std::string_view v);  // one of the three or ""
std::string NormalizeSubjectKey(std::string_view k);  // "Project.Package Manager" -> "project.package_manager"
// The effective activation: explicit, else pinned for global user and feedback facts.
std::string ResolveActivation(const Memory& m);

// "fresh", "current", "stale" or "expired" at now.
std::string Freshness(Time now, const Memory& m);

// A letter or digit of any script, as names and search terms count them.
bool WordRune(char32_t r);

// The file stem of a name: lower case, runs of other characters as "-", at most 252 bytes.
std::string Slug(std::string_view name);
std::string OneLine(std::string_view s);
// The title on one line, else the name with "-" as blanks.
std::string DisplayTitle(const Memory& m);
// "project/<slug>.md": how the model names a fact, without revealing where it lies.
std::string ProviderReference(const Memory& m);

// The complete file text of a fact saved under the file stem name.
std::string Render(std::string_view name, const Memory& m);
// The fact of a file; nothing when the file cannot be read.
std::optional<Memory> LoadFact(const std::string& path);

}  // namespace qm::memory
