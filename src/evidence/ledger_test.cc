#include "evidence/ledger.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "evidence/receipt_test.h"
#include "json/decode.h"
#include "json/encode.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// Each item starts as pending; the success flag lets a test record a list whose call failed.
Receipt TodoWrite(std::vector<std::string> contents, bool success = true) {
  Receipt r = Tool("todo_write", success);
  for (auto& c : contents) r.Todos.push_back(TodoItem{.Content = c, .Status = "pending"});
  return r;
}

// The step text is stored as given, blanks included, so that trimming can be seen to happen in
// Record.
Receipt CompleteStep(std::string step) {
  Receipt r = Tool("complete_step");
  r.Step = std::move(step);
  return r;
}

TEST(LedgerRecord, NormalisesCopy) {
  Ledger l(PathStyle::Windows);
  Receipt r = Tool("edit_file");
  r.Command = "  go test  ";
  // Three paths go in and two come out: the blank one is dropped, while the two spellings fold to
  // the same path and both stay, since Record does not remove duplicates.
  r.Paths = {" ", "A/B.go", "A\\B.go"};
  r.Showed = {"X/Y.md"};
  r.Created = {"", "New/F.txt"};
  // The text fields are expected back trimmed, but the step ID keeps its blanks.
  r.Todos = {TodoItem{.Content = " a ", .Status = " pending ", .ActiveForm = " A ", .Level = 1, .StepID = " s "}};
  r.Args = R"({"path":"A/B.go"})";
  l.Record(r);
  ASSERT_EQ(l.Len(), 1);
  const Receipt got = l.Receipts()[0];
  EXPECT_EQ(got.Command, "go test");
  EXPECT_EQ(got.Paths, (std::vector<std::string>{"a\\b.go", "a\\b.go"}));
  EXPECT_EQ(got.Showed, (std::vector<std::string>{"x\\y.md"}));
  EXPECT_EQ(got.Created, (std::vector<std::string>{"new\\f.txt"}));
  EXPECT_EQ(got.Todos[0],
            (TodoItem{.Content = "a", .Status = "pending", .ActiveForm = "A", .Level = 1, .StepID = " s "}));
  // The arguments stay as they were, even though they hold a path that was folded in Paths.
  EXPECT_EQ(got.Args, r.Args);
  // The caller's receipt is left alone.
  EXPECT_EQ(r.Paths.size(), 3u);

  // Posix style keeps the letter case yet still turns the backslash into a slash, so both
  // spellings become A/B.go.
  Ledger posix(PathStyle::Posix);
  posix.Record(r);
  EXPECT_EQ(posix.Receipts()[0].Paths, (std::vector<std::string>{"A/B.go", "A/B.go"}));
}

TEST(LedgerRecord, CompleteStepMatchesNewestSuccessfulTodoList) {
  Ledger l;
  l.Record(CompleteStep("2"));
  EXPECT_FALSE(l.Receipts()[0].TodoStep);

  l.Record(TodoWrite({"a", "b", "c"}));
  // The step is trimmed and then read as a position counted from one, so 2 selects "b".
  l.Record(CompleteStep(" 2 "));
  auto step = l.Receipts()[2].TodoStep;
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->Found);
  EXPECT_EQ(step->Index, 2);
  EXPECT_EQ(step->Content, "b");
  EXPECT_EQ(l.Receipts()[2].Step, "2");

  // A failed list does not count; a newer successful list without the step wins over an older one with it.
  l.Record(TodoWrite({"x"}, false));
  l.Record(CompleteStep("c"));
  // Receipt 3 is the failed list, so the step at index 4 is matched by its text against the list
  // at index 1, where "c" is third.
  EXPECT_EQ(l.Receipts()[4].TodoStep->Index, 3);
  l.Record(TodoWrite({"x"}));
  l.Record(CompleteStep("c"));
  EXPECT_FALSE(l.Receipts()[6].TodoStep);

  l.Record(CompleteStep("   "));
  EXPECT_FALSE(l.Receipts()[7].TodoStep);

  // A match already present on the receipt is kept, although the newest list has an "x" at
  // position 1.
  Receipt given = CompleteStep("x");
  given.TodoStep = TodoStepMatch{.Found = true, .Index = 9, .Content = "kept"};
  l.Record(given);
  EXPECT_EQ(l.Receipts()[8].TodoStep->Index, 9);
}

