// One inbox cycle (enqueue of a 1 KiB message, claim, acknowledgement) on a
// real disk folder with every fsync, beside the bare atomic writes of the
// same files and sizes, so the store's own cost shows as the difference.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fileutil/atomic.h"
#include "sessioninbox/sessioninbox.h"
#include "testing/temp_dir.h"

namespace {

qm::sessioninbox::EnqueueRequest Message() {
  qm::sessioninbox::EnqueueRequest req;
  req.Envelope.SubmitText = std::string(1024, 'm');
  return req;
}

// /tmp is a disk folder on the machines we run on; the benchmark does not
// mean much on a memory file system.
void BM_InboxCycle(benchmark::State& state) {
  qm::testing::TempDir tmp;
  auto store = qm::sessioninbox::Open((tmp.Path() / "s.jsonl").string());
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const auto req = Message();
  for (auto _ : state) {
    auto r = store->Enqueue(req);
    if (!r || !store->ClaimItem(r->ItemID) || !store->AckDequeue(r->ItemID)) {
      state.SkipWithError("cycle failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same four files a cycle writes (the blob and three manifests), each as
// one strict atomic write of its real size.
void BM_BareAtomicWrites(benchmark::State& state) {
  qm::testing::TempDir tmp;
  auto store = qm::sessioninbox::Open((tmp.Path() / "s.jsonl").string());
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const auto manifest = tmp.Path() / "s.inbox" / "manifest.json";
  std::vector<size_t> sizes;
  auto r = store->Enqueue(Message());
  sizes.push_back(std::filesystem::file_size(tmp.Path() / "s.inbox" / "blobs" / (r->ItemID + ".json")));
  sizes.push_back(std::filesystem::file_size(manifest));
  (void)store->ClaimItem(r->ItemID);
  sizes.push_back(std::filesystem::file_size(manifest));
  (void)store->AckDequeue(r->ItemID);
  sizes.push_back(std::filesystem::file_size(manifest));
  const auto dir = tmp.Path() / "bare";
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!qm::fileutil::AtomicWriteFileStrict(dir / ("f" + std::to_string(i)), std::string(sizes[i], 'x'), 0600)) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAtomicWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
