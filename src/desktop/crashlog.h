// The desktop's crash log: one file per start in the home folder's "logs"
// (folder 0700, file 0600, appended to) named "kestry-<yyyymmdd>-<hhmmss>-<pid>.log";
// its writer copies everything to standard error first. Only the five newest
// such files stay.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::desktop {

struct CrashLog {
  std::unique_ptr<std::ostream> Writer;  // never null
  std::function<void()> Close;           // syncs and closes the file; never null
};

inline constexpr int kKeepCrashLogs = 5;

// Always a writer and a close; the error is informative only.
std::pair<CrashLog, Error> openCrashLog(std::string_view home);
// Removes all but the five newest crash logs of the folder.
void pruneKestryLogs(const std::string& folder);
// "kestry-20261217-140501-4242.log" for that local time and process id.
std::string crashLogName(Time now, int pid);

}  // namespace qm::desktop
