/*
 * Runs the desktop program from launch to exit code. start opens the crash log, installs crash
 * capture and calls run, which claims the single instance, loads the configuration, builds the
 * first runtime and the hub, adopts that runtime's session as the window's pane and then blocks in
 * RunWindow. The same sink decorators wrap the first pane here and later panes through the hub.
 * Locals are declared in the order teardown needs: the bridge goes first, then the hub is shut
 * down, and the App outlives both.
 */
#include "desktop/start.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "boot/roots.h"
#include "config/config.h"
#include "config/load.h"
#include "config/storage.h"
#include "crashreport/capture.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/crashlog.h"
#include "desktop/decorate.h"
#include "desktop/identity.h"
#include "desktop/instance.h"
#include "desktop/paths.h"
#include "desktop/remote_attach.h"
#include "desktop/window_telemetry.h"
#include "i18n/messages.h"
#include "installlayout/installlayout.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/installer.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "serve/http/auth.h"
#include "serve/http/broadcaster.h"
#include "serve/hub/hub.h"
#include "serve/routes/server.h"
#include "serve/routes/workspaces.h"
#include "storage/running.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

std::string homeRoot() { return std::string(ascii::TrimSpace(config::storageRootDir("home"))); }

// The first remembered workspace that is still a folder.
std::string lastWorkspace() {
  for (const std::string& dir : serve::Workspaces()) {
    // With an error code is_directory does not throw, so a folder that is gone or cannot be read
    // is just skipped.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return "";
}

// Tries to adopt the session; if that fails, moves the controller to a new session and tries once
// more. Only the failure of NewSession or of the second try reaches the caller.
Error adoptWindowPane(serve::Hub& hub, const serve::ServerPtr& server, const serve::BroadcasterPtr& bc,
                      const control::SessionAPIPtr& controller) {
  auto first = hub.Adopt(server, bc);
  if (first) return Error();
  log::Warn("kestry: the last session is still being written; opening a new one", {{"err", first.error()}});
  if (Error err = controller->Lifecycle().switching().NewSession()) return err;
  auto again = hub.Adopt(server, bc);
  return again ? Error() : again.error();
}

}  // namespace

Error run(std::ostream& writer, const serve::RuntimeFactory& factory) { return run(writer, factory, BuiltRelease()); }

Error run(std::ostream& writer, const serve::RuntimeFactory& factory, const Release& release) {
  return run(writer, factory, release, Background());
}

