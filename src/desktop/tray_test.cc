/*
 * Checks the tray from its pixels up to its settings. The first tests look at the icon's bytes,
 * the mark's geometry and the status line with no loop running. The fixture then starts the real
 * tray against a private session bus and a temporary home directory, and acts as the desktop: it
 * reads the menu, tooltip and picture over D-Bus and sends click events. Since clicks are handled
 * on another thread, their effects on the user file are polled for with a time limit.
 */
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <thread>
#include <regex>
#include <sstream>

#include "config/edit_lock.h"
#include "config/load.h"
#include "desktop/app.h"
#include "desktop/tray_icon.h"
#include "platform/env.h"
#include "testing/temp_dir.h"
#include "testing_dbus/session_bus.h"

namespace qm::desktop {
namespace {

TEST(TrayIcon, TheIconIsAnICOWithOnePNGInTheMoodsColour) {
  for (auto mood : {traystate::MoodIdle, traystate::MoodWorking, traystate::MoodAttention}) {
    const platform::TrayImage& icon = moodIcon(mood);
    ASSERT_GT(icon.ICO.size(), 22u);
    // One image, 64 (0x40) on each side, 32 (0x20) bits per pixel.
    const unsigned char head[] = {0, 0, 1, 0, 1, 0, 0x40, 0x40, 0, 0, 1, 0, 0x20, 0};
    EXPECT_EQ(icon.ICO.substr(0, sizeof head), std::string(reinterpret_cast<const char*>(head), sizeof head));
    // The PNG's length, low byte first. The casts to uint8_t matter where char is signed: a byte
    // of 0x80 or more would otherwise spread ones over the higher bits.
    const uint32_t len = static_cast<uint8_t>(icon.ICO[14]) | static_cast<uint8_t>(icon.ICO[15]) << 8 |
                         static_cast<uint8_t>(icon.ICO[16]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(icon.ICO[17])) << 24;
    EXPECT_EQ(static_cast<uint8_t>(icon.ICO[18]), 22);
    EXPECT_EQ(len, icon.ICO.size() - 22);
    EXPECT_EQ(icon.ICO.substr(22, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const rgb c = moodColour(mood);
    int opaque = 0, clear = 0;
    for (size_t i = 0; i < icon.RGBA.size(); i += 4) {
      if (icon.RGBA[i + 3] == 0) {
        ++clear;
        continue;
      }
      // Edge pixels with partial alpha must carry the full colour too, which is what keeps the
      // rows non-premultiplied.
      EXPECT_EQ(icon.RGBA[i], c.r);
      EXPECT_EQ(icon.RGBA[i + 1], c.g);
      EXPECT_EQ(icon.RGBA[i + 2], c.b);
      if (icon.RGBA[i + 3] == 255) ++opaque;
    }
    EXPECT_GT(opaque, 100);
    EXPECT_GT(clear, 1000);
  }
  // Fixed values, because the loop above compares the pixels with moodColour itself and would not
  // notice a changed colour.
  EXPECT_EQ(moodColour(traystate::MoodAttention).r, 0xAD);
  EXPECT_EQ(moodColour(traystate::MoodWorking).b, 0xD3);
}

TEST(TrayIcon, TheInkSpansFiftyTwoPixelsAndTheAlphaRampsOverHalfAPixel) {
  const markBox box = markInk();
  const markFitting f = markFit(box);
  const double w = box.right - box.left, h = box.bottom - box.top;
  // The height is the larger side, 11.7 units, so it is the one scaled to 52 pixels.
  EXPECT_NEAR(std::max(w, h) * f.s, 52, 1e-9);
  EXPECT_NEAR(f.oy + box.top * f.s, (64 - h * f.s) / 2, 1e-9);
  // The stem's centre line is x = 0: the pixel column whose centre lies on it
  // (when there is one) is fully covered; half a pixel past the ink edge is clear.
  const std::vector<uint8_t> px = drawMark({1, 2, 3});
  auto alphaAt = [&](double ux, double uy) {
    const int x = static_cast<int>(std::floor(ux * f.s + f.ox)), y = static_cast<int>(std::floor(uy * f.s + f.oy));
    return px[(static_cast<size_t>(y) * 64 + x) * 4 + 3];
  };
  // 0.85 * 4.44 + 0.5 is well above 1, so the expected alpha is 255. The pixel hit is column 18,
  // whose centre lies about 0.04 units off the stem's line, still deep inside the ink.
  EXPECT_EQ(alphaAt(0, 5), static_cast<uint8_t>(255 * std::min(1.0, 0.85 * f.s + 0.5)));
  EXPECT_NEAR(markDistance({0, 5}), 0, 1e-12);
  // Half a pixel beyond the edge is about 0.96 units from the centre line, the point where the
  // alpha ramp reaches 0.
  EXPECT_NEAR(markDistance({-(0.85 + 0.5 / f.s), 5}), 0.85 + 0.5 / f.s, 1e-12);
  const double edge = std::clamp((0.85 - markDistance({-(0.85 + 0.5 / f.s), 5})) * f.s + 0.5, 0.0, 1.0);
  EXPECT_NEAR(edge, 0.0, 1e-12);
  EXPECT_EQ(static_cast<uint8_t>(255 * edge), 0) << "transparent";
  // Left of the bowl's centre the bowl is infinitely far.
  EXPECT_GT(markDistance({2.9, -3}), 2.9);
}

TEST(TrayLine, TheStatusLineCountsWaitingRunningAndJobs) {
  App app(i18n::English());
  tray t(app, i18n::English());
  struct row {
    traystate::State s;
    std::string want;
  };
  // The first number of a state does not show in the line: the last two rows differ in nothing
  // else and read the same.
  for (const auto& r : std::vector<row>{{{1, 1, 1, 0}, "1 waiting for you · 1 running"},
                                        {{2, 2, 0, 3}, "2 running · 3 background jobs"},
                                        {{3, 0, 0, 3}, "3 background jobs"},
                                        {{4, 0, 0, 0}, "Nothing running"},
                                        {{0, 0, 0, 0}, "Nothing running"}}) {
    EXPECT_EQ(t.line(r.s), r.want);
  }
}

// The tray over a real StatusNotifierItem on a private bus, the App without a window.
class TrayOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "no dbus-daemon";
    // The file starts at "quit", so the first click on the check box has a visible change to make.
    std::ofstream(home_ / "config.toml") << "[desktop]\nclose_behavior = \"quit\"\n";
  }
  std::string userFile() {
    std::ifstream in(home_ / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The menu's item ids by label.
  std::map<std::string, int> menu(const std::string& item) {
    std::map<std::string, int> out;
    auto layout = bus_.Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "(0, -1, @as [])");
    EXPECT_TRUE(layout) << layout.error().Message();
    if (!layout) return out;
    // Matches entries whose first property is a label, so an entry without one, such as a
    // separator, is left out of the map.
    static const std::regex entry(R"(<\((\d+), \{'label': <'([^']*)'>)");
    for (std::sregex_iterator it(layout->begin(), layout->end(), entry), end; it != end; ++it) {
      out[(*it)[2]] = std::stoi((*it)[1]);
    }
    return out;
  }
  bool eventuallyMenu(const std::string& item) {
    for (int i = 0; i < 400; ++i) {
      // Four labels make the menu complete: open, the status line, the check box and quit. The
      // wait gives up after 400 tries of 25 ms, about ten seconds.
      if (menu(item).size() >= 4) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The tooltip's text (its title), without the picture beside it.
  std::string tooltip(const std::string& item) {
    auto t = bus_.Property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    // The error's text stands in for the title, so a failed expectation prints the reason.
    if (!t) return t.error().Message();
    std::smatch m;
    // Anchored at the end of the value, where the title is the last string but one.
    static const std::regex title(R"(\], '([^']*)', '[^']*'\)$)");
    return std::regex_search(*t, m, title) ? std::string(m[1]) : "no title";
  }

  qm::testing::TempDir tmp_;
  std::filesystem::path home_ = tmp_.Path();
  // The order of these members matters: env_ is built from home_ and from the bus's address, so
  // both must exist before it.
  qm::testing::SessionBus bus_;
  platform::ScopedEnv env_{{"QUILLMOT_HOME", home_.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}};
};

TEST_F(TrayOnTheBus, TheMenuShowsTheSummaryAndItsCheckBoxWritesTheCloseBehaviour) {
  auto app = std::make_shared<App>(i18n::English());
  auto tracker = std::make_shared<traystate::Tracker>();
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  // This must come before startTray, which does nothing without a runner.
  app->setTrayStart(tracker, std::make_shared<const config::Config>(*cfg), platform::RunTray);
  app->startTray();
  ASSERT_TRUE(bus_.WaitForItems(1));
  // The item can be on the bus before the App counts the icon as live, so the flag is waited for
  // separately.
  for (int i = 0; i < 400 && !app->iconLive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(app->iconLive()) << "live once the item is registered";
  const std::string item = bus_.Items()[0];
  EXPECT_TRUE(eventuallyMenu(item));

  // Jobs alone: grey, and the line counts them.
  traystate::Tracker::SetJobs(tracker.get(), 3);
  // Nothing waits between SetJobs and this read: the new tooltip is expected as soon as the call
  // returns.
  EXPECT_NE(tooltip(item).find("Quillmot Kestry — 3 background jobs"), std::string::npos) << tooltip(item);
  auto px = bus_.IconPixmap(item);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->Width, 64);
  bool grey = false;
  for (size_t i = 0; i + 3 < px->ARGB.size(); i += 4) {
    // The bus carries alpha first, so the colour starts one byte later than in RGBA. 0x82, 0x7C,
    // 0x74 is the idle 130, 124, 116; partly covered edge pixels are passed over.
    if (px->ARGB[i] == 255) grey = px->ARGB[i + 1] == 0x82 && px->ARGB[i + 2] == 0x7C && px->ARGB[i + 3] == 0x74;
  }
  EXPECT_TRUE(grey);
  EXPECT_EQ(menu(item).count("3 background jobs"), 1u) << "the status line";

  // The check box twice: on and written, then off and written.
  const int stay = menu(item)["Keep running when the window is closed"];
  ASSERT_GT(stay, 0);
  for (const char* want : {"background", "quit"}) {
    ASSERT_TRUE(bus_.Call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          "(" + std::to_string(stay) + ", 'clicked', <''>, uint32 0)"));
    const std::string line = std::string("close_behavior = \"") + want + "\"";
    // The click is handled on the tray's own thread, so the file may change after the call
    // returns; this allows about five seconds.
    for (int i = 0; i < 200 && userFile().find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_NE(userFile().find(line), std::string::npos) << userFile();
    // Needs no wait of its own, because the toggle sets the flag before it saves the file.
    EXPECT_EQ(app->background(), std::string(want) == "background");
  }

  // The tray edits the user file under its edit lock: a pane saving at the
  // same time is waited for, not overwritten.
  {
    // The loop above ended at "quit", so this click asks for "background", and its save has to
    // wait for the lock held here.
    const config::EditRelease held = config::LockUserConfigEdits();
    ASSERT_TRUE(bus_.Call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          "(" + std::to_string(stay) + ", 'clicked', <''>, uint32 0)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(userFile().find("close_behavior = \"quit\""), std::string::npos) << "written past the lock";
    // Releasing the lock lets the waiting save go through, which the loop below watches for.
    held();
  }
  for (int i = 0; i < 200 && userFile().find("close_behavior = \"background\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(userFile().find("close_behavior = \"background\""), std::string::npos) << userFile();

  // The front end's preferences: no icon means no closing to the tray.
  EXPECT_EQ(ToJSON(app->SetTrayPrefs(true, true)), R"({"icon":true,"live":true,"closeToTray":true})");
  // Live stays true because switching the icon off changes the setting and does not remove the
  // running icon.
  EXPECT_EQ(ToJSON(app->SetTrayPrefs(false, true)), R"({"icon":false,"live":true,"closeToTray":false})");
  EXPECT_NE(userFile().find("tray = \"off\""), std::string::npos) << userFile();
  EXPECT_NE(userFile().find("close_behavior = \"quit\""), std::string::npos) << userFile();

  app->closeIcon();
  EXPECT_FALSE(app->iconLive());
  // With the icon closed, asking for both still gives closeToTray false: a hidden window would
  // have no way back.
  EXPECT_EQ(ToJSON(app->SetTrayPrefs(true, true)), R"({"icon":true,"live":false,"closeToTray":false})");
}

}  // namespace
}  // namespace qm::desktop
