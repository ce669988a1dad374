#include "repair/config_records.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/decode.h"
#include "config/last_known_good.h"
#include "config/load.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "repair/lock.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::repair {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

constexpr int64_t kMaxConfigBytes = 8 << 20;
constexpr int64_t kMaxMetaBytes = 1 << 20;
constexpr Duration kLockTimeout = std::chrono::seconds(5);

Error errorf(std::string_view format, const auto&... args) { return text::GoErrorf(format, args...); }

Error joined(Error a, Error b) { return Error::Join({std::move(a), std::move(b)}); }

std::string cleanPath(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// What lies at path, links not followed: absent, or present (with its info).
struct lookup {
  bool present = false;
  Error err;
};
lookup lookAt(const std::string& path) {
  auto info = osfile::Lstat(path);
  if (info) return {true, {}};
  if (osfile::IsNotExist(info.error())) return {false, {}};
  return {false, info.error()};
}

std::string encodeMeta(std::string_view source, std::string_view recordedAt, std::string_view version) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = 1;
  j["sourcePath"] = std::string(source);
  j["recordedAt"] = std::string(recordedAt);
  if (!version.empty()) j["version"] = std::string(version);
  auto out = json::EncodeIndent(j, "", "  ");
  return out ? *out : std::string();
}

bool recordedAtInstant(const std::string& s, Time& t) {
  auto parsed = text::ParseRFC3339(s);
  if (!parsed) return false;
  t = *parsed;
  return true;
}

}  // namespace

std::string snapshotDir() {
  const std::string lkg = config::LastKnownGoodConfigPath();
  if (lkg.empty()) return "";
  return (fs::path(lkg).parent_path() / "snapshots").string();
}

std::string configSnapshotID(Time t, std::string_view sha256hex) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const int64_t days = floor<std::chrono::days>(secs).time_since_epoch().count();
  int64_t year = 0;
  int month = 0, day = 0;
  text::CivilFromDays(days, year, month, day);
  const int64_t sod = (secs - floor<std::chrono::days>(secs)).count();
  return text::Sprintf("%04d%02d%02dT%02d%02d%02d.%09dZ-%s", year, static_cast<int64_t>(month),
                       static_cast<int64_t>(day), sod / 3600, (sod / 60) % 60, sod % 60, nanos,
                       std::string(sha256hex.substr(0, 12)));
}

std::string encodeConfigSnapshot(const ConfigSnapshot& s) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = s.SchemaVersion;
  j["id"] = s.ID;
  j["path"] = s.Path;
  j["sha256"] = s.SHA256;
  j["sourcePath"] = s.SourcePath;
  j["recordedAt"] = s.RecordedAt;
  if (!s.Version.empty()) j["version"] = s.Version;
  auto out = json::EncodeIndent(j, "", "  ");
  return out ? *out : std::string();
}

Result<ConfigSnapshot> decodeConfigSnapshot(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  if (!doc.is_object()) return Fail(Error::New("snapshot metadata is not an object"));
  ConfigSnapshot s;
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return Error::New(std::string("snapshot metadata field ") + key + " is not a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto it = doc.find("schemaVersion"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error::New("snapshot metadata field schemaVersion is not an integer"));
    s.SchemaVersion = it->get<int64_t>();
  }
  using textField = std::pair<const char*, std::string*>;
  for (auto [key, field] : std::initializer_list<textField>{{"id", &s.ID},
                                                        {"path", &s.Path},
                                                        {"sha256", &s.SHA256},
                                                        {"sourcePath", &s.SourcePath},
                                                        {"recordedAt", &s.RecordedAt},
                                                        {"version", &s.Version}}) {
    if (Error e = str(key, *field)) return Fail(e);
  }
  return s;
}

Error validateConfigSnapshot(const std::string& folder, const ConfigSnapshot& s) {
  if (s.SchemaVersion != 1 || s.ID.empty() || s.Path.empty() || s.SHA256.empty()) {
    return Error::New("snapshot metadata is incomplete");
  }
  if (!isHex64(s.SHA256)) return Error::New("snapshot SHA-256 is invalid");
  const std::string dir = cleanPath(folder), p = cleanPath(s.Path);
  const fs::path rel = fs::path(p).lexically_relative(dir);
  const std::string r = rel.string();
  if (rel.empty() || r == ".." || r.starts_with("../")) return Error::New("snapshot path is outside snapshot directory");
  if (p != cleanPath((fs::path(dir) / (s.ID + ".toml")).string())) return Error::New("snapshot id does not match path");
  return {};
}

