/*
 * Drives SendWithRetry against a local HTTP server that plays back queued answers, and checks the
 * delays, notices, attempt counts and final errors. The SendTest fixture replaces the wait with a
 * recorder and the jitter with zero, so the schedule is exact and the tests do not sit through it.
 * A fake clock drives the error-body timer, which moves only when a test advances it. The plain
 * tests at the end check Retry-After parsing, the backoff arithmetic and the shared counter
 * without a server.
 */
#include "provider/send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provider/test_print.h"
#include "testing/http_server.h"

namespace qm::provider {
namespace {

using testing::HTTPTestServer;
using testing::Response;

// FirstByteWait stays at zero here, so neither the limit of five waits nor the planned count cuts
// the retries short: the full ten are available.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = netclient::NewHTTPClient(Duration::zero(), Duration::zero(), Duration::zero(), Duration::zero(), false,
                                      netclient::ProxySpec{.mode = "off"});
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
    opts_.Provider = "ds";
    opts_.KeyEnv = "DEEPSEEK_API_KEY";
    opts_.clock = &clock_;
    // Records the delay and returns at once. The result follows the real contract: false when the
    // context has ended, which makes SendWithRetry stop.
    opts_.sleep = [this](const Context& ctx, Duration d) {
      delays_.push_back(d);
      return !ctx.Done();
    };
    // The jitter source is process-wide, so it is saved here and put back in TearDown; otherwise
    // later tests would run without jitter.
    saved_jitter_ = JitterMillis();
    JitterMillis() = [] { return int64_t{0}; };
  }
  void TearDown() override { JitterMillis() = saved_jitter_; }

  RequestBuilder Builder() {
    return [this](const Context&) -> Result<netclient::Request> {
      // Counts built requests, which shows that every attempt gets a new one instead of reusing
      // the last.
      ++builds_;
      netclient::Request r;
      r.method = "POST";
      r.url = server_.URL() + "/v1/messages";
      r.body = "{}";
      return r;
    };
  }

  Result<netclient::Response> Send(const Context& ctx) { return SendWithRetry(ctx, *client_, Builder(), opts_); }

  HTTPTestServer server_;
  std::shared_ptr<netclient::Client> client_;
  SendOptions opts_;
  FakeClock clock_;
  std::vector<Duration> delays_;
  int builds_ = 0;
  std::function<int64_t()> saved_jitter_;
};

TEST_F(SendTest, TenRetriesThenSuccess) {
  // Ten failures use up every retry, so the success is the eleventh and last attempt allowed.
  for (int i = 0; i < 10; ++i) server_.Enqueue(Response::JSON(503, R"({"error":"busy"})"));
  server_.Enqueue(Response::Text(200, "ok"));
  std::vector<RetryInfo> notices;
  Context ctx =
      WithRequestAttemptCounter(WithRetryNotify(Background(), [&](const RetryInfo& r) { notices.push_back(r); }));
  auto resp = Send(ctx);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(netclient::ReadAll(*resp->body).value(), "ok");
  ASSERT_EQ(notices.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(notices[i].Attempt, i + 1);
    EXPECT_EQ(notices[i].Max, 10);
    // The notice must announce the same delay that is then waited, not a second draw.
    EXPECT_EQ(notices[i].Delay, delays_[i]);
    EXPECT_EQ(notices[i].Err.Message(), R"(ds: status 503: {"error":"busy"})");
  }
  // The delay doubles from 500 ms to 8 s; the next step would be 16 s and is held at 15 s from
  // then on.
  const std::vector<Duration> schedule = {500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s};
  EXPECT_EQ(delays_, schedule);
  EXPECT_EQ(RequestAttemptCount(ctx), 11);
  EXPECT_EQ(builds_, 11);
}

TEST_F(SendTest, ElevenRefusalsReturnTheLast) {
  // Each answer carries its own number, 0 to 10, so the body shows which refusal came back. The
  // doubled braces are how fmt writes a literal brace.
  for (int i = 0; i < 11; ++i) server_.Enqueue(Response::JSON(503, fmt::format(R"({{"n":{}}})", i)));
  auto resp = Send(Background());
  ASSERT_FALSE(resp);
  const APIError* e = As<APIError>(resp.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 503);
  EXPECT_EQ(e->Body, R"({"n":10})");
  EXPECT_EQ(server_.Requests().size(), 11u);
}

