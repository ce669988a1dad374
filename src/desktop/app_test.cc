/*
 * Drives the desktop App without a real window or tray: a fake window logs the calls made on it, a
 * fake tray accepts everything and shows nothing, and the tests compare the log or the App's JSON
 * answers with what is expected. Tests that need a window hand it over with onStartup, clear the
 * log where start-up calls would get in the way, and finish with onShutdown. Tests about plugins,
 * settings or crash reports point QUILLMOT_HOME at a temporary folder before they use the App, so
 * the files they write and read back are their own.
 */
#include "desktop/app.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/edit/edit_shell.h"
#include "crashreport/report.h"
#include "desktop/tray.h"
#include "platform/env.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"
#include "traystate/tracker.h"

namespace qm::desktop {
namespace {

// A window that records what it was asked.
class recordingWindow final : public platform::Window {
 public:
  // Left empty, it makes Screens() fail, which is how a test plays a desktop without screen
  // information.
  std::vector<platform::ScreenGeometry> screens;
  // The starting size matters to the fit test: 1440x900 is too large for 90% of 1280x720 but fits
  // in 90% of 1920x1080.
  platform::WindowSize size{1440, 900};
  std::vector<std::string> calls;
  std::string savePath;
  // Guards the appends made by note(). The tests read calls directly, so they have to do it while
  // no other thread is using the window.
  std::mutex mu;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  void Show() override { note("show"); }
  void Hide() override { note("hide"); }
  void Minimise() override { note("minimise"); }
  void StartMoveDrag() override { note("drag"); }
  void Unminimise() override { note("unminimise"); }
  void ToggleMaximise() override { note("maximise"); }
  bool IsMaximised() override { return false; }
  void SetAlwaysOnTop(bool on) override { note(on ? "top" : "untop"); }
  Result<std::vector<platform::ScreenGeometry>> Screens() override {
    if (screens.empty()) return Fail(Errorf("no screens"));
    return screens;
  }
  platform::WindowSize Size() override { return size; }
  // Keeps the new size as well as logging it, so a later Size() answers with what was set.
  void SetSize(int w, int h) override {
    size = {w, h};
    note("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void Centre() override { note("centre"); }
  // Only the event's name is logged; the payload is dropped.
  void Emit(std::string_view name, std::string_view) override { note("emit " + std::string(name)); }
  void Quit() override { note("quit"); }
  void OpenURL(std::string_view url) override { note("open " + std::string(url)); }
  Result<std::string> PickFolder(std::string_view, std::string_view, bool) override { return std::string("/picked"); }
  // Logs that the dialog was opened, then answers with savePath. The default empty path plays a
  // user who cancelled, so a test sets savePath first when something should be written.
  Result<std::string> SaveFile(std::string_view, std::string_view) override {
    note("save dialog");
    return savePath;
  }
};

TEST(DesktopFit, ALargeWindowShrinksToNinetyPercentAndIsCentredThenShown) {
  struct Case {
    int sw, sh;
    std::vector<std::string> want;
  } cases[] = {
      {1280, 720, {"size 1152x648", "centre", "show"}},
      {1920, 1080, {"centre", "show"}},
  };
  for (const auto& c : cases) {
    recordingWindow w;
    // The larger screen comes first but is not the current one, and the current one has twice as
    // many physical as logical pixels. Only 90% of the current screen's logical size gives the
    // expected result: 1280x720 becomes 1152x648. Physical pixels would allow 2304x1296 and leave
    // the 1440x900 window alone, as would the 3840x2160 screen.
    w.screens = {{.Width = 3840, .Height = 2160, .LogicalWidth = 0, .LogicalHeight = 0, .Current = false},
                 {.Width = c.sw * 2, .Height = c.sh * 2, .LogicalWidth = c.sw, .LogicalHeight = c.sh, .Current = true}};
    fitWindow(w);
    EXPECT_EQ(w.calls, c.want) << c.sw;
  }
  // With no screens to measure, the window is neither resized nor centred, but it must still be
  // shown.
  recordingWindow none;
  fitWindow(none);
  EXPECT_EQ(none.calls, std::vector<std::string>{"show"});
}

TEST(DesktopClose, TwoClosesRunOneShutDownAndTheSecondWaits) {
  App app(i18n::English());
  recordingWindow w;
  app.onStartup(w);
  EXPECT_TRUE(app.beginClose());  // the shut-down starts and the window stays
  // Two outcomes are right, depending on timing: the shut-down is still running and the second
  // close is held back too, or it has already finished, in which case beginClose() answers false
  // and the state is 2.
  EXPECT_TRUE(app.beginClose() || app.closeState() == 2);
  app.joinClose();
  EXPECT_EQ(app.closeState(), 2);
  EXPECT_FALSE(app.beginClose());  // now the window may go
  int quits = 0;
  // The comparison adds 0 or 1, so quits ends up as the number of times the window was told to
  // quit.
  for (const auto& c : w.calls) quits += c == "quit";
  EXPECT_EQ(quits, 1);
  app.onShutdown();
}

// A tray whose loop registers the icon at once, or never starts (no session bus).
class idleTray final : public platform::Tray {
 public:
  void SetIcon(const platform::TrayImage&) override {}
  void SetTooltip(std::string_view) override {}
  // Items are numbered from 1 across both kinds, so no two share an id.
  platform::TrayItem AddItem(std::string_view, std::string_view) override { return ++next_; }
  platform::TrayItem AddCheckbox(std::string_view, bool) override { return ++next_; }
  void AddSeparator() override {}
  void Disable(platform::TrayItem) override {}
  void SetTitle(platform::TrayItem, std::string_view) override {}
  void SetChecked(platform::TrayItem, bool) override {}
  std::shared_ptr<Channel<platform::TrayItem>> Clicks() override { return clicks_; }
  void OnLeftClick(std::function<void()>) override {}

 private:
  platform::TrayItem next_ = 0;
  std::shared_ptr<Channel<platform::TrayItem>> clicks_ = std::make_shared<Channel<platform::TrayItem>>(1);
};

// Builds a runner that calls ready or exit before it returns, so a test knows whether the icon is
// registered as soon as the runner is done, with no waiting.
TrayRunner trayRunner(bool registers) {
  return [registers](std::function<void(platform::Tray&)> ready, std::function<void()> exit) {
    auto icon = std::make_shared<idleTray>();
    if (registers) {
      ready(*icon);
    } else {
      exit();
    }
    // Stop holds its own reference to the tray, so the click channel still exists when it is
    // closed, however late that is.
    return platform::TrayLoop{.Icon = icon, .Stop = [icon] { icon->Clicks()->Close(); }};
  };
}

TEST(DesktopClose, InTheBackgroundACloseHidesOnlyWhileTheTrayIsLiveAndTheTrayStillQuits) {
  for (bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "registered" : "no session bus");
    App app(i18n::English());
    recordingWindow w;
    app.onStartup(w);
    auto cfg = std::make_shared<config::Config>();
    ASSERT_TRUE(config::SetDesktopCloseBehavior(*cfg, "background"));
    // The tracker, the config and the runner have to be in place before startTray() is called.
    app.setTrayStart(std::make_shared<traystate::Tracker>(), cfg, trayRunner(registers));
    app.startTray();
    // The setting counts as "background" in both rounds; iconLive() alone tells whether there is
    // an icon.
    EXPECT_TRUE(app.background());
    EXPECT_EQ(app.iconLive(), registers);
    EXPECT_TRUE(app.beginClose());
    // With a live icon the close only hid the window, so the state is still 0 and the tray's quit
    // has to start the shut-down. Without one, the same beginClose() has already started it, and
    // joinClose() below has something to wait for in both rounds.
    if (registers) {
      EXPECT_EQ(app.closeState(), 0);
      app.quitFromTray();
    }
    app.joinClose();
    EXPECT_EQ(app.closeState(), 2);
    // The log holds "hide" in the registered round and must not hold it in the other.
    EXPECT_EQ(std::find(w.calls.begin(), w.calls.end(), "hide") != w.calls.end(), registers);
    app.closeIcon();
    app.onShutdown();
  }
}

TEST(DesktopMethods, LinksTextsAndUnknownMethods) {
  App app(i18n::English());
  // Before the window starts every method does nothing.
  EXPECT_EQ(*app.call("PickWorkspace", nlohmann::json::array()), "\"\"");
  recordingWindow w;
  app.onStartup(w);
  // Drops what onStartup logged, so that the checks below see only the calls made by the links.
  w.calls.clear();
  // Three schemes that are refused, and an https link with no host. None of them may reach the
  // window's OpenURL.
  for (const char* bad : {"file:///etc/passwd", "mailto:a@b.c", "https:///nohost", "javascript:alert(1)"}) {
    app.OpenExternal(bad);
  }
  EXPECT_TRUE(w.calls.empty());
  app.OpenExternal("https://example.com/a?b=1");
  EXPECT_EQ(w.calls, std::vector<std::string>{"open https://example.com/a?b=1"});
  w.calls.clear();
  // Text made only of white space is refused before the dialog opens, which the empty log
  // confirms.
  auto blank = app.SaveText("a.txt", "   \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "nothing to save");
  EXPECT_TRUE(w.calls.empty());
  qm::testing::TempDir tmp;
  w.savePath = (tmp.Path() / "out.txt").string();
  // The spaces around the body must reach the file: the blank check may not trim what is saved.
  auto saved = app.call("SaveText", nlohmann::json::array({"a.txt", " body "}));
  ASSERT_TRUE(saved) << saved.error().Message();
  std::ifstream in(w.savePath);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, " body ");
  // The answer is JSON text, so the quotes belong to it. The same call gave an empty JSON string
  // before onStartup.
  EXPECT_EQ(*app.call("PickWorkspace", nlohmann::json::array()), "\"/picked\"");
  auto unknown = app.call("Nope", nlohmann::json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown method \"Nope\"");
  app.onShutdown();
}

// The front end's export of an installed plugin: the archive of its folder,
// written where the user chose, with the variables it now expects.
TEST(DesktopMethods, APluginExportIsSavedWhereTheUserChose) {
  qm::testing::TempDir tmp;
  // Set before the plugin is recorded and the App is built, so that both work on the same home
  // folder.
  platform::ScopedEnv env{{"QUILLMOT_HOME", (tmp.Path() / "home").string()}};
  const std::filesystem::path root = tmp.Path() / "home" / "plugins" / "p";
  std::filesystem::create_directories(root);
  std::ofstream(root / "quillmot-plugin.json") << R"({"name":"p","version":"1.0.0"})";
  std::ofstream(root / "README.md") << "# p\n";
  // The row ties the name "p" to the folder made above, once as an absolute path and once relative
  // to the home folder. Upsert stores it where the App looks up installed plugins.
  pluginpkg::InstalledPlugin row;
  row.Name = "p";
  row.Source = root.string();
  row.Root = "plugins/p";
  row.ManifestKind = "quillmot";
  row.Enabled = true;
  ASSERT_TRUE(pluginpkg::Upsert((tmp.Path() / "home").string(), row));

  App app(i18n::English());
  recordingWindow w;
  app.onStartup(w);
  w.calls.clear();
  auto missing = app.call("SavePluginExport", nlohmann::json::array({"q"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "plugin \"q\" is not installed");
  EXPECT_TRUE(w.calls.empty()) << "no dialog for a plugin that is not there";

  // Cancelled: nothing written, no error.
  auto cancelled = app.call("SavePluginExport", nlohmann::json::array({"p"}));
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  // The default "?" tells a missing "path" key from the empty path that a cancelled dialog must
  // give.
  EXPECT_EQ(nlohmann::json::parse(*cancelled).value("path", "?"), "");

  w.savePath = (tmp.Path() / "p.zip").string();
  auto saved = app.call("SavePluginExport", nlohmann::json::array({"p"}));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*saved).value("path", ""), w.savePath);
  std::ifstream in(w.savePath, std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These four bytes open a zip file's first entry, so the check fails on an empty file as well as
  // on another format.
  EXPECT_TRUE(zip.starts_with("PK\x03\x04")) << zip.size();
  // Entry names are stored uncompressed in a zip, so a plain search finds them. The name starts
  // with the plugin's folder.
  EXPECT_NE(zip.find("p/README.md"), std::string::npos);
  app.onShutdown();
}

// The window's settings of the notifications (the user file's [notifications])
// and the crash reports kept, as the page reads them.
TEST(DesktopMethods, NotificationSwitchesAreWrittenAndTheKeptCrashReportsListed) {
  qm::testing::TempDir tmp;
  const std::filesystem::path home = tmp.Path() / "home";
  std::filesystem::create_directories(home);
  platform::ScopedEnv env{{"QUILLMOT_HOME", home.string()}};
  // The file sets only one switch, so the three others in the first answer come from their
  // defaults, which are true.
  std::ofstream(home / "config.toml") << "# mine\n[notifications]\nenabled = false\n";
  // No onStartup here: these methods answer from the files in the home folder and need no window.
  App app(i18n::English());

  EXPECT_EQ(nlohmann::json::parse(*app.call("NotificationPrefs", nlohmann::json::array())),
            nlohmann::json({{"enabled", false}, {"turnDone", true}, {"approvalRequest", true}, {"askRequest", true}}));
  // The switches are passed by position: the first is "enabled" and the second "turnDone", which
  // is the one turned off.
  auto set = app.call("SetNotificationPrefs", nlohmann::json::array({true, false, true, true}));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*set),
            nlohmann::json({{"enabled", true}, {"turnDone", false}, {"approvalRequest", true}, {"askRequest", true}}));
  std::ifstream in(home / "config.toml");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The user's own comment has to survive, so the write must change values in the existing file
  // and keep the rest.
  EXPECT_NE(file.find("# mine"), std::string::npos) << file;
  EXPECT_NE(file.find("enabled = true"), std::string::npos) << file;
  EXPECT_NE(file.find("turn_done = false"), std::string::npos) << file;

  EXPECT_EQ(*app.call("CrashReports", nlohmann::json::array()), "[]");
  // The order of the loop sets the age: std::logic_error is captured last and must therefore be
  // listed first.
  for (const char* type : {"std::runtime_error", "std::logic_error"}) {
    ASSERT_FALSE(crashreport::capturePanic(home.string(), "v2.9.0", "kestry", "Kestry", type, "main()\n"));
  }
  // A file named as a report that is none is not listed.
  std::ofstream(home / crashreport::kFolderName / "99999999999999999999-1-0123456789abcdef.json") << "{";
  const auto listed = nlohmann::json::parse(*app.call("CrashReports", nlohmann::json::array()));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0].value("errorType", ""), "std::logic_error") << "newest first";
  EXPECT_EQ(listed[1].value("errorType", ""), "std::runtime_error");
  EXPECT_EQ(listed[0].value("source", ""), "kestry");
  std::ifstream stored(home / crashreport::kFolderName / listed[0].value("name", ""));
  const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  // The listed text must equal the stored file byte for byte, which is why the file is read back
  // by its listed name.
  EXPECT_EQ(listed[0].value("text", ""), text);
}

}  // namespace
}  // namespace qm::desktop
