/*
 * Decides from a bash call's JSON arguments, or from its command text, whether a check inside it
 * can speak for itself, words the refusals for calls where it cannot, and reads outcomes from exit
 * statuses and receipts. The argument predicates take the command out of the JSON, then scan it
 * for mutation or split it into top-level segments and classify those. The refusal builders repeat
 * that work to name the segment concerned and fall back to a general text when they find none. No
 * state is kept between calls, so the functions can be called in any order.
 */
#include "evidence/shell_contract.h"

#include <map>

#include "evidence/jsonfields.h"
#include "evidence/tool_call.h"
#include "evidence/verification.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/names.h"

namespace qm::evidence {

namespace {

// Counted in bytes and without the ellipsis, so a cut name can reach 123 bytes: 120 of text plus
// the three UTF-8 bytes of the mark.
constexpr size_t kSegmentNameBytes = 120;

// The command of bash arguments that form an object, blank or not.
std::optional<std::string> commandOfObject(std::string_view args) {
  auto obj = parseArgsObject(args);
  if (!obj) return std::nullopt;
  return stringField(*obj, "command");
}

// The prefix must be given in lower case, because only the front of s is lowered: "ECHO $?"
// matches "echo ", but a prefix of "Echo " would never match.
bool startsWithInsensitive(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ToLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::optional<std::string> bashCommandFromArgs(std::string_view args) {
  auto cmd = commandOfObject(args);
  // The text arrives already trimmed, so a command of spaces is empty by now and is dropped along
  // with a missing one.
  if (!cmd || cmd->empty()) return std::nullopt;
  return cmd;
}

bool ToolCallRequiresVedidaduCriteria(std::string_view tool, std::string_view args, bool read_only) {
  if (ToolCallMutationClass(tool, args, read_only) != kMutationNone) return true;
  if (tool != "bash") return false;
  auto cmd = commandOfObject(args);
  // Arguments that form no object count as needing the criteria, the reverse of the predicates
  // below, which answer false for them.
  if (!cmd) return true;
  return bashCommandIsVerification(*cmd);
}

bool BashToolCallMixesMutationAndVerification(std::string_view args) {
  auto cmd = commandOfObject(args);
  if (!cmd || !bashContainsVerificationSegment(*cmd)) return false;
  // The scan covers the whole command and ignores order, so "make gen; go test ./..." and "go test
  // ./...; echo exit=$?" both count as mixed.
  return bashScanMutation(*cmd).first != kMutationNone;
}

bool BashToolCallMixesMutationAndMaskableVerification(std::string_view args) {
  if (!BashToolCallMixesMutationAndVerification(args)) return false;
  auto cmd = bashCommandFromArgs(args);
  if (!cmd) return false;
  auto masks = shellparse::CanMaskEarlierFailure(*cmd);
  // An undecided answer counts as not maskable. "make gen && go test ./..." stops here with false,
  // while the same two steps joined by ';' give true.
  return masks && *masks;
}

bool BashToolCallMasksVerificationExit(std::string_view args) {
  auto cmd = commandOfObject(args);
  if (!cmd || cmd->empty() || !bashContainsVerificationSegment(*cmd)) return false;
  auto split = shellparse::SplitTopLevel(*cmd);
  if (!split.ok) return false;
  // Set by the first verifying segment and never cleared, so an echo several segments later still
  // counts, while "echo $?; go test ./..." does not.
  bool seen = false;
  for (const auto& seg : split.segments) {
    auto fields = verificationSegmentFields(seg);
    if (fields && bashSegmentIsVerification(*fields)) {
      seen = true;
      continue;
    }
    if (!seen || seg.find("$?") == std::string::npos) continue;
    std::string_view t = text::TrimSpace(seg);
    // The space in each prefix ends the command word, so a longer word that merely begins with
    // echo or printf is not taken for it.
    if (startsWithInsensitive(t, "echo ") || startsWithInsensitive(t, "printf ")) return true;
  }
  return false;
}

bool bashSegmentUsesOpaqueInlineInterpreter(std::string_view segment) {
  auto normalized = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  auto sf = shellparse::StaticFields(normalized ? std::string_view(*normalized) : std::string_view());
  // A reason means the words could not be settled without running the shell, and such a segment is
  // not reported as inline code.
  if (!sf.reason.empty()) return false;
  return shellsafe::ArgvCarriesInlineCode(sf.fields);
}

bool bashCommandUsesOpaqueInlineInterpreter(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return false;
  for (const auto& seg : split.segments) {
    if (bashSegmentUsesOpaqueInlineInterpreter(seg)) return true;
  }
  return false;
}

bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args) {
  auto cmd = bashCommandFromArgs(args);
  return cmd && bashCommandUsesOpaqueInlineInterpreter(*cmd);
}

bool BashToolCallUsesNonTerminalInlineInterpreter(std::string_view args) {
  auto cmd = bashCommandFromArgs(args);
  if (!cmd) return false;
  auto split = shellparse::SplitTopLevel(*cmd);
  if (!split.ok || split.segments.size() <= 1) return false;
  auto masks = shellparse::CanMaskEarlierFailure(*cmd);
  if (!masks || !*masks) return false;
  // The bound leaves out the last segment, whose own status ends the command: "ls; python -c
  // 'print(1)'" passes, and with the two swapped it is caught.
  for (size_t k = 0; k + 1 < split.segments.size(); k++) {
    if (bashSegmentUsesOpaqueInlineInterpreter(split.segments[k])) return true;
  }
  return false;
}

std::pair<std::string, bool> UnprovenSegment(std::string_view command) {
  auto [cls, seg] = bashScanMutation(command);
  return {std::move(seg), cls != kMutationNone};
}

std::string shellContractSegmentName(std::string_view segment) {
  segment = text::TrimSpace(segment);
  if (segment.size() <= kSegmentNameBytes) return std::string(segment);
  // Never split a character: back off to the start of the one that crosses the cut.
  size_t cut = kSegmentNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(segment[cut]) & 0xC0) == 0x80) cut--;
  // The cut may fall below 120: with 119 ASCII bytes and then a two-byte character, byte 120 is a
  // continuation byte, so cut drops to 119 and the character is left out.
  return std::string(segment.substr(0, cut)) + "\u2026";
}

