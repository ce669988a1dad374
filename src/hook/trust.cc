#include "hook/trust.h"

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "hook/hook.h"
#include "hook/settings_internal.h"
#include "json/decode.h"
#include "json/encode.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"
#include "workspaceid/workspaceid.h"

namespace qm::hook {

namespace {

constexpr size_t kMaxTrustRecordBytes = 8 << 20;

// The record, or an empty one when it is missing; a damaged record trusts nothing.
nlohmann::json readTrustRecord(const std::string& file) {
  nlohmann::json empty = {{"version", 1}, {"workspaces", nlohmann::json::object()}};
  auto info = fileutil::osfile::Stat(file);
  if (!info || !info->is_regular) return empty;
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) > kMaxTrustRecordBytes || ec) return empty;
  auto data = fileutil::osfile::ReadFile(file);
  if (!data) return empty;
  auto doc = json::Decode(*data);
  if (!doc || !doc->is_object() || !doc->contains("workspaces") || !(*doc)["workspaces"].is_object()) return empty;
  return *doc;
}

nlohmann::json entriesJSON(const settingsFile& f) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& [event, entries] : f.entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const HookConfig& c : entries) {
      list.push_back({{"match", c.Match},
                      {"command", c.Command},
                      {"contextFile", c.ContextFile},
                      {"description", c.Description},
                      {"timeout", c.Timeout},
                      {"cwd", c.Cwd},
                      {"env", c.Env}});
    }
    all.push_back({event, list});
  }
  return all;
}

Result<> updateTrust(std::string_view workspaceRoot, std::string_view stateRoot, bool trust) {
  const std::string root = trustStateRoot(stateRoot);
  const std::string file = TrustRecordPath(root);
  if (file.empty()) return Failf("no state folder to keep the hook trust record in");
  if (text::TrimSpace(workspaceRoot).empty()) return Failf("no project workspace whose hooks could be trusted");
  const std::string key = workspaceid::Key(workspaceRoot);
  QM_TRY(fileutil::osfile::MkdirAll(root, 0700));
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, filelock::Acquire(Background(), file + ".lock"));
  nlohmann::json record = readTrustRecord(file);
  nlohmann::json& workspaces = record["workspaces"];
  if (trust) {
    nlohmann::json files = nlohmann::json::object();
    LoadOptions opts;
    opts.ProjectRoot = std::string(workspaceRoot);
    for (const std::string& p : workspaceHookFiles(workspaceRoot, legacyGlobalSettingsPath(opts))) {
      if (std::string d = hookEntriesDigest(p); !d.empty()) files[p] = d;
    }
    workspaces[key] = {{"root", std::string(workspaceRoot)}, {"files", files}};
  } else {
    workspaces.erase(key);
  }
  record["version"] = 1;
  QM_ASSIGN_OR_RETURN(std::string encoded, json::Encode(record, json::FileOptions()));
  return fileutil::AtomicWriteFileStrict(file, encoded, 0600);
}

}  // namespace

std::string trustStateRoot(std::string_view stateRoot) {
  if (!text::TrimSpace(stateRoot).empty()) return std::string(text::TrimSpace(stateRoot));
  return config::storageRootDir("state");
}

std::string TrustRecordPath(std::string_view stateRoot) {
  if (text::TrimSpace(stateRoot).empty()) return "";
  return path::Join({stateRoot, kTrustFileName}, platform::HostPathStyle());
}

std::string hookEntriesDigest(std::string_view settingsPath) {
  const settingsFile f = readSettingsFile(settingsPath);
  if (f.status != "ok" || f.entries.empty()) return "";
  auto encoded = json::Encode(entriesJSON(f));
  if (!encoded) return "";
  return "sha256:" + hash::Sha256Hex(*encoded);
}

std::vector<std::string> workspaceHookFiles(std::string_view workspaceRoot, std::string_view legacyPath) {
  std::vector<std::string> out;
  if (text::TrimSpace(workspaceRoot).empty()) return out;
  out.push_back(ProjectSettingsPath(workspaceRoot));
  if (!legacyPath.empty() && path::HasPrefixPath(legacyPath, workspaceRoot, platform::HostPathStyle())) {
    out.emplace_back(legacyPath);
  }
  return out;
}

bool FileHooksTrusted(std::string_view stateRoot, std::string_view workspaceRoot, std::string_view settingsPath) {
  const std::string file = TrustRecordPath(stateRoot);
  if (file.empty() || text::TrimSpace(workspaceRoot).empty()) return false;
  const nlohmann::json record = readTrustRecord(file);
  const std::string key = workspaceid::Key(workspaceRoot);
  const auto& workspaces = record["workspaces"];
  auto ws = workspaces.find(key);
  if (ws == workspaces.end() || !ws->is_object()) return false;
  auto files = ws->find("files");
  if (files == ws->end() || !files->is_object()) return false;
  auto entry = files->find(std::string(settingsPath));
  if (entry == files->end() || !entry->is_string()) return false;
  const std::string want = hookEntriesDigest(settingsPath);
  return !want.empty() && entry->get<std::string>() == want;
}

Result<> TrustProjectHooks(std::string_view workspaceRoot, std::string_view stateRoot) {
  return updateTrust(workspaceRoot, stateRoot, true);
}

Result<> RevokeProjectHooksTrust(std::string_view workspaceRoot, std::string_view stateRoot) {
  return updateTrust(workspaceRoot, stateRoot, false);
}

}  // namespace qm::hook
