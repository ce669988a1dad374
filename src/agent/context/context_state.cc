/*
 * Reads and writes the stored state of context folding and decides whether a stored projection
 * still fits its transcript. Loading goes from the derived path through a size-limited read and
 * DecodeCompactionState to a schema check; saving encodes a trimmed copy and replaces the file
 * atomically. One field list for each record drives both directions, so the two cannot drift
 * apart. A projection stands for the first CoveredCount messages, and its prefix hash must match
 * them before modelVisibleFromProjection joins it to the rest. The functions keep no state of
 * their own, so callers do the locking.
 */
#include "agent/context/context_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "json/writer.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::agent {

using Json = nlohmann::json;

// Every rejection built by rejectCheckpoint carries this sentinel, which lets a caller recognize
// the kind of error without reading its text.
const Error kCheckpointRejected = Error::Sentinel("checkpoint candidate rejected");

namespace {

// isCompactionSummary knows a summary by the opening tag. If the tag changes here alone, new
// summaries and those already stored are no longer told apart from ordinary user turns by the same
// test.
constexpr std::string_view kSummaryOpen =
    "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to save context):\n";
// Marks a stored cache key that lineageKeyCompatible accepts for the same key without the suffix.
constexpr std::string_view kNativeSuffix = "|context-editing-native";

// ---- Encoding ----

// Times are always written and read back leaving an empty text alone.
struct StateTimeCodec {
  void Write(json::Writer& w, Time t) const { w.String(text::RFC3339UTC(t)); }
  Result<> Read(const json::Record& r, std::string_view key, Time& out) const {
    std::string s;
    QM_TRY(r.String(key, s));
    if (s.empty()) return Ok();
    // A text that is not empty has to parse; a malformed time fails the decoding of the whole
    // state.
    QM_ASSIGN_OR_RETURN(out, text::ParseRFC3339(s));
    return Ok();
  }
};

// The projection's fields after its messages, which have readers of their own.
struct ProjectionTailFields {
  // V is the field writer or the field reader, and M is const when writing. A member added here is
  // therefore both stored and restored. The counters without kOmitEmpty are written even at zero.
  template <class V, class M>
  void operator()(V& v, M& p) const {
    v.Uint("transcript_version", p.TranscriptVersion);
    v.Uint("projection_version", p.ProjectionVersion);
    v.Int("covered_count", p.CoveredCount);
    v.String("covered_prefix_hash", p.CoveredPrefixHash, json::kOmitEmpty);
    v.String("summary_hash", p.SummaryHash, json::kOmitEmpty);
    v.Int("source_tokens", p.SourceTokens, json::kOmitEmpty);
    v.Int("projection_tokens", p.ProjectionTokens, json::kOmitEmpty);
    v.String("view_input_hash", p.ViewInputHash, json::kOmitEmpty);
    v.String("view_output_hash", p.ViewOutputHash, json::kOmitEmpty);
    v.Custom("created_at", p.CreatedAt, StateTimeCodec{});
  }
};

// Empty members are left out of the file, all but created_at. Leaving one out loses nothing,
// because a missing member and an empty one both read as the default.
struct ReceiptFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("operation_id", r.OperationID, json::kOmitEmpty);
    v.String("status", r.Status, json::kOmitEmpty);
    v.String("action", r.Action, json::kOmitEmpty);
    v.String("trigger", r.Trigger, json::kOmitEmpty);
    v.Uint("source_projection", r.SourceProjection, json::kOmitEmpty);
    v.Uint("projection_version", r.ProjectionVersion, json::kOmitEmpty);
    v.Int("covered_count", r.CoveredCount, json::kOmitEmpty);
    v.String("covered_prefix_hash", r.CoveredPrefixHash, json::kOmitEmpty);
    v.String("input_hash", r.InputHash, json::kOmitEmpty);
    v.String("output_hash", r.OutputHash, json::kOmitEmpty);
    v.Int("input_tokens", r.InputTokens, json::kOmitEmpty);
    v.Int("result_tokens", r.ResultTokens, json::kOmitEmpty);
    v.Int("saved_tokens", r.SavedTokens, json::kOmitEmpty);
    v.Int("affected_tool_results", r.AffectedToolResults, json::kOmitEmpty);
    v.String("summary_hash", r.SummaryHash, json::kOmitEmpty);
    v.Bool("cache_break", r.CacheBreak, json::kOmitEmpty);
    v.String("reason", r.Reason, json::kOmitEmpty);
    v.String("blocked_input_hash", r.BlockedInputHash, json::kOmitEmpty);
    v.Custom("created_at", r.CreatedAt, StateTimeCodec{});
  }
};

