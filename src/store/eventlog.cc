/*
 * Keeps a session's history as a log of JSON records, one to a line, where a "replace" record
 * carries the whole conversation and an "append" record adds messages at a stated position. Replay
 * reads the records in order under size and count limits, trying a one-pass reader for the usual
 * shape before a general decoder, and reports how far the log is good instead of failing on a
 * damaged tail. The repair step uses that offset to save and cut the tail and to end the last
 * record's line, so that the next append starts on a line of its own. A small index file beside
 * the log notes its size, count, revision and digest; it is written after the log, whose size it
 * takes from the disk, and lets the repair skip a replay when the sizes agree. Each new record's
 * revision is its base revision plus one.
 */
#include "store/eventlog.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/cursor.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/raw.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/heap.h"
#include "provider/message_codec.h"
#include "store/identity.h"
#include "store/jsontok.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "text/quote.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

// Limit errors carry this one as their cause. Replay tests for it to tell a refusal, which goes
// back to the caller, from a decoding fault, which marks the log as damaged.
const Error ErrSessionHistoryExceedsLimits = Error::Sentinel("session history exceeds safe replay limits");

namespace {

constexpr size_t kHeaderProbeBytes = 4096;

std::string DirOf(const std::string& p) {
  // A bare file name has an empty parent path. The "." gives the folder calls a real folder to
  // work on.
  std::string d = std::filesystem::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

// The event index beside the log.
template <class V, class I>
void eventIndexFields(V& v, I& i) {
  // One list serves both the writer and the reader of the index, so a member added here is written
  // and read under the same name.
  v.Int("schema_version", i.SchemaVersion);
  v.Int("log_size", i.LogSize, json::Omit::kNever, "int64");
  v.Int("message_count", i.MessageCount, json::Omit::kNever, "int64");
  v.Int("revision", i.Revision, json::Omit::kNever, "int64");
  v.String("content_digest", i.ContentDigest);
  v.String("writer_id", i.WriterID);
  v.Time("updated_at", i.UpdatedAt);
}

// Reads a number member as a signed integer; false when it is not one.
bool IntMember(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  // An absent or null member counts as success and leaves out as it was, so callers set their
  // default first. A wrong kind of value gives false, and that includes a fraction such as 1.0.
  const nlohmann::json* raw = json::FindKeyFold(obj, key);
  if (!raw) return true;
  auto v = json::Decode(json::RawText(*raw));
  if (!v) return false;
  if (v->is_null()) return true;
  if (v->is_number_unsigned()) {
    // The check comes before the cast: 9223372036854775808 is one more than a signed 64-bit
    // integer holds and would otherwise turn negative.
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Same contract as IntMember: absent or null succeeds and leaves out alone, and false means that
// the value is there but is not a string.
bool StringMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* raw = json::FindKeyFold(obj, key);
  if (!raw) return true;
  auto v = json::Decode(json::RawText(*raw));
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Walks the tokens of a messages array and counts before any message is built, so an oversized
// record is refused before memory is spent on it. start_index is the position of the first message
// in the whole conversation, and items carries on from what the caller has counted.
Result<> preflightSessionEventMessages(std::string_view raw, int64_t start_index, int64_t& items,
                                       const sessionReplayLimits& limits, const std::string& log_path) {
  jsontok::Tokenizer tz(raw);
  jsontok::Token t = tz.Next();
  if (t.kind != jsontok::Kind::BeginArray) return Fail(Error::New("messages must be an array"));
  auto count_item = [&]() -> Result<> {
    // Tested before counting, so a limit of 10 lets ten items through and reports 11 for the next
    // one.
    if (items >= limits.MaxMessageCollectionItems) {
      return Fail(newSessionReplayLimitError(log_path, "message_collection_items", items + 1,
                                             limits.MaxMessageCollectionItems));
    }
    ++items;
    return Ok();
  };
  int64_t seen = 0;
  for (;;) {
    t = tz.Next();
    if (t.kind == jsontok::Kind::EndArray) return Ok();
    if (seen > 0) {
      if (t.kind != jsontok::Kind::Comma) return Fail(Error::New("array is not terminated"));
      t = tz.Next();
    }
    // With start_index 98 and a limit of 100, the first two messages pass; at the third, 98 + 2
    // reaches the limit and 101 is reported.
    if (start_index + seen >= limits.MaxMessages) {
      return Fail(newSessionReplayLimitError(log_path, "messages", start_index + seen + 1, limits.MaxMessages));
    }
    jsontok::WalkResult w = jsontok::WalkValue(tz, t, count_item);
    if (w.status != jsontok::Walk::Ok) return Fail(w.err);
    ++seen;
  }
}

// Copies the bytes from `from` up to `to` out of the log into the damaged file. It appends, so
// tails saved earlier remain there, and an empty range does not touch the file at all.
Result<> preserveDamagedEventLogTail(const std::string& log, const std::string& damaged, int64_t from, int64_t to) {
  if (from >= to) return Ok();
  QM_ASSIGN_OR_RETURN(osfile::Reader r, osfile::OpenRead(log));
  QM_ASSIGN_OR_RETURN(std::string tail, r.ReadAt(from, static_cast<size_t>(to - from)));
  QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenAppend(damaged, 0600, true));
  Time now = std::chrono::floor<std::chrono::seconds>(NowUTC());
  // The heading gives the byte count, because the tail may hold line feeds or half a record and
  // its end cannot be told from its text.
  std::string out = fmt::format("{{\"damaged_tail\":true,\"preserved_at\":\"{}\",\"log_offset\":{},\"bytes\":{}}}\n",
                                text::RFC3339UTC(now), from, to - from);
  out += tail;
  // Puts the next heading on a line of its own even when the tail stops in the middle of one.
  out += '\n';
  // Closes the file but returns the error that came first, since a failed close would hide the
  // real cause.
  auto close_fail = [&](Error e) -> Result<> {
    (void)f.Close();
    return Fail(std::move(e));
  };
  if (auto w = f.WriteAll(out); !w) return close_fail(w.error());
  // The copy is synced before this returns, and the caller cuts the log only afterwards, so a
  // power cut between the two does not lose the tail.
  if (auto s = f.Sync(); !s) return close_fail(s.error());
  return f.Close();
}

}  // namespace

// Builds the typed error with its numbers and also logs a warning, so call it when a refusal is
// final and not as a trial. For counts, the value is the first one past the limit.
Error newSessionReplayLimitError(std::string path, std::string resource, int64_t value, int64_t limit) {
  log::Warn("session: refusing unsafe event-log replay",
            {{"path", path}, {"resource", resource}, {"value", value}, {"limit", limit}});
  std::string msg = fmt::format("{}: {}={}, limit={}; session files were left unchanged",
                                ErrSessionHistoryExceedsLimits.Message(), resource, value, limit);
  return Error::Typed(SessionReplayLimitError{std::move(path), std::move(resource), value, limit}, std::move(msg),
                      ErrSessionHistoryExceedsLimits);
}

Result<std::string> encodeSessionEvent(const sessionEvent& e) {
  json::Writer w;
  // The member order matters to the reader: readCommonSessionEvent places messages straight onto
  // the replayed list only when it has met the type and the message index before them.
  w.BeginObject().KeyInt("schema_version", e.SchemaVersion).KeyString("type", e.Type);
  w.KeyIntOmitEmpty("revision", e.Revision).KeyIntOmitEmpty("base_revision", e.BaseRevision);
  // A zero is left out, so an append at position 0 has no message_index. Both readers start from 0
  // and so get the same value.
  w.KeyIntOmitEmpty("message_index", e.MessageIndex);
  // A replace with no messages has no "messages" member, and replay reads that as an empty
  // conversation.
  if (!e.Messages.empty()) {
    w.Key("messages").BeginArray();
    for (const auto& m : e.Messages) provider::WriteJSON(w, m);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("content_digest", e.ContentDigest).KeyStringOmitEmpty("writer_id", e.WriterID);
  w.KeyStringOmitEmpty("reason", e.Reason).KeyString("created_at", text::RFC3339UTC(e.CreatedAt));
  w.EndObject();
  return std::move(w).Finish();
}

namespace {

// The event's line as it is appended, with what every record carries.
Result<std::string> sessionEventLine(sessionEvent& e) {
  // Fills in the caller's event itself. A time or writer that is already set is kept; the schema
  // version is set in any case.
  e.SchemaVersion = 1;
  if (e.CreatedAt == Time{}) e.CreatedAt = NowUTC();
  if (e.WriterID.empty()) e.WriterID = SessionWriterID();
  auto encoded = encodeSessionEvent(e);
  if (!encoded) return Fail(Wrap(encoded.error(), "encode session event"));
  // The line feed belongs to the record: repairSessionEventLogTail looks for it to tell a finished
  // line from one that was cut.
  encoded->push_back('\n');
  return encoded;
}

// first_index must equal the number of messages already in the log, or replay stops at this
// record. With a base revision of 7 the record carries revision 8.
sessionEvent stepsEvent(int64_t first_index, const std::vector<provider::Message>& added, int64_t base_revision,
                        std::string_view digest) {
  sessionEvent e;
  e.Type = "append";
  e.Revision = base_revision + 1;
  e.BaseRevision = base_revision;
  e.MessageIndex = first_index;
  e.Messages = added;
  e.ContentDigest = std::string(digest);
  return e;
}

}  // namespace

// Takes the event by value because the missing members are filled in on the way. The line is fully
// encoded before the log is opened, so an event that cannot be encoded leaves the log as it was.
Result<> appendSessionEvent(std::string_view session_path, bool flush, sessionEvent e) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session event log path"));
  const std::string log = SessionEventLog(session_path);
  QM_TRY(osfile::MkdirAll(DirOf(log), 0755));
  QM_ASSIGN_OR_RETURN(std::string line, sessionEventLine(e));
  writeStep("event-append", log);
  // Asked before opening, because the open may create the file and the answer would then be true
  // in either case.
  const bool created = !std::filesystem::exists(log);
  auto opened = osfile::OpenAppend(log, 0600, true);
  if (!opened) return Fail(Wrap(opened.error(), "open session event log"));
  osfile::File f = std::move(*opened);
  // The mode given at open applies to a file being created; a log that is already there needs the
  // explicit change.
  if (auto r = f.Chmod(0600); !r) {
    (void)f.Close();
    return Fail(Wrap(r.error(), "protect session event log"));
  }
  // A write cut short leaves part of a record at the end. Replay stops in front of it, and the
  // repair saves it and cuts it off.
  if (auto r = f.WriteAll(line); !r) {
    (void)f.Close();
    return Fail(Wrap(r.error(), "append session event"));
  }
  // Without flush, the record is left to the system to write out in its own time, and the folder
  // sync below is skipped too.
  if (flush) {
    if (auto r = f.Sync(); !r) {
      (void)f.Close();
      return r;
    }
    writeStep("synced", log);
  }
  QM_TRY(f.Close());
  // A new log's name must survive a power cut as well as its first record.
  if (flush && created) {
    const std::string dir = DirOf(log);
    if (auto r = osfile::SyncDir(dir); !r) return Fail(Wrap(r.error(), "sync session folder"));
    writeStep("dir-synced", dir);
  }
  writeStep("event-appended", log);
  return Ok();
}

// Carries the whole conversation, so replay drops what came before this record. The message index
// stays 0 and the record is flushed.
Result<> appendSessionReplaceEvent(std::string_view session_path, const std::vector<provider::Message>& messages,
                                   int64_t base_revision, std::string_view reason, std::string_view digest) {
  sessionEvent e;
  e.Type = "replace";
  e.Revision = base_revision + 1;
  e.BaseRevision = base_revision;
  e.Messages = messages;
  e.ContentDigest = std::string(digest);
  e.Reason = std::string(reason);
  return appendSessionEvent(session_path, true, std::move(e));
}

Result<> appendSessionAppendEvent(std::string_view session_path, int64_t first_index,
                                  const std::vector<provider::Message>& added, int64_t base_revision,
                                  std::string_view digest) {
  // With nothing to add, no record is written, so the log's revision does not move on and the
  // caller must not count this as a new one.
  if (added.empty()) return Ok();
  return appendSessionEvent(session_path, true, stepsEvent(first_index, added, base_revision, digest));
}

// Gives the line that an append of these messages would write, without touching the log. Unlike
// appendSessionAppendEvent, an empty list still yields a record here.
Result<std::string> encodeSessionStepsEvent(int64_t first_index, const std::vector<provider::Message>& added,
                                            int64_t base_revision, std::string_view digest) {
  sessionEvent e = stepsEvent(first_index, added, base_revision, digest);
  return sessionEventLine(e);
}

// Replaces the log's content with one "replace" record, so the history of single steps is given up
// for a log that replays in one go. The new text is encoded in full before the old log is touched.
Result<> compactSessionEventLog(std::string_view session_path, const std::vector<provider::Message>& messages,
                                int64_t base_revision, std::string_view reason, std::string_view digest) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session event log path"));
  // The schema version comes from sessionEvent's own default here, as this path does not pass
  // through sessionEventLine; replay accepts version 1 and no other.
  sessionEvent e;
  e.Type = "replace";
  e.Revision = base_revision + 1;
  e.BaseRevision = base_revision;
  e.Messages = messages;
  e.ContentDigest = std::string(digest);
  e.WriterID = SessionWriterID();
  e.Reason = std::string(reason);
  e.CreatedAt = NowUTC();
  auto encoded = encodeSessionEvent(e);
  if (!encoded) return Fail(Wrap(encoded.error(), "encode session event"));
  encoded->push_back('\n');
  return replaceFileSynced(SessionEventLog(session_path), *encoded, ".atomic-", 0600);
}

// Call it after the log has been written: the size is taken from the file as it is now, while the
// count, revision and digest are the caller's word for the same state.
Result<> writeSessionEventIndex(std::string_view session_path, int64_t message_count, int64_t revision,
                                std::string_view digest) {
  const std::string index = SessionEventIndex(session_path);
  if (index.empty()) return Ok();
  auto info = osfile::Stat(SessionEventLog(session_path));
  if (!info) {
    // An index without a log would describe nothing, so it is removed, and one that is already
    // gone is no error. Any other fault in reading the log's state leaves the index alone.
    if (!osfile::IsNotExist(info.error())) return Fail(info.error());
    auto r = osfile::Remove(index);
    if (!r && !osfile::IsNotExist(r.error())) return r;
    return Ok();
  }
  sessionEventIndex rec;
  // Something other than a regular file counts as size 0, the same answer sessionEventLogSize
  // gives.
  rec.LogSize = info->is_regular ? info->size : 0;
  rec.MessageCount = message_count;
  rec.Revision = revision;
  rec.ContentDigest = std::string(digest);
  rec.WriterID = SessionWriterID();
  rec.UpdatedAt = NowUTC();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  json::FieldWriter(w).Record(rec, eventIndexFields<json::FieldWriter, const sessionEventIndex>);
  QM_ASSIGN_OR_RETURN(std::string data, std::move(w).Finish());
  if (!data.ends_with('\n')) data.push_back('\n');
  // Not synced: it only lets a save skip replaying the log for its tail
  // check, and one that disagrees with the log is ignored.
  return replaceFileWith(index, data, ".session-event-index.", 0600, replaceSync::none);
}

// An empty value means that the session has no index path. Text that does not decode, a wrong type
// or another schema is an error, which the repair treats like having no index.
Result<std::optional<sessionEventIndex>> readSessionEventIndex(std::string_view session_path) {
  const std::string index = SessionEventIndex(session_path);
  if (index.empty()) return std::optional<sessionEventIndex>();
  QM_ASSIGN_OR_RETURN(std::string text, readBoundedText(index, kMaxEventIndexBytes));
  QM_ASSIGN_OR_RETURN(nlohmann::json obj, json::Decode(text));
  auto rec = json::Record::Root(obj, "sessionEventIndex", "session.sessionEventIndex");
  if (!rec) return Failf("decode session event index {}: {}", index, rec.error().Message());
  sessionEventIndex out;
  // Cleared before the read so that a file without a schema version is refused as version 0, and
  // does not pass on the strength of the struct's default.
  out.SchemaVersion = 0;
  if (!json::FieldReader(*rec).Fill(out, eventIndexFields<json::FieldReader, sessionEventIndex>)) {
    return Failf("decode session event index {}: wrong type of value", index);
  }
  const int64_t schema = out.SchemaVersion;
  if (schema != 1) return Failf("unsupported session event index schema {}", schema);
  out.SchemaVersion = 1;
  return std::optional<sessionEventIndex>(std::move(out));
}

// Answers 0 alike for no path, no file, an unreadable state, a folder and an empty log, so 0 does
// not prove that the log is missing.
int64_t sessionEventLogSize(std::string_view session_path) {
  const std::string log = SessionEventLog(session_path);
  if (log.empty()) return 0;
  auto info = osfile::Stat(log);
  return info && info->is_regular ? info->size : 0;
}

// Common file systems allow 255 bytes in one file name. The length is counted in bytes, so a name
// with many non-ASCII letters reaches the limit with fewer characters.
bool sessionEventSidecarsFit(std::string_view session_path) {
  auto base_fits = [](const std::string& p) { return std::filesystem::path(p).filename().string().size() < 256; };
  return base_fits(SessionEventLog(session_path)) && base_fits(SessionEventIndex(session_path));
}

namespace {

struct Header {
  int64_t schema = 0;
  std::string type;
};

// Reads "type" and "schema_version" from the first object of the log's head.
std::optional<Header> probeSessionEventHeader(std::string_view head) {
  // The head may be cut anywhere. Reading ends once both members are found, so a messages array
  // that runs past the cut does no harm when they come first; if the cut comes earlier, the answer
  // is nullopt.
  jsontok::Tokenizer tz(head);
  if (tz.Next().kind != jsontok::Kind::BeginObject) return std::nullopt;
  Header h;
  bool have_type = false;
  bool have_schema = false;
  bool first = true;
  while (!(have_type && have_schema)) {
    jsontok::Token t = tz.Next();
    if (!first) {
      if (t.kind != jsontok::Kind::Comma) return std::nullopt;
      t = tz.Next();
    }
    first = false;
    if (t.kind != jsontok::Kind::String) return std::nullopt;
    // The key is decoded before it is compared, so one spelled with escapes still matches.
    auto key = json::Decode(tz.text(t));
    if (!key || !key->is_string()) return std::nullopt;
    if (tz.Next().kind != jsontok::Kind::Colon) return std::nullopt;
    jsontok::Token v = tz.Next();
    if (*key == "type") {
      if (v.kind != jsontok::Kind::String) return std::nullopt;
      auto s = json::Decode(tz.text(v));
      if (!s || !s->is_string()) return std::nullopt;
      h.type = s->get<std::string>();
      have_type = true;
    } else if (*key == "schema_version") {
      if (v.kind != jsontok::Kind::Number) return std::nullopt;
      auto n = json::Decode(tz.text(v));
      if (!n || !n->is_number_integer()) return std::nullopt;
      h.schema = n->get<int64_t>();
      have_schema = true;
    } else if (jsontok::WalkValue(tz, v).status != jsontok::Walk::Ok) {
      return std::nullopt;
    }
  }
  return h;
}

}  // namespace

// Tells whether the log can be built on, judging by its first record alone. No path, no file and
// an empty file are usable, since a new log can begin there; names that are too long and a folder
// are not, and neither is an error.
Result<sessionEventProbe> probeSessionEventLogWithLimits(std::string_view session_path,
                                                         const sessionReplayLimits& limits) {
  sessionEventProbe out;
  const std::string log = SessionEventLog(session_path);
  if (log.empty()) {
    out.Usable = true;
    return out;
  }
  if (!sessionEventSidecarsFit(session_path)) return out;
  auto info = osfile::Stat(log);
  if (!info) {
    if (osfile::IsNotExist(info.error())) {
      out.Usable = true;
      return out;
    }
    return Fail(info.error());
  }
  if (info->is_dir) return out;
  QM_ASSIGN_OR_RETURN(osfile::Reader r, osfile::OpenRead(log));
  QM_ASSIGN_OR_RETURN(int64_t size, r.Size());
  if (size == 0) {
    out.Usable = true;
    return out;
  }
  out.Size = size;
  QM_ASSIGN_OR_RETURN(std::string head, r.ReadAt(0, kHeaderProbeBytes));
  std::optional<Header> h = probeSessionEventHeader(head);
  // Reached when the head did not settle it, for example when the type stands after a messages
  // array longer than the probe. The first record is then read whole, within the encoded size
  // limit.
  if (!h && size <= limits.MaxEncodedBytes) {
    QM_ASSIGN_OR_RETURN(std::string all, r.ReadAt(0, static_cast<size_t>(limits.MaxEncodedBytes) + 1));
    jsontok::Tokenizer tz(all);
    // More() has to run before pos() is taken: it moves to the next value, and pos() then gives
    // the start of the record that is cut out below. The replay loop takes its start the same way.
    size_t start = (tz.More(), tz.pos());
    jsontok::Token first = tz.Next();
    if (jsontok::WalkValue(tz, first).status == jsontok::Walk::Ok) {
      if (auto obj = json::DecodeRawObject(std::string_view(all).substr(start, tz.pos() - start))) {
        Header full;
        // Members that are missing leave version 0 and an empty type, and the log then comes out
        // as neither usable nor newer.
        if (IntMember(*obj, "schema_version", full.schema) && StringMember(*obj, "type", full.type)) h = full;
      }
    }
  }
  if (h) {
    out.Schema = h->schema;
    out.Usable = h->schema == 1 && (h->type == "replace" || h->type == "append");
    // Version 2 gives not usable and newer; version 1 with an unknown type gives false for both.
    // This lets a caller tell a log of a later format from one it cannot make sense of.
    out.Newer = !out.Usable && h->schema > 1;
  }
  return out;
}

// Two passes over the array: the first checks the limits on the text alone, the second builds the
// messages. Missing text and null both mean no messages.
Result<std::vector<provider::Message>> decodeSessionEventMessages(std::string_view raw, int64_t start_index,
                                                                  int64_t& items, const sessionReplayLimits& limits,
                                                                  const std::string& log_path) {
  std::string_view t = text::TrimSpace(raw);
  if (t.empty() || t == "null") return std::vector<provider::Message>();
  int64_t counted = items;
  QM_TRY(preflightSessionEventMessages(t, start_index, counted, limits, log_path));
  QM_ASSIGN_OR_RETURN(nlohmann::json elems, json::DecodeRawArray(t));
  std::vector<provider::Message> out;
  out.reserve(elems.size());
  for (const auto& e : elems) {
    QM_ASSIGN_OR_RETURN(provider::Message m, provider::MessageFromJSON(json::RawText(e)));
    out.push_back(std::move(m));
  }
  // Set after the last message has decoded, so a failed record leaves the caller's count as it
  // was.
  items = counted;
  return out;
}

namespace {

// A record as this program writes it, read in one pass with its messages.
struct commonSessionEvent {
  int64_t schema = 0;
  std::string type;
  int64_t index = 0;
  int64_t revision = 0;
  // An append whose index follows the replayed messages is read straight
  // onto them; any other record's messages land here.
  bool appended_in_place = false;
  // Empty after an in-place append although count is not, so take the number of messages read from
  // count.
  std::vector<provider::Message> messages;
  // Where each message's text lies, and whether all are the writer's own.
  std::vector<provider::StoredMessageText> texts;
  bool as_written = true;
  int64_t count = 0;  // messages read
  int64_t items = 0;  // array elements inside them
  // The position just behind the closing brace, without the line feed. Replay takes it as the new
  // valid offset.
  size_t end = 0;
};

constexpr size_t kLargeList = size_t{4} << 20;

// How many message objects the text holds at most, to size the list once: a
// message this program writes starts with its role, and that byte sequence
// cannot occur inside a string.
size_t messageStartsIn(std::string_view data) {
  constexpr std::string_view kStart = "{\"role\":";
  size_t n = 0;
  // Counts over the whole log, so messages that a later "replace" drops are counted too. The
  // number only sizes a list: too high costs memory, too low costs a move, and the result of the
  // replay stays the same.
  for (size_t p = data.find('{'); p != std::string_view::npos; p = data.find('{', p + 1)) {
    if (data.compare(p, kStart.size(), kStart) == 0) ++n;
  }
  return n;
}

// The record at start when it has only the members the writer writes, each
// once, exact keys, and every message in the common shape; nullopt leaves it
// to the general decoder, which gives the same result or finds the fault
// (replayed is then as it was).
std::optional<commonSessionEvent> readCommonSessionEvent(std::string_view data, size_t start,
                                                         std::vector<provider::Message>& replayed,
                                                         size_t reserve) {
  static constexpr std::string_view kKeys[] = {"schema_version", "type",       "revision",  "base_revision",
                                               "message_index",  "messages",   "content_digest",
                                               "writer_id",      "reason",     "created_at"};
  const size_t replayed_before = replayed.size();
  std::optional<commonSessionEvent> e(std::in_place);
  // In-place messages sit at the end of the replayed list, so cutting it back to its old length
  // removes them, including one that was half read.
  auto give_up = [&] {
    if (e->appended_in_place) replayed.resize(replayed_before);
    return std::nullopt;
  };
  json::Cursor c(data, start);
  if (!c.Take('{')) return std::nullopt;
  unsigned seen = 0;
  std::string ignored;
  int64_t ignored_int = 0;
  if (!c.Take('}')) {
    do {
      std::string_view key;
      if (!c.PlainString(key) || !c.Take(':')) return give_up();
      size_t k = 0;
      while (k < std::size(kKeys) && kKeys[k] != key) ++k;
      // Each known key has one bit, by its place in the list. An unknown key or a bit that is
      // already set ends the quick read, so a repeated member is left to the general decoder.
      if (k == std::size(kKeys) || (seen & (1u << k))) return give_up();
      seen |= 1u << k;
      bool ok = false;
      switch (k) {
        case 0: ok = c.Int(e->schema); break;
        case 1: ok = c.String(e->type); break;
        case 4: ok = c.Int(e->index); break;
        case 5: {
          // The mask 0b10010 stands for bits 1 and 4, the type and the message index. Both must
          // have been read already, because their values decide where the messages go. An append
          // at position 0 has no message_index, so its messages land in the record's own list and
          // replay moves them over.
          e->appended_in_place = (seen & 0b10010) == 0b10010 && e->type == "append" &&
                                 e->index == static_cast<int64_t>(replayed_before);
          std::vector<provider::Message>& into = e->appended_in_place ? replayed : e->messages;
          // The room is asked for when the first record with messages is read; once the list is
          // large enough, later records use it as it is.
          if (into.capacity() < reserve) {
            into.reserve(reserve);
            // A long list is written through at once: large pages, fewer
            // faults (a block this large is a mapping of its own).
            const size_t bytes = into.capacity() * sizeof(provider::Message);
            if (bytes >= kLargeList) platform::AdviseLargePages(into.data(), bytes);
          }
          if (!c.Take('[')) return give_up();
          ok = true;
          if (!c.Take(']')) {
            do {
              ++e->count;
              provider::StoredMessageText& text = e->texts.emplace_back();
              if (!provider::ReadCommonMessage(c, into.emplace_back(), e->items, text)) return give_up();
              e->as_written = e->as_written && text.as_written;
            } while (c.Take(','));
            ok = c.Take(']');
          }
          break;
        }
        case 2: ok = c.Int(e->revision); break;
        case 3: ok = c.Int(ignored_int); break;
        // The remaining text members are read to check that they are strings; replay has no use
        // for their values.
        default: ok = c.String(ignored);
      }
      if (!ok) return give_up();
    } while (c.Take(','));
    if (!c.Take('}')) return give_up();
  }
  e->end = c.pos();
  return e;
}

// The content digest of a replay, continued record by record from the log's
// text: each message's line without its "createdAt" member, as the digest
// encodes it, hashed in large pieces.
class replayDigest {
 public:
  // Whether the digest still follows the replayed messages.
  bool known() const { return known_; }
  // A "replace" starts the conversation anew, so what was hashed so far is dropped, and a digest
  // lost earlier counts as known again.
  void Restart() {
    h_.Reset();
    piece_.clear();
    size_ = 0;
    known_ = true;
  }
  // Called when the general decoder handled a record: it does not note where each message's text
  // lies, so there is nothing to hash until the next Restart.
  void Lose() { known_ = false; }
  void Add(std::string_view data, const commonSessionEvent& e) {
    if (!known_) return;
    // If one message was not written in the writer's own form, its bytes in the log may differ
    // from what the digest encodes, so the digest is given up instead of being wrong.
    if (!e.as_written) {
      known_ = false;
      return;
    }
    for (const provider::StoredMessageText& t : e.texts) {
      // A created_end of 0 means that there is no such member, and the cut is then empty. For a
      // text from 100 to 200 with the member at 170 to 195, the pieces 100 to 170 and 195 to 200
      // are kept, and the size grows by 100 - 25 + 1 = 76.
      const size_t cut_begin = t.created_end ? t.created_begin : t.end;
      const size_t cut_end = t.created_end ? t.created_end : t.end;
      piece_.append(data.substr(t.begin, cut_begin - t.begin));
      piece_.append(data.substr(cut_end, t.end - cut_end));
      piece_.push_back('\n');
      size_ += static_cast<int64_t>(t.end - t.begin - (cut_end - cut_begin)) + 1;
      if (piece_.size() >= kPiece) {
        h_.Update(piece_);
        piece_.clear();
      }
    }
  }
  // The rest of the buffer goes in first; without that, the last messages, up to nearly 64 KiB of
  // text, would be missing from the digest.
  DigestAndSize Sum() {
    h_.Update(piece_);
    piece_.clear();
    return DigestAndSize{h_.Sum(), size_, std::make_shared<const hash::Sha256Hasher>(h_.Clone())};
  }

