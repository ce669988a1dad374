// The libcurl transport behind every HTTP client: one worker thread drives a
// multi handle; errors read as Go's net/http would report them.
#include "netclient/http.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/version.h"
#include "netclient/curl_api.h"
#include "netclient/errors.h"
#include "netclient/tls.h"
#include "netclient/tls_verify.h"
#include "netclient/urlutil.h"
#include "platform/oserror.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::netclient {

// ---------------------------------------------------------------------------
// The libcurl transport

namespace {

using Steady = std::chrono::steady_clock;

// The gap between the two marks keeps a slow reader from pausing and resuming the transfer on
// every chunk. The check comes before a chunk is appended, so the unread data can pass the upper
// mark by one chunk.
constexpr size_t kHighWater = 1 << 20;   // pause the transfer above this much unread
constexpr size_t kLowWater = 256 << 10;  // and resume below this
// These are long because curl's setopt functions are variadic and read a long for such options; an
// int would be passed wrongly.
constexpr long kMaxIdleConns = 100;
constexpr long kIdleConnSeconds = 90;
// The program names itself when a request sets no agent of its own.
const std::string kDefaultUserAgent = "quillmot/" + std::string(kProgramVersion);

// Set when a transport first starts, always to the same table; every call
// below runs on a transport that has started.
std::atomic<const CurlApi*> loaded_curl{nullptr};

// Must not be called before LoadCurlOnce has succeeded, as the pointer is null until then. Relaxed
// order is enough: a transport stores the table in Start before it creates its worker.
const CurlApi& Curl() { return *loaded_curl.load(std::memory_order_relaxed); }

Result<> LoadCurlOnce() {
  QM_ASSIGN_OR_RETURN(const CurlApi* api, SharedCurlApi());
  loaded_curl.store(api, std::memory_order_relaxed);
  return {};
}

// The settings in force after the defaults of the standard transport.
struct Effective {
  Duration dial{30s};  // 0: none of the dialer's own
  Duration keep_alive{30s};
  Duration tls{10s};
  Duration header{0};  // 0: none
  bool ipv4 = false;
};

// Three cases. With nothing set, dial and keep-alive are both 30 s. With ipv4_only, a missing one
// of the two is again 30 s. Otherwise the dial time-out is taken as given, so 0 means none, and a
// missing keep-alive becomes 15 s: a dial time-out of 3 s alone gives 3 s and 15 s, a keep-alive
// of 5 s alone gives no dial limit and 5 s.
Effective Resolve(const TransportOptions& o) {
  Effective e;
  if (o.dial_timeout > Duration::zero() || o.keep_alive > Duration::zero() || o.ipv4_only) {
    e.ipv4 = o.ipv4_only;
    if (o.ipv4_only) {
      e.dial = o.dial_timeout > Duration::zero() ? o.dial_timeout : Duration(30s);
      e.keep_alive = o.keep_alive > Duration::zero() ? o.keep_alive : Duration(30s);
    } else {
      e.dial = o.dial_timeout;
      e.keep_alive = o.keep_alive > Duration::zero() ? o.keep_alive : Duration(15s);
    }
  }
  // Zero or negative values leave the defaults: 10 s for the handshake and no limit for the
  // headers.
  if (o.tls_handshake_timeout > Duration::zero()) e.tls = o.tls_handshake_timeout;
  if (o.response_header_timeout > Duration::zero()) e.header = o.response_header_timeout;
  return e;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool token = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a NUL byte would count as a token
    // character without the second test.
    if (!token || c == 0) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view n) { return ValidMethod(n); }

// Refusing CR and LF keeps a value from starting another header line. Tab and bytes from 0x80 up
// pass.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// What the first TLS record of a connection looked like, kept per SSL_CTX.
struct TLSProbe {
  std::atomic<int> first_type{-1};
};

// The index is registered once for the process. Its free callback deletes the shared_ptr holder
// when OpenSSL frees the SSL_CTX, while a Transfer can keep the probe itself alive longer.
int ProbeIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::shared_ptr<TLSProbe>*>(ptr); });
  return idx;
}

// Looks at received record headers only and keeps the first byte of the first one; the exchange
// from -1 succeeds once. A server that answers in plain HTTP would leave 72 here, the "H" of
// "HTTP/1.1", and ErrorOf uses that to tell a non-TLS peer from a failed handshake.
void ProbeMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (write_p || content_type != SSL3_RT_HEADER || len < 1) return;
  auto* holder = static_cast<std::shared_ptr<TLSProbe>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ProbeIndex()));
  if (!holder) return;
  int expected = -1;
  (*holder)->first_type.compare_exchange_strong(expected, static_cast<const unsigned char*>(buf)[0]);
}

class CurlTransport;

struct Transfer {
  // The easy handle goes first because curl keeps a bare pointer to the header list and to errbuf.
  // The handle must have left the multi handle by now, which Finish and the end of Run see to
  // before they drop their reference.
  ~Transfer() {
    if (easy) Curl().easy_cleanup(easy);
    if (headers) Curl().slist_free_all(headers);
  }

