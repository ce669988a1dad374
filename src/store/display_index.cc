/*
 * Keeps a JSON index beside a transcript of one message per line, so that a range of messages can
 * be read by byte offset without parsing the rest. A save appends to the transcript when the index
 * vouches for its size, count and revision, or else rewrites it, and then extends or rebuilds the
 * index. The index has to be written after the transcript, because an append declines an index
 * that is older. Loading checks that the entries cover the recorded size without gaps, and the
 * readers compare that size with the real file. Encoder, fast reader and in-place extension all
 * depend on one exact byte layout and must change together.
 */
#include "store/display_index.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fileutil/inplace.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "store/jsontok.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "turntext/steer_text.h"
#include "turntext/transient_blocks.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

// Takes the number of authored turns before this message and returns the number after it, to be
// passed on to the next call. With turns 2, an authored user message gets turn 3 and returns 3,
// and the reply after it stays in turn 3.
std::pair<DisplayIndexEntry, int64_t> classifyDisplayIndexMessage(int64_t position, int64_t offset, int64_t length,
                                                                  int64_t turns, const provider::Message& m) {
  DisplayIndexEntry e;
  e.Index = position;
  e.Offset = offset;
  e.Length = length;
  e.Role = m.Role;
  e.HasImages = !m.Images.empty();
  e.HasToolCalls = !m.ToolCalls.empty();
  e.LocalOnly = m.LocalOnly;
  e.ToolResult = m.Role == provider::kRoleTool;
  if (m.Role == provider::kRoleUser) {
    std::string text = turntext::UserMessageText(m);
    // The first test that matches wins, so a user message has at most one of the three marks and
    // may have none.
    if (turntext::IsUserAuthoredTurn(text)) {
      ++turns;
      e.StartsTurn = true;
    } else if (turntext::SteerText(text).second) {
      e.Steer = true;
    } else if (turntext::IsSyntheticUserText(text)) {
      e.Synthetic = true;
    }
  }
  // Set after the increment, so the message that opens a turn belongs to that turn and not to the
  // one before.
  e.AuthoredTurn = turns;
  return {std::move(e), turns};
}

// Appends entries for the messages from first on. The offset and turns passed in must be the
// totals of the entries already present. The index's own totals are set at the end, so after a
// failure its entries and totals disagree and it has to be dropped.
Result<> encodeDisplayIndexEntries(SessionDisplayIndex& index, const std::vector<provider::Message>& messages,
                                   size_t first, int64_t offset, int64_t turns) {
  for (size_t i = first; i < messages.size(); ++i) {
    auto line = EncodeTranscriptLine(messages[i]);
    if (!line) return Fail(Wrap(line.error(), "encode message {}", i));
    // The one extra byte is the newline the transcript writers add after the encoded line. Lines
    // of 40 and 25 bytes get the ranges 0+41 and 41+26, and the transcript size is 67.
    const int64_t length = static_cast<int64_t>(line->size()) + 1;
    auto [entry, next] = classifyDisplayIndexMessage(static_cast<int64_t>(i), offset, length, turns, messages[i]);
    index.Entries.push_back(std::move(entry));
    offset += length;
    turns = next;
  }
  index.TranscriptSize = offset;
  index.AuthoredTurns = turns;
  return Ok();
}

// Indexes the whole conversation from offset 0. Gives nothing when a message cannot be encoded.
std::optional<SessionDisplayIndex> BuildSessionDisplayIndex(const std::vector<provider::Message>& messages,
                                                            int64_t revision, bool revision_known,
                                                            const Digest& digest) {
  SessionDisplayIndex idx;
  idx.Revision = revision;
  idx.RevisionKnown = revision_known;
  idx.ContentDigest = hash::HexEncode(digest);
  idx.MessageCount = static_cast<int64_t>(messages.size());
  idx.UpdatedAt = DefaultClock().Now();
  idx.Entries.reserve(messages.size());
  if (!encodeDisplayIndexEntries(idx, messages, 0, 0, 0)) return std::nullopt;
  return idx;
}

namespace {

// Takes over the stored entries and encodes just the messages after them. The messages below
// base_count are not compared with the entries, so the caller must know that they are unchanged.
std::optional<SessionDisplayIndex> extendDisplayIndexFrom(std::optional<SessionDisplayIndex> stored,
                                                          const std::vector<provider::Message>& messages,
                                                          int64_t revision, int64_t base_count, const Digest& digest) {
  // The stored index must be the direct predecessor: 10 messages at revision 4 extend with
  // base_count 10 and revision 5, and not with revision 6, where a save in between may have
  // changed the earlier messages.
  if (!stored || stored->MessageCount != base_count || !stored->RevisionKnown || revision != stored->Revision + 1 ||
      base_count > static_cast<int64_t>(messages.size())) {
    return std::nullopt;
  }
  SessionDisplayIndex idx;
  idx.Revision = revision;
  idx.RevisionKnown = true;
  idx.ContentDigest = hash::HexEncode(digest);
  idx.MessageCount = static_cast<int64_t>(messages.size());
  idx.UpdatedAt = DefaultClock().Now();
  idx.Entries = std::move(stored->Entries);
  if (!encodeDisplayIndexEntries(idx, messages, static_cast<size_t>(base_count), stored->TranscriptSize,
                                 stored->AuthoredTurns)) {
    return std::nullopt;
  }
  return idx;
}

}  // namespace

// An index that cannot be loaded counts as one that cannot be extended, and the caller then
// rebuilds.
std::optional<SessionDisplayIndex> extendSessionDisplayIndex(const std::string& index_path,
                                                             const std::vector<provider::Message>& messages,
                                                             int64_t revision, int64_t base_count,
                                                             const Digest& digest) {
  auto stored = LoadSessionDisplayIndex(index_path);
  if (!stored) return std::nullopt;
  return extendDisplayIndexFrom(std::move(*stored), messages, revision, base_count, digest);
}

