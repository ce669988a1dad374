// Stored runs across a branch lineage (continued in place, as a copy, or
// refused), listing and paging, the fleet plan's checks and ranks, and the
// bound of a fan-out's result text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/call_context.h"
#include "agent/context/usage.h"
#include "agent/delegation/subagent_fleet.h"
#include "agent/delegation/subagent_graph.h"
#include "agent/delegation/subagent_task.h"
#include "agent/subagent/subagent_store.h"
#include "provider/errors.h"
#include "store/meta.h"
#include "testing/temp_dir.h"
#include "text/printf.h"
#include "tool/fake_tool_test.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sessions form the chain root, branch, twig, with "other" outside it. x and y name each other
// as parent, so a walk upwards from either one goes round in a loop.
class SubagentLineageTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    store_ = NewSubagentStore(dir().string());
    for (auto [id, parent] : std::initializer_list<std::pair<const char*, const char*>>{
             {"root", ""}, {"branch", "root"}, {"twig", "branch"}, {"other", ""}, {"x", "y"}, {"y", "x"}})
      branchMeta(id, parent);
  }
  // The record is saved under the same directory the store was opened on, because the lineage
  // checks look up each session's parent there. A session without such a record, like
  // "lonely-parent" below, is refused.
  void branchMeta(const std::string& id, const std::string& parent) {
    store::BranchMeta m;
    m.ID = id;
    m.ParentID = parent;
    ASSERT_TRUE(store::SaveBranchMetaPreserveUpdated((dir() / (id + ".jsonl")).string(), m));
  }
  // Gives every run the same identity apart from its parent session and call id. A test can then
  // change one field, such as the model, and know which check refused it.
  SubagentSpec spec(std::string parent, std::string call = "c1") {
    SubagentSpec s;
    s.Kind = "task";
    s.Name = "task";
    s.WorkspaceRoot = "/ws";
    s.ParentSession = std::move(parent);
    s.ParentToolCallID = std::move(call);
    s.SystemPrompt = "be brief";
    s.Model = "m";
    return s;
  }
  // A completed run of this request whose child answered.
  std::string completed(const SubagentSpec& s, std::string answer = "done") {
    // The run is dropped when this helper returns, which ends its hold on the reference; later
    // continuations of the returned reference depend on that.
    auto run = store_->PrepareFresh(s);
    EXPECT_TRUE(run);
    provider::Message m;
    m.Role = "assistant";
    m.Content = std::move(answer);
    (*run)->Session->Add(std::move(m));
    EXPECT_TRUE(store_->SaveCompleted(**run));
    return (*run)->Ref;
  }

  SubagentStorePtr store_;
};

TEST_F(SubagentLineageTest, ARunContinuesInPlaceInItsSessionAndAsOneReusedCopyInABranch) {
  const std::string ref = completed(spec("root"));
  {
    // The inner block bounds the life of `run`. While it is held, a second continuation of the
    // same reference is refused as already running.
    auto run = store_->PrepareContinue(ref, spec("root", "c2"));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ((*run)->Ref, ref);
    EXPECT_EQ((*run)->ForkedFrom, "");
    // The reference stays the same, but the metadata now names the call that continued it.
    EXPECT_EQ((*run)->Meta.ParentToolCallID, "c2");
    EXPECT_EQ((*run)->Session->Snapshot().back().Content, "done");
    // Held until released.
    EXPECT_EQ(store_->PrepareContinue(ref, spec("root")).error().Message(),
              text::Sprintf("subagent reference %q is already running; retry after it finishes", ref));
  }
  std::string copy;
  {
    auto run = store_->PrepareContinue(ref, spec("branch", "b1"));
    ASSERT_TRUE(run) << run.error().Message();
    // Kept outside the block because the loop below must recognise this copy after its run has
    // been dropped.
    copy = (*run)->Ref;
    EXPECT_NE(copy, ref);
    EXPECT_EQ((*run)->ForkedFrom, ref);
    EXPECT_EQ((*run)->Meta.ForkedFrom, ref);
    EXPECT_FALSE(fs::exists(dir() / "subagents" / (copy + ".meta.json"))) << "nothing is written before the save";
    ASSERT_TRUE(store_->SaveCompleted(**run));
  }
  // Once the copy is saved, the branch reaches it by either name. Given the source, the run
  // reports it as `ForkedFrom`; given the copy itself, nothing was redirected and the field is
  // empty.
  for (const std::string& given : {ref, copy}) {
    auto run = store_->PrepareContinue(given, spec("branch"));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ((*run)->Ref, copy) << given;
    EXPECT_EQ((*run)->ForkedFrom, given == ref ? ref : "");
  }
  // A branch of the branch finds the nearest copy as its source.
  auto deeper = store_->PrepareContinue(ref, spec("twig"));
  ASSERT_TRUE(deeper) << deeper.error().Message();
  // twig's parent is branch, which owns the copy, so the copy is nearer than root's original and
  // becomes the source.
  EXPECT_EQ((*deeper)->ForkedFrom, copy);
  EXPECT_EQ(store_->LoadMeta(ref)->ParentSession, "root") << "the source is never changed";
}

