/*
 * Keeps subagent runs on disk as a transcript and a small meta file sharing one ref, in a folder
 * beside the parent sessions. A run starts in memory with its ref locked. Saving it as completed
 * flushes the transcript first and only then renames the meta into place, so the meta acts as the
 * commit mark; a save group does the same for many runs with shared flushes. Readers start from
 * the meta, check owner, workspace and status, and only then open the transcript. A cleanup pass
 * turns runs left as running into interrupted ones, under the lease of their parent session.
 */
#include "agent/subagent/subagent_store.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "agent/context/prefix_shape.h"
#include "agent/subagent/subagent_files.h"
#include "fileutil/aside.h"
#include "fileutil/atomic.h"
#include "fileutil/atomic_staged.h"
#include "fileutil/dirsync.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/filesync.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "log/log.h"
#include "platform/random.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/branch_seed.h"
#include "store/folder_memo.h"
#include "store/meta.h"
#include "store/paths.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {
namespace fs = std::filesystem;
namespace {

// One hook for the whole process, called by the cleanup between taking a parent's lease and
// rereading a meta, so a change can be slipped in at that point. Nothing here locks it: set it
// before a cleanup starts on another thread.
std::function<void(std::string_view, std::string_view)>& cleanupRereadHook() {
  static std::function<void(std::string_view, std::string_view)> hook;
  return hook;
}

// A meta file larger than this is not one of ours.
constexpr int64_t kMaxStoredMetaBytes = 1 << 20;

// Marks an error as bad content rather than a failed read, which lets a listing skip the one and
// stop at the other.
struct metaDecodeError {
  std::string ref;
};

// A zero time is stored as an empty string, which decodeMeta leaves as an unset time.
std::string stamp(Time t) { return text::IsZeroTime(t) ? "" : text::RFC3339UTC(t); }

Time nowUTC() { return std::chrono::time_point_cast<Duration>(DefaultClock().Now()); }

Error invalidRef(std::string_view ref) { return Error::New(text::Sprintf("invalid subagent reference %q", ref)); }

// Refs become file names, so this check comes before a path is built from a ref handed in by a
// caller.
bool refAcceptable(std::string_view ref) { return ref.size() >= 3 && acceptableSubagentRef(ref); }

// The ordered JSON type writes keys in the order they are set here. The three optional parent and
// fork ids are left out when empty, while the other keys are written even without a value.
std::string encodeMeta(const SubagentMeta& m) {
  nlohmann::ordered_json j;
  j["ref"] = m.Ref;
  j["createdAt"] = stamp(m.CreatedAt);
  j["updatedAt"] = stamp(m.UpdatedAt);
  j["status"] = m.Status;
  j["kind"] = m.Kind;
  j["name"] = m.Name;
  j["workspaceRoot"] = m.WorkspaceRoot;
  if (!m.ParentSession.empty()) j["parentSession"] = m.ParentSession;
  if (!m.ParentToolCallID.empty()) j["parentToolCallId"] = m.ParentToolCallID;
  if (!m.ForkedFrom.empty()) j["forkedFrom"] = m.ForkedFrom;
  j["systemPromptHash"] = m.SystemPromptHash;
  // Null and an empty list differ: null means the spec had no tool registry, [] means a registry
  // that offered no tools. decodeMeta keeps the two apart.
  j["toolScope"] = m.ToolScope ? nlohmann::ordered_json(*m.ToolScope) : nlohmann::ordered_json();
  j["toolSchemaHash"] = m.ToolSchemaHash;
  j["model"] = m.Model;
  j["effort"] = m.Effort;
  // Parsing is told not to throw. A capsule text that does not parse is stored as an empty object
  // and the rest of the meta is still written.
  auto capsule = nlohmann::ordered_json::parse(m.Capsule.ToJSON(), nullptr, false);
  j["capsule"] = capsule.is_discarded() ? nlohmann::ordered_json::object() : capsule;
  j["capsuleHash"] = m.CapsuleHash;
  auto out = json::Encode(j, json::FileOptions());
  return out ? *out : "{}\n";
}

Error decodeFailure(std::string_view ref, const Error& cause) {
  return Error::Typed(metaDecodeError{std::string(ref)},
                      text::Sprintf("decode subagent metadata %q: %s", ref, cause.Message()), cause);
}

// Every failure here carries the decode marker and the ref. The stored capsule hash is read as it
// stands and not compared with the capsule.
Result<SubagentMeta> decodeMeta(std::string_view ref, std::string_view text_in) {
  // The depth is checked on the raw text, before the parser builds a document from it.
  if (!json::NestingWithin(text_in, 64)) return Fail(decodeFailure(ref, Error::New("nesting too deep")));
  auto doc = json::Decode(text_in);
  if (!doc) return Fail(decodeFailure(ref, doc.error()));
  auto r = json::Record::Root(*doc, "SubagentMeta", "agent.SubagentMeta");
  if (!r) return Fail(decodeFailure(ref, r.error()));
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
                                                                        {"forkedFrom", &m.ForkedFrom},
                                                                        {"systemPromptHash", &m.SystemPromptHash},
                                                                        {"toolSchemaHash", &m.ToolSchemaHash},
                                                                        {"model", &m.Model},
                                                                        {"effort", &m.Effort},
                                                                        {"capsuleHash", &m.CapsuleHash}}) {
    if (auto e = r->String(key, *out); !e) return Fail(decodeFailure(ref, e.error()));
  }
  // A missing key and a null both leave the scope unset; a list with one entry that is not a
  // string fails the whole meta.
  if (auto it = doc->find("toolScope"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(decodeFailure(ref, Error::New("toolScope: want a list")));
    std::vector<std::string> scope;
    for (const auto& e : *it) {
      if (!e.is_string()) return Fail(decodeFailure(ref, Error::New("toolScope: want a list of strings")));
      scope.push_back(e.get<std::string>());
    }
    m.ToolScope = std::move(scope);
  }
  if (auto it = doc->find("capsule"); it != doc->end() && !it->is_null()) {
    auto c = subagent::ContextCapsuleFromJSON(*it);
    if (!c) return Fail(decodeFailure(ref, c.error()));
    m.Capsule = std::move(*c);
  }
  // A time that does not parse stays at its default and does not fail the meta. The run can still
  // be read, though its place in a listing sorted by time changes.
  if (auto t = text::ParseRFC3339(created)) m.CreatedAt = *t;
  if (auto t = text::ParseRFC3339(updated)) m.UpdatedAt = *t;
  return m;
}