  // Set up by the caller before submission; afterwards owned by the worker.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method;
  bool head_request = false;
  std::string host;      // request host without port
  std::string hostport;  // request host and port
  bool https = false;
  bool via_proxy = false;
  bool tls_proxy = false;
  std::string proxy_hostport;
  std::string proxy_host;
  bool asked_gzip = false;
  Effective opts;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Context ctx;
  // Registration of the context callback, taken back when the worker finishes the transfer.
  uint64_t ctx_watch = 0;
  RequestWrittenFunc written;  // the context's notice, empty when it has none

  // Worker-only.
  Steady::time_point start;
  bool ready = false;                             // connection up, request about to go
  std::optional<Steady::time_point> tls_started;  // the first TLS handshake began
  std::optional<Steady::time_point> sent_at;
  bool in_head = false;
  bool head_done = false;
  int status = 0;
  std::string proto;
  std::string reason;
  Header hdr;
  // One probe for each SSL_CTX curl sets up, so a TLS proxy and the server behind it may each add
  // one.
  std::vector<std::shared_ptr<TLSProbe>> probes;
  Error timeout_err;

  // The request body: the caller's own while its RoundTrip waits (a model
  // request can be megabytes), then a copy of it, or nothing once curl has
  // read every byte and will not rewind (no redirects or multi-pass
  // authentication are left to curl).
  std::mutex body_mu;
  // A view, first into the caller's request and after KeepBody into owned_body. body_mu guards it
  // together with the offset and the flags, as the worker may be reading while RoundTrip returns.
  // KeepBody takes body_mu with mu held, so code that holds body_mu must not take mu.
  std::string_view body;
  std::string owned_body;
  size_t body_off = 0;
  bool body_sent = false;
  bool body_released = false;

  // Shared with the caller and the body reader.
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  bool finished = false;
  Error final_err;  // empty: a clean end
  std::string buf;
  size_t buf_off = 0;
  bool paused = false;
  bool closed = false;  // the body was closed by its owner
  // Written under mu together with abort_flag. The flag is atomic because the progress callback
  // and Sweep read it without the lock.
  Error abort_err;      // why an abort was asked (context, close)
  std::atomic<bool> abort_flag{false};
  // Set by a reader that has drained enough; the worker answers it in Sweep, because a curl handle
  // must not be used from two threads at once.
  std::atomic<bool> resume_flag{false};

  size_t Unread() const { return buf.size() - buf_off; }
};

class CurlTransport : public RoundTripper, public std::enable_shared_from_this<CurlTransport> {
 public:
  // libcurl, its handle and the worker come with the first request: a
  // transport that is never used costs neither the library nor a thread.
  CurlTransport(const TransportOptions& options, ProxyFunction proxy)
      : opts_(Resolve(options)), proxy_(std::move(proxy)) {}

  // A transport that never sent a request has no multi handle and no worker, so there is nothing
  // to stop.
  ~CurlTransport() override {
    {
      std::lock_guard lock(mu_);
      if (!multi_) return;
      stopping_ = true;
      Curl().multi_wakeup(multi_);
    }
    // Joined after mu_ is released, since Run needs the lock to see stopping_. The multi handle is
    // freed only once the worker no longer uses it.
    worker_.join();
    Curl().multi_cleanup(multi_);
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

  void CloseIdleConnections() override {
    std::lock_guard lock(mu_);
    if (!multi_) return;  // nothing was ever connected
    // Only a request: the worker owns the connections and carries it out in Run.
    close_idle_ = true;
    Curl().multi_wakeup(multi_);
  }

  // Takes mu_ because the worker may be replacing multi_ at this moment. Callers release a
  // transfer's own lock first.
  void Wake() {
    std::lock_guard lock(mu_);
    if (multi_) Curl().multi_wakeup(multi_);
  }

 private:
  // The connection cache belongs to the multi handle and is capped here at 100 connections.
  // Multiplexing lets several HTTP/2 requests share one of them.
  static CURLM* NewMulti() {
    CURLM* m = Curl().multi_init();
    Curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxIdleConns);
    Curl().multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return m;
  }

  Result<> Start();
  Result<std::shared_ptr<Transfer>> Prepare(const Context& ctx, const Request& req);
  void Run();
  void Sweep(std::map<CURL*, std::shared_ptr<Transfer>>& active);
  void Finish(std::map<CURL*, std::shared_ptr<Transfer>>& active, CURL* easy, CURLcode rc);
  Error ErrorOf(Transfer& t, CURLcode rc);

  Effective opts_;
  ProxyFunction proxy_;
  std::thread worker_;

  std::mutex mu_;  // guards multi_ (for wake-ups), the queue and the flags
  CURLM* multi_ = nullptr;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  bool close_idle_ = false;
  bool stopping_ = false;
};

