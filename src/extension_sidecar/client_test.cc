/*
 * Runs the client against a scripted sidecar process and checks both what the client returns and
 * what the sidecar recorded. Each test describes a plugin "p" in a SidecarHome, starts a client on
 * it, and reads the sidecar's frames back from its records. The sidecar writes those records in
 * its own time, so tests wait for a record before relying on one-way traffic. Time-outs run on a
 * fake clock that is advanced only after the awaited request is known to have arrived. Recording
 * UI and stream classes take the host's side and guard their lists with a mutex, because the
 * client calls them while the test is running.
 */
#include "extension_sidecar/client.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/protocol/registry.h"
#include "extension/rpcwire/rpc_error.h"
#include "extension_sidecar/sidecar_fixture_test.h"

namespace qm::extension::sidecar {
namespace {

using ::testing::HasSubstr;
using namespace testfixture;

// Null when the error is of another kind, which some tests rely on to prove that no mapping took
// place. The pointer refers into err and must not outlive it.
const protocol::ProtocolError* protocolErrorOf(const Error& err) { return As<protocol::ProtocolError>(err); }

// Records each publish, even when fail is set and the call is refused. Set fail before the client
// starts, as the test does not lock around writing it.
struct recordingUI final : UIHandler {
  Error fail;
  std::mutex mu;
  std::vector<protocol::UIPublishParams> published;
  Result<protocol::UIPublishResult> Publish(const Context&, const protocol::UIPublishParams& p) override {
    std::lock_guard lock(mu);
    published.push_back(p);
    if (fail) return Fail(fail);
    return protocol::UIPublishResult{.Accepted = true};
  }
  Result<protocol::UIRequestResult> Request(const Context&, const protocol::UIRequestParams&) override {
    protocol::UIRequestResult r;
    r.Cancelled = true;
    return r;
  }
};

// Keeps the chunks in order of arrival and ignores stream ends, so a test can only wait for chunks
// here.
struct recordingStreams final : StreamRouter {
  std::mutex mu;
  std::vector<protocol::StreamChunkParams> chunks;
  void RouteStreamChunk(const protocol::StreamChunkParams& p) override {
    std::lock_guard lock(mu);
    chunks.push_back(p);
  }
  void RouteStreamEnd(const protocol::StreamEndParams&) override {}
};

// A well-formed publish request. The id is what answerTo looks for later, and a test breaks the
// frame on purpose by erasing "surfaceId".
json publishFrame(int id) {
  return {{"id", id},
          {"method", "host/ui/publish"},
          {"params",
           {{"surfaceId", "s"}, {"sessionId", "s1"}, {"generation", 1}, {"kind", "status"},
            {"payload", {{"label", "ok"}}}}}};
}

// The options share ownership of both objects, so a test can keep its own pointers and look at
// what was recorded.
ClientOptions optionsWith(const SidecarHome& h, std::shared_ptr<UIHandler> ui, std::shared_ptr<StreamRouter> streams) {
  ClientOptions o = OptionsFor(h, "p");
  o.UI = std::move(ui);
  o.Streams = std::move(streams);
  return o;
}

// The answer the sidecar recorded for its request with this id.
json answerTo(const SidecarHome& h, std::string_view name, int id) {
  for (const json& r : h.Records(name)) {
    // An answer without an id reads as -1 and so matches no id used here.
    if (r.contains("answer") && r["answer"].value("id", -1) == id) return r["answer"];
  }
  // Becomes a JSON null, which callers can test with is_null().
  return nullptr;
}

// The scripted sidecar sends a publish request before it has answered the greeting. The start must
// fail at the handshake stage with "protocol_error", and the process must be gone afterwards.
TEST(ClientHandshake, ARequestBeforeTheAnswerPoisonsTheClientAndKillsTheSidecar) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"early", json::array({publishFrame(1)})}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_FALSE(c);
  const auto* sf = As<StartupFailure>(c.error());
  ASSERT_NE(sf, nullptr) << c.error().Message();
  EXPECT_EQ(sf->Stage, "handshake");
  ASSERT_NE(protocolErrorOf(c.error()), nullptr) << c.error().Message();
  EXPECT_EQ(protocolErrorOf(c.error())->Reason, "protocol_error");
  EXPECT_THAT(c.error().Message(),
              HasSubstr("extension p sent request \"host/ui/publish\" before extension/initialized"));
  EXPECT_TRUE(WaitGone(RecordedPid(h, "p")));
  // What the sidecar is answered with before it is killed.
  const Error refused = beforeInitializedRefusal();
  const auto* refusal = As<rpcwire::RPCError>(refused);
  ASSERT_NE(refusal, nullptr);
  // -32600 is JSON-RPC's code for an invalid request.
  EXPECT_EQ(refusal->Code, -32600);
  EXPECT_EQ(refusal->Data, R"({"reason":"protocol_error","retryable":false})");
  // The sidecar may be killed before it records the refusal, so a missing answer is accepted and
  // only a recorded one is checked.
  if (json a = answerTo(h, "p", 1); !a.is_null()) {
    EXPECT_EQ(a["error"]["code"], -32600);
  }
}

