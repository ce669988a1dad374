// The desktop side of remote panes on their own: the ask broker's questions
// and answers, the refusals of attach errors, and the remote pump's resume
// and back-off against a scripted event stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "config/test_env.h"
#include "desktop/bus_window_test.h"
#include "desktop/remote_ask.h"
#include "desktop/remote_attach.h"
#include "desktop/remote_pump.h"
#include "hash/hash.h"
#include "netclient/testutil/fixtures.h"
#include "netclient/tls.h"
#include "releaseasset/signer_test.h"
#include "remote/bootstrap/adapters.h"
#include "remote/bootstrap/install.h"
#include "remote/errors.h"
#include "serve/http/recorder_test.h"
#include "serve/http/reply.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace qm::desktop {
namespace {

using qm::testing::IsOk;
using namespace std::chrono_literals;

// Polls in real time for about 5 s at most (500 times 10 ms), whatever the fake clock shows,
// because the code under test runs on other threads.
bool waitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Two questions are open at once, then two more follow one after the other on the same broker, so
// the ids run from ask1 to ask4 and the list of events only grows.
TEST(RemoteAsk, QuestionsAreNumberedAnsweredOneByOneAndDropAfterTheirTime) {
  FakeClock clock;
  windowtest::BusWindow w;
  auto asks = [&] { return w.texts("quillmot:remote-ask"); };
  auto broker = std::make_shared<askBroker>([&] { return &w; }, &clock);
  auto host = std::async(std::launch::async, [&] {
    return broker->hostKeyPrompt()->Ask(Background(), {"far", "127.0.0.1:22", "ssh-ed25519", "SHA256:abc"});
  });
  auto pass = std::async(std::launch::async, [&] {
    return broker->secretPrompt()->Ask(Background(), remote::SecretKind::Passphrase, "u@far", "/k/id");
  });
  // Both questions must be out before either is answered. The two threads race, so the events are
  // sorted by kind rather than by position.
  ASSERT_TRUE(waitFor([&] { return asks().size() == 2; }));
  std::map<std::string, nlohmann::json> byKind;
  for (const auto& a : asks()) {
    auto j = nlohmann::json::parse(a);
    byKind[j["kind"]] = j;
  }
  // Either question may have got ask1, so the received id is put into the expected text. Both
  // sides are dumped from plain json, which sorts its keys, so the order of the fields is not
  // checked here.
  EXPECT_EQ(byKind["hostkey"].dump(),
            nlohmann::json::parse(R"({"id":")" + byKind["hostkey"]["id"].get<std::string>() +
                                  R"(","kind":"hostkey","host":"far","address":"127.0.0.1:22","keyType":"ssh-ed25519","fingerprint":"SHA256:abc"})")
                .dump());
  EXPECT_EQ(byKind["passphrase"]["identityFile"], "/k/id");
  EXPECT_FALSE(byKind["passphrase"].contains("fingerprint"));
  std::set<std::string> ids = {byKind["hostkey"]["id"], byKind["passphrase"]["id"]};
  // The set shows that the two ids differ and that counting starts at 1, without saying which
  // question came first.
  EXPECT_EQ(ids, (std::set<std::string>{"ask1", "ask2"}));

  // Answering the passphrase (ok, empty) leaves the host key open.
  broker->answer(byKind["passphrase"]["id"], true, "");
  auto p = pass.get();
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(*p, "");
  EXPECT_EQ(broker->waiting(), 1u);
  broker->answer("ask99", true, "");  // unknown: dropped
  broker->answer(byKind["hostkey"]["id"], false, "ignored");
  auto h = host.get();
  ASSERT_THAT(h, IsOk());
  EXPECT_FALSE(*h);  // declining is an answer

  // A declined secret, then one nobody answers within 180 s on the clock.
  auto cancelled = std::async(std::launch::async, [&] {
    return broker->askSecret(Background(), remote::SecretKind::Password, "far", "");
  });
  // The count includes the two earlier events, so the new question is the third, at index 2.
  ASSERT_TRUE(waitFor([&] { return asks().size() == 3; }));
  EXPECT_EQ(nlohmann::json::parse(asks()[2])["kind"], "password");
  // The id can be written out because the broker numbers its questions in sequence and only one is
  // open now.
  broker->answer("ask3", false, "");
  EXPECT_EQ(cancelled.get().error().Message(), "remote: cancelled");
  auto late = std::async(std::launch::async, [&] {
    return broker->askSecret(Background(), remote::SecretKind::Password, "far", "");
  });
  ASSERT_TRUE(waitFor([&] { return asks().size() == 4; }));
  // The clock may move only once the question's timer is registered; time that passes before that
  // would not count towards its 180 s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(179s);
  // At 179 s the question must still be open. The 100 ms are real time, in which a timeout that
  // came too early would show.
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);
  // 179 s and 1 s make exactly kRemoteAskTimeout, so the limit itself already ends the wait.
  clock.Advance(1s);
  EXPECT_EQ(late.get().error().Message(), "remote: nobody answered");
  // The timed-out question has removed its entry, so this answer finds no slot and nothing stays
  // behind.
  broker->answer("ask4", true, "too late");
  EXPECT_EQ(broker->waiting(), 0u);

  // Without a window the question fails before it gets an id or a slot, so no thread is needed to
  // answer it.
  askBroker blind([] { return nullptr; }, &clock);
  EXPECT_EQ(blind.askHostKey(Background(), {}).error().Message(), "remote: no window to ask");
}

