/*
 * Sends a provider request and repeats it while the failure may be passing. SendWithRetry drives
 * the loop: before a retry it takes a delay from backoffDelay, tells the callback carried by the
 * context and waits; then it builds a fresh request, counts it and sends it. An answer other than
 * 200 goes through readErrorBody, parseRetryAfter and responseTraceID and becomes a typed error,
 * which is either returned or kept as the reason for the next retry. The callback and the counter
 * must be in the context before the send, because the loop only looks them up there. The jitter
 * source is shared by the whole process.
 */
#include "provider/send.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <random>

#include "netclient/errors.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::provider {

namespace {

using Counter = std::shared_ptr<std::atomic<int64_t>>;

const ContextKey<RetryNotify> kRetryNotifyKey{"provider.retry_notify"};
const ContextKey<Counter> kAttemptCounterKey{"provider.request_attempts"};

constexpr size_t kErrorBodyLimit = 4096;
constexpr Duration kErrorBodyTimeout = 10s;

// The generator is shared by all threads and is not thread-safe by itself, so each draw holds the
// lock. Both ends are inclusive: 0 to 249.
int64_t RandomJitter() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, 249)(rng);
}

}  // namespace

Context WithRetryNotify(const Context& ctx, RetryNotify notify) {
  // An empty callback adds nothing, so one set earlier on the same context stays in effect.
  if (!notify) return ctx;
  return WithValue(ctx, kRetryNotifyKey, std::move(notify));
}

Context WithRequestAttemptCounter(const Context& ctx) {
  // A context that already carries a counter is returned as it is, so nested callers add to one
  // count instead of starting a second that the outer reader would not see.
  if (ctx.Value(kAttemptCounterKey)) return ctx;
  return WithValue(ctx, kAttemptCounterKey, std::make_shared<std::atomic<int64_t>>(0));
}

int64_t RequestAttemptCount(const Context& ctx) {
  const Counter* c = ctx.Value(kAttemptCounterKey);
  return c && *c ? (*c)->load() : 0;
}

void AddRequestAttempt(const Context& ctx) {
  if (const Counter* c = ctx.Value(kAttemptCounterKey); c && *c) (*c)->fetch_add(1);
}

Usage* ApplyRequestAttemptCount(const Context& ctx, Usage* usage) {
  if (!usage) return nullptr;
  // A count of 0 means no counter or no request yet; RequestCount then keeps the value it had.
  if (int64_t n = RequestAttemptCount(ctx); n > 0) usage->RequestCount = n;
  return usage;
}

// Works on a copy, unlike ApplyRequestAttemptCount. Without usage, a positive count still yields a
// Usage that holds just that count; with neither, the result is empty.
std::optional<Usage> UsageWithRequestAttemptCount(const Context& ctx, const Usage* usage) {
  int64_t n = RequestAttemptCount(ctx);
  if (!usage) {
    if (n <= 0) return std::nullopt;
    Usage u;
    u.RequestCount = n;
    return u;
  }
  Usage u = *usage;
  if (n > 0) u.RequestCount = n;
  return u;
}

// Returns a reference to the stored function, so assigning to the result replaces the source for
// the whole process. Nothing locks it: assign only while no other thread computes a delay.
std::function<int64_t()>& JitterMillis() {
  static std::function<int64_t()> fn = RandomJitter;
  return fn;
}

Duration backoffDelay(int n, Duration requested) {
  // A wait the server asked for replaces the schedule and gets no jitter: 5 s stays 5 s, 120 s
  // becomes 60 s. Zero means no wait was asked for.
  if (requested > Duration::zero()) return std::min<Duration>(requested, 60s);
  Duration d = 500ms;
  // Retry 1 waits 500 ms, retry 5 waits 8 s; retry 6 reaches 16 s and is cut to 15 s below. The
  // loop stops once d passes 15 s, so a large n cannot overflow it.
  for (int i = 1; i < n && d < 15s; ++i) d *= 2;
  d = std::min<Duration>(d, 15s);
  int64_t jitter = JitterMillis() ? JitterMillis()() : 0;
  return d + std::chrono::milliseconds(jitter);
}