// Each case changes one thing in the sidecar's declaration and holds it against the same manifest.
// An empty message in the table means the text is not checked.
TEST(ClientHandshake, TheDeclarationMustStayInsideTheManifest) {
  struct Case {
    std::string label;
    json declaration;
    std::string reason;  // empty: accepted
    std::string message;
  };
  // Version "2.0" is a protocol error rather than an unsupported version, so it is not read as
  // another spelling of "2". In the last two rows a provided item with a different version is
  // inside the ceiling, while one whose kind is written "Provider" and has no version is outside.
  const std::vector<Case> cases = {
      {"all empty", Declaration(), "", ""},
      {"version 3", Declaration({{"protocolVersion", "3"}}), "unsupported_version", ""},
      {"version 2.0", Declaration({{"protocolVersion", "2.0"}}), "protocol_error", ""},
      {"subscription", Declaration({{"subscriptions", {"tool.after"}}}), "capability_not_declared",
       "extension p subscribed to \"tool.after\" which its manifest does not intercept"},
      {"replacement", Declaration({{"replaces", {"context"}}}), "capability_not_declared",
       "extension p replaced \"context\" which its manifest does not declare"},
      {"foreign provider", Declaration({{"providers", {{{"ref", "plugin/q/fast/m1"}}}}}), "capability_not_declared",
       "extension p declared provider ref \"plugin/q/fast/m1\" outside its \"plugin/p/\" namespace"},
      {"ui without capability", Declaration({{"uiActions", {{{"actionId", "open"}}}}}), "capability_not_declared",
       "extension p declared UI actions without the ui capability"},
      {"outside the ceiling", Declaration({{"provides", {{{"namespace", "acme"}, {"kind", "Provider"}, {"id", "fast"}}}}}),
       "capability_not_declared", "handshake provides \"acme/Provider/fast\" is outside the manifest provides ceiling"},
      {"inside the ceiling, other version",
       Declaration({{"provides", {{{"namespace", "acme"}, {"kind", "provider"}, {"id", "fast"}, {"version", "9.0.0"}}}}}),
       "", ""},
  };
  for (const Case& c : cases) {
    SidecarHome h;
    // The manifest common to all cases: it intercepts only tool.before, replaces only
    // system_prompt and has no ui capability. That is why subscribing to tool.after, replacing
    // context and declaring a UI action are each refused.
    h.Add({.name = "p",
           .runtime = {{"intercepts", {"tool.before"}}, {"replaces", {"system_prompt"}}, {"capabilities", {"providers"}}},
           .script = {{"declaration", c.declaration}},
           .extra = {{"provides", {{{"namespace", "acme"}, {"kind", "provider"}, {"id", "fast"}, {"version", "1.0.0"}, {"schemaHash", "sha256:ab"}}}}}});
    auto got = StartClient(Background(), OptionsFor(h, "p"));
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.label << ": " << got.error().Message();
      continue;
    }
    // An ASSERT ends the whole test, so the cases after a failing one do not run; the label tells
    // which one stopped it.
    ASSERT_FALSE(got) << c.label;
    const auto* pe = protocolErrorOf(got.error());
    ASSERT_NE(pe, nullptr) << c.label << ": " << got.error().Message();
    EXPECT_EQ(pe->Reason, c.reason) << c.label;
    if (!c.message.empty()) {
      EXPECT_EQ(pe->Message, c.message) << c.label;
    }
    // A refused declaration must not leave the sidecar process running.
    EXPECT_TRUE(WaitGone(RecordedPid(h, "p"))) << c.label;
  }
}

// The sidecar reads the greeting but never answers it, so only the handshake time-out can end the
// start.
TEST(ClientHandshake, ASilentSidecarIsKilledAtTheTimeOutOnTheTestClock) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"handshake", "silent"}, {"stderr", "boom"}}});
  FakeClock clock;
  ClientOptions o = OptionsFor(h, "p");
  o.HandshakeTimeout = std::chrono::milliseconds(2500);
  o.clock = &clock;
  // StartClient blocks until the fake clock moves, so it needs a thread of its own while this one
  // advances the clock.
  auto started = std::async(std::launch::async, [&] { return StartClient(Background(), o); });
  // The clock may move only once the greeting has arrived. If it moved before the deadline was
  // set, the 2500 ms would count from the later time and the start would hang.
  ASSERT_TRUE(h.WaitRecord("p", [](const json& r) {
    return r.contains("frame") && r["frame"].value("method", "") == "extension/initialize";
  }));
  clock.Advance(std::chrono::milliseconds(2500));
  auto c = started.get();
  ASSERT_FALSE(c);
  // The duration is printed as 2.5s, and what the sidecar wrote to standard error is added at the
  // end.
  EXPECT_EQ(c.error().Message(),
            "extension sidecar startup handshake failed after 2.5s: context deadline exceeded; stderr: boom");
  EXPECT_TRUE(WaitGone(RecordedPid(h, "p")));
}

