// Remote panes against a second hub on 127.0.0.1 in token mode (the far
// kernel) and against a scripted far kernel; the remote host book.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "boot/build.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "control/state/executor.h"
#include "netclient/http.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/http/recorder_test.h"
#include "serve/http/reply.h"
#include "serve/hub/hub.h"
#include "testing/http_server.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace qm::serve {
namespace {

namespace fs = std::filesystem;

// Builds the runtimes of the far hub with a real agent and controller, so a turn there streams as
// it would in use. The returned function refers to provider, which must outlive the hub that holds
// it.
RuntimeFactory farFactory(testing::ScriptedProviderServer& provider) {
  return [&provider](const Context&, const RuntimeOptions& o) -> Result<BuildResult> {
    provider::Config pc;
    pc.Name = "scripted";
    pc.BaseURL = provider.OpenAIBaseURL();
    pc.Model = "scripted-model";
    QM_ASSIGN_OR_RETURN(auto p, provider::New("openai", pc));
    auto session = std::make_shared<agent::Session>();
    agent::Options ao;
    ao.ModelRef = "scripted/scripted-model";
    ao.Gate = std::make_shared<tool::GateSwitch>();
    auto ag = agent::New(p, std::make_shared<tool::Registry>(), session, o.Sink, ao);
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.Sink = o.Sink;
    co.Executor = std::make_shared<control::AgentExecutor>(ag);
    co.SessionDir = o.SessionDir;
    co.WorkspaceRoot = o.WorkspaceRoot;
    co.ModelRef = "scripted/scripted-model";
    auto ctrl = control::New(std::move(co));
    BuildResult br;
    br.Controller = ctrl;
    // Both fields of the result lead to the same controller, directly and through the assembled
    // runtime, so whoever uses either one acts on the same pane.
    auto assembled = std::make_shared<boot::BuildResult>();
    assembled->Controller = ctrl;
    br.Runtime = assembled;
    return br;
  };
}

// Hands out the far kernel's address and token.
class testAttacher : public RemoteAttacher {
 public:
  // Counts the attempt first, so a refused one is counted too. The host "nowhere" fails before
  // there is a hold, and so adds nothing to released. Otherwise the endpoint is filled except for
  // Base, which depends on the pane the far hub opens, and Release notes that the hold was let go.
  Result<Attached> Attach(const Context&, std::string_view host, std::string_view workspace) override {
    ++attached;
    if (host == "nowhere")
      return std::unexpected(Refusal(502, "remote.attach_failed", Errorf("ssh: no route"), {{"host", host}}));
    Attached a;
    a.Endpoint.Host = std::string(host);
    a.Endpoint.Workspace = std::string(workspace);
    a.Endpoint.Addr = addr;
    a.Endpoint.Token = token;
    a.Release = [this] { ++released; };
    return a;
  }
  // beta is among the names on purpose: HostBook saves a host called beta and then expects it to
  // be missing from the candidates.
  std::vector<std::string> Candidates() override { return {"beta", "gamma", "delta"}; }
  std::map<std::string, RemoteLinkState> States() override {
    // beta is the one host with a link state, so other saved hosts must be listed as idle.
    return {{"beta",
             RemoteLinkState{.Status = "connected", .Attempt = 2, .Step = "", .Detail = "", .Err = "", .Panes = 1}}};
  }
  // addr is empty until a test points it at a far kernel, which has to happen before the first
  // open. The token equals the one startFar gives the far hub.
  std::string addr, token = "far-tok";
  std::atomic<int> attached{0}, released{0};
};

class RemoteTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    provider::adapters::RegisterKinds();
    ws_ = dir() / "far-ws";
    fs::create_directories(ws_);
    attacher_ = std::make_shared<testAttacher>();
    // No Build is set, so this hub has no factory for local runtimes; the panes these tests open
    // on it are remote ones.
    HubOptions lo;
    lo.Auth.Mode = "none";
    lo.Remote = attacher_;
    local_ = std::make_unique<Hub>(std::move(lo));
    handler_ = local_->Handler();
  }
  void TearDown() override {
    // The local hub goes first, while the far one still serves, so that closing a remote pane can
    // reach its far end. Then the serving thread is cancelled and joined, since destroying a
    // joinable thread ends the program. Tests with a scripted far kernel start no thread and skip
    // that step.
    local_->Shutdown();
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
    if (far_) far_->Shutdown();
  }

  // The far kernel: a hub in token mode on 127.0.0.1.
  void startFar() {
    HubOptions fo;
    fo.Auth.Mode = "token";
    fo.Auth.Token = "far-tok";
    fo.Build = farFactory(provider_);
    far_ = std::make_unique<Hub>(std::move(fo));
    // Port 0 lets the system pick a free port, so the attacher has to take the address from the
    // listener afterwards.
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    attacher_->addr = listener_->Addr();
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    // The thread gets its own copy of the context because the local one ends when startFar
    // returns. The hub and the listener are members and stay until TearDown has joined the thread.
    serving_ = std::thread([this, ctx = ctx] { (void)far_->RunGracefulListener(ctx, *listener_); });
  }

  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    Recorder rec;
    handler_(rec, MakeRequest(method, target, body));
    return rec;
  }
  std::string openBody(const std::string& host = "buildbox") {
    return fmt::format(R"({{"host":"{}","workspace":"{}"}})", host, ws_.string());
  }

  testing::ScriptedProviderServer provider_;
  std::shared_ptr<testAttacher> attacher_;
  std::unique_ptr<Hub> local_, far_;
  Handler handler_;
  std::unique_ptr<Listener> listener_;
  CancelFunc cancel_;
  std::thread serving_;
  fs::path ws_;
};