Result<std::vector<ConfigSnapshot>> ListConfigSnapshots() {
  std::vector<ConfigSnapshot> out;
  const std::string dir = snapshotDir();
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(errorf("list config snapshots %s: %s", dir, ec.message()));
  }
  for (const auto& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".toml.json")) continue;
    auto bytes = osfile::ReadFileLimited(e.path(), kMaxMetaBytes);
    if (!bytes) continue;
    auto rec = decodeConfigSnapshot(*bytes);
    if (!rec || validateConfigSnapshot(dir, *rec)) continue;
    if (name != rec->ID + ".toml.json") continue;
    out.push_back(std::move(*rec));
  }
  std::sort(out.begin(), out.end(), [](const ConfigSnapshot& a, const ConfigSnapshot& b) {
    Time ta, tb;
    if (recordedAtInstant(a.RecordedAt, ta) && recordedAtInstant(b.RecordedAt, tb) && ta != tb) return ta > tb;
    if (a.RecordedAt == b.RecordedAt) return a.ID > b.ID;
    return a.RecordedAt > b.RecordedAt;
  });
  return out;
}

Result<std::string> readVerifiedConfigSnapshot(const ConfigSnapshot& s) {
  QM_ASSIGN_OR_RETURN(std::string bytes, osfile::ReadFileLimited(s.Path, kMaxConfigBytes));
  QM_TRY(config::ValidateBytes(bytes));
  if (text::ToLowerASCII(hash::Sha256Hex(bytes)) != text::ToLowerASCII(s.SHA256)) {
    return Fail(errorf("snapshot %s failed SHA-256 verification", s.ID));
  }
  return bytes;
}

Error verifyConfigSnapshotFile(const std::string& path, std::string_view bytes) {
  auto info = osfile::Lstat(path);
  if (!info) return info.error();
  if (!info->is_regular || info->is_symlink) return errorf("%s is not a regular file", path);
  auto got = osfile::ReadFileLimited(path, kMaxConfigBytes + kMaxMetaBytes);
  if (!got) return got.error();
  if (*got != bytes) return errorf("%s content changed", path);
  return {};
}

Error createOrVerifyConfigSnapshotFile(const std::string& path, std::string_view bytes) {
  auto r = fileutil::AtomicCreateFile(path, bytes, 0600);
  if (r) return {};
  if (lookAt(path).present) {
    if (Error v = verifyConfigSnapshotFile(path, bytes)) {
      return errorf("config snapshot path already exists with different state: %w", v);
    }
    return {};
  }
  return r.error();
}

Error recordConfigSnapshot(const std::string& source, std::string_view bytes, std::string_view version, Time t) {
  const std::string dir = snapshotDir();
  if (dir.empty()) return {};
  const std::string digest = hash::Sha256Hex(bytes);
  auto list = ListConfigSnapshots();
  if (!list) return list.error();
  if (!list->empty() && text::ToLowerASCII(list->front().SHA256) == digest) {
    const ConfigSnapshot& newest = list->front();
    auto content = readVerifiedConfigSnapshot(newest);
    if (!content) return errorf("verify existing config snapshot %s: %w", newest.ID, content.error());
    if (*content == bytes) return {};
    return errorf("config snapshot %s SHA-256 collision", newest.ID);
  }
  if (auto mk = osfile::MkdirAll(dir, 0700); !mk) return mk.error();
  ConfigSnapshot s;
  s.SchemaVersion = 1;
  s.ID = configSnapshotID(t, digest);
  s.Path = (fs::path(dir) / (s.ID + ".toml")).string();
  s.SHA256 = digest;
  s.SourcePath = source;
  s.RecordedAt = text::RFC3339UTC(t);
  s.Version = std::string(version);
  if (Error e = createOrVerifyConfigSnapshotFile(s.Path, bytes)) return e;
  const std::string meta = encodeConfigSnapshot(s) + "\n";
  if (Error e = createOrVerifyConfigSnapshotFile(s.Path + ".json", meta)) return e;
  if (Error e = verifyConfigSnapshotFile(s.Path, bytes)) return e;
  if (Error e = verifyConfigSnapshotFile(s.Path + ".json", meta)) return e;
  return pruneConfigSnapshots(kConfigSnapshotsKept);
}

Error pruneConfigSnapshots(int keep) {
  auto list = ListConfigSnapshots();
  if (!list) return list.error();
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < list->size(); ++i) {
    if (Error e = pruneConfigSnapshot((*list)[i])) return e;
  }
  return {};
}

