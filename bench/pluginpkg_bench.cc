// Loading installed plugin packages: 50 packages of 20 skills each with hooks
// and MCP servers, beside a plain recursive walk that reads the same files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pluginpkg/installed.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// An ofstream does not create folders, so the parents are made first. The temporary stream is
// destroyed at the end of its statement, which flushes and closes the file before put returns.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Builds the package tree on the first call and returns the same folder afterwards, so both
// benchmarks read identical files. The order of the two statics matters: dir must exist before the
// lambda for made writes into it. Being static, the folder lasts until the program exits.
const fs::path& home() {
  static qm::testing::TempDir dir;
  static const bool made = [] {
    qm::pluginpkg::State st;
    for (int i = 0; i < 50; ++i) {
      const std::string name = "pkg" + std::to_string(i);
      const fs::path root = dir.Path() / "plugins" / name;
      put(root / "quillmot-plugin.json",
          R"({"apiVersion":"quillmot.dev/plugin/v2","name":")" + name +
              R"(","skills":"skills","hooks":{"PreToolUse":[{"command":"bin/check","args":[]}],
              "SessionStart":[{"contextFile":"ctx.md"}]},
              "mcpServers":{"a":{"command":"bin/a"},"b":{"type":"http","url":"https://x"}}})");
      for (int s = 0; s < 20; ++s) {
        const std::string skill = "s" + std::to_string(s);
        put(root / "skills" / skill / "SKILL.md",
            "---\nname: " + skill + "\ndescription: Skill " + skill + "\n---\nDo the thing.\n");
      }
      qm::pluginpkg::InstalledPlugin row;
      row.Name = name;
      // The root is stored relative to the home folder and must name the same place as the path
      // the manifest was written to above.
      row.Root = "plugins/" + name;
      row.Enabled = true;
      st.Plugins.push_back(row);
    }
    // Saved once, after the loop, so that the state lists all 50 packages.
    return static_cast<bool>(qm::pluginpkg::SaveState(dir.Path().string(), st));
  }();
  (void)made;
  return dir.Path();
}

// Parses every enabled package, as each session start does.
void BM_LoadInstalled(benchmark::State& state) {
  const std::string h = home().string();
  int skills = 0;
  // Checks the fixture before timing: 50 packages of 20 skills must give 1,000. A load that
  // silently skipped packages would otherwise look fast.
  for (const auto& p : qm::pluginpkg::LoadInstalled(h).packages) skills += p.Package.CapabilityCounts().Skills;
  if (skills != 1000) state.SkipWithError("wrong skill count");
  for (auto _ : state) {
    auto loaded = qm::pluginpkg::LoadInstalled(h);
    if (loaded.packages.size() != 50) state.SkipWithError("wrong package count");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadInstalled)->Unit(benchmark::kMillisecond);

// The reference: walk the same tree and read every file.
void BM_PlainWalk(benchmark::State& state) {
  const fs::path h = home();
  for (auto _ : state) {
    size_t bytes = 0;
    // Visits 50 manifests and 1,000 skill files. Folders are passed over because only regular
    // files have content to read.
    for (const auto& e : fs::recursive_directory_iterator(h / "plugins")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      bytes += s.size();
    }
    // This file lies beside "plugins" and not under it, so the walk does not reach it and it is
    // read separately.
    std::ifstream st(h / "plugin-packages.json");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    benchmark::DoNotOptimize(bytes += s.size());
  }
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace
