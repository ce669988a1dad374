// The desktop shell object bound to the window: its methods are the page's
// bound methods; it also runs one event pump per pane (each pane's frames as
// the window event "qm:event:<id>"), the closing of the window and the
// raising of it on a second launch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "desktop/release.h"
#include "desktop/tray.h"
#include "desktop/versions.h"
#include "i18n/messages.h"
#include "platform/window.h"
#include "serve/http/broadcaster.h"
#include "serve/hub/hub.h"

namespace qm::desktop {

class askBroker;

inline constexpr auto kWatermarkEvery = std::chrono::seconds(15);

// What SavePluginExport answers.
struct PluginExport {
  std::string Path;
  std::vector<std::string> Required;
};

class App : public std::enable_shared_from_this<App> {
 public:
  explicit App(i18n::Messages say);
  // The build's services.
  App(i18n::Messages say, Release release);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void setHub(serve::Hub* hub) { hub_ = hub; }
  // The message catalog, chosen once the configuration is read (before the window starts).
  void setSay(i18n::Messages say) { say_ = std::move(say); }
  serve::Hub* hub() const { return hub_; }
  // The broker of SSH questions, set at start-up; AnswerRemote answers it.
  void setAsks(std::shared_ptr<askBroker> asks);

  // ---- the window's life ----
  // The start-up callback: records the window, fits it to the screen, starts the pumps.
  void onStartup(platform::Window& w);
  // The shutdown callback: the pumps stop and the window is forgotten.
  void onShutdown();
  platform::Window* context() const;

  // ---- pumps ----
  void startPump(const serve::Runtime& rt);
  void stopPump(const serve::Runtime& rt);
  void restartPump(const serve::Runtime& rt);
  // The pending approvals and questions of a pane again, unnumbered, to the pane's pump.
  void replayPrompts(std::string_view pane);

  // ---- closing ----
  // The before-close callback; true keeps the window open.
  bool beginClose();
  void finishClose();
  void startCloser();
  void quitFromTray();
  // Quits as the tray's quit does; before the window is up, as soon as it is.
  void requestQuit();
  void showWindow();
  // Waits for a shut-down started by beginClose.
  void joinClose();
  int closeState() const { return closing_.load(); }
  void setBackground(bool on) { background_.store(on); }
  bool background() const { return background_.load(); }

  // ---- tray ----
  // What the window's start needs to start the tray (none when never set).
  void setTrayStart(traystate::TrackerPtr tracker, std::shared_ptr<const config::Config> cfg, TrayRunner run);
  void startTray();
  bool iconLive() const;
  void adoptIcon(std::shared_ptr<tray> t);
  void closeIcon();
  desktop::TrayPrefs TrayPrefs() const;
  desktop::TrayPrefs SetTrayPrefs(bool icon, bool closeToTray);
  desktop::NotificationPrefs NotificationPrefs() const;
  desktop::NotificationPrefs SetNotificationPrefs(const desktop::NotificationPrefs& p);

  // ---- bound methods ----
  Result<std::string> PickWorkspace();
  void OpenExternal(std::string_view url);
  Result<std::string> SaveText(std::string_view name, std::string_view content);
  Result<PluginExport> SavePluginExport(std::string_view name);
  void MinimiseWindow();
  void ToggleMaximiseWindow();
  bool IsWindowMaximised();
  void CloseWindow();
  // The page's title bar held down: the window follows the pointer.
  void DragWindow();
  // The version switch (app_versions.cc).
  VersionHub Versions();
  Result<> PinVersion(std::string_view version);
  // On success the program closes and the call returns only once the window has gone.
  Result<> GoToVersion(std::string_view version);
  // The crash reports kept in the home folder, newest first, as the page lists them.
  std::string CrashReports() const;
  // The page's answer to a "quillmot:remote-ask" question.
  void AnswerRemote(std::string_view id, bool ok, std::string_view text);
  // Runs the named method with its JSON arguments; the result's JSON.
  Result<std::string> call(std::string_view name, const nlohmann::json& args);

  std::string currentRoot() const;

 private:
  struct pump {
    CancelFunc cancel;
    std::shared_ptr<serve::FrameChannel> frames;  // set once subscribed
    std::jthread thread;
  };
  void pumpEvents(const Context& ctx, serve::RuntimePtr rt, std::shared_ptr<pump> p);
  void emitUpdate(const UpdateProgress& p);
  Error failUpdate(std::string_view version, Error err);
  Result<> applyDownloaded(const update::Line& line, const update::Artifact& a);
  void handOver();
  void startRemotePump(const serve::Runtime& rt);

  serve::Hub* hub_ = nullptr;
  std::shared_ptr<askBroker> asks_;  // under mu_
  i18n::Messages say_;
  std::atomic<bool> background_{false};
  mutable std::mutex mu_;
  platform::Window* ctx_ = nullptr;       // under mu_
  Context windowCtx_;                     // ends with the window
  CancelFunc endWindow_;
  std::map<std::string, std::shared_ptr<pump>> pumps_;  // under mu_
  std::atomic<int> closing_{0};  // 0 open, 1 closing, 2 closed
  std::atomic<bool> quitRequested_{false};
  // Started from the window's thread or a termination request's, joined by
  // the one that ends the loop: under closerMu_.
  std::mutex closerMu_;
  std::jthread closer_;
  std::shared_ptr<tray> icon_;  // under mu_
  traystate::TrackerPtr tracker_;
  std::shared_ptr<const config::Config> trayCfg_;
  TrayRunner runTray_;
  Release release_ = BuiltRelease();
};

// Fits the window to 90 % of its screen when it is larger, centres and shows it.
void fitWindow(platform::Window& w);

}  // namespace qm::desktop
