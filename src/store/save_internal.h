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

// The completed steps of a running turn appended to the event log after
// the save a footprint describes: the log as the last of them left it, the
// messages the log then holds, the digest state after them and the revision
// that last record carries. The transcript, its indexes and the revision
// record still stand at the save's.
struct loggedSteps {
  fileIdentity log;
  int64_t message_count = 0;
  int64_t content_size = 0;
  std::shared_ptr<const hash::Sha256Hasher> hasher;
  std::string digest_hex;
  // The session's version when the last of them was taken.
  uint64_t version = 0;
  int64_t revision = 0;
};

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
  // Steps logged since; absent when the log ends with this save's record.
  std::shared_ptr<const loggedSteps> steps;
  // The list was replaced or cut since (a change in place is not): an
  // append onto what the log holds would no longer give it.
  bool restructured = false;

  // The event log as the footprint last left it.
  const fileIdentity& lastLog() const { return steps ? steps->log : log; }
};

class Session;
// The footprint, when there is one, marked restructured (the caller holds
// the session's lock and has just replaced its list).
std::shared_ptr<const saveFootprint> restructuredFootprint(const std::shared_ptr<const saveFootprint>& f);
// The disk holds exactly the session's last save and the steps it appended
// since, with no other write after them.
bool ownsLoggedSteps(const Session& s, std::string_view session_path, int64_t disk_revision,
                     uint64_t snapshot_version, const Digest& disk_digest);

}  // namespace qm::store