// Each error goes through identify and then through writeErr, so the table checks what a client
// receives: status, code, message and parameters.
TEST(RemoteAttach, AttachErrorsBecomeTheirRefusals) {
  struct Case {
    Error err;
    int status;
    std::string code;
    // The text "null" stands for a reply without a params field; see the comparison at the end of
    // the loop.
    std::string params;
  } cases[] = {
      {remote::HostKeyMismatchError{"far", "SHA256:x", {{"/h/known_hosts", 3}}}.ToError(), 409,
       "remote.host_key_changed", R"({"host":"far","fingerprint":"SHA256:x","file":"/h/known_hosts","line":3})"},
      {remote::HostKeyMismatchError{"far", "SHA256:x", {}}.ToError(), 409, "remote.host_key_changed",
       R"({"host":"far","fingerprint":"SHA256:x"})"},
      {remote::bootstrap::KernelTooOldError{"1.9.0", "2.0.0", Errorf("inner")}.ToError(), 502,
       "remote.kernel_too_old", R"({"host":"box"})"},
      {Wrap(remote::ErrHostKeyRejected, "dial"), 403, "remote.host_key_rejected", "null"},
      {remote::ErrAuthFailed, 401, "remote.auth_failed", "null"},
      {Error::WithCause("bootstrap: unsupported remote: OS \"x\"", remote::bootstrap::ErrUnsupportedRemote), 501,
       "remote.unsupported_os", R"({"host":"box"})"},
      {Errorf("boom"), 502, "remote.attach_failed", R"({"host":"box","detail":"boom"})"},
  };
  for (const auto& c : cases) {
    // The host passed in is "box", while the mismatch errors carry "far". The expected parameters
    // show that a mismatch reports the error's own host and the other cases the argument.
    Error got = identify("box", c.err);
    EXPECT_EQ(got.Message(), c.err.Message());
    serve::Recorder w;
    // No case expects 500, so a status that came from this argument instead of the refusal would
    // fail the check.
    serve::writeErr(w, 500, got);
    EXPECT_EQ(w.status, c.status) << c.code;
    auto body = nlohmann::ordered_json::parse(w.body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.err.Message());
    // Both sides are parsed as ordered_json, so here the order of the parameters counts as well.
    EXPECT_EQ(body.contains("params") ? body["params"].dump() : std::string("null"),
              nlohmann::ordered_json::parse(c.params).dump())
        << c.code;
  }
  std::vector<std::string> names;
  // 0 to 5 are the named states; 6 is the first number past them and must give "unknown".
  for (int s = 0; s <= 6; ++s) names.push_back(linkStatusName(s));
  EXPECT_EQ(names, (std::vector<std::string>{"idle", "connecting", "connected", "reconnecting", "degraded", "stopped",
                                             "unknown"}));
}