// A response writer that hands each write to a callback.
class streamWriter : public ResponseWriter {
 public:
  // The callback runs inside Write, on the thread that runs the handler, so a test sees a piece of
  // the stream the moment it is passed on. Write reports success throughout, so the reader stops a
  // stream through the request's context.
  explicit streamWriter(std::function<void(std::string_view)> on) : on_(std::move(on)) {}
  HeaderMap& Header() override { return h_; }
  void WriteHeader(int s) override { status = s; }
  bool Write(std::string_view d) override {
    on_(d);
    return true;
  }
  bool CanFlush() const override { return true; }
  int status = 0;

 private:
  HeaderMap h_;
  std::function<void(std::string_view)> on_;
};

TEST_F(RemoteTest, AFarTurnStreamsThroughTheRemotePane) {
  startFar();
  auto opened = call("POST", "/remotes/open", openBody());
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto view = nlohmann::json::parse(opened.body);
  EXPECT_EQ(view, nlohmann::json::parse(fmt::format(
                      R"({{"id":"r1","base":"/rt/r1","root":"{}","name":"far-ws","host":"buildbox"}})", ws_.string())));
  auto far_views = far_->List();
  ASSERT_EQ(far_views.size(), 1u);
  EXPECT_EQ(far_views[0]["root"], ws_.string());
  auto [ep, remote] = local_->Get("r1")->Remote();
  ASSERT_TRUE(remote);
  // Base is the pane's path on the far hub. Both hubs number their own panes from r1, so it merely
  // happens to equal the local base here; TheFarKernelSeesOnlyItsToken uses r7 to tell the two
  // apart.
  EXPECT_EQ(ep.Base, "/rt/r1");

  provider_.Enqueue(
      testing::ScriptedTurn().TextDeltas({"one ", "two ", "three"}).EventDelay(std::chrono::milliseconds(300)));
  std::mutex mu;
  std::string got;
  bool textWhileRunning = false;
  auto [ctx, cancel] = WithCancel(Background());
  // The events request keeps its handler busy until its context is cancelled, so it needs a thread
  // of its own while the test submits the turn.
  std::thread reader([&, ctx = ctx] {
    Request r = MakeRequest("GET", "/rt/r1/events", "", "");
    r.Ctx = ctx;
    streamWriter w([&](std::string_view d) {
      std::lock_guard lock(mu);
      // Frames may be split over several writes, so the searches below go over the text gathered
      // so far and not over the latest piece.
      got.append(d);
      if (!textWhileRunning && got.find("\"kind\":\"text\"") != std::string::npos) {
        // Asks the far controller directly whether the turn still runs when text has arrived. With
        // 300 ms between events it does if frames are passed on at once; a proxy that held the
        // answer back would deliver the text after the end.
        textWhileRunning = far_->Get("r1")->Server->ctl()->Turns().Running();
      }
      // Cancelling the request's context ends the stream, which lets the handler return and the
      // join below finish.
      if (got.find("\"kind\":\"turn_done\"") != std::string::npos) cancel();
    });
    handler_(w, r);
  });
  // Submit once the stream is subscribed on the far side (beside the pane's wire log).
  for (int i = 0; i < 500 && far_->Get("r1")->Events->Subscribers() < 2; ++i) {
    // Waits 500 times 20 ms at most, about ten seconds. A turn submitted before the subscription
    // could send its first frames to nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(call("POST", "/rt/r1/submit", R"({"input":"count"})").status, 202);
  reader.join();
  // A line that begins with a colon is a comment in an event stream; this one shows that the
  // opening of the far stream came through too.
  EXPECT_NE(got.find(": connected"), std::string::npos);
  EXPECT_NE(got.find("three"), std::string::npos);
  EXPECT_TRUE(textWhileRunning) << "the first text frame arrived only after the turn";

  // Closing retires the far pane and drops the hold.
  EXPECT_EQ(call("POST", "/runtimes/r1/close").status, 204);
  EXPECT_EQ(far_->List().size(), 0u);
  EXPECT_EQ(attacher_->released, 1);
}

TEST_F(RemoteTest, TheFarKernelSeesOnlyItsToken) {
  testing::HTTPTestServer far;
  far.Handle("POST", "/runtimes",
             testing::Response::JSON(200, R"({"id":"r7","base":"/rt/r7","sessionPath":"/s/x.jsonl"})"));
  far.Handle("", "/rt/r7/echo", testing::Response::JSON(200, R"({"ok":true})"));
  far.Handle("POST", "/runtimes/r7/close", testing::Response::Text(204, ""));
  attacher_->addr = fmt::format("127.0.0.1:{}", far.Port());
  auto opened = call("POST", "/remotes/open", openBody());
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(nlohmann::json::parse(opened.body)["sessionPath"], "/s/x.jsonl");

  // The request carries a local token in two places, a foreign cookie and an Origin, so that the
  // checks below can tell what is dropped on the way.
  Request r = MakeRequest("POST", "/rt/r1/echo?x=1", R"({"a":1})");
  r.Header.Set("Cookie", "mine=1; quillmot_token=local-secret");
  r.Header.Set("Authorization", "Bearer local-secret");
  r.Header.Set("Origin", "http://127.0.0.1:1");
  Recorder rec;
  handler_(rec, r);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, R"({"ok":true})");
  auto reqs = far.Requests();
  // One request opened the pane and one is the echo. Both carry the far token as their single
  // cookie, so the caller's own mine=1 is gone as well.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) EXPECT_EQ(q.headers.Values("Cookie"), std::vector<std::string>{"quillmot_token=far-tok"});
  // The local prefix /rt/r1 is replaced by the far base /rt/r7, and the query stays.
  EXPECT_EQ(reqs[1].target, "/rt/r7/echo?x=1");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("Origin"), "");
  EXPECT_EQ(reqs[1].Header("Authorization"), "") << "the local token went to the far kernel";
  EXPECT_EQ(reqs[1].Header("X-Forwarded-For"), "");
  EXPECT_EQ(reqs[1].Header("Host"), attacher_->addr);

  Recorder escaped;
  // Decoding and encoding again could turn %2F into a real slash, which would split the last
  // segment in two and reach another route.
  handler_(escaped, MakeRequest("GET", "/rt/r1/sessions/a%20b%2Fc"));
  EXPECT_EQ(far.Requests().back().target, "/rt/r7/sessions/a%20b%2Fc") << "the path goes on as the client escaped it";

  // Removing the host while its pane is open is refused.
  auto busy = call("POST", "/remotes/remove", R"({"name":"buildbox"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(
      busy.body,
      R"({"code":"remote.has_open_panes","error":"close this machine's panes before removing it","params":{"n":1}})"
      "\n");
  far.Handle("GET", "/tree", testing::Response::JSON(200, R"([{"root": "/x",  "sessions":[]}])"));
  auto tree = call("GET", "/remotes/buildbox/tree");
  // The doubled blanks show that the far answer is passed on as text and not parsed and written
  // anew. A host without an open pane has no link to ask through and gets 409.
  EXPECT_EQ(tree.body, R"([{"root": "/x",  "sessions":[]}])");
  EXPECT_EQ(call("GET", "/remotes/other/tree").status, 409);

  EXPECT_EQ(call("POST", "/runtimes/r1/close").status, 204);
  EXPECT_EQ(far.Requests().back().path, "/runtimes/r7/close");
  EXPECT_EQ(attacher_->released, 1);
}

