// A new transcript's branch metadata written once: while a seed for its path
// lives, the first record made for that transcript (its first revision, or
// any other write that finds no record) starts from the seed instead of
// being written alone first and then again by the save.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/meta.h"

namespace qm::store {

class ScopedBranchMetaSeed {
 public:
  ScopedBranchMetaSeed(std::string_view session_path, BranchMeta seed);
  ~ScopedBranchMetaSeed();
  ScopedBranchMetaSeed(const ScopedBranchMetaSeed&) = delete;
  ScopedBranchMetaSeed& operator=(const ScopedBranchMetaSeed&) = delete;

  // Whether a write took the seed; if not, the caller writes the record itself.
  bool Consumed() const;

 private:
  friend std::optional<BranchMeta> takeBranchMetaSeed(std::string_view session_path);
  std::string key_;
  BranchMeta seed_;
  bool consumed_ = false;
};

// The seed for a transcript that has no record yet, once.
std::optional<BranchMeta> takeBranchMetaSeed(std::string_view session_path);

// What a save's caller would write into the sidecar right after the save
// (the model, the activity time, the removal of the turn's in-flight
// marker) carried by the save's own revision record instead: while the
// scope lives, the next revision record of its path applies the change in
// the same write. Nothing is applied when the save records no revision (it
// found the content on disk) or records it elsewhere: Consumed() is false
// and the caller writes the change itself.
// The change is told whether the record carries the listing fields.
using RevisionMetaChange = std::function<void(BranchMeta&, bool listing_written)>;

class ScopedRevisionMetaChange {
 public:
  ScopedRevisionMetaChange(std::string_view session_path, bool touch_updated, RevisionMetaChange change);
  ~ScopedRevisionMetaChange();
  ScopedRevisionMetaChange(const ScopedRevisionMetaChange&) = delete;
  ScopedRevisionMetaChange& operator=(const ScopedRevisionMetaChange&) = delete;

  bool Consumed() const;

 private:
  friend struct revisionMetaChangeUse;
  std::string key_;
  bool touch_;
  RevisionMetaChange change_;
  bool consumed_ = false;
};

}  // namespace qm::store
