// The checkpoint file: one compact JSON object, keys in a fixed order, with
// the omission rules of each field. The reader also takes the earlier form
// (files keyed by path, "msg_index"), which loads as legacy.
#include <charconv>
#include <list>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "json/decode.h"
#include "json/encode.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Checked on the raw text before it is decoded, so deep nesting is refused before a tree is built.
// A checkpoint written here needs only three levels: the object, a list in it and the entries of
// that list.
constexpr size_t kMaxDepth = 32;

std::string timeText(Time t) { return text::RFC3339UTC(t); }

// A time that does not parse becomes kZeroTime instead of failing the load, so one bad timestamp
// does not cost the whole checkpoint.
Time timeOf(const njson& j, const char* key) {
  auto t = text::ParseRFC3339(internal::Str(j, key));
  return t ? *t : text::kZeroTime;
}

}  // namespace

// The reason is written even when empty; the other fields are left out when empty. appendGap
// writes the same keys in the same order and has to change together with this.
ojson internal::gapJSON(const CoverageGap& g) {
  ojson o{{"reason", g.Reason}};
  if (!g.Detail.empty()) o["detail"] = g.Detail;
  if (!g.Tool.empty()) o["tool"] = g.Tool;
  if (!g.Path.empty()) o["path"] = g.Path;
  return o;
}

ojson internal::writerJSON(const ActiveWriter& w) {
  ojson o{{"id", w.ID}, {"turn", w.Turn}, {"startedAt", timeText(w.StartedAt)}};
  if (!w.Kind.empty()) o["kind"] = w.Kind;
  return o;
}

CoverageGap internal::gapOf(const njson& g) {
  return {internal::Str(g, "reason"), internal::Str(g, "detail"), internal::Str(g, "tool"), internal::Str(g, "path")};
}

// Takes the start time from "startedAt" and falls back to "start" only when the newer key is
// absent. A "startedAt" that is present but unreadable gives the zero time, not the value of
// "start".
ActiveWriter internal::writerOf(const njson& w) {
  return {internal::Str(w, "id"), internal::Num(w, "turn"), timeOf(w, w.contains("startedAt") ? "startedAt" : "start"),
          internal::Str(w, "kind")};
}

namespace {

// The tree form of one file record. appendSnap writes the same fields as text, so a key added,
// moved or omitted here needs the same change there, and snapOf must read it back.
ojson snapJSON(const FileSnap& s) {
  ojson o{{"path", s.Path}};
  // The key is written even without a text: null says no text is held inline, while "" is the text
  // of an empty file. snapOf keeps the two apart by accepting only a string.
  o["content"] = s.Content ? ojson(*s.Content) : ojson(nullptr);
  // Encoding and AfterExisted are optional values, so presence decides and not the value: an
  // encoding of 0 or an afterExisted of false is still written. Mode is a plain number and is
  // dropped at 0.
  if (s.Encoding) o["encoding"] = *s.Encoding;
  if (s.Mode) o["mode"] = s.Mode;
  if (!s.SHA256.empty()) o["sha256"] = s.SHA256;
  if (!s.BlobRef.empty()) o["blobRef"] = s.BlobRef;
  if (!s.CaptureSource.empty()) o["captureSource"] = s.CaptureSource;
  if (!s.AfterSHA256.empty()) o["afterSha256"] = s.AfterSHA256;
  if (s.AfterExisted) o["afterExisted"] = *s.AfterExisted;
  if (s.AfterMode) o["afterMode"] = s.AfterMode;
  if (s.PayloadExpired) o["payloadExpired"] = true;
  return o;
}


// Reads the fields snapJSON and appendSnap write. An optional field whose value has the wrong type
// stays unset, so a damaged field does not turn into a false 0 or false.
FileSnap snapOf(const njson& s) {
  FileSnap f;
  f.Path = internal::Str(s, "path");
  if (auto it = s.find("content"); it != s.end() && it->is_string()) f.Content = it->get<std::string>();
  if (auto it = s.find("encoding"); it != s.end() && it->is_number_integer()) f.Encoding = it->get<int>();
  f.Mode = static_cast<uint32_t>(internal::Num(s, "mode"));
  f.SHA256 = internal::Str(s, "sha256");
  f.BlobRef = internal::Str(s, "blobRef");
  f.CaptureSource = internal::Str(s, "captureSource");
  f.AfterSHA256 = internal::Str(s, "afterSha256");
  if (auto it = s.find("afterExisted"); it != s.end() && it->is_boolean()) f.AfterExisted = it->get<bool>();
  f.AfterMode = static_cast<uint32_t>(internal::Num(s, "afterMode"));
  f.PayloadExpired = internal::Flag(s, "payloadExpired");
  return f;
}

// The earlier form's file record: {"exists","blob","mode","sha256","owned"} by path.
FileSnap earlierSnapOf(const std::string& p, const njson& s) {
  FileSnap f;
  f.Path = p;
  // A file that did not exist keeps only its path, with no hash, blob or mode. For one that did,
  // the content is never inline in this form and is reached through the blob reference.
  if (internal::Flag(s, "exists")) {
    f.SHA256 = internal::Str(s, "sha256");
    f.BlobRef = internal::Str(s, "blob");
    f.Mode = static_cast<uint32_t>(internal::Num(s, "mode"));
    f.CaptureSource = "before_mutation";
  }
  return f;
}

}  // namespace

