// The legacy SSE transport: one long GET whose event stream first announces
// the endpoint to post messages to, then carries every answer and every
// request of the server. A stream task reads it; a reply task answers the
// server's requests so that the stream never waits on a post.
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "netclient/urlutil.h"
#include "plugin/client.h"
#include "plugin/http_internal.h"
#include "plugin/rpc_internal.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

// Bounds what piles up when the server sends requests faster than the posts complete.
constexpr size_t kMaxQueuedReplies = 16;

// Where one waiting call and the stream task meet. It ends with either an answer or closed, the
// latter when the transport failed first. Both sides hold it by shared_ptr, so it outlives a
// caller that gives up while an answer is being delivered.
struct sseAnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rpcResponse> answer;
  bool closed = false;
};

// A post the reply task makes: the answer to a server request, or the
// cancellation notice of an abandoned call.
struct sseOutgoing {
  std::string method;  // of the server request; empty for a notice
  std::string body;
};

// Calls post on the caller's thread and then sleep on their slot until the stream task fills or
// closes it. mu_ guards the endpoint, the pending calls and the first error; qmu_ guards the reply
// queue; each slot has its own lock. These locks are not held together, and new code should keep
// it so to avoid a lock order.
class sseTransport final : public Transport, public ProgressTransport {
 public:
  sseTransport(const Context& life, const Spec& spec, url::URL get_url)
      : name_(spec.Name),
        getURL_(std::move(get_url)),
        headers_(spec.Headers),
        client_(newMCPHTTPClient()),
        roots_(mcpRoots(spec.WorkspaceRoot)) {
    // Bounds each post of the reply task. With CallTimeout 0 and DefaultCallTimeout 60 s it is 60
    // s; with neither set it is 300 s.
    replyTimeout_ = spec.CallTimeout > Duration::zero()          ? spec.CallTimeout
                    : spec.DefaultCallTimeout > Duration::zero() ? spec.DefaultCallTimeout
                                                                 : std::chrono::seconds(300);
    // Derived from the life context, so the stream ends when that does or when close() cancels it.
    std::tie(ctx_, cancel_) = WithCancel(life);
  }

  // Kept out of the constructor so that the tasks see a fully built object.
  void start() {
    replyTask_ = std::jthread([this] { replyLoop(); });
    streamTask_ = std::jthread([this] { readLoop(); });
  }

  // close() cancels the GET, readLoop then reaches finish(), and the queue closed there lets
  // replyLoop return. Without that chain the joins would hang.
  ~sseTransport() override {
    close();
    if (streamTask_.joinable()) streamTask_.join();
    if (replyTask_.joinable()) replyTask_.join();
  }

  Result<std::string> call(const Context& ctx, std::string_view method, const Json* params) override {
    if (Error err = waitEndpoint(ctx)) return Fail(text::GoErrorf("plugin %q: %s: %w", name_, method, err));
    int64_t id;
    auto slot = std::make_shared<sseAnswerSlot>();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that registers the slot. failPending sets readErr_ and takes
      // the pending calls under it too, so a call either sees the error here or has its slot
      // closed; it cannot wait on a dead stream.
      if (readErr_) return Fail(markGone(text::GoErrorf("plugin %q: %s: %w", name_, method, readErr_)));
      id = ++nextID_;
      pending_[id] = slot;
    }
    // Forgets the call on every way out, a failed post or a done context included. When the answer
    // came, handleMessage has already removed the entry and the erase does nothing.
    struct unregister {
      sseTransport* t;
      int64_t id;
      ~unregister() {
        std::lock_guard lock(t->mu_);
        t->pending_.erase(id);
      }
    } cleanup{this, id};
    QM_ASSIGN_OR_RETURN(std::string body, encodeRequest(id, method, params));
    // The slot is registered before the post because the answer travels on the stream and may
    // arrive before the post returns.
    if (Error err = post(ctx, body)) return Fail(text::GoErrorf("plugin %q: %s: %w", name_, method, err));

