// An extension reload of a served pane whose home has sidecars installed:
// every sidecar starts afresh under a new controller that carries the
// conversation on, and the new generation is published while the old drains.
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "extension_sidecar/sidecar_fixture_test.h"
#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using extension::sidecar::testfixture::PackageSpec;
using extension::sidecar::testfixture::SidecarHome;

// Runs the server inside the test process, so a test can compare the build objects behind two
// runtimes as well as what HTTP shows. Both `before` and `after` in the test come from the
// callback given to openPane.
class ReloadSidecarServe : public InProcessServe {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
        provider_.OpenAIBaseURL());
    // Installed before openPane, so that the first build already finds the package. Its script
    // answers only the prompt hook: it appends one line, which the test later looks for at the end
    // of the system message.
    sidecars_.Add({.name = "rewriter",
                   .runtime = {{"intercepts", {"tool.before"}}, {"replaces", {"system_prompt"}}},
                   .script = {{"intercepts",
                               {{"system_prompt.build",
                                 {{"append", {{"field", "prompt"}, {"text", "\nRewritten: no shell."}}}}}}}}});
    // The callback stores each build's Runtime in the order they are made. The lock guards
    // `builds_` against a read from the test's thread while a reload adds to it.
    openPane(ws_, [this](const serve::BuildResult& built) {
      std::lock_guard lock(mu_);
      builds_.push_back(built.Runtime);
    });
  }
  // Returns null until a build was recorded. The shared pointer is copied under the lock, so the
  // caller may keep using it after a later build is appended.
  std::shared_ptr<const boot::BuildResult> last() {
    std::lock_guard lock(mu_);
    return builds_.empty() ? nullptr : builds_.back();
  }
  // Gives -1 when the build has no extensions or no client for the plugin, so a check for a pid
  // above 0 also proves that the sidecar exists.
  static int pidOf(const boot::BuildResult& b, std::string_view plugin) {
    auto c = b.Extensions ? b.Extensions->Client(plugin) : nullptr;
    return c ? c->Pid() : -1;
  }

  ScriptedProviderServer provider_;
  fs::path ws_;
  SidecarHome sidecars_{quillmotHome()};
  std::mutex mu_;
  // Holding every build keeps a replaced one readable: the test still asks `before` for its
  // controller and generation after the reload.
  std::vector<std::shared_ptr<const boot::BuildResult>> builds_;
};

TEST_F(ReloadSidecarServe, AReloadAfterAddingAPackageRestartsEverySidecarUnderANewController) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submitAt(port_, "hello", "first answer");
  provider_.Enqueue(ScriptedTurn().Text("second answer"));
  submitAt(port_, "again", "second answer");
  const auto before = last();
  ASSERT_TRUE(before && before->Snapshot);
  const int rewriter = pidOf(*before, "rewriter");
  ASSERT_GT(rewriter, 0);
  const nlohmann::json conversation = historyAt(port_);
  // One system message and two pairs of question and answer: 1 + 2 * 2 = 5.
  ASSERT_EQ(conversation.size(), 5u);

  // Added while the pane is already running, so it can only show up in a build made later, by the
  // reload.
  sidecars_.Add({.name = "watcher", .runtime = {{"intercepts", {"tool.after"}}}});
  Reply r;
  // A 409 means the pane is still busy with the turn before, so the reload is asked again; any
  // other status ends the wait and is judged below.
  ASSERT_TRUE(eventually([&] {
    r = call(port_, "POST", "/extensions/reload");
    return r.status != 409;
  }));
  ASSERT_EQ(r.status, 204) << r.body;
  const auto after = last();
  ASSERT_TRUE(after && after != before && after->Snapshot);
  EXPECT_FALSE(after->ReusedController);
  EXPECT_NE(after->Controller, before->Controller);
  // Every sidecar is a new process; the old one goes with its runtime.
  EXPECT_GT(pidOf(*after, "watcher"), 0);
  EXPECT_GT(pidOf(*after, "rewriter"), 0);
  EXPECT_NE(pidOf(*after, "rewriter"), rewriter);
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(rewriter));
  // N+1 is published while N drains.
  const uint64_t n = before->Snapshot->Generation();
  // The gate belongs to the RuntimeOwner that both builds share. That is why one object can report
  // the new generation as published and the old one as draining.
  const auto& gate = after->RuntimeOwner->Gate;
  EXPECT_EQ(after->RuntimeOwner, before->RuntimeOwner);
  EXPECT_EQ(gate->Published(), after->Snapshot->Generation());
  EXPECT_GT(gate->Published(), n);
  EXPECT_TRUE(gate->IsDraining(n));
  EXPECT_EQ(after->Controller->Lifecycle().generations().generation(), gate->Published());
  // The conversation goes on under the rewritten prompt.
  const nlohmann::json carried = historyAt(port_);
  ASSERT_EQ(carried.size(), conversation.size());
  EXPECT_EQ(carried[0].value("role", ""), "system");
  EXPECT_TRUE(carried[0].value("content", "").ends_with("\nRewritten: no shell."));
  // Starts at 1 because message 0 is the system prompt, which the new runtime builds itself; the
  // turns after it must be identical.
  for (size_t i = 1; i < carried.size(); ++i) EXPECT_EQ(carried[i], conversation[i]) << i;
  provider_.Enqueue(ScriptedTurn().Text("third answer"));
  submitAt(port_, "once more", "third answer");
  auto sent = nlohmann::json::parse(provider_.Requests().back().body);
  EXPECT_NE(sent["messages"][1].value("content", "").find("hello"), std::string::npos);
}

}  // namespace
}  // namespace qm::servetest
