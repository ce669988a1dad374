// The JSON forms of plans, conflicts, results and transaction manifests, in
// the wire's order with its omission rules; the manifest, written and read,
// from one field list.
#include <nlohmann/json.hpp>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "hash/base64.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Checked against the raw text before any parsing, so an overly nested input is refused before a
// tree is built from it. Manifests written here nest three levels (object, array, element), well
// inside the limit.
constexpr size_t kMaxManifestDepth = 32;

// The value is evaluated before the call even when it is not written, so callers pass only
// expressions that are valid either way. An ordered_json keeps insertion order, so the place of a
// call decides the place of its key on the wire.
template <class T>
void putIf(ojson& o, const char* k, const T& v, bool present) {
  if (present) o[k] = v;
}

// An empty list would come out as [], not null; both ToJSON functions test for emptiness first and
// leave the key out.
ojson gapsJSON(const std::vector<CoverageGap>& gaps) {
  ojson a = ojson::array();
  for (const auto& g : gaps) a.push_back(internal::gapJSON(g));
  return a;
}

// Never fails on shape: a missing key or a value that is no array gives an empty list, and
// elements that are not objects are dropped while the rest are kept.
std::vector<CoverageGap> gapsOf(const njson& j, const char* key) {
  std::vector<CoverageGap> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& g : *it)
      if (g.is_object()) out.push_back(internal::gapOf(g));
  }
  return out;
}

// A mode of 0 and an empty digest are left out, so a reader cannot tell zero from not recorded.
// The two existence flags are written even when false, which keeps "did not exist" explicit.
ojson conflictJSON(const RewindConflict& c) {
  ojson o{{"path", c.Path}, {"reason", c.Reason}};
  putIf(o, "checkpointSha", c.CheckpointSHA, !c.CheckpointSHA.empty());
  putIf(o, "lastOwnedSha", c.LastOwnedSHA, !c.LastOwnedSHA.empty());
  putIf(o, "currentSha", c.CurrentSHA, !c.CurrentSHA.empty());
  putIf(o, "checkpointMode", c.CheckpointMode, c.CheckpointMode != 0);
  putIf(o, "currentMode", c.CurrentMode, c.CurrentMode != 0);
  o["currentExisted"] = c.CurrentExisted;
  o["checkpointExisted"] = c.CheckpointExist;
  return o;
}

ojson conflictsJSON(const std::vector<RewindConflict>& cs) {
  ojson a = ojson::array();
  for (const auto& c : cs) a.push_back(conflictJSON(c));
  return a;
}

// Path and phase are written for every stage. The compensated key appears only when true, so its
// absence means false.
ojson stageJSON(const FileStage& s) {
  ojson o{{"path", s.Path}, {"phase", s.Phase}};
  putIf(o, "action", s.Action, !s.Action.empty());
  putIf(o, "error", s.Error, !s.Error.empty());
  putIf(o, "compensated", true, s.Compensated);
  putIf(o, "compensateError", s.CompError, !s.CompError.empty());
  return o;
}

// Returns nullopt alike for a missing key, a value that is no string and text that does not
// decode. The codecs choose what that means: bytesCodec turns it into an empty string,
// optionalBytesCodec keeps it as no value.
std::optional<std::string> bytesOf(const njson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = hash::Base64Decode(it->get<std::string>());
  if (!b) return std::nullopt;
  return *b;
}

// The fallback is kZeroTime, which is written as year 0001. A default-constructed manifest carries
// the 1970 epoch instead, so the two stay distinguishable in the encoded text.
Time timeOf(const njson& j, const char* key) {
  auto t = text::ParseRFC3339(internal::Str(j, key));
  return t ? *t : text::kZeroTime;
}

// Reads a field list the way these records have always been read: keys
// match exactly, and a member that is absent or of another kind reads as
// the field's zero (a manifest a crash cut short is read as far as it goes).
class looseReader {
 public:
  // Holds a reference, so the parsed JSON must outlive the reader; DecodeManifest keeps it in a
  // local for the whole read.
  explicit looseReader(const njson& j) : j_(j) {}