// Returns the index it wrote, so that the caller can pass it as known at the next save and spare
// the load. The entries of known are copied, and the caller's index stays as it was.
Result<SessionDisplayIndex> refreshSessionDisplayIndexKnown(std::string_view session_path,
                                                            const std::vector<provider::Message>& messages,
                                                            int64_t revision, int64_t base_count, const Digest& digest,
                                                            const SessionDisplayIndex* known) {
  const std::string index_path = SessionDisplayIndexPath(session_path);
  if (index_path.empty()) return Fail(Error::New("empty session display index path"));
  std::optional<SessionDisplayIndex> idx;
  // A base count of 0 or less, such as the -1 that follows a rewrite, skips the extension, since
  // old offsets need not fit the new file.
  if (base_count > 0) {
    idx = known ? extendDisplayIndexFrom(*known, messages, revision, base_count, digest)
                : extendSessionDisplayIndex(index_path, messages, revision, base_count, digest);
  }
  if (!idx) idx = BuildSessionDisplayIndex(messages, revision, true, digest);
  if (!idx) return Fail(Error::New("encode session display index"));
  QM_TRY(WriteSessionDisplayIndex(index_path, *idx));
  return std::move(*idx);
}

Result<> refreshSessionDisplayIndex(std::string_view session_path, const std::vector<provider::Message>& messages,
                                    int64_t revision, int64_t base_count, const Digest& digest) {
  const std::string index_path = SessionDisplayIndexPath(session_path);
  // Without an index path there is nothing to refresh, and this counts as success; the variant
  // that must return an index fails here instead.
  if (index_path.empty()) return Ok();
  std::optional<SessionDisplayIndex> idx;
  if (base_count > 0) idx = extendSessionDisplayIndex(index_path, messages, revision, base_count, digest);
  if (!idx) idx = BuildSessionDisplayIndex(messages, revision, true, digest);
  if (!idx) return Fail(Error::New("encode session display index"));
  return WriteSessionDisplayIndex(index_path, *idx);
}

namespace {

// The document is written by hand in the layout of a two-space indented
// encoding, so that its parts can be written on their own: the fields, each
// entry, and the closing.
void appendJSONString(std::string& out, std::string_view s) { json::AppendQuoted(out, s); }

// The counts stand before the entries, so a reader can reserve space or stop early. The length of
// this text varies with the digits of its numbers, which the in-place extension has to watch. Its
// last line must stay equal to kEntriesOpen, or the fast readers find no head.
std::string encodeIndexHead(const SessionDisplayIndex& idx) {
  std::string out = fmt::format(
      "{{\n  \"schema_version\": {},\n  \"revision\": {},\n  \"revision_known\": {},\n  \"content_digest\": ",
      idx.SchemaVersion, idx.Revision, idx.RevisionKnown ? "true" : "false");
  appendJSONString(out, idx.ContentDigest);
  out += fmt::format(
      ",\n  \"transcript_size\": {},\n  \"message_count\": {},\n  \"authored_turns\": {},\n  \"entries\": [",
      idx.TranscriptSize, idx.MessageCount, idx.AuthoredTurns);
  return out;
}

// The comma goes in front of an entry and not behind it. New entries can therefore be written
// where the old ones end, without touching a byte before that point.
void appendIndexEntry(std::string& out, const DisplayIndexEntry& e, bool first) {
  if (!first) out += ',';
  out += fmt::format("\n    {{\n      \"index\": {},\n      \"offset\": {},\n      \"length\": {},\n      \"role\": ",
                     e.Index, e.Offset, e.Length);
  appendJSONString(out, e.Role);
  out += fmt::format(",\n      \"authored_turn\": {}", e.AuthoredTurn);
  // Flags that are off are left out, and the parsers keep false for them. The order of the calls
  // below must match kFlags in writtenLayoutReader, which searches forward and does not go back.
  auto flag = [&](std::string_view key, bool on) {
    if (on) out += fmt::format(",\n      \"{}\": true", key);
  };
  flag("starts_turn", e.StartsTurn);
  flag("has_images", e.HasImages);
  flag("has_tool_calls", e.HasToolCalls);
  flag("local_only", e.LocalOnly);
  flag("tool_result", e.ToolResult);
  flag("synthetic", e.Synthetic);
  flag("steer", e.Steer);
  out += "\n    }";
}

// An empty list closes on the line it was opened on, as "[]". The time stands here and not in the
// head, so its length may change from save to save without moving the entries.
std::string encodeIndexClosing(const SessionDisplayIndex& idx, bool empty) {
  std::string out = empty ? "]" : "\n  ]";
  out += ",\n  \"updated_at\": ";
  appendJSONString(out, text::RFC3339UTC(idx.UpdatedAt));
  out += "\n}\n";
  return out;
}

// Copies everything but the entries, so a layout kept between saves stays small however long the
// session is.
SessionDisplayIndex headOf(const SessionDisplayIndex& idx) {
  SessionDisplayIndex head;
  head.SchemaVersion = idx.SchemaVersion;
  head.Revision = idx.Revision;
  head.RevisionKnown = idx.RevisionKnown;
  head.ContentDigest = idx.ContentDigest;
  head.TranscriptSize = idx.TranscriptSize;
  head.MessageCount = idx.MessageCount;
  head.AuthoredTurns = idx.AuthoredTurns;
  head.UpdatedAt = idx.UpdatedAt;
  return head;
}

}  // namespace

