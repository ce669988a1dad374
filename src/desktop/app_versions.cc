// The version switch of the App: the bound methods Versions, PinVersion and
// GoToVersion, and the hand-over to a started installer.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/config.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "desktop/app.h"
#include "desktop/start.h"
#include "desktop/update/cache.h"
#include "desktop/versions.h"
#include "log/log.h"

namespace qm::desktop {

namespace {

// Bounds a whole GoToVersion, from fetching the manifest to the end of the download.
constexpr auto kSwitchDeadline = std::chrono::minutes(30);
// Bounds the index check in Versions(), so a page that asks for the list is not left waiting on a
// dead network.
constexpr auto kListDeadline = std::chrono::seconds(15);
constexpr auto kSmallAttempt = std::chrono::seconds(5);

// A missing or non-string argument becomes "". GoToVersion refuses that with a message, while
// PinVersion stores it as an empty pin.
std::string versionArg(const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) return "";
  return args[0].get<std::string>();
}

// Gives null when the client cannot be built. kestryUpdaterOfKind uses it for the fallback client
// only, so a failure here does not stop an update; the main client's failure does.
std::shared_ptr<const netclient::Client> updateClient(const netclient::ProxySpec& proxy, bool ipv4) {
  auto c = netclient::NewHTTPClient(std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(10),
                                    Duration(0), ipv4, proxy);
  return c ? std::shared_ptr<const netclient::Client>(*c) : nullptr;
}

}  // namespace

std::string ToJSON(const VersionHub& h) {
  // The ordered kind keeps the keys in the order they are assigned, so the text sent to the page
  // is the same for the same hub.
  nlohmann::ordered_json j;
  j["current"] = h.Current;
  j["pinned"] = h.Pinned;
  j["stalePin"] = h.StalePin;
  j["latest"] = h.Latest;
  j["newer"] = h.Newer;
  j["versions"] = nlohmann::ordered_json::array();
  for (const auto& v : h.Versions) {
    j["versions"].push_back({{"version", v.Version},
                             {"tag", v.Tag},
                             {"publishedAt", v.PublishedAt},
                             {"notes", v.Notes},
                             {"current", v.Current},
                             {"older", v.Older}});
  }
  // The key is left out when there is no error, so the page can test for its presence.
  if (!h.Err.empty()) j["err"] = h.Err;
  return j.dump();
}

// Key order is fixed here too, and a test compares the whole text. "err" appears only when there
// is a message.
std::string ToJSON(const UpdateProgress& p) {
  nlohmann::ordered_json j;
  j["version"] = p.Version;
  j["phase"] = p.Phase;
  j["received"] = p.Received;
  j["total"] = p.Total;
  if (!p.Err.empty()) j["err"] = p.Err;
  return j.dump();
}

update::Line kestryLine() { return update::Line{{"quillmot-kestry.exe"}, true}; }

std::string updateUserAgent() { return fmt::format("Quillmot-Kestry/{} ({}/{})", kVersion, "windows", "amd64"); }

netclient::ProxySpec proxySpecForUpdates() {
  auto cfg = config::Load();
  // A config that cannot be loaded must not block updates, so the proxy falls back to "auto".
  if (!cfg) return netclient::ProxySpec{.mode = "auto"};
  return cfg->NetworkProxySpec();
}

// Turns the index into rows for the page, newest first, with the running version marked. With
// v2.8.0 and v3.0.0 in the index and v2.9.0 running, the rows are v3.0.0, v2.9.0 (Current) and
// v2.8.0 (Older).
std::vector<VersionEntry> versionRows(const std::vector<update::IndexEntry>& entries, std::string_view running) {
  std::vector<VersionEntry> rows;
  bool sawRunning = false;
  for (const auto& e : entries) {
    VersionEntry row{e.Version, e.Tag, e.PublishedAt, "", false, false};
    // The comparison takes "2.9.0" and "v2.9.0" as the same version, so a plain string comparison
    // would list the running one twice.
    if (update::SameVersion(e.Version, running)) {
      row.Current = true;
      sawRunning = true;
    } else {
      row.Older = update::CompareVersions(e.Version, running) < 0;
    }
    rows.push_back(std::move(row));
  }
  // A running version that the index does not list gets a row of its own. It is added before the
  // sort, so it lands in its place by version. A blank one adds nothing, so the list may be empty.
  if (!sawRunning && !ascii::TrimSpace(running).empty()) {
    rows.push_back(VersionEntry{std::string(running), "", "", "", true, false});
  }
  // The stable sort keeps entries of equal version in the order of the index.
  std::stable_sort(rows.begin(), rows.end(), [](const VersionEntry& a, const VersionEntry& b) {
    return update::CompareVersions(a.Version, b.Version) > 0;
  });
  return rows;
}

