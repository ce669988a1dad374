// The display index "<stem>.display-index.json": the byte range of every
// transcript line and a few facts of its message (role, turn, flags), so that
// readers learn counts without the transcript, read any range of messages at
// their offsets (refusing a transcript that changed under the index), and
// saves extend the transcript and the index by the new messages only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "store/identity.h"

namespace qm::store {

struct DisplayIndexEntry {
  int64_t Index = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Role;
  int64_t AuthoredTurn = 0;
  bool StartsTurn = false;
  bool HasImages = false;
  bool HasToolCalls = false;
  bool LocalOnly = false;
  bool ToolResult = false;
  bool Synthetic = false;
  bool Steer = false;

  bool operator==(const DisplayIndexEntry&) const = default;
};

struct SessionDisplayIndex {
  int SchemaVersion = 1;
  int64_t Revision = 0;
  bool RevisionKnown = false;
  std::string ContentDigest;
  int64_t TranscriptSize = 0;
  int64_t MessageCount = 0;
  int64_t AuthoredTurns = 0;
  std::vector<DisplayIndexEntry> Entries;
  Time UpdatedAt{};
};

std::optional<SessionDisplayIndex> BuildSessionDisplayIndex(const std::vector<provider::Message>& messages,
                                                            int64_t revision, bool revision_known,
                                                            const Digest& digest);
Result<> encodeDisplayIndexEntries(SessionDisplayIndex& index, const std::vector<provider::Message>& messages,
                                   size_t first, int64_t offset, int64_t turns);
std::pair<DisplayIndexEntry, int64_t> classifyDisplayIndexMessage(int64_t position, int64_t offset, int64_t length,
                                                                  int64_t turns, const provider::Message& m);
std::optional<SessionDisplayIndex> extendSessionDisplayIndex(const std::string& index_path,
                                                             const std::vector<provider::Message>& messages,
                                                             int64_t revision, int64_t base_count,
                                                             const Digest& digest);
Result<> refreshSessionDisplayIndex(std::string_view session_path, const std::vector<provider::Message>& messages,
                                    int64_t revision, int64_t base_count, const Digest& digest);
// The same, extending `known` (the index as the caller last wrote it) instead
// of reading the file when it is given; gives the index written.
Result<SessionDisplayIndex> refreshSessionDisplayIndexKnown(std::string_view session_path,
                                                            const std::vector<provider::Message>& messages,
                                                            int64_t revision, int64_t base_count, const Digest& digest,
                                                            const SessionDisplayIndex* known);
Result<> WriteSessionDisplayIndex(const std::string& index_path, const SessionDisplayIndex& index);

// What a written index file holds, enough to add entries to it in place: its
// fields without the entries, and where its entries begin and end.
struct DisplayIndexFile {
  SessionDisplayIndex head;  // Entries left empty
  int64_t header_size = 0;   // bytes before the first entry
  int64_t entries_end = 0;   // offset just past the last entry
  int64_t file_size = 0;
};
// The whole index written anew; gives its file layout.
Result<DisplayIndexFile> writeSessionDisplayIndexFile(const std::string& index_path, const SessionDisplayIndex& index);
// Adds the entries of `added` (the messages from known.head.MessageCount on)
// to the file `known` describes, rewriting its fields in place: the new
// entries and the closing go first, the fields last, so a writer stopped
// between the two leaves an index whose count disagrees with its entries,
// which loading refuses. Nothing (no error) when the file cannot be extended
// this way (no entries yet, the fields changed width, a revision that does
// not follow, a file not as described); the caller then writes it whole.
// The index must stand at from_revision (-1: the one before revision); a
// writer whose own step records came in between names the revision it last
// left the index at.
Result<std::optional<DisplayIndexFile>> extendSessionDisplayIndexInPlace(const std::string& index_path,
                                                                         const DisplayIndexFile& known,
                                                                         const std::vector<provider::Message>& added,
                                                                         int64_t revision, const Digest& digest,
                                                                         int64_t from_revision = -1);
Result<SessionDisplayIndex> LoadSessionDisplayIndex(const std::string& index_path);
// The layout of a stored index file, checked against what the writer makes
// of its fields, for a later save to extend in place; nothing when the file
// is unreadable, empty of entries or not laid out as written here.
std::optional<DisplayIndexFile> loadSessionDisplayIndexFile(const std::string& index_path);

// The fields of a stored index without its entries, read from the start of
// the file when it is laid out as written here, else from the whole file.
Result<SessionDisplayIndex> LoadSessionDisplayIndexHead(const std::string& index_path);
// The transcript read from its start, slice messages at a time, each handed
// to each with its first position; false when the transcript is not what
// head describes (its size, its number of lines) or each answers false.
Result<bool> ReadSessionTranscriptInSlices(
    std::string_view session_path, const SessionDisplayIndex& head, size_t slice,
    const std::function<Result<bool>(std::vector<provider::Message>&, int64_t)>& each);

struct DisplayRange {
  std::vector<provider::Message> messages;
  std::optional<SessionDisplayIndex> index;  // set once the index loaded, also on later errors
  Error err;
};
DisplayRange LoadSessionDisplayMessageRange(std::string_view session_path, int64_t from, int64_t to);
// The messages [from, to) read through an index already loaded: a caller
// reading a transcript a range at a time loads its index once.
Result<std::vector<provider::Message>> ReadSessionDisplayMessages(std::string_view session_path,
                                                                  const SessionDisplayIndex& index, int64_t from,
                                                                  int64_t to);

// The whole transcript written anew through a synced ".session.*.tmp" file.
Result<> writeSessionMessages(const std::string& transcript, const std::vector<provider::Message>& messages);

// Appends the messages from base_count on when the index vouches for the
// transcript; false (no error) when it does not and a full write is needed.
// `known`, when given, is the index file's content as the caller last wrote it.
Result<bool> appendSessionDisplayReadModel(std::string_view session_path,
                                           const std::vector<provider::Message>& messages, int64_t base_count,
                                           int64_t base_revision, const SessionDisplayIndex* known = nullptr);
// The index refreshed after `added`, the messages from base_count on, were
// appended to the transcript: in place when `known` describes the file, else
// from the stored index; nothing (no error) when neither fits and the index
// must be built whole.
// from_revision as for the in-place form.
Result<std::optional<DisplayIndexFile>> extendSessionDisplayIndexFile(const std::string& index_path,
                                                                      const DisplayIndexFile* known,
                                                                      const std::vector<provider::Message>& added,
                                                                      int64_t base_count, int64_t revision,
                                                                      const Digest& digest, int64_t from_revision = -1);
// The same with only the messages from base_count on, checked against the
// fields of the index file as the caller last wrote it.
Result<bool> appendSessionDisplayReadModelTail(std::string_view session_path,
                                               const std::vector<provider::Message>& added, int64_t base_count,
                                               int64_t base_revision, const SessionDisplayIndex& known);
struct SettledReadModel {
  bool settled = false;
  int64_t base_count = -1;
};
SettledReadModel settleDisplayReadModel(std::string_view session_path, const std::vector<provider::Message>& messages,
                                        bool appended, int64_t base_count);

}  // namespace qm::store
