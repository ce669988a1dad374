#include "checkpoint/store.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "platform/random.h"
#include "text/quote.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int64_t kMaxRecordBytes = int64_t{64} << 20;
constexpr auto kPlanLifetime = std::chrono::minutes(10);
constexpr std::string_view kNoFileCaptures = "no file captures";
constexpr std::string_view kBoundaryUnavailable = "conversation boundary unavailable";

Time now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

std::string newID(std::string_view prefix) {
  std::array<uint8_t, 8> b{};
  if (!platform::CryptoRandom(b)) {
    const auto t = static_cast<uint64_t>(now().time_since_epoch().count());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  }
  return std::string(prefix) + hash::HexEncode(b);
}

ojson gapsJSON(const std::vector<CoverageGap>& gaps) {
  ojson a = ojson::array();
  for (const auto& g : gaps)
    a.push_back({{"reason", g.Reason}, {"detail", g.Detail}, {"tool", g.Tool}, {"path", g.Path}});
  return a;
}

ojson writersJSON(const std::vector<ActiveWriter>& ws) {
  ojson a = ojson::array();
  for (const auto& w : ws) {
    a.push_back({{"id", w.ID}, {"turn", w.Turn}, {"start", text::RFC3339UTC(w.Start)}, {"kind", w.Kind}});
  }
  return a;
}

ojson conflictsJSON(const std::vector<RewindConflict>& cs) {
  ojson a = ojson::array();
  for (const auto& c : cs) a.push_back({{"path", c.Path}, {"reason", c.Reason}, {"detail", c.Detail}});
  return a;
}

ojson metaJSON(const Meta& m) {
  return {{"turn", m.Turn},
          {"time", text::RFC3339UTC(m.Time)},
          {"prompt", m.Prompt},
          {"msg_index", m.MsgIndex},
          {"paths", m.Paths},
          {"coverage", m.Coverage},
          {"coverage_gaps", gapsJSON(m.CoverageGaps)},
          {"expired_payload", m.ExpiredPayload},
          {"active_writers", writersJSON(m.ActiveWriters)},
          {"legacy", m.Legacy},
          {"can_undo_files", m.CanUndoFiles},
          {"disabled_reason", m.DisabledReason}};
}

std::string str(const njson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const njson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool flag(const njson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
Time timeOf(const njson& j, const char* key) {
  auto t = text::ParseRFC3339(str(j, key));
  return t ? *t : Time{};
}

Meta metaFromJSON(const njson& j) {
  Meta m;
  m.Turn = num(j, "turn");
  m.Time = timeOf(j, "time");
  m.Prompt = str(j, "prompt");
  m.MsgIndex = num(j, "msg_index");
  if (auto it = j.find("paths"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_string()) m.Paths.push_back(p.get<std::string>());
    }
  }
  m.Coverage = str(j, "coverage");
  if (auto it = j.find("coverage_gaps"); it != j.end() && it->is_array()) {
    for (const auto& g : *it)
      m.CoverageGaps.push_back({str(g, "reason"), str(g, "detail"), str(g, "tool"), str(g, "path")});
  }
  if (auto it = j.find("active_writers"); it != j.end() && it->is_array()) {
    for (const auto& w : *it)
      m.ActiveWriters.push_back({str(w, "id"), num(w, "turn"), timeOf(w, "start"), str(w, "kind")});
  }
  m.ExpiredPayload = flag(j, "expired_payload");
  m.Legacy = flag(j, "legacy");
  m.CanUndoFiles = flag(j, "can_undo_files");
  m.DisabledReason = str(j, "disabled_reason");
  return m;
}

Result<std::string> encodeRecord(const Meta& meta, const std::map<std::string, FileState>& files) {
  ojson j = metaJSON(meta);
  ojson f = ojson::object();
  for (const auto& [path, s] : files) {
    f[path] = {{"exists", s.Exists}, {"blob", s.Blob},     {"encoding", s.Encoding},
               {"mode", s.Mode},     {"sha256", s.SHA256}, {"owned", s.Owned}};
  }
  j["files"] = std::move(f);
  return json::Encode(j, json::FileOptions());
}

std::map<std::string, FileState> filesFromJSON(const njson& j) {
  std::map<std::string, FileState> out;
  auto it = j.find("files");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [path, s] : it->items()) {
    FileState f;
    f.Exists = flag(s, "exists");
    f.Blob = str(s, "blob");
    f.Encoding = str(s, "encoding");
    f.Mode = static_cast<uint32_t>(num(s, "mode"));
    f.SHA256 = str(s, "sha256");
    f.Owned = flag(s, "owned");
    out[path] = std::move(f);
  }
  return out;
}

