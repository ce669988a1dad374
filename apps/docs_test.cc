// The embedded documentation through the real `quillmot serve`: "/docs"
// shows its overview, "/docs QUESTION" starts a turn over the ranked
// sections, the model's own docs tool reads a document, and "/plan-exec"
// names the workspace's module folders.
#include <gtest/gtest.h>

#include <regex>

#include "boot/tools.h"
#include "control/services/services.h"
#include "serve_fixture_test.h"

namespace {

using namespace qm::servetest;
using Json = nlohmann::json;

class DocsServe : public ServeFixture {
 protected:
  // Every notice text on the replayed event stream.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    auto replay = Json::parse(call(port_, "GET", "/events/replay").body, nullptr, false);
    std::function<void(const Json&)> walk = [&](const Json& v) {
      if (v.is_object() && v.value("kind", "") == "notice") out.push_back(v.value("text", ""));
      if (v.is_structured())
        for (const auto& c : v) walk(c);
    };
    walk(replay);
    return out;
  }
  std::optional<std::string> waitNotice(const std::string& prefix) {
    std::optional<std::string> found;
    eventually([&] {
      for (const std::string& n : notices())
        if (n.starts_with(prefix)) found = n;
      return found.has_value();
    });
    return found;
  }
  // The text of every user message of one request to the model.
  static std::string userText(const std::string& body) {
    std::string out;
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& m : j.value("messages", Json::array()))
      if (m.value("role", "") == "user" && m["content"].is_string()) out += m["content"].get<std::string>();
    return out;
  }
};