TEST_F(SubagentLineageTest, ContinuationsThatMayNotProceedAreRefused) {
  const std::string ref = completed(spec("root"));
  // The stored run had no registry, so a single added tool is enough to change the tool scope.
  SubagentSpec scoped = spec("root");
  scoped.Registry = std::make_shared<tool::Registry>();
  scoped.Registry->Add(std::make_shared<tool::FakeTool>("look"));
  SubagentSpec failedSpec = spec("root");
  // `failedRun` lives until the test ends, so its hold is released by hand further down. Without
  // that the fork case could meet a running reference instead of a failed one.
  auto failedRun = store_->PrepareFresh(failedSpec);
  ASSERT_TRUE(failedRun);
  ASSERT_TRUE(store_->SaveFailed(**failedRun));
  const std::string failed = (*failedRun)->Ref;
  (*failedRun)->Release();
  SubagentSpec orphanSpec = spec("root");
  orphanSpec.ParentSession = "root";
  const std::string orphan = completed(orphanSpec);
  {
    // The orphan is first saved as an ordinary completed run and then loses its parent in the
    // metadata, so the missing parent is all that sets it apart from `ref`.
    auto m = store_->LoadMeta(orphan);
    m->ParentSession.clear();
    ASSERT_TRUE(store_->SaveMeta(*m));
  }

  struct Case {
    std::string name;
    std::function<Result<SubagentRunPtr>()> run;
    std::string want;
  };
  // Each case is a closure, so it runs inside the loop, one after another against the same store.
  // A hold left behind by one refusal would therefore show up in a later case or in the final
  // continuation.
  const std::vector<Case> cases = {
      {"changed tools", [&] { return store_->PrepareContinue(ref, scoped); },
       text::Sprintf("subagent reference %q uses a different tool scope", ref)},
      {"other model",
       [&] {
         SubagentSpec s = spec("root");
         // The message quotes both model and effort for each side; effort is empty on both, so the
         // model alone causes the refusal.
         s.Model = "n";
         return store_->PrepareContinue(ref, s);
       },
       text::Sprintf("subagent reference %q uses model/effort \"m\"/\"\", current run would use \"n\"/\"\"", ref)},
      {"unrelated", [&] { return store_->PrepareContinue(ref, spec("other")); },
       text::Sprintf("subagent reference %q is not in current parent session \"other\" lineage", ref)},
      {"loop", [&] { return store_->PrepareContinue(ref, spec("x")); }, "cycle at session \"x\""},
      {"no metadata", [&] { return store_->PrepareContinue(ref, spec("lonely-parent")); },
       "missing branch metadata for session \"lonely-parent\""},
      {"fork here", [&] { return store_->PrepareLegacyForkFrom(ref, spec("root")); },
       text::Sprintf("fork_from cannot be safely converted for subagent reference %q in the current conversation; use "
                     "continue_from to continue it in place or start a fresh subagent for independent work",
                     ref)},
      {"fork failed", [&] { return store_->PrepareLegacyForkFrom(failed, spec("root")); },
       text::Sprintf("subagent reference %q failed and cannot be continued", failed)},
      {"fork orphan", [&] { return store_->PrepareLegacyForkFrom(orphan, spec("root")); },
       text::Sprintf("subagent reference %q has no parent session; run a fresh subagent instead", orphan)},
      {"continue orphan", [&] { return store_->PrepareContinue(orphan, spec("root")); },
       text::Sprintf("subagent reference %q is not in current parent session \"root\" lineage", orphan)},
      {"blank", [&] { return store_->PrepareContinue(" ", spec("root")); }, "continue_from requires a subagent reference"},
      {"no parent", [&] { return store_->PrepareContinue(ref, spec(" ")); },
       "subagent transcript parent session is required"},
  };
  for (const Case& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Every refusal gave its locks back.
  EXPECT_TRUE(store_->PrepareContinue(ref, spec("root")));
}

TEST_F(SubagentLineageTest, ListingAndReadingReachAncestorsOnlyAndPageLongAnswers) {
  TaskToolOptions o;
  o.Store = store_;
  o.WorkspaceRoot = "/ws";
  auto task = std::make_shared<TaskTool>(std::move(o));
  SubagentListTool list(task);
  SubagentResultTool result(task);
  EXPECT_TRUE(result.Paged()) << "its pages are never spilled";
  ParallelTasksTool parallel(task);
  EXPECT_TRUE(parallel.ReadOnly() && parallel.PlanModeSafe());
  auto in = [](std::string parent) { return WithParentSession(Background(), parent); };
  // These 59 runs and the long one below make 60 that twig may see. The listing shows 50 of them
  // and reports the other 10 as older.
  for (int i = 0; i < 59; ++i) completed(spec("root"));
  SubagentSpec elsewhere = spec("root");
  elsewhere.WorkspaceRoot = "/other";
  // One run fails on lineage and the other on workspace. Both must be missing from the list and
  // from its count, and each gets its own error when read directly.
  const std::string theirs = completed(spec("other")), away = completed(elsewhere);
  const std::string longRef = completed(spec("root"), std::string(30000, 'a'));

  // twig sits two levels below root, so this also shows that the lineage walk passes through
  // branch.
  auto listed = list.Execute(in("twig"), "{}");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_THAT(*listed, StartsWith("Sub-agents owned by this conversation (50, newest first):\n"));
  EXPECT_THAT(*listed, HasSubstr("\n10 older sub-agent(s) not listed.\nRead a completed child's"));
  EXPECT_EQ(listed->find(theirs), std::string::npos);
  EXPECT_EQ(listed->find(away), std::string::npos);
  EXPECT_EQ(list.Execute(in("root"), R"({"state":"x"})").error().Message(),
            "invalid args: json: unknown field \"state\"");

  // Without a limit a page is 12288 bytes, so the text ends with the offset of the next page.
  auto first = result.Execute(in("twig"), R"({"ref":")" + longRef + R"("})");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, StartsWith("Subagent result " + longRef + " (status=completed, bytes 0-12288 of 30000):\n"));
  EXPECT_THAT(*first, HasSubstr("More remains. Call read_subagent_result with ref=\"" + longRef +
                                "\" and offset_bytes=12288."));
  // 24576 is two full pages, so the third holds the remaining 30000 - 24576 = 5424 bytes and
  // closes with the end line in place of a further offset.
  auto last = result.Execute(in("twig"), R"({"ref":")" + longRef + R"(","offset_bytes":24576})");
  ASSERT_TRUE(last);
  EXPECT_THAT(*last, HasSubstr("bytes 24576-30000 of 30000"));
  EXPECT_THAT(*last, ::testing::EndsWith("\n\nEnd of subagent result."));
  // One byte past the size is an error, not an empty page.
  EXPECT_EQ(result.Execute(in("twig"), R"({"ref":")" + longRef + R"(","offset_bytes":30001})").error().Message(),
            "offset_bytes 30001 exceeds result size 30000");
  // One byte above the largest page, which is twice the default.
  EXPECT_EQ(result.Execute(in("twig"), R"({"ref":")" + longRef + R"(","limit_bytes":24577})").error().Message(),
            "limit_bytes must be between 1 and 24576");
  EXPECT_EQ(result.Execute(in("root"), R"({"ref":")" + theirs + R"("})").error().Message(),
            text::Sprintf("subagent reference %q does not belong to the current conversation lineage", theirs));
  EXPECT_EQ(result.Execute(in("twig"), R"({"ref":")" + away + R"("})").error().Message(),
            text::Sprintf("subagent reference %q belongs to a different workspace", away));
}

