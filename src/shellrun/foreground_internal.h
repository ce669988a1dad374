// The writers and helpers of the foreground runner, for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sandbox/shell.h"

namespace qm::shellrun {

inline constexpr size_t kOutputLimit = 10 * 1024 * 1024;
inline constexpr size_t kOutputTailLimit = 64 * 1024;
inline constexpr size_t kFailureTailLimit = 16 * 1024;
inline constexpr size_t kProgressLimit = 64 * 1024;
inline constexpr std::string_view kTruncatedMarker =
    "\n\n...[shell output truncated at 10 MiB; showing the final 64 KiB]...\n\n";
inline constexpr std::string_view kProgressMarker =
    "\n\n...[live shell output capped at 64 KiB; final diagnostics will appear when the command exits]...\n\n";

// The newest bytes of a stream, kept with amortised trimming.
class recentBytes {
 public:
  explicit recentBytes(size_t limit) : limit_(limit) {}
  void append(std::string_view data);
  std::string str() const;
  std::string last(size_t n) const;
  void assign(std::string_view data) {
    buf_.clear();
    append(data);
  }

 private:
  size_t limit_;
  std::string buf_;
};

class boundedBuffer {
 public:
  boundedBuffer(std::shared_ptr<std::mutex> mu, size_t limit, size_t tailLimit, std::string_view marker)
      : mu_(std::move(mu)), limit_(limit), tailLimit_(tailLimit), marker_(marker), tail_(tailLimit) {}
  size_t Write(std::string_view data);
  std::string String() const;
  // The last n bytes written (n at most the tail limit).
  std::string Last(size_t n) const;
  // String, moved out; bytes written later are dropped.
  std::string Take();

 private:
  std::string stringLocked() const;
  std::shared_ptr<std::mutex> mu_;
  bool taken_ = false;
  size_t limit_;
  size_t tailLimit_;
  std::string marker_;
  std::string buf_;
  recentBytes tail_;
  bool truncated_ = false;
};

class progressWriter {
 public:
  progressWriter(std::function<void(std::string_view)> emit, size_t limit, std::string_view marker,
                 std::string suppress)
      : emit_(std::move(emit)), limit_(limit), marker_(marker), suppress_(std::move(suppress)) {}
  size_t Write(std::string_view data);

 private:
  std::string withoutSuppressed(std::string_view chunk);
  std::mutex mu_;
  std::function<void(std::string_view)> emit_;
  size_t limit_;
  size_t forwarded_ = 0;
  std::string marker_;
  bool truncated_ = false;
  std::string suppress_;
  std::string held_;
};

// The failure tail is the last 16 KiB written, which the bounded buffer
// always still holds (its head while whole, its 64 KiB tail once cut), so it
// is read from there rather than kept a second time.
struct outputCollector {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  boundedBuffer combined{mu, kOutputLimit, kOutputTailLimit, kTruncatedMarker};
  std::string tailString() const { return combined.Last(kFailureTailLimit); }
};

std::pair<std::string, std::string> classifyShell(sandbox::ShellKind kind, std::string_view path);
bool isGitBashPath(std::string_view path);
std::optional<int> exitCodeFromErr(const Error& err);

}  // namespace qm::shellrun
