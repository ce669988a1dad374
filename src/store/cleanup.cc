/*
 * Keeps a small JSON marker beside a session while an operation on it is pending, and hides the
 * session for as long as the marker is there. Marking writes the file and clearing removes it.
 * Visibility goes by the file's presence alone, so a marker whose content cannot be decoded still
 * hides its session. Reading one marker and listing a folder share one decoder, and the listing
 * works back from marker names to session paths.
 */
#include "store/cleanup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "text/strings.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

namespace {

constexpr std::string_view kMarkerSuffix = ".cleanup-pending.json";

// Blank text gives the default meta (no operation, time 0) instead of an error, so an empty marker
// file is still listed as pending.
Result<CleanupPendingMeta> decodeCleanupPending(std::string_view text) {
  CleanupPendingMeta m;
  if (text::TrimSpace(text).empty()) return m;
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "CleanupPendingMeta", "session.CleanupPendingMeta"));
  QM_TRY(r.String("operation", m.Operation));
  QM_TRY(r.Int("createdAt", m.CreatedAt, "int64"));
  return m;
}

}  // namespace

// A session path that yields no marker path is a successful no-op here and in ClearCleanupPending,
// so success does not prove that a marker exists.
Result<> MarkCleanupPending(std::string_view session_path, std::string_view operation) {
  const std::string marker = SessionCleanupPending(session_path);
  if (marker.empty()) return Ok();
  json::EncodeOptions opts;
  opts.indent = "  ";
  json::Writer w(opts);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
  w.BeginObject().KeyString("operation", text::TrimSpace(operation)).KeyInt("createdAt", now_ms).EndObject();
  QM_ASSIGN_OR_RETURN(std::string data, std::move(w).Finish());
  return replaceFileSynced(marker, data, ".atomic-", 0644);
}

// Can be repeated: a marker that is already gone counts as cleared, while another removal error
// goes back to the caller.
Result<> ClearCleanupPending(std::string_view session_path) {
  const std::string marker = SessionCleanupPending(session_path);
  if (marker.empty()) return Ok();
  auto r = osfile::Remove(marker);
  if (!r && !osfile::IsNotExist(r.error())) return r;
  return Ok();
}

bool IsCleanupPending(std::string_view session_path) {
  const std::string marker = SessionCleanupPending(session_path);
  if (marker.empty()) return false;
  // Lstat looks at the entry itself, so even a symbolic link to nothing under the marker's name
  // makes the session pending.
  return static_cast<bool>(osfile::Lstat(marker));
}

bool IsVisibleSession(std::string_view session_path) {
  return !text::TrimSpace(session_path).empty() && !IsCleanupPending(session_path);
}

Result<std::optional<CleanupPendingMeta>> ReadCleanupPending(std::string_view session_path) {
  const std::string marker = SessionCleanupPending(session_path);
  if (marker.empty()) return std::optional<CleanupPendingMeta>();
  auto text = readBoundedText(marker, kMaxMarkerBytes);
  if (!text) {
    if (osfile::IsNotExist(text.error())) return std::optional<CleanupPendingMeta>();
    return Fail(Wrap(text.error(), "read cleanup-pending marker {}", marker));
  }
  auto meta = decodeCleanupPending(*text);
  if (!meta) return Fail(Wrap(meta.error(), "read cleanup-pending marker {}", marker));
  return std::optional<CleanupPendingMeta>(std::move(*meta));
}

CleanupPendingList ListCleanupPending(std::string_view dir_in) {
  CleanupPendingList out;
  const std::string dir(text::TrimSpace(dir_in));
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist has no markers and is no error; another failure to open it is
    // reported.
    if (ec != std::errc::no_such_file_or_directory) out.err = Errorf("open {}: {}", dir, ec.message());
    return out;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    // A directory that bears a marker's name is passed over without an error.
    if (!name.ends_with(kMarkerSuffix) || !entry.is_regular_file(sec)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified; sorting fixes the order in which the errors are joined.
  std::sort(names.begin(), names.end());
  std::vector<Error> errs;
  for (const auto& name : names) {
    const std::string marker = (std::filesystem::path(dir) / name).string();
    auto text = readBoundedText(marker, kMaxMarkerBytes);
    if (!text) {
      // The marker was removed between the scan and this read, so the session is no longer
      // pending.
      if (osfile::IsNotExist(text.error())) continue;
      errs.push_back(Wrap(text.error(), "read cleanup-pending marker {}", marker));
      continue;
    }
    auto meta = decodeCleanupPending(*text);
    if (!meta) {
      errs.push_back(Wrap(meta.error(), "read cleanup-pending marker {}", marker));
      continue;
    }
    // "b.cleanup-pending.json" gives the stem "b" and the session "b.jsonl". The transcript is not
    // looked for, since the operation may already have deleted it.
    const std::string stem = name.substr(0, name.size() - kMarkerSuffix.size());
    out.markers.push_back({(std::filesystem::path(dir) / (stem + ".jsonl")).string(), marker, std::move(*meta)});
  }
  // Name order is not path order: the marker of "a" sorts before that of "a.d" ('c' before 'd'),
  // but "a.d.jsonl" sorts before "a.jsonl" ('d' before 'j').
  std::sort(out.markers.begin(), out.markers.end(),
            [](const auto& a, const auto& b) { return a.SessionPath < b.SessionPath; });
  if (!errs.empty()) out.err = Error::Join(std::move(errs));
  return out;
}

}  // namespace qm::store
