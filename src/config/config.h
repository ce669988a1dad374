// The whole configuration: one record built from the defaults and filled by
// the layered loader from the user file config.toml and the project file
// quillmot.toml. Fields keep what the files said; everything else reads
// settings through the accessors, which normalise free text, supply defaults
// for absent optional values and never fail. There is no process-wide
// instance: whoever needs current settings loads a fresh Config.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/credential_source.h"
#include "provider/pricing.h"

namespace qm::netclient {
struct ProxySpec;
}

namespace qm::config {

class ActivationStore;

using StringMap = std::map<std::string, std::string>;
using provider::Pricing;

// The built-in system prompt (149 bytes, no final line feed).
extern const std::string_view kDefaultSystemPrompt;

struct UIConfig {
  std::string Theme;           // theme
  std::string ThemeStyle;      // theme_style
  std::string ShortcutLayout;  // shortcut_layout
  std::string CloseBehavior;   // close_behavior (older home of desktop.close_behavior)
  bool ShowReasoning = false;  // show_reasoning
  bool ShowTurnUsage = false;  // show_turn_usage
  std::string CursorShape;     // cursor_shape
};

struct CLIConfig {
  std::string UpdateChannel;  // update_channel, user only
};

struct WallpaperConfig {
  std::string File;    // a file name inside the appearance folder, never a path
  double Opacity = 0;  // 0..1 at rest
  double Dim = 0;      // 0..1 scrim of page colour
  double FocusX = 0;
  double FocusY = 0;
};

struct AppearanceConfig {
  double Zoom = 0;      // 0.8..1.6
  double ReadSize = 0;  // transcript body size in pixels
  std::string FontUI;
  std::string FontMono;
  WallpaperConfig Wallpaper;
};

struct DesktopConfig {
  std::string Language;  // user only
  std::string Currency;  // user only; billing.display_currency is preferred
  std::string LayoutStyle;
  std::string Theme;
  std::string ThemeStyle;
  std::string ThemePack;
  bool Welcomed = false;
  StringMap SurfaceSlots;
  std::string TerminalTheme;
  std::string ExternalOpener;
  std::string CloseBehavior;
  std::string Tray;
  std::string DisplayMode;
  std::string StatusBarStyle;
  std::vector<std::string> StatusBarItems;
  std::string DefaultToolApprovalMode;
  std::optional<bool> CheckUpdates;
  std::string UpdateChannel;
  std::optional<bool> Telemetry;
  std::optional<bool> Metrics;
  // Absent offers every provider; present (even empty) restricts the desktop.
  std::optional<std::vector<std::string>> ProviderAccess;
  bool ExpandThinking = false;
  std::string ReasoningDisplayMode;
  std::string ConversationWidth;
  std::string PinnedVersion;
  int64_t MaxPanes = 0;
  AppearanceConfig Appearance;
};

struct BillingConfig {
  std::string DisplayCurrency;  // user only
};

struct TelemetryConfig {
  std::string CLIMetrics;  // user only
};

struct NotificationsConfig {
  bool Enabled = false;
  bool TurnDone = false;
  bool ApprovalRequest = false;
  bool AskRequest = false;
};

struct AgentConfig {
  std::string SystemPrompt;
  std::string SystemPromptFile;
  int64_t MaxSteps = 0;         // retired
  int64_t PlannerMaxSteps = 0;  // retired
  double Temperature = 0;
  std::string PlannerModel;
  std::string GuardianModel;
  double GuardianTemperature = 0;
  std::string RecoveryModel;
  double RecoveryTemperature = 0;
  std::string SubagentModel;
  StringMap SubagentModels;
  std::string VisionModel;
  std::string TriageModel;
  std::string SubagentEffort;
  StringMap SubagentEfforts;
  int64_t MaxSubagentDepth = 0;
  double TaskCostBudget = 0;
  double TaskTimeBudgetMinutes = 0;
  int64_t GoalTokenBudget = 0;
  int64_t MaxGoalContinuations = 0;  // 0: the default cap
  int64_t MaxGoalTurnRequests = 0;   // 0: the default cap
  int64_t MaxSubagentConcurrency = 0;
  int64_t MaxParallelWriters = 0;
  std::string OutputStyle;
  std::string AutoPlan;  // retired: the loader forces "off"
  std::string ReasoningLanguage;
  std::string AutoPlanClassifier;  // retired
  double SoftCompactRatio = 0;     // retired
  double ToolResultSnipRatio = 0;  // retired
  double CompactRatio = 0;
  double CompactForceRatio = 0;                  // retired
  std::string ContextEditing;                    // retired
  std::optional<std::vector<std::string>> Keep;  // absent differs from [] (no keep rules)
  int64_t RecentKeep = 0;
  int64_t UserTurnKeepTokens = 0;
  int64_t FirstTurnPinTokens = 0;
  double CheckpointCeilingRatio = 0;
  std::optional<bool> ColdResumePrune;  // retired
  std::vector<std::string> PlanModeReadOnlyCommands;
};

struct BackgroundJobsConfig {
  std::optional<int64_t> StalledWarningSeconds;
};

struct SearchConfig {
  std::string Engine;
  std::string RgPath;
};

struct ShellConfig {
  std::string Prefer;
  std::string Path;
};

struct ToolsConfig {
  std::vector<std::string> Enabled;
  std::optional<int64_t> BashTimeoutSeconds;
  std::optional<int64_t> MCPStartupTimeoutSeconds;
  std::optional<int64_t> MCPCallTimeoutSeconds;
  BackgroundJobsConfig BackgroundJobs;
  SearchConfig Search;
  ShellConfig Shell;
};

struct PermissionsConfig {
  std::string Mode;
  std::vector<std::string> Allow;
  std::vector<std::string> Ask;
  std::vector<std::string> Deny;
  bool AllowDynamicBash = false;
};

struct SandboxConfig {
  std::string WorkspaceRoot;
  std::vector<std::string> AllowWrite;
  std::vector<std::string> ForbidRead;
  std::string Bash;
  bool Network = false;
};

struct NetworkProxyConfig {
  std::string Type;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
};

struct NetworkConfig {
  std::string ProxyMode;
  std::string ProxyURL;
  std::string NoProxy;
  NetworkProxyConfig Proxy;
};

struct EnvironmentConfig {
  std::optional<bool> Enabled;
  bool Offline = false;
  StringMap Tools;
};

struct SkillsConfig {
  std::vector<std::string> Paths;
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> DisabledSkills;
  bool DisableImplicitInvocation = false;
  int64_t MaxDepth = 0;
};

struct MemoryConfig {
  int64_t PinnedBudgetChars = 0;
  int64_t RecallLimit = 0;
  int64_t RecallMaxChars = 0;
};

struct StatuslineConfig {
  std::string Command;
};

struct LSPServer {
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string LanguageID;
  std::vector<std::string> Extensions;
  std::string InstallHint;
};

struct LSPConfig {
  bool Enabled = false;
  std::map<std::string, LSPServer> Servers;
};

struct ServeConfig {
  std::string AuthMode;
  std::string Token;
  std::string PasswordHash;
  bool BehindProxy = false;
};

struct SecretsConfig {
  bool FilterSubprocessEnv = false;
  bool ProtectSensitiveFiles = false;
};

// ---- remote hosts ----

struct RemoteForwardEntry {
  std::string Type;  // "local" (-L) or "remote" (-R)
  std::string Bind;
  std::string Target;
};

struct RemoteHostEntry {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string IdentityFile;
  std::string PassphraseEnv;
  std::string PasswordEnv;
  std::string ProxyJump;
  std::string Workspace;
  std::vector<std::string> Workspaces;
  std::string ServeInstall;
  bool UseSSHConfig = false;
  std::vector<RemoteForwardEntry> Forwards;

