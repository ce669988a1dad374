/*
 * Runs a sub-agent on a given session and turns the outcome into an answer or an error for the
 * parent. RunSubAgentWithSession derives a child context from the caller's, wraps the task in
 * notices, runs the child and composes its last answer; when a review report is required but
 * absent, it runs the child once more. Once the child has run, its evidence is merged into the
 * caller's ledger before any return. The read-only entry point filters the registry and then takes
 * the same path. Write claims and upstream results travel in the context, under keys private to
 * this code.
 */
#include "agent/delegation/subagent_exec.h"

#include <chrono>
#include <filesystem>

#include "agent/budget.h"
#include "agent/call_context.h"
#include "agent/context/transient_blocks.h"
#include "agent/delegation/subagent_run.h"
#include "agent/readonly.h"
#include "agent/salvage.h"
#include "agent/subagent/profiles.h"
#include "evidence/context.h"
#include "jobs/jobs.h"
#include "memory/memory.h"
#include "planmode/planmode.h"
#include "platform/confined_root.h"
#include "sessiontemp/sessiontemp.h"
#include "store/identity.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/call_context.h"
#include "turntext/plan_notice.h"

namespace qm::agent {
namespace {

const ContextKey<subagent::WritePathSet> kWriteClaimKey{"agent.subagentWriteClaim"};
const ContextKey<std::vector<subagent::UpstreamResult>> kUpstreamKey{"agent.upstream"};

constexpr int64_t kUpstreamBudget = 8192;

// The %q takes the review kind, so the text must go through Sprintf before use, and a literal
// percent sign in it would have to be doubled.
constexpr std::string_view kReviewContract =
    "<review-report-contract event=\"SubagentReviewReport\">\nBefore your final answer you MUST call the review_report "
    "tool exactly once with kind=%q, your verdict (pass | warn | block), reviewed_paths listing only files you "
    "actually read this run, and your findings. The host discards a review run that ends without a successful "
    "review_report call — your prose summary alone does not count.\n</review-report-contract>";

constexpr std::string_view kReviewNudge =
    "You finished the review without calling the review_report tool, so the host cannot accept the run yet. Do not "
    "redo the review. Call review_report now with kind=%q, your verdict (pass | warn | block), reviewed_paths listing "
    "only the files you actually read in this conversation, and the findings you already reported. Then restate your "
    "final verdict in one sentence.";

constexpr std::string_view kNoVerdict =
    "[no recorded verdict] The reviewer did not submit a review_report, so the host holds no verdict for this run: "
    "nothing below was checked against its receipts, and a blocking finding here will not stop delivery on its "
    "own.\n\n";

// A review kind names the dump file, so it must be one plain file-name segment.
bool plainSegment(std::string_view s) {
  // The loop below allows dots, so "." and ".." need their own test. A slash fails in the loop,
  // which keeps "a/b" from naming another directory.
  if (s.empty() || s == "." || s == ".." || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A child without a ledger counts as having no report.
bool hasReviewReport(const Agent& child, std::string_view kind) {
  auto ledger = child.Ledger();
  return ledger && ledger->HasSuccessfulReviewReportOfKind(kind);
}

}  // namespace

const std::string_view kSubagentCompletionContract =
    "<completion-contract>\n"
    "End this sub-task by calling complete_subtask exactly once, as your final tool call.\n"
    "In it, state the acceptance criteria you were held to.\n"
    "For each criterion, attach the command you ran or the paths you changed.\n"
    "The host checks every citation against what it observed and lowers any claim it cannot back.\n"
    "So cite real work only.\n"
    "Put anything you assumed rather than verified in unresolved.\n"
    "</completion-contract>";

// Ends in a blank line because it is put straight in front of the task with no separator.
const std::string_view kSubagentStartNotice =
    "<subagent-context event=\"SubagentStart\">\nBefore acting, check the available skills and tools. If a relevant "
    "skill is available, invoke it before continuing. Delegate to another sub-agent only when the task genuinely "
    "benefits from isolated context and the delegation tool is available.\n</subagent-context>\n\n";

Context WithSubagentWriteClaim(const Context& ctx, subagent::WritePathSet claim) {
  return WithValue(ctx, kWriteClaimKey, std::move(claim));
}

// An unset claim reads as an empty set, so callers cannot tell the two apart.
subagent::WritePathSet SubagentWriteClaim(const Context& ctx) {
  const auto* v = ctx.Value(kWriteClaimKey);
  return v ? *v : subagent::WritePathSet{};
}

Context WithUpstreamResults(const Context& ctx, std::vector<subagent::UpstreamResult> results) {
  return WithValue(ctx, kUpstreamKey, std::move(results));
}

std::vector<subagent::UpstreamResult> UpstreamResults(const Context& ctx) {
  const auto* v = ctx.Value(kUpstreamKey);
  return v ? *v : std::vector<subagent::UpstreamResult>{};
}

std::string upstreamNote(const Context& ctx) { return subagent::renderUpstreamNote(UpstreamResults(ctx), kUpstreamBudget); }

std::string subagentWorkspaceContext(std::string_view root) {
  const std::string trimmed = text::Trimmed(root);
  if (trimmed.empty()) return "";
  return "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: " + text::Quote(trimmed) +
         "\nFile tools interpret relative paths against this workspace. For project inspection, prefer \".\" or "
         "relative paths unless the user explicitly named another absolute path.\n</workspace-context>";
}

// Cuts the child's tools off from the parent's goal recorder, memory queue and job manager, but
// carries plan mode over from the original context.
Context childToolIdentityContext(const Context& ctx) {
  Context c = tool::WithoutGoalTurnRecorder(ctx);
  c = memory::ContextWithQueue(c, memory::NoQueue());
  c = jobs::WithoutManager(c);
  return planmode::WithActive(c, PlanModeFromContext(ctx));
}

// Searches backwards and skips blank assistant messages: after "Done" followed by "  ", the result
// is "Done". The content is returned untrimmed, and empty means no answer was found.
std::string latestAssistantAnswer(const SessionPtr& session) {
  if (!session) return "";
  const auto msgs = session->Snapshot();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  }
  return "";
}

// Fresh means exactly one message, the system prompt; an empty session does not qualify. It has to
// be asked before the child runs, since a run adds messages.
bool isFreshSubagentSession(const SessionPtr& session) {
  if (!session) return false;
  const auto msgs = session->Snapshot();
  return msgs.size() == 1 && msgs.front().Role == "system";
}

// Returns a suffix ready to append to an error message, or an empty string when any step fails, so
// a failed dump never hides the error being reported.
std::string dumpFailedSubagentSession(std::string_view archive_dir, std::string_view kind, const SessionPtr& session) {
  if (text::TrimSpace(archive_dir).empty() || !session || !plainSegment(kind)) return "";
  const std::filesystem::path dir = std::filesystem::path(std::string(archive_dir)) / "subagent-report-failures";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "";
  auto root = platform::ConfinedRoot::Open(dir.string());
  if (!root) return "";
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultClock().Now().time_since_epoch()).count();
  // The kind comes first and the clock's nanoseconds keep later dumps apart: kind "security" at 17
  // gives "security-17.jsonl".
  const std::string name = text::Sprintf("%s-%d.jsonl", kind, nanos);
  auto file = (*root)->CreateNew(name, 0600);
  if (!file) return "";
  // The whole transcript is encoded before the first write, so a message that cannot be encoded
  // leaves no partial transcript behind.
  std::string body;
  for (const auto& m : session->Snapshot()) {
    auto line = store::EncodeTranscriptLine(m);
    if (!line) return "";
    body += *line;
    if (!body.ends_with('\n')) body += '\n';
  }
  if (!(*file)->WriteAll(body)) return "";
  return "; transcript dumped to " + (dir / name).string();
}

void mergeChildEvidence(const Context& ctx, const Agent* child) {
  if (!child) return;
  auto parent = evidence::LedgerFromContext(ctx);
  auto own = child->Ledger();
  // A child may share its parent's ledger; merging that into itself would add its receipts a
  // second time.
  if (!parent || !own || parent == own) return;
  parent->MergeChild(own->Receipts());
}

// Builds a new registry and leaves the given one unchanged; null gives an empty one. A tool must
// call itself read-only and not be a destructive MCP tool. An installed MCP tool also needs
// authorization, and a tool that changes the host passes only under the MCP startup exception.
std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* registry) {
  auto out = std::make_shared<tool::Registry>();
  if (!registry) return out;
  for (const auto& name : registry->Names()) {
    auto t = registry->Get(name);
    if (!t || !t->ReadOnly() || mcpDestructive(t)) continue;
    if (isInstalledMCPTool(t) && !mcpAuthorized(t)) continue;
    if (readOnlyHostMutator(t) && !readOnlyExecutionAllowsMCPStartup(t)) continue;
    out->Add(t);
  }
  return out;
}

