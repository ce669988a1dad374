// Rewind plans: a preview from a turn of what would be restored and what
// stands in the way, kept under its id for one commit; the backup of the
// checkpoints a conversation rewind removes; the ids of plans and
// transactions.
#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/random.h"
#include "text/quote.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// An age of exactly 600 seconds is still within the lifetime, because the pruning test is a strict
// greater-than.
constexpr auto kPlanLifetime = std::chrono::seconds(600);

int64_t unixNanos() { return internal::Now().time_since_epoch().count(); }

}  // namespace

// Joins prefix, clock count and suffix with hyphens. Four random bytes make eight hex digits and
// the fallback keeps eight characters, so both branches give an id of the same shape.
std::string newID(std::string_view prefix) {
  const int64_t first = unixNanos();
  // Random bytes, so two ids made in the same nanosecond still differ.
  std::array<uint8_t, 4> b{};
  std::string suffix;
  if (platform::CryptoRandom(b)) {
    suffix = hash::HexEncode(b);
  } else {
    suffix = Digest(std::to_string(unixNanos())).substr(0, 8);
  }
  return fmt::format("{}-{}-{}", prefix, first, suffix);
}

// A store without a folder still gets a place for its manifests, and all such stores share that
// one path.
std::string TurnStore::txDir() const {
  if (folder_.empty()) return (fs::temp_directory_path() / "quillmot-ckpt-tx").string();
  return (fs::path(folder_) / "transactions").string();
}

std::string TurnStore::txManifestPath(std::string_view id) const {
  return (fs::path(txDir()) / (std::string(id) + ".json")).string();
}

// Texts are filled back in before encoding, because restoreCheckpointBackup drops them from memory
// when there is a blob store. With turns 1 to 6 held, a backup from 4 takes 4, 5 and 6, and one
// from 7 gives "null".
Result<std::string> TurnStore::backupCheckpointsFrom(int64_t turn) const {
  std::lock_guard lock(mu_);
  ojson a = ojson::array();
  for (const auto* c : allLocked())
    if (c->Turn >= turn)
      a.push_back(internal::checkpointJSON(internal::withTexts(*c, checkpointPath(*c), blobs_ ? &*blobs_ : nullptr)));
  if (a.empty()) return std::string("null");
  return json::Encode(a);
}

// Every item is decoded before the lock is taken, so a malformed one fails before anything is
// persisted. A null backup adds nothing and is no error.
Error TurnStore::restoreCheckpointBackup(std::string_view backup) {
  auto a = json::Decode(backup);
  if (!a) return a.error();
  if (!a->is_null() && !a->is_array()) return Error::New("checkpoint backup is not a list");
  std::vector<Checkpoint> items;
  if (a->is_array()) {
    for (const auto& item : *a) {
      // The earlier build kept each checkpoint as its encoded text.
      auto c = item.is_string() ? DecodeCheckpoint(item.get<std::string>()) : internal::checkpointOf(item);
      if (!c) return c.error();
      items.push_back(std::move(*c));
    }
  }
  std::lock_guard lock(mu_);
  // Keying by turn makes a restored checkpoint replace a held one of the same turn, and leaves the
  // list in ascending order.
  std::map<int64_t, Checkpoint> index;
  for (const auto& c : done_) index[c.Turn] = c;
  if (cur_) index[cur_->Turn] = *cur_;
  for (auto& c : items) {
    if (Error e = persistLocked(c)) return Errorf("persist restored checkpoint turn {}: {}", c.Turn, e.Message());
    if (!folder_.empty()) {
      const std::string name = "turn-" + std::to_string(c.Turn) + ".json";
      // A turn's file lies in the folder or in its expired subfolder, as the flag says. Restoring
      // an unexpired turn 5 therefore removes expired/turn-5.json, so the turn has one file.
      const fs::path other = c.ExpiredFilePayload ? fs::path(folder_) / name : fs::path(folder_) / "expired" / name;
      std::error_code ec;
      fs::remove(other, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return Errorf("remove stale checkpoint counterpart turn {}: {}", c.Turn, ec.message());
      }
    }
    const int64_t t = c.Turn;
    // The texts may go only after persistLocked has been given them.
    if (blobs_) internal::dropTexts(c);
    index[t] = std::move(c);
  }
  done_.clear();
  for (auto& [t, c] : index) done_.push_back(std::move(c));
  // The current checkpoint was merged into the index above, so keeping it here too would hold its
  // turn twice.
  cur_.reset();
  seen_.clear();
  return Error();
}

