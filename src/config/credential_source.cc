/*
 * Keeps one map from a credential's name to its value and the source that supplied it. The two
 * record functions fill the map, one replacing an entry and the other filling a gap from the
 * process environment; trackedCredential then answers for a value the caller holds. All three trim
 * the name first and share one mutex.
 */
#include "config/credential_source.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "text/strings.h"

namespace qm::config {
namespace {

struct trackedCredentialSource {
  CredentialSource source;
  std::string value;
};

std::mutex register_mu;
// The transparent comparator lets find take a string_view without building a string. Callers hold
// register_mu.
std::map<std::string, trackedCredentialSource, std::less<>>& Register() {
  static std::map<std::string, trackedCredentialSource, std::less<>> entries;
  return entries;
}

}  // namespace

void to_json(nlohmann::json& j, const CredentialSource& s) {
  j = nlohmann::json::object();
  j["kind"] = s.Kind;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Label.empty()) j["label"] = s.Label;
}

std::string credentialSourceLabel(std::string_view kind, std::string_view, std::string_view label) {
  // Trimming serves only the test: a label " x " is returned with its spaces.
  if (!text::TrimSpace(label).empty()) return std::string(label);
  if (kind == "credentials") return "Quillmot credentials";
  if (kind == "environment") return "environment variable";
  if (kind == "project_env") return "project .env";
  if (kind == "home_env") return "home .env";
  return "";
}

void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind, std::string_view path,
                            std::string_view label) {
  const std::string_view key = text::TrimSpace(name);
  if (key.empty() || value.empty()) return;
  trackedCredentialSource entry{
      CredentialSource{std::string(kind), std::string(path), credentialSourceLabel(kind, path, label)},
      std::string(value)};
  std::lock_guard lock(register_mu);
  Register().insert_or_assign(std::string(key), std::move(entry));
}

void recordExistingCredentialSource(std::string_view name) {
  const std::string key(text::TrimSpace(name));
  if (key.empty()) return;
  std::string value = platform::Getenv(key);
  if (value.empty()) return;
  std::lock_guard lock(register_mu);
  // An entry made by recordCredentialSource can name a more exact source than "environment", so it
  // stays.
  if (Register().contains(key)) return;
  Register().emplace(
      key, trackedCredentialSource{CredentialSource{"environment", "", "environment variable"}, std::move(value)});
}

std::optional<CredentialSource> trackedCredential(std::string_view name, std::string_view value) {
  std::lock_guard lock(register_mu);
  auto it = Register().find(text::TrimSpace(name));
  // A variable that changed after it was recorded no longer matches, so the old source is not
  // reported for the new value.
  if (it == Register().end() || it->second.value != value) return std::nullopt;
  return it->second.source;
}

}  // namespace qm::config