Error run(std::ostream& writer, const serve::RuntimeFactory& factory, const Release& release, const Context& stop) {
  const std::string home = homeRoot();
  auto app = std::make_shared<App>(i18n::English(), release);

  // One instance per home: a second launch hands over before it builds
  // anything, so it never takes or opens a session of its own.
  std::unique_ptr<platform::SingleInstance> instance;
  // A non-empty QUILLMOT_DEV skips the claim, so such a build can run beside another instance of
  // the same home.
  if (platform::Getenv("QUILLMOT_DEV").empty()) {
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    // The callback may come at a time when the App is already gone, so it holds it weakly and then
    // does nothing.
    std::weak_ptr<App> weak = app;
    // The running instance ignores the hand-over's arguments and folder: it only comes to the front.
    auto claimed =
        platform::ClaimSingleInstance(singleInstanceID(home), {}, cwd, [weak](std::vector<std::string>, std::string) {
          log::Info("kestry: raised the window for a second launch");
          if (auto a = weak.lock()) a->showWindow();
        });
    if (!claimed) return claimed.error();
    // An empty claim without an error means that another instance has the home. That counts as
    // success, so start returns 0.
    if (!*claimed) {
      log::Info("kestry: handed over to the running instance");
      return Error();
    }
    // instance is declared before the hub and its guard, so it is destroyed only after the hub has
    // been shut down.
    instance = std::move(*claimed);
  }

  {
    auto shell = appidentity::SystemShell();
    applyAppIdentity(writer, *shell, installlayout::ResolveInstallRoot);
  }
  // The optional lets this object end in the middle of the function: it lives from before the
  // first config::Load until the window's pane is adopted, and an early return ends it as well.
  std::optional<config::LoadReuse> loadReuse(std::in_place);
  auto cfg = config::Load();
  if (!cfg) return cfg.error();

  // The desktop's sink decoration of every pane, outermost first: the
  // tray-state watcher, then the notifications.
  auto tracker = std::make_shared<traystate::Tracker>();
  // The lambda holds the tracker and the notifications by value, because the hub keeps a copy of
  // it for panes opened later.
  auto decorateSink = [tracker, notifications = windowNotifications(&*cfg)](const serve::BroadcasterPtr& b) {
    return decorateWindowSink(tracker, notifications, b);
  };
  // The telemetry counter is the outermost of the desktop's decorators.
  const SinkDecorator counted = windowTelemetry(*cfg, release.TelemetryBase);
  auto bc = std::make_shared<serve::Broadcaster>();
  event::SinkPtr sink = counted(decorateSink(bc));

  const std::string root = boot::resolveWorkspaceRoot(lastWorkspace());
  serve::SweepStartupTemporaries({});
  storage::RegisterRunningServer();
  serve::RuntimeOptions ro;
  ro.Version = std::string(kVersion);
  ro.WorkspaceRoot = root;
  ro.SessionDir = serve::SessionDirFor(root);
  ro.Surface = surface::kDesktop;
  ro.Sink = sink;
  ro.Stderr = &writer;
  // The same object goes into the runtime's options here and into the server's options below, so
  // both sides work with one shared state.
  auto autoStart = std::make_shared<serve::PaneAutoStart>();
  ro.AutoStart = autoStart;
  auto rt = factory(Background(), ro);
  if (!rt) return rt.error();
  control::SessionAPIPtr api = rt->Controller;

  // The catalog of the configured language (en or zh; anything else lets the environment decide).
  std::string lang = ascii::ToLower(ascii::TrimSpace(cfg->DesktopLanguage()));
  app->setSay(i18n::CatalogFor(lang == "en" || lang == "zh" ? lang : "", platform::Getenv));
  app->setTrayStart(tracker, std::make_shared<const config::Config>(*cfg), platform::RunTray);

  // No socket serves the window: only the page of the window's own scheme
  // reaches the handler, so the gate is open whatever [serve] says for `quillmot serve`.
  serve::HubOptions ho;
  ho.Auth.Mode = "none";
  ho.LoopbackOnly = false;
  ho.Grant = [](const serve::ServerPtr& s) {
    s->AllowWorkspaceSwitch();
    s->AllowAccountAuth();
    s->AllowProviderEdit();
    s->EnableProviderSetup();
  };
  // The hub's callbacks hold the App weakly, so they do not keep it alive and do nothing once it
  // is gone.
  std::weak_ptr<App> weakApp = app;
  ho.OnOpen = [weakApp](const serve::Runtime& r) {
    if (auto a = weakApp.lock()) a->startPump(r);
  };
  ho.OnClose = [weakApp, tracker](const serve::Runtime& r) {
    if (auto a = weakApp.lock()) a->stopPump(r);
    // Removes the pane's entry from the tray tracker. A runtime without Events has no key to
    // remove it by.
    if (r.Events) traystate::Tracker::Drop(tracker.get(), paneKey(r.Events));
  };
  ho.DecorateSink = [counted, decorateSink](const serve::BroadcasterPtr& b) { return counted(decorateSink(b)); };
  ho.Surface = surface::kDesktop;
  ho.Build = factory;
  ho.Version = std::string(kVersion);
  remote::attach::Options remoteOpts;
  remoteOpts.Version = std::string(kVersion);
  remoteOpts.LocalBinary = siblingCLI();
  std::weak_ptr<App> windowOf = app;
  RemoteParts remoteParts = NewRemoteParts(
      [windowOf]() -> platform::Window* {
        auto a = windowOf.lock();
        // A null window makes the broker refuse a question at once instead of waiting for a page
        // that cannot answer.
        return a ? a->context() : nullptr;
      },
      std::move(remoteOpts));
  app->setAsks(remoteParts.asks);
  ho.Remote = remoteParts.link;
  serve::Hub hub(std::move(ho));
  // The App gets a plain pointer to a local object; the guard below sets it back to null before
  // the hub is destroyed.
  app->setHub(&hub);

  serve::ServerOptions so;
  so.Auth.Mode = "none";
  so.LoopbackOnly = false;
  so.Surface = surface::kDesktop;
  so.AutoStart = autoStart;
  auto srv = serve::Server::New(api, bc, std::move(so));
  srv->SetPaneSink(sink);
  srv->AdoptRuntime(*rt);
  srv->SetRuntimeFactory(factory, std::string(kVersion));
  srv->SetToolApprovalMode(config::DesktopDefaultToolApprovalMode(&*cfg));
  // The guard that shuts the hub down does not exist yet, so the pane is closed by hand on this
  // path.
  if (Error err = adoptWindowPane(hub, srv, bc, api)) {
    srv->ClosePane();
    return err;
  }
  hub.StartRecoveryGC(Background());
  loadReuse.reset();

  serve::Handler handler = hub.Handler();
  // A termination request closes the program as its window's close does:
  // every pane saves its session and gives its lease back.
  App* closing = app.get();
  // The callback holds a plain App pointer, so unwatch must remove it before run lets go of the
  // App.
  const uint64_t onStop = stop.OnDone([closing] { closing->requestQuit(); });
  struct stopWatch {
    const Context& stop;
    uint64_t reg;
    ~stopWatch() { stop.RemoveOnDone(reg); }
  } unwatch{stop, onStop};
  // Runs on every return from here on. It first waits for a close still in progress, then shuts
  // the hub down and only then clears the App's pointer. OnShutdown may have shut the hub down
  // already, so Shutdown has to bear a second call.
  struct shutdownOnExit {
    serve::Hub& hub;
    App& app;
    ~shutdownOnExit() {
      app.joinClose();
      hub.Shutdown();
      app.setHub(nullptr);
    }
  } guard{hub, *app};

  // A front end's built files on disk win; without them the window shows the
  // built-in page, served by its own pane as `quillmot serve` serves it.
  std::string files;
  // files stays empty when no front end is found, and the bridge gets that empty string.
  if (auto found = frontendAssets()) {
    files = std::move(*found);
  } else {
    log::Info("kestry: the window shows the built-in page", {{"err", found.error()}});
  }

  Error windowErr;
  {
    // The inner block destroys the bridge before the guard shuts down the hub whose handler it
    // uses.
    Bridge bridge(*app, handler, files);
    platform::WindowOptions wo;
    wo.Title = "Quillmot Kestry";
    wo.Width = 1440;
    wo.Height = 900;
    wo.MinWidth = 760;
    wo.MinHeight = 480;
    wo.Frameless = true;
    wo.StartHidden = true;
    wo.ContextMenu = true;
    wo.FileDrop = true;
    wo.Scheme = std::string(kScheme);
    wo.Host = std::string(kSchemeHost);
    wo.Start = "/";
    wo.Assets = bridge.assets();
    wo.Calls = bridge.calls();
    App* a = app.get();
    wo.OnStartup = [a](platform::Window& w) { a->onStartup(w); };
    wo.OnBeforeClose = [a] { return a->beginClose(); };
    // Capturing the hub and the bridge by reference works because RunWindow returns before either
    // is destroyed. The bridge is stopped before the hub, and the process-wide catalogs are closed
    // last, after the panes that may use them.
    wo.OnShutdown = [a, &hub, &bridge] {
      a->closeIcon();
      a->onShutdown();
      bridge.stop();
      hub.Shutdown();
      serve::CloseProcessCatalogs();
    };
    wo.OnForeignNavigation = [a](std::string u) { a->OpenExternal(u); };
    // Blocks until the window has ended. The error is kept outside the block so that it survives
    // the bridge.
    windowErr = platform::RunWindow(std::move(wo));
  }
  return windowErr;
}

int start(const serve::RuntimeFactory& factory) { return start(factory, BuiltRelease()); }

int start(const serve::RuntimeFactory& factory, const Release& release) {
  return start(factory, release, Background());
}

int start(const serve::RuntimeFactory& factory, const Release& release, const Context& stop) {
  const std::string home = homeRoot();
  // The log comes first so that later failures have a place to go. If opening it fails, the writer
  // is still used and the reason becomes its first message.
  auto [log, logErr] = openCrashLog(home);
  std::ostream& writer = *log.Writer;
  if (logErr) writer << "quillmot-next: crash log: " << logErr.Message() << "\n";
  auto closeLog = log.Close;
  // Installed before run, so a crash during startup is covered as well. BeforeExit closes the same
  // log that the normal way out closes below.
  crashreport::InstallCrashCapture(
      {.Home = home, .Version = std::string(kVersion), .Source = "kestry", .Label = "Kestry", .BeforeExit = closeLog});
  Error err = run(writer, factory, release, stop);
  int code = 0;
  if (err) {
    writer << "quillmot-next: " << err.Message() << "\n";
    code = 1;
  }
  // Nothing may be written to writer after this, so the error of run is reported above.
  closeLog();
  return code;
}

}  // namespace qm::desktop