TEST_F(SendTest, AuthRefusals) {
  server_.Enqueue(Response::JSON(401, R"(  {"error":"bad key"}  )"));
  opts_.KeySource = "env";
  opts_.HasKey = true;
  auto resp = Send(Background());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "authentication failed for provider \"ds\" (HTTP 401): DEEPSEEK_API_KEY from env is invalid or expired "
            "\u2014 update it in .env of the Quillmot home and retry");
  const AuthError* a = As<AuthError>(resp.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Body, R"({"error":"bad key"})");
  EXPECT_TRUE(a->HasKey);
  EXPECT_FALSE(a->Retried);
  // Authed is still false, so the first refusal is final and no wait was recorded.
  EXPECT_TRUE(delays_.empty());

  // After an accepted request a refusal may be passing: two retries, the third is returned.
  opts_.Authed = true;
  for (int i = 0; i < 3; ++i) server_.Enqueue(Response::JSON(403, "no"));
  // Stays in the queue: a fourth attempt would take it and turn the expected failure into a
  // success.
  server_.Enqueue(Response::Text(200, "never reached"));
  resp = Send(Background());
  ASSERT_FALSE(resp);
  EXPECT_EQ(As<AuthError>(resp.error())->Status, 403);
  EXPECT_TRUE(As<AuthError>(resp.error())->Retried);
  // Three refusals have two waits between them, and the first part of the test added none.
  EXPECT_EQ(delays_.size(), 2u);
}

TEST_F(SendTest, ClientErrorsAreNotRetriedAndCarryHintAndTrace) {
  opts_.Hint = std::string(kHintDroppedToolCallReasoning);
  server_.Enqueue(
      Response().Status(400).Header("X-Trace-Id", " t-1 ").Body(R"({"error":{"code":"context_length_exceeded"}})"));
  auto resp = Send(Background());
  ASSERT_FALSE(resp);
  const APIError* e = As<APIError>(resp.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Hint, kHintDroppedToolCallReasoning);
  EXPECT_EQ(e->TraceID, "t-1");
  EXPECT_TRUE(IsContextOverflow(resp.error()));
  EXPECT_EQ(builds_, 1);

  // The hint is still set in the options, so its absence below is due to the status. A 204 is an
  // error because only 200 counts as success.
  server_.Enqueue(Response::Text(204, ""));
  resp = Send(Background());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "ds: status 204");
  EXPECT_EQ(As<APIError>(resp.error())->Hint, "") << "hints ride only on 400 and 422";
}

TEST_F(SendTest, RetryAfterAndTransportFailures) {
  server_.Enqueue(Response().Status(429).Header("Retry-After", "120").Body("{}"));
  server_.Enqueue(Response().Status(429).Header("Retry-After", "0").Body("{}"));
  server_.Enqueue(Response().Status(429).Header("Retry-After", "3").Header("Connection", "close").Body("{}"));
  // A transport failure clears the requested wait. (On a fresh connection:
  // libcurl itself repeats a request whose reused connection died.)
  server_.Enqueue(Response().Reset());
  server_.Enqueue(Response::Text(200, "ok"));
  auto resp = Send(Background());
  ASSERT_TRUE(resp) << resp.error();
  // 120 s is capped at 60 s. A zero falls back to the schedule, where retry 2 waits 1 s. The 3 s
  // is taken as asked. After the reset retry 4 waits 4 s: the schedule goes by retry number, even
  // when earlier waits came from the server.
  const std::vector<Duration> want = {60s, 1s, 3s, 4s};
  EXPECT_EQ(delays_, want);
}

