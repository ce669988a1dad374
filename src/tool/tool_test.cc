/*
 * Exercises the helpers that query a tool, the JSON text of the records and the services carried
 * by a call context. Fakes return canned values, so each expectation tests the helper and not a
 * real tool. The tool tests hand one fake after another to the same helper, changing the one
 * property that should alter the answer. The context tests build contexts by wrapping, then look
 * services up again, and they rely on a wrap leaving the context it started from unchanged.
 */
#include "tool/tool.h"

#include <gtest/gtest.h>

#include "tool/call_context.h"
#include "tool/fake_tool_test.h"

namespace qm::tool {
namespace {

// Adds three optional interfaces to a fake tool in one class, so a lookup by dynamic cast from the
// Tool pointer finds each of them. The tests set it against a bare FakeTool, for which the same
// helpers must answer no.
class PreviewTool : public FakeTool, public Previewer, public PathWriter, public SequentialTool {
 public:
  PreviewTool(bool read_only, Result<diff::Change> change)
      : FakeTool("edit_file", "{}", "edits", read_only), change_(std::move(change)) {}
  // The arguments are ignored: the constructor alone decides whether a preview succeeds, fails or
  // is binary.
  Result<diff::Change> Preview(const Context&, std::string_view) override { return change_; }
  bool WritesNamedPaths() const override { return true; }
  // The raw argument text is compared, not parsed as JSON, so a single instance can give both
  // answers.
  bool Sequential(const Context&, std::string_view args) override { return args == "alone"; }