// -- callbacks (worker thread) ----------------------------------------------

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  // Once the head is complete, status and headers stay untouched, so RoundTrip can read them while
  // the body still arrives.
  if (t->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // Each status line starts afresh, so headers of an interim answer do not leak into the real
    // one. For "HTTP/1.1 404 Not Found" the parts are proto "HTTP/1.1", status 404 and reason "Not
    // Found"; an HTTP/2 line has no reason, and RoundTrip fills in the standard text.
    t->in_head = true;
    t->hdr = Header();
    t->status = 0;
    t->reason.clear();
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    size_t sp = rest.find(' ');
    std::string_view version = rest.substr(0, sp);
    t->proto = version == "HTTP/2" ? "HTTP/2.0" : version == "HTTP/3" ? "HTTP/3.0" : std::string(version);
    if (sp != std::string_view::npos) {
      std::string_view after = rest.substr(sp + 1);
      size_t sp2 = after.find(' ');
      std::string_view code = after.substr(0, sp2);
      int v = 0;
      for (char c : code) {
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
      }
      t->status = v;
      if (sp2 != std::string_view::npos) t->reason = std::string(after.substr(sp2 + 1));
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (!t->in_head) return n;
    t->in_head = false;
    // Interim answers (100 Continue, 103 Early Hints) are not the response.
    if (t->status >= 100 && t->status < 200 && t->status != 101) return n;
    t->head_done = true;
    // Publishes the head: the fields above were written without the lock, and a caller reads them
    // only after seeing head_ready under it.
    std::lock_guard lock(t->mu);
    t->head_ready = true;
    t->cv.notify_all();
    return n;
  }
  if (!t->in_head) return n;
  std::string_view l = line;
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  size_t colon = l.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = l.substr(0, colon);
  std::string_view value = l.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Added rather than set, so a header that is repeated, such as Set-Cookie, is not overwritten.
  t->hdr.Add(name, std::string(value));
  return n;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  std::lock_guard lock(t->mu);
  // Taking 0 of a non-empty chunk makes curl end the transfer with a write error; Finish then
  // reports abort_err in its place.
  if (t->closed || t->abort_flag.load()) return 0;  // aborts the transfer
  if (t->Unread() >= kHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
  }
  if (t->buf_off > 0 && t->buf_off == t->buf.size()) {
    t->buf.clear();
    t->buf_off = 0;
  }
  t->buf.append(data, n);
  t->cv.notify_all();
  return n;
}

// Copies the next piece of the body to curl. For 10 bytes and room for 8, the first call gives 8,
// the second 2 and marks the body as sent, and a further call returns 0, which is the end for
// curl. Reading after KeepBody has released the body aborts the transfer.
size_t OnRead(char* out, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::lock_guard lock(t->body_mu);
  if (t->body_released) return CURL_READFUNC_ABORT;
  size_t k = std::min(size * nitems, t->body.size() - t->body_off);
  std::memcpy(out, t->body.data() + t->body_off, k);
  t->body_off += k;
  bool done = false;
  if (t->body_off == t->body.size()) {
    t->body_sent = true;
    // The notice goes out when the last byte is first handed over, not on a further call that
    // finds nothing left. sent_at also starts the wait for response headers.
    done = !t->sent_at;
    if (!t->sent_at) t->sent_at = Steady::now();
  }
  // Runs on the worker thread with body_mu held, so a slow notice holds up every transfer of this
  // transport.
  if (done && t->written) t->written();
  return k;
}

// Lets curl send the body again, for instance when a reused connection proves dead. Clearing
// sent_at stops the header time-out until the body is out once more, and the written notice is
// then given again.
int OnSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  std::lock_guard lock(t->body_mu);
  if (t->body_released || origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->body_off = static_cast<size_t>(offset);
  t->body_sent = false;
  t->sent_at.reset();
  return CURL_SEEKFUNC_OK;
}

// curl calls this once the connection is up or reused, just before the request goes out. From here
// on the dial and handshake limits no longer apply.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->ready = true;
  std::lock_guard lock(t->body_mu);
  // A request without a body has no last byte for OnRead to notice, so it counts as written here.
  if (t->body.empty() && !t->sent_at) {
    t->sent_at = Steady::now();
    if (t->written) t->written();
  }
  return CURL_PREREQFUNC_OK;
}

// Before RoundTrip returns: the caller's body goes away with its request, so
// the transfer keeps a copy of it unless curl has already read all of it.
void KeepBody(Transfer& t) {
  std::lock_guard lock(t.body_mu);
  // curl has taken every byte, so no copy is made; a later rewind fails in OnSeek instead of
  // touching memory the caller may have freed.
  if (t.body_sent) {
    t.body = {};
    t.body_released = true;
    return;
  }
  t.owned_body.assign(t.body);
  // body_off stays valid because the copy has the same bytes in the same places.
  t.body = t.owned_body;
}

// A non-zero result makes curl end the transfer, so an abort takes effect even while no data
// arrives.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->abort_flag.load() ? 1 : 0;
}

CURLcode OnSSLContext(CURL*, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // curl sets up TLS once the connection below it is up: the dial is over.
  if (!t->tls_started) t->tls_started = Steady::now();
  auto probe = std::make_shared<TLSProbe>();
  t->probes.push_back(probe);
  // Setting the slot does not free what it held, so an earlier holder is deleted by hand.
  if (auto* old = static_cast<std::shared_ptr<TLSProbe>*>(SSL_CTX_get_ex_data(ctx, ProbeIndex()))) delete old;
  SSL_CTX_set_ex_data(ctx, ProbeIndex(), new std::shared_ptr<TLSProbe>(probe));
  SSL_CTX_set_msg_callback(ctx, ProbeMessage);
  return CURLE_OK;
}

// -- the body ------------------------------------------------------------------

