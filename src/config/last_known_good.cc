/*
 * Recovers from a configuration file that does not parse: a recorded good copy is loaded in its
 * place, the parse error is reported with the line at fault, and on request the file is rewritten.
 * The report and the rewrite both rely on repairEscapes, which decodes the text, doubles the
 * backslashes of the string the error points into, and decodes again until the text parses. The
 * rewrite goes ahead only after the old text has been saved beside the file. The good copy itself
 * is only read here.
 */
#include "config/last_known_good.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/clock.h"
#include "config/config_paths.h"
#include "config/decode.h"
#include "config/edit_lock.h"
#include "config/file_write.h"
#include "config/load.h"
#include "config/schema.h"
#include "config/storage.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "platform/host.h"

namespace qm::config {
namespace {

Result<std::string> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message may overwrite errno.
    const int e = errno;
    return Fail(Errorf("open {}: {}", path, std::error_code(e, std::generic_category()).message()));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string localStamp(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The longest format used here gives 15 characters, as in 20260102-030405. strftime leaves the
  // buffer unspecified when the result does not fit, so a longer format needs a larger one.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string countOf(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

}  // namespace

std::string LastKnownGoodConfigPath() {
  const std::string state = storageRootDir("state");
  if (state.empty()) return {};
  return (std::filesystem::path(state) / "repair" / "config.toml.last-known-good").string();
}

Result<> loadLastKnownGoodUserConfig(Config& config) {
  const std::string path = LastKnownGoodConfigPath();
  if (path.empty()) return Failf("last-known-good path unavailable");
  QM_ASSIGN_OR_RETURN(std::string bytes, readBytes(path));
  // Checked before config is touched: a copy refused here leaves config as it was.
  QM_TRY(ValidateBytes(bytes));
  if (auto r = decodeTOMLBytes(bytes, config); !r) return Fail(Wrap(r.error(), "last-known-good"));
  return {};
}

std::string lastKnownGoodAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // A copy stamped in the future, as after the clock was set back, counts as recorded just now.
  if (age < 0ns) age = 0ns;
  if (age < 1min) return "moments";
  if (age < 1h) return countOf(duration_cast<minutes>(age).count(), "minute");
  // Units are cut, not rounded: 90 minutes give "1 hour", and 47 hours give 47 / 24 = 1, "1 day".
  const int64_t hours = duration_cast<std::chrono::hours>(age).count();
  if (age < 24h) return countOf(hours, "hour");
  return countOf(hours / 24, "day");
}

std::string lastKnownGoodProvenance() {
  const std::string path = LastKnownGoodConfigPath();
  if (path.empty()) return {};
  const auto mtime = platform::FileModTime(path);
  if (!mtime) return {};
  const Time modified = Time(std::chrono::duration_cast<Time::duration>(*mtime));
  const auto age = DefaultClock().Now() - modified;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*mtime).count();
  return fmt::format("recorded {}, {} ago", localStamp(static_cast<std::time_t>(seconds), "%Y-%m-%d"),
                     lastKnownGoodAge(age));
}

std::string UnparsedFile::Error() const {
  if (Line <= 0) return fmt::format("config {} does not parse: {}", Path, err);
  return fmt::format("config {}: line {} does not parse: {}", Path, Line, err);
}

qm::Error asUnparsedFile(std::string_view path, const qm::Error& err, std::string_view recovered) {
  if (!err) return err;
  const TOMLParseError* pe = As<TOMLParseError>(err);
  if (pe == nullptr) return err;
  UnparsedFile u;
  u.Path = std::string(path);
  u.Line = pe->Line;
  u.Column = pe->Column;
  u.Key = pe->Key;
  u.Recovered = std::string(recovered);
  u.err = err;
  // The file is read again to quote it. When that fails the report still stands, with Excerpt and
  // Repair empty, so Repairable() answers false.
  if (auto t = readConfigText(path)) {
    u.Excerpt = lineAt(t->text, u.Line);
    RepairedText r = repairEscapes(t->text);
    // Set only when the whole text parses after the repair. Line still fits the repaired text,
    // because doubling backslashes adds no line break.
    if (r.repaired) u.Repair = lineAt(r.text, u.Line);
  }
  // Built before the call below, which moves u away.
  std::string message = u.Error();
  return qm::Error::Typed(std::move(u), std::move(message), err);
}

const UnparsedFile* Unparsed(const Config& config) { return As<UnparsedFile>(config.editLoadErr); }

Result<ConfigText> readConfigText(std::string_view path) {
  QM_ASSIGN_OR_RETURN(ConfigStat st, statConfigPath(path));
  if (!st.exists) {
    return Fail(Errorf("open {}: {}", path, std::error_code(ENOENT, std::generic_category()).message()));
  }
  QM_ASSIGN_OR_RETURN(std::string bytes, readBytes(st.path));
  QM_ASSIGN_OR_RETURN(std::string text, fileutil::encoding::ReadFileUTF8(st.path));
  return ConfigText{std::move(text), std::move(bytes)};
}