Result<update::Updater> kestryUpdaterOfKind(std::string_view target, std::string_view cacheDir, std::string_view kind,
                                            std::string_view indexURL, std::string_view publicKey) {
  const netclient::ProxySpec proxy = proxySpecForUpdates();
  QM_ASSIGN_OR_RETURN(auto http, netclient::NewHTTPClient(std::chrono::seconds(30), std::chrono::seconds(30),
                                                          std::chrono::seconds(10), Duration(0), false, proxy));
  update::Options o;
  o.Current = std::string(kVersion);
  // The wanted version goes in as the pin, so the updater is aimed at that version and not at the
  // latest one.
  o.Pinned = std::string(target);
  o.IndexURL = std::string(indexURL);
  o.HTTP = std::move(http);
  // Built like the main client except that its ipv4 argument is true.
  o.Fallback = updateClient(proxy, true);
  o.CacheDir = std::string(cacheDir);
  o.Kind = std::string(kind);
  o.UserAgent = updateUserAgent();
  o.AttemptTimeout = kSmallAttempt;
  o.PublicKey = std::string(publicKey);
  return update::Updater(std::move(o));
}

// The outer optional says whether the name belongs to this group: nullopt means that it does not,
// and the caller can look elsewhere. The inner Result is the method's outcome, with an empty
// string for the two methods that have nothing to return.
std::optional<Result<std::string>> callVersions(App& app, std::string_view name, const nlohmann::json& args) {
  if (name == "Versions") return Result<std::string>(ToJSON(app.Versions()));
  if (name == "PinVersion") {
    if (auto r = app.PinVersion(versionArg(args)); !r) return Result<std::string>(Fail(r.error()));
    return Result<std::string>(std::string());
  }
  if (name == "GoToVersion") {
    if (auto r = app.GoToVersion(versionArg(args)); !r) return Result<std::string>(Fail(r.error()));
    return Result<std::string>(std::string());
  }
  return std::nullopt;
}

// Has no failing result: a client or index error ends up in Err, next to a list that holds just
// the running version. A config that cannot be loaded only leaves Pinned empty.
VersionHub App::Versions() {
  VersionHub hub;
  hub.Current = std::string(kVersion);
  auto cfg = config::Load();
  if (cfg) hub.Pinned = std::string(ascii::TrimSpace(cfg->DesktopPinnedVersion()));
  auto onlyRunning = [&](std::string err) {
    hub.Err = std::move(err);
    hub.Versions = versionRows({}, hub.Current);
    return hub;
  };
  auto client = netclient::NewHTTPClient(std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(10),
                                         Duration(0), false, proxySpecForUpdates());
  if (!client) return onlyRunning(client.error().Message());
  update::Options o;
  o.Current = hub.Current;
  o.Pinned = hub.Pinned;
  o.IndexURL = release_.IndexURL;
  o.HTTP = *client;
  // Derived from windowCtx_, so the check ends with the window or after 15 seconds, whichever
  // comes first.
  auto [ctx, cancel] = WithTimeout(windowCtx_, kListDeadline);
  auto [st, err] = update::Updater(std::move(o)).Check(ctx);
  cancel();
  if (err) return onlyRunning(err.Message());
  hub.Latest = st.Latest;
  hub.Newer = st.Newer;
  hub.StalePin = st.StalePin;
  hub.Versions = versionRows(st.Versions, hub.Current);
  return hub;
}

// Loading, changing and saving happen under one edit lock, so an edit made elsewhere under the
// same lock is not overwritten with old values.
Result<> App::PinVersion(std::string_view version) {
  const config::EditRelease release = config::LockUserConfigEdits();
  // Releases the lock on each way out, including the early returns below.
  struct unlock {
    const config::EditRelease& r;
    ~unlock() { r(); }
  } unlocker{release};
  // Taking the lock returns no error itself. The failure is recorded apart and has to be asked for
  // before anything is written.
  if (Error locked = config::recordedUserConfigEditLockFailure()) return Fail(Wrap(locked, "save user config"));
  const std::string path = config::userConfigPath();
  if (ascii::TrimSpace(path).empty()) return Failf("cannot resolve user config path");
  config::Config cfg = config::loadForEdit(path, true);
  cfg.SetDesktopPinnedVersion(ascii::TrimSpace(version));
  return config::SaveTo(cfg, path);
}