TEST_F(RemoteTest, FarRefusalsAndADeadTunnel) {
  testing::HTTPTestServer far;
  attacher_->addr = fmt::format("127.0.0.1:{}", far.Port());
  far.Handle("POST", "/runtimes", testing::Response::Text(405, "Method Not Allowed"));
  auto old = call("POST", "/remotes/open", openBody());
  EXPECT_EQ(old.status, 502);
  EXPECT_EQ(nlohmann::json::parse(old.body)["code"], "remote.kernel_too_old");
  EXPECT_EQ(nlohmann::json::parse(old.body)["params"]["host"], "buildbox");
  // Replaces the 405 answer for the same route. With an empty body there is no reason to quote, so
  // the status text also serves as the detail, which is why "409 Conflict" appears twice in the
  // error.
  far.Handle("POST", "/runtimes", testing::Response::Text(409, ""));
  auto refused = nlohmann::json::parse(call("POST", "/remotes/open", openBody()).body);
  EXPECT_EQ(refused["code"], "remote.kernel_refused");
  EXPECT_EQ(refused["params"]["detail"], "409 Conflict");
  EXPECT_EQ(refused["error"], "remote /runtimes: 409 Conflict: 409 Conflict");
  EXPECT_EQ(attacher_->released, 2) << "every failed open drops its hold";
  EXPECT_EQ(call("POST", "/remotes/open", openBody("nowhere")).body,
            R"({"code":"remote.attach_failed","error":"ssh: no route","params":{"host":"nowhere"}})"
            "\n");

  far.Handle("POST", "/runtimes", testing::Response::JSON(200, R"({"id":"r3","base":"/rt/r3"})"));
  ASSERT_EQ(call("POST", "/remotes/open", openBody()).status, 200);
  far.Stop();
  auto dead = call("GET", "/rt/r1/history");
  EXPECT_EQ(dead.status, 502);
  EXPECT_EQ(dead.body,
            R"({"code":"remote.unreachable","error":"the remote kernel is not answering","params":{"host":"buildbox"}})"
            "\n");
  // The attach itself succeeds, since the test attacher just hands out the address; it is the
  // request to the stopped server that fails.
  auto unreachable = nlohmann::json::parse(call("POST", "/remotes/open", openBody()).body);
  EXPECT_EQ(unreachable["code"], "remote.unreachable");
  EXPECT_EQ(call("POST", "/runtimes/r1/close").status, 204) << "a dead far kernel does not stop the close";
}

