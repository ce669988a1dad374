// The session event log "<stem>.events.jsonl": the write-ahead log of a
// session. Records are one JSON object a line ("replace" sets the whole
// conversation, "append" adds messages at the end); replay is bounded in
// bytes, records, messages and array items before any message is built; a
// cut or malformed tail is preserved in ".damaged" and cut off. The index
// "<stem>.event-index.json" vouches for the log's size after a save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "store/identity.h"

namespace qm::store {

struct sessionEvent {
  int SchemaVersion = 1;
  std::string Type;  // "replace" or "append"
  int64_t Revision = 0;
  int64_t BaseRevision = 0;
  int64_t MessageIndex = 0;
  std::vector<provider::Message> Messages;
  std::string ContentDigest;
  std::string WriterID;
  std::string Reason;
  Time CreatedAt{};  // the epoch counts as unset
};
Result<std::string> encodeSessionEvent(const sessionEvent& e);

struct sessionReplayLimits {
  int64_t MaxEncodedBytes = 134217728;
  int64_t MaxEventRecords = 100000;
  int64_t MaxMessages = 100000;
  int64_t MaxMessageCollectionItems = 100000;
};
inline constexpr sessionReplayLimits kDefaultReplayLimits{};

// "session history exceeds safe replay limits"
extern const Error ErrSessionHistoryExceedsLimits;
struct SessionReplayLimitError {
  std::string Path;
  std::string Resource;
  int64_t Value = 0;
  int64_t Limit = 0;
};
// Logs "session: refusing unsafe event-log replay" and gives the error.
Error newSessionReplayLimitError(std::string path, std::string resource, int64_t value, int64_t limit);

struct sessionEventIndex {
  int SchemaVersion = 1;
  int64_t LogSize = 0;
  int64_t MessageCount = 0;
  int64_t Revision = 0;
  std::string ContentDigest;
  std::string WriterID;
  Time UpdatedAt{};
};

struct sessionEventReplay {
  std::vector<provider::Message> Messages;
  int64_t Records = 0;
  // The highest "revision" of the replayed records.
  int64_t HighestRevision = 0;
  int64_t ValidOffset = 0;
  int64_t Size = 0;
  bool Damaged = false;
  // The content digest of Messages, hashed from the log's own text when every
  // message there is exactly as the writer writes it (else absent).
  std::optional<DigestAndSize> Digest;
};

struct sessionEventProbe {
  int64_t Size = 0;
  bool Usable = false;
  bool Newer = false;
  int64_t Schema = 0;
};

Result<> appendSessionEvent(std::string_view session_path, bool flush, sessionEvent e);
Result<> appendSessionReplaceEvent(std::string_view session_path, const std::vector<provider::Message>& messages,
                                   int64_t base_revision, std::string_view reason, std::string_view digest);
Result<> appendSessionAppendEvent(std::string_view session_path, int64_t first_index,
                                  const std::vector<provider::Message>& added, int64_t base_revision,
                                  std::string_view digest);
// The same record of a running turn's completed steps as the line to append,
// its newline included: the steps write it onto a log they keep open.
Result<std::string> encodeSessionStepsEvent(int64_t first_index, const std::vector<provider::Message>& added,
                                            int64_t base_revision, std::string_view digest);
Result<> compactSessionEventLog(std::string_view session_path, const std::vector<provider::Message>& messages,
                                int64_t base_revision, std::string_view reason, std::string_view digest);

Result<> writeSessionEventIndex(std::string_view session_path, int64_t message_count, int64_t revision,
                                std::string_view digest);
// nullopt for a blank path.
Result<std::optional<sessionEventIndex>> readSessionEventIndex(std::string_view session_path);

int64_t sessionEventLogSize(std::string_view session_path);
bool sessionEventSidecarsFit(std::string_view session_path);

Result<sessionEventProbe> probeSessionEventLogWithLimits(std::string_view session_path,
                                                         const sessionReplayLimits& limits = kDefaultReplayLimits);
// Takes the event log's own path.
Result<sessionEventReplay> replaySessionEventLogWithLimits(const std::string& log_path,
                                                           const sessionReplayLimits& limits = kDefaultReplayLimits);
Result<> repairSessionEventLogTail(std::string_view session_path);
// The highest "revision" of the log's readable records (0 for none), read
// within the byte limit.
int64_t highestSessionEventRevision(std::string_view session_path,
                                    const sessionReplayLimits& limits = kDefaultReplayLimits);

// Decoding one record's raw messages, bounded first by a token walk.
Result<std::vector<provider::Message>> decodeSessionEventMessages(std::string_view raw, int64_t start_index,
                                                                  int64_t& items, const sessionReplayLimits& limits,
                                                                  const std::string& log_path);

}  // namespace qm::store
