// Moving release files over HTTP: bounded fetches of small files (a
// signature), resumable downloads of large ones into memory, up to three
// attempts with a second client for the later ones, and progress reports
// spaced 256 KiB apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/update/catalog.h"

namespace qm::desktop::update {

inline constexpr int64_t kMaxAssetBytes = int64_t(1) << 30;
inline constexpr int kAttempts = 3;
inline constexpr int64_t kProgressStep = 262144;

// "update: response exceeds allowed size", wrapped by bounded fetches.
extern const Error kErrResponseTooLarge;

// An HTTP answer that is not accepted: "GET <url>: <status>".
struct StatusError {
  std::string URL{};
  std::string Status{};
  int Code = 0;
};
Error MakeStatusError(StatusError e);

struct Transport {
  ClientPtr HTTP{};
  ClientPtr Fallback{};
  std::string UserAgent{};
  Duration AttemptTimeout{0};

  Result<std::string> Fetch(const Context& ctx, std::string_view url, int64_t limit) const;
  Result<std::string> Download(const Context& ctx, std::string_view url, int64_t expected,
                               const ProgressFunc& progress) const;

  std::pair<Context, CancelFunc> attemptContext(const Context& ctx) const;
  netclient::Request request(std::string_view url) const;
  const netclient::Client& clientFor(int attempt) const;
  Result<std::string> fetchOnce(const Context& ctx, int attempt, std::string_view url, int64_t limit) const;
  Result<> downloadInto(const Context& ctx, int attempt, std::string_view url, int64_t expected, std::string& buf,
                        int64_t& total, const ProgressFunc& progress) const;
};

// Runs attempt 1 to 3 while the failure is transient, waiting n x 500 ms after attempt n.
Result<> Retry(const Context& ctx, const std::function<Result<>(int attempt)>& attempt);
bool Transient(const Error& err);

int64_t TotalFromContentRange(std::string_view value);
std::pair<int64_t, bool> RangeStartFromContentRange(std::string_view value);

// The wait between attempts: returns the context's error when it ends first.
using RetryWaitFunc = std::function<Error(const Context& ctx, Duration d)>;
// Test seam: replaces the wait for the scope.
class ScopedRetryWait {
 public:
  explicit ScopedRetryWait(RetryWaitFunc wait);
  ~ScopedRetryWait();
  ScopedRetryWait(const ScopedRetryWait&) = delete;
  ScopedRetryWait& operator=(const ScopedRetryWait&) = delete;

 private:
  RetryWaitFunc prev_{};
};

}  // namespace qm::desktop::update
