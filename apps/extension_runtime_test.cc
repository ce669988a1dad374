// The extension runtime as the served program builds it: each build freezes
// the host's tools, skills, hooks and MCP servers into one snapshot whose
// system hash is that of the prompt the model receives, and each reload's
// plan says what changed against the runtime it replaced.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "boot/runtime_owner.h"
#include "config/storage.h"
#include "extension_snapshot/runtime_build.h"
#include "hash/hash.h"
#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::servetest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ExtensionRuntimeServe : public InProcessServe {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    ws_ = dir() / "ws";
    fs::create_directories(ws_ / ".quillmot" / "skills" / "review");
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    std::ofstream(ws_ / ".quillmot" / "skills" / "review" / "SKILL.md")
        << "---\nname: review\ndescription: Review a change\n---\nRead the diff first.\n";
    fs::create_directories(quillmotHome());
    std::ofstream(quillmotHome() / "settings.json") << R"({"hooks":{"Stop":[{"command":"true"}]}})";
    // No environment probes: their section completes in the background, and
    // a reload while they run would see the prompt change under it.
    config_ = fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[environment]\nenabled = false\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n\n"
        "[[plugins]]\nname = \"docs\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n",
        provider_.OpenAIBaseURL(), QM_MCP_TEST_SERVER);
    std::ofstream(quillmotHome() / "config.toml") << config_;
    // Each build's extension side, as its owner published it.
    openPane(ws_, [this](const serve::BuildResult& built) {
      std::lock_guard lock(mu_);
      const auto& c = built.Runtime ? built.Runtime->Controller : nullptr;
      builds_.push_back(c ? boot::publishedExtensions(c->Lifecycle().generations().owner()) : nullptr);
    });
  }

  // The turn before may still be landing: a busy pane is asked again.
  int reload() {
    Reply r;
    eventually([&] {
      r = call(port_, "POST", "/extensions/reload");
      return r.status != 409;
    });
    return r.status;
  }
  extension::RuntimeBuildPtr build(size_t i) {
    std::lock_guard lock(mu_);
    return i < builds_.size() ? builds_[i] : nullptr;
  }
  static std::vector<std::string> idsOf(const extension::RuntimeSnapshot& s, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& c : s.Catalog().ByKind(kind)) out.push_back(c.ID);
    return out;
  }
  static const extension::Contribution* findContribution(const extension::RuntimeSnapshot& s, std::string_view kind,
                                             std::string_view id, extension::Contribution& out) {
    auto got = s.Catalog().Get(kind, id);
    if (got.empty()) return nullptr;
    out = got.front();
    return &out;
  }
  ScriptedProviderServer provider_;
  fs::path ws_;
  std::string config_;
  std::mutex mu_;
  std::vector<extension::RuntimeBuildPtr> builds_;
};