// Builds the file in memory and notes where its parts meet: the entries start at header_size, the
// closing starts at entries_end. These marks let a later save write new entries over the closing.
Result<DisplayIndexFile> writeSessionDisplayIndexFile(const std::string& index_path, const SessionDisplayIndex& idx) {
  if (text::TrimSpace(index_path).empty()) return Fail(Error::New("empty session display index path"));
  DisplayIndexFile layout;
  layout.head = headOf(idx);
  std::string data = encodeIndexHead(idx);
  layout.header_size = static_cast<int64_t>(data.size());
  // A guess at the text of an entry that saves regrowing the buffer; longer entries still fit.
  data.reserve(data.size() + idx.Entries.size() * 160);
  for (size_t i = 0; i < idx.Entries.size(); ++i) appendIndexEntry(data, idx.Entries[i], i == 0);
  layout.entries_end = static_cast<int64_t>(data.size());
  data += encodeIndexClosing(idx, idx.Entries.empty());
  layout.file_size = static_cast<int64_t>(data.size());
  // A read model: loading checks it against the transcript and a save
  // rebuilds it, so a power cut may lose it without harm.
  if (auto r = replaceFileWith(index_path, data, ".atomic-", 0600, replaceSync::none); !r) {
    return Fail(Wrap(r.error(), "write session display index"));
  }
  return layout;
}

Result<> WriteSessionDisplayIndex(const std::string& index_path, const SessionDisplayIndex& idx) {
  QM_TRY(writeSessionDisplayIndexFile(index_path, idx));
  return Ok();
}

// Adds entries to the file without rewriting the old ones. An empty result means nothing was
// written and another way must be taken; an error means that writing had begun and the file may be
// half changed.
Result<std::optional<DisplayIndexFile>> extendSessionDisplayIndexInPlace(const std::string& index_path,
                                                                         const DisplayIndexFile& known,
                                                                         const std::vector<provider::Message>& added,
                                                                         int64_t revision, const Digest& digest,
                                                                         int64_t from_revision) {
  using Out = std::optional<DisplayIndexFile>;
  const SessionDisplayIndex& old = known.head;
  // A negative value stands for the revision just before the new one: revision 8 then continues
  // from 7.
  if (from_revision < 0) from_revision = revision - 1;
  // At least one old entry is needed, because the text written here begins with a comma. The marks
  // must also be in order, as they are used as write positions.
  if (old.MessageCount <= 0 || !old.RevisionKnown || old.Revision != from_revision || revision <= from_revision ||
      added.empty() ||
      known.entries_end <= known.header_size || known.file_size < known.entries_end) {
    return Out();
  }
  SessionDisplayIndex next = old;
  next.Revision = revision;
  next.ContentDigest = hash::HexEncode(digest);
  next.UpdatedAt = DefaultClock().Now();
  std::string entries;
  int64_t offset = old.TranscriptSize;
  int64_t turns = old.AuthoredTurns;
  for (size_t i = 0; i < added.size(); ++i) {
    auto line = EncodeTranscriptLine(added[i]);
    if (!line) return Out();
    const int64_t length = static_cast<int64_t>(line->size()) + 1;
    // Positions, offsets and turns go on from the old totals: after 10 messages and 670 bytes, the
    // first added entry has index 10 and offset 670.
    const int64_t position = old.MessageCount + static_cast<int64_t>(i);
    auto [entry, more] = classifyDisplayIndexMessage(position, offset, length, turns, added[i]);
    appendIndexEntry(entries, entry, false);
    offset += length;
    turns = more;
  }
  next.TranscriptSize = offset;
  next.MessageCount = old.MessageCount + static_cast<int64_t>(added.size());
  next.AuthoredTurns = turns;
  const std::string head = encodeIndexHead(next);
  // The head is overwritten where it stands, so it must keep its length. When message_count goes
  // from 99 to 100 it grows by a byte and would run into the first entry; the caller then writes
  // the whole file.
  if (static_cast<int64_t>(head.size()) != known.header_size) return Out();

  auto opened = fileutil::InPlaceFile::Open(index_path);
  if (!opened) return Out();
  fileutil::InPlaceFile f = std::move(*opened);
  auto size = f.Size();
  // The marks in known were taken earlier. Another size shows that the file has changed since, and
  // that writing at entries_end could hit the middle of an entry.
  if (!size || *size != known.file_size) return Out();
  DisplayIndexFile layout;
  layout.head = next;
  layout.header_size = known.header_size;
  // Taken before the closing joins the buffer, since the next extension has to start where the
  // entries end. The file size below is taken after it.
  layout.entries_end = known.entries_end + static_cast<int64_t>(entries.size());
  entries += encodeIndexClosing(next, false);
  layout.file_size = known.entries_end + static_cast<int64_t>(entries.size());
  auto fail = [&](const Error& err) -> Result<Out> {
    (void)f.Close();
    return Fail(Wrap(err, "write session display index"));
  };
  // The tail goes first and the head last. Stopped in between, the file has more entries than its
  // old message_count, and loading rejects it instead of serving a mixture.
  writeStep("index-extend", index_path);
  if (auto w = f.WriteAt(known.entries_end, entries); !w) return fail(w.error());
  // If the new tail ends before the old one did, leftover bytes of the old closing would follow
  // the document and make it invalid.
  if (layout.file_size < *size) {
    if (auto t = f.Truncate(layout.file_size); !t) return fail(t.error());
  }
  writeStep("index-head", index_path);
  if (auto w = f.WriteAt(0, head); !w) return fail(w.error());
  if (auto c = f.Close(); !c) return Fail(Wrap(c.error(), "write session display index"));
  return Out(std::move(layout));
}