// The order of the tests decides the answer. A version 2 checkpoint with gaps but no files is
// "none", not "partial", and an expired payload gives "partial" even when the file list is empty.
// Anything below version 2 is "legacy", whatever else it holds.
std::string coverageOf(const Checkpoint& c) {
  if (c.Legacy || c.SchemaVersion < 2) return "legacy";
  if (c.ExpiredFilePayload) return "partial";
  if (c.Files.empty()) return "none";
  if (!c.CoverageGaps.empty()) return "partial";
  return "complete";
}

// Turn, time, prompt, msgIndex and files are written even when zero or empty; the rest is omitted
// at its empty value. The ordered JSON type keeps the keys in the order of these assignments,
// which encodeCheckpoint repeats.
ojson internal::checkpointJSON(const Checkpoint& c) {
  ojson o = ojson::object();
  if (c.SchemaVersion) o["schemaVersion"] = c.SchemaVersion;
  o["turn"] = c.Turn;
  o["time"] = timeText(c.Time);
  o["prompt"] = c.Prompt;
  o["msgIndex"] = c.MsgIndex;
  if (!c.SessionID.empty()) o["sessionId"] = c.SessionID;
  ojson files = ojson::array();
  for (const auto& f : c.Files) files.push_back(snapJSON(f));
  o["files"] = std::move(files);
  if (!c.Coverage.empty()) o["coverage"] = c.Coverage;
  if (!c.CoverageGaps.empty()) {
    ojson gaps = ojson::array();
    for (const auto& g : c.CoverageGaps) gaps.push_back(internal::gapJSON(g));
    o["coverageGaps"] = std::move(gaps);
  }
  if (!c.ActiveWriters.empty()) {
    ojson ws = ojson::array();
    for (const auto& w : c.ActiveWriters) ws.push_back(internal::writerJSON(w));
    o["activeWriters"] = std::move(ws);
  }
  if (c.LastMutationSeq) o["lastMutationSeq"] = c.LastMutationSeq;
  if (c.SessionRevision) o["sessionRevision"] = c.SessionRevision;
  if (c.Legacy) o["legacy"] = true;
  if (c.ExpiredFilePayload) o["expiredFilePayload"] = true;
  return o;
}