  // port when above 0, else 22.
  int64_t PortOrDefault() const;
  // serve_install trimmed and lower-cased; "auto" when empty (not checked).
  std::string ServeInstallMode() const;
  // workspace then workspaces, trimmed, without blanks and exact repeats.
  std::vector<std::string> WorkspaceList() const;
  RemoteHostEntry withWorkspaceList(const std::vector<std::string>& list) const;
};

struct RemoteConfig {
  bool ImportSSHConfig = false;
  std::vector<RemoteHostEntry> Hosts;

  // A deep copy (value semantics already copy every nested list).
  RemoteConfig Clone() const { return *this; }
};

// The first problem of a host entry, checked before it is stored.
Result<> validateRemoteHost(const RemoteHostEntry& entry);
// The normalised "host:port" of a forward address; bind says it is a listening one.
Result<std::string> validateRemoteForwardAddress(std::string_view address, bool bind);

// ---- providers and MCP servers ----

struct ProviderModelOverride {
  std::string ReasoningProtocol;
  std::optional<std::vector<std::string>> SupportedEfforts;
  std::string DefaultEffort;
  std::optional<bool> Vision;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;
};

struct ProviderEntry {
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  std::string ChatURL;
  std::string RequestURL;
  std::string Model;
  std::vector<std::string> Models;
  std::string ModelsURL;
  std::string Default;
  std::string APIKeyEnv;
  std::string PresetID;
  int64_t PresetVersion = 0;
  StringMap Headers;
  std::map<std::string, nlohmann::json> ExtraBody;
  bool AuthHeader = false;
  std::string ResponsesMode;
  std::optional<bool> ResponsesStateful;
  std::string resolvedAPIKey;       // set by credential resolution; never written
  CredentialSource resolvedSource;  // where resolvedAPIKey came from
  std::string BalanceURL;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;
  // How long a request waits for the provider's first byte; 0 is 60 s.
  int64_t FirstByteTimeoutSeconds = 0;
  std::optional<Pricing> Price;
  std::map<std::string, Pricing> Prices;
  std::string BillingCurrency;
  std::string BillingMode;
  std::string persistedOfficialCurrency;  // kept by the loader; never written
  std::string Thinking;
  std::string Effort;
  bool Vision = false;
  // Absent differs from set but empty: a load pass fills only an absent list.
  std::optional<std::vector<std::string>> VisionModels;
  const std::vector<std::string>& VisionModelList() const;
  std::string VisionDetail;
  std::optional<bool> WebSearch;
  std::string ReasoningProtocol;
  std::vector<std::string> SupportedEfforts;
  std::string DefaultEffort;
  std::map<std::string, ProviderModelOverride> ModelOverrides;
  std::optional<bool> visionOverride;  // set by a model override; never written
  bool NoProxy = false;
  int64_t CacheTTLMinutes = 0;
};

// Where an MCP server entry was declared.
struct MCPConfigSource {
  static constexpr std::string_view UserConfig = "user_config";
  static constexpr std::string_view ProjectConfig = "project_config";
  static constexpr std::string_view ProjectMCPJSON = "project_mcp_json";
  static constexpr std::string_view PluginPackage = "plugin_package";
  static constexpr std::string_view LegacyUserConfig = "legacy_user_config";

