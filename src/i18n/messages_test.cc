/*
 * Holds the three language catalogs against each other, then checks how a language is picked and
 * how provider texts are looked up. Two views of the record serve this: texts() flattens it by
 * memory layout, so a new field is covered without being listed, while kRecordKeys reaches fields
 * by name, so rules that hang on a name can be applied. Both send each text through
 * placeholders(), which strips it down to its verbs so that translations can be compared with the
 * English one. The tests share only constant data and can run in any order.
 */
#include "i18n/messages.h"

#include <cstring>
#include <map>
#include <regex>

#include <gtest/gtest.h>

namespace qm::i18n {
namespace {

// The texts of a catalog in field order: every field before the map is a
// string_view (the catalog is a plain record of them).
std::vector<std::string_view> texts(const Messages& m) {
  // The count comes from the layout: the bytes between the start of the record and
  // ReceiptGapKinds, divided by the size of one view. With 16-byte views and the map at offset
  // 1600 that is 100 texts. It holds only while nothing but string_view fields stands before the
  // map; a field of another type there would shift or garble the views, and a text declared after
  // the map would not be counted.
  const size_t n = static_cast<size_t>(reinterpret_cast<const char*>(&m.ReceiptGapKinds) -
                                       reinterpret_cast<const char*>(&m)) /
                   sizeof(std::string_view);
  // The vector gets its full size first, since the copy below writes into elements that must
  // already exist.
  std::vector<std::string_view> out(n);
  // This copies each view's pointer and length, not its characters. The results therefore point
  // into the catalog's own text and are valid only as long as that text is.
  std::memcpy(static_cast<void*>(out.data()), static_cast<const void*>(&m), n * sizeof(std::string_view));
  return out;
}

// The placeholders of a text in order: printf verbs and "{}".
std::vector<std::string> placeholders(std::string_view text) {
  // Static, so the pattern is compiled once rather than for each of the many texts. Flags, width
  // and precision are part of the match, so "%d" and "%2d" count as different placeholders. For
  // example "permission save failed for %s: %v" gives "%s" then "%v", and a translation that swaps
  // the two fails the comparison, because positional arguments would then land in the wrong slots.
  static const std::regex re(R"(%[-+ #0]*[0-9]*(?:\.[0-9]+)?[sdqvxf]|\{\})");
  std::vector<std::string> out;
  // The regex iterator below walks std::string iterators, so the view is copied into a string that
  // lives through the whole loop. Each match is copied out with str(), so nothing returned depends
  // on this local.
  std::string s(text);
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) out.push_back(it->str());
  return out;
}

// Goes through the record by position and so needs no list of names. English is the reference:
// both Chinese texts must carry its placeholders in the same order. A failure prints the field's
// index in declaration order, counted from zero, so "field 3" is InputSessionChanging.
TEST(Catalogs, EveryTextIsSetWithTheSamePlaceholdersInAllThree) {
  auto en = texts(English()), zh = texts(SimplifiedChinese()), tw = texts(TraditionalChinese());
  // An ASSERT, because the loop indexes the other lists by the English size and must not start if
  // they differ. The sizes come from the layout of the same type, so the Traditional list has this
  // length too.
  ASSERT_EQ(en.size(), zh.size());
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_FALSE(en[i].empty()) << "field " << i;
    EXPECT_FALSE(zh[i].empty()) << "field " << i;
    EXPECT_FALSE(tw[i].empty()) << "field " << i;
    EXPECT_EQ(placeholders(en[i]), placeholders(zh[i])) << en[i] << " / " << zh[i];
    EXPECT_EQ(placeholders(en[i]), placeholders(tw[i])) << en[i] << " / " << tw[i];
  }
  // The flattened texts stop before the map, so its entries need a check of their own. Only the
  // number of kinds is compared here: a new gap kind has to go into the three catalogs and into
  // this number together.
  for (const Messages* m : {&English(), &SimplifiedChinese(), &TraditionalChinese()}) {
    EXPECT_EQ(m->ReceiptGapKinds.size(), 9u);
  }
  // at() throws on a missing key, which fails the test instead of quietly adding an empty entry as
  // operator[] would on a mutable map. The two literals also show that each accessor returns its
  // own script and not the other one's.
  EXPECT_EQ(SimplifiedChinese().ReceiptGapKinds.at("failed_verification"), "验证失败");
  EXPECT_EQ(TraditionalChinese().PickWorkspaceTitle, "選擇工作目錄 · 也可以在這裡新建一個");
}

