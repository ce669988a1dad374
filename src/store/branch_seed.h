// A new transcript's branch metadata written once: while a seed for its path
// lives, the first record made for that transcript (its first revision, or
// any other write that finds no record) starts from the seed instead of
// being written alone first and then again by the save.
#pragma once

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

}  // namespace qm::store