TEST_F(SendTest, ErrorBodyIsCappedAndDrained) {
  std::string big(10000, 'x');
  big.replace(0, 3, "   ");
  server_.Enqueue(Response::JSON(418, big));
  server_.Enqueue(Response::JSON(418, "second"));
  auto resp = Send(Background());
  ASSERT_FALSE(resp);
  // The cut at 4,096 bytes comes before the trim, so the three leading spaces use up part of it
  // and 4,093 bytes remain.
  EXPECT_EQ(As<APIError>(resp.error())->Body, std::string(4093, 'x'));
  resp = Send(Background());
  EXPECT_EQ(As<APIError>(resp.error())->Body, "second");
  // An undrained body would leave bytes on the connection and keep it from serving the second
  // request.
  EXPECT_EQ(server_.Requests().back().connection, server_.Requests().front().connection) << "connection reused";
}

TEST_F(SendTest, EndlessErrorBodyIsCutByTheTimer) {
  // Promises 100,000 bytes, sends seven and stalls, so the read can end only when the timer closes
  // the body.
  server_.Enqueue(Response().Status(500).Header("Content-Length", "100000").Flush().Write("partial").Stall());
  server_.Enqueue(Response::Text(200, "ok"));
  std::thread driver([&] {
    // The timer must exist before the clock moves. Advancing first would start the 10 s after the
    // jump, and Send would hang.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(10s);
  });
  auto resp = Send(Background());
  driver.join();
  ASSERT_TRUE(resp) << resp.error();
  // The cut body still counts as a plain 500, so one retry follows and succeeds.
  ASSERT_EQ(delays_.size(), 1u);
}

TEST_F(SendTest, CancellationIsNotRetried) {
  auto [ctx, cancel] = WithCancel(Background());
  server_.Enqueue(Response().Sleep(5000ms));
  // Cancelled once the request is in: a cancel before it is sent would leave
  // the slow answer queued for the next request.
  std::thread t([this, c = cancel] {
    server_.WaitForRequests(1, 10s);
    c();
  });
  auto resp = Send(ctx);
  t.join();
  ASSERT_FALSE(resp);
  // Cancelled during the request, the error is wrapped with the provider's name, so it is matched
  // through the wrapping; the cancel during a wait below must return the very same error.
  EXPECT_TRUE(Is(resp.error(), kCanceled)) << resp.error();
  EXPECT_TRUE(resp.error().Message().starts_with("ds: request failed: ")) << resp.error();
  EXPECT_TRUE(delays_.empty());

  // Cancelled during a wait: the context's own error.
  server_.Enqueue(Response::JSON(503, "{}"));
  auto [ctx2, cancel2] = WithCancel(Background());
  opts_.sleep = [c = cancel2](const Context&, Duration) {
    c();
    return false;
  };
  resp = Send(ctx2);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().SameIdentity(kCanceled));

  // Without a sleep function the wait would run on the fake clock, but a failed build returns on
  // the first attempt, before any wait.
  opts_.sleep = nullptr;
  RequestBuilder failing = [](const Context&) -> Result<netclient::Request> { return Failf("no key"); };
  auto built = SendWithRetry(Background(), *client_, failing, opts_);
  EXPECT_EQ(built.error().Message(), "ds: build request: no key");
}

