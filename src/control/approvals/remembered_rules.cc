/*
 * Keeps a workspace's allow rules in a JSON file under the state folder, named after the
 * workspace's key. Loading and saving share one reader, which treats a missing file as an empty
 * list but a damaged one as an error. A save checks its input, takes a file lock, reads the
 * current rules, merges the new one in and replaces the file, so the lock spans the whole read and
 * write. Rules that the new one covers are dropped in the merge, and a rule already covered
 * changes nothing.
 */
#include "control/approvals/remembered_rules.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "json/decode.h"
#include "permission/rule.h"
#include "text/quote.h"
#include "text/strings.h"
#include "workspaceid/workspaceid.h"

namespace qm::control {

namespace fs = std::filesystem;

namespace {

constexpr int kRememberedRulesVersion = 1;
// A hand-edited file larger than this is refused rather than read.
constexpr uintmax_t kMaxRememberedRulesBytes = 1 << 20;
constexpr size_t kMaxRememberedRules = 10000;

Result<std::vector<std::string>> readRules(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<std::string>{};
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(Errorf("read {}: {}", path.string(), ec.message()));
  if (size > kMaxRememberedRulesBytes)
    return std::unexpected(Errorf("read {}: file is larger than {} bytes", path.string(), kMaxRememberedRulesBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("read {}: cannot open", path.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = json::Decode(buf.str());
  if (!doc) return std::unexpected(Wrap(doc.error(), "parse {}", path.string()));
  std::vector<std::string> rules;
  if (!doc->is_object()) return std::unexpected(Errorf("parse {}: not a JSON object", path.string()));
  auto it = doc->find("allow");
  // A missing or null "allow" is an empty list; another type in its place is an error.
  if (it == doc->end() || it->is_null()) return rules;
  if (!it->is_array()) return std::unexpected(Errorf("parse {}: \"allow\" is not a list", path.string()));
  for (const auto& v : *it) {
    // Entries that are not strings are skipped without failing the rest, and reading stops quietly
    // at the limit on the number of rules.
    if (!v.is_string()) continue;
    if (rules.size() >= kMaxRememberedRules) break;
    rules.push_back(v.get<std::string>());
  }
  return rules;
}

}  // namespace

std::string rememberedRulesPath(std::string_view workspace_root) {
  std::string state = config::storageRootDir("state");
  std::string key = workspaceid::Key(workspace_root);
  if (state.empty() || key.empty()) return "";
  // "repo:…" and "path:…": a colon is not allowed in a Windows file name.
  for (char& c : key)
    if (c == ':') c = '-';
  return (fs::path(state) / "permissions" / (key + ".json")).string();
}

Result<std::vector<std::string>> LoadRememberedRules(std::string_view workspace_root) {
  std::string path = rememberedRulesPath(workspace_root);
  if (path.empty()) return std::vector<std::string>{};
  return readRules(path);
}

RememberResult rememberPermissionRule(std::string_view workspace_root, std::string_view rule) {
  RememberResult res;
  res.Rule = std::string(text::TrimSpace(rule));
  res.Path = rememberedRulesPath(workspace_root);
  if (res.Path.empty()) {
    res.Err = Error::New("remember permission rule: no state folder for this workspace");
    return res;
  }
  // Path and rule are checked before the disk is touched, so a bad rule leaves no folder, lock or
  // file behind.
  if (!permission::ParseRule(res.Rule)) {
    res.Err = Errorf("remember permission rule: invalid permission rule {}", text::Quote(res.Rule));
    return res;
  }
  fs::path path(res.Path);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    res.Err = Errorf("remember permission rule: create {}: {}", path.parent_path().string(), ec.message());
    return res;
  }
  // A new folder gets its mode from the umask; replacing the mode takes away what group and others
  // may have been given.
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);

  // Held until the function returns. If it were taken after the read, two processes could start
  // from the same list and the later write would lose the other's rule.
  auto lock = filelock::Acquire(Context(), res.Path + ".lock");
  if (!lock) {
    res.Err = Wrap(lock.error(), "lock permission rules");
    return res;
  }
  // A file that cannot be parsed ends the save here, so its content is not overwritten with a list
  // that lacks it.
  auto existing = readRules(path);
  if (!existing) {
    res.Err = Wrap(existing.error(), "load permission rules");
    return res;
  }
  std::vector<std::string> kept;
  // With "Bash(go test:*)" stored, "Bash=go test ./..." is covered: the function returns with
  // CoveredBy set, no error and nothing written. The other way round, adding "Bash" leaves the
  // stored rule out of kept.
  for (const auto& r : *existing) {
    if (permission::RuleCoversString(r, res.Rule)) {
      res.CoveredBy = r;
      return res;
    }
    if (!permission::RuleCoversString(res.Rule, r)) kept.push_back(r);
  }
  kept.push_back(res.Rule);
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json doc;
  doc["version"] = kRememberedRulesVersion;
  doc["workspace"] = std::string(workspace_root);
  doc["allow"] = kept;
  if (auto w = fileutil::AtomicWriteFileStrict(path, doc.dump(2) + "\n", 0600); !w) {
    res.Err = Wrap(w.error(), "persist permission rule");
    return res;
  }
  res.Saved = true;
  return res;
}

}  // namespace qm::control
