// File contents kept once each under the SHA-256 of their bytes, in
// <dir>/xx/yy/<ref>; a read verifies the bytes against their name. Files
// are 0600 in 0700 folders: they copy workspace files such as ".env".
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::checkpoint {

// The reference of data: 64 lowercase hexadecimal digits.
std::string Digest(std::string_view data);
bool validBlobRef(std::string_view ref);

class BlobStore {
 public:
  // An empty dir is an unavailable store.
  explicit BlobStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  std::string path(std::string_view ref) const;
  // An intact blob is never written twice.
  Result<std::string> Put(std::string_view data);
  // The same, for a caller that has just hashed data: ref must be Digest(data).
  Result<std::string> PutDigested(std::string_view data, std::string ref);
  Result<std::string> Get(std::string_view ref) const;
  bool Has(std::string_view ref) const;
  // Whether a blob of that name is there, without reading it.
  bool Exists(std::string_view ref) const;
  Result<> Remove(std::string_view ref);
  // Deletes every blob whose name is a valid reference not in keep.
  Result<> Prune(const std::set<std::string>& keep);
  // Bytes under the folder, whatever the names; the sum so far with a
  // failure. The first call walks the folder; later ones add what this
  // store wrote and deleted since, so a turn does not walk every blob.
  std::pair<int64_t, Error> Size() const;
  // Size by a fresh walk, which the later calls then build on.
  std::pair<int64_t, Error> Measure() const;

 private:
  std::pair<int64_t, Error> walkLocked() const;
  void addLocked(int64_t delta) const;

  const std::string dir_;
  mutable std::mutex mu_;  // Put, Remove, Prune and the total
  // Only in memory: every open starts from a walk, so no crash can leave
  // it wrong. Below zero while unknown.
  mutable int64_t total_ = -1;
};

}  // namespace qm::checkpoint
