#include "memory/save.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "memory/fact.h"
#include "platform/random.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// Every write of fact files in this process, whatever the store value.
std::mutex& storeMu() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kUnavailable = "memory store unavailable (no user config dir)";

std::string cleanAbs(std::string_view p) {
  auto abs = fileutil::Abs(p);
  return abs ? *abs : fs::path(p).lexically_normal().string();
}

bool sameFolder(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && cleanAbs(a) == cleanAbs(b);
}

// The folders in reading order: global first.
std::vector<std::string> readingOrder(const Store& s) {
  std::vector<std::string> out;
  if (!s.GlobalDir.empty() && s.GlobalDir != s.Dir) out.push_back(s.GlobalDir);
  if (!s.Dir.empty()) out.push_back(s.Dir);
  return out;
}

std::string folderScope(const Store& s, const std::string& dir) {
  return !s.GlobalDir.empty() && sameFolder(dir, s.GlobalDir) ? "global" : "project";
}

std::string dirForScope(const Store& s, std::string_view scope) {
  if (s.GlobalDir.empty()) return s.Dir;
  return NormalizeFactScope(scope) == "global" ? s.GlobalDir : s.Dir;
}

Result<std::string> safeJoin(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return Fail(Error::New(std::string(kUnavailable)));
  const fs::path r(rel);
  const std::string norm = r.lexically_normal().generic_string();
  if (rel.empty() || r.is_absolute() || norm == ".." || norm.starts_with("../"))
    return Fail(Error::New("memory path escapes store: " + rel));
  return cleanAbs((fs::path(folder) / r).string());
}

std::vector<std::string> factFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".md") && name != "MEMORY.md") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Found> findInDir(const Store& s, const std::string& dir, const Reference& ref) {
  if (text::TrimSpace(dir).empty()) return std::nullopt;
  for (const std::string& name : factFiles(dir)) {
    const std::string p = (fs::path(dir) / name).string();
    auto m = LoadFact(p);
    if (!m) continue;
    if (m->Scope.empty()) m->Scope = folderScope(s, dir);
    if (m->ID == ref.Raw || Slug(m->Name) == ref.Name) {
      m->Name = Slug(m->Name);
      return Found{p, std::move(*m)};
    }
  }
  return std::nullopt;
}

std::string newMemoryID(std::string_view slug, Time now) {
  std::array<uint8_t, 16> bytes{};
  if (!platform::CryptoRandom(bytes)) {
    std::string seed(slug);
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
  for (const Memory& other : ListAll(s)) {
    if (ResolveActivation(other) != "pinned" || text::TrimSpace(other.Body).empty()) continue;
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

Result<> checkSubjectKey(const Store& s, const Memory& m) {
  const std::string key = NormalizeSubjectKey(m.SubjectKey);
  if (key.empty()) return {};
  const std::string dir = dirForScope(s, m.Scope);
  if (dir.empty()) return {};
  for (const std::string& name : factFiles(dir)) {
    auto holder = LoadFact((fs::path(dir) / name).string());
    if (!holder || NormalizeSubjectKey(holder->SubjectKey) != key || holder->ID == m.ID) continue;
    const std::string current =
        OneLine(text::TrimSpace(holder->Description).empty() ? holder->Body : holder->Description);
    return Fail(Error::New(text::Sprintf(
        "subject %q is already tracked by memory id=%s revision=%d name=%s (current: %s); if this is the new value "
        "of the same fact, update that id instead of creating a second one",
        key, holder->ID, holder->Revision, holder->Name, current)));
  }
  return {};
}

// The replaced revision, byte for byte, under <folder>/.revisions/<id>/.
Result<> snapshot(const std::string& path, const Memory& cur) {
  if (cur.ID.empty() || cur.Revision < 1) return {};
  QM_ASSIGN_OR_RETURN(std::string bytes, fileutil::osfile::ReadFile(path));
  const fs::path dir = fs::path(path).parent_path() / ".revisions" / cur.ID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::New("create " + dir.string() + ": " + ec.message()));
  return fileutil::AtomicWriteFileStrict(dir / text::Sprintf("%09d.md", cur.Revision), bytes, 0644);
}

// "20260101-120000.000-<name>.md", with "-1", "-2"… when taken.
std::string archiveName(const std::string& dir, const std::string& name, Time now) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t days = ms / 86400000, rem = ms % 86400000;
  if (rem < 0) rem += 86400000, --days;
  int64_t y = 0;
  int mo = 0, d = 0;
  text::CivilFromDays(days, y, mo, d);
  const std::string stem = text::Sprintf("%04d%02d%02d-%02d%02d%02d.%03d-%s", y, mo, d, rem / 3600000, rem / 60000 % 60,
                                         rem / 1000 % 60, rem % 1000, name);
  std::error_code ec;
  const fs::path archive = fs::path(dir) / ".archive";
  if (!fs::exists(archive / (stem + ".md"), ec)) return stem + ".md";
  for (int i = 1;; ++i) {
    const std::string n = text::Sprintf("%s-%d.md", stem, i);
    if (!fs::exists(archive / n, ec)) return n;
  }
}

Result<std::string> archiveInDir(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty()) return std::string();
  QM_ASSIGN_OR_RETURN(std::string from, safeJoin(dir, name + ".md"));
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (ec || !fs::exists(st)) return std::string();
  if (fs::is_directory(st)) return std::string();
  const fs::path archive = fs::path(dir) / ".archive";
  fs::create_directories(archive, ec);
  if (ec) return Fail(Error::New("create " + archive.string() + ": " + ec.message()));
  const fs::path to = archive / archiveName(dir, name, DefaultClock().Now());
  fs::rename(from, to, ec);
  if (ec) return Fail(Error::New("archive " + from + ": " + ec.message()));
  return cleanAbs(to.string());
}

}  // namespace

