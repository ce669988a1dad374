#include "storage/storage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/atomic.h"
#include "json/decode.h"
#include "text/rfc3339.h"

namespace qm::storage {

namespace fs = std::filesystem;

std::optional<Marker> ReadMarker(std::string_view dir) {
  std::ifstream in(fs::path(dir) / kMarkerName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body(64 * 1024, '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<size_t>(in.gcount()));
  auto doc = json::Decode(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Marker m;
  auto root = doc->find("root");
  if (root == doc->end() || !root->is_string()) return std::nullopt;
  m.Root = root->get<std::string>();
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
  const auto ids = config::RootIDs();
  if (std::find(ids.begin(), ids.end(), m.Root) == ids.end()) return std::nullopt;
  return m;
}

bool WriteMarker(std::string_view dir, const Marker& m) {
  nlohmann::ordered_json j;
  j["root"] = m.Root;
  if (!m.From.empty()) j["from"] = m.From;
  j["written"] = text::RFC3339UTC(m.Written);
  return static_cast<bool>(fileutil::AtomicWriteFile(fs::path(dir) / kMarkerName, j.dump(2) + "\n", 0600));
}

void RecordRelocatedRoots() {
  if (!config::cleanEnvDir("QUILLMOT_HOME").empty() || !config::cleanEnvDir("QUILLMOT_STATE_HOME").empty()) return;
  for (const auto& id : config::RootIDs()) {
    const std::string dir = config::configuredRootDir(id);
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec) || ReadMarker(dir)) continue;
    // A marker that cannot be written is simply not there.
    (void)WriteMarker(dir, Marker{id, "", std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())});
  }
}

}  // namespace qm::storage