std::string namedUnprovenSegment(std::string_view args) {
  auto cmd = bashCommandFromArgs(args);
  if (!cmd) return "";
  auto [cls, seg] = bashScanMutation(*cmd);
  // The empty string tells the message builders that there is no segment to name.
  if (cls == kMutationNone) return "";
  return shellContractSegmentName(seg);
}

std::pair<std::string, std::string> namedInlineNonTerminalPair(std::string_view args) {
  auto cmd = bashCommandFromArgs(args);
  if (!cmd) return {};
  auto split = shellparse::SplitTopLevel(*cmd);
  if (!split.ok || split.segments.size() <= 1) return {};
  // Same walk as in BashToolCallUsesNonTerminalInlineInterpreter, but without asking whether a
  // failure can be masked, so a pair is also named for "python -c 'print(1)' && ls". Keep the two
  // loops in step.
  for (size_t k = 0; k + 1 < split.segments.size(); k++) {
    if (bashSegmentUsesOpaqueInlineInterpreter(split.segments[k]))
      return {shellContractSegmentName(split.segments[k]), shellContractSegmentName(split.segments[k + 1])};
  }
  return {};
}

std::string ShellContractMixedMessage(std::string_view args) {
  std::string seg = namedUnprovenSegment(args);
  if (seg.empty()) {
    return "blocked: this command runs a verification check after a state-changing segment, separated so the "
           "check's exit status would hide a failure in that earlier segment. Chain them with '&&' so a failed "
           "step stops the command and stays the result, or run the modification and the verification as "
           "separate calls.";
  }
  return "blocked: this command runs a verification check after `" + seg +
         "`, which the host cannot prove leaves the workspace alone, and the check's exit status "
         "would hide a failure in it. Chain them with '&&' so a failed step stops the command and "
         "stays the result, or run that segment and the verification as separate calls.";
}

std::string ShellContractMixedVedidaduMessage(std::string_view args) {
  std::string seg = namedUnprovenSegment(args);
  // The caller has already decided to refuse; this only picks the wording, and even a lone "go
  // test ./..." gets the general text.
  if (seg.empty()) {
    return "blocked: this command mixes a verification check with a segment that may write state. Vedidadu "
           "refuses the mixture whatever the exit status does, so chaining with '&&' is refused too. Run the "
           "state-changing preparation as its own call while a todo is in_progress, then run a read-only "
           "verification command. For generated input, prefer a host-recognized read-only pipeline into the "
           "verifier (for example: tail ... | head ... | node --check -) instead of writing a temporary file.";
  }
  return "blocked: `" + seg +
         "` is a segment the host cannot prove leaves the workspace "
         "alone, and delivery keeps a verification call free of anything else \u2014 chaining it with "
         "'&&' is refused too, because the receipt has to be a check and nothing besides. Run that "
         "segment as its own call while a todo is in_progress, then run the verification by itself.";
}

