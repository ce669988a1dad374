/*
 * Exercises the client over real loopback sockets, with a scripted server as the usual peer, raw
 * listeners where the peer must stall or break the protocol, and fake proxies in between. Direct,
 * Via and Get build the client and the request. A test scripts the answers before it calls Do,
 * since the server needs them when the request arrives, and then reads the body and compares what
 * the peer recorded. Failure tests check the message as well as the class in the error chain.
 * Timing tests use the steady clock, with upper bounds that leave room for slow machines.
 */
#include "netclient/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "netclient/errors.h"
#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "platform/env.h"
#include "testing/http_server.h"

namespace qm::netclient {
namespace {

using qm::testing::HTTPTestServer;
namespace ts = qm::testing;
using Steady = std::chrono::steady_clock;

// Each call builds a new transport with its own pool, so connections are reused only where a test
// keeps the client. The empty proxy function means a direct connection.
std::shared_ptr<Client> Direct(TransportOptions o = {}) {
  return std::make_shared<Client>(NewTransportWithProxy(o, ProxyFunction()));
}

std::shared_ptr<Client> Via(std::string proxy, TransportOptions o = {}) {
  auto u = url::Parse(proxy);
  url::URL p = *u;
  // The lambda holds its own copy of the URL, because the transport calls it after this function
  // has returned. It gives the same proxy for every target, so no bypass rule can interfere.
  return std::make_shared<Client>(
      NewTransportWithProxy(o, [p](const url::URL&) -> Result<std::optional<url::URL>> { return p; }));
}

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Client, GetsStatusHeadersAndBody) {
  HTTPTestServer server;
  server.Enqueue(ts::Response().Status(201).Header("X-Trace-Id", "abc").Body("hello"));
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/v1/x?a=1"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  // Looked up in lower case on purpose: the name was sent as "X-Trace-Id", and Get has to ignore
  // the difference.
  EXPECT_EQ(resp->header.Get("x-trace-id"), "abc");
  EXPECT_EQ(resp->content_length, 5);
  EXPECT_EQ(*ReadAll(*resp->body), "hello");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/x?a=1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quillmot/v2.9.0");
  // The request set no headers, so this one was added by the transport, which then also has to
  // decode the answer.
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  // libcurl sends an Accept header of its own unless told not to, so its absence has to be
  // arranged by the transport.
  EXPECT_FALSE(reqs[0].headers.Has("Accept"));
}

TEST(Client, SendsBodyAndHeadersAsGiven) {
  HTTPTestServer server;
  server.Enqueue(ts::Response::JSON(200, "{}"));
  server.Enqueue(ts::Response::JSON(200, "{}"));
  auto client = Direct();
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/chat";
  // Big enough to be a real upload, since libcurl may add "Expect: 100-continue" to larger bodies
  // by itself; the check below wants no such header.
  req.body = std::string(5000, 'x');
  req.header.Set("content-type", "application/json");
  req.header.Set("x-api-key", "k");
  ASSERT_TRUE(client->Do(Background(), req));
  Request empty;
  empty.method = "POST";
  empty.url = server.URL() + "/empty";
  ASSERT_TRUE(client->Do(Background(), empty));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, std::string(5000, 'x'));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "k");
  EXPECT_FALSE(reqs[0].headers.Has("Expect"));
  // An empty POST still has to state its length. libcurl would also label a POST as a form by
  // default, hence the check that no Content-Type appears.
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[1].headers.Has("Content-Type"));
}

