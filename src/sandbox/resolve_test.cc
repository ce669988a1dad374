/*
 * Checks which shell is picked, verified and listed, mostly against a made-up Windows machine, so
 * the Windows rules can be tested on another system. FakeWindows holds the machine's files and
 * search path, and its Host() turns them into the shellHost that resolveShell, verifyShell and
 * available() consult instead of the real one. The fixture pins the environment variables from
 * which the candidate paths are joined. One threaded test covers bashProbes alone, and the last
 * test goes through the public functions to the shells really installed.
 */
#include "sandbox/resolve.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "sandbox/resolve_internal.h"

namespace qm::sandbox {
namespace {

using ::testing::ElementsAre;

// The Git and PowerShell paths must equal what windowsBashCandidates and
// windowsPowerShellCandidates join from the fixture's ProgramFiles and SystemRoot, or the fake
// machine's shells would not be found.
const std::string kGitBash = "C:\\Program Files\\Git\\bin\\bash.exe";
const std::string kGitUsrBash = "C:\\Program Files\\Git\\usr\\bin\\bash.exe";
const std::string kWSLBash = "C:\\Windows\\System32\\bash.exe";
const std::string kPwsh = "C:\\Program Files\\PowerShell\\7\\pwsh.exe";
const std::string kWinPS = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// A Windows machine described by its files and its search path.
struct FakeWindows {
  std::set<std::string> files;
  std::map<std::string, std::string> onPath;
  std::set<std::string> brokenBash;
  std::vector<std::string> probed;

  // The callbacks keep a pointer to this object, so the FakeWindows must outlive the host made
  // from it.
  shellHost Host() {
    shellHost h;
    h.goos = "windows";
    h.lookPath = [this](std::string_view name) -> Result<std::string> {
      // Keys are bare names such as "bash" and match exactly. A hit need not be in files: the
      // "pwsh from the search path" case lists no file at all.
      auto it = onPath.find(std::string(name));
      if (it == onPath.end()) return Fail(Error::New("not found"));
      return it->second;
    };
    h.fileExists = [this](const std::string& p) { return files.contains(p); };
    h.bashCandidates = [] { return windowsBashCandidates(path::PathStyle::Windows); };
    h.powerShellCandidates = [] { return windowsPowerShellCandidates(path::PathStyle::Windows); };
    h.probeBash = [this](const std::string& p) {
      probed.push_back(p);
      return files.contains(p) && !brokenBash.contains(p);
    };
    h.isWSLBash = [](const std::string& p) { return isWindowsWSLBash(p); };
    return h;
  }
};

class ShellResolution : public ::testing::Test {
 protected:
  // Unset variables matter as much as set ones: a LOCALAPPDATA left over from the real machine
  // would add candidates the tables don't expect.
  platform::ScopedEnv env_{{"ProgramFiles", "C:\\Program Files"}, {"ProgramW6432", std::nullopt},
                           {"ProgramFiles(x86)", std::nullopt},   {"LOCALAPPDATA", std::nullopt},
                           {"SystemRoot", "C:\\Windows"},         {"windir", std::nullopt}};
};

TEST_F(ShellResolution, ChoosesFromSettingsAndInstalledShells) {
  struct Case {
    const char* name;
    std::string prefer, path;
    std::set<std::string> files;
    std::map<std::string, std::string> onPath;
    Shell want;
    std::string warning;
  };
  // The choice is matched without surrounding spaces and without regard to case (" AUTO " works as
  // auto), while a warning quotes it as typed, leading space included. The path counts only beside
  // a named shell. With nothing installed and no preference, the result is bare "bash" without a
  // warning.
  const Case cases[] = {
      {"git bash over the WSL launcher",
       "auto",
       "",
       {kGitBash, kWSLBash},
       {{"bash", kWSLBash}},
       {ShellKind::Bash, kGitBash},
       ""},
      {"auto ignores the path",
       " AUTO ",
       "D:\\x\\bash.exe",
       {kGitBash, "D:\\x\\bash.exe"},
       {},
       {ShellKind::Bash, kGitBash},
       ""},
      {"bash on the search path",
       "",
       "",
       {"C:\\tools\\bash.exe"},
       {{"bash", "C:\\tools\\bash.exe"}},
       {ShellKind::Bash, "C:\\tools\\bash.exe"},
       ""},
      {"configured bash",
       "bash",
       "D:\\x\\bash.exe",
       {kGitBash, "D:\\x\\bash.exe"},
       {},
       {ShellKind::Bash, "D:\\x\\bash.exe"},
       ""},
      {"powershell picks 5.1", "PowerShell", "", {kPwsh, kWinPS}, {}, {ShellKind::PowerShell, kWinPS}, ""},
      {"pwsh picks 7", "pwsh", "", {kPwsh, kWinPS}, {}, {ShellKind::PowerShell, kPwsh}, ""},
      {"pwsh from the search path",
       "pwsh",
       "",
       {},
       {{"pwsh", "D:\\ps\\pwsh.exe"}},
       {ShellKind::PowerShell, "D:\\ps\\pwsh.exe"},
       ""},
      {"configured powershell is not probed",
       "pwsh",
       "D:\\ps.exe",
       {"D:\\ps.exe"},
       {},
       {ShellKind::PowerShell, "D:\\ps.exe"},
       ""},
      {"no bash falls back to powershell",
       "bash",
       "",
       {kPwsh},
       {},
       {ShellKind::PowerShell, kPwsh},
       "warning: [tools.shell] prefer=\"bash\" but that shell was not found; using auto-detection\n"},
      {"zsh is not recognised",
       " zsh",
       "",
       {kGitBash},
       {},
       {ShellKind::Bash, kGitBash},
       "warning: [tools.shell] prefer=\" zsh\" is not recognised (use auto/bash/powershell); using auto-detection\n"},
      {"nothing installed", "", "", {}, {}, {ShellKind::Bash, "bash"}, ""},
  };
  for (const auto& c : cases) {
    FakeWindows machine{c.files, c.onPath, {}, {}};
    std::string warnings;
    Shell got = resolveShell(machine.Host(), c.prefer, c.path, [&](std::string_view w) { warnings += w; });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(warnings, c.warning) << c.name;
  }
}

TEST_F(ShellResolution, VerifyChecksTheChoiceBeforeItIsSaved) {
  FakeWindows machine{{kGitBash, kPwsh, "D:\\broken.exe"}, {}, {"D:\\broken.exe"}, {}};
  struct Case {
    std::string prefer, path, want;
  };
  // The rows follow the checks in turn: the name, then whether the file exists, then whether it
  // runs. D:\broken.exe is refused under auto, which probes it as a bash, but accepted under pwsh,
  // which is not probed.
  const Case cases[] = {
      {"", "", ""},
      {"Bash", " " + kGitBash + " ", ""},
      {"zsh", "", "shell \"zsh\": must be auto, bash, powershell or pwsh"},
      {"bash", "D:\\missing.exe", "D:\\missing.exe: no such executable"},
      {"auto", "D:\\broken.exe", "D:\\broken.exe: did not run a command"},
      {"pwsh", "D:\\broken.exe", ""},
  };
  for (const auto& c : cases) {
    Error err = verifyShell(machine.Host(), c.prefer, c.path);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.prefer << " " << c.path;
  }
}

TEST_F(ShellResolution, DetectListsEachShellOnce) {
  // Git's bash is both on the search path and among the candidates, so it would appear twice if
  // paths were not compared.
  FakeWindows machine{{kGitBash, kGitUsrBash, kPwsh, kWinPS}, {{"bash", kGitBash}}, {}, {}};
  auto shells = machine.Host().available();
  EXPECT_THAT(shells, ElementsAre(Shell{ShellKind::Bash, kGitBash}, Shell{ShellKind::Bash, kGitUsrBash},
                                  Shell{ShellKind::PowerShell, kPwsh}, Shell{ShellKind::PowerShell, kWinPS}));
  EXPECT_TRUE(isWindowsWSLBash("c:\\windows\\system32\\bash.exe"));
  // Sharing the leading text C:\Windows is not enough; the program has to lie inside the system
  // folder.
  EXPECT_FALSE(isWindowsWSLBash("C:\\WindowsApps\\bash.exe"));
}

// A probe started early and the resolution that needs it share one run; a
// failed probe is not remembered, so the next caller tries again.
TEST(BashProbes, ConcurrentCallersShareOneRunAndOnlySuccessIsKept) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<bool> works{true};
  bashProbes probes([&](const std::string&) {
    // Counting before blocking lets the main thread see that a probe has begun while it is still
    // held back.
    ++runs;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return works.load();
  });