// The far hub's answer is outside input: one of the wrong shape is refused
// and the tunnel's hold let go, whatever member is wrong.
TEST_F(RemoteTest, AFarPaneOfTheWrongShapeIsRefusedAndItsHoldDropped) {
  testing::HTTPTestServer far;
  attacher_->addr = fmt::format("127.0.0.1:{}", far.Port());
  // Counts the holds expected to be back. Each answer costs one attach and must give one release,
  // so the total after the five answers is five.
  int holds = 0;
  // A number as base, a list as id, a boolean as sessionPath, an array in place of the object, and
  // text that is not JSON. A present member of the wrong type is refused and not treated as
  // missing.
  for (const char* answer : {R"({"id":"r7","base":5})", R"({"id":["r7"],"base":"/rt/r7"})",
                             R"({"id":"r7","base":"/rt/r7","sessionPath":false})", R"(["r7"])", "not json"}) {
    far.Handle("POST", "/runtimes", testing::Response::JSON(200, answer));
    auto res = call("POST", "/remotes/open", openBody());
    EXPECT_EQ(res.status, 502) << answer;
    EXPECT_NE(res.body.find("remote /runtimes: the answer could not be read"), std::string::npos)
        << answer << ": " << res.body;
    EXPECT_EQ(attacher_->released, ++holds) << answer;
  }
}

