/*
 * Tests generation starts, plan-driven rebuilds and manager membership against real sidecar
 * processes set up by the fixture. Packages are added to a SidecarHome with a script for how the
 * sidecar behaves, a manager is started from them, and process ids show which sidecars were kept,
 * replaced or stopped. The bindingUI helper records which binder a publish or a crash reached,
 * which proves that a moved client was rebound. Process ids have to be read before a manager
 * closes, since a closed one lists no clients.
 */
#include "extension_sidecar/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "testing/threads.h"

namespace qm::extension::sidecar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testfixture;

RuntimePlan planOf(std::vector<std::string> added, std::vector<std::string> removed,
                   std::vector<std::string> reloaded, std::vector<std::string> unchanged) {
  const auto ids = [](std::vector<std::string> names) {
    // The plan carries component ids, so "b" becomes "plugin/b", the form
    // PluginNameFromComponentID takes apart again.
    for (auto& n : names) n = "plugin/" + n;
    return names;
  };
  RuntimePlan p;
  p.Added = ids(std::move(added));
  p.Removed = ids(std::move(removed));
  p.Reloaded = ids(std::move(reloaded));
  p.Unchanged = ids(std::move(unchanged));
  return p;
}

// The process id is what tells a carried-over sidecar from a restarted one: the same number under
// a name means the process was not replaced.
std::map<std::string, int> pidsOf(const Manager& m) {
  std::map<std::string, int> out;
  for (const auto& c : m.Clients()) out[c->PluginID()] = c->Pid();
  return out;
}

TEST(ManagerStart, TwoPackagesStartWithThePluginVariablesAndContributeInOrder) {
  SidecarHome h;
  ASSERT_TRUE(platform::Setenv("QM_MANAGER_TEST_API_KEY", "sk-hostsecret0123456789abcdef"));
  // The variable is set in the host and registered as a credential key, so the sidecars' recorded
  // environments must lack it.
  secrets::RegisterCredentialEnvKeys({"QM_MANAGER_TEST_API_KEY"});
  h.Add({.name = "p",
         .runtime = {{"intercepts", {"tool.before", "tool.after"}},
                     {"replaces", {"system_prompt"}},
                     {"priority", 10},
                     {"capabilities", {"providers", "ui"}}},
         .script = {{"declaration",
                     Declaration({{"providers", {{{"ref", "plugin/p/fast/m1"}, {"displayName", "Fast"}}}},
                                  {"uiActions", {{{"actionId", "open"}, {"label", "Open"}}}}})},
                    {"intercepts", {{"tool.after", {{"readContent", true}}}}}},
         .manifestVersion = " 1.2.0 "});
  h.Add({.name = "q", .installedVersion = "3.0.0"});
  // With no previous manager and no plan this takes the full start path; the null UI is allowed
  // there.
  auto started = StartPackagesWithPlan(Background(), h.HomeText(), nullptr, nullptr, nullptr, TestSession());
  ASSERT_FALSE(started.err) << started.err.Message();
  ASSERT_TRUE(started.manager);
  Manager& m = *started.manager;
  ASSERT_EQ(m.Clients().size(), 2u);

  // The manifest version " 1.2.0 " is expected trimmed, and q is expected to report its installed
  // version.
  for (const auto& [name, version] : {std::pair{"p", "1.2.0"}, std::pair{"q", "3.0.0"}}) {
    const json env = h.Records(name).front()["env"];
    EXPECT_EQ(env.value("QUILLMOT_PLUGIN_NAME", ""), name);
    EXPECT_EQ(env.value("QUILLMOT_PLUGIN_VERSION", ""), version);
    EXPECT_EQ(env.value("QUILLMOT_PLUGIN_ROOT", ""), h.Root(name).string());
    EXPECT_FALSE(env.contains("QM_MANAGER_TEST_API_KEY")) << name;
  }

  std::vector<std::string> got;
  for (const Contribution& c : m.Contributions()) {
    // Only p declares contributions worth checking; q is there to show that two packages start
    // side by side.
    if (c.Source.PluginID != "p") continue;
    got.push_back(c.Kind + " " + c.ID + " " + std::to_string(c.Priority));
    EXPECT_EQ(c.Source.Origin, "extension-runtime");
    EXPECT_EQ(c.Source.Scope, "plugin");
    EXPECT_EQ(c.Source.Version, "1.2.0");
    EXPECT_EQ(c.Order, 0);
    if (c.Kind == "strategy") {
      const auto* claimer = dynamic_cast<const SlotClaimer*>(c.Payload.get());
      ASSERT_NE(claimer, nullptr);
      EXPECT_THAT(claimer->ReplacementSlots(), ElementsAre("system_prompt"));
    }
    if (c.Kind == "provider") {
      ASSERT_NE(PayloadAs<ProviderDecl>(c.Payload), nullptr);
      // The contribution's ID is shortened to "fast/m1", but the descriptor in the payload keeps
      // the ref as the sidecar declared it.
      EXPECT_EQ(PayloadAs<ProviderDecl>(c.Payload)->Descriptor.Ref, "plugin/p/fast/m1");
    }
  }
  // Pins the order within one plugin: intercepts in declared order, then slots, providers and UI
  // actions. The runtime's priority of 10 applies to the first two kinds, and the others stay at
  // 0.
  EXPECT_THAT(got, ElementsAre("interceptor tool.before 10", "interceptor tool.after 10", "strategy system_prompt 10",
                               "provider fast/m1 0", "ui_action open 0"));

  // Two intercepts, the second's payload paged back over the host.
  auto p = m.Client("p");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Intercept(Background(), "tool.before", "{}", Duration(0)));
  ASSERT_TRUE(p->Intercept(Background(), "tool.after", "\"" + std::string(100 * 1024, 'y') + "\"", Duration(0)));
  const auto frames = h.Received("p", "extension/intercept");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["params"]["seq"], 1);
  EXPECT_EQ(frames[1]["params"]["seq"], 2);
  // The large payload is left out of the frame itself, and the sidecar reads it back from the
  // host.
  EXPECT_TRUE(frames[1]["params"]["payload"].is_null());
  const auto records = h.Records("p");
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const json& r) {
    // 102400 letters plus the two quotes of the JSON string make 102402 bytes, so the whole
    // payload must have arrived.
    return r.contains("content") && r["content"]["bytes"] == 100 * 1024 + 2;
  }));

  const auto pids = pidsOf(m);
  EXPECT_FALSE(m.Close());
  // The second Close finds the manager already closed and must report no error either.
  EXPECT_FALSE(m.Close());
  for (const auto& [name, pid] : pids) EXPECT_TRUE(WaitGone(pid)) << name;
  // p is still held by the test, so this refusal comes from the closed manager and not from a null
  // client.
  EXPECT_FALSE(m.Adopt("x", p));
  EXPECT_EQ(m.Adopt("x", p).error().Message(), "sidecar: manager closed");
  EXPECT_EQ(m.Client("p"), nullptr);
}