  std::string value;

  bool UserAuthorized() const;
  // Declared by a file of the workspace (quillmot.toml or .mcp.json).
  bool ProjectScoped() const;
  bool operator==(const MCPConfigSource&) const = default;
};

struct PluginEntry {
  std::string Name;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  std::string URL;
  StringMap Headers;
  int64_t StartupTimeoutSeconds = 0;
  int64_t CallTimeoutSeconds = 0;
  std::map<std::string, int64_t> ToolTimeoutSeconds;
  std::string Concurrency;
  std::optional<bool> AutoStart;
  std::string Tier;        // retired
  MCPConfigSource Source;  // set by the loader; never written
  StringMap expansionEnv;  // project .env values, set by the loader
  // The names the configuration uses as credentials (sorted), set by the
  // loader: a project-scoped entry never expands them from the environment.
  std::vector<std::string> credentialNames;

  bool ShouldAutoStart() const { return AutoStart.value_or(true); }
  std::string ResolvedTier() const;
  // A copy with ${NAME} expanded in command, url, args and the values of env
  // and headers; the entry itself keeps the text as written.
  PluginEntry ExpandedPlugin() const;
};

// "eager" for the trimmed, lower-cased "eager", else "background".
std::string resolvedMCPTier(std::string_view tier);

// ---- bot gateway ----

struct BotSelfUserIDs {
  std::vector<std::string> QQ;
  std::vector<std::string> Feishu;
  std::vector<std::string> Weixin;
};

struct BotControlConfig {
  bool Enabled = false;
  std::string Addr;
  std::string TokenEnv;
};

struct BotPairingConfig {
  bool Enabled = false;
  int64_t RequestTTLMinutes = 0;
  int64_t MaxPendingPerPlatform = 0;
};

struct BotAllowlist {
  bool Enabled = false;
  bool AllowAll = false;
  std::vector<std::string> QQUsers;
  std::vector<std::string> FeishuUsers;
  std::vector<std::string> WeixinUsers;
  std::vector<std::string> QQApprovers;
  std::vector<std::string> FeishuApprovers;
  std::vector<std::string> WeixinApprovers;
  std::vector<std::string> QQAdmins;
  std::vector<std::string> FeishuAdmins;
  std::vector<std::string> WeixinAdmins;
  std::vector<std::string> QQGroups;
  std::vector<std::string> FeishuGroups;
  std::vector<std::string> WeixinGroups;
};

struct BotAccessConfig {
  bool Enabled = false;
  bool AllowAll = false;
  bool PairingEnabled = false;
  std::vector<std::string> Users;
  std::vector<std::string> Groups;
  std::vector<std::string> Approvers;
  std::vector<std::string> Admins;
};

struct QQBotConfig {
  bool Enabled = false;
  std::string AppID;
  std::string AppSecretEnv;
  bool Sandbox = false;
  std::string Model;
  std::string ToolApprovalMode;
  std::string WorkspaceRoot;
  BotAccessConfig Access;
};

struct FeishuBotConfig {
  bool Enabled = false;
  std::string Domain;
  std::string AppID;
  std::string AppSecretEnv;
  std::string VerificationToken;
  std::string Mode;
  int64_t WebhookPort = 0;
  bool RequireMention = false;
  std::vector<std::string> OutboundMediaRoots;
};

struct WeixinBotConfig {
  bool Enabled = false;
  std::string AccountID;
  std::string TokenEnv;
  std::string APIBase;
};

struct BotRouteConfig {
  std::string ConnectionID;
  std::string Platform;
  std::string ChatType;
  std::string ChatID;
  std::string UserID;
  std::string ThreadID;
  std::string Model;
  std::string ToolApprovalMode;
  std::string WorkspaceRoot;
};

struct BotConnectionCredential {
  std::string AppID;
  std::string AppSecretEnv;
  std::string AccountID;
  std::string TokenEnv;
};

struct BotConnectionSessionMapping {
  std::string RemoteID;
  std::string SessionID;
  std::string SessionSource;
  std::string ChatType;
  std::string UserID;
  std::string ThreadID;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string UpdatedAt;
};

struct BotConnectionConfig {
  std::string ID;
  std::string Provider;
  std::string Domain;
  std::string Label;
  bool Enabled = false;
  std::string Status;
  std::string Model;
  std::string ToolApprovalMode;
  std::string WorkspaceRoot;
  BotAccessConfig Access;
  BotConnectionCredential Credential;
  std::vector<BotConnectionSessionMapping> SessionMappings;
  std::string LastError;
  std::string CreatedAt;
  std::string UpdatedAt;
};

struct BotDesktopWatcherConfig {
  std::string Platform;
  std::string ConnectionID;
  std::string Domain;
  std::string ChatType;
  std::string ChatID;
};

struct BotConfig {
  bool Enabled = false;
  std::string Model;
  std::string ToolApprovalMode;
  int64_t MaxSteps = 0;
  int64_t DebounceMs = 0;
  std::string QueueMode;
  int64_t QueueCap = 0;
  std::string QueueDrop;
  bool IgnoreSelfMessages = false;
  BotSelfUserIDs SelfUserIDs;
  BotControlConfig Control;
  BotPairingConfig Pairing;
  BotAllowlist Allowlist;
  QQBotConfig QQ;
  FeishuBotConfig Feishu;
  WeixinBotConfig Weixin;
  std::vector<BotRouteConfig> Routes;
  std::vector<BotConnectionConfig> Connections;
  std::vector<BotDesktopWatcherConfig> DesktopWatchers;
};

// ---- the configuration ----

// Which layer set agent.system_prompt_file.
enum class SystemPromptFileSource : int { None = 0, User = 1, Project = 2 };

struct Config {
  int64_t ConfigVersion = 0;
  std::string DefaultModel;
  std::string Language;
  std::string CredentialsStore;
  UIConfig UI;
  CLIConfig CLI;
  DesktopConfig Desktop;
  BillingConfig Billing;
  TelemetryConfig Telemetry;
  NotificationsConfig Notifications;
  AgentConfig Agent;
  std::vector<ProviderEntry> Providers;
  ToolsConfig Tools;
  PermissionsConfig Permissions;
  SandboxConfig Sandbox;
  NetworkConfig Network;
  EnvironmentConfig Environment;
  std::vector<PluginEntry> Plugins;
  SkillsConfig Skills;
  MemoryConfig Memory;
  StatuslineConfig Statusline;
  LSPConfig LSP;
  BotConfig Bot;
  ServeConfig Serve;
  SecretsConfig Secrets;
  RemoteConfig Remote;
  StringMap Storage;

