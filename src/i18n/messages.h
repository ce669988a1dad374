// The active UI message catalog: the texts the core shows in the user's
// language: English and Chinese.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::i18n {

struct Messages {
  std::string_view GoalSetFmt;  // one "{}" for the goal
  std::string_view GoalPaused;
  std::string_view GoalPausedReason;

  // Turn admission.
  std::string_view InputSessionChanging;
  std::string_view InputDraining;
  std::string_view InputNotWritable;
  // The shell escape; the formats take one "{}".
  std::string_view ShellUsage;
  std::string_view ShellFailedFmt;
  std::string_view ShellCancelled;
  std::string_view ShellTimedOutFmt;
  std::string_view ReadinessContinuing;
  // Provider failures of a turn; the formats take the error's text.
  std::string_view StreamInterruptedFmt;
  std::string_view StreamDisconnectedFmt;
  std::string_view ProviderErrBadRequest;
  std::string_view ProviderErrAuth;
  std::string_view ProviderErrInsufficientBalance;
  std::string_view ProviderErrUnprocessable;
  std::string_view ProviderErrRateLimited;
  std::string_view ProviderErrServer;
  std::string_view ProviderErrServerBusy;
  std::string_view ProviderErrDroppedReasoning;
  std::string_view ProviderErrAuthRejected;
  std::string_view ProviderErrInputSensitive;
  std::string_view ProviderErrOutputSensitive;
  // The reasons of the two sandbox escape questions.
  std::string_view SandboxUnavailableReason;
  std::string_view SandboxStartFailedReason;
  // ---- href: turn images; the formats take Go verbs ----
  std::string_view ImagesUnfit;
  std::string_view ImagesNotReadable;
  std::string_view ImagesNeedVisionRole;
  std::string_view ImagesDropped;
  // ---- hsub: slash catalog, argument hints, list texts and the dispatcher's notices ----
  std::string_view CmdCompact;
  std::string_view CmdContext;
  std::string_view CmdNew;
  std::string_view CmdClear;
  std::string_view CmdRewind;
  std::string_view CmdTree;
  std::string_view CmdBranch;
  std::string_view CmdSwitchBranch;
  std::string_view CmdModel;
  std::string_view CmdProvider;
  std::string_view CmdEffort;
  std::string_view CmdGoal;
  std::string_view CmdMemory;
  std::string_view CmdRemember;
  std::string_view CmdSkill;
  std::string_view CmdPlugins;
  std::string_view CmdHooks;
  std::string_view CmdMcp;
  std::string_view CmdDocs;
  std::string_view CmdMigrate;
  std::string_view CmdReloadCmd;
  std::string_view ArgHooksList;
  std::string_view ArgLanguageAuto;
  std::string_view ArgLanguageEn;
  std::string_view ArgLanguageZh;
  std::string_view ArgModelCurrent;
  std::string_view ArgEffortAuto;
  std::string_view ArgEffortLow;
  std::string_view ArgEffortMedium;
  std::string_view ArgEffortHigh;
  std::string_view ArgEffortXHigh;
  std::string_view ArgEffortMax;
  std::string_view ArgMcpAdd;
  std::string_view ArgMcpRemove;
  std::string_view ArgMcpConnected;
  std::string_view ArgSkillShow;
  std::string_view ArgSkillNew;
  std::string_view ArgSkillPaths;
  std::string_view ListModelsHeaderFmt;
  std::string_view ListModelsHint;
  std::string_view ProviderListHeader;
  std::string_view ProviderNoModelsFmt;
  std::string_view ProviderUnknownFmt;
  std::string_view ListSkillsHeaderFmt;
  std::string_view ListSkillsNone;
  std::string_view ListHooksHeaderFmt;
  std::string_view ListHooksNone;
  std::string_view ListMcpHeader;
  std::string_view ListMcpNone;
  std::string_view QuickRememberEmpty;
  std::string_view QuickRememberDoneFmt;
  std::string_view QuickRememberFailedFmt;
  std::string_view GoalEmpty;
  std::string_view GoalCurrentFmt;
  std::string_view GoalCleared;
  std::string_view GoalNotRunning;
  std::string_view GoalNotPaused;
  std::string_view GoalPausedFmt;
  std::string_view GoalRuntimeFmt;
  std::string_view GoalRuntimeLastReason;
  std::string_view GoalBudgetFlagDeprecated;
  std::string_view ShellUnavailableFrontend;
  std::string_view UnknownCommandFmt;
  std::string_view UnknownCommandSentFmt;
  std::string_view ContextUnavailable;
  std::string_view NewSessionDone;
  std::string_view NewSessionFailedFmt;
  std::string_view ClearContextDone;
  std::string_view ClearContextFailedFmt;
  std::string_view RewindUsage;
  std::string_view CompactDone;
  std::string_view CompactNothingFmt;
  std::string_view CompactFailedFmt;
  std::string_view PlanExecNoTodos;
  std::string_view PlanExecModulesFmt;
  std::string_view PlanExecDispatchFmt;
  std::string_view PrometheusUsage;
  std::string_view PrometheusStarted;
  std::string_view SkillUsageFmt;
  std::string_view DocsFailedFmt;
  std::string_view McpConnectFailedFmt;
  std::string_view McpConnectedFmt;
  std::string_view HooksTrust;
  std::string_view HooksUnknownFmt;
  std::string_view PluginsFailedFmt;
  std::string_view PluginsShowUsage;
  std::string_view PluginsUnknownFmt;
  std::string_view ReloadCmdWait;
  std::string_view ReloadCmdFailedFmt;
  std::string_view ReloadCmdDoneFmt;
  std::string_view SkillSwitchFailedFmt;
  std::string_view SkillSwitchDoneFmt;
  std::string_view ModelListFailedFmt;
  std::string_view ProviderFailedFmt;
  std::string_view ProviderListHint;
  std::string_view ProviderOneModelFmt;
  std::string_view ProviderModelsFmt;
  std::string_view ProviderModelsHintFmt;
  std::string_view McpFailuresHeader;
  // ---- the desktop's window and tray; the formats take printf verbs ----
  std::string_view PickWorkspaceTitle;
  std::string_view TrayOpen;
  std::string_view TrayCloseToTray;
  std::string_view TrayQuit;
  std::string_view TrayIdle;
  std::string_view TrayWorking;
  std::string_view TrayAttention;
  std::string_view TrayJobs;

