/*
 * Keeps a record of the workspaces whose hooks were trusted or declined, together with a digest of
 * the hook entries in each file. Later questions are answered by digesting the files again and
 * comparing, so a change to the entries makes an earlier answer lapse. Trusting, revoking and
 * declining all pass through updateTrust, which reads, changes and rewrites the record under one
 * file lock.
 */
#include "hook/trust.h"

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "config/workspace_trust.h"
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

nlohmann::json readTrustRecord(const std::string& file) { return config::readWorkspaceTrustRecord(file); }

// This array is the digest's input, so its shape is part of the stored format: adding, renaming or
// dropping a key changes the digests, and trust already on record no longer matches. The order of
// entries within an event counts as well.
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

// The current digests of the workspace's hook files that have entries.
nlohmann::json currentHookFiles(std::string_view workspaceRoot) {
  nlohmann::json files = nlohmann::json::object();
  LoadOptions opts;
  opts.ProjectRoot = std::string(workspaceRoot);
  for (const std::string& p : workspaceHookFiles(workspaceRoot, legacyGlobalSettingsPath(opts))) {
    // Files without a digest are left out, so a workspace with no hook entries yields an empty
    // object.
    if (std::string d = hookEntriesDigest(p); !d.empty()) files[p] = d;
  }
  return files;
}

enum class trustChange { trust, revoke, decline };

// trust writes under "workspaces" and clears an earlier refusal, revoke removes from "workspaces",
// and decline writes under "declined" alone.
Result<> updateTrust(std::string_view workspaceRoot, std::string_view stateRoot, trustChange change) {
  const std::string root = trustStateRoot(stateRoot);
  const std::string file = TrustRecordPath(root);
  if (file.empty()) return Failf("no state folder to keep the hook trust record in");
  if (text::TrimSpace(workspaceRoot).empty()) return Failf("no project workspace whose hooks could be trusted");
  const std::string key = workspaceid::Key(workspaceRoot);
  QM_TRY(fileutil::osfile::MkdirAll(root, 0700));
  // The lock is taken before the read and held until the function returns. Otherwise two processes
  // could read the same record, and the later write would lose the earlier one's change.
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, filelock::Acquire(Background(), file + ".lock"));
  nlohmann::json record = readTrustRecord(file);
  nlohmann::json& workspaces = record["workspaces"];
  if (change == trustChange::decline) {
    // The digests are stored with the refusal so that it covers just the present content.
    record["declined"][key] = {{"root", std::string(workspaceRoot)}, {"files", currentHookFiles(workspaceRoot)}};
  } else if (change == trustChange::trust) {
    // Erasing by key throws on a JSON value that is not an object, hence the type check.
    if (auto d = record.find("declined"); d != record.end() && d->is_object()) d->erase(key);
    nlohmann::json entry = {{"root", std::string(workspaceRoot)}, {"files", currentHookFiles(workspaceRoot)}};
    // Trusting the workspace also lets its quillmot.toml choose the provider.
    const std::string projectConfig = path::Join({workspaceRoot, "quillmot.toml"}, platform::HostPathStyle());
    // An empty digest leaves "routing" out of the entry instead of storing an empty string.
    if (std::string d = config::projectRoutingDigest(projectConfig); !d.empty()) entry["routing"] = d;
    workspaces[key] = std::move(entry);
  } else {
    workspaces.erase(key);
  }
  record["version"] = 1;
  QM_ASSIGN_OR_RETURN(std::string encoded, json::Encode(record, json::FileOptions()));
  // Mode 0600 limits the record to its owner, as 0700 does for the folder.
  return fileutil::AtomicWriteFileStrict(file, encoded, 0600);
}

}  // namespace

// A blank root selects the configured state folder; a given one is trimmed.
std::string trustStateRoot(std::string_view stateRoot) {
  if (!text::TrimSpace(stateRoot).empty()) return std::string(text::TrimSpace(stateRoot));
  return config::storageRootDir("state");
}

std::string TrustRecordPath(std::string_view stateRoot) { return config::WorkspaceTrustRecordPath(stateRoot); }

// An empty result stands for nothing to trust: the file did not read as "ok", has no entries or
// could not be encoded. Since entries are hashed rather than raw bytes, reformatting the JSON
// keeps the digest, while a timeout changed from 5 to 10 does not.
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
  // The legacy file belongs to the workspace only when it lies inside it: with workspace /w,
  // /w/a.json is added and /b/a.json is not.
  if (!legacyPath.empty() && path::HasPrefixPath(legacyPath, workspaceRoot, platform::HostPathStyle())) {
    out.emplace_back(legacyPath);
  }
  return out;
}

// Each missing or mistyped link in the record means not trusted. The path is looked up as an exact
// string, so it must be spelled as it was when recorded.
bool FileHooksTrusted(std::string_view stateRoot, std::string_view workspaceRoot, std::string_view settingsPath) {
  const nlohmann::json ws = config::trustedWorkspaceEntry(stateRoot, workspaceRoot);
  if (!ws.is_object()) return false;
  auto files = ws.find("files");
  if (files == ws.end() || !files->is_object()) return false;
  auto entry = files->find(std::string(settingsPath));
  if (entry == files->end() || !entry->is_string()) return false;
  const std::string want = hookEntriesDigest(settingsPath);
  // Without the emptiness test, a file with no digest would match an empty string in the record.
  return !want.empty() && entry->get<std::string>() == want;
}

Result<> TrustProjectHooks(std::string_view workspaceRoot, std::string_view stateRoot) {
  return updateTrust(workspaceRoot, stateRoot, trustChange::trust);
}

Result<> RevokeProjectHooksTrust(std::string_view workspaceRoot, std::string_view stateRoot) {
  return updateTrust(workspaceRoot, stateRoot, trustChange::revoke);
}

Result<> DeclineProjectHooksTrust(std::string_view workspaceRoot, std::string_view stateRoot) {
  return updateTrust(workspaceRoot, stateRoot, trustChange::decline);
}

bool ProjectHooksTrustDeclined(std::string_view workspaceRoot, std::string_view stateRoot) {
  const std::string file = TrustRecordPath(trustStateRoot(stateRoot));
  if (file.empty() || text::TrimSpace(workspaceRoot).empty()) return false;
  const nlohmann::json record = readTrustRecord(file);
  auto declined = record.find("declined");
  if (declined == record.end() || !declined->is_object()) return false;
  auto entry = declined->find(workspaceid::Key(workspaceRoot));
  if (entry == declined->end() || !entry->is_object()) return false;
  auto files = entry->find("files");
  // The whole map is compared, so a refusal of {A: d1} no longer holds once a second file B gains
  // entries, or once A's digest changes.
  return files != entry->end() && *files == currentHookFiles(workspaceRoot);
}

}  // namespace qm::hook
