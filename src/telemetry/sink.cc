/*
 * Turns the events of a session into counters, each a signal, a bucket and a number. Start builds
 * the reporter and begins one upload on its own thread; Wrap then puts the counting sink in front
 * of another sink. Counts gather in the sink's map until a turn is done, when Reporter::append
 * queues them on disk as one batch, which waits there for a flush. The sink takes no lock over its
 * map and turn figures, so calls into it must come one after another.
 */
#include "telemetry/sink.h"

#include "base/ascii.h"
#include "netclient/errors.h"
#include "provider/errors.h"

namespace qm::telemetry {

namespace {

std::string low(std::string_view v) { return ascii::ToLower(ascii::TrimSpace(v)); }

// The zero byte keeps the two parts apart in one map key. Reporter::append splits at the first
// one, so a signal must not contain it.
std::string countKey(std::string_view signal, std::string_view bucket) {
  std::string k(signal);
  k += '\0';
  k += bucket;
  return k;
}

class countingSink final : public event::Sink, public event::AuditForwarder {
 public:
  // The base class is built first and reads inner before the member moves it out. The start
  // counters are put into the map here, so they leave with the first finished turn, and a second
  // sink on the same reporter would count them again.
  countingSink(std::shared_ptr<const Reporter> r, event::SinkPtr inner)
      : event::AuditForwarder(inner), inner_(std::move(inner)), r_(std::move(r)) {
    for (const auto& c : r_->startCounters()) {
      if (c.Count > 0 && !c.Signal.empty() && !c.Bucket.empty()) counts_[countKey(c.Signal, c.Bucket)] += c.Count;
    }
  }

  // Observing comes first because the event is moved into the inner sink and must not be read
  // afterwards.
  void Emit(event::Event e) override {
    observe(e);
    inner_->Emit(std::move(e));
  }

  // The count stays in the map until the next finished turn, so a recovery recorded between turns
  // joins the later batch.
  void RecordProtocolRecovery(const event::ProtocolRecoveryAudit& audit) override {
    if (!audit.Kind.empty()) add("tool_call_reasoning_recovery", audit.Kind);
    event::AuditForwarder::RecordProtocolRecovery(audit);
  }

 private:
  void add(std::string_view signal, std::string_view bucket, int64_t n = 1) { counts_[countKey(signal, bucket)] += n; }

  void observe(const event::Event& e) {
    using event::Kind;
    switch (e.Kind) {
      case Kind::kTurnStarted:
        // Only the turn's own figures are reset. Counts left by a turn that never reached
        // kTurnDone stay in the map and go out with the next batch.
        turn_ = {};
        turn_.started = DefaultClock().Now();
        turn_.hasStart = true;
        add("turns", "count");
        break;
      case Kind::kText:
      case Kind::kMessage:
        if (!e.Text.empty()) turn_.hasText = true;
        break;
      case Kind::kToolResult:
        if (!e.Tool.Err.empty()) add("tool_error", toolErrorBucket(e.Tool.Err));
        break;
      case Kind::kUsage:
        // Finish reason and cache hit count once per usage event, while the token figures are
        // summed and bucketed once at the end of the turn.
        if (e.Usage) {
          add("finish_reason", finishReasonBucket(e.Usage->FinishReason));
          add("cache_hit", cacheHitBucket(e.Usage->CacheHitTokens, e.Usage->CacheMissTokens));
          turn_.prompt += e.Usage->PromptTokens;
          turn_.completion += e.Usage->CompletionTokens;
          turn_.cached += e.Usage->CacheHitTokens;
        }
        if (e.CacheDiagnostics) {
          if (e.CacheDiagnostics->PrefixChanged) {
            for (const auto& reason : e.CacheDiagnostics->PrefixChangeReasons) {
              add("cache_miss_reason", enumBucket(reason, {"system", "tools", "compact", "guardian_merge", "rewind",
                                                           "rewind_restore", "rewind_truncate"}));
            }
          } else if (e.Usage && e.Usage->CacheHitTokens == 0 && e.Usage->PromptTokens >= 1024) {
            // Reached only when the prefix did not change, no token came from the cache and the
            // prompt had at least 1024 tokens; a prompt of 1023 is not counted.
            add("cache_miss_reason", "unexplained");
          }
        }
        break;
      case Kind::kNotice:
        if (e.Code == "empty_final") {
          add("empty_final", "yes");
          // Remembered so that kTurnDone does not count the same empty answer a second time.
          turn_.emptyFinalSeen = true;
        }
        break;
      case Kind::kTurnDone: {
        if (!turn_.hasText && !e.Err && !turn_.emptyFinalSeen) add("empty_final", "yes");
        // An error of no known kind gives an empty bucket and no provider_error; it still shows as
        // "error" in cli_exit unless the turn was cancelled or paused.
        if (std::string b = providerErrorBucket(e.Err); !b.empty()) add("provider_error", b);
        add("cli_exit", exitBucket(e));
        if (turn_.hasStart) add("cli_turn_latency", latencyBucket(DefaultClock().Now() - turn_.started));
        add("turn_prompt_tokens", tokenBucket(turn_.prompt));
        add("turn_output_tokens", tokenBucket(turn_.completion));
        add("turn_cached_tokens", tokenBucket(turn_.cached));
        // The turn's closing figures must be added before this call to be in its batch. The map is
        // cleared whether or not the batch could be queued, so a failed write loses the counts
        // instead of repeating them.
        r_->append(counts_);
        counts_.clear();
        turn_ = {};
        break;
      }
      case Kind::kCompactionStarted: add("compaction", enumBucket(e.Compaction.Trigger, {"auto", "manual"})); break;
      default: break;
    }
  }

