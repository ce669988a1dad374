// The settings pages of one runtime: the boundary settings (permission
// lists, the bash sandbox, the shell, the network proxy and its diagnosis)
// and the report and repair of a user configuration file that does not
// parse. Views read the files afresh; saves change only the user file, under
// its edit lock (boundary.cc). It needs nothing of the session but the
// workspace it reads the layered configuration for and the model the
// network diagnosis probes.
//
//   SettingsControl settings(root, "openai/gpt", clock);
//   if (Error err = settings.SaveShellSettings("bash", "")) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/settings/boundary.h"
#include "netclient/diagnose.h"

namespace qm::config {
struct UnparsedFile;
}

namespace qm::control {

// A configuration file that does not parse, as the front end reports it.
struct ConfigProblem {
  std::string Path;       // "path"
  int64_t Line = 0;       // "line", left out when 0
  std::string Key;        // "key": the last key the parser read
  std::string Excerpt;    // "excerpt": the failing line
  std::string Repair;     // "repair": that line as the escape repair writes it; empty when none works
  std::string Recovered;  // "recovered": "last-known-good" or "defaults"
  std::string Detail;     // "detail": the parse failure as one message
  bool operator==(const ConfigProblem&) const = default;
};
// Keys after "path" are left out when empty or 0.
std::string ConfigProblemJSON(const ConfigProblem& p);
// The report of an unparsed-file error in err's chain; nullopt without one.
std::optional<ConfigProblem> ConfigProblemFromError(const Error& err);
std::optional<ConfigProblem> ConfigProblemOf(const config::UnparsedFile* u);

class SettingsControl {
 public:
  SettingsControl(std::string workspace_root, std::string model_ref, Clock& clock)
      : workspaceRoot_(std::move(workspace_root)), modelRef_(std::move(model_ref)), clock_(clock) {}

  control::PermissionRules PermissionRules() const;
  Error SavePermissionRules(const PermissionLists& lists) const;
  control::SandboxSettings SandboxSettings() const;
  // ErrSandboxUnavailable (wrapped) for "enforce": this host has no bash sandbox.
  Error SaveSandboxSettings(const control::SandboxSettings& settings) const;
  control::ShellSettings ShellSettings() const;
  Error SaveShellSettings(std::string_view prefer, std::string_view path) const;
  // The proxy settings and the proxy in effect; a stored password shows only as HasPassword.
  control::NetworkSettings NetworkSettings() const;
  // Settings that make no usable proxy are refused before anything is saved.
  Error SaveNetworkSettings(const control::NetworkSettings& settings, std::string_view password,
                            bool clear_password) const;
  // Steps towards the configured provider's endpoint through the configured proxy.
  std::vector<netclient::Probe> DiagnoseNetwork(const Context& ctx) const;

  // The user configuration file's parse failure, if it has one.
  std::optional<control::ConfigProblem> ConfigProblem() const;
  // Repairs the user configuration file; the path of the broken file's backup.
  Result<std::string> RepairConfigFile() const;

  // What the boundary operations read: "." for an empty root.
  std::string root() const { return workspaceRoot_.empty() ? std::string(".") : workspaceRoot_; }
  const std::string& modelRef() const { return modelRef_; }
  Clock& clock() const { return clock_; }

 private:
  const std::string workspaceRoot_;
  const std::string modelRef_;
  Clock& clock_;
};

}  // namespace qm::control
