// The release index and the per-release manifests of the download service,
// as this program reads them, and the two reading operations of the updater:
// Check (the latest published version and whether to offer it) and
// ManifestFor (the manifest of one chosen version). Both documents are
// outside input: bodies are cut at 1 MiB and nesting is bounded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/update/version.h"
#include "netclient/http.h"

namespace qm::desktop::update {

inline constexpr int64_t kMaxDocumentBytes = 1 << 20;
inline constexpr size_t kMaxDocumentDepth = 32;

struct IndexEntry {
  std::string Version{};
  std::string Tag{};
  std::string Channel{};
  std::string PublishedAt{};
  std::string Manifest{};

  bool IsOlderThan(std::string_view version) const { return CompareVersions(Version, version) < 0; }
};

struct Index {
  int64_t SchemaVersion = 0;
  std::string UpdatedAt{};
  std::vector<IndexEntry> Versions{};

  // The entries, in order, that are not the given version.
  std::vector<IndexEntry> Rollbackable(std::string_view current) const;
};

struct Asset {
  std::string URL{};
  std::string Sig{};
  int64_t Size = 0;
  std::string SHA256{};
  std::string InstallLayout{};
};

struct Manifest {
  std::string Version{};
  std::string Notes{};
  std::string PubDate{};
  std::string DownloadPage{};
  std::string ReleaseNotesURL{};
  std::map<std::string, Asset> Platforms{};
  std::optional<std::map<std::string, Asset>> NativePackages{};
  std::optional<std::map<std::string, Asset>> Downloads{};

  std::optional<Asset> asset() const;
  std::optional<Asset> NativePackage() const;
};

// The documents from their bytes; the parse error of a wrong JSON type or a
// nesting past kMaxDocumentDepth.
Result<Index> ParseIndex(std::string_view data);
Result<Manifest> ParseManifest(std::string_view data);

using ClientPtr = std::shared_ptr<const netclient::Client>;

// The client used where none is given.
ClientPtr defaultClient();

Result<std::string> fetchJSON(const Context& ctx, const ClientPtr& client, std::string_view url);
// Entries with a blank version or manifest are dropped.
Result<Index> FetchIndex(const Context& ctx, const ClientPtr& client, std::string_view url);
Result<Manifest> FetchManifestAt(const Context& ctx, const ClientPtr& client, std::string_view url);

struct Options {
  std::string Current{};
  std::string Pinned{};
  std::string IndexURL{};
  ClientPtr HTTP{};
  ClientPtr Fallback{};
  std::string CacheDir{};
  std::string Kind{};
  std::string UserAgent{};
  Duration AttemptTimeout{0};
  // The minisign public key downloads are verified against (two-line text form).
  std::string PublicKey{};
};

struct UpdateStatus {
  std::string Current{};
  std::string Latest{};
  std::string Pinned{};
  bool Differs = false;
  bool Newer = false;
  bool Suggest = false;
  bool StalePin = false;
  std::vector<IndexEntry> Versions{};
};

// What a download yields: the verified file in the cache.
struct Artifact {
  std::string Version{};
  std::string Path{};
  int64_t Size = 0;
  std::string SHA256{};
  std::string ArtifactKind{};
  std::string SignaturePath{};
};

using ProgressFunc = std::function<void(int64_t received, int64_t total)>;
using PhaseFunc = std::function<void(std::string_view phase)>;

// Holds a copy of its options and nothing else: any number of calls at once.
class Updater {
 public:
  explicit Updater(Options o) : opts_(std::move(o)) {}
  const Options& options() const { return opts_; }

  // On a failure of the index the status holds only Current and Pinned.
  std::pair<UpdateStatus, Error> Check(const Context& ctx) const;
  Result<Manifest> ManifestFor(const Context& ctx, std::string_view version) const;
  // The asset this updater installs and its kind name ("tarball" or "deb").
  std::optional<std::pair<Asset, std::string>> assetIn(const Manifest& m) const;
  // Cache hit, or download, verify and store (see cache.h).
  Result<Artifact> DownloadManifest(const Context& ctx, const Manifest& m, const ProgressFunc& progress,
                                    const PhaseFunc& phase) const;

 private:
  Options opts_{};
};

}  // namespace qm::desktop::update
