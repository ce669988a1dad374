// Saving a project file in place: the incremental save of a 300-line file
// with ten tables beside the whole render of the same configuration and a
// plain atomic write of its bytes; an uncontended edit lock beside a bare
// fcntl lock on one file.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/render.h"
#include "config/render/write.h"
#include "fileutil/atomic.h"
#include "platform/userdirs.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Members are initialised in the order declared here: dirs needs the path of tmp, and file needs
// ws. On destruction the directory overrides are lifted before the temporary directory goes.
struct benchHome {
  qm::testing::TempDir tmp;
  qm::platform::ScopedUserDirs dirs;
  fs::path ws;
  fs::path file;

  // Static because it runs in the initialiser list, while the object is still being built. The
  // lambdas copy home, as the string passed in is a temporary that is gone once dirs has been
  // made.
  static qm::platform::UserDirQueries queries(const std::string& home) {
    qm::platform::UserDirQueries q;
    q.home = [home]() -> qm::Result<std::string> { return home; };
    q.account_home = q.home;
    q.config = [home]() -> qm::Result<std::string> { return home + "/.config"; };
    q.cache = [home]() -> qm::Result<std::string> { return home + "/.cache"; };
    q.user_id = [] { return std::string("1000"); };
    return q;
  }
  benchHome() : dirs(queries((tmp.Path() / "home").string())), ws(tmp.Path() / "ws"), file(ws / "quillmot.toml") {
    fs::create_directories(ws);
    fs::create_directories(tmp.Path() / "home");
  }
};

// Ten tables of thirty lines: a few settings among comments and keys the
// program does not know, as a team's hand-kept file looks.
std::string projectText() {
  // The two arrays are paired by index and must both keep ten entries: t = 1 gives [agent] with
  // temperature = 0.5, the setting that the incremental save changes.
  const char* tables[] = {"ui", "agent", "permissions", "sandbox", "skills", "team", "lsp", "ops", "network", "notes"};
  const char* keys[] = {"theme = \"dark\"", "temperature = 0.5", "mode = \"ask\"", "network = false",
                        "max_depth = 3", "owner = \"ops\"", "enabled = true", "pager = \"on\"",
                        "proxy_mode = \"env\"", "text = \"x\""};
  // config_version stands before the first header, so it is a top-level key.
  std::string out = "# project settings\nconfig_version = 6\n\n";
  for (int t = 0; t < 10; ++t) {
    out += std::string("[") + tables[t] + "]\n";
    out += std::string(keys[t]) + "\n";
    // Each pass adds a comment line and a key line, 28 lines in each table that a save in place
    // has to carry along.
    for (int i = 0; i < 14; ++i) {
      out += "# why the next key is here, line " + std::to_string(i) + "\n";
      out += "team_note_" + std::to_string(i) + " = \"kept by hand\"\n";
    }
    out += "\n";
  }
  return out;
}

// The file is loaded once. Each pass then changes one value in memory and saves to the same path,
// so from the second pass on a save meets the file that the one before it left.
void BM_ProjectSaveIncremental(benchmark::State& state) {
  benchHome h;
  qm::testing::WriteFile(h.file, projectText());
  auto cfg = qm::config::loadForEditStrict(h.file.string(), false);
  if (!cfg) return state.SkipWithError(cfg.error().Message().c_str());
  int i = 0;
  for (auto _ : state) {
    // Starts with 0.25 because the file begins at 0.5; the values then alternate, so each save
    // differs from what is on disk.
    cfg->Agent.Temperature = (i++ % 2) ? 0.5 : 0.25;  // every save writes
    if (!qm::config::SaveTo(*cfg, h.file.string())) return state.SkipWithError("save failed");
  }
  state.counters["lines"] = 300;
}

// The file serves only to obtain the same configuration as the incremental save; nothing is
// written inside the loop.
void BM_RenderTOMLForScope(benchmark::State& state) {
  benchHome h;
  qm::testing::WriteFile(h.file, projectText());
  auto cfg = qm::config::loadForEditStrict(h.file.string(), false);
  if (!cfg) return state.SkipWithError(cfg.error().Message().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(qm::config::RenderTOMLForScope(*cfg, "project"));
}

// Writes the same bytes each time. The first pass creates the file and later passes replace it.
void BM_PlainAtomicWrite(benchmark::State& state) {
  benchHome h;
  const std::string text = projectText();
  for (auto _ : state) {
    if (!qm::fileutil::AtomicWriteFile(h.file.string(), text, 0644)) return state.SkipWithError("write failed");
  }
}

// Taking the lock yields a callable that releases it. It is called within the same pass, so the
// next pass finds the lock free.
void BM_EditLockTakeRelease(benchmark::State& state) {
  benchHome h;
  const std::string file = h.file.string();
  for (auto _ : state) {
    auto held = qm::config::lockConfigFilesEdits({file});
    if (!held) return state.SkipWithError(held.error().Message().c_str());
    (*held)();
  }
}

void BM_BareFcntlLock(benchmark::State& state) {
  benchHome h;
  const std::string lock = (h.tmp.Path() / "bare.lock").string();
  // Opened once, so the loop times only the lock and unlock calls and not the opening of the file.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return state.SkipWithError("open");
  for (auto _ : state) {
    // The braces zero the rest: l_start is 0, and l_pid is 0 as F_OFD_SETLK demands. With a length
    // of 1 the lock covers the first byte, which is allowed although the file is empty.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    // Only the type changes, so the unlock covers exactly the range that was locked.
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  }
  ::close(fd);
}

BENCHMARK(BM_ProjectSaveIncremental)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderTOMLForScope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainAtomicWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditLockTakeRelease)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFcntlLock)->Unit(benchmark::kMicrosecond);

}  // namespace