// The refs of the meta files of the folder, in name order.
Result<std::vector<std::string>> metaRefs(const std::string& dir) {
  std::vector<std::string> refs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A store that has saved nothing yet has no folder, which counts as an empty list and not as
    // an error.
    if (ec == std::errc::no_such_file_or_directory) return refs;
    return Failf("list {}: {}", dir, ec.message());
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSubagentMetaSuffix)) continue;
    // What remains after the suffix is cut is the ref. Files whose remainder is not an acceptable
    // ref are passed over silently.
    const std::string ref = name.substr(0, name.size() - kSubagentMetaSuffix.size());
    if (refAcceptable(ref)) refs.push_back(ref);
  }
  // Directory iteration has no fixed order, so the sort is what makes the order the callers see
  // repeatable.
  std::sort(refs.begin(), refs.end());
  return refs;
}

// Gives the sorted tool names and a hash of the normalized schemas. The hash covers the schemas
// and not just the names, so a tool that keeps its name but changes its normalized schema changes
// the identity.
std::pair<std::optional<std::vector<std::string>>, std::string> toolIdentity(const SubagentSpec& spec) {
  if (!spec.Registry) return {std::nullopt, bytesHash("")};
  std::vector<provider::ToolSchema> schemas = normalizeToolSchemas(spec.Registry->SchemasForContext(spec.ToolContext));
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s.Name);
  std::sort(names.begin(), names.end());
  return {std::move(names), bytesHash(NormalizedToolSchemas(schemas))};
}

// A run's final meta, its temporary file written and flushed on another
// thread while the transcript is saved; it replaces the meta only once the
// transcript is on the device.
class stagedSubagentMetaWrite {
 public:
  stagedSubagentMetaWrite(fs::path path, std::string data)
      : path_(std::move(path)),
        data_(std::move(data)),
        pending_([this] { staged_ = fileutil::StagedAtomicWrite::Stage(path_, data_, 0644); }) {}
  // An uncommitted stage is removed as staged_ goes, after the work has run.
  ~stagedSubagentMetaWrite() { pending_.Wait(); }
  // The task holds a pointer to this object, so the object must stay where it was built.
  stagedSubagentMetaWrite(const stagedSubagentMetaWrite&) = delete;
  stagedSubagentMetaWrite& operator=(const stagedSubagentMetaWrite&) = delete;

