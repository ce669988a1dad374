/*
 * Saves finished runs straight through the store and reads them back with the result and list
 * tools, on a temporary folder. No model runs: saveRun() writes the transcript and meta a finished
 * child would leave, and call() hands the tool its parent session through the context, since
 * ownership is judged by it. The first test covers paging and refused reads, the second the
 * listing, the settling of stale runs and the lock on a ref.
 */
#include "agent/subagent_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/call_context.h"
#include "agent/subagent_task.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// store_ and task_ share one store object, so a tool built on task_ sees both the files saveRun()
// writes and the refs held through store_->Lock(). The workspace "/ws" has to match saveRun()'s
// default, or the runs would count as another workspace's.
class SubagentStoreTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    store_ = NewSubagentStore(dir().string());
    TaskToolOptions o;
    o.Store = store_;
    o.WorkspaceRoot = "/ws";
    task_ = std::make_shared<TaskTool>(std::move(o));
  }
  // A finished run of the parent session with the answer as its last reply.
  std::string saveRun(std::string parent, std::string status, std::string answer, std::string workspace = "/ws") {
    auto ref = store_->NewRef();
    EXPECT_TRUE(ref);
    auto session = std::make_shared<Session>();
    // The blank assistant message at the end is there so that a reader which simply takes the last
    // message would return two spaces instead of the answer.
    for (auto [role, content] : std::initializer_list<std::pair<const char*, std::string>>{
             {"system", "be brief"}, {"user", "task"}, {"assistant", answer}, {"assistant", "  "}}) {
      provider::Message m;
      m.Role = role;
      m.Content = content;
      session->Add(std::move(m));
    }
    SubagentMeta meta;
    meta.Ref = *ref;
    meta.Kind = "task";
    meta.Name = "survey";
    meta.WorkspaceRoot = workspace;
    meta.ParentSession = std::move(parent);
    EXPECT_TRUE(store_->SaveRun(meta, status, session.get()));
    return *ref;
  }
  // An empty parent means a conversation without a saved session, which sends the tools down their
  // in-memory path.
  Result<std::string> call(tool::Tool& t, std::string_view args, std::string_view parent = "parent-1") {
    return t.Execute(WithParentSession(qm::Background(), parent), args);
  }

  SubagentStorePtr store_;
  TaskToolPtr task_;
};

