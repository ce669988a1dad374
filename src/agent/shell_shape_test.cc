// Shell shape gates, the segment classifier and failure diagnosis, through the
// real bash tool, real bash and the scripted provider server.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/diagnosis.h"
#include "agent/execute_internal.h"
#include "agent/shell_shape.h"
#include "agent/context/standing_blocks.h"
#include "agent/turn_rig_test.h"
#include "evidence/verification.h"
#include "platform/env.h"
#include "tool/gate.h"
#include "tool_builtin/bash.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the call the model would send, with the arguments as JSON text. The id is fixed, as each
// test runs its calls one at a time.
provider::ToolCall Bash(nlohmann::json args) {
  provider::ToolCall c;
  c.ID = "call_1";
  c.Name = "bash";
  c.Arguments = args.dump();
  return c;
}

// Implements both interfaces because the executor reaches RuleAllows by a dynamic_cast from the
// gate. Check lets every call through, so a refusal in these tests comes from the shape gates and
// not from permissions.
class RuleGate : public tool::Gate, public tool::RuleAllowsGate {
 public:
  explicit RuleGate(bool allows) : allows_(allows) {}
  tool::GateVerdict Check(const Context&, std::string_view, std::string_view, bool) override { return {true}; }
  bool RuleAllows(std::string_view, std::string_view, bool) const override { return allows_; }

 private:
  bool allows_;
};

// A workspace with a fake "go" first on the search path: "go vet" passes,
// "go test" prints a failure and exits 1.
class ShellShapeTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "bin");
    fs::create_directories(dir() / "ws");
    const fs::path go = dir() / "bin" / "go";
    // "go test ./..." prints "go test ./..." and "FAIL pkg" and exits 1; "go vet" prints only its
    // first line and exits 0. The exact outputs expected further down rest on these two lines.
    std::ofstream(go) << "#!/bin/sh\necho \"go $*\"\n[ \"$1\" = vet ] && exit 0\necho FAIL pkg\nexit 1\n";
    fs::permissions(go, fs::perms::owner_all);
    // The fake directory goes in front and the old path stays behind it, so go is the script while
    // bash, tail and head are still found.
    env_.Set("PATH", (dir() / "bin").string() + ":" + platform::Getenv("PATH"));
    tool::builtin::BashOptions o;
    o.Shell = {sandbox::ShellKind::Bash, "bash"};
    o.WorkDir = (dir() / "ws").string();
    rig.tools->Add(std::make_shared<tool::builtin::BashTool>(o));
    rig.tools->Add(std::make_shared<EchoTool>());
  }
  // The main model has an empty script because the tests call the executor directly. Only the
  // triage provider, if given, ever has to answer.
  AgentPtr Agent(bool delivery = false, provider::ProviderPtr triage = nullptr, std::shared_ptr<Gate> gate = nullptr) {
    Options o;
    o.Gate = std::move(gate);
    o.VedidaduProfile = delivery;
    o.TriageProvider = std::move(triage);
    o.TriageModelRef = " tiny/classifier ";
    return rig.Make(std::make_shared<ChunkScriptProvider>(std::vector<std::vector<provider::Chunk>>{}), o);
  }
  // A triage model that answers each request with the next word.
  provider::ProviderPtr Triage(std::vector<std::string> words) {
    // Each word becomes the whole reply to one request, in order.
    std::vector<std::vector<provider::Chunk>> script;
    for (auto& w : words) script.push_back({TextChunk(w)});
    return std::make_shared<ChunkScriptProvider>(std::move(script));
  }

  AgentRig rig;
  platform::ScopedEnv env_;
};