bool validUTF8(std::string_view s) {
  for (char c : s) {
    if (c == '\0') return false;
  }
  return true;
}

}  // namespace

Result<std::string> ToJSON(const Meta& m) { return json::Encode(metaJSON(m)); }

Result<std::string> ToJSON(const RewindPlan& p) {
  ojson j{{"plan_id", p.PlanID},
          {"turn", p.Turn},
          {"scope", p.Scope},
          {"session_revision", p.SessionRevision},
          {"boundary_index", p.BoundaryIndex},
          {"has_boundary", p.HasBoundary},
          {"can_files", p.CanFiles},
          {"can_conversation", p.CanConversation},
          {"disabled_reason", p.DisabledReason},
          {"coverage", p.Coverage},
          {"coverage_gaps", gapsJSON(p.CoverageGaps)},
          {"conflicts", conflictsJSON(p.Conflicts)},
          {"files", p.Files},
          {"path", p.Path},
          {"created_at", text::RFC3339UTC(p.CreatedAt)}};
  return json::Encode(j);
}

Result<std::string> ToJSON(const RewindResult& r) {
  ojson j{{"ok", r.OK},
          {"undo_available", r.UndoAvailable},
          {"transaction_id", r.TransactionID},
          {"written", r.Written},
          {"deleted", r.Deleted},
          {"files", r.Files},
          {"conversation_ok", r.ConversationOK},
          {"error", r.Error},
          {"conflicts", conflictsJSON(r.Conflicts)}};
  return json::Encode(j);
}

TurnStore::TurnStore(std::string folder, std::string workspace_root)
    : folder_(std::move(folder)), root_(std::move(workspace_root)) {
  load();
}

TurnStorePtr New(std::string folder, std::string workspace_root) {
  auto s = std::make_shared<TurnStore>(std::move(folder), std::move(workspace_root));
  for (const auto& line : s->recoverTransactions(nullptr))
    log::Info("checkpoint: transaction recovery", {{"result", line}});
  return s;
}

std::string TurnStore::turnFile(int64_t turn) const {
  return (fs::path(folder_) / ("turn-" + std::to_string(turn) + ".json")).string();
}

std::string TurnStore::txnFile(std::string_view id) const {
  return (fs::path(folder_) / ("txn-" + std::string(id) + ".json")).string();
}

std::string TurnStore::resolve(std::string_view path) const {
  fs::path p(path);
  if (p.is_relative() && !root_.empty()) p = fs::path(root_) / p;
  return p.lexically_normal().string();
}

void TurnStore::load() {
  if (folder_.empty()) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("turn-") || !name.ends_with(".json")) continue;
    auto data = fileutil::osfile::ReadFileLimited(e.path(), kMaxRecordBytes);
    if (!data) continue;
    auto j = json::Decode(*data);
    if (!j || !j->is_object()) {
      log::Warn("checkpoint: skipping unreadable checkpoint", {{"path", e.path().string()}});
      continue;
    }
    turnRecord r{metaFromJSON(*j), filesFromJSON(*j)};
    turns_[r.meta.Turn] = std::move(r);
  }
  for (const auto& e : fs::directory_iterator(fs::path(folder_) / "blobs", ec)) {
    std::error_code sec;
    blobBytes_ += static_cast<int64_t>(fs::file_size(e.path(), sec));
  }
}

Error TurnStore::persistLocked(const turnRecord& r) {
  if (folder_.empty()) return Error();
  auto body = encodeRecord(r.meta, r.files);
  if (!body) return body.error();
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (auto w = fileutil::AtomicWriteFileStrict(turnFile(r.meta.Turn), *body, 0644); !w) return w.error();
  return Error();
}

int64_t TurnStore::NextTurn() const {
  std::lock_guard lock(mu_);
  int64_t next = turns_.empty() ? 0 : turns_.rbegin()->first + 1;
  if (current_) next = std::max(next, *current_ + 1);
  return next;
}

std::map<int64_t, int64_t> TurnStore::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  for (const auto& [turn, r] : turns_) out[turn] = r.meta.MsgIndex;
  return out;
}