  bool first = false, second = false;
  // The loop below waits until this probe is inside the runner, so the second caller cannot be the
  // one that starts it.
  std::thread a([&] { first = probes.probe("/bin/bash"); });
  while (runs.load() == 0) std::this_thread::yield();
  std::thread b([&] { second = probes.probe("/bin/bash"); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(runs.load(), 1) << "the second caller waits for the running probe";
  EXPECT_TRUE(probes.probe("/bin/bash"));
  EXPECT_EQ(runs.load(), 1) << "a program that passed is not probed again";

  // The release flag stays true, so these probes return at once. Two failures on a new path bring
  // the count from 1 to 3.
  works = false;
  EXPECT_FALSE(probes.probe("/other/bash"));
  EXPECT_FALSE(probes.probe("/other/bash"));
  EXPECT_EQ(runs.load(), 3) << "a failed probe is tried again";
}

// Needs a real bash on the search path of the machine running the tests.
TEST(RealShell, FindsBashOnTheSearchPath) {
  Shell s = ResolveShell("auto", "");
  EXPECT_EQ(s.Kind, ShellKind::Bash);
  EXPECT_TRUE(s.Path.ends_with("/bash")) << s.Path;
  EXPECT_FALSE(VerifyShell("bash", s.Path));
  EXPECT_FALSE(DetectShells().empty());
  {
    ShellWarmup warm = PrewarmShell("auto", "");
    EXPECT_EQ(ResolveShell("auto", ""), s) << "a resolution during the warm-up finds the same shell";
  }
  {
    ShellWarmup warm = PrewarmShell("powershell", "");  // nothing of bash to probe; ends on its own
  }
}

}  // namespace
}  // namespace qm::sandbox
