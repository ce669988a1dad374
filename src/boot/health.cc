#include "boot/health.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/task_group.h"
#include "config/decode.h"
#include "config/last_known_good.h"
#include "config/load.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::boot {

bool handleConfigLoadWarnings(const config::Config* cfg, const LoadWarningsFunc& receiver) {
  if (!cfg || !cfg->HasLoadWarnings() || !receiver) return false;
  return receiver(cfg->LoadWarnings());
}

HealthyConfigRecorder& recordHealthyConfig() {
  static HealthyConfigRecorder recorder = RecordHealthyConfig;
  return recorder;
}

Error RecordHealthyConfig(std::string_view /*version*/) {
  const std::string user = config::userConfigPath();
  if (user.empty() || !std::filesystem::is_regular_file(user)) return {};
  auto bytes = fileutil::osfile::ReadFileLimited(user, 8 << 20);
  if (!bytes) return bytes.error();
  if (auto ok = config::ValidateBytes(*bytes); !ok) return ok.error();
  const std::string target = config::LastKnownGoodConfigPath();
  if (target.empty()) return Error::New("last-known-good path unavailable");
  // Most starts find the copy up to date already.
  if (auto info = fileutil::osfile::Stat(target); info && (info->mode & 0777) == 0600) {
    if (auto kept = fileutil::osfile::ReadFileLimited(target, 8 << 20); kept && *kept == *bytes) return {};
  }
  if (auto mk = fileutil::osfile::MkdirAll(std::filesystem::path(target).parent_path(), 0700); !mk) return mk.error();
  auto written = fileutil::AtomicWriteFile(target, *bytes, 0600);
  config::noteConfigWritten();
  if (!written) return written.error();
  return {};
}

void noteHealthyConfig(std::string_view version) {
  static std::atomic<bool> noted{false};
  if (text::Trimmed(version).empty()) return;
  if (noted.exchange(true)) return;
  HealthyConfigRecorder recorder = recordHealthyConfig();
  // Off the start-up path; the process waits for the write at exit.
  static TaskGroup writer;
  writer.Go([recorder, v = std::string(version)](const Context&) {
    if (!recorder) return;
    if (Error err = recorder(v)) log::Debug("boot: record last-known-good config", {{"err", err}});
  });
}

}  // namespace qm::boot