Error pruneConfigSnapshot(const ConfigSnapshot& s) {
  const std::string M = s.Path + ".json", C = s.Path;
  // 1. The metadata as listed.
  auto metaBytes = osfile::ReadFileLimited(M, kMaxMetaBytes);
  if (!metaBytes) {
    if (osfile::IsNotExist(metaBytes.error())) return {};
    return metaBytes.error();
  }
  // 2. Unchanged since the listing, or nothing moves.
  {
    auto now = decodeConfigSnapshot(*metaBytes);
    if (!now || validateConfigSnapshot(snapshotDir(), *now) || !(*now == s)) {
      return errorf("config snapshot %s metadata changed before prune", s.ID);
    }
  }
  // 3. The metadata aside.
  auto movedM = moveRepairNodeToUniqueCleanup(M);
  if (!movedM) return errorf("prune config snapshot %s metadata: %w", s.ID, movedM.error());
  if (movedM->empty()) return {};
  const std::string Mp = *movedM;
  auto moveBack = [](const std::string& from, const std::string& to) -> Error {
    auto r = renameRepairNodeNoReplace(from, to);
    return r ? Error() : r.error();
  };
  // 4. What moved is what was read.
  if (Error v = verifyConfigSnapshotFile(Mp, *metaBytes)) {
    if (Error mb = moveBack(Mp, M)) return joined(v, errorf("preserve changed snapshot metadata at %s: %w", Mp, mb));
    return errorf("config snapshot %s metadata changed during prune: %w", s.ID, v);
  }
  // 5. Nobody wrote a new one meanwhile.
  if (lookup l = lookAt(M); l.present) {
    return errorf("config snapshot %s metadata was recreated during prune; displaced metadata remains at %s", s.ID, Mp);
  } else if (l.err) {
    return joined(l.err, errorf("displaced snapshot metadata remains at %s", Mp));
  }
  // 6. The content aside.
  auto movedC = moveRepairNodeToUniqueCleanup(C);
  if (!movedC) {
    if (Error mb = moveBack(Mp, M)) return joined(movedC.error(), errorf("restore snapshot metadata from %s: %w", Mp, mb));
    return errorf("prune config snapshot %s content: %w", s.ID, movedC.error());
  }
  if (movedC->empty()) {
    if (auto rm = osfile::Remove(Mp); !rm) return errorf("remove metadata for missing config snapshot %s: %w", s.ID, rm.error());
    return {};
  }
  const std::string Cp = *movedC;
  // 7. The content is still the snapshot's.
  ConfigSnapshot moved = s;
  moved.Path = Cp;
  if (auto content = readVerifiedConfigSnapshot(moved); !content) {
    const Error v = content.error();
    if (Error mb = moveBack(Cp, C)) return joined(v, errorf("preserve changed snapshot content at %s: %w", Cp, mb));
    if (Error mb = moveBack(Mp, M)) return joined(v, errorf("restore snapshot metadata from %s: %w", Mp, mb));
    return errorf("config snapshot %s content changed during prune: %w", s.ID, v);
  }
  // 8. Still no new metadata.
  if (lookup l = lookAt(M); l.present) {
    return errorf(
        "config snapshot %s metadata was recreated during content cleanup; displaced files remain at %s and %s", s.ID,
        Mp, Cp);
  } else if (l.err) {
    return joined(l.err, errorf("displaced snapshot files remain at %s and %s", Mp, Cp));
  }
  // 9. and 10. Both go.
  if (auto rm = osfile::Remove(Mp); !rm) {
    const Error e = rm.error();
    if (Error mb = moveBack(Cp, C)) return joined(e, errorf("restore snapshot content from %s: %w", Cp, mb));
    if (Error mb = moveBack(Mp, M)) return joined(e, errorf("restore snapshot metadata from %s: %w", Mp, mb));
    return errorf("remove config snapshot %s metadata: %w", s.ID, e);
  }
  if (auto rm = osfile::Remove(Cp); !rm) return errorf("remove config snapshot %s content: %w", s.ID, rm.error());
  return {};
}

Error RecordHealthyConfig(std::string_view version) {
  const std::string user = config::userConfigPath();
  if (user.empty()) return {};
  const std::string lkg = config::LastKnownGoodConfigPath();
  if (lkg.empty()) return {};
  const std::string snaps = snapshotDir();
  auto release = lockRepairMutationsTimeout(kLockTimeout, {user, lkg, lkg + ".json", snaps});
  if (!release) return release.error();
  struct releaser {
    ReleaseFunc fn;
    ~releaser() { fn(); }
  } unlock{*release};
  auto bytes = osfile::ReadFileLimited(user, kMaxConfigBytes);
  if (!bytes) {
    if (osfile::IsNotExist(bytes.error())) return {};
    return bytes.error();
  }
  if (auto ok = config::ValidateBytes(*bytes); !ok) return ok.error();
  const Time now = DefaultClock().Now();
  const std::string meta = encodeMeta(user, text::RFC3339UTC(now), version) + "\n";
  if (Error e = recordConfigSnapshot(user, *bytes, version, now)) return e;
  if (auto mk = osfile::MkdirAll(fs::path(lkg).parent_path(), 0700); !mk) return mk.error();
  auto written = fileutil::AtomicWriteFile(lkg, *bytes, 0600);
  // A copy of the user's file as it is: the user's edits since stay edits.
  config::forgetReusedLoads();
  if (!written) return written.error();
  if (auto w = fileutil::AtomicWriteFile(lkg + ".json", meta, 0600); !w) return w.error();
  return {};
}

}  // namespace qm::repair