  Result<> Commit() {
    // The other thread assigns staged_, so it may be read only after the wait.
    pending_.Wait();
    if (!staged_) return Fail(staged_.error());
    return staged_->Commit();
  }

 private:
  fs::path path_;
  std::string data_;
  // Holds a failure until the task replaces it.
  Result<fileutil::StagedAtomicWrite> staged_ = Fail(Error::New("meta not staged"));
  fileutil::AsideTask pending_;  // last: it runs against the members above
};

}  // namespace

std::string bytesHash(std::string_view bytes) { return hash::Sha256Hex(bytes); }

bool isSubagentMetaDecodeError(const Error& err) { return As<metaDecodeError>(err) != nullptr; }

// Fills the meta and the capsule inside it from one spec, so that the fields they share agree.
// Surrounding space is trimmed from the ids and names, so later comparisons can use trimmed
// values.
SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, Time created, Time updated,
                          const SubagentSpec& spec) {
  SubagentMeta m;
  m.Ref = std::string(ref);
  m.Status = std::string(status);
  m.CreatedAt = created;
  m.UpdatedAt = updated;
  m.Kind = text::Trimmed(spec.Kind);
  m.Name = text::Trimmed(spec.Name);
  m.WorkspaceRoot = text::Trimmed(spec.WorkspaceRoot);
  m.ParentSession = text::Trimmed(spec.ParentSession);
  m.ParentToolCallID = text::Trimmed(spec.ParentToolCallID);
  m.Model = text::Trimmed(spec.Model);
  m.Effort = text::Trimmed(spec.Effort);
  // The prompt is hashed untrimmed, exactly as the session receives it: one more trailing newline
  // gives another hash.
  m.SystemPromptHash = bytesHash(spec.SystemPrompt);
  std::tie(m.ToolScope, m.ToolSchemaHash) = toolIdentity(spec);
  subagent::ContextCapsule& c = m.Capsule;
  c.WorkspaceRoot = m.WorkspaceRoot;
  c.Model = m.Model;
  c.Effort = m.Effort;
  c.ParentSession = m.ParentSession;
  c.ParentToolCallID = m.ParentToolCallID;
  c.ResumedFrom = text::Trimmed(spec.ResumedFrom);
  c.SystemPromptSource = subagent::systemPromptSource(spec.Kind, spec.Name, spec.SystemPrompt);
  c.SystemPromptHash = m.SystemPromptHash;
  // The capsule has no unset state for its tool list, so a missing registry becomes an empty list
  // here. Only the meta's own field tells the two cases apart.
  c.ToolScope = m.ToolScope.value_or(std::vector<std::string>{});
  c.ToolSchemaHash = m.ToolSchemaHash;
  c.Inherited.UpstreamFrom = spec.UpstreamFrom;
  // This must stay last among the capsule steps, since a field set afterwards would not be in the
  // hash.
  m.CapsuleHash = c.Hash();
  return m;
}

void SubagentRun::Release() {
  // The function is swapped out before it is called, so a second Release does nothing. Otherwise
  // it could drop a lock that someone else has taken on the same ref since.
  if (auto fn = std::exchange(release, nullptr)) fn();
}

// A blank session folder gives a null pointer, which callers must check for. Otherwise "/s" leads
// to a store in "/s/subagents"; the folder itself is made by the first save.
SubagentStorePtr NewSubagentStore(std::string_view session_dir, SubagentParentCheck destroyed,
                                  SubagentParentCheck parent_live) {
  if (text::TrimSpace(session_dir).empty()) return nullptr;
  return std::make_shared<SubagentStore>((fs::path(text::Trimmed(session_dir)) / "subagents").string(),
                                         std::move(destroyed), std::move(parent_live));
}

Result<std::string> SubagentStore::NewRef() const {
  std::array<uint8_t, 6> bytes{};
  // Without random bytes there is no ref: the error is returned instead of a name that might
  // repeat.
  QM_TRY(platform::CryptoRandom(bytes));
  const Time now = nowUTC();
  // Rounding down to whole seconds keeps fraction digits out of the text, so exactly 14 digits are
  // left for the two cuts below.
  const std::string iso = text::RFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));  // 2026-12-14T17:40:48Z
  std::string digits;
  for (char c : iso)
    if (c >= '0' && c <= '9') digits += c;
  // The time in the example above gives "sa_20261214_174048_000000000_", followed by 12 hex
  // digits. The nine zeros are fixed, so only the six random bytes tell apart refs made in the
  // same second.
  std::string out = "sa_" + digits.substr(0, 8) + "_" + digits.substr(8, 6) + "_000000000_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reserves a ref within this store object and never waits: a ref already held fails at once. The
