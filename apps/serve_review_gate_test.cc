// The review gate through the real program: `quillmot serve` on the scripted
// model, driven over HTTP. A review sub-agent that reports blocking findings
// on the turn's change holds the turn until the change is fixed and reviewed
// again.
#include "serve_fixture_test.h"

namespace qm {
namespace {

using servetest::call;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;

class ServeReviewGate : public servetest::ServeFixture, public ::testing::WithParamInterface<std::string> {};

// A blocking verdict holds the turn; a passing one over the same change lets
// it end.
TEST_P(ServeReviewGate, AReviewOfTheChangeHoldsTheTurnOnlyWhenItBlocks) {
  const std::string verdict = GetParam();
  const bool blocks = verdict == "block";
  const std::string gap = "structured review reported blocking findings; fix them and re-run review";
  // The parent writes, then asks the review skill, whose sub-agent reads the
  // file and blocks.
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("w1", "write_file", {R"({"path":"src/a.go","content":"package a\nvar x = 1\n"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("r1", "run_skill", {R"({"name":"review","arguments":"review src/a.go"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(
      ScriptedTurn().ToolUse("c1", "read_file", {R"({"path":"src/a.go"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c2", "review_report",
                                 {R"({"kind":"review","verdict":")" + verdict + R"(","reviewed_paths":["src/a.go"],)" +
                                  (blocks ? R"("findings":[{"severity":"blocking","summary":"x is never used","path":"src/a.go","line":2}]})"
                                          : std::string(R"("findings":[]})"))})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Blocking: x is never used.").StopReason("end_turn"));
  for (int i = 0; i < 6; ++i) provider_.Enqueue(ScriptedTurn().Text("all done").StopReason("end_turn"));

  ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "add x to package a"}}).dump()).status, 202);
  ASSERT_TRUE(eventually([&] {
    for (const json& e : events())
      if (e["kind"] == "turn_done") return true;
    return false;
  }));
  // The answer after the review is not the end: the host continues the turn
  // with the blocking review as what it still owes.
  const auto requests = provider_.Requests();
  ASSERT_GE(requests.size(), 6u);
  bool reviewAccepted = false, held = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    reviewAccepted = reviewAccepted || requests[i].body.find("review_report accepted: kind=review verdict=" +
                                                             verdict) != std::string::npos;
    if (i >= 5) held = held || requests[i].body.find(gap) != std::string::npos;
  }
  EXPECT_TRUE(reviewAccepted);
  EXPECT_EQ(held, blocks) << requests.back().body.substr(0, 4000);

}

INSTANTIATE_TEST_SUITE_P(Verdicts, ServeReviewGate, ::testing::Values("block", "pass"));


// The sensitive folder written as a glob and as a folder with a trailing slash.
class ServeReviewObligation : public servetest::ServeFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    writeHome();
    std::ofstream(ws_ / "AGENTS.md") << "## Quillmot host checks\n- sensitive: " + GetParam() + "\n";
    start();
  }
};

