/*
 * Keeps the list of installed plugins in one JSON file in the home folder and converts plugin
 * folders to and from the form stored there. Upsert, Remove and SetEnabled follow the same path:
 * take the StateLock, load the whole state, change one row and write the whole file back. The lock
 * is held until they return, so two edits cannot overwrite each other. LoadState and SaveState
 * take no lock, so other code that loads, changes and saves must hold a StateLock across all three
 * steps.
 */
#include "pluginpkg/state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool nameChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

// The stable sort keeps rows of equal name in their earlier order, so lookups by name, which take
// the first match, keep finding the same row.
void sortRows(std::vector<InstalledPlugin>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.Name < b.Name; });
}

// One installed package's row of the state file.
struct rowFields {
  // One field list serves both reading and writing, so the two cannot drift apart. Its order is
  // the key order in the saved file. Name, root and enabled lack the omit flag and are therefore
  // written even when empty or false.
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("name", r.Name);
    v.String("source", r.Source, json::kOmitEmpty);
    v.String("root", r.Root);
    v.String("version", r.Version, json::kOmitEmpty);
    v.String("description", r.Description, json::kOmitEmpty);
    v.String("manifestKind", r.ManifestKind, json::kOmitEmpty);
    v.Bool("enabled", r.Enabled);
    v.String("commit", r.Commit, json::kOmitEmpty);
    v.String("status", r.Status, json::kOmitEmpty);
    v.String("statusReason", r.StatusReason, json::kOmitEmpty);
  }
};

Result<InstalledPlugin> rowFromJSON(const nlohmann::json& v, size_t index) {
  const std::string label = fmt::format("plugins[{}]", index);
  if (!v.is_object()) return Failf("{}: json: cannot unmarshal {} into plugin row", label, json::KindName(v));
  InstalledPlugin r;
  const json::Record rec(&v, "InstalledPlugin");
  auto read = [&]() -> Result<> { return json::FieldReader(rec).Fill(r, rowFields{}); };
  if (auto ok = read(); !ok) return Fail(Wrap(std::move(ok).error(), "{}", label));
  return r;
}

}  // namespace

// Judges the trimmed text but does not change the caller's string. The limit of 64 counts bytes.
// Requiring a letter or digit first rules out "." and "..", which matters because names become
// folder names in InstallRoot.
bool IsValidName(std::string_view raw) {
  const std::string_view name = text::TrimSpace(raw);
  if (name.empty() || name.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return nameChar(static_cast<unsigned char>(c)); });
}

// A static inside the function is created on first use, thread-safely, so it works even when
// called during the start-up of other globals.
std::mutex& stateMutex() {
  static std::mutex mu;
  return mu;
}

constexpr Duration kStateLockTimeout = std::chrono::seconds(5);

// The mutex orders threads of this process and the file lock orders processes. The home folder is
// created first because the lock file lives in it. On any failure the mutex is freed as its guard
// goes out of scope.
Result<StateLock> StateLock::Take(std::string_view home) {
  std::unique_lock mu(stateMutex());
  QM_TRY(fileutil::osfile::MkdirAll(std::string(home), 0700));
  // The five seconds cover only the wait for the file lock, since the mutex is already held here.
  auto [ctx, cancel] = WithTimeout(Background(), kStateLockTimeout);
  // Locks a separate file because saving replaces the state file by a rename, and a lock on the
  // replaced file would no longer guard the new one.
  auto file = filelock::Acquire(ctx, statePath(home) + ".lock");
  cancel();
  if (!file) return Fail(Wrap(file.error(), "lock {}", kStateFileName));
  return StateLock(std::move(mu), std::move(*file));
}

StateLock::~StateLock() {
  // The file lock goes before the process mutex lets the next holder in.
  file_.Release();
}

std::string statePath(std::string_view home) { return path::Join({home, kStateFileName}, platform::HostPathStyle()); }

std::string InstallRoot(std::string_view home, std::string_view name) {
  return path::Join({home, "plugins", name}, platform::HostPathStyle());
}

// Stored relative roots use forward slashes, so they are cleaned in that style before conversion
// to the host's. With home /h, "plugins/x" gives /h/plugins/x.
std::string ResolveRoot(std::string_view home, std::string_view root) {
  const path::PathStyle style = platform::HostPathStyle();
  if (path::IsAbs(root, style)) return path::Clean(root, style);
  return path::Join({home, path::FromSlash(path::Clean(root, path::PathStyle::Posix), style)}, style);
}

