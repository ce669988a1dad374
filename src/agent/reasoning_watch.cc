/*
 * Decides when to warn that a model made tool calls whose reasoning text is missing, and keeps
 * open and resolved incidents in a JSON file shared between processes. The agent's watch sends a
 * missing text to claimAt and a healthy one to resolveAt. Both hold the process mutex, then the
 * lock file, while they load, change and save the incidents. The third healthy observation without
 * a miss between closes an incident. A healthy observation that could not be written stays in the
 * agent and is replayed before a newer one.
 */
#include "agent/reasoning_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "event/sink.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "json/decode.h"
#include "json/encode.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1'000'000'000;
// The file holds at most 256 small records; anything far larger is not ours.
constexpr size_t kMaxStateFileBytes = 1 << 20;

int64_t unixNanos(Time t) { return t.time_since_epoch().count(); }

bool validFingerprint(std::string_view fp) {
  return fp.size() == 64 &&
         std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Process-wide: one mutex per state file, and the claims in flight.
std::mutex& processLocksMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, std::unique_ptr<std::mutex>>& processLocks() {
  static auto* m = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>();
  return *m;
}
std::mutex& flightsMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, Time>& claimFlights() {
  static auto* m = new std::unordered_map<std::string, Time>();
  return *m;
}

// An absent or null field keeps its default, but one field of the wrong type fails the whole
// document. A negative time passes here; normalizeMissingReasoningIncident later drops just that
// incident.
Result<std::vector<missingReasoningIncident>> parseDocument(std::string_view data) {
  auto doc = json::Decode(data);
  if (!doc || !doc->is_object()) return Fail(Error::New("not a document"));
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != 2) {
    return Fail(Error::New("unknown version"));
  }
  std::vector<missingReasoningIncident> out;
  auto list = doc->find("incidents");
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return Fail(Error::New("incidents is not a list"));
  for (const auto& v : *list) {
    if (!v.is_object()) return Fail(Error::New("incident is not an object"));
    missingReasoningIncident inc;
    auto str = [&](const char* key, std::string& out_s) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out_s = it->get<std::string>();
      return true;
    };
    auto num = [&](const char* key, int64_t& out_n) {
      auto it = v.find(key);
      if (it == v.end() || it->is_null()) return true;
      if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) return false;
      out_n = it->get<int64_t>();
      return true;
    };
    if (!str("fingerprint", inc.fingerprint) || !num("warnedAtUnixMs", inc.warnedAtUnixMs) ||
        !num("lastMissingAtUnixMs", inc.lastMissingAtUnixMs) ||
        !num("lastMissingAtUnixNano", inc.lastMissingAtUnixNano) ||
        !num("lastResolvedAtUnixNano", inc.lastResolvedAtUnixNano) || !num("resolveStreak", inc.resolveStreak) ||
        !num("lastHealthyAtUnixNano", inc.lastHealthyAtUnixNano)) {
      return Fail(Error::New("incident field of the wrong type"));
    }
    out.push_back(std::move(inc));
  }
  return out;
}

}  // namespace

int64_t missingReasoningIncident::latestActivity() const {
  return std::max({lastHealthyAtUnixNano, lastResolvedAtUnixNano, lastMissingAtUnixNano});
}

