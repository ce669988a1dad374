// The shape gates of bash calls: a call is refused before it runs when the
// host could not read a check's verdict from its exit status, or could not
// audit what it does; a command that mixes a state change with a check may
// still be cleared by an allow rule or a one-word classifier verdict.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "agent/execute_internal.h"
#include "agent/shell_shape.h"
#include "evidence/shell_contract.h"
#include "evidence/verification.h"
#include "shellparse/analysis.h"
#include "text/strings.h"
#include "tool/gate.h"

namespace qm::agent {

namespace {

// Counted in bytes after trimming. A segment of 400 is still sent, one of 401 is not and counts as
// not read-only.
constexpr size_t kClassifiedSegmentLimit = 400;
// Bounds the whole request, from opening the stream to the last chunk. A parent context that ends
// sooner still cuts it short.
constexpr Duration kClassifierTimeout = std::chrono::seconds(20);
constexpr int64_t kClassifierMaxTokens = 64;
// How long an abandoned classifier stream may take to close.
constexpr Duration kAbandonDrain = std::chrono::seconds(2);

// Ends in a blank because the gate appends the list of recommended verifiers directly to it.
constexpr std::string_view kOpaqueInlineText =
    "blocked: delivery mode cannot audit inline interpreter source such as node -e or python -c, so executing it "
    "would become an opaque mutation and invalidate prior verification. For inspection, use read_file/grep or "
    "another host-proven read-only command. For validation, use a conventional verifier such as node --check, a "
    "project test/check/lint command, or a read-only extraction pipeline into the verifier. For an intentional state "
    "change, use a file tool or a script file under the current in_progress todo. ";
constexpr std::string_view kDeclaredMaskedText =
    "blocked: this call declares a check through `verifies`, but its exit status would not answer for the whole "
    "command — a ';', a pipe, or '||' hands the status to a later stage. Run the check as one command or an '&&' "
    "chain so a zero exit proves every segment, or drop `verifies` and run it as an ordinary command.";
constexpr std::string_view kDeclaredOpaqueText =
    "blocked: this call declares a check through `verifies`, but the host cannot statically read what its exit "
    "status proves — a subshell, a here-doc, a background job, or a negation puts the verdict out of reach. Run the "
    "check itself as its own call, with the setup it needs done in an earlier call, or drop `verifies` and run it as "
    "an ordinary command.";
// Shared opening of the masked-exit refusal; one of the two tails below follows it, chosen by the
// profile, hence the blank at the end.
constexpr std::string_view kMaskedExitText =
    "blocked: the trailing echo/printf of $? masks the verifier's exit status, so this command would look "
    "successful even when the check failed. ";
constexpr std::string_view kMaskedExitDeliveryTail =
    "Run the verifier or read-only extraction pipeline by itself and let its exit status be the tool result; for "
    "example: tail ... | head ... | node --check -";
constexpr std::string_view kMaskedExitTail = "Run the verifier by itself and let its exit status be the tool result.";

// Verdicts of the classifier, for the life of the process.
class commandClassCache {
 public:
  // Nothing stored and a stored false are different answers: nullopt means the segment was never
  // classified, false that it was and did not come out read-only. The value is returned by copy,
  // so it stays valid once the shared lock is released.
  std::optional<bool> get(const std::string& segment) const {
    std::shared_lock lock(mu_);
    if (!verdicts_) return std::nullopt;
    auto it = verdicts_->find(segment);
    if (it == verdicts_->end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& segment, bool readOnly) {
    std::unique_lock lock(mu_);
    // The map is made under the exclusive lock on the first put, which is why get has to test for
    // null. Two threads that both missed may each ask and store; the later verdict stays.
    if (!verdicts_) verdicts_ = std::make_unique<std::map<std::string, bool, std::less<>>>();
    (*verdicts_)[segment] = readOnly;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<std::map<std::string, bool, std::less<>>> verdicts_;
};

// Allocated once and never deleted, so threads still running while the process exits do not meet a
// destroyed cache. The static's initialisation is thread-safe by the language.
commandClassCache& classCache() {
  static commandClassCache* cache = new commandClassCache();
  return *cache;
}

// Common form of every refusal: marked blocked, with a preflight execution record instead of a
// real one. concernsCheck decides whether that record speaks of a check that was not run or of a
// call that was no check.
toolOutcome shapeRefusal(const toolCallPlan& plan, std::string output, std::string errMsg, bool concernsCheck) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(errMsg);
  o.blocked = true;
  o.execution = shellPreflightExecution(&plan, concernsCheck);
  return o;
}

}  // namespace

const std::string& classifierPrompt() {
  // The answer word asked for here must stay the same as the one segmentIsReadOnly passes to
  // askClass, or no command would ever be cleared.
  static const std::string prompt = text::Join(
      std::vector<std::string_view>{
          "You classify one shell command as read-only or not.",
          "",
          "READONLY: running it cannot create, modify, or delete any file, and cannot change",
          "process or system state. Reading files and printing to stdout are read-only, no",
          "matter how much it reads or prints.",
          "",
          "WRITES: it can write, delete, or change permissions on a file; install something;",
          "start or kill a process; or run code handed to it as an argument.",
          "",
          "Judge the command in front of you, not the program in general. Most inspection",
          "programs read by default and only write when a flag or construct says so:",
          "-i/--in-place, -o/--output, -w, --fix, --write, a > redirection, or code passed",
          "inline (-c, -e, sed's s///e, awk's print > \"file\", find -exec).",
          "",
          "Answer with exactly one word: READONLY or WRITES.",
          "If you cannot tell what it would do, answer WRITES.",
      },
      "\n");
  return prompt;
}

bool parseClassVerdict(std::string_view answer, std::string_view wanted) {
  // Kept in a named variable because the fields are views into it. Surrounding blanks and case are
  // ignored but punctuation is not: " readonly\n" matches, "READONLY." does not.
  const std::string upper = text::ToUpper(answer);
  std::vector<std::string_view> fields = text::Fields(upper);
  return fields.size() == 1 && fields[0] == text::ToUpper(wanted);
}

// Holds when the exit status is hidden only by the final pipeline and the stage statuses can
// settle the check. For "go test ./... | tail -n 1" the statuses may be 1 and 0, which shows the
// failure although the command exits 0. A background call is excluded.
bool hostReadsCheckThroughPipeStatus(std::string_view args) {
  const std::string command = bashCommandFromArgs(args);
  if (command.empty() || runsInBackground(args)) return false;
  return shellparse::MasksOnlyInsideFinalPipeline(command) && evidence::PipeStatusCanDecideVerification(command);
}

std::optional<bool> cachedCommandClass(const std::string& segment) { return classCache().get(segment); }

// Gates run in a fixed order and the first refusal is returned, so a call with several faults gets
// the text of the earliest gate. nullopt lets the call go on. Only calls whose evidence name is
// "bash" are looked at.
std::optional<toolOutcome> ToolExecutor::applyShellShapeGates(const Context& ctx, toolCallPlan& plan) {
  if (plan.evidenceName != "bash") return std::nullopt;
  const std::string& args = plan.evidenceArgs;
  const std::string command = bashCommandFromArgs(args);
  const bool vedidaduProfile = host_.vedidaduProfile();

  if (vedidaduProfile && evidence::BashToolCallUsesOpaqueInlineInterpreter(args)) {
    return shapeRefusal(plan, std::string(kOpaqueInlineText) + evidence::VerificationCommandSummary(),
                        "blocked: opaque inline interpreter command", false);
  }
  // Refused only if a check is declared, the exit status does not answer for the whole command,
  // and the pipe statuses cannot answer instead.
  if (!bashDeclaredCheck(args).empty() && !evidence::WholeCommandExitConclusive(command) &&
      !hostReadsCheckThroughPipeStatus(args)) {
    // Picks the explanation: a command the parser can read has its status masked by a later stage,
    // while one it cannot read, such as a subshell, gets the opaque text.
    const bool readable = shellparse::ExitZeroImplies(command).has_value();
    return shapeRefusal(plan, std::string(readable ? kDeclaredMaskedText : kDeclaredOpaqueText),
                        "blocked: declared check has an inconclusive exit status", true);
  }
  if (evidence::BashToolCallMasksVerificationExit(args)) {
    return shapeRefusal(
        plan, std::string(kMaskedExitText) + std::string(vedidaduProfile ? kMaskedExitDeliveryTail : kMaskedExitTail),
        "blocked: verification exit status masked", true);
  }
  // Under the profile any mix of change and check counts. Otherwise only a mix whose check can be
  // masked does, and not if the pipe statuses still give the verdict.
  const bool mixed = vedidaduProfile ? evidence::BashToolCallMixesMutationAndVerification(args)
                                     : evidence::BashToolCallMixesMutationAndMaskableVerification(args) &&
                                           !hostReadsCheckThroughPipeStatus(args);
  // Escalation is tried only for a mixed command, since it may cost a model request. A command it
  // clears still has to pass the inline-interpreter gate below.
  if (mixed && !mixedShapeClearedByEscalation(ctx, &plan)) {
    return shapeRefusal(
        plan,
        vedidaduProfile ? evidence::ShellContractMixedVedidaduMessage(args) : evidence::ShellContractMixedMessage(args),
        "blocked: mixed mutation and verification command", true);
  }
  if (evidence::BashToolCallUsesNonTerminalInlineInterpreter(args)) {
    return shapeRefusal(plan, evidence::ShellContractInlineNonTerminalMessage(args),
                        "blocked: non-terminal inline interpreter command", false);
  }
  return std::nullopt;
}

bool ToolExecutor::mixedShapeClearedByEscalation(const Context& ctx, const toolCallPlan* plan) {
  if (!plan || host_.vedidaduProfile()) return false;
  auto [segment, mayChange] = evidence::UnprovenSegment(bashCommandFromArgs(plan->evidenceArgs));
  // Without a segment that may change something there is nothing for a rule or the classifier to
  // clear, so the refusal stands. The rule is asked first because it needs no request.
  if (!mayChange) return false;
  if (ruleAlreadyAllows(*plan)) return true;
  return segmentIsReadOnly(ctx, segment);
}

bool ToolExecutor::ruleAlreadyAllows(const toolCallPlan& plan) const {
  const std::shared_ptr<Gate> gate = services_.gate();
  // Gives null both for no gate and for a gate that does not offer rule lookups; either way no
  // rule allows the call. The local shared pointer keeps the gate alive while the raw one is used.
  auto* rules = dynamic_cast<tool::RuleAllowsGate*>(gate.get());
  return rules && rules->RuleAllows(plan.evidenceName, plan.evidenceArgs, plan.readOnly);
}

bool ToolExecutor::segmentIsReadOnly(const Context& ctx, std::string_view segment) {
  // Returns before the cache is touched, so an agent without a classifier stores no verdict that
  // other agents in the process would then find.
  if (!settings_.Triage) return false;
  const std::string s(text::TrimSpace(segment));
  if (s.empty() || s.size() > kClassifiedSegmentLimit) return false;
  if (auto cached = classCache().get(s)) return *cached;
  const bool readOnly = askClass(ctx, classifierPrompt(), s, "READONLY");
  // Stored whatever the reason for a false. A time-out or a stream error therefore keeps the
  // segment classed as not read-only until the process ends, without another request.
  classCache().put(s, readOnly);
  return readOnly;
}

// True only for a finished stream whose text is the wanted word; every failure gives false. usage
// lives outside the lambda so that tokens are reported on all of its exits.
bool ToolExecutor::askClass(const Context& parent, std::string_view system_prompt, std::string_view user_text,
                            std::string_view wanted) {
  auto [ctx, cancel] = WithTimeout(parent, kClassifierTimeout);
  OptUsage usage;
  auto ask = [&]() -> bool {
    const auto& triage = settings_.Triage;
    if (!triage) return false;
    provider::Request req;
    provider::Message sys;
    sys.Role = "system";
    sys.Content = std::string(system_prompt);
    provider::Message user;
    user.Role = "user";
    user.Content = std::string(user_text);
    req.Messages = {std::move(sys), std::move(user)};
    req.Temperature = 0.0;
    req.MaxTokens = kClassifierMaxTokens;
    req.EffortOverride = "disabled";
    auto stream = triage->Stream(ctx, req);
    if (!stream) return false;
    // Given up on (time-out or cancel): the reader is told to stop, and its
    // stream is drained until it closes, so the reader is done with the
    // connection before this call returns.
    auto abandon = [&] {
      cancel();
      // Waits on the background context because ctx has ended and would return at once. The loop
      // stops when the stream closes or no chunk comes within the drain time.
      while ((*stream)->Receive(Background(), kAbandonDrain).status == ChanStatus::kOk) {
      }
      return false;
    };
    std::string answer;
    while (true) {
      auto got = (*stream)->Receive(ctx);
      if (got.status == ChanStatus::kCanceled || got.status == ChanStatus::kTimeout) return abandon();
      if (!got) break;
      provider::Chunk& c = *got.value;
      if (c.Type == provider::ChunkText) {
        // The word may arrive in pieces, such as "READ" and "ONLY", so it is judged only after the
        // stream has closed.
        answer += c.Text;
      } else if (c.Type == provider::ChunkUsage && c.Usage) {
        usage = c.Usage;
      } else if (c.Type == provider::ChunkError) {
        return false;
      }
    }
    // The stream can also close because the context ended; the text may then be cut off and is not
    // parsed.
    if (ctx.Done()) return false;
    return parseClassVerdict(answer, wanted);
  };
  const bool verdict = ask();
  cancel();
  if (usage && usage->TotalTokens > 0) {
    event::Event e;
    e.Kind = event::Kind::kUsage;
    e.Usage = std::make_shared<const provider::Usage>(*usage);
    e.UsageSource = "classifier";
    // Without a reference for the classifier model, the usage is booked under the agent's own
    // model and pricing.
    if (!settings_.TriageRef.empty()) {
      e.ModelRef = settings_.TriageRef;
      e.Pricing = settings_.TriagePricing;
    } else {
      e.ModelRef = settings_.ModelRef;
      e.Pricing = settings_.Pricing;
    }
    emitEvent(std::move(e));
  }
  return verdict;
}

}  // namespace qm::agent
