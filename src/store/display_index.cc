#include "store/display_index.h"

#include <charconv>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/writer.h"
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
    if (turntext::IsUserAuthoredTurn(text)) {
      ++turns;
      e.StartsTurn = true;
    } else if (turntext::SteerText(text).second) {
      e.Steer = true;
    } else if (turntext::IsSyntheticUserText(text)) {
      e.Synthetic = true;
    }
  }
  e.AuthoredTurn = turns;
  return {std::move(e), turns};
}

Result<> encodeDisplayIndexEntries(SessionDisplayIndex& index, const std::vector<provider::Message>& messages,
                                   size_t first, int64_t offset, int64_t turns) {
  for (size_t i = first; i < messages.size(); ++i) {
    auto line = EncodeTranscriptLine(messages[i]);
    if (!line) return Fail(Wrap(line.error(), "encode message {}", i));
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

std::optional<SessionDisplayIndex> extendDisplayIndexFrom(std::optional<SessionDisplayIndex> stored,
                                                          const std::vector<provider::Message>& messages,
                                                          int64_t revision, int64_t base_count, const Digest& digest) {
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

std::optional<SessionDisplayIndex> extendSessionDisplayIndex(const std::string& index_path,
                                                             const std::vector<provider::Message>& messages,
                                                             int64_t revision, int64_t base_count,
                                                             const Digest& digest) {
  auto stored = LoadSessionDisplayIndex(index_path);
  if (!stored) return std::nullopt;
  return extendDisplayIndexFrom(std::move(*stored), messages, revision, base_count, digest);
}

Result<SessionDisplayIndex> refreshSessionDisplayIndexKnown(std::string_view session_path,
                                                            const std::vector<provider::Message>& messages,
                                                            int64_t revision, int64_t base_count, const Digest& digest,
                                                            const SessionDisplayIndex* known) {
  const std::string index_path = SessionDisplayIndexPath(session_path);
  if (index_path.empty()) return Fail(Error::New("empty session display index path"));
  std::optional<SessionDisplayIndex> idx;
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
  if (index_path.empty()) return Ok();
  std::optional<SessionDisplayIndex> idx;
  if (base_count > 0) idx = extendSessionDisplayIndex(index_path, messages, revision, base_count, digest);
  if (!idx) idx = BuildSessionDisplayIndex(messages, revision, true, digest);
  if (!idx) return Fail(Error::New("encode session display index"));
  return WriteSessionDisplayIndex(index_path, *idx);
}

Result<> WriteSessionDisplayIndex(const std::string& index_path, const SessionDisplayIndex& idx) {
  if (text::TrimSpace(index_path).empty()) return Fail(Error::New("empty session display index path"));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  w.BeginObject()
      .KeyInt("schema_version", idx.SchemaVersion)
      .KeyInt("revision", idx.Revision)
      .KeyBool("revision_known", idx.RevisionKnown)
      .KeyString("content_digest", idx.ContentDigest)
      .KeyInt("transcript_size", idx.TranscriptSize)
      .KeyInt("message_count", idx.MessageCount)
      .KeyInt("authored_turns", idx.AuthoredTurns);
  w.Key("entries").BeginArray();
  for (const auto& e : idx.Entries) {
    w.BeginObject()
        .KeyInt("index", e.Index)
        .KeyInt("offset", e.Offset)
        .KeyInt("length", e.Length)
        .KeyString("role", e.Role)
        .KeyInt("authored_turn", e.AuthoredTurn)
        .KeyBoolOmitEmpty("starts_turn", e.StartsTurn)
        .KeyBoolOmitEmpty("has_images", e.HasImages)
        .KeyBoolOmitEmpty("has_tool_calls", e.HasToolCalls)
        .KeyBoolOmitEmpty("local_only", e.LocalOnly)
        .KeyBoolOmitEmpty("tool_result", e.ToolResult)
        .KeyBoolOmitEmpty("synthetic", e.Synthetic)
        .KeyBoolOmitEmpty("steer", e.Steer)
        .EndObject();
  }
  w.EndArray();
  w.KeyString("updated_at", text::RFC3339UTC(idx.UpdatedAt)).EndObject();
  auto data = std::move(w).Finish();
  if (!data) return Fail(Wrap(data.error(), "encode session display index"));
  if (!data->ends_with('\n')) data->push_back('\n');
  if (auto r = replaceFileSynced(index_path, *data, ".atomic-", 0600); !r) {
    return Fail(Wrap(r.error(), "write session display index"));
  }
  return Ok();
}

namespace {

// The index is read with a token walk straight into its records: a session
// of 20,000 messages has an index of a few megabytes, and a tree of it would
// cost more than the range read it serves.
class IndexParser {
 public:
  explicit IndexParser(std::string_view in) : tz_(in) {}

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
      if (key == "entries") {
        // The count comes first in the files we write.
        if (idx.MessageCount > 0 && idx.MessageCount <= 10000000) idx.Entries.reserve(idx.MessageCount);
        return Entries(v, idx.Entries);
      }
      return Skip(v);
    }));
    if (tz_.More()) return Bad("invalid character after top-level value");
    idx.SchemaVersion = static_cast<int>(schema);
    if (!updated.empty()) {
      if (auto t = text::ParseRFC3339(updated)) idx.UpdatedAt = *t;
    }
    return idx;
  }

 private:
  static std::unexpected<Error> Bad(std::string_view what) {
    return Fail(Errorf("decode session display index: {}", what));
  }

  template <class Member>
  Result<> Object(jsontok::Token t, const Member& member) {
    if (t.kind != jsontok::Kind::BeginObject) return Bad("expected an object");
    bool first = true;
    for (;;) {
      t = tz_.Next();
      if (t.kind == jsontok::Kind::EndObject) return Ok();
      if (!first) {
        if (t.kind != jsontok::Kind::Comma) return Bad("object is not terminated");
        t = tz_.Next();
      }
      first = false;
      if (t.kind != jsontok::Kind::String) return Bad("object key must be a string");
      std::string decoded;
      std::string_view key;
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

  bool IsNull(jsontok::Token t) const { return t.kind == jsontok::Kind::Literal && tz_.text(t) == "null"; }

  Result<> Int(jsontok::Token t, int64_t& out) {
    if (IsNull(t)) return Ok();
    if (t.kind != jsontok::Kind::Number) return Bad("a number was expected");
    std::string_view s = tz_.text(t);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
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
    if (t.plain) {
      out.assign(s.substr(1, s.size() - 2));
      return Ok();
    }
    auto v = json::Decode(s);
    if (!v || !v->is_string()) return Bad("invalid string");
    out = v->get<std::string>();
    return Ok();
  }

  Result<> Skip(jsontok::Token t) {
    auto w = jsontok::WalkValue(tz_, t);
    if (w.status != jsontok::Walk::Ok) return Bad(w.err.Message());
    return Ok();
  }

  jsontok::Tokenizer tz_;
};

}  // namespace

Result<SessionDisplayIndex> LoadSessionDisplayIndex(const std::string& index_path) {
  if (text::TrimSpace(index_path).empty()) return Fail(Error::New("empty session display index path"));
  QM_ASSIGN_OR_RETURN(std::string text, readBoundedText(index_path, kMaxDisplayIndexBytes));
  QM_ASSIGN_OR_RETURN(SessionDisplayIndex idx, IndexParser(text).Parse());
  if (idx.SchemaVersion != 1) return Failf("unsupported session display index schema {}", idx.SchemaVersion);
  if (static_cast<int64_t>(idx.Entries.size()) != idx.MessageCount) {
    return Failf("session display index message_count {} does not match {} entries", idx.MessageCount,
                 idx.Entries.size());
  }
  int64_t sum = 0;
  for (size_t i = 0; i < idx.Entries.size(); ++i) {
    const auto& e = idx.Entries[i];
    if (e.Index != static_cast<int64_t>(i)) return Failf("session display index entry {} has index {}", i, e.Index);
    if (e.Offset != sum || e.Length < 1 || e.Length > idx.TranscriptSize - e.Offset) {
      return Failf("session display index entry {} has invalid range {}+{}", i, e.Offset, e.Length);
    }
    sum += e.Length;
  }
  if (sum != idx.TranscriptSize) {
    return Failf("session display index covers {} bytes, transcript_size is {}", sum, idx.TranscriptSize);
  }
  return idx;
}

DisplayRange LoadSessionDisplayMessageRange(std::string_view session_path, int64_t from, int64_t to) {
  DisplayRange out;
  auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(session_path));
  if (!idx) {
    out.err = idx.error();
    return out;
  }
  out.index = std::move(*idx);
  const SessionDisplayIndex& index = *out.index;
  if (from < 0 || to < from || to > index.MessageCount) {
    out.err = Errorf("invalid display message range [{},{})", from, to);
    return out;
  }
  auto reader = osfile::OpenRead(std::string(text::TrimSpace(session_path)));
  if (!reader) {
    out.err = reader.error();
    return out;
  }
  auto size = reader->Size();
  if (!size) {
    out.err = size.error();
    return out;
  }
  if (*size != index.TranscriptSize) {
    out.err = Error::New("display index transcript size changed");
    return out;
  }
  out.messages.reserve(static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; ++i) {
    const DisplayIndexEntry& e = index.Entries[static_cast<size_t>(i)];
    auto bytes = reader->ReadAt(e.Offset, static_cast<size_t>(e.Length));
    if (!bytes) {
      out.err = bytes.error();
      out.messages.clear();
      return out;
    }
    if (bytes->empty() || bytes->back() != '\n') {
      out.err = Errorf("display message {} is not newline terminated", e.Index);
      out.messages.clear();
      return out;
    }
    bytes->pop_back();
    auto m = provider::MessageFromJSON(*bytes);
    if (!m) {
      out.err = Wrap(m.error(), "decode display message {}", e.Index);
      out.messages.clear();
      return out;
    }
    out.messages.push_back(std::move(*m));
  }
  return out;
}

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