// set lives in memory, so another store or process on the same folder does not see it.
Result<std::function<void()>> SubagentStore::Lock(std::string_view ref_in) {
  const std::string ref(ref_in);
  if (!refAcceptable(ref)) return Fail(invalidRef(ref));
  std::lock_guard lock(mu_);
  if (!locked_.insert(ref).second)
    return Fail(Error::New(text::Sprintf("subagent reference %q is already running; retry after it finishes", ref)));
  // The returned function points at this store, which must outlive it. It has to be called once
  // for the ref to become usable again.
  return std::function<void()>([this, ref] {
    std::lock_guard l(mu_);
    locked_.erase(ref);
  });
}

std::pair<std::string, bool> SubagentStore::parentSessionPath(std::string_view id_in) const {
  const std::string id = text::Trimmed(id_in);
  // The id must be a plain file name, so that the path stays in the session folder. "a/b" fails
  // because its last part is "b", and the backslash is tested separately because POSIX paths treat
  // it as an ordinary character.
  if (id.empty() || id == "." || id == ".." || fs::path(id).filename().string() != id || id.find('\\') != std::string::npos)
    return {"", false};
  // For a store in "/s/subagents", the id "parent-1" gives "/s/parent-1.jsonl".
  return {(fs::path(dir_).parent_path() / (id + ".jsonl")).string(), true};
}

bool SubagentStore::parentDestroyed(std::string_view parent) const {
  // Without a callback no parent counts as destroyed. The callback receives the trimmed id,
  // whereas the live check in the cleanup receives a path.
  return destroyed_ && destroyed_(text::Trimmed(parent));
}

// Builds the run in memory and writes nothing. The ref stays locked until the run's Release, and a
// caller that wants the run visible on disk while it works calls MarkRunning.
Result<SubagentRunPtr> SubagentStore::PrepareFresh(const SubagentSpec& spec) {
  if (text::TrimSpace(spec.ParentSession).empty())
    return Fail(Error::New("subagent transcript parent session is required"));
  QM_ASSIGN_OR_RETURN(std::string ref, NewRef());
  QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
  const Time now = nowUTC();
  auto run = std::make_shared<SubagentRun>();
  run->Ref = ref;
  run->Meta = metaFromSpec(ref, "running", now, now, spec);
  run->Session = std::make_shared<Session>();
  // An empty prompt adds no system message, so the transcript then starts with whatever the caller
  // adds first.
  if (!spec.SystemPrompt.empty()) {
    provider::Message sys;
    sys.Role = "system";
    sys.Content = spec.SystemPrompt;
    run->Session->Add(std::move(sys));
  }
  // The run refers to this store both here and in its release function, so the store must outlive
  // the run.
  run->Store = this;
  run->release = std::move(release);
  return run;
}

Result<> SubagentStore::MarkRunning(const SubagentRun& run) {
  if (run.Ref.empty() || parentDestroyed(run.Meta.ParentSession)) return Ok();
  // The status and time change on a copy. The caller's run is const and keeps its old update time.
  SubagentMeta m = run.Meta;
  m.Status = "running";
  m.UpdatedAt = nowUTC();
  return SaveMeta(m);
}

// Writes the branch metadata only when none exists, so a creation time already stored is never
// replaced. An empty Error means success, here and in the transcript helpers below.
Error SubagentStore::ensureBranchCreatedAt(const SubagentRun& run) const {
  if (run.Ref.empty()) return Error();
  const std::string path = (fs::path(dir_) / (run.Ref + ".jsonl")).string();
  auto loaded = store::LoadBranchMeta(path);
  if (!loaded) return loaded.error();
  if (loaded->found) return Error();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Error::New("create " + dir_ + ": " + ec.message());
  store::BranchMeta bm;
  bm.ID = store::BranchID(path);
  bm.CreatedAt = text::IsZeroTime(run.Meta.CreatedAt) ? nowUTC() : run.Meta.CreatedAt;
  auto saved = store::SaveBranchMetaPreserveUpdated(path, bm);
  return saved ? Error() : saved.error();
}