  // Load-time state: filled by the loader, never written to a file.
  SystemPromptFileSource systemPromptFileSource = SystemPromptFileSource::None;
  std::map<std::string, std::string> providerSources;  // provider name -> "user" | "project"
  std::vector<ProviderEntry> shadowedProjectProviders;
  // The user's own MCP servers that a workspace entry of the same name replaced.
  std::vector<PluginEntry> shadowedUserPlugins;
  std::string ignoredProjectDefaultModel;
  bool ignoredLegacyStepLimits = false;
  StringMap expansionEnv;  // project .env values for ${NAME} expansion
  std::map<std::string, std::string> pluginPackageOwners;
  std::map<std::string, std::vector<std::string>> pluginPackageSkillOwners;
  std::map<std::string, std::vector<std::string>> pluginPackageAgentOwners;
  std::set<std::string> explicitProjectSkillKeys;
  // Key paths ("network.proxy_url", "skills.paths") whose value the project
  // file set: ${NAME} in them is expanded as a project-scoped value.
  std::set<std::string> projectScopedKeys;
  Error editLoadErr;
  std::vector<std::string> loadWarnings;
  // The user file's failure in a line ("config.toml line 1: ...; running on
  // the built-in defaults"); empty when it loaded.
  std::string userFileProblem;
  // No configuration file yet, so the model in force is a built-in one with
  // no key: what to write where. Empty otherwise.
  std::string noConfigProblem;
  // The user file's keys that no setting reads, told as warnings.
  std::vector<std::string> unknownUserKeys;

  // ---- enumerated settings (accessors never fail) ----
  std::string UITheme() const;
  std::string UIShortcutLayout() const;
  std::string UICursorShape() const;
  std::string UIThemeStyle() const;
  std::string DesktopThemeStyle() const;
  std::string DesktopTheme() const;
  std::string DesktopTerminalTheme() const;
  std::string DesktopLayoutStyle() const;
  std::string DesktopCloseBehavior() const;
  std::string UICloseBehavior() const;
  bool DesktopClosesToBackground() const;
  std::string DesktopDisplayMode() const;
  std::string DesktopConversationWidth() const;
  std::string DesktopStatusBarStyle() const;
  std::string DesktopDefaultToolApprovalMode() const;
  std::string DesktopReasoningDisplayMode() const;
  bool DesktopReasoningDisplayModeExplicit() const;
  std::string DesktopTray() const;
  std::string DesktopLanguage() const;
  std::string DesktopCurrency() const;
  std::string DesktopExternalOpener() const;
  std::string ResponseLanguage() const;
  std::string ReasoningLanguage() const;
  std::string CLITelemetryMode() const;
  bool CLITelemetryConfigured() const;
  std::string CLIUpdateChannel() const { return "stable"; }
  std::string DesktopUpdateChannel() const { return "stable"; }
  std::string NetworkProxyMode() const;
  std::string BashModeForGOOS(std::string_view goos) const;
  std::string BashMode() const;

