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
      .StreamInterruptedFmt = "model stream interrupted after recovery attempts: {}. The partial response was kept; "
                              "retry or ask Quillmot to continue",
      .StreamDisconnectedFmt = "model stream disconnected before completion after retry attempts: {}. Check the "
                               "provider/proxy connection, then retry or ask Quillmot to continue",
      .ProviderErrBadRequest = "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — "
                               "please report it if it persists.",
      .ProviderErrAuth = "Authentication failed (HTTP 401): your API key is missing or unset. Add it to .env or run "
                         "`quillmot setup`.",
      .ProviderErrInsufficientBalance = "Insufficient balance (HTTP 402): your account is out of credit. Top up "
                                        "your account, then retry.",
      .ProviderErrUnprocessable = "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely "
                                  "a bug — please report it if it persists.",
      .ProviderErrRateLimited = "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — "
                                "slow down or try again shortly.",
      .ProviderErrServer = "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it "
                           "keeps failing, try again later.",
      .ProviderErrServerBusy = "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try "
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
      .ProviderErrOutputSensitive = "MiniMax rejected the generated output during content review (error 1027). "
                                    "Adjust the request and try again, or use another provider if the rejection "
                                    "persists.",
      .SandboxUnavailableReason = "Windows does not provide an OS-level Bash sandbox for this command. Run it "
                                  "unconfined one time? This bypasses OS isolation for this command only.",
      .SandboxStartFailedReason = "The OS sandbox could not start this command. Run it unconfined one time? This "
                                  "bypasses OS isolation for this command only.",
      // ---- href ----
      .ImagesUnfit = "%d attached image(s) were not sent, because no model would accept them: %s",
      .ImagesNotReadable = "this model cannot read images — %d attached, handed to a delegated read instead",
      .ImagesNeedVisionRole = "this model cannot read images — %d attached and going nowhere. %s can read them: "
                              "assign it to the vision role in Settings › Models › Roles.",
      .ImagesDropped = "this model cannot read images — %d attached and dropped before the request. No configured "
                       "model reads images.",
  };
  return english;
}

}  // namespace qm::i18n
