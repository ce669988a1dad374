// The window's version switch: the published versions, the pin, and the
// switch to another version (download, verify, start the installer, hand
// over). Progress reaches the page as the window event "qm:update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/update/catalog.h"
#include "desktop/update/install.h"
#include "netclient/proxy.h"

namespace qm::desktop {

class App;

struct VersionEntry {
  std::string Version{};
  std::string Tag{};
  std::string PublishedAt{};
  std::string Notes{};
  bool Current = false;
  bool Older = false;
};

struct VersionHub {
  std::string Current{};
  std::string Pinned{};
  bool StalePin = false;
  std::string Latest{};
  bool Newer = false;
  std::vector<VersionEntry> Versions{};
  std::string Err{};
};
std::string ToJSON(const VersionHub& h);

struct UpdateProgress {
  std::string Version{};
  std::string Phase{};
  int64_t Received = 0;
  int64_t Total = 0;
  std::string Err{};
};
std::string ToJSON(const UpdateProgress& p);

// The edition's install description.
update::Line kestryLine();
// The configuration's proxy policy; "auto" when the configuration does not load.
netclient::ProxySpec proxySpecForUpdates();
// Rows newest first; the running version listed exactly once.
std::vector<VersionEntry> versionRows(const std::vector<update::IndexEntry>& entries, std::string_view running);
Result<update::Updater> kestryUpdaterOfKind(std::string_view target, std::string_view cacheDir, std::string_view kind,
                                            std::string_view indexURL, std::string_view publicKey);
// The bound methods Versions, PinVersion and GoToVersion by name; nothing for other names.
std::optional<Result<std::string>> callVersions(App& app, std::string_view name, const nlohmann::json& args);
// "Quillmot-Kestry/v2.9.0 (windows/amd64)".
std::string updateUserAgent();

}  // namespace qm::desktop
