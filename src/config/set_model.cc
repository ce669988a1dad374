/*
 * Applies single settings to a Config held in memory. Each setter trims its input, checks what it
 * can and touches the Config as its last step, so a returned error means nothing was changed.
 * Saving is left to the caller.
 */
#include "config/set_model.h"

#include "base/ascii.h"
#include "config/model_selection.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::config {

namespace {

// The ranges are spelled out, so bytes outside ASCII are refused. '/' is refused too, which keeps
// the provider part of a "name/model" reference unambiguous.
bool nameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

// Feeds the refusal message of SetDefaultModel, so unconfigured providers are left out. A provider
// "local" with models m1 and m2 gives "local/m1, local/m2".
std::string selectableRefs(const Config& config) {
  std::vector<std::string> refs;
  for (const auto& p : config.Providers) {
    if (!Configured(&p)) continue;
    for (const auto& m : ModelList(p)) refs.push_back(p.Name + "/" + m);
  }
  return refs.empty() ? std::string("none") : text::Join(refs, ", ");
}

}  // namespace

bool ValidProviderName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0)) return false;
  }
  return true;
}

Result<> SetDefaultModel(Config& config, std::string_view ref, const std::vector<std::string>& catalog) {
  std::string want(ascii::TrimSpace(ref));
  if (want.empty()) return std::unexpected(Error::New("set default: empty name"));
  bool ok = false;
  if (auto entry = ResolveModel(config, want); entry && Configured(&*entry)) ok = true;
  // A catalog match is enough by itself, even when no provider resolves the reference; case
  // counts.
  for (const auto& c : catalog) {
    if (ascii::TrimSpace(c) == want) ok = true;
  }
  if (!ok) {
    return std::unexpected(
        text::GoErrorf("set default: no such model %q (configured: %s)", want, selectableRefs(config)));
  }
  config.DefaultModel = want;
  return {};
}

Result<> SetProviderEffort(Config& config, std::string_view provider, std::string_view level) {
  ProviderEntry* p = Provider(config, ascii::TrimSpace(provider));
  if (!p) return std::unexpected(text::GoErrorf("set effort: no such provider %q", std::string(provider)));
  std::string v = ascii::ToLower(ascii::TrimSpace(level));
  // No list of levels is checked here: "High" is stored as "high", and "off" stays "off".
  p->Effort = v == "auto" ? std::string() : v;
  return {};
}

Result<> UpsertProvider(Config& config, ProviderEntry entry) {
  entry.Name = std::string(ascii::TrimSpace(entry.Name));
  if (!ValidProviderName(entry.Name)) {
    return std::unexpected(text::GoErrorf(
        "provider %q: the name must be a letter or digit followed by at most 63 letters, digits, '.', '_' or '-'",
        entry.Name));
  }
  if (ascii::TrimSpace(entry.Kind).empty())
    return std::unexpected(text::GoErrorf("provider %q: kind is required", entry.Name));
  // Load-time values never reach the file.
  entry.resolvedAPIKey.clear();
  entry.visionOverride.reset();
  // The whole entry is replaced at its place in the list, so fields the caller left empty are
  // lost.
  if (ProviderEntry* existing = Provider(config, entry.Name)) {
    *existing = std::move(entry);
  } else {
    config.Providers.push_back(std::move(entry));
  }
  return {};
}

Result<> SetDesktopDefaultToolApprovalMode(Config& config, std::string_view mode) {
  std::string v = ascii::ToLower(ascii::TrimSpace(mode));
  // Aliases are folded before the check, so just the three canonical words can be stored.
  if (v == "full" || v == "full-access" || v == "bypass") v = "yolo";
  if (v != "ask" && v != "auto" && v != "yolo") {
    return std::unexpected(text::GoErrorf("default_tool_approval_mode %q: must be ask|auto|yolo", std::string(mode)));
  }
  config.Desktop.DefaultToolApprovalMode = v;
  return {};
}

}  // namespace qm::config
