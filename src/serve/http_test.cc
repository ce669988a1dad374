// The pane's server behind a real listener on 127.0.0.1, over a real runtime
// (controller, agent, the scripted provider server), driven with curl and a
// server-sent event client on node.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "config/test_env.h"
#include "control/controller.h"
#include "control/state/executor.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/http/listener.h"
#include "serve/http/recorder_test.h"
#include "serve/routes/server.h"
#include "serve/serve_mode.h"
#include "store/lease.h"
#include "testing/provider_server.h"
#include "tool/registry.h"

namespace qm::serve {
namespace {

// Reads GET /events until a frame holds the wanted text, then prints what it read.
constexpr std::string_view kSSEClient = R"(
const http = require('http');
const [url, cookie, until, lastId] = process.argv.slice(2);
const headers = {Cookie: cookie};
if (lastId) headers['Last-Event-ID'] = lastId;
let got = '';
const req = http.get(url, {headers}, (res) => {
  console.log('status ' + res.statusCode + ' ' + res.headers['content-type']);
  res.setEncoding('utf8');
  res.on('data', (d) => { got += d; if (got.includes(until)) { process.stdout.write(got); process.exit(0); } });
  res.on('end', () => { process.stdout.write(got); process.exit(1); });
});
req.on('error', (e) => { console.log('error ' + e.message); process.exit(2); });
setTimeout(() => { process.stdout.write(got); process.exit(3); }, 20000);
)";

// Each test calls start to build the whole stack and serve it on a separate thread, then talks to
// it through child processes. The thread runs until cancel_ is called.
class HTTPTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    provider::adapters::RegisterKinds();
    // This only names the directory; a test that needs it on disk beforehand creates it.
    sessions_ = (dir() / "sessions").string();
    script_ = (dir() / "sse.js").string();
    std::ofstream(script_) << kSSEClient;
  }
  void TearDown() override {
    // Cancelling comes before the join because the serving thread waits on that context. The
    // controller is closed last, once no request can still be using it. A test that has already
    // joined the thread leaves it not joinable, hence the check.
    cancel_();
    if (serving_.joinable()) serving_.join();
    if (api_) api_->Close();
  }

  void start(std::string session_path = "", Clock* clock = nullptr) {
    provider::Config pc;
    pc.Name = "scripted";
    pc.BaseURL = provider_.OpenAIBaseURL();
    pc.Model = "scripted-model";
    auto p = provider::New("openai", pc);
    ASSERT_TRUE(p) << p.error().Message();
    // One broadcaster is shared by the agent, the controller and the server, which is how events
    // of a turn reach the /events stream.
    auto bc = std::make_shared<Broadcaster>();
    session_ = std::make_shared<agent::Session>();
    agent::Options ao;
    ao.ModelRef = "scripted/scripted-model";
    ao.Gate = std::make_shared<tool::GateSwitch>();
    auto ag = agent::New(*p, std::make_shared<tool::Registry>(), session_, bc, ao);
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.Sink = bc;
    co.Executor = std::make_shared<control::AgentExecutor>(ag);
    co.SessionDir = sessions_;
    co.SessionPath = session_path;
    co.ModelRef = "scripted/scripted-model";
    api_ = control::New(std::move(co));
    ServerOptions o;
    o.Auth.Mode = "token";
    // The helpers below send this same token in their cookie.
    o.Auth.Token = "tok";
    o.Clock = clock;
    srv_ = Server::New(api_, bc, std::move(o));
    ASSERT_FALSE(srv_->SetSessionLeases(std::make_shared<control::SessionLeaseKeeper>()));
    // Port 0 lets the system pick a free port, so the real address is read back from the listener
    // afterwards.
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the context, since the local one ends with
    // start.
    serving_ = std::thread([this, ctx = ctx] { served_ = RunGracefulListener(ctx, *listener_, srv_->Handler()); });
  }

  // curl's status line and body.
  std::string curl(const std::string& args) {
    // The -w option adds a newline and the status after the body, so an empty 202 reads "\n202",
    // and a body with its own final newline shows two. Doubled braces are fmt's escape for single
    // ones.
    return testing::CaptureCommand(
        fmt::format("curl -s -m 20 -w '\\n%{{http_code}}' -H 'Cookie: quillmot_token=tok' {} 2>&1", args));
  }
  // The body sits inside single quotes in a shell command, so it must not contain a single quote.
  std::string post(const std::string& path, const std::string& body) {
    return curl(fmt::format("-H 'Content-Type: application/json' --data-binary '{}' http://{}{}", body, addr_, path));
  }
  // Returns the client's status line and all it read up to the chunk that completes the wanted
  // text. If that text never comes, the script gives up after 20 seconds and prints what it has.
  // An empty last_id sends no Last-Event-ID header.
  std::string stream(const std::string& until, const std::string& last_id = "") {
    return testing::CaptureCommand(
        fmt::format("node {} http://{}/events 'quillmot_token=tok' '{}' '{}'", script_, addr_, until, last_id));
  }

  testing::ScriptedProviderServer provider_;
  // A test clock the server reads until TearDown has stopped it.
  FakeClock clock_;
  std::string sessions_, script_, addr_;
  agent::SessionPtr session_;
  control::SessionAPIPtr api_;
  ServerPtr srv_;
  std::unique_ptr<Listener> listener_;
  CancelFunc cancel_;
  std::thread serving_;
  // Written by the serving thread, so read it only after joining that thread.
  Error served_;
};

