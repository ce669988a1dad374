/*
 * Exercises the receipt store through its public calls: how ids are made and merged, what trimming
 * evicts and reports, how class and status decide a clean rollback, and the exact JSON text. Most
 * receipts come from one helper that leaves owner and times unset, so that what the store fills in
 * can be seen. Stores are built per test, and per case in the table, because evictions leave marks
 * that would colour later judgements.
 */
#include "extension/receipts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/scope.h"

namespace qm::extension {
namespace {

using ::testing::ElementsAre;

// Times, owner and component stay at their defaults; a test that needs them sets them afterwards.
EffectReceipt receipt(std::string id, uint64_t gen, EffectClass cls = EffectClass::kResource, std::string status = "") {
  EffectReceipt r;
  r.ID = std::move(id);
  r.Generation = gen;
  r.Class = cls;
  r.CompensationStatus = std::move(status);
  return r;
}

TEST(ReceiptStoreTest, IdsAreGeneratedSuffixedAndMerged) {
  // A clock moved by hand, so start times can be compared for equality.
  FakeClock clock;
  ReceiptStore s({.clock = &clock});
  // Both lack an id, so the store numbers them in order of recording.
  s.Record(receipt("", 1));
  s.Record(receipt("", 1));
  EXPECT_TRUE(s.Get("receipt-1"));
  EXPECT_TRUE(s.Get("receipt-2"));

  EffectReceipt first = receipt("X", 3);
  first.Owner = "boot";
  s.Record(first);
  const Time firstStart = s.Get("X")->StartedAt;
  EXPECT_EQ(firstStart, clock.Now());
  // The same id under another generation must not overwrite the first receipt.
  s.Record(receipt("X", 4));
  ASSERT_TRUE(s.Get("X#gen-4"));
  EXPECT_EQ(s.Get("X#gen-4")->Generation, 4u);

  // Recording X again for generation 3 updates the first; its start and owner stay.
  clock.Advance(5s);
  // Carries no owner and no start time, so what is found afterwards was kept from the first
  // recording; class and status are the new ones.
  EffectReceipt again = receipt("X", 3, EffectClass::kCompensatable, "applied");
  s.Record(again);
  auto x = s.Get("X");
  EXPECT_EQ(x->StartedAt, firstStart);
  EXPECT_EQ(x->Owner, "boot");
  EXPECT_EQ(x->CompensationStatus, "applied");
  EXPECT_EQ(x->Class, EffectClass::kCompensatable);
  // Still one entry: an update is not filed a second time.
  EXPECT_EQ(s.ForGeneration(3).size(), 1u);

  // An irreversible effect is never reported as undone.
  for (std::string status : {"applied", "rolled_back", ""}) {
    // The three ids are "irr-applied", "irr-rolled_back" and "irr-", so each status is recorded
    // fresh rather than merged.
    s.Record(receipt("irr-" + status, 9, EffectClass::kIrreversible, status));
    EXPECT_EQ(s.Get("irr-" + status)->CompensationStatus, "not_applicable") << status;
  }
  // A failure claims no undoing and is kept as given.
  s.Record(receipt("irr-failed", 9, EffectClass::kIrreversible, "failed"));
  EXPECT_EQ(s.Get("irr-failed")->CompensationStatus, "failed");
}

TEST(ReceiptStoreTest, TrimmingEvictsWholeGenerationsAndOldestReceipts) {
  std::vector<std::string> evicted;
  // Runs with the default limits, 32 generations of 256 receipts; the numbers below follow from
  // them and change if they do.
  ReceiptStore s({.OnEvict = [&](const EffectReceipt& r) { evicted.push_back(r.ID); }});
  // The 33rd generation is one over the limit and pushes out the first.
  for (uint64_t g = 1; g <= 33; ++g) s.Record(receipt("r" + std::to_string(g), g));
  EXPECT_THAT(evicted, ElementsAre("r1"));
  EXPECT_TRUE(s.ForGeneration(1).empty());
  for (uint64_t gen : {0ull, 1ull}) {
    // Generation 0 was never evicted: it is not truncated.
    auto rec = s.AssessRecoverability(gen);
    EXPECT_EQ(rec.Clean, gen != 1) << gen;
  }
  auto rec = s.AssessRecoverability(1);
  // The marker is the sole entry: the evicted receipt itself can no longer be judged.
  EXPECT_THAT(rec.Blocking, ElementsAre("receipt-history-truncated"));
  EXPECT_THAT(rec.Notes, ElementsAre("receipt history was evicted; clean rollback cannot be proven"));
  // Generation 2 is now the oldest one held, and the mark stands at 1, so it still counts as
  // whole.
  EXPECT_TRUE(s.AssessRecoverability(2).Clean);

  // Generation 0 evicted as a whole is remembered apart from the others.
  ReceiptStore z({.GenerationLimit = 1});
  z.Record(receipt("a", 0));
  // With room for one generation, recording 7 evicts 0. That sets the separate flag and leaves the
  // numbered mark at 0, so 7 is clean, and so is 3, which was never recorded.
  z.Record(receipt("b", 7));
  EXPECT_FALSE(z.AssessRecoverability(0).Clean);
  EXPECT_TRUE(z.AssessRecoverability(7).Clean);
  EXPECT_TRUE(z.AssessRecoverability(3).Clean);

  // The store goes on from above, holding generations 2 to 33; the list alone is emptied.
  evicted.clear();
  // The first of these makes 40 the 33rd generation held and evicts r2; the 257th is one over the
  // limit within the generation and evicts g40-1.
  for (int i = 1; i <= 257; ++i) s.Record(receipt("g40-" + std::to_string(i), 40));
  EXPECT_THAT(evicted, ElementsAre("r2", "g40-1"));  // generation 40 pushed the 33rd out, then its own first
  EXPECT_EQ(s.ForGeneration(40).size(), 256u);
  EXPECT_EQ(s.ForGeneration(40).front().ID, "g40-2");
  // Generation 40 is still held and lies above the evicted mark of 2, so this verdict comes from
  // its own truncated flag.
  EXPECT_THAT(s.AssessRecoverability(40).Blocking, ElementsAre("receipt-history-truncated"));
}

// One receipt per case, so the verdict rests on a single class and status.
TEST(ReceiptStoreTest, RecoverabilityByClassAndStatus) {
  struct Case {
    EffectClass cls;
    std::string status;
    bool clean, irreversible, blocking;
  };
  // Resource and cancelable effects stay clean whatever their status. A compensatable one depends
  // on its status, and "prior_captured" passes while "prior_truncated" does not. The irreversible
  // one is unclean without being listed as blocking.
  const std::vector<Case> cases = {
      {EffectClass::kResource, "", true, false, false},
      {EffectClass::kCancelable, "failed", true, false, false},
      {EffectClass::kCompensatable, "", false, false, true},
      {EffectClass::kCompensatable, "failed", false, false, true},
      {EffectClass::kCompensatable, "prior_truncated", false, false, true},
      {EffectClass::kCompensatable, "prior_captured", true, false, false},
      {EffectClass::kCompensatable, "applied", true, false, false},
      {EffectClass::kCompensatable, "rolled_back", true, false, false},
      {EffectClass::kCompensatable, "not_applicable", true, false, false},
      {EffectClass::kIrreversible, "", false, true, false},
  };
  for (const auto& c : cases) {
    // A new store for each case, or the receipts "e" would merge and the empty status would
    // replace the one before.
    ReceiptStore s;
    s.Record(receipt("e", 5, c.cls, c.status));
    auto rec = s.AssessRecoverability(5);
    SCOPED_TRACE(static_cast<int>(c.cls));
    SCOPED_TRACE(c.status);
    EXPECT_EQ(rec.Clean, c.clean);
    EXPECT_EQ(rec.HasIrreversible, c.irreversible);
    EXPECT_EQ(rec.Blocking, c.blocking ? std::vector<std::string>{"e"} : std::vector<std::string>{});
    // The decision must carry the same verdict and lists as the assessment, and resuming is
    // allowed even when the rollback is not clean.
    auto d = DecideResume(&s, 5);
    EXPECT_TRUE(d.AllowResume);
    EXPECT_EQ(d.CleanRollback, c.clean);
    EXPECT_EQ(d.Blocking, rec.Blocking);
    EXPECT_EQ(d.Notes, rec.Notes);
  }
  ReceiptStore s;
  // Notes follow the order of recording, not class.
  s.Record(receipt("w", 5, EffectClass::kCompensatable, "failed"));
  s.Record(receipt("m", 5, EffectClass::kIrreversible));
  EXPECT_THAT(s.AssessRecoverability(5).Notes,
              ElementsAre("compensatable effect w not fully compensated", "irreversible effect m cannot be rolled back"));
  EXPECT_EQ(DecideResume(nullptr, 5), (ResumeDecision{.AllowResume = true, .CleanRollback = true}));
}

TEST(ReceiptStoreTest, JSONForms) {
  // The owner is left empty to show that it is written all the same, unlike the component, status
  // and error.
  EffectReceipt r = receipt("drain-timeout-5", 5, EffectClass::kIrreversible, "not_applicable");
  // 1767225600 seconds is midnight UTC at the start of 2026; the 250 milliseconds come out as .25,
  // without a trailing zero.
  r.StartedAt = Time(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));
  r.Error = "extension: generation 5 drain timed out";
  EXPECT_EQ(*ToJSON(r),
            R"({"id":"drain-timeout-5","owner":"","generation":5,"class":3,"startedAt":"2026-01-01T00:00:00.25Z",)"
            R"("completedAt":"0001-01-01T00:00:00Z","compensationStatus":"not_applicable",)"
            R"("error":"extension: generation 5 drain timed out"})");
  // Turns the optional members around: the component appears, while status and error drop out.
  r.Component = "c";
  r.CompensationStatus.clear();
  r.Error.clear();
  r.CompletedAt = Time(std::chrono::seconds(1767225601));
  EXPECT_EQ(*ToJSON(r),
            R"({"id":"drain-timeout-5","owner":"","generation":5,"component":"c","class":3,)"
            R"("startedAt":"2026-01-01T00:00:00.25Z","completedAt":"2026-01-01T00:00:01Z"})");
  // Empty lists are left out, while the two flags are written even when false.
  EXPECT_EQ(*ToJSON(Recoverability{}), R"({"clean":true,"hasIrreversible":false})");
  EXPECT_EQ(*ToJSON(ResumeDecision{.AllowResume = true, .Notes = {"n"}, .Blocking = {"b"}}),
            R"({"allowResume":true,"cleanRollback":false,"hasIrreversible":false,"notes":["n"],"blocking":["b"]})");
}

TEST(ReceiptStoreTest, IngestScopeCopiesTheScopesReceipts) {
  LiveScope scope(4);
  ASSERT_FALSE(scope.Track({.ID = "rebuild-publish-4", .Owner = "boot", .Class = EffectClass::kIrreversible}));
  // Held but not disposed, so it has left no receipt by the time the scope is ingested.
  ASSERT_FALSE(scope.Track({.ID = "held", .Dispose = [](const Context&) { return Error(); }}));
  ReceiptStore s;
  s.IngestScope(&scope);
  // A null scope is accepted and adds nothing, as the count below confirms.
  s.IngestScope(nullptr);
  auto list = s.ForGeneration(4);
  // The receipt is found under 4, the number the scope was built with, though the tracked effect
  // named no generation.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "rebuild-publish-4");
  EXPECT_EQ(list[0].Owner, "boot");
  EXPECT_EQ(list[0].CompensationStatus, "not_applicable");
}

}  // namespace
}  // namespace qm::extension
