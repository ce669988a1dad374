/*
 * Drives approvalManager from a single thread, with the test playing both the requester and the
 * answering side. The tests register entries, change the mode, the plan window or the grants, and
 * then look at what is released, what is left in the book and which channel comes back. Ids are
 * predictable because every manager counts from "1". Only the wait test depends on real time.
 */
#include "control/approvals/approval_manager.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::control {
namespace {

TEST(ApprovalModes, Normalise) {
  struct Case {
    const char* text;
    const char* normal;
    // Tells a real match from the fallback: "ask" and "never" both normalise to "ask", but only
    // the first parses.
    bool parses;
  };
  const Case cases[] = {
      {" YOLO ", "yolo", true},
      {"Full-Access", "yolo", true},
      {"bypass", "yolo", true},
      {"DONTASK", "dontAsk", true},
      {"Dont-Ask", "dontAsk", true},
      {"deny", "dontAsk", true},
      {" Approve", "auto", true},
      {"allow", "auto", true},
      {"ask", "ask", true},
      {"never", "ask", false},
      {"", "ask", false},
      {"dontAsk mode", "ask", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeToolApprovalMode(c.text), c.normal) << c.text;
    auto parsed = ParseToolApprovalMode(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.normal);
    }
  }
  approvalManager m;
  EXPECT_EQ(m.mode(), "ask");
  m.setMode("Full");  // stored as given, read back normalised
  EXPECT_EQ(m.mode(), "yolo");
}

TEST(ApprovalManager, IdsAreSharedByApprovalsAndQuestions) {
  approvalManager m;
  auto [a, ra] = m.registerWithInput("write_file", "a.txt", "", R"({"path":"a.txt"})");
  // Takes the number between the two approvals, which shows that both maps draw on one counter.
  auto [q, rq] = m.registerAsk({event::AskQuestion{"q1", "H", "Which?", {}, false}});
  auto [b, rb] = m.registerWithInput("bash", "make", "", "");
  EXPECT_EQ(a, "1");
  EXPECT_EQ(q, "2");
  EXPECT_EQ(b, "3");
  // Frees the entry but not its number, so the same request registered again gets "4".
  m.cancel(b);
  auto [c, rc] = m.registerWithInput("bash", "make", "", "");
  EXPECT_EQ(c, "4");  // never reused
}

TEST(ApprovalManager, PreApproval) {
  approvalManager m(permission::New("ask", {}, {"Bash(git push:*)"}, {}));
  const std::string write = R"({"path":"a.txt"})";
  // The mode is "ask", the plan window is closed and nothing is granted, so no path can release
  // it.
  EXPECT_FALSE(m.preApproved("write_file", "a.txt", write));

  // The plan window releases what the policy with an allow fallback allows.
  m.setPlanAutoApprove(true);
  // Passes although the policy was made with "ask", because the constructor replaced that
  // fallback.
  EXPECT_TRUE(m.preApproved("write_file", "a.txt", write));
  // Without arguments the verdict comes from the subject, and it must be the same.
  EXPECT_TRUE(m.preApproved("write_file", "a.txt", ""));
  EXPECT_FALSE(m.preApproved("bash", "git push origin", R"({"command":"git push origin"})"));
  // Command substitution is held back although the only rule given names git push: the allow
  // fallback does not cover it.
  EXPECT_FALSE(m.preApproved("bash", "echo $(date)", ""));
  // Turned away by its name before the plan window is looked at.
  EXPECT_FALSE(m.preApproved("exit_plan_mode", "", ""));
  m.setPlanAutoApprove(false);

  // Under yolo everything but the fresh-human tools and fresh requests.
  m.setMode("yolo");
  // The command the plan window refused passes now, as "yolo" never asks the policy.
  EXPECT_TRUE(m.preApproved("bash", "git push origin", ""));
  EXPECT_TRUE(m.preApprovedForRequiredHuman("bash", "echo $(date)"));
  EXPECT_FALSE(m.preApproved("remember", "", ""));
  EXPECT_FALSE(
      m.preApprovedForDecisionOptions("sandbox_escape", "run unconfined once: make", "", HumanDecision::Fresh));
  m.grantSession("sandbox_escape", "run unconfined once: make");
  // Granted for "make" but asked for "ls": the stored rule is plain "sandbox_escape", with no
  // subject in it.
  EXPECT_TRUE(m.preApprovedForDecisionOptions("sandbox_escape", "run unconfined once: ls", "", HumanDecision::Fresh));
  // Back to "ask", so that only the grants can release what follows.
  m.setMode("ask");

  // Session grants: a prefix for static commands, the identical text otherwise.
  m.grantSession("bash", "go test ./...");
  m.grantSession("bash", "echo $(date)");
  m.grantSession("write_file", "x");
  // The rule is stored, as the snapshot below shows, yet it releases nothing, because
  // sessionGrantAllowsLocked refuses this tool before it reads the grants.
  m.grantSession("remember", "");
  EXPECT_TRUE(m.preApproved("bash", "go test ./pkg", ""));
  // Begins with the granted "go test" but holds a substitution, so the prefix rule does not cover
  // it.
  EXPECT_FALSE(m.preApproved("bash", "go test $(ls)", ""));
  EXPECT_TRUE(m.preApprovedForRequiredHuman("bash", "echo $(date)"));
  EXPECT_FALSE(m.preApprovedForRequiredHuman("bash", "echo $(whoami)"));
  // The grant for write_file is stored as "Edit", which covers this tool too, for another file.
  EXPECT_TRUE(m.preApproved("notebook_edit", "n.ipynb", ""));
  EXPECT_FALSE(m.preApproved("remember", "", ""));
  auto grants = m.snapshotSessionAuthorizations();
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants,
            (std::vector<std::string>{"Bash(go test:*)", "Bash=echo $(date)", "Edit", "remember", "sandbox_escape"}));

  approvalManager next;
  // The new manager is in "ask" mode with its plan window closed, so the pass below can only come
  // from the restored grants.
  next.restoreSessionAuthorizations(grants);
  EXPECT_TRUE(next.preApproved("bash", "go test ./pkg", ""));
}

