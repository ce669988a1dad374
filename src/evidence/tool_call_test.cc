/*
 * These tests pin how a tool call, given as a name, raw JSON argument text and ToolFacts, turns
 * into a receipt, and what the helpers around that step return. They cover the argument readers,
 * path collection, step identity and proof, mutation classes and the per-segment bash scan. Each
 * test passes literal JSON or shell text straight in and shares no state with the others, so they
 * can run in any order.
 */
#include "evidence/tool_call.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "evidence/jsonfields.h"

namespace qm::evidence {
namespace {

// Building the object through the JSON library escapes quotes, backslashes and newlines in the
// command, so a test can pass shell text as it would be typed.
std::string BashArgs(std::string_view command) {
  nlohmann::json j;
  j["command"] = command;
  return j.dump();
}

// Dereferences the parse result unchecked, so the text must be one that parseArgsObject accepts.
// Passing "[]" or "" here would read an empty result instead of failing an expectation.
nlohmann::ordered_json Obj(std::string_view text) { return *parseArgsObject(text); }

TEST(ReceiptFromToolCall, ReadAndWriteFacts) {
  auto r = ReceiptFromToolCall("read_file", R"({"path":"a.go"})", true, ToolFacts{.ReadOnly = true});
  EXPECT_FALSE(r.Mutation);
  EXPECT_TRUE(r.MutationEvidence.empty());
  EXPECT_TRUE(r.Read);
  EXPECT_FALSE(r.Write);
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"a.go"}));
  // Only the third argument differs from the first call, and Read stays true, so a read is
  // recorded whichever value is passed.
  EXPECT_TRUE(ReceiptFromToolCall("read_file", R"({"path":"a.go"})", false, ToolFacts{.ReadOnly = true}).Read);

  auto e = ReceiptFromToolCall("edit_file", R"({"file_path":"b.go"})", true, ToolFacts{.WritesNamedPaths = true});
  EXPECT_TRUE(e.Mutation);
  EXPECT_EQ(e.MutationEvidence, "proven");
  EXPECT_TRUE(e.Write);
  EXPECT_FALSE(e.Read);
  // The arguments name no path and no facts are given, so "proven" here doesn't depend on finding
  // a target file.
  EXPECT_EQ(ToolCallMutationClass("edit_file", "{}", false), "proven");

  // grep and ls read whatever the registry says; a tool that writes named paths never reads.
  EXPECT_TRUE(ReceiptFromToolCall("grep", "{}", true, {}).Read);
  EXPECT_FALSE(ReceiptFromToolCall("ls", "{}", true, ToolFacts{.ReadOnly = true, .WritesNamedPaths = true}).Read);
}

TEST(ReceiptFromToolCall, ToolSpecificFields) {
  auto b = ReceiptFromToolCall("bash", R"({"command":"  go test ./...  "})", true, {});
  EXPECT_EQ(b.Command, "go test ./...");
  EXPECT_FALSE(b.Mutation);

  // An array is valid JSON but not an argument object. The command comes out empty, the class
  // falls to "unknown", and "unknown" still counts as a mutation. Args keeps the raw text.
  auto bad = ReceiptFromToolCall("bash", "[1,2]", true, {});
  EXPECT_TRUE(bad.Command.empty());
  EXPECT_TRUE(bad.Mutation);
  EXPECT_EQ(bad.MutationEvidence, "unknown");
  EXPECT_EQ(bad.Args, "[1,2]");

  auto t = ReceiptFromToolCall("task", R"({"profile":" explore ","prompt":"x"})", true, {});
  EXPECT_EQ(t.Profile, "explore");
  EXPECT_FALSE(t.Mutation);

  auto todo = ReceiptFromToolCall("todo_write", R"({"todos":[{"content":" a ","status":"pending "}]})", true,
                                  ToolFacts{.ReadOnly = true});
  EXPECT_FALSE(todo.Mutation);
  EXPECT_FALSE(todo.Read);
  ASSERT_EQ(todo.Todos.size(), 1u);
  EXPECT_EQ(todo.Todos[0].Content, "a");
  EXPECT_EQ(todo.Todos[0].Status, "pending");
  // A number where the content string belongs leaves the list empty instead of producing an item
  // with blank content.
  EXPECT_TRUE(ReceiptFromToolCall("todo_write", R"({"todos":[{"content":1}]})", true, {}).Todos.empty());
}

