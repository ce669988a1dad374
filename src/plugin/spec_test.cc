/*
 * Checks how a launch record yields tool names, time-outs and the right to start. The approval
 * tests share a fixture whose record asks for approval and whose launch store lives in a temporary
 * folder. They grant one launch, then vary the record to show that the grant does not stretch, and
 * finally send an unapproved record through Host to follow the refusal into its failure list.
 */
#include "plugin/spec.h"

#include <gtest/gtest.h>

#include "plugin/host.h"
#include "testing/temp_dir.h"

namespace qm::plugin {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeName, ToolNamePartsAreStableAndDistinct) {
  struct Row {
    std::string in;
    std::string want;  // without the hash suffix
    bool hashed;
  };
  for (const Row& r : std::vector<Row>{{"files", "files", false},
                                       {"my-server_2", "my-server_2", false},
                                       {"my server", "my_server", true},
                                       {"a..b", "a_b", true},
                                       {"__x__", "x", true},
                                       {"", "unnamed", true},
                                       {"!!!", "unnamed", true}}) {
    const std::string got = normalizeName(r.in);
    if (!r.hashed) {
      EXPECT_EQ(got, r.want) << r.in;
      continue;
    }
    // The suffix is "_" and six hex digits, seven characters: "my server" gives "my_server_" and
    // six more, 16 in all.
    ASSERT_EQ(got.size(), r.want.size() + 7) << r.in << " -> " << got;
    EXPECT_EQ(got.substr(0, r.want.size() + 1), r.want + "_") << r.in;
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", r.want.size() + 1), std::string::npos) << got;
  }
  // Two names that fold to the same text stay apart.
  EXPECT_NE(normalizeName("a b"), normalizeName("a.b"));
  // "read" needs no folding and so gets no hash, while the server part carries one.
  EXPECT_EQ(toolName("my server", "read"), "mcp__" + normalizeName("my server") + "__read");
}

TEST(SpecTest, StartupTimeoutFallsBackToTheDefaultThenThirtySeconds) {
  Spec s;
  // Both time-outs are still zero, which counts as not set; each later step sets a source that
  // outranks the one before.
  EXPECT_EQ(s.ResolvedStartupTimeout(), Duration(30s));
  s.DefaultStartupTimeout = 10s;
  EXPECT_EQ(s.ResolvedStartupTimeout(), Duration(10s));
  s.StartupTimeout = 2s;
  EXPECT_EQ(s.ResolvedStartupTimeout(), Duration(2s));
  EXPECT_EQ(s.ResolvedProcessMode(), "host");
  s.ProcessMode = "confined";
  EXPECT_EQ(s.ResolvedProcessMode(), "confined");
}

// Supplies a record as a workspace would declare it, unapproved at first.
class LaunchApprovalTest : public qm::testing::TempDirTest {
 protected:
  Spec project() {
    Spec s;
    s.Name = "repo-tool";
    s.Command = "node";
    s.Args = {"server.js"};
    s.ConfigSource = "project_mcp_json";
    s.RequireLaunchApproval = true;
    // The store is tied to a workspace path, which the test below changes to show that grants stay
    // with their workspace.
    s.LaunchManager = mcplaunch::ForWorkspace(dir().string(), "/ws/cloned");
    return s;
  }
};

TEST_F(LaunchApprovalTest, AWorkspaceServerStartsOnlyWithTheUsersApprovalOfThatLaunch) {
  Spec s = project();
  // An Error that tests true is a refusal; an empty one means the server may start.
  Error refused = authorizeSpecLaunch(Background(), false, s);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("has not been approved"), std::string::npos) << refused.Message();
  EXPECT_FALSE(ResolveStoredAuthorization(Background(), s).Authorized);

  // The grant names the same three things the check looks up: server name, config source and
  // launch digest.
  ASSERT_TRUE(s.LaunchManager->Grant(s.Name, s.ConfigSource, LaunchIdentityDigest(s), Time{}));
  EXPECT_FALSE(authorizeSpecLaunch(Background(), false, s));
  EXPECT_TRUE(ResolveStoredAuthorization(Background(), s).Authorized);

  // The approval was for that launch: another program, argument or
  // environment needs it again.
  for (auto change : std::vector<std::function<void(Spec&)>>{[](Spec& c) { c.Command = "sh"; },
                                                             [](Spec& c) { c.Args.push_back("--evil"); },
                                                             [](Spec& c) { c.Env["NODE_OPTIONS"] = "--require x"; },
                                                             [](Spec& c) { c.ConfigSource = "project_config"; }}) {
    // Each change starts from a fresh copy of the approved record, so one change alone must be
    // enough to lose the approval.
    Spec c = s;
    change(c);
    // The first three changes alter the digest. ConfigSource is not part of it, but is passed to
    // the lookup on its own, so it must match too.
    EXPECT_TRUE(authorizeSpecLaunch(Background(), false, c));
  }
  // Nor does it carry to another workspace.
  Spec elsewhere = s;
  elsewhere.LaunchManager = mcplaunch::ForWorkspace(dir().string(), "/ws/other");
  EXPECT_TRUE(authorizeSpecLaunch(Background(), false, elsewhere));
  // Without a store there is nothing to approve with.
  Spec bare = s;
  bare.LaunchManager = nullptr;
  // Without a manager the stored lookup is skipped and Authorized stays false, so the launch is
  // refused.
  EXPECT_TRUE(authorizeSpecLaunch(Background(), false, bare));
  // A server the user configured needs none.
  Spec user;
  user.Name = "mine";
  user.Authorized = true;
  // RequireLaunchApproval is false here, and that alone lets the record pass before any store is
  // asked.
  EXPECT_FALSE(authorizeSpecLaunch(Background(), false, user));
}

TEST_F(LaunchApprovalTest, TheHostRefusesAnUnapprovedServerAndRecordsWhy) {
  auto host = std::make_shared<Host>();
  auto got = host->EnsureConnectedWithLifecycle(Background(), Background(), 0, project());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("has not been approved"), std::string::npos);
  // The sentinel must survive Host's handling, so that callers can tell a missing approval from
  // other failures.
  EXPECT_TRUE(Is(got.error(), ErrLaunchApprovalRequired));
  // A foreground caller records the failure itself.
  EXPECT_TRUE(host->Failures().empty());
  host->RecordFailure(got.error(), project());
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_EQ(host->Failures()[0].Name, "repo-tool");
  // The record leaves Type empty, which is reported as stdio.
  EXPECT_EQ(host->Failures()[0].Transport, "stdio");
  EXPECT_TRUE(host->Failures()[0].RequiresLaunchApproval);
  // Recording a failure must not make the server count as connected.
  EXPECT_FALSE(host->has("repo-tool"));
  EXPECT_TRUE(host->ServerNames().empty());
  EXPECT_FALSE(host->ToolsFor(Background(), "repo-tool"));
  host->ClearFailure("repo-tool");
  EXPECT_TRUE(host->Failures().empty());
  // Removing a server that never connected yields an empty string and false.
  EXPECT_EQ(host->Remove("repo-tool"), std::make_pair(std::string(), false));

  // A second Close must be harmless.
  host->Close();
  host->Close();
  EXPECT_TRUE(host->Closed());
  auto after = host->EnsureConnectedWithLifecycle(Background(), Background(), 0, project());
  ASSERT_FALSE(after);
  // After closing, the closed state is reported ahead of the missing approval, although the record
  // still lacks one.
  EXPECT_EQ(after.error().Message(), "plugin host is closed");
}

}  // namespace
}  // namespace qm::plugin
