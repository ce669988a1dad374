#include "extension_uihub/hub.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "extension/protocol/registry.h"
#include "extension_sidecar/sidecar_fixture_test.h"
#include "testing/threads.h"

namespace qm::extension::uihub {
namespace {

using namespace sidecar::testfixture;

json publish(int id, std::string kind, json payload, uint64_t gen = 1) {
  return {{"send",
           {{"id", id},
            {"method", "host/ui/publish"},
            {"params", {{"surfaceId", "s-" + kind}, {"sessionId", "s1"}, {"generation", gen}, {"kind", kind}, {"payload", payload}}}}}};
}

// The one client as the resolver's answer for every plugin.
ClientResolver ManagerResolverFor(std::shared_ptr<sidecar::Client> c) {
  struct one final : ActionClient {
    std::shared_ptr<sidecar::Client> c;
    Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& p) override {
      return c->UIAction(ctx, p);
    }
    Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& p) override {
      return c->UISubmit(ctx, p);
    }
  };
  auto client = std::make_shared<one>();
  client->c = std::move(c);
  return [client](std::string_view) -> ActionClientPtr { return client; };
}

struct hubFixture {
  SidecarHome home;
  RuntimeOwnerPtr owner = NewRuntimeOwner();
  std::mutex mu;
  std::vector<event::Event> events;
  std::vector<std::string> warnings;
  HubPtr hub = New(
      "s1", 1, owner,
      [this](event::Event e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
      },
      nullptr, [this](std::string w) { warnings.push_back(std::move(w)); }, nullptr);
  std::shared_ptr<sidecar::Client> client;
  // The hub's owner closes it: its resolver may hold the client.
  ~hubFixture() { hub->Close(); }

  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  bool WaitEvents(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count() >= n;
  }
  // The sidecar publishes a generation-1 status while it answers an intercept.
  json PublishViaIntercept() {
    const size_t before = Answers().size();
    auto r = client->Intercept(Background(), "tool.before", R"({"name":"x"})", Duration(0));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    auto answers = Answers();
    return answers.size() > before ? answers.back() : json();
  }
  std::vector<json> Answers() const {
    std::vector<json> out;
    for (const json& r : home.Records("p")) {
      if (r.contains("answer")) out.push_back(r["answer"]);
    }
    return out;
  }
};

TEST(ExtensionUIHub, SurfacesBecomeMaskedEventsOnlyForTheBoundGeneration) {
  hubFixture f;
  const std::string key = "sk-abcdefghijklmnopqrstuvwxyz0123";
  f.home.Add({.name = "p",
              .runtime = {{"intercepts", {"tool.before"}}, {"capabilities", {"ui"}}},
              .script = {{"after",
                          {publish(1, "status", {{"label", "Indexing"}, {"severity", "info"}}),
                           publish(2, "card", {{"title", "Card"}, {"text", "t"}}),
                           publish(3, "form", {{"title", "F"}, {"fields", {{{"key", "k"}, {"kind", "input"}, {"label", "K"}}}}}),
                           publish(4, "notification", {{"title", "N"}, {"body", "your key " + key}, {"severity", "warn"}}),
                           publish(5, "panel", {{"title", "P"}}),
                           publish(6, "view", {{"body", {{{"kind", "text"}, {"value", "v"}}}}})}},
                         {"intercepts", {{"tool.before", {{"before", {publish(9, "status", {{"label", "Later"}})["send"]}}}}}},
                         {"answers", {{"extension/ui/action", {{"accepted", true}, {"message", "done " + key}}}}}}});
  sidecar::ClientOptions o = OptionsFor(f.home, "p");
  o.UI = f.hub->HandlerFor("p");
  o.OnCrash = [](const Error&) {};
  auto c = sidecar::StartClient(Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  f.client = *c;
  if (!f.WaitEvents(6)) {
    for (const json& a : f.Answers()) ADD_FAILURE() << a.dump();
    FAIL() << f.Count();
  }
  {
    std::lock_guard lock(f.mu);
    const std::vector<std::string> kinds = {"status", "card", "form", "notification", "panel", "view"};
    for (size_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(f.events[i].Extension) << i;
      EXPECT_EQ(f.events[i].Extension->Kind, kinds[i]);
      EXPECT_EQ(f.events[i].Kind, i == 0 ? event::Kind::kExtensionStatus : event::Kind::kExtensionSurface) << kinds[i];
      EXPECT_EQ(f.events[i].Extension->PluginID, "p");
    }
    ASSERT_TRUE(f.events[3].Extension->Notification);
    EXPECT_EQ(f.events[3].Extension->Notification->Body, "your key ****");
    EXPECT_EQ(f.events[3].Extension->Notification->Severity, "warn");
    ASSERT_TRUE(f.events[0].Extension->Status);
    EXPECT_EQ(f.events[0].Extension->Status->Label, "Indexing");
  }

  // A rebuild: the hub serves generation 2, the old generation's publish is dropped.
  f.owner->Gate->Publish(2);
  f.hub->BindGeneration("s1", 2);
  json dropped = f.PublishViaIntercept();
  EXPECT_EQ(dropped["result"], json({{"accepted", false}}));
  EXPECT_EQ(f.Count(), 6u);

  // The sidecar was carried over into the rebuilt runtime: its calls are current.
  f.client->SetUIHandler(f.hub->HandlerForCarried("p", f.client->StartedSession()));
  json carried = f.PublishViaIntercept();
  EXPECT_EQ(carried["result"], json({{"accepted", true}}));
  ASSERT_TRUE(f.WaitEvents(7));
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.events[6].Kind, event::Kind::kExtensionStatus);
  }

  // A crashed plugin is refused until a handler is made for it again.
  f.hub->ClientCrashed("p");
  json refused = f.PublishViaIntercept();
  EXPECT_EQ(refused["error"].value("message", ""), "extension sidecar p crashed");
  f.hub->SetResolver([&](std::string_view) -> ActionClientPtr { return nullptr; });
  auto act = f.hub->InvokeAction(Background(), "p", "open", "s1", {});
  ASSERT_FALSE(act);
  EXPECT_EQ(act.error().Message(), "extension sidecar p crashed");
  f.client->SetUIHandler(f.hub->HandlerForCarried("p", f.client->StartedSession()));
  EXPECT_EQ(f.PublishViaIntercept()["result"], json({{"accepted", true}}));

  // Declared actions reach the sidecar with the message masked.
  ASSERT_TRUE(f.hub->RegisterActions("p", {{.ActionID = "open", .Label = "Open"}}));
  f.hub->SetResolver(ManagerResolverFor(f.client));
  auto acted = f.hub->InvokeAction(Background(), "p", "open", "s1", {{"a", "b"}});
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_TRUE(acted->Accepted);
  EXPECT_EQ(acted->Message, "done ****");
  const auto actions = f.home.Received("p", "extension/ui/action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["params"]["generation"], 2);
  auto undeclared = f.hub->InvokeAction(Background(), "p", "close", "s1", {});
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().Message(), "extension p declared no action close");
  auto spaces = f.hub->Submit(Background(), "p", "   ", "s1", {});
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error().Message(), "surface id is required");
  EXPECT_TRUE(f.home.Received("p", "extension/ui/submit").empty());
  (void)f.client->Close();
}

