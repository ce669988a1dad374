/*
 * Appends a line in three steps: measure the file, cut off an unfinished last line, then write the
 * text and its line feed together. The size left after the cut is also the point a failed write is
 * rolled back to.
 */
#include "fileutil/line_append.h"

#include <algorithm>
#include <string>

#include "fileutil/osfile.h"

namespace qm::fileutil {

namespace {

// The size of the file up to and with its last line feed.
Result<int64_t> wholeLinesEnd(const std::filesystem::path& path, int64_t size) {
  QM_ASSIGN_OR_RETURN(osfile::Reader r, osfile::OpenRead(path));
  // Reads backwards from the end, so a long file with whole lines costs one read. With no line
  // feed anywhere the answer is 0 and the whole content is cut.
  constexpr int64_t kChunk = 64 << 10;
  int64_t end = size;
  while (end > 0) {
    const int64_t from = std::max<int64_t>(0, end - kChunk);
    QM_ASSIGN_OR_RETURN(std::string piece, r.ReadAt(from, static_cast<size_t>(end - from)));
    if (const size_t nl = piece.rfind('\n'); nl != std::string::npos) return from + static_cast<int64_t>(nl) + 1;
    end = from;
  }
  return 0;
}

}  // namespace

Result<> AppendWholeLine(const std::filesystem::path& path, std::string_view line, unsigned mode, int64_t cap) {
  int64_t size = 0;
  if (auto info = osfile::Stat(path)) {
    size = info->size;
  } else if (!osfile::IsNotExist(info.error())) {
    return Fail(info.error());
  }
  // Checked before the repair, so a file past the cap keeps even a torn tail. A size equal to the
  // cap still takes one more line.
  if (cap >= 0 && size > cap) return Ok();
  if (size > 0) {
    QM_ASSIGN_OR_RETURN(int64_t whole, wholeLinesEnd(path, size));
    if (whole != size) {
      QM_TRY(osfile::Truncate(path, whole));
      size = whole;
    }
  }
  QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenAppend(path, mode, true));
  std::string text(line);
  text.push_back('\n');
  if (auto w = f.WriteAll(text); !w) {
    (void)f.Close();
    (void)osfile::Truncate(path, size);
    return w;
  }
  return f.Close();
}

}  // namespace qm::fileutil