TEST(ManagerStart, SixPackagesNeverHaveMoreThanFourHandshakesInFlight) {
  SidecarHome h;
  std::vector<pluginpkg::InstalledPackage> pkgs;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    // The delay of half a second keeps the handshakes open long enough to overlap, so the peak
    // count reflects the worker limit.
    h.Add({.name = name, .script = {{"handshakeDelayMs", 500}}});
    pkgs.push_back(h.Load(name));
  }
  std::mutex mu;
  int inFlight = 0, most = 0;
  std::vector<std::string> order;
  StartFunc counting = [&](const Context& ctx, ClientOptions o) {
    {
      // The lock covers the counters and is released before StartClient. Held across the start it
      // would let one through at a time, and the peak would be 1.
      std::lock_guard lock(mu);
      most = std::max(most, ++inFlight);
      order.push_back(o.Installed.Name);
    }
    auto c = StartClient(ctx, std::move(o));
    std::lock_guard lock(mu);
    --inFlight;
    return c;
  };
  auto r = startLoadedPackages(Background(), pkgs, nullptr, counting, TestSession());
  ASSERT_TRUE(r.manager) << r.err.Message();
  EXPECT_EQ(r.manager->Clients().size(), 6u);
  // Exactly four: more would break the limit, and fewer would mean the starts do not really run in
  // parallel.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(order.size(), 6u);
  r.manager->Close();
}

