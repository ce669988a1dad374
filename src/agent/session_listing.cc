/*
 * Lists the stored transcripts of a directory by recency, and loads or previews a single one.
 * Listing looks only at names and file metadata, while a preview loads and parses the whole
 * transcript. Loading is strict: one malformed line fails the whole file, so no partial session is
 * returned.
 */
#include "agent/session_listing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "provider/message.h"
#include "store/paths.h"
#include "text/printf.h"
#include "textutil/textutil.h"

namespace qm::agent {

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxTranscriptBytes = uintmax_t{512} << 20;
constexpr size_t kMaxTranscriptLine = size_t{64} << 20;

// File times run on their own clock, whose epoch may differ, so they are converted before being
// given out as system time.
std::chrono::system_clock::time_point toSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

Result<std::vector<SessionOrderInfo>> ListSessionOrder(const std::string& dir) {
  std::vector<SessionOrderInfo> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist yet is an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(text::GoErrorf("open %s: %s", dir, ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(text::GoErrorf("readdir %s: %s", dir, ec.message()));
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl") || name == ".jsonl") continue;
    std::error_code sec;
    // The regular file test follows links, so links need a test of their own.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const std::string p = it->path().string();
    if (IsCleanupPending(p)) continue;
    const auto mtime = it->last_write_time(sec);
    // A file that vanished since it was listed is skipped rather than failing the listing.
    if (sec) continue;
    out.push_back(SessionOrderInfo{p, toSystem(mtime)});
  }
  std::sort(out.begin(), out.end(), [](const SessionOrderInfo& a, const SessionOrderInfo& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    // Equal times fall back to the path, which keeps the order stable between calls.
    return a.Path < b.Path;
  });
  return out;
}

// Drops leading @ tokens so that the preview starts with the prose: "@a.go @b.go fix it" gives
// "fix it". Text made only of such tokens is kept, without its leading blanks.
std::string previewProse(std::string_view text) {
  std::string_view s = text;
  auto skipBlanks = [&] {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  };
  skipBlanks();
  const std::string_view trimmed = s;
  while (!s.empty() && s.front() == '@') {
    const size_t end = s.find_first_of(" \t\n");
    if (end == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(end);
    skipBlanks();
  }
  if (s.empty()) return std::string(trimmed.empty() ? text : trimmed);
  return std::string(s);
}

Result<SessionPreviewInfo> SessionPreview(const std::string& path) {
  QM_ASSIGN_OR_RETURN(const SessionPtr s, LoadSession(path));
  SessionPreviewInfo info;
  for (const auto& m : s->Snapshot()) {
    if (m.Role != "user") continue;
    // Every user message counts as a turn, but only the first supplies the preview.
    if (info.Turns++ > 0) continue;
    const std::string line = previewProse(m.Content);
    const std::string cut = textutil::TruncateGraphemes(line, 80, "");
    // The cut at 80 is only a probe: if it lost anything, the line is cut again at 77 to leave
    // room for the ellipsis.
    info.Preview = cut.size() < line.size() ? textutil::TruncateGraphemes(line, 77, "…") : line;
  }
  return info;
}

bool IsCleanupPending(const std::string& path) {
  std::error_code ec;
  // A failed lookup reads as not pending, since the error code is ignored.
  return fs::exists(store::SessionCleanupPending(path), ec);
}

Result<SessionPtr> LoadSession(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return Fail(text::GoErrorf("open %s: %s", path, ec.message()));
  if (size > kMaxTranscriptBytes) return Fail(text::GoErrorf("load %s: transcript too large", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(text::GoErrorf("open %s: cannot read", path));
  std::vector<provider::Message> messages;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted too, so the number in an error matches the line in the file.
    n++;
    if (line.size() > kMaxTranscriptLine) return Fail(text::GoErrorf("load %s: line %d too long", path, n));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto m = provider::MessageFromJSON(line);
    if (!m) return Fail(text::GoErrorf("load %s: line %d: %w", path, n, m.error()));
    messages.push_back(std::move(*m));
  }
  // The loop ends the same way at end of file and on a read error; this check keeps a broken read
  // from passing as a shorter transcript.
  if (in.bad()) return Fail(text::GoErrorf("read %s: failed", path));
  return std::make_shared<Session>(std::move(messages));
}

}  // namespace qm::agent