// The written notice comes once per request, as its last byte goes and
// before the peer answers: the peer here answers only once it was told.
TEST(Client, TellsOnceWhenARequestHasBeenWrittenBeforeItsAnswer) {
  struct Case {
    const char* name;
    const char* method;
    size_t body;
  };
  const Case cases[] = {
      {"a small body", "POST", 5000},
      {"a body read in many pieces", "POST", 4 << 20},
      {"an empty body", "POST", 0},
      {"no body", "GET", 0},
  };
  HTTPTestServer server;
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;
  server.Handle("", "/chat", [&](const ts::Request&, ts::ResponseWriter& w) {
    std::unique_lock lock(mu);
    // The wait releases mu, so the notice can take it. If none comes within 10 seconds the handler
    // answers 409, which turns a missing notice into a failed check instead of a hang.
    const bool told = cv.wait_for(lock, std::chrono::seconds(10), [&] { return notices > 0; });
    w.Status(told ? 200 : 409);
    w.Body("{}");
  });
  auto client = Direct();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Reset for each case, or the count left by the previous one would satisfy the handler at
      // once. The block gives mu back before Do; holding it would stop both the handler and the
      // notice while Do waits for the answer.
      std::lock_guard lock(mu);
      notices = 0;
    }
    const Context ctx = WithRequestWritten(Background(), [&] {
      std::lock_guard lock(mu);
      ++notices;
      cv.notify_all();
    });
    Request req;
    req.method = c.method;
    req.url = server.URL() + "/chat";
    req.body = std::string(c.body, 'x');
    auto resp = client->Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200) << "the answer came before the notice";
    ASSERT_TRUE(ReadAll(*resp->body));
    // Counted only after the whole answer has been read, so that a second notice sent along the
    // way is noticed too. The lock is needed because the callback runs on the transport's task.
    std::lock_guard lock(mu);
    EXPECT_EQ(notices, 1);
  }
}

// A peer that answers before it has read the body: the upload goes on after
// Do returned and the request is gone, and every byte still arrives as sent.
TEST(Client, ABodyStillBeingSentWhenTheAnswerComesArrivesWhole) {
  constexpr size_t kSize = 8 << 20;
  testutil::Listener early([&](int fd) {
    std::string got;
    char buf[65536];
    size_t head_end = std::string::npos;
    // One recv may bring half of the header or the header and some body, so the search runs over
    // everything received so far.
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
    }
    // Chunked, because the length of the answer is not known yet: its text depends on a body that
    // is still to be read.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    // Skips the four bytes of the blank line and keeps the body bytes that came in together with
    // the header.
    std::string body = got.substr(head_end + 4);
    while (body.size() < kSize) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    size_t sum = 0;
    // The sum depends on order, not just on content: "ab" gives 97 * 31 + 98 = 3105, "ba" gives 98
    // * 31 + 97 = 3135. Overflow of size_t wraps, and does so alike on both sides.
    for (size_t i = 0; i < body.size(); ++i) sum = sum * 31 + static_cast<unsigned char>(body[i]);
    const std::string text = std::to_string(body.size()) + " " + std::to_string(sum);
    // A chunk starts with its size in hex, so a text of 20 bytes is announced as "14". The chunk
    // of size 0 ends the body.
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", text.size(), text);
    (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  std::string sent(kSize, '\0');
  // 7919 % 26 is 15, so the letters step by 15: 'a', 'p', 'e' and so on. Neighbours differ, so a
  // shifted or swapped piece is likely to change the sum.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7919) % 26);
  size_t want = 0;
  for (char c : sent) want = want * 31 + static_cast<unsigned char>(c);

  // The lambda ends the life of the request and also of the client, so the running transfer must
  // own all it still needs, the unsent bytes included.
  Result<Response> resp = [&] {
    Request req;
    req.method = "POST";
    req.url = "http://" + early.Address() + "/upload";
    req.body = sent;
    return Direct()->Do(Background(), std::move(req));
  }();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  auto text = ReadAll(*resp->body);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, std::to_string(kSize) + " " + std::to_string(want));
}

TEST(Client, RefusesHeaderInjectionAndBadURLs) {
  auto client = Direct();
  Request req = Get("http://127.0.0.1:9/");
  // The line break would let the value start a header line of its own. The expected message is
  // that of the value check, not of a dial, so no server is needed here.
  req.header.Set("X-Evil", "a\r\nInjected: yes");
  auto r = client->Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"http://127.0.0.1:9/\": net/http: invalid header field value for \"X-Evil\"");

  // The scheme is refused by name, and the error still carries the method and URL that Do wraps
  // around it.
  r = client->Do(Background(), Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(Client, StreamsTheBodyAsItArrives) {
  HTTPTestServer server;
  std::atomic<bool> release{false};
  server.Enqueue(ts::Response()
                     .Status(200)
                     .Header("Content-Type", "text/event-stream")
                     .StartChunked()
                     .Chunk("data: a\n\n")
                     .Then([&](const ts::Request&, ts::ResponseWriter& w) {
                       // Holds back the second chunk until the test has read the first, so a Read
                       // that waited for the whole body would never return. The loop also ends
                       // when Sleep returns false.
                       while (!release && w.Sleep(std::chrono::milliseconds(5))) {
                       }
                     })
                     .Chunk("data: b\n\n"));
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/stream"));
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: a\n\n");
  // Set only after the first chunk was checked; from here on the server may send the rest and end
  // the body.
  release = true;
  EXPECT_EQ(*ReadAll(*resp->body), "data: b\n\n");
}

TEST(Client, ASlowReaderGetsEveryByteOfALargeBody) {
  std::string big;
  // Stops at the first line that reaches 6 MiB (6291456 bytes). Each line carries its own number,
  // so a lost, doubled or swapped piece cannot go unseen.
  for (int i = 0; big.size() < (6 << 20); ++i) big += fmt::format("line {}\n", i);
  HTTPTestServer server;
  server.Enqueue(ts::Response().Status(200).Body(big));
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/big"));
  ASSERT_TRUE(resp) << resp.error().Message();
  // Let the transfer fill its buffer and pause before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool, because EXPECT_EQ on the strings would print megabytes when it fails.
  EXPECT_TRUE(got == big);
}

TEST(Client, CloseFromAnotherTaskEndsABlockedRead) {
  HTTPTestServer server;
  server.Enqueue(ts::Response().Status(200).StartChunked().Chunk("partial").Stall());
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/stall"));
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  // Takes the 7 bytes of "partial" first, so that the next Read finds nothing buffered and has to
  // block.
  ASSERT_EQ(*resp->body->Read(buf, sizeof buf), 7u);
  std::shared_ptr<Body> body = resp->body;
  Steady::time_point closed_at;
  std::thread watchdog([&] {
    // Gives the main thread time to enter the blocked Read. closed_at is taken before Close, so
    // the measured span includes the closing itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed_at = Steady::now();
    body->Close();
  });
  auto r = body->Read(buf, sizeof buf);
  // Taken before the join, so waiting for the thread does not count. closed_at is read only after
  // the join, which makes that access free of a race.
  auto woke = Steady::now();
  watchdog.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrBodyClosed));
  EXPECT_EQ(r.error().Message(), "http: read on closed response body");
  // The body stalls for ever: waking at all shows the close reached the read.
  EXPECT_LT(woke - closed_at, std::chrono::seconds(2));
}