Result<bool> appendSessionDisplayReadModel(std::string_view session_path,
                                           const std::vector<provider::Message>& messages, int64_t base_count,
                                           int64_t base_revision, const SessionDisplayIndex* known) {
  const std::string transcript(text::TrimSpace(session_path));
  if (base_count <= 0 || static_cast<int64_t>(messages.size()) < base_count) return false;
  const std::string index_path = SessionDisplayIndexPath(transcript);
  Result<SessionDisplayIndex> idx = known ? Result<SessionDisplayIndex>(*known) : LoadSessionDisplayIndex(index_path);
  if (!idx || idx->MessageCount != base_count || !idx->RevisionKnown || idx->Revision != base_revision) return false;
  auto tinfo = osfile::Stat(transcript);
  if (!tinfo || tinfo->is_dir) return false;
  std::error_code ec;
  const auto tsize = std::filesystem::file_size(transcript, ec);
  if (ec || static_cast<int64_t>(tsize) != idx->TranscriptSize) return false;
  auto iinfo = osfile::Stat(index_path);
  if (!iinfo || iinfo->is_dir || iinfo->mod_time < tinfo->mod_time) return false;

  std::string data;
  for (size_t i = static_cast<size_t>(base_count); i < messages.size(); ++i) {
    auto line = EncodeTranscriptLine(messages[i]);
    if (!line) return Fail(Wrap(line.error(), "encode session display message {}", i));
    data += *line;
    data += '\n';
  }
  QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenAppend(transcript, 0600, false));
  const int64_t before = static_cast<int64_t>(tsize);
  auto undo = [&](Error err) -> Result<bool> {
    std::vector<Error> errs{std::move(err)};
    if (auto c = f.Close(); !c) errs.push_back(c.error());
    if (auto t = osfile::Truncate(transcript, before); !t) errs.push_back(t.error());
    return Fail(Error::Join(std::move(errs)));
  };
  writeStep("transcript-append", transcript);
  if (auto w = f.WriteAll(data); !w) return undo(w.error());
  if (auto s = f.Sync(); !s) return undo(Wrap(s.error(), "sync session display read model"));
  writeStep("synced", transcript);
  if (auto c = f.Close(); !c) {
    std::vector<Error> errs{c.error()};
    if (auto t = osfile::Truncate(transcript, before); !t) errs.push_back(t.error());
    return Fail(Error::Join(std::move(errs)));
  }
  (void)osfile::TouchNow(transcript);
  writeStep("transcript-appended", transcript);
  return true;
}

SettledReadModel settleDisplayReadModel(std::string_view session_path, const std::vector<provider::Message>& messages,
                                        bool appended, int64_t base_count) {
  if (appended) return {true, base_count};
  const std::string transcript(text::TrimSpace(session_path));
  if (auto r = writeSessionMessages(transcript, messages); !r) {
    log::Warn("session: keeping save after display read-model rewrite failure",
              {{"path", transcript}, {"err", r.error()}});
    return {false, base_count};
  }
  return {true, -1};
}

}  // namespace qm::store