// Builds items from id and dependency pairs. The prompt is a filler, and an empty id is left empty
// so that the plan has to supply the position itself.
std::vector<fleetTaskItem> fleetItems(std::initializer_list<std::pair<std::string, std::vector<std::string>>> spec) {
  std::vector<fleetTaskItem> out;
  for (const auto& [id, deps] : spec) {
    fleetTaskItem it;
    it.ID = id;
    it.DependsOn = deps;
    it.Prompt = "p";
    out.push_back(std::move(it));
  }
  return out;
}

TEST(FleetPlanTest, ADiamondRanksItsItemsAndBadGraphsAreNamed) {
  auto diamond = newFleetPlan(fleetItems({{"a", {}}, {"b", {"a"}}, {"c", {"a", "a"}}, {"d", {"b", "c"}}}), false);
  ASSERT_TRUE(diamond) << diamond.error().Message();
  // A rank is the longest chain of dependents beneath an item: a reaches d through b in two steps,
  // b and c in one, and d has nothing after it.
  EXPECT_EQ(diamond->rank, (std::vector<int>{2, 1, 1, 0}));
  EXPECT_EQ(diamond->deps[2], (std::vector<size_t>{0})) << "a dependency named twice is one edge";
  // Reachability is transitive: d is listed under a although it names just b and c.
  EXPECT_EQ(diamond->reachable[0], (std::set<size_t>{1, 2, 3}));
  EXPECT_EQ(diamond->describe(1), "task 2 (\"b\")");

  // In the first graph d is not on the loop but waits for c, so it can never become ready and is
  // named too. In the second, the item without an id gets its position, "2", which the first item
  // already uses. The last one shows that dependency names are trimmed before they are matched.
  const std::vector<std::pair<std::vector<fleetTaskItem>, std::string>> bad = {
      {fleetItems({{"a", {"c"}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}}), "depends_on forms a cycle through: a, b, c, d"},
      {fleetItems({{"2", {}}, {"", {}}}), "task 2: id \"2\" is already used by task 1"},
      {fleetItems({{"a", {"z"}}, {"b", {}}}), "task 1 (\"a\"): depends_on \"z\" matches no task id"},
      {fleetItems({{"a", {" a "}}, {"b", {}}}), "task 1 (\"a\"): depends_on itself"},
  };
  for (const auto& [items, want] : bad) {
    auto p = newFleetPlan(items, false);
    ASSERT_FALSE(p) << want;
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(FleetPlanTest, OnlyWritersThatMayRunTogetherMustClaimApart) {
  qm::testing::TempDir ws;
  // The whole-workspace claim overlaps any other claim, while b and c are disjoint. An empty set
  // stands for an item that writes nothing and so conflicts with no one.
  auto whole = *subagent::WholeWorkspaceWriteClaim(ws.Path().string());
  auto b = *subagent::NormalizeWritePaths(ws.Path().string(), {"b"});
  auto c = *subagent::NormalizeWritePaths(ws.Path().string(), {"c"});
  auto plain = *newFleetPlan(fleetItems({{"", {}}, {"", {}}, {"", {}}}), false);
  EXPECT_EQ(plain.validateConcurrentWriteClaims({whole, subagent::WritePathSet{}, whole}).Message(),
            "task 1 and task 3 can run at the same time and their write claims conflict; add a depends_on between "
            "them or give them disjoint write_paths");
  EXPECT_FALSE(plain.validateConcurrentWriteClaims({b, c, subagent::WritePathSet{}}));
  // w2 waits for w1, so those two cannot overlap in time and may both claim everything. w3 is
  // ordered against neither of them.
  auto ordered = *newFleetPlan(fleetItems({{"w1", {}}, {"w2", {"w1"}}, {"w3", {}}}), false);
  EXPECT_FALSE(ordered.validateConcurrentWriteClaims({whole, whole, subagent::WritePathSet{}}));
  // w3 also clashes with w2 here, since b lies inside the whole workspace; the error names the
  // first pair found, 1 and 3.
  EXPECT_EQ(ordered.validateConcurrentWriteClaims({b, whole, b}).Message(),
            "task 1 (\"w1\") and task 3 (\"w3\") can run at the same time and their write claims conflict; add a "
            "depends_on between them or give them disjoint write_paths");
}

TEST(FleetPlanTest, FailuresAreClassedByTypeAndStatusAndSkipTheirDependents) {
  // No error gives no class.
  EXPECT_EQ(classifyFleetFailure(Error()), "");
  // Builds a typed provider error, because the class is taken from the type and status and not
  // from the wording.
  auto api = [](int status) {
    provider::APIError e;
    e.Provider = "p";
    e.Status = status;
    return provider::MakeAPIError(std::move(e));
  };
  EXPECT_EQ(classifyFleetFailure(api(503)), "provider.transient");
  EXPECT_EQ(classifyFleetFailure(api(429)), "provider.transient");
  EXPECT_EQ(classifyFleetFailure(api(400)), "provider.rejected");
  // Wrapping the error in a message must not hide what it is.
  EXPECT_EQ(classifyFleetFailure(WrapMessage(kContextOverflowCompactionFailed, "child")), "context.exhausted");
  EXPECT_EQ(classifyFleetFailure(Error::New("503 in the text only")), "");

  // a, b and c form a chain and d stands alone, so a failure of a must reach c through b and leave
  // d untouched.
  auto plan = *newFleetPlan(fleetItems({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {}}}), false);
  std::vector<fleetItemResult> results(4);
  for (size_t i = 0; i < 4; ++i) results[i].index = i;
  results[0].status = "failed";
  results[0].failure = "provider.transient";
  results[0].err = Error::New("status 503");
  // One call settles the direct and the indirect dependents. Each takes over the class of the
  // original failure and names a as the cause, even c, which depends on b.
  plan.skipDependents(results, 0);
  results[3].status = "completed";
  results[3].output = "fine";
  for (size_t i : {1, 2}) {
    EXPECT_EQ(results[i].status, "skipped");
    EXPECT_EQ(results[i].failure, "provider.transient");
    EXPECT_EQ(results[i].err.Message(), "skipped: depends on \"a\", which did not complete");
  }
  // Only d answered, hence 1 of 4; skipped items are still printed with their reason.
  const std::string text = formatFleetAggregate(results, false);
  EXPECT_THAT(text, StartsWith("Fleet finished, 1 of 4 tasks answered:\n── task-1 ──\nstatus: failed "
                               "reason=provider.transient\n[FAILED] status 503\n"));
  EXPECT_THAT(text, HasSubstr("── task-3 ──\nstatus: skipped reason=provider.transient\n[SKIPPED] skipped: depends on "
                              "\"a\", which did not complete\n"));
}

// The answers hold 64 * 20000 = 1280000 bytes against a bound of 32256, which leaves at most 504
// bytes for each task, headings, reference and marker included.
TEST(ParallelAggregateTest, SixtyFourLongAnswersStayWithinTheBoundWithAMarkerEach) {
  std::vector<std::string> answers, refs, states;
  std::vector<Error> errs(64);
  for (int i = 0; i < 64; ++i) {
    // The letter follows the index and repeats after 26 tasks, so neighbouring previews differ.
    answers.push_back(std::string(20000, static_cast<char>('a' + i % 26)));
    refs.push_back(text::Sprintf("sa_20261217_120000_000000000_%012d", static_cast<int64_t>(i)));
    states.push_back("completed");
  }
  const std::string text = formatParallelTasksAggregate(answers, refs, errs, states, false);
  EXPECT_LE(text.size(), 32256u);
  EXPECT_THAT(text, StartsWith("Completed 64 parallel tasks:\n── task-1 ──\nstatus: completed\nSubagent reference: "));
  // The bound may shorten the answers but not the retrieval call, as the reference is the way back
  // to the full text.
  for (const auto& r : refs) EXPECT_THAT(text, HasSubstr("read_subagent_result(ref=\"" + r + "\")")) << r;

  // Two tasks change in both the state and the error list, so the heading counts 64 - 2 = 62 as
  // completed.
  states[2] = states[3] = "cancelled";
  errs[2] = errs[3] = kCanceled;
  const std::string cut = formatParallelTasksAggregate(answers, refs, errs, states, true);
  EXPECT_THAT(cut, StartsWith("Cancelled parallel tasks after completing 62 of 64 tasks:\n"));
  EXPECT_THAT(cut, HasSubstr("── task-3 ──\nstatus: cancelled\n[CANCELLED] context canceled\n"));
}

}  // namespace
}  // namespace qm::agent