// The older list holds the wanted text but is not consulted. An empty history gives a result with
// Found false.
TEST(LatestTodoStep, OnlyTheNewestList) {
  std::vector<Receipt> rs = {TodoWrite({"Write docs"}), TodoWrite({"Other"})};
  EXPECT_FALSE(latestTodoStep("Write docs", rs).Found);
  EXPECT_FALSE(latestTodoStep("1", {}).Found);
}

TEST(LedgerMergeChild, SkipsChildBookkeeping) {
  Ledger parent(PathStyle::Windows);
  std::vector<Receipt> child;
  for (const char* n : {"read_file", "todo_write", "bash", "complete_step", "ask", "complete_subtask", "edit_file"}) {
    Receipt r = Tool(n);
    // Mixed case and a forward slash show that merged receipts are normalised in the parent's path
    // style.
    r.Paths = {"Dir/File.GO"};
    child.push_back(r);
  }
  parent.MergeChildren({ChildEvidenceSummary{child}});
  auto got = parent.Receipts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ToolName, "read_file");
  EXPECT_EQ(got[1].ToolName, "bash");
  EXPECT_EQ(got[2].ToolName, "edit_file");
  EXPECT_EQ(got[2].Paths, (std::vector<std::string>{"dir\\file.go"}));
}

// Session and job together form the key: the same job under another session is a new lease, and a
// repeated pair returns false and is not stored twice.
TEST(LedgerLeases, OncePerSessionAndJob) {
  Ledger l;
  EXPECT_TRUE(l.NoteBackgroundLease("s1", "j1"));
  EXPECT_FALSE(l.NoteBackgroundLease("s1", "j1"));
  EXPECT_TRUE(l.NoteBackgroundLease("s2", "j1"));
  EXPECT_EQ(l.BackgroundLeases(), (std::vector<BackgroundLease>{{"s1", "j1"}, {"s2", "j1"}}));
  l.ResetBackgroundLeases();
  EXPECT_TRUE(l.BackgroundLeases().empty());
  // After the leases are reset, a pair seen before counts as new again.
  EXPECT_TRUE(l.NoteBackgroundLease("s1", "j1"));
  l.Record(Tool("bash"));
  // A full reset must clear receipts and leases alike, so one of each is present beforehand.
  l.Reset();
  EXPECT_EQ(l.Len(), 0);
  EXPECT_TRUE(l.BackgroundLeases().empty());
}

TEST(LedgerCopies, SinceAndEmpty) {
  Ledger l;
  EXPECT_TRUE(l.Receipts().empty());
  EXPECT_TRUE(l.Summary().Receipts.empty());
  for (const char* n : {"a", "b", "c"}) l.Record(Tool(n));
  // A negative start means the whole ledger, and a start equal to the length gives an empty
  // result.
  EXPECT_EQ(l.ReceiptsSince(-5).size(), 3u);
  EXPECT_EQ(l.ReceiptsSince(1).size(), 2u);
  EXPECT_EQ(l.ReceiptsSince(1)[0].ToolName, "b");
  EXPECT_TRUE(l.ReceiptsSince(3).empty());
  EXPECT_EQ(l.Summary().Receipts.size(), 3u);
}