  // The Omit argument is accepted and ignored, because it matters only when writing; it is there
  // so that the same field list can drive this class. The key is copied into a std::string since a
  // string_view need not end in a NUL.
  void String(std::string_view key, std::string& v, json::Omit = json::Omit::kNever) {
    v = internal::Str(j_, std::string(key).c_str());
  }
  void Bool(std::string_view key, bool& v, json::Omit = json::Omit::kNever) {
    v = internal::Flag(j_, std::string(key).c_str());
  }
  // The cast narrows without a range check: 4294967297 read into the 32-bit restoreMode becomes 1.
  template <class I>
  void Int(std::string_view key, I& v, json::Omit = json::Omit::kNever) {
    v = static_cast<I>(internal::Num(j_, std::string(key).c_str()));
  }
  // Object elements only; others are skipped.
  template <class T, class F>
  void Records(std::string_view key, std::vector<T>& v, std::string_view, std::string_view, F&& fields,
               json::Omit = json::Omit::kNever) {
    // Cleared before the early return, so a missing or mistyped member leaves an empty list rather
    // than what the vector held.
    v.clear();
    auto it = j_.find(std::string(key));
    if (it == j_.end() || !it->is_array()) return;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      looseReader r(e);
      // The nested reader looks keys up in the element, not in the outer object, and fills the
      // freshly added record in place.
      fields(r, v.emplace_back());
    }
  }
  // The codec receives the enclosing object and the key instead of the member, so it decides for
  // itself what an absent member reads as.
  template <class T, class C>
  void Custom(std::string_view key, T& v, const C& codec, json::Omit = json::Omit::kNever) {
    codec.Read(j_, std::string(key).c_str(), v);
  }

 private:
  const njson& j_;
};

// Bytes as Base64: left out when empty; what does not decode reads as none.
struct bytesCodec {
  bool Empty(const std::string& v) const { return v.empty(); }
  std::string Tree(const std::string& v) const { return hash::Base64Encode(v); }
  void Read(const njson& j, const char* key, std::string& out) const { out = bytesOf(j, key).value_or(""); }
};

// No value and an empty value are both left out when writing, so an empty string comes back as
// nullopt after a round trip. Tree dereferences without a check and therefore relies on Empty
// having been asked first; each use in the field lists passes kOmitEmpty.
struct optionalBytesCodec {
  bool Empty(const std::optional<std::string>& v) const { return !v || v->empty(); }
  std::string Tree(const std::optional<std::string>& v) const { return hash::Base64Encode(*v); }
  void Read(const njson& j, const char* key, std::optional<std::string>& out) const { out = bytesOf(j, key); }
};

// Zero is a real value here and is written; only nullopt is left out. On reading, a boolean or a
// fraction is not an integer to the JSON library and gives nullopt.
struct optionalIntCodec {
  bool Empty(const std::optional<int>& v) const { return !v; }
  int Tree(const std::optional<int>& v) const { return *v; }
  void Read(const njson& j, const char* key, std::optional<int>& out) const {
    out.reset();
    if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int>();
  }
};

// Has no Empty member, so it suits only fields listed without kOmitEmpty, as createdAt and
// updatedAt are.
struct timeCodec {
  std::string Tree(const Time& v) const { return text::RFC3339UTC(v); }
  void Read(const njson& j, const char* key, Time& out) const { out = timeOf(j, key); }
};

struct gapsCodec {
  bool Empty(const std::vector<CoverageGap>& v) const { return v.empty(); }
  ojson Tree(const std::vector<CoverageGap>& v) const { return gapsJSON(v); }
  void Read(const njson& j, const char* key, std::vector<CoverageGap>& out) const { out = gapsOf(j, key); }
};

// The count goes with the digest: a digest of no conversation still says so.
struct conversationCountCodec {
  // Works on the whole manifest because the decision needs two fields. A count of 0 with digest
  // "dig" is written as 0, while a count of 0 with no digest is left out. Read sets the count
  // alone; the digest has its own entry.
  bool Empty(const TransactionManifest& m) const { return m.ConversationCount == 0 && m.ConversationDigest.empty(); }
  int64_t Tree(const TransactionManifest& m) const { return m.ConversationCount; }
  void Read(const njson& j, const char* key, TransactionManifest& m) const { m.ConversationCount = internal::Num(j, key); }
};

// --- field lists --------------------------------------------------------------

using json::kOmitEmpty;