 private:
  Result<diff::Change> change_;
};

TEST(BlockedTest, RecognisedThroughWrapping) {
  Error b = Blocked("blocked: background bash is unavailable in subagents");
  EXPECT_EQ(b.Message(), "blocked: background bash is unavailable in subagents");
  // Two layers of wrapping make the lookup walk the chain. The expected text is the inner message
  // alone, without "run bash" or "tool call".
  Error wrapped = Wrap(Wrap(b, "run bash"), "tool call");
  EXPECT_EQ(BlockedMessage(wrapped), "blocked: background bash is unavailable in subagents");
  EXPECT_EQ(BlockedMessage(Error::New("boom")), std::nullopt);
  // A default Error stands for no error and must give no message either.
  EXPECT_EQ(BlockedMessage(Error()), std::nullopt);
}

TEST(PreviewChangeTest, OnlyWritingToolsWithATextChange) {
  Context ctx;
  diff::Change text = diff::Build("a.txt", "a\n", "b\n", diff::kKindModify);
  // The explicit length of 1 keeps the NUL byte. Without it the literal would end at once and the
  // old content would be empty, not binary.
  diff::Change binary = diff::Build("a.bin", std::string("\0", 1), "b", diff::kKindModify);

  PreviewTool writer(false, text);
  auto got = PreviewChange(ctx, &writer, "{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Diff, text.Diff);

  // The change is the same one that writer previewed successfully, so only the read-only flag can
  // account for the missing result.
  PreviewTool reader(true, text);
  EXPECT_FALSE(PreviewChange(ctx, &reader, "{}").has_value());
  PreviewTool bin(false, binary);
  EXPECT_FALSE(PreviewChange(ctx, &bin, "{}").has_value());
  // A failed preview is swallowed: the caller gets no change and no error.
  PreviewTool failing(false, Fail(Error::New("no such file")));
  EXPECT_FALSE(PreviewChange(ctx, &failing, "{}").has_value());
  // This one may write, so it is not turned away for being read-only; it lacks the Previewer
  // interface.
  FakeTool plain("write_file", "{}", "", false);
  EXPECT_FALSE(PreviewChange(ctx, &plain, "{}").has_value());
  EXPECT_FALSE(PreviewChange(ctx, nullptr, "{}").has_value());

  EXPECT_TRUE(WritesNamedPaths(&writer));
  EXPECT_FALSE(WritesNamedPaths(&plain));
  EXPECT_TRUE(RunsSequentially(&writer, ctx, "alone"));
  EXPECT_FALSE(RunsSequentially(&writer, ctx, "{}"));
  // The argument that made writer sequential has no effect on a tool without the interface.
  EXPECT_FALSE(RunsSequentially(&plain, ctx, "alone"));
}

TEST(RecordsTest, ContextBudgetKnown) {
  ContextBudget b;
  b.Status = "ok";
  b.CompactAt = 100;
  // A folding point of 100 is not enough while Window is still 0; both must be positive.
  EXPECT_FALSE(b.Known());
  b.Window = 200;
  EXPECT_TRUE(b.Known());
  EXPECT_FALSE((ContextBudget{"unmeasured", 0, 0, 0, 0, "no usage yet"}.Known()));
}

TEST(RecordsTest, JSONForms) {
  // An unmeasured budget drops its zero numbers and keeps the reason, while a measured one writes
  // the four numbers and drops the empty reason.
  EXPECT_EQ(ToJSON(ContextBudget{"unmeasured", 0, 0, 0, 0, "no usage yet"}),
            R"({"status":"unmeasured","reason":"no usage yet"})");
  EXPECT_EQ(ToJSON(ContextBudget{"ok", 800, 1200, 2000, 4000, ""}),
            R"({"status":"ok","tokens_remaining":800,"tokens_used":1200,"compact_at":2000,"window":4000})");
  // Empty strings and zeros are written here, unlike in the budget, so a reader can count on
  // finding the keys.
  EXPECT_EQ(
      ToJSON(CompressResult{}),
      R"({"status":"","direction":"","anchor":"","messages":0,"source_tokens":0,"projection_tokens":0,"mode":"","reason":""})");

  ShellExecution x;
  // The kind and the chaining flag appear even in a default record; the other fields show up once
  // they are set.
  EXPECT_EQ(ToJSON(x), R"({"kind":"shell","supportsAndAnd":false})");
  x.Platform = "windows";
  x.ExitCode = 2;
  x.PipeStatus = {0, 2};
  x.DurationMs = 5;
  EXPECT_EQ(
      ToJSON(x),
      R"({"kind":"shell","platform":"windows","supportsAndAnd":false,"exitCode":2,"pipeStatus":[0,2],"durationMs":5})");
}

// ---- Call-context services ----

class Recorder : public GoalTurnRecorder {
 public:
  explicit Recorder(std::string tag) : tag_(std::move(tag)) {}
  // The tag in front of the status shows which recorder answered when several have been installed.
  Result<std::string> RecordGoalReport(const GoalReport& r) override { return tag_ + ":" + r.Status; }

 private:
  std::string tag_;
};

// One object serves three interfaces, so the same shared pointer can be installed three times and
// compared by identity afterwards.
class Budget : public ContextBudgetReporter, public ContextCompressor, public ContextRecaller {
 public:
  // The return type needs its namespace because the method has the same name and hides the type
  // inside the class.
  tool::ContextBudget ContextBudget() override { return {"ok", 1, 2, 3, 4, ""}; }
  Result<CompressResult> CompressContext(const Context&, const CompressRequest&) override { return CompressResult{}; }
  Result<RecallResult> RecallContext(const Context&, const RecallRequest&) override { return RecallResult{}; }
};

class Approver : public ConfigWriteApprover {
 public:
  Result<ConfigWriteDecision> ApproveManagedConfigWrite(const Context&, const ConfigWriteRequest&) override {
    return ConfigWriteDecision{true, ""};
  }
};

TEST(CallContextTest, ServicesAndAbsence) {
  Context bg;
  EXPECT_EQ(ContextCompressorFromContext(bg), nullptr);
  EXPECT_EQ(ContextRecallerFromContext(bg), nullptr);
  EXPECT_EQ(ContextBudgetReporterFromContext(bg), nullptr);
  EXPECT_EQ(GoalTurnRecorderFromContext(bg), nullptr);
  EXPECT_EQ(ConfigWriteApproverFrom(bg), nullptr);
  // A missing progress callback comes back as an empty function, which must be tested before it is
  // called.
  EXPECT_FALSE(ProgressFrom(bg));

  auto agent = std::make_shared<Budget>();
  Context ctx = WithContextBudgetReporter(WithContextRecaller(WithContextCompressor(bg, agent), agent), agent);
  ctx = WithConfigWriteApprover(ctx, std::make_shared<Approver>());
  std::vector<std::string> lines;
  // The callback refers to the local vector, so it may be called only while that vector is alive.
  ctx = WithProgress(ctx, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(ContextCompressorFromContext(ctx), agent);
  EXPECT_EQ(ContextRecallerFromContext(ctx), agent);
  EXPECT_EQ(ContextBudgetReporterFromContext(ctx)->ContextBudget().Window, 4);
  EXPECT_TRUE(ConfigWriteApproverFrom(ctx)->ApproveManagedConfigWrite(ctx, {"config.toml"})->Approved);
  ProgressFrom(ctx)("50%");
  EXPECT_EQ(lines, std::vector<std::string>{"50%"});
}

TEST(CallContextTest, GoalRecorderMasking) {
  Context ctx = WithGoalTurnRecorder(Context(), std::make_shared<Recorder>("outer"));
  EXPECT_EQ(GoalTurnRecorderFromContext(ctx)->RecordGoalReport({"done", "", ""}).value(), "outer:done");
  Context masked = WithoutGoalTurnRecorder(ctx);
  EXPECT_EQ(GoalTurnRecorderFromContext(masked), nullptr);
  // Masking hides the outer recorder but does not block a later one: a recorder added on top of
  // the mask is found again.
  Context again = WithGoalTurnRecorder(masked, std::make_shared<Recorder>("inner"));
  EXPECT_EQ(GoalTurnRecorderFromContext(again)->RecordGoalReport({"x", "", ""}).value(), "inner:x");
  // The outer context is unchanged.
  EXPECT_NE(GoalTurnRecorderFromContext(ctx), nullptr);
}

TEST(CallContextTest, Flags) {
  Context bg;
  EXPECT_FALSE(HasPlanReplacementAuthorization(bg));
  EXPECT_TRUE(HasPlanReplacementAuthorization(WithPlanReplacementAuthorization(bg)));
  // An explicit false must read the same as a flag that was never set.
  EXPECT_FALSE(HasPlanReplacementAuthorization(WithPlanReplacementAuthorization(bg, false)));
  // The innermost value counts.
  EXPECT_FALSE(HasReaderExecutionIntent(WithReaderExecutionIntent(WithReaderExecutionIntent(bg), false)));
  EXPECT_TRUE(HasNonDestructiveMCPExecutionIntent(WithNonDestructiveMCPExecutionIntent(bg)));
  // Keys do not collide.
  EXPECT_FALSE(HasNonDestructiveMCPExecutionIntent(WithReaderExecutionIntent(bg)));
}

}  // namespace
}  // namespace qm::tool
