/*
 * Lays the configured language servers over a fresh copy of the default table, field by field, so
 * a setting left empty keeps what the row had.
 */
#include "boot/lsp_specs.h"

namespace qm::boot {

lsp::SpecTable LSPSpecs(const std::map<std::string, config::LSPServer>& servers) {
  lsp::SpecTable table = lsp::DefaultSpecs();
  for (const auto& [key, s] : servers) {
    lsp::ServerSpec& row = table[key];
    if (!s.Command.empty()) row.Command = s.Command;
    if (!s.LanguageID.empty()) row.LanguageID = s.LanguageID;
    if (!s.InstallHint.empty()) row.InstallHint = s.InstallHint;
    // The configuration keeps no difference between an empty list and none.
    if (!s.Args.empty()) row.Args = s.Args;
    if (!s.Env.empty()) row.Env = s.Env;
    if (!s.Extensions.empty()) row.Extensions = s.Extensions;
    // Comes after the merge, so a configured or built-in language id wins over the key.
    if (row.LanguageID.empty()) row.LanguageID = key;
  }
  return table;
}

}  // namespace qm::boot