TEST(ManagerStart, TheFirstFailingRequiredPackageFailsTheGenerationAlone) {
  SidecarHome h;
  h.Add({.name = "a", .runtime = {{"required", true}}, .script = {{"handshake", "exit"}}});
  h.Add({.name = "b", .runtime = {{"required", true}}, .script = {{"handshake", "exit"}}});
  h.Add({.name = "c", .script = {{"handshake", "exit"}}});
  h.Add({.name = "d"});
  auto r = StartPackagesWithPlan(Background(), h.HomeText(), nullptr, nullptr, nullptr, TestSession());
  EXPECT_FALSE(r.manager);
  ASSERT_TRUE(r.err);
  const auto* req = As<RequiredStartError>(r.err);
  ASSERT_NE(req, nullptr);
  // Both a and b fail, in either order of time, but results are read in package order, so a is the
  // one reported.
  EXPECT_EQ(req->Plugin, "a");
  EXPECT_THAT(r.err.Message(), ::testing::StartsWith("required extension runtime \"a\" failed to start: "));
  // Just the optional c gives a warning. The second required failure, b, appears neither here nor
  // in the error.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], ::testing::StartsWith("c: optional extension runtime failed to start: "));
  // The optional d that did start was shut down with the generation.
  EXPECT_TRUE(WaitGone(RecordedPid(h, "d")));
}

TEST(ManagerStart, AQueuedPackageIsNotLaunchedAfterTheBudget) {
  SidecarHome h;
  h.Add({.name = "a"});
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling before the start stands in for a used-up budget: the worker finds the context done
  // before it launches anything.
  cancel();
  auto r = startLoadedPackages(ctx, {h.Load("a")}, nullptr, StartClient, TestSession());
  // The package is optional, so not launching it gives a warning and an empty manager, not a
  // failed generation.
  ASSERT_TRUE(r.manager);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "a: optional extension runtime failed to start: extension generation startup stopped before launch: "
            "context canceled");
  // No record at all means that the sidecar process never ran.
  EXPECT_TRUE(h.Records("a").empty());
}

// A binder that notes the plugins it was told had crashed and the publishes its handlers received.
// It does not override HandlerForCarried, so carried-over clients get their handler from
// HandlerFor too.
struct bindingUI final : UIBinder {
  std::string name;
  std::mutex mu;
  std::vector<std::string> crashed;
  std::vector<std::string> published;  // "<plugin>@<binder>"
  struct forPlugin final : UIHandler {
    // A plain pointer back to the binder, so the binder has to outlive the handlers it gives out.
    // The manager's ui_ holds a reference to it as well.
    bindingUI* owner;
    std::string plugin;
    Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams&) override {
      std::lock_guard lock(owner->mu);
      owner->published.push_back(plugin + "@" + owner->name);
      return protocol::UIPublishResult{.Accepted = true};
    }
    Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
      return protocol::UIRequestResult{};
    }
  };
  explicit bindingUI(std::string n) : name(std::move(n)) {}
  void ClientCrashed(std::string_view plugin) override {
    std::lock_guard lock(mu);
    crashed.emplace_back(plugin);
  }
  std::shared_ptr<UIHandler> HandlerFor(std::string_view plugin) override {
    auto h = std::make_shared<forPlugin>();
    h->owner = this;
    h->plugin = std::string(plugin);
    return h;
  }
  // Publishing on the binder itself records nothing, so an entry in published proves that the call
  // went through a plugin's own handler.
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams&) override {
    return protocol::UIPublishResult{};
  }
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
    return protocol::UIRequestResult{};
  }
};

// A sidecar that publishes a status surface on every session.start intercept.
json publishingScript() {
  return {{"intercepts",
           {{"session.start",
             {{"before",
               json::array({{{"id", 7},
                             {"method", "host/ui/publish"},
                             {"params",
                              {{"surfaceId", "s"}, {"sessionId", "s1"}, {"generation", 1}, {"kind", "status"},
                               {"payload", {{"label", "hi"}}}}}}})}}}}}};
}

