// The check of a downloaded installer before anything starts it: the
// SHA-256 against the manifest and the minisign signature, over a 150 MiB
// file held in memory, beside the two tools a person would run on the same
// file (sha256sum and minisign -V), in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/update/cache.h"
#include "desktop/update/testkey_test.h"
#include "hash/hash.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kInstallerBytes = size_t(150) << 20;

struct Fixture {
  qm::testing::TempDir dir;
  qm::desktop::update::testkey::TestKey key;
  std::string data, digest, signature;
  fs::path file, pub, sig;

  Fixture() {
    data.resize(kInstallerBytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < data.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&data[i], &x, std::min<size_t>(8, data.size() - i));
    }
    digest = qm::hash::Sha256Hex(data);
    signature = key.Sign(data);
    file = dir.Path() / "Quillmot-Setup.exe";
    pub = dir.Path() / "key.pub";
    sig = dir.Path() / "Quillmot-Setup.exe.minisig";
    std::ofstream(file, std::ios::binary) << data;
    std::ofstream(pub) << key.PublicKey();
    std::ofstream(sig) << signature;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CheckSHA256AndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto sum = qm::desktop::update::CheckSHA256(f.data, f.digest);
    auto ok = qm::desktop::update::verifyWith(f.key.PublicKey(), f.data, f.signature);
    if (!sum || !ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_CheckSHA256AndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: both tools on the same file (from the page cache after the first run).
void BM_Sha256sumAndMinisignReference(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string cmd = "sha256sum " + f.file.string() + " >/dev/null && minisign -V -q -p " + f.pub.string() +
                          " -x " + f.sig.string() + " -m " + f.file.string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the tools failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_Sha256sumAndMinisignReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
