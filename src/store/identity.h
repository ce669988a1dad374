// The identity of a session's content: the SHA-256 digest and size of its
// messages as stored (without their creation times), storage equality and
// the prefix tests built on it, and the process writer id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hash/hash.h"
#include "provider/message.h"

namespace qm::store {

using Digest = hash::Sha256Digest;

// The transcript line of a message: its JSON object form, no line feed.
Result<std::string> EncodeTranscriptLine(const provider::Message& m);
// The same without "createdAt": the input of digests and storage equality.
Result<std::string> encodeForStorage(const provider::Message& m);

struct DigestAndSize {
  Digest digest{};
  int64_t size = 0;
  // The hasher after the last line, so that a save of appended messages
  // goes on from it instead of encoding the whole list again.
  std::shared_ptr<const hash::Sha256Hasher> state;
};
Result<DigestAndSize> digestAndSizeSessionMessages(const std::vector<provider::Message>& messages);
// 64 lower-case hex digits.
Result<std::string> ContentDigestForMessages(const std::vector<provider::Message>& messages);
Digest EmptyContentDigest();

bool messagesEqualForStorage(const provider::Message& a, const provider::Message& b);
bool messagesEqualForStorageList(const std::vector<provider::Message>& a, const std::vector<provider::Message>& b);
bool messagesHavePrefix(const std::vector<provider::Message>& a, const std::vector<provider::Message>& prefix);
bool messagesHavePrefixWithCompatibleSystem(const std::vector<provider::Message>& a,
                                            const std::vector<provider::Message>& prefix);
bool messagesCompatibleForStorageBaseline(const std::vector<provider::Message>& a,
                                          const std::vector<provider::Message>& b);
// The number of leading messages whose digest is d, or -1.
int64_t messagesPrefixDigestDepth(const std::vector<provider::Message>& m, const Digest& d);
// Whether the disk list still holds the whole baseline at the front of snapshot.
bool appendCoversPersistedBaseline(const std::vector<provider::Message>& snapshot,
                                   const std::vector<provider::Message>& disk, const Digest& baseline);

// A fresh writer id: host, "-", pid, "-", 16 random hex digits.
std::string newSessionWriterID();
// The id with the given host and pid (the host sanitised).
std::string sessionWriterIDFor(std::string_view host, int pid);
// The process writer id, made once.
const std::string& SessionWriterID();

// The exported view of a persisted baseline.
struct PersistedState {
  hash::Sha256Digest Digest{};
  std::string DigestHex;
  int64_t Revision = 0;
  bool RevisionKnown = false;
  int64_t RewriteEpoch = 0;
  bool AppendOnlyTail = false;
  bool UnchangedSincePersisted = false;

  bool operator==(const PersistedState&) const = default;
};

}  // namespace qm::store
