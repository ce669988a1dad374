/*
 * Runs the one-time configuration migrations, keeps their results and later reports them as
 * notices. runLegacyMigrations comes first and gathers one result per step,
 * dropHandledDeepSeekParseError may then clear an error the user has already seen, and
 * emitMigrationNotices reads what is left together with the loaded configuration. Errors travel as
 * values in legacyMigrations, so a failed step does not hold up the next. migrateLegacySources
 * stands apart and deals with stored data, not with configuration keys.
 */
#include "boot/migrate.h"

#include "config/decode.h"
#include "config/migrate/migrate_deepseek.h"
#include "config/migrate/migrate_retired.h"
#include "event/notice.h"
#include "migration/migration.h"
#include "storage/storage.h"

namespace qm::boot {

namespace {

constexpr std::string_view kDeepSeekUpgradeText =
    "Your unmodified legacy OpenAI Chat Completions configuration now uses DeepSeek's recommended Anthropic endpoint "
    "with server-side web search. Existing model names and pricing were preserved. The first request starts a new "
    "provider cache prefix; later requests rebuild normal prefix-cache reuse.";
// Shown both when the keys were removed and when they were only ignored, so the wording must be
// true in either case. An error notice appends another sentence, so the text has to end with a
// full stop; the three texts below follow the same rule.
constexpr std::string_view kStepLimitText =
    "[agent].max_steps and planner_max_steps are no longer used; Quillmot now manages interactive progress "
    "automatically. Use [bot].max_steps for unattended bot sessions.";
constexpr std::string_view kRedactionText =
    "[secrets].redact_tool_output no longer has any effect: ordinary model/tool content and local session/job "
    "artifacts now preserve their original text. Explicit diagnostics still redact credential values.";
constexpr std::string_view kMemoryCompilerText =
    "The Memory v5 execution compiler has been removed from Quillmot: [agent].memory_compiler no longer has any "
    "effect, user turns are never replaced by compiled execution contracts, and no compiler state is written. Old "
    "transcripts containing compiled turns still display normally.";
constexpr std::string_view kCompactionText =
    "Context maintenance now uses a single automatic compact_ratio (default 0.85). soft_compact_ratio, "
    "tool_result_snip_ratio, compact_force_ratio, cold_resume_prune, and context_editing were removed from config.";

// A failure counts as unchanged, so an outcome made here never has both changed and err set.
migrationOutcome outcomeOf(const Result<bool>& r) {
  if (!r) return {false, r.error()};
  return {*r, Error()};
}

// op decides who is addressed: true makes an operator notice, false an ordinary one.
void emitNotice(event::Sink& sink, event::Level level, std::string_view text, std::string detail, bool op) {
  sink.Emit(op ? event::OperatorNotice(level, std::string(text), std::move(detail))
               : event::Notice(level, std::string(text), std::move(detail)));
}

}  // namespace

legacyMigrations runLegacyMigrations(std::string_view root) {
  legacyMigrations m;
  // The import goes first, so that a configuration it brings over is in place before the steps
  // that edit configuration keys.
  m.config = config::MigrateLegacyIfNeededForRoot(root);
  m.deepSeek = outcomeOf(config::MigrateLegacyDeepSeekProtocolUserConfig());
  m.stepLimits = outcomeOf(config::MigrateLegacyAgentStepLimitsForRoot(root));
  m.redactToolOutput = outcomeOf(config::MigrateLegacyRedactToolOutputForRoot(root));
  m.memoryCompiler = outcomeOf(config::MigrateLegacyMemoryCompilerForRoot(root));
  m.compaction = outcomeOf(config::MigrateLegacyMultiThresholdCompactionForRoot(root));
  return m;
}

void dropHandledDeepSeekParseError(legacyMigrations& m, bool warningsHandled) {
  // Only a parse error is cleared, because the load warnings have already told the user about it.
  // Other failures, such as provider tables that could not be mapped, appear in no load warning
  // and stay.
  if (warningsHandled && m.deepSeek.err && As<config::TOMLParseError>(m.deepSeek.err)) m.deepSeek.err = Error();
}

void emitMigrationNotices(const legacyMigrations& m, const config::Config& cfg, event::Sink& sink) {
  // An error takes precedence over a finished import, so at most one of the two notices is sent.
  // If there was nothing to import, neither is.
  if (m.config.Err) {
    emitNotice(sink, event::Level::kWarn, "Config migration did not complete.",
               "config migration from ~/.quillmot failed: " + m.config.Err.Message(), true);
  } else if (m.config.Migrated) {
    emitNotice(sink, event::Level::kInfo, m.config.Migrated->Notice(), "", true);
  }
  if (m.deepSeek.changed) {
    emitNotice(sink, event::Level::kInfo, "DeepSeek official access was upgraded to Anthropic Messages.",
               std::string(kDeepSeekUpgradeText), false);
  } else if (m.deepSeek.err) {
    emitNotice(sink, event::Level::kWarn, "DeepSeek protocol migration did not complete.", m.deepSeek.err.Message(),
               false);
  }
  // The loaded configuration can report old keys that it skipped even when the migration changed
  // nothing, so both sources are needed to choose the notice.
  const bool ignored = cfg.IgnoredLegacyAgentStepLimits();
  // Removed or ignored keys without an error give the information notice. If keys were ignored and
  // the removal failed, the user gets a warning with the explanation and the error. An error with
  // no ignored keys goes to the operator alone. With none of these, nothing is sent.
  if ((m.stepLimits.changed || ignored) && !m.stepLimits.err) {
    emitNotice(sink, event::Level::kInfo, "Deprecated agent step limits were removed.", std::string(kStepLimitText),
               false);
  } else if (ignored && m.stepLimits.err) {
    emitNotice(sink, event::Level::kWarn, "Deprecated agent step limits were ignored.",
               std::string(kStepLimitText) +
                   " The old keys were ignored but could not be removed: " + m.stepLimits.err.Message(),
               false);
  } else if (m.stepLimits.err) {
    emitNotice(sink, event::Level::kWarn, "Deprecated agent step-limit migration did not complete.",
               m.stepLimits.err.Message(), true);
  }
  // From here on the outcome alone decides and the loaded configuration is not asked: an error
  // gives a warning, a change gives an information notice, and an untouched file gives nothing.
  if (m.redactToolOutput.err) {
    emitNotice(sink, event::Level::kWarn, "Deprecated redact_tool_output setting was ignored.",
               std::string(kRedactionText) + " The old key could not be removed: " + m.redactToolOutput.err.Message(),
               true);
  } else if (m.redactToolOutput.changed) {
    emitNotice(sink, event::Level::kInfo, "Deprecated redact_tool_output setting was removed.",
               std::string(kRedactionText), true);
  }
  if (m.memoryCompiler.err) {
    emitNotice(
        sink, event::Level::kWarn, "Deprecated memory_compiler setting was ignored.",
        std::string(kMemoryCompilerText) + " The old key could not be removed: " + m.memoryCompiler.err.Message(),
        true);
  } else if (m.memoryCompiler.changed) {
    emitNotice(sink, event::Level::kInfo, "Deprecated memory_compiler setting was removed.",
               std::string(kMemoryCompilerText), true);
  }
  if (m.compaction.err) {
    emitNotice(sink, event::Level::kWarn, "Deprecated multi-threshold compaction keys were ignored.",
               std::string(kCompactionText) + " The old keys could not be removed: " + m.compaction.err.Message(),
               true);
  } else if (m.compaction.changed) {
    emitNotice(sink, event::Level::kInfo, "上下文维护已简化为单一自动压缩阈值。", std::string(kCompactionText), true);
  }
}

void migrateLegacySources(const event::SinkPtr& sink, bool rebuild) {
  // A rebuild skips everything below, the recording of relocated roots included.
  if (rebuild) return;
  (void)migration::MigrateLegacyMemorySources(sink);
  (void)migration::MigrateLegacySessionSources(sink);
  (void)migration::AdoptRelocatedStateEntries(sink);
  // Runs last, after the state entries have been adopted. The results of the three calls above are
  // discarded, so an error returned by one of them does not prevent this step.
  storage::RecordRelocatedRoots();
}

}  // namespace qm::boot