class CurlBody : public Body {
 public:
  CurlBody(std::shared_ptr<CurlTransport> transport, std::shared_ptr<Transfer> t)
      : transport_(std::move(transport)), t_(std::move(t)) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(char* out, size_t n) override {
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    // Waits for data, the end, a close or an abort. The order of the checks below matters: a close
    // or a cancelled context wins over unread data, but bytes that arrived before a transfer error
    // are handed out before that error.
    t.cv.wait(lock, [&] { return t.Unread() > 0 || t.finished || t.closed || t.abort_flag.load(); });
    if (t.closed) return Fail(kErrBodyClosed);
    if (t.abort_flag.load() && t.abort_err) return Fail(t.abort_err);
    if (t.Unread() > 0) {
      size_t k = std::min(n, t.Unread());
      std::memcpy(out, t.buf.data() + t.buf_off, k);
      t.buf_off += k;
      if (t.buf_off == t.buf.size()) {
        t.buf.clear();
        t.buf_off = 0;
      }
      // Resumes only below the low mark and only once, as paused is cleared here. The lock is
      // dropped before Wake, which takes the transport's lock.
      if (t.paused && t.Unread() < kLowWater) {
        t.paused = false;
        t.resume_flag = true;
        lock.unlock();
        transport_->Wake();
      }
      return k;
    }
    if (t.final_err) return Fail(t.final_err);
    // Finished without an error and nothing unread: 0 marks the end of the stream.
    return size_t{0};
  }

  void Close() override {
    Transfer& t = *t_;
    bool wake = false;
    {
      std::lock_guard lock(t.mu);
      if (t.closed) return;
      t.closed = true;
      // A finished transfer has already left the worker, so only a running one needs aborting and
      // a wake-up. Closing again does nothing, which lets the destructor call Close regardless.
      if (!t.finished) {
        t.abort_err = kErrBodyClosed;
        t.abort_flag = true;
        wake = true;
      }
      t.buf.clear();
      t.buf_off = 0;
      t.cv.notify_all();
    }
    if (wake) transport_->Wake();
  }

 private:
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<Transfer> t_;
};

// -- transport -------------------------------------------------------------------

Result<> CurlTransport::Start() {
  std::lock_guard lock(mu_);
  // Later requests find the worker running. After a failure multi_ is still null, so the next
  // request goes through the start again.
  if (multi_) return {};
  QM_TRY(LoadCurlOnce());
  multi_ = NewMulti();
  if (!multi_) return Failf("net/http: cannot create a transfer");
  worker_ = std::thread([this] { Run(); });
  return {};
}