// In the delivery preset an edit of a path the instruction file marks
// sensitive is high-risk: the turn owes a review naming that path.
TEST_P(ServeReviewObligation, ASensitiveEditInTheDeliveryPresetAsksForAReviewCoveringIt) {
  ASSERT_EQ(servetest::call(port_, "POST", "/preset", R"({"preset":"vedidadu"})").status / 100, 2);
  // The preset routes capabilities first: nothing fits.
  provider_.Enqueue(testing::ScriptedTurn().Text("[]").StopReason("end_turn"));
  // Writes wait for acceptance criteria in this preset.
  provider_.Enqueue(testing::ScriptedTurn()
                        .ToolUse("t1", "todo_write",
                                 {R"({"todos":[{"content":"login rejects blank passwords","status":"in_progress",)"
                                  R"("activeForm":"Tightening the login"}]})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(testing::ScriptedTurn()
                        .ToolUse("w1", "write_file", {R"({"path":"src/auth/login.go","content":"package auth\n"})"})
                        .StopReason("tool_use"));
  for (int i = 0; i < 6; ++i) provider_.Enqueue(testing::ScriptedTurn().Text("all done").StopReason("end_turn"));
  ASSERT_EQ(servetest::call(port_, "POST", "/submit", nlohmann::json({{"input", "tighten the login"}}).dump()).status,
            202);
  ASSERT_TRUE(servetest::eventually([&] {
    for (const nlohmann::json& e : events())
      if (e["kind"] == "turn_done") return true;
    return false;
  }));
  bool asked = false;
  for (const auto& r : provider_.Requests())
    asked = asked || r.body.find("high-risk changes require review with review_report after the latest mutation "
                                 "covering: src/auth/login.go") != std::string::npos;
  EXPECT_TRUE(asked) << [&] {
    std::string all;
    for (const auto& r : provider_.Requests()) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object() && j.contains("messages")) all += j["messages"].back().dump().substr(0, 1500) + "\n";
    }
    for (const auto& e : events()) all += e.dump().substr(0, 300) + "\n";
    return all;
  }();
}

INSTANTIATE_TEST_SUITE_P(Patterns, ServeReviewObligation, ::testing::Values("src/auth/**", "src/auth/"));


class ServeReviewWarnings : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    writeHome();
    std::ofstream(ws_ / "AGENTS.md") << "## Quillmot host checks\n- verify: true\n";
    start();
  }
};

// A warning review does not hold the turn; the warnings it collects at each
// readiness check are shown once, when the answer ships.
TEST_F(ServeReviewWarnings, AWarningReviewIsShownOnceWhenTheAnswerShips) {
  provider_.Enqueue(testing::ScriptedTurn()
                        .ToolUse("w1", "write_file", {R"({"path":"src/a.go","content":"package a\nvar x = 1\n"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(testing::ScriptedTurn()
                        .ToolUse("r1", "run_skill", {R"({"name":"review","arguments":"review src/a.go"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(
      testing::ScriptedTurn().ToolUse("c1", "read_file", {R"({"path":"src/a.go"})"}).StopReason("tool_use"));
  provider_.Enqueue(testing::ScriptedTurn()
                        .ToolUse("c2", "review_report",
                                 {R"({"kind":"review","verdict":"warn","reviewed_paths":["src/a.go"],)"
                                  R"("findings":[{"severity":"warning","summary":"x is never used","path":"src/a.go"}]})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(testing::ScriptedTurn().Text("One warning.").StopReason("end_turn"));
  // The first answer is checked and owes the project's check; the second,
  // after it ran, ships.
  provider_.Enqueue(testing::ScriptedTurn().Text("all done").StopReason("end_turn"));
  provider_.Enqueue(testing::ScriptedTurn().ToolUse("b1", "bash", {R"({"command":"true"})"}).StopReason("tool_use"));
  for (int i = 0; i < 4; ++i) provider_.Enqueue(testing::ScriptedTurn().Text("all done").StopReason("end_turn"));
  ASSERT_EQ(servetest::call(port_, "POST", "/submit", nlohmann::json({{"input", "add x to package a"}}).dump()).status,
            202);
  nlohmann::json done;
  ASSERT_TRUE(servetest::eventually([&] {
    for (const nlohmann::json& e : events())
      if (e["kind"] == "turn_done") done = e;
    return !done.is_null();
  }));
  std::vector<nlohmann::json> shipped;
  int continued = 0;
  for (const nlohmann::json& e : events()) {
    if (e["kind"] != "notice") continue;
    if (e.value("text", "") == "Review shipped with unresolved warnings.") shipped.push_back(e);
    if (e.value("detail", "").starts_with("This turn ended with work still outstanding:")) ++continued;
  }
  EXPECT_GE(continued, 1) << "the warning was collected at more than one check";
  ASSERT_EQ(shipped.size(), 1u) << done.dump();
  EXPECT_EQ(shipped[0].value("detail", ""), "review verdict=warn; src/a.go: x is never used");
}

}  // namespace
}  // namespace qm
