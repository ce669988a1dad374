/*
 * Stores byte strings as files named by their SHA-256 digest, so equal contents share one file.
 * Put hashes the data and hands it to PutDigested, which leaves an equal file alone and otherwise
 * writes it atomically; Get reads a file back and hashes it again before returning it. Put, Remove
 * and Prune change the folder under the same mutex that guards a running byte total. That total is
 * negative while unknown, and Size then walks the folder to rebuild it.
 */
#include "checkpoint/blobs.h"

#include <algorithm>
#include <filesystem>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "text/printf.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;

namespace {

Error unavailable() { return Error::New("blob store unavailable"); }

// A path component that is not a directory also means that nothing can exist at the path.
bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether the file at p holds exactly data, read in pieces small enough for
// the allocator to hand the same memory back each time.
bool holds(const std::string& p, std::string_view data) {
  constexpr size_t kPiece = size_t{64} << 10;
  auto r = fileutil::osfile::OpenRead(p);
  if (!r) return false;
  // A file that ends exactly on a piece boundary needs one more, empty read: with 65536 bytes the
  // second read starts at 65536, returns nothing, and the sizes are compared there.
  for (size_t at = 0;; at += kPiece) {
    auto piece = r->ReadAt(static_cast<int64_t>(at), kPiece);
    if (!piece) return false;
    if (piece->empty()) return at == data.size();
    // The bound is tested first because substr throws once at lies beyond the end of data.
    if (at >= data.size() || data.substr(at, piece->size()) != *piece) return false;
    if (piece->size() < kPiece) return at + piece->size() == data.size();
  }
}

}  // namespace

std::string Digest(std::string_view data) { return hash::Sha256Hex(data); }