// The order of preference is step_id, then step_index, then the step text, with strings trimmed.
// An index counts only if it is a JSON integer above zero: 0, "2" and 2.5 all fall through to the
// step text, with no conversion or rounding.
TEST(CompleteStep, Identity) {
  EXPECT_EQ(completeStepIdentity(Obj(R"({"step_id":" s3 ","step_index":2,"step":"Write tests"})")), "s3");
  EXPECT_EQ(completeStepIdentity(Obj(R"({"step_index":2,"step":"Write tests"})")), "2");
  EXPECT_EQ(completeStepIdentity(Obj(R"({"step_index":0,"step":" Write tests "})")), "Write tests");
  EXPECT_EQ(completeStepIdentity(Obj(R"({"step_index":"2","step":"t"})")), "t");
  EXPECT_EQ(completeStepIdentity(Obj(R"({"step_index":2.5,"step":"t"})")), "t");
}

TEST(CompleteStep, ProofAndCitedChecks) {
  struct Case {
    const char* args;
    bool proof;
    std::vector<std::string> cited;
  };
  // Proof needs a non-blank result plus an evidence entry that holds up for its kind, such as a
  // path that isn't blank for "diff". Key names match in any case ("KIND"), but the kind's value
  // must be lower case for proof. Cited checks are looser: "Verification" still yields its command
  // while proof is false.
  const Case cases[] = {
      {R"({"result":"done","evidence":[{"kind":"verification","summary":"ok","command":" go test ./... "}]})",
       true,
       {"go test ./..."}},
      {R"({"result":"done","evidence":[{"kind":"Verification","summary":"ok","command":"go test"}]})",
       false,
       {"go test"}},
      {R"({"result":"done","evidence":[{"kind":"files","summary":"edited","paths":[" ",""]}]})", false, {}},
      {R"({"result":"done","evidence":[{"kind":"diff","summary":"edited","paths":["a.go"]}]})", true, {}},
      {R"({"result":"done","evidence":[{"KIND":"manual","Summary":"looked"}]})", true, {}},
      {R"({"result":"done","evidence":[{"kind":"other","summary":"x"}]})", false, {}},
      {R"({"result":"done","evidence":[{"kind":"manual","summary":" "}]})", false, {}},
      {R"({"result":"done","evidence":[]})", false, {}},
      {R"({"evidence":[{"kind":"manual","summary":"x"}]})", false, {}},
      {R"({"result":" ","evidence":[{"kind":"manual","summary":"x"}]})", false, {}},
      // A wrongly typed summary fails the proof but not the cited checks, which read kind and command only.
      {R"({"result":"r","evidence":[{"kind":"verification","summary":5,"command":"make test"}]})",
       false,
       {"make test"}},
      {R"({"result":"r","evidence":[{"kind":"verification","command":7}]})", false, {}},
      {R"({"result":"r","evidence":"nope"})", false, {}},
  };
  for (const auto& c : cases) {
    auto obj = Obj(c.args);
    EXPECT_EQ(completeStepHasProof(obj), c.proof) << c.args;
    EXPECT_EQ(completeStepCitedChecks(obj), c.cited) << c.args;
  }
  // Runs the first row through the receipt as well, to show that both step results reach its
  // fields.
  auto r = ReceiptFromToolCall("complete_step", cases[0].args, true, {});
  EXPECT_TRUE(r.StepProof);
  EXPECT_EQ(r.CitedChecks, cases[0].cited);
}

TEST(ToolCallPaths, TrimsAndDeduplicates) {
  // Trimming comes before the duplicate check: " a.go " becomes "a.go", so the list's own "a.go"
  // is dropped, the blank entry is skipped and "b.go" follows.
  EXPECT_EQ(ToolCallPaths(R"({"path":" a.go ","paths":["a.go","","b.go"]})"),
            (std::vector<std::string>{"a.go", "b.go"}));
  // The result follows a fixed order of field names, not the order in the JSON. The input gives d,
  // s, f, n and the output is n, s, d, f.
  EXPECT_EQ(ToolCallPaths(R"({"destination_path":"d","source_path":"s","file_paths":["f"],"notebook_path":"n"})"),
            (std::vector<std::string>{"n", "s", "d", "f"}));
  EXPECT_TRUE(ToolCallPaths("not json").empty());
  // A list with a non-string element is ignored whole.
  EXPECT_EQ(ToolCallPaths(R"({"paths":["a",1],"path":"p"})"), (std::vector<std::string>{"p"}));
  // extractPaths keeps list entries as they stand.
  EXPECT_EQ(extractPaths(Obj(R"({"paths":[" x ",""]})")), (std::vector<std::string>{" x ", ""}));
}