Reference ParseReference(std::string_view ref) {
  Reference r;
  r.Raw = text::Trimmed(ref);
  auto stripMd = [](std::string_view s) { return s.size() > 2 && s.ends_with(".md") ? s.substr(0, s.size() - 3) : s; };
  r.Name = Slug(stripMd(r.Raw));
  for (std::string_view prefix : {"project/", "global/"}) {
    if (!std::string_view(r.Raw).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(r.Raw).substr(prefix.size());
    if (!rest.empty() && rest.find_first_of("/\\") == std::string_view::npos) {
      r.Name = Slug(stripMd(rest));
      r.Scope = std::string(prefix.substr(0, prefix.size() - 1));
      r.Scoped = true;
    }
    break;
  }
  return r;
}

std::optional<Found> FindActive(const Store& store, std::string_view ref_text) {
  const Reference ref = ParseReference(ref_text);
  if (ref.Raw.empty()) return std::nullopt;
  if (ref.Scoped) return findInDir(store, dirForScope(store, ref.Scope), ref);
  if (auto f = findInDir(store, store.Dir, ref)) return f;
  if (store.GlobalDir != store.Dir) return findInDir(store, store.GlobalDir, ref);
  return std::nullopt;
}

std::string ScopeForPath(const Store& store, const std::string& path) {
  return folderScope(store, fs::path(path).parent_path().string());
}

Result<SaveResult> SaveWithOptions(const Store& store, Memory m, const SaveOptions& opts) {
  std::lock_guard lock(storeMu());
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
  QM_TRY(checkPinnedBudget(store, m));
  QM_TRY(checkSubjectKey(store, m));

  const std::string dir = dirForScope(store, m.Scope);
  if (dir.empty()) return Fail(Error::New(std::string(kUnavailable)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::New("create " + dir + ": " + ec.message()));
  Reference byName;
  byName.Raw = name;
  byName.Name = name;
  if (auto holder = findInDir(store, dir, byName); holder && (!cur || holder->Fact.ID != cur->Fact.ID)) {
    return Fail(Error::New(text::Sprintf("memory name %q is already used by id %q", name, holder->Fact.ID)));
  }
  QM_ASSIGN_OR_RETURN(std::string target, safeJoin(dir, name + ".md"));
  if (cur) QM_TRY(snapshot(cur->Path, cur->Fact));
  QM_TRY(fileutil::AtomicWriteFileStrict(target, Render(name, m), 0644));
  if (cur && cleanAbs(cur->Path) != target) {
    fs::remove(cur->Path, ec);
    if (ec) return Fail(Error::New("remove " + cur->Path + ": " + ec.message()));
  }
  // A plain name names one fact across both folders.
  if (id.empty() && !ref.Scoped) {
    for (const std::string& other : readingOrder(store)) {
      if (sameFolder(other, dir)) continue;
      if (auto twin = findInDir(store, other, byName); twin && twin->Fact.ID != m.ID) {
        QM_TRY(archiveInDir(other, name));
      }
    }
  }
  SaveResult out;
  out.Path = target;
  out.Fact = m;
  if (cur) out.Previous = cur->Fact;
  return out;
}

Result<std::string> Archive(const Store& store, std::string_view ref_text) {
  std::lock_guard lock(storeMu());
  if (!store.Available()) return Fail(Error::New(std::string(kUnavailable)));
  const Reference ref = ParseReference(ref_text);
  std::string name;
  if (auto f = FindActive(store, ref_text)) {
    if (ref.Raw == f->Fact.ID || ref.Scoped)
      return archiveInDir(fs::path(f->Path).parent_path().string(), f->Fact.Name);
    name = f->Fact.Name;
  } else if (ref.Scoped) {
    if (ref.Name.empty()) return Fail(Error::New("memory needs a name"));
    return archiveInDir(dirForScope(store, ref.Scope), ref.Name);
  } else {
    name = ref.Name;
  }
  if (name.empty()) return Fail(Error::New("memory needs a name"));
  std::string last;
  for (const std::string& dir : readingOrder(store)) {
    QM_ASSIGN_OR_RETURN(std::string p, archiveInDir(dir, name));
    if (!p.empty()) last = p;
  }
  return last;
}

}  // namespace qm::memory
