/*
 * Checks how bash command texts are classified, which refusal texts they get, how exit statuses
 * and receipts turn into outcomes, and how the ledger answers questions about verification runs.
 * Commands are wrapped as JSON by Args for the argument predicates and passed bare to the exit
 * status functions, while Bash builds receipts by hand so that verdict and success can disagree.
 * Most cases sit in tables with one command per row, and a failing row prints its command. The
 * ledger tests depend on the order of recording, because queries take the index of a receipt as
 * their baseline.
 */
#include "evidence/shell_contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "evidence/ledger.h"

namespace qm::evidence {
namespace {

// Goes through the JSON library so that quotes in a command, as in python -c "$CODE", are escaped
// and reach the predicates unchanged.
std::string Args(std::string_view command) {
  nlohmann::json j;
  j["command"] = command;
  return j.dump();
}

// Leaving verification empty gives a receipt with no verdict, which makes the code under test fall
// back on the success flag and the command text.
Receipt Bash(std::string command, bool success, std::string verification = "") {
  Receipt r;
  r.ToolName = "bash";
  r.Command = std::move(command);
  r.Success = success;
  r.Verification = std::move(verification);
  return r;
}

TEST(ShellContract, RequiresVedidaduCriteria) {
  // Unreadable arguments require the criteria, although every other bash predicate answers false
  // for them.
  EXPECT_TRUE(ToolCallRequiresVedidaduCriteria("bash", "not json", false));
  EXPECT_FALSE(ToolCallRequiresVedidaduCriteria("bash", Args("grep -n foo main.go"), false));
  EXPECT_TRUE(ToolCallRequiresVedidaduCriteria("bash", Args("go test ./..."), false));
  EXPECT_TRUE(ToolCallRequiresVedidaduCriteria("bash", Args("make"), false));
  // A tool other than bash is judged by its mutation class alone, so empty arguments are enough
  // for both of these lines.
  EXPECT_TRUE(ToolCallRequiresVedidaduCriteria("edit_file", "{}", false));
  EXPECT_FALSE(ToolCallRequiresVedidaduCriteria("read_file", "{}", true));
}

TEST(ShellContract, NonObjectArgumentsFailEveryBashPredicate) {
  // The last two are valid JSON of the wrong type. Both contain a verifier's text, so a predicate
  // that scanned the raw string instead of the command field would show up here.
  for (const char* args : {"not json", "[\"go test ./...\"]", "\"go test\""}) {
    EXPECT_FALSE(BashToolCallMixesMutationAndVerification(args));
    EXPECT_FALSE(BashToolCallMixesMutationAndMaskableVerification(args));
    EXPECT_FALSE(BashToolCallMasksVerificationExit(args));
    EXPECT_FALSE(BashToolCallUsesOpaqueInlineInterpreter(args));
    EXPECT_FALSE(BashToolCallUsesNonTerminalInlineInterpreter(args));
    EXPECT_FALSE(bashCommandFromArgs(args));
  }
  EXPECT_FALSE(bashCommandFromArgs(R"({"command":"  "})"));
  EXPECT_EQ(bashCommandFromArgs(R"({"command":" ls "})"), "ls");
}

TEST(ShellContract, Shapes) {
  struct Case {
    const char* command;
    bool mixes;
    bool maskable_mix;
    bool masks_exit;
  };
  // The first two flags follow different rules from the third. With '&&' before "echo $?" a failed
  // test stops the command, so the mix is not maskable, yet the echo still reports the status as
  // output. A plain "echo done" does not count as a mutation, but an echo that expands $? does,
  // which is why those rows are mixed.
  const Case cases[] = {
      {"go test ./...", false, false, false},
      {"make gen && go test ./...", true, false, false},
      {"make gen; go test ./...", true, true, false},
      {"go test ./... > out.txt", false, false, false},
      {"go test ./...; echo exit=$?", true, true, true},
      {"go test ./...; printf %s $?", true, true, true},
      {"go test ./... && echo $?", true, false, true},
      {"go test ./...; echo done", false, false, false},
      {"echo $?; go test ./...", true, true, false},
      {"cat a.txt && go test ./...", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string args = Args(c.command);
    EXPECT_EQ(BashToolCallMixesMutationAndVerification(args), c.mixes) << c.command;
    // This can hold only where the plain mix holds too, because the maskable predicate starts by
    // calling the other; a row of false and then true could never pass.
    EXPECT_EQ(BashToolCallMixesMutationAndMaskableVerification(args), c.maskable_mix) << c.command;
    EXPECT_EQ(BashToolCallMasksVerificationExit(args), c.masks_exit) << c.command;
  }
}

TEST(ShellContract, InlineInterpreters) {
  struct Case {
    const char* command;
    bool opaque;
    bool non_terminal;
  };
  // The second flag needs three things: inline code, a later segment, and a separator that can
  // hide the failure. '&&' fails the third and an interpreter in last place the second. A shell
  // given its script with -lc counts as an interpreter, while a script file or code taken from a
  // variable does not.
  const Case cases[] = {
      {"python -c 'print(1)'; ls", true, true},    {"node -e 'run()' | tee log", true, true},
      {"python -c 'print(1)' && ls", true, false}, {"ls; python -c 'print(1)'", true, false},
      {"bash -lc 'make' || true", true, true},     {"python script.py; ls", false, false},
      {"python -c \"$CODE\"; ls", false, false},
  };
  for (const auto& c : cases) {
    const std::string args = Args(c.command);
    EXPECT_EQ(BashToolCallUsesOpaqueInlineInterpreter(args), c.opaque) << c.command;
    EXPECT_EQ(BashToolCallUsesNonTerminalInlineInterpreter(args), c.non_terminal) << c.command;
  }
}

TEST(ShellContract, RefusalTexts) {
  // The texts are compared whole, so a change of wording in the builders has to be repeated here.
  EXPECT_EQ(ShellContractMixedMessage(Args("make gen; go test ./...")),
            "blocked: this command runs a verification check after `make gen`, which the host cannot prove "
            "leaves the workspace alone, and the check's exit status would hide a failure in it. Chain them with "
            "'&&' so a failed step stops the command and stays the result, or run that segment and the "
            "verification as separate calls.");
  // With no command to read there is no segment to name, so the general wording is used.
  EXPECT_EQ(ShellContractMixedMessage("not json"),
            "blocked: this command runs a verification check after a state-changing segment, separated so the "
            "check's exit status would hide a failure in that earlier segment. Chain them with '&&' so a failed "
            "step stops the command and stays the result, or run the modification and the verification as "
            "separate calls.");
  EXPECT_EQ(ShellContractMixedVedidaduMessage(Args("make gen && go test ./...")),
            "blocked: `make gen` is a segment the host cannot prove leaves the workspace alone, and delivery keeps "
            "a verification call free of anything else \u2014 chaining it with '&&' is refused too, because the "
            "receipt has to be a check and nothing besides. Run that segment as its own call while a todo is "
            "in_progress, then run the verification by itself.");
  // The command has no unproven segment at all, which shows that the builder does not check
  // whether a refusal is due.
  EXPECT_EQ(ShellContractMixedVedidaduMessage(Args("go test ./...")),
            "blocked: this command mixes a verification check with a segment that may write state. Vedidadu "
            "refuses the mixture whatever the exit status does, so chaining with '&&' is refused too. Run the "
            "state-changing preparation as its own call while a todo is in_progress, then run a read-only "
            "verification command. For generated input, prefer a host-recognized read-only pipeline into the "
            "verifier (for example: tail ... | head ... | node --check -) instead of writing a temporary file.");
  EXPECT_EQ(ShellContractInlineNonTerminalMessage(Args("python -c 'print(1)'; ls -la")),
            "blocked: `python -c 'print(1)'` is an inline interpreter the host cannot audit, and it is not the "
            "last segment \u2014 `ls -la` and whatever follows it decide the command's exit status, so a failure "
            "inside the interpreter would read as success. Chain with '&&' and put nothing after the interpreter "
            "\u2014 ';' and '||' hand the status on the same way \u2014 or run it by itself.");
  // One segment has no successor, so no pair can be named.
  EXPECT_EQ(ShellContractInlineNonTerminalMessage(Args("ls")),
            "blocked: an inline interpreter (python -c, node -e, \u2026) is followed by a segment that can hide its "
            "failure. Chain with '&&' so the interpreter's exit status survives, run it as the final command, or "
            "use edit_file for file changes and put script source in a file.");
}

TEST(ShellContract, LongSegmentNamesAreCut) {
  // Five bytes of "make " and 195 of filler give 200, so the expected name keeps 115 of the x
  // characters before the ellipsis.
  const std::string seg = "make " + std::string(195, 'x');
  ASSERT_EQ(seg.size(), 200u);
  EXPECT_EQ(namedUnprovenSegment(Args(seg + " && go test ./...")), seg.substr(0, 120) + "\u2026");
  EXPECT_EQ(shellContractSegmentName("  short  "), "short");
  // A character across the cut is left out whole.
  const std::string wide = std::string(119, 'a') + "\xC3\xA9" + "tail";
  // The input is 119 + 2 + 4 = 125 bytes, long enough to be cut, and the result holds one byte
  // less text than the limit allows.
  EXPECT_EQ(shellContractSegmentName(wide), std::string(119, 'a') + "\u2026");
  // The blank before ';' must not show in the first name, and the second name is shortened by the
  // same rule as any other.
  auto [interp, next] = namedInlineNonTerminalPair(Args("node -e 'x' ; " + seg));
  EXPECT_EQ(interp, "node -e 'x'");
  EXPECT_EQ(next, seg.substr(0, 120) + "\u2026");
  // The harmless first segment is passed over and the second one is named.
  auto [s, unproven] = UnprovenSegment("ls && make");
  EXPECT_EQ(s, "make");
  EXPECT_TRUE(unproven);
  EXPECT_FALSE(UnprovenSegment("ls").second);
}

TEST(ExitStatus, PipeStatusCanDecide) {
  struct Case {
    const char* command;
    bool want;
  };
  // The row with two pipelines is false because each has two stages, so a list of two statuses
  // could belong to either. With a single pipe after "make &&" that doubt is gone. A verifier that
  // ends the pipe, or stands without one, gives false as well.
  const Case cases[] = {
      {"go test ./... 2>&1 | tee test.log", true},
      {"go test ./...", false},
      {"tail -n 5 log | go vet ./...", false},
      {"go test ./... | tail && go vet ./... | tail", false},
      {"go test ./... | tee a | tail", true},
      {"make && go test ./... | tail", true},
      {"(go test) | tail", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeStatusCanDecideVerification(c.command), c.want) << c.command;
}

TEST(ExitStatus, OutcomeFromPipeStatus) {
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tail -n 20", {1, 0}), "failed");
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tail -n 20", {0, 0}), "passed");
  // One status cannot describe a pipeline of two stages, so there is no outcome, even though the
  // number is zero.
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tail -n 20", {0}), "");
  // The nonzero status belongs to tee, which is not a verifier, and so it does not spoil the pass.
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tee a | tail", {0, 1, 0}), "passed");
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tail -n 20", {}), "");
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("cat x | tail", {0, 0}), "");
  // Two statuses fit both pipelines equally well. Reading the 1 as a failed go test would be a
  // guess, so the outcome stays empty.
  EXPECT_EQ(VerificationOutcomeFromPipeStatus("go test ./... | tail && go vet ./... | tail", {1, 0}), "");
}

TEST(ExitStatus, Conclusive) {
  // The echo runs only after the test has succeeded, so a zero exit of the whole command still
  // proves the test.
  EXPECT_TRUE(VerificationExitConclusive("go test ./... && echo ok"));
  // By default a pipeline ends with the status of its last stage, so the zero may be tail's while
  // the test failed.
  EXPECT_FALSE(VerificationExitConclusive("go test ./... | tail -n 20"));
  EXPECT_FALSE(VerificationExitConclusive("go test ./... || true"));
  EXPECT_TRUE(VerificationExitConclusive("cd x && go test ./... 2>&1"));
  EXPECT_FALSE(VerificationExitConclusive(""));

  EXPECT_TRUE(WholeCommandExitConclusive("go test ./..."));
  EXPECT_TRUE(WholeCommandExitConclusive("cd app && go test ./... && go vet ./..."));
  // The exit status is that of echo, and a failed test before ';' would leave no trace in it.
  EXPECT_FALSE(WholeCommandExitConclusive("go test ./...; echo done"));
  EXPECT_FALSE(WholeCommandExitConclusive("go test ./... | tail"));
  EXPECT_FALSE(WholeCommandExitConclusive(""));
}

TEST(ReceiptVerification, ValueRules) {
  struct Case {
    Receipt r;
    bool is_verification;
    const char* outcome;
  };
  Receipt other;
  other.ToolName = "read_file";
  other.Success = true;
  // The two expectations are independent: a successful "ls" is no verification but still has the
  // outcome "passed", and an inconclusive run is a verification with no outcome. The rows where
  // success and verdict disagree show that the verdict wins.
  const Case cases[] = {
      {Bash("go test ./...", true), true, "passed"},
      {Bash("go test ./...", false), true, "failed"},
      {Bash("ls", true), false, "passed"},
      {Bash("ls", true, "passed"), true, "passed"},
      {Bash("go test", false, "passed"), true, "passed"},
      {Bash("go test", true, "failed"), true, "failed"},
      {Bash("go test", true, "inconclusive"), true, ""},
      {Bash("go test", true, "not_run"), false, ""},
      {Bash("go test", true, "not_verification"), false, "passed"},
      {other, false, "passed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiptIsVerification(c.r), c.is_verification) << c.r.Command << " " << c.r.Verification;
    EXPECT_EQ(receiptVerificationOutcome(c.r), c.outcome) << c.r.Command << " " << c.r.Verification;
  }
}

TEST(LedgerVerification, Queries) {
  Ledger l;
  l.Record(Bash("go test ./...", true, "inconclusive"));  // 0
  // The baseline itself is excluded, so -1 covers the whole ledger and 0 starts at the second
  // receipt. An inconclusive run counts as a verification command but not as a successful one.
  EXPECT_TRUE(l.HasVerificationCommandAfter(-1));
  EXPECT_FALSE(l.HasVerificationCommandAfter(0));
  EXPECT_FALSE(l.HasSuccessfulVerificationCommand());
  auto [unreadable, found] = l.LatestUnreadableVerificationAfter(-1);
  EXPECT_TRUE(found);
  EXPECT_EQ(unreadable.Command, "go test ./...");
  EXPECT_FALSE(l.LatestUnreadableVerificationAfter(0).second);

  // Recorded as not successful but with a passed verdict, so the query below can only find it by
  // the verdict.
  l.Record(Bash("go vet ./...", false, "passed"));  // 1
  EXPECT_TRUE(l.HasSuccessfulVerificationCommandAfter(0));
  EXPECT_FALSE(l.HasSuccessfulVerificationCommandAfter(1));

  Receipt blocked;
  blocked.ToolName = "conclude_blocked";
  blocked.Success = true;
  EXPECT_FALSE(l.HasBlockedConclusionAfter(-1));
  l.Record(blocked);  // 2
  EXPECT_TRUE(l.HasBlockedConclusionAfter(1));
  EXPECT_FALSE(l.HasBlockedConclusionAfter(2));
}

TEST(LedgerVerification, FailuresClearedByTheSameCheck) {
  Ledger a;
  a.Record(Bash("go test ./...", false, "failed"));
  EXPECT_TRUE(a.HasFailedVerificationAfter(-1));
  // Counts as the same check as the bare command: the change of directory, the redirect and the
  // pipe into tail do not keep it from clearing the failure.
  a.Record(Bash("cd app && go test ./... 2>&1 | tail", true, "passed"));
  EXPECT_FALSE(a.HasFailedVerificationAfter(-1));
  a.Record(Bash("go test ./...", true, "inconclusive"));  // no outcome: changes nothing
  EXPECT_FALSE(a.HasFailedVerificationAfter(-1));

  Ledger b;
  b.Record(Bash("go test ./...", false, "failed"));
  // A pass of a different check leaves the earlier failure standing.
  b.Record(Bash("go vet ./...", true, "passed"));
  EXPECT_TRUE(b.HasFailedVerificationAfter(-1));
  // The failure sits at index 0, and a baseline of 0 leaves it out.
  EXPECT_FALSE(b.HasFailedVerificationAfter(0));
}

TEST(LedgerVerification, LatestUnrecognizedCommand) {
  Ledger l;
  l.Record(Bash("make build", true));     // 0
  l.Record(Bash("go test ./...", true));  // 1
  l.Record(Bash("make gen", false));      // 2 failed: skipped
  // The search passes over the failed command at 2 and the verification at 1 and reaches the build
  // at 0.
  auto [r, found] = l.LatestUnrecognizedCommandAfter(-1);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.Command, "make build");
  EXPECT_FALSE(l.LatestUnrecognizedCommandAfter(0).second);
  // Repeating an earlier command makes a new receipt with its own index, so it is found past a
  // baseline that hid the first run.
  l.Record(Bash("make build", true));  // 3
  EXPECT_TRUE(l.LatestUnrecognizedCommandAfter(1).second);
}

}  // namespace
}  // namespace qm::evidence