void TurnStore::Begin(int64_t turn, std::string_view prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  turnRecord r;
  r.meta.Turn = turn;
  r.meta.Time = now();
  r.meta.Prompt = std::string(prompt);
  r.meta.MsgIndex = msg_index;
  r.meta.Coverage = "complete";
  r.meta.ActiveWriters = activeWriters_;
  turns_[turn] = std::move(r);
  current_ = turn;
  if (Error e = persistLocked(turns_[turn])) log::Warn("checkpoint: persist checkpoint", {{"err", e}});
  applyRetentionLocked();
}

void TurnStore::applyRetentionLocked() {
  while (turns_.size() > static_cast<size_t>(kRetention)) {
    auto oldest = turns_.begin();
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove(turnFile(oldest->first), ec);
    }
    turns_.erase(oldest);
  }
}

std::vector<Meta> TurnStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const auto& [turn, r] : turns_) {
    Meta m = r.meta;
    m.CanUndoFiles = false;
    if (m.DisabledReason.empty()) m.DisabledReason = std::string(kNoFileCaptures);
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<FileState, bool> TurnStore::FileStateOf(std::string_view path) const {
  const std::string key = resolve(path);
  std::lock_guard lock(mu_);
  for (const auto& [turn, r] : turns_) {
    auto it = r.files.find(key);
    if (it == r.files.end()) continue;
    FileState s = it->second;
    if (!s.Blob.empty()) {
      if (folder_.empty()) {
        if (auto b = memBlobs_.find(s.Blob); b != memBlobs_.end()) s.Content = b->second;
      } else if (auto data = fileutil::osfile::ReadFile(fs::path(folder_) / "blobs" / s.Blob)) {
        s.Content = std::move(*data);
      }
    }
    return {std::move(s), true};
  }
  return {FileState{}, false};
}

void TurnStore::CaptureBeforeFromChange(std::string_view tool, std::string_view /*source*/, std::string_view /*writer*/,
                                        int64_t turn, bool /*background*/, const diff::Change& change) {
  if (change.Path.empty()) return;
  const std::string key = resolve(change.Path);
  std::unique_lock lock(mu_);
  const int64_t owner = turns_.contains(turn) ? turn : current_.value_or(-1);
  auto rec = turns_.find(owner);
  if (rec == turns_.end()) return;
  if (rec->second.files.contains(key)) return;
  FileState s;
  s.Owned = true;
  auto info = fileutil::osfile::Stat(key);
  if (info && info->is_regular) {
    auto data = fileutil::osfile::ReadFile(key);
    if (!data) {
      lock.unlock();
      RecordGap("capture_failed", data.error().Message(), tool, key);
      return;
    }
    const int64_t size = static_cast<int64_t>(data->size());
    if (blobBytes_ + size > kBlobQuota) {
      lock.unlock();
      RecordGap("blob_quota", "checkpoint blob quota reached", tool, key);
      return;
    }
    s.Exists = true;
    s.Mode = info->mode;
    s.SHA256 = hash::Sha256Hex(*data);
    s.Blob = s.SHA256;
    s.Encoding = validUTF8(*data) ? "utf-8" : "binary";
    if (folder_.empty()) {
      if (memBlobs_.emplace(s.Blob, *data).second) blobBytes_ += size;
    } else {
      const fs::path blob = fs::path(folder_) / "blobs" / s.Blob;
      std::error_code ec;
      if (!fs::exists(blob, ec)) {
        fs::create_directories(blob.parent_path(), ec);
        if (auto w = fileutil::AtomicWriteFileStrict(blob, *data, 0600); !w) {
          lock.unlock();
          RecordGap("capture_failed", w.error().Message(), tool, key);
          return;
        }
        blobBytes_ += size;
      }
    }
  }
  rec->second.files[key] = s;
  rec->second.meta.Paths.push_back(key);
  if (Error e = persistLocked(rec->second)) log::Warn("checkpoint: persist checkpoint", {{"err", e}});
}

void TurnStore::RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                          std::string_view path) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  auto rec = turns_.find(*current_);
  if (rec == turns_.end()) return;
  CoverageGap g{std::string(reason), std::string(detail), std::string(tool), std::string(path)};
  auto& gaps = rec->second.meta.CoverageGaps;
  if (std::find(gaps.begin(), gaps.end(), g) != gaps.end()) return;
  gaps.push_back(std::move(g));
  rec->second.meta.Coverage = "partial";
  if (Error e = persistLocked(rec->second)) log::Warn("checkpoint: persist checkpoint", {{"err", e}});
}

