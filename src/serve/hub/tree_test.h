// A hub over real runtimes (controller, agent, the scripted provider server)
// in a private home, for the tests of the tree, the changes, the inbox and
// the composer routes; and stored sessions written as saves leave them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "boot/build.h"
#include "config/test_env.h"
#include "control/state/executor.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/http/recorder_test.h"
#include "serve/hub/hub.h"
#include "store/identity.h"
#include "store/meta.h"
#include "store/session.h"
#include "testing/provider_server.h"
#include "tool/registry.h"

namespace qm::serve::panetest {

namespace fs = std::filesystem;

// The provider is captured by reference and must outlive the factory. A registry passed in is
// shared by all runtimes built; without one, each gets a new, empty registry.
inline RuntimeFactory scriptedRuntimes(testing::ScriptedProviderServer& provider,
                                       std::shared_ptr<tool::Registry> tools = nullptr) {
  return [&provider, tools](const Context&, const RuntimeOptions& o) -> Result<BuildResult> {
    provider::Config pc;
    pc.Name = "scripted";
    pc.BaseURL = provider.OpenAIBaseURL();
    pc.Model = "scripted-model";
    QM_ASSIGN_OR_RETURN(auto p, provider::New("openai", pc));
    auto session = std::make_shared<agent::Session>();
    agent::Options ao;
    ao.ModelRef = "scripted/scripted-model";
    ao.Gate = std::make_shared<tool::GateSwitch>();
    // The agent and the controller below are given the same sink, so events from both arrive in
    // one place.
    auto ag = agent::New(p, tools ? tools : std::make_shared<tool::Registry>(), session, o.Sink, ao);
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.Sink = o.Sink;
    co.Executor = std::make_shared<control::AgentExecutor>(ag);
    co.SessionDir = o.SessionDir;
    co.WorkspaceRoot = o.WorkspaceRoot;
    co.ModelRef = "scripted/scripted-model";
    auto ctrl = control::New(std::move(co));
    BuildResult br;
    br.Controller = ctrl;
    auto assembled = std::make_shared<boot::BuildResult>();
    // Both results carry the same controller, so code going through either reaches the same one.
    assembled->Controller = ctrl;
    br.Runtime = assembled;
    return br;
  };
}

// A test calls makeHub first, since call, callJSON and pane use the hub or handler it sets.
class PaneTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    // Done before any hub is built, because the runtime factory asks for a provider of kind
    // "openai".
    provider::adapters::RegisterKinds();
    a_ = dir() / "a";
    fs::create_directories(a_);
  }
  void TearDown() override {
    if (hub_) hub_->Shutdown();
  }
  // A hub; with a root, its first pane runs there.
  void makeHub(const fs::path& root, std::string surface = "") {
    HubOptions ho;
    // Lets the tests send requests without credentials.
    ho.Auth.Mode = "none";
    if (!surface.empty()) ho.Surface = surface::Surface(surface);
    ho.Build = scriptedRuntimes(provider_);
    hub_ = std::make_unique<Hub>(std::move(ho));
    handler_ = hub_->Handler();
    if (root.empty()) return;
    auto r1 = hub_->Open(Background(), root.string(), "", "");
    // A failed assertion returns from makeHub only; the calling test runs on unless it checks for
    // the failure itself.
    ASSERT_TRUE(r1) << r1.error().Message();
  }
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    Recorder rec(false);
    handler_(rec, MakeRequest(method, target, body));
    return rec;
  }
  // The answer with its keys in the order they came.
  nlohmann::ordered_json callJSON(const std::string& method, const std::string& target, const std::string& body = "") {
    auto rec = call(method, target, body);
    EXPECT_LT(rec.status, 300) << method << " " << target << ": " << rec.body;
    // Parsing without exceptions gives a discarded value for a body that is not JSON, such as an
    // empty one, so the test fails on its checks rather than on a throw.
    return nlohmann::ordered_json::parse(rec.body, nullptr, false);
  }
  // The id must name an existing pane, as the result of Get is used unchecked. Null means the
  // server has no runtime for its controller.
  control::ControllerPtr pane(const std::string& id = "r1") {
    const auto& server = hub_->Get(id)->Server;
    auto runtime = server->runtimeOf(server->Controller());
    return runtime ? runtime->Controller : nullptr;
  }

  // Declared before hub_, so it is destroyed after it: the runtimes of the hub hold a reference to
  // this server.
  testing::ScriptedProviderServer provider_;
  std::unique_ptr<Hub> hub_;
  Handler handler_;
  fs::path a_;
};

// Waits up to 1500 times 20 ms, about 30 seconds plus the time spent in done, and asks once more
// after the last sleep. The condition is called repeatedly, so it should be cheap and harmless to
// repeat.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline provider::Message said(const std::string& role, const std::string& text) {
  provider::Message m;
  m.Role = role;
  m.Content = text;
  return m;
}

// storeSession reads parent and rootID only when recovered is set; the title applies either way.
struct StoredSession {
  std::string parent;  // the parent branch id of a recovery copy
  bool recovered = false;
  std::string rootID;  // recovery root id
  std::string title;   // custom title
};
// Leaves rootID empty, so recoveryLineageRoot has to find the root through the parents instead of
// reading it.
inline StoredSession recoveryCopyOf(std::string parent) {
  StoredSession s;
  s.parent = std::move(parent);
  s.recovered = true;
  return s;
}
inline StoredSession titled(std::string title) {
  StoredSession s;
  s.title = std::move(title);
  return s;
}

// A saved session at path, last active at updated.
inline void storeSession(const std::string& path, const std::vector<provider::Message>& msgs, Time updated,
                         const StoredSession& opt = {}) {
  store::Session s(msgs);
  auto saved = s.Save(path);
  ASSERT_TRUE(saved) << saved.error().Message();
  // The metadata is loaded after the save and edited, not built afresh, so the fields not set
  // below keep what was loaded.
  auto m = store::LoadBranchMeta(path);
  ASSERT_TRUE(m) << m.error().Message();
  store::BranchMeta meta = m->meta;
  meta.UpdatedAt = updated;
  meta.CustomTitle = opt.title;
  if (opt.recovered) {
    meta.Recovered = true;
    // Computed from the same messages that were saved, so the digest matches the stored content.
    meta.RecoveryDigest = *store::ContentDigestForMessages(msgs);
    meta.ParentID = opt.parent;
    meta.RecoveryRootID = opt.rootID;
  }
  auto r = store::SaveBranchMetaPreserveUpdated(path, meta);
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace qm::serve::panetest