// The pump runs on its own thread against a server that counts requests, while the test moves the
// fake clock one wait at a time.
TEST(RemotePump, AStreamThatBreaksIsResumedWithItsLastIDAfterGrowingWaits) {
  qm::testing::HTTPTestServer far;
  std::atomic<int> served{0};
  far.SetHandler([&](const qm::testing::Request& r, qm::testing::ResponseWriter& w) {
    // Request 1 brings id 7, requests 2 to 8 fail with 503, and request 9 and later ones bring id
    // 9.
    int n = ++served;
    if (n == 1) {
      w.Header("Content-Type", "text/event-stream");
      // The second id is not a number, so 7 stays the resume point although the data after it is
      // still emitted. The spaces around that data are trimmed, and the event and comment lines
      // produce nothing.
      w.Body("event: x\nid: 7\ndata: {\"seq\":7}\n\nid: nope\ndata:  {\"seq\":8} \n\n: comment\n");
      return;
    }
    if (n <= 8) {
      w.Status(503, "Service Unavailable");
      w.Body("");
      return;
    }
    w.Header("Content-Type", "text/event-stream");
    w.Body("id: 9\ndata: {\"seq\":9}\n\n");
    (void)r;
  });
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> frames;
  serve::RemoteEndpoint ep{.Host = "far", .Workspace = "/w", .Addr = "127.0.0.1:" + std::to_string(far.Port()),
                           .Token = "tok", .Base = "/rt/r1", .RemoteID = "r1", .SessionPath = ""};
  auto [ctx, cancel] = WithCancel(Background());
  std::thread pump([&, c = ctx] {
    pumpRemoteEvents(c, ep, "r2", [&](std::string_view name, std::string_view text) {
      std::lock_guard lock(mu);
      frames.push_back(std::string(name) + " " + std::string(text));
    }, &clock);
  });
  // A failed ASSERT returns from the test at once, and destroying a joinable std::thread would end
  // the whole process. This stops and joins the pump on that path too.
  struct joiner {
    CancelFunc& cancel;
    std::thread& t;
    ~joiner() {
      cancel();
      if (t.joinable()) t.join();
    }
  } stopPump{cancel, pump};
  // After the first stream (it advanced) the wait is 1 s; then 2, 4, 8, 16, 30, 30 while it fails,
  // and 1 s again after the stream that brought id 9.
  std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30, 30, 1};
  // Wait i lies between requests i + 1 and i + 2. Index 0 follows the stream with id 7, indexes 1
  // to 7 follow the seven failures, and index 8 follows the stream with id 9, so nine waits lead
  // to ten requests.
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1)) << i;
    const int before = served.load();
    // Stopping 1 ms short shows that the wait is not shorter than expected; the last millisecond
    // then shows that it is not longer. The real 20 ms give a request sent too early the time to
    // arrive.
    clock.Advance(std::chrono::seconds(waits[i]) - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served.load(), before) << "wait " << i << " ended early";
    clock.Advance(1ms);
    ASSERT_TRUE(waitFor([&] { return served.load() == before + 1; })) << i;
  }
  // Request 1 gives two frames and requests 9 and 10 give one each. The tenth is counted before
  // its body is read, so the frames need a wait of their own.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return frames.size() == 4;
  }));
  cancel();
  pump.join();
  auto reqs = far.Requests();
  ASSERT_GE(reqs.size(), 10u);
  EXPECT_EQ(reqs[0].path, "/rt/r1/events");
  EXPECT_EQ(reqs[0].Header("Cookie"), "quillmot_token=tok");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("Last-Event-ID"), "");
  // Index 8 is the request that brings id 9, so it still asks from 7; only the one after it asks
  // from 9.
  for (size_t i = 1; i < 9; ++i) EXPECT_EQ(reqs[i].Header("Last-Event-ID"), "7") << i;
  EXPECT_EQ(reqs[9].Header("Last-Event-ID"), "9");
  std::lock_guard lock(mu);
  // Duplicates after a resume are the far kernel's to avoid, not filtered here.
  EXPECT_EQ(frames, (std::vector<std::string>{"qm:event:r2 {\"seq\":7}", "qm:event:r2 {\"seq\":8}",
                                              "qm:event:r2 {\"seq\":9}", "qm:event:r2 {\"seq\":9}"}));
}

