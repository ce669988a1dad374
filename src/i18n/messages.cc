/*
 * Holds the program's user-facing texts as Messages objects in English, Simplified Chinese and
 * Traditional Chinese, and picks one of them from a configured language and the environment. Each
 * Chinese catalog starts as a copy of the English one and then overwrites fields. The catalogs are
 * function-local statics, built on first use and handed out as const references. To choose a
 * language, CatalogFor puts the configured value ahead of the environment's, normalize reduces
 * each value to a language tag, and CatalogForCandidates copies the catalog of the first one
 * recognised. Two lookup methods turn an HTTP status or a hint word into a message.
 */
#include "i18n/messages.h"

#include <algorithm>
#include <cctype>

namespace qm::i18n {

namespace {

// Builds the English catalog, on which both Chinese ones are based. The entries are designated
// initializers, so they have to follow the order in which Messages declares its fields; a new
// field belongs at the matching place, not at the end. A field left out still compiles and takes
// its default value, and the Chinese catalogs would then copy that default, so each new message
// needs its entry here first.
const Messages& englishCatalog() {
  // Two placeholder styles live side by side: {} as in GoalSetFmt and percent verbs as in
  // TrayWorking. The field name does not tell which one applies: ShellFailedFmt uses {},
  // ShellExecFailedFmt uses %v, and TrayWorking takes a %d without ending in Fmt. %v and %q are
  // not standard C printf conversions, so such strings cannot be passed straight to printf. Read
  // the string before choosing the formatter, and change the style only together with the code
  // that fills it.
  static const Messages english{
      .GoalSetFmt = "goal set → {}",
      .GoalPaused = "goal paused — /goal resume continues it",
      .GoalPausedReason = "paused by the user",
      .InputSessionChanging = "input was not accepted: the session is being switched — please resend",
      .InputDraining = "input was not accepted: runtime is draining after rebuild — please resend",
      .PromptNotSent = "your message was not sent (a prompt hook stopped it): ",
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
          "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env in the Quillmot home "
          "folder.",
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
          "check the key in .env in the Quillmot home folder.",
      .ProviderErrAuthRefused =
          "Authentication failed (HTTP 401): the server rejected your API key. It is wrong or expired, or not "
          "meant for this endpoint. Check the key in .env in the Quillmot home folder, then retry.",
      .ProviderErrUnreachableFmt =
          "{}, after every retry. Check the provider's base_url in config.toml, the network proxy settings and that "
          "the endpoint is running, then retry",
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
          "assign it to the vision role in Settings › Providers › Roles, or set vision_model under [agent] in "
          "config.toml.",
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
      .HooksTrust = "this workspace has no project hooks waiting for trust",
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
      .PickWorkspaceTitle = "Choose a working folder — or make a new one here",
      .TrayOpen = "Open Quillmot Kestry",
      .TrayCloseToTray = "Keep running when the window is closed",
      .TrayQuit = "Quit Quillmot",
      .TrayIdle = "Nothing running",
      .TrayWorking = "%d running",
      .TrayAttention = "%d waiting for you",
      .TrayJobs = "%d background jobs",
      .TurnCancelled = "cancelled — back to prompt",
      .ApprovalNeededFmt = "approval needed: %s",
      .ApprovalNeededWithSubjectFmt = "approval needed: %s %s",
      .MemoryApprovalSaveUpdate = "Save/update memory",
      .MemoryApprovalBodyLabel = "body",
      .MemoryApprovalArchiveFmt = "Archive memory %q",
      .SandboxEscapeSubjectFallback = "run shell command unconfined once",
      .SandboxEscapeSubjectPrefix = "run unconfined once: ",
      .SandboxEscapeWrapReason =
          "Windows does not provide an OS-level Bash sandbox for this command. Run it unconfined one "
          "time? This bypasses OS isolation for this command only.",
      .SandboxEscapeRuntimeReason =
          "The OS sandbox could not start this command. Run it unconfined one time? This bypasses OS "
          "isolation for this command only.",
      .SandboxEscapeDeclined =
          "the user declined to run this command without the OS sandbox - do not retry it unconfined; "
          "ask how they would like to proceed.",
      .ConfigWriteSubjectPrefix = "write Quillmot config: ",
      .ConfigWriteReason =
          "This write targets a Quillmot configuration file. It can change "
          "providers, sandbox rules, permissions, and MCP servers for future sessions, so it needs your "
          "explicit approval.",
      .ConfigWriteDeclined =
          "the user declined this Quillmot config write - do not retry it; ask how they would like to "
          "proceed.",
      .PermissionSavedFmt = "permission saved to %s: %s",
      .PermissionAlreadyAllowedFmt = "permission already covered in %s: %s",
      .PermissionSaveFailedFmt = "permission save failed for %s: %v",
      .ShellExecEmpty = "usage: !<command>  (e.g. !ls -la)",
      .ShellExecFailedFmt = "shell command failed: %v",
      .ShellExecTimeoutFmt = "shell command timed out (> %s)",
      .WelcomeTitleFmt = "Welcome to Quillmot %s",
      .NoConfigYet = "No configuration yet.",
      .InitHint = "Run /init to write instructions for this workspace.",
      .ChatTip = "Type a message, / for commands, @ to reference a file.",
      .InterruptedRecovery = "The last turn was interrupted; what it left is being recovered.",
      .RecoveryPaused = "Recovery paused — send a message to continue.",
      .ReceiptVerified = "verified",
      .ReceiptGapsHeader = "Gaps",
      .ReceiptRisksHeader = "Risks",
      .ReceiptUnverifiedHeader = "Not verified",
      .ReceiptMore = "… and %d more",
      .NoSessionToResume = "no session to resume",
      .ResumeRequiresTTY = "resuming needs an interactive terminal",
      .PickSessionLabel = "Pick a session",
      .ResumeBusy = "wait for the current turn to finish before resuming",
      .ResumeBadIndexFmt = "no session number %d",
      .ResumeAlreadyActive = "that session is already open",
      .ResumedTitle = "Resumed session",
      .RenameUsage = "usage: /rename <title>",
      .RenameNoSession = "no session to rename",
      .RenameDoneFmt = "session renamed to %q",
      .ResumePickTitle = "Resume a session",
      .ResumePickHint = "↑/↓ to choose · Enter to resume · Esc to cancel",
      .ResumeRecoveryBadgeFmt = "recovery (%d)",
      .ChatThinking = "thinking",
      .ChatThoughtForFmt = "thought for %s",
      .ChatStatusThinkingFmt = "thinking · %s",
      .TurnPhaseWorking = "working",
      .TurnPhaseChecking = "checking",
      .TurnPhaseVerifying = "verifying",
      .TurnPhaseReviewing = "reviewing",
      .CompletionSummaryBlocked = "Blocked: the work could not be finished",
      .CompletionSummaryNeedsAttention = "Needs your attention",
      .ChatToolWorkingFmt = "running %s",
      .ChatSubagentPhaseQueued = "queued",
      .ChatSubagentPhaseRunning = "running",
      .ChatSubagentPhaseReasoning = "reasoning",
      .ChatSubagentPhaseResponding = "responding",
      .ChatSubagentPhaseTool = "using a tool",
      .ChatSubagentPhaseRetrying = "retrying",
      .ChatSubagentPhaseCompleted = "completed",
      .ChatSubagentPhaseFailed = "failed",
      .ChatSubagentPhaseCancelled = "cancelled",
      .ChatSubagentProgressFmt = "%s · %d steps",
      .ChatSubagentProgressDoneFmt = "%s · done in %d steps",
      .ChatSubagentPreviewLabel = "latest",
      .ChatStatusRetryingFmt = "retrying (%d/%d)",
      .ChatStatusCancellingFmt = "cancelling %s",
      .ChatStatusIdle = "ready",
      .ChatStatusYoloIdle = "ready · approvals off",
      .ChatStatusCycleHint = "shift+tab to change the approval mode",
      .ChatStatusCycleHintCompact = "shift+tab mode",
      .ChatTurnReceiptLabel = "receipt",
      .ChatStatusModelLabel = "model",
      .ChatStatusEffortLabel = "effort",
      .ChatStatusWorkLabel = "work",
      .ChatStatusCacheLabel = "cache",
      .ChatStatusContextLabel = "context",
      .ChatStatusCompactLabel = "compact",
      .ChatStatusJobsLabel = "jobs",
      .ChatStatusBalanceLabel = "balance",
      .ChatStatusCacheNowFmt = "%s now",
      .ChatStatusCacheAvgFmt = "%s avg",
      .ChatStatusPlanApproval = "waiting for plan approval",
      .PlanApprovalPrompt = "Approve this plan?",
      .PlanApprovalChoices = "approve · approve and run without asking · keep planning · reject",
      .ChatStatusToolApproval = "waiting for tool approval",
      .ToolApprovalPromptFmt = "Allow %s?",
      .ToolApprovalChoices = "allow once · allow for this session · always allow %s · deny",
      .BashPrefixChoices =
          "allow once · allow this command "
          "prefix for the session · always allow "
          "this prefix · deny",
      .FreshHumanApprovalChoices = "allow once · deny",
      .RecoveryApprovalChoices = "retry · skip · stop",
      .RecoveryPlanChangeChoices = "accept the change · keep the old plan · stop",
      .RecoveryPlanDecisionPrompt = "The plan changed during recovery. Keep the change?",
      .RecoveryPlanBeforeFmt = "before: %s",
      .RecoveryPlanAfterFmt = "after: %s",
      .RecoveryTaskGrantChoices = "allow for this task · allow once · deny",
      .SandboxEscapeApprovalChoices = "run unconfined once · deny",
      .ToolApprovalSourceFmt = "from %s",
      .ToolApprovalBuiltIn = "built-in tool",
      .ToolApprovalImageUse = "uses the attached images",
      .ApprovalToolLabelBash = "Run command",
      .ApprovalToolLabelEditFile = "Edit file",
      .ApprovalToolLabelWriteFile = "Write file",
      .ApprovalToolLabelMultiEdit = "Edit file in several places",
      .ApprovalToolLabelMoveFile = "Move file",
      .ApprovalToolLabelWebFetch = "Fetch web page",
      .ApprovalToolLabelRunSkill = "Run skill",
      .ApprovalToolLabelRemember = "Save memory",
      .ApprovalToolLabelForget = "Archive memory",
      .ApprovalToolLabelSandboxEscape = "Run outside the sandbox",
      .ApprovalToolLabelConfigWrite = "Write Quillmot config",
      .ConfigWriteApprovalChoices = "allow this write once · deny",
      .DiffFoldedFmt = "… %d unchanged lines folded",
      .DiffFoldEnabledFmt = "diff folding on (context %d lines)",
      .DiffFoldDisabled = "diff folding off",
      .AskTypeSomething = "Type something…",
      .AskTypingHint = "Enter to submit · Esc to go back",
      .AskChatInstead = "Chat about this instead",
      .ChatStatusQuestion = "waiting for your answer",
      .StatusResumePicker = "choosing a session",
      .AskSubmitTitle = "Submit your answers?",
      .AskUnanswered = "unanswered",
      .AskSubmitHint = "Enter to submit · Esc to review",
      .OutputStyleNone = "default",
      .ThemeHeader = "Theme",
      .ThemeHint = "/theme <name> to switch",
      .ThemeChangedFmt = "theme set to %s",
      .ThemeUnknownFmt = "unknown theme %q",
      .LanguageHeader = "Language",
      .LanguageHint = "/language <auto|en|zh> to switch",
      .LanguageChangedFmt = "language set to %s",
      .CurrencyHeader = "Currency",
      .CurrencyHint = "/currency <code> to switch",
      .CurrencyChangedFmt = "currency set to %s",
      .RuntimeRefreshBusy = "wait for the current turn to finish, then refresh",
      .RuntimeRefreshUnavailable = "refreshing the runtime is not available here",
      .CompactionWorking = "compacting the conversation…",
      .CompactionTitle = "Conversation compacted",
      .CompactionUnit = "tokens",
      .CompactionAuto = "automatic",
      .CompactionManual = "manual",
      .CompactionChangesKept = "your file changes are kept",
      .CompactionRepaired = "the conversation was repaired",
      .ExtFormFieldsHint = "Tab to move between fields · Enter to submit",
      .ExtRunActionFmt = "run %s",
      .SlashCompactFailed = "compaction failed",
      .SlashNewDone = "new session started",
      .SlashNewFailed = "could not start a new session",
      .SlashClearPrompt = "Discard the current context?",
      .SlashClearDone = "context cleared",
      .SlashClearFailed = "could not clear the context",
      .SlashClsDone = "screen cleared",
      .SlashTodoCleared = "todo list cleared",
      .SlashUnknown = "unknown command",
      .SlashUnknownSentAsMessage = "unknown command — sent as a regular message",
      .SlashPromptEmpty = "the command gave an empty prompt",
      .SlashMCPNone = "no MCP servers are configured",
      .CtrlCQuitHint = "press Ctrl+C again to quit",
      .CompHintSlash = "commands",
      .CompHintFile = "files",
      .MouseCopiedHint = "copied to the clipboard",
      .ClipboardCopyOSC52Hint = "copied through the terminal (OSC 52)",
      .ClipboardCopyFallbackHint = "the clipboard is unavailable; select the text to copy it",
      .ClipboardTextPasteRemoteHint = "pasting from this machine's clipboard is not available over a remote session",
      .ClipboardTextPasteFailedFmt = "paste failed: %v",
      .ClipboardImagePastingHint = "pasting image…",
      .ClipboardImagePasteFailedFmt = "image paste failed: %v",
      .MouseCaptureOnHint = "mouse capture on — hold Shift to select text",
      .MouseCaptureOffHint = "mouse capture off",
      .MouseCaptureTag = "mouse",
      .ShellModeHint = "shell mode — the line runs as a command",
      .CmdCls = "clear the screen",
      .CmdResume = "resume an earlier session",
      .CmdRename = "rename this session",
      .CmdStatus = "show the session's status",
      .CmdWorkMode = "choose how hard the agent proves its work",
      .CmdForget = "archive a memory",
      .CmdRemote = "connect to a remote host",
      .CmdPasteImage = "paste an image from the clipboard",
      .CmdOutputStyle = "choose the output style",
      .CmdTheme = "choose the theme",
      .CmdLanguage = "choose the interface language",
      .CmdCurrency = "choose the currency of costs",
      .CmdVerbose = "show or hide tool details",
      .CmdReload = "reload settings and extensions",
      .CmdDiffFold = "fold unchanged lines in diffs",
      .CmdSandbox = "show or change the sandbox",
      .CmdMouse = "turn mouse capture on or off",
      .CmdReasonLang = "choose the language of reasoning",
      .CmdHelp = "show help",
      .CmdWeb = "open the web interface",
      .CmdTodo = "show or clear the todo list",
      .CmdQuit = "quit",
      .CmdCopy = "copy a message",
      .CmdExport = "export the conversation",
      .SlashCopyDone = "copied",
      .SlashCopyEmpty = "nothing to copy",
      .SlashCopyListHeader = "messages to copy",
      .SlashExportDoneFmt = "conversation exported to %s",
      .SlashExportEmpty = "nothing to export",
      .ArgThemeCurrent = "current theme",
      .ListMemorySaved = "saved memories",
      .ListMemoryArchived = "archived memories",
      .ListMemoryNone = "no memories yet",
      .MemoryEditHint = "edit the memory files directly, or ask the agent to remember something",
      .ForgetUsage = "usage: /forget <memory>",
      .ForgetDoneFmt = "archived memory %q",
      .ModelSwitchUnavailable = "switching models is not available here",
      .ModelSwitchBusy = "wait for the current turn to finish, then switch models",
      .ModelAlreadyOnFmt = "already on %s",
      .ModelSwitchingFmt = "switching to %s…",
      .ModelSwitchedFmt = "switched to %s",
      .ModelListHeader = "models",
      .RuntimeSwitchPending = "a switch is already under way",
      .RuntimeReloadQueued = "reload queued until the current turn ends",
      .RuntimeReloaded = "reloaded",
      .RuntimeReloadedGenerationFmt = "reloaded (generation %d)",
      .WorkModeStatusFmt = "work mode: %s",
      .WorkModeListHeaderFmt = "work modes (current: %s)",
      .WorkModeListHint = "/workmode <name> to switch",
      .WorkModeBalancedLabel = "balanced",
      .WorkModeVedidaduLabel = "vedidadu",
      .WorkModeBalancedDesc = "checks what matters and keeps moving",
      .WorkModeVedidaduDesc = "proves each change with evidence before it finishes",
      .WorkModeUsage = "usage: /workmode [balanced|vedidadu]",
      .WorkModeSwitchUnavailable = "switching the work mode is not available here",
      .WorkModeSwitchBusy = "wait for the current turn to finish, then switch the work mode",
      .WorkModeAlreadyOnFmt = "already in %s mode",
      .WorkModeSwitchingFmt = "switching to %s mode…",
      .WorkModeSwitchedFmt = "switched to %s mode",
      .WorkModeDeprecatedNotice = "this work mode is retired; balanced is used instead",
      .RewindNone = "nothing to rewind",
      .RewindCodeConversation = "restore code and conversation",
      .RewindConversationOnly = "restore the conversation only",
      .RewindCodeOnly = "restore the code only",
      .RewindSummarizeFrom = "summarize from here",
      .RewindSummarizeUpto = "summarize up to here",
      .RewindPickTitle = "Rewind to which message?",
      .RewindPickHint = "↑/↓ to choose · Enter to pick · Esc to cancel",
      .RewindRestoreTitleFmt = "Restore to turn %d?",
      .RewindApplyHint = "Enter to apply · Esc to go back",
      .RewindCoverageTitle = "Some changes cannot be restored",
      .RewindCoverageWarningFmt = "%d file changes were made outside the checkpoints and stay as they are",
      .RewindConfirmHint = "Enter to confirm · Esc to cancel",
      .RewindUnavailableFmt = "rewind unavailable: %v",
      .RewindEmpty = "no earlier turns to rewind to",
      .SkillPickerAvailableFmt = "%d skills available",
      .SkillPickerMatchingFmt = "%d matching",
      .SkillPickerHint = "↑/↓ to choose · Enter to use · Space to switch on or off · / to search",
      .SkillPickerDetailHint = "Esc to go back",
      .SkillPickerSearchEmpty = "no skills match",
      .SkillPickerSearchPlaceholder = "search skills",
      .SkillPickerSourceTitle = "Skill sources",
      .SkillPickerSourceActiveFmt = "%d active",
      .SkillPickerSourceHint = "where skills are found",
      .SkillPickerDiagHidden = "details hidden",
      .SkillPickerDiagShown = "details shown",
      .SkillPickerBuiltinSource = "built in",
      .SkillPickerRescanned = "skills rescanned",
      .SkillPickerNoDescription = "no description",
      .SkillPickerScopeProject = "project",
      .SkillPickerScopeCustom = "custom",
      .SkillPickerScopeGlobal = "global",
      .SkillPickerScopeBuiltin = "built-in",
      .SkillPickerSubagent = "sub-agent",
      .SkillPickerAvailableLabel = "available",
      .SkillPickerDisabledLabel = "disabled",
      .SkillPickerNoChanges = "no changes",
      .SkillPickerSourceSkillsHint = "skills from this source",
      .SkillPickerSourceSkillsEmpty = "this source has no skills",
      .SkillPickerActionToggle = "switch on or off",
      .SkillPickerActionDelete = "delete",
      .SkillPickerDeleteTitleFmt = "Delete skill %q?",
      .SkillPickerDeleteConfirm = "delete",
      .SkillPickerDeleteCancel = "keep",
      .SkillPickerDeleteHint = "the skill's folder is removed",
      .SkillPickerDeletedFmt = "deleted skill %q",
      .SkillPickerMoreAboveFmt = "↑ %d more",
      .SkillPickerMoreBelowFmt = "↓ %d more",
      .SkillPickerTokenFmt = "~%d tokens",
      .SkillPickerDetailMetaFmt = "%s · %s · %d lines",
      .SkillPickerSkillsUnit = "skills",
      .SkillPickerLinesUnit = "lines",
      .SkillPickerStatusLabel = "status",
      .SkillPickerStatusOK = "ok",
      .SkillPickerStatusMissing = "missing",
      .SkillPickerStatusNotDir = "not a folder",
      .SkillPickerStatusUnreadable = "unreadable",
      .EnterAPIKeysHeader = "Enter your API keys",
      .WroteFileFmt = "wrote %s",
      .SetupComplete = "Setup complete.",
      .SetupCancelled = "Setup cancelled.",
      .TryHintFmt = "try: %s",
      .NextHint = "Next: start a conversation.",
      .ConfirmReconfigureFmt = "%s already exists. Set it up again?",
      .NotOverwritingFmt = "not overwriting %s",
      .SetupManagerTitle = "Providers",
      .SetupAddOpenAI = "Add an OpenAI-compatible provider",
      .SetupAddAnthropic = "Add an Anthropic-compatible provider",
      .SetupProviderExistsFmt = "a provider named %q already exists",
      .SetupSaveExit = "Save and exit",
      .SetupSaveExitDesc = "write the changes and leave setup",
      .SetupCancel = "Cancel",
      .SetupCancelDesc = "leave without saving",
      .SetupModelsUnit = "models",
      .SetupKeySet = "key set",
      .SetupKeyMissing = "key missing",
      .SetupDefaultBadge = "default",
      .SetupProviderActionsFmt = "What to do with %s?",
      .SetupEditProvider = "Edit the provider",
      .SetupUpdateKey = "Update the API key",
      .SetupTestRefresh = "Test and refresh the models",
      .SetupSetDefault = "Make it the default",
      .SetupRemoveProvider = "Remove the provider",
      .SetupBack = "Back",
      .SetupPromptModels = "Models (comma-separated)",
      .SetupSharedKeyWarningFmt = "%s shares its key with other providers; changing it changes theirs too",
      .SetupPromptAPIKeyFmt = "API key for %s",
      .SetupSelectDefaultModel = "Choose the default model",
      .SetupConfirmRemoveFmt = "Remove %s?",
      .SetupSummaryTitle = "Changes",
      .SetupSummaryAddedFmt = "added: %s",
      .SetupSummaryEditedFmt = "edited: %s",
      .SetupSummaryRemovedFmt = "removed: %s",
      .SetupSummaryDefaultFmt = "default model: %s",
      .SetupSummaryKeysFmt = "keys updated: %d",
      .SetupSummaryNoChanges = "no changes",
      .SetupConfirmSave = "Save these changes?",
      .SetupConcurrentChangeFmt = "%s changed while setup was open; nothing was saved",
      .FetchingModelsFmt = "fetching models from %s…",
      .FetchModelsSuccessFmt = "found %d models",
      .FetchModelsFailedFmt = "could not fetch models: %v",
      .FetchModelsUsingPresetsFmt = "using the %d known models instead",
      .SelectModelsLabel = "Choose models",
      .CustomFetchEmpty = "the endpoint listed no models; enter them by hand",
      .AnthropicFetchEmpty = "the endpoint listed no models; enter them by hand",
      .APIKeyAlreadySetFmt = "%s is already set",
      .APIKeyResetPromptFmt = "Replace the key in %s?",
      .InvalidAPIKeyEnvFmt = "%q is not a valid variable name for a key",
      .RepairedAPIKeyEnvFmt = "key variable repaired: %s",
      .CustomProviderDesc = "any endpoint that speaks the OpenAI API",
      .CustomAddMethodLabel = "How to add it?",
      .CustomMethodManual = "enter the details by hand",
      .CustomMethodURL = "from a base URL",
      .CustomPromptModel = "Model name",
      .CustomPromptBaseURL = "Base URL",
      .CustomPromptKeyEnv = "Key variable name",
      .CustomPromptAPIKey = "API key",
      .CustomPromptWindow = "Context window (tokens)",
      .CustomAddedFmt = "added provider %s",
      .ProtocolChooseLabel = "Which protocol does it speak?",
      .ProtocolOpenAIName = "Chat Completions",
      .ProtocolOpenAIDesc = "the OpenAI chat completions API",
      .ProtocolResponsesName = "Responses",
      .ProtocolResponsesDesc = "the OpenAI Responses API",
      .ProtocolAnthropicName = "Anthropic Messages",
      .ProtocolAnthropicDesc = "the Anthropic Messages API",
      .AnthropicProviderDesc = "any endpoint that speaks the Anthropic Messages API",
      .AnthropicAddMethodLabel = "How to add it?",
      .AnthropicMethodManual = "enter the details by hand",
      .AnthropicMethodURL = "from a base URL",
      .AnthropicPromptModel = "Model name",
      .AnthropicPromptBaseURL = "Base URL",
      .AnthropicPromptKeyEnv = "Key variable name",
      .AnthropicPromptAPIKey = "API key",
      .AnthropicAddedFmt = "added Anthropic provider %s",
      .AnthropicFetchingModelsFmt = "fetching models from %s…",
      .AnthropicFetchModelsSuccessFmt = "found %d models",
      .AnthropicFetchModelsFailedFmt = "could not fetch models: %v",
      .AnthropicSelectModelsLabel = "Choose models",
      .RemoteConnectingFmt = "connecting to %s…",
      .RemoteConnectedFmt = "connected to %s",
      .RemoteReconnectingFmt = "reconnecting to %s (attempt %d)…",
      .RemoteDegradedFmt = "connected to %s with problems: %v",
      .RemoteDisconnected = "disconnected",
      .RemoteServeReadyFmt = "remote server ready on %s",
      .RemoteHostKeyPromptFmt = "Trust the host key of %s (%s)?",
      .RemotePassphrasePromptFmt = "Passphrase for %s",
      .RemotePasswordPromptFmt = "Password for %s",
      .RemoteBootstrapStepFmt = "setting up the remote host: %s",
      .RemoteNoHostsHint = "no remote hosts yet; add one in Settings › Remote",
      .UsageRunHint = "run quillmot --help for usage",
      .ErrorPrefix = "error: ",
      .ReconfigureOnUnknownModel = "the configured model is unknown; set it up again",
      .WriteConfigErr = "could not write the configuration",
      .WriteEnvErr = "could not write the credentials file",
      .SelectOneHint = "↑/↓ to choose · Enter to confirm",
      .SelectManyHint = "↑/↓ to move · Space to select · Enter to confirm",
      .SelectMoreAboveFmt = "↑ %d more",
      .SelectMoreBelowFmt = "↓ %d more",
      .SelectSearchHint = "type to search",
      .ProviderAlreadyOnFmt = "already on provider %s",
      .ProviderPickLabel = "Choose a provider",
      .UpgradeChecking = "checking for updates…",
      .UpgradeChannelDeprecated = "this update channel is retired; the stable channel is used",
      .UpgradeDevBuild = "this is a development build; it does not update itself",
      .UpgradeFetchFailed = "could not check for updates",
      .UpgradeInvalidVersion = "the release names an invalid version",
      .UpgradeAlreadyLatest = "already up to date",
      .UpgradeForcing = "reinstalling the current version",
      .UpgradeAvailableFmt = "update available: %s → %s",
      .UpgradeNoAssetFmt = "release %s has no download for this system",
      .UpgradeDownloadingFmt = "downloading %s…",
      .UpgradeDownloadFailed = "the download failed",
      .UpgradeVerifying = "verifying the download…",
      .UpgradeChecksumFailed = "could not verify the download",
      .UpgradeChecksumMismatchFmt = "checksum mismatch for %s",
      .UpgradeChecksumNotFoundFmt = "no checksum listed for %s",
      .UpgradeExtractFailed = "could not unpack the download",
      .UpgradeApplying = "installing the update…",
      .UpgradeApplyFailed = "could not install the update",
      .UpgradeSuccessFmt = "updated to %s",
      .ReportNoPending = "no crash reports are waiting",
      .ReportHeaderFmt = "%d crash reports",
      .ReportCapturedFmt = "captured %s",
      .ReportPreviewOnlyFmt = "preview of %s (not sent)",
      .ReportSendPrompt = "Send these reports?",
      .ReportKept = "reports kept",
      .ReportDeletedFmt = "deleted %d reports",
      .ReportSentFmt = "sent %d reports",
      .ReportConfigFailedFmt = "could not read the report settings: %v",
      .ReportUploadFailedFmt = "could not send the reports: %v",
      .ReportSentDeleteFailedFmt = "sent, but could not delete the local copies: %v",
      .ReportUsageBody = "usage: [--send|--delete|--preview]",
      .CLITelemetryConsentNotice =
          "Quillmot can send anonymous usage counts (no content, no paths) to help improve it.",
      .CLITelemetryConsentPrompt = "Send anonymous usage counts? [y/N]",
      .CLITelemetryConsentInvalid = "please answer y or n",
      .CLITelemetryConsentSaveFailedFmt = "could not save your choice: %v",
      .CLITelemetryConsentCleanupFailedFmt = "could not remove the pending usage data: %v",
      .UsageBody = "usage: quillmot [serve|report|version] [options]",
      .ReceiptGapKinds =
          {
              {"unbacked_claim", "claimed but unsupported"},
              {"unproven_criterion", "criterion without proof"},
              {"missing_check", "expected check never passed"},
              {"failed_verification", "verification failed"},
              {"stale_verification", "verified before the last change"},
              {"inconclusive_verification", "ran, but the shell reported another command's status"},
              {"unverified_change", "changed; no check the host could read as proof"},
              {"unreviewed_change", "changed, never looked at again"},
              {"declared_unverified", "declared unverified"},
          },
  };
  // The reference stays valid until static objects are destroyed at program exit. Initialisation
  // happens once, on the first call, even if several threads arrive together, and the object is
  // const from then on, so it can be read without a lock.
  return english;
}

}  // namespace

// Returns the very object that English() returns, and none of the functions here switches it. Code
// that wants the language picked by CatalogFor has to hold on to the catalog which that function
// returns.
const Messages& Active() { return englishCatalog(); }
const Messages& English() { return englishCatalog(); }

// Returns the Simplified Chinese catalog as one shared const object; CatalogForCandidates copies
// it when a candidate normalises to zh. Unlike the entries in englishCatalog, these are plain
// assignments, so their order has no effect and a field may be added anywhere before the return.
// If a field is assigned twice, the later line wins without a warning.
const Messages& SimplifiedChinese() {
  // The lambda runs once, when the static is first initialised. It lets the object be changed
  // field by field while it is being built and still end up const. Later calls skip it, and a call
  // from another thread during the build waits until it has finished.
  static const Messages zh = [] {
    // Copying first means that the assignments below alter only m, never the shared English
    // object, and that a field without an assignment shows its English text instead of nothing. A
    // new message can therefore go in with its English wording alone and be translated later.
    Messages m = englishCatalog();
    // Placeholders carry neither names nor numbers, so a value is tied to its place only by
    // position. A translation has to keep the same placeholders, in the same order and style, as
    // the English string; rephrase the sentence around them rather than swapping them.
    m.GoalSetFmt = "目标已设定 → {}";
    m.GoalPaused = "目标已暂停——/goal resume 可继续";
    m.GoalPausedReason = "用户暂停了它";
    // The three refusals of input differ in what the user should do. While the session is being
    // switched or the runtime is draining, sending the same text again is enough; a session that
    // is no longer writable must be reopened first. Keep that difference in any rewording, as the
    // remedy is the useful part.
    m.InputSessionChanging = "输入未被接受：会话正在切换——请重新发送";
    m.InputDraining = "输入未被接受：运行时重建后正在收尾——请重新发送";
    m.InputNotWritable = "输入未被接受：这个会话已不可写——重新打开后再试";
    // The ! and the sample ls -la are what the user types, so they stay as they are; only the name
    // in angle brackets is translated. ShellExecEmpty further down carries the same sentence in a
    // field of its own, and a change to one needs the same change to the other.
    m.ShellUsage = "用法：!<命令>  （例如 !ls -la）";
    m.ShellFailedFmt = "shell 命令失败：{}";
    m.ShellCancelled = "已取消——回到输入";
    // The value goes in behind the > sign and has to bring its own unit: 30s gives "shell 命令超时（>
    // 30s）", while a bare 30 would leave the reader guessing between seconds and minutes.
    m.ShellTimedOutFmt = "shell 命令超时（> {}）";
    m.ReadinessContinuing = "正在补完这一轮还欠的部分";
    // Two endings of a broken stream. This one tells the user that the partial answer was kept, so
    // it fits only where that has been done; StreamDisconnectedFmt makes no such promise and
    // points at the connection instead. Both place the cause in the middle of the text, followed
    // by a full stop, so the cause should not end in one itself.
    m.StreamInterruptedFmt = "模型输出流在多次恢复后仍中断：{}。已保留部分回答；请重试，或让 Quillmot 继续";
    m.StreamDisconnectedFmt = "模型输出流在重试后仍未完成就断开：{}。检查服务商或代理连接，然后重试，或让 Quillmot 继续";
    // Three texts cover a 401. ProviderErrAuth is for a key that is missing or unset, this one for
    // a rejected key where retries with backoff have already failed and the cause may be passing,
    // and ProviderErrAuthRefused for a key that is plainly wrong, expired or meant for another
    // endpoint. Only this one speaks of retries, so it is right only after they took place.
    m.ProviderErrAuthRejected = "认证失败（HTTP 401）：服务器拒绝了你的 API 密钥。它可能有误或已过期，也可能是服务商临时的认证或额度问题——已退避重试仍失败。稍后再试，或检查 Quillmot 主目录 .env 里的密钥。";
    m.ProviderErrAuthRefused = "认证失败（HTTP 401）：服务器拒绝了你的 API 密钥。它有误、已过期，或不属于这个端点。检查 Quillmot 主目录 .env 里的密钥，然后重试。";
    // The text opens with the placeholder, so the inserted error becomes the start of the
    // sentence: "connection refused" gives "connection refused，重试后仍然如此。" and then the advice. The
    // value should be a short phrase without a closing full stop.
    m.ProviderErrUnreachableFmt = "{}，重试后仍然如此。检查 config.toml 里服务商的 base_url、网络代理设置以及端点是否在运行，然后重试";
    // Error 1026 is about what was sent and 1027 about what came back, hence the different advice.
    // A refused input may stem from history or tool results, so the user is told to trim the
    // context or start afresh, and that repeating the request rarely helps. For a refused output,
    // trying again is a fair first step.
    m.ProviderErrInputSensitive = "MiniMax 在内容审核中拒绝了输入（错误 1026）。审核可能包括对话历史和工具结果；调整相关内容，或只带必要上下文开一个新会话。重复同样的请求多半没用。";
    m.ProviderErrOutputSensitive = "MiniMax 在内容审核中拒绝了生成的输出（错误 1027）。调整请求后再试；如果一直被拒，换一个服务商。";
    // This reason and the next one end in the same question and the same limit, one command only,
    // but differ in the cause: no sandbox exists on the platform, or the sandbox failed to start.
    // In English they read word for word like SandboxEscapeWrapReason and
    // SandboxEscapeRuntimeReason, so edits to the wording belong in both pairs.
    m.SandboxUnavailableReason = "Windows 没有为这个命令提供系统级的 Bash 沙箱。要不受限地运行它一次吗？这只对这一条命令绕过系统隔离。";
    m.SandboxStartFailedReason = "系统沙箱无法启动这个命令。要不受限地运行它一次吗？这只对这一条命令绕过系统隔离。";
    // Four outcomes for attached images: no model accepts them, reading is handed to a delegate,
    // another configured model could read them if given the vision role, or no configured model
    // reads images at all. All four begin with or contain the image count as %d. ImagesUnfit and
    // ImagesNeedVisionRole take a %s as well, after the count in both.
    m.ImagesUnfit = "%d 张附带的图片没有发送，因为没有模型会接受它们：%s";
    m.ImagesNotReadable = "这个模型读不了图片——附带了 %d 张，改交给委派的读取";
    m.ImagesNeedVisionRole = "这个模型读不了图片——附带了 %d 张，无处可去。%s 能读：在 Settings › Providers › Roles 里把它指定为视觉角色，或在 config.toml 的 [agent] 里设置 vision_model。";
    m.ImagesDropped = "这个模型读不了图片——附带了 %d 张，在请求前被丢弃。没有配置能读图片的模型。";
    // The Cmd fields describe a command without naming it. The names appear as plain text inside
    // other messages, for instance /goal in GoalPaused, GoalEmpty and GoalPausedFmt, or
    // /reload-cmd in ReloadCmdWait. Renaming a command therefore means searching the strings of
    // all three catalogs, since the compiler cannot notice an outdated name.
    m.CmdCompact = "压缩上下文";
    m.CmdContext = "显示上下文窗口、阈值和最近一次维护";
    m.CmdNew = "开始新会话；保存对话记录";
    m.CmdClear = "丢弃当前上下文";
    m.CmdRewind = "回退到更早的一轮";
    m.CmdTree = "显示对话分支";
    m.CmdBranch = "创建对话分支";
    m.CmdSwitchBranch = "切换对话分支";
    m.CmdModel = "切换模型";
    m.CmdProvider = "切换服务商";
    m.CmdEffort = "设置推理强度";
    m.CmdGoal = "设定或清除当前目标";
    m.CmdMemory = "查看指令、记忆和恢复";
    m.CmdRemember = "保存一条记忆";
    m.CmdSkill = "管理技能";
    m.CmdPlugins = "管理插件包";
    m.CmdHooks = "管理钩子";
    m.CmdMcp = "MCP 服务器";
    m.CmdDocs = "搜索与版本匹配的内置文档";
    m.CmdMigrate = "重试旧数据迁移";
    m.CmdReloadCmd = "重新加载自定义命令";
    m.ArgHooksList = "列出生效的钩子";
    // Describes what CatalogFor does with the setting "auto": normalize does not recognise that
    // word, so the search moves on to QUILLMOT_LANG and then to the locale variables. If the
    // variable name or the order in envCandidates changes, this line has to follow in each
    // catalog.
    m.ArgLanguageAuto = "从 QUILLMOT_LANG / 区域设置自动检测";
    // Language names are written in their own language and are the same in all three catalogs.
    // Someone who lands in a language they cannot read can then still find their own in the list,
    // so these two should not be translated.
    m.ArgLanguageEn = "English";
    m.ArgLanguageZh = "中文";
    m.ArgModelCurrent = "当前";
    // Apart from Auto, which leaves the choice to the model, the levels form a rising scale:
    // lighter, balanced, deeper, extra deep, maximum. The wording is what shows the user the
    // order, so each text has to read as stronger than the one before it.
    m.ArgEffortAuto = "用模型默认值";
    m.ArgEffortLow = "轻一些的推理";
    m.ArgEffortMedium = "均衡的推理";
    m.ArgEffortHigh = "更深的推理";
    m.ArgEffortXHigh = "非常深的推理";
    m.ArgEffortMax = "最大推理";
    m.ArgMcpAdd = "连接一个服务器";
    m.ArgMcpRemove = "断开一个服务器";
    m.ArgMcpConnected = "已连接";
    m.ArgSkillShow = "显示技能正文";
    m.ArgSkillNew = "搭建一个新技能";
    m.ArgSkillPaths = "显示发现路径";
    m.ListModelsHeaderFmt = "模型（当前：{}）";
    m.ListModelsHint = "用模型切换器切换，或输入 /model <服务商/模型>";
    m.ProviderListHeader = "服务商（/provider <名称> 切换）";
    m.ProviderNoModelsFmt = "服务商 {} 没有配置模型";
    m.ProviderUnknownFmt = "未知服务商 {}";
    m.ListSkillsHeaderFmt = "技能（{}）";
    m.ListSkillsNone = "技能：没有定义——调用内置的如 /init，或用 install_skill 编写一个";
    m.ListHooksHeaderFmt = "钩子（{} 个生效）";
    // The paths and the name settings.json are literal and must match what the user finds on disk;
    // only the words that explain them are translated. The same file name serves two scopes, the
    // project's own folder and the home folder, which is why each path is followed by its scope in
    // brackets.
    m.ListHooksNone = "钩子：没有生效的——在 .quillmot/settings.json（项目）或 <Quillmot 主目录>/settings.json（全局）中配置";
    m.ListMcpHeader = "mcp 服务器";
    m.ListMcpNone = "mcp：没有已连接的服务器——在 quillmot.toml（[[plugins]]）或项目的 .mcp.json 里添加";
    m.QuickRememberEmpty = "没有要记住的内容";
    m.QuickRememberDoneFmt = "已记住 → {}";
    m.QuickRememberFailedFmt = "记忆：{}";
    m.GoalEmpty = "目标：无——用 /goal <目标> 设定一个";
    m.GoalCurrentFmt = "目标：{}";
    m.GoalCleared = "目标已清除";
    // These two answer opposite requests. GoalNotRunning refuses a pause because nothing is
    // running, and GoalNotPaused refuses a resume because no goal is waiting. The second names
    // blocked goals beside paused ones, so it says that both kinds can be resumed.
    m.GoalNotRunning = "没有正在运行的目标可暂停";
    m.GoalNotPaused = "没有已暂停或受阻的目标可继续";
    m.GoalPausedFmt = "目标已暂停（{}）——用 /goal resume 继续";
    // Four values in fixed order: turns, requests, tokens, work time. With 3, 12, 4500 and 2m the
    // line reads "运行：3 轮 · 12 次请求 · 4500 个 token · 工作时间 2m". English puts the label before each
    // number, while Chinese puts a counting word after the first three; the sequence of the values
    // is the same.
    m.GoalRuntimeFmt = "运行：{} 轮 · {} 次请求 · {} 个 token · 工作时间 {}";
    m.GoalRuntimeLastReason = "最近原因";
    m.GoalBudgetFlagDeprecated = "这个 /goal 预算参数已弃用，不再改变执行上限；目标现在默认持续运行。";
    m.ShellUnavailableFrontend = "这个前端不能执行 shell 命令";
    m.UnknownCommandFmt = "未知命令：{}";
    // Claims that the text went out as an ordinary message, whereas UnknownCommandFmt only reports
    // the unknown name. Choose between them by what was really done with the input, or the user
    // will either send it twice or wait for an answer that is not coming.
    m.UnknownCommandSentFmt = "未知命令：{}——已作为普通消息发送";
    m.ContextUnavailable = "上下文：不可用";
    m.NewSessionDone = "新会话";
    m.NewSessionFailedFmt = "新建会话失败：{}";
    m.ClearContextDone = "上下文已清除";
    m.ClearContextFailedFmt = "清除上下文失败：{}";
    // The words code, conversation and both are the arguments as they are typed, so they stay in
    // English while the name of the turn argument is translated. Square brackets mark both
    // arguments as optional.
    m.RewindUsage = "用法：/rewind [轮次] [code|conversation|both]";
    m.CompactDone = "已压缩";
    // Having nothing to compact is a normal outcome with a reason attached, kept apart from
    // CompactFailedFmt so that it does not look like an error. Both take a single value, but one
    // expects a reason and the other a failure.
    m.CompactNothingFmt = "没有可压缩的——{}";
    m.CompactFailedFmt = "压缩失败：{}";
    m.PlanExecNoTodos = "没有带待办的生效计划可执行";
    m.PlanExecModulesFmt = "plan-exec：发现 {} 个模块——{}";
    // Takes the number of steps and then the strict setting, which is shown as a raw name and
    // value pair: 4 and true give "plan-exec：正在分派 4 个计划步骤（strict=true）". The label strict= is the
    // same in each catalog.
    m.PlanExecDispatchFmt = "plan-exec：正在分派 {} 个计划步骤（strict={}）";
    m.PrometheusUsage = "用法：/prometheus <你的任务描述>";
    m.PrometheusStarted = "prometheus：开始规划访谈";
    // The slash is part of the string, so the value is the bare name: init gives "用法：/init <任务>",
    // while /init would give two slashes.
    m.SkillUsageFmt = "用法：/{} <任务>";
    // Only a label and the cause: this string does not say that anything failed. The inserted text
    // has to make that clear by itself. PluginsFailedFmt, ModelListFailedFmt, ProviderFailedFmt,
    // ReloadCmdFailedFmt and McpConnectFailedFmt are built the same way, unlike CompactFailedFmt,
    // which states the failure in words.
    m.DocsFailedFmt = "文档：{}";
    m.McpConnectFailedFmt = "mcp 连接：{}";
    m.McpConnectedFmt = "已连接 {}——{} 个工具";
    m.HooksTrust = "此工作区没有等待信任的项目钩子";
    m.HooksUnknownFmt = "未知的 /hooks 子命令 {}——试试：/hooks 或 /hooks list";
    m.PluginsFailedFmt = "插件：{}";
    m.PluginsShowUsage = "用法：/plugins show <名称>";
    m.PluginsUnknownFmt = "未知的 /plugins 子命令 {}——试试：/plugins 或 /plugins show <名称>";
    m.ReloadCmdWait = "等当前这一轮结束，再重试 /reload-cmd";
    m.ReloadCmdFailedFmt = "reload-cmd：{}";
    m.ReloadCmdDoneFmt = "命令已重新加载（{} 个可用）";
    m.SkillSwitchFailedFmt = "技能 {}：{}";
    // The first value is a verb, and the languages treat it differently. English adds a d to it,
    // so enable becomes "enabled skill"; here it stands bare between 已 and 技能. The skill's name
    // follows, then a further value, and the closing words tell the user that prompt and tools
    // change only after a restart or refresh.
    m.SkillSwitchDoneFmt = "已{}技能 {} {}——重启或刷新会话后提示词和工具才会更新";
    m.ModelListFailedFmt = "模型：{}";
    m.ProviderFailedFmt = "服务商：{}";
    m.ProviderListHint = "用 /provider <名称> 切换";
    // Four placeholders for two facts: provider, model, then provider and model again to form the
    // command. With p1 and m1 the values are p1, m1, p1, m1 and the end reads "用 /model p1/m1 切换",
    // ready to be typed. Leaving out the repeated pair would give too few values.
    m.ProviderOneModelFmt = "服务商 {}——模型：{}（用 /model {}/{} 切换）";
    m.ProviderModelsFmt = "服务商 {}——{} 个模型：";
    // Half filled on purpose: the provider is inserted, while the model in angle brackets stays
    // for the user to complete. p1 gives "用 /model p1/<模型> 切换", which suits a provider with
    // several models, where no single full command can be offered.
    m.ProviderModelsHintFmt = "用 /model {}/<模型> 切换";
    m.McpFailuresHeader = "MCP 启动失败：";
    m.PickWorkspaceTitle = "选择工作目录 · 也可以在这里新建一个";
    m.TrayOpen = "打开 Quillmot Kestry";
    m.TrayCloseToTray = "关掉窗口也继续跑";
    m.TrayQuit = "退出 Quillmot";
    // The idle text carries no number and stands for zero; the three below take a count through
    // %d, although their names do not end in Fmt. 2 in TrayWorking gives "2 个在跑". Neither language
    // needs a separate form for one.
    m.TrayIdle = "没有在跑的";
    m.TrayWorking = "%d 个在跑";
    m.TrayAttention = "%d 个在等你";
    m.TrayJobs = "%d 个后台任务在跑";
    // These seven texts are the ones ProviderStatusMessage can return. The HTTP status is written
    // out in each text rather than inserted, so a text and its case label there have to be changed
    // together. The texts for 429, 500 and 503 also state that retries with backoff were made,
    // which holds only if they are shown after the last attempt.
    m.ProviderErrBadRequest = "请求格式有误（HTTP 400）：请求体被拒绝。这多半是程序缺陷——如果反复出现，请报告。";
    m.ProviderErrAuth = "认证失败（HTTP 401）：API 密钥缺失或未设置。把它加到 Quillmot 主目录的 .env。";
    m.ProviderErrInsufficientBalance = "余额不足（HTTP 402）：账户没有额度了。充值后再试。";
    m.ProviderErrUnprocessable = "参数无效（HTTP 422）：某个请求参数被拒绝。这多半是程序缺陷——如果反复出现，请报告。";
    m.ProviderErrRateLimited = "达到速率限制（HTTP 429）：请求太多（TPM/RPM）。已退避重试——放慢一点，或稍后再试。";
    m.ProviderErrServer = "服务器错误（HTTP 500）：服务商内部出错。已退避重试；如果一直失败，请稍后再试。";
    m.ProviderErrServerBusy = "服务器繁忙（HTTP 503）：服务商过载。已退避重试；请稍后再试。";
    // Returned by ProviderHintMessage, not by status, because the status alone cannot tell this
    // cause from other rejected bodies. The remedy is a setting on the connection, so sending the
    // same request again changes nothing. The two literals are joined by the compiler without a
    // space, which suits Chinese text.
    m.ProviderErrDroppedReasoning =
        "端点拒绝了请求体：它要求随工具调用回传助手的思考内容，而这个连接没有声明推理协议，所以没有带上。"
        "把连接的推理协议设成背后模型所用的那种，然后重试。";
    m.TurnCancelled = "已取消 — 回到输入框";
    // From here to the end of this builder placeholders are percent verbs; above, they are {}
    // except in the image and tray texts. This form takes just the tool or action, and the next
    // one adds a subject after a space. Use the shorter one when there is no subject, or the text
    // ends in a stray blank.
    m.ApprovalNeededFmt = "需要批准：%s";
    m.ApprovalNeededWithSubjectFmt = "需要批准：%s %s";
    m.MemoryApprovalSaveUpdate = "保存/更新记忆";
    m.MemoryApprovalBodyLabel = "内容";
    // No %q in the catalogs has quote marks around it. If the inserted name should appear in
    // quotes, they have to come from the code that fills the placeholder; adding them to the
    // string as well could double them.
    m.MemoryApprovalArchiveFmt = "归档记忆 %q";
    // A complete phrase that can stand alone when there is no command to show.
    // SandboxEscapeSubjectPrefix, by contrast, is meant to be followed directly by the command.
    // English ends that prefix with a colon and a space, Chinese with a full-width colon that
    // already brings its own gap.
    m.SandboxEscapeSubjectFallback = "在沙箱外运行一次这条命令";
    m.SandboxEscapeSubjectPrefix = "在沙箱外运行一次：";
    // Adjacent literals are joined exactly as written, so the space after Bash at the end of the
    // first piece is the only thing separating it from 沙箱. Take care to keep such a space when the
    // lines are wrapped anew.
    m.SandboxEscapeWrapReason =
        "Windows 没有为这条命令提供系统级的 Bash "
        "沙箱。要在沙箱外运行这一次吗？只有这条命令会绕过系统隔离。";
    // The last literal holds nothing but the closing full stop; it belongs to the sentence in the
    // piece before it and must move along with it when the text is edited.
    m.SandboxEscapeRuntimeReason =
        "系统沙箱没能启动这条命令。要在沙箱外运行这一次吗？只有这条命令会绕过系统隔离"
        "。";
    // Speaks about the user in the third person and gives an order: do not retry, ask how to go
    // on. It is thus worded for the agent whose command was declined, not for the person who
    // declined it. Both halves matter; without the second, the agent is told what to avoid but not
    // what to do next. ConfigWriteDeclined follows the same pattern.
    m.SandboxEscapeDeclined =
        "用户拒绝在系统沙箱外运行这条命令 - 不要在沙箱外重试；问问用户想怎么继续。";
    m.ConfigWriteSubjectPrefix = "写入 Quillmot 配置：";
    // Names what a configuration file can change, namely providers, sandbox rules, permissions and
    // MCP servers, and that later sessions are affected. That list is the reason given for asking,
    // so extend it when such a file gains another power.
    m.ConfigWriteReason =
        "这次写入的是由 Quillmot "
        "管理的配置文件。它会改变之后会话的服务商、沙箱规则、权限和 MCP "
        "服务器，所以需要你明确批准。";
    m.ConfigWriteDeclined =
        "用户拒绝了这次 Quillmot 配置写入 - "
        "不要重试；问问用户想怎么继续。";
    // The three results of saving a permission. Each names the place first; a second value
    // follows, the rule for the two good results and the error for the failure. Having the place
    // in front in each catalog lets the same arguments serve whichever language is active.
    m.PermissionSavedFmt = "权限已保存到 %s：%s";
    m.PermissionAlreadyAllowedFmt = "%s 里已经允许：%s";
    m.PermissionSaveFailedFmt = "保存 %s 的权限失败：%v";
    m.ShellExecEmpty = "用法：!<命令>  （例如 !ls -la）";
    // Says the same as ShellFailedFmt but takes %v instead of {}, and ShellExecTimeoutFmt relates
    // to ShellTimedOutFmt in the same way. The members of a pair are not interchangeable: a
    // formatter for one style would leave the other's placeholder standing in the text.
    m.ShellExecFailedFmt = "shell 命令失败：%v";
    m.ShellExecTimeoutFmt = "shell 命令超时（> %s）";
    m.WelcomeTitleFmt = "欢迎使用 Quillmot %s";
    m.NoConfigYet = "还没有配置。";
    m.InitHint = "运行 /init 为这个工作区写一份说明。";
    m.ChatTip = "输入消息，/ 打开命令，@ 引用文件。";
    m.InterruptedRecovery = "上一轮被中断了，正在恢复它留下的内容。";
    m.RecoveryPaused = "恢复已暂停 — 发一条消息继续。";
    m.ReceiptVerified = "已验证";
    m.ReceiptGapsHeader = "缺口";
    m.ReceiptRisksHeader = "风险";
    m.ReceiptUnverifiedHeader = "未验证";
    // The number counts the entries left out, not the total. With 8 entries of which 5 are listed,
    // the value is 3, and for 0 the line is best not shown at all.
    m.ReceiptMore = "… 还有 %d 项";
    m.NoSessionToResume = "没有可恢复的会话";
    m.ResumeRequiresTTY = "恢复会话需要交互式终端";
    m.PickSessionLabel = "选择一个会话";
    m.ResumeBusy = "等当前这轮结束后再恢复";
    m.ResumeBadIndexFmt = "没有编号为 %d 的会话";
    m.ResumeAlreadyActive = "那个会话已经打开了";
    m.ResumedTitle = "已恢复会话";
    m.RenameUsage = "用法：/rename <标题>";
    m.RenameNoSession = "没有可重命名的会话";
    m.RenameDoneFmt = "会话已重命名为 %q";
    m.ResumePickTitle = "恢复一个会话";
    m.ResumePickHint = "↑/↓ 选择 · Enter 恢复 · Esc 取消";
    m.ResumeRecoveryBadgeFmt = "恢复中（%d）";
    m.ChatThinking = "思考中";
    // For thinking that is over, while ChatStatusThinkingFmt shows the time so far. Both take the
    // duration as finished text, so the caller decides on rounding and units: 12s gives "思考了 12s".
    m.ChatThoughtForFmt = "思考了 %s";
    m.ChatStatusThinkingFmt = "思考中 · %s";
    m.TurnPhaseWorking = "工作中";
    m.TurnPhaseChecking = "检查中";
    m.TurnPhaseVerifying = "验证中";
    m.TurnPhaseReviewing = "审查中";
    m.CompletionSummaryBlocked = "受阻：工作没能完成";
    m.CompletionSummaryNeedsAttention = "需要你来看一下";
    m.ChatToolWorkingFmt = "正在运行 %s";
    // The phases of a sub-agent. The six that are still under way end in 中, while completed,
    // failed and cancelled do not, so the wording alone tells a running agent from one that has
    // stopped. A new phase should follow that pattern.
    m.ChatSubagentPhaseQueued = "排队中";
    m.ChatSubagentPhaseRunning = "运行中";
    m.ChatSubagentPhaseReasoning = "推理中";
    m.ChatSubagentPhaseResponding = "回复中";
    m.ChatSubagentPhaseTool = "使用工具中";
    m.ChatSubagentPhaseRetrying = "重试中";
    m.ChatSubagentPhaseCompleted = "已完成";
    m.ChatSubagentPhaseFailed = "失败";
    m.ChatSubagentPhaseCancelled = "已取消";
    // The same two values, a text and a step count, serve both the running and the finished form:
    // with 扫描 and 4 they read "扫描 · 4 步" and "扫描 · 4 步完成". Only the last word marks the end, so
    // the two strings should not drift closer together.
    m.ChatSubagentProgressFmt = "%s · %d 步";
    m.ChatSubagentProgressDoneFmt = "%s · %d 步完成";
    m.ChatSubagentPreviewLabel = "最新";
    // The attempt comes first and the limit second, so 2 and 5 read as the second try of five.
    // Both are plain integers, and nothing would flag them if they were passed the other way
    // round.
    m.ChatStatusRetryingFmt = "重试中（%d/%d）";
    m.ChatStatusCancellingFmt = "正在取消 %s";
    m.ChatStatusIdle = "就绪";
    // Has to differ visibly from ChatStatusIdle, as it tells the user that tools now run without
    // asking. Shortening it to the plain ready text would hide that state.
    m.ChatStatusYoloIdle = "就绪 · 不再询问批准";
    m.ChatStatusCycleHint = "shift+tab 切换批准模式";
    // A shorter twin of the hint above for a narrow display. Both name the same key, so a changed
    // key binding has to be entered in both, and in each catalog.
    m.ChatStatusCycleHintCompact = "shift+tab 模式";
    m.ChatTurnReceiptLabel = "回执";
    m.ChatStatusModelLabel = "模型";
    m.ChatStatusEffortLabel = "推理强度";
    m.ChatStatusWorkLabel = "工作";
    m.ChatStatusCacheLabel = "缓存";
    m.ChatStatusContextLabel = "上下文";
    m.ChatStatusCompactLabel = "压缩";
    m.ChatStatusJobsLabel = "任务";
    m.ChatStatusBalanceLabel = "余额";
    // The value arrives as text, so a percent sign has to come with it: 80% gives "本次 80%".
    // Chinese puts the word in front where English writes "80% now", which is possible because the
    // string holds a single placeholder.
    m.ChatStatusCacheNowFmt = "本次 %s";
    m.ChatStatusCacheAvgFmt = "平均 %s";
    m.ChatStatusPlanApproval = "等待批准计划";
    m.PlanApprovalPrompt = "批准这个计划吗？";
    // Choices are parts of one string, separated by a middle dot. Their number and order are the
    // same in the three catalogs: approve, approve and run without asking, keep planning, reject.
    // A translation that reorders them would show a different choice at the same place.
    m.PlanApprovalChoices = "批准 · 批准并不再询问地执行 · 继续规划 · 拒绝";
    m.ChatStatusToolApproval = "等待批准工具调用";
    m.ToolApprovalPromptFmt = "允许 %s 吗？";
    // From the narrowest grant to the widest, with refusal last: once, this session, always, deny.
    // Only the third part has a placeholder, naming what would be allowed from then on.
    // BashPrefixChoices uses the same order but speaks of a command prefix and takes no value.
    m.ToolApprovalChoices = "允许一次 · 本会话内允许 · 总是允许 %s · 拒绝";
    m.BashPrefixChoices = "允许一次 · 本会话内允许这个命令前缀 · 总是允许这个前缀 · 拒绝";
    // Offers no session or permanent grant, just once or not at all, so each such action needs its
    // own decision. Do not line it up with ToolApprovalChoices, whose two middle options are
    // absent here by design of the text.
    m.FreshHumanApprovalChoices = "允许一次 · 拒绝";
    m.RecoveryApprovalChoices = "重试 · 跳过 · 停止";
    m.RecoveryPlanChangeChoices = "接受修改 · 保留原计划 · 停止";
    m.RecoveryPlanDecisionPrompt = "恢复过程中计划变了。保留这次修改吗？";
    m.RecoveryPlanBeforeFmt = "之前：%s";
    m.RecoveryPlanAfterFmt = "之后：%s";
    // Starts with the wider grant, for the whole task, and has the single one second, the reverse
    // of the other approval lists. Keep that order when translating, even though once comes first
    // elsewhere.
    m.RecoveryTaskGrantChoices = "本任务内允许 · 允许一次 · 拒绝";
    m.SandboxEscapeApprovalChoices = "在沙箱外运行一次 · 拒绝";
    m.ToolApprovalSourceFmt = "来自 %s";
    m.ToolApprovalBuiltIn = "内置工具";
    m.ToolApprovalImageUse = "会用到附加的图片";
    m.ApprovalToolLabelBash = "运行命令";
    m.ApprovalToolLabelEditFile = "编辑文件";
    m.ApprovalToolLabelWriteFile = "写入文件";
    m.ApprovalToolLabelMultiEdit = "多处编辑文件";
    m.ApprovalToolLabelMoveFile = "移动文件";
    m.ApprovalToolLabelWebFetch = "获取网页";
    m.ApprovalToolLabelRunSkill = "运行技能";
    m.ApprovalToolLabelRemember = "保存记忆";
    m.ApprovalToolLabelForget = "归档记忆";
    m.ApprovalToolLabelSandboxEscape = "在沙箱外运行";
    m.ApprovalToolLabelConfigWrite = "写入 Quillmot 配置";
    m.ConfigWriteApprovalChoices = "允许这一次写入 · 拒绝";
    // Counts the hidden lines, whereas the number in DiffFoldEnabledFmt is how many unchanged
    // lines stay visible as context. The two should not be mixed up: folding 40 lines with a
    // context of 3 shows 40 here and 3 there.
    m.DiffFoldedFmt = "… 折叠了 %d 行未改动的内容";
    m.DiffFoldEnabledFmt = "差异折叠已开启（上下文 %d 行）";
    m.DiffFoldDisabled = "差异折叠已关闭";
    m.AskTypeSomething = "输入点什么…";
    m.AskTypingHint = "Enter 提交 · Esc 返回";
    m.AskChatInstead = "改为就此聊聊";
    m.ChatStatusQuestion = "等待你的回答";
    m.StatusResumePicker = "正在选择会话";
    m.AskSubmitTitle = "提交你的回答吗？";
    m.AskUnanswered = "未回答";
    m.AskSubmitHint = "Enter 提交 · Esc 检查";
    m.OutputStyleNone = "默认";
    m.ThemeHeader = "主题";
    m.ThemeHint = "/theme <名称> 切换";
    m.ThemeChangedFmt = "主题已设为 %s";
    m.ThemeUnknownFmt = "未知主题 %q";
    m.LanguageHeader = "语言";
    // auto, en and zh are typed as they stand and so remain untranslated. normalize turns en and
    // zh into tags of the same spelling, while auto gives no tag and leaves the decision to the
    // environment.
    m.LanguageHint = "/language <auto|en|zh> 切换";
    m.LanguageChangedFmt = "语言已设为 %s";
    m.CurrencyHeader = "货币";
    m.CurrencyHint = "/currency <代码> 切换";
    m.CurrencyChangedFmt = "货币已设为 %s";
    m.RuntimeRefreshBusy = "等当前这轮结束后再刷新";
    m.RuntimeRefreshUnavailable = "这里不能刷新运行时";
    m.CompactionWorking = "正在压缩对话…";
    m.CompactionTitle = "对话已压缩";
    // A unit to be set after a number. The Chinese text includes the counting word 个, so 500 reads
    // "500 个 token"; the English unit is the bare plural. SetupModelsUnit and
    // SkillPickerSkillsUnit are made the same way, so no counting word should be added where they
    // are used.
    m.CompactionUnit = "个 token";
    m.CompactionAuto = "自动";
    m.CompactionManual = "手动";
    m.CompactionChangesKept = "你的文件改动都保留着";
    m.CompactionRepaired = "对话已修复";
    m.ExtFormFieldsHint = "Tab 在字段间移动 · Enter 提交";
    m.ExtRunActionFmt = "运行 %s";
    m.SlashCompactFailed = "压缩失败";
    m.SlashNewDone = "已开始新会话";
    m.SlashNewFailed = "没能开始新会话";
    m.SlashClearPrompt = "丢弃当前上下文吗？";
    m.SlashClearDone = "上下文已清空";
    m.SlashClearFailed = "没能清空上下文";
    m.SlashClsDone = "屏幕已清空";
    m.SlashTodoCleared = "待办列表已清空";
    m.SlashUnknown = "未知命令";
    m.SlashUnknownSentAsMessage = "未知命令 — 已作为普通消息发送";
    m.SlashPromptEmpty = "这条命令给出的提示为空";
    m.SlashMCPNone = "没有配置 MCP 服务器";
    m.CtrlCQuitHint = "再按一次 Ctrl+C 退出";
    m.CompHintSlash = "命令";
    m.CompHintFile = "文件";
    m.MouseCopiedHint = "已复制到剪贴板";
    // OSC 52 is the escape sequence by which a program asks its terminal to set the clipboard. It
    // also works over a remote shell, but a terminal may ignore it, which is why the text names
    // the route instead of just saying copied. ClipboardCopyFallbackHint is for the case in which
    // the user has to select the text by hand.
    m.ClipboardCopyOSC52Hint = "已通过终端复制（OSC 52）";
    m.ClipboardCopyFallbackHint = "剪贴板不可用；选中文字即可复制";
    m.ClipboardTextPasteRemoteHint = "远程会话里不能粘贴本机剪贴板的内容";
    m.ClipboardTextPasteFailedFmt = "粘贴失败：%v";
    m.ClipboardImagePastingHint = "正在粘贴图片…";
    m.ClipboardImagePasteFailedFmt = "粘贴图片失败：%v";
    // While a program captures the mouse, dragging goes to the program and the terminal's own
    // selection stops working; many terminals give it back while Shift is held. Without this hint,
    // turning capture on would look like losing the ability to select text.
    m.MouseCaptureOnHint = "鼠标捕获已开启 — 按住 Shift 选择文字";
    m.MouseCaptureOffHint = "鼠标捕获已关闭";
    m.MouseCaptureTag = "鼠标";
    m.ShellModeHint = "shell 模式 — 这一行会作为命令运行";
    m.CmdCls = "清屏";
    m.CmdResume = "恢复之前的会话";
    m.CmdRename = "重命名这个会话";
    m.CmdStatus = "显示会话状态";
    m.CmdWorkMode = "选择智能体证明工作成果的力度";
    m.CmdForget = "归档一条记忆";
    m.CmdRemote = "连接远程主机";
    m.CmdPasteImage = "从剪贴板粘贴图片";
    m.CmdOutputStyle = "选择输出风格";
    m.CmdTheme = "选择主题";
    m.CmdLanguage = "选择界面语言";
    m.CmdCurrency = "选择费用的货币";
    m.CmdVerbose = "显示或隐藏工具细节";
    m.CmdReload = "重新加载设置和扩展";
    m.CmdDiffFold = "折叠差异里未改动的行";
    m.CmdSandbox = "查看或修改沙箱";
    m.CmdMouse = "开关鼠标捕获";
    m.CmdReasonLang = "选择推理用的语言";
    m.CmdHelp = "显示帮助";
    m.CmdWeb = "打开网页界面";
    m.CmdTodo = "查看或清空待办列表";
    m.CmdQuit = "退出";
    m.CmdCopy = "复制一条消息";
    m.CmdExport = "导出对话";
    m.SlashCopyDone = "已复制";
    m.SlashCopyEmpty = "没有可复制的内容";
    m.SlashCopyListHeader = "可复制的消息";
    m.SlashExportDoneFmt = "对话已导出到 %s";
    m.SlashExportEmpty = "没有可导出的内容";
    m.ArgThemeCurrent = "当前主题";
    m.ListMemorySaved = "已保存的记忆";
    m.ListMemoryArchived = "已归档的记忆";
    m.ListMemoryNone = "还没有记忆";
    m.MemoryEditHint = "直接编辑记忆文件，或者让智能体记住某件事";
    m.ForgetUsage = "用法：/forget <记忆>";
    m.ForgetDoneFmt = "已归档记忆 %q";
    m.ModelSwitchUnavailable = "这里不能切换模型";
    m.ModelSwitchBusy = "等当前这轮结束后再切换模型";
    // The switching messages form a sequence: already there, in progress, done. The middle one
    // ends in an ellipsis to show that more follows. Splitting off the first case spares the user
    // a switch that would change nothing. The WorkMode texts below repeat the same three steps.
    m.ModelAlreadyOnFmt = "已经在用 %s";
    m.ModelSwitchingFmt = "正在切换到 %s…";
    m.ModelSwitchedFmt = "已切换到 %s";
    m.ModelListHeader = "模型";
    m.RuntimeSwitchPending = "已经有一次切换在进行";
    m.RuntimeReloadQueued = "重新加载已排队，等当前这轮结束";
    m.RuntimeReloaded = "已重新加载";
    m.RuntimeReloadedGenerationFmt = "已重新加载（第 %d 代）";
    m.WorkModeStatusFmt = "工作模式：%s";
    m.WorkModeListHeaderFmt = "工作模式（当前：%s）";
    m.WorkModeListHint = "/workmode <名称> 切换";
    m.WorkModeBalancedLabel = "均衡";
    // Left untranslated because it is also the word to type after /workmode. The balanced mode is
    // different: its label is 均衡, while WorkModeUsage shows the argument balanced, so a user sees
    // one word and types the other.
    m.WorkModeVedidaduLabel = "vedidadu";
    m.WorkModeBalancedDesc = "检查要紧的部分，保持推进";
    m.WorkModeVedidaduDesc = "每处改动都先拿出证据再收尾";
    m.WorkModeUsage = "用法：/workmode [balanced|vedidadu]";
    m.WorkModeSwitchUnavailable = "这里不能切换工作模式";
    m.WorkModeSwitchBusy = "等当前这轮结束后再切换工作模式";
    m.WorkModeAlreadyOnFmt = "已经是 %s 模式";
    m.WorkModeSwitchingFmt = "正在切换到 %s 模式…";
    m.WorkModeSwitchedFmt = "已切换到 %s 模式";
    m.WorkModeDeprecatedNotice = "这个工作模式已停用，改用均衡模式";
    m.RewindNone = "没有可回退的内容";
    // The first three choices correspond to the arguments both, conversation and code in
    // RewindUsage. The two that follow restore nothing; they summarise the conversation from the
    // chosen message onwards or up to it, so from and up to must stay clearly apart.
    m.RewindCodeConversation = "恢复代码和对话";
    m.RewindConversationOnly = "只恢复对话";
    m.RewindCodeOnly = "只恢复代码";
    m.RewindSummarizeFrom = "从这里开始总结";
    m.RewindSummarizeUpto = "总结到这里为止";
    m.RewindPickTitle = "回退到哪条消息？";
    m.RewindPickHint = "↑/↓ 选择 · Enter 确定 · Esc 取消";
    m.RewindRestoreTitleFmt = "恢复到第 %d 轮吗？";
    m.RewindApplyHint = "Enter 执行 · Esc 返回";
    m.RewindCoverageTitle = "有些改动无法恢复";
    // A warning, not an error: the restore can go on, but the counted file changes were made
    // outside the checkpoints and will still be there afterwards. The number is about what is not
    // restored.
    m.RewindCoverageWarningFmt = "有 %d 处文件改动不在检查点里，会保持原样";
    m.RewindConfirmHint = "Enter 确认 · Esc 取消";
    m.RewindUnavailableFmt = "无法回退：%v";
    m.RewindEmpty = "没有更早的轮次可以回退";
    m.SkillPickerAvailableFmt = "有 %d 个技能可用";
    // The number of skills that fit the current search, as opposed to SkillPickerAvailableFmt,
    // which gives all that can be used. If 12 are available and 3 fit, the two lines show 12 and
    // 3.
    m.SkillPickerMatchingFmt = "%d 个匹配";
    m.SkillPickerHint = "↑/↓ 选择 · Enter 使用 · 空格 开关 · / 搜索";
    m.SkillPickerDetailHint = "Esc 返回";
    m.SkillPickerSearchEmpty = "没有匹配的技能";
    m.SkillPickerSearchPlaceholder = "搜索技能";
    m.SkillPickerSourceTitle = "技能来源";
    m.SkillPickerSourceActiveFmt = "%d 个生效";
    m.SkillPickerSourceHint = "技能是从哪里找到的";
    m.SkillPickerDiagHidden = "细节已隐藏";
    m.SkillPickerDiagShown = "细节已显示";
    m.SkillPickerBuiltinSource = "内置";
    m.SkillPickerRescanned = "已重新扫描技能";
    m.SkillPickerNoDescription = "没有描述";
    m.SkillPickerScopeProject = "项目";
    m.SkillPickerScopeCustom = "自定义";
    m.SkillPickerScopeGlobal = "全局";
    m.SkillPickerScopeBuiltin = "内置";
    m.SkillPickerSubagent = "子智能体";
    m.SkillPickerAvailableLabel = "可用";
    // Says that a skill is switched off, not that it is missing; the states of a source folder
    // have their own texts under SkillPickerStatus.
    m.SkillPickerDisabledLabel = "已停用";
    m.SkillPickerNoChanges = "没有改动";
    m.SkillPickerSourceSkillsHint = "来自这个来源的技能";
    m.SkillPickerSourceSkillsEmpty = "这个来源没有技能";
    m.SkillPickerActionToggle = "开关";
    m.SkillPickerActionDelete = "删除";
    m.SkillPickerDeleteTitleFmt = "删除技能 %q 吗？";
    m.SkillPickerDeleteConfirm = "删除";
    m.SkillPickerDeleteCancel = "保留";
    // Tells the user that the folder itself goes away, not just the entry in the list. It backs
    // the question in SkillPickerDeleteTitleFmt and has to stay true to what deletion does.
    m.SkillPickerDeleteHint = "技能所在的文件夹会被删除";
    m.SkillPickerDeletedFmt = "已删除技能 %q";
    m.SkillPickerMoreAboveFmt = "↑ 还有 %d 个";
    m.SkillPickerMoreBelowFmt = "↓ 还有 %d 个";
    // The ~ in English and 约 here mark the count as an estimate. Keep that mark, since a bare
    // number would look exact.
    m.SkillPickerTokenFmt = "约 %d 个 token";
    m.SkillPickerDetailMetaFmt = "%s · %s · %d 行";
    m.SkillPickerSkillsUnit = "个技能";
    m.SkillPickerLinesUnit = "行";
    m.SkillPickerStatusLabel = "状态";
    m.SkillPickerStatusOK = "正常";
    // Three different faults of a source: the path does not exist, it exists but is no folder, or
    // it cannot be read. They call for different repairs, creating it, correcting the path or
    // changing rights, so merging them would take away the useful part.
    m.SkillPickerStatusMissing = "不存在";
    m.SkillPickerStatusNotDir = "不是文件夹";
    m.SkillPickerStatusUnreadable = "无法读取";
    m.EnterAPIKeysHeader = "输入你的 API 密钥";
    m.WroteFileFmt = "已写入 %s";
    m.SetupComplete = "设置完成。";
    m.SetupCancelled = "设置已取消。";
    m.TryHintFmt = "试试：%s";
    m.NextHint = "下一步：开始对话。";
    m.ConfirmReconfigureFmt = "%s 已存在。要重新设置吗？";
    m.NotOverwritingFmt = "不覆盖 %s";
    m.SetupManagerTitle = "服务商";
    m.SetupAddOpenAI = "添加兼容 OpenAI 的服务商";
    m.SetupAddAnthropic = "添加兼容 Anthropic 的服务商";
    m.SetupProviderExistsFmt = "已经有名为 %q 的服务商";
    m.SetupSaveExit = "保存并退出";
    m.SetupSaveExitDesc = "写入改动并退出设置";
    m.SetupCancel = "取消";
    m.SetupCancelDesc = "不保存就退出";
    m.SetupModelsUnit = "个模型";
    m.SetupKeySet = "密钥已设置";
    m.SetupKeyMissing = "缺少密钥";
    m.SetupDefaultBadge = "默认";
    m.SetupProviderActionsFmt = "要对 %s 做什么？";
    m.SetupEditProvider = "编辑服务商";
    m.SetupUpdateKey = "更新 API 密钥";
    m.SetupTestRefresh = "测试并刷新模型";
    m.SetupSetDefault = "设为默认";
    m.SetupRemoveProvider = "移除服务商";
    m.SetupBack = "返回";
    m.SetupPromptModels = "模型（用逗号分隔）";
    // Providers can share one key, so updating it for one changes the others too. The warning
    // names only the provider at hand and speaks of the rest in general, and thus needs one value
    // however many share the key.
    m.SetupSharedKeyWarningFmt = "%s 和其他服务商共用一个密钥；改它也会改到它们";
    m.SetupPromptAPIKeyFmt = "%s 的 API 密钥";
    m.SetupSelectDefaultModel = "选择默认模型";
    m.SetupConfirmRemoveFmt = "移除 %s 吗？";
    m.SetupSummaryTitle = "改动";
    m.SetupSummaryAddedFmt = "新增：%s";
    m.SetupSummaryEditedFmt = "修改：%s";
    m.SetupSummaryRemovedFmt = "移除：%s";
    m.SetupSummaryDefaultFmt = "默认模型：%s";
    m.SetupSummaryKeysFmt = "更新了 %d 个密钥";
    m.SetupSummaryNoChanges = "没有改动";
    m.SetupConfirmSave = "保存这些改动吗？";
    // Promises that nothing was written. It is right only when the change made elsewhere is
    // noticed before the first write; after a partial save it would mislead the user about the
    // state of the file.
    m.SetupConcurrentChangeFmt = "设置期间 %s 被改动过；什么都没保存";
    m.FetchingModelsFmt = "正在从 %s 获取模型…";
    m.FetchModelsSuccessFmt = "找到 %d 个模型";
    m.FetchModelsFailedFmt = "没能获取模型：%v";
    // Follows on from a failed fetch: the number is that of the models already known, not of
    // models found at the endpoint, which is what FetchModelsSuccessFmt counts.
    m.FetchModelsUsingPresetsFmt = "改用已知的 %d 个模型";
    m.SelectModelsLabel = "选择模型";
    // Custom and Anthropic have separate fields with largely equal wording, here and in the
    // prompts below. The equal text is stored twice, so a correction to one group should be
    // checked against the other.
    m.CustomFetchEmpty = "这个地址没有列出模型；请手动输入";
    m.AnthropicFetchEmpty = "这个地址没有列出模型；请手动输入";
    m.APIKeyAlreadySetFmt = "%s 已经设置过了";
    m.APIKeyResetPromptFmt = "替换 %s 里的密钥吗？";
    // Concerns the name of the variable that holds the key, not the key itself, and so may be
    // displayed. A secret must not be passed as this value, since the text would repeat it on
    // screen.
    m.InvalidAPIKeyEnvFmt = "%q 不是合法的密钥变量名";
    m.RepairedAPIKeyEnvFmt = "密钥变量已修复：%s";
    m.CustomProviderDesc = "任何兼容 OpenAI API 的地址";
    m.CustomAddMethodLabel = "怎么添加？";
    m.CustomMethodManual = "手动填写";
    m.CustomMethodURL = "从基础地址";
    m.CustomPromptModel = "模型名";
    m.CustomPromptBaseURL = "基础地址";
    m.CustomPromptKeyEnv = "密钥变量名";
    m.CustomPromptAPIKey = "API 密钥";
    m.CustomPromptWindow = "上下文窗口（token 数）";
    m.CustomAddedFmt = "已添加服务商 %s";
    m.ProtocolChooseLabel = "它用哪种协议？";
    // The protocol names are names of APIs and are the same in each catalog, so users can match
    // them with a provider's documentation. Only the Desc line under each is translated.
    m.ProtocolOpenAIName = "Chat Completions";
    m.ProtocolOpenAIDesc = "OpenAI 的 chat completions 接口";
    m.ProtocolResponsesName = "Responses";
    m.ProtocolResponsesDesc = "OpenAI 的 Responses 接口";
    m.ProtocolAnthropicName = "Anthropic Messages";
    m.ProtocolAnthropicDesc = "Anthropic 的 Messages 接口";
    m.AnthropicProviderDesc = "任何兼容 Anthropic Messages API 的地址";
    m.AnthropicAddMethodLabel = "怎么添加？";
    m.AnthropicMethodManual = "手动填写";
    m.AnthropicMethodURL = "从基础地址";
    m.AnthropicPromptModel = "模型名";
    m.AnthropicPromptBaseURL = "基础地址";
    m.AnthropicPromptKeyEnv = "密钥变量名";
    m.AnthropicPromptAPIKey = "API 密钥";
    m.AnthropicAddedFmt = "已添加 Anthropic 服务商 %s";
    m.AnthropicFetchingModelsFmt = "正在从 %s 获取模型…";
    m.AnthropicFetchModelsSuccessFmt = "找到 %d 个模型";
    m.AnthropicFetchModelsFailedFmt = "没能获取模型：%v";
    m.AnthropicSelectModelsLabel = "选择模型";
    m.RemoteConnectingFmt = "正在连接 %s…";
    m.RemoteConnectedFmt = "已连接 %s";
    // Host first, then the attempt: h1 and 3 give "正在重连 h1（第 3 次）…". 第 makes the number an
    // ordinal, so counting starts at 1; a zero would read as the zeroth try.
    m.RemoteReconnectingFmt = "正在重连 %s（第 %d 次）…";
    m.RemoteDegradedFmt = "已连接 %s，但有问题：%v";
    m.RemoteDisconnected = "已断开";
    m.RemoteServeReadyFmt = "远程服务已在 %s 就绪";
    m.RemoteHostKeyPromptFmt = "信任 %s 的主机密钥（%s）吗？";
    m.RemotePassphrasePromptFmt = "%s 的密码短语";
    m.RemotePasswordPromptFmt = "%s 的密码";
    m.RemoteBootstrapStepFmt = "正在设置远程主机：%s";
    m.RemoteNoHostsHint = "还没有远程主机；在 设置 › 远程 里添加";
    m.UsageRunHint = "运行 quillmot --help 查看用法";
    // Set directly before the error text. The full-width colon takes the place of the English
    // colon and space, so code that joins the parts should add no space of its own.
    m.ErrorPrefix = "错误：";
    m.ReconfigureOnUnknownModel = "配置的模型未知；请重新设置";
    m.WriteConfigErr = "没能写入配置";
    m.WriteEnvErr = "没能写入凭据文件";
    m.SelectOneHint = "↑/↓ 选择 · Enter 确认";
    m.SelectManyHint = "↑/↓ 移动 · 空格 选择 · Enter 确认";
    m.SelectMoreAboveFmt = "↑ 还有 %d 项";
    m.SelectMoreBelowFmt = "↓ 还有 %d 项";
    m.SelectSearchHint = "输入以搜索";
    m.ProviderAlreadyOnFmt = "已经在用服务商 %s";
    m.ProviderPickLabel = "选择服务商";
    m.UpgradeChecking = "正在检查更新…";
    m.UpgradeChannelDeprecated = "这个更新通道已停用，改用稳定通道";
    m.UpgradeDevBuild = "这是开发版本，不会自动更新";
    m.UpgradeFetchFailed = "没能检查更新";
    m.UpgradeInvalidVersion = "发布的版本号无效";
    m.UpgradeAlreadyLatest = "已经是最新版本";
    m.UpgradeForcing = "正在重新安装当前版本";
    // The installed version comes first and the new one after the arrow. Both are strings, so
    // swapped arguments would go unnoticed and announce a downgrade.
    m.UpgradeAvailableFmt = "有可用更新：%s → %s";
    m.UpgradeNoAssetFmt = "版本 %s 没有适合这个系统的下载";
    m.UpgradeDownloadingFmt = "正在下载 %s…";
    m.UpgradeDownloadFailed = "下载失败";
    m.UpgradeVerifying = "正在校验下载内容…";
    // Three ways in which the check can end without a match: it could not be carried out, the sum
    // differs, or the list has no entry for the file. Only the second says that the content is not
    // what was published, so the three should not be folded into one text.
    m.UpgradeChecksumFailed = "没能校验下载内容";
    m.UpgradeChecksumMismatchFmt = "%s 的校验和不匹配";
    m.UpgradeChecksumNotFoundFmt = "校验清单里没有 %s";
    m.UpgradeExtractFailed = "没能解压下载内容";
    m.UpgradeApplying = "正在安装更新…";
    m.UpgradeApplyFailed = "没能安装更新";
    m.UpgradeSuccessFmt = "已更新到 %s";
    m.ReportNoPending = "没有待处理的崩溃报告";
    m.ReportHeaderFmt = "%d 份崩溃报告";
    m.ReportCapturedFmt = "记录于 %s";
    m.ReportPreviewOnlyFmt = "%s 的预览（未发送）";
    m.ReportSendPrompt = "发送这些报告吗？";
    m.ReportKept = "报告已保留";
    m.ReportDeletedFmt = "已删除 %d 份报告";
    m.ReportSentFmt = "已发送 %d 份报告";
    m.ReportConfigFailedFmt = "没能读取报告设置：%v";
    m.ReportUploadFailedFmt = "没能发送报告：%v";
    // A mixed result: the upload worked and only the removal of the local copies failed. Saying so
    // keeps the user from sending the same reports again, which a plain failure text would invite.
    m.ReportSentDeleteFailedFmt = "已发送，但没能删除本地副本：%v";
    m.ReportUsageBody = "用法：[--send|--delete|--preview]";
    m.CLITelemetryConsentNotice =
        "Quillmot 可以发送匿名的使用计数（不含内容和路径）帮助改进。";
    // The letters stay y and n because they are typed. By the usual convention the capital N marks
    // no as the answer when just Enter is pressed, so the capital must stay in step with the real
    // default. CLITelemetryConsentInvalid names the same two letters.
    m.CLITelemetryConsentPrompt = "发送匿名使用计数吗？[y/N]";
    m.CLITelemetryConsentInvalid = "请回答 y 或 n";
    m.CLITelemetryConsentSaveFailedFmt = "没能保存你的选择：%v";
    m.CLITelemetryConsentCleanupFailedFmt = "没能删除待发送的使用数据：%v";
    m.UsageBody = "用法：quillmot [serve|report|version] [选项]";
    // The assignment replaces the whole collection copied from English, so the fallback for single
    // fields does not apply inside it: a kind left out here is missing in Chinese instead of
    // showing its English label. The first string of each pair is an identifier and is the same in
    // the three catalogs; only the second is shown to people. A new kind has to be added in all
    // three places.
    m.ReceiptGapKinds = {
        {"unbacked_claim", "声称过但账本不支持"},
        {"unproven_criterion", "验收项没有证据"},
        {"missing_check", "预期的检查从未通过"},
        {"failed_verification", "验证失败"},
        {"stale_verification", "验证早于最后一次改动"},
        {"inconclusive_verification", "跑过，但退出码是命令里另一段的"},
        {"unverified_change", "有改动；没有主机能读作证据的检查"},
        {"unreviewed_change", "改动后再没看过"},
        {"declared_unverified", "自己申报未验证"},
    };
    return m;
  }();
  return zh;
}

// Returns the Traditional Chinese catalog, built in the same way as the Simplified one but
// separately, since it too begins from English. A translation added or corrected in
// SimplifiedChinese() does not reach this one, and a field without an assignment here falls back
// to English, not to Simplified Chinese.
const Messages& TraditionalChinese() {
  static const Messages tw = [] {
    Messages m = englishCatalog();
    m.GoalSetFmt = "目標已設定 → {}";
    m.GoalPaused = "目標已暫停——/goal resume 可繼續";
    m.GoalPausedReason = "使用者暫停了它";
    // A session is called 工作階段 here and 会话 in the Simplified catalog. The two catalogs differ in
    // vocabulary as well as in characters, so text converted sign by sign from the other one would
    // not fit its neighbours.
    m.InputSessionChanging = "輸入未被接受：工作階段正在切換——請重新傳送";
    m.InputDraining = "輸入未被接受：執行環境重建後正在收尾——請重新傳送";
    m.InputNotWritable = "輸入未被接受：這個工作階段已不可寫——重新開啟後再試";
    m.ShellUsage = "用法：!<命令>  （例如 !ls -la）";
    m.ShellFailedFmt = "shell 命令失敗：{}";
    m.ShellCancelled = "已取消——回到輸入";
    m.ShellTimedOutFmt = "shell 命令逾時（> {}）";
    m.ReadinessContinuing = "正在補完這一輪還欠的部分";
    m.StreamInterruptedFmt = "模型輸出串流在多次恢復後仍中斷：{}。已保留部分回答；請重試，或讓 Quillmot 繼續";
    m.StreamDisconnectedFmt = "模型輸出串流在重試後仍未完成就斷開：{}。檢查服務商或代理連線，然後重試，或讓 Quillmot 繼續";
    m.ProviderErrAuthRejected = "驗證失敗（HTTP 401）：伺服器拒絕了你的 API 金鑰。它可能有誤或已過期，也可能是服務商暫時的驗證或額度問題——已退避重試仍失敗。稍後再試，或檢查 Quillmot 主目錄 .env 裡的金鑰。";
    m.ProviderErrAuthRefused = "驗證失敗（HTTP 401）：伺服器拒絕了你的 API 金鑰。它有誤、已過期，或不屬於這個端點。檢查 Quillmot 主目錄 .env 裡的金鑰，然後重試。";
    m.ProviderErrUnreachableFmt = "{}，重試後仍然如此。檢查 config.toml 裡服務商的 base_url、網路代理設定以及端點是否在執行，然後重試";
    m.ProviderErrInputSensitive = "MiniMax 在內容審核中拒絕了輸入（錯誤 1026）。審核可能包括對話歷史和工具結果；調整相關內容，或只帶必要脈絡開一個新工作階段。重複同樣的請求多半沒用。";
    m.ProviderErrOutputSensitive = "MiniMax 在內容審核中拒絕了生成的輸出（錯誤 1027）。調整請求後再試；如果一直被拒，換一個服務商。";
    m.SandboxUnavailableReason = "Windows 沒有為這個命令提供系統層級的 Bash 沙箱。要不受限地執行它一次嗎？這只對這一條命令繞過系統隔離。";
    m.SandboxStartFailedReason = "系統沙箱無法啟動這個命令。要不受限地執行它一次嗎？這只對這一條命令繞過系統隔離。";
    m.ImagesUnfit = "%d 張附帶的圖片沒有傳送，因為沒有模型會接受它們：%s";
    m.ImagesNotReadable = "這個模型讀不了圖片——附帶了 %d 張，改交給委派的讀取";
    // Takes the count and then the name of a model that could help, like the other two catalogs,
    // although the advice is shorter. Extra guidance may differ between languages, but both values
    // must keep their places: 2 and m1 put 2 in the first sentence and m1 in the second.
    m.ImagesNeedVisionRole = "這個模型讀不了圖片——附帶了 %d 張，無處可去。%s 能讀：在 設定 › 模型 › 角色 裡把它指定為視覺角色。";
    m.ImagesDropped = "這個模型讀不了圖片——附帶了 %d 張，在請求前被丟棄。沒有設定能讀圖片的模型。";
    m.CmdCompact = "壓縮脈絡";
    m.CmdContext = "顯示脈絡視窗、門檻和最近一次維護";
    m.CmdNew = "開始新工作階段；儲存對話紀錄";
    m.CmdClear = "丟棄目前脈絡";
    m.CmdRewind = "回退到更早的一輪";
    m.CmdTree = "顯示對話分支";
    m.CmdBranch = "建立對話分支";
    m.CmdSwitchBranch = "切換對話分支";
    m.CmdModel = "切換模型";
    m.CmdProvider = "切換服務商";
    m.CmdEffort = "設定推理強度";
    m.CmdGoal = "設定或清除目前目標";
    m.CmdMemory = "檢視指令、記憶和恢復";
    m.CmdRemember = "儲存一條記憶";
    m.CmdSkill = "管理技能";
    m.CmdPlugins = "管理外掛套件";
    m.CmdHooks = "管理掛鉤";
    m.CmdMcp = "MCP 伺服器";
    m.CmdDocs = "搜尋與版本相符的內建文件";
    m.CmdMigrate = "重試舊資料移轉";
    m.CmdReloadCmd = "重新載入自訂命令";
    m.ArgHooksList = "列出生效的掛鉤";
    m.ArgLanguageAuto = "從 QUILLMOT_LANG / 地區設定自動偵測";
    m.ArgLanguageEn = "English";
    m.ArgLanguageZh = "中文";
    m.ArgModelCurrent = "目前";
    m.ArgEffortAuto = "用模型預設值";
    m.ArgEffortLow = "輕一些的推理";
    m.ArgEffortMedium = "均衡的推理";
    m.ArgEffortHigh = "更深的推理";
    m.ArgEffortXHigh = "非常深的推理";
    m.ArgEffortMax = "最大推理";
    m.ArgMcpAdd = "連線一個伺服器";
    m.ArgMcpRemove = "中斷一個伺服器";
    m.ArgMcpConnected = "已連線";
    m.ArgSkillShow = "顯示技能內文";
    m.ArgSkillNew = "建立一個新技能";
    m.ArgSkillPaths = "顯示探索路徑";
    m.ListModelsHeaderFmt = "模型（目前：{}）";
    // The pair in angle brackets is typed as a single argument joined by a slash, in the form
    // provider/model. The words inside are translated because the user replaces them; /model is
    // not.
    m.ListModelsHint = "用模型切換器切換，或輸入 /model <服務商/模型>";
    m.ProviderListHeader = "服務商（/provider <名稱> 切換）";
    m.ProviderNoModelsFmt = "服務商 {} 沒有設定模型";
    m.ProviderUnknownFmt = "未知服務商 {}";
    m.ListSkillsHeaderFmt = "技能（{}）";
    m.ListSkillsNone = "技能：沒有定義——呼叫內建的如 /init，或用 install_skill 撰寫一個";
    m.ListHooksHeaderFmt = "掛鉤（{} 個生效）";
    m.ListHooksNone = "掛鉤：沒有生效的——在 .quillmot/settings.json（專案）或 <Quillmot 主目錄>/settings.json（全域）中設定";
    m.ListMcpHeader = "mcp 伺服器";
    m.ListMcpNone = "mcp：沒有已連線的伺服器——在 quillmot.toml（[[plugins]]）或專案的 .mcp.json 裡新增";
    m.QuickRememberEmpty = "沒有要記住的內容";
    m.QuickRememberDoneFmt = "已記住 → {}";
    m.QuickRememberFailedFmt = "記憶：{}";
    m.GoalEmpty = "目標：無——用 /goal <目標> 設定一個";
    m.GoalCurrentFmt = "目標：{}";
    m.GoalCleared = "目標已清除";
    m.GoalNotRunning = "沒有正在執行的目標可暫停";
    m.GoalNotPaused = "沒有已暫停或受阻的目標可繼續";
    m.GoalPausedFmt = "目標已暫停（{}）——用 /goal resume 繼續";
    m.GoalRuntimeFmt = "執行：{} 輪 · {} 次請求 · {} 個 token · 工作時間 {}";
    m.GoalRuntimeLastReason = "最近原因";
    m.GoalBudgetFlagDeprecated = "這個 /goal 預算參數已棄用，不再改變執行上限；目標現在預設持續執行。";
    m.ShellUnavailableFrontend = "這個前端不能執行 shell 命令";
    m.UnknownCommandFmt = "未知命令：{}";
    m.UnknownCommandSentFmt = "未知命令：{}——已作為一般訊息傳送";
    m.ContextUnavailable = "脈絡：無法使用";
    m.NewSessionDone = "新工作階段";
    m.NewSessionFailedFmt = "新建工作階段失敗：{}";
    m.ClearContextDone = "脈絡已清除";
    m.ClearContextFailedFmt = "清除脈絡失敗：{}";
    m.RewindUsage = "用法：/rewind [輪次] [code|conversation|both]";
    m.CompactDone = "已壓縮";
    m.CompactNothingFmt = "沒有可壓縮的——{}";
    m.CompactFailedFmt = "壓縮失敗：{}";
    m.PlanExecNoTodos = "沒有帶待辦的生效計畫可執行";
    m.PlanExecModulesFmt = "plan-exec：發現 {} 個模組——{}";
    m.PlanExecDispatchFmt = "plan-exec：正在分派 {} 個計畫步驟（strict={}）";
    m.PrometheusUsage = "用法：/prometheus <你的任務描述>";
    m.PrometheusStarted = "prometheus：開始規劃訪談";
    m.SkillUsageFmt = "用法：/{} <任務>";
    // 文件 means documents here, whereas in Simplified Chinese the same word means files, which is
    // why that catalog says 文档. Files are 檔案 in this one. Keep this in mind when copying a line
    // from one catalog to the other.
    m.DocsFailedFmt = "文件：{}";
    m.McpConnectFailedFmt = "mcp 連線：{}";
    m.McpConnectedFmt = "已連線 {}——{} 個工具";
    m.HooksTrust = "此工作區沒有等待信任的專案掛鉤";
    m.HooksUnknownFmt = "未知的 /hooks 子命令 {}——試試：/hooks 或 /hooks list";
    m.PluginsFailedFmt = "外掛：{}";
    m.PluginsShowUsage = "用法：/plugins show <名稱>";
    m.PluginsUnknownFmt = "未知的 /plugins 子命令 {}——試試：/plugins 或 /plugins show <名稱>";
    m.ReloadCmdWait = "等目前這一輪結束，再重試 /reload-cmd";
    m.ReloadCmdFailedFmt = "reload-cmd：{}";
    m.ReloadCmdDoneFmt = "命令已重新載入（{} 個可用）";
    m.SkillSwitchFailedFmt = "技能 {}：{}";
    m.SkillSwitchDoneFmt = "已{}技能 {} {}——重新啟動或重新整理工作階段後提示詞和工具才會更新";
    m.ModelListFailedFmt = "模型：{}";
    m.ProviderFailedFmt = "服務商：{}";
    m.ProviderListHint = "用 /provider <名稱> 切換";
    m.ProviderOneModelFmt = "服務商 {}——模型：{}（用 /model {}/{} 切換）";
    m.ProviderModelsFmt = "服務商 {}——{} 個模型：";
    m.ProviderModelsHintFmt = "用 /model {}/<模型> 切換";
    m.McpFailuresHeader = "MCP 啟動失敗：";
    m.PickWorkspaceTitle = "選擇工作目錄 · 也可以在這裡新建一個";
    m.TrayOpen = "打開 Quillmot Kestry";
    m.TrayCloseToTray = "關掉視窗也繼續跑";
    m.TrayQuit = "離開 Quillmot";
    m.TrayIdle = "沒有在跑的";
    m.TrayWorking = "%d 個在跑";
    m.TrayAttention = "%d 個在等你";
    m.TrayJobs = "%d 個背景工作在跑";
    m.ProviderErrBadRequest = "請求格式有誤（HTTP 400）：請求內容被拒絕。這多半是程式缺陷——如果反覆出現，請回報。";
    m.ProviderErrAuth = "驗證失敗（HTTP 401）：API 金鑰缺失或未設定。把它加到 Quillmot 主目錄的 .env。";
    m.ProviderErrInsufficientBalance = "餘額不足（HTTP 402）：帳戶沒有額度了。儲值後再試。";
    m.ProviderErrUnprocessable = "參數無效（HTTP 422）：某個請求參數被拒絕。這多半是程式缺陷——如果反覆出現，請回報。";
    m.ProviderErrRateLimited = "達到速率限制（HTTP 429）：請求太多（TPM/RPM）。已退避重試——放慢一點，或稍後再試。";
    m.ProviderErrServer = "伺服器錯誤（HTTP 500）：服務商內部出錯。已退避重試；如果一直失敗，請稍後再試。";
    m.ProviderErrServerBusy = "伺服器忙碌（HTTP 503）：服務商過載。已退避重試；請稍後再試。";
    // The cause comes first and the remedy last, with the two pieces split between the literals.
    // The remedy tells the user to match the protocol to the model behind the endpoint, so
    // translating it loosely as a network protocol would send them to the wrong setting.
    m.ProviderErrDroppedReasoning =
        "端點拒絕了請求內容：它要求隨工具呼叫回傳助理的思考內容，而這個連線沒有宣告推理協定，所以沒有帶上。"
        "把連線的推理協定設成背後模型所用的那種，然後重試。";
    m.TurnCancelled = "已取消 — 回到輸入框";
    m.ApprovalNeededFmt = "需要批准：%s";
    m.ApprovalNeededWithSubjectFmt = "需要批准：%s %s";
    m.MemoryApprovalSaveUpdate = "儲存/更新記憶";
    m.MemoryApprovalBodyLabel = "內容";
    m.MemoryApprovalArchiveFmt = "歸檔記憶 %q";
    m.SandboxEscapeSubjectFallback = "在沙箱外執行一次這條命令";
    m.SandboxEscapeSubjectPrefix = "在沙箱外執行一次：";
    m.SandboxEscapeWrapReason =
        "Windows 沒有為這條命令提供系統級的 Bash "
        "沙箱。要在沙箱外執行這一次嗎？只有這條命令會繞過系統隔離。";
    m.SandboxEscapeRuntimeReason =
        "系統沙箱沒能啟動這條命令。要在沙箱外執行這一次嗎？只有這條命令會繞過系統隔離"
        "。";
    // The break falls inside the word 繼續, with its second character in the next literal. The
    // compiler joins them into one text, but a search for the whole word will not find it here.
    m.SandboxEscapeDeclined =
        "使用者拒絕在系統沙箱外執行這條命令 - 不要在沙箱外重試；問問使用者想怎麼繼"
        "續。";
    m.ConfigWriteSubjectPrefix = "寫入 Quillmot 設定：";
    // Three literals form one sentence. The spaces after Quillmot and after MCP sit at the ends of
    // their pieces, where they are easily lost when the text is wrapped again.
    m.ConfigWriteReason =
        "這次寫入的是由 Quillmot "
        "管理的設定檔案。它會改變之後工作階段的服務商、沙箱規則、權限和 MCP "
        "伺服器，所以需要你明確批准。";
    m.ConfigWriteDeclined =
        "使用者拒絕了這次 Quillmot 設定寫入 - "
        "不要重試；問問使用者想怎麼繼續。";
    m.PermissionSavedFmt = "權限已儲存到 %s：%s";
    m.PermissionAlreadyAllowedFmt = "%s 裡已經允許：%s";
    m.PermissionSaveFailedFmt = "儲存 %s 的權限失敗：%v";
    m.ShellExecEmpty = "用法：!<命令>  （例如 !ls -la）";
    m.ShellExecFailedFmt = "shell 命令失敗：%v";
    m.ShellExecTimeoutFmt = "shell 命令超時（> %s）";
    m.WelcomeTitleFmt = "歡迎使用 Quillmot %s";
    m.NoConfigYet = "還沒有設定。";
    m.InitHint = "執行 /init 為這個工作區寫一份說明。";
    m.ChatTip = "輸入訊息，/ 開啟命令，@ 引用檔案。";
    m.InterruptedRecovery = "上一輪被中斷了，正在恢復它留下的內容。";
    m.RecoveryPaused = "恢復已暫停 — 發一條訊息繼續。";
    m.ReceiptVerified = "已驗證";
    m.ReceiptGapsHeader = "缺口";
    m.ReceiptRisksHeader = "風險";
    m.ReceiptUnverifiedHeader = "未驗證";
    m.ReceiptMore = "… 還有 %d 項";
    m.NoSessionToResume = "沒有可恢復的工作階段";
    m.ResumeRequiresTTY = "恢復工作階段需要互動式終端";
    m.PickSessionLabel = "選擇一個工作階段";
    m.ResumeBusy = "等當前這輪結束後再恢復";
    m.ResumeBadIndexFmt = "沒有編號為 %d 的工作階段";
    m.ResumeAlreadyActive = "那個工作階段已經打開了";
    m.ResumedTitle = "已恢復工作階段";
    m.RenameUsage = "用法：/rename <標題>";
    m.RenameNoSession = "沒有可重新命名的工作階段";
    m.RenameDoneFmt = "工作階段已重新命名為 %q";
    m.ResumePickTitle = "恢復一個工作階段";
    m.ResumePickHint = "↑/↓ 選擇 · Enter 恢復 · Esc 取消";
    m.ResumeRecoveryBadgeFmt = "恢復中（%d）";
    m.ChatThinking = "思考中";
    m.ChatThoughtForFmt = "思考了 %s";
    m.ChatStatusThinkingFmt = "思考中 · %s";
    m.TurnPhaseWorking = "工作中";
    m.TurnPhaseChecking = "檢查中";
    m.TurnPhaseVerifying = "驗證中";
    m.TurnPhaseReviewing = "審查中";
    m.CompletionSummaryBlocked = "受阻：工作沒能完成";
    m.CompletionSummaryNeedsAttention = "需要你來看一下";
    m.ChatToolWorkingFmt = "正在執行 %s";
    m.ChatSubagentPhaseQueued = "排隊中";
    m.ChatSubagentPhaseRunning = "執行中";
    m.ChatSubagentPhaseReasoning = "推理中";
    m.ChatSubagentPhaseResponding = "回覆中";
    m.ChatSubagentPhaseTool = "使用工具中";
    m.ChatSubagentPhaseRetrying = "重試中";
    m.ChatSubagentPhaseCompleted = "已完成";
    m.ChatSubagentPhaseFailed = "失敗";
    m.ChatSubagentPhaseCancelled = "已取消";
    m.ChatSubagentProgressFmt = "%s · %d 步";
    // The label comes from the caller as ready text, so it has to be in the same language as this
    // catalog already. Only the step count and the words around it are translated here.
    m.ChatSubagentProgressDoneFmt = "%s · %d 步完成";
    m.ChatSubagentPreviewLabel = "最新";
    m.ChatStatusRetryingFmt = "重試中（%d/%d）";
    m.ChatStatusCancellingFmt = "正在取消 %s";
    m.ChatStatusIdle = "就緒";
    m.ChatStatusYoloIdle = "就緒 · 不再詢問批准";
    m.ChatStatusCycleHint = "shift+tab 切換批准模式";
    m.ChatStatusCycleHintCompact = "shift+tab 模式";
    m.ChatTurnReceiptLabel = "回執";
    m.ChatStatusModelLabel = "模型";
    m.ChatStatusEffortLabel = "推理強度";
    m.ChatStatusWorkLabel = "工作";
    m.ChatStatusCacheLabel = "快取";
    m.ChatStatusContextLabel = "上下文";
    m.ChatStatusCompactLabel = "壓縮";
    m.ChatStatusJobsLabel = "任務";
    m.ChatStatusBalanceLabel = "餘額";
    m.ChatStatusCacheNowFmt = "本次 %s";
    m.ChatStatusCacheAvgFmt = "平均 %s";
    m.ChatStatusPlanApproval = "等待批准計劃";
    m.PlanApprovalPrompt = "批准這個計劃嗎？";
    m.PlanApprovalChoices = "批准 · 批准並不再詢問地執行 · 繼續規劃 · 拒絕";
    m.ChatStatusToolApproval = "等待批准工具呼叫";
    m.ToolApprovalPromptFmt = "允許 %s 嗎？";
    m.ToolApprovalChoices = "允許一次 · 本工作階段內允許 · 總是允許 %s · 拒絕";
    // Four parts, as in ToolApprovalChoices, but both lasting grants cover a command prefix. The
    // text says so twice because allowing a prefix reaches further than allowing the one command
    // on screen.
    m.BashPrefixChoices =
        "允許一次 · 本工作階段內允許這個命令字首 · 總是允許這個字首 · 拒絕";
    m.FreshHumanApprovalChoices = "允許一次 · 拒絕";
    m.RecoveryApprovalChoices = "重試 · 跳過 · 停止";
    m.RecoveryPlanChangeChoices = "接受修改 · 保留原計劃 · 停止";
    m.RecoveryPlanDecisionPrompt = "恢復過程中計劃變了。保留這次修改嗎？";
    m.RecoveryPlanBeforeFmt = "之前：%s";
    m.RecoveryPlanAfterFmt = "之後：%s";
    m.RecoveryTaskGrantChoices = "本任務內允許 · 允許一次 · 拒絕";
    m.SandboxEscapeApprovalChoices = "在沙箱外執行一次 · 拒絕";
    m.ToolApprovalSourceFmt = "來自 %s";
    m.ToolApprovalBuiltIn = "內建工具";
    m.ToolApprovalImageUse = "會用到附加的圖片";
    m.ApprovalToolLabelBash = "執行命令";
    m.ApprovalToolLabelEditFile = "編輯檔案";
    m.ApprovalToolLabelWriteFile = "寫入檔案";
    m.ApprovalToolLabelMultiEdit = "多處編輯檔案";
    m.ApprovalToolLabelMoveFile = "移動檔案";
    m.ApprovalToolLabelWebFetch = "獲取網頁";
    m.ApprovalToolLabelRunSkill = "執行技能";
    m.ApprovalToolLabelRemember = "儲存記憶";
    m.ApprovalToolLabelForget = "歸檔記憶";
    m.ApprovalToolLabelSandboxEscape = "在沙箱外執行";
    m.ApprovalToolLabelConfigWrite = "寫入 Quillmot 設定";
    m.ConfigWriteApprovalChoices = "允許這一次寫入 · 拒絕";
    m.DiffFoldedFmt = "… 摺疊了 %d 行未改動的內容";
    // The bracket explains the number, which is a count of context lines. DiffFoldDisabled has no
    // such value, as there is nothing to count once folding is off.
    m.DiffFoldEnabledFmt = "差異摺疊已開啟（上下文 %d 行）";
    m.DiffFoldDisabled = "差異摺疊已關閉";
    m.AskTypeSomething = "輸入點什麼…";
    m.AskTypingHint = "Enter 提交 · Esc 返回";
    m.AskChatInstead = "改為就此聊聊";
    m.ChatStatusQuestion = "等待你的回答";
    m.StatusResumePicker = "正在選擇工作階段";
    m.AskSubmitTitle = "提交你的回答嗎？";
    m.AskUnanswered = "未回答";
    m.AskSubmitHint = "Enter 提交 · Esc 檢查";
    m.OutputStyleNone = "預設";
    m.ThemeHeader = "主題";
    m.ThemeHint = "/theme <名稱> 切換";
    m.ThemeChangedFmt = "主題已設為 %s";
    m.ThemeUnknownFmt = "未知主題 %q";
    m.LanguageHeader = "語言";
    m.LanguageHint = "/language <auto|en|zh> 切換";
    m.LanguageChangedFmt = "語言已設為 %s";
    m.CurrencyHeader = "貨幣";
    m.CurrencyHint = "/currency <代碼> 切換";
    m.CurrencyChangedFmt = "貨幣已設為 %s";
    m.RuntimeRefreshBusy = "等當前這輪結束後再重新整理";
    m.RuntimeRefreshUnavailable = "這裡不能重新整理執行環境";
    m.CompactionWorking = "正在壓縮對話…";
    m.CompactionTitle = "對話已壓縮";
    m.CompactionUnit = "個 token";
    m.CompactionAuto = "自動";
    m.CompactionManual = "手動";
    m.CompactionChangesKept = "你的檔案改動都保留著";
    m.CompactionRepaired = "對話已修復";
    m.ExtFormFieldsHint = "Tab 在欄位間移動 · Enter 提交";
    m.ExtRunActionFmt = "執行 %s";
    m.SlashCompactFailed = "壓縮失敗";
    m.SlashNewDone = "已開始新工作階段";
    m.SlashNewFailed = "沒能開始新工作階段";
    m.SlashClearPrompt = "丟棄當前上下文嗎？";
    m.SlashClearDone = "上下文已清空";
    m.SlashClearFailed = "沒能清空上下文";
    m.SlashClsDone = "螢幕已清空";
    m.SlashTodoCleared = "待辦列表已清空";
    m.SlashUnknown = "未知命令";
    m.SlashUnknownSentAsMessage = "未知命令 — 已作為普通訊息傳送";
    m.SlashPromptEmpty = "這條命令給出的提示為空";
    m.SlashMCPNone = "沒有設定 MCP 伺服器";
    m.CtrlCQuitHint = "再按一次 Ctrl+C 退出";
    m.CompHintSlash = "命令";
    m.CompHintFile = "檔案";
    m.MouseCopiedHint = "已複製到剪貼簿";
    m.ClipboardCopyOSC52Hint = "已透過終端複製（OSC 52）";
    m.ClipboardCopyFallbackHint = "剪貼簿不可用；選中文字即可複製";
    m.ClipboardTextPasteRemoteHint = "遠端工作階段裡不能貼上本機剪貼簿的內容";
    m.ClipboardTextPasteFailedFmt = "貼上失敗：%v";
    m.ClipboardImagePastingHint = "正在貼上圖片…";
    m.ClipboardImagePasteFailedFmt = "貼上圖片失敗：%v";
    m.MouseCaptureOnHint = "滑鼠捕獲已開啟 — 按住 Shift 選擇文字";
    m.MouseCaptureOffHint = "滑鼠捕獲已關閉";
    m.MouseCaptureTag = "滑鼠";
    m.ShellModeHint = "shell 模式 — 這一行會作為命令執行";
    m.CmdCls = "清屏";
    m.CmdResume = "恢復之前的工作階段";
    m.CmdRename = "重新命名這個工作階段";
    m.CmdStatus = "顯示工作階段狀態";
    m.CmdWorkMode = "選擇智慧體證明工作成果的力度";
    m.CmdForget = "歸檔一條記憶";
    m.CmdRemote = "連線遠端主機";
    m.CmdPasteImage = "從剪貼簿貼上圖片";
    m.CmdOutputStyle = "選擇輸出風格";
    m.CmdTheme = "選擇主題";
    m.CmdLanguage = "選擇介面語言";
    m.CmdCurrency = "選擇費用的貨幣";
    m.CmdVerbose = "顯示或隱藏工具細節";
    m.CmdReload = "重新載入設定和擴充套件";
    m.CmdDiffFold = "摺疊差異裡未改動的行";
    m.CmdSandbox = "檢視或修改沙箱";
    m.CmdMouse = "開關滑鼠捕獲";
    m.CmdReasonLang = "選擇推理用的語言";
    m.CmdHelp = "顯示幫助";
    m.CmdWeb = "開啟網頁介面";
    m.CmdTodo = "檢視或清空待辦列表";
    m.CmdQuit = "退出";
    m.CmdCopy = "複製一條訊息";
    m.CmdExport = "匯出對話";
    m.SlashCopyDone = "已複製";
    m.SlashCopyEmpty = "沒有可複製的內容";
    m.SlashCopyListHeader = "可複製的訊息";
    m.SlashExportDoneFmt = "對話已匯出到 %s";
    m.SlashExportEmpty = "沒有可匯出的內容";
    m.ArgThemeCurrent = "當前主題";
    m.ListMemorySaved = "已儲存的記憶";
    m.ListMemoryArchived = "已歸檔的記憶";
    m.ListMemoryNone = "還沒有記憶";
    m.MemoryEditHint = "直接編輯記憶檔案，或者讓智慧體記住某件事";
    m.ForgetUsage = "用法：/forget <記憶>";
    m.ForgetDoneFmt = "已歸檔記憶 %q";
    m.ModelSwitchUnavailable = "這裡不能切換模型";
    m.ModelSwitchBusy = "等當前這輪結束後再切換模型";
    m.ModelAlreadyOnFmt = "已經在用 %s";
    m.ModelSwitchingFmt = "正在切換到 %s…";
    m.ModelSwitchedFmt = "已切換到 %s";
    m.ModelListHeader = "模型";
    m.RuntimeSwitchPending = "已經有一次切換在進行";
    m.RuntimeReloadQueued = "重新載入已排隊，等當前這輪結束";
    m.RuntimeReloaded = "已重新載入";
    m.RuntimeReloadedGenerationFmt = "已重新載入（第 %d 代）";
    m.WorkModeStatusFmt = "工作模式：%s";
    m.WorkModeListHeaderFmt = "工作模式（當前：%s）";
    m.WorkModeListHint = "/workmode <名稱> 切換";
    m.WorkModeBalancedLabel = "均衡";
    m.WorkModeVedidaduLabel = "vedidadu";
    m.WorkModeBalancedDesc = "檢查要緊的部分，保持推進";
    m.WorkModeVedidaduDesc = "每處改動都先拿出證據再收尾";
    // The square brackets and the bar show an optional choice between two literal words. They have
    // to remain the words that the command accepts, whatever the labels above are called.
    m.WorkModeUsage = "用法：/workmode [balanced|vedidadu]";
    m.WorkModeSwitchUnavailable = "這裡不能切換工作模式";
    m.WorkModeSwitchBusy = "等當前這輪結束後再切換工作模式";
    m.WorkModeAlreadyOnFmt = "已經是 %s 模式";
    m.WorkModeSwitchingFmt = "正在切換到 %s 模式…";
    m.WorkModeSwitchedFmt = "已切換到 %s 模式";
    m.WorkModeDeprecatedNotice = "這個工作模式已停用，改用均衡模式";
    m.RewindNone = "沒有可回退的內容";
    m.RewindCodeConversation = "恢復程式碼和對話";
    m.RewindConversationOnly = "只恢復對話";
    m.RewindCodeOnly = "只恢復程式碼";
    m.RewindSummarizeFrom = "從這裡開始總結";
    m.RewindSummarizeUpto = "總結到這裡為止";
    m.RewindPickTitle = "回退到哪條訊息？";
    m.RewindPickHint = "↑/↓ 選擇 · Enter 確定 · Esc 取消";
    // 第 makes this the number of a turn, not an amount: 4 asks whether to go back to the fourth
    // turn, not whether to go back by four. RewindCoverageWarningFmt three lines on takes a real
    // count.
    m.RewindRestoreTitleFmt = "恢復到第 %d 輪嗎？";
    m.RewindApplyHint = "Enter 執行 · Esc 返回";
    m.RewindCoverageTitle = "有些改動無法恢復";
    m.RewindCoverageWarningFmt = "有 %d 處檔案改動不在檢查點裡，會保持原樣";
    m.RewindConfirmHint = "Enter 確認 · Esc 取消";
    m.RewindUnavailableFmt = "無法回退：%v";
    m.RewindEmpty = "沒有更早的輪次可以回退";
    m.SkillPickerAvailableFmt = "有 %d 個技能可用";
    m.SkillPickerMatchingFmt = "%d 個匹配";
    m.SkillPickerHint = "↑/↓ 選擇 · Enter 使用 · 空格 開關 · / 搜尋";
    m.SkillPickerDetailHint = "Esc 返回";
    m.SkillPickerSearchEmpty = "沒有匹配的技能";
    m.SkillPickerSearchPlaceholder = "搜尋技能";
    m.SkillPickerSourceTitle = "技能來源";
    m.SkillPickerSourceActiveFmt = "%d 個生效";
    m.SkillPickerSourceHint = "技能是從哪裡找到的";
    m.SkillPickerDiagHidden = "細節已隱藏";
    m.SkillPickerDiagShown = "細節已顯示";
    m.SkillPickerBuiltinSource = "內建";
    m.SkillPickerRescanned = "已重新掃描技能";
    m.SkillPickerNoDescription = "沒有描述";
    m.SkillPickerScopeProject = "專案";
    m.SkillPickerScopeCustom = "自定義";
    m.SkillPickerScopeGlobal = "全域";
    m.SkillPickerScopeBuiltin = "內建";
    m.SkillPickerSubagent = "子智慧體";
    m.SkillPickerAvailableLabel = "可用";
    m.SkillPickerDisabledLabel = "已停用";
    m.SkillPickerNoChanges = "沒有改動";
    m.SkillPickerSourceSkillsHint = "來自這個來源的技能";
    m.SkillPickerSourceSkillsEmpty = "這個來源沒有技能";
    m.SkillPickerActionToggle = "開關";
    m.SkillPickerActionDelete = "刪除";
    m.SkillPickerDeleteTitleFmt = "刪除技能 %q 嗎？";
    m.SkillPickerDeleteConfirm = "刪除";
    m.SkillPickerDeleteCancel = "保留";
    m.SkillPickerDeleteHint = "技能所在的資料夾會被刪除";
    m.SkillPickerDeletedFmt = "已刪除技能 %q";
    // Counts the entries that lie above the visible part of the list, and its twin counts those
    // below. With 20 entries and the sixth to fifteenth in view, both numbers are 5.
    m.SkillPickerMoreAboveFmt = "↑ 還有 %d 個";
    m.SkillPickerMoreBelowFmt = "↓ 還有 %d 個";
    m.SkillPickerTokenFmt = "約 %d 個 token";
    m.SkillPickerDetailMetaFmt = "%s · %s · %d 行";
    m.SkillPickerSkillsUnit = "個技能";
    m.SkillPickerLinesUnit = "行";
    m.SkillPickerStatusLabel = "狀態";
    m.SkillPickerStatusOK = "正常";
    m.SkillPickerStatusMissing = "不存在";
    m.SkillPickerStatusNotDir = "不是資料夾";
    m.SkillPickerStatusUnreadable = "無法讀取";
    m.EnterAPIKeysHeader = "輸入你的 API 金鑰";
    m.WroteFileFmt = "已寫入 %s";
    m.SetupComplete = "設定完成。";
    m.SetupCancelled = "設定已取消。";
    m.TryHintFmt = "試試：%s";
    m.NextHint = "下一步：開始對話。";
    m.ConfirmReconfigureFmt = "%s 已存在。要重新設定嗎？";
    m.NotOverwritingFmt = "不覆蓋 %s";
    m.SetupManagerTitle = "服務商";
    m.SetupAddOpenAI = "新增相容 OpenAI 的服務商";
    m.SetupAddAnthropic = "新增相容 Anthropic 的服務商";
    m.SetupProviderExistsFmt = "已經有名為 %q 的服務商";
    m.SetupSaveExit = "儲存並退出";
    m.SetupSaveExitDesc = "寫入改動並退出設定";
    m.SetupCancel = "取消";
    m.SetupCancelDesc = "不儲存就退出";
    m.SetupModelsUnit = "個模型";
    m.SetupKeySet = "金鑰已設定";
    m.SetupKeyMissing = "缺少金鑰";
    m.SetupDefaultBadge = "預設";
    m.SetupProviderActionsFmt = "要對 %s 做什麼？";
    m.SetupEditProvider = "編輯服務商";
    m.SetupUpdateKey = "更新 API 金鑰";
    m.SetupTestRefresh = "測試並重新整理模型";
    // Here 設定 means to configure and 預設 means default. The two words look alike and stand side by
    // side in this group, so check which one is meant before changing either.
    m.SetupSetDefault = "設為預設";
    m.SetupRemoveProvider = "移除服務商";
    m.SetupBack = "返回";
    m.SetupPromptModels = "模型（用逗號分隔）";
    m.SetupSharedKeyWarningFmt = "%s 和其他服務商共用一個金鑰；改它也會改到它們";
    m.SetupPromptAPIKeyFmt = "%s 的 API 金鑰";
    m.SetupSelectDefaultModel = "選擇預設模型";
    m.SetupConfirmRemoveFmt = "移除 %s 嗎？";
    m.SetupSummaryTitle = "改動";
    m.SetupSummaryAddedFmt = "新增：%s";
    m.SetupSummaryEditedFmt = "修改：%s";
    m.SetupSummaryRemovedFmt = "移除：%s";
    m.SetupSummaryDefaultFmt = "預設模型：%s";
    m.SetupSummaryKeysFmt = "更新了 %d 個金鑰";
    m.SetupSummaryNoChanges = "沒有改動";
    m.SetupConfirmSave = "儲存這些改動嗎？";
    m.SetupConcurrentChangeFmt = "設定期間 %s 被改動過；什麼都沒儲存";
    m.FetchingModelsFmt = "正在從 %s 獲取模型…";
    m.FetchModelsSuccessFmt = "找到 %d 個模型";
    m.FetchModelsFailedFmt = "沒能獲取模型：%v";
    m.FetchModelsUsingPresetsFmt = "改用已知的 %d 個模型";
    m.SelectModelsLabel = "選擇模型";
    m.CustomFetchEmpty = "這個地址沒有列出模型；請手動輸入";
    m.AnthropicFetchEmpty = "這個地址沒有列出模型；請手動輸入";
    m.APIKeyAlreadySetFmt = "%s 已經設定過了";
    m.APIKeyResetPromptFmt = "替換 %s 裡的金鑰嗎？";
    m.InvalidAPIKeyEnvFmt = "%q 不是合法的金鑰變數名";
    m.RepairedAPIKeyEnvFmt = "金鑰變數已修復：%s";
    m.CustomProviderDesc = "任何相容 OpenAI API 的地址";
    m.CustomAddMethodLabel = "怎麼新增？";
    m.CustomMethodManual = "手動填寫";
    m.CustomMethodURL = "從基礎地址";
    m.CustomPromptModel = "模型名";
    m.CustomPromptBaseURL = "基礎地址";
    m.CustomPromptKeyEnv = "金鑰變數名";
    m.CustomPromptAPIKey = "API 金鑰";
    m.CustomPromptWindow = "上下文視窗（token 數）";
    m.CustomAddedFmt = "已新增服務商 %s";
    m.ProtocolChooseLabel = "它用哪種協議？";
    m.ProtocolOpenAIName = "Chat Completions";
    m.ProtocolOpenAIDesc = "OpenAI 的 chat completions 介面";
    m.ProtocolResponsesName = "Responses";
    m.ProtocolResponsesDesc = "OpenAI 的 Responses 介面";
    m.ProtocolAnthropicName = "Anthropic Messages";
    m.ProtocolAnthropicDesc = "Anthropic 的 Messages 介面";
    m.AnthropicProviderDesc = "任何相容 Anthropic Messages API 的地址";
    m.AnthropicAddMethodLabel = "怎麼新增？";
    m.AnthropicMethodManual = "手動填寫";
    m.AnthropicMethodURL = "從基礎地址";
    m.AnthropicPromptModel = "模型名";
    m.AnthropicPromptBaseURL = "基礎地址";
    m.AnthropicPromptKeyEnv = "金鑰變數名";
    m.AnthropicPromptAPIKey = "API 金鑰";
    m.AnthropicAddedFmt = "已新增 Anthropic 服務商 %s";
    m.AnthropicFetchingModelsFmt = "正在從 %s 獲取模型…";
    m.AnthropicFetchModelsSuccessFmt = "找到 %d 個模型";
    m.AnthropicFetchModelsFailedFmt = "沒能獲取模型：%v";
    m.AnthropicSelectModelsLabel = "選擇模型";
    m.RemoteConnectingFmt = "正在連線 %s…";
    m.RemoteConnectedFmt = "已連線 %s";
    m.RemoteReconnectingFmt = "正在重連 %s（第 %d 次）…";
    m.RemoteDegradedFmt = "已連線 %s，但有問題：%v";
    m.RemoteDisconnected = "已斷開";
    m.RemoteServeReadyFmt = "遠端服務已在 %s 就緒";
    // The host is the first value and the second stands in brackets behind it. The user is asked
    // to decide on trust from this one line, so neither may be dropped in a rewording.
    m.RemoteHostKeyPromptFmt = "信任 %s 的主機金鑰（%s）嗎？";
    m.RemotePassphrasePromptFmt = "%s 的密碼短語";
    m.RemotePasswordPromptFmt = "%s 的密碼";
    m.RemoteBootstrapStepFmt = "正在設定遠端主機：%s";
    m.RemoteNoHostsHint = "還沒有遠端主機；在 設定 › 遠端 裡新增";
    m.UsageRunHint = "執行 quillmot --help 檢視用法";
    m.ErrorPrefix = "錯誤：";
    m.ReconfigureOnUnknownModel = "設定的模型未知；請重新設定";
    m.WriteConfigErr = "沒能寫入設定";
    m.WriteEnvErr = "沒能寫入憑證檔案";
    m.SelectOneHint = "↑/↓ 選擇 · Enter 確認";
    m.SelectManyHint = "↑/↓ 移動 · 空格 選擇 · Enter 確認";
    m.SelectMoreAboveFmt = "↑ 還有 %d 項";
    m.SelectMoreBelowFmt = "↓ 還有 %d 項";
    m.SelectSearchHint = "輸入以搜尋";
    m.ProviderAlreadyOnFmt = "已經在用服務商 %s";
    m.ProviderPickLabel = "選擇服務商";
    m.UpgradeChecking = "正在檢查更新…";
    m.UpgradeChannelDeprecated = "這個更新通道已停用，改用穩定通道";
    m.UpgradeDevBuild = "這是開發版本，不會自動更新";
    m.UpgradeFetchFailed = "沒能檢查更新";
    m.UpgradeInvalidVersion = "發布的版本號無效";
    m.UpgradeAlreadyLatest = "已經是最新版本";
    m.UpgradeForcing = "正在重新安裝當前版本";
    m.UpgradeAvailableFmt = "有可用更新：%s → %s";
    m.UpgradeNoAssetFmt = "版本 %s 沒有適合這個系統的下載";
    m.UpgradeDownloadingFmt = "正在下載 %s…";
    m.UpgradeDownloadFailed = "下載失敗";
    m.UpgradeVerifying = "正在校驗下載內容…";
    m.UpgradeChecksumFailed = "沒能校驗下載內容";
    m.UpgradeChecksumMismatchFmt = "%s 的校驗和不匹配";
    m.UpgradeChecksumNotFoundFmt = "校驗清單裡沒有 %s";
    m.UpgradeExtractFailed = "沒能解壓下載內容";
    m.UpgradeApplying = "正在安裝更新…";
    m.UpgradeApplyFailed = "沒能安裝更新";
    m.UpgradeSuccessFmt = "已更新到 %s";
    m.ReportNoPending = "沒有待處理的崩潰報告";
    m.ReportHeaderFmt = "%d 份崩潰報告";
    m.ReportCapturedFmt = "記錄於 %s";
    m.ReportPreviewOnlyFmt = "%s 的預覽（未傳送）";
    m.ReportSendPrompt = "傳送這些報告嗎？";
    m.ReportKept = "報告已保留";
    m.ReportDeletedFmt = "已刪除 %d 份報告";
    m.ReportSentFmt = "已傳送 %d 份報告";
    m.ReportConfigFailedFmt = "沒能讀取報告設定：%v";
    m.ReportUploadFailedFmt = "沒能傳送報告：%v";
    m.ReportSentDeleteFailedFmt = "已傳送，但沒能刪除本地副本：%v";
    m.ReportUsageBody = "用法：[--send|--delete|--preview]";
    m.CLITelemetryConsentNotice =
        "Quillmot 可以傳送匿名的使用計數（不含內容和路徑）幫助改進。";
    m.CLITelemetryConsentPrompt = "傳送匿名使用計數嗎？[y/N]";
    m.CLITelemetryConsentInvalid = "請回答 y 或 n";
    m.CLITelemetryConsentSaveFailedFmt = "沒能儲存你的選擇：%v";
    m.CLITelemetryConsentCleanupFailedFmt = "沒能刪除待發送的使用資料：%v";
    m.UsageBody = "用法：quillmot [serve|report|version] [選項]";
    // Replaces the copied English collection as a whole, like its Simplified counterpart, and
    // lists the same nine identifiers. When adding a kind, compare the identifiers rather than the
    // labels, since a mistyped one compiles and simply never matches.
    m.ReceiptGapKinds = {
        {"unbacked_claim", "聲稱過但帳本不支持"},
        {"unproven_criterion", "驗收項沒有證據"},
        {"missing_check", "預期的檢查從未通過"},
        {"failed_verification", "驗證失敗"},
        {"stale_verification", "驗證早於最後一次改動"},
        {"inconclusive_verification", "跑過，但退出碼是命令裡另一段的"},
        {"unverified_change", "有改動；沒有主機能讀作證據的檢查"},
        {"unreviewed_change", "改動後再沒看過"},
        {"declared_unverified", "自己申報未驗證"},
    };
    return m;
  }();
  return tw;
}

// Maps an HTTP status to the matching text of this catalog, so the language follows the object it
// is called on. A status without a case gives an empty view, and the caller then has to supply its
// own text. The result is a view, not a copy, so keep the catalog alive while using it.
std::string_view Messages::ProviderStatusMessage(int status) const {
  switch (status) {
    case 400: return ProviderErrBadRequest;
    // Both statuses run into one return. ProviderErrAuthRejected and ProviderErrAuthRefused, which
    // are also about a refused key, come from neither of the two lookup methods; a caller that
    // knows more than the status has to read those fields itself.
    case 401:
    case 403: return ProviderErrAuth;
    case 402: return ProviderErrInsufficientBalance;
    case 422: return ProviderErrUnprocessable;
    case 429: return ProviderErrRateLimited;
    case 500: return ProviderErrServer;
    case 503: return ProviderErrServerBusy;
    // Codes are matched one by one, not by range: 500 and 503 have texts, whereas 404, 502 and 504
    // end up here. Returning an empty view instead of a general sentence lets the caller tell that
    // nothing is known.
    default: return {};
  }
}

// Gives the same kind of answer as ProviderStatusMessage, but for causes that a status cannot
// express. The comparison is exact and case-sensitive, and any other hint, an empty one included,
// gives an empty view.
std::string_view Messages::ProviderHintMessage(std::string_view hint) const {
  // The std::string_view() in the second arm makes the whole expression a view. With a std::string
  // there, the result could be a temporary string that is gone by the time the caller reads the
  // view.
  return hint == "dropped_tool_call_reasoning" ? ProviderErrDroppedReasoning : std::string_view();
}

// Turns a language name or locale value into "en", "zh" or "zh-TW", or an empty string if it fits
// none of them. It trims, lowers and unifies the separator, then tests prefixes and substrings.
// For example, zh_TW.UTF-8 becomes zh-tw.utf-8 and gives zh-TW, zh_CN gives zh, and en_US.UTF-8
// gives en, while C, auto and fr_FR give the empty string. CatalogForCandidates compares these
// results letter by letter.
std::string normalize(std::string_view value) {
  // b and e bound a half-open range that shrinks from both ends. Each loop checks b < e before it
  // reads, so an empty or blank value ends with b equal to e and gives an empty v. isspace is
  // undefined for negative values other than EOF, and bytes of UTF-8 text can be negative where
  // char is signed, hence the casts.
  size_t b = 0, e = value.size();
  while (b < e && std::isspace(static_cast<unsigned char>(value[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1]))) --e;
  std::string v(value.substr(b, e - b));
  for (char& c : v) {
    // Works byte by byte. In the default C locale only A to Z change, so the bytes of 繁體 and 中文
    // pass through whole and can be found below. Patterns tested after this loop have to be
    // written in lower case.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Locale variables write zh_TW and language tags write zh-TW; after this step one pattern
    // covers both.
    if (c == '_') c = '-';
  }
  if (v.empty()) return "";
  // Has to come before the general Chinese test. zh-tw also starts with zh, and 繁體中文 also contains
  // 中文, so in the other order both would be taken as zh and this branch would not be reached for
  // them. The zh-hant prefix catches tags that name the script, such as zh-Hant-HK.
  if (v.starts_with("zh-tw") || v.starts_with("zh-hant") || v.find("chinese traditional") != std::string::npos ||
      v.find("繁體") != std::string::npos) {
    // The capitals are deliberate: only v was lowered, and CatalogForCandidates looks for exactly
    // this spelling.
    return "zh-TW";
  }
  // Chinese without a sign of the traditional form counts as Simplified. This takes in zh, zh-cn
  // and zh-hans through the prefix, and names such as Chinese or 简体中文 through the searches.
  if (v.starts_with("zh") || v.find("chinese") != std::string::npos || v.find("中文") != std::string::npos) return "zh";
  // The prefix already covers en-us as well as english; the search adds names with a word in
  // front, such as British English.
  if (v.starts_with("en") || v.find("english") != std::string::npos) return "en";
  // Not an error: the empty result tells CatalogForCandidates to try the next candidate.
  return "";
}

std::string detectOSLanguage() { return ""; }

// Lists the environment's language settings from strongest to weakest: the program's own variable,
// then LC_ALL, LC_MESSAGES and LANG, the order POSIX gives them for messages. The order counts
// because CatalogForCandidates stops at the first value it recognises. Each name is looked up on
// every call, even if an earlier one already settles the language.
std::vector<std::string> envCandidates(const EnvLookup& env) {
  return {env("QUILLMOT_LANG"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"), detectOSLanguage()};
}

// Returns a copy of the catalog for the first candidate that normalize recognises and ignores
// those after it. Unknown values are passed over rather than ending the search: with "auto", "C"
// and "zh_TW.UTF-8" the third one decides and gives Traditional Chinese. So a C locale does not
// select English by itself if a later value names Chinese. As the result is a copy, the caller may
// change it without touching the shared catalogs.
Messages CatalogForCandidates(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    // One of three tags or empty. Supporting another language takes three steps that must agree: a
    // result in normalize, a comparison here and a function that builds the catalog.
    const std::string lang = normalize(c);
    if (lang == "en") return English();
    if (lang == "zh") return SimplifiedChinese();
    if (lang == "zh-TW") return TraditionalChinese();
  }
  // Reached when no candidate was recognised, and also for an empty list, so the caller gets
  // English and never an empty catalog.
  return English();
}

// Chooses the catalog for a configured language, with the environment as second choice. "en" gives
// English even if LANG is zh_CN.UTF-8, while "auto" is not recognised and leaves the decision to
// the variables. They are read through env, so a caller can pass its own lookup in place of the
// process environment. The choice is not stored anywhere: each call works it out afresh, and
// Active() is unaffected.
Messages CatalogFor(std::string_view configured, const EnvLookup& env) {
  // First place is what gives the configured value its priority. The view is copied into a string
  // because the list owns its entries.
  std::vector<std::string> candidates{std::string(configured)};
  // The vector returned by envCandidates lives until the loop ends, and c refers to its strings,
  // so they can be moved out instead of copied. They are appended in their order of strength,
  // behind the configured value.
  for (auto& c : envCandidates(env)) candidates.push_back(std::move(c));
  return CatalogForCandidates(candidates);
}

}  // namespace qm::i18n
