#include "desktop/app.h"
#include "platform/signals.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/storage.h"
#include "crashreport/report.h"
#include "pluginpkg/export.h"
#include "pluginpkg/state.h"
#include "desktop/remote_ask.h"
#include "desktop/remote_pump.h"
#include "log/log.h"
#include "platform/installer.h"
#include "text/quote.h"
#include "text/printf.h"
#include "url/url.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// Delivers each event to one subscriber alone, unnumbered.
class pumpOnlySink final : public event::Sink {
 public:
  pumpOnlySink(serve::BroadcasterPtr bc, std::shared_ptr<serve::FrameChannel> ch)
      : bc_(std::move(bc)), ch_(std::move(ch)) {}
  void Emit(event::Event e) override { bc_->EmitTo(ch_, e); }

 private:
  serve::BroadcasterPtr bc_;
  std::shared_ptr<serve::FrameChannel> ch_;
};

std::string argText(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return "";
  return args[i].get<std::string>();
}

bool argFlag(const nlohmann::json& args, size_t i) {
  return args.is_array() && i < args.size() && args[i].is_boolean() && args[i].get<bool>();
}

std::string quoteJSON(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// What the user chose in a save dialog, replaced whole, readable by others.
Result<> writeChosenFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  out << bytes;
  out.close();
  if (!out) return Fail(Errorf("write {}: failed", path));
  ::chmod(path.c_str(), 0644);
  return Ok();
}

}  // namespace

App::App(i18n::Messages say) : App(std::move(say), BuiltRelease()) {}

App::App(i18n::Messages say, Release release) : say_(std::move(say)), release_(std::move(release)) {
  auto [ctx, cancel] = WithCancel(Background());
  windowCtx_ = ctx;
  endWindow_ = cancel;
}

App::~App() {
  closeIcon();
  endWindow_();
  joinClose();
}

platform::Window* App::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

void App::onStartup(platform::Window& w) {
  // The toolkit's start clears this thread's signal mask: termination
  // requests go back to the waiter that closes the program.
  platform::KeepShutdownSignalsBlocked();
  {
    std::lock_guard lock(mu_);
    ctx_ = &w;
  }
  fitWindow(w);
  if (hub_) {
    for (const auto& rt : hub_->Runtimes()) startPump(*rt);
  }
  // Without a tray closing always quits.
  startTray();
  if (quitRequested_.load()) quitFromTray();
}

void App::onShutdown() {
  std::map<std::string, std::shared_ptr<pump>> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  endWindow_();
  for (auto& [id, p] : pumps) {
    p->cancel();
    if (p->thread.joinable()) p->thread.join();
  }
  std::lock_guard lock(mu_);
  ctx_ = nullptr;
}

// ---- pumps ----

void App::startPump(const serve::Runtime& rt) {
  if (rt.ID.empty()) return;
  if (!rt.Local()) return startRemotePump(rt);
  if (!rt.Server || !rt.Events) return;
  std::lock_guard lock(mu_);
  if (!ctx_ || pumps_.contains(rt.ID)) return;
  auto [ctx, cancel] = WithCancel(windowCtx_);
  auto p = std::make_shared<pump>();
  p->cancel = cancel;
  serve::RuntimePtr shared = hub_ ? hub_->Get(rt.ID) : nullptr;
  if (!shared) shared = std::make_shared<serve::Runtime>(rt);
  pumps_[rt.ID] = p;
  p->thread = std::jthread([this, ctx, shared, p] { pumpEvents(ctx, shared, p); });
}

void App::startRemotePump(const serve::Runtime& rt) {
  auto [ep, remote] = rt.Remote();
  if (!remote) return;
  std::lock_guard lock(mu_);
  if (!ctx_ || pumps_.contains(rt.ID)) return;
  auto [ctx, cancel] = WithCancel(windowCtx_);
  auto p = std::make_shared<pump>();
  p->cancel = cancel;
  pumps_[rt.ID] = p;
  p->thread = std::jthread([this, ctx, ep, id = rt.ID] {
    pumpRemoteEvents(ctx, ep, id, [this](std::string_view name, std::string_view text) {
      if (auto* w = context()) w->Emit(name, text);
    });
  });
}