namespace {

// Members of one JSON object appended to out, in the order written; keys
// are plain ASCII names.
class members {
 public:
  explicit members(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace is written when the object goes out of scope, so the text is complete only
  // then, and a nested object must end before the next key of its parent is added.
  ~members() { out_ += '}'; }
  members(const members&) = delete;
  members& operator=(const members&) = delete;

  // Writes the comma, the name and the colon, and returns the buffer for the caller to append
  // exactly one value. The name is not escaped, so it must not contain quotes, backslashes or
  // control characters.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return out_;
  }
  void str(std::string_view k, std::string_view v) { json::AppendQuoted(key(k), v, true); }
  void strOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  void num(std::string_view k, int64_t v) {
    // The longest int64 has 20 characters with its sign, so the conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    key(k).append(buf, static_cast<size_t>(r.ptr - buf));
  }
  void numOmit(std::string_view k, int64_t v) {
    if (v != 0) num(k, v);
  }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void flagOmit(std::string_view k, bool v) {
    if (v) flag(k, true);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendGap(std::string& out, const CoverageGap& g) {
  members o(out);
  o.str("reason", g.Reason);
  o.strOmit("detail", g.Detail);
  o.strOmit("tool", g.Tool);
  o.strOmit("path", g.Path);
}

// The quoted form of large pre-image texts, kept for the next writes: the
// running checkpoint is rewritten whole at every capture, its texts inline
// and unchanged, and quoting a text of many lines costs far more than
// comparing it. A hit is checked byte for byte, so any store may share it.
class quotedTextCache {
 public:
  // Smaller texts are cheap to quote again, and larger ones would push everything else out of the
  // cache; both are quoted straight into the output.
  static bool Large(std::string_view text) { return text.size() >= kFrom && text.size() <= kUpTo; }

  // The quoted form of a large text, held for as long as the caller needs it.
  std::shared_ptr<const std::string> Quoted(std::string_view text) {
    // Held while quoting as well, so two threads that bring the same new text quote it once, and
    // the second finds the entry.
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The lengths are compared first, so texts of different size cost no byte comparison.
      if (it->text.size() != text.size() || it->text != text) continue;
      // Moves the entry to the front without copying it, which keeps the list in order of last
      // use. The iterator stays valid, so its quoted text can still be returned.
      entries_.splice(entries_.begin(), entries_, it);
      return it->quoted;
    }
    auto quoted = std::make_shared<std::string>();
    // Room for the two quotes and for escapes in about one byte of eight; a text with more escapes
    // only makes the string grow.
    quoted->reserve(text.size() + text.size() / 8 + 2);
    json::AppendQuoted(*quoted, text, true);
    entry e{std::string(text), quoted};
    bytes_ += e.text.size() + quoted->size();
    entries_.push_front(std::move(e));
    // Drops the least recently used entries until both limits hold, but never the one just added.
    // Three texts of 5 MiB whose quoted forms are about as long come to 30 MiB, over the 24 MiB
    // limit, so the oldest goes and 20 MiB stay. A dropped quoted text lives on while a caller
    // still holds its pointer.
    while (entries_.size() > 1 && (entries_.size() > kEntries || bytes_ > kBytes)) {
      bytes_ -= entries_.back().text.size() + entries_.back().quoted->size();
      entries_.pop_back();
    }
    return quoted;
  }

 private:
  static constexpr size_t kFrom = size_t{64} << 10;
  static constexpr size_t kUpTo = size_t{8} << 20;
  static constexpr size_t kEntries = 8;
  // Counts the raw texts and their quoted forms together.
  static constexpr size_t kBytes = size_t{24} << 20;
  struct entry {
    std::string text;
    std::shared_ptr<const std::string> quoted;
  };
  std::mutex mu_;
  std::list<entry> entries_;
  size_t bytes_ = 0;
};

quotedTextCache& quotedTexts() {
  static quotedTextCache* cache = new quotedTextCache();  // lives to exit: stores persist from any thread
  return *cache;
}

// Appends one file record to into.own. A large text is not put there: the key is written, and a
// splice notes the offset at which the quoted text belongs.
void appendSnap(internal::EncodedCheckpoint& into, const FileSnap& s, bool texts_waiting) {
  std::string& out = into.own;
  members o(out);
  o.str("path", s.Path);
  // With texts_waiting set, a record for which internal::waitingText holds is written as null
  // although its text is in memory.
  if (!s.Content || (texts_waiting && internal::waitingText(s))) {
    o.key("content") += "null";
  } else if (quotedTextCache::Large(*s.Content)) {
    // Written from the kept quoted text itself, not copied in.
    o.key("content");
    // The offset is taken right after the colon. It stays right because own only grows at its end
    // from here on, and the shared pointer keeps the text alive if the cache drops it.
    into.splices.push_back({out.size(), quotedTexts().Quoted(*s.Content)});
  } else {
    json::AppendQuoted(o.key("content"), *s.Content, true);
  }
  if (s.Encoding) o.num("encoding", *s.Encoding);
  o.numOmit("mode", s.Mode);
  o.strOmit("sha256", s.SHA256);
  o.strOmit("blobRef", s.BlobRef);
  o.strOmit("captureSource", s.CaptureSource);
  o.strOmit("afterSha256", s.AfterSHA256);
  if (s.AfterExisted) o.flag("afterExisted", *s.AfterExisted);
  o.numOmit("afterMode", s.AfterMode);
  o.flagOmit("payloadExpired", s.PayloadExpired);
}

template <class List, class Each>
void appendList(std::string& out, const List& items, Each each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    each(out, items[i]);
  }
  out += ']';
}

}  // namespace