// Tries the write in place first, then loads the index, extends it in memory and writes it whole.
// An empty result tells the caller that the index on disk is no fit base and must be built anew.
Result<std::optional<DisplayIndexFile>> extendSessionDisplayIndexFile(const std::string& index_path,
                                                                      const DisplayIndexFile* known,
                                                                      const std::vector<provider::Message>& added,
                                                                      int64_t base_count, int64_t revision,
                                                                      const Digest& digest, int64_t from_revision) {
  using Out = std::optional<DisplayIndexFile>;
  if (base_count <= 0) return Out();
  if (from_revision < 0) from_revision = revision - 1;
  if (known && known->head.MessageCount == base_count) {
    auto r = extendSessionDisplayIndexInPlace(index_path, *known, added, revision, digest, from_revision);
    // A failed attempt is not reported here. The load below looks at what is really on disk, and
    // its checks decide whether that can still be extended.
    if (r && *r) return r;
  }
  auto stored = LoadSessionDisplayIndex(index_path);
  // With an explicit from_revision the step may be larger than one, for instance from 5 to 8, as
  // long as the stored index is at 5.
  if (!stored || stored->MessageCount != base_count || !stored->RevisionKnown || stored->Revision != from_revision ||
      revision <= from_revision) {
    return Out();
  }
  stored->Revision = revision;
  stored->ContentDigest = hash::HexEncode(digest);
  stored->MessageCount = base_count + static_cast<int64_t>(added.size());
  stored->UpdatedAt = DefaultClock().Now();
  int64_t offset = stored->TranscriptSize;
  int64_t turns = stored->AuthoredTurns;
  stored->Entries.reserve(static_cast<size_t>(stored->MessageCount));
  for (size_t i = 0; i < added.size(); ++i) {
    auto line = EncodeTranscriptLine(added[i]);
    if (!line) return Out();
    const int64_t length = static_cast<int64_t>(line->size()) + 1;
    auto [entry, more] =
        classifyDisplayIndexMessage(base_count + static_cast<int64_t>(i), offset, length, turns, added[i]);
    stored->Entries.push_back(std::move(entry));
    offset += length;
    turns = more;
  }
  stored->TranscriptSize = offset;
  stored->AuthoredTurns = turns;
  // The new layout goes back to the caller, so the next save can again try the write in place.
  QM_ASSIGN_OR_RETURN(DisplayIndexFile written, writeSessionDisplayIndexFile(index_path, *stored));
  return Out(std::move(written));
}

namespace {

// The index is read with a token walk straight into its records: a session
// of 20,000 messages has an index of a few megabytes, and a tree of it would
// cost more than the range read it serves.
class IndexParser {
 public:
  explicit IndexParser(std::string_view in) : tz_(in) {}

  // Fields may come in any order, unknown ones are skipped, and missing ones keep their defaults.
  // Whether counts and ranges agree is not checked here but in parseSessionDisplayIndex, which
  // both readers pass through.
  Result<SessionDisplayIndex> Parse() {
    SessionDisplayIndex idx;
    std::string updated;
    int64_t schema = 0;
    QM_TRY(Object(tz_.Next(), [&](std::string_view key, jsontok::Token v) -> Result<> {
      if (key == "schema_version") return Int(v, schema);
      if (key == "revision") return Int(v, idx.Revision);
      if (key == "revision_known") return Bool(v, idx.RevisionKnown);
      if (key == "content_digest") return String(v, idx.ContentDigest);
      if (key == "transcript_size") return Int(v, idx.TranscriptSize);
      if (key == "message_count") return Int(v, idx.MessageCount);
      if (key == "authored_turns") return Int(v, idx.AuthoredTurns);
      if (key == "updated_at") return String(v, updated);
      // The limit on the count keeps a wrong number in the file from asking for a huge block of
      // memory. It limits the reservation and not the entries read.
      if (key == "entries") {
        // The count comes first in the files we write.
        if (idx.MessageCount > 0 && idx.MessageCount <= 10000000) idx.Entries.reserve(idx.MessageCount);
        return Entries(v, idx.Entries);
      }
      return Skip(v);
    }));
    // A complete object followed by more text is refused, as a file with leftover bytes would be.
    if (tz_.More()) return Bad("invalid character after top-level value");
    idx.SchemaVersion = static_cast<int>(schema);
    // A time that cannot be parsed leaves the default and does not cost the whole index.
    if (!updated.empty()) {
      if (auto t = text::ParseRFC3339(updated)) idx.UpdatedAt = *t;
    }
    return idx;
  }

 private:
  static std::unexpected<Error> Bad(std::string_view what) {
    return Fail(Errorf("decode session display index: {}", what));
  }

  // Walks one object whose opening token was already taken. The callback gets the first token of
  // each value and must consume the value to its end, or the walk would take its remainder for the
  // next member.
  template <class Member>
  Result<> Object(jsontok::Token t, const Member& member) {
    if (t.kind != jsontok::Kind::BeginObject) return Bad("expected an object");
    bool first = true;
    for (;;) {
      t = tz_.Next();
      if (t.kind == jsontok::Kind::EndObject) return Ok();
      // From the second member on a comma must come first, and a string after it. A trailing
      // comma, as in {"a":1,}, therefore fails at the brace.
      if (!first) {
        if (t.kind != jsontok::Kind::Comma) return Bad("object is not terminated");
        t = tz_.Next();
      }
      first = false;
      if (t.kind != jsontok::Kind::String) return Bad("object key must be a string");
      std::string decoded;
      std::string_view key;
      // A plain key is used straight from the input, without its quotes and without a copy. Other
      // keys are decoded first, into a string that outlives the callback.
      if (t.plain) {
        key = tz_.text(t).substr(1, t.end - t.begin - 2);
      } else {
        QM_TRY(String(t, decoded));
        key = decoded;
      }
      if (tz_.Next().kind != jsontok::Kind::Colon) return Bad("object is not terminated");
      QM_TRY(member(key, tz_.Next()));
    }
  }

