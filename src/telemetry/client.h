// Content-free usage telemetry: the policy that decides whether it runs, the
// anonymous install identity, the once-a-day ping and the on-disk queue of
// counter batches, uploaded by one background flush per start. Several
// processes may share one home folder: files are created exclusively, claimed
// by renaming, and claims go stale after 120 s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "netclient/proxy.h"

namespace qm::telemetry {

inline constexpr std::string_view kInstallIDFile = "cli-telemetry-install-id";
inline constexpr std::string_view kPingClaimPrefix = "cli-telemetry-ping-";
inline constexpr std::string_view kPendingDir = "cli-telemetry-pending";
inline constexpr int kMaxQueued = 64;
inline constexpr int kMaxCounters = 128;
inline constexpr int64_t kMaxCount = 1000000;
inline constexpr auto kClaimStale = std::chrono::seconds(120);
inline constexpr auto kQueueExpiry = std::chrono::seconds(1209600);

struct Counter {
  std::string Signal{};
  std::string Bucket{};
  int64_t Count = 0;
};

// "bot", "cli", "serve", "remote" or "desktop"; anything else is "cli".
std::string normalizeSurface(std::string_view surface);
std::string queuedSurface(std::string_view surface);
bool releaseVersion(std::string_view version);
bool envOptOut();
bool inCI();
bool Enabled(std::string_view setting, std::string_view version, bool defaultOn);
bool validCounter(std::string_view signal, std::string_view bucket, int64_t count);
bool validPendingPayload(std::string_view version, std::string_view os, std::string_view surface,
                         const std::vector<Counter>& counters);

Result<std::string> randomHex(size_t n);
Result<std::string> installID(std::string_view home);
// The claim file name of a surface for a UTC date ("2025-01-31").
std::string pingClaimName(std::string_view surface, std::string_view date);
std::string utcDate(Time t);

Result<> appendPending(std::string_view home, std::string_view version, std::string_view os, std::string_view surface,
                       const std::vector<Counter>& counters);
// Expires and evicts queued batches; whether there is room for one more.
bool prunePending(const std::string& dir, Time now);
Result<std::vector<std::string>> claimPendingFiles(const std::string& dir, Time now);
Result<> Cleanup(std::string_view home);

class Client {
 public:
  // base is the service address the paths "/ping" and "/metrics" follow; with
  // an empty base nothing is sent and no connection is opened.
  static Result<std::shared_ptr<Client>> New(std::string_view home, std::string_view version, std::string_view surface,
                                             const netclient::ProxySpec& proxy, std::string base);

  const std::string& home() const { return home_; }
  const std::string& version() const { return version_; }
  const std::string& surface() const { return surface_; }
  const std::string& id() const { return installID_; }

  // The daily ping when asked, then the upload of the queue, under one second.
  void backgroundFlush(bool ping) const;
  Result<> sendDailyPing(const Context& ctx) const;
  void prunePingClaims(std::string_view today) const;
  Result<> flushPending(const Context& ctx) const;
  Result<> post(const Context& ctx, std::string_view path, const std::string& body) const;

 private:
  std::string home_, version_, surface_, installID_, base_;
  std::shared_ptr<const netclient::Client> http_{};
};

}  // namespace qm::telemetry
