// The language-server table of a runtime: the built-in rows with the
// configured [lsp.servers.<key>] entries merged in.
#pragma once

#include <map>
#include <string>

#include "config/config.h"
#include "lsp/manager.h"

namespace qm::boot {

// Each configured key starts from the built-in row of that key (an empty row
// for a new key); a non-empty command, language id or install hint and a
// given list or table replace the row's; a row left without a language id
// takes the key. Rows can be changed or added, never removed.
lsp::SpecTable LSPSpecs(const std::map<std::string, config::LSPServer>& servers);

}  // namespace qm::boot