  Result<> Entries(jsontok::Token t, std::vector<DisplayIndexEntry>& out) {
    // A null list reads as an empty one; the message count then has to be 0 for the index to pass.
    if (t.kind == jsontok::Kind::Literal && tz_.text(t) == "null") return Ok();
    if (t.kind != jsontok::Kind::BeginArray) return Bad("entries is not an array");
    bool first = true;
    for (;;) {
      t = tz_.Next();
      if (t.kind == jsontok::Kind::EndArray) return Ok();
      if (!first) {
        if (t.kind != jsontok::Kind::Comma) return Bad("array is not terminated");
        t = tz_.Next();
      }
      first = false;
      DisplayIndexEntry e;
      QM_TRY(Object(t, [&](std::string_view key, jsontok::Token v) -> Result<> {
        if (key == "index") return Int(v, e.Index);
        if (key == "offset") return Int(v, e.Offset);
        if (key == "length") return Int(v, e.Length);
        if (key == "role") return String(v, e.Role);
        if (key == "authored_turn") return Int(v, e.AuthoredTurn);
        if (key == "starts_turn") return Bool(v, e.StartsTurn);
        if (key == "has_images") return Bool(v, e.HasImages);
        if (key == "has_tool_calls") return Bool(v, e.HasToolCalls);
        if (key == "local_only") return Bool(v, e.LocalOnly);
        if (key == "tool_result") return Bool(v, e.ToolResult);
        if (key == "synthetic") return Bool(v, e.Synthetic);
        if (key == "steer") return Bool(v, e.Steer);
        return Skip(v);
      }));
      out.push_back(std::move(e));
    }
  }

  // For numbers, booleans and strings alike, null leaves the field at the value it had.
  bool IsNull(jsontok::Token t) const { return t.kind == jsontok::Kind::Literal && tz_.text(t) == "null"; }

  Result<> Int(jsontok::Token t, int64_t& out) {
    if (IsNull(t)) return Ok();
    if (t.kind != jsontok::Kind::Number) return Bad("a number was expected");
    std::string_view s = tz_.text(t);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole token has to be used up: 1.5 and 1e3 stop the conversion at the second character
    // and are refused, and so is a number beyond 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return Bad(fmt::format("invalid integer {}", s));
    return Ok();
  }

  Result<> Bool(jsontok::Token t, bool& out) {
    if (IsNull(t)) return Ok();
    std::string_view s = tz_.text(t);
    if (t.kind != jsontok::Kind::Literal || s == "null") return Bad("a boolean was expected");
    out = s == "true";
    return Ok();
  }

  Result<> String(jsontok::Token t, std::string& out) {
    if (IsNull(t)) return Ok();
    if (t.kind != jsontok::Kind::String) return Bad("a string was expected");
    std::string_view s = tz_.text(t);
    // Plain text is copied from between the quotes; the JSON decoder is left for strings that need
    // it.
    if (t.plain) {
      out.assign(s.substr(1, s.size() - 2));
      return Ok();
    }
    auto v = json::Decode(s);
    if (!v || !v->is_string()) return Bad("invalid string");
    out = v->get<std::string>();
    return Ok();
  }

  // Passes over an unknown value of whatever depth, so an index with additional fields still
  // loads.
  Result<> Skip(jsontok::Token t) {
    auto w = jsontok::WalkValue(tz_, t);
    if (w.status != jsontok::Walk::Ok) return Bad(w.err.Message());
    return Ok();
  }

  jsontok::Tokenizer tz_;
};

}  // namespace

namespace {

// The fields before the entries, when they are exactly what our writer
// makes of them, and where the entries start; nothing otherwise.
constexpr std::string_view kEntriesOpen = "\n  \"entries\": [";
std::optional<std::pair<SessionDisplayIndex, size_t>> readWrittenHead(std::string_view in) {
  const size_t at = in.find(kEntriesOpen);
  // The head is a handful of short fields, so a marker far into the text cannot be the one our
  // writer puts there. A buffer cut before the marker ends here too.
  if (at == std::string_view::npos || at > 4096) return std::nullopt;
  const std::string_view prefix = in.substr(0, at + kEntriesOpen.size());
  // Closing the open list and object makes the prefix a complete document with no entries. The
  // joined string is a temporary, so the parse must finish within this statement.
  auto head = IndexParser(std::string(prefix) + "]}").Parse();
  // Encoding the parsed fields again and comparing catches other spacing, order, additional fields
  // and differently written numbers in one step.
  if (!head || encodeIndexHead(*head) != prefix) return std::nullopt;
  return std::pair{std::move(*head), prefix.size()};
}

// An index exactly as our writer lays it out, read by matching that layout
// byte for byte, several times faster than a token walk; nothing when the
// text differs anywhere (another writer, spacing, escapes), and the token
// walk reads it instead.
class writtenLayoutReader {
 public:
  explicit writtenLayoutReader(std::string_view in) : in_(in) {}

