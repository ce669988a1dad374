/*
 * Checks how tool results are bounded before they reach the model, and also argument contracts,
 * the ask tool, workspace mutation records and recovery helpers. The bounding tests build an agent
 * from a PipelineRig, call boundToolOutput directly or run a batch through executeBatch, and
 * compare the returned text, the bound record and the files on disk. The rig's folder is the
 * shared state: results spill into s.outputs inside it, so a test steers the outcome by planting a
 * link or a file there before the call. Tools are added to the rig before the agent is made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/ask_tool.h"
#include "agent/pipeline_rig_test.h"
#include "fileutil/osfile.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type; a failed call leaves the zeroed struct, so the mode reads as 0 and misses the expected
// value.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Lines of 99 bytes and a line feed.
std::string lines(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += std::string(99, 'x') + "\n";
  // The loop overshoots by up to one line and this trims to the exact size. 32769 bytes are 327
  // full lines and 69 letters without a line feed; 40000 bytes are exactly 400 full lines.
  out.resize(bytes);
  return out;
}

TEST(BoundTest, ResultsUpToTheLimitPassAndLongerOnesSpillToAPrivateFile) {
  PipelineRig rig;
  auto agent = rig.Make();
  // The limit is inclusive: 32768 bytes pass unchanged, and one byte more spills.
  auto [same, b0, n0] = agent->ToolExec().boundToolOutput(std::string(32768, 'a'), "bash", "c1", "{}", false);
  EXPECT_EQ(same.size(), 32768u);
  EXPECT_EQ(b0.Kind, event::BoundKind::kNone);
  EXPECT_EQ(b0.KeptBytes, 32768);

  std::string big = lines(32769);
  auto [pointer, b1, n1] = agent->ToolExec().boundToolOutput(big, "bash", "call/é x", "{}", false);
  EXPECT_EQ(b1.Kind, event::BoundKind::kSpilled);
  EXPECT_EQ(b1.KeptBytes, 0);
  // 327 line feeds plus one for the unfinished last line.
  EXPECT_EQ(b1.Lines, 328);
  EXPECT_TRUE(n1.empty());
  // The slash, the two-byte é and the space each turn into one dash.
  fs::path file = rig.dir.Path() / "s.outputs" / "call---x.txt";
  EXPECT_EQ(b1.Path, file.string());
  EXPECT_EQ(readAll(file), big);
  // The published file is a hard link to the temporary one, so it shows the mode that file was
  // created with.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_TRUE(pointer.starts_with("[bash output kept out of context: 328 lines, 32 KB]\nFull output: " + file.string() +
                                  "\nRead a window of it with read_file (offset/limit), or search it with grep. It is "
                                  "not in this conversation.\n\nOpening lines:\n"))
      << pointer;
  // The preview ends on a whole line, because a line that does not fit is dropped entirely and one
  // line feed is put back after the last.
  EXPECT_TRUE(pointer.ends_with(std::string(99, 'x') + "\n"));

  // Providers without ids send the same id every round: the earlier file stays.
  auto [again, b2, n2] = agent->ToolExec().boundToolOutput(lines(40000), "bash", "call/é x", "{}", false);
  // The first name is taken by the earlier result, so the second attempt adds -2 before the
  // extension.
  EXPECT_EQ(b2.Path, (rig.dir.Path() / "s.outputs" / "call---x-2.txt").string());
  EXPECT_EQ(readAll(file), big);
}

TEST(BoundTest, SpillNames) {
  EXPECT_EQ(spillFileName("bash", "/abc/"), "abc.txt");
  // Three dashes are stripped to nothing, and the fallback is then "output". The tool name stands
  // in only for a blank id, as in the next case.
  EXPECT_EQ(spillFileName("bash", "!?*"), "output.txt");
  EXPECT_EQ(spillFileName("bash", "  "), "bash.txt");
  EXPECT_EQ(spillFileName("", ""), "output.txt");
  // The cap of 96 applies before ".txt" is added, so the longest name is 100 bytes.
  EXPECT_EQ(spillFileName("bash", std::string(200, 'a')), std::string(96, 'a') + ".txt");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  // 40000 / 1024 is 39.06, and kilobytes are shown without decimals.
  EXPECT_EQ(humanBytes(40000), "39 KB");
  EXPECT_EQ(humanBytes(3 * 1048576 / 2), "1.5 MB");
  // A first line longer than the instructions leaves no opening lines.
  EXPECT_EQ(spillPointer("/p", std::string(5000, 'y') + "\nz", "t").find("Opening lines"), std::string::npos);
}

TEST(BoundTest, APlantedLinkIsNotFollowed) {
  PipelineRig rig;
  auto agent = rig.Make();
  fs::path outputs = rig.dir.Path() / "s.outputs";
  fs::create_directories(outputs);
  // Gives the folder mode 0700, the same mode the first test expects of a spill folder.
  fs::permissions(outputs, fs::perms::owner_all, fs::perm_options::replace);
  fs::path victim = rig.dir.Path() / "victim.txt";
  testing::WriteFile(victim, "keep me");
  fs::create_symlink(victim, outputs / "c1.txt");
  // The link at c1.txt occupies the first name. Linking there fails without touching the link's
  // target, and the result goes to c1-2.txt.
  auto [pointer, b, n] = agent->ToolExec().boundToolOutput(lines(40000), "bash", "c1", "{}", false);
  EXPECT_EQ(b.Kind, event::BoundKind::kSpilled);
  EXPECT_EQ(b.Path, (outputs / "c1-2.txt").string());
  EXPECT_EQ(readAll(victim), "keep me");

  // A spill folder that is a link is refused: the result is cut instead.
  PipelineRig linked;
  fs::create_directories(linked.dir.Path() / "elsewhere");
  fs::create_symlink(linked.dir.Path() / "elsewhere", linked.dir.Path() / "s.outputs");
  auto agent2 = linked.Make();
  // With the folder refused, nothing is published. The tool is not paged and the result is over
  // the limit, so the remaining outcome is a cut to head and tail.
  auto [cut, b2, n2] = agent2->ToolExec().boundToolOutput(lines(50000), "bash", "c1", "{}", false);
  EXPECT_EQ(b2.Kind, event::BoundKind::kTruncated);
  EXPECT_LE(cut.size(), 32768u);
  EXPECT_TRUE(fs::is_empty(linked.dir.Path() / "elsewhere"));
}

TEST(BoundTest, PagedToolsAreWindowedAndFailedResultsKeepALongTail) {
  PipelineRig rig;
  auto reader = std::make_shared<FixedTool>("read_file", lines(40000));
  reader->paged = true;
  rig.tools->Add(reader);
  std::string failure;
  for (int i = 0; failure.size() < 60000; ++i) failure += fmt::format("line {}\n", i);
  auto failing = std::make_shared<FixedTool>("build", failure, true, false);
  // Head 30000 and tail 5000, values that the rules for failed results must change: the tail rises
  // to 10922 and the head shrinks to make room.
  failing->hint = {0, 0, 30000, 5000};
  rig.tools->Add(failing);
  // The spill folder cannot be made: the session folder's place holds a file.
  testing::WriteFile(rig.dir.Path() / "s.outputs", "not a folder");
  auto agent = rig.Make();

  // One batch covers both paths, and the outcomes are read in the order of the calls.
  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "read_file"), Call("2", "build")});
  const auto& windowed = res.outcomes[0];
  EXPECT_EQ(windowed.bound.Kind, event::BoundKind::kWindowed);
  const std::string marker =
      "\n…[window ends here to fit one result — nothing was discarded; read on from where this stops]…\n";
  // The size is in bytes: the two ellipses and the dash take three each. It must stay below the
  // 109 bytes that windowToolOutput reserves.
  EXPECT_EQ(marker.size(), 101u);
  EXPECT_TRUE(windowed.output.ends_with(marker));
  // The cut lies at 32768 - 109 = 32659. Line feeds sit at 99, 199 and so on, so the last one
  // before the cut is at 32599; the next, at 32699, is too late.
  EXPECT_EQ(windowed.output.size() - marker.size(), 32599u) << "the window ends before the last line feed that fits";

  const auto& cut = res.outcomes[1];
  EXPECT_EQ(cut.bound.Kind, event::BoundKind::kTruncated);
  // The executor wraps a failed tool's text in this prefix and a line feed before bounding, so the
  // offsets below count from the wrapped text.
  std::string full = "error: " + failure + "\n";
  EXPECT_TRUE(cut.rawOutput == full);
  // The head is what the tail leaves of 32256: 32256 - 10922 = 21334 bytes.
  EXPECT_TRUE(cut.output.substr(0, 21334) == full.substr(0, 21334));
  EXPECT_EQ(cut.output.substr(21334, 5), "\n\n…");
  EXPECT_TRUE(cut.output.ends_with("…\n\n" + full.substr(full.size() - 10922)));
  // The elided count is taken against the 32256 bytes of original text kept, not against the
  // output with its note.
  EXPECT_EQ(cut.truncMsg,
            fmt::format("tool output truncated: {} of {} bytes elided", full.size() - 32256, full.size()));
  // The message in the outcome must also reach the sink as a notice with the same text.
  bool noticed = false;
  for (const auto& e : rig.sink->Events())
    noticed = noticed || (e.Kind == event::Kind::kNotice && e.Text == cut.truncMsg);
  EXPECT_TRUE(noticed);
}

TEST(BoundTest, WindowEdges) {
  std::string noBreak(40000, 'a');
  noBreak[32658] = '\xC3';
  noBreak[32659] = '\xA9';  // an é split by the cut at 32659
  std::string w = windowToolOutput(noBreak, 32768);
  // The cut at 32659 falls on the second byte of the é and moves on to 32660, where the marker's
  // own line feed begins.
  EXPECT_EQ(w.find('\n'), 32660u);
  std::string early = std::string(20000, 'b') + "\n" + std::string(30000, 'c');
  // A line feed is preferred however early it comes: the window stops at 20000 although 12659 more
  // bytes would fit.
  EXPECT_EQ(windowToolOutput(early, 32768).find('\n'), 20000u);
  EXPECT_EQ(windowToolOutput("short", 32768), "short");
}

TEST(BoundTest, AProviderRunResultJoinsTheAnswerBoundedWhileTheCardKeepsItAll) {
  PipelineRig rig;
  auto agent = rig.Make();
  event::RecordingSink sink;
  std::string answer = "Sources: ";
  provider::Chunk c;
  c.Type = provider::ChunkServerToolResult;
  c.Text = lines(40000);
  c.ToolCall = Call("ws1", "web_search", R"({"q":"x"})");
  agent->ToolExec().absorbProviderRunCall(answer, sink, "att-1", c);
  // The pointer follows the answer's existing text directly. 400 line feeds make 401 lines.
  EXPECT_TRUE(answer.starts_with("Sources: [web_search output kept out of context: 401 lines, 39 KB]")) << answer;
  provider::Chunk bare;
  bare.Type = provider::ChunkServerToolResult;
  bare.Text = " and more";
  // A chunk without a tool call is appended as plain text and emits no event, so the count below
  // stays at one.
  agent->ToolExec().absorbProviderRunCall(answer, sink, "att-1", bare);
  EXPECT_TRUE(answer.ends_with(" and more"));
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Tool.Output.size(), 40000u);
  EXPECT_EQ(events[0].Tool.AttemptID, "att-1");
  EXPECT_TRUE(events[0].Tool.ReadOnly);
}

// Each case pairs raw arguments with the hint and the verdict expected from the same schema. The
// parameter names in a hint come out sorted, not in schema order.
TEST(ContractTest, Findings) {
  const std::string schema =
      R"({"type":"object","properties":{"path":{"type":"string"},"mode":{"type":["string","null"]},"any":{},)"
      R"("steps":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}}},)"
      R"("required":["path"]})";
  struct Case {
    std::string args;
    std::string hint;
    // Separate from the hint, because an unknown parameter is reported without refusing the call,
    // while a missing required one or a wrong type refuses it.
    bool refuses;
  };
  std::vector<Case> cases = {
      {"", R"(; it requires "path"; it accepts "any", "mode", "path", "steps")", true},
      {R"({"path":"a","mode":{},"any":5})", R"(; "mode" must be a string or a null, not an object)", true},
      {R"({"path":null,"mode":null})", "", false},
      {R"({"path":"a","x":1})",
       R"(; "x" is not a parameter of this capability; it accepts "any", "mode", "path", "steps")", false},
      {R"({"path":"a","steps":[{"id":"1"},{}]})", R"(; a `steps` item requires "id"; a `steps` item accepts "id")",
       true},
      {R"({"path":"a","x":1,"steps":[{}]})",
       R"(; "x" is not a parameter of this capability; it accepts "any", "mode", "path", "steps")", false},
  };
  for (const auto& c : cases) {
    auto contract = readArgumentContract(schema, c.args);
    ASSERT_TRUE(contract) << c.args;
    EXPECT_EQ(contract->hint(), c.hint) << c.args;
    EXPECT_EQ(contract->refuses(), c.refuses) << c.args;
  }
  // No contract is read from a schema without properties, nor from arguments that are valid JSON
  // but not an object.
  EXPECT_FALSE(readArgumentContract(R"({"type":"object"})", "{}"));
  EXPECT_FALSE(readArgumentContract(schema, "[1]"));
  EXPECT_TRUE(malformedArgumentsDetail(R"({"a":"cut)").starts_with("The arguments end mid-value"));
  // Bytes are counted from one: the digit that should have been a colon is the sixth.
  EXPECT_TRUE(malformedArgumentsDetail(R"({"a" 1})").starts_with("The arguments were not valid JSON at byte 6: "))
      << malformedArgumentsDetail(R"({"a" 1})");
  EXPECT_EQ(malformedArgumentsDetail(""), "The arguments were not valid JSON. Re-emit them exactly per this schema:");
}

// Stands in for the user: it records the questions it was given and returns whatever answers the
// test has set.
class FakeAsker : public Asker {
 public:
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>& qs) override {
    asked = qs;
    return answers;
  }
  std::vector<event::AskQuestion> asked;
  std::vector<event::AskAnswer> answers;
};

TEST(AskToolTest, AnswersDismissalsAndBadQuestions) {
  AskTool ask;
  auto asker = std::make_shared<FakeAsker>();
  Context ctx = withCallContext(Background(), "c1", nullptr, asker, false);
  // The padded header and label show that both are trimmed before the asker sees them and before
  // the answer is formatted.
  const std::string one =
      R"({"questions":[{"header":" Library ","question":"Which?","options":[{"label":"A"},{"label":" B ","description":"newer"}]}]})";
  // The question JSON carries no ids. The tool numbers the questions by position, so the first is
  // answered as q1.
  asker->answers = {{"q1", {"B"}}};
  auto r = ask.Execute(ctx, one);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "The user answered:\n- Library: B");
  ASSERT_EQ(asker->asked.size(), 1u);
  EXPECT_EQ(asker->asked[0].Header, "Library");
  EXPECT_EQ(asker->asked[0].Options[1].Label, "B");

  asker->answers = {};
  // An empty answer list is a dismissal and still a successful result, with a text that tells the
  // model so.
  auto dismissed = ask.Execute(ctx, one);
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(dismissed->size(), 223u);
  EXPECT_TRUE(dismissed->starts_with("The user dismissed the question without choosing"));

  const std::string two =
      R"({"questions":[{"header":"","question":"Scope?","multiSelect":true,"options":[{"label":"x"},{"label":"y"}]},)"
      R"({"header":"Db","question":"Which db?","options":[{"label":"pg"},{"label":"sqlite"}]}]})";
  // The answer for zz matches no question and is dropped. The second question has no answer and is
  // listed as unanswered, and the first, having an empty header, is labelled by its question.
  asker->answers = {{"q1", {"x", "y"}}, {"zz", {"ignored"}}};
  EXPECT_EQ(*ask.Execute(ctx, two),
            "The user answered:\n- Scope?: x, y\n- Db: (left unanswered — don't assume a choice)");

  // Emptied here so that the check after the refused calls proves none of them reached the asker.
  asker->asked.clear();
  auto dup = ask.Execute(
      ctx, R"({"questions":[{"question":"Q","header":"h","options":[{"label":"Yes"},{"label":" Yes "}]}]})");
  ASSERT_FALSE(dup);
  // Labels are compared after trimming, so "Yes" and " Yes " collide.
  EXPECT_EQ(dup.error().Message(), "question 1 option 2: duplicate label \"Yes\" also used by option 1");
  auto few = ask.Execute(ctx, R"({"questions":[{"question":"ok","header":"h","options":[{"label":"a"}]}]})");
  EXPECT_EQ(few.error().Message(), "question 1: a question and at least two options are required");
  EXPECT_EQ(ask.Execute(ctx, R"({"questions":[]})").error().Message(), "at least one question is required");
  EXPECT_TRUE(ask.Execute(ctx, "nope").error().Message().starts_with("invalid args: "));
  EXPECT_TRUE(asker->asked.empty());

  // Without an asker in the context the tool returns a text instead of an error.
  auto alone = ask.Execute(Background(), one);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->starts_with("No interactive user answered."));
}

TEST(WorkspaceEffectsTest, ShellReceiptsAreProvenOrSettledFromWhatChanged) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<BashTool>(rig.work()));
  auto agent = rig.Make();
  // Written without the execute bit, so that chmod +x makes a real change.
  testing::WriteFile(rig.work() / "run.sh", "echo hi\n", 0644);
  // In the first two commands the missing program's exit status is hidden by what follows it, so
  // the calls succeed and their receipts rest on what changed in the folder.
  auto res = agent->ToolExec().executeBatch(
      Background(),
      {Call("1", "bash", R"({"command":"frobnicate-xyz 2>/dev/null || true"})"),
       Call("2", "bash", R"({"command":"frobnicate-xyz 2>/dev/null; echo made > new.txt"})"),
       Call("3", "bash", R"({"command":"mkdir build"})"), Call("4", "bash", R"({"command":"chmod +x run.sh"})")});
  for (const auto& t : res.texts) EXPECT_FALSE(t.starts_with("error")) << t;
  auto receipts = agent->Ledger()->Receipts();
  ASSERT_EQ(receipts.size(), 4u);
  // An unknown command that changed nothing is settled as no mutation.
  EXPECT_FALSE(receipts[0].Mutation);
  EXPECT_EQ(receipts[0].MutationEvidence, "");
  // Creating a top-level file proves the mutation.
  EXPECT_TRUE(receipts[1].Mutation);
  EXPECT_EQ(receipts[1].MutationEvidence, "proven");
  ASSERT_EQ(receipts[1].Created.size(), 1u);
  EXPECT_TRUE(receipts[1].Created[0].ends_with("new.txt")) << receipts[1].Created[0];
  // Folders and mode bits count as changes.
  EXPECT_TRUE(receipts[2].Mutation) << "mkdir build";
  EXPECT_TRUE(receipts[3].Mutation) << "chmod +x run.sh";

  ASSERT_TRUE(res.outcomes[1].workspaceMutation);
  // A shell command's record covers all paths, not just the file seen to be created.
  EXPECT_TRUE(res.outcomes[1].workspaceMutation->AllPaths);
  EXPECT_FALSE(res.outcomes[1].workspaceMutation->GitMeta);
}

TEST(WorkspaceEffectsTest, MutationRecordsAndGitMetadata) {
  auto edit = workspaceMutationForCall("c", "edit_file", R"({"path":"a.go"})", false);
  ASSERT_TRUE(edit);
  // An edit names its file in the arguments, so the record can list that one path; the external
  // tool below is recorded as touching all paths.
  EXPECT_EQ(edit->Paths, (std::vector<std::string>{"a.go"}));
  EXPECT_FALSE(edit->AllPaths);
  EXPECT_TRUE(edit->Content && edit->Tree && edit->WorkingTree);
  EXPECT_TRUE(workspaceMutationForCall("c", "mcp__s__t", "{}", false)->AllPaths);
  EXPECT_FALSE(workspaceMutationForCall("c", "task", "{}", false));
  EXPECT_FALSE(workspaceMutationForCall("c", "remember", "{}", false));
  EXPECT_FALSE(workspaceMutationForCall("c", "mcp_connect__srv", "{}", false));
  // The same edit yields no record once the last argument is true.
  EXPECT_FALSE(workspaceMutationForCall("c", "edit_file", "{}", true));

  EXPECT_TRUE(bashMayChangeGitMetadata(R"(A=1 env C:\Program Files\Git\bin\Git.EXE commit)") ||
              bashMayChangeGitMetadata(R"(A=1 env "C:\Tools\Git.EXE" commit)"));
  // The leading assignment and env are skipped, and the program is recognised by the last part of
  // its path.
  EXPECT_TRUE(bashMayChangeGitMetadata("A=1 env /usr/bin/git commit -m x"));
  // Only a program position counts, so git as an argument does not. The next two cases find it
  // inside parentheses and after &&.
  EXPECT_FALSE(bashMayChangeGitMetadata("echo git"));
  EXPECT_TRUE(bashMayChangeGitMetadata("(git add .)"));
  EXPECT_TRUE(bashMayChangeGitMetadata("cd sub && git add ."));
}

TEST(RecoveryReadersTest, SubjectsSummariesAndEmptySearches) {
  // A blank field is passed over for the next usable one. When no field holds usable text, as with
  // the number below, the trimmed tool name is the subject.
  EXPECT_EQ(recoverySubject("edit", R"({"file_path":"  ","query":"x"})"), "x");
  EXPECT_EQ(recoverySubject(" edit ", R"({"path":5})"), "edit");
  EXPECT_EQ(recoverySubject("bash", R"({"command":" ls "})"), "ls");
  EXPECT_TRUE(recoveryEmptySearch("grep", "(no matches) for x"));
  EXPECT_TRUE(recoveryEmptySearch("grep", "  "));
  // An empty result means a failed search only for a search tool; an empty file is a valid read.
  EXPECT_FALSE(recoveryEmptySearch("read_file", ""));
  std::string summary = boundedRecoveryTaskSummary(std::string(1000, 'a'));
  EXPECT_EQ(summary, std::string(800, 'a') + "…");
  // A goal id, once trimmed, takes precedence over the turn number, which serves only when the id
  // is empty.
  EXPECT_EQ(recoveryTaskScopeID(" g1 ", 4), "goal:g1");
  EXPECT_EQ(recoveryTaskScopeID("", 4), "turn:4");
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

class GrepTool : public FixedTool, public tool::ReadTargeter {
 public:
  GrepTool(std::string output) : FixedTool("grep", std::move(output)) {}
  std::string ReadTarget(std::string_view args) override {
    // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object, so
    // the target becomes empty.
    auto doc = nlohmann::json::parse(args, nullptr, false);
    return doc.is_object() ? doc.value("path", std::string()) : "";
  }
};

TEST(BoundTest, ReadingASpilledFileBackIsWindowedNotSpilledAgain) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<GrepTool>(lines(40000)));
  auto agent = rig.Make();
  // The file is never created: the match rests on the path alone, by its parent folder.
  std::string inside = (rig.dir.Path() / "s.outputs" / "c1.txt").string();
  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "grep", nlohmann::json{{"path", inside}}.dump()),
                                                           Call("2", "grep", R"({"path":"src/a.go"})")});
  EXPECT_EQ(res.outcomes[0].bound.Kind, event::BoundKind::kWindowed);
  // The same tool and output spill when the path lies outside the outputs folder, so the target
  // alone decides.
  EXPECT_EQ(res.outcomes[1].bound.Kind, event::BoundKind::kSpilled);
}

}  // namespace
}  // namespace qm::agent
