// Private to qm_store: what a session's last save left on disk, so that the
// next save of pure appends can skip reloading the stored session, continue
// the digest where the baseline stopped and extend the display index it
// wrote, and the file identities that tell whether anyone else wrote since.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hash/hash.h"
#include "store/display_index.h"
#include "store/identity.h"

namespace qm::store {

struct SessionListingFields;

// recordSessionContentRevision with the listing fields in the same write,
// the folder synced after it as for the revision alone.
Result<int64_t> recordSessionContentRevisionSynced(std::string_view session_path, int64_t base_revision,
                                                   const Digest& digest, const SessionListingFields& listing);

struct fileIdentity {
  bool exists = false;
  uint64_t volume = 0;
  uint64_t file_id = 0;
  int64_t size = 0;
  int64_t mod_ns = 0;

  bool operator==(const fileIdentity&) const = default;
};
fileIdentity identityOf(const std::string& path);

struct saveFootprint {
  std::string key;  // canonical path
  fileIdentity log;
  int64_t revision = 0;
  std::string digest_hex;
  int64_t message_count = 0;
  int64_t content_size = 0;
  // The digest state after message_count messages.
  std::shared_ptr<const hash::Sha256Hasher> hasher;
  // The display index file as written, and its identity then.
  std::shared_ptr<const DisplayIndexFile> display;
  fileIdentity display_file;
  // The listing projection of the first message_count messages.
  std::string preview;
  int64_t turns = 0;
  // Taken when the session was loaded from these files, not by a save: it
  // stands for what they held then (no digest state, no display index).
  bool loaded = false;
};

}  // namespace qm::store