TEST_F(DocsServe, TheOverviewAndAQuestionAnswerFromTheEmbeddedDocuments) {
  const auto posted = call(port_, "POST", "/submit", Json{{"input", "/docs"}}.dump());
  ASSERT_LT(posted.status, 300) << posted.body;
  auto overview = waitNotice("Embedded Quillmot documentation\n");
  ASSERT_TRUE(overview) << ::testing::PrintToString(notices());
  EXPECT_TRUE(std::regex_search(*overview, std::regex("\nversion=\\S+ revision=\\S+ digest=sha256:[0-9a-f]{64}\n"
                                                      "documents=72 sections=[0-9]+ releases=1\n")))
      << *overview;
  EXPECT_NE(overview->find("Usage: /docs <question>"), std::string::npos);
  EXPECT_TRUE(provider_.Requests().empty()) << "the overview asks no model";

  provider_.Enqueue(
      ScriptedTurn().ToolUse("d1", "docs", {R"({"operation":"read","path":"docs/GUIDE.md"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Name it in [[providers]]."));
  submit("/docs how do I name a provider", "Name it in [[providers]].");

  const auto requests = provider_.Requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string asked = userText(requests[0].body);
  EXPECT_NE(asked.find("The user invoked Quillmot's built-in documentation command."), std::string::npos) << asked;
  EXPECT_NE(asked.find("<user_question>\nhow do I name a provider\n</user_question>"), std::string::npos) << asked;
  EXPECT_NE(asked.find("<embedded_docs_search_results>\nEmbedded Quillmot documentation results for "
                       "\"how do I name a provider\" (version="),
            std::string::npos)
      << asked;
  // The ranked sections name their ranges in the guide.
  std::smatch range;
  ASSERT_TRUE(std::regex_search(asked, range,
                                std::regex("1\\. score=[0-9.]+ source=docs/GUIDE\\.md:([0-9]+)-([0-9]+) "
                                           "path=docs/GUIDE\\.md section_id=GUIDE\\.md::s[0-9]{3}")))
      << asked;
  EXPECT_LT(std::stoi(range[1]), std::stoi(range[2]));
  EXPECT_NE(asked.find("heading: Quillmot user guide > Name a provider and a model"), std::string::npos) << asked;

  // The model's own read of the guide lists its sections.
  const std::string read = toolResult("d1");
  EXPECT_TRUE(
      read.starts_with("Quillmot user guide (en, audience=user)\npath: docs/GUIDE.md\nsource: docs/GUIDE.md\n"
                       "build: version="))
      << read;
  EXPECT_NE(read.find("\n- section_id=GUIDE.md::s001 lines=1-"), std::string::npos) << read;
  EXPECT_NE(read.find(" heading=Quillmot user guide > Name a provider and a model"), std::string::npos) << read;
  EXPECT_NE(requests[1].body.find("section_id=GUIDE.md::s002"), std::string::npos);
}

TEST_F(DocsServe, AQuestionOfBlanksAsksNothing) {
  const auto posted = call(port_, "POST", "/submit", Json{{"input", "/docs    "}}.dump());
  ASSERT_LT(posted.status, 300) << posted.body;
  // Blanks after the command are no question: the overview again.
  ASSERT_TRUE(waitNotice("Embedded Quillmot documentation\n"));
  EXPECT_TRUE(provider_.Requests().empty());
}

// Module detection starts at the workspace, not at the session folder under
// the state root.
TEST_F(DocsServe, PlanExecNamesTheWorkspaceModules) {
  for (const char* f : {"src/main.go", "src/util/x.go", "node_modules/a/b.js"}) {
    fs::create_directories((ws_ / f).parent_path());
    std::ofstream(ws_ / f) << "x\n";
  }
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("t1", "todo_write",
                                 {R"({"todos":[{"content":"split the parser","status":"in_progress",)"
                                  R"("activeForm":"Splitting the parser"}]})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("planned"));
  submit("plan the parser split", "planned");
  for (int i = 0; i < 6; ++i) provider_.Enqueue(ScriptedTurn().Text("executing"));
  ASSERT_TRUE(eventually([&] {
    auto status = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return status.is_object() && status.value("running", true) == false;
  }));
  const auto posted = call(port_, "POST", "/submit", Json{{"input", "/plan-exec"}}.dump());
  ASSERT_LT(posted.status, 300) << posted.body;
  auto detected = waitNotice("plan-exec: detected ");
  ASSERT_TRUE(detected) << ::testing::PrintToString(notices()) << toolResult("t1");
  EXPECT_EQ(*detected, "plan-exec: detected 2 modules — src, src/util");
}

// A documentation question is routed on the question, not on the host's fixed
// wording around it: in the delivery preset that wording once made research
// "prefer", and the turn ended with a readiness error. The documents the model
// gets describe this build.
TEST_F(DocsServe, AQuestionIsRoutedOnItsWordsAndEndsCleanlyInTheDeliveryPreset) {
  ASSERT_EQ(call(port_, "POST", "/preset", R"({"preset":"vedidadu"})").status / 100, 2);
  // The preset's semantic router asks the model first; it finds nothing.
  provider_.Enqueue(ScriptedTurn().Text(R"({"candidates":[]})").StopReason("end_turn"));
  provider_.Enqueue(ScriptedTurn().Text("Yes: recall runs before each turn.").StopReason("end_turn"));
  submit("/docs is automatic memory recall built", "Yes: recall runs before each turn.");
  ASSERT_TRUE(eventually([&] {
    auto status = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return status.is_object() && status.value("running", true) == false;
  }));
  std::string asked;
  for (const auto& r : provider_.Requests()) {
    const std::string text = userText(r.body);
    if (text.find("<user_question>") != std::string::npos) asked = text;
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.find("skill:research"), std::string::npos) << asked;
  for (const char* absent : {"not built", "not yet", "尚未"})
    EXPECT_EQ(asked.find(absent), std::string::npos) << absent << "\n" << asked;
  for (const Json& e : events()) {
    const std::string text = e.value("text", "") + e.value("error", "");
    EXPECT_EQ(text.find("readiness"), std::string::npos) << e.dump();
  }
}

// An inline skill's turn is routed on the user's words after the command, not
// on the rendered skill, whose body names the skill itself.
TEST_F(DocsServe, AnInlineSkillTurnDoesNotRouteToItself) {
  provider_.Enqueue(ScriptedTurn().Text("initialised").StopReason("end_turn"));
  submit("/init", "initialised");
  const auto requests = provider_.Requests();
  ASSERT_GE(requests.size(), 1u);
  const std::string asked = userText(requests[0].body);
  EXPECT_NE(asked.find("AGENTS.md"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("skill:init"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("<capability-route"), std::string::npos) << asked;
}

// The prompt the assembly builds for a question, and the refusals that search nothing.
TEST(DocsServicesTest, APromptCarriesTheQuestionAndTheRankedSections) {
  auto docs = qm::boot::newDocsServices();
  auto blank = docs->CommandPrompt(qm::Context(), " \t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "documentation query is empty");

  auto prompt = docs->CommandPrompt(qm::Context(), "  how do I name a provider ");
  ASSERT_TRUE(prompt) << prompt.error().Message();
  EXPECT_TRUE(
      prompt->starts_with("The user invoked Quillmot's built-in documentation command.\nQuillmot already "
                          "searched the official documentation embedded in this exact build."))
      << *prompt;
  EXPECT_NE(prompt->find("\n\n<user_question>\nhow do I name a provider\n</user_question>\n\n"
                         "<embedded_docs_search_results>\nEmbedded Quillmot documentation results for "),
            std::string::npos)
      << *prompt;
  EXPECT_TRUE(prompt->ends_with("Cite the source path and line range in the answer.\n</embedded_docs_search_results>"));
  auto nothing = docs->CommandPrompt(qm::Context(), "?!");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "query must contain at least one letter or number");
}

}  // namespace