// Each row is one refused command with the agent it is sent to. The same masked command appears
// for both profiles, since only the tail of its text differs.
TEST_F(ShellShapeTest, RefusalsInRuleOrder) {
  AgentPtr plain = Agent();
  AgentPtr delivery = Agent(true);
  const std::string masked =
      "blocked: the trailing echo/printf of $? masks the verifier's exit status, so this command would look "
      "successful even when the check failed. ";
  struct {
    AgentPtr agent;
    nlohmann::json args;
    std::string output;  // prefix
    std::string errMsg;
    std::string verification;
  } cases[] = {
      {plain,
       {{"command", "go test ./...; echo done"}, {"verifies", "tests pass"}},
       "blocked: this call declares a check through `verifies`, but its exit status would not answer for the whole "
       "command — a ';', a pipe, or '||' hands the status to a later stage. Run the check as one command or an '&&' "
       "chain so a zero exit proves every segment, or drop `verifies` and run it as an ordinary command.",
       "blocked: declared check has an inconclusive exit status",
       "not_run"},
      {plain,
       {{"command", "(go test ./...)"}, {"verifies", "tests pass"}},
       "blocked: this call declares a check through `verifies`, but the host cannot statically read what its exit "
       "status proves — a subshell, a here-doc, a background job, or a negation puts the verdict out of reach.",
       "blocked: declared check has an inconclusive exit status",
       "not_run"},
      {plain,
       {{"command", "go test ./...; echo $?"}},
       masked + "Run the verifier by itself and let its exit status be the tool result.",
       "blocked: verification exit status masked",
       "not_run"},
      {delivery,
       {{"command", "go test ./...; echo $?"}},
       masked + "Run the verifier or read-only extraction pipeline by itself and let its exit status be the tool "
                "result; for example: tail ... | head ... | node --check -",
       "blocked: verification exit status masked",
       "not_run"},
      {delivery,
       {{"command", "node -e 'console.log(1)'"}},
       "blocked: delivery mode cannot audit inline interpreter source such as node -e or python -c, so executing it "
       "would become an opaque mutation and invalidate prior verification.",
       "blocked: opaque inline interpreter command",
       "not_verification"},
      {delivery,
       {{"command", "mytool --sync; go test ./..."}},
       "",
       "blocked: mixed mutation and verification command",
       "not_run"},
      {plain,
       {{"command", "python3 -c 'print(1)'; echo done"}},
       "",
       "blocked: non-terminal inline interpreter command",
       "not_verification"},
  };
  // Output is compared by prefix, so the rows with an empty output leave the text open and rely on
  // errMsg to tell which gate refused.
  for (const auto& c : cases) {
    toolOutcome o = c.agent->ToolExec().executeOne(Background(), Bash(c.args));
    EXPECT_TRUE(o.blocked) << c.args.dump() << ": " << o.output;
    EXPECT_THAT(o.output, StartsWith(c.output)) << c.args.dump();
    EXPECT_EQ(o.errMsg, c.errMsg) << c.args.dump();
    ASSERT_TRUE(o.execution) << c.args.dump();
    // These fields are the same for every refusal, as nothing was run. Verification is what
    // varies: "not_run" where the gate concerns a check, "not_verification" for the two
    // inline-interpreter gates.
    EXPECT_EQ(o.execution->State, "not_run");
    EXPECT_EQ(o.execution->FailurePhase, "preflight");
    EXPECT_EQ(o.execution->Verification, c.verification) << c.args.dump();
    EXPECT_EQ(o.execution->Shell, "bash");
  }
  // The first rule-2 text is complete as quoted.
  toolOutcome first = plain->ToolExec().executeOne(Background(), Bash(cases[0].args));
  // Exact equality here, where the loop above only compared the beginning.
  EXPECT_EQ(first.output, cases[0].output);
  // Rule 1 names the recommended verifiers after its fixed text.
  toolOutcome opaque = delivery->ToolExec().executeOne(Background(), Bash(cases[4].args));
  // Spans the join between the fixed text and the appended list, so a lost blank between them
  // would show.
  EXPECT_THAT(opaque.output, HasSubstr("current in_progress todo. " + evidence::VerificationCommandSummary()));
}