  // Nothing here reports an error: at the first difference it gives up, and the token walk decides
  // whether the text is valid. Text that both accept must give the same index from either.
  std::optional<SessionDisplayIndex> Read() {
    auto head = readWrittenHead(in_);
    if (!head) return std::nullopt;
    SessionDisplayIndex idx = std::move(head->first);
    pos_ = head->second;
    if (idx.MessageCount > 0 && idx.MessageCount <= 10000000) idx.Entries.reserve(idx.MessageCount);
    // The first entry is just peeked at here and consumed in the body; later ones are consumed
    // here along with their comma. When neither matches the loop ends, and the comparison of the
    // closing judges what is left, which also covers an empty list.
    for (bool first = true; first ? in_.substr(pos_).starts_with("\n    {") : Lit(",\n    {"); first = false) {
      DisplayIndexEntry e;
      if ((first && !Lit("\n    {")) || !Lit("\n      \"index\": ") || !Int(e.Index) || !Lit(",\n      \"offset\": ") || !Int(e.Offset) ||
          !Lit(",\n      \"length\": ") || !Int(e.Length) || !Lit(",\n      \"role\": \"")) {
        return std::nullopt;
      }
      const size_t end = in_.find('"', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view role = in_.substr(pos_, end - pos_);
      // After a backslash the quote found above might belong to an escape, and the raw bytes would
      // not be the role. Such text is left to the token walk.
      if (role.find_first_of("\\<>&") != std::string_view::npos) return std::nullopt;
      e.Role.assign(role);
      pos_ = end;
      if (!Lit("\",\n      \"authored_turn\": ") || !Int(e.AuthoredTurn)) return std::nullopt;
      bool* const flags[] = {&e.StartsTurn, &e.HasImages, &e.HasToolCalls, &e.LocalOnly,
                             &e.ToolResult, &e.Synthetic,  &e.Steer};
      // Parallel to the pointers above, and in the order in which appendIndexEntry writes the
      // flags.
      static constexpr std::string_view kFlags[] = {"starts_turn", "has_images", "has_tool_calls", "local_only",
                                                    "tool_result", "synthetic",  "steer"};
      // Set flags follow in their order, each as its key and true.
      for (size_t f = 0; Lit(",\n      \"");) {
        while (f < std::size(kFlags) && !in_.substr(pos_).starts_with(kFlags[f])) ++f;
        // The search continues behind the last flag found, so an unknown, repeated or misplaced
        // key ends here. After has_images at 1 it starts at 2, and a starts_turn that comes later
        // is not found.
        if (f == std::size(kFlags)) return std::nullopt;
        pos_ += kFlags[f].size();
        if (!Lit("\": true")) return std::nullopt;
        *flags[f++] = true;
      }
      if (!Lit("\n    }")) return std::nullopt;
      idx.Entries.push_back(std::move(e));
    }
    // The closing as our writer makes it of the time it holds.
    const std::string_view closing = in_.substr(pos_);
    constexpr std::string_view kUpdated = ",\n  \"updated_at\": \"";
    const size_t t = closing.find(kUpdated);
    if (t == std::string_view::npos) return std::nullopt;
    const size_t tEnd = closing.find('"', t + kUpdated.size());
    if (tEnd == std::string_view::npos) return std::nullopt;
    auto updated = text::ParseRFC3339(closing.substr(t + kUpdated.size(), tEnd - t - kUpdated.size()));
    if (!updated) return std::nullopt;
    idx.UpdatedAt = *updated;
    // The comparison runs to the end of the text, so another spelling of the same time or any
    // trailing bytes are refused too.
    if (encodeIndexClosing(idx, idx.Entries.empty()) != closing) return std::nullopt;
    return idx;
  }

 private:
  // A literal of known length compares without a call.
  template <size_t N>
  bool Lit(const char (&s)[N]) {
    // N counts the terminating zero of the literal, which is not in the text. A failed match
    // leaves pos_ alone, so the caller can try something else at the same place.
    constexpr size_t n = N - 1;
    if (in_.size() - pos_ < n || std::memcmp(in_.data() + pos_, s, n) != 0) return false;
    pos_ += n;
    return true;
  }
  bool Int(int64_t& out) {
    const char* b = in_.data() + pos_;
    auto [p, ec] = std::from_chars(b, in_.data() + in_.size(), out);
    // A leading zero, as in 007, is not what our writer produces and is not valid JSON; a single 0
    // passes.
    if (ec != std::errc() || p == b || (*b == '0' && p - b > 1)) return false;
    pos_ += static_cast<size_t>(p - b);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Both readers end in the same checks, so an index that is returned has numbered, gapless entries
// whichever way it was read.
Result<SessionDisplayIndex> parseSessionDisplayIndex(std::string_view text) {
  std::optional<SessionDisplayIndex> fast = writtenLayoutReader(text).Read();
  QM_ASSIGN_OR_RETURN(SessionDisplayIndex idx, fast ? Result<SessionDisplayIndex>(std::move(*fast))
                                                     : IndexParser(text).Parse());
  // A document without the field has schema 0 here and is refused as well.
  if (idx.SchemaVersion != 1) return Failf("unsupported session display index schema {}", idx.SchemaVersion);
  if (static_cast<int64_t>(idx.Entries.size()) != idx.MessageCount) {
    return Failf("session display index message_count {} does not match {} entries", idx.MessageCount,
                 idx.Entries.size());
  }
  int64_t sum = 0;
  for (size_t i = 0; i < idx.Entries.size(); ++i) {
    const auto& e = idx.Entries[i];
    if (e.Index != static_cast<int64_t>(i)) return Failf("session display index entry {} has index {}", i, e.Index);
    // Each entry must start where the one before it ended. The length is compared with the room
    // that is left and not added to the offset, so a huge number cannot overflow. With a size of
    // 67, the ranges 0+41 and 41+26 pass.
    if (e.Offset != sum || e.Length < 1 || e.Length > idx.TranscriptSize - e.Offset) {
      return Failf("session display index entry {} has invalid range {}+{}", i, e.Offset, e.Length);
    }
    sum += e.Length;
  }
  // Catches entries that stop short of the end. With no entries the recorded size has to be 0.
  if (sum != idx.TranscriptSize) {
    return Failf("session display index covers {} bytes, transcript_size is {}", sum, idx.TranscriptSize);
  }
  return idx;
}

}  // namespace

// Checks the index in itself and not against the transcript; those who use its offsets compare the
// sizes when they open the file.
Result<SessionDisplayIndex> LoadSessionDisplayIndex(const std::string& index_path) {
  if (text::TrimSpace(index_path).empty()) return Fail(Error::New("empty session display index path"));
  QM_ASSIGN_OR_RETURN(std::string text, readBoundedText(index_path, kMaxDisplayIndexBytes));
  return parseSessionDisplayIndex(text);
}

// Recovers from disk the layout that a write would have returned, for a caller that has none in
// memory. Gives nothing for an index without entries, which cannot be extended in place.
std::optional<DisplayIndexFile> loadSessionDisplayIndexFile(const std::string& index_path) {
  if (text::TrimSpace(index_path).empty()) return std::nullopt;
  auto text = readBoundedText(index_path, kMaxDisplayIndexBytes);
  if (!text) return std::nullopt;
  auto idx = parseSessionDisplayIndex(*text);
  if (!idx || idx->Entries.empty()) return std::nullopt;
  // Only a file exactly as our writer lays it out can be extended in place.
  const std::string head = encodeIndexHead(*idx);
  const std::string closing = encodeIndexClosing(*idx, false);
  // The size test keeps the head and the closing from overlapping, so that entries_end cannot fall
  // before header_size.
  if (!std::string_view(*text).starts_with(head) || !std::string_view(*text).ends_with(closing) ||
      text->size() < head.size() + closing.size()) {
    return std::nullopt;
  }
  DisplayIndexFile layout;
  layout.head = headOf(*idx);
  layout.header_size = static_cast<int64_t>(head.size());
  layout.entries_end = static_cast<int64_t>(text->size() - closing.size());
  layout.file_size = static_cast<int64_t>(text->size());
  return layout;
}

// Gives the fields without the entries at the cost of one short read. On this path the counts are
// taken as written, since there are no entries to check them against.
Result<SessionDisplayIndex> LoadSessionDisplayIndexHead(const std::string& index_path) {
  if (text::TrimSpace(index_path).empty()) return Fail(Error::New("empty session display index path"));
  // The fields come before the entries in the files we write: read only as
  // far, and take them when they are exactly what our writer makes of them.
  constexpr size_t kHeadBytes = 4096;
  if (auto reader = osfile::OpenRead(index_path)) {
    if (auto start = reader->ReadAt(0, kHeadBytes)) {
      // Not through the whole-index check: its entries are not read here.
      if (auto head = readWrittenHead(*start); head && head->first.SchemaVersion == 1) return std::move(head->first);
    }
  }
  // Reached when the short read failed or the head is not in our layout; a real error is reported
  // from here. The entries are dropped so that both ways return the same kind of index.
  QM_ASSIGN_OR_RETURN(SessionDisplayIndex whole, LoadSessionDisplayIndex(index_path));
  whole.Entries = {};
  return whole;
}

// Hands the messages on in groups with the position of the first one. False means either that the
// transcript does not fit the head or that the callback asked to stop. A mismatch may show after
// some groups were delivered, so on false the caller must not take them for the whole
// conversation.
Result<bool> ReadSessionTranscriptInSlices(
    std::string_view session_path, const SessionDisplayIndex& head, size_t slice,
    const std::function<Result<bool>(std::vector<provider::Message>&, int64_t)>& each) {
  auto reader = osfile::OpenRead(std::string(text::TrimSpace(session_path)));
  if (!reader) return Fail(reader.error());
  auto size = reader->Size();
  if (!size) return Fail(size.error());
  if (*size != head.TranscriptSize) return false;
  constexpr size_t kChunk = size_t{1} << 20;
  std::string pending;  // the start of a line the last chunk cut
  std::vector<provider::Message> messages;
  messages.reserve(std::max<size_t>(slice, 1));
  int64_t at = 0, count = 0, from = 0;
  auto flush = [&]() -> Result<bool> {
    if (messages.empty()) return true;
    QM_ASSIGN_OR_RETURN(const bool more, each(messages, from));
    // The next group starts at the number of messages read so far. The callback may move messages
    // out, as the vector is emptied right after it.
    from = count;
    messages.clear();
    return more;
  };
  while (at < *size) {
    auto chunk = reader->ReadAt(at, static_cast<size_t>(std::min<int64_t>(*size - at, kChunk)));
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return false;  // cut short meanwhile
    at += static_cast<int64_t>(chunk->size());
    pending += *chunk;
    size_t begin = 0;
    // For the chunk "a\nb\nc" this decodes a and b, and c waits for the next chunk. The finished
    // lines are erased together after the loop, which avoids shifting the buffer for each line.
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      if (count >= head.MessageCount) return false;
      auto m = provider::MessageFromJSON(std::string_view(pending).substr(begin, nl - begin));
      if (!m) return Fail(Wrap(m.error(), "decode display message {}", count));
      messages.push_back(std::move(*m));
      ++count;
      // A slice of 0 acts like 1, because the test already holds after the first message.
      if (messages.size() >= slice) {
        QM_ASSIGN_OR_RETURN(const bool more, flush());
        if (!more) return false;
      }
    }
    pending.erase(0, begin);
  }
  // An unfinished last line or too few lines is noticed before the final group goes out, so that
  // group is held back.
  if (!pending.empty() || count != head.MessageCount) return false;
  QM_ASSIGN_OR_RETURN(const bool more, flush());
  return more;
}

// Reads the half-open range [from, to), one read for each message. The index must come with its
// entries: one loaded as a head alone has the count, which passes the range check, but nothing to
// look up.
Result<std::vector<provider::Message>> ReadSessionDisplayMessages(std::string_view session_path,
                                                                  const SessionDisplayIndex& index, int64_t from,
                                                                  int64_t to) {
  if (from < 0 || to < from || to > index.MessageCount) {
    return Fail(Errorf("invalid display message range [{},{})", from, to));
  }
  auto reader = osfile::OpenRead(std::string(text::TrimSpace(session_path)));
  if (!reader) return Fail(reader.error());
  auto size = reader->Size();
  if (!size) return Fail(size.error());
  // With another size the offsets may point into the middle of lines. The crash test compares this
  // text word for word.
  if (*size != index.TranscriptSize) return Fail(Error::New("display index transcript size changed"));
  std::vector<provider::Message> messages;
  messages.reserve(static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; ++i) {
    const DisplayIndexEntry& e = index.Entries[static_cast<size_t>(i)];
    auto bytes = reader->ReadAt(e.Offset, static_cast<size_t>(e.Length));
    if (!bytes) return Fail(bytes.error());
    // A short read or an offset that does not fit a line shows here, before the bytes reach the
    // decoder.
    if (bytes->empty() || bytes->back() != '\n') {
      return Fail(Errorf("display message {} is not newline terminated", e.Index));
    }
    bytes->pop_back();
    auto m = provider::MessageFromJSON(*bytes);
    if (!m) return Fail(Wrap(m.error(), "decode display message {}", e.Index));
    messages.push_back(std::move(*m));
  }
  return messages;
}

// When the index loads but the messages cannot be read, the result has both the index and the
// error, so callers must look at err first.
DisplayRange LoadSessionDisplayMessageRange(std::string_view session_path, int64_t from, int64_t to) {
  DisplayRange out;
  auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(session_path));
  if (!idx) {
    out.err = idx.error();
    return out;
  }
  out.index = std::move(*idx);
  auto messages = ReadSessionDisplayMessages(session_path, *out.index, from, to);
  if (!messages) {
    out.err = messages.error();
    return out;
  }
  out.messages = std::move(*messages);
  return out;
}

// All lines are encoded before the file is touched, so a message that cannot be encoded leaves the
// old transcript in place.
Result<> writeSessionMessages(const std::string& transcript, const std::vector<provider::Message>& messages) {
  std::string data;
  for (const auto& m : messages) {
    auto line = EncodeTranscriptLine(m);
    if (!line) return Fail(Wrap(line.error(), "encode message"));
    data += *line;
    data += '\n';
  }
  return replaceFileSynced(transcript, data, ".session.", 0600);
}

namespace {

// The append itself, once the caller's index vouches for base_count messages.
Result<bool> appendTranscriptLines(const std::string& transcript, const SessionDisplayIndex& idx,
                                   const provider::Message* first, size_t count, int64_t base_count,
                                   int64_t base_revision) {
  // False declines the append with the transcript unchanged, and the caller rewrites it. An error
  // means that encoding, opening or writing failed.
  if (idx.MessageCount != base_count || !idx.RevisionKnown || idx.Revision != base_revision) return false;
  const std::string index_path = SessionDisplayIndexPath(transcript);
  auto tinfo = osfile::Stat(transcript);
  if (!tinfo || tinfo->is_dir) return false;
  const int64_t tsize = tinfo->size;
  // A line cut by a crash changes the size, so nothing is ever appended behind it.
  if (tsize != idx.TranscriptSize) return false;
  auto iinfo = osfile::Stat(index_path);
  // An index older than the transcript was not refreshed after the last write to it. Equal times
  // pass, as two quick writes may get the same stamp.
  if (!iinfo || iinfo->is_dir || iinfo->mod_time < tinfo->mod_time) return false;

  // Encoding comes before opening, so a failure at a later message does not leave the earlier ones
  // in the file.
  std::string data;
  for (size_t i = 0; i < count; ++i) {
    auto line = EncodeTranscriptLine(first[i]);
    if (!line) {
      return Fail(Wrap(line.error(), "encode session display message {}", static_cast<size_t>(base_count) + i));
    }
    data += *line;
    data += '\n';
  }
  QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenAppend(transcript, 0600, false));
  // Cuts the transcript back to its size before the append, so that the index still fits it.
  // Errors of the clean-up are joined to the first one and do not replace it.
  auto undo = [&](Error err) -> Result<bool> {
    std::vector<Error> errs{std::move(err)};
    if (auto c = f.Close(); !c) errs.push_back(c.error());
    if (auto t = osfile::Truncate(transcript, tsize); !t) errs.push_back(t.error());
    return Fail(Error::Join(std::move(errs)));
  };
  writeStep("transcript-append", transcript);
  // Not flushed: the event log, synced before this, holds these messages,
  // and loading takes them from there; a transcript that lost its tail to a
  // power cut disagrees with its index and is written whole by the next save.
  if (auto w = f.WriteAll(data); !w) return undo(w.error());
  // The cut is repeated here because undo would close the file a second time.
  if (auto c = f.Close(); !c) {
    std::vector<Error> errs{c.error()};
    if (auto t = osfile::Truncate(transcript, tsize); !t) errs.push_back(t.error());
    return Fail(Error::Join(std::move(errs)));
  }
  (void)osfile::TouchNow(transcript);
  writeStep("transcript-appended", transcript);
  return true;
}

}  // namespace

