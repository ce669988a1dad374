#include "i18n/messages.h"

namespace qm::i18n {

const Messages& Active() {
  static const Messages english{
      .GoalSetFmt = "goal set → {}",
      .GoalPaused = "goal paused — /goal resume continues it",
      .GoalPausedReason = "paused by the user",
      .InputSessionChanging = "input was not accepted: the session is being switched — please resend",
      .InputDraining = "input was not accepted: runtime is draining after rebuild — please resend",
      .InputNotWritable = "input was not accepted: this session is no longer writable — reopen it and try again",
      .ShellUsage = "usage: !<command>  (e.g. !ls -la)",
      .ShellFailedFmt = "shell command failed: {}",
      .ShellCancelled = "cancelled — back to prompt",
      .ShellTimedOutFmt = "shell command timed out (> {})",
      .ReadinessContinuing = "finishing what this turn still owes",
      .StreamInterruptedFmt =
          "model stream interrupted after recovery attempts: {}. The partial response was kept; "
          "retry or ask Quillmot to continue",
      .StreamDisconnectedFmt =
          "model stream disconnected before completion after retry attempts: {}. Check the "
          "provider/proxy connection, then retry or ask Quillmot to continue",
      .ProviderErrBadRequest =
          "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — "
          "please report it if it persists.",
      .ProviderErrAuth =
          "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env or run "
          "`quillmot setup`.",
      .ProviderErrInsufficientBalance =
          "Insufficient balance (HTTP 402): your account is out of credit. Top up "
          "your account, then retry.",
      .ProviderErrUnprocessable =
          "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely "
          "a bug — please report it if it persists.",
      .ProviderErrRateLimited =
          "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — "
          "slow down or try again shortly.",
      .ProviderErrServer =
          "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it "
          "keeps failing, try again later.",
      .ProviderErrServerBusy =
          "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try "
          "again shortly.",
      .ProviderErrDroppedReasoning =
          "The endpoint refused the request body: it wants the assistant's thinking content sent back with the tool "
          "call, and this connection declares no reasoning protocol, so it was left out. Set the connection's "
          "reasoning protocol to the one the model behind it speaks, then retry.",
      .ProviderErrAuthRejected =
          "Authentication failed (HTTP 401): the server rejected your API key. It may be wrong or expired, or the "
          "provider hit a transient auth/quota issue — retried with backoff and still failed. Try again shortly, or "
          "check the key in .env / run `quillmot setup`.",
      .ProviderErrInputSensitive =
          "MiniMax rejected the input during content review (error 1026). The review may include conversation "
          "history and tool results; adjust the relevant content or start a new session with only the necessary "
          "context. Repeating the same request is unlikely to help.",
      .ProviderErrOutputSensitive =
          "MiniMax rejected the generated output during content review (error 1027). "
          "Adjust the request and try again, or use another provider if the rejection "
          "persists.",
      .SandboxUnavailableReason =
          "Windows does not provide an OS-level Bash sandbox for this command. Run it "
          "unconfined one time? This bypasses OS isolation for this command only.",
      .SandboxStartFailedReason =
          "The OS sandbox could not start this command. Run it unconfined one time? This "
          "bypasses OS isolation for this command only.",
      // ---- href ----
      .ImagesUnfit = "%d attached image(s) were not sent, because no model would accept them: %s",
      .ImagesNotReadable = "this model cannot read images — %d attached, handed to a delegated read instead",
      .ImagesNeedVisionRole =
          "this model cannot read images — %d attached and going nowhere. %s can read them: "
          "assign it to the vision role in Settings › Models › Roles.",
      .ImagesDropped =
          "this model cannot read images — %d attached and dropped before the request. No configured "
          "model reads images.",
      // ---- hsub ----
      .CmdCompact = "compact context",
      .CmdContext = "show context window, thresholds, and last maintenance",
      .CmdNew = "start new session; save transcript",
      .CmdClear = "discard current context",
      .CmdRewind = "rewind to an earlier turn",
      .CmdTree = "show conversation branches",
      .CmdBranch = "create a conversation branch",
      .CmdSwitchBranch = "switch conversation branch",
      .CmdModel = "switch model",
      .CmdProvider = "switch provider",
      .CmdEffort = "set reasoning effort",
      .CmdGoal = "set or clear the active goal",
      .CmdMemory = "inspect instructions, memory, and recovery",
      .CmdRemember = "save a memory note",
      .CmdSkill = "manage skills",
      .CmdPlugins = "manage plugin packages",
      .CmdHooks = "manage hooks",
      .CmdMcp = "MCP servers",
      .CmdDocs = "search version-matched embedded documentation",
      .CmdMigrate = "retry legacy data migration",
      .CmdReloadCmd = "reload custom commands",
      .ArgHooksList = "list active hooks",
      .ArgLanguageAuto = "auto-detect from QUILLMOT_LANG / locale",
      .ArgLanguageEn = "English",
      .ArgLanguageZh = "中文",
      .ArgModelCurrent = "current",
      .ArgEffortAuto = "use the model default",
      .ArgEffortLow = "lighter reasoning",
      .ArgEffortMedium = "balanced reasoning",
      .ArgEffortHigh = "deeper reasoning",
      .ArgEffortXHigh = "extra deep reasoning",
      .ArgEffortMax = "maximum reasoning",
      .ArgMcpAdd = "connect a server",
      .ArgMcpRemove = "disconnect a server",
      .ArgMcpConnected = "connected",
      .ArgSkillShow = "show a skill's body",
      .ArgSkillNew = "scaffold a new skill",
      .ArgSkillPaths = "show discovery paths",
      .ListModelsHeaderFmt = "models (active: {})",
      .ListModelsHint = "switch with the model switcher, or type /model <provider/model>",
      .ProviderListHeader = "providers (/provider <name> to switch)",
      .ProviderNoModelsFmt = "provider {} has no configured models",
      .ProviderUnknownFmt = "unknown provider {}",
      .ListSkillsHeaderFmt = "skills ({})",
      .ListSkillsNone = "skills: none defined — invoke a built-in like /init, or author one with install_skill",
      .ListHooksHeaderFmt = "hooks ({} active)",
      .ListHooksNone =
          "hooks: none active — configure in .quillmot/settings.json (project) or <Quillmot home>/settings.json "
          "(global)",
      .ListMcpHeader = "mcp servers",
      .ListMcpNone = "mcp: no servers connected — add one in quillmot.toml ([[plugins]]) or a project .mcp.json",
      .QuickRememberEmpty = "nothing to remember",
      .QuickRememberDoneFmt = "remembered → {}",
      .QuickRememberFailedFmt = "memory: {}",
      .GoalEmpty = "goal: none — set one with /goal <objective>",
      .GoalCurrentFmt = "goal: {}",
      .GoalCleared = "goal cleared",
      .GoalNotRunning = "no running goal to pause",
      .GoalNotPaused = "no paused or blocked goal to resume",
      .GoalPausedFmt = "goal is paused ({}) — use /goal resume to continue",
      .GoalRuntimeFmt = "runtime: turns {} · requests {} · tokens {} · work time {}",
      .GoalRuntimeLastReason = "last reason",
      .GoalBudgetFlagDeprecated =
          "This /goal budget flag is deprecated and no longer changes the execution limit; Goal now runs continuously "
          "by default.",
      .ShellUnavailableFrontend = "shell commands are unavailable from this frontend",
      .UnknownCommandFmt = "unknown command: {}",
      .UnknownCommandSentFmt = "unknown command: {} — sent as a regular message",
      .ContextUnavailable = "context: unavailable",
      .NewSessionDone = "new session",
      .NewSessionFailedFmt = "new session failed: {}",
      .ClearContextDone = "context cleared",
      .ClearContextFailedFmt = "clear context failed: {}",
      .RewindUsage = "usage: /rewind [turn] [code|conversation|both]",
      .CompactDone = "compacted",
      .CompactNothingFmt = "nothing to compact — {}",
      .CompactFailedFmt = "compaction failed: {}",
      .PlanExecNoTodos = "no active plan with todos to execute",
      .PlanExecModulesFmt = "plan-exec: detected {} modules — {}",
      .PlanExecDispatchFmt = "plan-exec: dispatching {} plan steps (strict={})",
      .PrometheusUsage = "usage: /prometheus <your task description>",
      .PrometheusStarted = "prometheus: starting planning interview",
      .SkillUsageFmt = "usage: /{} <task>",
      .DocsFailedFmt = "docs: {}",
      .McpConnectFailedFmt = "mcp connect: {}",
      .McpConnectedFmt = "connected {} — {} tools",
      .HooksTrust = "project hooks are enabled automatically; no trust action is required",
      .HooksUnknownFmt = "unknown /hooks subcommand {} — try: /hooks or /hooks list",
      .PluginsFailedFmt = "plugins: {}",
      .PluginsShowUsage = "usage: /plugins show <name>",
      .PluginsUnknownFmt = "unknown /plugins subcommand {} - try: /plugins or /plugins show <name>",
      .ReloadCmdWait = "wait for the current turn to finish, then retry /reload-cmd",
      .ReloadCmdFailedFmt = "reload-cmd: {}",
      .ReloadCmdDoneFmt = "commands reloaded ({} available)",
      .SkillSwitchFailedFmt = "skill {}: {}",
      .SkillSwitchDoneFmt = "{}d skill {} {} — restart or refresh the session for the prompt and tools to update",
      .ModelListFailedFmt = "model: {}",
      .ProviderFailedFmt = "provider: {}",
      .ProviderListHint = "switch with /provider <name>",
      .ProviderOneModelFmt = "provider {} — model: {} (switch with /model {}/{})",
      .ProviderModelsFmt = "provider {} — {} models:",
      .ProviderModelsHintFmt = "switch with /model {}/<model>",
      .McpFailuresHeader = "MCP startup failures:",
  };
  return english;
}

}  // namespace qm::i18n