 private:
  static constexpr size_t kPiece = size_t{64} << 10;
  hash::Sha256Hasher h_;
  std::string piece_;
  int64_t size_ = 0;
  bool known_ = true;
};

}  // namespace

Result<sessionEventReplay> replaySessionEventLogWithLimits(const std::string& log_path,
                                                           const sessionReplayLimits& limits) {
  QM_ASSIGN_OR_RETURN(osfile::Reader r, osfile::OpenRead(log_path));
  QM_ASSIGN_OR_RETURN(int64_t size, r.Size());
  sessionEventReplay out;
  out.Size = size;
  if (size > limits.MaxEncodedBytes) {
    return Fail(newSessionReplayLimitError(log_path, "encoded_bytes", size, limits.MaxEncodedBytes));
  }
  // Asks for one byte more than allowed, since the log may have grown after its size was read. If
  // that byte arrives, a record cut off at the end is a matter of the limit and not of damage.
  QM_ASSIGN_OR_RETURN(std::string data, r.ReadAt(0, static_cast<size_t>(limits.MaxEncodedBytes) + 1));
  const bool allowance_used = static_cast<int64_t>(data.size()) > limits.MaxEncodedBytes;
  jsontok::Tokenizer tz(data);
  int64_t items = 0;
  // Room for the next turns' messages too: growing a long list later would
  // hold it twice while it moves.
  const size_t starts = std::min(messageStartsIn(data), static_cast<size_t>(std::max<int64_t>(limits.MaxMessages, 0)));
  // For 640 message starts this makes room for 640 + 20 + 64 = 724.
  const size_t reserve = starts + starts / 32 + 64;
  replayDigest digest;
  while (tz.More()) {
    const size_t start = tz.pos();
    // The usual record in one pass; anything it does not vouch for (another
    // shape, a limit reached, damage) is decided below from the start.
    const size_t replayed_before = out.Messages.size();
    if (auto fast = readCommonSessionEvent(data, start, out.Messages, reserve)) {
      const bool append = fast->type == "append";
      const int64_t first_index = append ? fast->index : 0;
      // A "replace" drops the earlier messages, so its items count from zero; an append adds to
      // the running total.
      const int64_t total_items = (append ? items : 0) + fast->items;
      const bool fits = fast->schema == 1 && out.Records < limits.MaxEventRecords &&
                        first_index + fast->count <= limits.MaxMessages &&
                        total_items <= limits.MaxMessageCollectionItems;
      if (fits && append && fast->appended_in_place) {
        digest.Add(data, *fast);
      } else if (fits && append && fast->index == static_cast<int64_t>(replayed_before)) {
        // An append that fits but was read into its own list, such as the first one at position 0.
        // The digest still follows, as the texts were noted all the same.
        for (auto& m : fast->messages) out.Messages.push_back(std::move(m));
        digest.Add(data, *fast);
      } else if (fits && fast->type == "replace") {
        out.Messages = std::move(fast->messages);
        digest.Restart();
        digest.Add(data, *fast);
      } else {
        // Takes the messages off again before the general path reads the same record. If they
        // stayed, its index would no longer match the list's length and the record would pass for
        // damage.
        if (fast->appended_in_place) out.Messages.resize(replayed_before);
        fast.reset();
      }
      if (fast) {
        // The totals change only once the record is accepted, so the general path starts from the
        // state before it.
        items = total_items;
        out.HighestRevision = std::max(out.HighestRevision, fast->revision);
        ++out.Records;
        out.ValidOffset = static_cast<int64_t>(fast->end);
        // The quick reader has its own position, and the tokenizer still stands at the record's
        // start, so it is set anew behind it.
        tz = jsontok::Tokenizer(data, fast->end);
        continue;
      }
    }
    jsontok::Token first = tz.Next();
    jsontok::WalkResult w = jsontok::WalkValue(tz, first);
    if (w.status == jsontok::Walk::Truncated && allowance_used) {
      return Fail(
          newSessionReplayLimitError(log_path, "encoded_bytes", limits.MaxEncodedBytes + 1, limits.MaxEncodedBytes));
    }
    if (w.status != jsontok::Walk::Ok) {
      // Damage is not an error: the records before it stand, the valid offset stays behind the
      // last of them, and the caller decides what to do with the rest.
      out.Damaged = true;
      break;
    }
    const size_t end = tz.pos();
    auto obj = json::DecodeRawObject(std::string_view(data).substr(start, end - start));
    int64_t schema = 0;
    int64_t index = 0;
    std::string type;
    if (!obj || !obj->is_object() || !IntMember(*obj, "schema_version", schema) || !StringMember(*obj, "type", type) ||
        !IntMember(*obj, "message_index", index)) {
      out.Damaged = true;
      break;
    }
    // Another schema is an error and not damage. The repair returns on an error before it cuts, so
    // a log written in another format keeps its records.
    if (schema != 1) return Failf("decode session event log {}: unsupported schema version {}", log_path, schema);
    if (out.Records >= limits.MaxEventRecords) {
      return Fail(newSessionReplayLimitError(log_path, "event_records", out.Records + 1, limits.MaxEventRecords));
    }
    const nlohmann::json* raw = json::FindKeyFold(*obj, "messages");
    std::string_view raw_text = raw ? json::RawText(*raw) : std::string_view();
    if (type == "append") {
      // A record can be sound JSON and still not fit. After four messages an append at index 6
      // would leave a gap, so replay stops in front of it.
      if (index != static_cast<int64_t>(out.Messages.size())) {
        out.Damaged = true;
        break;
      }
      auto added = decodeSessionEventMessages(raw_text, index, items, limits, log_path);
      if (!added) {
        // A limit reached goes back to the caller and leaves the files unchanged. Other faults
        // count as damage and may be cut off by the repair.
        if (Is(added.error(), ErrSessionHistoryExceedsLimits)) return Fail(added.error());
        out.Damaged = true;
        break;
      }
      for (auto& m : *added) out.Messages.push_back(std::move(m));
      digest.Lose();
    } else if (type == "replace") {
      // Reset before decoding, because the items of the messages being replaced no longer count
      // toward the limit.
      items = 0;
      auto all = decodeSessionEventMessages(raw_text, 0, items, limits, log_path);
      if (!all) {
        if (Is(all.error(), ErrSessionHistoryExceedsLimits)) return Fail(all.error());
        out.Damaged = true;
        break;
      }
      out.Messages = std::move(*all);
      digest.Lose();
    } else {
      return Failf("decode session event log {}: unsupported event type {}", log_path, text::Quote(type));
    }
    // The highest revision is kept, not the last one. A revision that is not an integer is passed
    // over, and the record still counts.
    if (int64_t rev = 0; IntMember(*obj, "revision", rev)) out.HighestRevision = std::max(out.HighestRevision, rev);
    ++out.Records;
    out.ValidOffset = static_cast<int64_t>(end);
  }
  // The digest is given when it still covers the replayed messages and the log had no damage;
  // otherwise it stays unset and the caller has to work it out from the messages.
  if (digest.known() && !out.Damaged) out.Digest = digest.Sum();
  return out;
}

// Reads the revisions without building messages, and answers 0 when the log cannot be read. Unlike
// replay it does not look at the schema, the type or the message index, so it can go on past a
// record at which replay would stop.
int64_t highestSessionEventRevision(std::string_view session_path, const sessionReplayLimits& limits) {
  const std::string log = SessionEventLog(session_path);
  if (log.empty()) return 0;
  auto r = osfile::OpenRead(log);
  if (!r) return 0;
  auto data = r->ReadAt(0, static_cast<size_t>(limits.MaxEncodedBytes));
  if (!data) return 0;
  int64_t best = 0;
  jsontok::Tokenizer tz(*data);
  while (tz.More()) {
    const size_t start = tz.pos();
    jsontok::Token first = tz.Next();
    if (jsontok::WalkValue(tz, first).status != jsontok::Walk::Ok) break;
    auto obj = json::DecodeRawObject(std::string_view(*data).substr(start, tz.pos() - start));
    int64_t rev = 0;
    if (!obj || !obj->is_object() || !IntMember(*obj, "revision", rev)) break;
    best = std::max(best, rev);
  }
  return best;
}

// Run it before appending: afterwards a log that is not empty ends with a line feed behind its
// last whole record. It does nothing for a missing log, a folder or an empty file.
Result<> repairSessionEventLogTail(std::string_view session_path) {
  const std::string log = SessionEventLog(session_path);
  if (log.empty()) return Ok();
  auto info = osfile::Stat(log);
  if (!info) {
    if (osfile::IsNotExist(info.error())) return Ok();
    return Fail(info.error());
  }
  if (info->is_dir) return Ok();
  const int64_t size = sessionEventLogSize(session_path);
  if (size == 0) return Ok();
  // The sizes alone are compared. Equal sizes mean that the index was written after the log's last
  // change in length, and the replay is saved; any error from the index just leads to the full
  // check.
  if (auto idx = readSessionEventIndex(session_path); idx && *idx && (*idx)->LogSize == size) return Ok();
  QM_ASSIGN_OR_RETURN(sessionEventReplay replay, replaySessionEventLogWithLimits(log));
  // The good part ends with the line feed after the last whole record when
  // that is there: it is kept, never cut and written again, so a kill at any
  // step leaves a log whose records each end their own line.
  int64_t good = replay.ValidOffset;
  // With no good record the whole file is cut to nothing, and an empty log needs no line feed.
  bool ended = good == 0;
  if (good > 0) {
    QM_ASSIGN_OR_RETURN(osfile::Reader r, osfile::OpenRead(log));
    // Two bytes starting at the record's last one. If the record ends at 500, byte 500 is the one
    // that counts: a line feed there moves the good part to 501, and if the file stops at 500 just
    // one byte comes back.
    QM_ASSIGN_OR_RETURN(std::string around, r.ReadAt(good - 1, 2));
    ended = around.size() == 2 && around[1] == '\n';
    if (ended) ++good;
  }
  if (good < replay.Size) {
    // Saves from the valid offset and not from the good one, so the copy also holds the line feed
    // that stays in the log. A copy that fails is logged, and the cut goes ahead.
    if (auto p = preserveDamagedEventLogTail(log, SessionEventLogDamaged(session_path), replay.ValidOffset, replay.Size);
        !p) {
      log::Warn("session: could not preserve damaged event log tail; truncating anyway",
                {{"path", log}, {"from", replay.ValidOffset}, {"size", replay.Size}, {"err", p.error()}});
    }
    writeStep("event-truncate", log);
    QM_TRY(osfile::Truncate(log, good));
  }
  // A last record without its line feed (a write cut right after it) gets
  // one before anything is appended behind it.
  if (!ended) {
    writeStep("event-line-feed", log);
    // Opened after the cut, so the line feed lands right behind the last whole record and not
    // behind the damaged tail.
    QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenAppend(log, 0600, false));
    auto close_fail = [&](Error e) -> Result<> {
      (void)f.Close();
      return Fail(std::move(e));
    };
    if (auto r = f.Chmod(0600); !r) return close_fail(r.error());
    if (auto r = f.WriteAll("\n"); !r) return close_fail(r.error());
    if (auto r = f.Sync(); !r) return close_fail(r.error());
    QM_TRY(f.Close());
  }
  return Ok();
}

}  // namespace qm::store