TEST(Client, CancelledContextEndsAStreamWithinTheLimit) {
  HTTPTestServer server;
  server.Enqueue(ts::Response().Status(200).StartChunked().Chunk("data: a\n\n").Stall());
  auto [ctx, cancel] = WithCancel(Background());
  auto resp = Direct()->Do(ctx, Get(server.URL() + "/stall"));
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  // Drains the only chunk, so that the Read after it blocks until the context is cancelled.
  ASSERT_TRUE(resp->body->Read(buf, sizeof buf));
  Steady::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled_at = Steady::now();
    cancel();
  });
  auto r = resp->body->Read(buf, sizeof buf);
  auto woke = Steady::now();
  canceller.join();
  ASSERT_FALSE(r);
  // The cause must be the context's error and not kErrBodyClosed: a reader can tell a cancelled
  // request from a closed body.
  EXPECT_TRUE(Is(r.error(), kCanceled));
  // The body stalls for ever: waking at all shows the cancel reached the read.
  // The margin is wide because loaded machines schedule late.
  EXPECT_LT(woke - cancelled_at, std::chrono::seconds(2));
}

TEST(Client, CancelledContextWhileWaitingForHeaders) {
  HTTPTestServer server;
  // Not even a status line is sent, so Do itself is what blocks here, unlike in the stream test
  // above.
  server.Enqueue(ts::Response().Stall());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto start = Steady::now();
  auto r = Direct()->Do(ctx, Get(server.URL() + "/slow"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  // Only the context's text follows the URL, because Do takes the message from ctx.Err() and keeps
  // the transport's own error in the chain.
  EXPECT_EQ(r.error().Message(), "Get \"" + server.URL() + "/slow\": context canceled");
  EXPECT_LT(Steady::now() - start, std::chrono::milliseconds(1000));
  const URLError* ue = As<URLError>(r.error());
  ASSERT_NE(ue, nullptr);
  // The op is the method in Go's spelling, so "GET" is stored as "Get".
  EXPECT_EQ(ue->op, "Get");
}

TEST(Client, ResponseHeaderTimeout) {
  HTTPTestServer server;
  // The answer comes well after the 300 ms limit set below. Without a working limit Do would
  // succeed after about 2 seconds, so the failure alone shows that the limit acted.
  server.Enqueue(ts::Response().Sleep(std::chrono::milliseconds(2000)).Status(200));
  TransportOptions o;
  o.response_header_timeout = std::chrono::milliseconds(300);
  auto start = Steady::now();
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/slow";
  req.body = "{}";
  auto r = Direct(o)->Do(Background(), req);
  auto took = Steady::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Post \"" + server.URL() + "/slow\": net/http: timeout awaiting response headers");
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kTimeout);
  // The lower bound catches a limit that fires early; the upper one is loose, for loaded machines.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Client, TransportFailureClasses) {
  // Refused: nothing listens on a port that was just released.
  int port;
  {
    // The inner block destroys the server before the request is made, which frees a port that was
    // valid a moment ago.
    HTTPTestServer gone;
    port = gone.Port();
  }
  auto r = Direct()->Do(Background(), Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kRefused);
  EXPECT_EQ(r.error().Message(), fmt::format("Get \"http://127.0.0.1:{}/\": dial tcp 127.0.0.1:{}: connect: "
                                             "connection refused",
                                             port, port));

  HTTPTestServer server;
  // A body cut short of its declared length.
  server.Enqueue(ts::Response().Status(200).Header("Content-Length", "100").Write("short").Close());
  // The header arrives whole, so Do succeeds and the missing 95 bytes show only when the body is
  // read.
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/cut"));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto body = ReadAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), kErrUnexpectedEOF)) << body.error().Message();
  EXPECT_EQ(NetErrorKindOf(body.error()), NetErrorKind::kUnexpectedEOF);

  // A reset in the middle of a chunked body.
  server.Enqueue(ts::Response().Status(200).StartChunked().Chunk("abc").Sleep(std::chrono::milliseconds(20)).Reset());
  // The server sleeps 20 ms before the reset so that the header can reach the client first; the
  // failure then belongs to the body, not to Do.
  resp = Direct()->Do(Background(), Get(server.URL() + "/reset"));
  ASSERT_TRUE(resp) << resp.error().Message();
  body = ReadAll(*resp->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(NetErrorKindOf(body.error()), NetErrorKind::kReset) << body.error().Message();

  // Nothing at all before the connection closes.
  server.Enqueue(ts::Response().Close());
  auto nothing = Direct()->Do(Background(), Get(server.URL() + "/nothing"));
  ASSERT_FALSE(nothing);
  // A close before the first byte is a plain EOF and comes from Do, while the cut body above gave
  // kErrUnexpectedEOF from the read.
  EXPECT_TRUE(Is(nothing.error(), kErrEOF)) << nothing.error().Message();
  EXPECT_EQ(nothing.error().Message(), "Get \"" + server.URL() + "/nothing\": EOF");

  // A name that does not resolve (its first label is too long to be sent anywhere).
  const std::string name = std::string(64, 'a') + ".invalid";
  // A DNS label may hold 63 bytes and this one has 64, so the lookup fails without depending on
  // the network of the machine.
  auto dns = Direct()->Do(Background(), Get("http://" + name + "/"));
  ASSERT_FALSE(dns);
  EXPECT_EQ(NetErrorKindOf(dns.error()), NetErrorKind::kDNS);
  EXPECT_EQ(dns.error().Message(), "Get \"http://" + name + "/\": dial tcp: lookup " + name + ": no such host");

  // A TLS peer that never answers the handshake.
  testutil::Listener mute([](int fd) {
    char buf[256];
    // Swallows what the client sends and answers nothing. The connection stays open until the
    // client gives up, which leaves the handshake limit as the way out.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  TransportOptions tls;
  tls.tls_handshake_timeout = std::chrono::milliseconds(300);
  auto start = Steady::now();
  auto hs = Direct(tls)->Do(Background(), Get("https://127.0.0.1:" + std::to_string(mute.Port()) + "/"));
  ASSERT_FALSE(hs);
  EXPECT_EQ(NetErrorKindOf(hs.error()), NetErrorKind::kTimeout);
  EXPECT_TRUE(hs.error().Message().ends_with(": net/http: TLS handshake timeout")) << hs.error().Message();
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(10));
}

TEST(Client, ReusesConnections) {
  HTTPTestServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(ts::Response::Text(200, "ok"));
  auto client = Direct();
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do(Background(), Get(server.URL() + "/r"));
    ASSERT_TRUE(resp);
    // The body has to be read to its end before the next request, for only a finished transfer
    // gives its connection back to the pool.
    ASSERT_EQ(*ReadAll(*resp->body), "ok");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].connection, 1);
  // Third request on the first connection: all three went over the same socket.
  EXPECT_EQ(reqs[2].sequence, 3);

  // After CloseIdleConnections a new connection is opened.
  client->CloseIdleConnections();
  server.Enqueue(ts::Response::Text(200, "ok"));
  auto resp = client->Do(Background(), Get(server.URL() + "/r"));
  ASSERT_TRUE(resp);
  ASSERT_EQ(*ReadAll(*resp->body), "ok");
  EXPECT_EQ(server.Requests().back().connection, 2);
}

