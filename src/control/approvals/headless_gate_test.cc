/*
 * The tests here check headless gates, where a call that would need a person's answer is refused
 * with a reason text instead. The table tests build a gate from a mode and a policy, run one Check
 * on it and compare the verdict. A later test keeps one SharedHeadlessGate and switches its mode
 * with Update, to show which answers follow the mode and which follow the rules alone. The last
 * test runs checks on several threads against mode updates and against an approver whose grants
 * are appended to a policy.
 */
#include "control/approvals/headless_gate.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::control {
namespace {

namespace pm = qm::permission;

// The command goes through the JSON library so that its quotes are escaped: python3 -c "print(1)"
// becomes {"command":"python3 -c \"print(1)\""}.
std::string bashArgs(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

const std::string kNoApprover(pm::kNoInteractiveApproverReason);
const std::string kFresh(kFreshHumanHeadlessReason);

// Expected texts come from the function under test, so the table below shows which blocker was
// chosen; the wording itself is pinned only by the literal in InlineCodeRefusalText.
std::string blocked(pm::ApprovalBlocker kind) { return headlessBashBlockerReason(kind); }

TEST(HeadlessGate, InlineCodeRefusalText) {
  EXPECT_EQ(blocked(pm::ApprovalBlocker::InlineInterpreterCode),
            "this shell command requires human approval and cannot run in a non-interactive session. It carries "
            "inline interpreter code (python -c, node -e, bash -c), which the host cannot audit; write the code to "
            "a file with write_file and run that file instead (e.g. write repro.py, then `python3 repro.py`). "
            "Scratch files belong under $TMPDIR, the session-private directory the host provides; a literal /tmp "
            "path is not writable, and anything else must be inside the workspace. The user can also switch to an "
            "interactive session or YOLO mode.");
}

TEST(HeadlessGate, ModesAndRefusals) {
  const pm::Policy none = pm::New("ask", {}, {}, {});
  // A matching deny rule is named on a line of its own before the general deny text. A dontAsk
  // refusal that matched no rule carries the general text alone.
  const std::string deny_note = "Matched permission rule: deny Bash(python3:*)\n" + std::string(pm::kDenyReason);
  struct Case {
    const char* mode;
    pm::Policy policy;
    const char* tool;
    std::string args;
    bool read_only;
    bool allowed;
    std::string reason;
  };
  // A mode can lift an ask but not a deny: yolo runs python3 -c, yet refuses the same call once
  // Bash(python3:*) is denied. In auto, "$CMD --version" passes until an ask rule names it, and is
  // then refused with the blocker's text, while write_file under an Edit ask rule gets the plain
  // no-approver text. "never" refuses a write even where the policy's default is allow.
  const Case cases[] = {
      {"ask", none, "write_file", R"({"path":"a"})", false, false, kNoApprover},
      {"ask", none, "read_file", R"({"path":"a"})", true, true, ""},
      {"ask", none, "bash", bashArgs("python3 -c \"print(1)\""), false, false,
       blocked(pm::ApprovalBlocker::InlineInterpreterCode)},
      {"yolo", none, "bash", bashArgs("python3 -c \"print(1)\""), false, true, ""},
      {"yolo", pm::New("ask", {}, {}, {"Bash(python3:*)"}), "bash", bashArgs("python3 -c \"print(1)\""), false, false,
       deny_note},
      {"yolo", none, "write_file", R"({"path":"a"})", false, true, ""},
      {"dontAsk", none, "bash", bashArgs("echo $(date)"), false, false, blocked(pm::ApprovalBlocker::NestedExecution)},
      {"dontAsk", none, "write_file", R"({"path":"a"})", false, false, std::string(pm::kDenyReason)},
      {"auto", none, "bash", bashArgs("$CMD --version"), false, true, ""},
      {"auto", pm::New("ask", {}, {"Bash=$CMD --version"}, {}), "bash", bashArgs("$CMD --version"), false, false,
       blocked(pm::ApprovalBlocker::DynamicCommandName)},
      {"auto", pm::New("ask", {}, {"Edit"}, {}), "write_file", R"({"path":"a"})", false, false, kNoApprover},
      {"auto", none, "write_file", R"({"path":"a"})", false, true, ""},
      // No mode keeps the policy, and an ask still finds nobody to answer.
      {"  ", none, "write_file", R"({"path":"a"})", false, false, kNoApprover},
      {"", pm::New("allow", {}, {}, {}), "write_file", R"({"path":"a"})", false, true, ""},
      {"never", pm::New("allow", {}, {}, {}), "write_file", R"({"path":"a"})", false, false, kNoApprover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.tool + " " + c.args);
    // Each row builds its own gate, so no row depends on the mode or policy of the one before.
    auto v = BuildHeadlessApprovalGate(c.mode, c.policy)->Check(Context(), c.tool, c.args, c.read_only);
    EXPECT_EQ(v.Allowed, c.allowed);
    EXPECT_EQ(v.Reason, c.reason);
    // A refusal is an ordinary verdict, so Err stays unset in the refused rows too.
    EXPECT_FALSE(v.Err);
  }
}

// Neither an allow default, nor allow rules naming the tool, nor any of the five modes stands in
// for a human here: all 25 combinations are refused with the same reason.
TEST(HeadlessGate, FreshHumanTools) {
  const pm::Policy allow_all = pm::New("allow", {"remember", "forget"}, {}, {});
  for (const char* mode : {"", "ask", "auto", "yolo", "dontAsk"}) {
    for (const char* tool : {"remember", "forget", "config_write", "exit_plan_mode", "sandbox_escape"}) {
      auto v = BuildHeadlessApprovalGate(mode, allow_all)->Check(Context(), tool, "{}", false);
      EXPECT_FALSE(v.Allowed) << mode << " " << tool;
      EXPECT_EQ(v.Reason, kFresh);
    }
  }
  // The optional third argument can let a fresh-human tool through. This one accepts only
  // "remember", so "forget" is still refused under the same policy.
  auto low_risk = [](std::string_view tool, std::string_view) { return tool == "remember"; };
  EXPECT_TRUE(BuildHeadlessApprovalGate("ask", allow_all, low_risk)->Check(Context(), "remember", "{}", false).Allowed);
  EXPECT_FALSE(BuildHeadlessApprovalGate("ask", allow_all, low_risk)->Check(Context(), "forget", "{}", false).Allowed);
  // A deny rule outranks the low-risk exception, even in yolo.
  auto denied = pm::New("ask", {}, {}, {"remember"});
  EXPECT_FALSE(BuildHeadlessApprovalGate("yolo", denied, low_risk)->Check(Context(), "remember", "{}", false).Allowed);
}

TEST(HeadlessGate, SharedGateRulesAndUpdate) {
  SharedHeadlessGate g(pm::New("ask", {"Edit(src/*)"}, {}, {"Bash(rm:*)"}), "ask");
  const std::string unnamed = R"({"path":"notes.txt"})";
  EXPECT_TRUE(g.RuleAllows("write_file", R"({"path":"src/a.cc"})", false));
  EXPECT_FALSE(g.RuleAllows("write_file", unnamed, false));
  // The same path that was refused for writing passes here because the call is read-only; no rule
  // names it.
  EXPECT_TRUE(g.RuleAllows("read_file", unnamed, true));
  EXPECT_FALSE(g.Check(Context(), "write_file", unnamed, false).Allowed);
  g.Update("yolo");
  EXPECT_TRUE(g.Check(Context(), "write_file", unnamed, false).Allowed);
  // RuleAllows keeps to the rules and the policy's default. Yolo lets Check pass this write, but
  // must not make it look as if a rule had allowed it.
  EXPECT_FALSE(g.RuleAllows("write_file", unnamed, false));
  // The rule is written for rm, yet it also catches the command behind sudo, and it still holds
  // after the switch to yolo.
  EXPECT_TRUE(g.ExplicitlyDenies("bash", bashArgs("sudo rm -rf /")));
  EXPECT_FALSE(g.Check(Context(), "bash", bashArgs("sudo rm -rf /"), false).Allowed);
}

// Hands out a remembered grant for every ask.
class RememberingApprover : public pm::Approver {
 public:
  pm::ApproverAnswer Approve(const Context&, std::string_view, std::string_view, std::string_view) override {
    asks++;
    return {true, true, "", Error()};
  }
  // Atomic because the checker threads can be inside Approve at the same time.
  std::atomic<int> asks{0};
};

// Checks race a remembering approver's appends and mode updates: each check
// sees a whole gate, old or new, and no remembered rule is lost.
TEST(HeadlessGate, ConcurrentChecksRemembersAndUpdates) {
  SharedHeadlessGate shared(pm::New("ask", {}, {}, {}), "ask");
  auto approver = std::make_shared<RememberingApprover>();
  std::atomic<int> remembered{0};
  pm::Gate gate(pm::New("ask", {}, {}, {}), approver, [&](std::string_view) { remembered++; });

  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread updater([&] {
    // Even rounds set "ask" and odd rounds "yolo", so checks keep meeting a mode that is being
    // replaced.
    for (int i = 0; !stop; i++) shared.Update(i % 2 ? "yolo" : "ask");
  });
  std::vector<std::thread> checkers;
  for (int t = 0; t < 8; t++) {
    checkers.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        auto v = shared.Check(Context(), "write_file", R"({"path":"a"})", false);
        // Only two verdicts are whole: allowed with no reason, or refused for want of an approver.
        // A mix, such as allowed with a refusal text, would mean that a check saw parts of two
        // gates.
        if (!(v.Allowed ? v.Reason.empty() : v.Reason == kNoApprover)) odd++;
        // Each thread has 20 names of its own: thread 3 at i = 45 uses tool_3_5. Each name comes
        // up ten times, and only its first check should reach the approver.
        std::string tool = "tool_" + std::to_string(t) + "_" + std::to_string(i % 20);
        if (!gate.Check(Context(), tool, "{}", false).Allowed) odd++;
      }
    });
  }
  // The checkers are joined before stop is set, so mode updates go on for as long as checks run.
  for (auto& c : checkers) c.join();
  stop = true;
  updater.join();
  EXPECT_EQ(odd, 0);
  // Every distinct tool ends up in the allow list exactly as often as it was remembered.
  EXPECT_EQ(static_cast<int>(gate.policy().Allow.size()), remembered.load());
  EXPECT_EQ(remembered.load(), approver->asks.load());
  // 8 threads times 20 names is 160. No name is shared between threads, so the count is exact
  // whatever the scheduling.
  EXPECT_EQ(remembered.load(), 160);
  // The totals could match even if one rule had been stored twice and another lost, so each name
  // is looked up in the policy itself.
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < 20; i++)
      EXPECT_EQ(gate.policy().Decide("tool_" + std::to_string(t) + "_" + std::to_string(i), false, "{}"),
                pm::Decision::Allow);
}

}  // namespace
}  // namespace qm::control