  struct turnCounts {
    bool hasStart = false;
    Time started{};
    int64_t prompt = 0, completion = 0, cached = 0;
    bool hasText = false, emptyFinalSeen = false;
  };

  event::SinkPtr inner_;
  std::shared_ptr<const Reporter> r_;
  CountMap counts_;
  turnCounts turn_;
};

}  // namespace

// ---- buckets ----

std::string safeBucket(std::string_view value, std::string_view fallback) {
  // Each run of other characters becomes one underscore, and underscores at the ends are cut: "--A
  // b!" becomes "_a_b_" and then "a_b". Underscores already in the value are not merged, so "a_!b"
  // gives "a__b".
  const std::string v = low(value);
  std::string out;
  bool run = false;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return std::string(fallback);
  size_t b = out.find_last_not_of('_');
  out = out.substr(a, b - a + 1);
  if (out.size() > 96) out.resize(96);
  return out.empty() ? std::string(fallback) : out;
}

// The value is trimmed and lowered before comparing, so the allowed words must be given in lower
// case or they can never match.
std::string enumBucket(std::string_view value, std::initializer_list<std::string_view> allowed) {
  const std::string v = low(value);
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return "other";
}

std::string permissionBucket(std::string_view value) {
  const std::string v = low(value);
  if (v == "ask" || v == "manual") return "ask";
  if (v == "auto" || v == "acceptedits") return "auto";
  if (v == "plan") return "plan";
  if (v == "yolo" || v == "bypasspermissions") return "yolo";
  if (v == "dontask") return "dont_ask";
  return "other";
}

std::string languageBucket(std::string_view value) {
  const std::string v = low(value);
  // A language tag, not a word: "en", "en-GB" and "en_us" are English, "english" is not.
  auto tagged = [&](std::string_view lang) {
    // The length is compared before the next character is read, which keeps the index in range
    // when the value is just the language.
    return v.starts_with(lang) && (v.size() == lang.size() || v[lang.size()] == '-' || v[lang.size()] == '_');
  };
  if (tagged("zh")) return "zh";
  if (tagged("en")) return "en";
  if (v.empty() || v == "auto") return "auto";
  return "other";
}

std::string finishReasonBucket(std::string_view value) {
  const std::string v = low(value);
  if (v.empty()) return "unknown";
  for (std::string_view k : {"stop", "length", "tool_calls", "content_filter", "repetition_truncation"}) {
    if (v == k) return safeBucket(v, "unknown");
  }
  return "other";
}

// The order decides when several words occur: "timeout after cancel" is a timeout, because
// cancellation is looked for later.
std::string toolErrorBucket(std::string_view text) {
  const std::string v = ascii::ToLower(text);
  auto has = [&](std::string_view s) { return v.find(s) != std::string::npos; };
  if (has("permission") || has("blocked") || has("denied")) return "permission";
  if (has("timeout") || has("deadline")) return "timeout";
  if (has("cancel")) return "cancelled";
  if (has("not found") || has("no such")) return "not_found";
  return "other";
}

// Walks from the outer error inwards and stops at the first known kind. Status 429 is tested
// before the ranges; 403 then falls through to "request" and 302 to "http". No error, or none
// recognised, gives an empty string.
std::string providerErrorBucket(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (As<provider::AuthError>(e)) return "auth";
    if (const auto* api = As<provider::APIError>(e)) {
      if (api->Status == 429) return "rate_limit";
      if (api->Status >= 500) return "server";
      if (api->Status < 400) return "http";
      return "request";
    }
    if (Is(e, kDeadlineExceeded)) return "timeout";
    if (Is(e, kCanceled)) return "cancelled";
    if (netclient::AsNetError(e)) return "network";
    if (As<provider::StreamInterruptedError>(e)) return "interrupted";
  }
  return "";
}

// Cancellation is tested first because a cancelled turn can also carry an error.
std::string exitBucket(const event::Event& e) {
  if (e.Cancelled || Is(e.Err, kCanceled)) return "cancelled";
  if (e.Outcome == "recovery_paused") return "recovery_paused";
  if (e.Err) return "error";
  return "success";
}

std::string latencyBucket(Duration d) {
  using namespace std::chrono_literals;
  if (d < 1s) return "lt_1s";
  if (d < 5s) return "s_1_5";
  if (d < 15s) return "s_5_15";
  if (d < 60s) return "s_15_60";
  if (d < 300s) return "m_1_5";
  if (d < 900s) return "m_5_15";
  return "m_15_plus";
}

