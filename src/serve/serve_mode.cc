#include "serve/serve_mode.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/config.h"
#include "config/load.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "history/history.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/confined_root.h"
#include "platform/heap.h"
#include "platform/host.h"
#include "platform/process.h"
#include "sandbox/resolve.h"
#include "sandbox/sandbox.h"
#include "secrets/secrets.h"
#include "serve/http/auth.h"
#include "serve/http/listener.h"
#include "serve/hub/hub.h"
#include "serve/routes/provider_setup.h"
#include "serve/routes/server.h"
#include "storage/running.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::serve {

namespace {

// What the user must act on: a plain sentence on standard error, to be read
// and copied as it stands (the log's lines are for the rest).
void tellUser(std::string_view text) {
  fmt::print(stderr, "quillmot serve: {}\n", text);
  std::fflush(stderr);
}

// The token in the file; a new one when the file is missing, which the
// caller writes once the server listens.
struct FileToken {
  std::string token;
  bool fresh = false;
};

Result<FileToken> tokenFromFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string token(ascii::TrimSpace(data));
    if (token.empty()) return Failf("serve: token file {} is empty; delete it to get a new token", path);
    return FileToken{std::move(token), false};
  }
  return FileToken{GenerateToken(), true};
}

Result<> writeTokenFile(const std::string& path, const std::string& token) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return fileutil::AtomicWriteFile(path, token + "\n", 0600);
}

// Who serves a workspace folder, beside its sessions: the address stays
// after the server ends, so the next start takes the same port when it is
// free (an open page reconnects), and a second server in the folder says
// where the first one is.
struct ServeRecord {
  uint32_t pid = 0;
  uint64_t started = 0;
  std::string addr;

  bool live() const { return pid != 0 && started != 0 && platform::ProcessStartTime(pid) == started; }
};

// The record as its file holds it.
struct serveRecordFile {
  uint64_t pid = 0;
  uint64_t started = 0;
  std::string addr{};
};

std::string serveRecordPath(const std::string& sessionDir) {
  return sessionDir.empty() ? std::string() : (std::filesystem::path(sessionDir) / "serve.json").string();
}

// The file's members in its key order.
struct serveRecordFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("addr", r.addr);
    v.Uint("pid", r.pid);
    v.Uint("started", r.started);
  }
};

// Nothing known from a missing, damaged or foreign file.
ServeRecord readServeRecord(const std::string& path) {
  if (path.empty()) return {};
  // Our own small record; bounded all the same, never waiting on a FIFO.
  auto text = platform::ReadRegularFile(path, 64 << 10);
  if (!text) return {};
  auto doc = json::Decode(*text);
  if (!doc || !doc->is_object()) return {};
  auto rec = json::Record::Root(*doc, "serveRecord", "serve.serveRecord");
  if (!rec) return {};
  serveRecordFile f;
  if (!json::FieldReader(*rec).Fill(f, serveRecordFields{}) || f.pid > UINT32_MAX) return {};
  return {static_cast<uint32_t>(f.pid), f.started, std::move(f.addr)};
}

void writeServeRecord(const std::string& path, const ServeRecord& r) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The layout it always had: two spaces, HTML characters as they are.
  json::Writer w({.escape_html = false, .prefix = "", .indent = "  ", .multiline = false, .trailing_newline = true});
  json::FieldWriter(w).Record(serveRecordFile{r.pid, r.started, r.addr}, serveRecordFields{});
  auto data = std::move(w).Finish();
  if (!data) return;
  // Unsynced: after the machine goes down a lost record costs only the port.
  if (auto wr = fileutil::AtomicWriteFileUnsynced(path, *data, 0600); !wr) {
    log::Debug("serve: record the address", {{"err", wr.error()}});
  }
}

// A listen address that asks for any free port ("127.0.0.1:0").
bool anyPort(std::string_view addr) {
  auto hp = url::SplitHostPort(addr);
  return hp && (hp->port.empty() || hp->port == "0");
}

}  // namespace

std::string ListenAddress(std::string_view addr) {
  std::string_view a = ascii::TrimSpace(addr);
  if (!a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos) return fmt::format("127.0.0.1:{}", a);
  return std::string(a);
}

bool LoopbackAddress(std::string_view addr) {
  auto hp = url::SplitHostPort(addr);
  return hp && isLoopbackHost(hp->host);
}

// The shared history catalog closed, its queued work left undone: the
// catalog is a projection of the transcripts, which are saved, and the next
// open's scan of its roots indexes what changed. An exit never waits for an
// index, however long the transcript; the close still has its 2 s deadline.
void CloseProcessCatalogs() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  (void)history::CloseSharedCatalog(ctx);
  cancel();
}