// Checks what the first frame tells the sidecar: protocol version, host capabilities, session and
// a cleaned-up view of the manifest.
TEST(ClientHandshake, TheGreetingCarriesTheManifestAndTheSession) {
  SidecarHome h;
  // The names carry stray spaces and slashes on purpose, to show how the greeting trims them.
  h.Add({.name = "p",
         .runtime = {{"intercepts", {"tool.before"}}, {"capabilities", {"providers", "ui"}}},
         .extra = {{"provides",
                    {{{"namespace", " acme/ "}, {"kind", "Provider"}, {"id", "/fast"}, {"version", "1.0.0"}, {"schemaHash", "h"}},
                     {{"namespace", "acme"}, {"kind", "UIAction"}, {"id", " open "}, {"version", "1.0.0"}, {"schemaHash", "h"}}}},
                   {"requires", {{{"namespace", "core"}, {"kind", "tool"}, {"id", "read"}, {"optional", true}}}}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  const auto init = h.Received("p", "extension/initialize");
  ASSERT_EQ(init.size(), 1u);
  const json& p = init[0]["params"];
  EXPECT_EQ(p["protocolVersion"], "2");
  EXPECT_EQ(p["protocolId"], "quillmot.extension.v2");
  EXPECT_EQ(p["dependencySchemaVersion"], 1);
  EXPECT_EQ(p["capabilities"], json({{"contentRefs", true}, {"uiHost", "headless"}, {"protocolVersion", "2"},
                                     {"dependencySchemaVersion", 1}}));
  EXPECT_EQ(p["session"]["sessionId"], "s1");
  // " acme/ " and "/fast" are trimmed and joined to "acme/fast". A UI action is listed by its
  // trimmed id alone, so " open " becomes "open".
  EXPECT_EQ(p["manifest"]["providers"], json({"acme/fast"}));
  EXPECT_EQ(p["manifest"]["uiActions"], json({"open"}));
  // The kind goes out as the manifest spells it, although the entry was still recognised as a
  // provider for the list above.
  EXPECT_EQ(p["manifest"]["provides"][0]["kind"], "Provider");
  EXPECT_EQ(p["manifest"]["requires"][0]["optional"], true);
  // Written just before StartClient returns; the sidecar reads it soon after.
  EXPECT_TRUE(h.WaitRecord("p", [&](const json&) { return h.Received("p", "extension/initialized").size() == 1; }));
  (*c)->Close();
}

// A sidecar that exits unasked counts as crashed even with exit status 0. The crash is reported
// once, and later operations fail at once instead of waiting for an answer.
TEST(ClientCrash, AReadySidecarThatDiesIsReportedOnceAndLaterCallsAreInterrupted) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"after", json::array({{{"exit", 0}}})}}});
  ClientOptions o = OptionsFor(h, "p");
  // Atomic because OnCrash is called from another thread. The cause is a plain string: it is
  // written before the count goes up and read only after Disconnected() is done.
  std::atomic<int> calls{0};
  std::string cause;
  o.OnCrash = [&](const Error& err) {
    cause = err.Message();
    ++calls;
  };
  auto c = StartClient(Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(waitDoneWithin((*c)->Disconnected(), std::chrono::seconds(10), nullptr));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cause, "extension sidecar exited");
  EXPECT_TRUE((*c)->Crashed());
  auto r = (*c)->Intercept(Background(), "tool.before", "{}", Duration(0));
  ASSERT_FALSE(r);
  // The call is refused by the readiness check, before any frame is built.
  EXPECT_EQ(protocolErrorOf(r.error())->Reason, "provider_interrupted");
  EXPECT_EQ(r.error().Message(), "extension sidecar p crashed");
  const auto t0 = std::chrono::steady_clock::now();
  (*c)->ProviderStreamCancel("s");
  // ProviderStreamCancel skips the readiness check, so its own 2 s limit is what bounds it; 3 s
  // leaves a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  (*c)->Close();
  // Closing after the crash must not report it again.
  EXPECT_EQ(calls.load(), 1);
  // A crashed sidecar is not sent a shutdown request, since there is nobody left to answer it.
  EXPECT_TRUE(h.Received("p", "extension/shutdown").empty());
}

