/*
 * Keeps each run as two files named after its ref, a transcript and a small JSON meta, and reads
 * them back by scanning the folder for meta files. A save writes the transcript before the meta,
 * so a meta takes the status asked for only once its transcript is saved. Reading an answer goes
 * the other way: lock the ref, load the meta, check its owner, workspace and status, and only then
 * open the transcript. The set of held refs is the only state in memory. Saving and loading do not
 * take a ref's lock themselves, so a caller that needs exclusion must hold it around them.
 */
#include "agent/subagent_store.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/subagent_files.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "platform/random.h"
#include "store/load.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {
namespace fs = std::filesystem;
namespace {

// A meta file larger than this is not one of ours.
constexpr int64_t kMaxStoredMetaBytes = 1 << 20;

// A zero time is written as an empty string, which decodeMeta cannot parse and so leaves as the
// zero time.
std::string stamp(Time t) { return text::IsZeroTime(t) ? "" : text::RFC3339UTC(t); }

Time nowUTC() { return std::chrono::time_point_cast<Duration>(DefaultClock().Now()); }

// Keys appear in the file in the order they are set here. A key added here must also be added to
// the table in decodeMeta, or it is lost on loading.
std::string encodeMeta(const SubagentMeta& m) {
  nlohmann::ordered_json j;
  j["ref"] = m.Ref;
  j["createdAt"] = stamp(m.CreatedAt);
  j["updatedAt"] = stamp(m.UpdatedAt);
  j["status"] = m.Status;
  j["kind"] = m.Kind;
  j["name"] = m.Name;
  j["workspaceRoot"] = m.WorkspaceRoot;
  // The two parent keys are left out when empty; the other keys are written even when their value
  // is empty.
  if (!m.ParentSession.empty()) j["parentSession"] = m.ParentSession;
  if (!m.ParentToolCallID.empty()) j["parentToolCallId"] = m.ParentToolCallID;
  j["systemPromptHash"] = m.SystemPromptHash;
  j["model"] = m.Model;
  j["effort"] = m.Effort;
  auto out = json::Encode(j, json::FileOptions());
  return out ? *out : "{}\n";
}

// The ref passed in only labels the errors; the one in the result comes from the JSON. A key the
// record refuses fails the whole meta.
Result<SubagentMeta> decodeMeta(std::string_view ref, std::string_view text_in) {
  auto doc = json::Decode(text_in);
  if (!doc) return Fail(text::GoErrorf("decode subagent metadata %q: %w", ref, doc.error()));
  auto r = json::Record::Root(*doc, "SubagentMeta", "agent.SubagentMeta");
  if (!r) return Fail(text::GoErrorf("decode subagent metadata %q: %w", ref, r.error()));
  SubagentMeta m;
  std::string created, updated;
  for (auto [key, out] :
       std::initializer_list<std::pair<std::string_view, std::string*>>{{"ref", &m.Ref},
                                                                        {"createdAt", &created},
                                                                        {"updatedAt", &updated},
                                                                        {"status", &m.Status},
                                                                        {"kind", &m.Kind},
                                                                        {"name", &m.Name},
                                                                        {"workspaceRoot", &m.WorkspaceRoot},
                                                                        {"parentSession", &m.ParentSession},
                                                                        {"parentToolCallId", &m.ParentToolCallID},
                                                                        {"systemPromptHash", &m.SystemPromptHash},
                                                                        {"model", &m.Model},
                                                                        {"effort", &m.Effort}}) {
    if (auto e = r->String(key, *out); !e)
      return Fail(text::GoErrorf("decode subagent metadata %q: %w", ref, e.error()));
  }
  // A time that does not parse stays zero rather than making the run unreadable.
  if (auto t = text::ParseRFC3339(created)) m.CreatedAt = *t;
  if (auto t = text::ParseRFC3339(updated)) m.UpdatedAt = *t;
  return m;
}

// A missing folder gives an empty list, and an error during the scan ends it with the refs found
// so far. The order is that of the directory, so callers that need one must sort.
std::vector<std::string> metaRefs(const std::string& dir) {
  std::vector<std::string> refs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // An error code of its own keeps a failed check of one entry from ending the loop.
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".meta.json")) continue;
    const std::string ref = name.substr(0, name.size() - std::string_view(".meta.json").size());
    // The same test as in Lock and LoadMeta, so both accept the form of a ref returned here.
    if (ref.size() >= 3 && acceptableSubagentRef(ref)) refs.push_back(ref);
  }
  return refs;
}

}  // namespace

// Returns null for a blank folder, so callers must check the result. Nothing is created on disk
// here; the first save makes the folder.
SubagentStorePtr NewSubagentStore(std::string_view session_dir) {
  if (text::TrimSpace(session_dir).empty()) return nullptr;
  return std::make_shared<SubagentStore>((fs::path(text::Trimmed(session_dir)) / "subagents").string());
}

// The time is in whole seconds and the nine zeros are fixed, so refs made within one second differ
// only by their six random bytes. The ref is neither locked nor reserved.
Result<std::string> SubagentStore::NewRef() const {
  std::array<uint8_t, 6> bytes{};
  QM_TRY(platform::CryptoRandom(bytes));
  const Time now = nowUTC();
  const std::string iso = text::RFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));  // 2026-12-14T17:40:48Z
  std::string digits;
  for (char c : iso)
    if (c >= '0' && c <= '9') digits += c;
  // 2026-12-14T17:40:48Z leaves the digits 20261214174048, cut into 20261214 and 174048.
  std::string out = "sa_" + digits.substr(0, 8) + "_" + digits.substr(8, 6) + "_000000000_";
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first: the byte 0x0f becomes "0f", so six bytes give twelve characters.
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The mutex is held only while the set is changed, not for as long as the ref is held. The lock
// lives in this object, so it does not keep out another process or another store on the same
// folder.
Result<std::function<void()>> SubagentStore::Lock(std::string_view ref_in) {
  const std::string ref(ref_in);
  if (ref.size() < 3 || !acceptableSubagentRef(ref))
    return Fail(Error::New(text::Sprintf("invalid subagent reference %q", ref)));
  std::lock_guard lock(mu_);
  if (!locked_.insert(ref).second)
    return Fail(Error::New(text::Sprintf("subagent reference %q is already running; retry after it finishes", ref)));
  // Holds a bare pointer to the store, which must outlive it. Run it once: a second run could free
  // the ref after someone else has taken it.
  return std::function<void()>([this, ref] {
    std::lock_guard l(mu_);
    locked_.erase(ref);
  });
}

Result<> SubagentStore::SaveMeta(const SubagentMeta& meta) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
  return fileutil::AtomicWriteFileStrict(fs::path(dir_) / (meta.Ref + ".meta.json"), encodeMeta(meta), 0644);
}

// Without a session only the meta is written. A failed transcript save is remembered while the
// meta is still written, and its error is returned in preference to one from the meta.
Result<> SubagentStore::SaveRun(SubagentMeta meta, std::string_view status, const Session* session) {
  Error transcript;
  if (session) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // Without the folder neither file can be written, so this returns before touching the meta.
    if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
    if (auto r = const_cast<Session*>(session)->Save((fs::path(dir_) / (meta.Ref + ".jsonl")).string()); !r)
      transcript = r.error();
  }
  // A run whose transcript did not reach the disk cannot be read back: failed.
  meta.Status = transcript ? "failed" : std::string(status);
  meta.UpdatedAt = nowUTC();
  // A run saved for the first time without a creation time gets the time of this save; later saves
  // keep it.
  if (text::IsZeroTime(meta.CreatedAt)) meta.CreatedAt = meta.UpdatedAt;
  Result<> saved = SaveMeta(meta);
  if (transcript) return Fail(transcript);
  return saved;
}

Result<SubagentMeta> SubagentStore::LoadMeta(std::string_view ref) const {
  // The ref becomes part of a file name below, so its form is checked before the path is built.
  if (ref.size() < 3 || !acceptableSubagentRef(ref))
    return Fail(Error::New(text::Sprintf("invalid subagent reference %q", ref)));
  auto raw = fileutil::osfile::ReadFileLimited(fs::path(dir_) / (std::string(ref) + ".meta.json"), kMaxStoredMetaBytes);
  if (!raw) return Fail(text::GoErrorf("load subagent metadata %q: %w", ref, raw.error()));
  return decodeMeta(ref, fileutil::encoding::DecodeToUTF8(*raw));
}

// Metas that cannot be loaded are passed over, but a failed save ends the scan with an error.
// Those already changed stay changed, and a repeated call skips them because they no longer say
// "running".
Result<int> SubagentStore::CleanupStaleRunning() const {
  int changed = 0;
  for (const std::string& ref : metaRefs(dir_)) {
    auto m = LoadMeta(ref);
    if (!m || m->Status != "running") continue;
    m->Status = "interrupted";
    m->UpdatedAt = nowUTC();
    QM_TRY(SaveMeta(*m));
    ++changed;
  }
  return changed;
}

Result<std::vector<SubagentMeta>> SubagentStore::ListForParent(std::string_view parent_in,
                                                               std::string_view workspace_in) const {
  const std::string parent = text::Trimmed(parent_in), workspace = text::Trimmed(workspace_in);
  if (parent.empty()) return Fail(Error::New("subagent listing requires a persisted parent session"));
  std::vector<SubagentMeta> out;
  for (const std::string& ref : metaRefs(dir_)) {
    auto m = LoadMeta(ref);
    if (!m) continue;  // gone meanwhile, or not ours
    // A blank workspace matches runs of any workspace.
    if (!workspace.empty() && workspace != text::Trimmed(m->WorkspaceRoot)) continue;
    if (text::Trimmed(m->ParentSession) != parent) continue;
    out.push_back(std::move(*m));
  }
  // Equal times fall back to the greater ref, so the result does not depend on directory order.
  std::sort(out.begin(), out.end(), [](const SubagentMeta& a, const SubagentMeta& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Ref > b.Ref;
  });
  return out;
}

Result<std::string> SubagentStore::ReadFinalAnswer(std::string_view ref_in, std::string_view parent_in,
                                                   std::string_view workspace_in) {
  // Trimmed before locking, so that a ref given with spaces takes the same lock as the plain one.
  const std::string ref = text::Trimmed(ref_in), parent = text::Trimmed(parent_in);
  if (parent.empty()) return Fail(Error::New("subagent result parent session is required"));
  QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
  // Gives the ref back on every return below, errors included. Holding it across both reads keeps
  // other holders in this process from changing the files between the meta and the transcript.
  struct releaser {
    std::function<void()> fn;
    ~releaser() { fn(); }
  } hold{std::move(release)};
  QM_ASSIGN_OR_RETURN(SubagentMeta m, LoadMeta(ref));
  if (text::Trimmed(m.ParentSession) != parent)
    return Fail(
        Error::New(text::Sprintf("subagent reference %q does not belong to the current conversation lineage", ref)));
  const std::string workspace = text::Trimmed(workspace_in);
  if (!workspace.empty() && workspace != text::Trimmed(m.WorkspaceRoot))
    return Fail(Error::New(text::Sprintf("subagent reference %q belongs to a different workspace", ref)));
  if (m.Status != "completed")
    return Fail(
        Error::New(text::Sprintf("subagent reference %q is %s; only completed results can be read", ref, m.Status)));
  auto session = store::LoadSession((fs::path(dir_) / (ref + ".jsonl")).string());
  if (!session) return Fail(text::GoErrorf("load subagent transcript %q: %w", ref, session.error()));
  const auto msgs = (*session)->Snapshot();
  // Searches from the end and passes over assistant messages with blank content. The content is
  // returned as stored, not trimmed.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  }
  return Fail(Error::New(text::Sprintf("subagent reference %q has no final assistant answer", ref)));
}

}  // namespace qm::agent