TEST_F(ExtensionRuntimeServe, EachBuildFreezesTheHostsContributionsAndEachReloadPlansAgainstThePrevious) {
  auto first = build(0);
  ASSERT_TRUE(first && first->Snapshot);
  const extension::RuntimeSnapshot& snap = *first->Snapshot;
  extension::Contribution c;
  ASSERT_TRUE(findContribution(snap, "tool", "bash", c));
  EXPECT_EQ(c.Source.Scope, "builtin");
  ASSERT_TRUE(findContribution(snap, "skill", "review", c));
  EXPECT_EQ(c.Source.Scope, "project");
  ASSERT_TRUE(findContribution(snap, "hook", "Stop#0", c));
  EXPECT_EQ(c.Source.Scope, "global");
  EXPECT_TRUE(c.Source.Path.ends_with("settings.json")) << c.Source.Path;
  ASSERT_TRUE(findContribution(snap, "mcp_server", "docs", c));
  EXPECT_EQ(c.Source.Scope, "global");
  EXPECT_EQ(c.Source.Origin, "user_config");
  EXPECT_THAT(snap.Diagnostics(), IsEmpty());
  EXPECT_EQ(snap.Generation(), first->Plan->ToGeneration);
  // The first build's plan adds every component; each is active.
  EXPECT_THAT(first->Plan->Added, ElementsAre("mcp/docs"));
  ASSERT_TRUE(first->Status);
  ASSERT_EQ(first->Status->Components.size(), 1u);
  EXPECT_EQ(first->Status->Components[0].State, "Active");
  EXPECT_EQ(first->Status->PublishedGeneration, snap.Generation());

  // The system hash is that of the system prompt the model receives.
  provider_.Enqueue(ScriptedTurn().Text("hello back"));
  submitAt(port_, "hello", "hello back");
  auto requests = provider_.Requests();
  ASSERT_FALSE(requests.empty());
  auto body = nlohmann::json::parse(requests.back().body);
  std::string system;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "system") system = m.value("content", "");
  }
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(snap.CacheShape().first, hash::Sha256Hex(system));

  // The server's tools rank as the server's plugin.
  bool serverTool = false;
  for (const auto& t : snap.Catalog().ByKind("tool")) {
    if (!t.ID.starts_with("mcp__docs__")) continue;
    serverTool = true;
    EXPECT_EQ(t.Source.Scope, "plugin") << t.ID;
    EXPECT_EQ(t.Source.PluginID, "docs") << t.ID;
  }
  EXPECT_TRUE(serverTool) << ::testing::PrintToString(idsOf(snap, "tool"));

  // The server has no schema cache, so the first build offered its connect
  // tool and started it behind the build; once it has answered, its tools
  // are the live ones. A reload then takes them up, and a reload after that
  // changes nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(config::storageRootDir("cache")) / "mcp" / "docs.json"); }))
      << "the server never connected";
  ASSERT_EQ(reload(), 204);
  auto settled = build(1);
  ASSERT_TRUE(settled && settled->Snapshot && settled->Plan);
  EXPECT_EQ(settled->Plan->FromGeneration, snap.Generation());
  const extension::RuntimeSnapshot& base = *settled->Snapshot;

  // Nothing changed: a no-op plan and the same hashes.
  ASSERT_EQ(reload(), 204);
  auto second = build(2);
  ASSERT_TRUE(second && second->Snapshot && second->Plan);
  EXPECT_TRUE(extension::IsNoOp(second->Plan.get()));
  EXPECT_EQ(second->Plan->Kind, extension::SubgraphKind::SubgraphNone);
  EXPECT_THAT(second->Plan->Unchanged, ElementsAre("mcp/docs"));
  EXPECT_EQ(second->Plan->FromGeneration, base.Generation());
  EXPECT_EQ(second->Plan->ToGeneration, second->Snapshot->Generation());
  EXPECT_FALSE(second->Plan->PrefixChanged);
  EXPECT_EQ(second->Snapshot->CacheHash(), base.CacheHash());
  EXPECT_EQ(second->Snapshot->CacheShape(), base.CacheShape())
      << ::testing::PrintToString(idsOf(base, "tool")) << "\n"
      << ::testing::PrintToString(idsOf(*second->Snapshot, "tool"));

  // A new server entry is an added component of the next plan.
  std::ofstream(quillmotHome() / "config.toml")
      << config_ << fmt::format("\n[[plugins]]\nname = \"notes\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n",
                                QM_MCP_TEST_SERVER);
  ASSERT_EQ(reload(), 204);
  auto fourth = build(3);
  ASSERT_TRUE(fourth && fourth->Plan);
  EXPECT_THAT(fourth->Plan->Added, ElementsAre("mcp/notes"));
  EXPECT_THAT(fourth->Plan->Unchanged, ElementsAre("mcp/docs"));
  EXPECT_EQ(fourth->Plan->Kind, extension::SubgraphKind::SubgraphFull);
  EXPECT_TRUE(fourth->Plan->PrefixChanged);  // the new server's connect tool joins the tool set
  EXPECT_THAT(idsOf(*fourth->Snapshot, "mcp_server"), ElementsAre("docs", "notes"));
  auto status = extension::ToJSON(*fourth->Status);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("plan":{"fromGeneration":)"), std::string::npos) << *status;
  EXPECT_NE(status->find(R"("added":["mcp/notes"])"), std::string::npos) << *status;
}

}  // namespace
