// Where a credential value came from, and the process-wide register in which
// the credential store and the .env loading note which source put each value
// into the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::config {

inline constexpr std::string_view kCredentialsLabel = "Quillmot credentials (.env)";

struct CredentialSource {
  std::string Kind;   // "environment", "credentials", "project_env" or "home_env"
  std::string Path;   // path, omitted when empty
  std::string Label;  // label, omitted when empty

  bool operator==(const CredentialSource&) const = default;
};

void to_json(nlohmann::json& j, const CredentialSource& s);

// A label that is not blank stays; otherwise one by kind, "" for other kinds.
std::string credentialSourceLabel(std::string_view kind, std::string_view path, std::string_view label);

// Replaces the name's entry; a blank name or an empty value records nothing.
void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind, std::string_view path,
                            std::string_view label);

// Records the name's current process value as coming from the environment,
// unless the register already has an entry for it.
void recordExistingCredentialSource(std::string_view name);

// The recorded source when the entry's value equals value byte for byte.
std::optional<CredentialSource> trackedCredential(std::string_view name, std::string_view value);

}  // namespace qm::config