Error SubagentStore::saveTranscript(const SubagentRun& run) const {
  // The save makes the folder itself when it is missing.
  auto saved = run.Session->Save((fs::path(dir_) / (run.Ref + ".jsonl")).string());
  return saved ? Error() : saved.error();
}

// Saves the transcript together with its branch metadata and returns every error met, an empty
// list meaning success. A caller that already knows whether the files exist passes fresh; with no
// value the disk is asked.
std::vector<Error> SubagentStore::saveTranscriptWithBranch(const SubagentRun& run, std::optional<bool> fresh) const {
  store::SessionFolderMemo folders;  // the branch metadata and the save key the same folder
  // A run without a session still gets its branch metadata.
  if (!run.Session) {
    if (Error e = ensureBranchCreatedAt(run)) return {e};
    return {};
  }
  const std::string path = (fs::path(dir_) / (run.Ref + ".jsonl")).string();
  auto loaded = store::LoadBranchMeta(path);
  if (!loaded) return {loaded.error()};
  // With branch metadata in place there is nothing to seed, and the transcript may already be
  // named by a meta. It is saved the plain way, without putting off its syncs.
  if (loaded->found) {
    if (Error e = saveTranscript(run)) return {e};
    return {};
  }
  // A transcript with no file yet is named by no meta until this save's
  // meta follows it: the order of its own files on the device does not
  // matter until then, so they are synced all at once at the end.
  std::optional<fileutil::osfile::FileSyncBatch> syncs;
  if (fresh ? *fresh : freshTranscript(run)) syncs.emplace();
  // The save's first revision record carries the branch metadata, so the
  // file is written and synced once instead of twice.
  store::BranchMeta bm;
  bm.ID = store::BranchID(path);
  bm.CreatedAt = text::IsZeroTime(run.Meta.CreatedAt) ? nowUTC() : run.Meta.CreatedAt;
  // The seed must be alive while the transcript is saved, because that save is what picks it up.
  store::ScopedBranchMetaSeed seed(path, std::move(bm));
  std::vector<Error> errs;
  // An error is noted and the steps go on, so the branch metadata and the flush below still get
  // their turn.
  if (Error e = saveTranscript(run)) errs.push_back(e);
  // A save that stopped before its record still leaves the branch metadata.
  if (!seed.Consumed()) {
    if (Error e = ensureBranchCreatedAt(run)) errs.push_back(e);
  }
  if (syncs) {
    if (auto r = syncs->Flush(); !r) errs.push_back(r.error());
  }
  return errs;
}

// Both the transcript and its event log must be absent. Links are not followed, so a dangling link
// counts as present. A lookup that fails for another reason, such as missing permission, also
// counts as present, which leads to the stricter save.
bool SubagentStore::freshTranscript(const SubagentRun& run) const {
  const std::string path = (fs::path(dir_) / (run.Ref + ".jsonl")).string();
  auto absent = [](const std::string& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  };
  return absent(path) && absent(store::SessionEventLog(path));
}

std::vector<std::pair<std::string, Error>> SubagentSaveGroup::Commit() {
  std::vector<stagedMeta> metas;
  {
    std::lock_guard l(mu_);
    // Taking the list under the lock means that a second Commit finds nothing to write again, and
    // that the lock is not held during the disk work.
    metas.swap(metas_);
  }
  std::vector<std::pair<std::string, Error>> lost;
  // Every transcript (and staged meta) on the device before any meta names one.
  if (auto flushed = syncs_.Flush(); !flushed) {
    // The flush is shared, so its failure cannot be pinned on one run, and every ref is reported
    // lost.
    for (const auto& m : metas) lost.emplace_back(m.ref, flushed.error());
    return lost;  // the staged metas are removed as they go
  }
  // The renames below share one flush of the folder, instead of one for each meta.
  fileutil::osfile::DirSyncBatch folder;
  for (auto& m : metas) {
    // No meta reappears once the parent's files are being removed.
    if (m.store->parentDestroyed(m.parent)) continue;
    if (auto r = m.write.Commit(); !r) lost.emplace_back(m.ref, r.error());
  }
  (void)folder.Flush();  // best effort, as each meta write alone
  return lost;
}