namespace {

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over one of the fixed layouts.
struct Cursor {
  std::string_view s;
  // Once false it stays false and every later step does nothing, so a parser can run all its steps
  // and test ok once at the end.
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  template <size_t N>
  int Word(const std::string_view (&words)[N]) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      // The first match wins, which is sound because no word in a table is a prefix of another. On
      // "Sunday, ..." the short table takes "Sun" and the following literal then fails, leaving
      // the text to the long-day parser.
      if (s.starts_with(words[i])) {
        s.remove_prefix(words[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  int Digits(size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
};

std::optional<Time> MakeTime(int year, int month, int day, int hour, int min, int sec) {
  // Month counts from 0, and the -1 of a failed Word is refused here. Hour, minute and second need
  // no lower bound because Digits yields no negative number.
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, whatever the machine's time zone; mktime would shift the date
  // by the local offset.
  time_t t = timegm(&tm);
  return Time(std::chrono::seconds(t));
}

void ReadClock(Cursor& c, int& h, int& m, int& s) {
  h = c.Digits(2);
  c.Lit(":");
  m = c.Digits(2);
  c.Lit(":");
  s = c.Digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> ParseIMFFixdate(std::string_view v) {
  Cursor c{v};
  // The weekday only has to be a known name; it is not compared with the date.
  c.Word(kShortDays);
  c.Lit(", ");
  int day = c.Digits(2);
  c.Lit(" ");
  int month = c.Word(kMonths);
  c.Lit(" ");
  int year = c.Digits(4);
  c.Lit(" ");
  int h, m, s;
  ReadClock(c, h, m, s);
  c.Lit(" GMT");
  // Leftover text is a failure too, so trailing characters after "GMT" reject the whole value.
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> ParseRFC850(std::string_view v) {
  Cursor c{v};
  c.Word(kLongDays);
  c.Lit(", ");
  int day = c.Digits(2);
  c.Lit("-");
  int month = c.Word(kMonths);
  c.Lit("-");
  int yy = c.Digits(2);
  c.Lit(" ");
  int h, m, s;
  ReadClock(c, h, m, s);
  c.Lit(" GMT");
  if (!c.ok || !c.s.empty()) return std::nullopt;
  // The two-digit year turns at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> ParseAsctime(std::string_view v) {
  Cursor c{v};
  c.Word(kShortDays);
  c.Lit(" ");
  int month = c.Word(kMonths);
  c.Lit(" ");
  int day = 0;
  // A day below 10 is padded with a space, not a zero: in "Nov  6" the second space is consumed
  // here and one digit is read.
  if (c.ok && c.s.starts_with(' ')) {
    c.Lit(" ");
    day = c.Digits(1);
  } else {
    day = c.Digits(2);
  }
  c.Lit(" ");
  int h, m, s;
  ReadClock(c, h, m, s);
  c.Lit(" ");
  int year = c.Digits(4);
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, h, m, s);
}

}  // namespace

Duration parseRetryAfter(std::string_view value, Time now) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return Duration::zero();
  bool digits = true;
  // A sign or a decimal point makes this false, so "-3" goes on to the date parsers, fits none of
  // them and ends as zero.
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (v.size() > 12) return 60s * 1000;  // far beyond any cap
    return std::chrono::seconds(std::stoll(std::string(v)));
  }
  for (auto parse : {ParseIMFFixdate, ParseRFC850, ParseAsctime}) {
    if (auto t = parse(v)) {
      // A date that has passed gives zero, never a negative wait, and backoffDelay then falls back
      // to its own schedule.
      if (*t > now) return *t - now;
      return Duration::zero();
    }
  }
  return Duration::zero();
}

std::string responseTraceID(const netclient::Header& header) {
  // The names form the outer loop, so their order decides and not the order of the headers. A
  // blank value is skipped and the search goes on.
  for (std::string_view name : {"trace_id", "trace-id", "x-trace-id"}) {
    for (const auto& [k, v] : header.Fields()) {
      if (!text::EqualFold(k, name)) continue;
      std::string_view t = text::TrimSpace(v);
      if (!t.empty()) return std::string(t);
    }
  }
  return "";
}

std::string readErrorBody(const std::shared_ptr<netclient::Body>& body_ptr, Clock& clock) {
  netclient::Body& body = *body_ptr;
  // The callback holds its own reference to the body, so the body is still alive if the timer
  // fires. The timer covers the draining below as well as the first reads.
  auto timer = clock.AfterFunc(kErrorBodyTimeout, [body_ptr] { body_ptr->Close(); });
  std::string out;
  char buf[4096];
  while (out.size() < kErrorBodyLimit) {
    auto n = body.Read(buf, std::min(sizeof buf, kErrorBodyLimit - out.size()));
    // An error and the end of the body are treated alike: what arrived so far is the result.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() >= kErrorBodyLimit) {
    // Drained so that the connection can serve the next attempt.
    while (true) {
      auto n = body.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  timer->Stop();
  body.Close();
  return out;
}

namespace {

std::string retryReason(const Error& err) {
  // Unreachable comes first, then the typed refusals; other errors give their own message, and a
  // null error gives a general phrase.
  if (std::string reach = CantReach(err); !reach.empty()) return reach;
  if (const AuthError* a = As<AuthError>(err)) return fmt::format("{} refused the key (HTTP {})", a->Provider, a->Status);
  if (const APIError* a = As<APIError>(err)) return fmt::format("{} answered HTTP {}", a->Provider, a->Status);
  return err ? err.Message() : std::string("the request failed");
}

}  // namespace

std::string RetryDelayWords(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  // The limit is 0.95 because one decimal would round anything from there up to "1.0 s". So 0.5 s
  // stays "0.5 s", 0.97 s reads "1 s" and 15.249 s reads "15 s".
  if (s < 0.95) return fmt::format("{:.1f} s", s);
  return fmt::format("{} s", static_cast<int64_t>(s + 0.5));
}

std::string RetryNotice(const RetryInfo& info) {
  return fmt::format("{}; retry {} of {} in {}", retryReason(info.Err), info.Attempt, info.Max,
                     RetryDelayWords(info.Delay));
}

namespace {

// The client gave up waiting for the answer's first byte: the connection was
// made, so this is no "can't reach".
bool awaitingAnswer(const Error& err) {
  const netclient::NetError* ne = netclient::AsNetError(err);
  // Timeout alone is not enough, since other phases can time out too; the message text tells them
  // apart and must match what the client writes.
  return ne && ne->Timeout() && err.Message().find("awaiting response headers") != std::string::npos;
}

// A connection this machine refused: nothing listens there yet, so the
// retries are close together and end within seconds.
bool refusedOnThisMachine(const Error& err) {
  const netclient::NetError* ne = netclient::AsNetError(err);
  const netclient::URLError* ue = As<netclient::URLError>(err);
  if (!ne || !ue || ne->kind != netclient::NetErrorKind::kRefused) return false;
  auto u = url::Parse(ue->url);
  if (!u) return false;
  const std::string host = u->Hostname();
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

constexpr Duration kRefusedLocalDelay = 750ms;

// A provider that never answers: each attempt waits the whole first-byte
// wait, and the retries end within five of them. The count is fixed once the
// first wait ran out, so the retry line says the attempts that will be made.
int retriesWithinWaits(int made, Duration elapsed, Duration wait) {
  // With a 60 s wait and 60 s elapsed, jitter aside, retries 1 to 3 end at 120.5 s, 181.5 s and
  // 243.5 s. Retry 4 would end at 307.5 s, past 300 s, so the result is 3.
  int n = made;
  for (; n <= kMaxRetries; ++n) {
    const Duration delay = backoffDelay(n, Duration::zero());
    if (elapsed + delay + wait > 5 * wait) break;
    elapsed += delay + wait;
  }
  return std::max(n - 1, made - 1);
}

std::string roughly(Duration d) {
  // Adding half a second before the cut rounds to the nearest second: 89.6 s gives "1 min 30 s".
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count();
  if (s < 60) return fmt::format("{} s", s);
  return fmt::format("{} min {} s", s / 60, s % 60);
}

}  // namespace

Result<netclient::Response> SendWithRetry(const Context& ctx, const netclient::Client& client,
                                          const RequestBuilder& build, const SendOptions& options) {
  // A request without the key it needs would only come back refused.
  if (!options.HasKey && !options.MissingKey.empty()) return Fail(Error::New(options.MissingKey));
  Clock& clock = options.clock ? *options.clock : DefaultClock();
  const RetryNotify* notify = ctx.Value(kRetryNotifyKey);
  const Time started = clock.Now();
  Error last;
  // Carries the Retry-After of the last answer to the next delay; failures without an answer reset
  // it to zero.
  Duration requested{0};
  int auth_retries = 0;
  int planned = 0;  // the retries a provider that never answers gets, once known
  std::string silentURL;
  int attempts = 0;
  // The turn's error for a provider that never answered: how often, how long
  // in all, and what to check.
  auto neverAnswered = [&]() {
    return Errorf(
        "{} did not answer within {} ({} {}, about {} in all); check that the provider is up and that {} is its "
        "address (base_url), or raise first_byte_timeout_seconds in its [[providers]] entry for a model slow to start",
        options.Provider, RetryDelayWords(options.FirstByteWait), attempts, attempts == 1 ? "attempt" : "attempts",
        roughly(clock.Now() - started), silentURL.empty() ? std::string("its base_url") : silentURL);
  };
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      Duration delay = backoffDelay(attempt, requested);
      // Without jitter a refused local port gets 0.5 s and then nine waits of 0.75 s, 7.25 s in
      // all, instead of the long schedule.
      if (refusedOnThisMachine(last)) delay = std::min(delay, kRefusedLocalDelay);
      if (planned != 0) {
        if (attempt > planned) break;
      } else if (options.FirstByteWait > Duration::zero() &&
                 (clock.Now() - started) + delay + options.FirstByteWait > 5 * options.FirstByteWait) {
        // A provider that answers slowly would hold the turn for eleven
        // waits: the retries end within five.
        break;
      }
      const int max = planned > 0 ? planned : kMaxRetries;
      if (notify && *notify) (*notify)(RetryInfo{attempt, max, delay, last});
      bool waited = options.sleep ? options.sleep(ctx, delay) : Sleep(ctx, delay, &clock);
      // The context is tested again because it may end just as the wait completes. kCanceled
      // stands in when the wait was cut short but the context has no error.
      if (!waited || ctx.Done()) {
        Error e = ctx.Err();
        return Fail(e ? e : kCanceled);
      }
    }
    auto req = build(ctx);
    if (!req) return Fail(Wrap(std::move(req).error(), "{}: build request", options.Provider));
    // Counted before the send, so attempts that fail in transport count too, while a request that
    // could not be built does not.
    AddRequestAttempt(ctx);
    ++attempts;
    auto resp = client.Do(ctx, std::move(*req));
    if (!resp) {
      Error err = Wrap(std::move(resp).error(), "{}: request failed", options.Provider);
      // Must come before the retry paths, or a cancelled call would be repeated.
      if (IsCancellation(err)) return Fail(std::move(err));
      if (awaitingAnswer(err)) {
        // The URL is saved first because the next line replaces the error with one that no longer
        // carries it.
        if (const auto* ue = As<netclient::URLError>(err)) silentURL = ue->url;
        err = Errorf("{} did not answer within {}", options.Provider, RetryDelayWords(options.FirstByteWait));
        if (planned == 0 && options.FirstByteWait > Duration::zero()) {
          planned = retriesWithinWaits(attempt + 1, clock.Now() - started, options.FirstByteWait);
          // 0 already means "not yet known", so "no retry" needs a value of its own.
          if (planned == 0) planned = -1;  // no retry fits: this was the one attempt
        }
        last = std::move(err);
        requested = Duration::zero();
        if (planned < 0 || attempt >= planned) return Fail(neverAnswered());
        continue;
      }
      last = std::move(err);
      requested = Duration::zero();
      continue;
    }
    // Only 200 is a success; even a 204 goes on as an error. The body is left unread and open for
    // the caller.
    if (resp->status_code == 200) return std::move(*resp);
    std::string body(text::TrimSpace(readErrorBody(resp->body, clock)));
    requested = parseRetryAfter(resp->header.Get("Retry-After"), clock.Now());
    const int status = resp->status_code;
    if (status == 401 || status == 403) {
      Error err = MakeAuthError(AuthError{options.Provider, options.KeyEnv, options.KeySource, status, options.HasKey,
                                          std::move(body), auth_retries > 0});
      // A refused key is returned at once unless the provider accepted a request before. Then two
      // retries follow, and the third refusal is returned with its retried flag set.
      if (!options.Authed || auth_retries >= 2) return Fail(std::move(err));
      ++auth_retries;
      last = std::move(err);
      continue;
    }
    APIError api{options.Provider, status, std::move(body), responseTraceID(resp->header), "", ""};
    if (status == 400 || status == 422) api.Hint = options.Hint;
    Error err = MakeAPIError(std::move(api));
    if (!RetryableStatus(status)) return Fail(std::move(err));
    last = std::move(err);
  }
  // Reached when the retries are used up or the time limit broke the loop. Both need a failed
  // first attempt, so last is set.
  return Fail(std::move(last));
}

}  // namespace qm::provider