// A loopback port that was bound and let go: connecting to it is refused.
struct HeldClosedPort {
  int port = 0;
  HeldClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one; getsockname then reads back which it
    // was. No listen call is made, so nothing ever accepts there.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Each retry notice says why, how long it waits and which retry it is.
TEST_F(SendTest, RetryNoticesNameTheReasonAndTheDelay) {
  server_.Enqueue(Response::JSON(503, "{}"));
  server_.Enqueue(Response::JSON(401, "{}"));
  std::vector<std::string> notices;
  // Without this the 401 would be returned at once and give no notice.
  opts_.Authed = true;
  opts_.HasKey = true;
  Context ctx = WithRetryNotify(Background(), [&](const RetryInfo& r) { notices.push_back(RetryNotice(r)); });
  server_.Enqueue(Response::Text(200, "ok"));
  ASSERT_TRUE(Send(ctx));
  const std::vector<std::string> want = {"ds answered HTTP 503, retrying in 0.5 s, 1 of 10",
                                         "ds refused the key (HTTP 401), retrying in 1 s, 2 of 10"};
  EXPECT_EQ(notices, want);

  // A connection that never opens names the endpoint and why; on this
  // machine the retries are close together.
  HeldClosedPort closed;
  notices.clear();
  opts_.Authed = false;
  RequestBuilder refused = [&](const Context&) -> Result<netclient::Request> {
    netclient::Request r;
    r.method = "POST";
    r.url = closed.URL() + "/v1/chat/completions";
    r.body = "{}";
    return r;
  };
  auto resp = SendWithRetry(ctx, *client_, refused, opts_);
  ASSERT_FALSE(resp);
  // A refused connection is retried to the end, one notice before each of the ten retries.
  ASSERT_EQ(notices.size(), 10u);
  EXPECT_EQ(notices[4], "can't reach " + closed.URL() + " (connection refused), retrying in 0.8 s, 5 of 10");
  EXPECT_EQ(CantReach(resp.error()), "can't reach " + closed.URL() + " (connection refused)");
  // Once the same error is wrapped as an interrupted stream, it must no longer read as an
  // unreachable endpoint.
  EXPECT_EQ(CantReach(StreamInterrupt("connection_reset", resp.error())), "");
}

TEST(RetryAfterTest, Forms) {
  Time now = Time(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseRetryAfter(" 7 ", now), 7s);
  EXPECT_EQ(parseRetryAfter("0", now), 0s);
  // The sign makes it no whole number, and it matches no date layout either.
  EXPECT_EQ(parseRetryAfter("-3", now), 0s);
  EXPECT_EQ(parseRetryAfter("soon", now), 0s);
  EXPECT_EQ(parseRetryAfter("", now), 0s);
  // The date lies 5 s after now, 08:49:42 against 08:49:37. The next two lines give the other
  // layouts their own distances, 10 s and 15 s.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:42 GMT", now), 5s);
  EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:49:47 GMT", now), 10s);
  EXPECT_EQ(parseRetryAfter("Sun Nov  6 08:49:52 1994", now), 15s);
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:30 GMT", now), 0s) << "past";
  // Only the literal GMT is accepted; another zone is not converted but rejected.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:42 PST", now), 0s);
}

TEST(BackoffTest, ScheduleAndJitter) {
  auto saved = JitterMillis();
  JitterMillis() = [] { return int64_t{249}; };
  // Retry 1 is 500 ms plus the largest jitter of 249 ms. Retry 10 shows that the jitter goes on
  // top of the 15 s cap.
  EXPECT_EQ(backoffDelay(1, 0s), 749ms);
  EXPECT_EQ(backoffDelay(10, 0s), 15249ms);
  EXPECT_EQ(backoffDelay(3, 120s), 60s);
  // The jitter source still returns 249 here, so an exact 5 s shows that a requested wait gets
  // none.
  EXPECT_EQ(backoffDelay(3, 5s), 5s);
  JitterMillis() = saved;
  // With the random source back, retry 2 is 1 s plus 0 to 249 ms; the repeats check that no draw
  // leaves that range.
  for (int i = 0; i < 50; ++i) {
    Duration d = backoffDelay(2, 0s);
    EXPECT_GE(d, 1s);
    EXPECT_LT(d, 1250ms);
  }
}

TEST(AttemptCounterTest, SharedAlongTheContext) {
  EXPECT_EQ(RequestAttemptCount(Background()), 0);
  Context ctx = WithRequestAttemptCounter(Background());
  EXPECT_TRUE(WithRequestAttemptCounter(ctx).SameScope(ctx));
  AddRequestAttempt(ctx);
  // Asking for a counter again must hand back the existing one, so both additions land in the same
  // count of 2.
  AddRequestAttempt(WithRequestAttemptCounter(ctx));
  EXPECT_EQ(RequestAttemptCount(ctx), 2);
  Usage u;
  EXPECT_EQ(ApplyRequestAttemptCount(ctx, &u)->RequestCount, 2);
  EXPECT_EQ(ApplyRequestAttemptCount(ctx, nullptr), nullptr);
  EXPECT_EQ(UsageWithRequestAttemptCount(ctx, nullptr)->RequestCount, 2);
  EXPECT_FALSE(UsageWithRequestAttemptCount(Background(), nullptr));
}

}  // namespace
}  // namespace qm::provider
