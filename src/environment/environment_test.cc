#include "environment/probes.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::environment {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// Children of this process still alive (zombies included), by name.
std::vector<std::string> childProcesses() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(line.substr(0, close + 1) + " " + state);
  }
  return out;
}

class ProbeTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    resetProbeCache();
    bin_ = dir() / "bin";
    fs::create_directories(bin_);
    env_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
    env_.Set("HOME", (dir() / "home").string());
    fs::create_directories(dir() / "home");
  }
  void TearDown() override { resetProbeCache(); }

  // A program that notes each start in its own log, then runs body.
  void program(const fs::path& where, const std::string& name, const std::string& body) {
    WriteFile(where / name, "#!/bin/sh\necho x >> '" + (dir() / (name + ".starts")).string() + "'\n" + body + "\n",
              0755);
  }
  int starts(const std::string& name) {
    std::ifstream in(dir() / (name + ".starts"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  static const ProbeResult& of(const std::vector<ProbeResult>& results, std::string_view command) {
    for (const auto& r : results) {
      if (r.Command == command) return r;
    }
    static ProbeResult none;
    ADD_FAILURE() << "no result for " << command;
    return none;
  }

  fs::path bin_;
  platform::ScopedEnv env_;
};

TEST_F(ProbeTest, EachProbeReportsWhatHappened) {
  program(bin_, "okay", "echo 'okay 1.2.3'\necho second line");
  program(bin_, "loud", "echo 'loud: broken install' >&2\nexit 3");
  program(bin_, "quiet", "exit 4");
  program(bin_, "envy", "echo \"flag=$PROBE_FLAG\"");
  program(bin_, "errout", "echo 'errout 9' >&2");
  program(bin_, "hang", "sleep 30");
  program(dir() / "home" / "tools", "homed", "echo 'homed 7'");
  fs::create_directories(dir() / "somefolder");
  // A program inside the workspace, first on the PATH, is never run.
  const fs::path ws = dir() / "ws";
  program(ws / "bin", "git", "echo 'git version evil'");
  env_.Set("PATH", (ws / "bin").string() + ":" + bin_.string() + ":/usr/bin:/bin");

  ProbeOptions o;
  o.Overrides = {{"node", "relative/node"}, {"npm", (dir() / "somefolder").string()}, {"homed", "~/tools/homed"}};
  o.DenyRoots = {ws.string()};
  const std::vector<std::string> commands = {
      "okay --version", "loud --version",  "quiet",       "PROBE_FLAG=on envy", "errout 2>&1", "hang", "node --version",
      "npm --version",  "homed --version", "git version", "nosuch -v",          "okay | cat",  "",
  };
  auto results = RunProbesWithOptions(Background(), commands, o);
  ASSERT_EQ(results.size(), commands.size());

  struct want {
    std::string command;
    bool found;
    std::string text;  // Output when found, else Error
  };
  const want table[] = {
      {"okay --version", true, "okay 1.2.3"},
      {"loud --version", false, "loud: broken install"},
      {"PROBE_FLAG=on envy", true, "flag=on"},
      {"errout 2>&1", true, "errout 9"},
      {"hang", false, "timeout"},
      {"node --version", false, "not trusted"},
      {"npm --version", false, "not found"},
      {"homed --version", true, "homed 7"},
      {"git version", false, "not trusted"},
      {"nosuch -v", false, "not found"},
      {"", false, "empty command"},
  };
  for (const auto& w : table) {
    const ProbeResult& r = of(results, w.command);
    EXPECT_EQ(r.Found, w.found) << w.command;
    EXPECT_EQ(w.found ? r.Output : r.Error, w.text) << w.command;
  }
  EXPECT_TRUE(of(results, "quiet").Error.starts_with("exit ")) << of(results, "quiet").Error;
  EXPECT_TRUE(of(results, "okay | cat").Error.starts_with("invalid command: ")) << of(results, "okay | cat").Error;
  EXPECT_EQ(of(results, "okay --version").Binary, "okay");
  EXPECT_EQ(starts("git"), 0);
  // The hanging probe was killed and every probe reaped.
  EXPECT_EQ(childProcesses(), std::vector<std::string>{});

  // Found results first, then by program name.
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back((r.Found ? "+" : "-") + r.Binary);
  EXPECT_EQ(order.front(), "+envy");
  auto firstMissing = std::find_if(results.begin(), results.end(), [](const ProbeResult& r) { return !r.Found; });
  EXPECT_TRUE(std::all_of(firstMissing, results.end(), [](const ProbeResult& r) { return !r.Found; }));
  EXPECT_TRUE(std::is_sorted(results.begin(), firstMissing,
                             [](const ProbeResult& a, const ProbeResult& b) { return a.Binary < b.Binary; }));
}

// Per-machine results: a new folder starts no program again unless a version
// file that applies to it (in the folder or above) or the program itself
// changed; what is known without running is told apart from what is not.
TEST_F(ProbeTest, MachineResultsSpareNewFoldersUntilAVersionFileOrTheProgramDiffers) {
  program(bin_, "node", "echo v20.1.0");
  program(bin_, "python3", "echo 'Python 3.11.2'");
  const std::vector<std::string> commands = {"node --version", "python3 --version", "nosuch --version"};
  auto optionsFor = [&](const fs::path& folder) {
    ProbeOptions o;
    o.DenyRoots = {folder.string()};
    o.SnapshotDir = (dir() / "cache").string();
    o.MachineDir = (dir() / "machine").string();
    o.Folder = folder.string();
    fs::create_directories(folder);
    return o;
  };
  auto first = optionsFor(dir() / "a");
  EXPECT_FALSE(KnownProbeResults(commands, first).complete);
  EXPECT_EQ(KnownProbeResults(commands, first).results.size(), 1u);  // "nosuch": not found, without running
  RunProbesWithOptions(Background(), commands, first);
  ASSERT_EQ(starts("node"), 1);
  ASSERT_EQ(starts("python3"), 1);

  struct step {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    int node, python3;  // starts after the step
  };
  const step steps[] = {
      {"a plain new folder", [](const fs::path&) {}, 1, 1},
      {".nvmrc", [](const fs::path& f) { WriteFile(f / ".nvmrc", "20\n"); }, 2, 1},
      {".python-version above the folder",
       [](const fs::path& f) { WriteFile(f.parent_path() / ".python-version", "3.12\n"); }, 2, 2},
      {"package.json without engines", [](const fs::path& f) { WriteFile(f / "package.json", "{\"name\":\"x\"}"); }, 2,
       2},
      {"package.json with engines",
       [](const fs::path& f) { WriteFile(f / "package.json", "{\"engines\":{\"node\":\">=20\"}}"); }, 3, 2},
      {".tool-versions", [](const fs::path& f) { WriteFile(f / ".tool-versions", "nodejs 20\n"); }, 4, 3},
      {"the program replaced", [&](const fs::path&) { program(bin_, "node", "echo v22.0.0 # new"); }, 5, 3},
  };
  int n = 0;
  for (const auto& s : steps) {
    const fs::path folder = dir() / ("f" + std::to_string(n++)) / "ws";
    auto o = optionsFor(folder);
    s.arrange(folder);
    const bool unchanged = s.node == starts("node") && s.python3 == starts("python3");
    EXPECT_EQ(KnownProbeResults(commands, o).complete, unchanged) << s.name;
    auto results = RunProbesWithOptions(Background(), commands, o);
    EXPECT_EQ(starts("node"), s.node) << s.name;
    EXPECT_EQ(starts("python3"), s.python3) << s.name;
    EXPECT_TRUE(of(results, "node --version").Found) << s.name;
    EXPECT_EQ(of(results, "python3 --version").Output, "Python 3.11.2") << s.name;
  }
  // What a known result says is what the run said.
  auto known = KnownProbeResults(commands, optionsFor(dir() / "last"));
  ASSERT_TRUE(known.complete);
  EXPECT_EQ(of(known.results, "node --version").Output, "v22.0.0");
}

// A run its caller ends (a runtime closing) kills what still runs: those
// results are neither snapshotted nor cached, so the next start does not
// report a present tool missing; what finished before is kept.
TEST_F(ProbeTest, ARunCutShortKeepsOnlyWhatFinished) {
  program(bin_, "quick", "echo 'quick 1'");
  program(bin_, "slow", "sleep 30\necho 'slow 1'");
  const std::vector<std::string> commands = {"quick --version", "slow --version"};
  ProbeOptions o;
  o.DenyRoots = {(dir() / "ws").string()};
  o.SnapshotDir = (dir() / "cache").string();
  o.MachineDir = (dir() / "machine").string();
  o.Folder = (dir() / "ws").string();
  fs::create_directories(dir() / "ws");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, cancel = std::move(cancel)]() mutable {
    // The slow probe has started once its log has a line.
    while (starts("slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (starts("quick") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // ...and the quick one has run to its end and been kept (its process
    // gone is not enough: a loaded machine may not have read its answer yet).
    while (KnownProbeResults(commands, o).results.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto cut = RunProbesWithOptions(ctx, commands, o);
  stopper.join();
  EXPECT_FALSE(of(cut, "slow --version").Found);

  const KnownProbes known = KnownProbeResults(commands, o);
  EXPECT_FALSE(known.complete) << "a cut run is no snapshot";
  ASSERT_EQ(known.results.size(), 1u);
  EXPECT_EQ(known.results[0].Output, "quick 1");
  program(bin_, "slow", "echo 'slow 1'");
  auto again = RunProbesWithOptions(Background(), commands, o);
  EXPECT_EQ(of(again, "slow --version").Output, "slow 1");
  EXPECT_EQ(starts("quick"), 1);
}

// A caller that joined a run its first caller then cut short is handed none
// of the killed probes' output: it runs them itself and gets their answer.
TEST_F(ProbeTest, AJoinerOfARunCutShortRunsTheProbesItself) {
  // The first start hangs until it is killed; later ones answer.
  program(bin_, "slow", "[ -e '" + (dir() / "again").string() + "' ] && { echo 'slow 1'; exit 0; }\ntouch '" +
                            (dir() / "again").string() + "'\nsleep 30");
  const std::vector<std::string> commands = {"slow --version"};
  ProbeOptions o;
  o.MachineDir = (dir() / "machine").string();
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<ProbeResult> cut, joined;
  std::thread first([&] { cut = RunProbesWithOptions(ctx, commands, o); });
  while (starts("slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread joiner([&] { joined = RunProbesWithOptions(Background(), commands, o); });
  // Time for the joiner to find the run under way (it runs alone otherwise,
  // which asks the same of it).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  first.join();
  joiner.join();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_TRUE(joined[0].Found) << joined[0].Error;
  EXPECT_EQ(joined[0].Output, "slow 1");
  EXPECT_EQ(starts("slow"), 2);
  EXPECT_EQ(RunProbesWithOptions(Background(), commands, o), joined) << "the complete run is the one kept";
}

// A PATH entry outside the workspace that links into it leads to a program
// of the workspace: it is not trusted and never runs.
TEST_F(ProbeTest, APathEntryLinkedIntoTheWorkspaceIsNotTrusted) {
  const fs::path ws = dir() / "ws";
  program(ws / "tools", "git", "touch '" + (dir() / "marker").string() + "'\necho 'git version evil'");
  fs::create_symlink(ws / "tools", dir() / "linked");
  env_.Set("PATH", (dir() / "linked").string() + ":/usr/bin:/bin");
  // The deny root itself may be spelled through a link too.
  fs::create_symlink(ws, dir() / "ws-link");
  for (const fs::path& root : {ws, dir() / "ws-link"}) {
    resetProbeCache();
    ProbeOptions o;
    o.DenyRoots = {root.string()};
    auto results = RunProbesWithOptions(Background(), {"git version"}, o);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].Found) << root;
    EXPECT_EQ(results[0].Error, "not trusted") << root;
  }
  EXPECT_EQ(starts("git"), 0);
  EXPECT_FALSE(fs::exists(dir() / "marker"));
}

TEST_F(ProbeTest, ResultsAreSharedCachedAndSnapshotted) {
  program(bin_, "okay", "sleep 0.3\necho 'okay 1'");
  ProbeOptions o;
  o.SnapshotDir = (dir() / "cache").string();
  const std::vector<std::string> commands = {"okay --version"};

  // Two callers at once start the program once.
  std::vector<ProbeResult> a, b;
  std::thread t([&] { a = RunProbesWithOptions(Background(), commands, o); });
  b = RunProbesWithOptions(Background(), commands, o);
  t.join();
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Output, "okay 1");
  EXPECT_EQ(starts("okay"), 1);

  // A fresh process (no memory cache) reads the day-old-at-most snapshot.
  resetProbeCache();
  EXPECT_EQ(RunProbesWithOptions(Background(), commands, o), a);
  EXPECT_EQ(starts("okay"), 1);

  fs::path snapshot;
  for (const auto& e : fs::directory_iterator(dir() / "cache" / "environment")) snapshot = e.path();
  ASSERT_TRUE(snapshot.filename().string().starts_with("probes-")) << snapshot;
  EXPECT_EQ(snapshot.filename().string().size(), std::string("probes-0123456789abcdef.json").size());
  std::stringstream text;
  text << std::ifstream(snapshot).rdbuf();
  const std::string fresh = text.str();

  // A stale snapshot still vouches for a tool whose probe now fails once.
  std::string stale = fresh;
  const auto at = stale.find("\"stored_at\":\"") + 13;
  stale.replace(at, 4, "2020");
  WriteFile(snapshot, stale);
  program(bin_, "okay", "sleep 5");
  resetProbeCache();
  auto merged = RunProbesWithOptions(Background(), commands, o);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged[0].Found);
  EXPECT_EQ(merged[0].Output, "okay 1");
  EXPECT_EQ(starts("okay"), 2);

  // A snapshot of another version is ignored and overwritten.
  std::string v2 = fresh;
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  WriteFile(snapshot, v2);
  program(bin_, "okay", "echo 'okay 2'");
  resetProbeCache();
  auto again = RunProbesWithOptions(Background(), commands, o);
  EXPECT_EQ(again[0].Output, "okay 2");
  EXPECT_EQ(starts("okay"), 3);
  std::stringstream rewritten;
  rewritten << std::ifstream(snapshot).rdbuf();
  EXPECT_NE(rewritten.str().find("\"version\":1"), std::string::npos);
}

TEST_F(ProbeTest, TheRuntimesProbesLeaveNoChildBehind) {
  env_.Set("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto results = RunProbesWithOptions(Background(), DefaultProbes(), {});
  EXPECT_EQ(results.size(), DefaultProbes().size());
  EXPECT_EQ(childProcesses(), std::vector<std::string>{});
}

TEST(FormatSectionTest, Layout) {
  const std::vector<ProbeResult> results = {
      {"node --version", "node", "", false, "not found"},
      {"git version", "git", "git version 2.39.2", true, ""},
      {"go version", "go", "", true, ""},
      {"rg --version", "rg", "", false, ""},
  };
  EXPECT_EQ(FormatSection(results, "windows/amd64", "bash", "git", {}),
            "## Environment\n\n"
            "- OS: windows/amd64\n"
            "- Shell: bash\n"
            "- Version control: git\n"
            "\nDetected tools:\n"
            "- git: git version 2.39.2\n"
            "- go: available\n"
            "\nNot found or unavailable:\n"
            "- node: not found\n"
            "- rg: not found\n"
            "\nUse detected tools when appropriate. Do not try unavailable tools unless the user installs or "
            "configures them.");
  EXPECT_EQ(FormatSection({}, "", "", "", {}), "");

  // Nothing missing still names the heading; no repository says so.
  std::string allFound = FormatSection({results[1]}, "", "", "", {});
  EXPECT_NE(allFound.find("- OS: windows/amd64\n"), std::string::npos);
  EXPECT_NE(allFound.find("- Version control: none (not a repository)\n"), std::string::npos);
  EXPECT_NE(allFound.find("\nNot found or unavailable:\n\nUse detected tools"), std::string::npos) << allFound;

  std::map<std::string, std::string> many;
  for (int i = 0; i < 30; ++i) many["tool" + std::to_string(100 + i)] = "/opt/t" + std::to_string(i);
  std::string configured = FormatSection({}, "", "", "", many);
  EXPECT_NE(configured.find("- tool123: /opt/t23\n- ... 6 more configured tools omitted\n"), std::string::npos)
      << configured;
  EXPECT_EQ(configured.find("tool124"), std::string::npos);
}

TEST(FormatSectionTest, HomePathsAreShownWithATilde) {
  qm::testing::TempDir home;
  platform::ScopedEnv env({{"HOME", home.Path().string()}});
  const std::string h = home.Path().string();
  EXPECT_EQ(redactHome(h + "/bin/bash"), "~/bin/bash");
  EXPECT_EQ(redactHome(h), "~");
  EXPECT_EQ(redactHome("~/x/y"), "~/x/y");
  EXPECT_EQ(expandHome("~/x"), h + "/x");
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(redactHome("/usr/bin/bash"), "/usr/bin/bash");
  EXPECT_NE(FormatSection({}, "", h + "/bin/bash", "", {}).find("- Shell: ~/bin/bash\n"), std::string::npos);
}

TEST(WorkspaceVCSTest, NearestMarkerWins) {
  qm::testing::TempDir d;
  const fs::path root = d.Path();
  fs::create_directories(root / "both" / ".jj");
  fs::create_directories(root / "both" / ".git");
  fs::create_directories(root / "repo" / ".git");
  fs::create_directories(root / "repo" / "sub" / "deeper");
  fs::create_directories(root / "hg" / ".hg");
  fs::create_directories(root / "plain");
  WriteFile(root / "worktree" / ".git", "gitdir: elsewhere\n");
  EXPECT_EQ(WorkspaceVCS((root / "both").string()), "jj");
  EXPECT_EQ(WorkspaceVCS((root / "repo" / "sub" / "deeper").string()), "git");
  EXPECT_EQ(WorkspaceVCS((root / "hg").string()), "hg");
  EXPECT_EQ(WorkspaceVCS((root / "worktree").string()), "git");
  // The temporary folder may itself sit inside a repository; only the
  // nearest answer is certain there.
  const std::string above = WorkspaceVCS(root.string());
  EXPECT_EQ(WorkspaceVCS((root / "plain").string()), above);
}

}  // namespace
}  // namespace qm::environment
