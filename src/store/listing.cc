/*
 * Lists the sessions of a folder and derives their previews, turn counts and new file names. The
 * listings start from the visible transcripts of the folder, and a missing folder gives an empty
 * list. ListBranches loads the messages of each transcript, while ListSessionOrder takes its rows
 * from metadata and file times, and ListSessions builds on those rows. Previews come from
 * user-authored turns and are cut to a fixed length.
 */
#include "store/listing.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/session.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "turntext/transient_blocks.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

namespace {

constexpr size_t kPreviewRunes = 80;
// A text of 80 runes stays whole; one of 81 becomes its first 77 and an ellipsis, 78 in all.
constexpr size_t kPreviewCutRunes = 77;

// The first n runes of s.
std::string FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    const text::DecodedRune r = text::DecodeRune(s.substr(at));
    // Moves on by at least one byte, so a rune reported with size 0 cannot stall the loop.
    at += std::max<size_t>(1, r.size);
  }
  return std::string(s.substr(0, at));
}

std::string BoundPreview(std::string text) {
  if (text::RuneCount(text) <= kPreviewRunes) return text;
  return FirstRunes(text, kPreviewCutRunes) + "…";
}

// The stat result is kept with the path because its modification time stands in for missing
// metadata times.
struct transcriptEntry {
  std::string path;
  osfile::FileInfo info;
};

// The visible transcripts of a folder; a missing folder has none.
Result<std::vector<transcriptEntry>> visibleTranscripts(std::string_view dir) {
  namespace fs = std::filesystem;
  std::vector<transcriptEntry> out;
  const std::string folder(dir);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Failf("open {}: {}", folder, ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Failf("readdir {}: {}", folder, ec.message());
    const std::string name = it->path().filename().string();
    if (!IsSessionTranscriptName(name)) continue;
    const std::string p = (fs::path(folder) / name).string();
    auto info = osfile::Stat(p);
    // A file that vanished after the folder was read is left out and does not fail the listing.
    if (!info || info->is_dir) continue;
    if (!IsVisibleSession(p)) continue;
    out.push_back({p, *info});
  }
  return out;
}

// The messages may sit in the event log while the transcript itself is empty, so either file with
// content is enough.
bool sessionArtifactsHaveContent(const std::string& path, const osfile::FileInfo& info) {
  if (!info.is_dir && info.size > 0) return true;
  auto log = osfile::Stat(SessionEventLog(path));
  return log && !log->is_dir && log->size > 0;
}

}  // namespace

// Drops leading words that start with "@", so "@a.txt @b.txt fix it" previews as "fix it". When
// nothing but such words is left, as in "@a.txt @b.txt", the whole text is returned so that the
// preview does not end up empty.
std::string previewProse(std::string_view text) {
  auto skipBlanks = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  };
  std::string_view s = skipBlanks(text);
  while (!s.empty() && s.front() == '@') {
    const size_t end = s.find_first_of(" \t\r\n");
    if (end == std::string_view::npos) return std::string(text);
    std::string_view rest = skipBlanks(s.substr(end));
    if (text::TrimSpace(rest).empty()) return std::string(text);
    s = rest;
  }
  if (s.empty()) return std::string(text);
  return std::string(s);
}

// Carries on from a result for the messages before from, so new messages can be added without
// reading the old ones again. Turns go up by the user-authored turns found, and a preview that is
// already set stays. A from at or past the end returns before unchanged.
SessionPreviewInfo sessionPreviewContinued(const std::vector<provider::Message>& messages, size_t from,
                                           SessionPreviewInfo before) {
  for (size_t i = from; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (m.Role != provider::kRoleUser) continue;
    const std::string text = turntext::UserMessageText(m);
    if (!turntext::IsUserAuthoredTurn(text)) continue;
    ++before.Turns;
    if (before.Preview.empty()) before.Preview = BoundPreview(previewProse(text));
  }
  return before;
}

SessionPreviewInfo SessionPreviewFromMessages(const std::vector<provider::Message>& messages) {
  return sessionPreviewContinued(messages, 0, {});
}

Result<SessionPreviewInfo> SessionPreview(std::string_view session_path) {
  QM_ASSIGN_OR_RETURN(loadedSessionMessages loaded, loadSessionMessagesWithLimits(session_path));
  return SessionPreviewFromMessages(loaded.messages);
}

// Builds a name from the clock's time and the label, with characters that have a meaning in paths
// or shells replaced: "a/b:c" becomes "a-b-c". It only builds the path and creates no file.
std::string NewSessionPath(std::string_view dir, std::string_view label) {
  std::string clean(label);
  for (char& c : clean) {
    if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) c = '-';
  }
  if (clean.empty()) clean = "session";
  const Time now = DefaultClock().Now();
  const auto since = now.time_since_epoch();
  // Rounding down rather than towards zero keeps the nanoseconds from going negative for times
  // before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const int64_t total = secs.count();
  int64_t days = total / 86400;
  int64_t rem = total % 86400;
  // Division rounds towards zero, so such times leave a negative remainder. One second before the
  // epoch gives days 0 and rem -1, corrected to day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  text::CivilFromDays(days, year, month, day);
  // The fixed widths make names sort by time. A remainder of 3661 seconds is written as 010101.
  const std::string name = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}-{}.jsonl", year, month, day, rem / 3600,
                                       (rem / 60) % 60, rem % 60, nanos, clean);
  return (std::filesystem::path(std::string(dir)) / name).string();
}