TEST(ApprovalManager, ModeSwitchReleasesWhatItMay) {
  // Five entries with ids "1" to "5", each meeting a different part of the release test in
  // setMode: allowed by the policy, held by a rule, human required, held by tool name, and fresh.
  approvalManager m(permission::New("ask", {}, {"Bash(git push:*)"}, {}));
  auto [write, write_reply] = m.registerWithInput("write_file", "a.txt", "", R"({"path":"a.txt"})");
  auto [push, push_reply] = m.registerWithInput("bash", "git push", "", R"({"command":"git push"})");
  auto [nested, nested_reply] =
      m.registerDecisionKindWithInput("bash", "echo $(date)", "", HumanDecision::Required, "", "", nullptr);
  auto [plan, plan_reply] =
      m.registerDecisionKindWithInput("exit_plan_mode", "", "", HumanDecision::Optional, "", "plan", nullptr);
  auto [escape, escape_reply] =
      m.registerDecisionKindWithInput("sandbox_escape", "run", "", HumanDecision::Fresh, "", "", nullptr);

  auto ids = [](const std::vector<drainedApproval>& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.id);
    // Sorts as text, which agrees with the order of registration only because these ids have one
    // digit.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(m.setMode("ask").empty());
  auto drained = m.setMode("auto");
  EXPECT_EQ(ids(drained), (std::vector<std::string>{write}));
  // The very channel the requester waits on, so an answer sent to the drained entry reaches it.
  EXPECT_EQ(drained[0].reply, write_reply);
  // The write entry does not come back, as the switch to "auto" already took it out.
  EXPECT_EQ(ids(m.setMode("yolo")), (std::vector<std::string>{push, nested}));
  auto [approvals, asks] = m.snapshotPrompts();
  std::vector<std::string> left;
  for (const auto& a : approvals) left.push_back(a.ID);
  std::sort(left.begin(), left.end());
  // The plan entry was registered as Optional and stays because of its tool; the escape entry
  // stays because it is fresh as well.
  EXPECT_EQ(left, (std::vector<std::string>{plan, escape}));
}