std::string DefaultTokenFile() {
  std::string home = config::storageRootDir("home");
  return home.empty() ? std::string() : (std::filesystem::path(home) / "serve-token").string();
}

std::string OpenAddressLine(std::string_view addr, std::string_view authMode, std::string_view tokenFile) {
  std::string line = fmt::format("open http://{}/ in a browser", addr);
  if (authMode == "token") {
    line += tokenFile.empty() ? "; the access token is serve.token of config.toml"
                              : fmt::format("; the access token is in {}", tokenFile);
  } else if (authMode == "password") {
    line += " and sign in with the password";
  }
  return line;
}

// Whatever admits a caller to this server is no confined command's to read,
// wherever the user keeps it.
static void hideCredentialsFromCommands(const std::string& tokenFile, bool password) {
  std::error_code ec;
  if (!tokenFile.empty()) sandbox::HideFromCommands(std::filesystem::absolute(tokenFile, ec).lexically_normal().string());
  if (std::string conf = config::userConfigPath(); !conf.empty()) sandbox::HideFromCommands(std::move(conf));
  if (password) {
    if (std::string home = config::storageRootDir("home"); !home.empty()) {
      sandbox::HideFromCommands((std::filesystem::path(home) / "serve-cookie-secret").string());
    }
  }
}