// Puts the transcript on the device before a meta calls it completed. With a group, success means
// only that the run is staged, and the caller must look at what Commit returns. A run with no ref
// or a destroyed parent also returns success, with nothing written.
Result<> SubagentStore::SaveCompleted(SubagentRun& run, SubagentSaveGroup* group) {
  if (run.Ref.empty() || parentDestroyed(run.Meta.ParentSession)) return Ok();
  // The new state is built on a copy, so a transcript that fails to save leaves the run's own meta
  // unchanged.
  SubagentMeta done = run.Meta;
  done.Status = "completed";
  done.UpdatedAt = nowUTC();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
  // Only a new transcript may join the group, since no meta names it yet and its syncs can wait. A
  // resumed one takes the path below and is finished before this call returns, even when a group
  // was passed.
  if (group && freshTranscript(run)) {
    // Stays open until the meta is staged, so the syncs of the transcript and of the meta's
    // temporary file all go to the group.
    fileutil::osfile::FileSyncBatch joined(group->syncs_);
    if (auto errs = saveTranscriptWithBranch(run, true); !errs.empty()) return Fail(Error::Join(std::move(errs)));
    QM_ASSIGN_OR_RETURN(fileutil::StagedAtomicWrite staged,
                        fileutil::StagedAtomicWrite::Stage(metaPath(done.Ref), encodeMeta(done), 0644));
    run.Meta = std::move(done);
    std::lock_guard l(group->mu_);
    // The group keeps a pointer to this store, which must still exist when Commit runs. The ref
    // and parent are read from run.Meta because done has been moved from.
    group->metas_.push_back({this, run.Meta.Ref, run.Meta.ParentSession, std::move(staged)});
    return Ok();
  }
  // Staging starts here and runs beside the transcript save. An early return below drops the
  // stage, and the old meta, if there was one, stays in place.
  stagedSubagentMetaWrite meta(metaPath(done.Ref), encodeMeta(done));
  {
    // The transcript's files share one flush of their folder, made before the meta says completed.
    fileutil::osfile::DirSyncBatch batch;
    if (auto errs = saveTranscriptWithBranch(run); !errs.empty()) return Fail(Error::Join(std::move(errs)));
    // A failed folder flush also returns before the commit, as the transcript's name might not
    // survive a power loss.
    QM_TRY(batch.Flush());
  }
  run.Meta = std::move(done);
  return meta.Commit();
}

// Unlike SaveCompleted, this goes on after an error and reports them all joined at the end.
Result<> SubagentStore::SaveFailed(SubagentRun& run) {
  if (run.Ref.empty() || parentDestroyed(run.Meta.ParentSession)) return Ok();
  std::vector<Error> errs;
  run.Meta.Status = "failed";
  run.Meta.UpdatedAt = nowUTC();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
  // The meta is encoded here on the calling thread, so the status and time must be set before this
  // line.
  stagedSubagentMetaWrite meta(metaPath(run.Meta.Ref), encodeMeta(run.Meta));
  {
    fileutil::osfile::DirSyncBatch batch;
    for (auto& e : saveTranscriptWithBranch(run)) errs.push_back(std::move(e));
    if (auto r = batch.Flush(); !r) errs.push_back(r.error());
  }
  // The meta is put in place even if the transcript was lost. That breaks no promise, as
  // ReadFinalAnswer opens transcripts of completed runs only.
  if (auto r = meta.Commit(); !r) errs.push_back(r.error());
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

std::filesystem::path SubagentStore::metaPath(std::string_view ref) const {
  return fs::path(dir_) / (std::string(ref) + std::string(kSubagentMetaSuffix));
}

Result<> SubagentStore::SaveMeta(const SubagentMeta& meta) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
  return fileutil::AtomicWriteFileStrict(metaPath(meta.Ref), encodeMeta(meta), 0644);
}

// Saves a meta with an optional transcript: a null session writes the meta alone and keeps the
// status asked for.
Result<> SubagentStore::SaveRun(SubagentMeta meta, std::string_view status, const Session* session) {
  Error transcript;
  if (session) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return Fail(Error::New("create " + dir_ + ": " + ec.message()));
    fileutil::osfile::DirSyncBatch batch;
    // Save is not const, so the session may change here despite the const pointer, and the caller
    // must not use it on another thread meanwhile.
    if (auto r = const_cast<Session*>(session)->Save((fs::path(dir_) / (meta.Ref + ".jsonl")).string()); !r)
      transcript = r.error();
    // The first error is kept, so a failed flush does not hide a failed save.
    if (auto r = batch.Flush(); !r && !transcript) transcript = r.error();
  }
  // A run whose transcript did not reach the disk cannot be read back: failed.
  meta.Status = transcript ? "failed" : std::string(status);
  meta.UpdatedAt = nowUTC();
  if (text::IsZeroTime(meta.CreatedAt)) meta.CreatedAt = meta.UpdatedAt;
  // The meta is written in both cases. If both writes fail, the transcript's error is the one
  // returned.
  Result<> saved = SaveMeta(meta);
  if (transcript) return Fail(transcript);
  return saved;
}