// Cuts own at each splice offset and puts the quoted text between the parts, so n splices give
// 2n+1 pieces. With own {"content":} and a splice at 11, the pieces are {"content": then the text
// and then }. This relies on the splices being in ascending order, as appendSnap adds them. The
// views are valid only while this object lives and own is unchanged.
std::vector<std::string_view> internal::EncodedCheckpoint::Pieces() const {
  std::vector<std::string_view> out;
  out.reserve(2 * splices.size() + 1);
  const std::string_view all = own;
  size_t from = 0;
  for (const auto& s : splices) {
    out.push_back(all.substr(from, s.at - from));
    out.push_back(*s.text);
    from = s.at;
  }
  out.push_back(all.substr(from));
  return out;
}

// The text the tree of checkpointJSON encodes to, written straight into out:
// a checkpoint file is rewritten at every capture, pre-image texts inline.
void internal::encodeCheckpoint(EncodedCheckpoint& out, const Checkpoint& c, bool texts_waiting) {
  // Clearing lets a caller reuse one object for many writes and keep the memory of own.
  out.own.clear();
  out.splices.clear();
  // An estimate that spares reallocations, not a limit: 512 bytes for the fixed fields of the
  // checkpoint and of each file, plus the texts with an eighth for escapes. An 800 byte text
  // counts as 900. Large texts are left out because they never enter own.
  size_t size = 512 + c.Prompt.size();
  for (const auto& f : c.Files) {
    size += 512 + f.Path.size();
    if (f.Content && !quotedTextCache::Large(*f.Content)) size += f.Content->size() + f.Content->size() / 8;
  }
  out.own.reserve(size);
  // Writes the last brace when the function returns, so own must not be read before that.
  members o(out.own);
  o.numOmit("schemaVersion", c.SchemaVersion);
  o.num("turn", c.Turn);
  o.str("time", timeText(c.Time));
  o.str("prompt", c.Prompt);
  o.num("msgIndex", c.MsgIndex);
  o.strOmit("sessionId", c.SessionID);
  o.key("files") += '[';
  // Not done through appendList, since appendSnap needs the whole EncodedCheckpoint to record
  // splices and not just the string.
  for (size_t i = 0; i < c.Files.size(); ++i) {
    if (i > 0) out.own += ',';
    appendSnap(out, c.Files[i], texts_waiting);
  }
  out.own += ']';
  o.strOmit("coverage", c.Coverage);
  if (!c.CoverageGaps.empty()) appendList(o.key("coverageGaps"), c.CoverageGaps, appendGap);
  if (!c.ActiveWriters.empty()) {
    appendList(o.key("activeWriters"), c.ActiveWriters, [](std::string& into, const ActiveWriter& w) {
      members m(into);
      m.str("id", w.ID);
      m.num("turn", w.Turn);
      m.str("startedAt", timeText(w.StartedAt));
      m.strOmit("kind", w.Kind);
    });
  }
  o.numOmit("lastMutationSeq", c.LastMutationSeq);
  o.numOmit("sessionRevision", c.SessionRevision);
  o.flagOmit("legacy", c.Legacy);
  o.flagOmit("expiredFilePayload", c.ExpiredFilePayload);
}