// ---- Encoding ----

void writeProjection(json::Writer& w, const ContextProjection& p) {
  w.BeginObject();
  w.Key("messages");
  // An empty list is written as null, not as an empty array. readProjection takes either as no
  // messages.
  if (p.Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : p.Messages) provider::WriteJSON(w, m);
    w.EndArray();
  }
  // The remaining members go into the object that is still open, after the messages.
  json::FieldWriter fields(w);
  ProjectionTailFields{}(fields, p);
  w.EndObject();
}

// ---- Decoding ----

// A raw object's members decoded, except those named in raw_keys, which
// stay raw for their own readers.
Result<Json> plainMembers(const Json& raw, std::initializer_list<std::string_view> raw_keys) {
  Json plain = Json::object();
  for (const auto& [key, value] : raw.items()) {
    bool keep_raw = false;
    // Names are matched without regard to case, as FindKeyFold does. Otherwise a member spelled
    // "Messages" would be decoded here and also read from its raw text.
    for (std::string_view k : raw_keys) keep_raw = keep_raw || json::KeyEqualFold(key, k);
    if (keep_raw) continue;
    // The first member that fails to decode ends the whole call with its error.
    QM_ASSIGN_OR_RETURN(plain[key], json::Decode(json::RawText(value)));
  }
  return plain;
}

// Appends to p.Messages, so p is expected to be fresh. An absent or null projection leaves it
// untouched and is no error.
Result<> readProjection(std::string_view text, ContextProjection& p) {
  if (text.empty() || text == "null") return Ok();
  auto raw = json::DecodeRawObject(text);
  if (!raw) {
    // The second decoding finds out which error to report. Malformed text returns its syntax error
    // from here, while sound JSON of another kind, such as an array, is named in the type error
    // below.
    QM_ASSIGN_OR_RETURN(Json bad, json::Decode(text));
    return Fail(json::FieldTypeError(json::KindName(bad), "CompactionState.projection", "agent.ContextProjection"));
  }
  QM_ASSIGN_OR_RETURN(Json plain, plainMembers(*raw, {"messages"}));
  if (const Json* list = json::FindKeyFold(*raw, "messages")) {
    std::string_view list_text = json::RawText(*list);
    if (list_text != "null") {
      auto items = json::DecodeRawArray(list_text);
      if (!items) {
        QM_ASSIGN_OR_RETURN(Json bad, json::Decode(list_text));
        return Fail(
            json::FieldTypeError(json::KindName(bad), "CompactionState.projection.messages", "[]provider.Message"));
      }
      for (const auto& e : *items) {
        std::string_view t = json::RawText(e);
        if (t == "null") {
          // A null element becomes a default message and is not skipped, so the list keeps its
          // length and order.
          p.Messages.emplace_back();
          continue;
        }
        QM_ASSIGN_OR_RETURN(provider::Message m, provider::MessageFromJSON(t));
        p.Messages.push_back(std::move(m));
      }
    }
  }
  // The messages are in place already; only the plain members remain to be filled in.
  json::Record r(&plain, "CompactionState", "projection");
  return json::FieldReader(r).Fill(p, ProjectionTailFields{});
}


// ---- Fingerprints ----

