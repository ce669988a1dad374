// The maintenance decision before every model request: estimate what the
// model would see, fold when it crosses the trigger or must fit, judge how
// the fold ended and record what did not work.
#include <fmt/format.h>

#include "agent/context/context_manager.h"
#include "log/log.h"
#include "provider/errors.h"
#include "provider/normalize.h"

namespace qm::agent {

namespace {

// Keeps kContextOverflowCompactionFailed as the cause, so the kind of failure survives beside the
// readable reason.
Error exceedsLimit(std::string_view reason) {
  return Error::WithCause(fmt::format("{}: {}", kContextOverflowCompactionFailed.Message(), reason),
                          kContextOverflowCompactionFailed);
}

// Joins both errors as the cause, so the summary error stays reachable and is not flattened into
// text.
Error exceedsLimitWrapping(const Error& err) {
  return Error::WithCause(fmt::format("{}: {}", kContextOverflowCompactionFailed.Message(), err.Message()),
                          Error::Join({kContextOverflowCompactionFailed, err}));
}

}  // namespace

// Each part holds references to those built before it, so the members must be declared in this
// same order. SessionPath may already be moved from when window_ and folds_ receive s.
ContextManager::ContextManager(ContextHost& host, ContextSettings s)
    : host_(host),
      projection_(host, s.WorkspaceID, s.ModelRef, std::move(s.SessionPath)),
      window_(host, projection_, s),
      folds_(host, window_, projection_, s),
      recall_(host, window_, projection_, folds_) {}

void ContextManager::forgetSession() {
  window_.forgetSession();
  // The memo is keyed by rewrite version only: it would answer for the old session.
  projection_.forgetSession();
}

preparedContext ContextManager::currentPrepared() const {
  preparedContext p;
  p.messages = projection_.modelVisibleMessages();
  p.tokens = window_.estimatedVisibleRequestTokens(p.messages);
  p.projectionVersion = projection_.currentProjectionVersion();
  return p;
}

Result<preparedContext> ContextManager::Prepare(const Context& ctx, const maintenanceRequest& req) {
  return prepareOnce(ctx, req);
}

Result<preparedContext> ContextManager::prepareOnce(const Context& ctx, const maintenanceRequest& req) {
  // No session yields an empty context and no error.
  if (!host_.Session()) return preparedContext{};
  preparedContext p = currentPrepared();
  if (window_.effectiveContextWindow() <= 0 || p.messages.empty()) return p;
  foldDecision d;
  d.req = req;
  d.tokens = p.tokens;
  d.foldTrigger = window_.compactTrigger();
  d.hardCeiling = window_.hardInputCeiling();
  const std::string& trigger = req.trigger;
  // Outcomes are recorded under a hash of the visible messages, so a changed view is looked up as
  // a new input.
  d.inputHash = projection_.contextMaintenanceInputHash(p.messages);
  auto [blocked, reason] = projection_.contextMaintenanceBlocked(d.inputHash);
  // A blocked input is not folded again unless the user asks. Below the ceiling the unfolded
  // context still fits and is returned; otherwise the request cannot go out.
  if (blocked && trigger != "manual") {
    if (trigger == "overflow" || d.tokens >= d.hardCeiling) return Fail(exceedsLimit(reason));
    return p;
  }
  // Must come before the check below, or a view that has shrunk under the trigger would stay
  // paused.
  if (d.tokens < d.foldTrigger) projection_.setStuck(false);
  if (projection_.stuck() && trigger == "pressure") return p;
  // With a trigger of 80 and a ceiling of 100, 85 tokens fold unforced, 100 fold forced, and 50
  // fold only on request or after an overflow.
  d.forced = req.force || trigger == "manual" || trigger == "overflow" || d.tokens >= d.hardCeiling;
  if (d.tokens >= d.foldTrigger || d.forced) return foldContext(ctx, std::move(p), d);
  return p;
}

Result<preparedContext> ContextManager::foldContext(const Context& ctx, preparedContext p, const foldDecision& d) {
  const std::string& trigger = d.req.trigger;
  const bool manual = trigger == "manual";
  const bool must_fit = !manual && (trigger == "overflow" || d.tokens >= d.hardCeiling);
  const bool at_ceiling = trigger == "overflow" || d.tokens >= d.hardCeiling;
  auto [unchanged, err] = folds_.compactToProjection(ctx, trigger, d.req.focus, d.forced, must_fit);
  // compactToProjection returns true for unchanged along with its errors, so the error has to be
  // examined first.
  if (err) {
    // Cancellation says nothing about this input, so no outcome is recorded against it.
    if (Is(err, kCanceled) || ctx.Done()) return Fail(err);
    if (Is(err, kConversationChanged) && !manual) {
      const std::string reason = "context changed during summary; automatic retry blocked for this generation";
      projection_.recordContextMaintenanceOutcome(d.inputHash, trigger, "summary", "blocked", reason);
      if (at_ceiling) return Fail(exceedsLimit(reason));
      return p;
    }
    const bool blocked = Is(err, kSummarizerOutputTruncated) || Is(err, kCheckpointRejected);
    projection_.recordContextMaintenanceOutcome(d.inputHash, trigger, "summary", blocked ? "blocked" : "failed",
                                                "context summary failed: " + err.Message());
    if (manual) return Fail(err);
    // A failed automatic fold below the ceiling is no error for the caller, because the old
    // context still fits.
    if (d.tokens < d.hardCeiling && trigger != "overflow") return p;
    return Fail(exceedsLimitWrapping(err));
  }
  if (unchanged) {
    // The region stops at the running turn, so finding none now does not mean none later.
    // Returning before the record keeps this input from being marked blocked.
    if (trigger == "pressure") {
      const int64_t active = host_.ActiveTurnCreatedAt();
      if (active != 0) {
        if (SessionPtr s = host_.Session()) {
          for (const auto& m : s->Snapshot()) {
            if (m.Role == "user" && m.CreatedAt == active) return p;
          }
        }
      }
    }
    const std::string reason = manual ? "no foldable region remains"
                                      : "context is above the maintenance threshold but no foldable region remains";
    projection_.recordContextMaintenanceOutcome(d.inputHash, trigger, "summary", "blocked", reason);
    // CompactNow also sets force, so this test must precede the next one, or a small manual fold
    // would be reported as an overflow.
    if (manual && d.tokens < d.hardCeiling) return Fail(rejectCheckpoint(reason));
    if (trigger == "overflow" || d.req.force || d.tokens >= d.hardCeiling) return Fail(exceedsLimit(reason));
    return p;
  }
  // The commit replaced the projection, so p is out of date and the view is measured again.
  preparedContext next = currentPrepared();
  if (manual) return next;
  // Acceptance used a different estimator, so an accepted fold can still land here. The outcome is
  // filed under the new view's hash, which is what the next call will look up.
  if (next.tokens >= d.foldTrigger) {
    const std::string reason =
        fmt::format("summary result remains above fold trigger ({} >= {})", next.tokens, d.foldTrigger);
    projection_.recordContextMaintenanceOutcome(projection_.contextMaintenanceInputHash(next.messages), trigger,
                                                "summary", "blocked", reason);
    projection_.setStuck(true);
    if (trigger == "overflow" || next.tokens >= d.hardCeiling) return Fail(exceedsLimit(reason));
    log::Info("agent: context maintenance paused below hard ceiling", {{"reason", reason}});
  }
  return next;
}

Error ContextManager::PrepareContext(const Context& ctx) {
  auto r = Prepare(ctx, maintenanceRequest{"pressure", "", false});
  return r ? Error() : r.error();
}

Error ContextManager::CompactNow(const Context& ctx, std::string_view focus) {
  auto r = Prepare(ctx, maintenanceRequest{"manual", std::string(focus), true});
  return r ? Error() : r.error();
}

}  // namespace qm::agent