// The counterpart of ResolveRoot: with home /h, /h/plugins/x is stored as "plugins/x", so the home
// can be moved. A folder outside the home, or the home itself, keeps its cleaned path.
std::string RelativeRoot(std::string_view home, std::string_view folder) {
  const path::PathStyle style = platform::HostPathStyle();
  auto rel = path::Rel(home, folder, style);
  if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("..\\")) {
    return path::ToSlash(*rel, style);
  }
  return path::Clean(folder, style);
}

Result<State> LoadState(std::string_view home) {
  State st;
  auto data = fileutil::encoding::ReadFileUTF8(statePath(home));
  if (!data) {
    // Nothing installed yet is a normal case; other read errors are passed on, so that they are
    // not mistaken for an empty state.
    if (fileutil::osfile::IsNotExist(data.error())) return st;
    return Fail(data.error());
  }
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(*data));
  if (doc.is_null()) return st;
  if (!doc.is_object()) return Failf("json: cannot unmarshal {} into plugin state", json::KindName(doc));
  if (const nlohmann::json* v = json::FindKeyFold(doc, "version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return Failf("json: version must be an integer");
    st.Version = v->get<int64_t>();
  } else {
    st.Version = 0;
  }
  // A missing, null or zero version all count as version 1.
  if (st.Version == 0) st.Version = 1;
  if (const nlohmann::json* rows = json::FindKeyFold(doc, "plugins"); rows && !rows->is_null()) {
    if (!rows->is_array()) return Failf("json: plugins must be an array");
    for (size_t i = 0; i < rows->size(); ++i) {
      // One unreadable row fails the whole load, since skipping it would drop it from the file at
      // the next save.
      QM_ASSIGN_OR_RETURN(InstalledPlugin row, rowFromJSON((*rows)[i], i));
      st.Plugins.push_back(std::move(row));
    }
  }
  sortRows(st.Plugins);
  return st;
}

Result<> SaveState(std::string_view home, const State& in) {
  // Works on a copy, so the caller's rows are neither sorted nor given a version.
  State st = in;
  if (st.Version == 0) st.Version = 1;
  sortRows(st.Plugins);
  // The ordered type keeps keys as inserted, where plain nlohmann::json would sort them.
  nlohmann::ordered_json doc;
  doc["version"] = st.Version;
  doc["plugins"] = nlohmann::ordered_json::array();
  for (const InstalledPlugin& r : st.Plugins) doc["plugins"].push_back(json::FieldTree::Of(r, rowFields{}));
  QM_ASSIGN_OR_RETURN(std::string bytes, json::Encode(doc, json::FileOptions()));
  return fileutil::AtomicWriteFile(statePath(home), bytes, 0644);
}

Result<> Upsert(std::string_view home, const InstalledPlugin& row) {
  if (!IsValidName(row.Name)) return Failf("invalid plugin name {}", text::Quote(row.Name));
  QM_ASSIGN_OR_RETURN(StateLock lock, StateLock::Take(home));
  QM_ASSIGN_OR_RETURN(State st, LoadState(home));
  // A row of the same name is replaced whole, so fields left empty in the new row do not keep
  // their old values.
  auto it = std::find_if(st.Plugins.begin(), st.Plugins.end(), [&](const auto& r) { return r.Name == row.Name; });
  if (it != st.Plugins.end()) {
    *it = row;
  } else {
    st.Plugins.push_back(row);
  }
  return SaveState(home, st);
}

Result<Removed> Remove(std::string_view home, std::string_view name) {
  QM_ASSIGN_OR_RETURN(StateLock lock, StateLock::Take(home));
  QM_ASSIGN_OR_RETURN(State st, LoadState(home));
  auto it = std::find_if(st.Plugins.begin(), st.Plugins.end(), [&](const auto& r) { return r.Name == name; });
  // An unknown name is not an error: the empty result reports it, and the file is left untouched.
  if (it == st.Plugins.end()) return Removed{};
  // The copy must be made before the erase, which invalidates the iterator.
  Removed out{*it, true};
  st.Plugins.erase(it);
  QM_TRY(SaveState(home, st));
  return out;
}

Result<> SetEnabled(std::string_view home, std::string_view name, bool enabled) {
  QM_ASSIGN_OR_RETURN(StateLock lock, StateLock::Take(home));
  QM_ASSIGN_OR_RETURN(State st, LoadState(home));
  auto it = std::find_if(st.Plugins.begin(), st.Plugins.end(), [&](const auto& r) { return r.Name == name; });
  // Unlike Remove, an unknown name is an error here.
  if (it == st.Plugins.end()) return Failf("plugin {} is not installed", text::Quote(name));
  it->Enabled = enabled;
  return SaveState(home, st);
}

}  // namespace qm::pluginpkg
