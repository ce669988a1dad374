// A configuration file edited while the pane's runtime is still being put
// together, after its build read the files: the pane assembled in this
// process over the program's own serve runtime takes the edit up at the next
// turn, as it does an edit made once it serves.
#include <atomic>

#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class ConfigEditServe : public InProcessServe {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    fs::create_directories(quillmotHome());
  }

  // The scripted provider under two names: scripted/scripted-model and other/other-model.
  void writeConfig(std::string_view defaultModel) {
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"{0}\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{1}\"\nmodel = \"scripted-model\"\n\n"
        "[[providers]]\nname = \"other\"\nkind = \"openai\"\nbase_url = \"{1}\"\nmodel = \"other-model\"\n",
        defaultModel, provider_.OpenAIBaseURL());
  }

  // The model of each chat request whose last message holds text.
  std::vector<std::string> modelsAskedFor(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& r : provider_.Requests()) {
      if (!r.path.ends_with("/chat/completions")) continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) continue;
      if (body["messages"].back().dump().find(text) != std::string::npos) out.push_back(body.value("model", ""));
    }
    return out;
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    auto replay = bodyOf(call(port_, "GET", "/events/replay"));
    if (!replay.is_object() || !replay.contains("frames")) return out;
    for (const auto& f : replay["frames"]) {
      if (f.value("kind", "") == "notice") out.push_back(f.value("text", ""));
    }
    return out;
  }

  fs::path ws_;
  ScriptedProviderServer provider_;
};

TEST_F(ConfigEditServe, AnEditLandingAfterTheBuildReadTheFilesServesTheNextTurn) {
  writeConfig("scripted/scripted-model");
  // The first build has read the files; the server has not adopted it yet.
  std::atomic<bool> edited{false};
  openPane(ws_, [&](const serve::BuildResult&) {
    if (!edited.exchange(true)) writeConfig("other/other-model");
  });
  ASSERT_TRUE(edited);

  provider_.Enqueue(ScriptedTurn().Text("from the edited configuration"));
  submitAt(port_, "after the edit", "from the edited configuration");
  EXPECT_EQ(modelsAskedFor("after the edit"), std::vector<std::string>{"other-model"});
  const auto told = notices();
  EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                          [](const std::string& t) {
                            return t.find("turns now go to other/other-model (was scripted/scripted-model)") !=
                                   std::string::npos;
                          }))
      << nlohmann::json(told);

  // Taken up once: the next turn needs no rebuild and says nothing more.
  const size_t before = told.size();
  provider_.Enqueue(ScriptedTurn().Text("still the edited configuration"));
  submitAt(port_, "once more", "still the edited configuration");
  EXPECT_EQ(modelsAskedFor("once more"), std::vector<std::string>{"other-model"});
  EXPECT_EQ(notices().size(), before) << nlohmann::json(notices());
}

}  // namespace
}  // namespace qm::servetest