// The visitor decides the direction: a FieldTree writes the members and a looseReader fills them.
// The order of calls is the order of keys in the file. Renaming a key makes manifests already on
// disk read that field as zero, without an error.
struct targetFields {
  template <class V, class T>
  void operator()(V& v, T& t) const {
    v.String("path", t.Path);
    v.String("absPath", t.AbsPath);
    v.Bool("restoreExisted", t.RestoreExisted);
    v.Int("restoreMode", t.RestoreMode, kOmitEmpty);
    v.String("restoreSha", t.RestoreSHA, kOmitEmpty);
    v.String("restoreBlob", t.RestoreBlob, kOmitEmpty);
    v.Custom("restoreInline", t.RestoreInline, optionalBytesCodec{}, kOmitEmpty);
    v.Custom("restoreEncoding", t.RestoreEncoding, optionalIntCodec{}, kOmitEmpty);
    v.Bool("forwardExisted", t.ForwardExisted);
    v.Int("forwardMode", t.ForwardMode, kOmitEmpty);
    v.String("forwardSha", t.ForwardSHA, kOmitEmpty);
    v.String("forwardBlob", t.ForwardBlob, kOmitEmpty);
    v.Custom("forwardInline", t.ForwardInline, optionalBytesCodec{}, kOmitEmpty);
    v.String("publishTmp", t.PublishTmp, kOmitEmpty);
    v.String("backupPath", t.BackupPath, kOmitEmpty);
    v.Bool("published", t.Published);
    v.String("action", t.Action);
  }
};

struct manifestFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    // Listed without kOmitEmpty, so each manifest written from this list carries the key;
    // DecodeManifest uses its absence as one sign of the earlier record.
    v.Int("schemaVersion", m.SchemaVersion);
    v.String("id", m.ID);
    v.String("sessionId", m.SessionID, kOmitEmpty);
    v.String("workspaceRoot", m.WorkspaceRoot);
    v.String("state", m.State);
    v.String("kind", m.Kind);
    v.Int("turn", m.Turn);
    v.Int("scope", m.Scope);
    v.String("path", m.Path, kOmitEmpty);
    v.Custom("createdAt", m.CreatedAt, timeCodec{});
    v.Custom("updatedAt", m.UpdatedAt, timeCodec{});
    v.Int("sessionRevision", m.SessionRevision);
    v.String("workspaceToken", m.WorkspaceToken, kOmitEmpty);
    v.String("coverage", m.Coverage, kOmitEmpty);
    v.Custom("coverageGaps", m.CoverageGaps, gapsCodec{}, kOmitEmpty);
    v.Records("targets", m.Targets, "", "", targetFields{}, kOmitEmpty);
    v.Custom("conversationForward", m.ConversationForward, bytesCodec{}, kOmitEmpty);
    v.Int("boundaryIndex", m.BoundaryIndex, kOmitEmpty);
    v.Bool("hasBoundary", m.HasBoundary);
    v.Int("truncateFrom", m.TruncateFrom, kOmitEmpty);
    v.Custom("checkpointBackup", m.CheckpointBackup, bytesCodec{}, kOmitEmpty);
    v.String("parentTransaction", m.ParentTransaction, kOmitEmpty);
    v.String("error", m.Error, kOmitEmpty);
    v.Bool("conversationRecovered", m.ConversationRecovered, kOmitEmpty);
    v.Custom("conversationCount", m, conversationCountCodec{}, kOmitEmpty);
    v.String("conversationDigest", m.ConversationDigest, kOmitEmpty);
  }
};

// The earlier build's conversation-only record: {"id","state","turn",
// "boundary","conversation","forward","backup"}, where "undoing" was an undo
// under way (finished by restoring the forward conversation, as a
// compensation does).
TransactionManifest earlierManifestOf(const njson& j) {
  TransactionManifest m;
  m.ID = internal::Str(j, "id");
  const std::string state = internal::Str(j, "state");
  // Any state not named here, including a missing one, becomes prepared.
  m.State = state == "committed" ? std::string(kStateCommitted)
            : state == "committing" || state == "undoing" ? std::string(kStateCommitting)
                                                          : std::string(kStatePrepared);
  m.Kind = "rewind";
  m.Turn = internal::Num(j, "turn");
  m.Scope = kScopeConversation;
  m.BoundaryIndex = internal::Num(j, "boundary");
  m.HasBoundary = internal::Flag(j, "conversation");
  m.TruncateFrom = m.Turn;
  // Both payloads are taken as plain strings, not Base64 as in the current form. Targets stay
  // empty, so the resulting manifest covers no files.
  m.ConversationForward = internal::Str(j, "forward");
  m.CheckpointBackup = internal::Str(j, "backup");
  return m;
}

}  // namespace