// Checks the request and builds a transfer with its easy handle fully configured, but starts
// nothing. It runs on the caller's thread; after RoundTrip has queued the result, the handle
// belongs to the worker.
Result<std::shared_ptr<Transfer>> CurlTransport::Prepare(const Context& ctx, const Request& req) {
  if (!ValidMethod(req.method)) return Failf("net/http: invalid method {}", text::Quote(req.method));
  QM_ASSIGN_OR_RETURN(url::URL u, url::Parse(req.url));
  if (u.scheme != "http" && u.scheme != "https") {
    return Failf("unsupported protocol scheme {}", text::Quote(u.scheme));
  }
  if (u.host.empty()) return Failf("http: no Host in request URL");
  for (const auto& [name, value] : req.header.Fields()) {
    if (!ValidHeaderName(name)) return Failf("net/http: invalid header field name {}", text::Quote(name));
    if (!ValidHeaderValue(value)) return Failf("net/http: invalid header field value for {}", text::Quote(name));
  }

  auto t = std::make_shared<Transfer>();
  t->url = u.String();
  t->method = req.method;
  t->body = req.body;  // borrowed until RoundTrip returns (KeepBody)
  t->host = u.Hostname();
  std::string port = u.Port();
  // The port is always spelled out, as error texts name it: an https URL without one gives port
  // 443, an http URL port 80.
  t->hostport = url::JoinHostPort(t->host, port.empty() ? (u.scheme == "https" ? "443" : "80") : port);
  t->https = u.scheme == "https";
  t->opts = opts_;
  t->ctx = ctx;
  if (const RequestWrittenFunc* written = RequestWrittenNotice(ctx)) t->written = *written;

  std::string proxy_text;
  if (proxy_) {
    // An empty optional means a direct connection; a failing proxy function fails the request.
    QM_ASSIGN_OR_RETURN(std::optional<url::URL> proxy, proxy_(u));
    if (proxy) {
      std::string scheme = text::ToLowerASCII(proxy->scheme);
      if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
        return Failf("proxyconnect tcp: unsupported proxy scheme {}", text::Quote(proxy->scheme));
      }
      std::string pport = proxy->Port();
      // A socks5 proxy named p without a port thus becomes the scheme socks5h with p:1080.
      if (pport.empty()) pport = scheme == "https" ? "443" : scheme == "http" ? "80" : "1080";
      t->via_proxy = true;
      t->tls_proxy = scheme == "https";
      t->proxy_host = proxy->Hostname();
      t->proxy_hostport = url::JoinHostPort(t->proxy_host, pport);
      // Go hands SOCKS5 proxies the host name unresolved; that is curl's socks5h.
      proxy_text = (scheme == "socks5" ? std::string("socks5h") : scheme) + "://";
      if (proxy->user) proxy_text += proxy->user->String() + "@";
      proxy_text += t->proxy_hostport;
    }
  }

  CURL* e = Curl().easy_init();
  if (!e) return Failf("net/http: cannot create a transfer");
  t->easy = e;
  Transfer* tp = t.get();
  Curl().easy_setopt(e, CURLOPT_PRIVATE, tp);
  // curl must not use signals for its time-outs in a program with several threads.
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, tp->errbuf);
  Curl().easy_setopt(e, CURLOPT_URL, t->url.c_str());
  // Keeps curl from folding "/../" and "/./", so the path goes out as the URL has it.
  Curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary response for the caller to deal with.
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An explicit empty proxy and exclusion list keep curl away from the environment.
  Curl().easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
  Curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  Curl().easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // HTTP/2 is offered over TLS only; plain http URLs stay on HTTP/1.1. The next option sets TLS
  // 1.2 as the lowest version.
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  if (opts_.ipv4) Curl().easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  {
    // curl counts in whole seconds: 30 s gives 30, and 500 ms would round down to 0 and is raised
    // to 1.
    long secs = static_cast<long>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts_.keep_alive).count()));
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  std::string roots = TrustedRootsPEM();
  if (!roots.empty()) {
    // curl copies the bytes, since roots ends with this block of the function. An empty result
    // leaves curl's own default roots in force.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    Curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    Curl().easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
  Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, tp);

  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, tp);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, tp);
  Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  Curl().easy_setopt(e, CURLOPT_PREREQDATA, tp);
  // Despite the name, this is needed for curl to call OnProgress at all.
  Curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().easy_setopt(e, CURLOPT_XFERINFODATA, tp);

  // Method and body.
  const std::string& m = req.method;
  // The verb picks curl's mode: HEAD must use NOBODY or curl would wait for a body, and anything
  // with a body goes through POST mode. POST, PUT and PATCH take that path even when empty, so
  // that a length of 0 is announced.
  bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    t->head_request = true;
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req.body.empty()) {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (body_method || !req.body.empty()) {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, tp);
    Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    Curl().easy_setopt(e, CURLOPT_SEEKDATA, tp);
    // Replaces only the word in the request line: a DELETE with a body is sent as curl's POST
    // under the name DELETE.
    if (m != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers exactly as given, without the ones curl would add on its own.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.header.Fields()) {
    // In curl's list "Name;" sends a header with an empty value, whereas "Name:" would remove the
    // header. The lines below use that second form to suppress curl's own defaults.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = Curl().slist_append(list, line.c_str());
  }
  // The default agent also goes into a CONNECT to a proxy, which never
  // carries the request's own headers.
  Curl().easy_setopt(e, CURLOPT_USERAGENT, kDefaultUserAgent.c_str());
  if (!req.header.Has("Accept")) list = Curl().slist_append(list, "Accept:");
  if (!req.header.Has("Expect")) list = Curl().slist_append(list, "Expect:");
  if (!req.header.Has("Content-Type")) list = Curl().slist_append(list, "Content-Type:");
  // curl does not copy the list, so the transfer owns it and frees it after the handle.
  t->headers = list;
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
  Curl().easy_setopt(e, CURLOPT_PROXYHEADER, nullptr);

  // Like Go, ask for gzip and decode it unless the caller chose an encoding.
  if (req.header.Has("Accept-Encoding")) {
    Curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else if (!t->head_request && !req.header.Has("Range")) {
    // Remembered so that RoundTrip strips the encoding headers only when this transport asked for
    // gzip. A Range request is left alone, because its bytes count in the encoded form.
    t->asked_gzip = true;
    Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  return t;
}

// Queues a transfer for the worker and waits on the caller's thread until the response head is in,
// the transfer has ended or the context is done. The body then streams through CurlBody while the
// worker goes on.
Result<Response> CurlTransport::RoundTrip(const Context& ctx, const Request& req) {
  if (ctx.Done()) return Fail(ctx.Err());
  QM_TRY(Start());
  QM_ASSIGN_OR_RETURN(std::shared_ptr<Transfer> t, Prepare(ctx, req));

  // Weak references, so that a context which outlives the request keeps neither the transfer nor
  // the transport alive.
  std::weak_ptr<Transfer> wt = t;
  std::weak_ptr<CurlTransport> self = weak_from_this();
  Context watched = ctx;
  t->ctx_watch = ctx.OnDone([wt, self, watched] {
    auto tr = wt.lock();
    auto tp = self.lock();
    if (!tr) return;
    {
      std::lock_guard lock(tr->mu);
      // A transfer that has ended keeps its result; a context ending later does not change it.
      if (tr->finished) return;
      tr->abort_err = watched.Err();
      tr->abort_flag = true;
      tr->cv.notify_all();
    }
    if (tp) tp->Wake();
  });
  {
    // If the context ends before this point, abort_flag is already set, and the worker drops the
    // transfer in its first Sweep.
    std::lock_guard lock(mu_);
    incoming_.push_back(t);
    Curl().multi_wakeup(multi_);
  }

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->head_ready || t->finished || (t->abort_flag.load() && t->abort_err); });
  // Needed on the failure path as well: after an abort the worker may still be reading the body
  // when this function returns.
  KeepBody(*t);
  // A complete head wins over an error that came at the same time; the caller then meets that
  // error when reading the body.
  if (!t->head_ready) {
    Error err = t->abort_err ? t->abort_err : t->final_err;
    if (!t->finished) {
      lock.unlock();
      Wake();
    }
    // The transfer ended cleanly without ever delivering a head.
    if (!err) err = MakeNetError(NetErrorKind::kEOF, "EOF", kErrEOF);
    return Fail(err);
  }
  Response resp;
  resp.status_code = t->status;
  std::string reason = t->reason.empty() ? std::string(StatusText(t->status)) : t->reason;
  resp.status = reason.empty() ? std::to_string(t->status) : fmt::format("{} {}", t->status, reason);
  resp.proto = t->proto;
  resp.header = t->hdr;
  resp.url = t->url;
  lock.unlock();

  if (std::string cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    bool ok = true;
    // Only plain digits count: "1234" gives 1234, while "12a" leaves content_length at its
    // default.
    for (char c : cl) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) resp.content_length = v;
  }
  if (t->head_request) {
    resp.content_length = resp.content_length;  // HEAD keeps the announced length
  }
  // curl has decoded the body, so the encoding and the length of the compressed form no longer
  // describe what the caller reads. A caller that set Accept-Encoding itself gets the headers and
  // bytes unchanged.
  if (t->asked_gzip && ascii::EqualFold(resp.header.Get("Content-Encoding"), "gzip")) {
    resp.header.Del("Content-Encoding");
    resp.header.Del("Content-Length");
    resp.content_length = -1;
    resp.uncompressed = true;
  }
  // The body holds the transport too, so the worker keeps running until the last body is gone.
  resp.body = std::make_shared<CurlBody>(shared_from_this(), t);
  return resp;
}

