// The active UI message catalog: the texts the core shows in the user's
// language. Only English is built so far.
#pragma once

#include <string_view>

namespace qm::i18n {

struct Messages {
  std::string_view GoalSetFmt;        // one "{}" for the goal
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
};

// The catalog in use.
const Messages& Active();

}  // namespace qm::i18n