Error TurnStore::TruncateFrom(int64_t turn) {
  std::lock_guard lock(mu_);
  for (auto it = turns_.lower_bound(turn); it != turns_.end();) {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove(turnFile(it->first), ec);
      if (ec) return Errorf("remove checkpoint turn {}: {}", it->first, ec.message());
    }
    it = turns_.erase(it);
  }
  if (current_ && *current_ >= turn) current_.reset();
  return Error();
}

void TurnStore::SetActiveWriters(std::vector<ActiveWriter> writers) {
  std::lock_guard lock(mu_);
  activeWriters_ = std::move(writers);
  if (current_) {
    if (auto rec = turns_.find(*current_); rec != turns_.end()) rec->second.meta.ActiveWriters = activeWriters_;
  }
}

Result<std::string> TurnStore::backupLocked(int64_t from) const {
  ojson a = ojson::array();
  for (auto it = turns_.lower_bound(from); it != turns_.end(); ++it) {
    auto body = encodeRecord(it->second.meta, it->second.files);
    if (!body) return Fail(body.error());
    a.push_back(*body);
  }
  return json::Encode(a);
}

Error TurnStore::restoreCheckpointBackup(std::string_view backup) {
  auto a = json::Decode(backup);
  if (!a) return a.error();
  if (!a->is_array()) return Error::New("checkpoint backup is not a list");
  std::lock_guard lock(mu_);
  for (const auto& item : *a) {
    if (!item.is_string()) continue;
    auto j = json::Decode(item.get<std::string>());
    if (!j || !j->is_object()) continue;
    turnRecord r{metaFromJSON(*j), filesFromJSON(*j)};
    const int64_t turn = r.meta.Turn;
    turns_[turn] = std::move(r);
    if (Error e = persistLocked(turns_[turn])) return e;
  }
  return Error();
}

Result<RewindPlan> TurnStore::PrepareRewind(int64_t turn, int scope, int64_t session_revision, int64_t boundary,
                                            bool has_boundary) {
  std::lock_guard lock(mu_);
  const Time t = now();
  std::erase_if(plans_, [&](const auto& kv) { return t - kv.second.CreatedAt > kPlanLifetime; });
  RewindPlan p;
  p.PlanID = newID("rw-");
  p.Turn = turn;
  p.Scope = scope;
  p.SessionRevision = session_revision;
  p.BoundaryIndex = boundary;
  p.HasBoundary = has_boundary;
  p.CreatedAt = t;
  p.Coverage = "complete";
  for (auto it = turns_.lower_bound(turn); it != turns_.end(); ++it) {
    for (const auto& g : it->second.meta.CoverageGaps) p.CoverageGaps.push_back(g);
  }
  if (!p.CoverageGaps.empty()) p.Coverage = "partial";
  const bool code = scope == 0 || scope == 2;
  const bool conversation = scope == 1 || scope == 2;
  p.CanConversation = conversation && has_boundary;
  p.CanFiles = false;
  if (code) {
    p.DisabledReason = std::string(kNoFileCaptures);
  } else if (!p.CanConversation) {
    p.DisabledReason = std::string(kBoundaryUnavailable);
  }
  if (!activeWriters_.empty()) {
    p.CanFiles = false;
    p.DisabledReason = "active background writer";
  }
  plans_[p.PlanID] = p;
  return p;
}

Error TurnStore::ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) return Errorf("unknown or expired plan {}", text::Quote(plan_id));
  if (it->second.SessionRevision != session_revision) return Error::New("conversation changed since preview");
  return Error();
}

Error TurnStore::writeTxn(std::string_view id, std::string_view body) {
  if (folder_.empty()) return Error();
  std::error_code ec;
  fs::create_directories(folder_, ec);
  auto w = fileutil::AtomicWriteFileStrict(txnFile(id), body, 0644);
  return w ? Error() : w.error();
}

void TurnStore::removeTxn(std::string_view id) {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove(txnFile(id), ec);
}

namespace {
Result<std::string> txnBody(std::string_view id, std::string_view state, int64_t turn, int64_t boundary,
                            bool conversation, std::string_view forward, std::string_view backup) {
  ojson j{
      {"id", id},           {"state", state},  {"turn", turn}, {"boundary", boundary}, {"conversation", conversation},
      {"forward", forward}, {"backup", backup}};
  return json::Encode(j, json::FileOptions());
}
}  // namespace

