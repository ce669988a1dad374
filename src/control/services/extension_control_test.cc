/*
 * Pins what ExtensionControl promises when nothing is installed, when a second dispatcher arrives,
 * and when a host is attached. The first two tests build the control without a host, so only its
 * own state is checked. The last one hands it a fake session that records wraps, binds and emitted
 * events, and the test then compares those records with the calls made. The fake also checks the
 * locking order: the sink is wrapped inside locked(), the executor bound after it.
 */
#include "control/services/extension_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "event/sink.h"
#include "extension_dispatch/dispatcher.h"

namespace qm::control {
namespace {

// Both lists come back empty instead of failing, while invoking and submitting report one shared
// text. The whole message is compared, so rewording it means changing this test too.
TEST(ExtensionControlTest, WithoutAHubActionsAreEmptyAndInvocationsSayWhy) {
  ExtensionControl ext;
  EXPECT_TRUE(ext.ExtensionActions().empty());
  EXPECT_TRUE(ext.ProviderCatalog().empty());
  const std::string why = "no extension UI hub is installed (no extension runtimes started)";
  auto invoked = ext.InvokeExtensionAction(Background(), "/guard:open", {});
  ASSERT_FALSE(invoked.has_value());
  EXPECT_EQ(invoked.error().Message(), why);
  EXPECT_EQ(ext.SubmitExtensionForm(Background(), "guard", "main", {}).Message(), why);
  // An absent hub installs nothing.
  ext.SetUI(nullptr);
  EXPECT_EQ(ext.UI(), nullptr);
}

// Install returns whether it took the dispatcher: true, then false for the second without replace,
// then true with it.
TEST(ExtensionControlTest, TheFirstDispatcherStaysUnlessReplaced) {
  ExtensionControl ext;
  auto first = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  auto second = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  EXPECT_TRUE(ext.Install(first, false));
  EXPECT_FALSE(ext.Install(second, false));
  EXPECT_EQ(ext.Dispatcher(), first);
  EXPECT_TRUE(ext.Install(second, true));
  EXPECT_EQ(ext.Dispatcher(), second);
}

// A session that records the install steps and whether its lock was held.
struct fakeExtensionHost : extensionHost {
  struct bound {
    std::shared_ptr<extension::dispatch::Dispatcher> d;
    event::SinkPtr sink;
  };
  // A plain flag, not a mutex: a nested locked() would clear it too early.
  bool inLock = false;
  event::SinkPtr wrapped;  // what wrapSinkLocked returns
  std::vector<std::shared_ptr<extension::dispatch::Dispatcher>> wraps;
  std::vector<bound> binds;
  std::vector<event::Event> events;
  // The lambda captures this, so the fake must stay where it was built.
  event::SinkPtr own = std::make_shared<event::FuncSink>([this](event::Event e) { events.push_back(std::move(e)); });

  void locked(const std::function<void()>& step) override {
    inLock = true;
    step();
    inLock = false;
  }
  event::SinkPtr wrapSinkLocked(const std::shared_ptr<extension::dispatch::Dispatcher>& d) override {
    EXPECT_TRUE(inLock) << "the sink is re-wrapped under the session's lock";
    wraps.push_back(d);
    return wrapped;
  }
  void bindExecutor(const std::shared_ptr<extension::dispatch::Dispatcher>& d, event::SinkPtr sink) override {
    EXPECT_FALSE(inLock) << "the executor is bound outside the session's lock";
    binds.push_back({d, std::move(sink)});
  }
  event::SinkPtr sink() const override { return own; }
};

TEST(ExtensionControlTest, AnInstallWrapsTheSinkUnderTheLockAndBindsTheExecutorOnce) {
  auto host = std::make_unique<fakeExtensionHost>();
  // Taken before the move. The control owns the fake from then on, so h is valid as long as ext
  // lives.
  fakeExtensionHost& h = *host;
  ExtensionControl ext(std::move(host));
  auto first = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  auto second = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  auto outer = std::make_shared<event::FuncSink>();
  h.wrapped = outer;

  ext.SetExtensions(nullptr);
  ext.SetExtensions(first);
  ext.SetExtensions(second);  // the first stays: nothing is wrapped or bound again
  // ASSERT, because the lines below index binds[0].
  ASSERT_EQ(h.binds.size(), 1u);
  EXPECT_EQ(h.wraps, std::vector{first});
  EXPECT_EQ(h.binds[0].d, first);
  EXPECT_EQ(h.binds[0].sink, outer) << "the executor takes the sink the wrap returned";
  EXPECT_EQ(ext.Dispatcher(), first);

  h.wrapped = nullptr;
  ext.ReplaceExtensions(second);
  ASSERT_EQ(h.binds.size(), 2u);
  EXPECT_EQ(h.binds[1].d, second);
  EXPECT_EQ(h.binds[1].sink, event::NopSink()) << "an absent sink binds as the no-op sink";
  EXPECT_EQ(ext.Dispatcher(), second);

  event::Event fromSidecar;
  fromSidecar.Kind = event::Kind::kNotice;
  fromSidecar.Text = "from a sidecar";
  ext.EmitExtensionEvent(std::move(fromSidecar));
  ext.extensionWarn("guard", Error::New("crashed"));
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].Text, "from a sidecar");
  EXPECT_EQ(h.events[1].Level, event::Level::kWarn);
  EXPECT_EQ(h.events[1].Text, "Extension guard: crashed");
}

}  // namespace
}  // namespace qm::control
