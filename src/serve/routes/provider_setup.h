// The first-run provider setup of a pane: while enabled and the current
// model's provider has no stored key, the index routes serve a small page
// that asks for the key, stores it in this host's credential file and
// switches the pane to the model.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::serve {

struct providerSetupState {
  bool Enabled = false;
  bool Required = false;
  bool ActivationPending = false;
  std::string Provider, Model, ModelRef, KeyEnv;
  std::string CredentialRevision;  // of the credential file the decision was made on; never sent
  std::string Error;
  // No configuration file yet: where it goes (the page shows a sample).
  std::string ConfigFile, CredentialsFile;
};

// The sample configuration the README shows, for the set-up page.
extern const std::string_view kSampleUserConfig;
nlohmann::ordered_json providerSetupJSON(const providerSetupState& s);
// A configured provider whose key is not stored: what to do about it.
std::string missingKeyText(const providerSetupState& s);

// 409 "provider.setup_done" and 400 "provider.key_required", compared by identity.
extern const Error errProviderSetupDone;
extern const Error errProviderKeyRequired;
int providerSetupHTTPStatus(const Error& err);

inline constexpr size_t kProviderSetupBodyLimit = 20480;
inline constexpr size_t kProviderKeyLimit = 16384;

// The page with the language placeholder filled.
std::string providerSetupPage(std::string_view lang);

}  // namespace qm::serve