// The path lists come back sorted, distinct and without blanks. The failed edit's "z" appears in
// neither, and the read adds "c" to the evidence paths only.
TEST(ChildSummary, Paths) {
  ChildEvidenceSummary s;
  Receipt w = Tool("edit_file");
  w.Mutation = true;
  w.Paths = {"b", "a", "", "b"};
  Receipt failed = Tool("edit_file", false);
  failed.Mutation = true;
  failed.Paths = {"z"};
  Receipt read = Tool("read_file");
  read.Paths = {"c", "a"};
  s.Receipts = {w, failed, read};
  EXPECT_TRUE(s.HasMutation());
  EXPECT_EQ(s.MutationPaths(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.EvidencePaths(), (std::vector<std::string>{"a", "b", "c"}));
  // A read together with a failed mutation does not amount to a mutation.
  EXPECT_FALSE((ChildEvidenceSummary{{read, failed}}.HasMutation()));
}

// Output is trimmed before it is measured, so blank output has length 0 and an empty digest, and "
// ok " counts as 2 bytes.
TEST(ObserveOutput, TrimmedLengthAndDigest) {
  Receipt r;
  r.ObserveOutput(" \n\t \r\n");
  EXPECT_EQ(r.OutputBytes, 0);
  EXPECT_EQ(r.OutputDigest, "");
  r.ObserveOutput(" ok ");
  EXPECT_EQ(r.OutputBytes, 2);
  // First 16 bytes of SHA-256("ok").
  EXPECT_EQ(r.OutputDigest, "2689367b205c16ce32ed4200942b8b8b");
}

TEST(ReceiptJSON, KeysAndOmission) {
  Receipt empty;
  EXPECT_EQ(*json::Encode(ToJSON(empty)), R"({"tool_name":"","success":false})");

  Receipt r = Tool("bash");
  r.Args = R"({"command": "go test ./..."})";
  r.Command = "go test ./...";
  r.Paths = {"a.go"};
  r.Mutation = true;
  r.MutationEvidence = "unknown";
  // A zero exit code must still be written, which keeps it distinct from a receipt that has none.
  r.ExitCode = 0;
  r.Verification = "passed";
  r.TodoStep = TodoStepMatch{.Found = true, .Index = 1};
  r.Todos = {TodoItem{.Content = "x", .Status = "pending"}};
  const std::string text = *json::Encode(ToJSON(r));
  EXPECT_EQ(text, R"({"tool_name":"bash","args":{"command":"go test ./..."},"success":true,"command":"go test ./...",)"
                  R"("todo_step":{"Found":true,"Index":1,"Content":"","Status":"","ActiveForm":"","StepID":""},)"
                  R"("paths":["a.go"],"mutation":true,"todos":[{"content":"x","status":"pending"}],"exit_code":0,)"
                  R"("verification":"passed","mutation_evidence":"unknown"})");
  auto back = ReceiptFromJSON(*json::DecodeOrdered(text));
  ASSERT_TRUE(back) << back.error().Message();
  Receipt want = r;
  want.Args = R"({"command":"go test ./..."})";  // re-encoded compactly
  EXPECT_EQ(*back, want);
}

// Arguments that do not parse are written as a JSON string, so encoding the receipt still
// succeeds.
TEST(ReceiptJSON, InvalidArgumentsStayText) {
  Receipt r = Tool("bash");
  r.Args = "{not json";
  auto text = json::Encode(ToJSON(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"tool_name":"bash","args":"{not json","success":true})");
}

// False flags are omitted, so a default checkpoint encodes as an empty object.
TEST(VedidaduCheckpointJSON, Keys) {
  EXPECT_EQ(*json::Encode(ToJSON(VedidaduCheckpoint{})), "{}");
  VedidaduCheckpoint c{.ScopeID = "s", .CriteriaEstablished = true, .PendingMutation = true};
  const std::string text = *json::Encode(ToJSON(c));
  EXPECT_EQ(text, R"({"scopeID":"s","criteriaEstablished":true,"pendingMutation":true})");
  EXPECT_EQ(*VedidaduCheckpointFromJSON(*json::DecodeOrdered(text)), c);
}

// Each thread mixes queries with its records, so reads and writes overlap; 4 threads with 200
// records each must give 800.
TEST(LedgerConcurrency, ParallelRecordsAllLand) {
  Ledger l;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&l] {
      for (int k = 0; k < 200; k++) {
        l.Record(Tool("bash"));
        (void)l.HasSuccessfulCommand("go test");
      }
    });
  }
  // Destroying a jthread joins it, so the length is read only after every thread has finished.
  threads.clear();
  EXPECT_EQ(l.Len(), 800);
}

}  // namespace
}  // namespace qm::evidence