// The second value is false for a record to be ignored. The checks ensure that its times fit
// together and that none lies after now; a missing nanosecond time is filled in.
std::pair<missingReasoningIncident, bool> normalizeMissingReasoningIncident(missingReasoningIncident inc, Time now) {
  const int64_t nowNs = unixNanos(now);
  inc.fingerprint = text::Trimmed(inc.fingerprint);
  if (!validFingerprint(inc.fingerprint)) return {inc, false};
  if (inc.lastMissingAtUnixNano < 0 || inc.lastResolvedAtUnixNano < 0 || inc.lastHealthyAtUnixNano < 0) {
    return {inc, false};
  }
  if (inc.resolveStreak < 0 || inc.resolveStreak > 2) return {inc, false};
  // Bounds the values before they are multiplied: above 9223372036854 ms the product would
  // overflow int64_t.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
  for (int64_t ms : {inc.warnedAtUnixMs, inc.lastMissingAtUnixMs}) {
    if (ms < 0 || ms > kMaxMs) return {inc, false};
  }
  // Both forms of the time must agree to the millisecond: 5 ms with 5999999 ns passes, as the
  // division gives 5, while 6000000 ns is rejected. With 0 ns, 5 ms becomes 5000000 ns.
  if (inc.lastMissingAtUnixMs > 0) {
    if (inc.lastMissingAtUnixNano == 0) {
      inc.lastMissingAtUnixNano = inc.lastMissingAtUnixMs * kNanosPerMilli;
    } else if (inc.lastMissingAtUnixNano / kNanosPerMilli != inc.lastMissingAtUnixMs) {
      return {inc, false};
    }
  } else if (inc.lastMissingAtUnixNano != 0) {
    return {inc, false};
  }
  const int64_t warnedNs = inc.warnedAtUnixMs * kNanosPerMilli;
  for (int64_t t : {warnedNs, inc.lastMissingAtUnixNano, inc.lastResolvedAtUnixNano, inc.lastHealthyAtUnixNano}) {
    if (t > nowNs) return {inc, false};
  }
  // An open incident expires 24 hours after its warning, however recent the last miss is, so a
  // lasting fault can be claimed and warned about again.
  if (inc.open()) {
    if (inc.warnedAtUnixMs <= 0 || inc.lastMissingAtUnixNano < warnedNs || nowNs - warnedNs >= kDayNanos) {
      return {inc, false};
    }
    const bool fresh = inc.resolveStreak == 0 && inc.lastHealthyAtUnixNano == 0;
    const bool counting = inc.resolveStreak > 0 && inc.lastHealthyAtUnixNano > inc.lastMissingAtUnixNano &&
                          inc.lastHealthyAtUnixNano > inc.lastResolvedAtUnixNano;
    if (!fresh && !counting) return {inc, false};
  } else {
    // resolveAt closes an incident with equal healthy and resolved times and a streak of 0, which
    // passes here. The record is kept for 24 hours so that persistClaimAt can still recognise
    // older claims.
    if (inc.lastResolvedAtUnixNano <= 0 || inc.resolveStreak != 0 ||
        inc.lastResolvedAtUnixNano < inc.lastHealthyAtUnixNano || nowNs - inc.lastResolvedAtUnixNano >= kDayNanos) {
      return {inc, false};
    }
  }
  return {inc, true};
}

// Normalization rejects times after now, and an observation may be ahead of the clock. Taking the
// later of the two keeps records that are no newer than the observation.
Time missingReasoningTransactionNow(Time at) {
  Time now = DefaultClock().Now();
  return at > now ? at : now;
}

std::string missingReasoningWarnState::path() const {
  return path::Join({dir_, kMissingReasoningStateFile}, platform::HostPathStyle());
}

// Paths that differ just in letter case or slash direction get the same key and so share a mutex;
// at worst two separate files wait for each other.
std::string missingReasoningWarnState::processLockKey() const {
  std::string p = path();
  if (auto abs = fileutil::Abs(p)) p = *abs;
  p = path::Clean(p, platform::HostPathStyle());
  std::replace(p.begin(), p.end(), '\\', '/');
  // Only the in-process map is keyed this way; the file opens at its real path.
  return text::ToLower(p);
}

std::mutex& missingReasoningWarnState::processLock() const {
  std::lock_guard lock(processLocksMu());
  auto& slot = processLocks()[processLockKey()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Callers already hold processLock, so threads of one process queue there and do not compete for
// the lock file. The wait ends after lockWait.
Result<filelock::Lock> missingReasoningWarnState::acquire() const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Fail(Errorf("create {}: {}", dir_, ec.message()));
  ::chmod(dir_.c_str(), 0700);
  auto [ctx, cancel] = WithTimeout(Background(), lockWait);
  return filelock::Acquire(ctx, path::Join({dir_, kMissingReasoningLockFile}, platform::HostPathStyle()));
}

Result<std::map<std::string, missingReasoningIncident>> missingReasoningWarnState::load(Time now) const {
  std::map<std::string, missingReasoningIncident> out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path(), ec);
  // A file that is too large, absent or unparsable counts as empty, so the next save replaces it;
  // other read errors fail. If the size cannot be read, ReadFile decides.
  if (!ec && size > kMaxStateFileBytes) return out;
  auto data = fileutil::osfile::ReadFile(path());
  if (!data) {
    if (fileutil::osfile::IsNotExist(data.error())) return out;
    return Fail(data.error());
  }
  auto incidents = parseDocument(*data);
  if (!incidents) return out;
  for (auto& raw : *incidents) {
    auto [inc, ok] = normalizeMissingReasoningIncident(std::move(raw), now);
    if (!ok) continue;
    auto it = out.find(inc.fingerprint);
    if (it == out.end() || inc.latestActivity() > it->second.latestActivity()) out[inc.fingerprint] = inc;
  }
  return out;
}