void App::setAsks(std::shared_ptr<askBroker> asks) {
  std::lock_guard lock(mu_);
  asks_ = std::move(asks);
}

void App::AnswerRemote(std::string_view id, bool ok, std::string_view text) {
  std::shared_ptr<askBroker> asks;
  {
    std::lock_guard lock(mu_);
    asks = asks_;
  }
  if (asks) asks->answer(std::string(id), ok, std::string(text));
}

void App::stopPump(const serve::Runtime& rt) {
  std::shared_ptr<pump> p;
  {
    std::lock_guard lock(mu_);
    auto it = pumps_.find(rt.ID);
    if (it == pumps_.end()) return;
    p = it->second;
    pumps_.erase(it);
  }
  p->cancel();
  if (p->thread.joinable() && p->thread.get_id() != std::this_thread::get_id()) p->thread.join();
}

void App::restartPump(const serve::Runtime& rt) {
  stopPump(rt);
  startPump(rt);
}

void App::pumpEvents(const Context& ctx, serve::RuntimePtr rt, std::shared_ptr<pump> p) {
  serve::BroadcasterPtr bc = rt->Events;
  std::shared_ptr<serve::FrameChannel> frames;
  serve::Broadcaster::Unsubscribe unsubscribe;
  auto subscribe = [&] {
    // Live frames only: earlier ones stay with the replay route.
    auto sub = bc->SubscribeFrom(0);
    frames = sub.first;
    unsubscribe = std::move(sub.second);
  };
  // Subscribing and the replay of open prompts happen under the controller's
  // prompt lock, so each open prompt reaches the pump exactly once.
  if (auto ctl = rt->Server->ctl()) {
    ctl->Approvals().ReplayPendingPromptsWith([&]() -> event::SinkPtr {
      subscribe();
      {
        std::lock_guard lock(mu_);
        p->frames = frames;
      }
      return std::make_shared<pumpOnlySink>(bc, frames);
    });
  }
  if (!frames) {
    subscribe();
    std::lock_guard lock(mu_);
    p->frames = frames;
  }
  const std::string name = "qm:event:" + rt->ID;
  Clock& clock = DefaultClock();
  Time nextTick = clock.Now() + kWatermarkEvery;
  std::vector<serve::Frame> ready;
  while (!ctx.Done()) {
    Duration wait = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(nextTick - clock.Now()));
    ready.clear();
    auto got = frames->ReceiveAll(ready, ctx, wait);
    if (got == ChanStatus::kCanceled || got == ChanStatus::kClosed) break;
    platform::Window* w = context();
    if (got == ChanStatus::kTimeout) {
      nextTick = clock.Now() + kWatermarkEvery;
      if (w) w->Emit(name, fmt::format(R"({{"kind":"stream_watermark","seq":{}}})", bc->Watermark()));
      continue;
    }
    if (!w) continue;
    for (const auto& f : ready) {
      if (f.Data) w->Emit(name, *f.Data);
    }
  }
  if (unsubscribe) unsubscribe();
}

void App::replayPrompts(std::string_view pane) {
  if (!hub_) return;
  serve::RuntimePtr rt = hub_->Get(pane.empty() ? std::string_view() : pane);
  if (pane.empty()) {
    auto all = hub_->Runtimes();
    rt = all.empty() ? nullptr : all.front();
  }
  if (!rt) return;
  if (!rt->Local()) {
    restartPump(*rt);
    return;
  }
  if (!rt->Server) return;
  // Into the pane's own sink: every subscriber of the pane sees the open
  // approvals and questions again, the window's pumps and the page's streams.
  if (auto ctl = rt->Server->ctl()) ctl->Approvals().ReplayPendingPrompts();
}

// ---- closing ----

bool App::beginClose() {
  // Hidden only while a tray icon can bring the window back.
  if (background_.load() && closing_.load() == 0 && iconLive()) {
    if (auto* w = context()) w->Hide();
    return true;
  }
  int expected = 0;
  if (closing_.compare_exchange_strong(expected, 1)) {
    startCloser();
    return true;
  }
  return expected == 1;
}

void App::finishClose() {
  log::Info("kestry: closing: every pane saves its session");
  if (hub_) hub_->Shutdown();
  closing_.store(2);
  if (auto* w = context()) w->Quit();
}

