// Plugin sources: unpacking a 5,000-file, 100 MiB gzip tarball beside
// `tar -xzf` of the same file, and a copy install of a 2,000-file package
// beside `cp -r` of the same folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "installsource/internal.h"
#include "pluginpkg/package.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Masking with 15 keeps four random bits, an index from 0 to 15 into the digits. Each byte thus
// carries only four bits of information, so gzip can shrink the text to roughly half but finds few
// useful repeats.
std::string hexNoise(size_t n, std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = kHex[rng() & 15];
  return s;
}

// Holds the inputs that all the benchmarks here share. The constructor first makes the tarball and
// then the package folder, both inside dir, which has to outlive every use of the paths.
struct fixture {
  qm::testing::TempDir dir;
  fs::path tarball, package;
  std::string tarBytes;
  fixture() {
    // The fixed seed makes the file contents the same in every run, so timings can be compared
    // between runs.
    std::mt19937_64 rng(1);
    const fs::path src = dir.Path() / "o-r-0123456789abcdef0123456789abcdef01234567";
    for (int i = 0; i < 5000; ++i) {
      // The files are spread over 50 folders of 100: file 123, for example, becomes d23/f123.
      const fs::path p = src / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << hexNoise(20971, rng);
    }
    tarball = dir.Path() / "repo.tar.gz";
    // With -C, the entries are stored relative to the temporary folder, so they all start with the
    // single top folder src. Without a tarball nothing can be measured, hence the abort.
    if (std::system(("tar -czf " + tarball.string() + " -C " + dir.Path().string() + " " + src.filename().string())
                        .c_str()) != 0)
      std::abort();
    // The archive is kept in memory as well, because unpackTarball takes bytes while the tar
    // command needs the path.
    std::ifstream in(tarball, std::ios::binary);
    tarBytes.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove_all(src);

    package = dir.Path() / "pkg";
    fs::create_directories(package);
    std::ofstream(package / "quillmot-plugin.json")
        << R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "pkg", "skills": "skills"})";
    for (int i = 0; i < 2000; ++i) {
      // Four files in a row form one skill: i / 4 picks the folder and i % 4 the file. For
      // example, i = 4 gives s1/SKILL.md and i = 6 gives s1/ref2.md, which makes 500 skills in
      // all.
      const fs::path p = package / "skills" / ("s" + std::to_string(i / 4)) / (i % 4 == 0 ? "SKILL.md" : "ref" + std::to_string(i % 4) + ".md");
      fs::create_directories(p.parent_path());
      if (i % 4 == 0) {
        std::ofstream(p) << "---\nname: s" << i / 4 << "\ndescription: d\n---\n" << hexNoise(4000, rng);
      } else {
        std::ofstream(p) << hexNoise(4096, rng);
      }
    }
  }
};

// The fixture is costly, so it is built on first use and then shared. Callers fetch it before
// their timed loop, which keeps the set-up out of the results.
fixture& fx() {
  static fixture f;
  return f;
}

void BM_UnpackTarball(benchmark::State& state) {
  auto& f = fx();
  const fs::path dest = f.dir.Path() / "out-ours";
  for (auto _ : state) {
    // Clearing the last output is not timed, and each iteration unpacks into an empty folder.
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    auto r = qm::installsource::unpackTarball(f.tarBytes, dest.string());
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  // Counts the unpacked content, 5,000 × 20,971 = 104,855,000 bytes or about 100 MiB, and not the
  // compressed size. BM_TarXzf uses the same figure, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5000 * 20971);
}
BENCHMARK(BM_UnpackTarball)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarXzf(benchmark::State& state) {
  auto& f = fx();
  const fs::path dest = f.dir.Path() / "out-tar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    if (std::system(("tar -xzf " + f.tarball.string() + " -C " + dest.string()).c_str()) != 0)
      state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5000 * 20971);
}
// Wall-clock time is needed here: tar runs in a child process, whose CPU time would not show in
// this process's own.
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyInstall(benchmark::State& state) {
  auto& f = fx();
  qm::installsource::toolState s;
  s.quillmotHome = (f.dir.Path() / "home").string();
  // The package is parsed once outside the loop, so the time covers the install call and not this
  // parse.
  auto parsed = qm::pluginpkg::ParseDir(f.package.string());
  if (!parsed) {
    state.SkipWithError(parsed.error().Message().c_str());
    return;
  }
  const std::string root = (f.dir.Path() / "home" / "plugins" / "pkg").string();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
    auto r = s.installCopiedPlugin(f.package.string(), root, false, *parsed);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_CopyInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpR(benchmark::State& state) {
  auto& f = fx();
  const fs::path dest = f.dir.Path() / "cp" / "pkg";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    // Only the parent is created. If dest itself existed, cp -r would copy into it and produce
    // pkg/pkg.
    fs::create_directories(dest.parent_path());
    state.ResumeTiming();
    if (std::system(("cp -r " + f.package.string() + " " + dest.string()).c_str()) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
