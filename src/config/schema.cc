/*
 * Holds the tables that tie the configuration structs to their TOML keys: a row names a struct
 * member, the spelling of its key and, where needed, flags on how the key is treated. Rows for
 * nested tables lead on to further records, which gives a tree with ConfigRecord() at its root.
 * Find looks up one key in one record, and IsUserOnlyKeyPath uses it to go down the tree key by
 * key. The records are built on first use and are constant from then on, so callers share them and
 * need no set-up call.
 */
#include "config/schema.h"

#include <nlohmann/json.hpp>

namespace qm::config::schema {

// Looks up a single key in this record alone; it doesn't enter nested tables or split dotted
// names. On ConfigRecord(), Find("desktop") gives a row, while Find("desktop.theme") gives null.
// The result points into fields, so it is valid as long as the record lives and fields is not
// changed. For the static records below, that is the rest of the program's run.
const Field* Record::Find(std::string_view key) const {
  // The scan is linear over short tables, the longest being agent with 40 rows. Rows are tried in
  // table order, so if a key were listed twice the first row would win and the second could not be
  // reached. Keep keys unique within a record.
  for (const Field& f : fields) {
    // The comparison is exact, case included: "Theme" does not find "theme".
    if (f.key == key) return &f;
  }
  // Null is the ordinary answer for a key that has no row, not a sign of failure, so callers have
  // to test the result before using it, as IsUserOnlyKeyPath does.
  return nullptr;
}

// Builds the dotted form of a key path: {"permissions", "mode"} becomes "permissions.mode", and an
// empty path gives an empty string. Keys are copied as they are, without TOML quoting, so {"lsp",
// "servers", "go pls"} becomes "lsp.servers.go pls". Because a dot inside a key looks the same as
// a separator, the result can't be split back into the path with certainty. Keep the vector
// wherever the single keys are still needed.
std::string JoinKeyPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    // Goes by whether text has been written so far, not by position, which puts a dot between keys
    // and none at the front or the end. For a, b and c, out grows as "a", "a.b", "a.b.c". An empty
    // first key leaves out empty, so the key after it gets no dot either.
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Tells whether a path lies at or below a row flagged kUserOnly. {"desktop", "language"} is true
// through its last key and {"storage", "state"} through its first, while {"language"} is false
// because the top-level row has no flag. False is also the answer for an unknown key, an empty
// path, and a table such as {"desktop"} that merely contains flagged rows. Other flags don't
// count: {"permissions", "allow"} is false although its row is marked kProjectIgnored, so false
// alone doesn't mean that a project file may set the key.
bool IsUserOnlyKeyPath(const std::vector<std::string>& path) {
  // The walk starts at the root, so a path has to be given in full from the top level of the file.
  // {"cli", "update_channel"} is true, but {"update_channel"} alone is false because the root has
  // no such row.
  const Record* rec = &ConfigRecord();
  for (const std::string& key : path) {
    // There are keys left, but the previous row was not a table that can be entered. {"language",
    // "x"} stops here in its second round, since language holds a plain value. The check has to
    // come before the lookup, which would otherwise go through a null pointer.
    if (rec == nullptr) return false;
    const Field* f = rec->Find(key);
    // An unknown key ends the walk with false at whatever depth it turns up, as in {"desktop",
    // "nothing"}. The test also guards the uses of f that follow.
    if (f == nullptr) return false;
    // Checking each row on the way down makes a flag on a table cover everything beneath it.
    // {"secrets", "nothing"} is true at its first key, although SecretsRecord() has no row
    // "nothing" and its own rows carry no kUserOnly. Testing the last key alone would lose that,
    // and a new key added under secrets or remote would then need a flag of its own.
    if (f->Has(kUserOnly)) return true;
    // The || binds tighter than the ?:, so both table kinds lead to their nested record and any
    // other kind sets null. sub() is called for those two kinds alone. A null does no harm after
    // the last key, as the loop is over; it matters only if another key follows.
    rec = f->kind == Kind::Table || f->kind == Kind::OptTable ? f->sub() : nullptr;
  }
  // Reached when the whole path was found without meeting a flagged row, and for an empty path,
  // which doesn't enter the loop at all.
  return false;
}

// Defines two functions for a struct: Func, which returns its record, and an overload of RecordOf
// that picks the same record by type. The pointer given to RecordOf is unnamed and unread, so a
// null pointer of the right type will do. The record is a function-local static, built once on the
// first call with thread-safe initialization, so it can be used while other source files are still
// initializing their globals. Rows arrive through __VA_ARGS__ because the commas between them
// would otherwise split them into separate macro arguments.
#define QM_RECORD(Type, Func, Name, ...)        \
  const Record& Func() {                        \
    static const Record r{Name, {__VA_ARGS__}}; \
    return r;                                   \
  }                                             \
  const Record& RecordOf(const Type*) { return Func(); }

// The compiler checks the member in a row but not the key string: a slip in the key still builds
// and leaves the intended key unknown. A struct member without a row can't be found through these
// tables. Keys are the file format, so changing one affects existing files, while renaming a
// member does not. Flags come third and are joined with |, as for sandbox.workspace_root. In the
// project rendering test, keys marked kUserOnly or kProjectIgnored are left out, while
// default_tool_approval_mode, marked kProjectTightens, is written.
QM_RECORD(UIConfig, UIRecord, "ui", F<&UIConfig::Theme>("theme"), F<&UIConfig::ThemeStyle>("theme_style"),
          F<&UIConfig::ShortcutLayout>("shortcut_layout"), F<&UIConfig::CloseBehavior>("close_behavior"),
          F<&UIConfig::ShowReasoning>("show_reasoning"), F<&UIConfig::ShowTurnUsage>("show_turn_usage"),
          F<&UIConfig::CursorShape>("cursor_shape"))

QM_RECORD(CLIConfig, CLIRecord, "cli", F<&CLIConfig::UpdateChannel>("update_channel", kUserOnly))

QM_RECORD(WallpaperConfig, WallpaperRecord, "desktop.appearance.wallpaper", F<&WallpaperConfig::File>("file"),
          F<&WallpaperConfig::Opacity>("opacity"), F<&WallpaperConfig::Dim>("dim"),
          F<&WallpaperConfig::FocusX>("focus_x"), F<&WallpaperConfig::FocusY>("focus_y"))

QM_RECORD(AppearanceConfig, AppearanceRecord, "desktop.appearance", F<&AppearanceConfig::Zoom>("zoom"),
          F<&AppearanceConfig::ReadSize>("read_size"), F<&AppearanceConfig::FontUI>("font_ui"),
          F<&AppearanceConfig::FontMono>("font_mono"), F<&AppearanceConfig::Wallpaper>("wallpaper"))

QM_RECORD(DesktopConfig, DesktopRecord, "desktop", F<&DesktopConfig::Language>("language", kUserOnly),
          F<&DesktopConfig::Currency>("currency", kUserOnly), F<&DesktopConfig::LayoutStyle>("layout_style"),
          F<&DesktopConfig::Theme>("theme"), F<&DesktopConfig::ThemeStyle>("theme_style"),
          F<&DesktopConfig::ThemePack>("theme_pack"), F<&DesktopConfig::Welcomed>("welcomed"),
          F<&DesktopConfig::SurfaceSlots>("surface_slots"), F<&DesktopConfig::TerminalTheme>("terminal_theme"),
          F<&DesktopConfig::ExternalOpener>("external_opener"), F<&DesktopConfig::CloseBehavior>("close_behavior"),
          F<&DesktopConfig::Tray>("tray"), F<&DesktopConfig::DisplayMode>("display_mode"),
          F<&DesktopConfig::StatusBarStyle>("status_bar_style"), F<&DesktopConfig::StatusBarItems>("status_bar_items"),
          F<&DesktopConfig::DefaultToolApprovalMode>("default_tool_approval_mode", kProjectTightens),
          F<&DesktopConfig::CheckUpdates>("check_updates"), F<&DesktopConfig::UpdateChannel>("update_channel"),
          F<&DesktopConfig::Telemetry>("telemetry"), F<&DesktopConfig::Metrics>("metrics"),
          F<&DesktopConfig::ProviderAccess>("provider_access"), F<&DesktopConfig::ExpandThinking>("expand_thinking"),
          F<&DesktopConfig::ReasoningDisplayMode>("reasoning_display_mode"),
          F<&DesktopConfig::ConversationWidth>("conversation_width"),
          F<&DesktopConfig::PinnedVersion>("pinned_version"), F<&DesktopConfig::MaxPanes>("max_panes"),
          F<&DesktopConfig::Appearance>("appearance"))

QM_RECORD(BillingConfig, BillingRecord, "billing", F<&BillingConfig::DisplayCurrency>("display_currency", kUserOnly))

QM_RECORD(TelemetryConfig, TelemetryRecord, "telemetry", F<&TelemetryConfig::CLIMetrics>("cli_metrics", kUserOnly))

QM_RECORD(NotificationsConfig, NotificationsRecord, "notifications", F<&NotificationsConfig::Enabled>("enabled"),
          F<&NotificationsConfig::TurnDone>("turn_done"), F<&NotificationsConfig::ApprovalRequest>("approval_request"),
          F<&NotificationsConfig::AskRequest>("ask_request"))

QM_RECORD(AgentConfig, AgentRecord, "agent", F<&AgentConfig::SystemPrompt>("system_prompt"),
          F<&AgentConfig::SystemPromptFile>("system_prompt_file"), F<&AgentConfig::MaxSteps>("max_steps", kRetired),
          F<&AgentConfig::PlannerMaxSteps>("planner_max_steps", kRetired), F<&AgentConfig::Temperature>("temperature"),
          F<&AgentConfig::PlannerModel>("planner_model"),
          F<&AgentConfig::GuardianModel>("guardian_model", kProjectTightens),
          F<&AgentConfig::GuardianTemperature>("guardian_temperature"),
          F<&AgentConfig::RecoveryModel>("recovery_model", kProjectTightens),
          F<&AgentConfig::RecoveryTemperature>("recovery_temperature"),
          F<&AgentConfig::SubagentModel>("subagent_model"), F<&AgentConfig::SubagentModels>("subagent_models"),
          F<&AgentConfig::VisionModel>("vision_model"), F<&AgentConfig::TriageModel>("triage_model"),
          F<&AgentConfig::SubagentEffort>("subagent_effort"), F<&AgentConfig::SubagentEfforts>("subagent_efforts"),
          F<&AgentConfig::MaxSubagentDepth>("max_subagent_depth"), F<&AgentConfig::TaskCostBudget>("task_cost_budget"),
          F<&AgentConfig::TaskTimeBudgetMinutes>("task_time_budget_minutes"),
          F<&AgentConfig::GoalTokenBudget>("goal_token_budget"),
          F<&AgentConfig::MaxGoalContinuations>("max_goal_continuations", kUserOnly),
          F<&AgentConfig::MaxGoalTurnRequests>("max_goal_turn_requests", kUserOnly),
          F<&AgentConfig::MaxSubagentConcurrency>("max_subagent_concurrency"),
          F<&AgentConfig::MaxParallelWriters>("max_parallel_writers"), F<&AgentConfig::OutputStyle>("output_style"),
          F<&AgentConfig::AutoPlan>("auto_plan", kRetired), F<&AgentConfig::ReasoningLanguage>("reasoning_language"),
          F<&AgentConfig::AutoPlanClassifier>("auto_plan_classifier", kRetired),
          F<&AgentConfig::SoftCompactRatio>("soft_compact_ratio", kRetired),
          F<&AgentConfig::ToolResultSnipRatio>("tool_result_snip_ratio", kRetired),
          F<&AgentConfig::CompactRatio>("compact_ratio"),
          F<&AgentConfig::CompactForceRatio>("compact_force_ratio", kRetired),
          F<&AgentConfig::ContextEditing>("context_editing", kRetired), F<&AgentConfig::Keep>("keep"),
          F<&AgentConfig::RecentKeep>("recent_keep"), F<&AgentConfig::UserTurnKeepTokens>("user_turn_keep_tokens"),
          F<&AgentConfig::FirstTurnPinTokens>("first_turn_pin_tokens"),
          F<&AgentConfig::CheckpointCeilingRatio>("checkpoint_ceiling_ratio"),
          F<&AgentConfig::ColdResumePrune>("cold_resume_prune", kRetired),
          F<&AgentConfig::PlanModeReadOnlyCommands>("plan_mode_read_only_commands", kProjectIgnored))

QM_RECORD(BackgroundJobsConfig, BackgroundJobsRecord, "tools.background_jobs",
          F<&BackgroundJobsConfig::StalledWarningSeconds>("stalled_warning_seconds"))

QM_RECORD(SearchConfig, SearchRecord, "tools.search", F<&SearchConfig::Engine>("engine"),
          F<&SearchConfig::RgPath>("rg_path", kProjectIgnored))

QM_RECORD(ShellConfig, ShellRecord, "tools.shell", F<&ShellConfig::Prefer>("prefer"),
          F<&ShellConfig::Path>("path", kProjectIgnored))

QM_RECORD(ToolsConfig, ToolsRecord, "tools", F<&ToolsConfig::Enabled>("enabled"),
          F<&ToolsConfig::BashTimeoutSeconds>("bash_timeout_seconds"),
          F<&ToolsConfig::MCPStartupTimeoutSeconds>("mcp_startup_timeout_seconds"),
          F<&ToolsConfig::MCPCallTimeoutSeconds>("mcp_call_timeout_seconds"),
          F<&ToolsConfig::BackgroundJobs>("background_jobs"), F<&ToolsConfig::Search>("search"),
          F<&ToolsConfig::Shell>("shell"))

QM_RECORD(PermissionsConfig, PermissionsRecord, "permissions", F<&PermissionsConfig::Mode>("mode", kProjectTightens),
          F<&PermissionsConfig::Allow>("allow", kProjectIgnored), F<&PermissionsConfig::Ask>("ask", kProjectTightens),
          F<&PermissionsConfig::Deny>("deny", kProjectTightens),
          F<&PermissionsConfig::AllowDynamicBash>("allow_dynamic_bash", kProjectTightens))

QM_RECORD(SandboxConfig, SandboxRecord, "sandbox",
          F<&SandboxConfig::WorkspaceRoot>("workspace_root", kExpands | kProjectTightens),
          F<&SandboxConfig::AllowWrite>("allow_write", kExpands | kProjectTightens),
          F<&SandboxConfig::ForbidRead>("forbid_read", kExpands | kProjectTightens),
          F<&SandboxConfig::Bash>("bash", kProjectTightens), F<&SandboxConfig::Network>("network", kProjectTightens))

QM_RECORD(NetworkProxyConfig, NetworkProxyRecord, "network.proxy", F<&NetworkProxyConfig::Type>("type"),
          F<&NetworkProxyConfig::Server>("server", kExpands), F<&NetworkProxyConfig::Port>("port"),
          F<&NetworkProxyConfig::Username>("username", kExpands),
          F<&NetworkProxyConfig::Password>("password", kExpands))

QM_RECORD(NetworkConfig, NetworkRecord, "network", F<&NetworkConfig::ProxyMode>("proxy_mode"),
          F<&NetworkConfig::ProxyURL>("proxy_url", kExpands), F<&NetworkConfig::NoProxy>("no_proxy", kExpands),
          F<&NetworkConfig::Proxy>("proxy"))

QM_RECORD(EnvironmentConfig, EnvironmentRecord, "environment", F<&EnvironmentConfig::Enabled>("enabled"),
          F<&EnvironmentConfig::Offline>("offline"), F<&EnvironmentConfig::Tools>("tools", kProjectIgnored))

QM_RECORD(SkillsConfig, SkillsRecord, "skills", F<&SkillsConfig::Paths>("paths", kExpands),
          F<&SkillsConfig::ExcludedPaths>("excluded_paths", kExpands),
          F<&SkillsConfig::DisabledSkills>("disabled_skills"),
          F<&SkillsConfig::DisableImplicitInvocation>("disable_implicit_invocation"),
          F<&SkillsConfig::MaxDepth>("max_depth"))

QM_RECORD(MemoryConfig, MemoryRecord, "memory", F<&MemoryConfig::PinnedBudgetChars>("pinned_budget_chars"),
          F<&MemoryConfig::RecallLimit>("recall_limit"), F<&MemoryConfig::RecallMaxChars>("recall_max_chars"))

QM_RECORD(StatuslineConfig, StatuslineRecord, "statusline", F<&StatuslineConfig::Command>("command", kProjectIgnored))

QM_RECORD(LSPServer, LSPServerRecord, "lsp.servers.<id>", F<&LSPServer::Command>("command"),
          F<&LSPServer::Args>("args"), F<&LSPServer::Env>("env"), F<&LSPServer::LanguageID>("language_id"),
          F<&LSPServer::Extensions>("extensions"), F<&LSPServer::InstallHint>("install_hint"))

QM_RECORD(LSPConfig, LSPRecord, "lsp", F<&LSPConfig::Enabled>("enabled"),
          F<&LSPConfig::Servers>("servers", kProjectTightens))

QM_RECORD(ServeConfig, ServeRecord, "serve", F<&ServeConfig::AuthMode>("auth_mode"), F<&ServeConfig::Token>("token"),
          F<&ServeConfig::PasswordHash>("password_hash"), F<&ServeConfig::BehindProxy>("behind_proxy"))

QM_RECORD(SecretsConfig, SecretsRecord, "secrets", F<&SecretsConfig::FilterSubprocessEnv>("filter_subprocess_env"),
          F<&SecretsConfig::ProtectSensitiveFiles>("protect_sensitive_files"))

QM_RECORD(RemoteForwardEntry, RemoteForwardRecord, "remote.hosts.forwards", F<&RemoteForwardEntry::Type>("type"),
          F<&RemoteForwardEntry::Bind>("bind"), F<&RemoteForwardEntry::Target>("target"))

QM_RECORD(RemoteHostEntry, RemoteHostRecord, "remote.hosts", F<&RemoteHostEntry::Name>("name"),
          F<&RemoteHostEntry::Host>("host"), F<&RemoteHostEntry::Port>("port"), F<&RemoteHostEntry::User>("user"),
          F<&RemoteHostEntry::IdentityFile>("identity_file"), F<&RemoteHostEntry::PassphraseEnv>("passphrase_env"),
          F<&RemoteHostEntry::PasswordEnv>("password_env"), F<&RemoteHostEntry::ProxyJump>("proxy_jump"),
          F<&RemoteHostEntry::Workspace>("workspace"), F<&RemoteHostEntry::Workspaces>("workspaces"),
          F<&RemoteHostEntry::ServeInstall>("serve_install"), F<&RemoteHostEntry::UseSSHConfig>("use_ssh_config"),
          F<&RemoteHostEntry::Forwards>("forwards"))

QM_RECORD(RemoteConfig, RemoteRecord, "remote", F<&RemoteConfig::ImportSSHConfig>("import_ssh_config"),
          F<&RemoteConfig::Hosts>("hosts"))

QM_RECORD(Pricing, PricingRecord, "price", F<&Pricing::CacheHit>("cache_hit"), F<&Pricing::Input>("input"),
          F<&Pricing::Output>("output"), F<&Pricing::Currency>("currency"))

QM_RECORD(ProviderModelOverride, ProviderModelOverrideRecord, "providers.model_overrides.<model>",
          F<&ProviderModelOverride::ReasoningProtocol>("reasoning_protocol"),
          F<&ProviderModelOverride::SupportedEfforts>("supported_efforts"),
          F<&ProviderModelOverride::DefaultEffort>("default_effort"), F<&ProviderModelOverride::Vision>("vision"),
          F<&ProviderModelOverride::ContextWindow>("context_window"),
          F<&ProviderModelOverride::MaxOutputTokens>("max_output_tokens"))

QM_RECORD(ProviderEntry, ProviderRecord, "providers", F<&ProviderEntry::Name>("name"), F<&ProviderEntry::Kind>("kind"),
          F<&ProviderEntry::BaseURL>("base_url"), F<&ProviderEntry::ChatURL>("chat_url"),
          F<&ProviderEntry::RequestURL>("request_url"), F<&ProviderEntry::Model>("model"),
          F<&ProviderEntry::Models>("models"), F<&ProviderEntry::ModelsURL>("models_url"),
          F<&ProviderEntry::Default>("default"), F<&ProviderEntry::APIKeyEnv>("api_key_env"),
          F<&ProviderEntry::PresetID>("preset_id"), F<&ProviderEntry::PresetVersion>("preset_version"),
          F<&ProviderEntry::Headers>("headers"), F<&ProviderEntry::ExtraBody>("extra_body"),
          F<&ProviderEntry::AuthHeader>("auth_header"), F<&ProviderEntry::ResponsesMode>("responses_mode"),
          F<&ProviderEntry::ResponsesStateful>("responses_stateful", kRetired),
          F<&ProviderEntry::BalanceURL>("balance_url"), F<&ProviderEntry::ContextWindow>("context_window"),
          F<&ProviderEntry::MaxOutputTokens>("max_output_tokens"),
          F<&ProviderEntry::FirstByteTimeoutSeconds>("first_byte_timeout_seconds"), F<&ProviderEntry::Price>("price"),
          F<&ProviderEntry::Prices>("prices"), F<&ProviderEntry::BillingCurrency>("billing_currency"),
          F<&ProviderEntry::BillingMode>("billing_mode"), F<&ProviderEntry::Thinking>("thinking"),
          F<&ProviderEntry::Effort>("effort"), F<&ProviderEntry::Vision>("vision"),
          F<&ProviderEntry::VisionModels>("vision_models"), F<&ProviderEntry::VisionDetail>("vision_detail"),
          F<&ProviderEntry::WebSearch>("web_search"), F<&ProviderEntry::ReasoningProtocol>("reasoning_protocol"),
          F<&ProviderEntry::SupportedEfforts>("supported_efforts"), F<&ProviderEntry::DefaultEffort>("default_effort"),
          F<&ProviderEntry::ModelOverrides>("model_overrides"), F<&ProviderEntry::NoProxy>("no_proxy"),
          F<&ProviderEntry::CacheTTLMinutes>("cache_ttl_minutes"))

QM_RECORD(PluginEntry, PluginRecord, "plugins", F<&PluginEntry::Name>("name"), F<&PluginEntry::Type>("type"),
          F<&PluginEntry::Command>("command", kExpands), F<&PluginEntry::Args>("args", kExpands),
          F<&PluginEntry::Env>("env", kExpands), F<&PluginEntry::URL>("url", kExpands),
          F<&PluginEntry::Headers>("headers", kExpands),
          F<&PluginEntry::StartupTimeoutSeconds>("startup_timeout_seconds"),
          F<&PluginEntry::CallTimeoutSeconds>("call_timeout_seconds"),
          F<&PluginEntry::ToolTimeoutSeconds>("tool_timeout_seconds"), F<&PluginEntry::Concurrency>("concurrency"),
          F<&PluginEntry::AutoStart>("auto_start"), F<&PluginEntry::Tier>("tier", kRetired))

QM_RECORD(BotSelfUserIDs, BotSelfUserIDsRecord, "bot.self_user_ids", F<&BotSelfUserIDs::QQ>("qq"),
          F<&BotSelfUserIDs::Feishu>("feishu"), F<&BotSelfUserIDs::Weixin>("weixin"))

QM_RECORD(BotControlConfig, BotControlRecord, "bot.control", F<&BotControlConfig::Enabled>("enabled"),
          F<&BotControlConfig::Addr>("addr"), F<&BotControlConfig::TokenEnv>("token_env"))

QM_RECORD(BotPairingConfig, BotPairingRecord, "bot.pairing", F<&BotPairingConfig::Enabled>("enabled"),
          F<&BotPairingConfig::RequestTTLMinutes>("request_ttl_minutes"),
          F<&BotPairingConfig::MaxPendingPerPlatform>("max_pending_per_platform"))

QM_RECORD(BotAllowlist, BotAllowlistRecord, "bot.allowlist", F<&BotAllowlist::Enabled>("enabled"),
          F<&BotAllowlist::AllowAll>("allow_all"), F<&BotAllowlist::QQUsers>("qq_users"),
          F<&BotAllowlist::FeishuUsers>("feishu_users"), F<&BotAllowlist::WeixinUsers>("weixin_users"),
          F<&BotAllowlist::QQApprovers>("qq_approvers"), F<&BotAllowlist::FeishuApprovers>("feishu_approvers"),
          F<&BotAllowlist::WeixinApprovers>("weixin_approvers"), F<&BotAllowlist::QQAdmins>("qq_admins"),
          F<&BotAllowlist::FeishuAdmins>("feishu_admins"), F<&BotAllowlist::WeixinAdmins>("weixin_admins"),
          F<&BotAllowlist::QQGroups>("qq_groups"), F<&BotAllowlist::FeishuGroups>("feishu_groups"),
          F<&BotAllowlist::WeixinGroups>("weixin_groups"))

QM_RECORD(BotAccessConfig, BotAccessRecord, "access", F<&BotAccessConfig::Enabled>("enabled"),
          F<&BotAccessConfig::AllowAll>("allow_all"), F<&BotAccessConfig::PairingEnabled>("pairing_enabled"),
          F<&BotAccessConfig::Users>("users"), F<&BotAccessConfig::Groups>("groups"),
          F<&BotAccessConfig::Approvers>("approvers"), F<&BotAccessConfig::Admins>("admins"))

QM_RECORD(QQBotConfig, QQBotRecord, "bot.qq", F<&QQBotConfig::Enabled>("enabled"), F<&QQBotConfig::AppID>("app_id"),
          F<&QQBotConfig::AppSecretEnv>("app_secret_env"), F<&QQBotConfig::Sandbox>("sandbox"),
          F<&QQBotConfig::Model>("model"), F<&QQBotConfig::ToolApprovalMode>("tool_approval_mode"),
          F<&QQBotConfig::WorkspaceRoot>("workspace_root"), F<&QQBotConfig::Access>("access", kInline))

QM_RECORD(FeishuBotConfig, FeishuBotRecord, "bot.feishu", F<&FeishuBotConfig::Enabled>("enabled"),
          F<&FeishuBotConfig::Domain>("domain"), F<&FeishuBotConfig::AppID>("app_id"),
          F<&FeishuBotConfig::AppSecretEnv>("app_secret_env"),
          F<&FeishuBotConfig::VerificationToken>("verification_token"), F<&FeishuBotConfig::Mode>("mode"),
          F<&FeishuBotConfig::WebhookPort>("webhook_port"), F<&FeishuBotConfig::RequireMention>("require_mention"),
          F<&FeishuBotConfig::OutboundMediaRoots>("outbound_media_roots"))

QM_RECORD(WeixinBotConfig, WeixinBotRecord, "bot.weixin", F<&WeixinBotConfig::Enabled>("enabled"),
          F<&WeixinBotConfig::AccountID>("account_id"), F<&WeixinBotConfig::TokenEnv>("token_env"),
          F<&WeixinBotConfig::APIBase>("api_base"))

QM_RECORD(BotRouteConfig, BotRouteRecord, "bot.routes", F<&BotRouteConfig::ConnectionID>("connection_id"),
          F<&BotRouteConfig::Platform>("platform"), F<&BotRouteConfig::ChatType>("chat_type"),
          F<&BotRouteConfig::ChatID>("chat_id"), F<&BotRouteConfig::UserID>("user_id"),
          F<&BotRouteConfig::ThreadID>("thread_id"), F<&BotRouteConfig::Model>("model"),
          F<&BotRouteConfig::ToolApprovalMode>("tool_approval_mode"),
          F<&BotRouteConfig::WorkspaceRoot>("workspace_root"))

QM_RECORD(BotConnectionCredential, BotConnectionCredentialRecord, "credential",
          F<&BotConnectionCredential::AppID>("app_id"), F<&BotConnectionCredential::AppSecretEnv>("app_secret_env"),
          F<&BotConnectionCredential::AccountID>("account_id"), F<&BotConnectionCredential::TokenEnv>("token_env"))

QM_RECORD(BotConnectionSessionMapping, BotConnectionSessionMappingRecord, "session_mappings",
          F<&BotConnectionSessionMapping::RemoteID>("remote_id"),
          F<&BotConnectionSessionMapping::SessionID>("session_id"),
          F<&BotConnectionSessionMapping::SessionSource>("session_source"),
          F<&BotConnectionSessionMapping::ChatType>("chat_type"), F<&BotConnectionSessionMapping::UserID>("user_id"),
          F<&BotConnectionSessionMapping::ThreadID>("thread_id"), F<&BotConnectionSessionMapping::Scope>("scope"),
          F<&BotConnectionSessionMapping::WorkspaceRoot>("workspace_root"),
          F<&BotConnectionSessionMapping::UpdatedAt>("updated_at"))

QM_RECORD(BotConnectionConfig, BotConnectionRecord, "bot.connections", F<&BotConnectionConfig::ID>("id"),
          F<&BotConnectionConfig::Provider>("provider"), F<&BotConnectionConfig::Domain>("domain"),
          F<&BotConnectionConfig::Label>("label"), F<&BotConnectionConfig::Enabled>("enabled"),
          F<&BotConnectionConfig::Status>("status"), F<&BotConnectionConfig::Model>("model"),
          F<&BotConnectionConfig::ToolApprovalMode>("tool_approval_mode"),
          F<&BotConnectionConfig::WorkspaceRoot>("workspace_root"), F<&BotConnectionConfig::Access>("access", kInline),
          F<&BotConnectionConfig::Credential>("credential", kInline),
          F<&BotConnectionConfig::SessionMappings>("session_mappings", kInline),
          F<&BotConnectionConfig::LastError>("last_error"), F<&BotConnectionConfig::CreatedAt>("created_at"),
          F<&BotConnectionConfig::UpdatedAt>("updated_at"))

QM_RECORD(BotDesktopWatcherConfig, BotDesktopWatcherRecord, "bot.desktop_watchers",
          F<&BotDesktopWatcherConfig::Platform>("platform"), F<&BotDesktopWatcherConfig::ConnectionID>("connection_id"),
          F<&BotDesktopWatcherConfig::Domain>("domain"), F<&BotDesktopWatcherConfig::ChatType>("chat_type"),
          F<&BotDesktopWatcherConfig::ChatID>("chat_id"))

QM_RECORD(BotConfig, BotRecord, "bot", F<&BotConfig::Enabled>("enabled"), F<&BotConfig::Model>("model"),
          F<&BotConfig::ToolApprovalMode>("tool_approval_mode"), F<&BotConfig::MaxSteps>("max_steps"),
          F<&BotConfig::DebounceMs>("debounce_ms"), F<&BotConfig::QueueMode>("queue_mode"),
          F<&BotConfig::QueueCap>("queue_cap"), F<&BotConfig::QueueDrop>("queue_drop"),
          F<&BotConfig::IgnoreSelfMessages>("ignore_self_messages"), F<&BotConfig::SelfUserIDs>("self_user_ids"),
          F<&BotConfig::Control>("control"), F<&BotConfig::Pairing>("pairing"), F<&BotConfig::Allowlist>("allowlist"),
          F<&BotConfig::QQ>("qq"), F<&BotConfig::Feishu>("feishu"), F<&BotConfig::Weixin>("weixin"),
          F<&BotConfig::Routes>("routes"), F<&BotConfig::Connections>("connections"),
          F<&BotConfig::DesktopWatchers>("desktop_watchers"))

QM_RECORD(Config, ConfigRecord, "", F<&Config::ConfigVersion>("config_version"),
          F<&Config::DefaultModel>("default_model"), F<&Config::Language>("language"),
          F<&Config::CredentialsStore>("credentials_store", kUserOnly), F<&Config::UI>("ui"), F<&Config::CLI>("cli"),
          F<&Config::Desktop>("desktop"), F<&Config::Billing>("billing"), F<&Config::Telemetry>("telemetry"),
          F<&Config::Notifications>("notifications"), F<&Config::Agent>("agent"), F<&Config::Providers>("providers"),
          F<&Config::Tools>("tools"), F<&Config::Permissions>("permissions"), F<&Config::Sandbox>("sandbox"),
          F<&Config::Network>("network", kProjectIgnored), F<&Config::Environment>("environment"),
          F<&Config::Plugins>("plugins"), F<&Config::Skills>("skills"), F<&Config::Memory>("memory"),
          F<&Config::Statusline>("statusline"), F<&Config::LSP>("lsp"), F<&Config::Bot>("bot", kProjectIgnored),
          F<&Config::Serve>("serve", kProjectIgnored), F<&Config::Secrets>("secrets", kUserOnly),
          F<&Config::Remote>("remote", kUserOnly), F<&Config::Storage>("storage", kUserOnly | kExpands))

const Record& CredentialsStoreOnlyRecord() {
  // A record with a single row, made without QM_RECORD, so no RecordOf overload is defined for it
  // here and callers ask for it by name. Its empty name is the one the root record has, and its
  // key likewise stands at the top level of a file. Unlike the credentials_store row in
  // ConfigRecord(), this one carries no kUserOnly. IsUserOnlyKeyPath is not affected, because it
  // starts from ConfigRecord() and doesn't look here.
  static const Record r{"", {F<&CredentialsStoreOnly::CredentialsStore>("credentials_store")}};
  // The reference is to a static object, so callers may keep it, or pointers to its row, without
  // copying the record.
  return r;
}

// Built like the record above, with the storage key alone and StorageOnly as its struct. Find on
// it gives null for every other key, including ones that ConfigRecord() knows, so a null from this
// record doesn't show that a key is unknown to the configuration as a whole.
const Record& StorageOnlyRecord() {
  // Leaves out both flags that storage has in ConfigRecord(), kUserOnly and kExpands. Code that
  // decides by the flags of the row in hand will therefore see this key differently depending on
  // which of the two records it was given.
  static const Record r{"", {F<&StorageOnly::Storage>("storage")}};
  return r;
}

// The third single-key record, for the providers list. If the spelling of the key changes, it has
// to change here and in ConfigRecord() together, since the two rows are separate strings and
// nothing compares them. The same holds for the two records above.
const Record& ProvidersOnlyRecord() {
  // Here the flags agree with ConfigRecord(), whose providers row has none either, so the struct
  // is the difference between the two rows. The keys of a single provider are listed in
  // ProviderRecord(), not here.
  static const Record r{"", {F<&ProvidersOnly::Providers>("providers")}};
  return r;
}

#undef QM_RECORD

}  // namespace qm::config::schema
