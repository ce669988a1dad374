/*
 * Writes a fact to the store, either as a new one or as the next revision of the one its id or
 * name finds. Under the store's write lock it resolves the target and checks the request before it
 * touches a fact file; then come the snapshot of the old revision, the new file, the removal of
 * the old file after a rename or move, and the index. The helpers make ids, fill unset fields from
 * the stored fact and hold pinned facts to their budget.
 */
#include "memory/save.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "memory/fact.h"
#include "memory/store_internal.h"
#include "platform/random.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// Gives "mem-" and 32 hex digits from 16 random bytes, or from the first half of a SHA-256 over
// slug and time when no random bytes are to be had.
std::string newMemoryID(std::string_view slug, Time now) {
  std::array<uint8_t, 16> bytes{};
  if (!platform::CryptoRandom(bytes)) {
    std::string seed(slug);
    // Keeps slug and time apart: without it "a1" with 23 and "a" with 123 would give the same
    // seed.
    seed += '\0';
    seed += std::to_string(now.time_since_epoch().count());
    const auto d = hash::Sha256(seed);
    std::copy_n(d.begin(), 16, bytes.begin());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "mem-";
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void inherit(Memory& m, const Memory& cur, bool clear_expiry) {
  if (text::TrimSpace(m.Scope).empty()) m.Scope = cur.Scope;
  if (NormalizeActivation(m.Activation).empty()) m.Activation = cur.Activation;
  if (NormalizeVolatility(m.Volatility).empty()) m.Volatility = cur.Volatility;
  if (NormalizeSubjectKey(m.SubjectKey).empty()) m.SubjectKey = cur.SubjectKey;
  // The flag wins even over an expiry given in m. It is needed because a zero time means keeping
  // the stored one.
  if (clear_expiry) {
    m.ExpiresAt = text::kZeroTime;
  } else if (text::IsZeroTime(m.ExpiresAt)) {
    m.ExpiresAt = cur.ExpiresAt;
  }
  if (text::IsZeroTime(m.LastVerifiedAt)) m.LastVerifiedAt = cur.LastVerifiedAt;
  if (text::TrimSpace(m.Keywords).empty()) m.Keywords = cur.Keywords;
}

Result<> checkPinnedBudget(const Store& s, const Memory& m) {
  if (s.PinnedBudgetChars <= 0 || ResolveActivation(m) != "pinned") return {};
  int64_t sum = static_cast<int64_t>(text::RuneCount(text::TrimSpace(m.Body)));
  for (const Memory& other : pinnedGuidance(s)) {
    // The stored copy of this fact may be in the list and would count twice. With other facts at
    // 700, its stored body at 200 and the new one at 250, the sum is 950, not 1150.
    if (!m.ID.empty() ? other.ID == m.ID : Slug(other.Name) == Slug(m.Name)) continue;
    sum += static_cast<int64_t>(text::RuneCount(text::TrimSpace(other.Body)));
  }
  if (sum <= s.PinnedBudgetChars) return {};
  return Fail(Error::New(text::Sprintf(
      "pinning this fact would put pinned guidance at %d chars, over the %d budget you configured "
      "(memory.pinned_budget_chars): unpin or consolidate existing pinned facts, raise the budget, or move rules "
      "that must always hold into QUILLMOT.md/AGENTS.md instructions",
      sum, s.PinnedBudgetChars)));
}

}  // namespace

Result<SaveResult> SaveWithOptions(const Store& store, Memory m, const SaveOptions& opts) {
  // Held to the end, so the revision compared below is still the current one when the file is
  // written.
  QM_ASSIGN_OR_RETURN(writeLock lock, writeLock::Take(store, true));
  const std::string id = text::Trimmed(m.ID);
  const Reference ref = ParseReference(m.Name);
  const std::string givenScope = text::Trimmed(m.Scope);
  if (id.empty() && ref.Scoped && !givenScope.empty() && NormalizeFactScope(givenScope) != ref.Scope) {
    return Fail(
        Error::New(text::Sprintf("memory reference scope %q conflicts with explicit scope %q", ref.Scope, givenScope)));
  }
  std::optional<Found> cur;
  if (!id.empty()) {
    cur = FindActive(store, id);
    if (!cur) return Fail(Error::New(text::Sprintf("memory id %q not found", m.ID)));
  } else if (!ref.Raw.empty()) {
    cur = FindActive(store, ref.Raw);
  }
  // 0 stands for no such fact, so requiring an expected revision of 0 demands a new one.
  const int64_t found = cur ? cur->Fact.Revision : 0;
  if (opts.RequireExpectedRevision && opts.ExpectedRevision != found) {
    return Fail(
        Error::New(text::Sprintf("memory revision conflict: expected %d, found %d", opts.ExpectedRevision, found)));
  }
  if (opts.RequireCreate && cur) {
    return Fail(
        Error::New(text::Sprintf("memory %q already exists; automatic writes are create-only", cur->Fact.Name)));
  }
  std::string name;
  if (!ref.Raw.empty()) {
    // For an existing fact, the given name renames only when an id found it. Otherwise the
    // reference may itself be an id, and taking it as the name would rename the fact to its id.
    name = (!cur || !id.empty()) ? ref.Name : cur->Fact.Name;
  } else if (cur) {
    name = cur->Fact.Name;
  } else {
    return Fail(Error::New("memory needs a name"));
  }
  name = Slug(name);
  if (name.empty()) return Fail(Error::New("memory name needs at least one letter or digit"));

  const Time now = std::chrono::time_point_cast<Duration>(DefaultClock().Now());
  if (cur) {
    m.ID = cur->Fact.ID;
    m.CreatedAt = cur->Fact.CreatedAt;
    m.Revision = cur->Fact.Revision + 1;
    inherit(m, cur->Fact, opts.ClearExpiry);
  } else {
    m.ID = newMemoryID(name, now);
    m.Revision = 1;
    m.CreatedAt = now;
    if (opts.ClearExpiry) m.ExpiresAt = text::kZeroTime;
  }
  if (text::IsZeroTime(m.CreatedAt)) m.CreatedAt = now;
  m.UpdatedAt = now;
  m.Name = name;
  m.Type = NormalizeType(m.Type);
  if (!text::TrimSpace(m.Scope).empty()) {
    m.Scope = NormalizeFactScope(m.Scope);
  } else {
    m.Scope = ref.Scoped ? ref.Scope : "project";
  }
  // Needs the final id, scope and activation, so it comes after inherit, yet before the first
  // change to a fact file.
  QM_TRY(checkPinnedBudget(store, m));
  QM_TRY(validateSubjectKey(store, m));

  const std::string dir = dirForScope(store, m.Scope);
  if (dir.empty()) return Fail(Error::New(std::string(kUnavailable)));
  QM_TRY(fileutil::osfile::MkdirAll(dir, 0755));
  Reference byName;
  byName.Raw = name;
  byName.Name = name;
  // A holder with the same id is the fact itself, being updated in place.
  if (auto holder = findInDir(store, dir, byName); holder && (!cur || holder->Fact.ID != cur->Fact.ID)) {
    return Fail(Error::New(text::Sprintf("memory name %q is already used by id %q", name, holder->Fact.ID)));
  }
  QM_ASSIGN_OR_RETURN(std::string target, safeJoin(dir, name + ".md"));
  // Comes before the write, which may replace this very file.
  if (cur) QM_TRY(snapshotInDir(fs::path(cur->Path).parent_path().string(), cur->Path, cur->Fact));
  const std::string bytes = Render(name, m);
  if (opts.RequireCreate) {
    // Fails on an existing file even when the lookups found no fact in it.
    QM_TRY(writeMemoryCreate(target, bytes));
  } else {
    QM_TRY(writeMemoryAtomic(target, bytes));
  }
  SaveResult out;
  out.Path = target;
  out.Fact = m;
  if (cur) out.Previous = cur->Fact;
  // The old file goes only after the new one is written, so a failure between them leaves two
  // copies and not none.
  if (cur && cleanAbs(cur->Path) != target) {
    const std::string prevDir = fs::path(cur->Path).parent_path().string();
    auto removed = fileutil::osfile::Remove(cur->Path);
    if (!removed && !fileutil::osfile::IsNotExist(removed.error())) return Fail(removed.error());
    QM_TRY(dropIndexLineIn(prevDir, cur->Fact.Name));
  }
  // The file is written: the error carries the result (As<SaveResult>).
  if (auto r = reindexIn(dir, name, m); !r) return Fail(Error::Typed(out, r.error().Message(), r.error()));
  // A plain name names one fact across both folders.
  if (id.empty() && !ref.Scoped) {
    for (const std::string& other : readingOrder(store)) {
      if (sameFolder(other, dir)) continue;
      if (auto twin = findInDir(store, other, byName); twin && twin->Fact.ID != m.ID) {
        QM_TRY(archiveMemoryInDir(other, name));
      }
    }
  }
  return out;
}
}  // namespace qm::memory
