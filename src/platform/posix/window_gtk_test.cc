// The window with the real web engine under an Xvfb of the test's own: its
// class, and the renderer recovery (the web process is killed and the page
// comes back).
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/process_tree.h"
#include "platform/program_identity.h"
#include "platform/renderer_recovery.h"
#include "platform/window.h"
#include "testing/xvfb.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// The web processes below this one.
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> out;
  for (const auto& p : HostProcessTree(static_cast<uint32_t>(::getpid())).value_or(std::vector<ProcessEntry>{})) {
    if (p.exe.starts_with("webkitwebproces")) out.push_back(static_cast<pid_t>(p.pid));
  }
  return out;
}

// The window's environment: the test's own X server, software rendering.
ScopedEnv onDisplay(const qm::testing::Xvfb& xvfb) {
  return ScopedEnv({{"DISPLAY", xvfb.Display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"},
                    {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WAYLAND_DISPLAY", std::nullopt}});
}

// Runs body in a child of its own (a process runs one window) on a display of
// its own; body ends the child itself. Its exit status, -1 when it did not exit.
int statusOfWindowChild(const std::function<void()>& body) {
  qm::testing::Xvfb xvfb;
  if (xvfb.Display().empty()) return -1;
  ScopedEnv env = onDisplay(xvfb);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    ::_exit(4);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Set before the first window, as the desktop does: the windows' class is the
// identity as given, so a launcher entry's window class matches it.
TEST(WindowIdentity, TheWindowsClassIsTheProgramIdentitySetBeforeTheFirstWindow) {
  const int status = statusOfWindowChild([] {
    if (SetProgramIdentity("quillmot-identity-test")) ::_exit(3);
    std::string programClass;
    Window* window = nullptr;
    WindowOptions o;
    o.Title = "identity";
    o.StartHidden = true;
    o.OnStartup = [&](Window& w) {
      if (const char* c = gdk_get_program_class()) programClass = c;
      window = &w;
    };
    // The page's request comes from the running loop: the window can close then.
    o.Assets = [&](AssetRequest, AssetResponderPtr w) {
      w->Start(200, {{"Content-Type", "text/html"}});
      w->End();
      window->Quit();
    };
    if (RunWindow(std::move(o))) ::_exit(2);
    const char* name = g_get_prgname();
    ::_exit(programClass == "quillmot-identity-test" && name && std::string(name) == programClass ? 0 : 1);
  });
  EXPECT_EQ(status, 0) << "1: another class or program name, 2: no window, 3: identity refused";
}

// A bound call whose answer outlives the window (the program ends while the
// call is under way) lets go of it from another thread once the loop has
// ended: nothing is left behind for the leak check of the sanitizer build.
// The child ends as the program does, through exit, so that the leak check
// runs in it. Before the test that runs its window in this process: a child
// forked after that cannot start one.
TEST(WindowCalls, AnAnswerHeldPastTheWindowsEndIsLetGoOfFromAnotherThread) {
  const int status = statusOfWindowChild([] {
    Window* window = nullptr;
    std::vector<std::string> calls;
    CallReply held;
    WindowOptions o;
    o.Title = "calls";
    o.StartHidden = true;
    o.OnStartup = [&](Window& w) { window = &w; };
    o.Assets = [&](AssetRequest, AssetResponderPtr w) {
      w->Start(200, {{"Content-Type", "text/html"}});
      w->Write("<!doctype html><body><script>window.qm.call('hold', 1)</script></body>");
      w->End();
    };
    o.Calls = [&](std::string name, std::string args, CallReply reply) {
      calls.push_back(name + " " + args);
      held = std::move(reply);
      window->Quit();
    };
    if (RunWindow(std::move(o))) ::_exit(2);
    if (calls != std::vector<std::string>{"hold [1]"}) ::_exit(3);
    std::thread([answer = std::move(held)]() mutable {
      answer(true, "2");
      answer = nullptr;
    }).join();
    std::exit(0);
  });
  EXPECT_EQ(status, 0) << "2: no window, 3: not the one call; another status: the sanitizer's report";
}

TEST(WindowRecovery, AKilledWebProcessReloadsThePageAndASecondOneSoonAfterIsNot) {
  qm::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty());
  ScopedEnv env = onDisplay(xvfb);

  std::mutex mu;
  std::vector<std::string> seen;
  SetProcessFailedObserver([&](const ProcessFailedDiagnostic& d) {
    std::lock_guard lock(mu);
    seen.push_back(std::to_string(d.Kind) + ":" + d.Recovery + ":" + d.ProcessDescription);
  });
  auto outcomes = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  std::atomic<int> loads{0};
  std::atomic<Window*> window{nullptr};

  WindowOptions o;
  o.Title = "recovery";
  o.Assets = [&](AssetRequest r, AssetResponderPtr w) {
    if (r.Target == "/loaded") ++loads;
    w->Start(200, {{"Content-Type", "text/html"}});
    w->Write("<!doctype html><body><script>fetch('/loaded')</script></body>");
    w->End();
  };
  o.OnStartup = [&](Window& w) { window = &w; };
  std::jthread driver([&] {
    auto until = [](const std::function<bool()>& f, int seconds) {
      for (int i = 0; i < seconds * 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    };
    EXPECT_TRUE(until([&] { return loads.load() == 1 && !webProcesses().empty(); }, 120)) << "no page";
    for (pid_t p : webProcesses()) ::kill(p, SIGKILL);
    EXPECT_TRUE(until([&] { return loads.load() == 2; }, 60)) << "not reloaded";
    EXPECT_TRUE(until([&] { return outcomes().size() == 1; }, 30));
    EXPECT_TRUE(until([&] { return !webProcesses().empty(); }, 30));
    for (pid_t p : webProcesses()) ::kill(p, SIGKILL);
    EXPECT_TRUE(until([&] { return outcomes().size() == 2; }, 30));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(loads.load(), 2) << "reloaded again within 30 s";
    if (Window* w = window.load()) w->Quit();
  });
  ASSERT_FALSE(RunWindow(std::move(o)));
  driver.join();
  SetProcessFailedObserver(nullptr);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"1:reload_succeeded:WebKitWebProcess", "1:not_applicable:WebKitWebProcess"}));
}

}  // namespace
}  // namespace qm::platform