Result<SubagentMeta> SubagentStore::LoadMeta(std::string_view ref) const {
  if (!refAcceptable(ref)) return Fail(invalidRef(ref));
  auto raw = fileutil::osfile::ReadFileLimited(fs::path(dir_) / (std::string(ref) + std::string(kSubagentMetaSuffix)),
                                               kMaxStoredMetaBytes);
  // The cause stays wrapped, which is how callers can still recognise a missing file.
  if (!raw) return Fail(text::GoErrorf("load subagent metadata %q: %w", ref, raw.error()));
  return decodeMeta(ref, fileutil::encoding::DecodeToUTF8(*raw));
}

// Works in two passes: the first collects candidates without a lease, the second rereads and
// changes them while holding the parent's. Returns how many metas were rewritten.
Result<int> SubagentStore::CleanupStaleRunning() const {
  std::error_code ec;
  const auto st = fs::status(dir_, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing folder may show as a file type alone or with an error code as well; both mean
    // there is nothing to settle.
    if (!ec || ec == std::errc::no_such_file_or_directory) return 0;
    return Failf("inspect {}: {}", dir_, ec.message());
  }
  if (st.type() != fs::file_type::directory)
    return Fail(Error::New(text::Sprintf("subagent store path %q is not a directory", dir_)));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> refs, metaRefs(dir_));
  // Running metas by parent id, in byte order.
  std::map<std::string, std::vector<std::string>> stale;
  for (const std::string& ref : refs) {
    auto m = LoadMeta(ref);
    if (!m) {
      // Gone meanwhile, or not a meta of ours: the rest still gets settled.
      if (!fileutil::osfile::IsNotExist(m.error()))
        log::Warn("subagent store: skipping an unreadable meta file", {{"ref", ref}, {"err", m.error()}});
      continue;
    }
    if (m->Status != "running") continue;
    // An id that cannot name a session file has no lease to take, so its runs are left alone.
    if (!parentSessionPath(m->ParentSession).second) continue;
    // Grouping by the trimmed id lets one lease cover all of a parent's runs.
    stale[text::Trimmed(m->ParentSession)].push_back(ref);
  }
  const Time now = nowUTC();
  int changed = 0;
  for (const auto& [parent, parentRefs] : stale) {
    const std::string path = parentSessionPath(parent).first;
    // This check gets the parent's file path and comes before the lease, so a live parent's lease
    // is not even tried.
    if (parentLive_ && parentLive_(path)) continue;
    auto lease = store::TryAcquireSessionLease(path);
    if (!lease) {
      // A held lease is the normal sign of a parent in use and is skipped quietly; other errors
      // are logged.
      if (!Is(lease.error(), store::ErrSessionLeaseHeld))
        log::Warn("subagent store: cannot take a parent's lease; its runs stay as they are",
                  {{"parent", parent}, {"err", lease.error()}});
      continue;
    }
    for (const std::string& ref : parentRefs) {
      if (auto& hook = cleanupRereadHook()) hook(parent, ref);
      auto m = LoadMeta(ref);
      // The first read is out of date by now. A run that was running then and completed before the
      // lease was taken is skipped here, where writing the old copy back would turn a finished run
      // into an interrupted one.
      if (!m || m->Status != "running" || text::Trimmed(m->ParentSession) != parent) continue;
      m->Status = "interrupted";
      m->UpdatedAt = now;
      if (auto w = SaveMeta(*m); !w) {
        log::Warn("subagent store: cannot mark a run interrupted", {{"ref", ref}, {"err", w.error()}});
        continue;
      }
      ++changed;
    }
    (*lease)->Release();
  }
  return changed;
}

Result<std::vector<std::string>> SubagentStore::storedMetaRefs() const { return metaRefs(dir_); }

