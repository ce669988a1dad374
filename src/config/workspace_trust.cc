/*
 * Decides whether a project's routing entries are still the ones the user trusted, by comparing a
 * digest of the project file as it is now with the one stored for that workspace. The record is
 * read again on each check, so a change to either file counts at once. A missing record, entry or
 * digest ends in "not trusted" and not in an error.
 */
#include "config/workspace_trust.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/decode.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"
#include "workspaceid/workspaceid.h"

namespace qm::config {

namespace {
constexpr size_t kMaxTrustRecordBytes = 8 << 20;
}  // namespace

std::string WorkspaceTrustRecordPath(std::string_view stateRoot) {
  // A blank root would otherwise give a bare file name, resolved against the current folder.
  if (text::TrimSpace(stateRoot).empty()) return "";
  return path::Join({stateRoot, kWorkspaceTrustFileName}, platform::HostPathStyle());
}

nlohmann::json readWorkspaceTrustRecord(const std::string& file) {
  nlohmann::json empty = {{"version", 1}, {"workspaces", nlohmann::json::object()}};
  auto info = fileutil::osfile::Stat(file);
  if (!info || !info->is_regular) return empty;
  std::error_code ec;
  // Checked before reading, so an oversized file is not loaded; a failed size query also yields
  // the empty record.
  if (std::filesystem::file_size(file, ec) > kMaxTrustRecordBytes || ec) return empty;
  auto data = fileutil::osfile::ReadFile(file);
  if (!data) return empty;
  auto doc = json::Decode(*data);
  // Callers look up keys in "workspaces" without checking its type, so another shape must not get
  // through.
  if (!doc || !doc->is_object() || !doc->contains("workspaces") || !(*doc)["workspaces"].is_object()) return empty;
  return *doc;
}

nlohmann::json trustedWorkspaceEntry(std::string_view stateRoot, std::string_view workspaceRoot) {
  const std::string file = WorkspaceTrustRecordPath(stateRoot);
  if (file.empty() || text::TrimSpace(workspaceRoot).empty()) return nullptr;
  nlohmann::json record = readWorkspaceTrustRecord(file);
  auto& workspaces = record["workspaces"];
  auto ws = workspaces.find(workspaceid::Key(workspaceRoot));
  if (ws == workspaces.end() || !ws->is_object()) return nullptr;
  return *ws;
}

std::string projectRoutingDigest(std::string_view projectConfigPath) {
  const std::string text = projectRoutingText(projectConfigPath);
  // Hashing empty text would give an ordinary-looking digest; "" marks that there is nothing to
  // trust.
  if (text.empty()) return "";
  return "sha256:" + hash::Sha256Hex(text);
}

bool ProjectRoutingTrusted(std::string_view stateRoot, std::string_view workspaceRoot,
                           std::string_view projectConfigPath) {
  const nlohmann::json ws = trustedWorkspaceEntry(stateRoot, workspaceRoot);
  if (!ws.is_object()) return false;
  auto routing = ws.find("routing");
  if (routing == ws.end() || !routing->is_string()) return false;
  const std::string want = projectRoutingDigest(projectConfigPath);
  // Without the empty check, a stored "" would match a project that has no digest.
  return !want.empty() && routing->get<std::string>() == want;
}

}  // namespace qm::config
