// The machine that shell resolution runs against, replaceable in tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "path/style.h"
#include "sandbox/resolve.h"

namespace qm::sandbox {

struct shellHost {
  std::string goos;
  std::function<Result<std::string>(std::string_view name)> lookPath;
  std::function<bool(const std::string& path)> fileExists;
  std::function<std::vector<std::string>()> bashCandidates;
  std::function<std::vector<std::string>()> powerShellCandidates;
  std::function<bool(const std::string& path)> probeBash;
  std::function<bool(const std::string& path)> isWSLBash;

  std::optional<Shell> bash() const;
  std::optional<Shell> powerShell(const std::vector<std::string>& names) const;
  Shell autoShell() const;
  std::vector<Shell> available() const;
};

shellHost currentHost();

// Probes of bash programs: a program that passed once is not probed again,
// and callers asking while a probe of the same program runs wait for it.
class bashProbes {
 public:
  using Runner = std::function<bool(const std::string& exe)>;
  explicit bashProbes(Runner run) : run_(std::move(run)) {}
  bool probe(const std::string& exe);

 private:
  Runner run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> passed_;
  std::set<std::string, std::less<>> running_;
};

Shell resolveShell(const shellHost& host, std::string_view prefer, std::string_view path, const WarningSink& warnings);
Error verifyShell(const shellHost& host, std::string_view prefer, std::string_view path);

// Candidate paths from ProgramFiles, ProgramW6432, ProgramFiles(x86),
// LOCALAPPDATA and SystemRoot/windir, joined in the given style.
std::vector<std::string> windowsBashCandidates(path::PathStyle style);
std::vector<std::string> windowsPowerShellCandidates(path::PathStyle style);
bool isWindowsWSLBash(std::string_view path);

}  // namespace qm::sandbox
