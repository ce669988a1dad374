// Runtime assembly: BuildRuntime of a typical configuration beside loading
// that configuration, the same build with one extension sidecar installed
// beside that sidecar's own start to ready, and resident memory across
// builds. The sink chain's benchmark is sink_chain_bench.cc.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "boot/build.h"
#include "boot/rebuild.h"
#include "boot/register.h"
#include "config/load.h"
#include "config/storage.h"
#include "extension_sidecar/client.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/state.h"
#include "pluginpkg/state.h"
#include "sidecar_plugin_bench.h"
#include "sidecar_plugin_bench.h"
#include "testing/temp_dir.h"

namespace {

// A private home with the configuration benchmark's setup plus an
// instruction file, three skills and two commands.
struct typicalSetup {
  qm::testing::TempDir tmp;
  std::string home = (tmp.Path() / "home").string();
  std::filesystem::path ws = tmp.Path() / "ws";
  qm::platform::UserDirQueries q = [this] {
    qm::platform::UserDirQueries d;
    d.home = [h = home]() -> qm::Result<std::string> { return h; };
    d.account_home = d.home;
    d.config = [h = home]() -> qm::Result<std::string> { return h + "/.config"; };
    d.cache = [h = home]() -> qm::Result<std::string> { return h + "/.cache"; };
    d.roaming_app_data = [] { return std::string(); };
    d.local_app_data = [] { return std::string(); };
    d.user_id = [] { return std::string("1000"); };
    return d;
  }();
  qm::platform::ScopedUserDirs dirs{q};
  qm::platform::ScopedEnv env{{{"QUILLMOT_HOME", std::nullopt},
                               {"QUILLMOT_STATE_HOME", std::nullopt},
                               {"QUILLMOT_CACHE_HOME", std::nullopt},
                               {"XDG_CONFIG_HOME", std::nullopt}}};

  typicalSetup() {
    qm::config::InvalidateStorageDirs();
    namespace fs = std::filesystem;
    fs::create_directories(ws / ".git");
    qm::testing::WriteFile(fs::path(home) / ".quillmot" / "config.toml",
                           "default_model = \"work/m1\"\n[agent]\ntemperature = 0.2\n[permissions]\n"
                           "deny = [\"rm -rf\"]\n[[providers]]\nname = \"work\"\nkind = \"openai\"\n"
                           "base_url = \"https://llm.example/v1\"\nmodels = [\"m1\", \"m2\"]\n"
                           "api_key_env = \"WORK_KEY\"\n[[plugins]]\nname = \"fs\"\ncommand = \"npx -y @scope/fs\"\n"
                           "auto_start = false\n");
    qm::testing::WriteFile(ws / "quillmot.toml", "[permissions]\nask = [\"git push\"]\n");
    qm::testing::WriteFile(ws / "AGENTS.md", "Run the tests before finishing.\n");
    for (const char* s : {"a", "b", "c"}) {
      qm::testing::WriteFile(ws / ".quillmot" / "skills" / s / "SKILL.md",
                             std::string("---\nname: ") + s + "\ndescription: skill " + s + "\n---\nDo " + s + ".\n");
    }
    for (const char* c : {"fix", "ship"}) {
      qm::testing::WriteFile(ws / ".quillmot" / "commands" / (std::string(c) + ".md"), "Please $ARGUMENTS\n");
    }
  }
  ~typicalSetup() { qm::config::InvalidateStorageDirs(); }

  qm::boot::Options options() const {
    qm::boot::Options o;
    o.WorkspaceRoot = ws.string();
    o.Sink = qm::event::NopSink();
    o.SessionDir = (tmp.Path() / "sessions").string();
    return o;
  }
};

// Page faults of this process so far (not of its children). A start that
// forked would show here as one fault per page the build writes meanwhile.
double minorFaults() {
  struct rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_minflt);
}