    // Registered before the lock is taken: a context already done runs it at once.
    uint64_t hook = ctx.OnDone([slot] {
      // Taking the lock keeps the wake-up from falling between the waiter's check of its condition
      // and its sleep.
      std::lock_guard l(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->answer.has_value() || slot->closed || ctx.Done(); });
    std::optional<rpcResponse> answer = slot->answer;
    lock.unlock();
    ctx.RemoveOnDone(hook);
    // An answer that has arrived wins even if the context is done by now.
    if (answer) {
      if (answer->Err) return Fail(text::GoErrorf("plugin %q: %w", name_, rpcErrorValue(*answer->Err)));
      return answer->Result;
    }
    if (!slot->closed || ctx.Done()) {
      // The server is told through the reply queue, since this caller's context is done and could
      // not carry another post. The empty method marks a notice, whose failure is ignored.
      if (auto notice = cancelNotice(method, id, ctx.Err())) enqueue({"", *notice});
      return Fail(ctx.Err());
    }
    Error ended;
    {
      std::lock_guard l(mu_);
      ended = readErr_;
    }
    return Fail(text::GoErrorf("plugin %q: %s: %w", name_, method, ended));
  }

  // No slot is registered, so success means only that the post got a 2xx status.
  Error notify(const Context& ctx, std::string_view method, const Json* params) override {
    if (Error err = waitEndpoint(ctx)) return text::GoErrorf("plugin %q: %s: %w", name_, method, err);
    auto body = encodeRequest(0, method, params);
    if (!body) return body.error();
    if (Error err = post(ctx, *body)) return text::GoErrorf("plugin %q: %s: %w", name_, method, err);
    return Error();
  }

  // Only cancels and does not wait; the tasks are joined in the destructor. Repeated calls do
  // nothing.
  void close() override {
    std::call_once(closeOnce_, [this] {
      cancel_();
      client_->CloseIdleConnections();
    });
  }