TEST_F(SubagentStoreTest, SavedRunsAreReadBackPaged) {
  // The third number is expected to be nine zeros, so refs made within the same second differ by
  // their twelve hex digits alone.
  EXPECT_THAT(*store_->NewRef(), MatchesRegex("sa_[0-9]{8}_[0-9]{6}_000000000_[0-9a-f]{12}"));
  EXPECT_FALSE(NewSubagentStore("  "));
  // The words are 13 characters but 15 bytes, as é and ö take two each; with the 40 x the answer
  // has 55 bytes, well under a default page.
  const std::string answer = "héllo wörld, " + std::string(40, 'x');
  const std::string ref = saveRun("parent-1", "completed", answer);
  EXPECT_TRUE(fs::exists(dir() / "subagents" / (ref + ".jsonl")));
  auto meta = store_->LoadMeta(ref);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "completed");
  EXPECT_FALSE(text::IsZeroTime(meta->UpdatedAt));

  // A fresh store over the same folder (another runtime) reads it.
  TaskToolOptions o;
  o.Store = NewSubagentStore(dir().string());
  o.WorkspaceRoot = "/ws";
  SubagentResultTool result(std::make_shared<TaskTool>(std::move(o)));
  auto whole = call(result, R"({"ref":")" + ref + R"("})");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "Subagent result " + ref + " (status=completed, bytes 0-" + std::to_string(answer.size()) + " of " +
                        std::to_string(answer.size()) + "):\n" + answer + "\n\nEnd of subagent result.");
  // A page never splits a character: "é" is bytes 1-2.
  auto page = call(result, R"({"ref":")" + ref + R"(","limit_bytes":2})");
  ASSERT_TRUE(page);
  // The limit of 2 would end the page inside "é", so the end moves back to 1 and the page holds
  // just "h".
  EXPECT_THAT(*page, StartsWith("Subagent result " + ref + " (status=completed, bytes 0-1 of "));
  EXPECT_THAT(*page, HasSubstr("More remains. Call read_subagent_result with ref=\"" + ref + "\" and offset_bytes=1."));

  struct Case {
    std::string args, parent, err;
  };
  // These three differ from the readable run in one respect that a read checks: status, parent or
  // workspace.
  const std::string failed = saveRun("parent-1", "failed", "partial");
  const std::string other = saveRun("parent-2", "completed", "theirs");
  const std::string elsewhere = saveRun("parent-1", "completed", "there", "/other");
  // Offset 2 is the second byte of "é". Offset 999 lies past the 55 bytes, and its row leaves out
  // the size, which is why messages are compared by their start.
  for (const Case& c : {
           Case{R"({"ref":")" + ref + R"(","offset_bytes":2})", "parent-1",
                "offset_bytes 2 is not at a UTF-8 character boundary; use next_offset_bytes from the previous page"},
           Case{R"({"ref":")" + ref + R"(","offset_bytes":999})", "parent-1", "offset_bytes 999 exceeds result size "},
           Case{R"({"ref":")" + ref + R"(","limit_bytes":30000})", "parent-1",
                "limit_bytes must be between 1 and 24576"},
           Case{R"({"ref":" "})", "parent-1", "ref is required"},
           Case{R"({"ref":"../x"})", "parent-1", "invalid subagent reference \"../x\""},
           Case{R"({"ref":")" + failed + R"("})", "parent-1",
                "subagent reference \"" + failed + "\" is failed; only completed results can be read"},
           Case{R"({"ref":")" + other + R"("})", "parent-1",
                "subagent reference \"" + other + "\" does not belong to the current conversation lineage"},
           Case{R"({"ref":")" + elsewhere + R"("})", "parent-1",
                "subagent reference \"" + elsewhere + "\" belongs to a different workspace"},
           Case{R"({"ref":")" + ref + R"("})", "", "subagent result retrieval requires a persisted parent session"},
       }) {
    auto r = call(result, c.args, c.parent);
    ASSERT_FALSE(r) << c.args;
    EXPECT_THAT(r.error().Message(), StartsWith(c.err)) << c.args;
  }
}

TEST_F(SubagentStoreTest, ListingAndStaleRuns) {
  SubagentListTool list(task_);
  // Empty arguments are accepted here and mean no filter.
  EXPECT_EQ(*call(list, ""), "This conversation owns no persisted sub-agents.");
  const std::string done = saveRun("parent-1", "completed", "a");
  const std::string running = saveRun("parent-1", "running", "b");
  saveRun("parent-2", "completed", "not ours");
  // A crash left one running: the next runtime settles it.
  EXPECT_EQ(*store_->CleanupStaleRunning(), 1);
  EXPECT_EQ(store_->LoadMeta(running)->Status, "interrupted");
  auto listed = call(list, "{}");
  ASSERT_TRUE(listed);
  // The interrupted run was saved after the completed one and is expected first. The count of 2
  // leaves out the run of parent-2.
  EXPECT_THAT(*listed, StartsWith("Sub-agents owned by this conversation (2, newest first):\n- " + running +
                                  "  status=interrupted  name=survey  updated="));
  EXPECT_THAT(*listed, HasSubstr("- " + done + "  status=completed"));
  EXPECT_THAT(*listed, HasSubstr("Read a completed child's full answer with read_subagent_result(ref=...)."));
  EXPECT_EQ(listed->find("not ours"), std::string::npos);
  EXPECT_EQ(*call(list, R"({"status":"failed"})"),
            "This conversation owns no persisted sub-agents in state \"failed\".");
  EXPECT_EQ(call(list, R"({"status":"done"})").error().Message(),
            "unknown status \"done\"; want completed, failed, interrupted, or running");

  // A held ref is refused at once, not waited for.
  auto held = store_->Lock(done);
  ASSERT_TRUE(held);
  SubagentResultTool result(task_);
  EXPECT_EQ(call(result, R"({"ref":")" + done + R"("})").error().Message(),
            "subagent reference \"" + done + "\" is already running; retry after it finishes");
  (*held)();
  // The refusal must leave nothing locked: once the holder lets go, the same read succeeds.
  EXPECT_TRUE(call(result, R"({"ref":")" + done + R"("})"));
}

}  // namespace
}  // namespace qm::agent