  // ---- flags and numbers ----
  bool DesktopCheckUpdates() const { return Desktop.CheckUpdates.value_or(true); }
  bool DesktopTelemetry() const { return Desktop.Telemetry.value_or(true); }
  bool DesktopMetrics() const { return Desktop.Metrics.value_or(true); }
  bool EnvironmentEnabled() const { return Environment.Enabled.value_or(true); }
  bool ColdResumePruneEnabled() const { return Agent.ColdResumePrune.value_or(true); }
  bool ImplicitSkillInvocationEnabled() const { return !Skills.DisableImplicitInvocation; }
  int64_t SkillMaxDepth() const;
  int64_t BashTimeoutSeconds() const;
  int64_t MCPStartupTimeoutSeconds() const;
  int64_t MCPCallTimeoutSeconds() const;
  int64_t BackgroundJobStalledWarningSeconds() const;
  int64_t DesktopMaxPanes(int64_t fallback) const;
  std::string DesktopPinnedVersion() const;

  // ---- lists and assembled values ----
  std::vector<std::string> DesktopStatusBarItems() const;
  netclient::ProxySpec NetworkProxySpec() const;
  std::vector<std::string> directProxyHosts() const;
  std::vector<std::string> SkillCustomPaths() const;
  std::vector<std::string> SkillExcludedPaths() const;
  std::vector<std::string> DisabledSkillNames() const;
  bool IsSkillDisabled(std::string_view name) const;
  std::vector<std::string> WriteRootsForRoot(std::string_view root) const;
  std::vector<std::string> WriteRoots() const { return WriteRootsForRoot("."); }
  std::vector<std::string> AllowWriteRoots() const;
  std::vector<std::string> ForbidReadRootsForRoot(std::string_view root) const;
  std::vector<std::string> ForbidReadRoots() const { return ForbidReadRootsForRoot("."); }

  // ---- setters (in memory; the caller saves) ----
  Result<> SetDesktopTray(std::string_view mode);
  Result<> KeepProjectSkillKey(std::string_view key);
  void SetDesktopPinnedVersion(std::string_view version);
  Result<> SetDesktopReasoningDisplayMode(std::string_view mode);
  void SetExpandThinking(bool on);

  // ---- diagnostics ----
  std::string providerNames() const;
  std::vector<std::string> LoadWarnings() const { return loadWarnings; }
  bool HasLoadWarnings() const { return !loadWarnings.empty(); }
  const std::string& UserFileProblem() const { return userFileProblem; }
  const std::string& NoConfigProblem() const { return noConfigProblem; }
  const std::vector<std::string>& UnknownUserKeys() const { return unknownUserKeys; }
  std::string IgnoredProjectDefaultModel() const { return ignoredProjectDefaultModel; }
  bool IgnoredLegacyAgentStepLimits() const { return ignoredLegacyStepLimits; }