// Sends a small payload and then a large one to the same event. The script makes the sidecar read
// externalized content back from the host.
TEST(ClientIntercept, SequenceNumbersCountAndALargePayloadIsPagedBack) {
  SidecarHome h;
  h.Add({.name = "p",
         .runtime = {{"intercepts", {"tool.before"}}},
         .script = {{"intercepts", {{"tool.before", {{"readContent", true}}}}}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  // The quotes make it a valid JSON string and count towards its size: 102400 + 2 = 102402 bytes.
  const std::string big = "\"" + std::string(100 * 1024, 'z') + "\"";
  auto first = (*c)->Intercept(Background(), "tool.before", R"({"tool":"read"})", Duration(0));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Decision, "continue");
  auto second = (*c)->Intercept(Background(), "tool.before", big, Duration(0));
  ASSERT_TRUE(second) << second.error().Message();
  const auto frames = h.Received("p", "extension/intercept");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["params"]["seq"], 1);
  // A zero timeout asks for the default; tool.before is a fast event and the manifest sets
  // nothing, so 5 s is sent as 5000.
  EXPECT_EQ(frames[0]["params"]["timeoutMillis"], 5000);
  EXPECT_EQ(frames[1]["params"]["seq"], 2);
  // The large payload leaves a null in its place, and the JSON pointer tells the sidecar where the
  // fetched content belongs.
  EXPECT_TRUE(frames[1]["params"]["payload"].is_null());
  EXPECT_EQ(frames[1]["params"]["externalized"][0]["jsonPointer"], "/payload");
  // Without this flag the checks in the loop would pass silently if the sidecar had never read the
  // content.
  bool paged = false;
  for (const json& r : h.Records("p")) {
    if (r.contains("content")) {
      paged = true;
      // What was read back must have the full size, quotes included, so no page was lost or
      // repeated.
      EXPECT_EQ(r["content"]["bytes"], big.size());
      EXPECT_EQ(r["content"]["totalBytes"], big.size());
    }
  }
  EXPECT_TRUE(paged);
  (*c)->Close();
}

// A caller's payload is checked and put on one line; the dispatcher's own
// encoding goes out as it stands, and is paged back like any other when large.
TEST(ClientIntercept, CheckedPayloadsAreCompactedAndEncodedOnesSentAsTheyStand) {
  SidecarHome h;
  h.Add({.name = "p", .runtime = {{"intercepts", {"tool.before"}}}, .script = {{"intercepts", json::object()}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  // Broken JSON fails in the client. It leaves no frame behind, which is why three frames are
  // expected below for four calls.
  EXPECT_FALSE((*c)->Intercept(Background(), "tool.before", R"({"tool":)", Duration(0)));
  // The payload contains a line break. Frames are separated by line, so sending it untouched would
  // split the message in two.
  ASSERT_TRUE((*c)->Intercept(Background(), "tool.before", "{\"tool\": \"read\",\n \"n\": [1, 2]}", Duration(0)));
  const std::string encoded = json{{"tool", "write"}, {"content", "a<b"}}.dump();
  ASSERT_TRUE((*c)->InterceptEncoded(Background(), "tool.before", encoded, Duration(0)));
  // Large enough to be moved to the store, which shows that an encoded payload is externalized
  // like a checked one.
  const std::string big = json{{"content", std::string(100 * 1024, 'z')}}.dump();
  ASSERT_TRUE((*c)->InterceptEncoded(Background(), "tool.before", big, Duration(0)));
  const auto frames = h.Received("p", "extension/intercept");
  ASSERT_EQ(frames.size(), 3u);
  // Compares parsed values, so it proves the content; that the frame arrived in one piece is what
  // shows the line break is gone.
  EXPECT_EQ(frames[0]["params"]["payload"], json({{"tool", "read"}, {"n", {1, 2}}}));
  EXPECT_EQ(frames[1]["params"]["payload"], json::parse(encoded));
  EXPECT_TRUE(frames[2]["params"]["payload"].is_null());
  EXPECT_EQ(frames[2]["params"]["externalized"][0]["totalBytes"], big.size());
  (*c)->Close();
}

TEST(ClientIntercept, FramesMeetingAFullPipeArriveWholeAndInOrder) {
  // For a second after the greeting the sidecar reads nothing: the notice
  // fills most of its input pipe, the request's frame goes in part (the rest
  // waits for the sidecar) and the notice queued after it waits behind it.
  SidecarHome h;
  h.Add({.name = "p",
         .runtime = {{"intercepts", {"tool.before", "tool.after"}}},
         .script = {{"after", json::array({{{"sleepMs", 1000}}})}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  // Two messages of 40 KiB together exceed the 64 KiB a Linux pipe usually holds, so the second
  // cannot be written in one go while the sidecar sleeps.
  const std::string path(40 * 1024, 'a');
  // 40 KiB still travels inside the frame, unlike the 100 KiB payloads of the tests above. A size
  // that is externalized would leave too little in the pipe to fill it.
  const std::string payload = json{{"tool", std::string(40 * 1024, 'b')}}.dump();
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the notice was
  // accepted.
  EXPECT_FALSE((*c)->NotifyResourcesChanged({path}));
  auto r = (*c)->Intercept(Background(), "tool.before", payload, Duration(0));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Decision, "continue");
  EXPECT_FALSE((*c)->TryNotifyEvent("tool.after", R"({"output":"c"})"));
  // The event is sent last, so once it is recorded the frames before it are recorded as well.
  ASSERT_TRUE(h.WaitRecord("p", [&](const json&) { return h.Received("p", "extension/event").size() == 1; }));
  std::vector<std::string> seen;
  for (const json& rec : h.Records("p")) {
    if (!rec.contains("frame")) continue;
    // If parts of two frames were mixed, the line would no longer parse as an object.
    ASSERT_TRUE(rec["frame"].is_object()) << "a frame arrived broken";
    const std::string method = rec["frame"].value("method", "");
    const json& params = rec["frame"]["params"];
    if (method == "extension/resources/changed") seen.push_back("paths " + std::to_string(params["paths"][0].get<std::string>().size()));
    if (method == "extension/intercept") seen.push_back("intercept " + std::to_string(params["payload"]["tool"].get<std::string>().size()));
    if (method == "extension/event") seen.push_back("event " + params["payload"]["output"].get<std::string>());
  }
  // Both sizes are 40 * 1024 = 40960, so nothing was cut, and the order is that of the calls.
  EXPECT_EQ(seen, (std::vector<std::string>{"paths 40960", "intercept 40960", "event c"}));
  (*c)->Close();
}

TEST(ClientIntercept, FramesRightBehindAnAnswerAreServedWithoutFurtherInput) {
  // The caller reads its own answer; what the sidecar sends right behind it,
  // in the same write or just after, is served though nothing else comes.
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "just after" : "same write");
    SidecarHome h;
    const json chunk = {{"method", "extension/provider/stream/chunk"},
                        {"params", {{"streamId", "s"}, {"seq", 1}, {"chunk", {{"type", "text"}, {"text", "hi"}}}}}};
    // Each answer to tool.before is followed by one publish request, which needs an answer, and
    // one stream chunk, which does not.
    h.Add({.name = "p",
           .runtime = {{"intercepts", {"tool.before"}}},
           .script = {{"intercepts",
                       {{"tool.before", {{"trailing", json::array({publishFrame(9000), chunk})}, {"trailingApart", apart}}}}}}});
    auto ui = std::make_shared<recordingUI>();
    auto streams = std::make_shared<recordingStreams>();
    auto c = StartClient(Background(), optionsWith(h, ui, streams));
    ASSERT_TRUE(c) << c.error().Message();
    // The fault this guards against depends on timing, so the exchange is repeated. Each round
    // must be fully served before the next request, or that request's traffic could hide a frame
    // left waiting.
    for (int round = 0; round < 20; ++round) {
      auto r = (*c)->Intercept(Background(), "tool.before", R"({"name":"x"})", Duration(0));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Decision, "continue");
      ASSERT_TRUE(h.WaitRecord("p", [&](const json&) {
        // Every round uses the same id 9000, so finding one answer proves nothing after the first
        // round; the answers are counted instead.
        int answered = 0;
        for (const json& rec : h.Records("p")) {
          answered += rec.contains("frame") && rec["frame"].contains("result") && rec["frame"].value("id", -1) == 9000;
        }
        return answered == round + 1;
      }, std::chrono::seconds(5))) << "round " << round << ": the publish behind the answer was not served";
      const auto routed = [&] {
        std::lock_guard lock(streams->mu);
        return streams->chunks.size();
      };
      // A notice leaves no answer in the sidecar's records, so the router is polled instead, for
      // up to 500 * 10 ms = 5 s.
      for (int i = 0; i < 500 && routed() < static_cast<size_t>(round + 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(routed(), static_cast<size_t>(round + 1)) << "round " << round << ": the chunk behind the answer";
    }
    std::lock_guard lock(ui->mu);
    // One publish for each of the 20 rounds, so none was served twice.
    EXPECT_EQ(ui->published.size(), 20u);
    (*c)->Close();
  }
}

// Covers both defaults, the manifest's override and the cap. A manifest value of 0 means that none
// is set.
TEST(ClientIntercept, TimeOutsFollowTheManifestAndTheEvent) {
  struct Case {
    int64_t manifestMillis;
    std::string event;
    Duration want;
  };
  // The last two rows show the manifest winning in both directions: 120000 ms lengthens a fast
  // event only up to the 60 s cap, and 1500 ms shortens a slow event from 30 s.
  const std::vector<Case> cases = {{0, "tool.before", std::chrono::seconds(5)},
                                   {0, "permission.decision", std::chrono::seconds(5)},
                                   {0, "session.start", std::chrono::seconds(30)},
                                   {120000, "tool.before", std::chrono::seconds(60)},
                                   {1500, "session.start", std::chrono::milliseconds(1500)}};
  for (const Case& c : cases) {
    SidecarHome h;
    h.Add({.name = "p", .runtime = {{"timeoutMillis", c.manifestMillis}}});
    auto client = StartClient(Background(), OptionsFor(h, "p"));
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->TimeoutFor(c.event), c.want) << c.manifestMillis << " " << c.event;
    (*client)->Close();
  }
}

// The sidecar is too slow twice. First the intercept's own limit ends the wait, then a shorter
// deadline of the caller does, and the two must give different errors.
TEST(ClientIntercept, ASlowAnswerTimesOutOnTheTestClockUnlessTheCallerEndsFirst) {
  SidecarHome h;
  // The 20 s delay passes in the sidecar process, which the fake clock does not touch. No answer
  // comes while the test runs, so only advancing the clock ends the waits.
  h.Add({.name = "p",
         .runtime = {{"timeoutMillis", 1500}},
         .script = {{"intercepts", {{"tool.before", {{"delayMs", 20000}}}}}}});
  FakeClock clock;
  ClientOptions o = OptionsFor(h, "p");
  o.clock = &clock;
  auto c = StartClient(Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  auto slow = std::async(std::launch::async, [&] { return (*c)->Intercept(Background(), "tool.before", "{}", Duration(0)); });
  // Once the request has arrived its deadline is already set, so the advance below is sure to
  // reach it.
  ASSERT_TRUE(h.WaitRecord("p", [](const json& r) {
    return r.contains("frame") && r["frame"].value("method", "") == "extension/intercept";
  }));
  clock.Advance(std::chrono::milliseconds(1500));
  auto r = slow.get();
  ASSERT_FALSE(r);
  // The caller's context is still live, so the expiry is the intercept's own and gets a reason of
  // its own.
  EXPECT_EQ(protocolErrorOf(r.error())->Reason, "intercept_timeout");
  EXPECT_EQ(r.error().Message(), "extension p did not answer tool.before within 1.5s");
  // The caller's own deadline, shorter than the intercept's, stays the caller's.
  auto [callerCtx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(500), &clock);
  auto own = std::async(std::launch::async, [&] { return (*c)->Intercept(callerCtx, "tool.before", "{}", Duration(0)); });
  // The first request is still in the records, so matching on the method alone would succeed too
  // early; two of them must be there.
  ASSERT_TRUE(h.WaitRecord("p", [&](const json&) { return h.Received("p", "extension/intercept").size() == 2; }));
  clock.Advance(std::chrono::milliseconds(500));
  auto r2 = own.get();
  cancel();
  ASSERT_FALSE(r2);
  // The plain deadline error comes through without becoming "intercept_timeout", so the caller can
  // recognise its own limit.
  EXPECT_TRUE(Is(r2.error(), kDeadlineExceeded)) << r2.error().Message();
  (*c)->Close();
}

// Both events answer with an error whose message contains a key. The two differ only in the
// retryable flag, and that decides whether the reason is taken over.
TEST(ClientErrors, SidecarErrorsAreMaskedAndMappedByTheirReason) {
  const std::string key = "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789";
  SidecarHome h;
  h.Add({.name = "p",
         .script = {{"intercepts",
                     {{"tool.before",
                       {{"error", {{"code", -32010}, {"message", "upstream said api_key=" + key},
                                   {"data", {{"reason", "stream_gap"}, {"retryable", true}}}}}}},
                      {"tool.after",
                       {{"error", {{"code", -32010}, {"message", "upstream said api_key=" + key},
                                   {"data", {{"reason", "stream_gap"}, {"retryable", false}}}}}}}}}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  auto gap = (*c)->Intercept(Background(), "tool.before", "{}", Duration(0));
  ASSERT_FALSE(gap);
  ASSERT_NE(protocolErrorOf(gap.error()), nullptr);
  // With retryable true the data is valid for this reason, so the error becomes a ProtocolError.
  EXPECT_EQ(protocolErrorOf(gap.error())->Reason, "stream_gap");
  EXPECT_THAT(gap.error().Message(), ::testing::Not(HasSubstr(key)));
  auto other = (*c)->Intercept(Background(), "tool.after", "{}", Duration(0));
  ASSERT_FALSE(other);
  // With retryable false the data does not pass validation. The error keeps its RPC form and code,
  // but its message is still masked.
  EXPECT_EQ(protocolErrorOf(other.error()), nullptr);
  const auto* re = As<rpcwire::ResponseError>(other.error());
  ASSERT_NE(re, nullptr) << other.error().Message();
  EXPECT_EQ(re->Code, -32010);
  EXPECT_THAT(re->Message, ::testing::Not(HasSubstr(key)));
  // Masking removes the key only; the rest of the message stays readable.
  EXPECT_THAT(re->Message, HasSubstr("upstream said"));
  (*c)->Close();
}

// Sends four frames after the handshake: a good publish that the UI refuses, a publish without its
// surface, a broken chunk and a good chunk. None of them may end the connection.
TEST(ClientHandlers, UIErrorsReachTheSidecarInTheirWireFormsAndMalformedChunksAreDropped) {
  SidecarHome h;
  json badPublish = publishFrame(3);
  badPublish["params"].erase("surfaceId");
  // The broken chunk comes before the good one, so the arrival of the good one shows that the
  // broken one was passed over.
  h.Add({.name = "p",
         .script = {{"after",
                     json::array(
                         {{{"send", publishFrame(1)}},
                          {{"send", badPublish}},
                          {{"send", {{"method", "extension/provider/stream/chunk"}, {"params", {{"streamId", ""}}}}}},
                          {{"send",
                            {{"method", "extension/provider/stream/chunk"},
                             {"params", {{"streamId", "s"}, {"seq", 1}, {"chunk", {{"type", "text"}, {"text", "hi"}}}}}}}}})}}});
  auto ui = std::make_shared<recordingUI>();
  // An untyped error, which mapHandlerError has to replace entirely: its text, a path on the host,
  // must not show up in the answer.
  ui->fail = Error::New("disk path /secret/detail");
  auto streams = std::make_shared<recordingStreams>();
  auto c = StartClient(Background(), optionsWith(h, ui, streams));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(h.WaitRecord("p", [](const json& r) { return r.contains("answer") && r["answer"]["id"] == 1; }));
  const json internal = answerTo(h, "p", 1);
  // -32603 is JSON-RPC's code for an internal error. The message is the fixed one for the reason
  // "internal".
  EXPECT_EQ(internal["error"]["code"], -32603);
  EXPECT_EQ(internal["error"]["message"], "An internal extension protocol error occurred.");
  EXPECT_EQ(internal["error"]["data"], json({{"reason", "internal"}, {"retryable", true}}));
  ASSERT_TRUE(h.WaitRecord("p", [](const json& r) { return r.contains("answer") && r["answer"]["id"] == 3; }));
  // -32602 is JSON-RPC's code for invalid parameters. The UI handler is not reached for this
  // request.
  EXPECT_EQ(answerTo(h, "p", 3)["error"]["code"], -32602);
  // A chunk is not answered, so there is no record to wait for; up to 200 checks are made, 10 ms
  // apart.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(streams->mu);
    if (!streams->chunks.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(streams->mu);
    // Exactly one: the chunk with the empty stream ID must not have reached the router.
    ASSERT_EQ(streams->chunks.size(), 1u);
    EXPECT_EQ(streams->chunks[0].Seq, 1);
  }
  // A normal request after the bad frames shows that the connection is still in use.
  auto alive = (*c)->Intercept(Background(), "tool.before", "{}", Duration(0));
  EXPECT_TRUE(alive) << alive.error().Message();
  EXPECT_FALSE((*c)->Crashed());
  (*c)->Close();
}

// The sidecar writes a single line of 9 MiB, which is over the frame limit. The client must give
// up on the connection and kill the process instead of buffering the whole line.
TEST(ClientBounds, AnOverLongLineFailsTheConnectionAtTheFrameLimit) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"after", json::array({{{"longLineBytes", 9 * 1024 * 1024}}})}}});
  ClientOptions o = OptionsFor(h, "p");
  Error cause;
  o.OnCrash = [&](const Error& err) { cause = err; };
  auto c = StartClient(Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(waitDoneWithin((*c)->Disconnected(), std::chrono::seconds(20), nullptr));
  // Safe to read here without a lock, because OnCrash has run by the time Disconnected() is done.
  ASSERT_TRUE(cause);
  EXPECT_THAT(cause.Message(), HasSubstr("extension:p: message exceeds size limit"));
  // The size error is found by its type although the message has the connection's name in front.
  const auto* big = As<rpcwire::FrameTooLargeError>(cause);
  ASSERT_NE(big, nullptr);
  // Reading stopped within one read buffer past the limit.
  EXPECT_LE(big->Size, kSidecarFrameBytes + static_cast<int64_t>(rpcwire::kReadBufferBytes));
  EXPECT_TRUE(WaitGone(RecordedPid(h, "p")));
}

// A requested shutdown ends the process without being taken for a crash, and a second one does
// nothing.
TEST(ClientShutdown, ShutdownIsOnceAndNoCrash) {
  SidecarHome h;
  h.Add({.name = "p"});
  ClientOptions o = OptionsFor(h, "p");
  bool crashed = false;
  o.OnCrash = [&](const Error&) { crashed = true; };
  auto c = StartClient(Background(), o);
  ASSERT_TRUE(c) << c.error().Message();
  // Taken while the process is alive, so that its disappearance can be checked at the end.
  const int pid = (*c)->Pid();
  EXPECT_FALSE((*c)->Shutdown(Background(), Duration(0)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->Shutdown(Background(), Duration(0)));
  // The second call finds the work done and returns without contacting the sidecar or waiting
  // again.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(h.Received("p", "extension/shutdown").size(), 1u);
  // A zero timeout is replaced by the default, which reaches the sidecar as 5000 ms.
  EXPECT_EQ(h.Received("p", "extension/shutdown")[0]["params"]["timeoutMillis"], 5000);
  protocol::UIActionParams action;
  action.ActionID = "a";
  action.SessionID = "s1";
  auto r = (*c)->UIAction(Background(), action);
  ASSERT_FALSE(r);
  // The reason is the same as after a crash; only the message tells the two apart.
  EXPECT_EQ(protocolErrorOf(r.error())->Reason, "provider_interrupted");
  EXPECT_EQ(r.error().Message(), "extension sidecar p is shut down");
  // The process has exited just as in the crash test, but because it was asked to, neither the
  // callback nor Crashed() may report it.
  EXPECT_FALSE(crashed);
  EXPECT_FALSE((*c)->Crashed());
  EXPECT_TRUE((*c)->Exited());
  EXPECT_TRUE(WaitGone(pid));
}

}  // namespace
}  // namespace qm::extension::sidecar

namespace qm::extension::sidecar {
namespace {

using namespace testfixture;

// Calls the remaining operations once each against scripted answers, and checks the notices by
// what the sidecar recorded.
TEST(ClientOperations, TypedRequestsAndNoticesReachTheSidecarAndBadAnswersAreProtocolErrors) {
  SidecarHome h;
  // The submit answer is wrong on purpose: "accepted" is the string "yes" where a boolean belongs.
  h.Add({.name = "p",
         .script = {{"answers",
                     {{"extension/provider/catalog", {{"providers", {{{"ref", "plugin/p/fast/m1"}}}}}},
                      {"extension/ui/action", {{"accepted", true}, {"message", "done"}}},
                      {"extension/ui/submit", {{"accepted", "yes"}}},
                      {"extension/provider/stream/open", {{"accepted", true}}}}}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_TRUE(c) << c.error().Message();
  auto catalog = (*c)->ProviderCatalog(Background());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ((*catalog)[0].Ref, "plugin/p/fast/m1");
  protocol::UIActionParams action;
  action.ActionID = "open";
  action.SessionID = "s1";
  auto acted = (*c)->UIAction(Background(), action);
  ASSERT_TRUE(acted) << acted.error().Message();
  EXPECT_TRUE(acted->Accepted);
  EXPECT_EQ(acted->Message, "done");
  protocol::UISubmitParams submit;
  submit.SurfaceID = "f";
  submit.SessionID = "s1";
  auto submitted = (*c)->UISubmit(Background(), submit);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(As<protocol::ProtocolError>(submitted.error())->Reason, "protocol_error");
  // The prefix names the call, and the decoder's own message follows it.
  EXPECT_THAT(submitted.error().Message(), ::testing::StartsWith("invalid UI submit result: "));
  protocol::StreamOpenParams open;
  open.StreamID = "st1";
  open.ProviderRef = "plugin/p/fast/m1";
  open.Request.Messages = std::vector<protocol::ProviderMessage>{};
  auto opened = (*c)->ProviderStreamOpen(Background(), open);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(opened->Accepted);
  // No answer is awaited beyond the sidecar's own error for an unknown method.
  (*c)->ProviderStreamCancel("st1");
  EXPECT_FALSE((*c)->TryNotifyEvent("tool.after", R"({"ok":true})"));
  EXPECT_FALSE((*c)->NotifyResourcesChanged({"/w/a.txt"}));
  // This notice is sent last, so when it is there the cancel and the event sent before it have
  // been recorded too.
  ASSERT_TRUE(h.WaitRecord("p", [&](const json&) { return !h.Received("p", "extension/resources/changed").empty(); }));
  const auto events = h.Received("p", "extension/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["params"]["payload"], json({{"ok", true}}));
  EXPECT_EQ(h.Received("p", "extension/resources/changed")[0]["params"]["paths"], json({"/w/a.txt"}));
  EXPECT_EQ(h.Received("p", "extension/provider/stream/cancel")[0]["params"]["streamId"], "st1");
  (*c)->Close();
}

// The sidecar writes a lot to standard error and exits during the handshake. The failure must
// carry the end of that output, where the cause usually stands.
TEST(ClientHandshake, AFailedStartCarriesTheLastSixteenKibibytesOfStandardError) {
  SidecarHome h;
  h.Add({.name = "p", .script = {{"handshake", "exit"}, {"stderrBytes", 40000}, {"stderr", "tail-end"}}});
  auto c = StartClient(Background(), OptionsFor(h, "p"));
  ASSERT_FALSE(c);
  const auto* sf = As<StartupFailure>(c.error());
  ASSERT_NE(sf, nullptr) << c.error().Message();
  EXPECT_EQ(sf->Stage, "handshake");
  // Over 40000 bytes were written, and exactly 16 KiB = 16384 of them are kept.
  EXPECT_EQ(sf->Stderr.size(), static_cast<size_t>(kStderrTailBytes));
  // The cut is made at the front, so the last words written survive.
  EXPECT_TRUE(sf->Stderr.ends_with("tail-end"));
  // The exit is noticed as a closed connection, so the start fails without waiting for the
  // handshake time-out.
  EXPECT_THAT(c.error().Message(), HasSubstr("extension:p: connection closed"));
}

}  // namespace
}  // namespace qm::extension::sidecar