std::string tokenBucket(int64_t n) {
  if (n <= 0) return "0";
  if (n < 1000) return "0_1k";
  if (n < 4000) return "1k_4k";
  if (n < 16000) return "4k_16k";
  if (n < 64000) return "16k_64k";
  if (n < 256000) return "64k_256k";
  if (n < 1000000) return "256k_1m";
  if (n < 4000000) return "1m_4m";
  return "4m_plus";
}

// The percentage is rounded down, so 3 hits of 1000 give 0 and share the bucket of no hits at all.
// Testing the total first avoids a division by zero.
std::string cacheHitBucket(int64_t hit, int64_t miss) {
  const int64_t t = hit + miss;
  if (t <= 0) return "unknown";
  const int64_t p = hit * 100 / t;
  if (p == 0) return "0";
  if (p < 25) return "1_24";
  if (p < 50) return "25_49";
  if (p < 75) return "50_74";
  if (p < 90) return "75_89";
  return "90_100";
}

// ---- reporter ----

Reporter::Reporter(std::shared_ptr<Client> client, std::vector<Counter> startCounters)
    : client_(std::move(client)), static_(std::move(startCounters)) {}

Reporter::~Reporter() { waitFlush(); }

// A second call finds nothing to join, so the destructor may follow an explicit wait.
void Reporter::waitFlush() {
  if (flush_.joinable()) flush_.join();
}

void Reporter::append(const CountMap& counts) const {
  if (counts.empty()) return;
  std::vector<Counter> out;
  for (const auto& [k, n] : counts) {
    size_t z = k.find('\0');
    // A count above 1000000 is lowered to that limit before it is queued.
    out.push_back({k.substr(0, z), z == std::string::npos ? "" : k.substr(z + 1), std::min(n, kMaxCount)});
  }
  (void)appendPending(client_->home(), client_->version(), "windows", client_->surface(), out);
}

void Reporter::RecordRecovery(const recovery::Metrics& m) const {
  CountMap counts;
  auto put = [&](std::string_view signal, int64_t n) {
    if (n > 0) counts[countKey(signal, "count")] += n;
  };
  put("recovery_failure", m.FailureEvents);
  put("recovery_rule_continue", m.RuleContinues);
  put("recovery_review_continue", m.ReviewContinues);
  put("recovery_human_prompt", m.HumanPrompts);
  put("recovery_human_continue", m.HumanContinues);
  put("recovery_human_revise", m.HumanRevises);
  put("recovery_review_error", m.ReviewErrors);
  put("recovery_repeat_prompt", m.RepeatPrompts);
  // The average picks the bucket and the number of reviews is the count: 90000 ms over 3 reviews
  // is 30 s, so "s_15_60" grows by 3.
  if (m.ReviewLatencyCount > 0) {
    const int64_t avg = m.ReviewLatencyMsSum / m.ReviewLatencyCount;
    counts[countKey("recovery_review_latency", latencyBucket(std::chrono::milliseconds(avg)))] += m.ReviewLatencyCount;
  }
  append(counts);
}

ReporterPtr Start(const StartOptions& o) {
  if (!Enabled(o.Setting, o.Version, o.DefaultOn)) {
    // Only an explicit refusal deletes the queue. When CI or the version keeps telemetry off,
    // waiting batches stay for a later start.
    if (low(o.Setting) == "off" || envOptOut()) (void)Cleanup(o.Home);
    return nullptr;
  }
  const std::string surface = normalizeSurface(o.Surface);
  auto client = Client::New(o.Home, o.Version, surface, o.Proxy, o.Base);
  if (!client) return nullptr;
  std::vector<Counter> start = {
      {"client_surface", surface, 1},
      {"client_version", safeBucket(o.Version, "other"), 1},
      {"cli_mode", enumBucket(o.Mode, {"run", "tui"}), 1},
      {"cli_profile", enumBucket(o.Profile, {"economy", "balanced", "vedidadu"}), 1},
      {"cli_permission_mode", permissionBucket(o.PermissionMode), 1},
      {"cli_session_mode", enumBucket(o.SessionMode, {"fresh", "resume", "continue", "copy"}), 1},
      {"settings_language", languageBucket(o.Language), 1},
  };
  auto r = std::make_shared<Reporter>(*client, std::move(start));
  std::shared_ptr<Client> c = *client;
  const bool ping = !o.SkipPing;
  // The thread holds the client, not the reporter. Holding the reporter could make the thread its
  // last owner, and the destructor would then try to join its own thread.
  r->flush_ = std::jthread([c, ping] { c->backgroundFlush(ping); });
  return r;
}

event::SinkPtr Wrap(const ReporterPtr& r, event::SinkPtr inner) {
  if (!r) return inner;
  return std::make_shared<countingSink>(r, std::move(inner));
}

}  // namespace qm::telemetry