Result<std::string> RunSubAgentWithSession(const Context& ctx, provider::ProviderPtr provider,
                                           std::shared_ptr<tool::Registry> registry, SessionPtr session,
                                           std::string_view input_in, Options options, event::SinkPtr sink) {
  if (!session) return Fail(Error::New("sub-agent session is nil"));
  // The limits bound for the parent's run are not the child's.
  Context childCtx = withoutRunStepLimit(tool::WithoutGoalTurnRecorder(ctx));
  // The child gets the queue from its own options or none, so it never inherits the parent's by
  // accident.
  childCtx = memory::ContextWithQueue(childCtx, options.MemoryQueue ? options.MemoryQueue : memory::NoQueue());
  if (!options.Jobs) childCtx = jobs::WithoutManager(childCtx);
  sessiontemp::Manager temp = sessiontemp::New();
  temp.Retain();
  // Releases the temp manager on every return path. It is declared before the child, so the child
  // is destroyed first and the manager outlasts it.
  struct tempRelease {
    sessiontemp::Manager m;
    ~tempRelease() { m.Release(); }
  } releaseTemp{temp};
  childCtx = sessiontemp::WithManager(childCtx, temp);
  if (options.SubagentDepth > 0) childCtx = WithSubagentDepth(childCtx, options.SubagentDepth);

  std::string input(input_in);
  // Taken before any notice is added, so that the classifier sees the bare task.
  if (text::TrimSpace(options.ClassifierTaskText).empty()) options.ClassifierTaskText = input;
  const bool planMode = PlanModeFromContext(ctx);
  // Each prefix goes in front of the last, so the final order is plan notice, start notice, task,
  // review contract. The freshness test keeps a continued session from getting the start notice
  // again.
  if (options.SubagentDepth > 0 && isFreshSubagentSession(session)) input = std::string(kSubagentStartNotice) + input;
  if (planMode && input.find(turntext::kPlanModeWorkflowNotice) == std::string::npos)
    input = std::string(turntext::kPlanModeWorkflowNotice) + "\n\n" + input;
  const std::string kind = options.RequireReviewReportKind;
  if (!kind.empty()) input += "\n\n" + text::Sprintf(kReviewContract, kind);
  options.RequireVisibleFinal = true;
  // Copied out here because options is moved into the child below and must not be read afterwards.
  const std::string classifier = options.ClassifierTaskText;
  const bool vedidadu = options.VedidaduProfile;
  const std::string archive = options.ArchiveDir;
  AgentPtr child = newDelegatedAgent(childCtx, std::move(provider), std::move(registry), session, std::move(sink),
                                     std::move(options));
  child->SetPlanMode(planMode);
  // The write claim comes from the caller's context. The lambda captures by reference, so it may
  // only be used inside this function.
  auto compose = [&](std::string_view answer) {
    return composeSubagentAnswer(childCtx, answer, child.get(), classifier, SubagentWriteClaim(ctx));
  };

  if (Error err = child->Run(childCtx, input)) {
    // Merged before the salvage attempt, so work done in a failed run still counts for the parent
    // whether or not an answer is saved.
    mergeChildEvidence(ctx, child.get());
    // The original options were moved away, so a new set carries just the review kind.
    Options salvageOptions;
    salvageOptions.RequireReviewReportKind = kind;
    auto [answer, salvaged] = salvageReadinessExhaustedAnswer(child, session, err, salvageOptions);
    if (salvaged) return compose(answer);
    return Fail(text::GoErrorf("sub-agent: %w", err));
  }
  if (!kind.empty() && !hasReviewReport(*child, kind)) {
    // One nudge, keeping what the review already proved.
    child->KeepEvidenceForNextRun();
    // Runs the same child on the same session, so the reviewer still has its earlier reading and
    // findings in view and only has to file the report.
    if (Error err = child->Run(childCtx, text::Sprintf(kReviewNudge, kind))) {
      mergeChildEvidence(ctx, child.get());
      return Fail(text::GoErrorf("sub-agent: %w", err));
    }
    if (!hasReviewReport(*child, kind)) {
      mergeChildEvidence(ctx, child.get());
      const std::string answer = latestAssistantAnswer(session);
      // An ordinary review keeps its prose under a warning that no verdict was recorded. With
      // VedidaduProfile set, or with no answer at all, the run fails with a typed error that
      // callers can tell from other failures.
      if (!vedidadu && !answer.empty()) return compose(std::string(kNoVerdict) + answer);
      subagent::ReviewUnavailableError unavailable{kind, 1, dumpFailedSubagentSession(archive, kind, session)};
      return Fail(Error::Typed(unavailable, unavailable.Error()));
    }
  }
  mergeChildEvidence(ctx, child.get());
  const std::string answer = latestAssistantAnswer(session);
  // A run can end without an error and still hold no visible text; that counts as a failure rather
  // than an empty answer.
  if (answer.empty()) return Fail(Error::New("sub-agent finished without producing a final answer"));
  return compose(answer);
}

Result<std::string> RunReadOnlySubAgentWithSession(const Context& ctx, provider::ProviderPtr provider,
                                                   std::shared_ptr<tool::Registry> registry, SessionPtr session,
                                                   std::string_view input, Options options, event::SinkPtr sink) {
  // Both flags are overwritten, whatever the caller set in its options.
  options.ReadOnlyExecution = true;
  options.PlannerMCPExecution = false;
  // The child is given the filtered copy, so tools dropped there are not in the registry it
  // receives.
  return RunSubAgentWithSession(ctx, std::move(provider), strictReadOnlyExecutionRegistry(registry.get()),
                                std::move(session), input, std::move(options), std::move(sink));
}

}  // namespace qm::agent