// The worker loop. Each pass takes over the requests made under mu_, adds new transfers, lets curl
// work, finishes what is done or overdue and then sleeps until there is activity, a wake-up or a
// time-out.
void CurlTransport::Run() {
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> incoming;
    bool close_idle = false;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      close_idle = std::exchange(close_idle_, false);
      stopping = stopping_;
    }
    if (stopping) break;
    if (close_idle) {
      // Dropping the multi handle closes the connections in its cache, which is possible only with
      // no transfer attached. Otherwise the request is put back and tried on a later pass. New
      // transfers are added below, so they join the new handle.
      if (active.empty()) {
        std::lock_guard lock(mu_);
        Curl().multi_cleanup(multi_);
        multi_ = NewMulti();
      } else {
        std::lock_guard lock(mu_);
        close_idle_ = true;  // again once the running transfers are done
      }
    }

    for (auto& t : incoming) {
      t->start = Steady::now();
      if (Curl().multi_add_handle(multi_, t->easy) != CURLM_OK) {
        // This transfer never enters active, so it has to be ended here or its caller would wait
        // for good.
        std::lock_guard lock(t->mu);
        t->finished = true;
        t->final_err = MakeNetError(NetErrorKind::kOther, "net/http: cannot start the transfer");
        t->cv.notify_all();
        continue;
      }
      active.emplace(t->easy, t);
    }
    int running = 0;
    Curl().multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi_, &left)) {
      // Both values are passed by copy, because removing the handle in Finish invalidates the
      // message.
      if (msg->msg == CURLMSG_DONE) Finish(active, msg->easy_handle, msg->data.result);
    }
    Sweep(active);

    // Wake for the nearest time-out of our own; curl adds its own timers.
    int wait_ms = 1000;
    auto now = Steady::now();
    for (auto& [easy, t] : active) {
      auto consider = [&](Steady::time_point at) {
        // Rounded up so that the limit has passed on waking, and only ever shortened: with limits
        // 250.2 ms and 40 ms away, 1000 becomes 251 and then 40. One already past gives 1.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, wait_ms));
      };
      // At most one of the three limits applies to a transfer at a time, matching the checks in
      // Sweep.
      if (!t->ready && !t->tls_started && t->opts.dial > Duration::zero()) consider(t->start + t->opts.dial);
      if (!t->ready && t->tls_started && t->opts.tls > Duration::zero()) consider(*t->tls_started + t->opts.tls);
      if (t->sent_at && !t->head_done && t->opts.header > Duration::zero()) consider(*t->sent_at + t->opts.header);
    }
    // mu_ is not held while sleeping, so other threads can queue work. A wake-up sent just before
    // this call is not lost: curl then returns from it at once.
    Curl().multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  // The transport is going away: transfers still attached or queued are ended with an error, so
  // that nobody goes on waiting for them.
  std::vector<std::shared_ptr<Transfer>> left;
  for (auto& [easy, t] : active) {
    Curl().multi_remove_handle(multi_, easy);
    left.push_back(t);
  }
  {
    std::lock_guard lock(mu_);
    left.insert(left.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
  }
  for (auto& t : left) {
    // Called before t->mu is taken, as the context callback locks the same mutex.
    t->ctx.RemoveOnDone(t->ctx_watch);
    std::lock_guard lock(t->mu);
    t->finished = true;
    if (!t->final_err) t->final_err = MakeNetError(NetErrorKind::kClosed, "net/http: transport closed", kErrClosed);
    t->cv.notify_all();
  }
}