Result<bool> appendSessionDisplayReadModel(std::string_view session_path,
                                           const std::vector<provider::Message>& messages, int64_t base_count,
                                           int64_t base_revision, const SessionDisplayIndex* known) {
  const std::string transcript(text::TrimSpace(session_path));
  // A first save has no base and is written whole. The second test also keeps the pointer and the
  // count passed below within the vector. Equal sizes are allowed and append nothing.
  if (base_count <= 0 || static_cast<int64_t>(messages.size()) < base_count) return false;
  // An index the caller holds saves loading it. Its count, revision and size are checked just like
  // those of one read from disk.
  if (known) {
    return appendTranscriptLines(transcript, *known, messages.data() + base_count,
                                 messages.size() - static_cast<size_t>(base_count), base_count, base_revision);
  }
  auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(transcript));
  if (!idx) return false;
  return appendTranscriptLines(transcript, *idx, messages.data() + base_count,
                               messages.size() - static_cast<size_t>(base_count), base_count, base_revision);
}

// For callers that hold the new messages alone: added begins at position base_count, and the
// messages before it are taken on trust.
Result<bool> appendSessionDisplayReadModelTail(std::string_view session_path,
                                               const std::vector<provider::Message>& added, int64_t base_count,
                                               int64_t base_revision, const SessionDisplayIndex& known) {
  if (base_count <= 0) return false;
  return appendTranscriptLines(std::string(text::TrimSpace(session_path)), known, added.data(), added.size(),
                               base_count, base_revision);
}

// Makes sure the transcript holds the conversation after an append was tried, and tells the index
// refresh what it may build on: base_count when the old lines are still in place, -1 when the file
// was written anew.
SettledReadModel settleDisplayReadModel(std::string_view session_path, const std::vector<provider::Message>& messages,
                                        bool appended, int64_t base_count) {
  if (appended) return {true, base_count};
  const std::string transcript(text::TrimSpace(session_path));
  // A failed rewrite is logged and returned as not settled instead of as an error, so the save
  // itself is kept.
  if (auto r = writeSessionMessages(transcript, messages); !r) {
    log::Warn("session: keeping save after display read-model rewrite failure",
              {{"path", transcript}, {"err", r.error()}});
    return {false, base_count};
  }
  return {true, -1};
}

}  // namespace qm::store