// Oldest first. A transcript that fails to load, has no user-authored turn or has unreadable
// metadata is left out and does not fail the list.
Result<std::vector<BranchInfo>> ListBranches(std::string_view dir) {
  QM_ASSIGN_OR_RETURN(std::vector<transcriptEntry> entries, visibleTranscripts(dir));
  std::vector<BranchInfo> out;
  for (const transcriptEntry& e : entries) {
    auto preview = SessionPreview(e.path);
    if (!preview || preview->Turns == 0) continue;
    auto meta = LoadBranchMeta(e.path);
    if (!meta) continue;
    BranchInfo row;
    if (meta->found) {
      // Copies the whole metadata part of the row at once. The path, time, preview and turns set
      // below must come after it, because they replace stored values with those just read.
      static_cast<BranchMeta&>(row) = meta->meta;
    } else {
      row.ID = BranchID(e.path);
      row.CreatedAt = e.info.mod_time;
      row.UpdatedAt = e.info.mod_time;
    }
    // Metadata can be found and still lack an ID, in which case the path supplies it.
    if (row.ID.empty()) row.ID = BranchID(e.path);
    row.Path = e.path;
    row.ModTime = e.info.mod_time;
    row.Preview = preview->Preview;
    row.Turns = preview->Turns;
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    // Breaks ties between equal creation times, so the order does not depend on how the folder was
    // read.
    return a.ID < b.ID;
  });
  return out;
}

// Newest activity first, without loading messages, so turns and preview are whatever the metadata
// holds. Unreadable metadata is treated like missing metadata and the row stays, unlike in
// ListBranches.
Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view dir) {
  QM_ASSIGN_OR_RETURN(std::vector<transcriptEntry> entries, visibleTranscripts(dir));
  std::vector<SessionOrderInfo> out;
  out.reserve(entries.size());
  for (const transcriptEntry& e : entries) {
    SessionOrderInfo row;
    row.Path = e.path;
    auto meta = LoadBranchMeta(e.path);
    const bool have = meta && meta->found;
    const BranchMeta m = have ? meta->meta : BranchMeta{};
    row.CreatedAt = have && !text::IsZeroTime(m.CreatedAt) ? m.CreatedAt : e.info.mod_time;
    if (have && !text::IsZeroTime(m.UpdatedAt)) {
      row.LastActivityAt = m.UpdatedAt;
    } else {
      // Without an update time the time of the session's content is used, and the transcript
      // file's own time only if that is zero too.
      const Time content = SessionContentModTime(e.path);
      row.LastActivityAt = text::IsZeroTime(content) ? e.info.mod_time : content;
    }
    // Holds the activity time found above, which can differ from the transcript file's
    // modification time.
    row.ModTime = row.LastActivityAt;
    row.Scope = m.DefaultScope();
    row.WorkspaceRoot = m.WorkspaceRoot;
    row.TopicID = m.TopicID;
    row.TopicTitle = m.TopicTitle;
    row.CustomTitle = m.CustomTitle;
    row.Recovered = m.Recovered;
    row.RecoveryReason = m.RecoveryReason;
    row.RecoveryDigest = m.RecoveryDigest;
    row.ParentID = m.ParentID;
    row.RecoveryRootID = m.RecoveryRootID;
    row.Turns = m.Turns;
    row.Preview = m.Preview;
    row.SchemaVersion = m.SchemaVersion;
    row.Revision = m.Revision;
    row.ContentDigest = m.ContentDigest;
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const SessionOrderInfo& a, const SessionOrderInfo& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.Path < b.Path;
  });
  return out;
}

// Keeps the order of ListSessionOrder and decides from the metadata what can be shown. With schema
// 1 or later and some turns, the stored counts are used. With schema 2 or later, zero turns means
// an empty session. What is left, schema 0 or schema 1 with zero turns, is judged by whether its
// files have content.
Result<std::vector<SessionInfo>> ListSessions(std::string_view dir) {
  QM_ASSIGN_OR_RETURN(std::vector<SessionOrderInfo> rows, ListSessionOrder(dir));
  std::vector<SessionInfo> out;
  for (SessionOrderInfo& r : rows) {
    SessionInfo s;
    if (r.SchemaVersion >= 1 && r.Turns != 0) {
      s.Preview = r.Preview;
      s.Turns = r.Turns;
      s.CountsKnown = true;
    } else if (r.SchemaVersion >= 2) {
      continue;  // known to be empty
    } else {
      auto info = osfile::Stat(r.Path);
      if (!info || !sessionArtifactsHaveContent(r.Path, *info)) continue;
      // The counts are not known yet, so a stored preview is shown if there is one, and otherwise
      // a notice with the file name.
      s.Preview = text::TrimSpace(r.Preview).empty()
                      ? "History is being indexed — " + std::filesystem::path(r.Path).filename().string()
                      : r.Preview;
      s.Turns = r.Turns;
    }
    // The row is emptied from here on, so whatever reads r.Path or r.Preview has to stay above.
    s.Path = std::move(r.Path);
    s.CreatedAt = r.CreatedAt;
    s.LastActivityAt = r.LastActivityAt;
    s.ModTime = r.ModTime;
    s.Scope = std::move(r.Scope);
    s.WorkspaceRoot = std::move(r.WorkspaceRoot);
    s.TopicID = std::move(r.TopicID);
    s.TopicTitle = std::move(r.TopicTitle);
    s.CustomTitle = std::move(r.CustomTitle);
    s.Recovered = r.Recovered;
    s.RecoveryReason = std::move(r.RecoveryReason);
    s.RecoveryDigest = std::move(r.RecoveryDigest);
    s.ParentID = std::move(r.ParentID);
    s.RecoveryRootID = std::move(r.RecoveryRootID);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qm::store
