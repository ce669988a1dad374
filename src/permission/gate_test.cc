/*
 * Drives the gate with scripted approvers and compares verdicts, refusal texts and the log of
 * which interface was asked. The fakes build on one another, each adding a richer interface while
 * sharing one answer and one call log, so a wrong choice by the gate shows up as a different log
 * entry. Cases without an approver show which calls the policy settles alone, and the last test
 * follows a remembered answer from one check to the next.
 */
#include "permission/gate.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::permission {
namespace {

// Builds the arguments through the JSON library, so quotes in a command are escaped. The
// background key is left out unless asked for.
std::string bashArgs(std::string_view command, bool background = false) {
  nlohmann::json j{{"command", command}};
  if (background) j["run_in_background"] = true;
  return j.dump();
}

// Answers every ask the same way and records through which interface.
class Scripted : public Approver {
 public:
  explicit Scripted(ApproverAnswer a) : answer(std::move(a)) {}
  ApproverAnswer Approve(const Context&, std::string_view tool, std::string_view subject, std::string_view) override {
    // The subject is logged because the gate derives it from the arguments: "Approve bash make"
    // shows that the command was picked out of the JSON.
    calls.push_back("Approve " + std::string(tool) + " " + std::string(subject));
    return answer;
  }
  ApproverAnswer answer;
  std::vector<std::string> calls;
};

// ReasonedApprover is a separate base, so the gate, which holds an Approver pointer, gets to it
// only by a dynamic_cast across the object.
class ScriptedReasoned : public Scripted, public ReasonedApprover {
 public:
  using Scripted::Scripted;
  ApproverAnswer ApproveWithReason(const Context&, std::string_view, std::string_view, std::string_view) override {
    calls.push_back("ApproveWithReason");
    return answer;
  }
};

// Offers all three interfaces at once, which makes the gate's order of preference visible.
class ScriptedAll : public ScriptedReasoned, public PolicyReasonedApprover {
 public:
  using ScriptedReasoned::ScriptedReasoned;
  ApproverAnswer ApproveWithPolicyReason(const Context&, std::string_view, std::string_view,
                                         std::string_view policy_reason, std::string_view) override {
    // Keeps the policy reason so that a test can compare the exact note the gate wrote.
    calls.push_back("ApproveWithPolicyReason " + std::string(policy_reason));
    return answer;
  }
};

TEST(Gate, DecisionsWithoutApprover) {
  const std::string deny_text(kDenyReason);
  struct Case {
    Policy policy;
    const char* tool;
    std::string args;
    bool allowed;
    std::string reason;
  };
  // The third argument of New holds the ask rules and the fourth the deny rules. A refusal by a
  // deny rule names the rule on a line of its own, while one by the "deny" mode has only the fixed
  // text. Applying an install plan is asked about even under "allow", and write_file runs there
  // with arguments that are not JSON.
  const Case cases[] = {
      {New("ask", {}, {}, {"Bash(rm -rf*)"}), "bash", bashArgs("rm -rf build"), false,
       "Matched permission rule: deny Bash(rm -rf*)\n"
       "denied by permission policy — this tool/command is on the deny list. Do not retry it; choose another "
       "approach or stop and explain."},
      {New("deny", {}, {}, {}), "bash", bashArgs("make"), false, deny_text},
      // A read-only command runs under ask; the same in the background is asked, and nobody can answer.
      {New("ask", {}, {}, {}), "bash", bashArgs("git status"), true, ""},
      {New("ask", {}, {}, {}), "bash", bashArgs("git status", true), false, std::string(kNoInteractiveApproverReason)},
      {New("ask", {}, {}, {}), "write_file", R"({"path":"a"})", false, std::string(kNoInteractiveApproverReason)},
      {New("ask", {}, {}, {}), "install_source", R"({"op":"install"})", true, ""},
      {New("ask", {}, {}, {}), "install_source", R"({"apply":true,"planId":"low:x"})", false,
       std::string(kNoInteractiveApproverReason)},
      {New("allow", {}, {}, {}), "install_source", R"({"apply":true,"planId":"high:sha256:x"})", false,
       std::string(kNoInteractiveApproverReason)},
      {New("allow", {}, {}, {}), "write_file", "garbage", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Gate g(c.policy);
    // read_only is passed as false, so "git status" and the install plan run under "ask" only
    // because Check raises the flag itself.
    auto v = g.Check(Context(), c.tool, c.args, false);
    EXPECT_EQ(v.Allowed, c.allowed);
    EXPECT_EQ(v.Reason, c.reason);
    // A refusal is an ordinary verdict; Err stays empty even when nobody can answer.
    EXPECT_FALSE(v.Err);
  }
  // The deny rule for rm also catches it behind sudo.
  EXPECT_TRUE(Gate(New("ask", {}, {}, {"Bash(rm:*)"})).ExplicitlyDenies("bash", bashArgs("sudo rm x")));
}

TEST(Gate, InstallSourcePlanOnly) {
  struct Case {
    const char* args;
    bool plan_only;
  };
  // "OP" shows that keys are found whatever their case: if it were missed, op would be empty and
  // the answer true. Empty text is not JSON and gives false, unlike an empty object.
  const Case cases[] = {
      {"{}", true},
      {R"({"op":"install"})", true},
      {R"({"OP":"uninstall"})", false},
      {R"({"apply":true})", false},
      {R"({"apply":false,"op":""})", true},
      {R"({"apply":"yes"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallSourceIsPlanOnly(c.args), c.plan_only) << c.args;
}

TEST(Gate, AsksTheRichestInterface) {
  // An ask rule is used so that there is a matched rule to report; with the mode alone the policy
  // reason could be empty.
  Policy p = New("ask", {}, {"Bash(make:*)"}, {});
  auto all = std::make_shared<ScriptedAll>(ApproverAnswer{true, false, "", Error()});
  EXPECT_TRUE(Gate(p, all).Check(Context(), "bash", bashArgs("make all"), false).Allowed);
  EXPECT_EQ(all->calls,
            (std::vector<std::string>{"ApproveWithPolicyReason Matched permission rule: ask Bash(make:*)"}));

  auto reasoned = std::make_shared<ScriptedReasoned>(ApproverAnswer{false, false, "not now", Error()});
  auto v = Gate(p, reasoned).Check(Context(), "bash", bashArgs("make"), false);
  EXPECT_EQ(v.Reason, "not now");
  EXPECT_EQ(reasoned->calls, (std::vector<std::string>{"ApproveWithReason"}));

  // A plain approver's reason is not read: the default text stands.
  auto plain = std::make_shared<Scripted>(ApproverAnswer{false, false, "ignored", Error()});
  v = Gate(p, plain).Check(Context(), "bash", bashArgs("make"), false);
  EXPECT_EQ(v.Reason, kDeclinedReason);
  EXPECT_EQ(plain->calls, (std::vector<std::string>{"Approve bash make"}));

  // Allow is true here on purpose: the error must still win and stop the call.
  auto failing = std::make_shared<Scripted>(ApproverAnswer{true, false, "", Error::New("turn ended")});
  v = Gate(p, failing).Check(Context(), "bash", bashArgs("make"), false);
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Reason, "approval aborted");
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err.Message(), "turn ended");
}

TEST(Gate, RememberAnswerAllowsLaterCallsOfTheTool) {
  auto approver = std::make_shared<Scripted>(ApproverAnswer{true, true, "", Error()});
  // Declared before the gate because the callback holds a reference to it.
  std::vector<std::string> remembered;
  Gate g(New("ask", {}, {}, {}), approver, [&](std::string_view tool) { remembered.emplace_back(tool); });
  EXPECT_TRUE(g.Check(Context(), "write_file", R"({"path":"a"})", false).Allowed);
  // A different path, yet no second question: the remembered rule covers the whole tool.
  EXPECT_TRUE(g.Check(Context(), "write_file", R"({"path":"b"})", false).Allowed);
  EXPECT_EQ(approver->calls.size(), 1u);
  // One entry after two calls, since the second is allowed by the policy and never gets to the
  // callback.
  EXPECT_EQ(remembered, (std::vector<std::string>{"write_file"}));
  EXPECT_EQ(g.policy().Allow.size(), 1u);

  // Without the callback nothing is remembered.
  auto again = std::make_shared<Scripted>(ApproverAnswer{true, true, "", Error()});
  Gate plain(New("ask", {}, {}, {}), again);
  plain.Check(Context(), "write_file", "{}", false);
  plain.Check(Context(), "write_file", "{}", false);
  EXPECT_EQ(again->calls.size(), 2u);
}

}  // namespace
}  // namespace qm::permission
