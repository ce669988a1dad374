/*
 * Checks the start-up registration through what depends on it. One test compares the registered
 * provider kinds and tools with fixed lists, one lists models from a local HTTP server through the
 * settings code, and one saves a conflicting session and looks for the parent's context state
 * beside the new branch. Each test calls the registration function it needs itself, so none relies
 * on another having run first.
 */
#include "boot/register.h"

#include <set>

#include <gtest/gtest.h>

#include "agent/context/context_state.h"
#include "config/catalog/catalog_probe.h"
#include "provider/provider.h"
#include "store/recovery.h"
#include "store/session.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace qm::boot {
namespace {

TEST(Register, OneCallRegistersTheKindsAndTheBuiltins) {
  RegisterAll();
  RegisterAll();  // once per process
  EXPECT_EQ(provider::Kinds(), (std::vector<std::string>{"anthropic", "dashscope-responses", "openai", "responses"}));
  // The built-in set; the ones still to come with their packages may be absent.
  const std::set<std::string> builtins = {
      "bash",         "bash_output",   "code_index", "complete_step", "compress",  "context_budget",
      "delete_range", "delete_symbol", "edit_file",  "glob",          "grep",      "kill_shell",
      "ls",           "move_file",     "multi_edit", "notebook_edit", "read_file", "recall",
      "todo_write",   "update_goal",   "wait",       "web_fetch",     "write_file"};
  // A set drops repeats, so a name typed twice in the list above would make this count fall short
  // of 23.
  ASSERT_EQ(builtins.size(), 23u);
  std::set<std::string> got;
  for (const auto& t : tool::Builtins()) got.insert(t->Name());
  // The check runs both ways: a registered tool missing from the full list fails here, while the
  // shorter list below names those that must be present. A tool such as "bash" is only in the full
  // list, so it may be absent.
  for (const auto& name : got) EXPECT_TRUE(builtins.contains(name)) << name;
  for (const char* must : {"read_file", "write_file", "edit_file", "grep", "glob", "ls", "bash_output", "kill_shell",
                           "wait", "todo_write", "complete_step", "update_goal", "context_budget", "web_fetch"}) {
    EXPECT_TRUE(got.contains(must)) << must;
  }
}

// Settings link no network client: the start-up hands them the listing
// they probe an endpoint with.
TEST(Register, SettingsListModelsThroughTheHandedOverListing) {
  RegisterProviderKinds();
  testing::HTTPTestServer server;
  server.Handle("GET", "/v1/models", [](const testing::Request& r, testing::ResponseWriter& w) {
    // The status is 200 only when the entry's key arrives as a bearer token.
    w.Status(r.Header("Authorization") == "Bearer k" ? 200 : 401);
    w.Header("Content-Type", "application/json");
    w.Body(R"({"object":"list","data":[{"id":"m-2"},{"id":"m-1"}]})");
  });
  config::ProviderEntry e;
  e.Name = "local";
  e.Kind = "openai";
  e.BaseURL = server.URL() + "/v1";
  e.resolvedAPIKey = "k";
  auto ids = config::FetchModels(e, Background());
  ASSERT_TRUE(ids) << ids.error().Message();
  // The server names m-2 before m-1, so this also pins the sorted order of the result.
  EXPECT_EQ(*ids, (std::vector<std::string>{"m-1", "m-2"}));
}

// A recovery branch starts from its parent's folded context, not from the
// whole transcript, once the program has registered the context state files.
TEST(Register, RecoveryBranchesInheritTheParentsContextProjection) {
  RegisterAll();
  testing::TempDir dir;
  std::vector<provider::Message> conversation;
  for (int i = 0; i < 4; i++) {
    provider::Message m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = "turn " + std::to_string(i);
    conversation.push_back(m);
  }
  const std::string source = (dir.Path() / "s.jsonl").string();
  ASSERT_TRUE(store::Session(conversation).Save(source));

  agent::CompactionState state;
  state.Projection.Messages = {conversation[0], conversation[3]};
  state.Projection.CoveredCount = 2;
  // The hash is taken over the same two leading messages that CoveredCount claims, which ties the
  // projection to this conversation.
  state.Projection.CoveredPrefixHash = agent::coveredPrefixHash(conversation, 2);
  ASSERT_TRUE(agent::SaveCompactionState(source, state));

  store::Session mine(conversation);
  provider::Message extra;
  extra.Role = "user";
  extra.Content = "only mine";
  // The session now holds five messages while the file at source holds four.
  mine.Add(extra);
  store::RecoveryBranchOptions opts;
  opts.OriginalPath = source;
  auto branch = mine.SaveConflictRecoveryBranch(opts);
  ASSERT_TRUE(branch) << branch.error().Message();
  auto inherited = agent::LoadCompactionState(branch->Path);
  ASSERT_TRUE(inherited);
  ASSERT_TRUE(inherited->found);
  // Both values are those saved for the source; a projection of the whole transcript would hold
  // five messages.
  EXPECT_EQ(inherited->state.Projection.CoveredCount, 2);
  EXPECT_EQ(inherited->state.Projection.Messages.size(), 2u);
}

}  // namespace
}  // namespace qm::boot