TEST_F(RemoteTest, AFarPaneRefusedHereIsClosedThere) {
  fs::create_directories(home() / ".quillmot");
  std::ofstream(home() / ".quillmot" / "config.toml") << "[desktop]\nmax_panes = 1\n";
  testing::HTTPTestServer far;
  far.Handle("POST", "/runtimes", testing::Response::JSON(200, R"({"id":"r7","base":"/rt/r7"})"));
  far.Handle("POST", "/runtimes/r7/close", testing::Response::Text(204, ""));
  attacher_->addr = fmt::format("127.0.0.1:{}", far.Port());
  ASSERT_EQ(call("POST", "/remotes/open", openBody()).status, 200);
  // The far kernel has opened its pane before the local limit of one is applied, so the refusal
  // has to close that pane again or it would stay open there. The single release belongs to this
  // attempt; the first pane keeps its hold.
  auto refused = call("POST", "/remotes/open", openBody());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], "hub.too_many_panes");
  EXPECT_EQ(far.Requests().back().path, "/runtimes/r7/close");
  EXPECT_EQ(attacher_->released, 1);
}

TEST_F(RemoteTest, NoAttacherAnswers501) {
  HubOptions o;
  o.Auth.Mode = "none";
  Hub plain(std::move(o));
  auto h = plain.Handler();
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/remotes"},
                                                                              {"POST", "/remotes/open"},
                                                                              {"POST", "/remotes"},
                                                                              {"GET", "/remotes/candidates"},
                                                                              {"GET", "/remotes/x/tree"},
                                                                              {"POST", "/remotes/remove"}}) {
    Recorder rec;
    // The same body goes to the whole list of routes and does not suit some of them. They answer
    // 501 all the same, so the missing attacher is noticed before the fields are checked.
    h(rec, MakeRequest(method, path, R"({"host":"a"})"));
    EXPECT_EQ(rec.status, 501) << path;
    EXPECT_EQ(nlohmann::json::parse(rec.body)["code"], "remote.not_available") << path;
  }
}

