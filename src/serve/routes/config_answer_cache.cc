/*
 * Builds text stamps of the files an answer depends on, and keeps one answer under a text key. A
 * stamp starts with a folder and adds an entry per path from file metadata alone, without reading
 * contents. The cache compares keys as plain text and never takes a stamp itself, so the caller
 * must supply a key covering everything the answer depends on.
 */
#include "serve/routes/config_answer_cache.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/activation.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/osfile.h"
#include "pluginpkg/state.h"

namespace qm::serve {

namespace {

// A file told by its device, inode, size and time, so an atomic replacement
// within one clock tick is still seen.
void appendFileStamp(std::string& out, const std::string& path) {
  out += path;
  if (path.empty()) return;
  auto info = fileutil::osfile::Stat(path);
  // A file that cannot be read by Stat is still recorded, so creating or deleting one changes the
  // stamp.
  if (!info) {
    out += "=-;";
    return;
  }
  out += fmt::format("={}:{}:{}:{};", info->volume, info->file_id, info->size,
                     info->mod_time.time_since_epoch().count());
}

}  // namespace

std::string configInputsStamp() {
  std::error_code ec;
  // Two of the names below are relative, so the folder must be part of the stamp: two folders
  // lacking both files would otherwise look alike.
  std::string out = std::filesystem::current_path(ec).string() + ";";
  for (const std::string& p : {config::userConfigLoadPath(), std::string("quillmot.toml"),
                               config::UserCredentialsPath(), std::string(".env")}) {
    appendFileStamp(out, p);
  }
  return out;
}

std::string mcpInputsStamp(std::string_view rootIn) {
  namespace fs = std::filesystem;
  const fs::path root(rootIn.empty() ? std::string_view(".") : rootIn);
  std::error_code ec;
  std::string out = fs::absolute(root, ec).string() + ";";
  const std::string home = config::storageRootDir("home");
  const std::string state = config::storageRootDir("state");
  // An unknown storage root gives an empty path, which adds nothing; joining a name to it would
  // point into the current folder instead.
  for (const std::string& p :
       {config::userConfigLoadPath(), config::UserCredentialsPath(), config::legacyConfigPath(),
        (root / "quillmot.toml").string(), (root / ".env").string(), (root / ".mcp.json").string(),
        state.empty() ? std::string() : (fs::path(state) / "mcp-global-migration-v1").string(),
        home.empty() ? std::string() : pluginpkg::statePath(home),
        home.empty() ? std::string() : config::ActivationPath(home),
        home.empty() ? std::string() : (fs::path(home) / "mcp-activation.json").string()}) {
    appendFileStamp(out, p);
  }
  // Every remembered schema: a server's file is named after its slug.
  if (const std::string cache = config::storageRootDir("cache"); !cache.empty()) {
    const fs::path dir = fs::path(cache) / "mcp";
    appendFileStamp(out, dir.string());
    // A missing folder sets ec, and the loop then adds nothing instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      appendFileStamp(out, it->path().string());
    }
  }
  return out;
}

std::optional<std::string> configAnswerCache::get(std::string_view key) const {
  // The text is copied after share has released the lock.
  if (auto kept = share(key)) return *kept;
  return std::nullopt;
}

std::shared_ptr<const std::string> configAnswerCache::share(std::string_view key) const {
  std::lock_guard lock(mu_);
  // Without the answer_ check, an empty key would match before the first put.
  if (!answer_ || key_ != key) return nullptr;
  return answer_;
}

void configAnswerCache::put(std::string key, std::string answer) {
  // Allocated before locking; a reader still holding the previous answer keeps it alive after the
  // swap.
  auto kept = std::make_shared<const std::string>(std::move(answer));
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  answer_ = std::move(kept);
}

}  // namespace qm::serve