TEST_F(ShellShapeTest, PassingShapesRunAndGetAVerdict) {
  AgentPtr a = Agent();
  // A non-bash call is never looked at.
  provider::ToolCall echo = Bash({{"command", "x; y"}, {"verifies", "z"}});
  // The same arguments sent to bash would declare a check behind a ';'. Under another tool name
  // the gates return at once.
  echo.Name = "echo";
  EXPECT_FALSE(a->ToolExec().executeOne(Background(), echo).blocked);

  // With '&&' a zero exit proves both segments, so the declared check is accepted; both vet calls
  // exit 0 and it passes.
  toolOutcome chain =
      a->ToolExec().executeOne(Background(), Bash({{"command", "go vet ./... && go vet ./x"}, {"verifies", "vet"}}));
  EXPECT_FALSE(chain.blocked) << chain.output;
  ASSERT_TRUE(chain.execution);
  EXPECT_EQ(chain.execution->Verification, "passed");

  // The verifier stage fails inside the final pipeline; the command exits 0.
  toolOutcome piped = a->ToolExec().executeOne(
      Background(), Bash({{"command", "go test ./... | tail -n 1"}, {"verifies", "tests pass"}}));
  EXPECT_FALSE(piped.blocked) << piped.output;
  ASSERT_TRUE(piped.execution);
  EXPECT_EQ(piped.execution->ExitCode, 0);
  // The failing test stage gives 1 and tail gives 0. The shell reports only the last of them, so
  // without the stage statuses this run would look like a pass.
  EXPECT_EQ(piped.execution->PipeStatus, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(piped.execution->Verification, "failed");
  // Equality rather than a substring: tail leaves the one line, and nothing the host added to
  // learn the statuses may show up in it.
  EXPECT_EQ(piped.output, "FAIL pkg");

  // Cut before its final line feed, the output still hides the host's marker and keeps the statuses.
  toolOutcome cut = a->ToolExec().executeOne(
      Background(), Bash({{"command", "go test ./... | head -c 20"}, {"verifies", "tests pass"}}));
  ASSERT_TRUE(cut.execution);
  EXPECT_EQ(cut.execution->PipeStatus, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(cut.execution->Verification, "failed");
  // 20 bytes are 13 for "go test ./...", 1 for the line feed and 6 for "FAIL p".
  EXPECT_EQ(cut.output, "go test ./...\nFAIL p");

  toolOutcome failing = a->ToolExec().executeOne(Background(), Bash({{"command", "go test ./..."}}));
  ASSERT_TRUE(failing.execution);
  EXPECT_EQ(failing.execution->Verification, "failed");
  // With no check declared, the verifier is still recognised by its command and its failure
  // recorded. A plain non-zero exit puts the error line ahead of the output.
  EXPECT_THAT(failing.output, StartsWith("error: command exited: exit status 1\n"));
  EXPECT_THAT(failing.output, HasSubstr("FAIL pkg"));
}

TEST_F(ShellShapeTest, MixedShapesOutsideDeliveryAreClearedByARuleOrTheClassifier) {
  // Each command carries its own suffix because verdicts are cached for the whole process; a
  // shared name would let one test answer for another.
  const nlohmann::json args{{"command", "mytool --sync-7f3; go test ./..."}};
  AgentPtr refused = Agent(false, Triage({"WRITES"}));
  toolOutcome o = refused->ToolExec().executeOne(Background(), Bash(args));
  EXPECT_TRUE(o.blocked);
  EXPECT_EQ(o.errMsg, "blocked: mixed mutation and verification command");
  // The refusal quotes the segment that could not be proven harmless.
  EXPECT_THAT(o.output, HasSubstr("mytool --sync-7f3"));
  // The key is the unproven segment alone, without the "; go test" after it.
  EXPECT_EQ(cachedCommandClass("mytool --sync-7f3"), false);

  const nlohmann::json other{{"command", "mytool --sync-a91; go test ./..."}};
  AgentPtr cleared = Agent(false, Triage({"READONLY"}));
  // The command is the same in shape as the refused one. Only the classifier's answer differs, and
  // that is enough to let it run.
  EXPECT_FALSE(cleared->ToolExec().executeOne(Background(), Bash(other)).blocked);
  EXPECT_EQ(cachedCommandClass("mytool --sync-a91"), true);

  const nlohmann::json third{{"command", "mytool --sync-c22; go test ./..."}};
  // The classifier is set to answer WRITES, so if it were asked the call would be refused. Passing
  // shows that the rule came first.
  AgentPtr ruled = Agent(false, Triage({"WRITES"}), std::make_shared<RuleGate>(true));
  EXPECT_FALSE(ruled->ToolExec().executeOne(Background(), Bash(third)).blocked);
  EXPECT_EQ(cachedCommandClass("mytool --sync-c22"), std::nullopt) << "an allow rule asks no classifier";

  AgentPtr delivery = Agent(true, Triage({"READONLY"}), std::make_shared<RuleGate>(true));
  // Has everything that clears a mix elsewhere: an allowing rule, a READONLY classifier and a
  // cached true for this very segment. Under the profile it is refused before any of them is
  // consulted.
  EXPECT_TRUE(delivery->ToolExec().executeOne(Background(), Bash(other)).blocked);
}

// ---- The classifier over the scripted provider server ----

TEST(ClassVerdict, OneWordOnly) {
  struct {
    std::string_view answer;
    bool readOnly;
  } cases[] = {{" readonly\n", true}, {"READONLY", true},         {"\tReadOnly  ", true},
               {"READONLY.", false},  {"READONLY WRITES", false}, {"WRITES", false},
               {"", false},           {"READ ONLY", false}};
  // Case and surrounding blanks do not matter. A full stop, a second word or a split word each
  // make the answer something other than the one word wanted.
  for (const auto& c : cases) EXPECT_EQ(parseClassVerdict(c.answer, "READONLY"), c.readOnly) << c.answer;
  const std::string& prompt = classifierPrompt();
  // Sixteen joined lines have fifteen line feeds between them and none at the end.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 15);
  EXPECT_THAT(prompt, StartsWith("You classify one shell command as read-only or not.\n\nREADONLY: running it"));
  EXPECT_THAT(prompt, HasSubstr("awk's print > \"file\", find -exec).\n\nAnswer with exactly one word"));
}

class ClassifierTest : public ::testing::Test {
 protected:
  AgentPtr Agent() {
    // The classifier speaks another protocol than the main model, and its reference has blanks
    // around it to show that they are removed before it is reported.
    Options o;
    o.TriageProvider = rig.ChatCompletions();
    o.TriageModelRef = " tiny/classifier ";
    return rig.Make(rig.Anthropic(), o);
  }
  // Reads all events the sink holds so far, so a count covers the whole test up to the call.
  std::vector<event::Event> UsageEvents() {
    std::vector<event::Event> out;
    for (auto& e : rig.sink->Events()) {
      if (e.Kind == event::Kind::kUsage) out.push_back(e);
    }
    return out;
  }
  AgentRig rig;
};

TEST_F(ClassifierTest, VerdictsAreAskedOnceAndReportTheirUsage) {
  AgentPtr a = Agent();
  // Only one reply is queued for the two calls that follow. The second differs by its surrounding
  // blanks, which are trimmed before the cache is asked.
  rig.server.Enqueue(testing::ScriptedTurn().Text(" readonly\n").Usage(30, 1));
  EXPECT_TRUE(a->ToolExec().segmentIsReadOnly(Background(), "  cat notes-5e1.txt  "));
  EXPECT_TRUE(a->ToolExec().segmentIsReadOnly(Background(), "cat notes-5e1.txt"));
  auto requests = rig.server.Requests();
  ASSERT_EQ(requests.size(), 1u) << "the verdict is cached";
  auto body = nlohmann::json::parse(requests[0].body);
  // Token cap, temperature and the absence of tools are checked on the body as it was sent, so a
  // change to the request in askClass shows up here.
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_THAT(body.dump(), HasSubstr("You classify one shell command as read-only or not."));
  EXPECT_THAT(body["messages"].dump(), HasSubstr("cat notes-5e1.txt"));
  auto usage = UsageEvents();
  // Two calls but one request, hence one usage event.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UsageSource, "classifier");
  EXPECT_EQ(usage[0].ModelRef, "tiny/classifier");

  rig.server.Enqueue(testing::ScriptedTurn().Text("READONLY."));
  EXPECT_FALSE(a->ToolExec().segmentIsReadOnly(Background(), "wc -l notes-5e2.txt"));

  // The text "READ" comes before the error, so the stream fails with part of an answer already
  // received.
  rig.server.Enqueue(testing::ScriptedTurn().Text("READ").ErrorEvent("overloaded_error", "busy"));
  EXPECT_FALSE(a->ToolExec().segmentIsReadOnly(Background(), "head notes-5e3.txt"));
  EXPECT_EQ(cachedCommandClass("head notes-5e3.txt"), false) << "a failed request's verdict stays";

  // 400 bytes are still classified; 401 never are.
  const std::string at400 = "echo " + std::string(395, 'a');
  // "echo " is 5 bytes, so 395 more make 400 and 396 make 401.
  const std::string at401 = "echo " + std::string(396, 'b');
  rig.server.Enqueue(testing::ScriptedTurn().Text("READONLY"));
  EXPECT_TRUE(a->ToolExec().segmentIsReadOnly(Background(), at400));
  // The count is taken first because refusing the long segment must not send anything. Its false
  // comes from the length test, which stands ahead of the cache, so nothing is stored either.
  const size_t before = rig.server.Requests().size();
  EXPECT_FALSE(a->ToolExec().segmentIsReadOnly(Background(), at401));
  EXPECT_EQ(rig.server.Requests().size(), before);
  EXPECT_EQ(cachedCommandClass(at401), std::nullopt);
}

TEST_F(ClassifierTest, AStalledClassifierEndsWithItsContext) {
  AgentPtr a = Agent();
  rig.server.Enqueue(testing::ScriptedTurn().Text("READ").End(testing::ScriptedTurn::Ending::kStall));
  // The reply stops after "READ" with the stream left open. The caller's 300 ms end long before
  // the classifier's own 20 seconds, so this shows that the parent's deadline is obeyed.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  EXPECT_FALSE(a->ToolExec().segmentIsReadOnly(ctx, "stat notes-5e4.txt"));
  cancel();
  // A time-out is cached like any other verdict, so a repeated call would not wait again.
  EXPECT_EQ(cachedCommandClass("stat notes-5e4.txt"), false);

  Options none;
  AgentPtr blind = rig.Make(rig.Anthropic(), none);
  EXPECT_FALSE(blind->ToolExec().segmentIsReadOnly(Background(), "stat notes-5e5.txt"));
  // Without a classifier the answer is also false, but it comes from configuration and is not
  // remembered.
  EXPECT_EQ(cachedCommandClass("stat notes-5e5.txt"), std::nullopt);
}

// ---- Failure diagnosis ----

std::string NumberedLines(int n, std::string_view word = "line") {
  std::string out;
  // The last line gets no line feed, so the text has exactly n lines and tests at a limit such as
  // 23 or 24 are not off by one.
  for (int i = 1; i <= n; ++i) out += std::string(word) + " " + std::to_string(i) + (i < n ? "\n" : "");
  return out;
}

// The smallest tool message that counts as a failure: state "failed" and exit code 1. Tests change
// single fields of it to find which one decides.
provider::Message FailedResult(std::string content) {
  provider::Message m;
  m.Role = "tool";
  m.Content = std::move(content);
  m.ToolExecution = provider::ToolExecution{};
  m.ToolExecution->State = "failed";
  m.ToolExecution->ExitCode = 1;
  return m;
}

TEST(Diagnosis, ParsingKeepingAndSnipping) {
  struct {
    std::string_view reply;
    std::vector<int64_t> want;
  } cases[] = {
      {"3,12-15,88", {3, 12, 13, 14, 15, 88}},
      {"15-12", {15}},
      {"1-500", {1}},
      {"0,101", {}},
      {"7, 7, 7-8", {7, 8}},
      {"Lines: 4 and 9-10 (the assertion)", {4, 9, 10}},
      {"-5, 3-, 6--9", {3, 6}},
      {"99999999999999999999999,2", {2}},
  };
  // Lines run from 1 to 100 here. A range that runs backwards or past the end keeps only its first
  // number, so "15-12" gives 15 and "1-500" gives 1. Single numbers out of range and those too
  // large to hold are dropped, and repeats count once.
  for (const auto& c : cases) EXPECT_EQ(parseDiagnosticLines(c.reply, 100), c.want) << c.reply;
  std::string eighty;
  for (int i = 1; i <= 80; ++i) eighty += std::to_string(i) + ",";
  std::vector<int64_t> sixty;
  for (int i = 1; i <= 60; ++i) sixty.push_back(i);
  // Eighty valid numbers are offered and the first sixty kept, so the limit is on the selection
  // and not on the range.
  EXPECT_EQ(parseDiagnosticLines(eighty, 100), sixty);

  // Pins the prompt's size in bytes; any edit to its text has to change this number too.
  EXPECT_EQ(diagnosisSelectionPrompt().size(), 716u);
  EXPECT_THAT(diagnosisSelectionPrompt(), HasSubstr("numbered as \"N| text\".\n\nReply with ONLY"));

  // 100 lines without failure words and a 5-line recorded tail.
  const std::string hundred = NumberedLines(100);
  provider::ToolExecution x;
  x.OutputTail = "a\nb\nc\nd\ne\n";
  std::string kept = snipFailureTail(hundred, recordedTailLines(&x));
  // The kept parts and the gap add up: 3 lines at the head, 85 omitted and 12 at the end, from 89
  // to 100, make the 100.
  std::string want = "line 1\nline 2\nline 3\n… 85 lines omitted …\n";
  for (int i = 89; i <= 100; ++i) want += "line " + std::to_string(i) + (i < 100 ? "\n" : "");
  EXPECT_EQ(kept, want);
  EXPECT_EQ(keepFromSelection(hundred, parseDiagnosticLines("2,99", 100)),
            "… 1 lines omitted …\nline 2\n… 96 lines omitted …\nline 99\n… 1 lines omitted …");

  EXPECT_TRUE(isFailureLine("--- FAIL: TestX"));
  EXPECT_TRUE(isFailureLine("ls: cannot access"));
  // The bare word is not enough, though it is part of the line accepted above.
  EXPECT_FALSE(isFailureLine("cannot"));
  EXPECT_FALSE(isFailureLine("ok  pkg 0.1s"));

  // The threshold lies between these two: 23 lines are short enough to keep whole, 24 are worth a
  // selection.
  EXPECT_FALSE(wantsDiagnosisSelection(FailedResult(NumberedLines(23))));
  EXPECT_TRUE(wantsDiagnosisSelection(FailedResult(NumberedLines(24))));
  provider::Message ok = FailedResult(NumberedLines(30));
  ok.ToolExecution->State = "completed";
  ok.ToolExecution->ExitCode = 0;
  EXPECT_FALSE(wantsDiagnosisSelection(ok));
  // A command can exit 0 and still have failed its check, as in a pipeline; the failed
  // verification alone is enough.
  ok.ToolExecution->Verification = "failed";
  EXPECT_TRUE(wantsDiagnosisSelection(ok));
  provider::Message chosen = FailedResult(NumberedLines(30));
  // A result that already has its lines chosen is not asked about again.
  chosen.ToolExecution->DiagnosticLines = {1};
  EXPECT_FALSE(wantsDiagnosisSelection(chosen));
  // Long enough and failed, but its text already holds an omission mark from an earlier snip.
  EXPECT_FALSE(wantsDiagnosisSelection(FailedResult(want + "\n" + NumberedLines(30))));
  provider::Message bare;
  bare.Content = NumberedLines(30);
  EXPECT_FALSE(wantsDiagnosisSelection(bare));
}

TEST(Diagnosis, SelectionsAreAskedOfTheAgentsModel) {
  AgentRig rig;
  AgentPtr a = rig.Make(rig.Anthropic());
  provider::Message chatter;
  chatter.Role = "user";
  chatter.Content = "hi";
  // Four messages but only two requests: the user message is no tool result and 401 lines are too
  // many. The second queued reply therefore goes to the 30-line result.
  const std::vector<provider::Message> region{chatter, FailedResult(NumberedLines(100)),
                                              FailedResult(NumberedLines(401)), FailedResult(NumberedLines(30))};
  rig.server.Enqueue(testing::ScriptedTurn().Text("3,12-15,88").Usage(500, 9));
  rig.server.Enqueue(testing::ScriptedTurn().Text("2").ErrorEvent("overloaded_error", "busy"));
  std::vector<provider::Message> out = a->annotateFailureDiagnostics(Background(), region);
  ASSERT_EQ(out.size(), 4u);
  // The reply is parsed with its ranges spread out, so 12-15 becomes four numbers.
  EXPECT_EQ(out[1].ToolExecution->DiagnosticLines, (std::vector<int64_t>{3, 12, 13, 14, 15, 88}));
  EXPECT_TRUE(out[2].ToolExecution->DiagnosticLines.empty()) << "401 lines are never numbered";
  EXPECT_TRUE(out[3].ToolExecution->DiagnosticLines.empty()) << "a stream error leaves no selection";
  EXPECT_TRUE(region[1].ToolExecution->DiagnosticLines.empty()) << "the given list is never changed";

  auto requests = rig.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["max_tokens"], 256);
  // The classifier sends a temperature; this request leaves it out.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_THAT(body.dump(), HasSubstr("You are selecting which lines of a failed command"));
  // The line feeds are doubly escaped because dump writes each as a backslash and an n.
  EXPECT_THAT(body["messages"].dump(), HasSubstr("1| line 1\\n2| line 2\\n"));
  int compaction = 0;
  for (auto& e : rig.sink->Events()) {
    if (e.Kind == event::Kind::kUsage && e.UsageSource == "compaction") ++compaction;
  }
  // A lower bound, as only the first queued reply was given usage figures.
  EXPECT_GE(compaction, 1);

  auto tooLong = a->selectDiagnosticLines(Background(), NumberedLines(401));
  ASSERT_FALSE(tooLong);
  // Called directly, the selection reports why it refused; annotateFailureDiagnostics above simply
  // left that message without lines.
  EXPECT_EQ(tooLong.error().Message(), "output too long to number (401 lines)");

  // Nothing to annotate: the very same list comes back.
  const std::vector<provider::Message> calm{chatter};
  EXPECT_EQ(a->annotateFailureDiagnostics(Background(), calm), calm);
}

}  // namespace
}  // namespace qm::agent