std::string ShellContractInlineNonTerminalMessage(std::string_view args) {
  auto [interp, next] = namedInlineNonTerminalPair(args);
  if (interp.empty()) {
    return "blocked: an inline interpreter (python -c, node -e, \u2026) is followed by a segment that can hide "
           "its failure. Chain with '&&' so the interpreter's exit status survives, run it as the final "
           "command, or use edit_file for file changes and put script source in a file.";
  }
  return "blocked: `" + interp +
         "` is an inline interpreter the host cannot audit, and it is "
         "not the last segment \u2014 `" +
         next +
         "` and whatever follows it decide the command's "
         "exit status, so a failure inside the interpreter would read as success. Chain with '&&' "
         "and put nothing after the interpreter \u2014 ';' and '||' hand the status on the same way \u2014 "
         "or run it by itself.";
}

bool PipeStatusCanDecideVerification(std::string_view command) {
  auto pipelines = shellparse::TerminalPipelines(command);
  if (!pipelines) return false;
  std::map<size_t, int> by_stages;
  // A list of statuses is matched to a pipeline by its length alone, so two pipelines with equally
  // many stages cannot be told apart and are both passed over below.
  for (const auto& p : *pipelines) by_stages[p.size()]++;
  for (const auto& p : *pipelines) {
    if (p.size() <= 1 || by_stages[p.size()] > 1) continue;
    // The last stage is left out: a verifier there, as in "tail -n 5 log | go vet ./...", does not
    // need the stage statuses to be heard.
    for (size_t k = 0; k + 1 < p.size(); k++) {
      if (bashContainsVerificationSegment(p[k])) return true;
    }
  }
  return false;
}

std::string VerificationOutcomeFromPipeStatus(std::string_view command, const std::vector<int64_t>& statuses) {
  if (statuses.empty()) return "";
  auto stages = shellparse::PipelineForStatus(command, static_cast<int>(statuses.size()));
  if (!stages) return "";
  bool passed = false;
  for (size_t k = 0; k < stages->size() && k < statuses.size(); k++) {
    if (!bashContainsVerificationSegment((*stages)[k])) continue;
    // One failing verifier settles the outcome, whatever the others did. Other stages are ignored,
    // so {0, 1, 0} for "go test ./... | tee a | tail" is a pass although tee failed.
    if (statuses[k] != 0) return std::string(kVerificationFailed);
    passed = true;
  }
  return passed ? std::string(kVerificationPassed) : "";
}

bool VerificationExitConclusive(std::string_view command) {
  auto implied = shellparse::ExitZeroImplies(command);
  if (!implied) return false;
  for (const auto& seg : *implied) {
    auto fields = verificationSegmentFields(seg);
    // One verifier among the segments implied by a zero exit is enough. "go test ./... || true"
    // has none, since the zero may come from true.
    if (fields && bashSegmentIsVerification(*fields)) return true;
  }
  return false;
}

bool WholeCommandExitConclusive(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty()) return false;
  auto implied = shellparse::ExitZeroImplies(command);
  // A zero exit must vouch for every segment, in order. In "go test ./...; echo done" it says
  // nothing about the test, so the lists differ.
  if (!implied || implied->size() != split.segments.size()) return false;
  for (size_t k = 0; k < implied->size(); k++) {
    if (text::TrimSpace(split.segments[k]) != text::TrimSpace((*implied)[k])) return false;
  }
  return true;
}

bool receiptIsVerification(const Receipt& r) {
  // A recorded verdict outweighs the command text: "ls" marked passed counts as a check, and "go
  // test" marked not_run does not.
  if (!r.Verification.empty())
    return r.Verification != kVerificationNotRun && r.Verification != kVerificationNotVerification;
  return r.ToolName == tool::names::kBash && bashContainsVerificationSegment(r.Command);
}

std::string receiptVerificationOutcome(const Receipt& r) {
  if (r.Verification == kVerificationFailed) return std::string(kVerificationFailed);
  if (r.Verification == kVerificationPassed) return std::string(kVerificationPassed);
  if (r.Verification == kVerificationInconclusive || r.Verification == kVerificationNotRun) return "";
  // Reached with no verdict or with not_verification, so a successful "ls" also yields "passed".
  // Callers that need a real check must test for that separately.
  return std::string(r.Success ? kVerificationPassed : kVerificationFailed);
}

}  // namespace qm::evidence
