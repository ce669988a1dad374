// The setters behind the pane's settings routes: the default model, a
// provider's reasoning effort, a whole provider entry and the desktop's
// default tool approval mode. They change the configuration in memory; the
// caller holds the file's edit lock and saves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Sets default_model to a reference that resolves to a configured provider
// or that the extension catalog lists.
Result<> SetDefaultModel(Config& config, std::string_view ref, const std::vector<std::string>& catalog);
// Sets the named provider's effort; "auto" clears it so the adapter chooses.
Result<> SetProviderEffort(Config& config, std::string_view provider, std::string_view level);
// Validates the entry and replaces the provider of that name, or appends it.
Result<> UpsertProvider(Config& config, ProviderEntry entry);
// "ask", "auto" or "yolo" ("full", "full-access" and "bypass" mean "yolo").
Result<> SetDesktopDefaultToolApprovalMode(Config& config, std::string_view mode);

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$
bool ValidProviderName(std::string_view name);

}  // namespace qm::config