void writeFingerprintRecord(json::Writer& w, const provider::Message& m, bool model_form) {
  // The short keys, their order and the rule of leaving out empty members are all part of the
  // hash. Changing any of them makes stored prefix hashes stop matching, and existing projections
  // are then refused.
  w.BeginObject();
  w.KeyString("r", m.Role);
  // In model form provider content replaces the content when there is any, so an edit to the
  // hidden plain text does not change the hash.
  w.KeyStringOmitEmpty("c", model_form && !m.ProviderContent.empty() ? m.ProviderContent.str() : m.Content);
  if (!m.Images.empty()) {
    w.Key("img").BeginArray();
    for (const auto& img : m.Images) w.String(img);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("rc", m.ReasoningContent);
  w.KeyStringOmitEmpty("rid", m.ReasoningID);
  w.KeyStringOmitEmpty("rst", m.ReasoningStatus);
  w.KeyStringOmitEmpty("rsig", m.ReasoningSignature);
  w.KeyStringOmitEmpty("tid", m.ToolCallID);
  w.KeyStringOmitEmpty("n", m.Name);
  if (!m.ToolCalls.empty()) {
    w.Key("tc").BeginArray();
    for (const auto& c : m.ToolCalls) {
      w.BeginObject();
      w.KeyStringOmitEmpty("id", c.ID);
      w.KeyStringOmitEmpty("name", c.Name);
      w.KeyStringOmitEmpty("args", c.Arguments);
      w.KeyStringOmitEmpty("ts", c.ThoughtSignature);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.ResponsesItems.empty()) {
    w.Key("ri").BeginArray();
    for (const auto& item : m.ResponsesItems) w.Raw(item);
    w.EndArray();
  }
  w.EndObject();
}

// The fingerprint of messages[0, n); in model form local-only messages are
// skipped and provider content stands for content, as ModelMessages gives
// them, without copying the list.
std::string fingerprintOf(const std::vector<provider::Message>& messages, size_t n, bool model_form) {
  // Hashes the text of a JSON array piece by piece while a single writer is reused for each
  // record, so the array is never held in memory as a whole. The caller must keep n within the
  // list.
  hash::Sha256Hasher h;
  json::Writer w;
  h.Update("[");
  // Tracks whether a record has been hashed, not whether i is 0. If the first message is skipped
  // as local-only, the next one must still come without a comma.
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    const auto& m = messages[i];
    if (model_form && m.LocalOnly) continue;
    w.Reset();
    writeFingerprintRecord(w, m, model_form);
    // A record that cannot be written voids the whole fingerprint. The coverage checks refuse an
    // empty stored hash, so a failure does not pass as a match.
    if (!w.ok()) return "";
    if (!first) h.Update(",");
    first = false;
    h.Update(w.View());
  }
  h.Update("]");
  auto d = h.Sum();
  // Keeps the first 16 of the 32 digest bytes, which gives 32 hex digits.
  return hash::HexEncode(std::span<const uint8_t>(d.data(), 16));
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultClock().Now().time_since_epoch()).count();
}

// An int field read as Go reads it into an int of 64 bits, then kept within 32.
struct ClampedIntCodec {
  void Write(json::Writer& w, int v) const { w.Int(v); }
  Result<> Read(const json::Record& r, std::string_view key, int& out) const {
    // Starts from the current value, so a read that leaves v alone also leaves the field alone.
    int64_t v = out;
    QM_TRY(r.Int(key, v));
    // Clamping keeps an oversized number recognizable as wrong. A schema version of 4294967297
    // would narrow to 1 and look valid; clamped to 2147483647 it stays far out of range for the
    // check in LoadCompactionState.
    out = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return Ok();
  }
};

// The projection carries messages read from their raw text, so it is read
// before the other members (see DecodeCompactionState); here only written.
struct ProjectionCodec {
  void Write(json::Writer& w, const ContextProjection& p) const { writeProjection(w, p); }
  // Succeeds without touching the projection, which keeps what readProjection filled in earlier.
  Result<> Read(const json::Record&, std::string_view, ContextProjection&) const { return Ok(); }
};

struct RecallFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.Uint("generation", r.Generation, json::kOmitEmpty);
    v.Int("spent_tokens", r.SpentTokens, json::kOmitEmpty);
  }
};

// The member order here is the order in the file. Reading goes by name, so moving a line changes
// the written text but not what can be read.
struct CompactionStateFields {
  template <class V, class M>
  void operator()(V& v, M& s) const {
    v.Custom("schema_version", s.SchemaVersion, ClampedIntCodec{});
    v.Uint("transcript_version", s.TranscriptVersion);
    v.Custom("projection", s.Projection, ProjectionCodec{});
    v.String("prompt_cache_key", s.PromptCacheKey, json::kOmitEmpty);
    v.String("last_cache_state", s.LastCacheState, json::kOmitEmpty);
    v.String("last_trigger", s.LastTrigger, json::kOmitEmpty);
    v.String("last_mode", s.LastMode, json::kOmitEmpty);
    v.Int("last_source_tokens", s.LastSourceTokens, json::kOmitEmpty);
    v.Int("last_result_tokens", s.LastResultTokens, json::kOmitEmpty);
    v.Double("last_compaction_cost", s.LastCompactionCost, json::kOmitEmpty);
    v.Uint("generation", s.Generation, json::kOmitEmpty);
    v.Nested("recall", s.Recall, "RecallLedger", "agent.RecallLedger", RecallFields{});
    // The receipt is optional, and its presence has a meaning of its own: it overrides the blocked
    // hash and reason that stand further down.
    v.Object("last_receipt", s.LastReceipt, "ContextMaintenanceReceipt", "agent.ContextMaintenanceReceipt",
             ReceiptFields{});
    v.String("blocked_input_hash", s.BlockedInputHash, json::kOmitEmpty);
    v.String("blocked_reason", s.BlockedReason, json::kOmitEmpty);
    v.Bool("native_context_editing_accepted", s.NativeContextEditingAccepted, json::kOmitEmpty);
    v.Bool("context_editing_fallback_local", s.ContextEditingFallbackLocal, json::kOmitEmpty);
    v.Custom("updated_at", s.UpdatedAt, StateTimeCodec{});
  }
};

}  // namespace

Result<std::string> EncodeCompactionState(const CompactionState& s) {
  json::Writer w(json::FileOptions());
  json::FieldWriter(w).Record(s, CompactionStateFields{});
  return std::move(w).Finish();
}

Result<CompactionState> DecodeCompactionState(std::string_view text) {
  // Nesting is measured on the text before any parsing, so deeply nested input is turned away
  // before a parser has to follow it down.
  if (!json::NestingWithin(text, kContextStateMaxDepth)) {
    return Failf("nesting exceeds {} levels", kContextStateMaxDepth);
  }
  QM_ASSIGN_OR_RETURN(Json raw, json::DecodeRawObject(text));
  QM_ASSIGN_OR_RETURN(Json plain, plainMembers(raw, {"projection"}));
  CompactionState s;
  // The projection is taken from its raw text first. The fill below passes over it through
  // ProjectionCodec, so the two steps do not overwrite each other.
  if (const Json* p = json::FindKeyFold(raw, "projection")) QM_TRY(readProjection(json::RawText(*p), s.Projection));
  json::Record r(&plain, "CompactionState");
  QM_TRY(json::FieldReader(r).Fill(s, CompactionStateFields{}));
  return s;
}

// An empty path means there is nowhere to keep state. Loading, removing and quarantining then
// succeed with nothing done, while saving is an error.
std::string ContextStatePath(std::string_view transcript_path) { return store::SessionContext(transcript_path); }

// The flag in the result is true only when a file was found and decoded. A missing file gives a
// default result and no error, so a new session is not a failure; other read errors are passed on.
Result<LoadedCompactionState> LoadCompactionState(std::string_view transcript_path) {
  const std::string path = ContextStatePath(transcript_path);
  if (path.empty()) return LoadedCompactionState{};
  auto bytes = fileutil::osfile::ReadFileLimited(path, kContextStateMaxBytes);
  if (!bytes) {
    if (fileutil::osfile::IsNotExist(bytes.error())) return LoadedCompactionState{};
    return Fail(bytes.error());
  }
  auto decoded = DecodeCompactionState(*bytes);
  if (!decoded) return Fail(Wrap(decoded.error(), "decode context state {}", path));
  CompactionState s = std::move(*decoded);
  // A file of a later schema is refused, since its members might mean something this code does not
  // know.
  if (s.SchemaVersion < 0 || s.SchemaVersion > kContextSchemaVersion) {
    return Failf("unsupported context schema version {}", s.SchemaVersion);
  }
  // A stored version of 0 is treated as version 1.
  if (s.SchemaVersion == 0) s.SchemaVersion = 1;
  return LoadedCompactionState{std::move(s), true};
}

Result<> SaveCompactionState(std::string_view transcript_path, const CompactionState& state) {
  const std::string path = ContextStatePath(transcript_path);
  if (path.empty()) return Failf("empty session path");
  // Works on a copy: the clearing below affects the file alone, and the caller's state keeps its
  // values for reports in this run.
  CompactionState s = state;
  s.SchemaVersion = kContextSchemaVersion;
  // A time set by the caller is kept; the clock fills in only a missing one.
  if (text::IsZeroTime(s.UpdatedAt)) s.UpdatedAt = DefaultClock().Now();
  // These describe the last run and are not carried over a restart. At zero they are also left out
  // of the file.
  s.LastTrigger.clear();
  s.LastMode.clear();
  s.LastSourceTokens = 0;
  s.LastResultTokens = 0;
  s.LastCompactionCost = 0;
  // With a receipt present these two are redundant, because the receipt holds its own hash and
  // reason and the block check asks it first.
  if (s.LastReceipt) {
    s.BlockedInputHash.clear();
    s.BlockedReason.clear();
  }
  // Encoding is finished before the file is touched, so a failure here leaves the earlier state on
  // disk.
  QM_ASSIGN_OR_RETURN(std::string data, EncodeCompactionState(s));
  // It holds summaries, kept user turns and tool results: private like the transcript.
  return fileutil::AtomicWriteFileStrict(path, data, 0600);
}

Result<> RemoveCompactionState(std::string_view transcript_path) {
  const std::string path = ContextStatePath(transcript_path);
  if (path.empty()) return Ok();
  auto r = fileutil::osfile::Remove(path);
  // A file that is already gone is the wanted outcome, so only other errors are reported.
  if (!r && !fileutil::osfile::IsNotExist(r.error())) return r;
  return Ok();
}

// Moves the state file aside under a new name and returns that name. The next load then finds no
// file and starts afresh, while the content stays on disk. An empty result means there was nothing
// to move.
Result<std::string> QuarantineCompactionState(std::string_view transcript_path) {
  const std::string path = ContextStatePath(transcript_path);
  if (path.empty()) return std::string();
  // The time in nanoseconds gives each quarantined file its own name, so a later one does not
  // replace an earlier one.
  std::string target = fmt::format("{}.corrupt-{}", path, nowNanos());
  auto r = fileutil::osfile::Rename(path, target);
  if (!r) {
    if (fileutil::osfile::IsNotExist(r.error())) return std::string();
    return Fail(r.error());
  }
  return target;
}

// An empty text has an empty hash, which the encoder leaves out. Otherwise it is the first 16
// digest bytes as 32 hex digits, the same length as the fingerprints.
std::string summaryContentHash(std::string_view text) {
  if (text.empty()) return "";
  auto d = hash::Sha256(text);
  return hash::HexEncode(std::span<const uint8_t>(d.data(), 16));
}

// Counts local-only messages too and hashes the plain content, so its result is not
// interchangeable with modelVisibleFingerprint.
std::string providerVisibleFingerprint(const std::vector<provider::Message>& messages) {
  return fingerprintOf(messages, messages.size(), false);
}

