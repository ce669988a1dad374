// The in-place save of the user's config.toml: the settings that differ
// between the program's render of the file as it was loaded and its render of
// the changed configuration are edited into the user's own text, and nothing
// else of it moves. A changed value replaces only its value (the key as
// written, the spacing and a trailing comment stay); a new key ends its table,
// a new table or entry ends the file (or its entry); a removed key's line or
// inline item goes. The byte-order mark and the line ends of the file stay.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

// existing is the file's bytes (UTF-8, perhaps with a byte-order mark);
// before and after are two renders of the same scope. changed names the keys
// (table path and key) whose settings changed although their rendered lines
// may not show it (a line that renders an effective value): each is written
// as after renders it.
std::string editUserFileText(std::string_view existing, std::string_view before, std::string_view after,
                             const std::vector<std::vector<std::string>>& changed = {});

}  // namespace qm::config
