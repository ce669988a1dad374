// What the program counts: the reporter started once per start (by the
// policy in client.h), the counting sink that looks at every event before
// passing it on and queues one batch per finished turn, and the bucket
// functions that map free values to a small fixed vocabulary, so that no
// prompt, path or secret can leave the program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "event/event.h"
#include "event/sink.h"
#include "netclient/proxy.h"
#include "recovery/recovery.h"
#include "telemetry/client.h"

namespace qm::telemetry {

struct StartOptions {
  std::string Setting{};
  std::string Version{};
  std::string Surface{};
  bool SkipPing = false;
  std::string Home{};
  bool DefaultOn = false;
  netclient::ProxySpec Proxy{};
  std::string Mode{};
  std::string Profile{};
  std::string PermissionMode{};
  std::string SessionMode{};
  std::string Language{};
  // The service address; empty: nothing leaves the machine.
  std::string Base{};
};

using CountMap = std::map<std::string, int64_t>;  // signal '\0' bucket -> count

class Reporter {
 public:
  Reporter(std::shared_ptr<Client> client, std::vector<Counter> startCounters);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void RecordRecovery(const recovery::Metrics& m) const;
  void append(const CountMap& counts) const;
  const std::vector<Counter>& startCounters() const { return static_; }
  // Waits for the background flush (for tests and orderly ends).
  void waitFlush();

 private:
  friend std::shared_ptr<Reporter> Start(const StartOptions& o);
  std::shared_ptr<Client> client_{};
  std::vector<Counter> static_{};
  std::jthread flush_{};
};
using ReporterPtr = std::shared_ptr<Reporter>;

// The reporter, or null when telemetry is off (turned off by the setting or
// the environment, the queue is removed too).
ReporterPtr Start(const StartOptions& o);
// The counting sink, or inner itself without a reporter.
event::SinkPtr Wrap(const ReporterPtr& r, event::SinkPtr inner);

// ---- buckets ----
std::string safeBucket(std::string_view value, std::string_view fallback);
std::string enumBucket(std::string_view value, std::initializer_list<std::string_view> allowed);
std::string permissionBucket(std::string_view value);
std::string languageBucket(std::string_view value);
std::string finishReasonBucket(std::string_view value);
std::string toolErrorBucket(std::string_view text);
std::string providerErrorBucket(const Error& err);
std::string exitBucket(const event::Event& e);
std::string latencyBucket(Duration d);
std::string tokenBucket(int64_t n);
std::string cacheHitBucket(int64_t hit, int64_t miss);

}  // namespace qm::telemetry