// Adding or editing a local-only message leaves this fingerprint unchanged.
std::string modelVisibleFingerprint(const std::vector<provider::Message>& messages) {
  return fingerprintOf(messages, messages.size(), true);
}

// Here n counts transcript positions, local-only messages included, although those add nothing to
// the hash. An n of zero or past the end gives an empty hash, which no projection is accepted
// with.
std::string coveredPrefixHash(const std::vector<provider::Message>& messages, int64_t n) {
  if (n <= 0 || n > static_cast<int64_t>(messages.size())) return "";
  return fingerprintOf(messages, static_cast<size_t>(n), true);
}

// Decides from numbers and a hash already at hand, without seeing the messages. The caller must
// compute prefix_hash over exactly CoveredCount messages.
bool projectionCoversTranscript(const CompactionState& state, int64_t total, uint64_t transcript_version,
                                std::string_view prefix_hash) {
  const ContextProjection& p = state.Projection;
  if (p.Messages.empty()) return false;
  if (p.CoveredCount <= 0 || p.CoveredCount > total) return false;
  if (p.CoveredPrefixHash.empty() || p.CoveredPrefixHash != prefix_hash) return false;
  // The prefix matches by now. The version must be one the state or the projection knows, unless
  // messages follow the covered part. With 5 covered of 5 an unknown version is refused; with 5 of
  // 6 it is accepted as growth.
  return transcript_version == state.TranscriptVersion || transcript_version == p.TranscriptVersion ||
         total > p.CoveredCount;
}

bool projectionContentValid(const std::vector<provider::Message>& messages, uint64_t transcript_version,
                            const PrefixHasher& hasher, const CompactionState& state) {
  const ContextProjection& p = state.Projection;
  const int64_t total = static_cast<int64_t>(messages.size());
  // Repeats the cheap checks before hashing, so a projection that cannot fit does not cost a walk
  // over the prefix.
  if (p.Messages.empty() || p.CoveredCount <= 0 || p.CoveredCount > total || p.CoveredPrefixHash.empty()) return false;
  // The caller's hasher replaces the full computation, for instance with a remembered value. It
  // has to return the same text as coveredPrefixHash, or valid projections are refused.
  std::string h = hasher ? hasher(messages, p.CoveredCount) : coveredPrefixHash(messages, p.CoveredCount);
  return projectionCoversTranscript(state, total, transcript_version, h);
}

// Adds the cache key to the content check, so a projection made under another key is not used even
// when the messages agree. A blank key skips that comparison.
bool projectionValid(const std::vector<provider::Message>& messages, uint64_t transcript_version, std::string_view key,
                     const PrefixHasher& hasher, const CompactionState& state) {
  if (state.Projection.Messages.empty()) return false;
  if (!text::TrimSpace(key).empty() && !lineageKeyCompatible(state.PromptCacheKey, key).second) return false;
  return projectionContentValid(messages, transcript_version, hasher, state);
}

// Returns the key to go on with and whether the stored one fits. A blank current key accepts
// whatever is stored, but a blank stored key does not fit a current one that is set.
std::pair<std::string, bool> lineageKeyCompatible(std::string_view stored_in, std::string_view current_in) {
  std::string_view stored = text::TrimSpace(stored_in);
  std::string_view current = text::TrimSpace(current_in);
  if (current.empty()) return {std::string(stored), true};
  if (stored.empty()) return {"", false};
  if (stored == current) return {std::string(current), true};
  // Stored "w|b|m|context-editing-native" fits current "w|b|m" and yields "w|b|m". It does not
  // work the other way round: a plain stored key is refused when the current one has the suffix.
  if (stored.starts_with(std::string(current) + std::string(kNativeSuffix))) return {std::string(current), true};
  size_t at = stored.find(kNativeSuffix);
  if (at != std::string_view::npos && at > 0 && stored.substr(0, at) == current) return {std::string(current), true};
  return {"", false};
}