// Lists the runs of a session and of its ancestors, so a branched conversation still sees what was
// started before the branch. An empty workspace turns that filter off.
Result<std::vector<SubagentMeta>> SubagentStore::ListForParent(std::string_view parent_in,
                                                               std::string_view workspace_in) const {
  const std::string parent = text::Trimmed(parent_in), workspace = text::Trimmed(workspace_in);
  if (parent.empty()) return Fail(Error::New("subagent listing requires a persisted parent session"));
  std::vector<SubagentMeta> out;
  QM_ASSIGN_OR_RETURN(std::vector<std::string> refs, metaRefs(dir_));
  // Each owner's lineage is walked once per listing.
  std::map<std::string, bool> owned{{parent, true}};
  for (const std::string& ref : refs) {
    auto m = LoadMeta(ref);
    if (!m) {
      // One damaged or vanished meta does not spoil the listing, but a read that fails for another
      // reason ends it.
      if (isSubagentMetaDecodeError(m.error()) || fileutil::osfile::IsNotExist(m.error())) continue;
      return Fail(m.error());
    }
    if (!workspace.empty() && workspace != text::Trimmed(m->WorkspaceRoot)) continue;
    const std::string owner = text::Trimmed(m->ParentSession);
    if (owner.empty()) continue;
    auto known = owned.find(owner);
    if (known == owned.end()) {
      auto ok = isAncestorSession(owner, parent);
      // A lineage that cannot be checked counts as not owned, and the run is left out.
      // ReadFinalAnswer reports the same failure as an error.
      known = owned.emplace(owner, ok && *ok).first;
    }
    if (!known->second) continue;
    out.push_back(std::move(*m));
  }
  // Newest first. Equal times are common, since one cleanup pass stamps all its runs alike, and
  // the ref then decides, higher first.
  std::sort(out.begin(), out.end(), [](const SubagentMeta& a, const SubagentMeta& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Ref > b.Ref;
  });
  return out;
}

// Gives the last answer of a completed run to its own session or a descendant of it. It holds the
// ref's lock throughout, so a run not yet released by this store is refused.
Result<std::string> SubagentStore::ReadFinalAnswer(std::string_view ref_in, std::string_view parent_in,
                                                   std::string_view workspace_in) {
  const std::string ref = text::Trimmed(ref_in), parent = text::Trimmed(parent_in);
  if (parent.empty()) return Fail(Error::New("subagent result parent session is required"));
  QM_ASSIGN_OR_RETURN(std::function<void()> release, Lock(ref));
  // Frees the ref on every return path below.
  struct releaser {
    std::function<void()> fn;
    ~releaser() { fn(); }
  } hold{std::move(release)};
  QM_ASSIGN_OR_RETURN(SubagentMeta m, LoadMeta(ref));
  if (const std::string owner = text::Trimmed(m.ParentSession); owner != parent) {
    auto ok = isAncestorSession(owner, parent);
    if (!ok) return Fail(text::GoErrorf("subagent reference %q ownership could not be verified: %w", ref, ok.error()));
    if (!*ok)
      return Fail(Error::New(
          text::Sprintf("subagent reference %q does not belong to the current conversation lineage", ref)));
  }
  const std::string workspace = text::Trimmed(workspace_in);
  if (!workspace.empty() && workspace != text::Trimmed(m.WorkspaceRoot))
    return Fail(Error::New(text::Sprintf("subagent reference %q belongs to a different workspace", ref)));
  if (m.Status != "completed")
    return Fail(
        Error::New(text::Sprintf("subagent reference %q is %s; only completed results can be read", ref, m.Status)));
  auto session = store::LoadSession((fs::path(dir_) / (ref + ".jsonl")).string());
  if (!session) return Fail(text::GoErrorf("load subagent transcript %q: %w", ref, session.error()));
  const auto msgs = (*session)->Snapshot();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // Walks back from the end past blank replies: after "A" and then an empty assistant message,
    // the result is "A". The text is returned untrimmed.
    if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) return it->Content;
  }
  return Fail(Error::New(text::Sprintf("subagent reference %q has no final assistant answer", ref)));
}

// Keeps the earlier hook and puts it back on destruction, so nested scopes must end in reverse
// order.
ScopedCleanupRereadHook::ScopedCleanupRereadHook(std::function<void(std::string_view, std::string_view)> hook)
    : previous_(std::exchange(cleanupRereadHook(), std::move(hook))) {}
ScopedCleanupRereadHook::~ScopedCleanupRereadHook() { cleanupRereadHook() = std::move(previous_); }

}  // namespace qm::agent