void CurlTransport::Sweep(std::map<CURL*, std::shared_ptr<Transfer>>& active) {
  auto now = Steady::now();
  // Collected first, because Finish erases from the map this loop walks.
  std::vector<CURL*> done;
  for (auto& [easy, t] : active) {
    if (t->abort_flag.load()) {
      done.push_back(easy);
      continue;
    }
    // Runs with no lock held: resuming may call OnWrite at once, and that takes t->mu.
    if (t->resume_flag.exchange(false)) Curl().easy_pause(easy, CURLPAUSE_CONT);
    // The dial limit covers everything from the start until TLS begins, or until the request is
    // ready for plain http; the handshake then has its own limit. With the defaults that is 30 s
    // and then 10 s.
    if (!t->ready) {
      if (t->tls_started) {
        if (t->opts.tls > Duration::zero() && now - *t->tls_started >= t->opts.tls) {
          t->timeout_err = MakeNetError(NetErrorKind::kTimeout, "net/http: TLS handshake timeout");
          done.push_back(easy);
        }
      } else if (t->opts.dial > Duration::zero() && now - t->start >= t->opts.dial) {
        std::string target = t->via_proxy ? t->proxy_hostport : t->hostport;
        t->timeout_err =
            MakeNetError(NetErrorKind::kTimeout,
                         fmt::format("{}dial tcp {}: i/o timeout", t->via_proxy ? "proxyconnect tcp: " : "", target));
        done.push_back(easy);
      }
      continue;
    }
    // Counted from the moment the request was written, so a slow upload does not use it up. A
    // limit of 5 s on a request sent at second 2 ends it at second 7.
    if (t->sent_at && !t->head_done && t->opts.header > Duration::zero() && now - *t->sent_at >= t->opts.header) {
      t->timeout_err = MakeNetError(NetErrorKind::kTimeout, "net/http: timeout awaiting response headers");
      done.push_back(easy);
    }
  }
  for (CURL* easy : done) Finish(active, easy, CURLE_ABORTED_BY_CALLBACK);
}

// Ends one transfer, choosing the error by rank: a time-out found by Sweep, then the reason of an
// abort, then curl's own code. An empty error means a clean end.
void CurlTransport::Finish(std::map<CURL*, std::shared_ptr<Transfer>>& active, CURL* easy, CURLcode rc) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  active.erase(it);
  Error err;
  if (t->timeout_err) {
    err = t->timeout_err;
  } else if (rc != CURLE_OK) {
    std::lock_guard lock(t->mu);
    if (t->abort_flag.load() && t->abort_err) err = t->abort_err;
  }
  // Done while the handle is still attached, since ErrorOf asks it for addresses and codes.
  if (!err && rc != CURLE_OK) err = ErrorOf(*t, rc);
  Curl().multi_remove_handle(multi_, easy);
  t->ctx.RemoveOnDone(t->ctx_watch);
  std::lock_guard lock(t->mu);
  // Set together with final_err under the lock, so a reader that sees finished also sees the right
  // error.
  t->finished = true;
  t->final_err = err;
  t->cv.notify_all();
}