int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_BuildRuntime(benchmark::State& state) {
  qm::boot::RegisterAll();
  typicalSetup setup;
  std::ostringstream err;
  auto opts = setup.options();
  opts.Stderr = &err;
  auto first = qm::boot::BuildRuntime(qm::Background(), opts);
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  const auto cold = first->Phases;
  first->Close();
  std::vector<double> phaseTotals(cold.size());
  double faults = 0, closeUs = 0;
  for (auto _ : state) {
    const double faultsBefore = minorFaults();
    auto built = qm::boot::BuildRuntime(qm::Background(), opts);
    faults += minorFaults() - faultsBefore;
    for (size_t i = 0; i < built->Phases.size() && i < phaseTotals.size(); ++i) {
      phaseTotals[i] += std::chrono::duration<double, std::micro>(built->Phases[i].D).count();
    }
    const auto closing = std::chrono::steady_clock::now();
    built->Close();
    closeUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - closing).count();
  }
  state.counters["minor_faults"] = faults / static_cast<double>(state.iterations());
  // As the build with one sidecar reports it, to compare the two apart from their close.
  state.counters["close_us"] = closeUs / static_cast<double>(state.iterations());
  double coldTotal = 0;
  for (size_t i = 0; i < cold.size(); ++i) {
    state.counters[cold[i].Name + "_us"] = phaseTotals[i] / static_cast<double>(state.iterations());
    coldTotal += std::chrono::duration<double, std::micro>(cold[i].D).count();
  }
  state.counters["cold_first_build_us"] = coldTotal;
}
BENCHMARK(BM_BuildRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same setup with one runtime package installed in the home folder: the
// scripted sidecar, started by every build and closed with it. Beside it,
// BM_BuildRuntime of this run is the build without it and
// BM_SidecarStartToReadyOfThatPackage the sidecar's own start.
void BM_BuildRuntimeWithOneSidecar(benchmark::State& state) {
  qm::boot::RegisterAll();
  typicalSetup setup;
  qm::bench::SidecarPlugin plugin("watch", nlohmann::json::object(),
                                  nlohmann::json{{"intercepts", {"tool.before", "tool.after"}}});
  const std::filesystem::path home = qm::config::storageRootDir("home");
  std::error_code ec;
  std::filesystem::create_directories(home / "plugins", ec);
  std::filesystem::copy(plugin.root, home / "plugins" / "watch",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  qm::pluginpkg::InstalledPlugin row;
  row.Name = "watch";
  row.Source = plugin.root.string();
  row.Root = "plugins/watch";
  row.ManifestKind = "quillmot";
  row.Enabled = true;
  if (auto r = qm::pluginpkg::Upsert(home.string(), row); !r) return state.SkipWithError(r.error().Message().c_str());
  std::ostringstream err;
  auto opts = setup.options();
  opts.Stderr = &err;
  {
    auto first = qm::boot::BuildRuntime(qm::Background(), opts);
    if (!first) return state.SkipWithError(first.error().Message().c_str());
    if (!first->Extensions || !first->Extensions->Client("watch")) {
      first->Close();
      return state.SkipWithError("the sidecar did not start with the runtime");
    }
    first->Close();
  }
  // Per phase, as BM_BuildRuntime gives them, and the close apart.
  std::map<std::string, double> phaseUs;
  double closeUs = 0;
  double faults = 0;
  for (auto _ : state) {
    const double faultsBefore = minorFaults();
    auto built = qm::boot::BuildRuntime(qm::Background(), opts);
    faults += minorFaults() - faultsBefore;
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    for (const auto& phase : built->Phases) phaseUs[phase.Name] += std::chrono::duration<double, std::micro>(phase.D).count();
    const auto closing = std::chrono::steady_clock::now();
    built->Close();
    closeUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - closing).count();
  }
  if (state.iterations() == 0) return;
  const auto n = static_cast<double>(state.iterations());
  for (const auto& [name, us] : phaseUs) state.counters[name + "_us"] = us / n;
  state.counters["close_us"] = closeUs / n;
  state.counters["minor_faults"] = faults / n;
}
BENCHMARK(BM_BuildRuntimeWithOneSidecar)->Unit(benchmark::kMillisecond)->UseRealTime();

// That package's sidecar alone: launch, greeting and ready, then its close.
void BM_SidecarStartToReadyOfThatPackage(benchmark::State& state) {
  qm::bench::SidecarPlugin plugin("watch", nlohmann::json::object(),
                                  nlohmann::json{{"intercepts", {"tool.before", "tool.after"}}});
  for (auto _ : state) {
    auto c = qm::extension::sidecar::StartClient(qm::Background(), plugin.options);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    (void)(*c)->Close();
  }
}
BENCHMARK(BM_SidecarStartToReadyOfThatPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadForRootOfTheSameSetup(benchmark::State& state) {
  typicalSetup setup;
  for (auto _ : state) {
    auto c = qm::config::loadForRoot(setup.ws.string(), true);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadForRootOfTheSameSetup)->Unit(benchmark::kMillisecond);

// A model switch of the same setup with nothing changed on the extension
// side (kind 0): hooks, commands, memory, skills and the prompt come from the
// previous assembly, as the pane's switch passes them. BM_BuildRuntime of
// this run is the first build beside it.
void BM_ModelSwitchReusingTheAssembly(benchmark::State& state) {
  qm::boot::RegisterAll();
  typicalSetup setup;
  std::ostringstream err;
  auto opts = setup.options();
  opts.Stderr = &err;
  auto first = qm::boot::BuildRuntime(qm::Background(), opts);
  if (!first || !first->Plan || first->Plan->HasChanges()) {
    state.SkipWithError(first ? "the first build's plan is not empty" : first.error().Message().c_str());
    return;
  }
  qm::boot::Options again = opts;
  again.Model = "work/m2";
  again.Reload.ForceFullRebuild = true;
  again.Reload.Graph = first->Graph;
  again.Reload.Generation = first->Generation;
  again.Reload.Owner = first->RuntimeOwner;
  again.Reload.PreviousSnapshot = first->Snapshot;
  again.Reload.PreviousPlan = first->Plan;
  again.Reload.ReuseAssembly = first->Assembly;
  again.SessionTemp = first->SessionTemp;
  for (auto _ : state) {
    auto built = qm::boot::BuildRuntime(qm::Background(), again);
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    built->Close();
  }
  first->Close();
}
BENCHMARK(BM_ModelSwitchReusingTheAssembly)->Unit(benchmark::kMillisecond);

// An installed runtime package of the home folder played by the scripted
// sidecar: name's folder under plugins/ and its installed-state row.
void installBenchSidecar(const std::string& home, const std::string& name, const nlohmann::json& runtime) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(home) / "plugins" / name;
  fs::create_directories(root / "bin");
  std::error_code ec;
  fs::create_symlink(QM_TEST_SIDECAR, root / "bin" / "sidecar", ec);
  qm::testing::WriteFile(root / "script.json", "{}");
  nlohmann::json rt = runtime;
  rt["command"] = "${QUILLMOT_PLUGIN_ROOT}/bin/sidecar";
  rt["args"] = {(root / "script.json").string()};
  qm::testing::WriteFile(root / "quillmot-plugin.json",
                         nlohmann::json{{"apiVersion", "quillmot.dev/plugin/v2"},
                                        {"name", name},
                                        {"version", "1.0.0"},
                                        {"runtime", rt}}
                             .dump());
  qm::pluginpkg::InstalledPlugin row;
  row.Name = name;
  row.Source = root.string();
  row.Root = "plugins/" + name;
  row.ManifestKind = "quillmot";
  row.Enabled = true;
  (void)qm::pluginpkg::Upsert(home, row);
}

// The sidecar-only rebuild of the same setup with one sidecar running that
// adds an interceptor-only sidecar: the controller stays, only the new
// sidecar starts. BM_SidecarStartToReadyOfTheAddedPlugin is that sidecar's
// own start beside it. Each iteration hands the moved sidecar back untimed.
void BM_SubgraphRebuildAddingOneSidecar(benchmark::State& state) {
  qm::boot::RegisterAll();
  typicalSetup setup;
  std::ostringstream err;
  auto opts = setup.options();
  opts.Stderr = &err;
  const std::string home = qm::config::storageRootDir("home");
  installBenchSidecar(home, "rewriter", {{"intercepts", {"tool.before"}}});
  auto first = qm::boot::BuildRuntime(qm::Background(), opts);
  if (!first || !first->Extensions) {
    state.SkipWithError(first ? "the rewriter did not start" : first.error().Message().c_str());
    return;
  }
  installBenchSidecar(home, "watcher", {{"intercepts", {"tool.after"}}});
  for (auto _ : state) {
    auto rebuilt = qm::boot::rebuildWithPrevious(qm::Background(), first->Controller, &*first, opts);
    if (!rebuilt || !rebuilt->ReusedController) {
      state.SkipWithError(rebuilt ? "the rebuild was not sidecar-only" : rebuilt.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    rebuilt->Extensions->RollbackPlanStart(first->Extensions.get());
    (void)rebuilt->Runtime->Scope()->Dispose(qm::Background());
    state.ResumeTiming();
  }
  first->Close();
}
BENCHMARK(BM_SubgraphRebuildAddingOneSidecar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SidecarStartToReadyOfTheAddedPlugin(benchmark::State& state) {
  qm::bench::SidecarPlugin plugin("watcher", nlohmann::json::object(), {{"intercepts", {"tool.after"}}});
  for (auto _ : state) {
    auto c = qm::extension::sidecar::StartClient(qm::Background(), plugin.options);
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    (void)(*c)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SidecarStartToReadyOfTheAddedPlugin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResidentMemoryAcrossBuilds(benchmark::State& state) {
  qm::boot::RegisterAll();
  typicalSetup setup;
  std::ostringstream err;
  auto opts = setup.options();
  opts.Stderr = &err;
  for (auto _ : state) {
    const int64_t before = residentKiB();
    auto one = qm::boot::BuildRuntime(qm::Background(), opts);
    const int64_t afterOne = residentKiB();
    one->Close();
    for (int i = 0; i < 10; ++i) {
      auto b = qm::boot::BuildRuntime(qm::Background(), opts);
      b->Close();
    }
    const int64_t afterTen = residentKiB();
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_one_kib"] = static_cast<double>(afterOne);
    state.counters["rss_after_ten_closed_kib"] = static_cast<double>(afterTen);
  }
}
BENCHMARK(BM_ResidentMemoryAcrossBuilds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
