/*
 * Opens one log file per start and hands back a stream that writes to standard error and then to
 * that file, with a function that closes it. Stream and close function share one atomic
 * descriptor, where -1 means that there is no file. When the home is blank or the file cannot be
 * opened, the caller gets the same kind of stream with -1 in place, so it needs no special case.
 * Old logs are pruned once the new file exists.
 */
#include "desktop/crashlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/host.h"
#include "platform/localzone.h"
#include "platform/privatedir.h"
#include "text/rfc3339.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// Writes until all n bytes are out, since write may take fewer: with 4 of 10 taken, the next round
// starts at byte 4 with 6 left. An interrupted call is repeated; any other failure, or a result of
// 0, drops the rest silently, as there is nowhere left to report it.
void writeFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Unbuffered: each write goes to standard error, then to the file.
class crashLogBuf final : public std::streambuf {
 public:
  explicit crashLogBuf(std::shared_ptr<std::atomic<int>> file) : file_(std::move(file)) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writeFd(2, s, static_cast<size_t>(n));
    if (int fd = file_->load(); fd >= 0) writeFd(fd, s, static_cast<size_t>(n));
    // Reports full success even if a write failed, so that a broken standard error does not put
    // the stream in a bad state and stop the copies to the file.
    return n;
  }
  // No put area is ever set, so single characters arrive here and take the same path as longer
  // writes. For eof there is nothing to write, and not_eof gives a value that means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::shared_ptr<std::atomic<int>> file_;  // -1 once closed
};

class crashLogStream final : public std::ostream {
 public:
  // The base is built before buf_ exists, so it starts with no buffer, which marks the stream bad;
  // rdbuf then sets the buffer and clears that state.
  explicit crashLogStream(std::shared_ptr<std::atomic<int>> file) : std::ostream(nullptr), buf_(std::move(file)) {
    rdbuf(&buf_);
  }

 private:
  crashLogBuf buf_;
};

CrashLog stderrOnly() {
  return CrashLog{std::make_unique<crashLogStream>(std::make_shared<std::atomic<int>>(-1)), [] {}};
}

}  // namespace

std::string crashLogName(Time now, int pid) {
  const int64_t offset = platform::LocalZoneAt(now).offset_seconds;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + offset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a step down: -1 second gives day 0
  // and rem -1, which become day -1 and 86399, that is 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 0, day = 0;
  text::CivilFromDays(days, year, month, day);
  // For 1797516301 at offset 0, days is 20804 and rem is 50701, which splits into 14 hours, 5
  // minutes and 1 second: "140501". The zero-padded fields keep the names in time order when
  // sorted as text.
  const std::string stamp = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", year, month, day, rem / 3600,
                                        (rem / 60) % 60, rem % 60);
  return fmt::format("{}{}-{}.log", "kestry-", stamp, pid);
}

void pruneKestryLogs(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with("kestry-") && name.ends_with(".log")) names.push_back(std::move(name));
  }
  // Newest first by name, so the entries from index kKeepCrashLogs on are the oldest. File times
  // play no part, and names of the same second are ordered by their process id as text.
  std::sort(names.begin(), names.end(), std::greater<>());
  // A file that cannot be removed is left and the loop goes on.
  for (size_t i = kKeepCrashLogs; i < names.size(); ++i) fs::remove(fs::path(folder) / names[i], ec);
}

std::pair<CrashLog, Error> openCrashLog(std::string_view home) {
  if (ascii::TrimSpace(home).empty()) return {stderrOnly(), Error()};
  const std::string folder = (fs::path(std::string(home)) / "logs").string();
  if (auto r = platform::EnsurePrivateDir(folder); !r) return {stderrOnly(), r.error()};
  const std::string path = (fs::path(folder) / crashLogName(DefaultClock().Now(), platform::ProcessID())).string();
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {stderrOnly(), Errorf("open {}: {}", path, std::strerror(errno))};
  // Runs after the open so that the new file counts among those kept: five old logs and this one
  // make six, and the oldest goes.
  pruneKestryLogs(folder);
  auto file = std::make_shared<std::atomic<int>>(fd);
  return {CrashLog{std::make_unique<crashLogStream>(file),
                   [file] {
                     // The exchange takes the descriptor out before it is closed: a second Close
                     // finds -1 and returns, and later writes go to standard error alone.
                     const int f = file->exchange(-1);
                     if (f < 0) return;
                     ::fsync(f);
                     ::close(f);
                   }},
          Error()};
}

}  // namespace qm::desktop