// The caller holds mu_. This is where age is checked, and the plan just added has age zero, so it
// survives its own pruning.
void TurnStore::keepPlanLocked(const RewindPlan& p, std::optional<Fingerprint> preview) {
  const Time at = now();
  plans_[p.PlanID] = preparedPlan{p, at, std::move(preview)};
  std::erase_if(plans_, [&](const auto& kv) { return at - kv.second.created > kPlanLifetime; });
}

// Finding and erasing happen under one lock, so of two callers with the same id just one gets the
// plan.
std::optional<TurnStore::preparedPlan> TurnStore::takePlan(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(id));
  if (it == plans_.end()) return std::nullopt;
  preparedPlan p = std::move(it->second);
  plans_.erase(it);
  return p;
}

Result<RewindPlan> TurnStore::PrepareRewind(int64_t turn, int scope, int64_t session_revision, int64_t boundary,
                                            bool has_boundary) {
  RewindPlan p;
  p.PlanID = newID("plan");
  p.CreatedAt = now();
  // Read before the files are examined, so a write through the barrier during the preview leaves
  // the plan with an older generation.
  p.WorkspaceToken = std::to_string(barrier_.Generation());
  p.Turn = turn;
  p.Scope = scope;
  p.SessionRevision = session_revision;
  p.BoundaryIndex = boundary;
  p.HasBoundary = has_boundary;
  {
    std::lock_guard lock(mu_);
    p.ActiveWriters = activeWriters_;
    auto cov = coverageFromTurnLocked(turn);
    p.Coverage = cov.value;
    p.CoverageGaps = std::move(cov.gaps);
    p.Legacy = cov.legacy;
    p.ExpiredFilePayload = cov.expired;
    p.Files = filesFromTurnLocked(turn);
    p.FileCount = static_cast<int64_t>(p.Files.size());
  }
  // This returns before keepPlanLocked, so the id of a refused preview is unknown to later calls.
  if (!p.ActiveWriters.empty()) {
    p.CanFiles = false;
    p.CanConversation = false;
    p.DisabledReason = "active background writer";
    for (size_t i = 0; i < p.ActiveWriters.size(); ++i) p.Conflicts.push_back({.Path = "", .Reason = "active_writer"});
    return p;
  }
  if (scopeHasConversation(scope)) {
    p.CanConversation = has_boundary;
    if (!has_boundary) p.DisabledReason = "conversation boundary unavailable";
  }
  if (scopeHasCode(scope)) {
    // Must come before the coverage test: a turn that recorded nothing has coverage "none", which
    // would otherwise block a conversation rewind with no files to restore.
    if (scope == kScopeBoth && p.Files.empty()) {
      p.CanFiles = true;
    } else if (p.Coverage == "none") {
      p.CanFiles = false;
      p.DisabledReason = "no file captures";
    } else if (p.ExpiredFilePayload) {
      p.CanFiles = false;
      p.DisabledReason = "file recovery payload expired";
      p.Conflicts.push_back({.Path = "", .Reason = "expired_payload"});
    } else if (p.Legacy) {
      p.CanFiles = false;
      p.DisabledReason = "legacy checkpoint cannot verify later manual edits";
      p.Conflicts.push_back({.Path = "", .Reason = "legacy_unverified"});
    } else {
      auto conflicts = precheckFiles(turn);
      p.CanFiles = !p.Files.empty() && conflicts.empty();
      // Replaces a missing-boundary reason set above, since the plan carries a single reason.
      if (!conflicts.empty()) p.DisabledReason = "file conflicts detected";
      p.Conflicts.insert(p.Conflicts.end(), conflicts.begin(), conflicts.end());
    }
  }
  if (scope == kScopeBoth && (!p.CanFiles || !p.CanConversation) && p.DisabledReason.empty()) {
    p.DisabledReason = "both scope requires file and conversation precheck";
  }
  std::lock_guard lock(mu_);
  keepPlanLocked(p, std::nullopt);
  return p;
}

// Looks the plan up without taking it, so a caller can check again and still commit.
Error TurnStore::ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(std::string(plan_id));
  if (it == plans_.end()) return Errorf("unknown or expired plan {}", text::Quote(plan_id));
  if (it->second.plan.SessionRevision != session_revision) return Error::New("conversation changed since preview");
  return Error();
}

}  // namespace qm::checkpoint
