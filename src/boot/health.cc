/*
 * Hands the warnings of a loaded configuration to a receiver as one list, and records a
 * configuration as healthy at most once per process, on a background task that calls whichever
 * recorder recordHealthyConfig() holds at that moment.
 */
#include "boot/health.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/task_group.h"
#include "config/decode.h"
#include "config/last_known_good.h"
#include "config/load.h"
#include "config/problems.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "repair/config_records.h"
#include "text/strings.h"

namespace qm::boot {

bool handleConfigLoadWarnings(const config::Config* cfg, const LoadWarningsFunc& receiver) {
  if (!cfg || !receiver) return false;
  std::vector<std::string> all = cfg->LoadWarnings();
  // Goes to the front, so the receiver reads it before the load warnings and the credentials file
  // problems.
  if (!cfg->NoConfigProblem().empty()) all.insert(all.begin(), cfg->NoConfigProblem());
  for (std::string& w : config::credentialsFileProblems()) all.push_back(std::move(w));
  if (all.empty()) return false;
  return receiver(all);
}

HealthyConfigRecorder& recordHealthyConfig() {
  static HealthyConfigRecorder recorder = RecordHealthyConfig;
  return recorder;
}

Error RecordHealthyConfig(std::string_view version) { return repair::RecordHealthyConfig(version); }

void noteHealthyConfig(std::string_view version) {
  static std::atomic<bool> noted{false};
  // Tested before the exchange, so a blank version does not use up the process's single record.
  if (text::Trimmed(version).empty()) return;
  if (noted.exchange(true)) return;
  HealthyConfigRecorder recorder = recordHealthyConfig();
  // Off the start-up path; the process waits for the write at exit.
  static TaskGroup writer;
  // The task may outlive this call, so it owns a copy of the recorder and of the text behind the
  // view.
  writer.Go([recorder, v = std::string(version)](const Context&) {
    if (!recorder) return;
    if (Error err = recorder(v)) log::Debug("boot: record last-known-good config", {{"err", err}});
  });
}

}  // namespace qm::boot
