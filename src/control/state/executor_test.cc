// The agent executor reads the asker and the approvers back from the agent
// whose tool calls use them, whoever handed them to it, and swaps the target
// of the gate the agent was made with.
#include "control/state/executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "agent/agent.h"
#include "tool/registry.h"

namespace qm::control {
namespace {

struct NoAsker : agent::Asker {
  Result<std::vector<event::AskAnswer>> Ask(const Context&, const std::vector<event::AskQuestion>&) override {
    return std::vector<event::AskAnswer>{};
  }
};
struct NoEscape : sandbox::EscapeApprover {
  Result<sandbox::EscapeDecision> ApproveSandboxEscape(const Context&, const sandbox::EscapeRequest&) override {
    return sandbox::EscapeDecision{};
  }
};
struct NoConfigWrite : tool::ConfigWriteApprover {
  Result<tool::ConfigWriteDecision> ApproveManagedConfigWrite(const Context&, const tool::ConfigWriteRequest&) override {
    return tool::ConfigWriteDecision{};
  }
};

TEST(AgentExecutorTest, ReportsWhatTheAgentsToolCallsUse) {
  auto a = agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                      {.Gate = std::make_shared<tool::GateSwitch>()});
  AgentExecutor exec(a);

  // Handed through the executor.
  auto asker = std::make_shared<NoAsker>();
  exec.SetAsker(asker);
  EXPECT_EQ(a->Services().asker(), asker);
  EXPECT_EQ(exec.Asker(), asker);

  // Handed to the agent directly, as a planner pair hands its executor the pair's approvers.
  auto other = std::make_shared<NoAsker>();
  auto escape = std::make_shared<NoEscape>();
  auto write = std::make_shared<NoConfigWrite>();
  a->Services().SetAsker(other);
  a->Services().SetSandboxEscape(escape);
  a->Services().SetConfigWriteApprover(write);
  EXPECT_EQ(exec.Asker(), other);
  EXPECT_EQ(exec.SandboxEscapeApprover(), escape);
  EXPECT_EQ(exec.ConfigWriteApprover(), write);

  exec.SetSandboxEscapeApprover(nullptr);
  exec.SetConfigWriteApprover(nullptr);
  EXPECT_FALSE(a->Services().sandboxEscape());
  EXPECT_FALSE(a->Services().configWrite());
}

struct RefuseAll : tool::Gate {
  tool::GateVerdict Check(const Context&, std::string_view, std::string_view, bool) override {
    return {.Allowed = false, .Reason = "refused"};
  }
};

TEST(AgentExecutorTest, TheAgentKeepsItsGateAndTheExecutorSwapsItsTarget) {
  auto gates = std::make_shared<tool::GateSwitch>();
  auto a = agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                      {.Gate = gates});
  AgentExecutor exec(a);
  auto refuse = std::make_shared<RefuseAll>();
  exec.SetGate(refuse);
  EXPECT_EQ(a->Services().gate(), gates);
  EXPECT_EQ(exec.Gate(), refuse);
  EXPECT_FALSE(a->Services().gate()->Check(Background(), "bash", "{}", false).Allowed);
  exec.SetGate(nullptr);
  EXPECT_TRUE(a->Services().gate()->Check(Background(), "bash", "{}", false).Allowed);

  // An agent made with another gate, or none, could not follow an approval-mode change.
  auto plain = agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr,
                          {.Gate = refuse});
  EXPECT_THROW(AgentExecutor{plain}, std::invalid_argument);
  auto ungated =
      agent::New(nullptr, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), nullptr, {});
  EXPECT_THROW(AgentExecutor{ungated}, std::invalid_argument);
}

}  // namespace
}  // namespace qm::control
