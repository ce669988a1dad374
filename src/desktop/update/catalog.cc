/*
 * Reads the release index and the manifests it points to, and picks the version and asset to
 * install. Each request goes through fetchJSON, which caps the body, and then through a parser
 * that refuses deep nesting before decoding. Check and ManifestFor both fetch the index anew, so
 * they keep no state between calls; the one shared object is the default HTTP client. ManifestFor
 * follows an index entry to its manifest, and assetIn then selects the asset that DownloadManifest
 * works on.
 */
#include "desktop/update/catalog.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"

namespace qm::desktop::update {

namespace {

Result<nlohmann::json> decodeDocument(std::string_view data) {
  // Depth is measured on the raw text, so a document nested too deeply is refused before a tree is
  // built from it.
  if (!json::NestingWithin(data, kMaxDocumentDepth)) {
    return Failf("document nests deeper than {} levels", kMaxDocumentDepth);
  }
  return json::Decode(data);
}

Result<> readAsset(const json::Record& r, Asset& a) {
  QM_TRY(r.String("url", a.URL));
  QM_TRY(r.String("sig", a.Sig));
  QM_TRY(r.Int("size", a.Size, "int64"));
  QM_TRY(r.String("sha256", a.SHA256));
  QM_TRY(r.String("install_layout", a.InstallLayout));
  return {};
}

// An absent key leaves out empty, while a key with no assets gives an empty map, so callers can
// tell the two apart. The first bad asset ends the reading with its error.
Result<> readAssets(const json::Record& r, std::string_view key, std::optional<std::map<std::string, Asset>>& out) {
  if (!r.Find(key)) return {};
  out.emplace();
  return r.RecordMap(key, "Asset", "update.Asset", [&](const std::string& name, const json::Record& a) -> Result<> {
    Asset asset;
    QM_TRY(readAsset(a, asset));
    (*out)[name] = std::move(asset);
    return {};
  });
}

Error parseFailure(std::string_view url, const Error& cause) {
  return Error::WithCause(fmt::format("update: parse {}: {}", url, cause.Message()), cause);
}

}  // namespace

std::vector<IndexEntry> Index::Rollbackable(std::string_view current) const {
  std::vector<IndexEntry> out;
  for (const auto& e : Versions) {
    // Newer releases stay in the list too; only the current one is left out.
    if (!SameVersion(e.Version, current)) out.push_back(e);
  }
  return out;
}

std::optional<Asset> Manifest::asset() const {
  auto it = Platforms.find(std::string(kPlatformKey));
  if (it == Platforms.end()) return std::nullopt;
  return it->second;
}

std::optional<Asset> Manifest::NativePackage() const {
  // A manifest without the whole section and one without this platform give the same answer.
  if (!NativePackages) return std::nullopt;
  auto it = NativePackages->find(std::string(kPlatformKey));
  if (it == NativePackages->end()) return std::nullopt;
  return it->second;
}

Result<Index> ParseIndex(std::string_view data) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, decodeDocument(data));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "Index", "update.Index"));
  Index idx;
  QM_TRY(r.Int("schemaVersion", idx.SchemaVersion));
  QM_TRY(r.String("updatedAt", idx.UpdatedAt));
  // Entries are kept as they come, blank fields included; FetchIndex does the filtering.
  QM_TRY(r.Records("versions", "IndexEntry", "update.IndexEntry", [&](const json::Record& e) -> Result<> {
    IndexEntry entry;
    QM_TRY(e.String("version", entry.Version));
    QM_TRY(e.String("tag", entry.Tag));
    QM_TRY(e.String("channel", entry.Channel));
    QM_TRY(e.String("publishedAt", entry.PublishedAt));
    QM_TRY(e.String("manifest", entry.Manifest));
    idx.Versions.push_back(std::move(entry));
    return {};
  }));
  return idx;
}

Result<Manifest> ParseManifest(std::string_view data) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, decodeDocument(data));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "Manifest", "update.Manifest"));
  Manifest m;
  QM_TRY(r.String("version", m.Version));
  QM_TRY(r.String("notes", m.Notes));
  QM_TRY(r.String("pub_date", m.PubDate));
  QM_TRY(r.String("download_page", m.DownloadPage));
  QM_TRY(r.String("release_notes_url", m.ReleaseNotesURL));
  // readAssets fills an optional, but Platforms is a plain map, so the result passes through a
  // local and a missing section ends as an empty map.
  std::optional<std::map<std::string, Asset>> platforms;
  QM_TRY(readAssets(r, "platforms", platforms));
  if (platforms) m.Platforms = std::move(*platforms);
  QM_TRY(readAssets(r, "native_packages", m.NativePackages));
  QM_TRY(readAssets(r, "downloads", m.Downloads));
  return m;
}

