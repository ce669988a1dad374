// The controller's queries over a real agent and session, the tool-call
// record, jobs across sessions and compaction refused during a turn.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session_api.h"
#include "jobs/jobs.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testrig::TurnRig;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(ControllerQueries, ToolResultRecords) {
  TurnRig rig(ControllerOptions{.Services = WaitingServices()});
  provider::Message call1 = Msg("assistant", "");
  provider::ToolCall c;
  c.ID = "t1";
  c.Name = "bash";
  c.Arguments = R"({"command":"ls"})";
  call1.ToolCalls = {c};
  provider::Message r1 = Msg("tool", "first");
  r1.ToolCallID = "t1";
  // A result whose id no assistant message mentions, for the case without arguments.
  provider::Message orphan = Msg("tool", "no call");
  orphan.ToolCallID = "t9";
  // The copy keeps the id "t1" and changes only the arguments, so the id alone cannot tell the two
  // calls apart.
  provider::Message call2 = call1;
  call2.ToolCalls[0].Arguments = R"({"command":"pwd"})";
  provider::Message r2 = Msg("tool", "second");
  r2.ToolCallID = "t1";
  provider::ToolExecution exec;
  exec.Kind = "shell";
  // Only the second result carries an execution record, which makes it visible which of the two
  // was picked.
  r2.ToolExecution = exec;
  // A call with the same id after the last result. A search that began at the end of the history
  // would wrongly report "after".
  provider::Message later = call1;
  later.ToolCalls[0].Arguments = R"({"command":"after"})";
  // Indexes: prompt 0, orphan 1, call1 2, r1 3, call2 4, r2 5, later 6. For "t1" the answer must
  // combine 5 with 4.
  rig.agent->Session()->Replace({systemMessage("p"), orphan, call1, r1, call2, r2, later});

  auto got = rig.c->Queries().ToolResult("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Output, "second") << "the later result";
  EXPECT_EQ(got->Args, R"({"command":"pwd"})") << "only calls at or before it";
  ASSERT_TRUE(got->Execution);
  EXPECT_TRUE(ToolResultDataJSON(*got).starts_with(
      R"({"args":"{\"command\":\"pwd\"}","output":"second","execution":{"kind":"shell")"))
      << ToolResultDataJSON(*got);
  auto noCall = rig.c->Queries().ToolResult("t9");
  ASSERT_TRUE(noCall);
  EXPECT_EQ(noCall->Args, "");
  // Without an execution record the key is left out altogether instead of being written as null.
  EXPECT_EQ(ToolResultDataJSON(*noCall), R"({"args":"","output":"no call"})");
  EXPECT_FALSE(rig.c->Queries().ToolResult("nope"));

  EXPECT_EQ(rig.c->Queries().HistoryLen(), 7);
  // The end lies past the history, so only indexes 5 and 6 come back.
  EXPECT_EQ(rig.c->Queries().HistoryWindow(5, 99).size(), 2u);
  // Without an executor every query has its empty answer.
  auto bare = New(ControllerOptions{.Services = WaitingServices()});
  EXPECT_FALSE(bare->Queries().ToolResult("t1"));
  EXPECT_EQ(bare->Queries().HistoryLen(), 0);
  EXPECT_FALSE(bare->Queries().SessionHasUnsavedChanges());
  EXPECT_EQ(bare->Queries().ContextSnapshot(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(bare->Queries().Todos().empty());
  EXPECT_TRUE(bare->Queries().Jobs().empty());
  EXPECT_FALSE(bare->Queries().KillJob("x"));
  // False means no error here: compacting nothing succeeds.
  EXPECT_FALSE(bare->Queries().Compact(Background(), ""));
}

TEST(ControllerQueries, UsageCountersAndSaves) {
  testing::TempDir dir;
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.Path().string();
  o.Label = "q";
  o.ModelRef = "scripted/m";
  TurnRig rig(std::move(o));
  // Before the first turn there is no usage, which is a null pointer and not a record of zeros.
  EXPECT_EQ(rig.c->Queries().LastUsage(), nullptr);
  EXPECT_EQ(rig.c->Queries().Label(), "q");
  EXPECT_EQ(rig.c->Queries().ModelRef(), "scripted/m");
  // The final 7 is the number that SessionCache must return as its first value below.
  rig.server.Enqueue(testing::ScriptedTurn().Text("hi").Usage(10, 2, 0, 7));
  ASSERT_FALSE(rig.Turn("hello"));
  ASSERT_NE(rig.c->Queries().LastUsage(), nullptr);
  EXPECT_EQ(rig.c->Queries().SessionCache().first, 7);
  EXPECT_FALSE(rig.c->Queries().SessionHasUnsavedChanges());
  EXPECT_TRUE(rig.c->Queries().SessionPersistedState().second);
  // Added straight to the session, past the controller, so no turn comes along to save it.
  rig.agent->Session()->Add(Msg("user", "unsaved"));
  EXPECT_TRUE(rig.c->Queries().SessionHasUnsavedChanges());
  // Through the interface the HTTP layer holds.
  SessionAPIPtr api = rig.c;
  EXPECT_EQ(api->SessionPath(), rig.c->SessionPath());
  EXPECT_FALSE(api->Snapshot());
  EXPECT_FALSE(api->Queries().SessionHasUnsavedChanges());
}

TEST(ControllerQueries, CompactIsRefusedWhileATurnRuns) {
  TurnRig rig(ControllerOptions{.Services = WaitingServices()});
  // The scripted reply never finishes, which keeps the turn running until it is cancelled below.
  rig.server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  rig.c->Submission().Submit(control::FrontEndTurnRequest("long"));
  // Waits until the request has arrived, so Compact surely meets a turn in progress.
  ASSERT_TRUE(rig.server.WaitForRequests(1, 10s));
  const auto before = rig.c->History();
  Error e = rig.c->Queries().Compact(Background(), "");
  EXPECT_EQ(e.Message(), "cannot compact while a turn is running");
  EXPECT_EQ(rig.c->History(), before);
  rig.c->Turns().Cancel();
  // Lets the cancelled turn wind down before the rig it uses is destroyed.
  rig.c->Turns().waitTurnsIdle();
}

TEST(ControllerQueries, JobsOfAnotherSession) {
  testing::TempDir dir;
  auto jobs = jobs::NewManager(event::NopSink());
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.Path().string();
  o.Jobs = jobs;
  TurnRig rig(std::move(o));
  // Settles this session's path first, so the job queries below run for a session that has one.
  rig.c->Lifecycle().switching().EnsureSessionPath();
  // The job blocks until its context is cancelled, so it is still running at each check and ends
  // through KillJob.
  auto other = jobs->StartForSession("someone-else", "bash", "wait", [](const Context& ctx, const jobs::Writer&) {
    ctx.Wait();
    return jobs::RunResult{"", Error()};
  });
  const std::string id = other->ID;
  EXPECT_TRUE(rig.c->Queries().Jobs().empty()) << "another session's job is not listed";
  // The same id is refused under this session's ownership and accepted by KillJob, which names no
  // session.
  EXPECT_FALSE(rig.c->Queries().CancelJob(id));
  EXPECT_TRUE(rig.c->Queries().KillJob(id));
}

}  // namespace
}  // namespace qm::control
