// Automatic recall: before each user turn, the saved facts that bear on the
// user's words, as a bounded low-authority block for that turn, with the
// facts chosen and, when nothing is recalled, why.
//
//   memory::RecallResult r = memory::AutoRecall(set.get(), "how do we deploy", {});
//   if (!r.Block().empty()) prompt += "\n\n" + r.Block();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "memory/memory.h"
#include "retrieval/retrieval.h"
#include "text/rfc3339.h"

namespace qm::memory {

struct RecallOptions {
  int64_t Limit = 0;     // 0 or less: the set's recall limit
  int64_t MaxChars = 0;  // 0 or less: the set's recall budget
  Time Now = text::kZeroTime;
};

struct RecallHit {
  memory::Memory Memory;
  double Score = 0;
  std::string Freshness;
  std::string Reason;
  std::string Snippet;
};

struct ShadowHit {
  std::string ID;
  double Score = 0;
};

struct RecallResult {
  std::string Query;
  std::vector<RecallHit> Hits;
  int64_t Omitted = 0;
  int64_t CharBudget = 0;
  int64_t UsedChars = 0;
  std::string Suppressed;
  std::vector<ShadowHit> ShadowHits;
  std::string block;

  const std::string& Block() const { return block; }
};

struct autoRecallDoc {
  Memory memory;
  std::string text;
  retrieval::TermCounts counts;
  int64_t length = 0;
};

// Built once from the store when a set loads; only read afterwards.
struct RecallIndex {
  std::vector<autoRecallDoc> docs;
  std::vector<retrieval::FieldedDoc> fielded;
  // Counted once at load, so a turn's recall only looks its terms up.
  retrieval::TermCounts df;
  int64_t totalLength = 0;
  retrieval::V2Corpus shadow;
};

// Null when the store has no recallable fact.
std::shared_ptr<const RecallIndex> BuildRecallIndex(const Store& store);
// The same over facts already listed (ListAll order).
std::shared_ptr<const RecallIndex> buildRecallIndexFrom(std::vector<Memory> facts);

// Never fails: every way of recalling nothing is a suppression reason. set may be null.
RecallResult AutoRecall(const Set* set, std::string_view text, const RecallOptions& opts);

}  // namespace qm::memory
