/*
 * Fetches small files whole under a byte limit and downloads large ones into memory, resuming
 * after a broken transfer. Both public calls check their size argument, then pass single attempts
 * to Retry, which repeats them while the failure is transient. A download's buffer and total live
 * outside the attempts, so a later attempt goes on from the bytes an earlier one left, while a
 * fetch starts afresh. The wait between attempts is one process-wide function behind a mutex,
 * which a scope object can swap.
 */
#include "desktop/update/transport.h"

#include <charconv>
#include <mutex>

#include "base/ascii.h"

namespace qm::desktop::update {

const Error kErrResponseTooLarge = Error::Sentinel("update: response exceeds allowed size");

namespace {

constexpr size_t kReadChunk = 64 * 1024;

Error realRetryWait(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

std::mutex& retryWaitMu() {
  static std::mutex mu;
  return mu;
}
// The returned reference may be used only under retryWaitMu, which the callers lock themselves.
RetryWaitFunc& retryWait() {
  static RetryWaitFunc wait = realRetryWait;
  return wait;
}

// The whole text must be one number that fits: an empty text fails, and so does "12x", though out
// already holds 12 by then.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct bodyCloser {
  netclient::Body& b;
  ~bodyCloser() { b.Close(); }
};

}  // namespace

ScopedRetryWait::ScopedRetryWait(RetryWaitFunc wait) {
  std::lock_guard lock(retryWaitMu());
  // The current wait is saved even when the new one is empty and replaces nothing, so the
  // destructor can restore it either way. Nested scopes must end in reverse order.
  prev_ = retryWait();
  if (wait) retryWait() = std::move(wait);
}
ScopedRetryWait::~ScopedRetryWait() {
  std::lock_guard lock(retryWaitMu());
  retryWait() = std::move(prev_);
}

Error MakeStatusError(StatusError e) {
  std::string msg = fmt::format("GET {}: {}", e.URL, e.Status);
  return Error::Typed(std::move(e), std::move(msg));
}

bool Transient(const Error& err) {
  // Checked before the default below, which takes an error without a status, such as a dropped
  // connection, as worth another attempt.
  if (Is(err, kErrResponseTooLarge)) return false;
  if (const auto* s = As<StatusError>(err)) return s->Code == 408 || s->Code == 429 || s->Code >= 500;
  return true;
}

Result<> Retry(const Context& ctx, const std::function<Result<>(int attempt)>& attempt) {
  for (int n = 1;; ++n) {
    auto r = attempt(n);
    if (r) return r;
    if (!Transient(r.error()) || ctx.Done() || n >= kAttempts) return r;
    // The function is copied under the lock and called outside it, so a long wait does not block a
    // scope that swaps it.
    RetryWaitFunc wait;
    {
      std::lock_guard lock(retryWaitMu());
      wait = retryWait();
    }
    if (Error e = wait(ctx, std::chrono::milliseconds(500) * n)) return Fail(e);
  }
}

int64_t TotalFromContentRange(std::string_view value) {
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return 0;
  int64_t n = 0;
  return parseDecimal(ascii::TrimSpace(value.substr(slash + 1)), n) ? n : 0;
}

// Only the unit and the start are read: " BYTES 10485760-20/30 " gives 10485760, and the end and
// total go unchecked.
std::pair<int64_t, bool> RangeStartFromContentRange(std::string_view value) {
  std::string_view v = ascii::TrimSpace(value);
  size_t space = v.find(' ');
  if (space == std::string_view::npos) return {0, false};
  if (ascii::ToLower(v.substr(0, space)) != "bytes") return {0, false};
  std::string_view rest = v.substr(space + 1);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return {0, false};
  int64_t start = 0;
  if (!parseDecimal(ascii::TrimSpace(rest.substr(0, dash)), start) || start < 0) return {0, false};
  return {start, true};
}

std::pair<Context, CancelFunc> Transport::attemptContext(const Context& ctx) const {
  // Without a timeout the attempt still gets a cancellable context of its own, which fetchOnce
  // releases on return.
  if (AttemptTimeout <= Duration::zero()) return WithCancel(ctx);
  return WithTimeout(ctx, AttemptTimeout);
}

netclient::Request Transport::request(std::string_view url) const {
  netclient::Request req;
  req.url = std::string(url);
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  return req;
}

const netclient::Client& Transport::clientFor(int attempt) const {
  if (attempt >= 2 && Fallback) return *Fallback;
  if (HTTP) return *HTTP;
  return *defaultClient();
}

Result<std::string> Transport::fetchOnce(const Context& parent, int attempt, std::string_view url,
                                         int64_t limit) const {
  auto [ctx, cancel] = attemptContext(parent);
  // Declared before the response, so it runs last: the body is closed first, then the attempt's
  // context is cancelled.
  struct release {
    CancelFunc& c;
    ~release() { c(); }
  } done{cancel};
  QM_ASSIGN_OR_RETURN(netclient::Response resp, clientFor(attempt).Do(ctx, request(url)));
  bodyCloser closer{*resp.body};
  if (resp.status_code != 200) {
    return Fail(MakeStatusError({.URL = std::string(url), .Status = resp.status, .Code = resp.status_code}));
  }
  if (resp.content_length > limit) {
    return Fail(Error::WithCause(fmt::format("{}: GET {} declared {} bytes, maximum is {}",
                                             kErrResponseTooLarge.Message(), url, resp.content_length, limit),
                                 kErrResponseTooLarge));
  }
  // Reading one byte past the limit tells a body of exactly the limit from a longer one that
  // declared no length.
  QM_ASSIGN_OR_RETURN(std::string body, netclient::ReadAll(*resp.body, limit + 1));
  if (static_cast<int64_t>(body.size()) > limit) {
    return Fail(Error::WithCause(
        fmt::format("{}: GET {} exceeded {} bytes", kErrResponseTooLarge.Message(), url, limit), kErrResponseTooLarge));
  }
  return body;
}

Result<std::string> Transport::Fetch(const Context& ctx, std::string_view url, int64_t limit) const {
  if (limit <= 0) return Failf("update: invalid response size limit {}", limit);
  std::string out;
  QM_TRY(Retry(ctx, [&](int attempt) -> Result<> {
    QM_ASSIGN_OR_RETURN(out, fetchOnce(ctx, attempt, url, limit));
    return {};
  }));
  return out;
}

Result<> Transport::downloadInto(const Context& ctx, int attempt, std::string_view url, int64_t expected,
                                 std::string& buf, int64_t& total, const ProgressFunc& progress) const {
  netclient::Request req = request(url);
  if (!buf.empty()) req.header.Set("Range", fmt::format("bytes={}-", buf.size()));
  QM_ASSIGN_OR_RETURN(netclient::Response resp, clientFor(attempt).Do(ctx, std::move(req)));
  bodyCloser closer{*resp.body};
  if (resp.status_code == 200) {
    // A 200 carries the file from its first byte, so the held bytes must go or they would stand in
    // it twice.
    buf.clear();
    if (resp.content_length > 0) {
      if (resp.content_length > kMaxAssetBytes) {
        return Failf("update: response size {} exceeds maximum {}", resp.content_length, kMaxAssetBytes);
      }
      total = resp.content_length;
    }
  } else if (resp.status_code == 206) {
    const std::string cr = resp.header.Get("Content-Range");
    int64_t t = TotalFromContentRange(cr);
    if (t > 0) {
      if (t > kMaxAssetBytes) return Failf("update: response size {} exceeds maximum {}", t, kMaxAssetBytes);
      total = t;
    }
    auto [start, ok] = RangeStartFromContentRange(cr);
    if (!ok) start = 0;
    // The range must continue at the held length. With 10485760 bytes held, a start of 4096
    // becomes a status error of code 206, which Transient does not repeat.
    if (!ok || start != static_cast<int64_t>(buf.size())) {
      buf.clear();
      if (start != 0) {
        return Fail(MakeStatusError({.URL = std::string(url), .Status = "206 resumed at " + cr, .Code = 206}));
      }
    }
  } else {
    return Fail(MakeStatusError({.URL = std::string(url), .Status = resp.status, .Code = resp.status_code}));
  }
  const int64_t held = static_cast<int64_t>(buf.size());
  if (expected > 0 && held > expected) {
    return Failf("update: downloaded size exceeds manifest: got at least {} want {}", held, expected);
  }
  // One byte more than is still missing, so that an oversized body shows: with 6 expected and none
  // held, 7 may be read, and the seventh fails the check after the loop.
  const int64_t allowed = expected > 0 ? expected - held + 1 : kMaxAssetBytes + 1 - held;
  int64_t received = held, lastEmit = held, read = 0;
  char chunk[kReadChunk];
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kReadChunk, allowed - read));
    if (want == 0) break;
    auto n = resp.body->Read(chunk, want);
    if (!n) return Fail(n.error());
    const bool end = *n == 0;
    buf.append(chunk, *n);
    read += static_cast<int64_t>(*n);
    received += static_cast<int64_t>(*n);
    // Received includes the bytes held from earlier attempts. The end of the body is reported even
    // when less than a full step has passed.
    if (progress && (received - lastEmit >= kProgressStep || end)) {
      lastEmit = received;
      progress(received, total);
    }
    if (end) break;
  }
  const int64_t got = static_cast<int64_t>(buf.size());
  if (expected > 0 && got > expected) {
    return Failf("update: downloaded size exceeds manifest: got at least {} want {}", got, expected);
  }
  if (got > kMaxAssetBytes) return Failf("update: downloaded size exceeds maximum {}", kMaxAssetBytes);
  return {};
}

Result<std::string> Transport::Download(const Context& ctx, std::string_view url, int64_t expected,
                                        const ProgressFunc& progress) const {
  if (expected < 0 || expected > kMaxAssetBytes) return Failf("update: invalid expected asset size {}", expected);
  std::string buf;
  if (expected > 0) buf.reserve(static_cast<size_t>(expected));
  int64_t total = expected;
  QM_TRY(Retry(ctx, [&](int attempt) { return downloadInto(ctx, attempt, url, expected, buf, total, progress); }));
  // A body that ends early without a read error counts as a finished attempt, so the shortfall is
  // caught here and not retried.
  if (expected > 0 && static_cast<int64_t>(buf.size()) != expected) {
    return Failf("update: downloaded size mismatch: got {} want {}", buf.size(), expected);
  }
  return buf;
}

}  // namespace qm::desktop::update
