#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ablation/ablation.h"
#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "boot/tools.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "platform/confine.h"
#include "platform/env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"
#include "tool/registry.h"
#include "tool_builtin/bash.h"
#include "tool_builtin/workspace.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class ToolSurfaceBuildTest : public testfixture::BuildFixture {
 protected:
  ToolSurfaceBuildTest() : BuildFixture({.createWorkspace = false}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\nname: greet\ndescription: Says hello\n---\nSay hello to $ARGUMENTS.\n");
    WriteFile(ws_ / ".quillmot" / "commands" / "hi.md", "---\ndescription: Greets\n---\nSay hi to $1 and $2$$\n");
    WriteFile(config::userConfigPath(), scriptedConfig());
  }
  static std::string call(const BuildResult& b, std::string_view name, std::string_view args) {
    auto t = b.Registry->Get(name);
    if (!t) return "ERR: no " + std::string(name);
    auto r = t->Execute(Context(), args);
    return r ? *r : "ERR: " + r.error().Message();
  }
};

TEST_F(ToolSurfaceBuildTest, SlashCommandsDocsAndHistoryAreThereFromTheStart) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  // The workspace's command and skill, without "/reload-cmd".
  EXPECT_TRUE(call(*built, "slash_command", R"({"command":"/hi","arguments":"Ann Bob"})")
                  .ends_with("\n\nSay hi to Ann and Bob$"));
  const std::string greet = call(*built, "slash_command", R"({"command":"greet","arguments":"you"})");
  EXPECT_NE(greet.find("Say hello to"), std::string::npos) << greet;
  EXPECT_EQ(built->Controller->Catalog().CustomCommand("/hi x y").first, "Say hi to x and y$");
  EXPECT_TRUE(call(*built, "docs", R"({"operation":"list"})").starts_with("Embedded Quillmot documentation catalog"));
  // The index opens in the background: at first the answer may say it is still building.
  const std::string history = call(*built, "history", R"({"operation":"search","query":"anything"})");
  EXPECT_NE(history.find("No saved session history matched \"anything\"."), std::string::npos) << history;
  const std::string planned =
      call(*built, "install_source", R"({"source":"https://example.invalid/x.zip","kind":"plugin"})");
  // A plugin comes from a folder, a zip file or a GitHub repository, not any web address.
  EXPECT_NE(planned.find("plugin URL \"https://example.invalid/x.zip\" is not a GitHub repository"),
            std::string::npos)
      << planned;
  built->Close();

  Options o = options();
  o.Ablation = ablation::Set({{std::string(ablation::kRetrieval), true}});
  auto off = BuildRuntime(Background(), o);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->Registry->Get("history"));
  EXPECT_TRUE(off->Registry->Get("docs"));
  off->Close();
}

}  // namespace
// Where the host cannot confine (no bubblewrap), the runtime's bash refuses
// in the default configuration, says how to turn enforcement off and runs
// nothing; "off" runs commands unconfined by the user's own choice; where it
// can, the default runs them confined.
TEST_F(ToolSurfaceBuildTest, TheDefaultBashSandboxConfinesOrRefuses) {
  const std::string user = qm::testing::ReadFile(config::userConfigPath());
  const fs::path marker = ws_ / "ran";
  const fs::path outside = dir() / "outside-ran";
  const std::string touch = nlohmann::json{{"command", "touch '" + marker.string() + "'"}}.dump();
  {
    const fs::path bin = dir() / "no-bwrap-bin";
    fs::create_directories(bin);
    fs::create_symlink("/bin/bash", bin / "bash");
    fs::create_symlink("/usr/bin/touch", bin / "touch");
    platform::ScopedEnv env{{"PATH", bin.string()}};
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    const std::string out = call(*built, "bash", touch);
    EXPECT_TRUE(
        out.starts_with("ERR: bash sandbox requested but unavailable on this host; refusing to run unconfined. "))
        << out;
    EXPECT_NE(out.find("bubblewrap is not installed"), std::string::npos) << out;
    EXPECT_NE(out.find("set [sandbox] bash = \"off\""), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(stderr_.str().find("warning: bash sandbox requested but unavailable"), std::string::npos);
    built->Close();

    WriteFile(config::userConfigPath(), user + "[sandbox]\nbash = \"off\"\n");
    auto off = BuildRuntime(Background(), options());
    ASSERT_TRUE(off) << off.error().Message();
    EXPECT_FALSE(call(*off, "bash", touch).starts_with("ERR:"));
    EXPECT_TRUE(fs::exists(marker));
    off->Close();
    fs::remove(marker);
    WriteFile(config::userConfigPath(), user);
  }
  if (!platform::HostConfinement().Available) GTEST_SKIP() << platform::HostConfinement().Why;
  auto confined = BuildRuntime(Background(), options());
  ASSERT_TRUE(confined) << confined.error().Message();
  EXPECT_FALSE(call(*confined, "bash", touch).starts_with("ERR:"));
  EXPECT_TRUE(fs::exists(marker));
  const std::string escaped =
      call(*confined, "bash", nlohmann::json{{"command", "touch '" + outside.string() + "'"}}.dump());
  EXPECT_TRUE(escaped.starts_with("ERR: command exited: exit status 1")) << escaped;
  EXPECT_FALSE(fs::exists(outside));
  confined->Close();
}

// Without a workspace folder the file tools are bound through the confinement
// constructors: grep keeps out of forbidden folders, bash carries the guard,
// the sandbox request, the session temporary folder and its time-out, and
// web_fetch the proxy settings; none is the bare record.
TEST_F(ToolSurfaceBuildTest, WithoutAWorkspaceGrepBashAndWebFetchAreConfined) {
  const fs::path secret = dir() / "secret";
  const fs::path open = dir() / "open";
  WriteFile(secret / "keys.txt", "needle-in-secret\n");
  WriteFile(open / "notes.txt", "needle-in-open\n");
  builtinSettings s;
  s.sandbox.Mode = "enforce";
  s.bashTimeout = std::chrono::seconds(7);
  s.forbidReadRoots = {secret.string()};
  s.guard = tool::builtin::NewSessionDataGuard((dir() / "state").string(), {});
  s.sessionTemp = sessiontemp::New();
  s.proxy.url = "http://127.0.0.1:9";
  tool::Registry registry;
  addBuiltins(registry, s);

  for (std::string_view name : {"grep", "bash", "web_fetch"}) {
    ASSERT_TRUE(registry.Get(name)) << name;
    EXPECT_NE(registry.Get(name), tool::LookupBuiltin(name)) << name << " is the unconfigured record";
  }
  auto grep = [&](const fs::path& where) {
    auto r = registry.Get("grep")->Execute(
        Context(), nlohmann::json{{"pattern", "needle"}, {"path", where.string()}}.dump());
    return r ? *r : "ERR: " + r.error().Message();
  };
  EXPECT_NE(grep(open).find("needle-in-open"), std::string::npos) << grep(open);
  EXPECT_EQ(grep(secret).find("needle-in-secret"), std::string::npos) << grep(secret);
  EXPECT_EQ(grep(dir()).find("needle-in-secret"), std::string::npos) << grep(dir());

  auto* bash = dynamic_cast<tool::builtin::BashTool*>(registry.Get("bash").get());
  ASSERT_NE(bash, nullptr);
  EXPECT_EQ(bash->Options().Guard.StateRoot(), (dir() / "state").string());
  EXPECT_EQ(bash->Options().Sandbox.Mode, "enforce");
  EXPECT_EQ(bash->Options().TimeoutSeconds, 7);
  EXPECT_TRUE(bash->Options().SessionTemp);
  EXPECT_TRUE(bash->Options().WorkDir.empty());

  // A sub-agent's enforced bash narrows to its roots; any other tool or mode stays as it was.
  auto narrowed = tool::builtin::RebindBashWriteRoots(registry.Get("bash"), {open.string(), "/no/such/root"});
  ASSERT_TRUE(narrowed);
  auto* n = dynamic_cast<tool::builtin::BashTool*>(narrowed.get());
  const std::string realOpen = fs::canonical(open).string();
  // A root that does not exist yet keeps its lexical path, as every real-path check does.
  const std::vector<std::string> want{realOpen, "/no/such/root"};
  EXPECT_EQ(n->Options().Sandbox.WriteRoots, want);
  EXPECT_EQ(n->Options().Sandbox.AppContainerWriteRoots, want);
  EXPECT_TRUE(n->Options().Sandbox.MinimalWrites);
  EXPECT_FALSE(tool::builtin::RebindBashWriteRoots(registry.Get("bash"), {}));
  EXPECT_FALSE(tool::builtin::RebindBashWriteRoots(registry.Get("grep"), {open.string()}));
  EXPECT_FALSE(tool::builtin::RebindBashWriteRoots(tool::builtin::ConfineBash({}, sandbox::Spec{}), {open.string()}));
}

}  // namespace qm::boot