Result<> missingReasoningWarnState::save(const std::map<std::string, missingReasoningIncident>& incidents) const {
  std::vector<missingReasoningIncident> kept;
  for (const auto& [fp, inc] : incidents) kept.push_back(inc);
  // Over the limit, the least recently active incidents go. Sorting by fingerprint afterwards
  // keeps the order in the file independent of the times.
  if (kept.size() > kMaxMissingReasoningIncidents) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.latestActivity() > b.latestActivity(); });
    kept.resize(kMaxMissingReasoningIncidents);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.fingerprint < b.fingerprint; });
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 2;
  if (!kept.empty()) {
    auto& list = doc["incidents"] = nlohmann::ordered_json::array();
    for (const auto& inc : kept) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["fingerprint"] = inc.fingerprint;
      auto put = [&](const char* key, int64_t v) {
        if (v != 0) j[key] = v;
      };
      put("warnedAtUnixMs", inc.warnedAtUnixMs);
      put("lastMissingAtUnixMs", inc.lastMissingAtUnixMs);
      put("lastMissingAtUnixNano", inc.lastMissingAtUnixNano);
      put("lastResolvedAtUnixNano", inc.lastResolvedAtUnixNano);
      put("resolveStreak", inc.resolveStreak);
      put("lastHealthyAtUnixNano", inc.lastHealthyAtUnixNano);
      list.push_back(std::move(j));
    }
  }
  QM_ASSIGN_OR_RETURN(std::string data, json::Encode(doc));
  return fileutil::AtomicWriteFile(path(), data, 0600);
}

// Returns true when the caller should warn: a new incident was opened, or the state could not be
// locked, read or saved. A storage failure thus leads to a warning, not to silence.
bool missingReasoningWarnState::persistClaimAt(const std::string& fp, Time at) {
  std::lock_guard process(processLock());
  auto lock = acquire();
  if (!lock) return true;
  auto incidents = load(missingReasoningTransactionNow(at));
  if (!incidents) return true;
  const int64_t atNs = unixNanos(at);
  const int64_t atMs = atNs / kNanosPerMilli;
  auto it = incidents->find(fp);
  // A healthy or resolved observation at or after this time outdates the claim, so nothing is
  // written and no warning follows.
  if (it != incidents->end() &&
      (it->second.lastResolvedAtUnixNano >= atNs || it->second.lastHealthyAtUnixNano >= atNs)) {
    return false;
  }
  const bool open = it != incidents->end() && it->second.open();
  // An open incident keeps its warning time, so further claims do not extend its 24 hours. A new
  // one at 1500000 ns is stored as warned at 1 ms, which is not after the miss, as normalization
  // requires.
  missingReasoningIncident inc = open ? it->second : missingReasoningIncident{};
  if (!open) {
    inc.fingerprint = fp;
    inc.warnedAtUnixMs = atMs;
    inc.lastResolvedAtUnixNano = it != incidents->end() ? it->second.lastResolvedAtUnixNano : 0;
  }
  if (inc.lastMissingAtUnixNano < atNs) {
    inc.lastMissingAtUnixMs = atMs;
    inc.lastMissingAtUnixNano = atNs;
    inc.resolveStreak = 0;
    inc.lastHealthyAtUnixNano = 0;
  }
  (*incidents)[fp] = inc;
  if (!save(*incidents)) return true;
  return !open;
}

// Lets one thread per file and fingerprint do the writing. A caller that finds a claim in flight
// just raises its time and gets false, so the writing thread alone can report a warning. A blank
// directory or invalid fingerprint returns true without touching the file.
bool missingReasoningWarnState::claimAt(std::string_view fingerprint, Time at) {
  const std::string fp = text::Trimmed(fingerprint);
  if (text::TrimSpace(dir_).empty() || !validFingerprint(fp)) return true;
  if (at == Time{}) at = DefaultClock().Now();
  const std::string key = processLockKey() + std::string(1, '\0') + fp;
  {
    std::lock_guard lock(flightsMu());
    auto it = claimFlights().find(key);
    if (it != claimFlights().end()) {
      if (at > it->second) it->second = at;
      return false;
    }
    claimFlights()[key] = at;
  }
  bool result = false;
  Time persisted{};
  for (;;) {
    Time latest;
    {
      std::lock_guard lock(flightsMu());
      latest = claimFlights()[key];
    }
    if (latest > persisted) {
      result = persistClaimAt(fp, latest) || result;
      persisted = latest;
    }
    std::lock_guard lock(flightsMu());
    // Check and erase share one lock, so no raised time is lost: if 100 was persisted and another
    // caller raised it to 120 meanwhile, the loop writes 120 before the entry goes.
    if (!(claimFlights()[key] > persisted)) {
      claimFlights().erase(key);
      return result;
    }
  }
}