  // The last field: a completion receipt's gap kind to its text.
  std::map<std::string_view, std::string_view> ReceiptGapKinds;

  // The provider text for an HTTP status, or empty.
  std::string_view ProviderStatusMessage(int status) const;
  // The provider text for a request hint ("dropped_tool_call_reasoning"), or empty.
  std::string_view ProviderHintMessage(std::string_view hint) const;
};

// The catalog in use by the core: English.
const Messages& Active();
// The three catalogs.
const Messages& English();
const Messages& SimplifiedChinese();
const Messages& TraditionalChinese();

// "en", "zh", "zh-TW" or "" for a language name such as "zh_TW.UTF-8" or "Chinese Traditional".
std::string normalize(std::string_view value);
// How a variable of the environment is read (the platform's facade).
using EnvLookup = std::function<std::string(std::string_view)>;
// QUILLMOT_LANG, LC_ALL, LC_MESSAGES, LANG and the system's language, in that order.
std::vector<std::string> envCandidates(const EnvLookup& env);
// The user's preferred language of the system; Linux says it through the
// locale variables alone, so this is empty there.
std::string detectOSLanguage();
// A copy of the catalog of the first candidate that names a language: the
// configured one, then the environment's; English when none does.
Messages CatalogFor(std::string_view configured, const EnvLookup& env);
// The same over given candidates (the configured language first).
Messages CatalogForCandidates(const std::vector<std::string>& candidates);

}  // namespace qm::i18n
