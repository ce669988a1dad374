// The boundary pages of the front end: permission lists, the bash sandbox,
// the network proxy with its diagnosis, and the shell. Views read the files
// afresh and never fail; saves validate first and then change only the user
// configuration file, under its edit lock. A project file is shown when it
// shadows the user file, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "netclient/diagnose.h"

namespace qm::control {

class SettingsControl;

// "bash sandbox requested but unavailable on this host"; the HTTP layer
// answers it with 409.
extern const Error ErrSandboxUnavailable;

struct PermissionLists {
  std::string Mode;
  std::vector<std::string> Allow;
  std::vector<std::string> Ask;
  std::vector<std::string> Deny;
  bool operator==(const PermissionLists&) const = default;
};

struct PermissionRules {
  PermissionLists Lists;  // at the top level of the JSON form
  std::string Path;
  std::string ShadowedBy;
  std::optional<PermissionLists> Effective;
};

struct SandboxSettings {
  std::string Bash;
  bool Network = false;
  std::string WorkspaceRoot;
  std::vector<std::string> AllowWrite;
  std::vector<std::string> EffectiveWriteRoots;
  std::string EffectiveBash;
  bool Available = false;
  std::string Why;
  std::string WhyCode;
  std::string Platform;
  std::string Path;
  std::string ShadowedBy;
};

struct NetworkSettings {
  std::string Mode;
  std::string URL;
  std::string NoProxy;
  std::string Type;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  bool HasPassword = false;
  std::string Effective;
  std::vector<std::string> Direct;
  std::string Endpoint;
};

struct ShellOption {
  std::string Name;
  std::string Path;
  std::string Version;
  bool SupportsAndAnd = false;
  std::string Prefer;
};

struct ShellSettings {
  std::string Prefer;
  std::string Path;
  ShellOption Effective;
  ShellOption Auto;
  std::vector<ShellOption> Options;
  std::string Platform;
};

nlohmann::ordered_json ToJSON(const PermissionLists& v);
nlohmann::ordered_json ToJSON(const PermissionRules& v);
nlohmann::ordered_json ToJSON(const SandboxSettings& v);
nlohmann::ordered_json ToJSON(const NetworkSettings& v);
nlohmann::ordered_json ToJSON(const ShellSettings& v);

// The operations, over the settings' workspace root and model.
PermissionRules permissionRulesView(const SettingsControl& c);
Result<> savePermissionRules(const SettingsControl& c, const PermissionLists& lists);
SandboxSettings sandboxSettingsView(const SettingsControl& c);
Result<> saveSandboxSettings(const SettingsControl& c, const SandboxSettings& s);
NetworkSettings networkSettingsView(const SettingsControl& c);
Result<> saveNetworkSettings(const SettingsControl& c, const NetworkSettings& s, std::string_view password, bool clear);
std::vector<netclient::Probe> diagnoseNetwork(const SettingsControl& c, const Context& ctx);
ShellSettings shellSettingsView(const SettingsControl& c);
Result<> saveShellSettings(const SettingsControl& c, std::string_view prefer, std::string_view path);

// The configuration file that shadows the user file for a workspace, or "".
std::string shadowingConfig(std::string_view user_path, std::string_view workspace_root);
bool samePath(std::string_view a, std::string_view b);

}  // namespace qm::control