// Uppercase digits are refused since Digest yields lowercase ones. A reference that passes holds
// no separator or dot, so it can serve as a single file name.
bool validBlobRef(std::string_view ref) {
  if (ref.size() != 64) return false;
  for (char c : ref) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string BlobStore::path(std::string_view ref) const {
  // Too short to give two folder names of two characters each; a reference such as 2cf24d... goes
  // to 2c/f2/2cf24d... instead.
  if (ref.size() < 4) return (fs::path(dir_) / std::string(ref)).string();
  return (fs::path(dir_) / std::string(ref.substr(0, 2)) / std::string(ref.substr(2, 2)) / std::string(ref)).string();
}

Result<std::string> BlobStore::Put(std::string_view data) { return PutDigested(data, Digest(data)); }

Result<std::string> BlobStore::PutDigested(std::string_view data, std::string ref) {
  if (dir_.empty()) return Fail(unavailable());
  const std::string p = path(ref);
  // Held from the check to the update of the total, so two Puts of the same new data through this
  // store cannot both count its bytes.
  std::lock_guard lock(mu_);
  bool replacing = false;
  if (auto info = fileutil::osfile::Stat(p)) {
    // The bytes of the reference are at hand: equal bytes are an intact
    // blob, without hashing them again.
    if (info->size == static_cast<int64_t>(data.size()) && holds(p, data)) return ref;
    replacing = true;
  }
  QM_TRY(fileutil::osfile::MkdirAll(dir_, 0700));
  if (auto w = fileutil::AtomicWriteFileStrict(p, data, 0600); !w) {
    return Fail(text::GoErrorf("write blob %s: %w", ref, w.error()));
  }
  // A damaged blob was changed behind the total's back: walk again next time.
  if (replacing) {
    total_ = -1;
  } else {
    addLocked(static_cast<int64_t>(data.size()));
  }
  return ref;
}

void BlobStore::addLocked(int64_t delta) const {
  // An unknown total must stay unknown: adding 5 to -1 would give 4, which Size would take for a
  // real sum.
  if (total_ >= 0) total_ = std::max<int64_t>(0, total_ + delta);
}

Result<std::string> BlobStore::Get(std::string_view ref) const {
  if (dir_.empty()) return Fail(unavailable());
  if (!validBlobRef(ref)) return Fail(text::GoErrorf("invalid blob ref %q", ref));
  auto data = fileutil::osfile::ReadFile(path(ref));
  // The error reported when both reads fail is that of the nested path.
  if (!data) {
    // Checkpoints of the earlier flat layout keep <dir>/<ref>.
    auto flat = fileutil::osfile::ReadFile(fs::path(dir_) / std::string(ref));
    if (!flat) return Fail(data.error());
    data = std::move(flat);
  }
  // Applies to both layouts, so a damaged file yields an error and not its bytes.
  if (const std::string got = Digest(*data); got != ref) {
    return Fail(text::GoErrorf("blob %s failed content-address verification: got %s", ref, got));
  }
  return std::move(*data);
}

// Reads and hashes the whole blob, so a damaged one counts as absent; Exists is the cheap test.
bool BlobStore::Has(std::string_view ref) const { return !dir_.empty() && validBlobRef(ref) && Get(ref).has_value(); }

bool BlobStore::Exists(std::string_view ref) const {
  if (dir_.empty() || !validBlobRef(ref)) return false;
  std::error_code ec;
  return fs::is_regular_file(path(ref), ec) || fs::is_regular_file(fs::path(dir_) / std::string(ref), ec);
}

Result<> BlobStore::Remove(std::string_view ref) {
  if (dir_.empty() || !validBlobRef(ref)) return Ok();
  const std::string p = path(ref);
  std::lock_guard lock(mu_);
  std::error_code ec;
  // The size has to be taken before the file is gone. A second Remove of the same blob finds no
  // size, succeeds and leaves the total as it was.
  const auto size = fs::file_size(p, ec);
  const bool had = !ec;
  fs::remove(p, ec);
  if (ec && !missing(ec)) return Fail(Error::New("remove blob " + std::string(ref) + ": " + ec.message()));
  if (had && !ec) addLocked(-static_cast<int64_t>(size));
  return Ok();
}

Result<> BlobStore::Prune(const std::set<std::string>& keep) {
  if (dir_.empty()) return Ok();
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, fs::directory_options::skip_permission_denied, ec);
  if (ec) return missing(ec) ? Ok() : Fail(Error::New("prune blobs: " + ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (missing(ec)) {
        ec.clear();
        continue;
      }
      return Fail(Error::New("prune blobs: " + ec.message()));
    }
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    const std::string name = it->path().filename().string();
    // Judged by file name alone, at whatever depth, so flat-layout blobs are pruned too while
    // temporary files of interrupted writes stay.
    if (!validBlobRef(name) || keep.contains(name)) continue;
    const auto size = it->file_size(tec);
    const bool sized = !tec;
    fs::remove(it->path(), tec);
    if (tec && !missing(tec)) return Fail(Error::New("remove blob " + name + ": " + tec.message()));
    if (!tec) {
      // Unknown size: the next Size walks again.
      if (sized) {
        // With a known total of 22, dropping blobs of 8 and 4 bytes leaves 10 without another
        // walk.
        addLocked(-static_cast<int64_t>(size));
      } else {
        total_ = -1;
      }
    }
  }
  if (ec && !missing(ec)) return Fail(Error::New("prune blobs: " + ec.message()));
  return Ok();
}

std::pair<int64_t, Error> BlobStore::Size() const {
  if (dir_.empty()) return {0, Error()};
  std::lock_guard lock(mu_);
  if (total_ >= 0) return {total_, Error()};
  return walkLocked();
}

std::pair<int64_t, Error> BlobStore::Measure() const {
  if (dir_.empty()) return {0, Error()};
  std::lock_guard lock(mu_);
  return walkLocked();
}

std::pair<int64_t, Error> BlobStore::walkLocked() const {
  // Forgotten first, so that a walk that fails partway leaves the total unknown and the next Size
  // tries again.
  total_ = -1;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (!missing(ec)) return {0, Error::New("measure blobs: " + ec.message())};
    // A folder not yet created is a known zero, to which the first Put can add.
    total_ = 0;
    return {0, Error()};
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    const auto size = it->file_size(tec);
    if (tec) {
      // A file deleted between its listing and this call adds nothing and is no failure.
      if (missing(tec)) continue;
      return {total, Error::New("measure blobs: " + tec.message())};
    }
    total += static_cast<int64_t>(size);
  }
  if (ec && !missing(ec)) return {total, Error::New("measure blobs: " + ec.message())};
  total_ = total;
  return {total, Error()};
}

}  // namespace qm::checkpoint