  // ---- MCP servers and plugin packages ----
  // The servers that run for the workspace: auto_start, or the store's switch when it answers.
  std::vector<PluginEntry> EnabledPlugins(std::string_view root, const ActivationStore* store) const;
  // EnabledPlugins for no workspace with the home folder's activation store.
  std::vector<PluginEntry> AutoStartPlugins() const;
  // Canonical folder -> the packages that contributed it (copies).
  std::map<std::string, std::vector<std::string>> PluginPackageSkillOwners() const;
  std::map<std::string, std::vector<std::string>> PluginPackageAgentOwners() const;
  // The package that contributed the MCP server of that (trimmed) name.
  std::optional<std::string> PluginPackageOwner(std::string_view name) const;
  // Normalises and validates the entry, then replaces the first entry of that
  // exact name or appends it.
  Result<> UpsertPlugin(PluginEntry entry);

  // ---- remote hosts ----
  std::optional<RemoteHostEntry> RemoteHost(std::string_view name) const;
  Result<> UpsertRemoteHost(RemoteHostEntry entry);
  bool RemoveRemoteHost(std::string_view name);

  // ---- storage ----
  Result<> SetStorageDir(std::string_view id, std::string_view dir);
  std::string StorageDir(std::string_view id) const;

  // ---- system prompt ----
  Result<std::string> ResolveSystemPromptForRoot(std::string_view root) const;
  Result<std::string> ResolveSystemPrompt() const { return ResolveSystemPromptForRoot("."); }
  std::string InlineSystemPrompt() const;

  // ---- credentials ----
  // The credential names of the configuration plus the valid keys of the
  // credentials file, sorted.
  std::vector<std::string> CredentialEnvNames() const;

  // ${NAME} expansion with the scoped lookup over expansionEnv. The key path
  // names the setting; a value the project file set is project-scoped.
  std::string expandVars(std::string_view text) const;
  std::string expandVarsFor(std::string_view keyPath, std::string_view text) const;
};

// A new configuration holding the built-in defaults.
Config Default();

// The accessors that also accept an absent configuration.
std::string DesktopConversationWidth(const Config* c);
std::string DesktopDefaultToolApprovalMode(const Config* c);
std::string DesktopCurrency(const Config* c);
std::string DesktopExternalOpener(const Config* c);
std::string ResponseLanguage(const Config* c);
std::string ReasoningLanguage(const Config* c);
std::string CLITelemetryMode(const Config* c);
bool CLITelemetryConfigured(const Config* c);
std::string CLIUpdateChannel(const Config* c);
std::string DesktopUpdateChannel(const Config* c);
bool DesktopCheckUpdates(const Config* c);
bool DesktopTelemetry(const Config* c);
bool DesktopMetrics(const Config* c);
bool EnvironmentEnabled(const Config* c);
bool ColdResumePruneEnabled(const Config* c);
bool ImplicitSkillInvocationEnabled(const Config* c);
int64_t SkillMaxDepth(const Config* c);
int64_t DesktopMaxPanes(const Config* c, int64_t fallback);
std::string DesktopPinnedVersion(const Config* c);
std::vector<std::string> LoadWarnings(const Config* c);
bool HasLoadWarnings(const Config* c);
std::string IgnoredProjectDefaultModel(const Config* c);
bool IgnoredLegacyAgentStepLimits(const Config* c);

// ---- package normalisers ----
std::string NormalizeToolApprovalMode(std::string_view mode);
std::string NormalizeLanguage(std::string_view lang);
std::string NormalizeReasoningLanguage(std::string_view lang);
std::string normalizeThemeStyle(std::string_view style);
std::string normalizeCloseBehavior(std::string_view behavior);
std::string normalizeDesktopLayoutStyle(std::string_view style);
std::string SkillNameKey(std::string_view name);
std::vector<std::string> normalizeDesktopStatusBarItems(const std::vector<std::string>& items);

// The desktop-section lines of the reasoning display, for the renderer.
void renderDesktopReasoningDisplayMode(std::string& out, const Config& config);

}  // namespace qm::config