// The hub reaches the client through its resolver and the client the hub
// through its UI handler. Once the owner closes them, from outside or from
// one of the client's own threads (a UI request's handler, the crash
// callback) with the last references let go there, the client is gone and
// so is every thread it had.
TEST(ExtensionUIHub, ASidecarServingTheHubEndsWithItsThreadsOnceTheOwnerClosesThem) {
  enum class closer { owner, requestHandler, crashCallback };
  struct Case {
    std::string name;
    closer by;
    json after;  // what the sidecar does once initialized
  };
  const json request = {{"send",
                         {{"id", 77},
                          {"method", "host/ui/request"},
                          {"params",
                           {{"surfaceId", "q"}, {"sessionId", "s1"}, {"generation", 1}, {"kind", "confirm"},
                            {"payload", {{"title", "Sure?"}, {"fields", json::array()}}}}}}}};
  for (const Case& c : std::vector<Case>{
           {"the owner, from outside", closer::owner, {publish(1, "status", {{"label", "Up"}})}},
           {"a UI request's handler", closer::requestHandler, {publish(1, "status", {{"label", "Up"}}), request}},
           {"the crash callback", closer::crashCallback, {publish(1, "status", {{"label", "Up"}}), {{"exit", 3}}}},
       }) {
    SCOPED_TRACE(c.name);
    SidecarHome home;
    home.Add({.name = "p",
              .runtime = {{"intercepts", {"tool.before"}}, {"capabilities", {"ui"}}},
              .script = {{"after", c.after}}});
    const size_t before = qm::testing::ThreadsBefore();
    std::weak_ptr<sidecar::Client> gone;
    std::atomic<int> events{0};
    std::atomic<bool> closedInside{false};
    struct owned {
      HubPtr hub;
      std::shared_ptr<sidecar::Client> client;
    } held;
    std::promise<void> handOver;
    std::shared_future<void> handed = handOver.get_future().share();
    // Run on the client's own thread: the owner's close, then its last references go there.
    auto closeInside = [&] {
      if (handed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
      owned o = std::move(held);
      o.hub->Close();
      (void)o.client->Close();
      closedInside = true;
    };
    {
      auto owner = NewRuntimeOwner();
      RequestFunc ask = [&](const Context&, const HubRequest&) -> Result<RequestAnswer> {
        closeInside();
        return RequestAnswer{.Values = {}, .Cancelled = true};
      };
      auto hub = New("s1", 1, owner, [&](event::Event) { ++events; }, ask, nullptr, nullptr);
      sidecar::ClientOptions o = OptionsFor(home, "p");
      o.UI = hub->HandlerFor("p");
      o.OnCrash = [&](const Error&) {
        if (c.by == closer::crashCallback) closeInside();
      };
      auto started = sidecar::StartClient(Background(), o);
      ASSERT_TRUE(started) << started.error().Message();
      std::shared_ptr<sidecar::Client> client = *started;
      started = Fail(Error());
      hub->SetResolver(ManagerResolverFor(client));
      gone = client;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (events.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      ASSERT_EQ(events.load(), 1);
      EXPECT_GT(qm::testing::LiveThreads(), before);
      if (c.by == closer::owner) {
        hub->Close();
        (void)client->Close();
      } else {
        held = {std::move(hub), std::move(client)};
        handOver.set_value();
      }
    }
    if (c.by != closer::owner) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!closedInside.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_TRUE(closedInside.load());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(gone.expired()) << "the client outlived its owner's close";
    EXPECT_TRUE(qm::testing::WaitThreadsAtMost(before)) << qm::testing::LiveThreads() << " threads, " << before << " before";
  }
}

TEST(ExtensionUIHub, ARebuildThatKeepsASidecarKeepsItsStatusReachingTheWindow) {
  SidecarHome home;
  home.Add({.name = "p",
            .runtime = {{"intercepts", {"tool.before"}}, {"capabilities", {"ui"}}},
            .script = {{"intercepts", {{"tool.before", {{"before", {publish(9, "status", {{"label", "Kept"}})["send"]}}}}}}}});
  auto owner = NewRuntimeOwner();
  std::mutex mu;
  std::vector<event::Event> events;
  auto sink = [&](event::Event e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  auto first = New("s1", 1, owner, sink, nullptr, nullptr, nullptr);
  owner->Gate->Publish(1);
  auto gen1 = sidecar::StartPackagesWithPlan(Background(), home.HomeText(), first, nullptr, nullptr, TestSession());
  ASSERT_TRUE(gen1.manager) << gen1.err.Message();

  // The rebuild keeps p running and hands it to the new runtime's hub.
  auto second = New("s1", 2, owner, sink, nullptr, nullptr, nullptr);
  RuntimePlan plan;
  plan.Unchanged = {"plugin/p"};
  protocol::SessionContext session2 = TestSession();
  session2.Generation = 2;
  auto gen2 = sidecar::StartPackagesWithPlan(Background(), home.HomeText(), second, gen1.manager.get(), &plan, session2);
  ASSERT_TRUE(gen2.manager) << gen2.err.Message();
  owner->Gate->Publish(2);
  auto client = gen2.manager->Client("p");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->StartedGeneration(), 1u);
  ASSERT_TRUE(client->Intercept(Background(), "tool.before", R"({"name":"x"})", Duration(0)));
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, event::Kind::kExtensionStatus);
  EXPECT_EQ(events[0].Extension->Status->Label, "Kept");
  (void)gen2.manager->Close();
  (void)gen1.manager->Close();
}

TEST(ExtensionUIHub, ActionTablesAreCheckedWholeAndListedBySlashName) {
  auto hub = New("s1", 1, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto bad = hub->RegisterActions("p", {{.ActionID = "open", .Label = ""}, {.ActionID = "Open", .Label = ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "uihub: extension p declared invalid action id \"Open\"");
  EXPECT_TRUE(hub->Actions().empty());
  ASSERT_TRUE(hub->RegisterActions("b", {{.ActionID = "x", .Label = "X"}}));
  ASSERT_TRUE(hub->RegisterActions("a", {{.ActionID = "z", .Label = "Z"}, {.ActionID = "y", .Label = "Y"}}));
  std::vector<std::string> slashes;
  for (const auto& a : hub->Actions()) slashes.push_back(a.Slash);
  EXPECT_EQ(slashes, (std::vector<std::string>{"/a:y", "/a:z", "/b:x"}));
  auto noResolver = hub->InvokeAction(Background(), "a", "y", "s1", {});
  ASSERT_FALSE(noResolver);
  EXPECT_EQ(noResolver.error().Message(), "extension UI is not available on this host");

  struct Case {
    std::string name;
    bool ok;
    std::string plugin, action;
  };
  for (const Case& c : std::vector<Case>{{" /p:open-2 ", true, "p", "open-2"},
                                         {"p:open", false, "", ""},
                                         {"/popen", false, "", ""},
                                         {"/ :open", false, "", ""},
                                         {"/p:Open", false, "", ""}}) {
    std::string plugin, action;
    EXPECT_EQ(ParseSlashName(c.name, &plugin, &action), c.ok) << c.name;
    EXPECT_EQ(plugin, c.plugin) << c.name;
    EXPECT_EQ(action, c.action) << c.name;
  }
}

TEST(ExtensionUIHub, RequestsNeedTheHostsRequestFunction) {
  auto hub = New("s1", 1, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto handler = hub->HandlerFor("p");
  protocol::UIRequestParams p{.SurfaceID = "q", .SessionID = "s1", .Generation = 1, .Kind = "confirm",
                              .Payload = {R"({"title":"Sure?","fields":[]})"}};
  auto r = handler->Request(Background(), p);
  ASSERT_FALSE(r);
  const auto* pe = As<protocol::ProtocolError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Reason, "unknown_method");
  auto unknown = hub->Publish(Background(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "host/ui call from an unknown extension client \"\"");
}

}  // namespace
}  // namespace qm::extension::uihub
