/*
 * Pins down the rules of the event layer: token estimates, transient kinds, what copies share, the
 * bare-text check, the payload predicates and the JSON forms. The bare-text and predicate tests
 * mostly start from a neutral record and change one thing per check, so a failure points at one
 * condition. Where a JSON test compares a whole string, key order and left-out keys are checked
 * along with the values.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include "event/audit.h"
#include "event/payload.h"
#include "event/sink.h"

namespace qm::event {
namespace {

TEST(ToolTest, ContextTokens) {
  struct Case {
    std::string args, output, err;
    int64_t want;
  };
  // In the fourth case "abcde" gives 2 and "f" gives 1, so the total is 3; the six characters
  // joined in one text would give only 2. In the last case both bytes of the cut sequence count 1
  // each and the lone letter rounds up to 1, again 3.
  const Case cases[] = {
      {"", "", "", 0},
      {"abcd", "", "", 1},
      {"abcde", "", "", 2},
      // rounding is per text
      {"abcde", "f", "", 3},
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xe5\x90\x97", "", "", 3},  // three CJK characters
      {"", "", "ab\xe4\xbd\xa0", 2},
      // invalid bytes count one each; a surrogate's three bytes are three invalid ones
      {"\xff\xfe", "", "", 2},
      {"\xed\xa0\x80", "", "", 3},
      // a truncated sequence: the lead byte counts once, the ASCII after it a quarter
      {"\xe4\xbd"
       "a",
       "", "", 3},
  };
  for (const Case& c : cases) {
    Tool t;
    t.Args = c.args;
    t.Output = c.output;
    t.Err = c.err;
    EXPECT_EQ(t.ContextTokens(), c.want) << c.args << "|" << c.output << "|" << c.err;
  }
  Tool partial;
  partial.Partial = true;
  // As a full dispatch these 400 ASCII characters would cost 100, so a result of 0 can only come
  // from the Partial flag.
  partial.Args = std::string(400, 'x');
  EXPECT_EQ(partial.ContextTokens(), 0);
}

TEST(ToolTest, LossyOnlyWhenTruncated) {
  OutputBound b;
  for (auto [kind, lossy] : {std::pair{BoundKind::kNone, false},
                             {BoundKind::kSpilled, false},
                             {BoundKind::kWindowed, false},
                             {BoundKind::kTruncated, true}}) {
    b.Kind = kind;
    EXPECT_EQ(b.Lossy(), lossy) << static_cast<int>(kind);
  }
}

TEST(KindTest, TransientKinds) {
  // The bound is the number of the last kind. A kind added after it goes untested until the bound
  // is raised.
  for (int k = 0; k <= 28; ++k) {
    bool want = k == 1 || k == 2 || k == 14 || k == 26;
    EXPECT_EQ(IsTransient(static_cast<Kind>(k)), want) << k;
  }
  EXPECT_EQ(static_cast<int>(Kind::kGraphDelta), 28);
  EXPECT_EQ(static_cast<int>(Kind::kTurnDone), 11);
}

TEST(EventTest, CopiesOwnValuePayloadsAndShareOptionalOnes) {
  Event e;
  e.Kind = Kind::kUsage;
  e.Tool.Name = "bash";
  e.Approval.ID = "a1";
  e.Usage = std::make_shared<provider::Usage>();
  // Tool and Approval are held by value, so renaming them in the copy must leave the original as
  // it was.
  Event copy = e;
  copy.Tool.Name = "edit_file";
  copy.Approval.ID = "a2";
  // Replaces only the copy's pointer; the original keeps its null one.
  copy.Pricing = std::make_shared<provider::Pricing>();
  EXPECT_EQ(e.Tool.Name, "bash");
  EXPECT_EQ(e.Approval.ID, "a1");
  EXPECT_EQ(e.Pricing, nullptr);
  // Compares addresses, not contents: both events point at one Usage object, so a change made
  // through it would show in both.
  EXPECT_EQ(copy.Usage.get(), e.Usage.get());
}

TEST(EventTest, OnlyKindAndText) {
  Event e;
  e.Kind = Kind::kText;
  e.Text = "hi";
  EXPECT_TRUE(OnlyKindAndText(e));
  // Some setters store something that looks empty: a CheckpointTurn of 0, a blank question and a
  // default graph delta. They still count as set, because the check looks at whether the optional,
  // list or pointer is filled, not at what it holds. Tool.Diff covers the part of Tool inherited
  // from FileDiff.
  std::vector<std::function<void(Event&)>> setters = {
      [](Event& x) { x.ItemID = "i"; },
      [](Event& x) { x.ModelRef = "p/m"; },
      [](Event& x) { x.Tool.Bound.Lines = 1; },
      [](Event& x) { x.Tool.Diff = "d"; },
      [](Event& x) { x.Err = Error::New("x"); },
      [](Event& x) { x.Level = Level::kWarn; },
      [](Event& x) { x.CheckpointTurn = 0; },
      [](Event& x) { x.Guardian.Usage = std::make_shared<provider::Usage>(); },
      [](Event& x) { x.Ask.Questions.emplace_back(); },
      [](Event& x) { x.Graph = std::make_shared<agentgraph::Delta>(); },
  };
  for (size_t i = 0; i < setters.size(); ++i) {
    // Each setter works on a fresh copy, so a field set earlier cannot hide one that the check
    // misses.
    Event x = e;
    setters[i](x);
    EXPECT_FALSE(OnlyKindAndText(x)) << i;
  }
}

TEST(PayloadTest, Predicates) {
  EXPECT_FALSE(SaysSomething(nullptr));
  CompletionReceipt done;
  done.Verdict = "done";
  EXPECT_TRUE(SaysSomething(&done));
  CompletionReceipt partial;
  partial.Verdict = "partial";
  // Changes alone do not make a partial receipt say something, even with one left unreviewed; the
  // risk added below does.
  partial.Changes = {{"a.go", true}, {"b.go", false}};
  EXPECT_FALSE(SaysSomething(&partial));
  partial.Risks = {"untested"};
  EXPECT_TRUE(SaysSomething(&partial));

  EXPECT_FALSE(NeedsAttention(nullptr));
  EXPECT_FALSE(Blocked(nullptr));
  CompletionSummaryInfo s;
  // The padding and the capital letter check that the verdict is trimmed and compared without
  // regard to case.
  s.Verdict = "  Blocked ";
  EXPECT_TRUE(Blocked(&s));
  EXPECT_TRUE(NeedsAttention(&s));
  // With this verdict and every other field at its default the summary is neutral, and the copies
  // below each add one reason for attention to it.
  s.Verdict = "complete";
  EXPECT_FALSE(Blocked(&s));
  EXPECT_FALSE(NeedsAttention(&s));
  for (auto review : {"failed", " Warned", "UNAVAILABLE"}) {
    CompletionSummaryInfo r = s;
    r.Review = review;
    EXPECT_TRUE(NeedsAttention(&r)) << review;
  }
  CompletionSummaryInfo checks = s;
  checks.ChecksSuppressed = 1;
  EXPECT_TRUE(NeedsAttention(&checks));
  CompletionSummaryInfo rewritten = s;
  rewritten.CriteriaRewritten = {"c"};
  EXPECT_TRUE(NeedsAttention(&rewritten));
  CompletionSummaryInfo partly = s;
  // A partial verdict calls for attention without counting as blocked, so the two predicates must
  // not be merged.
  partly.Verdict = "Partial";
  EXPECT_TRUE(NeedsAttention(&partly));
  EXPECT_FALSE(Blocked(&partly));
}

TEST(JSONFormsTest, Records) {
  // Events carry the tool's record without its pipeline statuses.
  constexpr auto kEventForm = tool::ShellExecutionForm::kEvent;
  // An event's record names a kind only once one is set.
  const ShellExecution none;
  // supportsAndAnd is written even when false, while the unset shell, state and exit code leave no
  // key.
  EXPECT_EQ(ToJSON(none, kEventForm), R"({"supportsAndAnd":false})");
  ShellExecution x;
  x.Kind = "shell";
  x.Shell = "bash";
  x.SupportsAndAnd = true;
  x.State = "completed";
  // An exit code of 0 that has been set must appear in the output, unlike one never set.
  x.ExitCode = 0;
  x.PipeStatus = {0, 1};
  x.DurationMs = 12;
  EXPECT_EQ(
      ToJSON(x, kEventForm),
      R"({"kind":"shell","shell":"bash","supportsAndAnd":true,"state":"completed","exitCode":0,"durationMs":12})");
  EXPECT_EQ(ToJSON(x),
            R"({"kind":"shell","shell":"bash","supportsAndAnd":true,"state":"completed","exitCode":0,)"
            R"("pipeStatus":[0,1],"durationMs":12})");

  EXPECT_EQ(ToJSON(ContextMaintenance{}), "{}");
  ContextMaintenance m;
  m.Status = "done";
  m.OperationID = "op1";
  // Only this count is set; the other token counts stay 0 and must be missing from the result.
  m.SavedTokens = 40;
  m.ProjectionVersion = 3;
  m.CacheBreak = true;
  EXPECT_EQ(ToJSON(m),
            R"({"status":"done","operationId":"op1","savedTokens":40,"projectionVersion":3,"cacheBreak":true})");
  const ContextMaintenance full{"done", "fold", "budget", "op1", 100, 60, 40, 3, 18446744073709551615u, true, "r<"};
  EXPECT_EQ(ToJSON(full),
            R"({"status":"done","action":"fold","trigger":"budget","operationId":"op1","inputTokens":100,)"
            R"("resultTokens":60,"savedTokens":40,"affectedToolResults":3,"projectionVersion":18446744073709551615,)"
            R"("cacheBreak":true,"reason":"r\u003c"})");
  EXPECT_EQ(ToJSON(WorkspaceRevision{1, 2, 3, 4, 18446744073709551615u}),
            R"({"content":1,"tree":2,"workingTree":3,"gitMeta":4,"session":18446744073709551615})");

  // Zero revisions keep their keys, in contrast to the empty maintenance record above.
  EXPECT_EQ(ToJSON(WorkspaceRevision{}), R"({"content":0,"tree":0,"workingTree":0,"gitMeta":0,"session":0})");
  EXPECT_EQ(ToJSON(WorkspacePathChange{"b.txt", "", "write"}), R"({"path":"b.txt","op":"write"})");
  EXPECT_EQ(ToJSON(WorkspacePathChange{"b.txt", "a.txt", "rename"}),
            R"({"path":"b.txt","oldPath":"a.txt","op":"rename"})");

  RunBudgetSample sample;
  // Only the turn half is filled, which shows that the untouched task half is still written, zeros
  // included.
  sample.Turn.Rounds = 2;
  sample.Turn.Cost = 0.25;
  sample.Turn.Priced = true;
  EXPECT_EQ(
      ToJSON(sample).value(),
      R"({"turn":{"rounds":2,"requests":0,"promptTokens":0,"outputTokens":0,"cost":0.25,"priced":true,"elapsedMs":0},)"
      R"("task":{"rounds":0,"requests":0,"promptTokens":0,"outputTokens":0,"cost":0,"priced":false,"elapsedMs":0}})");
  // The currency key, absent from the output above, appears once set and comes last.
  sample.Currency = "$";
  EXPECT_NE(ToJSON(sample).value().find(R"(,"currency":"$"})"), std::string::npos);
  // JSON has no way to write NaN, so the whole conversion yields no value.
  sample.Task.Cost = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ToJSON(sample).has_value());
}

}  // namespace
}  // namespace qm::event
