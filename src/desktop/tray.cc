/*
 * Runs the tray icon beside the window and keeps its settings in the user's configuration file.
 * startTray hands two callbacks to the platform's loop, subscribes to the tracker and starts a job
 * poll; the polled count goes into the tracker, whose changes reach the icon through show. Clicks
 * come back through a channel that a separate thread drains and turns into App calls. The App
 * guards its icon pointer with its own mutex, while the tray's mutex guards the last state and the
 * menu handles. Closing cancels the poll and stops the loop before it joins the threads.
 */
#include "desktop/tray.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/edit/edit_shell.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "desktop/app.h"
#include "desktop/tray_icon.h"
#include "log/log.h"
#include "text/printf.h"

namespace qm::desktop {

namespace {

constexpr std::string_view kTrayTitle = "Quillmot Kestry";

// Best effort: the user file is loaded, changed and saved under its edit
// lock, so a pane saving a setting at the same time loses nothing; a refused
// value or a failed save leaves the file as it was and is not reported.
void editUserConfig(const std::function<Result<>(config::Config&)>& change) {
  const std::string path = config::userConfigPath();
  if (ascii::TrimSpace(path).empty()) return;
  // The lock comes before the load, so the copy being changed already holds what the previous
  // holder saved; loading first could write stale settings back over it.
  const config::EditRelease release = config::LockUserConfigEdits();
  config::Config cfg = config::loadForEdit(path, false);
  if (change(cfg)) {
    if (auto saved = config::SaveTo(cfg, path); !saved) {
      log::Debug("kestry: window settings not saved", {{"path", path}, {"err", saved.error()}});
    }
  }
  release();
}

bool trayOff(const config::Config& cfg) { return cfg.DesktopTray() == "off"; }

}  // namespace

std::string ToJSON(const TrayPrefs& p) {
  return nlohmann::ordered_json({{"icon", p.Icon}, {"live", p.Live}, {"closeToTray", p.CloseToTray}}).dump();
}

std::string ToJSON(const NotificationPrefs& p) {
  return nlohmann::ordered_json({{"enabled", p.Enabled},
                                 {"turnDone", p.TurnDone},
                                 {"approvalRequest", p.ApprovalRequest},
                                 {"askRequest", p.AskRequest}})
      .dump();
}

tray::~tray() { close(); }

std::shared_ptr<tray> tray::startTray(App& app, const traystate::TrackerPtr& tracker, const config::Config* cfg,
                                      const i18n::Messages& say, const TrayRunner& run) {
  if (cfg && trayOff(*cfg)) return nullptr;
  // The menu reads the flag once when it is built on the tray's thread.
  app.setBackground(cfg && cfg->DesktopClosesToBackground());
  auto t = std::make_shared<tray>(app, say);
  auto [done, cancel] = WithCancel(Background());
  t->done_ = done;
  t->closeDone_ = cancel;
  // The loop's callbacks and the tracker hold weak pointers, so neither keeps the tray alive, and
  // a late call after its end does nothing.
  std::weak_ptr<tray> weak = t;
  platform::TrayLoop loop = run(
      [weak](platform::Tray& icon) {
        if (auto self = weak.lock()) self->ready(icon);
      },
      // Also when the loop never started (no session bus): the window is then
      // the only way in, so closing it quits.
      [weak] {
        if (auto self = weak.lock()) self->registered_.store(false);
      });
  t->icon_ = loop.Icon;
  t->stop_ = loop.Stop;
  traystate::Tracker::SetOnChange(tracker.get(), [weak](const traystate::State& s) {
    if (auto self = weak.lock()) self->show(s);
  });
  // The thread shares ownership of the tracker but takes a raw tray pointer: a shared one would
  // keep the tray alive, and its destructor, which calls close, would not run.
  t->poll_ = std::jthread([raw = t.get(), tracker] { raw->pollJobs(tracker.get()); });
  return t;
}

void tray::ready(platform::Tray& t) {
  registered_.store(true);
  t.SetIcon(moodIcon(traystate::MoodIdle));
  t.SetTooltip(kTrayTitle);
  t.OnLeftClick([this] { shell_.showWindow(); });
  const platform::TrayItem open = t.AddItem(say_.TrayOpen, "");
  t.AddSeparator();
  const platform::TrayItem status = t.AddItem(say_.TrayIdle, "");
  t.Disable(status);
  const platform::TrayItem stay = t.AddCheckbox(say_.TrayCloseToTray, shell_.background());
  t.AddSeparator();
  const platform::TrayItem quit = t.AddItem(say_.TrayQuit, "");
  traystate::State last;
  {
    std::lock_guard lock(mu_);
    status_ = status;
    stayOpen_ = stay;
    last = last_;
  }
  // A state that arrived before the menu existed was kept in last_; showing it now brings the new
  // icon and status line up to date.
  show(last);
  // Clicks get a thread of their own because a toggle saves the user file and may wait for its
  // edit lock.
  pump_ = std::jthread([this, clicks = t.Clicks(), open, stay, quit] { clickPump(clicks, open, stay, quit); });
}

void tray::clickPump(std::shared_ptr<Channel<platform::TrayItem>> clicks, platform::TrayItem open,
                     platform::TrayItem stay, platform::TrayItem quit) {
  // The loop ends when Receive yields no item; a quit click ends it at once, so later clicks are
  // not handled.
  while (auto item = clicks->Receive()) {
    if (*item == quit) {
      shell_.quitFromTray();
      return;
    }
    if (*item == stay) toggleBackground();
    if (*item == open) shell_.showWindow();
  }
}

void tray::show(const traystate::State& s) {
  platform::TrayItem status;
  {
    // The state is stored even when there is no icon yet, so ready can pick it up. The handle is
    // copied out, and the platform calls below run without the lock.
    std::lock_guard lock(mu_);
    last_ = s;
    status = status_;
  }
  if (!icon_) return;
  icon_->SetIcon(moodIcon(s.Mood()));
  const std::string text = line(s);
  icon_->SetTooltip(std::string(kTrayTitle) + " — " + text);
  if (status) icon_->SetTitle(status, text);
}

std::string tray::line(const traystate::State& s) const {
  std::vector<std::string> parts;
  // Zero counts are left out and the order is fixed, most urgent first: Attention 1, Working 1 and
  // Jobs 0 give two parts joined by a dot, and all three at zero give the idle text.
  if (s.Attention > 0) parts.push_back(text::Sprintf(say_.TrayAttention, s.Attention));
  if (s.Working > 0) parts.push_back(text::Sprintf(say_.TrayWorking, s.Working));
  if (s.Jobs > 0) parts.push_back(text::Sprintf(say_.TrayJobs, s.Jobs));
  if (parts.empty()) return std::string(say_.TrayIdle);
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += " · " + parts[i];
  return out;
}

// Flips the App's flag first, so the next close of the window follows it even if the save fails;
// the tick is then set to match, and the choice is saved last.
void tray::toggleBackground() {
  const bool on = !shell_.background();
  shell_.setBackground(on);
  platform::TrayItem stay;
  {
    std::lock_guard lock(mu_);
    stay = stayOpen_;
  }
  if (stay && icon_) icon_->SetChecked(stay, on);
  editUserConfig([on](config::Config& cfg) { return config::SetDesktopCloseBehavior(cfg, on ? "background" : "quit"); });
}

// Sleeps before each count, so the first one comes after kJobPollEvery. Cancelling done_ makes
// Sleep return false, which ends the thread.
void tray::pollJobs(traystate::Tracker* tracker) {
  while (Sleep(done_, kJobPollEvery)) traystate::Tracker::SetJobs(tracker, runningJobs(&shell_));
}

void tray::close() {
  std::call_once(closed_, [this] {
    closeDone_();
    if (stop_) stop_();
    // Both threads have been told to end by now. A thread cannot join itself, so one that calls
    // close is skipped.
    for (std::jthread* t : {&pump_, &poll_}) {
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
  });
}

int64_t runningJobs(const App* app) {
  if (!app || !app->hub()) return 0;
  int64_t n = 0;
  for (const auto& rt : app->hub()->localRuntimes()) {
    // A runtime without a server or without its ctl adds nothing to the count.
    if (!rt->Server) continue;
    auto ctl = rt->Server->ctl();
    if (!ctl) continue;
    for (const auto& j : ctl->Queries().Jobs()) {
      if (j.Status == jobs::kStatusRunning) ++n;
    }
  }
  return n;
}

// ---- the App's side ----

void App::setTrayStart(traystate::TrackerPtr tracker, std::shared_ptr<const config::Config> cfg, TrayRunner run) {
  tracker_ = std::move(tracker);
  trayCfg_ = std::move(cfg);
  runTray_ = std::move(run);
}

void App::startTray() {
  // Without a runner from setTrayStart there is no tray. With the tray set to "off" a null pointer
  // is adopted, which iconLive reads as not live.
  if (!runTray_) return;
  adoptIcon(tray::startTray(*this, tracker_, trayCfg_.get(), say_, runTray_));
}

bool App::iconLive() const {
  std::lock_guard lock(mu_);
  return icon_ != nullptr && icon_->registered();
}

void App::adoptIcon(std::shared_ptr<tray> t) {
  std::lock_guard lock(mu_);
  icon_ = std::move(t);
}

void App::closeIcon() {
  std::shared_ptr<tray> t;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out first lets close run with mu_ released: it waits for threads that
    // call back into the App.
    t.swap(icon_);
  }
  if (t) t->close();
}

desktop::TrayPrefs App::TrayPrefs() const {
  const std::string path = config::userConfigPath();
  const config::Config cfg = config::loadForEdit(path, false);
  return {.Icon = !trayOff(cfg), .Live = iconLive(), .CloseToTray = background()};
}

desktop::TrayPrefs App::SetTrayPrefs(bool icon, bool closeToTray) {
  // Closing to the tray needs a live icon, or a hidden window could not be reached. Asking for it
  // with the icon switched off therefore stores "quit".
  const bool stay = closeToTray && icon && iconLive();
  setBackground(stay);
  editUserConfig([icon, stay](config::Config& cfg) -> Result<> {
    // A refused value returns here, and editUserConfig then saves neither setting.
    QM_TRY(cfg.SetDesktopTray(icon ? "auto" : "off"));
    return config::SetDesktopCloseBehavior(cfg, stay ? "background" : "quit");
  });
  return TrayPrefs();
}

desktop::NotificationPrefs App::NotificationPrefs() const {
  const config::Config cfg = config::loadForEdit(config::userConfigPath(), false);
  const auto& n = cfg.Notifications;
  return {
      .Enabled = n.Enabled, .TurnDone = n.TurnDone, .ApprovalRequest = n.ApprovalRequest, .AskRequest = n.AskRequest};
}

desktop::NotificationPrefs App::SetNotificationPrefs(const desktop::NotificationPrefs& p) {
  editUserConfig([&p](config::Config& cfg) -> Result<> {
    cfg.Notifications = {
        .Enabled = p.Enabled, .TurnDone = p.TurnDone, .ApprovalRequest = p.ApprovalRequest, .AskRequest = p.AskRequest};
    return {};
  });
  // The answer is read back from the file, so after a failed save the caller sees the old
  // switches.
  return NotificationPrefs();
}

}  // namespace qm::desktop