// Empty parts keep their separators, so "w", "" and "m" give "w||m". Even three empty parts give
// "||", which is not blank and therefore still takes part in the key comparison.
std::string promptCacheKey(std::string_view workspace_id, std::string_view branch_id, std::string_view model_ref) {
  return fmt::format("{}|{}|{}", text::TrimSpace(workspace_id), text::TrimSpace(branch_id), text::TrimSpace(model_ref));
}

// Joins the projection to the transcript after its covered part: 3 projection messages covering 40
// of 45 give 8. It checks no hash, so the caller has to establish first that the projection is
// valid.
std::vector<provider::Message> modelVisibleFromProjection(const ContextProjection& p,
                                                          const std::vector<provider::Message>& transcript) {
  std::vector<provider::Message> out;
  // A negative count covers nothing, and a count at or past the end adds no transcript messages,
  // so the range below stays in bounds.
  const size_t from = p.CoveredCount < 0 ? 0 : static_cast<size_t>(p.CoveredCount);
  out.reserve(p.Messages.size() + (from < transcript.size() ? transcript.size() - from : 0));
  out.insert(out.end(), p.Messages.begin(), p.Messages.end());
  if (from < transcript.size())
    out.insert(out.end(), transcript.begin() + static_cast<ptrdiff_t>(from), transcript.end());
  return out;
}

// Merges each run of neighbouring user messages into its first one. Messages of other roles pass
// through unchanged and end a run.
std::vector<provider::Message> coalesceProjectionUserRuns(std::vector<provider::Message> in) {
  if (in.size() < 2) return in;
  auto trimNewlines = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  std::vector<provider::Message> out;
  out.reserve(in.size());
  for (auto& m : in) {
    if (!out.empty() && out.back().Role == "user" && m.Role == "user") {
      provider::Message& last = out.back();
      // A summary goes in front even when it arrives second. isCompactionSummary looks at the
      // start of the text, so behind other text the merged message would no longer count as a
      // summary.
      if (isCompactionSummary(m) && !isCompactionSummary(last)) {
        last.Content = std::string(trimNewlines(m.Content)) + "\n\n" + last.Content;
      } else {
        last.Content = std::string(trimNewlines(last.Content)) + "\n\n" + m.Content;
      }
      // Attachments are appended in order of arrival, even where the text of the later message was
      // put first.
      last.Images.insert(last.Images.end(), m.Images.begin(), m.Images.end());
      last.ToolCalls.insert(last.ToolCalls.end(), m.ToolCalls.begin(), m.ToolCalls.end());
      last.ResponsesItems.insert(last.ResponsesItems.end(), m.ResponsesItems.begin(), m.ResponsesItems.end());
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The summary is sent in the user role, which isCompactionSummary requires.
provider::Message compactionSummaryMessage(std::string_view summary) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::string(kSummaryOpen) + std::string(summary) + "\n</compaction-summary>";
  return m;
}

bool isCompactionSummary(const provider::Message& m) {
  if (m.Role != "user") return false;
  std::string_view c = m.Content;
  size_t start = c.find_first_not_of("\n ");
  // Newlines and spaces before the tag are allowed. The closing tag is not looked for, so a
  // summary with user text merged behind it is still recognized.
  if (start == std::string_view::npos) return false;
  return c.substr(start).starts_with("<compaction-summary>");
}

Error rejectCheckpoint(std::string reason) {
  // The message is built before the reason is moved into the typed error; in the other order it
  // would lose its text.
  std::string msg = fmt::format("{}: {}", kCheckpointRejected.Message(), reason);
  return Error::Typed(checkpointRejection{std::move(reason)}, std::move(msg), kCheckpointRejected);
}

std::string CompactionDeclineReason(const Error& err) {
  if (!err) return "";
  // A rejection gives its bare reason, without the sentinel's prefix that Message() would include.
  // Other errors give their whole message.
  if (const auto* r = As<checkpointRejection>(err)) return r->reason;
  return err.Message();
}

}  // namespace qm::agent