// Built on the first call and shared from then on. If the configured client cannot be made, a
// default-constructed one takes its place, so the result is never null.
ClientPtr defaultClient() {
  static const ClientPtr client = [] {
    auto c = netclient::NewHTTPClient(std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(10),
                                      Duration(0), false, netclient::ProxySpec{.mode = "auto"});
    return c ? ClientPtr(*c) : std::make_shared<const netclient::Client>();
  }();
  return client;
}

Result<std::string> fetchJSON(const Context& ctx, const ClientPtr& given, std::string_view url) {
  ClientPtr client = given ? given : defaultClient();
  netclient::Request req;
  req.url = std::string(url);
  QM_ASSIGN_OR_RETURN(netclient::Response resp, client->Do(ctx, std::move(req)));
  // Closes the body on each way out, including the status error. It is declared after resp and so
  // is destroyed before it, while the body still exists.
  struct closer {
    netclient::Body& b;
    ~closer() { b.Close(); }
  } close{*resp.body};
  // Only 200 is accepted; another success code such as 204 is an error too.
  if (resp.status_code != 200) return Failf("update: {}: {}", url, resp.status);
  return netclient::ReadAll(*resp.body, kMaxDocumentBytes);
}

Result<Index> FetchIndex(const Context& ctx, const ClientPtr& client, std::string_view url) {
  if (ascii::TrimSpace(url).empty()) return Failf("update: no catalog URL");
  QM_ASSIGN_OR_RETURN(std::string body, fetchJSON(ctx, client, url));
  auto idx = ParseIndex(body);
  if (!idx) return Fail(parseFailure(url, idx.error()));
  std::vector<IndexEntry> kept;
  for (auto& e : idx->Versions) {
    // Without a version an entry cannot be matched, and without a manifest URL it leads nowhere.
    if (ascii::TrimSpace(e.Version).empty() || ascii::TrimSpace(e.Manifest).empty()) continue;
    kept.push_back(std::move(e));
  }
  idx->Versions = std::move(kept);
  return idx;
}

Result<Manifest> FetchManifestAt(const Context& ctx, const ClientPtr& client, std::string_view url) {
  QM_ASSIGN_OR_RETURN(std::string body, fetchJSON(ctx, client, url));
  auto m = ParseManifest(body);
  if (!m) return Fail(parseFailure(url, m.error()));
  // A document of the right shape can still lack a version; refusing it here means ManifestFor has
  // one to compare.
  if (ascii::TrimSpace(m->Version).empty()) return Failf("update: {} carries no version", url);
  return m;
}

std::pair<UpdateStatus, Error> Updater::Check(const Context& ctx) const {
  UpdateStatus st;
  st.Current = opts_.Current;
  st.Pinned = std::string(ascii::TrimSpace(opts_.Pinned));
  auto idx = FetchIndex(ctx, opts_.HTTP, opts_.IndexURL);
  if (!idx) return {st, idx.error()};
  for (const auto& e : idx->Versions) {
    // Takes the highest version whatever the order of the index; of equal ones the first is kept.
    // With no usable entries Latest stays empty and is passed on like that.
    if (st.Latest.empty() || CompareVersions(e.Version, st.Latest) > 0) st.Latest = e.Version;
  }
  Offer o = OfferFor(opts_.Current, st.Latest, st.Pinned);
  st.Differs = o.Differs;
  st.Newer = o.Newer;
  st.Suggest = o.Suggest;
  st.StalePin = o.StalePin;
  st.Versions = std::move(idx->Versions);
  return {st, Error()};
}

Result<Manifest> Updater::ManifestFor(const Context& ctx, std::string_view version) const {
  QM_ASSIGN_OR_RETURN(Index idx, FetchIndex(ctx, opts_.HTTP, opts_.IndexURL));
  // Points into idx, which must stay alive and unchanged until the manifest is fetched. The first
  // matching entry wins.
  const IndexEntry* found = nullptr;
  for (const auto& e : idx.Versions) {
    if (SameVersion(e.Version, version)) {
      found = &e;
      break;
    }
  }
  if (!found) return Failf("update: {} is not in the published catalog", version);
  QM_ASSIGN_OR_RETURN(Manifest m, FetchManifestAt(ctx, opts_.HTTP, found->Manifest));
  // The manifest is a separate document, so its own version is compared as well; an entry for one
  // release that links to the manifest of another is refused.
  if (!SameVersion(m.Version, version)) return Failf("update: {} resolves to a manifest for {}", version, m.Version);
  return m;
}

// A deb installation looks only at the native packages and never falls back to the tarball. The
// kind returned here is what the cache later stores and compares.
std::optional<std::pair<Asset, std::string>> Updater::assetIn(const Manifest& m) const {
  if (NormalizeKind(opts_.Kind) == "deb") {
    auto a = m.NativePackage();
    if (!a) return std::nullopt;
    return std::pair{*a, std::string("deb")};
  }
  auto a = m.asset();
  if (!a) return std::nullopt;
  return std::pair{*a, std::string("tarball")};
}

}  // namespace qm::desktop::update