TEST(Client, DecodesGzipUnlessTheCallerAskedForAnEncoding) {
  // "hello" compressed with gzip.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  HTTPTestServer server;
  server.Handle("GET", "/gz", [&](const ts::Request&, ts::ResponseWriter& w) {
    w.Header("Content-Encoding", "gzip");
    w.Body(gz);
  });
  auto resp = Direct()->Do(Background(), Get(server.URL() + "/gz"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->uncompressed);
  // The declared length counts the 25 compressed bytes, not the 5 that the reader gets, so it is
  // reported as unknown and the encoding header goes too.
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_EQ(*ReadAll(*resp->body), "hello");

  Request own = Get(server.URL() + "/gz");
  // A caller that names an encoding itself takes over the decoding, even when it names the one the
  // transport would have asked for.
  own.header.Set("Accept-Encoding", "gzip");
  resp = Direct()->Do(Background(), own);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->uncompressed);
  EXPECT_EQ(*ReadAll(*resp->body), gz);
}

TEST(Client, FollowsRedirectsLikeGo) {
  HTTPTestServer server;
  server.Handle("POST", "/a", [](const ts::Request&, ts::ResponseWriter& w) {
    w.Status(302);
    w.Header("Location", "/b?x=1");
    w.Body("moved");
  });
  // Echoes method and body, so the answer itself shows what a redirect made of the request.
  server.Handle("", "/b", [](const ts::Request& r, ts::ResponseWriter& w) { w.Body(r.method + ":" + r.body); });
  server.Handle("POST", "/c", [](const ts::Request&, ts::ResponseWriter& w) {
    w.Status(307);
    // A relative reference: resolved against "/c" it replaces the last segment and gives "/b".
    w.Header("Location", "b");
  });
  server.Handle("", "/loop", [](const ts::Request&, ts::ResponseWriter& w) {
    w.Status(301);
    w.Header("Location", "/loop");
  });
  HTTPTestServer other;
  other.SetHandler([](const ts::Request& r, ts::ResponseWriter& w) {
    w.Body("auth=" + r.Header("Authorization") + " key=" + r.Header("X-Api-Key"));
  });
  server.Handle("", "/away", [&](const ts::Request&, ts::ResponseWriter& w) {
    w.Status(302);
    // The host name has to differ from the one in server.URL(), since Do decides about credentials
    // by host name.
    w.Header("Location", "http://localhost:" + std::to_string(other.Port()) + "/landing");
  });

  auto client = Direct();
  Request post;
  post.method = "POST";
  post.url = server.URL() + "/a";
  post.body = "payload";
  auto resp = client->Do(Background(), post);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The 302 turned POST into GET and dropped the payload, so nothing follows the colon.
  EXPECT_EQ(*ReadAll(*resp->body), "GET:");
  EXPECT_EQ(resp->url, server.URL() + "/b?x=1");

  post.url = server.URL() + "/c";
  resp = client->Do(Background(), post);
  ASSERT_TRUE(resp);
  // The 307 repeats method and body as they were. Do took its own copy of the request, so post
  // could be used again.
  EXPECT_EQ(*ReadAll(*resp->body), "POST:payload");

  auto loop = client->Do(Background(), Get(server.URL() + "/loop"));
  ASSERT_FALSE(loop);
  // The URL in this message is the Location value as the server sent it, not the resolved one,
  // hence the bare path.
  EXPECT_EQ(loop.error().Message(), "Get \"/loop\": stopped after 10 redirects");

  Request away = Get(server.URL() + "/away");
  away.header.Set("Authorization", "Bearer secret");
  away.header.Set("X-Api-Key", "k");
  resp = client->Do(Background(), away);
  ASSERT_TRUE(resp);
  // Authorization is left out on the way to another host. X-Api-Key is not among the names Do
  // holds back, so it travels on.
  EXPECT_EQ(*ReadAll(*resp->body), "auth= key=k");
}