Error CurlTransport::ErrorOf(Transfer& t, CURLcode rc) {
  CURL* e = t.easy;
  long os_errno = 0;
  Curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  long connect_code = 0;
  Curl().easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // errbuf holds curl's specific message when it wrote one; the generic text for the code is the
  // fallback.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(Curl().easy_strerror(rc));
  std::string proxy_prefix = t.via_proxy ? "proxyconnect tcp: " : "";

  auto remote = [&]() {
    char* ip = nullptr;
    long port = 0;
    Curl().easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    Curl().easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    // The address curl really connected to, which is the proxy's when one is used. Without a
    // connection the configured name and port stand in.
    if (ip && *ip && port) return url::JoinHostPort(ip, std::to_string(port));
    return t.via_proxy ? t.proxy_hostport : t.hostport;
  };
  auto local = [&]() {
    char* ip = nullptr;
    long port = 0;
    Curl().easy_getinfo(e, CURLINFO_LOCAL_IP, &ip);
    Curl().easy_getinfo(e, CURLINFO_LOCAL_PORT, &port);
    // The arrow belongs to the address, so a text without a known local end has no stray arrow:
    // "read tcp local->remote: cause" or "read tcp remote: cause".
    if (ip && *ip && port) return url::JoinHostPort(ip, std::to_string(port)) + "->";
    return std::string();
  };
  auto io_error = [&](std::string_view op) {
    NetErrorKind kind = NetErrorKind::kOther;
    std::string cause = detail;
    if (os_errno == ECONNRESET || os_errno == ECONNABORTED || os_errno == EPIPE) kind = NetErrorKind::kReset;
    if (os_errno == ETIMEDOUT) kind = NetErrorKind::kTimeout;
    // A known system error replaces curl's wording; without one the detail text stays.
    if (os_errno != 0) cause = fmt::format("{}: {}", op, platform::ErrorText(static_cast<int>(os_errno)));
    return MakeNetError(kind, fmt::format("{} tcp {}{}: {}", op, local(), remote(), cause));
  };
  auto not_tls = [&]() {
    // One suspicious first byte on any connection of this transfer is enough; -1 means that no
    // record arrived.
    for (auto& p : t.probes) {
      int first = p->first_type.load();
      if (first >= 0 && NotTLSRecordType(static_cast<unsigned char>(first))) return true;
    }
    return false;
  };

  // A tunnel the proxy refused, whatever code curl chose for it.
  if (t.via_proxy && connect_code != 0 && connect_code != 200) {
    // A refusal with 407 gives "Proxy Authentication Required" and passes 407 along as a number,
    // so callers need not read it from the text.
    std::string_view text = StatusText(static_cast<int>(connect_code));
    return MakeNetError(NetErrorKind::kProxy, text.empty() ? "unknown status code" : std::string(text), Error(),
                        static_cast<int>(connect_code));
  }

  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return MakeNetError(NetErrorKind::kDNS, fmt::format("dial tcp: lookup {}: no such host", t.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return MakeNetError(NetErrorKind::kDNS,
                          fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", t.proxy_host));
    case CURLE_COULDNT_CONNECT: {
      NetErrorKind kind = NetErrorKind::kOther;
      if (os_errno == ECONNREFUSED) kind = NetErrorKind::kRefused;
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) kind = NetErrorKind::kUnreachable;
      if (os_errno == ETIMEDOUT) kind = NetErrorKind::kTimeout;
      // errno is 0 when no system call failed, in which case curl's message is the only cause
      // there is.
      std::string cause = os_errno ? "connect: " + platform::ErrorText(static_cast<int>(os_errno)) : detail;
      return MakeNetError(kind, fmt::format("{}dial tcp {}: {}", proxy_prefix, remote(), cause));
    }
    case CURLE_OPERATION_TIMEDOUT:
      return MakeNetError(NetErrorKind::kTimeout, fmt::format("{}dial tcp {}: i/o timeout", proxy_prefix, remote()));
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      long proxy_verify = X509_V_OK;
      Curl().easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      Curl().easy_getinfo(e, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify);
      // With a TLS proxy either certificate may be the bad one. The proxy is blamed only if its
      // own result is not OK, and the host name in the error follows that choice.
      bool proxy_side = t.tls_proxy && proxy_verify != X509_V_OK;
      return CertificateError(proxy_side ? proxy_verify : verify, proxy_side ? t.proxy_host : t.host);
    }
    case CURLE_SSL_CONNECT_ERROR:
      // Tested first, because a peer that does not speak TLS also fails the handshake and would
      // otherwise be reported as a general TLS error.
      if (not_tls()) return NotTLSError();
      if (os_errno == ECONNRESET) return io_error("read");
      if (detail.find("certificate verify failed") != std::string::npos) {
        long verify = X509_V_OK;
        Curl().easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
        return CertificateError(verify, t.host);
      }
      return MakeNetError(NetErrorKind::kTLS, fmt::format("tls: {}", detail));
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND: return MakeNetError(NetErrorKind::kTLS, fmt::format("tls: {}", detail));
    case CURLE_RECV_ERROR:
      if (not_tls()) return NotTLSError();
      return io_error("read");
    case CURLE_SEND_ERROR: return io_error("write");
    case CURLE_PARTIAL_FILE: return MakeNetError(NetErrorKind::kUnexpectedEOF, "unexpected EOF", kErrUnexpectedEOF);
    case CURLE_GOT_NOTHING: return MakeNetError(NetErrorKind::kEOF, "EOF", kErrEOF);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return MakeNetError(NetErrorKind::kReset, fmt::format("http2: {}", detail));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (not_tls()) return NotTLSError();
      return MakeNetError(NetErrorKind::kProtocol, fmt::format("net/http: malformed HTTP response: {}", detail));
    case CURLE_BAD_CONTENT_ENCODING: return MakeNetError(NetErrorKind::kProtocol, fmt::format("gzip: {}", detail));
    case CURLE_PROXY: {
      long px = 0;
      // CURLE_PROXY covers failures of the SOCKS exchange; the precise reason has to be asked for
      // separately. A refused target reads "socks connect tcp proxy:1080->host:443: connection
      // refused".
      Curl().easy_getinfo(e, CURLINFO_PROXY_ERROR, &px);
      std::string why;
      switch (px) {
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE: why = "general SOCKS server failure"; break;
        case CURLPX_REPLY_NOT_ALLOWED: why = "connection not allowed by ruleset"; break;
        case CURLPX_REPLY_NETWORK_UNREACHABLE: why = "network unreachable"; break;
        case CURLPX_REPLY_HOST_UNREACHABLE: why = "host unreachable"; break;
        case CURLPX_REPLY_CONNECTION_REFUSED: why = "connection refused"; break;
        case CURLPX_REPLY_TTL_EXPIRED: why = "TTL expired"; break;
        case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: why = "command not supported"; break;
        case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: why = "address type not supported"; break;
        case CURLPX_NO_AUTH: why = "no acceptable authentication methods"; break;
        case CURLPX_USER_REJECTED:
        case CURLPX_BAD_VERSION:
          why = px == CURLPX_USER_REJECTED ? "username/password authentication failed" : "unexpected protocol version";
          break;
        default: why = detail;
      }
      return MakeNetError(NetErrorKind::kProxy,
                          fmt::format("socks connect tcp {}->{}: {}", t.proxy_hostport, t.hostport, why));
    }
    default: return MakeNetError(NetErrorKind::kOther, detail);
  }
}

}  // namespace

// Must create the object through make_shared, since RoundTrip relies on shared_from_this. Nothing
// is loaded or started here, so a missing libcurl shows up as an error of the first request.
std::shared_ptr<RoundTripper> NewTransportWithProxy(const TransportOptions& options, ProxyFunction proxy) {
  return std::make_shared<CurlTransport>(options, std::move(proxy));
}

}  // namespace qm::netclient