TEST_F(RemoteTest, HostBook) {
  struct Case {
    std::string body;
    std::string code;
  };
  // A missing name, a missing host, a port below 0, a port above 65535 and a body that is not
  // JSON, each with its own code except the two ports.
  for (const Case& c : std::vector<Case>{{R"({"host":"h"})", "remote.name_required"},
                                         {R"({"name":"a"})", "remote.host_required"},
                                         {R"({"name":"a","host":"h","port":-1})", "remote.bad_port"},
                                         {R"({"name":"a","host":"h","port":70000})", "remote.bad_port"},
                                         {"[", "request.bad_body"}}) {
    auto got = call("POST", "/remotes", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(got.body)["code"], c.code) << c.body;
  }
  EXPECT_EQ(call("POST", "/remotes", R"({"name":"bad name","host":"h"})").body,
            "remote host \"bad name\": name must not contain spaces, '/', ':' or '@'\n");
  ASSERT_EQ(call("POST", "/remotes",
                 R"({"name":"alpha","host":" buildbox ","user":"dev","port":2222,"passwordEnv":"ALPHA_PW"})")
                .status,
            204);
  ASSERT_EQ(
      call("POST", "/remotes", R"({"name":"beta","useSSHConfig":true,"port":0,"workspaces":["/w1","/w2"]})").status,
      204);
  // Saving under a known name replaces the whole entry and keeps its place: the port goes from
  // 2222 to 22, and the password variable is dropped because this body does not name one.
  ASSERT_EQ(call("POST", "/remotes", R"({"name":"alpha","host":"buildbox","user":"dev","port":22})").status, 204);

  auto list = nlohmann::json::parse(call("GET", "/remotes").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "alpha");  // replaced in place
  EXPECT_EQ(list[0]["target"], "dev@buildbox");
  EXPECT_EQ(list[0]["status"], "idle");
  EXPECT_FALSE(list[0].contains("attempt"));
  EXPECT_FALSE(list[0].contains("passwordEnv")) << "the new entry names no variable";
  EXPECT_EQ(list[1]["host"], "beta") << "the SSH configuration's name stands for the host";
  EXPECT_EQ(list[1]["target"], "beta");
  EXPECT_EQ(list[1]["status"], "connected");
  EXPECT_EQ(list[1]["attempt"], 2);
  EXPECT_EQ(list[1]["panes"], 1);
  EXPECT_EQ(list[1]["workspaces"], nlohmann::json::parse(R"(["/w1","/w2"])"));

  // Of the attacher's three names, beta is already in the book and is left out.
  EXPECT_EQ(call("GET", "/remotes/candidates").body, R"(["gamma","delta"])"
                                                     "\n");
  // Removing an unknown name also answers 204, so a repeated removal does no harm.
  EXPECT_EQ(call("POST", "/remotes/remove", R"({"name":"nobody"})").status, 204);
  EXPECT_EQ(call("POST", "/remotes/remove", R"({"name":"alpha"})").status, 204);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/remotes").body).size(), 1u);

  // A hand-edited user file that no longer parses: the edit is refused with
  // where it broke, and the file is left as the user wrote it.
  const fs::path user = config::userConfigPath();
  // In a TOML string with double quotes a backslash starts an escape, and \U wants eight hex
  // digits, so "C:\Users" stops the parser on the third line. The suggested repair doubles the
  // backslashes.
  const std::string broken = "default_model = \"a/b\"\n[agent]\nsystem_prompt_file = \"C:\\Users\\q.md\"\n";
  testing::WriteFile(user, broken);
  // Removing nobody would change nothing, yet it is refused too: the file has to parse before an
  // edit is considered.
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/remotes", R"({"name":"gamma","host":"h"})"}, {"/remotes/remove", R"({"name":"nobody"})"}}) {
    auto refused = call("POST", path, body);
    EXPECT_EQ(refused.status, 409) << path << refused.body;
    auto got = nlohmann::json::parse(refused.body);
    EXPECT_EQ(got["code"], "config.unparsed") << path;
    EXPECT_EQ(got["params"]["path"], user.string()) << path;
    EXPECT_EQ(got["params"]["line"], 3) << path;
    EXPECT_EQ(got["params"]["excerpt"], "system_prompt_file = \"C:\\Users\\q.md\"") << path;
    EXPECT_EQ(got["params"]["repair"], "system_prompt_file = \"C:\\\\Users\\\\q.md\"") << path;
  }
  EXPECT_EQ(testing::ReadFile(user), broken);
}

TEST(RemoteHelpers, NamesTargetsAndRefusals) {
  EXPECT_EQ(remoteBaseName("/home/dev/proj/"), "proj");
  // A backslash separates folders as well as a slash does, and a slash at the end does not give an
  // empty name.
  EXPECT_EQ(remoteBaseName(R"(C:\Users\dev\proj)"), "proj");
  EXPECT_EQ(remoteBaseName("proj"), "proj");
  config::RemoteHostEntry e;
  e.Host = "buildbox";
  e.Port = 2222;
  EXPECT_EQ(remoteTarget(e), "buildbox:2222");
  e.User = "dev";
  EXPECT_EQ(remoteTarget(e), "dev@buildbox:2222");
  // Port 0 means none was given and 22 is the usual SSH port, so both are left out of the target;
  // 2222 is shown. The user and its @ appear when a user is set.
  e.Port = 0;
  EXPECT_EQ(remoteTarget(e), "dev@buildbox");
  e.Port = 22;
  EXPECT_EQ(remoteTarget(e), "dev@buildbox");
  RemoteEndpoint ep;
  // validate reports the first thing missing, in the order host, address, workspace, so filling
  // one field brings up the next message.
  EXPECT_EQ(ep.validate().Message(), "remote endpoint needs a host name");
  ep.Host = "h";
  EXPECT_EQ(ep.validate().Message(), "remote endpoint needs a local address");
  ep.Addr = "127.0.0.1:1";
  EXPECT_EQ(ep.validate().Message(), "remote endpoint needs a workspace path");
}

}  // namespace
}  // namespace qm::serve
