/*
 * Reads, checks and writes the JSON marker that ties a folder to a storage root. Decoding is all
 * or nothing: one bad field makes the whole marker count as absent. Stamping relies on that, since
 * it uses the reader as its test: a folder with an undecodable marker gets a new one, while a
 * valid marker is kept whichever root it names.
 */
#include "storage/storage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/atomic.h"
#include "json/decode.h"
#include "json/encode.h"
#include "text/rfc3339.h"

namespace qm::storage {

namespace fs = std::filesystem;

std::optional<Marker> ReadMarker(std::string_view dir) {
  if (dir.empty()) return std::nullopt;
  std::ifstream in(fs::path(dir) / kMarkerName, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads at most 64 KiB; gcount then trims the buffer to what arrived, so a short file leaves no
  // NUL padding for the decoder.
  std::string body(64 * 1024, '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  return decodeMarker(body);
}

std::optional<Marker> decodeMarker(std::string_view body) {
  auto doc = json::Decode(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Marker m;
  auto root = doc->find("root");
  if (root == doc->end() || !root->is_string()) return std::nullopt;
  m.Root = root->get<std::string>();
  // "from" and "written" may be absent, but a present one of the wrong type, or a time that does
  // not parse, rejects the marker.
  if (auto from = doc->find("from"); from != doc->end()) {
    if (!from->is_string()) return std::nullopt;
    m.From = from->get<std::string>();
  }
  if (auto written = doc->find("written"); written != doc->end()) {
    if (!written->is_string()) return std::nullopt;
    auto t = text::ParseRFC3339(written->get<std::string>());
    if (!t) return std::nullopt;
    m.Written = *t;
  }
  // A well-formed marker still fails when its root is not a known ID.
  const auto ids = config::RootIDs();
  if (std::find(ids.begin(), ids.end(), m.Root) == ids.end()) return std::nullopt;
  return m;
}

Error WriteMarker(std::string_view dir, std::string_view root, std::string_view from) {
  // The ordered type keeps insertion order; the plain one would sort "from" ahead of "root".
  nlohmann::ordered_json j;
  j["root"] = std::string(root);
  if (!from.empty()) j["from"] = std::string(from);
  j["written"] = text::RFC3339UTC(DefaultClock().Now());
  auto body = json::EncodeIndent(j, "", "  ");
  if (!body) return body.error();
  // The folder must exist: a marker never creates the folder it describes.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Error::New("write marker: " + std::string(dir) + " is not a directory");
  }
  auto written = fileutil::AtomicWriteFile(fs::path(dir) / kMarkerName, *body + "\n", 0600);
  return written ? Error() : written.error();
}

void RecordRelocatedRoots() {
  if (!config::cleanEnvDir("QUILLMOT_HOME").empty() || !config::cleanEnvDir("QUILLMOT_STATE_HOME").empty()) return;
  for (const auto& id : config::RootIDs()) {
    const std::string dir = config::configuredRootDir(id);
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec) || ReadMarker(dir)) continue;
    // A marker that cannot be written is simply not there.
    (void)WriteMarker(dir, id, "");
  }
}

}  // namespace qm::storage