class RemoteFetch : public config::testenv::ConfigEnvTest {};

TEST_F(RemoteFetch, HostSuggestionsComeFromTheUserSSHConfigurationOrNothing) {
  remoteLink link(std::make_shared<remote::attach::Pool>(Background(), remote::attach::Options{}));
  // There is no SSH configuration yet and nothing has been attached, so both lists are empty
  // rather than failing.
  EXPECT_TRUE(link.Candidates().empty());
  EXPECT_TRUE(link.States().empty());
  std::filesystem::create_directories(home() / ".ssh");
  // The pattern "*" must not be offered as a host, and a Host line with two names gives two
  // suggestions in their written order.
  std::ofstream(home() / ".ssh" / "config") << "Host box\n  HostName 10.0.0.2\nHost *\n  User me\nHost work alt\n";
  EXPECT_EQ(link.Candidates(), (std::vector<std::string>{"box", "work", "alt"}));
}

// A local TLS server plays the release host with the three files of one release: the archive, its
// checksums and the signature of the checksums.
TEST_F(RemoteFetch, TheOfficialDownloadComesFromTheConfiguredReleaseAndKey) {
  netclient::testutil::TestPKI pki;
  qm::testing::HTTPTestServer origin;
  releaseasset::testing::Signer signer;
  const std::string asset =
      releaseasset::testing::MakeArchive(false, {{"quillmot-linux-arm64/quillmot", "the far program"}});
  // The usual checksum line: the hex digest, two spaces and the file name. The signature covers
  // this text, and the text in turn covers the archive.
  const std::string sums = hash::Sha256Hex(asset) + "  quillmot-linux-arm64.tar.gz\n";
  origin.Handle("GET", "/rel/v2.9.0/quillmot-linux-arm64.tar.gz",
                [&](const qm::testing::Request&, qm::testing::ResponseWriter& w) { w.Body(asset); });
  origin.Handle("GET", "/rel/v2.9.0/SHA256SUMS",
                [&](const qm::testing::Request&, qm::testing::ResponseWriter& w) { w.Body(sums); });
  origin.Handle("GET", "/rel/v2.9.0/SHA256SUMS.minisig",
                [&](const qm::testing::Request&, qm::testing::ResponseWriter& w) { w.Body(signer.Sign(sums)); });
  netclient::testutil::TLSFront front(pki, origin.Port());
  // Makes the test's own certificate authority trusted while roots is in scope, so that the
  // front's certificate is accepted.
  netclient::ScopedTrustedRoots roots(pki.ca_pem);
  env().Set("QUILLMOT_RELEASE_BASE_URL", front.URL() + "/rel");
  // The built-in key did not sign this release.
  auto foreign = fetchRemoteBinary(Background(), "v2.9.0", "linux", "arm64");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "remote CLI download: signature: signed by another key");
  // Only the key changes between the two calls. The same files now pass, so the first refusal was
  // due to the signature alone, and the result is the program from inside the archive.
  env().Set("QUILLMOT_RELEASE_PUBLIC_KEY", signer.PublicKey());
  auto got = fetchRemoteBinary(Background(), "v2.9.0", "linux", "arm64");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "the far program");
}

}  // namespace
}  // namespace qm::desktop