std::pair<RewindResult, Error> TurnStore::CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                                  ConversationApplier& applier) {
  RewindResult res;
  auto refuse = [&](std::string text) {
    res.Error = text;
    return std::pair{res, Error::New(std::move(text))};
  };
  RewindPlan plan;
  std::string backup;
  std::string prevCommitted;
  {
    std::lock_guard lock(mu_);
    auto it = plans_.find(std::string(plan_id));
    if (it == plans_.end()) return refuse(fmt::format("unknown or expired plan {}", text::Quote(plan_id)));
    plan = it->second;
    plans_.erase(it);
    if (!activeWriters_.empty()) {
      res.Conflicts.push_back({"", "active_writer", "active background writer"});
      return refuse("active background writer");
    }
    const bool code = plan.Scope == 0 || plan.Scope == 2;
    if ((code && !plan.CanFiles) || (!code && !plan.CanConversation)) return refuse(plan.DisabledReason);
    auto b = backupLocked(plan.Turn);
    if (!b) return refuse(b.error().Message());
    backup = std::move(*b);
    if (last_) prevCommitted = last_->id;
  }
  barrier_.Lock();
  struct unlock {
    MutationBarrier& b;
    ~unlock() { b.Unlock(); }
  } release{barrier_};
  const std::string id = newID("tx-");
  auto body = txnBody(id, "committing", plan.Turn, plan.BoundaryIndex, plan.HasBoundary, forward, backup);
  if (!body) return refuse(body.error().Message());
  if (Error e = writeTxn(id, *body)) return refuse(e.Message());
  if (plan.HasBoundary && plan.CanConversation) {
    if (Error e = applier.ApplyConversationTruncate(plan.BoundaryIndex, forward)) {
      removeTxn(id);
      return refuse(e.Message());
    }
    if (Error e = applier.TruncateCheckpoints(plan.Turn)) {
      (void)applier.RestoreConversation(forward);
      (void)applier.RestoreCheckpoints(backup);
      removeTxn(id);
      return refuse(e.Message());
    }
    res.ConversationOK = true;
  }
  if (auto committed = txnBody(id, "committed", plan.Turn, plan.BoundaryIndex, plan.HasBoundary, forward, backup);
      committed) {
    if (Error e = writeTxn(id, *committed)) log::Warn("checkpoint: record committed rewind", {{"err", e}});
  }
  if (!prevCommitted.empty()) removeTxn(prevCommitted);
  {
    std::lock_guard lock(mu_);
    last_ = undoable{id, std::string(forward), backup};
  }
  res.OK = true;
  res.UndoAvailable = true;
  res.TransactionID = id;
  return {res, Error()};
}

std::pair<RewindResult, Error> TurnStore::UndoRewind(std::string_view transaction_id, ConversationApplier& applier) {
  RewindResult res;
  undoable u;
  {
    std::lock_guard lock(mu_);
    if (!last_ || last_->id != transaction_id) {
      res.Error = "undo not available";
      return {res, Errorf("undo not available for {}", text::Quote(transaction_id))};
    }
    if (!activeWriters_.empty()) {
      res.Error = "active background writer";
      res.Conflicts.push_back({"", "active_writer", "active background writer"});
      return {res, Error::New("active background writer")};
    }
    u = *last_;
  }
  barrier_.Lock();
  struct unlock {
    MutationBarrier& b;
    ~unlock() { b.Unlock(); }
  } release{barrier_};
  if (auto body = txnBody(u.id, "undoing", 0, 0, true, u.forward, u.backup); body) {
    if (Error e = writeTxn(u.id, *body)) {
      res.Error = e.Message();
      return {res, e};
    }
  }
  if (Error e = applier.RestoreConversation(u.forward)) {
    res.Error = e.Message();
    return {res, e};
  }
  if (Error e = applier.RestoreCheckpoints(u.backup)) {
    res.Error = e.Message();
    return {res, e};
  }
  removeTxn(u.id);
  {
    std::lock_guard lock(mu_);
    last_.reset();
  }
  res.OK = true;
  res.ConversationOK = true;
  res.TransactionID = u.id;
  return {res, Error()};
}

