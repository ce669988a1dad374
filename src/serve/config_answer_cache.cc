/*
 * Keeps one answer in memory under a caller's key, and builds a stamp of the configuration inputs
 * that changes when a file's size or modification time does.
 */
#include "serve/config_answer_cache.h"

#include <filesystem>

#include <fmt/format.h>

#include "config/well_known.h"

namespace qm::serve {

// The working directory is included because two of the paths are relative to it. A file that
// cannot be read for size or time counts as "-", so creating or deleting one changes the stamp
// too.
std::string configInputsStamp() {
  std::error_code ec;
  std::string out = std::filesystem::current_path(ec).string() + ";";
  for (const std::string& p : {config::userConfigLoadPath(), std::string("quillmot.toml"),
                               config::UserCredentialsPath(), std::string(".env")}) {
    std::error_code tec, sec;
    const auto time = std::filesystem::last_write_time(p, tec);
    const auto size = std::filesystem::file_size(p, sec);
    out += p + "=";
    out += tec || sec ? std::string("-;") : fmt::format("{}:{};", size, time.time_since_epoch().count());
  }
  return out;
}

std::optional<std::string> configAnswerCache::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (!set_ || key_ != key) return std::nullopt;
  return answer_;
}

void configAnswerCache::put(std::string key, std::string answer) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  answer_ = std::move(answer);
  set_ = true;
}

}  // namespace qm::serve