Result<std::string> EncodeCheckpoint(const Checkpoint& c) {
  internal::EncodedCheckpoint e;
  internal::encodeCheckpoint(e, c);
  // Without large texts own is already the complete file and is moved out; otherwise the pieces
  // are joined into one string.
  if (e.splices.empty()) return std::move(e.own);
  std::string out;
  for (std::string_view piece : e.Pieces()) out += piece;
  return out;
}

Result<Checkpoint> DecodeCheckpoint(std::string_view data) {
  if (!json::NestingWithin(data, kMaxDepth)) return Fail(Error::New("checkpoint nested too deeply"));
  QM_ASSIGN_OR_RETURN(njson j, json::Decode(data));
  return internal::checkpointOf(j);
}

Result<Checkpoint> internal::checkpointOf(const njson& j) {
  if (!j.is_object()) return Fail(Error::New("checkpoint is not an object"));
  // The turn is the one field a checkpoint cannot do without. An absent or non-integer turn fails
  // the load, while the other fields are read leniently.
  if (auto t = j.find("turn"); t == j.end() || !t->is_number_integer()) {
    return Fail(Error::New("checkpoint has no turn"));
  }
  Checkpoint c;
  c.SchemaVersion = static_cast<int>(internal::Num(j, "schemaVersion"));
  c.Turn = internal::Num(j, "turn");
  c.Time = timeOf(j, "time");
  c.Prompt = internal::Str(j, "prompt");
  c.MsgIndex = j.contains("msgIndex") ? internal::Num(j, "msgIndex") : internal::Num(j, "msg_index");
  c.SessionID = internal::Str(j, "sessionId");
  // The type of "files" tells the two forms apart: an array holds records with their own path, an
  // object maps each path to a record. The object's entries come in sorted key order. Entries that
  // are not objects are skipped.
  if (auto it = j.find("files"); it != j.end()) {
    if (it->is_array()) {
      for (const auto& s : *it)
        if (s.is_object()) c.Files.push_back(snapOf(s));
    } else if (it->is_object()) {
      for (const auto& [p, s] : it->items())
        if (s.is_object()) c.Files.push_back(earlierSnapOf(p, s));
    }
  }
  c.Coverage = internal::Str(j, "coverage");
  // Both spellings are read into the same list, so a file that carried both would yield the
  // entries of both, the newer key first.
  for (const char* key : {"coverageGaps", "coverage_gaps"}) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& g : *it)
        if (g.is_object()) c.CoverageGaps.push_back(internal::gapOf(g));
    }
  }
  for (const char* key : {"activeWriters", "active_writers"}) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (!w.is_object()) continue;
        c.ActiveWriters.push_back(internal::writerOf(w));
      }
    }
  }
  c.LastMutationSeq = internal::Num(j, "lastMutationSeq");
  c.SessionRevision = internal::Num(j, "sessionRevision");
  c.Legacy = internal::Flag(j, "legacy");
  c.ExpiredFilePayload = internal::Flag(j, "expiredFilePayload");
  return c;
}

}  // namespace qm::checkpoint