TEST(ManagerPlan, AReloadKeepsTheUnchangedRunningAndDrainsTheOldOneAfterPublishing) {
  SidecarHome h;
  for (const char* name : {"a", "b", "c"}) h.Add({.name = name, .script = publishingScript()});
  auto oldUI = std::make_shared<bindingUI>("old");
  auto first = StartPackagesWithPlan(Background(), h.HomeText(), oldUI, nullptr, nullptr, TestSession());
  ASSERT_TRUE(first.manager) << first.err.Message();
  Manager& prev = *first.manager;
  const auto before = pidsOf(prev);

  auto newUI = std::make_shared<bindingUI>("new");
  // b is to be restarted, while a and c carry over.
  const RuntimePlan plan = planOf({}, {}, {"b"}, {"a", "c"});
  auto next = StartPackagesWithPlan(Background(), h.HomeText(), newUI, &prev, &plan, TestSession());
  ASSERT_TRUE(next.manager) << next.err.Message();
  const auto after = pidsOf(*next.manager);
  EXPECT_EQ(after.at("a"), before.at("a"));
  EXPECT_EQ(after.at("c"), before.at("c"));
  EXPECT_NE(after.at("b"), before.at("b"));
  // Both b sidecars run until the previous generation is drained.
  EXPECT_TRUE(ProcessAlive(before.at("b")));
  EXPECT_TRUE(ProcessAlive(after.at("b")));
  // a and c have left the previous manager; the old b stays there until the drain.
  ASSERT_EQ(prev.Clients().size(), 1u);
  // A carried-over sidecar's UI now goes to the new runtime's binder.
  ASSERT_TRUE(next.manager->Client("a")->Intercept(Background(), "session.start", "{}", Duration(0)));
  {
    std::lock_guard lock(newUI->mu);
    // The binder's name is part of the entry, so "a@new" shows that the handler was replaced when
    // a moved. The list is read right after Intercept returns, by when the publish must have been
    // handled.
    EXPECT_THAT(newUI->published, ElementsAre("a@new"));
  }
  prev.DrainPlan(&plan);
  EXPECT_TRUE(WaitGone(before.at("b")));
  EXPECT_TRUE(prev.Clients().empty());
  // The drain went to the previous manager, so the new b, registered under the same name
  // elsewhere, is untouched.
  EXPECT_TRUE(ProcessAlive(after.at("b")));
  next.manager->Close();
  for (const auto& [name, pid] : after) EXPECT_TRUE(WaitGone(pid)) << name;
}

// A closed manager has joined its sidecars' threads (supervisors and the
// connections' workers), even while someone still holds a client, and a
// drained one is joined as it leaves.
TEST(ManagerPlan, ClosingOrDrainingJoinsTheSidecarsThreadsWhileTheirClientsAreStillHeld) {
  SidecarHome h;
  for (const char* name : {"a", "b"}) h.Add({.name = name, .script = publishingScript()});
  // The baseline has to be taken before the first sidecar starts, or its threads would count as
  // having been there before.
  const size_t before = qm::testing::ThreadsBefore();
  auto ui = std::make_shared<bindingUI>("ui");
  auto started = StartPackagesWithPlan(Background(), h.HomeText(), ui, nullptr, nullptr, TestSession());
  ASSERT_TRUE(started.manager) << started.err.Message();
  // Holding these references keeps the client objects alive past the manager, so threads that end
  // do so because of the shutdown and not a destructor. The list is sorted by plugin id: held[0]
  // is a and held[1] is b.
  const auto held = started.manager->Clients();
  ASSERT_EQ(held.size(), 2u);
  for (const auto& c : held) ASSERT_TRUE(c->Intercept(Background(), "session.start", "{}", Duration(0)));
  // Checks that the sidecars did add threads; without that, the final comparison would pass with
  // nothing to join.
  ASSERT_GT(qm::testing::LiveThreads(), before);
  // a leaves the manager by the drain alone: the close below no longer sees it.
  started.manager->Drain({"a"});
  // Checked without waiting, because Drain returns after the client is closed.
  EXPECT_TRUE(held[0]->Disconnected().Done());
  (void)started.manager->Close();
  EXPECT_TRUE(held[1]->Disconnected().Done());
  EXPECT_TRUE(qm::testing::WaitThreadsAtMost(before)) << qm::testing::LiveThreads() << " threads, " << before << " before";
}

TEST(ManagerPlan, ARollbackReturnsTheUnchangedToThePreviousManagerStillRunning) {
  SidecarHome h;
  for (const char* name : {"a", "b", "c"}) h.Add({.name = name, .script = publishingScript()});
  auto oldUI = std::make_shared<bindingUI>("old");
  auto first = StartPackagesWithPlan(Background(), h.HomeText(), oldUI, nullptr, nullptr, TestSession());
  ASSERT_TRUE(first.manager) << first.err.Message();
  Manager& prev = *first.manager;
  const auto before = pidsOf(prev);
  const RuntimePlan plan = planOf({}, {}, {"b"}, {"a", "c"});
  auto next = StartPackagesWithPlan(Background(), h.HomeText(), std::make_shared<bindingUI>("new"), &prev, &plan,
                                    TestSession());
  ASSERT_TRUE(next.manager) << next.err.Message();
  // Read before the rollback, which closes the new manager and leaves it with no clients to ask.
  const int newB = next.manager->Client("b")->Pid();
  next.manager->RollbackPlanStart(&prev);
  EXPECT_TRUE(WaitGone(newB));
  // All three ids match: a and c were handed back, and the old b had never left because nothing
  // drained it.
  EXPECT_EQ(pidsOf(prev), before);
  for (const auto& [name, pid] : before) EXPECT_TRUE(ProcessAlive(pid)) << name;
  EXPECT_TRUE(next.manager->Clients().empty());
  // Back home, a's UI goes to the previous binder again.
  ASSERT_TRUE(prev.Client("a")->Intercept(Background(), "session.start", "{}", Duration(0)));
  {
    std::lock_guard lock(oldUI->mu);
    // One entry and no more: rebinding on the way back must replace the new binder's handler, not
    // add to it.
    EXPECT_THAT(oldUI->published, ElementsAre("a@old"));
  }
  prev.Close();
  for (const auto& [name, pid] : before) EXPECT_TRUE(WaitGone(pid)) << name;
}

