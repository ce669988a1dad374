// The desktop program's start-up in this process, over the program's own
// runtime assembly: a first session whose lease is held elsewhere gives way
// to a new one, with the warning in the log, and a folder without the front
// end still ends with its message once the hub is shut down.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "boot/register.h"
#include "config/test_env.h"
#include "desktop/paths.h"
#include "desktop/start.h"
#include "log/log.h"
#include "serve_runtime.h"
#include "store/lease.h"
#include "testing/provider_server.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Runs the body with the current folder set to dir, and back.
class DesktopStartFolder {
 public:
  explicit DesktopStartFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~DesktopStartFolder() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }
  DesktopStartFolder(const DesktopStartFolder&) = delete;
  DesktopStartFolder& operator=(const DesktopStartFolder&) = delete;

 private:
  fs::path before_;
};

class DesktopStart : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    fs::create_directories(quillmotHome());
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
        provider_.OpenAIBaseURL());
    // Its own window: no hand-over to another instance of this home; the
    // shortcut repair looks only inside the test's folder.
    env().Set("QUILLMOT_DEV", "1").Set("HOME", home().string()).Set("XDG_DATA_HOME", (dir() / "data").string());
    boot::RegisterAll();
  }

  qm::testing::ScriptedProviderServer provider_;
  fs::path ws_;
};

TEST_F(DesktopStart, ALastSessionHeldElsewhereOpensANewSession) {
  std::mutex mu;
  std::vector<std::string> logged;
  auto previous = log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });

  // The first runtime carries on the last session, whose lease has another
  // holder, as a second program on that session would: a lock of its own on
  // the lease file.
  std::optional<store::sessionLockFile> held;
  std::string heldPath;
  control::SessionAPIPtr first;
  std::string lockError;
  auto factory = [&](const Context& ctx, const serve::RuntimeOptions& ro) -> Result<serve::BuildResult> {
    auto built = app::BuildServeRuntime(ctx, ro);
    if (built && !first) {
      first = built->Controller;
      fs::create_directories(ro.SessionDir);
      heldPath = (fs::path(ro.SessionDir) / "20261217-221500-last.jsonl").string();
      std::ofstream(heldPath) << "";
      first->SetSessionPath(heldPath);
      auto lock = store::tryTakeSessionLeaseLock(heldPath);
      if (lock) {
        held.emplace(std::move(*lock));
      } else {
        lockError = lock.error().Message();
      }
    }
    return built;
  };

  std::ostringstream writer;
  Error err;
  {
    // No display to open: the start ends at the window, after the pane has chosen its session.
    const char* display = std::getenv("DISPLAY");
    const std::string keptDisplay = display ? display : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string keptWayland = wayland ? wayland : "";
    ::setenv("DISPLAY", ":4099", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    DesktopStartFolder in(ws_);
    err = desktop::run(writer, factory);
    if (display) ::setenv("DISPLAY", keptDisplay.c_str(), 1); else ::unsetenv("DISPLAY");
    if (wayland) ::setenv("WAYLAND_DISPLAY", keptWayland.c_str(), 1);
  }
  log::SetOutput(std::move(previous));

  EXPECT_EQ(err.Message(), "window: cannot open the display");
  ASSERT_TRUE(first);
  ASSERT_TRUE(held) << lockError;
  // The pane moved to a new session and left the held one alone.
  EXPECT_NE(first->SessionPath(), heldPath);
  EXPECT_TRUE(held->Held());
  std::lock_guard lock(mu);
  bool warned = false;
  for (const std::string& line : logged) {
    if (line.find("kestry: the last session is still being written; opening a new one") != std::string::npos) {
      warned = line.find("err=") != std::string::npos;
    }
  }
  EXPECT_TRUE(warned) << ::testing::PrintToString(logged);
  held->Unlock();
}

}  // namespace
}  // namespace qm