// Every text key of the record, by name: a key missing from the record does
// not compile, one left empty or with other placeholders fails below.
#define KEY(name) \
  std::pair<std::string_view, std::string_view Messages::*> { #name, &Messages::name }
// Each entry pairs a field's spelling with a pointer to that member. KEY builds both from one
// token, so the name and the pointer cannot drift apart. The entries hold no text themselves: a
// pointer is applied to whichever catalog is being checked. The spelling matters beyond messages,
// since the test below derives rules from suffixes and prefixes, so renaming a field can change
// what is demanded of it.
const std::pair<std::string_view, std::string_view Messages::*> kRecordKeys[] = {
    KEY(PickWorkspaceTitle), KEY(TrayOpen), KEY(TrayCloseToTray), KEY(TrayQuit), KEY(TrayIdle), KEY(TrayWorking),
    KEY(TrayAttention), KEY(TrayJobs), KEY(TurnCancelled), KEY(ReadinessContinuing), KEY(ApprovalNeededFmt),
    KEY(ApprovalNeededWithSubjectFmt), KEY(CmdNew), KEY(CmdClear), KEY(MemoryApprovalSaveUpdate),
    KEY(MemoryApprovalBodyLabel), KEY(MemoryApprovalArchiveFmt), KEY(SandboxEscapeSubjectFallback),
    KEY(SandboxEscapeSubjectPrefix), KEY(SandboxEscapeWrapReason), KEY(SandboxEscapeRuntimeReason),
    KEY(SandboxEscapeDeclined), KEY(ConfigWriteSubjectPrefix), KEY(ConfigWriteReason), KEY(ConfigWriteDeclined),
    KEY(PermissionSavedFmt), KEY(PermissionAlreadyAllowedFmt), KEY(PermissionSaveFailedFmt), KEY(ShellExecEmpty),
    KEY(ShellExecFailedFmt), KEY(ShellExecTimeoutFmt), KEY(ProviderErrBadRequest), KEY(ProviderErrDroppedReasoning),
    KEY(ProviderErrAuth), KEY(ProviderErrInsufficientBalance), KEY(ProviderErrUnprocessable),
    KEY(ProviderErrRateLimited), KEY(ProviderErrServer), KEY(ProviderErrServerBusy), KEY(WelcomeTitleFmt),
    KEY(NoConfigYet), KEY(InitHint), KEY(ChatTip), KEY(InterruptedRecovery), KEY(RecoveryPaused),
    KEY(ReceiptVerified), KEY(ReceiptGapsHeader), KEY(ReceiptRisksHeader), KEY(ReceiptUnverifiedHeader),
    KEY(ReceiptMore), KEY(NoSessionToResume), KEY(ResumeRequiresTTY), KEY(PickSessionLabel), KEY(ResumeBusy),
    KEY(ResumeBadIndexFmt), KEY(ResumeAlreadyActive), KEY(ResumedTitle), KEY(RenameUsage), KEY(RenameNoSession),
    KEY(RenameDoneFmt), KEY(ResumePickTitle), KEY(ResumePickHint), KEY(ResumeRecoveryBadgeFmt), KEY(ChatThinking),
    KEY(ChatThoughtForFmt), KEY(ChatStatusThinkingFmt), KEY(TurnPhaseWorking), KEY(TurnPhaseChecking),
    KEY(TurnPhaseVerifying), KEY(TurnPhaseReviewing), KEY(CompletionSummaryBlocked),
    KEY(CompletionSummaryNeedsAttention), KEY(ChatToolWorkingFmt), KEY(ChatSubagentPhaseQueued),
    KEY(ChatSubagentPhaseRunning), KEY(ChatSubagentPhaseReasoning), KEY(ChatSubagentPhaseResponding),
    KEY(ChatSubagentPhaseTool), KEY(ChatSubagentPhaseRetrying), KEY(ChatSubagentPhaseCompleted),
    KEY(ChatSubagentPhaseFailed), KEY(ChatSubagentPhaseCancelled), KEY(ChatSubagentProgressFmt),
    KEY(ChatSubagentProgressDoneFmt), KEY(ChatSubagentPreviewLabel), KEY(ChatStatusRetryingFmt),
    KEY(ChatStatusCancellingFmt), KEY(ChatStatusIdle), KEY(ChatStatusYoloIdle), KEY(ChatStatusCycleHint),
    KEY(ChatStatusCycleHintCompact), KEY(ChatTurnReceiptLabel), KEY(ChatStatusModelLabel), KEY(ChatStatusEffortLabel),
    KEY(ChatStatusWorkLabel), KEY(ChatStatusCacheLabel), KEY(ChatStatusContextLabel), KEY(ChatStatusCompactLabel),
    KEY(ChatStatusJobsLabel), KEY(ChatStatusBalanceLabel), KEY(ChatStatusCacheNowFmt), KEY(ChatStatusCacheAvgFmt),
    KEY(ChatStatusPlanApproval), KEY(PlanApprovalPrompt), KEY(PlanApprovalChoices), KEY(ChatStatusToolApproval),
    KEY(ToolApprovalPromptFmt), KEY(ToolApprovalChoices), KEY(BashPrefixChoices), KEY(FreshHumanApprovalChoices),
    KEY(RecoveryApprovalChoices), KEY(RecoveryPlanChangeChoices), KEY(RecoveryPlanDecisionPrompt),
    KEY(RecoveryPlanBeforeFmt), KEY(RecoveryPlanAfterFmt), KEY(RecoveryTaskGrantChoices),
    KEY(SandboxEscapeApprovalChoices), KEY(ToolApprovalSourceFmt), KEY(ToolApprovalBuiltIn),
    KEY(ToolApprovalImageUse), KEY(ApprovalToolLabelBash), KEY(ApprovalToolLabelEditFile),
    KEY(ApprovalToolLabelWriteFile), KEY(ApprovalToolLabelMultiEdit), KEY(ApprovalToolLabelMoveFile),
    KEY(ApprovalToolLabelWebFetch), KEY(ApprovalToolLabelRunSkill), KEY(ApprovalToolLabelRemember),
    KEY(ApprovalToolLabelForget), KEY(ApprovalToolLabelSandboxEscape), KEY(ApprovalToolLabelConfigWrite),
    KEY(ConfigWriteApprovalChoices), KEY(DiffFoldedFmt), KEY(DiffFoldEnabledFmt), KEY(DiffFoldDisabled),
    KEY(AskTypeSomething), KEY(AskTypingHint), KEY(AskChatInstead), KEY(ChatStatusQuestion), KEY(StatusResumePicker),
    KEY(AskSubmitTitle), KEY(AskUnanswered), KEY(AskSubmitHint), KEY(OutputStyleNone), KEY(ThemeHeader),
    KEY(ThemeHint), KEY(ThemeChangedFmt), KEY(ThemeUnknownFmt), KEY(LanguageHeader), KEY(LanguageHint),
    KEY(LanguageChangedFmt), KEY(CurrencyHeader), KEY(CurrencyHint), KEY(CurrencyChangedFmt), KEY(RuntimeRefreshBusy),
    KEY(RuntimeRefreshUnavailable), KEY(CompactionWorking), KEY(CompactionTitle), KEY(CompactionUnit),
    KEY(CompactionAuto), KEY(CompactionManual), KEY(CompactionChangesKept), KEY(CompactionRepaired),
    KEY(ExtFormFieldsHint), KEY(ExtRunActionFmt), KEY(SlashCompactFailed), KEY(SlashNewDone), KEY(SlashNewFailed),
    KEY(SlashClearPrompt), KEY(SlashClearDone), KEY(SlashClearFailed), KEY(SlashClsDone), KEY(SlashTodoCleared),
    KEY(SlashUnknown), KEY(SlashUnknownSentAsMessage), KEY(SlashPromptEmpty), KEY(SlashMCPNone), KEY(CtrlCQuitHint),
    KEY(CompHintSlash), KEY(CompHintFile), KEY(MouseCopiedHint), KEY(ClipboardCopyOSC52Hint),
    KEY(ClipboardCopyFallbackHint), KEY(ClipboardTextPasteRemoteHint), KEY(ClipboardTextPasteFailedFmt),
    KEY(ClipboardImagePastingHint), KEY(ClipboardImagePasteFailedFmt), KEY(MouseCaptureOnHint),
    KEY(MouseCaptureOffHint), KEY(MouseCaptureTag), KEY(ShellModeHint), KEY(CmdCls), KEY(CmdCompact), KEY(CmdContext),
    KEY(CmdRewind), KEY(CmdTree), KEY(CmdBranch), KEY(CmdSwitchBranch), KEY(CmdResume), KEY(CmdRename), KEY(CmdModel),
    KEY(CmdStatus), KEY(CmdWorkMode), KEY(CmdDocs), KEY(CmdMemory), KEY(CmdMigrate), KEY(CmdGoal), KEY(CmdRemember),
    KEY(CmdForget), KEY(CmdMcp), KEY(CmdRemote), KEY(CmdHooks), KEY(CmdPlugins), KEY(CmdPasteImage),
    KEY(CmdOutputStyle), KEY(CmdTheme), KEY(CmdLanguage), KEY(CmdCurrency), KEY(CmdSkill), KEY(CmdVerbose),
    KEY(CmdReloadCmd), KEY(CmdReload), KEY(CmdDiffFold), KEY(CmdSandbox), KEY(CmdEffort), KEY(CmdMouse),
    KEY(CmdReasonLang), KEY(CmdHelp), KEY(CmdWeb), KEY(CmdTodo), KEY(CmdQuit), KEY(CmdCopy), KEY(CmdExport),
    KEY(SlashCopyDone), KEY(SlashCopyEmpty), KEY(SlashCopyListHeader), KEY(SlashExportDoneFmt), KEY(SlashExportEmpty),
    KEY(ArgSkillShow), KEY(ArgSkillNew), KEY(ArgSkillPaths), KEY(ArgMcpAdd), KEY(ArgMcpRemove), KEY(ArgMcpConnected),
    KEY(ArgHooksList), KEY(ArgModelCurrent), KEY(ArgEffortAuto), KEY(ArgEffortLow), KEY(ArgEffortMedium),
    KEY(ArgEffortHigh), KEY(ArgEffortXHigh), KEY(ArgEffortMax), KEY(ArgThemeCurrent), KEY(ArgLanguageAuto),
    KEY(ArgLanguageEn), KEY(ArgLanguageZh), KEY(ListModelsHeaderFmt), KEY(ListModelsHint), KEY(ListMemorySaved),
    KEY(ListMemoryArchived), KEY(ListMemoryNone), KEY(ListSkillsHeaderFmt), KEY(ListSkillsNone),
    KEY(ListHooksHeaderFmt), KEY(ListHooksNone), KEY(ListMcpHeader), KEY(ListMcpNone), KEY(MemoryEditHint),
    KEY(ForgetUsage), KEY(ForgetDoneFmt), KEY(QuickRememberEmpty), KEY(QuickRememberDoneFmt), KEY(GoalEmpty),
    KEY(GoalCurrentFmt), KEY(GoalSetFmt), KEY(GoalCleared), KEY(GoalNotRunning), KEY(GoalNotPaused), KEY(GoalPaused),
    KEY(ImagesNotReadable), KEY(ImagesNeedVisionRole), KEY(ImagesDropped), KEY(ImagesUnfit), KEY(GoalPausedReason),
    KEY(GoalPausedFmt), KEY(GoalRuntimeFmt), KEY(GoalRuntimeLastReason), KEY(ModelSwitchUnavailable),
    KEY(ModelSwitchBusy), KEY(ModelAlreadyOnFmt), KEY(ModelSwitchingFmt), KEY(ModelSwitchedFmt), KEY(ModelListHeader),
    KEY(RuntimeSwitchPending), KEY(RuntimeReloadQueued), KEY(RuntimeReloaded), KEY(RuntimeReloadedGenerationFmt),
    KEY(WorkModeStatusFmt), KEY(WorkModeListHeaderFmt), KEY(WorkModeListHint), KEY(WorkModeBalancedLabel),
    KEY(WorkModeVedidaduLabel), KEY(WorkModeBalancedDesc), KEY(WorkModeVedidaduDesc), KEY(WorkModeUsage),
    KEY(WorkModeSwitchUnavailable), KEY(WorkModeSwitchBusy), KEY(WorkModeAlreadyOnFmt), KEY(WorkModeSwitchingFmt),
    KEY(WorkModeSwitchedFmt), KEY(WorkModeDeprecatedNotice), KEY(RewindNone), KEY(RewindCodeConversation),
    KEY(RewindConversationOnly), KEY(RewindCodeOnly), KEY(RewindSummarizeFrom), KEY(RewindSummarizeUpto),
    KEY(RewindPickTitle), KEY(RewindPickHint), KEY(RewindRestoreTitleFmt), KEY(RewindApplyHint),
    KEY(RewindCoverageTitle), KEY(RewindCoverageWarningFmt), KEY(RewindConfirmHint), KEY(RewindUnavailableFmt),
    KEY(RewindEmpty), KEY(SkillPickerAvailableFmt), KEY(SkillPickerMatchingFmt), KEY(SkillPickerHint),
    KEY(SkillPickerDetailHint), KEY(SkillPickerSearchEmpty), KEY(SkillPickerSearchPlaceholder),
    KEY(SkillPickerSourceTitle), KEY(SkillPickerSourceActiveFmt), KEY(SkillPickerSourceHint),
    KEY(SkillPickerDiagHidden), KEY(SkillPickerDiagShown), KEY(SkillPickerBuiltinSource), KEY(SkillPickerRescanned),
    KEY(SkillPickerNoDescription), KEY(SkillPickerScopeProject), KEY(SkillPickerScopeCustom),
    KEY(SkillPickerScopeGlobal), KEY(SkillPickerScopeBuiltin), KEY(SkillPickerSubagent),
    KEY(SkillPickerAvailableLabel), KEY(SkillPickerDisabledLabel), KEY(SkillPickerNoChanges),
    KEY(SkillPickerSourceSkillsHint), KEY(SkillPickerSourceSkillsEmpty), KEY(SkillPickerActionToggle),
    KEY(SkillPickerActionDelete), KEY(SkillPickerDeleteTitleFmt), KEY(SkillPickerDeleteConfirm),
    KEY(SkillPickerDeleteCancel), KEY(SkillPickerDeleteHint), KEY(SkillPickerDeletedFmt),
    KEY(SkillPickerMoreAboveFmt), KEY(SkillPickerMoreBelowFmt), KEY(SkillPickerTokenFmt),
    KEY(SkillPickerDetailMetaFmt), KEY(SkillPickerSkillsUnit), KEY(SkillPickerLinesUnit), KEY(SkillPickerStatusLabel),
    KEY(SkillPickerStatusOK), KEY(SkillPickerStatusMissing), KEY(SkillPickerStatusNotDir),
    KEY(SkillPickerStatusUnreadable), KEY(EnterAPIKeysHeader), KEY(WroteFileFmt), KEY(SetupComplete),
    KEY(SetupCancelled), KEY(TryHintFmt), KEY(NextHint), KEY(ConfirmReconfigureFmt), KEY(NotOverwritingFmt),
    KEY(SetupManagerTitle), KEY(SetupAddOpenAI), KEY(SetupAddAnthropic), KEY(SetupProviderExistsFmt),
    KEY(SetupSaveExit), KEY(SetupSaveExitDesc), KEY(SetupCancel), KEY(SetupCancelDesc), KEY(SetupModelsUnit),
    KEY(SetupKeySet), KEY(SetupKeyMissing), KEY(SetupDefaultBadge), KEY(SetupProviderActionsFmt),
    KEY(SetupEditProvider), KEY(SetupUpdateKey), KEY(SetupTestRefresh), KEY(SetupSetDefault),
    KEY(SetupRemoveProvider), KEY(SetupBack), KEY(SetupPromptModels), KEY(SetupSharedKeyWarningFmt),
    KEY(SetupPromptAPIKeyFmt), KEY(SetupSelectDefaultModel), KEY(SetupConfirmRemoveFmt), KEY(SetupSummaryTitle),
    KEY(SetupSummaryAddedFmt), KEY(SetupSummaryEditedFmt), KEY(SetupSummaryRemovedFmt), KEY(SetupSummaryDefaultFmt),
    KEY(SetupSummaryKeysFmt), KEY(SetupSummaryNoChanges), KEY(SetupConfirmSave), KEY(SetupConcurrentChangeFmt),
    KEY(FetchingModelsFmt), KEY(FetchModelsSuccessFmt), KEY(FetchModelsFailedFmt), KEY(FetchModelsUsingPresetsFmt),
    KEY(SelectModelsLabel), KEY(CustomFetchEmpty), KEY(AnthropicFetchEmpty), KEY(APIKeyAlreadySetFmt),
    KEY(APIKeyResetPromptFmt), KEY(InvalidAPIKeyEnvFmt), KEY(RepairedAPIKeyEnvFmt), KEY(CustomProviderDesc),
    KEY(CustomAddMethodLabel), KEY(CustomMethodManual), KEY(CustomMethodURL), KEY(CustomPromptModel),
    KEY(CustomPromptBaseURL), KEY(CustomPromptKeyEnv), KEY(CustomPromptAPIKey), KEY(CustomPromptWindow),
    KEY(CustomAddedFmt), KEY(ProtocolChooseLabel), KEY(ProtocolOpenAIName), KEY(ProtocolOpenAIDesc),
    KEY(ProtocolResponsesName), KEY(ProtocolResponsesDesc), KEY(ProtocolAnthropicName), KEY(ProtocolAnthropicDesc),
    KEY(AnthropicProviderDesc), KEY(AnthropicAddMethodLabel), KEY(AnthropicMethodManual), KEY(AnthropicMethodURL),
    KEY(AnthropicPromptModel), KEY(AnthropicPromptBaseURL), KEY(AnthropicPromptKeyEnv), KEY(AnthropicPromptAPIKey),
    KEY(AnthropicAddedFmt), KEY(AnthropicFetchingModelsFmt), KEY(AnthropicFetchModelsSuccessFmt),
    KEY(AnthropicFetchModelsFailedFmt), KEY(AnthropicSelectModelsLabel), KEY(RemoteConnectingFmt),
    KEY(RemoteConnectedFmt), KEY(RemoteReconnectingFmt), KEY(RemoteDegradedFmt), KEY(RemoteDisconnected),
    KEY(RemoteServeReadyFmt), KEY(RemoteHostKeyPromptFmt), KEY(RemotePassphrasePromptFmt),
    KEY(RemotePasswordPromptFmt), KEY(RemoteBootstrapStepFmt), KEY(RemoteNoHostsHint), KEY(UnknownCommandFmt),
    KEY(UsageRunHint), KEY(ErrorPrefix), KEY(ReconfigureOnUnknownModel), KEY(WriteConfigErr), KEY(WriteEnvErr),
    KEY(ProviderErrAuthRejected), KEY(ProviderErrInputSensitive), KEY(ProviderErrOutputSensitive), KEY(SelectOneHint),
    KEY(SelectManyHint), KEY(SelectMoreAboveFmt), KEY(SelectMoreBelowFmt), KEY(SelectSearchHint), KEY(CmdProvider),
    KEY(ProviderListHeader), KEY(ProviderAlreadyOnFmt), KEY(ProviderUnknownFmt), KEY(ProviderPickLabel),
    KEY(ProviderNoModelsFmt), KEY(UpgradeChecking), KEY(UpgradeChannelDeprecated), KEY(UpgradeDevBuild),
    KEY(UpgradeFetchFailed), KEY(UpgradeInvalidVersion), KEY(UpgradeAlreadyLatest), KEY(UpgradeForcing),
    KEY(UpgradeAvailableFmt), KEY(UpgradeNoAssetFmt), KEY(UpgradeDownloadingFmt), KEY(UpgradeDownloadFailed),
    KEY(UpgradeVerifying), KEY(UpgradeChecksumFailed), KEY(UpgradeChecksumMismatchFmt),
    KEY(UpgradeChecksumNotFoundFmt), KEY(UpgradeExtractFailed), KEY(UpgradeApplying), KEY(UpgradeApplyFailed),
    KEY(UpgradeSuccessFmt), KEY(ReportNoPending), KEY(ReportHeaderFmt), KEY(ReportCapturedFmt),
    KEY(ReportPreviewOnlyFmt), KEY(ReportSendPrompt), KEY(ReportKept), KEY(ReportDeletedFmt), KEY(ReportSentFmt),
    KEY(ReportConfigFailedFmt), KEY(ReportUploadFailedFmt), KEY(ReportSentDeleteFailedFmt), KEY(ReportUsageBody),
    KEY(CLITelemetryConsentNotice), KEY(CLITelemetryConsentPrompt), KEY(CLITelemetryConsentInvalid),
    KEY(CLITelemetryConsentSaveFailedFmt), KEY(CLITelemetryConsentCleanupFailedFmt), KEY(UsageBody),
};
#undef KEY

// Adds what the walk by position cannot know: rules that follow from a field's name, and a check
// that a translation is not just the English text. After the general rules come texts pinned word
// for word.
TEST(Catalogs, EveryKeyOfTheRecordIsInEachLanguageWithItsPlaceholders) {
  // Entries are counted, not distinct names, so a line listed twice counts twice. Adding or
  // dropping a KEY line has to come with a new number here.
  EXPECT_EQ(std::size(kRecordKeys), 518u);
  const std::pair<std::string_view, const Messages*> catalogs[] = {
      {"en", &English()}, {"zh", &SimplifiedChinese()}, {"zh-TW", &TraditionalChinese()}};
  for (const auto& [name, field] : kRecordKeys) {
    // The English placeholders are worked out once per key and serve as the yardstick for each
    // language in the inner loop. For English itself that comparison is trivially true; what
    // counts there is the check for an empty text.
    const std::vector<std::string> want = placeholders(English().*field);
    // A format says so in its name and takes at least one value.
    if (name.ends_with("Fmt")) {
      // The rule runs one way only. A text may take a value without the suffix, as TrayJobs does
      // with "%d background jobs", and it passes here unnoticed.
      EXPECT_FALSE(want.empty()) << name;
    }
    // Names read the same in every language; every other text is translated,
    // not the English one carried over.
    const bool aName = name == "ArgLanguageEn" || name == "ArgLanguageZh" || name == "WorkModeVedidaduLabel" ||
                       (name.starts_with("Protocol") && name.ends_with("Name"));
    // The name exception lifts only the "must differ from English" check; non-empty text and equal
    // placeholders are still required. ProtocolOpenAIName falls under it by prefix and suffix,
    // while ProtocolOpenAIDesc does not and has to be translated.
    for (const auto& [lang, m] : catalogs) {
      if (lang != "en" && !aName) {
        // Each Chinese text is compared with English only, never with the other Chinese one, so
        // Simplified and Traditional may share a wording where the characters are the same.
        EXPECT_NE(m->*field, English().*field) << lang << " " << name;
      }
      // The parentheses are needed: a member call binds tighter than ->*, so without them empty()
      // would be looked up on the member pointer instead of on the text.
      EXPECT_FALSE((m->*field).empty()) << lang << " " << name;
      EXPECT_EQ(placeholders(m->*field), want) << lang << " " << name << ": " << m->*field;
    }
  }
  // The texts the record fixes.
  const struct {
    // The field is held as a member pointer so that one row can be read from the three catalogs in
    // turn.
    std::string_view Messages::*field;
    std::string_view en, zh, tw;
  } fixed[] = {
      {&Messages::TrayOpen, "Open Quillmot Kestry", "打开 Quillmot Kestry", "打開 Quillmot Kestry"},
      {&Messages::TrayCloseToTray, "Keep running when the window is closed", "关掉窗口也继续跑", "關掉視窗也繼續跑"},
      {&Messages::TrayJobs, "%d background jobs", "%d 个后台任务在跑", "%d 個背景工作在跑"},
  };
  // No parentheses are needed around f.field, since the plain dot binds before .* does. These rows
  // pin exact wording, so a deliberate change to one of the texts must be repeated here.
  for (const auto& f : fixed) {
    EXPECT_EQ(English().*f.field, f.en);
    EXPECT_EQ(SimplifiedChinese().*f.field, f.zh);
    EXPECT_EQ(TraditionalChinese().*f.field, f.tw);
  }
  // Only the English wording is fixed for these; their translations are held just by the general
  // rules above. The placeholders are part of the literals, so swapping a %q for a %s in a text
  // fails here as well.
  const std::pair<std::string_view Messages::*, std::string_view> english[] = {
      {&Messages::TurnCancelled, "cancelled — back to prompt"},
      {&Messages::ApprovalNeededWithSubjectFmt, "approval needed: %s %s"},
      {&Messages::MemoryApprovalArchiveFmt, "Archive memory %q"},
      {&Messages::SandboxEscapeSubjectPrefix, "run unconfined once: "},
      {&Messages::ConfigWriteSubjectPrefix, "write Quillmot config: "},
      {&Messages::PermissionSaveFailedFmt, "permission save failed for %s: %v"},
      {&Messages::ShellExecEmpty, "usage: !<command>  (e.g. !ls -la)"},
      {&Messages::ShellExecTimeoutFmt, "shell command timed out (> %s)"},
  };
  for (const auto& [field, text] : english) EXPECT_EQ(English().*field, text);
}

// Each row gives a setting and an environment and tells which catalog came out by its TrayQuit
// text, which differs in the three. The rows fix less obvious outcomes too: "zh_Hant_HK" gives
// Traditional but "zh-HK" Simplified, and "Chinese Traditional" is recognised as Traditional while
// "Chinese (Traditional)_Taiwan" ends up Simplified. In the row with "fr" and "C" neither value
// names a catalog, so the search goes on to LANG and finds zh_CN.
TEST(Catalogs, TheLanguageIsTheFirstCandidateThatNamesOne) {
  struct Case {
    // The setting as the user stored it, before the loop filters it. The row with "zh-TW" is there
    // for that filter: the value is dropped, LANG decides, and English is expected.
    std::string configured;
    // Only the variables a row cares about; the lookup reports the others as empty. The test
    // therefore never reads the real environment through this function.
    std::map<std::string, std::string> env;
    std::string want;  // the catalog's TrayQuit
  } cases[] = {
      {"zh", {{"LANG", "en_US.UTF-8"}}, "退出 Quillmot"},
      {"zh-TW", {{"LANG", "en_US.UTF-8"}}, "Quit Quillmot"},
      {"", {{"LANG", "zh_TW.UTF-8"}}, "離開 Quillmot"},
      {"", {{"LANG", "zh_Hant_HK"}}, "離開 Quillmot"},
      {"", {{"LANG", "zh-HK"}}, "退出 Quillmot"},
      {"", {{"LANG", "Chinese (Traditional)_Taiwan"}}, "退出 Quillmot"},
      {"", {{"LANG", "Chinese Traditional"}}, "離開 Quillmot"},
      {"", {{"QUILLMOT_LANG", "fr"}, {"LC_ALL", "C"}, {"LANG", "zh_CN"}}, "退出 Quillmot"},
      {"", {{"LC_MESSAGES", "ja_JP"}}, "Quit Quillmot"},
      {"", {}, "Quit Quillmot"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment. An absent variable comes back as an empty string, not
    // as an error. The key is turned into a std::string because this map has no lookup by view.
    // The row is captured by reference, which is fine since the lambda is used only within the
    // same turn of the loop.
    auto env = [&c](std::string_view key) {
      auto it = c.env.find(std::string(key));
      return it == c.env.end() ? std::string() : it->second;
    };
    // The desktop passes its setting only when it is en or zh.
    std::string configured = c.configured == "en" || c.configured == "zh" ? c.configured : "";
    // CatalogFor returns a catalog by value, and the temporary lives until the end of this
    // statement, long enough for the comparison. The failure message shows the unfiltered setting,
    // so rows driven by the environment print an empty one.
    EXPECT_EQ(CatalogFor(configured, env).TrayQuit, c.want) << c.configured;
  }
  // Surrounding blanks, letter case and the underscore do not matter to the result. "C" is a valid
  // locale but names no language, hence the empty answer.
  EXPECT_EQ(normalize(" ZH_tw "), "zh-TW");
  EXPECT_EQ(normalize("English"), "en");
  EXPECT_EQ(normalize("C"), "");
}

// Most expectations compare with the catalog's own fields, so the wording can change freely; only
// the opening of the English 429 text is pinned. A status or hint without a text of its own, such
// as 404 or "other", must give an empty view, which callers can tell apart from a message.
TEST(Catalogs, ProviderTextsByStatusAndHint) {
  const Messages& m = English();
  EXPECT_EQ(m.ProviderStatusMessage(403), m.ProviderErrAuth);
  EXPECT_EQ(m.ProviderStatusMessage(429), m.ProviderErrRateLimited);
  EXPECT_TRUE(m.ProviderStatusMessage(429).starts_with("Rate limit reached (HTTP 429)"));
  EXPECT_EQ(m.ProviderStatusMessage(404), "");
  EXPECT_EQ(m.ProviderHintMessage("dropped_tool_call_reasoning"), m.ProviderErrDroppedReasoning);
  EXPECT_EQ(m.ProviderHintMessage("other"), "");
  // Repeats the lookup on another catalog to show that the method reads the fields of the object
  // it is called on and is not tied to the English texts.
  EXPECT_EQ(SimplifiedChinese().ProviderStatusMessage(503), SimplifiedChinese().ProviderErrServerBusy);
}

}  // namespace
}  // namespace qm::i18n
