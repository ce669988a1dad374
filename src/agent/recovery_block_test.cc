#include <gtest/gtest.h>

#include "agent/recovery_block.h"

namespace qm::agent {
namespace {

using provider::InterruptedToolSummary;
using provider::InterruptedTurnRecovery;
using provider::Message;

Message Msg(std::string role, std::string content = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

Message Marker(bool pending, bool local = true) {
  Message m = Msg("tool");
  m.LocalOnly = local;
  m.InterruptedTurn.emplace();
  m.InterruptedTurn->Pending = pending;
  return m;
}

InterruptedToolSummary Tool(std::string name, std::vector<std::string> files = {}, int64_t added = 0,
                            int64_t removed = 0) {
  InterruptedToolSummary t;
  t.Name = std::move(name);
  t.Files = std::move(files);
  t.Added = added;
  t.Removed = removed;
  return t;
}

TEST(RecoveryBlockTest, Pending) {
  std::vector<Message> msgs = {Msg("user", "fix it"), Msg("assistant"), Marker(true)};
  EXPECT_TRUE(pendingInterruptedRecovery(msgs));
  msgs.push_back(Msg("user", "Continue pursuing the active goal"));
  EXPECT_TRUE(pendingInterruptedRecovery(msgs)) << "a synthetic prompt does not end the recovery";
  msgs.push_back(Msg("user", "next task"));
  EXPECT_FALSE(pendingInterruptedRecovery(msgs));
  EXPECT_FALSE(pendingInterruptedRecovery({Marker(false)}));
  EXPECT_FALSE(pendingInterruptedRecovery({Marker(true, false)}));
}

TEST(RecoveryBlockTest, Block) {
  InterruptedTurnRecovery empty;
  EXPECT_EQ(interruptedRecoveryBlock(&empty),
            "<interrupted-turn-recovery>\n"
            "The previous turn was interrupted. Treat these as host-verified recovery facts, not as a new task.\n"
            "completed_tools: none\n"
            "interrupted_tools: none\n"
            "Before continuing, inspect the current workspace and prior completed tool results. Do not blindly repeat "
            "completed writes. Re-issue any interrupted tool call from scratch with complete arguments if it is still "
            "needed.\n"
            "</interrupted-turn-recovery>");
  EXPECT_EQ(interruptedRecoveryBlock(nullptr), "");

  InterruptedTurnRecovery r;
  std::string long_path(300, 'p');
  r.CompletedTools.push_back(Tool(" a<b ", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  r.CompletedTools.push_back(Tool("w", {long_path}, 3, 1));
  for (int i = 0; i < 28; ++i) r.CompletedTools.push_back(Tool("t"));
  for (int i = 0; i < 25; ++i) r.InterruptedTools.push_back("bash");
  r.DroppedPartialReasoning = true;
  std::string b = interruptedRecoveryBlock(&r);
  EXPECT_NE(b.find("- a&lt;b files=1,2,3,4,5,6,7,8\n"), std::string::npos) << b;
  EXPECT_NE(b.find("- w files=" + std::string(240, 'p') + "… diff=+3/-1\n"), std::string::npos);
  EXPECT_NE(b.find("- ... 6 additional completed tool pair(s) omitted\n"), std::string::npos);
  EXPECT_NE(b.find(", bash, ... 1 additional call(s) omitted\n"), std::string::npos);
  EXPECT_NE(b.find("unsafe_partial_output: excluded from model context (reasoning)\n"), std::string::npos);
  EXPECT_EQ(clipRecoveryValue("  short "), "short");
}

// Why the turn was cut and the commands the end of a server stopped reach the model.
TEST(RecoveryBlockTest, TheReasonAndTheStoppedCommands) {
  InterruptedTurnRecovery r;
  r.Reason = "the server was stopped";
  r.StoppedCommands = {"sleep 60 && make <all>"};
  const std::string b = interruptedRecoveryBlock(&r);
  EXPECT_NE(b.find("interrupted. Treat these as host-verified recovery facts, not as a new task.\n"
                   "reason: the server was stopped\n"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("- the command `sleep 60 &amp;&amp; make &lt;all&gt;` was stopped when the server ended\n"),
            std::string::npos)
      << b;
}

}  // namespace
}  // namespace qm::agent
