/*
 * Runs review children against a scripted model server and checks what the caller gets when no
 * review report is submitted, then checks the transcript dump and the workspace block on their
 * own. The fixture combines a temporary directory, used as the archive root, with a rig that
 * supplies the server, provider and tools. Scripted turns have to be enqueued before the run that
 * consumes them, and each run starts from a session holding just a system message.
 */
#include "agent/delegation/subagent_exec.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/subagent/profiles.h"
#include "agent/turn_rig_test.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

SessionPtr freshSession() {
  auto s = std::make_shared<Session>();
  provider::Message sys;
  sys.Role = "system";
  sys.Content = "You review.";
  s->Add(sys);
  return s;
}

class SubagentExecTest : public qm::testing::TempDirTest {
 protected:
  // The required report kind is the same in both variants. `delivery` alone decides whether a
  // missing report gives a flagged answer or an error.
  Options reviewOptions(bool delivery) {
    Options o;
    o.ModelRef = "scripted/m";
    o.SubagentDepth = 1;
    o.RequireReviewReportKind = "review";
    o.VedidaduProfile = delivery;
    o.ArchiveDir = (dir() / "archive").string();
    return o;
  }
  AgentRig rig_;
};

TEST_F(SubagentExecTest, AReviewerThatNeverReportsIsNudgedOnceThenFlaggedOrRefused) {
  // Without the delivery profile its answer comes back behind the no-verdict notice.
  rig_.server.Enqueue(qm::testing::ScriptedTurn().Text("Looks fine."));
  rig_.server.Enqueue(qm::testing::ScriptedTurn().Text("Still fine."));
  auto answer = RunSubAgentWithSession(Background(), rig_.Anthropic(), rig_.tools, freshSession(), "review it",
                                       reviewOptions(false), nullptr);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_THAT(*answer, StartsWith("[no recorded verdict] The reviewer did not submit a review_report"));
  EXPECT_THAT(*answer, HasSubstr("Still fine."));
  const auto requests = rig_.server.Requests();
  // Read before the second half enqueues more turns, so the count covers the first run alone: the
  // task, then one nudge.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr("SubagentStart"));
  EXPECT_THAT(requests[0].body, HasSubstr("review-report-contract"));
  EXPECT_THAT(requests[1].body, HasSubstr("You finished the review without calling the review_report tool"));

  // With it the run fails, naming the kind, the one retry and the dump.
  rig_.server.Enqueue(qm::testing::ScriptedTurn().Text("Looks fine."));
  rig_.server.Enqueue(qm::testing::ScriptedTurn().Text("Still fine."));
  auto refused = RunSubAgentWithSession(Background(), rig_.Anthropic(), rig_.tools, freshSession(), "review it",
                                        reviewOptions(true), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              StartsWith("review reviewer unavailable after 1 retry; local changes kept as Partial/Unverified; "
                         "transcript dumped to "));
  const auto* typed = As<subagent::ReviewUnavailableError>(refused.error());
  ASSERT_NE(typed, nullptr);
  // `Dump` holds the whole message suffix, so its lead-in is cut off to leave the bare path.
  const fs::path dump = typed->Dump.substr(std::string_view("; transcript dumped to ").size());
  EXPECT_EQ(dump.parent_path(), dir() / "archive" / "subagent-report-failures");
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // The transcript may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SubagentExecTest, TheDumpIsNamedOnlyAfterAPlainKind) {
  auto session = freshSession();
  // The kind starts the file name, so separators, dot names, an empty kind and a line break must
  // all produce no dump.
  for (const char* kind : {"../escape", "a/b", "", "..", "x\ny"}) {
    EXPECT_EQ(dumpFailedSubagentSession((dir() / "archive").string(), kind, session), "") << kind;
  }
  EXPECT_FALSE(fs::exists(dir() / "escape-1.jsonl"));
  std::error_code ec;
  // The folder may not exist at all; `is_empty` then sets `ec`, which also counts as nothing
  // written.
  EXPECT_TRUE(fs::is_empty(dir() / "archive" / "subagent-report-failures", ec) || ec);
  EXPECT_THAT(dumpFailedSubagentSession((dir() / "archive").string(), "security", session),
              StartsWith("; transcript dumped to " + (dir() / "archive" / "subagent-report-failures" / "security-").string()));
  // An empty archive directory turns dumping off even for a valid kind.
  EXPECT_EQ(dumpFailedSubagentSession("", "security", session), "");
}

TEST(SubagentWorkspaceContext, QuotesTheRoot) {
  EXPECT_EQ(subagentWorkspaceContext("  "), "");
  EXPECT_EQ(subagentWorkspaceContext(" /w/a\"b "),
            "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: \"/w/a\\\"b\"\nFile tools interpret "
            "relative paths against this workspace. For project inspection, prefer \".\" or relative paths unless the "
            "user explicitly named another absolute path.\n</workspace-context>");
}

}  // namespace
}  // namespace qm::agent