  std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink) override {
    return progress_.registerProgress(std::move(token), std::move(sink));
  }

 private:
  std::string streamURLText() const { return secrets::MaskURL(getURL_.String()); }

  // Each way out goes through finish(), or waiting calls and the reply task would never be
  // released.
  void readLoop() {
    netclient::Request req;
    req.method = "GET";
    req.url = getURL_.String();
    req.header.Set("Accept", "text/event-stream");
    for (const auto& [k, v] : headers_) req.header.Set(k, v);
    auto resp = client_->Do(ctx_, std::move(req));
    if (!resp) return finish(resp.error());
    netclient::Response& r = *resp;
    if (r.status_code < 200 || r.status_code > 299) {
      auto raw = netclient::ReadAll(*r.body, kMaxErrorBody);
      r.body->Close();
      std::string body = raw ? text::Trimmed(*raw) : std::string();
      return finish(Error::New(text::Sprintf("GET %s: http %d: %s", streamURLText(), r.status_code,
                                             secrets::RedactCredentials(body))));
    }
    const std::string type = r.header.Get("Content-Type");
    // A prefix test on the lower-cased type, so "text/event-stream; charset=utf-8" passes.
    if (!text::ToLower(type).starts_with("text/event-stream")) {
      r.body->Close();
      return finish(
          Error::New(text::Sprintf("GET %s: expected text/event-stream, got %q", streamURLText(), type)));
    }
    url::URL base = getURL_;
    // The response's own URL, when it parses, becomes the base for both resolving the endpoint and
    // checking its origin.
    if (auto u = url::Parse(r.url); u && !r.url.empty()) base = *u;
    netclient::Body* body = r.body.get();
    sseEventReader reader([body](char* buf, size_t n) { return body->Read(buf, n); });
    sseEventReader::Event ev;
    Error ended;
    while (true) {
      auto step = reader.next(ev);
      if (step == sseEventReader::Step::kEvent) {
        handleEvent(base, ev);
        continue;
      }
      // Even an orderly end is an error here, because calls still pending can no longer be
      // answered.
      ended = step == sseEventReader::Step::kEnd ? Error::New("EOF")
                                                 : text::GoErrorf("read SSE: %w", reader.err());
      break;
    }
    r.body->Close();
    finish(ended);
  }

  // Waiting calls fail first, then the queue closes. What is already queued is still taken by
  // replyLoop before it returns.
  void finish(const Error& err) {
    fail(err);
    std::lock_guard lock(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }

  void handleEvent(const url::URL& base, const sseEventReader::Event& ev) {
    if (ev.name.empty() || ev.name == "message") return handleMessage(ev.data);
    if (ev.name != "endpoint") return;
    auto resolved = netclient::ResolveReference(base, text::TrimSpace(ev.data));
    if (!resolved) return setEndpoint("", resolved.error());
    // The configured headers go out with every post, so an endpoint on another origin would
    // receive them as well.
    if (!sameHTTPOrigin(*resolved, base)) {
      return setEndpoint("", Error::New(text::Sprintf("server announced cross-origin endpoint %s",
                                                      secrets::RedactCredentials(resolved->String()))));
    }
    setEndpoint(resolved->String(), Error());
  }

  void handleMessage(const std::string& data) {
    auto msg = decodeInboundMessage(data);
    if (!msg) return;
    if (!msg->Method.empty()) {
      // A message with a method and an id is a request and gets a reply; without an id only
      // progress is acted on.
      if (!isNotificationID(msg->ID)) {
        enqueue({msg->Method, serverRequestReply(msg->ID, msg->Method, roots_)});
      } else if (msg->Method == "notifications/progress") {
        progress_.dispatchProgress(msg->Params);
      }
      return;
    }
    auto r = decodeResponse(data);
    if (!r) return;
    std::shared_ptr<sseAnswerSlot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(r->ID);
      // An unknown id is dropped: its call has given up, or was answered already, since the first
      // answer removes the entry.
      if (it == pending_.end()) return;
      slot = it->second;
      pending_.erase(it);
    }
    std::lock_guard l(slot->mu);
    slot->answer = std::move(*r);
    slot->cv.notify_all();
  }

  // Never waits: a full queue drops the message unanswered.
  void enqueue(sseOutgoing out) {
    std::lock_guard lock(qmu_);
    if (queueClosed_ || replies_.size() >= kMaxQueuedReplies) return;
    replies_.push_back(std::move(out));
    qcv_.notify_all();
  }

  // Posts queued messages one at a time. Once a reply to the server has failed, it keeps emptying
  // the queue without posting until the queue is closed.
  void replyLoop() {
    bool broken = false;
    while (true) {
      sseOutgoing next;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, [&] { return !replies_.empty() || queueClosed_; });
        // The wait also ends on a closed queue, but the task returns only when nothing is left in
        // it.
        if (replies_.empty()) return;
        next = std::move(replies_.front());
        replies_.pop_front();
      }
      if (broken) continue;
      auto [rctx, cancel] = WithTimeout(ctx_, replyTimeout_);
      Error err = post(rctx, next.body);
      cancel();
      // A post cut short by closing is no fault of the connection, and a lost cancellation notice
      // is tolerated. Only a failed reply fails the pending calls.
      if (err && !ctx_.Done() && !next.method.empty()) {
        broken = true;
        fail(text::GoErrorf("reply to %s: %w", next.method, err));
      }
    }
  }

  // The first decision stands: a second endpoint event changes nothing, whether the first was
  // accepted or refused.
  void setEndpoint(std::string endpoint, Error err) {
    bool decided = false;
    {
      std::lock_guard lock(mu_);
      if (!endpointDecided_) {
        endpointDecided_ = true;
        decided = true;
        endpoint_ = std::move(endpoint);
        endpointErr_ = err;
        endpointCV_.notify_all();
      }
    }
    if (decided && err) failPending(err);
  }

  // Also settles an undecided endpoint, so that callers in waitEndpoint wake with this error
  // instead of waiting for their context.
  void fail(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!endpointDecided_) {
        endpointDecided_ = true;
        endpointErr_ = err;
        endpointCV_.notify_all();
      }
    }
    failPending(err);
  }

  void failPending(const Error& err) {
    std::map<int64_t, std::shared_ptr<sseAnswerSlot>> taken;
    {
      std::lock_guard lock(mu_);
      // The first error is kept as the cause: if a reply fails and the stream then ends with EOF,
      // later calls still report the failed reply.
      if (!readErr_) readErr_ = err;
      // Swapped out under mu_ and closed after its release, so a slot's lock is not taken while
      // mu_ is held.
      taken.swap(pending_);
    }
    for (auto& [id, slot] : taken) {
      std::lock_guard l(slot->mu);
      slot->closed = true;
      slot->cv.notify_all();
    }
  }

  Error waitEndpoint(const Context& ctx) {
    // Registered before mu_ is taken, since the hook locks mu_ itself and may run at once.
    uint64_t hook = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      endpointCV_.notify_all();
    });
    std::unique_lock lock(mu_);
    endpointCV_.wait(lock, [&] { return endpointDecided_ || ctx.Done(); });
    bool decided = endpointDecided_;
    Error err = endpointErr_;
    bool have = !endpoint_.empty();
    lock.unlock();
    ctx.RemoveOnDone(hook);
    // The context's error counts only while the endpoint is undecided; a decision made in time
    // wins.
    if (!decided) return ctx.Err();
    if (err) return err;
    if (have) return Error();
    return Error::New("SSE stream ended before announcing an endpoint");
  }

  // Shared by callers and the reply task. A 2xx body is read but ignored, as answers come on the
  // stream; for other statuses it becomes the redacted error text.
  Error post(const Context& ctx, const std::string& body) {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      endpoint = endpoint_;
    }
    if (endpoint.empty()) return Error::New("SSE stream ended before announcing an endpoint");
    netclient::Request req;
    req.method = "POST";
    req.url = endpoint;
    req.body = body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : headers_) req.header.Set(k, v);
    auto resp = client_->Do(ctx, std::move(req));
    if (!resp) return resp.error();
    auto raw = netclient::ReadAll(*resp->body, kMaxErrorBody);
    resp->body->Close();
    if (resp->status_code >= 200 && resp->status_code <= 299) return Error();
    std::string text = raw ? text::Trimmed(*raw) : std::string();
    return Error::New(text::Sprintf("http %d: %s", resp->status_code, secrets::RedactCredentials(text)));
  }

  const std::string name_;
  const url::URL getURL_;
  const std::map<std::string, std::string> headers_;
  mcpHTTPClientPtr client_;
  const std::vector<mcpRoot> roots_;
  progressRouter progress_;
  Duration replyTimeout_{0};
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable endpointCV_;
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<sseAnswerSlot>> pending_;
  // Set once; from then on call() refuses new requests.
  Error readErr_;
  std::string endpoint_;
  Error endpointErr_;
  bool endpointDecided_ = false;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<sseOutgoing> replies_;
  bool queueClosed_ = false;

  std::once_flag closeOnce_;
  std::jthread replyTask_;
  std::jthread streamTask_;
};

}  // namespace

// Checks only the form of the URL and returns without waiting for the connection. A failed GET
// therefore shows at the first call or notify, through waitEndpoint.
Result<TransportPtr> newSSETransport(const Context& life, const Spec& spec) {
  if (text::TrimSpace(spec.URL).empty()) {
    return Fail(Error::New(text::Sprintf("sse plugin %q: url is required", spec.Name)));
  }
  auto u = url::Parse(spec.URL);
  if (!u || u->scheme.empty() || u->host.empty()) {
    return Fail(Error::New(text::Sprintf("sse plugin %q: invalid url %q", spec.Name, secrets::MaskURL(spec.URL))));
  }
  auto t = std::make_shared<sseTransport>(life, spec, *u);
  t->start();
  return TransportPtr(t);
}

}  // namespace qm::plugin