TEST(ToolCallMutationClass, Names) {
  EXPECT_EQ(ToolCallMutationClass("task", "{}", false), "none");
  // Padding is forgiven for "task" but not for "ask": " ask" misses its entry and gets "proven",
  // the same class edit_file gets without a read-only flag.
  EXPECT_EQ(ToolCallMutationClass(" task", "{}", false), "none");
  EXPECT_EQ(ToolCallMutationClass("review_report", "{}", false), "none");
  EXPECT_EQ(ToolCallMutationClass(" ask", "{}", false), "proven");
  for (const char* n : {"ask", "wait", "todo_write", "bash_output", "complete_step"})
    EXPECT_EQ(ToolCallMutationClass(n, "{}", false), "none") << n;
  EXPECT_EQ(ToolCallMutationClass("anything", "{}", true), "none");
  // Pins the size of the set, so adding or removing a meta tool name must be matched here.
  EXPECT_EQ(metaToolNames().size(), 13u);
}

TEST(BashScanMutation, Segments) {
  struct Case {
    const char* command;
    const char* cls;
    const char* segment;
  };
  // The class is the strongest found in the command, while the segment is the first one that isn't
  // "none". In "make && echo done > log.txt", make alone is "unknown" and the redirect makes the
  // whole "proven", yet the reported segment is still "make". Empty commands, subshells and
  // here-documents give "unknown" with no segment to name.
  const Case cases[] = {
      {"go test ./...", "none", ""},
      {"cat a.txt && go test ./...", "none", ""},
      {"go test ./... > out.txt", "proven", "go test ./... > out.txt"},
      {"cd build && make", "unknown", "make"},
      {"make && echo done > log.txt", "proven", "make"},
      {"ls; rm -rf x", "unknown", "rm -rf x"},
      {"find . -delete", "proven", "find . -delete"},
      {"git status 2>&1 | grep x", "none", ""},
      {"go test ./... 2>/dev/null", "none", ""},
      {"cat < in.txt", "unknown", "cat < in.txt"},
      {"", "unknown", ""},
      {"(cd a && make)", "unknown", ""},
      {"cat <<EOF\nx\nEOF", "unknown", ""},
  };
  for (const auto& c : cases) {
    auto [cls, seg] = bashScanMutation(c.command);
    EXPECT_EQ(cls, c.cls) << c.command;
    EXPECT_EQ(seg, c.segment) << c.command;
  }
  EXPECT_EQ(ToolCallMutationClass("bash", BashArgs("cd build && make"), false), "unknown");
  EXPECT_EQ(ToolCallMutationClass("bash", BashArgs("go vet ./..."), false), "none");
  // Arguments without a command can't be shown harmless, so the class is "unknown" and not "none".
  EXPECT_EQ(ToolCallMutationClass("bash", "{}", false), "unknown");
}

TEST(ArgReaders, Types) {
  // Strings are trimmed, but a wrong type or a key in another case reads as "". For integers, null
  // gives a present 0, while a fraction, a quoted number or a missing key gives no value. One
  // non-string element rejects a whole list, and accepted entries keep their blanks.
  auto obj = Obj(R"({"s":" x ","n":3,"z":null,"f":1.5,"q":"5","l":["a",""],"bad":["a",2],"neg":-2})");
  EXPECT_EQ(stringField(obj, "s"), "x");
  EXPECT_EQ(stringField(obj, "n"), "");
  EXPECT_EQ(stringField(obj, "S"), "");
  EXPECT_EQ(intField(obj, "n"), 3);
  EXPECT_EQ(intField(obj, "z"), 0);
  EXPECT_EQ(intField(obj, "neg"), -2);
  EXPECT_FALSE(intField(obj, "f"));
  EXPECT_FALSE(intField(obj, "q"));
  EXPECT_FALSE(intField(obj, "missing"));
  EXPECT_EQ(stringSliceField(obj, "l"), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(stringSliceField(obj, "bad"));
  // A JSON null is accepted like an object, whereas an array or empty text is refused.
  EXPECT_TRUE(parseArgsObject("null"));
  EXPECT_FALSE(parseArgsObject("[]"));
  EXPECT_FALSE(parseArgsObject(""));
}

}  // namespace
}  // namespace qm::evidence