// Keys are added in wire order, so moving a statement changes the output. Some flags appear only
// when true, while canFiles, canConversation and hasBoundary are written either way.
Result<std::string> ToJSON(const RewindPlan& p) {
  ojson o{{"planId", p.PlanID}, {"turn", p.Turn}, {"scope", p.Scope}, {"coverage", p.Coverage}};
  if (!p.CoverageGaps.empty()) o["coverageGaps"] = gapsJSON(p.CoverageGaps);
  putIf(o, "legacy", true, p.Legacy);
  putIf(o, "expiredFilePayload", true, p.ExpiredFilePayload);
  o["canFiles"] = p.CanFiles;
  o["canConversation"] = p.CanConversation;
  putIf(o, "disabledReason", p.DisabledReason, !p.DisabledReason.empty());
  if (!p.Conflicts.empty()) o["conflicts"] = conflictsJSON(p.Conflicts);
  putIf(o, "files", p.Files, !p.Files.empty());
  o["fileCount"] = p.FileCount;
  if (!p.ActiveWriters.empty()) {
    ojson ws = ojson::array();
    for (const auto& w : p.ActiveWriters) ws.push_back(internal::writerJSON(w));
    o["activeWriters"] = std::move(ws);
  }
  o["sessionRevision"] = p.SessionRevision;
  putIf(o, "workspaceToken", p.WorkspaceToken, !p.WorkspaceToken.empty());
  // Index 0 is left out, but hasBoundary follows regardless, so a reader can still tell a boundary
  // at 0 from no boundary.
  putIf(o, "boundaryIndex", p.BoundaryIndex, p.BoundaryIndex != 0);
  o["hasBoundary"] = p.HasBoundary;
  o["createdAt"] = text::RFC3339UTC(p.CreatedAt);
  putIf(o, "path", p.Path, !p.Path.empty());
  return json::Encode(o);
}

// ok and undoAvailable are present in every result; the lists, texts and conversationOk are left
// out when empty or false, so a plain failure stays short.
Result<std::string> ToJSON(const RewindResult& r) {
  ojson o{{"ok", r.OK}};
  putIf(o, "transactionId", r.TransactionID, !r.TransactionID.empty());
  o["undoAvailable"] = r.UndoAvailable;
  putIf(o, "written", r.Written, !r.Written.empty());
  putIf(o, "deleted", r.Deleted, !r.Deleted.empty());
  if (!r.Files.empty()) {
    ojson a = ojson::array();
    for (const auto& s : r.Files) a.push_back(stageJSON(s));
    o["files"] = std::move(a);
  }
  putIf(o, "conversationOk", true, r.ConversationOK);
  putIf(o, "error", r.Error, !r.Error.empty());
  if (!r.Conflicts.empty()) o["conflicts"] = conflictsJSON(r.Conflicts);
  putIf(o, "coverage", r.Coverage, !r.Coverage.empty());
  if (!r.CoverageGaps.empty()) o["coverageGaps"] = gapsJSON(r.CoverageGaps);
  return json::Encode(o);
}

// Indented by two spaces, and built from the same list that DecodeManifest reads with, so a field
// added there is both written and read.
Result<std::string> EncodeManifest(const TransactionManifest& m) {
  return json::EncodeIndent(json::FieldTree::Of(m, manifestFields{}), "", "  ");
}

Result<TransactionManifest> DecodeManifest(std::string_view data) {
  if (!json::NestingWithin(data, kMaxManifestDepth)) return Fail(Error::New("transaction manifest nested too deeply"));
  QM_ASSIGN_OR_RETURN(njson j, json::Decode(data));
  if (!j.is_object()) return Fail(Error::New("transaction manifest is not an object"));
  // Both conditions are needed: a record with no schemaVersion and neither payload key, such as
  // one cut down to its targets, still goes through the loose reader.
  if (!j.contains("schemaVersion") && (j.contains("forward") || j.contains("backup"))) return earlierManifestOf(j);
  TransactionManifest m;
  looseReader r(j);
  // Cannot fail on a mistyped member. The errors come earlier: nesting too deep, text that does
  // not parse, or a top level that is not an object.
  manifestFields{}(r, m);
  return m;
}

}  // namespace qm::checkpoint