Result<RewindPlan> TurnStore::PrepareFileRevert(std::string_view path, int64_t session_revision) {
  RewindPlan p;
  p.PlanID = newID("rf-");
  p.Path = resolve(path);
  p.SessionRevision = session_revision;
  p.CreatedAt = now();
  p.Coverage = "complete";
  p.DisabledReason = std::string(kNoFileCaptures);
  std::lock_guard lock(mu_);
  plans_[p.PlanID] = p;
  return p;
}

std::pair<RewindResult, Error> TurnStore::CommitFileRevert(std::string_view plan_id, std::string_view resolution) {
  RewindResult res;
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) {
    res.Error = fmt::format("unknown or expired plan {}", text::Quote(plan_id));
    return {res, Error::New(res.Error)};
  }
  RewindPlan plan = it->second;
  plans_.erase(it);
  if (resolution != "keep_current" && resolution != "overwrite_checkpoint") {
    res.Error = fmt::format("unknown resolution {}", text::Quote(resolution));
    return {res, Error::New(res.Error)};
  }
  res.Error = plan.DisabledReason;
  return {res, Error::New(plan.DisabledReason)};
}

std::vector<std::string> TurnStore::recoverTransactions(ConversationApplier* applier) {
  std::vector<std::string> lines;
  if (folder_.empty()) return lines;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("txn-") && name.ends_with(".json")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto data = fileutil::osfile::ReadFileLimited(f, int64_t{512} << 20);
    if (!data) continue;
    auto j = json::Decode(*data);
    if (!j || !j->is_object()) {
      fs::remove(f, ec);
      lines.push_back("removed unreadable transaction " + f.filename().string());
      continue;
    }
    const std::string id = str(*j, "id"), state = str(*j, "state");
    const std::string forward = str(*j, "forward"), backup = str(*j, "backup");
    if (state == "committed") {
      std::lock_guard lock(mu_);
      last_ = undoable{id, forward, backup};
      continue;
    }
    if (state != "committing" && state != "undoing") {
      fs::remove(f, ec);
      lines.push_back("aborted prepared transaction " + id);
      continue;
    }
    if (!applier) {
      lines.push_back("deferred conversation recovery for " + id);
      continue;
    }
    // Both put the conversation and checkpoints of before the rewind back:
    // a cut commit is compensated, a cut undo finished.
    if (flag(*j, "conversation") || state == "undoing") {
      if (Error e = applier->RestoreConversation(forward)) {
        lines.push_back("conversation recovery failed for " + id + ": " + e.Message());
        continue;
      }
    }
    if (Error e = applier->RestoreCheckpoints(backup)) {
      lines.push_back("checkpoint recovery failed for " + id + ": " + e.Message());
      continue;
    }
    fs::remove(f, ec);
    lines.push_back((state == "undoing" ? "finished interrupted undo " : "compensated interrupted rewind ") + id);
  }
  return lines;
}

// ---- StoreObserver ----

StoreObserver::StoreObserver(TurnStorePtr store, std::shared_ptr<writerRegistry> writers, std::string writer_id,
                             bool background)
    : store_(std::move(store)),
      writers_(writers ? std::move(writers) : std::make_shared<writerRegistry>()),
      writerID_(std::move(writer_id)),
      background_(background) {}

void StoreObserver::BeforeMutationFromChange(std::string_view tool, const diff::Change& change) {
  sequence_->fetch_add(1);
  if (!store_ || change.Path.empty()) return;
  store_->CaptureBeforeFromChange(tool, "previewer", writerID_, turn_.load(), background_, change);
}

void StoreObserver::AfterMutation(std::string_view /*path*/, std::string_view /*tool*/) { sequence_->fetch_add(1); }

std::vector<ActiveWriter> StoreObserver::ActiveWriters() const {
  std::lock_guard lock(writers_->mu);
  std::vector<ActiveWriter> out;
  for (const auto& [id, w] : writers_->active) out.push_back(w);
  return out;
}

void StoreObserver::NoteCrossTurnBackgroundWriter(int64_t turn) {
  if (!store_) return;
  for (const auto& w : ActiveWriters()) {
    if (w.Turn < turn) {
      store_->RecordGap("background_writer_cross_turn", "a background writer of an earlier turn is still active",
                        w.Kind, "");
      return;
    }
  }
}

void StoreObserver::SetOwnershipTurn(int64_t turn) { turn_.store(turn); }
int64_t StoreObserver::OwnershipTurn() const { return turn_.load(); }
uint64_t StoreObserver::MutationSequence() const { return sequence_->load(); }

}  // namespace qm::checkpoint