void App::quitFromTray() {
  if (!context()) return;
  int expected = 0;
  if (!closing_.compare_exchange_strong(expected, 1)) return;
  startCloser();
}

void App::startCloser() {
  // Held while the thread starts: the close it runs ends the loop, whose
  // thread then joins it and must find it in place.
  std::lock_guard lock(closerMu_);
  closer_ = std::jthread([this] { finishClose(); });
}

void App::requestQuit() {
  quitRequested_.store(true);
  quitFromTray();
}

void App::joinClose() {
  std::jthread closer;
  {
    std::lock_guard lock(closerMu_);
    if (!closer_.joinable() || closer_.get_id() == std::this_thread::get_id()) return;
    closer = std::move(closer_);
  }
  closer.join();
}

void App::showWindow() {
  platform::Window* w = context();
  if (!w) return;
  w->Unminimise();
  w->Show();
  w->SetAlwaysOnTop(true);
  w->SetAlwaysOnTop(false);
}

// ---- bound methods ----

std::string App::currentRoot() const {
  if (!hub_) return "";
  for (const auto& rt : hub_->localRuntimes()) {
    if (!rt->Server) continue;
    if (auto ctl = rt->Server->ctl()) {
      std::string root = ctl->Queries().WorkspaceRoot();
      if (!root.empty()) return root;
    }
  }
  return "";
}

Result<std::string> App::PickWorkspace() {
  platform::Window* w = context();
  if (!w) return std::string();
  std::string dir = currentRoot();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) dir.clear();
  auto picked = w->PickFolder(say_.PickWorkspaceTitle, dir, true);
  if (!picked) {
    log::Warn("kestry: folder picker", {{"err", picked.error()}});
    return Fail(picked.error());
  }
  return *picked;
}

void App::OpenExternal(std::string_view raw) {
  platform::Window* w = context();
  if (!w) return;
  auto u = url::Parse(raw);
  if (u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
    w->OpenURL(u->String());
    return;
  }
  log::Warn("kestry: refused to open a link", {{"url", std::string(raw)}});
}

Result<std::string> App::SaveText(std::string_view name, std::string_view content) {
  platform::Window* w = context();
  if (!w) return std::string();
  if (ascii::TrimSpace(content).empty()) return Fail(Errorf("nothing to save"));
  QM_ASSIGN_OR_RETURN(std::string path, w->SaveFile(name, "保存"));
  if (ascii::TrimSpace(path).empty()) return std::string();
  QM_TRY(writeChosenFile(path, content));
  return path;
}

Result<PluginExport> App::SavePluginExport(std::string_view name) {
  platform::Window* w = context();
  if (!w) return PluginExport{};
  const std::string home = config::storageRootDir("home");
  QM_ASSIGN_OR_RETURN(pluginpkg::State state, pluginpkg::LoadState(home));
  const pluginpkg::InstalledPlugin* found = nullptr;
  for (const auto& p : state.Plugins) {
    if (p.Name == name) found = &p;
  }
  if (!found) return Fail(Error::New(text::Sprintf("plugin %q is not installed", name)));
  QM_ASSIGN_OR_RETURN(pluginpkg::ExportResult zip, pluginpkg::Export(name, pluginpkg::ResolveRoot(home, found->Root)));
  QM_ASSIGN_OR_RETURN(std::string path, w->SaveFile(std::string(name) + ".zip", "导出插件包"));
  PluginExport out{.Path = "", .Required = std::move(zip.Variables)};
  if (ascii::TrimSpace(path).empty()) return out;
  QM_TRY(writeChosenFile(path, zip.Zip));
  out.Path = std::move(path);
  return out;
}

std::string App::CrashReports() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& k : crashreport::Kept(config::storageRootDir("home"))) {
    out.push_back({{"name", k.Name},
                   {"source", k.Parsed.Source},
                   {"version", k.Parsed.Version},
                   {"occurredAt", k.Parsed.OccurredAt},
                   {"errorType", k.Parsed.ErrorType},
                   {"topFrame", k.Parsed.TopFrame},
                   {"text", k.Text}});
  }
  return out.dump();
}

