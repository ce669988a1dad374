// The tray icon while the window runs: its colour says whether the agent is
// idle, working or waiting for the user; its tooltip and a status line in
// its menu count running and waiting panes and background jobs; its menu
// opens the window, switches closing to the tray and quits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/config.h"
#include "i18n/messages.h"
#include "platform/system_tray.h"
#include "traystate/tracker.h"

namespace qm::desktop {

class App;

inline constexpr auto kJobPollEvery = std::chrono::seconds(5);

// What the two bound methods answer.
struct TrayPrefs {
  bool Icon = false;         // "icon": desktop.tray is not "off"
  bool Live = false;         // "live": a tray icon exists now
  bool CloseToTray = false;  // "closeToTray"
};
std::string ToJSON(const TrayPrefs& p);

// The notification switches ([notifications]) as the window's settings show
// them; the notifications follow them from the next start.
struct NotificationPrefs {
  bool Enabled = false;          // "enabled"
  bool TurnDone = false;         // "turnDone"
  bool ApprovalRequest = false;  // "approvalRequest"
  bool AskRequest = false;       // "askRequest"
};
std::string ToJSON(const NotificationPrefs& p);

// Starts the tray's loop; the platform's RunTray unless a test gives another.
using TrayRunner = std::function<platform::TrayLoop(std::function<void(platform::Tray&)>, std::function<void()>)>;

class tray : public std::enable_shared_from_this<tray> {
 public:
  tray(App& shell, i18n::Messages say) : shell_(shell), say_(std::move(say)) {}
  ~tray();

  // None when the configuration's tray reads "off" (no configuration counts as "auto").
  static std::shared_ptr<tray> startTray(App& app, const traystate::TrackerPtr& tracker, const config::Config* cfg,
                                         const i18n::Messages& say, const TrayRunner& run);

  void show(const traystate::State& s);
  std::string line(const traystate::State& s) const;
  void toggleBackground();
  // Ends the job poll and the tray's loop, which removes the icon.
  void close();
  // The icon is registered and its loop still runs: only then can the user
  // reach a hidden window through it.
  bool registered() const { return registered_.load(); }

 private:
  void ready(platform::Tray& t);
  void clickPump(std::shared_ptr<Channel<platform::TrayItem>> clicks, platform::TrayItem open,
                 platform::TrayItem stay, platform::TrayItem quit);
  void pollJobs(traystate::Tracker* tracker);

  App& shell_;
  i18n::Messages say_;
  std::shared_ptr<platform::Tray> icon_;
  std::function<void()> stop_;
  Context done_;
  CancelFunc closeDone_;
  std::mutex mu_;
  platform::TrayItem status_ = 0;    // under mu_
  platform::TrayItem stayOpen_ = 0;  // under mu_
  traystate::State last_;            // under mu_
  std::jthread pump_;
  std::jthread poll_;
  std::once_flag closed_;
  std::atomic<bool> registered_{false};
};

// The background jobs running for the current sessions of the local panes.
int64_t runningJobs(const App* app);

}  // namespace qm::desktop
