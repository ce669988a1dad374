/*
 * Keeps a lock file and a JSON file for each registered process in a "running" folder, and tells
 * live processes from dead ones by trying to take their locks. Registering first sweeps the
 * folder, then takes a lock and keeps it in a process-wide record. The query copies its own name
 * from that record under the mutex, then walks the folder without it. A lock that can be taken
 * marks a dead owner, whose two files are deleted; one that cannot be taken counts as a live
 * server, whatever its JSON says.
 */
#include "storage/running.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "platform/host.h"
#include "platform/random.h"

namespace qm::storage {

namespace fs = std::filesystem;

namespace {

struct registration {
  std::mutex mu;
  bool done = false;
  std::string name;  // "<pid>-<salt>", "" when not registered
  std::optional<filelock::Lock> lock;
};

registration& self() {
  // Never deleted, so static destruction at exit does not drop the lock while the process is still
  // finishing.
  static auto* r = new registration;  // held until the process ends
  return *r;
}

fs::path runningDir() {
  const std::string home = config::storageRootDir("home");
  return home.empty() ? fs::path() : fs::path(home) / "running";
}

// The live servers recorded in dir but mine, described; the records of dead
// ones are removed on the way.
std::vector<std::string> liveOthers(const fs::path& dir, const std::string& mine) {
  std::vector<std::string> out;
  std::error_code ec;
  // Paths are gathered first, so no file is removed while the iterator is still walking the
  // folder.
  std::vector<fs::path> locks;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock" && it->path().stem().string() != mine) locks.push_back(it->path());
  }
  for (const fs::path& file : locks) {
    const fs::path info = fs::path(file).replace_extension(".json");
    auto held = filelock::TryAcquire(file.string());
    if (held) {
      // Its server is gone.
      fs::remove(info, ec);
      fs::remove(file, ec);
      held->Release();
      continue;
    }
    int64_t pid = 0;
    std::string where;
    if (auto text = fileutil::osfile::ReadFile(info)) {
      // With exceptions off, broken JSON yields a value that is no object, and the server is still
      // listed, only without pid and folder.
      const auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) {
        pid = j.value("pid", int64_t{0});
        where = j.value("dir", "");
      }
    }
    std::string who = "another Quillmot server";
    if (pid > 0 && !where.empty()) {
      who += fmt::format(" (pid {}, in {})", pid, where);
    } else if (pid > 0) {
      who += fmt::format(" (pid {})", pid);
    }
    out.push_back(std::move(who));
  }
  return out;
}

}  // namespace

void RegisterRunningServer() {
  registration& r = self();
  std::lock_guard lock(r.mu);
  if (r.done) return;
  // Set before the work starts, so a failed attempt is not repeated by a later call.
  r.done = true;
  const fs::path dir = runningDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // What killed servers left goes first.
  (void)liveOthers(dir, "");
  uint8_t salt[4] = {};
  (void)platform::CryptoRandom(salt);
  // For pid 12 and salt bytes 0a 1b 2c 3d the name is "12-0a1b2c3d".
  const std::string name =
      fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", platform::ProcessID(), salt[0], salt[1], salt[2], salt[3]);
  auto held = filelock::TryAcquire((dir / (name + ".lock")).string());
  if (!held) {
    log::Warn("storage: register running server", {{"dir", dir.string()}, {"err", held.error()}});
    return;
  }
  const nlohmann::json info = {{"pid", platform::ProcessID()}, {"dir", fs::current_path(ec).string()}};
  // Only read while this process lives: no flush needed.
  if (auto wr = fileutil::AtomicWriteFileUnsynced(dir / (name + ".json"), info.dump() + "\n", 0600); !wr) {
    log::Warn("storage: register running server", {{"dir", dir.string()}, {"err", wr.error()}});
  }
  r.lock.emplace(std::move(*held));
  // Set only once the lock is held. A failed JSON write above leaves the process registered, since
  // the lock alone proves it is alive.
  r.name = name;
}

std::vector<std::string> OtherRunningServers() {
  std::string mine;
  {
    registration& r = self();
    std::lock_guard lock(r.mu);
    mine = r.name;
  }
  const fs::path dir = runningDir();
  if (dir.empty()) return {};
  return liveOthers(dir, mine);
}

}  // namespace qm::storage
