#include "serve/serve_mode.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/config.h"
#include "config/load.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "history/history.h"
#include "log/log.h"
#include "platform/heap.h"
#include "platform/host.h"
#include "sandbox/resolve.h"
#include "serve/auth.h"
#include "serve/hub.h"
#include "serve/listener.h"
#include "serve/server.h"
#include "url/net.h"

namespace qm::serve {

namespace {

// The token in the file, or a new one written there (0600) when it is missing.
Result<std::string> tokenFromFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string token(ascii::TrimSpace(data));
    if (token.empty()) return Failf("serve: token file {} is empty; delete it to get a new token", path);
    return token;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string token = GenerateToken();
  QM_TRY(fileutil::AtomicWriteFile(path, token + "\n", 0600));
  return token;
}

bool loopbackAddress(std::string_view addr) {
  auto hp = url::SplitHostPort(addr);
  return hp && isLoopbackHost(hp->host);
}

}  // namespace

// The shared history catalog's queued work, then its close, under one 2 s
// deadline: a slow flush leaves the close an ended context, and the close
// still forgets the catalog.
void CloseProcessCatalogs() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  (void)history::FlushSharedCatalog(ctx);
  (void)history::CloseSharedCatalog(ctx);
  cancel();
}

std::string SessionDirFor(std::string_view root) {
  std::string dir = config::ProjectSessionDir(root);
  return dir.empty() ? config::SessionDir() : dir;
}

std::string DefaultTokenFile() {
  std::string home = config::storageRootDir("home");
  return home.empty() ? std::string() : (std::filesystem::path(home) / "serve-token").string();
}

Error RunServe(const Context& ctx, const ServeFlags& flags, const RuntimeFactory& factory, std::string_view version) {
  // Start-up reads the configuration in several steps within milliseconds
  // of each other; one read serves them all unless a step writes it.
  std::optional<config::LoadReuse> loadReuse(std::in_place);
  auto cfg = config::Load();
  config::ServeConfig sc = cfg ? cfg->Serve : config::ServeConfig{};
  if (!cfg) log::Warn("serve: configuration not loaded; serving with defaults", {{"err", cfg.error()}});
  // The runtime build resolves the shell with a child process; it runs
  // beside the rest of start-up instead of in its way.
  sandbox::ShellWarmup shellWarmup =
      cfg ? sandbox::PrewarmShell(cfg->Tools.Shell.Prefer, cfg->Tools.Shell.Path) : sandbox::PrewarmShell("", "");

  std::string mode_text = !flags.Auth.empty() ? flags.Auth : (!sc.AuthMode.empty() ? sc.AuthMode : "token");
  auto mode = NormalizeAuthMode(mode_text);
  if (!mode) return Wrap(mode.error(), "serve");
  if (*mode == "none" && !loopbackAddress(flags.Addr)) {
    return Errorf("serve: --auth none is allowed only on a loopback address, not {}", flags.Addr);
  }

  AuthOptions auth;
  auth.Mode = *mode;
  auth.BehindProxy = sc.BehindProxy;
  if (*mode == "token") {
    std::string file = flags.TokenFile;
    if (file.empty() && ascii::TrimSpace(sc.Token).empty()) file = DefaultTokenFile();
    if (!file.empty()) {
      auto token = tokenFromFile(file);
      if (!token) return token.error();
      auth.Token = *token;
      log::Info("serve: access token", {{"file", file}});
    } else {
      auth.Token = sc.Token;
    }
  } else if (*mode == "password") {
    auth.PasswordHash = sc.PasswordHash;
    std::string home = config::storageRootDir("home");
    auto secret = LoadOrCreateCookieSecret((std::filesystem::path(home) / "serve-cookie-secret").string());
    if (!secret) return secret.error();
    auth.CookieSecret = *secret;
  }

  auto listener = Listen(flags.Addr);
  if (!listener) return Wrap(listener.error(), "serve");
  // The port file is written as soon as the socket listens: clients connect
  // at once and their requests wait in the backlog while the runtime is
  // built (its environment probes included), instead of polling for the file.
  const std::string addr = (*listener)->Addr();
  if (!flags.PortFile.empty()) {
    if (auto r = fileutil::AtomicWriteFile(flags.PortFile, addr + "\n", 0600); !r) return r.error();
  }
  struct PortFileOnFailure {
    const std::string& path;
    bool serving = false;
    ~PortFileOnFailure() {
      std::error_code ec;
      if (!serving && !path.empty()) std::filesystem::remove(path, ec);
    }
  } portFile{flags.PortFile};

  std::error_code ec;
  std::string root = std::filesystem::current_path(ec).string();
  HubOptions ho;
  ho.Auth = std::move(auth);
  ho.LoopbackOnly = (*listener)->Loopback();
  ho.Surface = surface::kServe;
  ho.Build = factory;
  ho.Version = std::string(version);
  // Any client the gate lets in may open panes in other folders already.
  ho.Grant = [](const ServerPtr& s) { s->AllowWorkspaceSwitch(); };
  Hub hub(std::move(ho));

  auto bc = std::make_shared<Broadcaster>();
  RuntimeOptions ro;
  ro.Version = std::string(version);
  ro.WorkspaceRoot = root;
  ro.SessionDir = SessionDirFor(root);
  ro.Sink = bc;
  ro.Wallets = hub.Wallets();
  auto rt = factory(ctx, ro);
  if (!rt) return Wrap(rt.error(), "serve: build runtime");
  control::SessionAPIPtr api = rt->Controller;
  ServerOptions so;
  so.LoopbackOnly = (*listener)->Loopback();
  auto srv = Server::New(api, bc, std::move(so));
  srv->AdoptRuntime(*rt);
  srv->SetRuntimeFactory(factory, std::string(version));
  // New sessions start in the user's default approval mode, as the desktop's do.
  srv->ApplyToolApprovalMode(config::DesktopDefaultToolApprovalMode(cfg ? &*cfg : nullptr));
  auto first = hub.Adopt(srv, bc);
  if (!first) {
    // The last session is written by someone else: this pane starts a new one.
    log::Warn("serve: session is written by someone else; starting a new session", {{"err", first.error()}});
    Error err = api->NewSession();
    if (!err) {
      first = hub.Adopt(srv, bc);
      if (!first) err = first.error();
    }
    if (err) {
      srv->ClosePane();
      return Wrap(err, "serve: session lease");
    }
  }
  hub.StartRecoveryGC(ctx);
  loadReuse.reset();
  // A loopback server offers the key setup page when its model lacks a key.
  hub.EnableProviderSetupForListener(addr);

  portFile.serving = true;
  if (!flags.PidFile.empty()) {
    if (auto r = fileutil::AtomicWriteFile(flags.PidFile, fmt::format("{}\n", platform::ProcessID()), 0600); !r) {
      return r.error();
    }
  }
  log::Info("serve: listening", {{"addr", addr}, {"auth", hub.AuthMode()}});
  // What building the runtime allocated and freed goes back before the long idle.
  platform::ReleaseFreeHeap();

  Error err = hub.RunGracefulListener(ctx, **listener);
  hub.Shutdown();
  CloseProcessCatalogs();
  return err;
}

}  // namespace qm::serve