void App::MinimiseWindow() {
  if (auto* w = context()) w->Minimise();
}

void App::ToggleMaximiseWindow() {
  if (auto* w = context()) w->ToggleMaximise();
}

bool App::IsWindowMaximised() {
  auto* w = context();
  return w && w->IsMaximised();
}

void App::CloseWindow() {
  if (auto* w = context()) w->Quit();
}

void App::DragWindow() {
  if (auto* w = context()) w->StartMoveDrag();
}

Result<std::string> App::call(std::string_view name, const nlohmann::json& args) {
  if (name == "PickWorkspace") {
    QM_ASSIGN_OR_RETURN(std::string p, PickWorkspace());
    return quoteJSON(p);
  }
  if (name == "OpenExternal") {
    OpenExternal(argText(args, 0));
    return std::string();
  }
  if (name == "SaveText") {
    QM_ASSIGN_OR_RETURN(std::string p, SaveText(argText(args, 0), argText(args, 1)));
    return quoteJSON(p);
  }
  if (name == "SavePluginExport") {
    QM_ASSIGN_OR_RETURN(PluginExport e, SavePluginExport(argText(args, 0)));
    return nlohmann::json({{"path", e.Path}, {"required", e.Required}}).dump();
  }
  if (name == "MinimiseWindow") {
    MinimiseWindow();
    return std::string();
  }
  if (name == "ToggleMaximiseWindow") {
    ToggleMaximiseWindow();
    return std::string();
  }
  if (name == "IsWindowMaximised") return std::string(IsWindowMaximised() ? "true" : "false");
  if (name == "CloseWindow") {
    CloseWindow();
    return std::string();
  }
  if (name == "DragWindow") {
    DragWindow();
    return std::string();
  }
  if (name == "TrayPrefs") return ToJSON(TrayPrefs());
  auto flag = [&](size_t i) { return argFlag(args, i); };
  if (name == "SetTrayPrefs") return ToJSON(SetTrayPrefs(flag(0), flag(1)));
  if (name == "NotificationPrefs") return ToJSON(NotificationPrefs());
  if (name == "SetNotificationPrefs") {
    return ToJSON(SetNotificationPrefs(
        {.Enabled = flag(0), .TurnDone = flag(1), .ApprovalRequest = flag(2), .AskRequest = flag(3)}));
  }
  if (name == "CrashReports") return CrashReports();
  if (auto r = callVersions(*this, name, args)) return *r;
  if (name == "AnswerRemote") {
    bool ok = args.is_array() && args.size() > 1 && args[1].is_boolean() && args[1].get<bool>();
    AnswerRemote(argText(args, 0), ok, argText(args, 2));
    return std::string();
  }
  return Fail(Errorf("unknown method {}", text::Quote(name)));
}

// ---- fitting ----

void fitWindow(platform::Window& w) {
  auto screens = w.Screens();
  if (!screens || screens->empty()) {
    log::Debug("kestry: no screen geometry, keeping default window size",
               {{"err", screens ? Errorf("no screens") : screens.error()}});
    w.Show();
    return;
  }
  const platform::ScreenGeometry* s = &screens->front();
  for (const auto& sc : *screens) {
    if (sc.Current) {
      s = &sc;
      break;
    }
  }
  const int sw = s->LogicalWidth && s->LogicalHeight ? s->LogicalWidth : s->Width;
  const int sh = s->LogicalWidth && s->LogicalHeight ? s->LogicalHeight : s->Height;
  const platform::WindowSize cur = w.Size();
  int nw = cur.Width, nh = cur.Height;
  if (sw > 0 && sw * 90 / 100 < cur.Width) nw = sw * 90 / 100;
  if (sh > 0 && sh * 90 / 100 < cur.Height) nh = sh * 90 / 100;
  if (nw != cur.Width || nh != cur.Height) {
    log::Info("kestry: window did not fit the screen", {{"screen", fmt::format("{}x{}", sw, sh)},
                                                         {"from", fmt::format("{}x{}", cur.Width, cur.Height)},
                                                         {"to", fmt::format("{}x{}", nw, nh)}});
    w.SetSize(nw, nh);
  }
  w.Centre();
  w.Show();
}

}  // namespace qm::desktop