// Returns (written, resolved). A failure gives (false, false), and no open incident gives (true,
// true). An observation no newer than the last miss or the last healthy one gives (true, false)
// and leaves the streak alone, so a replay cannot count twice.
std::pair<bool, bool> missingReasoningWarnState::resolveAt(std::string_view fingerprint, Time at) {
  const std::string fp = text::Trimmed(fingerprint);
  if (text::TrimSpace(dir_).empty() || !validFingerprint(fp)) return {false, false};
  if (at == Time{}) at = DefaultClock().Now();
  std::lock_guard process(processLock());
  auto lock = acquire();
  if (!lock) return {false, false};
  auto incidents = load(missingReasoningTransactionNow(at));
  if (!incidents) return {false, false};
  auto it = incidents->find(fp);
  if (it == incidents->end() || !it->second.open()) return {true, true};
  auto& inc = it->second;
  const int64_t atNs = unixNanos(at);
  if (atNs <= inc.lastMissingAtUnixNano || atNs <= inc.lastHealthyAtUnixNano) return {true, false};
  ++inc.resolveStreak;
  inc.lastHealthyAtUnixNano = atNs;
  bool closed = false;
  // Streaks 1 and 2 are stored, and the third observation closes the incident. The streak must
  // return to 0, because normalization rejects a closed record with any other value.
  if (inc.resolveStreak > 2) {
    inc.resolveStreak = 0;
    inc.lastResolvedAtUnixNano = atNs;
    closed = true;
  }
  if (!save(*incidents)) return {false, false};
  return {true, closed};
}

// ---- The agent's watch ----

int Agent::observeMissingToolCallReasoning(const std::vector<provider::ToolCall>& calls, std::string_view reasoning,
                                           int64_t reasoning_tokens) {
  // The result is 0 for nothing to report, 1 for neither reasoning text nor reasoning tokens, 2
  // for missing text that needs no new warning, and 3 for missing text to warn about.
  if (calls.empty() || !provider::WarnOnMissingToolCallReasoning(prov_.get())) return 0;
  const bool blank = text::TrimSpace(reasoning).empty();
  if (blank && reasoning_tokens <= 0) return 1;
  const std::string fp = provider::MissingToolCallReasoningWarningFingerprint(prov_.get());
  const Time now = DefaultClock().Now();
  auto& w = missingReasoning_;
  if (blank) {
    w.healthyStreak = 0;
    if (!warnState_) {
      if (w.active) return 2;
      w.active = true;
      if (!unwrittenResolve_) w.stateRecorded = true;
      return 3;
    }
    bool was_active = w.active;
    // The pending healthy time must be written before the claim: once a later miss is stored,
    // resolveAt would ignore the older time. If it closes the incident, this miss may warn again;
    // if it still cannot be written, the watch stays quiet with 2.
    if (unwrittenResolve_) {
      auto [written, resolved] = warnState_->resolveAt(fp, *unwrittenResolve_);
      if (!written) {
        w.active = w.stateRecorded = true;
        return 2;
      }
      unwrittenResolve_.reset();
      if (resolved) w.active = was_active = false;
    }
    const bool claimed = warnState_->claimAt(fp, now);
    w.active = w.stateRecorded = true;
    return (!claimed || was_active) ? 2 : 3;
  }
  if (!warnState_) {
    if (w.active && ++w.healthyStreak >= 3) {
      w.active = false;
      w.healthyStreak = 0;
    }
    return 0;
  }
  // Once the file has confirmed that no incident is open, further healthy answers need no file
  // access.
  if (w.stateRecorded && !w.active) return 0;
  bool all_written = true;
  if (unwrittenResolve_) {
    auto [written, resolved] = warnState_->resolveAt(fp, *unwrittenResolve_);
    if (written) {
      unwrittenResolve_.reset();
    } else {
      all_written = false;
    }
  }
  if (all_written) {
    auto [written, resolved] = warnState_->resolveAt(fp, now);
    if (written && resolved) {
      w.active = false;
      w.stateRecorded = true;
    } else if (written) {
      w.active = true;
      w.stateRecorded = false;
    } else {
      all_written = false;
    }
  }
  if (!all_written) {
    // Just the latest unwritten time is kept, so several failed writes later count as one step of
    // the streak. Clearing stateRecorded makes the next healthy answer try the file again.
    if (!unwrittenResolve_ || now > *unwrittenResolve_) unwrittenResolve_ = now;
    w.active = true;
    w.stateRecorded = false;
  }
  return 0;
}

int Agent::classifyTurnReasoning(const samplingResult& r) {
  // Without usage data the token count is 0, so tool calls with blank reasoning then give code 1,
  // which is recorded as an event and not warned about here.
  int code = observeMissingToolCallReasoning(r.toolCalls, r.reasoning, r.usage ? r.usage->ReasoningTokens : 0);
  if (code == 1) event::RecordProtocolRecovery(services_.sink().get(), {"missing_reasoning_model_silent"});
  return code;
}

}  // namespace qm::agent
