// The strict setters of the configuration and the provider edits. Each takes
// a value as a person typed it or a client sent it, trims and normalises it,
// maps names and aliases to one stored value, and either stores it or
// refuses with a message naming the setting, the value and what is allowed.
// They change the record in memory only; the caller holds the file's edit
// lock, loads the file for editing and saves only when nothing refused.
// The desktop's own settings are in edit_shell.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// ---- default model ----

// Whether the trimmed reference resolves in the configuration or equals the
// trimmed reference of one of the catalog's models.
bool ModelRefSelectable(const Config& config, std::string_view ref, const std::vector<std::string>& catalog);
// Stores the trimmed reference as written when it is selectable.
Result<> SetDefaultModel(Config& config, std::string_view ref, const std::vector<std::string>& catalog);

// ---- settings ----

// Only "off" is accepted: automatic plan mode is retired.
Result<> SetAutoPlan(Config& config, std::string_view mode);
Result<> SetUIShortcutLayout(Config& config, std::string_view layout);
// The response language: "auto" (also empty) clears it; "en" or "zh".
Result<> SetLanguage(Config& config, std::string_view lang);
Result<> SetReasoningLanguage(Config& config, std::string_view lang);
// Only the official release channel exists: former names clear the key.
Result<> SetCLIUpdateChannel(Config& config, std::string_view channel);
// A retired key: stored in memory, never written.
void SetColdResumePrune(Config& config, bool on);
// A finite fraction strictly between 0 and 1.
Result<> SetCompactRatio(Config& config, double ratio);
Result<> SetCLITelemetryMode(Config& config, std::string_view mode);
void SetShowReasoning(Config& config, bool on);
// Stores all eight values, then checks them with the proxy builder; its
// refusal never repeats the proxy password.
Result<> SetNetwork(Config& config, std::string_view mode, std::string_view proxyURL, std::string_view noProxy,
                    std::string_view proxyType, std::string_view server, int64_t port, std::string_view username,
                    std::string_view password);

// ---- providers ----

// The first problem of an entry: name, kind, base_url, a model, api_key_env.
Result<> validateProvider(const ProviderEntry& entry);
// Normalises the effort fields, validates, and replaces the entry of exactly
// that name in place or appends it.
Result<> UpsertProvider(Config& config, ProviderEntry entry);
// UpsertProvider keeping the replaced entry's load-time values: the persisted
// official currency always, the resolved key while api_key_env stays the same.
Result<> UpsertProviderPreservingRuntime(Config& config, ProviderEntry entry);
// "auto" and "off" clear the effort so the adapter chooses.
Result<> SetProviderEffort(Config& config, std::string_view provider, std::string_view level);
// Deletes the provider and points the references that targeted it at the
// first other configured provider with models; refused when default_model
// targets it and there is none.
Result<> RemoveProvider(Config& config, std::string_view name);
std::string providerRemovalFallback(const Config& config, std::string_view name);
bool modelRefTargetsProvider(const Config& config, std::string_view ref, std::string_view name);
// The reference names the provider itself, or "provider/...".
bool ModelRefsProvider(std::string_view ref, std::string_view name);

}  // namespace qm::config