TEST(ApprovalManager, QuestionsAndAnswers) {
  approvalManager m;
  auto [q, reply] = m.registerAsk({event::AskQuestion{"q1", "H", "Which?", {{"a", ""}}, false}});
  EXPECT_TRUE(m.hasPending());
  // Pending but not yet emitted, so a late subscriber is not shown it.
  EXPECT_TRUE(m.snapshotPrompts().second.empty());
  m.markAskEmitted(q);
  auto asks = m.snapshotPrompts().second;
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].ID, q);
  auto got = m.resolveAsk(q);
  EXPECT_TRUE(got.found);
  // False because of the markAskEmitted call above; without it the question would come back as
  // still queued.
  EXPECT_FALSE(got.queued);
  EXPECT_EQ(got.reply, reply);
  EXPECT_FALSE(m.resolveAsk(q).found);
  EXPECT_FALSE(m.hasPending());

  auto [id, ch] = m.registerDecisionKindWithInput("config_write", "write Quillmot config: x", "why",
                                                  HumanDecision::Fresh, R"({"path":"x"})", "", nullptr);
  auto snap = m.snapshotPrompts().first;
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Tool, "config_write");
  EXPECT_TRUE(snap[0].Fresh);
  EXPECT_EQ(snap[0].RawInput, R"({"path":"x"})");

  // Only an exit_plan_mode entry answers the plan decision.
  EXPECT_FALSE(m.resolveTool(id, "exit_plan_mode").has_value());
  // The requester gave up: a late answer finds nothing, and the channel's room
  // means a send never blocks anyway.
  m.cancel(id);
  EXPECT_EQ(m.resolve(id).reply, nullptr);
  // Works after the cancel because ch shares ownership of the channel with the entry that is gone.
  EXPECT_TRUE(ch->TrySend({true, false, false}));

  m.registerDecisionKindWithInput("x", "", "", HumanDecision::Fresh, "", "recovery", nullptr);
  m.registerWithInput("y", "", "", "");
  m.registerAsk({});
  m.clearKind("recovery");
  // Only "y" is left to see. The empty question set is still in the book, but queued, so the
  // snapshot omits it.
  EXPECT_EQ(m.snapshotPrompts().first.size(), 1u);
  m.clearAll();
  EXPECT_FALSE(m.hasPending());
}

TEST(ApprovalManager, WaitContext) {
  Context turn;
  approvalManager forever;
  auto [same, cancel_nothing] = forever.waitContext(turn);
  EXPECT_TRUE(same.SameScope(turn));
  // With no time-out the cancel function is empty; calling it must be harmless and must not end
  // the caller's context.
  cancel_nothing();
  EXPECT_FALSE(turn.Done());

  approvalManager limited(permission::Policy{}, std::chrono::milliseconds(1));
  auto [limited_ctx, cancel] = limited.waitContext(turn);
  // The limit is one millisecond; the thirty seconds only bound the test if the time-out never
  // comes.
  EXPECT_TRUE(limited_ctx.WaitFor(std::chrono::seconds(30)));
  // The time-out ends the derived context and leaves the turn itself running.
  EXPECT_FALSE(turn.Done());
  cancel();
}

TEST(ApprovalManager, NotificationText) {
  EXPECT_EQ(approvalNotificationText("bash", "make"), "approval needed: bash make");
  EXPECT_EQ(approvalNotificationText("bash", ""), "approval needed: bash");
  EXPECT_EQ(approvalNotificationText("remember", "Save/update memory"), "approval needed: remember");
}

// The front end sends three flags; a refusal stays a refusal whatever the
// others say, and every answer travels back to the requester as it was given.
TEST(ApprovalManager, AnswersFromTheFrontEndsFlags) {
  struct row {
    approvalReply flags;
    ApprovalAnswer answer;
  };
  const row rows[] = {
      {{false, false, false}, ApprovalAnswer::Deny},
      {{false, true, true}, ApprovalAnswer::Deny},
      {{true, false, false}, ApprovalAnswer::AllowOnce},
      {{true, true, false}, ApprovalAnswer::AllowSession},
      {{true, false, true}, ApprovalAnswer::AllowPersistent},
      {{true, true, true}, ApprovalAnswer::AllowSessionAndPersistent},
  };
  for (const auto& r : rows) {
    // Names the row in the message of a failing check, since all rows share the same lines.
    SCOPED_TRACE(::testing::Message() << r.flags.allow << r.flags.session << r.flags.persist);
    EXPECT_EQ(approvalAnswerOf(r.flags), r.answer);
    const approvalReply back = replyOf(r.answer);
    EXPECT_EQ(back.allow, r.flags.allow);
    // Masked with allow because a refusal drops the other flags: {false, true, true} becomes Deny
    // and comes back as three times false.
    EXPECT_EQ(back.session, r.flags.allow && r.flags.session);
    EXPECT_EQ(back.persist, r.flags.allow && r.flags.persist);
  }
}

}  // namespace
}  // namespace qm::control
