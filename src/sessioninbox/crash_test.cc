// A writer process killed with SIGKILL at random moments and at every write
// step must leave an inbox that the next process opens whole: nothing it
// acknowledged is lost, nothing half-written is read.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fileutil/atomic.h"
#include "platform/env.h"
#include "sessioninbox/inbox_test.h"
#include "testing/child_process.h"
#include "text/strings.h"

namespace qm::sessioninbox {
namespace {

// The body follows from the key alone, so Verify can work out the expected text of an item without
// the child having to report it.
std::string Text(std::string_view key) { return "body of " + std::string(key); }

// The writer: enqueues with keys, claims and acknowledges, reporting each
// call before it starts and after it succeeded.
TEST(InboxCrashChild, Writer) {
  if (testing::ChildRole() != "inbox-writer") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string session = platform::Getenv("QM_INBOX_SESSION");
  const int kill_step = std::stoi(platform::Getenv("QM_INBOX_KILL_STEP"));
  int steps = 0;
  // Captures the counter by reference, so the write-step hook and the rename seam below share one
  // count and kill_step numbers both kinds of step in a single sequence. SIGKILL can't be caught,
  // so no destructor or cleanup runs after it. With kill_step 0 the first test fails and nothing
  // is counted.
  auto step = [&](std::string_view) {
    if (kill_step > 0 && ++steps == kill_step) ::raise(SIGKILL);
  };
  ScopedWriteSteps at_step(step);
  // The step is counted before the rename happens, so a kill here leaves the source file written
  // but not yet moved to its target name.
  fileutil::ScopedMoveSeams at_rename([&](const std::filesystem::path& from, const std::filesystem::path& to) {
    step("rename");
    return fileutil::SystemRename(from, to);
  });
  auto store = Open(session);
  ASSERT_TRUE(store);
  // Random-kill rounds wait for this line before starting their delay, so the delay falls on queue
  // work and not on process start.
  testing::ChildReport("open");
  (void)store->SetPaused(false);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The key is reported before the call and again after success. A kill between the two leaves a
    // key whose outcome is unknown, and Verify has to accept either result for it.
    testing::ChildReport("enq " + key);
    auto r = store->Enqueue(Req(Text(key), key));
    if (!r) continue;
    testing::ChildReport("enqok " + key + " " + r->ItemID);
    // Only odd rounds go on to claim and acknowledge, so when every call succeeds the queue grows
    // by one item in two passes: 100 enqueues and 50 acks leave 50 items.
    if (i % 2 == 0) continue;
    auto [next, ok] = store->NextQueued();
    if (!ok) continue;
    testing::ChildReport("claim " + next.ID);
    if (!store->ClaimItem(next.ID)) continue;
    testing::ChildReport("claimok " + next.ID);
    testing::ChildReport("ack " + next.ID);
    if (store->AckDequeue(next.ID)) testing::ChildReport("ackok " + next.ID);
  }
  testing::ChildReport("done");
}

TEST(InboxCrashChild, Bulk) {
  if (testing::ChildRole() != "inbox-bulk") GTEST_SKIP() << "runs only as a multi-process child";
  // The item limit of 1000 leaves room for the 400 items that the two children enqueue together.
  auto store = Open(platform::Getenv("QM_INBOX_SESSION"), Limits{1000, 0, 0});
  ASSERT_TRUE(store);
  const std::string who = platform::Getenv("QM_INBOX_WHO");
  for (int i = 0; i < 200; ++i) {
    // The prefix keeps the keys of the two processes apart, as in "a-7" and "b-7". With shared
    // keys the second enqueue would be answered as a repeat and the parent would count fewer than
    // 400.
    auto r = store->Enqueue(Req(who + "-" + std::to_string(i), who + "-" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Message();
  }
  testing::ChildReport("done");
}

struct Reports {
  std::map<std::string, std::string> enqueued;  // key -> id, acknowledged
  std::set<std::string> tried;                  // keys whose enqueue started
  std::set<std::string> claimed, ack_tried, acked;
  // Ack reports carry only an id while receipts are stored by key, so this map leads from one to
  // the other.
  std::map<std::string, std::string> key_of;  // id -> key
};

// Sorts the report lines by their first word. "enqok k3 ID" sets enqueued[k3] to ID and key_of[ID]
// to k3. "open", "claim" and "done" match no branch and are ignored, since Verify draws nothing
// from them.
Reports Parse(const std::vector<std::string>& lines) {
  Reports r;
  for (const std::string& line : lines) {
    const auto parts = text::Fields(line);
    if (parts.empty()) continue;
    const std::string verb(parts[0]);
    if (verb == "enq") r.tried.insert(std::string(parts[1]));
    if (verb == "enqok") {
      r.enqueued[std::string(parts[1])] = std::string(parts[2]);
      r.key_of[std::string(parts[2])] = std::string(parts[1]);
    }
    if (verb == "claimok") r.claimed.insert(std::string(parts[1]));
    if (verb == "ack") r.ack_tried.insert(std::string(parts[1]));
    if (verb == "ackok") r.acked.insert(std::string(parts[1]));
  }
  return r;
}

// Takes the manifest as the dead process left it, then opens the store and checks it against the
// reports: confirmed enqueues, confirmed acks, enqueues of unknown outcome, and last the files
// left on disk. The ASSERT lines return from this function only, so the caller goes on after a
// failure.
void Verify(const std::filesystem::path& root, const std::string& session, const Reports& rep,
            const std::string& what) {
  SCOPED_TRACE(what);
  const std::string inbox = root / "s.inbox";
  const std::string manifest_path = inbox + "/manifest.json";
  std::map<std::string, idempotencyReceipt> receipts;
  // Must come before Open, so that what is decoded is the writer's own manifest and not one the
  // reopened store has rewritten. A writer killed before its first commit may leave no manifest,
  // and receipts then stays empty.
  if (std::filesystem::exists(manifest_path)) {
    auto m = decodeManifest(testing::ReadFile(manifest_path));
    ASSERT_TRUE(m) << "the manifest decodes: " << m.error().Message();
    receipts = m->Receipts;
  }
  auto store = Open(session);
  ASSERT_TRUE(store) << store.error().Message();
  (void)store->Snapshot();  // a clean load in this run sweeps stray blobs
  const InboxSnapshot snap = store->Snapshot();
  std::map<std::string, InboxItemMeta> items;
  for (const InboxItemMeta& item : snap.Items) items[item.ID] = item;

  for (const auto& [key, id] : rep.enqueued) {
    // An ack that began may have removed the item even if its success was not reported, so neither
    // presence nor absence can be demanded here.
    if (rep.ack_tried.contains(id)) continue;
    ASSERT_TRUE(items.contains(id)) << "acknowledged enqueue " << key << " lost";
    auto [meta, body] = store->ReadItem(id);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(body->SubmitText, Text(key));
    // A confirmed claim without an ack means the work may or may not have been done, so the
    // reopened item must be uncertain. If the kill came before "claimok" was reported, the claim
    // may or may not have been committed, which is why the check below allows both states.
    if (rep.claimed.contains(id)) {
      EXPECT_EQ(meta.State, "uncertain");
    }
    EXPECT_TRUE(meta.State == "queued" || meta.State == "uncertain") << meta.State;
  }
  for (const std::string& id : rep.acked) {
    const std::string& key = rep.key_of.at(id);
    ASSERT_TRUE(receipts.contains(key)) << "acknowledged ack of " << key << " left no receipt";
    EXPECT_EQ(receipts.at(key).ItemID, id);
    EXPECT_EQ(receipts.at(key).Disposition, "acknowledged");
    EXPECT_FALSE(items.contains(id));
  }
  for (const std::string& key : rep.tried) {
    if (rep.enqueued.contains(key)) continue;
    // Sends the same key and body again. If the killed call had committed, the answer is
    // idempotent_hit; if not, the item is queued now. Either way exactly one item may hold the
    // key.
    auto again = store->Enqueue(Req(Text(key), key));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(again->Disposition == "queued_followup" || again->Disposition == "idempotent_hit");
    int with_key = 0;
    for (const InboxItemMeta& item : store->Snapshot().Items) with_key += item.Idempotency == key ? 1 : 0;
    EXPECT_EQ(with_key, 1) << "a re-sent enqueue queues once";
  }
  // Collected after the re-sent enqueues, so the blobs they wrote count as expected. A file in
  // blobs that no item names, such as one from a change that was not committed, fails the check
  // below.
  std::set<std::string> stems;
  for (const InboxItemMeta& item : store->Snapshot().Items) {
    stems.insert(itemStem(item) + ".json");
    EXPECT_TRUE(store->ReadItem(item.ID).second) << "every item left has its body";
  }
  if (std::filesystem::exists(inbox + "/blobs")) {
    for (const auto& e : std::filesystem::directory_iterator(inbox + "/blobs")) {
      EXPECT_TRUE(stems.contains(e.path().filename().string())) << "stray " << e.path().filename();
    }
  }
  if (std::filesystem::exists(inbox + "/quarantine")) {
    for (const auto& e : std::filesystem::directory_iterator(inbox + "/quarantine")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("manifest.json")) << "the manifest was never corrupt";
    }
  }
}

// A fresh folder on a memory file system: killing a process loses nothing
// the kernel holds, so it tests the same and keeps 300 rounds quick.
class MemoryDir {
 public:
  MemoryDir() {
    const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards
    // pattern holds the real folder name.
    std::string pattern = root + "/qm-inbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~MemoryDir() { testing::RemoveTree(path_); }
  // A copy would have two destructors remove the same folder.
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One round: a writer stopped at a write step, or at a random moment when
// kill_step is 0; answers whether the writer ran to its end.
bool Round(int round, int kill_step, std::mt19937& rng) {
  MemoryDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  auto child = testing::ChildProcess::SpawnSelf(
      "InboxCrashChild.Writer", "inbox-writer",
      {{"QM_INBOX_SESSION", session}, {"QM_INBOX_KILL_STEP", std::to_string(kill_step)}});
  std::vector<std::string> lines;
  // Waits for "open", then kills after 0 to 30 milliseconds. ReadLine has already consumed that
  // first line, so it is put back at the head of the list by hand.
  if (kill_step == 0) {
    auto first = child.ReadLine(std::chrono::seconds(30));
    EXPECT_TRUE(first) << "the writer started";
    if (first) lines.push_back(*first);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    child.Kill(SIGKILL);
  }
  const int status = child.Wait();
  for (std::string& l : child.ReadRest()) lines.push_back(std::move(l));
  // Death by signal is the expected end and needs no check. A normal exit must have status 0,
  // because a failed assertion in the child gives another status.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer failed on its own in round " << round;
  }
  Verify(dir.Path(), session, Parse(lines), "round " + std::to_string(round) + " step " + std::to_string(kill_step));
  return !lines.empty() && lines.back() == "done";
}

TEST(InboxCrashTest, KilledWriterLosesNothingAcknowledged) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  constexpr int kRounds = 300;
  constexpr int kWorkers = 3;
  std::atomic<int> finished{0};
  {
    // The jthread destructors join at the end of this block, so finished is read only after the
    // workers have stopped.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // Each worker has its own generator, as mt19937 may not be shared between threads without
        // a lock. The fixed seeds repeat the same delays in each run, though not the same
        // scheduling.
        std::mt19937 rng(20261216 + w);
        // Worker w takes rounds w, w+3, w+6 and so on, so no round is run twice. A failure in one
        // worker stops the others before their next round.
        for (int round = w; round < kRounds && !::testing::Test::HasFailure(); round += kWorkers) {
          // Even rounds stop at one of the first 60 write steps (every step
          // of several enqueue, claim and ack cycles), odd ones at random.
          const int kill_step = round % 2 == 0 ? round / 2 % 60 + 1 : 0;
          if (Round(round, kill_step, rng)) ++finished;
        }
      });
    }
  }
  // Fewer than 75 of the 300 writers may reach "done"; with more, the kills would come too late to
  // test much.
  EXPECT_LT(finished.load(), kRounds / 4) << "most rounds must stop the writer midway";
}

TEST(InboxCrashTest, TwoProcessesEnqueuingLoseNothing) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  MemoryDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  std::vector<testing::ChildProcess> children;
  // Both children are started before either is waited for, so that their enqueues can overlap.
  for (const char* who : {"a", "b"}) {
    children.push_back(testing::ChildProcess::SpawnSelf("InboxCrashChild.Bulk", "inbox-bulk",
                                                        {{"QM_INBOX_SESSION", session}, {"QM_INBOX_WHO", who}}));
  }
  for (auto& c : children) {
    const int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(c.ReadRest(), std::vector<std::string>{"done"});
  }
  auto store = Open(session, Limits{1000, 0, 0});
  ASSERT_TRUE(store);
  std::set<std::string> keys;
  for (const InboxItemMeta& item : store->Snapshot().Items) keys.insert(item.Idempotency);
  EXPECT_EQ(keys.size(), 400u);
}

}  // namespace
}  // namespace qm::sessioninbox