std::string lineAt(std::string_view text, int64_t n) {
  if (n < 1) return {};
  int64_t line = 1;
  size_t start = 0;
  while (line < n) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
    ++line;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view piece = text.substr(start, end - start);
  while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return std::string(piece);
}

// The body of the one-line basic string of the line at lineStart that holds
// offset at (its first byte and its length), if there is one.
std::optional<std::pair<size_t, size_t>> basicStringAround(std::string_view text, size_t lineStart, size_t at) {
  const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
  for (size_t i = lineStart; i < lineEnd; ++i) {
    const char c = text[i];
    if (c == '#') return std::nullopt;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos || close >= lineEnd) return std::nullopt;
      i = close;
      continue;
    }
    if (c != '"') continue;
    if (text.substr(i, 3) == "\"\"\"") return std::nullopt;  // multi-line strings are left to the user
    // k stops on the closing quote. A backslash steps over the character after it, so an escaped
    // quote does not end the string; in an unclosed string that step may pass lineEnd, hence the
    // std::min below.
    size_t k = i + 1;
    while (k < lineEnd && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    // For p = "C:\dir" the quotes stand at 4 and 11, so an offset of 8 gives the body at 5 with
    // length 11 - 4 - 1 = 6.
    if (at > i && at <= k) return std::pair{i + 1, std::min(k, lineEnd) - i - 1};
    i = k;
  }
  return std::nullopt;
}

// A basic string with an escape the reader refuses was written with its
// backslashes meant as they stand (a Windows path): every backslash of that
// string is doubled, so "\b" or "\t" stay two characters instead of
// becoming a control character. A string that also escapes a quote meant
// some escapes: its meaning cannot be kept, and it is not repaired.
RepairedText escapeDoubled(std::string_view text, const qm::Error& err) {
  const TOMLParseError* pe = As<TOMLParseError>(err);
  if (pe == nullptr || pe->Offset < 0 || static_cast<size_t>(pe->Offset) >= text.size()) {
    return {std::string(text), false};
  }
  const size_t begin = static_cast<size_t>(pe->Offset);
  // On the first line rfind finds nothing and npos + 1 wraps to 0. Offset 0 is handled apart
  // because begin - 1 would wrap.
  const size_t lineStart = begin == 0 ? 0 : text.rfind('\n', begin - 1) + 1;
  auto body = basicStringAround(text, lineStart, begin);
  if (!body) return {std::string(text), false};
  const std::string_view raw = text.substr(body->first, body->second);
  // Without a backslash the text would come back unchanged yet marked repaired, and repairEscapes
  // would repeat that up to its limit.
  if (raw.find('\\') == std::string_view::npos || raw.find("\\\"") != std::string_view::npos) {
    return {std::string(text), false};
  }
  std::string doubled;
  for (char c : raw) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  std::string out(text.substr(0, body->first));
  out += doubled;
  out += text.substr(body->first + body->second);
  return {std::move(out), true};
}

RepairedText repairEscapes(std::string_view text) {
  static const schema::Record kAnyDocument{"document", {}};
  std::string current(text);
  // Each round repairs the one string the error names, so three bad paths take three repairs and a
  // fourth decode that succeeds. If an error cannot be repaired or the rounds run out, partial
  // repairs are dropped and the original text is returned.
  for (int attempt = 0; attempt < 256; ++attempt) {
    int sink = 0;
    auto r = decodeTOMLText(current, kAnyDocument, &sink, nullptr);
    // A text that parses at the first try is marked not repaired, so RepairUnparsedConfig refuses
    // to rewrite it.
    if (r) return {current, current != text};
    RepairedText next = escapeDoubled(current, r.error());
    if (!next.repaired) break;
    current = std::move(next.text);
  }
  return {std::string(text), false};
}

Result<std::string> RepairUnparsedConfig(std::string_view path) {
  const bool user = isUserConfigPath(path);
  if (user) {
    if (qm::Error held = recordedUserConfigEditLockFailure()) return Fail(Wrap(held, "repair user config"));
  }
  auto read = readConfigText(path);
  if (!read) return Fail(Wrap(read.error(), "repair config {}", path));
  RepairedText fixed = repairEscapes(read->text);
  if (!fixed.repaired) return Failf("repair config {}: this file needs an edit no rewrite can guess", path);
  if (auto v = ValidateBytes(fixed.text); !v) return Fail(Wrap(v.error(), "repair config {}", path));
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, user));
  const unsigned mode = user ? 0600 : 0644;
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(DefaultClock().Now()));
  // Extends the very path that is rewritten, so the backup lands in the same folder.
  const std::string backup = access + ".broken-" + localStamp(now, "%Y%m%d-%H%M%S");
  // Written whole with its mode from the start: the backup of the user file
  // is never readable by others, not even for a moment.
  auto written = fileutil::AtomicWriteFile(backup, read->text, mode);
  // Called before the result is looked at: reused loads are dropped even if the backup failed.
  noteConfigWritten();
  if (auto& r = written; !r) {
    return Fail(Wrap(r.error(), "back up {}", path));
  }
  QM_TRY(writeConfigFileResolved(access, fixed.text, mode));
  return backup;
}

}  // namespace qm::config