Error RunServe(const Context& ctx, const ServeFlags& flags, const RuntimeFactory& factory, std::string_view version) {
  // What killed runs left is old by definition: the sweep lists shared
  // folders such as /tmp beside the start, not in its way. Joined when the
  // server returns, never left running into the program's exit.
  std::jthread startupSweep([beside = std::vector<std::string>{flags.PortFile, flags.PidFile, flags.TokenFile}] {
    SweepStartupTemporaries(beside);
  });
  // Known to the other servers of the home from now on, session or not.
  storage::RegisterRunningServer();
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
  // So is the question whether this host can confine a command (bubblewrap
  // started once a process): the build then finds the answer waiting.
  std::jthread confinementCheck;
  if (cfg && cfg->BashMode() == "enforce") {
    confinementCheck = std::jthread([] { (void)sandbox::HostSupportsConfinement(); });
  }

  const std::string listenAddr = ListenAddress(flags.Addr);
  std::string mode_text = !flags.Auth.empty() ? flags.Auth : (!sc.AuthMode.empty() ? sc.AuthMode : "token");
  auto mode = NormalizeAuthMode(mode_text);
  if (!mode) return Wrap(mode.error(), "serve");
  if (*mode == "none" && !LoopbackAddress(listenAddr)) {
    return Errorf("serve: --auth none is allowed only on a loopback address, not {}", flags.Addr);
  }

  AuthOptions auth;
  std::string tokenFile;  // where the token is kept; empty when it comes from serve.token
  bool freshToken = false;
  auth.Mode = *mode;
  auth.BehindProxy = sc.BehindProxy;
  if (*mode == "token") {
    std::string file = flags.TokenFile;
    if (file.empty() && ascii::TrimSpace(sc.Token).empty()) file = DefaultTokenFile();
    if (!file.empty()) {
      auto token = tokenFromFile(file);
      if (!token) return token.error();
      auth.Token = token->token;
      freshToken = token->fresh;
      tokenFile = file;
    } else {
      auth.Token = sc.Token;
    }
  } else if (*mode == "password") {
    // Without a hash no password can sign in: the page would refuse everyone.
    if (ascii::TrimSpace(sc.PasswordHash).empty()) {
      return Errorf(
          "serve: --auth password needs a password, and none is set: put its bcrypt hash in {} as\n"
          "  [serve]\n  password_hash = \"$2y$...\"\n"
          "(`htpasswd -nbB x 'your password' | cut -d: -f2`, from apache2-utils, prints one), or use --auth token",
          config::userConfigPath());
    }
    auth.PasswordHash = sc.PasswordHash;
    std::string home = config::storageRootDir("home");
    auto secret = LoadOrCreateCookieSecret((std::filesystem::path(home) / "serve-cookie-secret").string());
    if (!secret) return secret.error();
    auth.CookieSecret = *secret;
  }

  hideCredentialsFromCommands(tokenFile, *mode == "password");

  std::error_code ec;
  std::string root = std::filesystem::current_path(ec).string();
  const std::string recordPath = serveRecordPath(SessionDirFor(root));
  const ServeRecord previous = readServeRecord(recordPath);
  std::string otherServer;
  const auto self = static_cast<uint32_t>(platform::ProcessID());
  if (previous.live() && previous.pid != self) {
    otherServer = fmt::format(
        "another quillmot serve (pid {}) already serves this folder at http://{}/; turns of both "
        "go into sessions of one workspace: use that one, or stop it first",
        previous.pid, previous.addr);
  }
  Result<std::unique_ptr<Listener>> listener = Fail(Errorf("serve: not listening"));
  // The port this workspace had last time, when it is free: the page left
  // open reconnects.
  if (anyPort(listenAddr) && otherServer.empty() && LoopbackAddress(previous.addr) && LoopbackAddress(listenAddr)) {
    listener = Listen(previous.addr);
  }
  if (!listener) listener = Listen(listenAddr);
  if (!listener) {
    if (!anyPort(listenAddr) && listener.error().Message().find("in use") != std::string::npos) {
      return Wrap(listener.error(), "serve: the port of --addr {} is taken; omit --addr for a free port", flags.Addr);
    }
    return Wrap(listener.error(), "serve");
  }
  if (!LoopbackAddress((*listener)->Addr())) {
    tellUser(fmt::format("listening beyond this machine at {}: anyone who can reach this address may try the token, "
                         "and whoever holds it reads and edits this workspace and runs commands in it; use a loopback "
                         "address (the default) or a tunnel unless that is meant",
                         (*listener)->Addr()));
  }
  if (freshToken) {
    if (auto r = writeTokenFile(tokenFile, auth.Token); !r) return r.error();
  }
  // Whoever holds it drives this workspace: a command that prints the file
  // shows the model a placeholder.
  secrets::RegisterSecretValue("serve.token", auth.Token);
  if (!tokenFile.empty()) log::Info("serve: access token", {{"file", tokenFile}});
  // The port file is written as soon as the socket listens: clients connect
  // at once and their requests wait in the backlog while the runtime is
  // built (its environment probes included), instead of polling for the file.
  const std::string addr = (*listener)->Addr();
  // The port and pid files stand for this running process: whole for a
  // reader, but not flushed (when the machine goes down, so does the server).
  if (!flags.PortFile.empty()) {
    if (auto r = fileutil::AtomicWriteFileUnsynced(flags.PortFile, addr + "\n", 0600); !r) return r.error();
  }
  // Said as soon as it listens, so a second server started meanwhile finds it.
  if (otherServer.empty()) writeServeRecord(recordPath, ServeRecord{self, platform::ProcessStartTime(self), addr});
  struct PortFileOnFailure {
    const std::string& path;
    bool serving = false;
    ~PortFileOnFailure() {
      std::error_code ec;
      if (!serving && !path.empty()) std::filesystem::remove(path, ec);
    }
  } portFile{flags.PortFile};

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
  auto autoStart = std::make_shared<PaneAutoStart>();
  ro.AutoStart = autoStart;
  auto rt = factory(ctx, ro);
  if (!rt) return Wrap(rt.error(), "serve: build runtime");
  if (!otherServer.empty()) {
    tellUser(otherServer);
    rt->LoadWarnings.push_back(otherServer);
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Text = otherServer;
    bc->Emit(e);
  }
  control::SessionAPIPtr api = rt->Controller;
  ServerOptions so;
  so.LoopbackOnly = (*listener)->Loopback();
  so.AutoStart = autoStart;
  auto srv = Server::New(api, bc, std::move(so));
  srv->AdoptRuntime(*rt);
  srv->SetRuntimeFactory(factory, std::string(version));
  // New sessions start in the user's default approval mode, as the desktop's do.
  srv->SetToolApprovalMode(config::DesktopDefaultToolApprovalMode(cfg ? &*cfg : nullptr));
  auto first = hub.Adopt(srv, bc);
  if (!first) {
    // The last session is written by someone else: this pane starts a new one.
    log::Warn("serve: session is written by someone else; starting a new session", {{"err", first.error()}});
    Error err = api->Lifecycle().switching().NewSession();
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
  // A configured provider without its key is told now, not at the first turn.
  if (auto [setup, enabled] = srv->providerSetupSnapshot(); enabled && setup.Required && setup.ConfigFile.empty()) {
    tellUser(missingKeyText(setup));
  }

  portFile.serving = true;
  if (!flags.PidFile.empty()) {
    if (auto r = fileutil::AtomicWriteFileUnsynced(flags.PidFile, fmt::format("{}\n", platform::ProcessID()), 0600);
        !r) {
      return r.error();
    }
  }
  log::Info("serve: listening", {{"addr", addr}, {"auth", hub.AuthMode()}});
  fmt::print("{}\n", OpenAddressLine(addr, hub.AuthMode(), tokenFile));
  std::fflush(stdout);
  // What building the runtime allocated and freed goes back before the long idle.
  platform::ReleaseFreeHeap();

  Error err = hub.RunGracefulListener(ctx, **listener);
  // The address stays for the next start; the process is gone.
  if (otherServer.empty()) writeServeRecord(recordPath, ServeRecord{0, 0, addr});
  hub.Shutdown();
  CloseProcessCatalogs();
  return err;
}

}  // namespace qm::serve