TEST(Client, OffModeIgnoresProxyVariables) {
  // Each variable points at port 1, where no proxy is expected to listen, so a client that heeded
  // one of them would fail instead of reading "direct".
  platform::ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:1"},
                           {"http_proxy", "http://127.0.0.1:1"},
                           {"ALL_PROXY", "http://127.0.0.1:1"}});
  HTTPTestServer server;
  server.Enqueue(ts::Response::Text(200, "direct"));
  auto client = NewHTTPClient(0s, 0s, 0s, 0s, false, ProxySpec{.mode = "off"});
  ASSERT_TRUE(client);
  auto resp = (*client)->Do(Background(), Get(server.URL() + "/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*resp->body), "direct");
}

TEST(Client, NewHTTPClientKeepsThePolicyError) {
  // Port 0 is rejected while the client is being built, so the message has no method or URL in
  // front: no request exists yet.
  auto client = NewHTTPClient(30s, 30s, 15s, 120s, false, ProxySpec{.mode = "custom", .server = "p", .port = 0});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "network proxy port must be 1..65535");
}

// ---- TLS and proxies --------------------------------------------------------

TEST(ClientTLS, TrustedUntrustedAndNotTLS) {
  testutil::TestPKI pki;
  HTTPTestServer origin;
  origin.SetHandler([](const ts::Request&, ts::ResponseWriter& w) { w.Body("secure"); });
  testutil::TLSFront front(pki, origin.Port());

  {
    // Trust in the test CA ends with this block. The same URL is then asked through a new client,
    // so no connection from the trusted phase can be reused and the certificate is checked again.
    ScopedTrustedRoots roots(pki.ca_pem);
    auto resp = Direct()->Do(Background(), Get(front.URL() + "/"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*ReadAll(*resp->body), "secure");
  }
  auto r = Direct()->Do(Background(), Get(front.URL() + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kCertificate);
  EXPECT_EQ(r.error().Message(), "Get \"" + front.URL() +
                                     "/\": tls: failed to verify certificate: x509: certificate signed by unknown "
                                     "authority");

  // A plain HTTP server behind an https URL.
  testutil::Listener plain([](int fd) {
    // Answers the TLS greeting with plain HTTP text, which cannot be a TLS record; this must be
    // told apart from a bad certificate.
    testutil::WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  r = Direct()->Do(Background(), Get("https://127.0.0.1:" + std::to_string(plain.Port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(NetErrorKindOf(r.error()), NetErrorKind::kNotTLS) << r.error().Message();
}

TEST(ClientProxy, ThroughConnectAndAbsoluteForm) {
  testutil::TestPKI pki;
  ScopedTrustedRoots roots(pki.ca_pem);
  HTTPTestServer origin;
  origin.SetHandler([](const ts::Request& r, ts::ResponseWriter& w) { w.Body("origin saw " + r.target); });
  testutil::TLSFront front(pki, origin.Port());
  testutil::FakeConnectProxy proxy({.user = "alice", .password = "p@ss"});

  auto client = Via("http://alice:p%40ss@" + std::string(proxy.URL()).substr(7));
  auto resp = client->Do(Background(), Get(front.URL() + "/secure"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*resp->body), "origin saw /secure");
  resp = client->Do(Background(), Get(origin.URL() + "/plain"));
  ASSERT_TRUE(resp) << resp.error().Message();
  // For a plain http URL the proxy gets the whole URL in the request line and passes it on, so the
  // origin sees it in full; through the tunnel above it saw only the path.
  EXPECT_EQ(*ReadAll(*resp->body), "origin saw " + origin.URL() + "/plain");

  auto heads = proxy.Heads();
  // One head for the CONNECT and one for the plain GET. The request inside the tunnel is encrypted
  // and does not appear as a head.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(front.Port()) + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YWxpY2U6cEBzcw=="), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: quillmot/v2.9.0\r\n"), std::string::npos) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET " + origin.URL() + "/plain HTTP/1.1\r\n")) << heads[1];

  // Without credentials the tunnel is refused.
  auto refused = Via(proxy.URL())->Do(Background(), Get(front.URL() + "/secure"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Get \"" + front.URL() + "/secure\": Proxy Authentication Required");
  const NetError* ne = AsNetError(refused.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->kind, NetErrorKind::kProxy);
  // The proxy's 407 comes back as an error that keeps the status, not as a Response, because the
  // tunnel to the origin was never opened.
  EXPECT_EQ(ne->proxy_status, 407);
}

TEST(ClientProxy, ThroughHTTPSProxy) {
  testutil::TestPKI pki;
  ScopedTrustedRoots roots(pki.ca_pem);
  HTTPTestServer origin;
  origin.SetHandler([](const ts::Request&, ts::ResponseWriter& w) { w.Body("via tls proxy"); });
  testutil::TLSFront front(pki, origin.Port());
  // TLS runs twice here, to the proxy and inside the tunnel to the origin. Both ends use the same
  // test CA, so one set of trusted roots covers them.
  testutil::FakeConnectProxy proxy({.tls = &pki});
  auto resp = Via(proxy.URL())->Do(Background(), Get(front.URL() + "/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*resp->body), "via tls proxy");
}

TEST(ClientProxy, ThroughSocks5WithUnresolvedNames) {
  HTTPTestServer origin;
  origin.SetHandler([](const ts::Request& r, ts::ResponseWriter& w) { w.Body("host " + r.Header("Host")); });
  testutil::FakeSocks5Proxy socks({.user = "bob", .password = "pw"});
  auto client = Via("socks5://bob:pw@127.0.0.1:" + std::to_string(socks.Port()));
  // The .test domain is reserved and does not resolve publicly, so the request can only work if
  // the name goes to the proxy unresolved.
  std::string target = "http://origin.test:" + std::to_string(origin.Port()) + "/";
  auto resp = client->Do(Background(), Get(target));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*resp->body), "host origin.test:" + std::to_string(origin.Port()));
  auto seen = socks.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // In SOCKS5 address type 3 is a domain name; a client that resolved the name itself would send
  // an IP address type instead.
  EXPECT_EQ(seen[0].atyp, 3);
  EXPECT_EQ(seen[0].host, "origin.test");
  EXPECT_TRUE(seen[0].authenticated);

  testutil::FakeSocks5Proxy open;
  resp = Via(open.URL())->Do(Background(), Get(target));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*ReadAll(*resp->body), "host origin.test:" + std::to_string(origin.Port()));
  ASSERT_EQ(open.Requests().size(), 1u);
  // The proxy URL carries no user here, so the client must also get through without the password
  // step.
  EXPECT_FALSE(open.Requests()[0].authenticated);
}

TEST(ClientIPv4Only, NeverDialsIPv6) {
  // A server on ::1 only; skipped where the host has no IPv6 loopback.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname below finds out
  // which.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    // GTEST_SKIP returns from the test, so the socket has to be closed first, if it was opened at
    // all.
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://[::1]:" + std::to_string(ntohs(a.sin6_port)) + "/";
  TransportOptions v4;
  v4.ipv4_only = true;
  auto r = Direct(v4)->Do(Background(), Get(url));
  // The socket is listening, so a dial to ::1 could connect; the error shows that the option kept
  // the client from using the address.
  EXPECT_FALSE(r);
  ::close(fd);
}

}  // namespace
}  // namespace qm::netclient