// Without a window the event is dropped.
void App::emitUpdate(const UpdateProgress& p) {
  if (platform::Window* w = context()) w->Emit("qm:update", ToJSON(p));
}

// Hands the error back unchanged after telling the page and the log, so a caller can report and
// return it in one step.
Error App::failUpdate(std::string_view version, Error err) {
  emitUpdate(UpdateProgress{std::string(version), "error", 0, 0, err.Message()});
  log::Warn("kestry: update", {{"version", std::string(version)}, {"err", err}});
  return err;
}

Result<> App::applyDownloaded(const update::Line& line, const update::Artifact& a) { return line.RunInstaller(a.Path); }

void App::handOver() {
  log::Info("kestry: update: the installer runs; every pane saves its session and the program ends");
  // The program ends as the tray's quit ends it: every pane saves its
  // session, every thread is joined and the process leaves from its main
  // thread with status 0. The page gets no answer: this returns once the
  // window has gone.
  requestQuit();
  // Blocks the calling thread until the window's context ends, so the quit has to be requested
  // first.
  windowCtx_.Wait();
}

// The steps run in a fixed order: check the request, fetch the manifest, save the pin, download,
// start the installer, then end the program. Each step must succeed before the next, so the
// program ends only once an installer has started.
Result<> App::GoToVersion(std::string_view raw) {
  const std::string version(ascii::TrimSpace(raw));
  if (version.empty()) return Failf("没有指定要切换到的版本");
  // Asking for the running version succeeds at once, with no event and no change to the pin.
  if (update::SameVersion(version, kVersion)) return {};
  const update::Line line = kestryLine();
  const update::Layout layout = update::Here(line);
  if (layout.Root.empty()) return Failf("认不出当前安装位置，无法切换版本");
  // From here on, a failure reaches the page as an "error" event as well as through the returned
  // error. The returns above send no event.
  auto fail = [&](Error err) { return Fail(failUpdate(version, std::move(err))); };

  auto cacheDir = update::CacheDir();
  if (!cacheDir) return fail(cacheDir.error());
  auto updater = kestryUpdaterOfKind(version, *cacheDir, "", release_.IndexURL, release_.PublicKey);
  if (!updater) return fail(updater.error());
  auto [ctx, cancel] = WithTimeout(windowCtx_, kSwitchDeadline);
  struct release {
    CancelFunc& c;
    ~release() { c(); }
  } done{cancel};
  auto manifest = updater->ManifestFor(ctx, version);
  if (!manifest) return fail(manifest.error());
  // The version exists but has nothing to install on this platform. The message gives the
  // manifest's download page, and the pin stays as it was.
  if (!manifest->asset()) {
    return fail(
        Errorf("{} 没有 {} 的可安装包，请到 {} 手动下载", version, update::kPlatformKey, manifest->DownloadPage));
  }
  // Saved before the download, so the choice stays in the config even when the download or the
  // installer fails.
  if (auto pinned = PinVersion(version); !pinned) return fail(pinned.error());

  // Remembers the size for the phases after the download, which then show as complete: a total of
  // 500 gives 500/500. If progress is never called, as with a cached installer, they show 0/0.
  int64_t lastTotal = 0;
  auto progress = [&](int64_t received, int64_t total) {
    lastTotal = total;
    emitUpdate(UpdateProgress{version, "downloading", received, total, ""});
  };
  auto phase = [&](std::string_view name) {
    // The progress callback already reports this phase, with real counts.
    if (name == "downloading") return;
    emitUpdate(UpdateProgress{version, std::string(name), lastTotal, lastTotal, ""});
  };
  auto artifact = updater->DownloadManifest(ctx, *manifest, progress, phase);
  if (!artifact) return fail(artifact.error());
  if (auto started = applyDownloaded(line, *artifact); !started) return fail(started.error());
  // Sent before the hand-over, because no event can reach the page once the window has gone.
  emitUpdate(UpdateProgress{version, "relaunching", 0, 0, ""});
  handOver();
  return {};
}

}  // namespace qm::desktop
