// The set-up the assembly tests share: a home with the scripted provider
// server as the one configured provider and its key in the home's .env, a
// workspace folder, and build options that record the runtime's events.
//
//   class SkillsBuildTest : public BuildFixture {
//    protected:
//     SkillsBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_SKILLS_KEY"}) {}
//     void SetUp() override {
//       BuildFixture::SetUp();
//       writeScriptedConfig("[skills]\n");
//     }
//   };
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::boot::testfixture {

struct BuildSetup {
  bool git = false;                   // the workspace is a git repository
  bool createWorkspace = true;        // the folder exists before the test writes into it
  std::string keyEnv = "QM_BOOT_KEY";  // empty: no key and no .env
  std::string keyValue = "secret";
};

class BuildFixture : public config::testenv::ConfigEnvTest {
 protected:
  explicit BuildFixture(BuildSetup setup = {}) : setup_(std::move(setup)) {}

  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    if (setup_.createWorkspace || setup_.git) std::filesystem::create_directories(ws_);
    if (setup_.git) {
      ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    }
    if (!setup_.keyEnv.empty()) {
      qm::testing::WriteFile(quillmotHome() / ".env", setup_.keyEnv + "=" + setup_.keyValue + "\n", 0600);
    }
  }

  // The user configuration: "local/scripted-model" served by the scripted
  // server in the given wire kind, head before the provider's table and
  // providerRest inside it (further tables may follow).
  std::string scriptedConfig(std::string_view head = "", std::string_view providerRest = "",
                             std::string_view kind = "anthropic") const {
    const std::string url = kind == "openai" ? server_.OpenAIBaseURL() : server_.AnthropicBaseURL();
    std::string keyLine = setup_.keyEnv.empty() ? "" : "api_key_env = \"" + setup_.keyEnv + "\"\n";
    return "default_model = \"local/scripted-model\"\n" + std::string(head) +
           "\n[[providers]]\nname = \"local\"\nkind = \"" + std::string(kind) + "\"\nbase_url = \"" + url +
           "\"\nmodel = \"scripted-model\"\n" + keyLine + std::string(providerRest);
  }
  void writeScriptedConfig(std::string_view head = "", std::string_view providerRest = "",
                           std::string_view kind = "anthropic") {
    qm::testing::WriteFile(quillmotHome() / "config.toml", scriptedConfig(head, providerRest, kind));
  }

  // A build of the workspace whose events go to sink_ and whose warnings to stderr_.
  Options options() {
    Options o;
    o.WorkspaceRoot = ws_.string();
    o.SessionDir = (dir() / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &stderr_;
    return o;
  }

  std::vector<event::Event> eventsOf(event::Kind kind) {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events())
      if (e.Kind == kind) out.push_back(e);
    return out;
  }
  size_t turnsDone() { return eventsOf(event::Kind::kTurnDone).size(); }
  // Submits as the HTTP layer does and waits for the turn's end.
  void submit(const BuildResult& b, const std::string& input) {
    const size_t before = turnsDone();
    b.Controller->Submission().Submit(control::FrontEndTurnRequest(std::string(input)));
    for (int i = 0; i < 3000 && turnsDone() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(turnsDone(), before) << "the turn did not end: " << input;
  }

  std::filesystem::path ws_;
  qm::testing::ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;

 private:
  BuildSetup setup_;
};

}  // namespace qm::boot::testfixture
