/*
 * Turns messages into JSON lines without creation times, and derives from those bytes a running
 * SHA-256, storage equality, prefix tests and the depth at which a known digest falls inside a
 * list. Hashing puts a line feed after each message, so the digest of a list reappears partway
 * through a longer list that begins with the same messages. The system-compatible tests first drop
 * one leading system message from either side. The writer id stands apart from content: a cleaned
 * host name, the pid and a random tail, made once and then shared.
 */
#include "store/identity.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/host.h"
#include "provider/message_codec.h"
#include "platform/random.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::store {
namespace {

bool IsSystem(const provider::Message& m) { return m.Role == provider::kRoleSystem; }

// Drops at most one message: a second system message in a row stays and still counts in
// comparisons.
std::vector<provider::Message> DropLeadingSystem(const std::vector<provider::Message>& m) {
  if (!m.empty() && IsSystem(m.front())) return {m.begin() + 1, m.end()};
  return m;
}

}  // namespace

Result<std::string> EncodeTranscriptLine(const provider::Message& m) { return provider::ToJSON(m); }

Result<std::string> encodeForStorage(const provider::Message& m) {
  json::Writer w;
  provider::WriteJSONWithoutCreatedAt(w, m);
  return std::move(w).Finish();
}

// The first message that fails to encode ends the call with its error, so no partial digest gets
// out.
Result<DigestAndSize> digestAndSizeSessionMessages(const std::vector<provider::Message>& messages) {
  hash::Sha256Hasher h;
  int64_t size = 0;
  // One writer for every line, each message encoded once and uncopied, and
  // the lines hashed in large pieces.
  constexpr size_t kPiece = size_t{64} << 10;
  json::Writer w;
  std::string piece;
  // The extra room is there because a piece is flushed only after a line has pushed it to kPiece
  // or beyond; a longer line just makes the string grow.
  piece.reserve(kPiece + 4096);
  for (const auto& m : messages) {
    w.Reset();
    provider::WriteJSONWithoutCreatedAt(w, m);
    if (!w.ok()) return Fail(w.error());
    piece.append(w.View());
    piece.push_back('\n');
    // The line feed counts too: a 40-byte object adds 41.
    size += static_cast<int64_t>(w.View().size()) + 1;
    if (piece.size() >= kPiece) {
      h.Update(piece);
      piece.clear();
    }
  }
  // Hashes what is left below kPiece. For an empty list that is nothing, which gives the same
  // digest as EmptyContentDigest.
  h.Update(piece);
  // Taken before h is moved into the shared state below.
  const Digest sum = h.Sum();
  return DigestAndSize{sum, size, std::make_shared<const hash::Sha256Hasher>(std::move(h))};
}

Result<std::string> ContentDigestForMessages(const std::vector<provider::Message>& messages) {
  QM_ASSIGN_OR_RETURN(auto ds, digestAndSizeSessionMessages(messages));
  return hash::HexEncode(ds.digest);
}

Digest EmptyContentDigest() { return hash::Sha256(std::string_view()); }

// A message that cannot be encoded equals nothing, not even itself.
bool messagesEqualForStorage(const provider::Message& a, const provider::Message& b) {
  auto ea = encodeForStorage(a);
  if (!ea) return false;
  auto eb = encodeForStorage(b);
  return eb && *ea == *eb;
}

bool messagesEqualForStorageList(const std::vector<provider::Message>& a, const std::vector<provider::Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!messagesEqualForStorage(a[i], b[i])) return false;
  }
  return true;
}

bool messagesHavePrefix(const std::vector<provider::Message>& a, const std::vector<provider::Message>& prefix) {
  if (a.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!messagesEqualForStorage(a[i], prefix[i])) return false;
  }
  return true;
}

bool messagesHavePrefixWithCompatibleSystem(const std::vector<provider::Message>& a,
                                            const std::vector<provider::Message>& prefix) {
  return messagesHavePrefix(DropLeadingSystem(a), DropLeadingSystem(prefix));
}

bool messagesCompatibleForStorageBaseline(const std::vector<provider::Message>& a,
                                          const std::vector<provider::Message>& b) {
  return messagesEqualForStorageList(a, b) || messagesEqualForStorageList(DropLeadingSystem(a), DropLeadingSystem(b));
}

// One hasher runs over the list and its sum is read after each line, so earlier messages are not
// encoded again. The first test comes after one message, so the digest of an empty list gives -1,
// not 0.
int64_t messagesPrefixDigestDepth(const std::vector<provider::Message>& m, const Digest& d) {
  hash::Sha256Hasher h;
  for (size_t i = 0; i < m.size(); ++i) {
    auto line = encodeForStorage(m[i]);
    if (!line) return -1;
    line->push_back('\n');
    h.Update(*line);
    if (h.Sum() == d) return static_cast<int64_t>(i + 1);
  }
  return -1;
}

bool appendCoversPersistedBaseline(const std::vector<provider::Message>& s, const std::vector<provider::Message>& l,
                                   const Digest& d) {
  int64_t depth = messagesPrefixDigestDepth(s, d);
  // The baseline may have been taken under the disk's system prompt. With s = [new, q, a], l =
  // [old, q] and d taken over l, the first search fails; the second runs over [old, q, a] and
  // finds depth 2, which l's two messages reach.
  if (depth < 0 && !s.empty() && !l.empty() && IsSystem(s.front()) && IsSystem(l.front()) &&
      !messagesEqualForStorage(s.front(), l.front())) {
    std::vector<provider::Message> alt;
    alt.reserve(s.size());
    alt.push_back(l.front());
    alt.insert(alt.end(), s.begin() + 1, s.end());
    depth = messagesPrefixDigestDepth(alt, d);
  }
  return depth >= 0 && static_cast<int64_t>(l.size()) >= depth;
}

std::string sessionWriterIDFor(std::string_view host, int pid) {
  std::string_view h = text::TrimSpace(host);
  std::string clean;
  if (h.empty()) {
    clean = "unknown-host";
  } else {
    // One hyphen per character, however many bytes it takes.
    while (!h.empty()) {
      auto r = text::DecodeRune(h);
      // At least one byte is consumed per turn, or the loop would not end.
      size_t n = r.size == 0 ? 1 : r.size;
      unsigned char c = static_cast<unsigned char>(h[0]);
      bool ok = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-');
      clean.push_back(ok ? static_cast<char>(c) : '-');
      h.remove_prefix(n);
    }
  }
  uint8_t buf[8];
  std::string tail;
  // Eight random bytes give 16 hex digits; if the random source fails, the clock's nanosecond
  // count in decimal takes their place.
  if (platform::CryptoRandom(buf)) {
    tail = hash::HexEncode(std::span<const uint8_t>(buf, sizeof buf));
  } else {
    tail = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return fmt::format("{}-{}-{}", clean, pid, tail);
}

std::string newSessionWriterID() {
  auto host = platform::Hostname();
  return sessionWriterIDFor(host ? *host : "", platform::ProcessID());
}

const std::string& SessionWriterID() {
  // A function-local static is initialised once even when threads race here, so callers share one
  // id for the life of the process.
  static const std::string id = newSessionWriterID();
  return id;
}

}  // namespace qm::store