bool haveTools() { return testing::HaveProgram("curl") && testing::HaveProgram("node"); }

// Follows one turn from submission to its last frame, then asks for the tail again by replay and
// by resuming.
TEST_F(HTTPTest, SubmitAndFollowTheTurnOnTheStream) {
  if (!haveTools()) GTEST_SKIP() << "curl and node are needed";
  // The reply is queued before anything can ask for it.
  provider_.Enqueue(testing::ScriptedTurn().TextDeltas({"Hel", "lo"}).Usage(12, 3));
  start();
  std::string out;
  std::thread reader([&] { out = stream("\"kind\":\"turn_done\""); });
  // Submitting before the stream has subscribed could let frames pass it by. The wait polls 200
  // times at 20 ms, about 4 seconds at most.
  ASSERT_TRUE([&] {
    // The pane's wire log is the first subscriber; the stream is the second.
    for (int i = 0; i < 200 && srv_->broadcaster()->Subscribers() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return srv_->broadcaster()->Subscribers() == 2;
  }());
  EXPECT_EQ(post("/submit", R"({"input":"hello"})"), "\n202");
  reader.join();
  EXPECT_TRUE(out.starts_with("status 200 text/event-stream\n: connected\n\n")) << out;
  EXPECT_NE(out.find("data: {\"kind\":\"text\",\"text\":\"Hel\"}\n\n"), std::string::npos) << out;
  // Numbered frames carry "id:" lines in rising order.
  int64_t last = 0;
  for (size_t at = out.find("id: "); at != std::string::npos; at = out.find("id: ", at + 1)) {
    // Skips the four characters of "id: "; stoll stops at the line's end.
    int64_t id = std::stoll(out.substr(at + 4));
    EXPECT_GT(id, last);
    last = id;
  }
  // This checks the highest id, not how many numbered frames were seen.
  EXPECT_GE(last, 3);
  EXPECT_FALSE(session_->Snapshot().empty());
  EXPECT_FALSE(api_->SessionPath().empty()) << "the first submission gave the session a path";

  // The replay route and a resumed stream agree with the watermark.
  std::string replay = curl(fmt::format("http://{}/events/replay?lastEventId={}", addr_, last - 1));
  EXPECT_NE(replay.find("\"kind\":\"turn_done\""), std::string::npos) << replay;
  // In the format, "{}" takes the number and "}}" prints the closing brace, so a last id of 5
  // gives "watermark":5}.
  EXPECT_NE(replay.find(fmt::format("\"complete\":true,\"watermark\":{}}}", last)), std::string::npos) << replay;
  std::string resumed = stream("\"kind\":\"turn_done\"", std::to_string(last - 1));
  EXPECT_NE(resumed.find(fmt::format("id: {}\n", last)), std::string::npos) << resumed;
  // The client claimed to have last - 1 already, so only later frames may come back: with last at
  // 5, frame 5 is sent and frame 4 is not.
  EXPECT_EQ(resumed.find(fmt::format("id: {}\n", last - 1)), std::string::npos) << resumed;
}

// The order of the requests matters: the invalid ones go first while the session is idle, then one
// accepted turn makes it busy for the next.
TEST_F(HTTPTest, BadInputAndABusySession) {
  if (!haveTools()) GTEST_SKIP() << "curl and node are needed";
  // The 2 second delay between events keeps the turn running while the second submission arrives.
  provider_.Enqueue(
      testing::ScriptedTurn().TextDeltas({"slow", " answer"}).EventDelay(std::chrono::milliseconds(2000)));
  start();
  // A body that is not JSON says so and where, rather than reading as one without its input.
  EXPECT_EQ(post("/submit", R"({"input": "hi)"),
            "{\"code\":\"request.bad_body\",\"error\":\"the request body could not be read: unexpected end of JSON "
            "input at byte 13\",\"params\":{\"offset\":13}}\n\n400");
  EXPECT_EQ(post("/submit", "{}"),
            "{\"code\":\"request.missing_field\",\"error\":\"missing input\",\"params\":{\"field\":\"input\"}}\n\n400");
  // Blanks before the "!" do not hide a shell command.
  EXPECT_NE(post("/submit", R"({"input":"  !ls"})")
                .find("shell.unavailable_over_http\",\"error\":\"shell commands are unavailable over HTTP\"}\n\n403"),
            std::string::npos);
  EXPECT_NE(post("/submit", R"({"input":"x","format":"yaml"})").find("\"allowed\":[\"json_object\"]"),
            std::string::npos);
  // Blanks around the format name are tolerated, unlike the unknown name just above.
  EXPECT_EQ(post("/submit", R"({"input":"go","format":" json_object "})"), "\n202");
  std::string busy = post("/submit", R"({"input":"again"})");
  EXPECT_EQ(busy, "{\"code\":\"busy.session_running\",\"error\":\"a turn owns this session until it lands\"}\n\n409");
  // The accepted turn asks the model before it is cancelled; a cancel that came first would leave no request.
  EXPECT_TRUE(provider_.WaitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(post("/cancel", "{}"), "\n204");
  EXPECT_EQ(provider_.Requests().size(), 1u) << "the refused submission reached no model";
  // Router answers 405 rather than 404 when a route of another method fits the path, and a
  // catch-all fits each one. The HEAD in Allow below is the one Serve adds beside GET.
  EXPECT_EQ(curl(fmt::format("-X POST http://{}/nowhere -H 'Content-Type: application/json'", addr_)),
            "Method Not Allowed\n\n405");
  EXPECT_NE(curl(fmt::format("-i -X POST http://{}/nowhere -H 'Content-Type: application/json'", addr_))
                .find("Allow: GET, HEAD"),
            std::string::npos);
  // No Content-Type is sent here. Only the first 35 characters are compared, which end just after
  // the code.
  EXPECT_EQ(curl(fmt::format("-X POST http://{}/cancel", addr_)).substr(0, 35),
            "{\"code\":\"request.bad_content_type\",");
  EXPECT_EQ(curl(fmt::format("http://{}/events/replay -H 'Host: evil.example'", addr_)).substr(0, 29),
            "{\"code\":\"request.bad_host\",\"e");
  // Calls curl directly, because the helper would add the cookie. The newline before 401 belongs
  // to the body, as this -w has none.
  EXPECT_EQ(testing::CaptureCommand(fmt::format("curl -s -w '%{{http_code}}' http://{}/history", addr_)),
            "Unauthorized\n401");
}

// With the lease held by someone else, a submission must be refused with 409 and start no turn.
TEST_F(HTTPTest, ASessionWrittenElsewhereAdmitsNothing) {
  if (!haveTools()) GTEST_SKIP() << "curl and node are needed";
  std::filesystem::create_directories(sessions_);
  std::string path = sessions_ + "/held.jsonl";
  // Taken before start so that the server finds the lease already held; the result stays in scope
  // until the test ends.
  auto held = store::tryTakeSessionLeaseLock(path);  // another holder's lock on the lease
  ASSERT_TRUE(held) << held.error().Message();
  provider_.Enqueue(testing::ScriptedTurn().Text("never"));
  start(path);
  std::string out = post("/submit", R"({"input":"hello"})");
  EXPECT_NE(out.find("\"code\":\"busy.session_in_use\""), std::string::npos) << out;
  EXPECT_NE(out.find("close the other Quillmot window or process first"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n409")) << out;
  // Gives a turn that was wrongly admitted time to reach the provider before the checks that none
  // did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(provider_.Requests().empty());
  EXPECT_FALSE(api_->Turns().Running());
}

// Checks that an idle stream gets a ping after 15 seconds, without waiting for them in real time.
TEST_F(HTTPTest, KeepAliveOnTheTestClock) {
  if (!haveTools()) GTEST_SKIP() << "curl and node are needed";
  start("", &clock_);
  std::string out;
  std::thread reader([&] { out = stream("stream_watermark"); });
  // The stream must have set its timer before the clock moves; advancing earlier would pass with
  // nothing to fire, and the reader would wait in vain.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(15));
  reader.join();
  // No turn has run, so the watermark is 0, and its frame follows the ping without an "id:" line.
  EXPECT_NE(out.find(": connected\n\n: ping\n\ndata: {\"kind\":\"stream_watermark\",\"seq\":0}\n\n"), std::string::npos)
      << out;
}

// Needs neither curl nor node, so it has no skip. Joining here makes served_ readable, and
// TearDown then finds nothing to join but calls cancel_ a second time.
TEST_F(HTTPTest, ShutdownWithNothingOpenIsQuick) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  serving_.join();
  EXPECT_FALSE(served_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Both bad settings must be refused before the runtime is built; the factory records whether it
// was ever called.
TEST_F(HTTPTest, NoAuthOnlyOnLoopback) {
  bool built = false;
  RuntimeFactory factory = [&](const Context&, const RuntimeOptions&) -> Result<BuildResult> {
    built = true;
    return Failf("not reached");
  };
  ServeFlags flags;
  flags.Addr = "0.0.0.0:0";
  flags.Auth = "none";
  Error err = RunServe(Background(), flags, factory, "v0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "serve: --auth none is allowed only on a loopback address, not 0.0.0.0:0");
  // The address is still the non-loopback one, yet the error is about the unknown mode.
  flags.Auth = "basic";
  EXPECT_EQ(RunServe(Background(), flags, factory, "v0").Message(),
            "serve: auth mode must be none, token, or password, got \"basic\"");
  EXPECT_FALSE(built);
}

// The header beats the query, as 12 over 30 shows, and blanks around the number are ignored. Text
// that is no number, a negative one, or nothing at all gives 0.
TEST(LastEventID, HeaderThenQuery) {
  struct Case {
    std::string header, query;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", "", 0}, {"-5", "", 0}, {"", "", 0}, {" 12 ", "", 12}, {"12", "30", 12}, {"", "30", 30}}) {
    Request r = MakeRequest("GET", c.query.empty() ? "/events" : "/events?lastEventId=" + c.query);
    // An empty case leaves the header unset rather than sending it blank, so the query is
    // consulted.
    if (!c.header.empty()) r.Header.Set("Last-Event-ID", c.header);
    EXPECT_EQ(lastEventID(r), c.want) << c.header << "|" << c.query;
  }
}

}  // namespace
}  // namespace qm::serve