TEST(ManagerPlan, ACarryOverMovesEverythingAndALaterCrashIsToldToTheNewBinder) {
  SidecarHome h;
  h.Add({.name = "a"});
  // z exits as soon as it gets a session.start intercept. Exit code 0 still counts as a crash,
  // since nobody asked it to stop.
  h.Add({.name = "z", .script = {{"intercepts", {{"session.start", {{"exit", 0}}}}}}});
  auto oldUI = std::make_shared<bindingUI>("old");
  auto first = StartPackagesWithPlan(Background(), h.HomeText(), oldUI, nullptr, nullptr, TestSession());
  ASSERT_TRUE(first.manager) << first.err.Message();
  const auto before = pidsOf(*first.manager);
  // Nothing is added, removed or reloaded, so the start moves all running clients over and
  // launches none.
  const RuntimePlan none = planOf({}, {}, {}, {"a", "z"});
  auto ui = std::make_shared<bindingUI>("new");
  auto next = StartPackagesWithPlan(Background(), h.HomeText(), ui, first.manager.get(), &none, TestSession());
  ASSERT_TRUE(next.manager);
  EXPECT_EQ(pidsOf(*next.manager), before);
  EXPECT_TRUE(first.manager->Clients().empty());
  auto z = next.manager->Client("z");
  (void)z->Intercept(Background(), "session.start", "{}", Duration(0));
  // The exit is noticed on another thread, so the test waits for the disconnect, up to ten
  // seconds, before it looks at what the binders were told.
  ASSERT_TRUE(waitDoneWithin(z->Disconnected(), std::chrono::seconds(10), nullptr));
  {
    std::lock_guard lock(ui->mu);
    EXPECT_THAT(ui->crashed, ElementsAre("z"));
  }
  {
    // The runtime it moved away from is not told.
    std::lock_guard lock(oldUI->mu);
    EXPECT_TRUE(oldUI->crashed.empty());
  }
  EXPECT_EQ(next.manager->Client("z"), z);  // stays registered, crashed
  next.manager->Close();
}

TEST(ManagerMembership, NamesAndComponentIDs) {
  EXPECT_EQ(PluginNameFromComponentID("plugin/ p "), "p");
  EXPECT_EQ(PluginNameFromComponentID("plugin/"), "");
  EXPECT_EQ(PluginNameFromComponentID("host"), "");
  SidecarHome h;
  h.Add({.name = "a"});
  auto c = StartClient(Background(), OptionsFor(h, "a"));
  ASSERT_TRUE(c) << c.error().Message();
  Manager m;
  EXPECT_EQ(m.Adopt(" ", *c).error().Message(), "sidecar: empty plugin id");
  EXPECT_EQ(m.Adopt("a", nullptr).error().Message(), "sidecar: nil Client");
  ASSERT_TRUE(m.Adopt(" a ", *c));
  EXPECT_EQ(m.Adopt("a", *c).error().Message(), "sidecar: plugin \"a\" already registered");
  // Adopt stored the client under the trimmed "a", but Detach compares the name as given, so the
  // padded form finds nothing.
  EXPECT_EQ(m.Detach(" a "), nullptr);
  EXPECT_EQ(m.Detach("a"), *c);
  // A detached client is still running and its name is free again, so it can be adopted a second
  // time.
  ASSERT_TRUE(m.Adopt("a", *c));
  m.Drain({"a"});
  EXPECT_TRUE(m.Clients().empty());
  // The test's own reference outlives the manager's, which lets it confirm that Drain ended the
  // process and did not merely drop the client.
  EXPECT_TRUE((*c)->Exited());
}

}  // namespace
}  // namespace qm::extension::sidecar
