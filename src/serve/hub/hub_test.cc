// The hub over real runtimes (controller, agent, the scripted provider
// server): panes, workspaces and the switch, resume and rewind routes.
#include "serve/hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "boot/build.h"
#include "config/test_env.h"
#include "control/state/executor.h"
#include "gitcmd/gitcmd.h"
#include "jobs/jobs.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/http/recorder_test.h"
#include "serve/routes/workspaces.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/maintenance_test.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/provider_server.h"
#include "tool/registry.h"

namespace qm::serve {
namespace {

namespace fs = std::filesystem;

// The knobs a test turns on the runtimes its factory builds.
struct Knobs {
  // Copied into a BuildResult when the factory runs, so a test sets the callbacks before makeHub;
  // a change made afterwards reaches no runtime that is already built.
  RewindOps rewind;
  // Goes up at the start of a factory call, before anything in it can fail, and makeHub's own
  // direct call counts too. Tests therefore compare against a saved value, not an absolute number.
  int builds = 0;
  // One manager shared by the runtimes built from these knobs, so a test can start a job on it
  // directly and have a controller see that job as its own.
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::NopSink());
};

// The returned function keeps references to provider and knobs, so both must outlive the hub and
// the server that hold it. It builds a real agent and controller from the root, session folder and
// sink in the options; the model's answers come from the scripted server.
RuntimeFactory scriptedFactory(testing::ScriptedProviderServer& provider, Knobs& knobs) {
  return [&provider, &knobs](const Context&, const RuntimeOptions& o) -> Result<BuildResult> {
    ++knobs.builds;
    provider::Config pc;
    pc.Name = "scripted";
    pc.BaseURL = provider.OpenAIBaseURL();
    pc.Model = "scripted-model";
    QM_ASSIGN_OR_RETURN(auto p, provider::New("openai", pc));
    auto session = std::make_shared<agent::Session>();
    agent::Options ao;
    ao.ModelRef = "scripted/scripted-model";
    ao.Gate = std::make_shared<tool::GateSwitch>();
    // The registry is empty, so a turn consists of what the scripted server sends and no tool
    // runs. The session starts empty too, which lets tests read a history size as the work of
    // their own turns.
    auto ag = agent::New(p, std::make_shared<tool::Registry>(), session, o.Sink, ao);
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.Sink = o.Sink;
    co.Executor = std::make_shared<control::AgentExecutor>(ag);
    co.SessionDir = o.SessionDir;
    co.WorkspaceRoot = o.WorkspaceRoot;
    co.ModelRef = "scripted/scripted-model";
    co.Jobs = knobs.jobs;
    auto ctrl = control::New(std::move(co));
    BuildResult br;
    br.Controller = ctrl;
    // The same controller is reachable as br.Controller and br.Runtime->Controller. makeHub sets
    // the approval mode through the second and hands the first to the server, so two different
    // objects here would lose that setting.
    auto assembled = std::make_shared<boot::BuildResult>();
    assembled->Controller = ctrl;
    br.Runtime = assembled;
    br.Rewind = knobs.rewind;
    return br;
  };
}

class HubTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    // The factory asks for the provider kind "openai" by name, so the kinds have to be registered
    // before the first build.
    provider::adapters::RegisterKinds();
    a_ = dir() / "a";
    b_ = dir() / "b";
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  void TearDown() override {
    // hub_ is null in tests that make no hub. PanesOpenRouteAndClose has already shut its hub down
    // once, but has a pane open again by now.
    if (hub_) hub_->Shutdown();
  }

  // Builds the first runtime by hand, wraps it in a server and lets the hub adopt it as r1; later
  // panes come from ho.Build. A failed ASSERT in here leaves makeHub but not the calling test.
  void makeHub(std::string first_mode = "", ::qm::Clock* clock = nullptr) {
    HubOptions ho;
    ho.Auth.Mode = "none";
    ho.Clock = clock;
    ho.Build = scriptedFactory(provider_, knobs_);
    ho.Grant = [](const ServerPtr& s) { s->AllowWorkspaceSwitch(); };
    hub_ = std::make_unique<Hub>(std::move(ho));
    // The same broadcaster is the runtime's sink and is handed to the server and the hub, so what
    // the controller emits reaches the subscribers of this pane.
    auto bc = std::make_shared<Broadcaster>();
    RuntimeOptions ro;
    ro.WorkspaceRoot = a_.string();
    ro.SessionDir = SessionDirFor(a_.string());
    ro.Sink = bc;
    auto built = scriptedFactory(provider_, knobs_)(Background(), ro);
    ASSERT_TRUE(built) << built.error().Message();
    if (!first_mode.empty()) built->Runtime->Controller->Approvals().SetToolApprovalMode(first_mode);
    ServerOptions so;
    so.Clock = clock;
    auto srv = Server::New(built->Controller, bc, std::move(so));
    srv->AdoptRuntime(*built);
    // The hub and the server each hold a factory over the same knobs_, so a build raises the same
    // counter whichever of them asks for it.
    srv->SetRuntimeFactory(scriptedFactory(provider_, knobs_), "v0");
    auto r1 = hub_->Adopt(srv, bc);
    ASSERT_TRUE(r1) << r1.error().Message();
    handler_ = hub_->Handler();
  }

  // Runs the handler on the calling thread without a socket, so status and body are there on
  // return. Work the request merely starts, such as a turn accepted with 202, goes on afterwards
  // and needs waitFor.
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    Recorder rec(false);
    handler_(rec, MakeRequest(method, target, body));
    return rec;
  }
  void writeConfig(const std::string& toml) {
    fs::create_directories(home() / ".quillmot");
    // Opening the stream truncates the file, so a second call replaces the first configuration.
    // The temporary stream ends with the statement, which flushes the text before the code under
    // test reads it.
    std::ofstream(home() / ".quillmot" / "config.toml") << toml;
  }

  // Members are destroyed in reverse order, so the hub and its factories go before the provider
  // server and the knobs they refer to.
  testing::ScriptedProviderServer provider_;
  Knobs knobs_;
  std::unique_ptr<Hub> hub_;
  Handler handler_;
  fs::path a_, b_;
};

provider::Message userMessage(const std::string& text) {
  provider::Message m;
  m.Role = "user";
  m.Content = text;
  return m;
}

// Polls up to 1000 times with 20 ms between, about 20 seconds, and looks once more at the end so
// that a change during the last sleep still counts.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST_F(HubTest, PanesOpenRouteAndClose) {
  makeHub("auto");
  auto opened = call("POST", "/runtimes", fmt::format(R"({{"root":"{}"}})", b_.string()));
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto view = nlohmann::json::parse(opened.body);
  EXPECT_EQ(view["id"], "r2");
  EXPECT_EQ(view["base"], "/rt/r2");
  EXPECT_EQ(view["root"], b_.string());
  EXPECT_EQ(view["name"], "b");
  // A pane opened later starts in the adopted pane's approval mode.
  EXPECT_EQ(hub_->Get("r2")->Server->ToolApprovalMode(), "auto");

  auto list = call("GET", "/runtimes");
  EXPECT_EQ(list.header.Get("X-Panes-Max"), "8");
  auto views = nlohmann::json::parse(list.body);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["root"], a_.string());
  EXPECT_EQ(views[1]["id"], "r2");

  // A turn in r2 while un-prefixed requests reach r1.
  provider_.Enqueue(testing::ScriptedTurn().Text("from r2").Usage(3, 2));
  EXPECT_EQ(call("POST", "/rt/r2/submit", R"({"input":"hi"})").status, 202);
  auto r2 = hub_->Get("r2")->Server->ctl();
  // Not running is also true before the turn has started, so the wait asks for two history entries
  // as well: the user's message and the reply.
  ASSERT_TRUE(waitFor([&] { return !r2->Turns().Running() && r2->History().size() >= 2; }));
  EXPECT_TRUE(hub_->Get("r1")->Server->ctl()->History().empty());
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/workspaces").body)["current"], a_.string());
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/rt/r2/workspaces").body)["current"], b_.string());

  EXPECT_EQ(call("GET", "/rt/r9/workspaces").body,
            R"({"code":"request.not_found","error":"no runtime named r9","params":{"kind":"runtime","name":"r9"}})"
            "\n");
  EXPECT_EQ(call("POST", "/runtimes/r9/close").body, "no runtime r9\n");

  // r2 takes over un-prefixed requests once r1 closed.
  EXPECT_EQ(call("POST", "/runtimes/r1/close").status, 204);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/workspaces").body)["current"], b_.string());
  ASSERT_TRUE(hub_->Open(Background(), a_.string(), "", ""));  // r3
  // Close returns an error that tests false on success. The next pane is r4 although r3 has gone:
  // a closed pane's number is not handed out again, so an old /rt/r3 link cannot reach a different
  // pane.
  ASSERT_FALSE(hub_->Close("r3"));
  auto r4 = hub_->Open(Background(), a_.string(), "", "");
  ASSERT_TRUE(r4);
  EXPECT_EQ((*r4)->ID, "r4");

  hub_->Shutdown();
  auto none = call("GET", "/workspaces");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"code":"hub.no_runtime_open","error":"no runtime is open"})"
                       "\n");
  EXPECT_EQ(call("POST", "/runtimes", "{}").status, 200) << "the first remembered folder";
}

TEST_F(HubTest, PanesOpenedLaterCollectRecoveryBranchesUntilClosed) {
  FakeClock clock;
  makeHub("", &clock);
  // r1 exists when collection starts and the other two panes open later, so the test covers panes
  // on both sides of that call. The fake clock stands still until it is advanced, so the setup
  // itself makes no collection due.
  auto [gc, stopAll] = WithCancel(Background());
  hub_->StartRecoveryGC(gc);
  auto opened = call("POST", "/runtimes", fmt::format(R"({{"root":"{}"}})", b_.string()));
  ASSERT_EQ(opened.status, 200) << opened.body;
  fs::create_directories(dir() / "c");
  auto opened2 = hub_->Open(Background(), (dir() / "c").string(), "", "");
  ASSERT_TRUE(opened2) << opened2.error().Message();

  // An idle recovery copy covered by its parent, in each pane's session folder.
  auto branchIn = [&](const fs::path& root) {
    const fs::path sessions = SessionDirFor(root.string());
    fs::create_directories(sessions);
    // The parent holds "one" and "two", the recovery copy just "one", so deleting the copy loses
    // no message. It is dated an hour before the fake now, which makes it 76 minutes old once the
    // clock has moved.
    const std::vector<provider::Message> msgs = {userMessage("one"), userMessage("two")};
    store::testfix::SaveSession((sessions / "s.jsonl").string(), msgs);
    store::testfix::MakeBranch((sessions / "s-recovery-a.jsonl").string(), {msgs[0]}, "s",
                               clock.Now() - std::chrono::hours(1));
    return sessions / "s-recovery-a.jsonl";
  };
  const fs::path first = branchIn(a_), second = branchIn(b_), third = branchIn(dir() / "c");
  // Closing has to come before the clock moves; with r3's collector still running, the advance
  // could remove its copy too.
  ASSERT_FALSE(hub_->Close("r3"));
  clock.Advance(std::chrono::minutes(16));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(first) && !fs::exists(second); }))
      << "the adopted pane and the pane opened through POST /runtimes both collect";
  // Checked after the other two copies have gone, so the collectors have had their round and this
  // copy is not merely waiting for one.
  EXPECT_TRUE(fs::exists(third)) << "a closed pane's collector stops";
  stopAll();
}

TEST_F(HubTest, TheGateGuardsTheHubAndEveryPaneRoute) {
  HubOptions ho;
  ho.Auth.Mode = "token";
  ho.Auth.Token = "hub-token";
  ho.Build = scriptedFactory(provider_, knobs_);
  hub_ = std::make_unique<Hub>(std::move(ho));
  ASSERT_TRUE(hub_->Open(Background(), a_.string(), "", ""));
  handler_ = hub_->Handler();
  std::vector<std::pair<std::string, std::string>> routes;
  // Turns a route pattern into a concrete request: "GET /x/{y}" with the prefix /rt/r1 becomes GET
  // and /rt/r1/x/abc. The text from the first brace on is replaced by abc.
  auto add = [&](const std::string& pattern, const std::string& prefix) {
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = prefix + pattern.substr(pattern.find(' ') + 1);
    if (size_t brace = path.find('{'); brace != std::string::npos) path = path.substr(0, brace) + "abc";
    routes.emplace_back(method, path);
  };
  for (const auto& p : hub_->Patterns()) add(p, "");
  for (const auto& p : hub_->Get("r1")->Server->routes().Patterns()) add(p, "/rt/r1");
  // Without a floor on the count, an empty pattern list would let the loop below pass without
  // checking anything.
  ASSERT_GT(routes.size(), 20u);
  for (const auto& [method, path] : routes) {
    // These four GET pages are excused from the 401. They are still called, but their answers are
    // not judged; the remaining routes, on the hub and under the pane, must refuse a request
    // without a token.
    bool public_page = method == "GET" && (path == "/rt/r1/" || path == "/rt/r1/assets/logo-wordmark.svg" ||
                                           path == "/rt/r1/sessions/abc" || path == "/rt/r1/assets/page/abc");
    auto got = call(method, path, "{}");
    if (public_page) continue;  // the page itself asks for the token
    EXPECT_EQ(got.status, 401) << method << " " << path;
    EXPECT_EQ(got.body, "Unauthorized\n") << path;
  }
  Request ok = MakeRequest("GET", "/runtimes");
  // The right token in the cookie opens the pane list, which shows that the 401s above come from
  // the missing token and not from a gate that refuses everything.
  ok.Header.Set("Cookie", "quillmot_token=hub-token");
  Recorder rec(false);
  handler_(rec, ok);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(hub_->AuthMode(), "token");
}

TEST_F(HubTest, PaneLimit) {
  // Zero and negative values fall back to 8, 100 is cut to 32 and 5 is taken as it stands.
  // maxRuntimes follows each rewrite of the file, so its result must not be cached across calls.
  for (auto [value, want] : std::vector<std::pair<std::string, int>>{{"0", 8}, {"-3", 8}, {"100", 32}, {"5", 5}}) {
    writeConfig("[desktop]\nmax_panes = " + value + "\n");
    EXPECT_EQ(Hub::maxRuntimes(), want) << value;
  }
  writeConfig("[desktop]\nmax_panes = 1\n");
  makeHub();
  auto refused = call("POST", "/runtimes", fmt::format(R"({{"root":"{}"}})", b_.string()));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            R"({"code":"hub.too_many_panes","error":"already driving 1 sessions — close one first","params":{"max":1}})"
            "\n");
  // The adopted pane fills the single slot, and a missing folder also gets 409: the pane count is
  // checked before the folder.
  EXPECT_EQ(call("POST", "/runtimes", R"({"root":"/no/such/folder"})").status, 409);
  Recorder plain(false);
  handler_(plain, MakeRequest("POST", "/runtimes", "{}", "text/plain"));
  EXPECT_EQ(plain.status, 415);
  Recorder bad(false);
  // The media type matches in another letter case and with a charset parameter. The broken body
  // then gives 400 although the hub is full, so the body is parsed before the count is checked.
  handler_(bad, MakeRequest("POST", "/runtimes", "{", "Application/JSON; charset=utf-8"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(HubTest, RememberedWorkspaces) {
  EXPECT_TRUE(Workspaces().empty());
  // New folders go to the front and the list keeps 32. Of the 34 added, /w/0 and /w/1 fall off,
  // leaving /w/33 down to /w/2.
  for (int i = 0; i < 34; ++i) rememberWorkspace(fmt::format("/w/{}", i));
  auto list = Workspaces();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front(), "/w/33");
  EXPECT_EQ(list.back(), "/w/2");
  rememberWorkspace("/w/10");  // known: keeps its place
  EXPECT_EQ(Workspaces(), list);
  // list is a copy taken earlier, so removing entries does not disturb the loop. Forgetting the
  // last folder leaves the JSON value null in the file, not an empty array, and Workspaces must
  // read that as no folders.
  for (const auto& d : list) forgetWorkspace(d);
  std::ifstream in(workspacesPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "null");
  EXPECT_TRUE(Workspaces().empty());

  // Panes opening at once lose no folder.
  std::vector<std::thread> ts;
  // i is captured by value because the loop variable changes while the threads start. Adding a
  // folder means reading the stored list and writing it back, so two unguarded calls could
  // overwrite each other's entry.
  for (int i = 0; i < 8; ++i) ts.emplace_back([i] { rememberWorkspace(fmt::format("/p/{}", i)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Workspaces().size(), 8u);
}

TEST_F(HubTest, WorkspaceSwitchRebuildsThePaneInPlace) {
  makeHub();
  // A switch keeps this pane object and its id but puts a new controller in its server. A
  // controller pointer taken before a switch therefore refers to the old runtime, and ctl() has to
  // be asked again.
  auto r1 = hub_->Get("r1");
  auto before = r1->Server->ctl();
  int builds = knobs_.builds;
  // The path is sent with a blank on both sides, and the answer shows it trimmed.
  auto moved = call("POST", "/workspace", fmt::format(R"({{"path":" {} "}})", b_.string()));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, fmt::format(R"({{"workspaceRoot":"{}"}})", b_.string()) + "\n");
  EXPECT_EQ(hub_->Get("r1"), r1);
  EXPECT_NE(r1->Server->ctl(), before);
  EXPECT_EQ(r1->Server->ctl()->Queries().WorkspaceRoot(), b_.string());
  EXPECT_EQ(r1->Server->ctl()->SessionDir(), SessionDirFor(b_.string()));
  EXPECT_EQ(knobs_.builds, builds + 1);
  // The same folder again builds nothing.
  EXPECT_EQ(call("POST", "/workspace", fmt::format(R"({{"path":"{}"}})", b_.string())).status, 200);
  EXPECT_EQ(knobs_.builds, builds + 1);

  auto ws = nlohmann::json::parse(call("GET", "/workspaces").body);
  EXPECT_EQ(ws["current"], b_.string());
  EXPECT_EQ(ws["canSwitch"], true);
  EXPECT_EQ(ws["canIsolate"], false);
  ASSERT_EQ(ws["recents"].size(), 0u) << ws.dump();

  EXPECT_EQ(call("POST", "/workspace", R"({"path":"/no/such"})").body, "/no/such: No such file or directory\n");
  EXPECT_EQ(call("POST", "/workspace", R"({"path":""})").body, "missing path\n");

  // While a turn runs the pane stays where it is.
  provider_.Enqueue(testing::ScriptedTurn().TextDeltas({"a", "b", "c"}).EventDelay(std::chrono::milliseconds(700)));
  EXPECT_EQ(call("POST", "/submit", R"({"input":"slow"})").status, 202);
  // Waiting until the turn runs keeps the switch request from arriving before it. The 700 ms event
  // delay then holds the turn open long enough for the request to meet it.
  ASSERT_TRUE(waitFor([&] { return r1->Server->ctl()->Turns().Running(); }));
  auto busy = call("POST", "/workspace", fmt::format(R"({{"path":"{}"}})", a_.string()));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(
      busy.body,
      R"({"code":"busy.change_workspace","error":"cannot change the workspace while active work or background jobs are running"})"
      "\n");
  EXPECT_EQ(r1->Server->ctl()->Queries().WorkspaceRoot(), b_.string());
  // The turn has to be over before the job part starts, or the next 409 could come from the turn.
  ASSERT_TRUE(waitFor([&] { return !r1->Server->ctl()->Turns().Running(); }));

  // So it does while a background job of the session runs, with no turn running.
  auto c = r1->Server->ctl();
  // A turn has run by now, so there is a session path. Its branch id is the key the job is filed
  // under, which ties the job to this controller's session.
  ASSERT_FALSE(c->SessionPath().empty());
  std::atomic<bool> release{false};
  auto job = knobs_.jobs->StartForSession(store::BranchID(c->SessionPath()), "bash", "sleep",
                                          [&](const Context& ctx, const jobs::Writer&) {
                                            // Runs until the test sets release or the job's
                                            // context is done, so the job lasts as long as the
                                            // check needs and no sleep has to be guessed.
                                            while (!release && !ctx.Done())
                                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                            return jobs::RunResult{};
                                          });
  ASSERT_TRUE(waitFor([&] { return !c->Queries().Jobs().empty(); }));
  auto jobBusy = call("POST", "/workspace", fmt::format(R"({{"path":"{}"}})", a_.string()));
  EXPECT_EQ(jobBusy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(jobBusy.body)["code"], "busy.change_workspace");
  EXPECT_EQ(r1->Server->ctl(), c) << "the controller whose job runs stays open";
  release = true;
  ASSERT_TRUE(waitFor([&] { return c->Queries().Jobs().empty(); }));
  EXPECT_EQ(call("POST", "/workspace", fmt::format(R"({{"path":"{}"}})", a_.string())).status, 200);
}

TEST_F(HubTest, IsolatedSwitchLandsInANewWorktree) {
  if (!gitcmd::Available()) GTEST_SKIP() << "git is not installed";
  // The first element spells out its type so that the list's type can be deduced; bare inner
  // braces alone would not do. Name and email are set in the repository because a commit needs an
  // author and the test home may not supply one.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                        {"config", "user.email", "t@example.com"},
                                        {"config", "user.name", "t"}}) {
    auto cmd = gitcmd::CommandWithConfig(Background(), a_.string(), {}, args);
    ASSERT_TRUE(cmd->Run().IsNil());
  }
  // A worktree is checked out from a commit, so the repository needs one. f.txt is part of it, and
  // finding the file in the new root later proves a real checkout.
  std::ofstream(a_ / "f.txt") << "x\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "."}, {"commit", "-q", "-m", "one"}}) {
    auto cmd = gitcmd::CommandWithConfig(Background(), a_.string(), {}, args);
    ASSERT_TRUE(cmd->Run().IsNil());
  }
  makeHub();
  auto ws = nlohmann::json::parse(call("GET", "/workspaces").body);
  EXPECT_EQ(ws["canIsolate"], true);
  EXPECT_FALSE(ws.contains("isolated"));
  // With isolate set the given path is not followed: the new root lies in the worktree storage,
  // not at /ignored.
  auto moved = call("POST", "/workspace", R"({"isolate":true,"path":"/ignored"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  std::string root = nlohmann::json::parse(moved.body)["workspaceRoot"];
  std::string storage = config::storageRootDir("worktrees");
  EXPECT_TRUE(root.starts_with(storage + "/")) << root;
  EXPECT_EQ(fs::path(root).filename(), "a");
  EXPECT_TRUE(fs::exists(fs::path(root) / "f.txt"));
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/workspaces").body)["isolated"], true);

  auto head = gitcmd::CommandWithConfig(Background(), root, {}, {"symbolic-ref", "--short", "HEAD"});
  std::string branch;
  head->Stdout = [&](std::string_view s) { branch.append(s); };
  ASSERT_TRUE(head->Run().IsNil());
  // After the fixed start come eight digits, six digits and ten hex digits. The newline belongs to
  // git's output and is matched here because branch is not trimmed.
  EXPECT_TRUE(std::regex_search(branch, std::regex(R"(^quillmot/vedidadu-\d{8}-\d{6}-[0-9a-f]{10}\n$)"))) << branch;

  // A folder that cannot be isolated answers 422 with the check's message.
  ASSERT_EQ(call("POST", "/workspace", fmt::format(R"({{"path":"{}"}})", b_.string())).status, 200);
  // Isolation starts from the pane's current folder, which is why the pane was first moved to b_,
  // a folder in no repository.
  auto refused = call("POST", "/workspace", R"({"isolate":true})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.starts_with("project folder is not inside a Git repository")) << refused.body;
}

// A pane's prefix comes off the path and target; the body reaches the pane as
// it was sent, and the outer request has it again afterwards, also when the
// pane's handler throws.
TEST(StripPrefix, ThePaneSeesTheBodyItWasSentAndTheCallerKeepsIt) {
  std::string seenPath, seenTarget, seenBody;
  const void* seenData = nullptr;
  bool fail = false;
  // Records what the inner handler was given. The body is kept as a copy, to compare its content,
  // and as an address, to tell a shared buffer from a copied one.
  Handler strip = stripPrefix("/rt/p1", [&](ResponseWriter& w, const Request& r) {
    seenPath = r.Path;
    seenTarget = r.Target;
    seenBody = r.Body;
    seenData = r.Body.data();
    if (fail) throw std::runtime_error("pane failed");
    w.WriteHeader(204);
  });
  // The prefix must end at a slash or a query. /rt/p1?x=1 leaves an empty path, which becomes "/"
  // with the target "/?x=1". /rt/p10/status begins with the same letters but names another pane,
  // so it gets 404.
  const struct {
    std::string target, wantPath, wantTarget;
    int status;
  } cases[] = {
      {"/rt/p1/appearance/wallpaper", "/appearance/wallpaper", "/appearance/wallpaper", 204},
      {"/rt/p1?x=1", "/", "/?x=1", 204},
      {"/rt/p10/status", "", "", 404},
  };
  // 3 << 20 is 3145728 bytes, far more than a string object stores inside itself, so moving the
  // body keeps its address while a copy would show a different one.
  const std::string upload(3 << 20, 'Q');
  for (const auto& c : cases) {
    Request r = MakeRequest("POST", c.target, upload);
    const void* data = r.Body.data();
    // Cleared for each case, because the 404 case does not reach the inner handler and would
    // otherwise show the values of the case before it.
    seenPath = seenTarget = "";
    Recorder w;
    strip(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(seenPath, c.wantPath);
    EXPECT_EQ(seenTarget, c.wantTarget);
    if (c.status == 204) {
      EXPECT_EQ(seenBody, upload);
      EXPECT_EQ(seenData, data) << "the body is shared, not copied";
    }
    EXPECT_EQ(r.Body, upload) << c.target;
  }
  // strip's inner handler holds fail by reference, so the wrapper built above now throws. Giving
  // the body back must therefore not depend on a normal return.
  fail = true;
  Request r = MakeRequest("POST", "/rt/p1/x", upload);
  Recorder w;
  EXPECT_THROW(strip(w, r), std::runtime_error);
  EXPECT_EQ(r.Body, upload);
}

// The child half of ResumeStoredSessions, which starts this binary again with the test name and
// role given here. Changing either one means changing the SpawnSelf call as well.
TEST(LeaseChild, HubHolder) {
  if (testing::ChildRole() != "hub-lease-holder") GTEST_SKIP() << "runs only as a multi-process child";
  auto lease = store::TryAcquireSessionLease(platform::Getenv("QM_LEASE_SESSION"));
  ASSERT_TRUE(lease);
  // Reported after the lease is taken, because the parent goes on as soon as it reads the line.
  // The lease object lives until the test ends, so the sleep keeps it held until the parent kills
  // this process.
  testing::ChildReport("held");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(HubTest, ResumeStoredSessions) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  makeHub();
  auto r1 = hub_->Get("r1");
  std::string dir = SessionDirFor(a_.string());
  fs::create_directories(dir);
  // Saves a session of one message in the pane's session folder and returns its path. A failed
  // save is noted with EXPECT, since ASSERT cannot be used in a lambda that returns a value.
  auto stored = [&](const std::string& name, const std::string& text) {
    std::string path = (fs::path(dir) / name).string();
    auto s = std::make_shared<agent::Session>(std::vector<provider::Message>{userMessage(text)});
    EXPECT_TRUE(s->Save(path)) << path;
    return path;
  };
  std::string one = stored("one.jsonl", "first conversation");
  auto ok = call("POST", "/resume", fmt::format(R"({{"path":"{}"}})", one));
  ASSERT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(r1->Server->ctl()->SessionPath(), one);
  ASSERT_EQ(r1->Server->ctl()->History().size(), 1u);
  EXPECT_EQ(r1->leases->HeldPath(), store::CanonicalSessionPath(one));

  // A pane opened for a stored session shows it; asking again gives the same pane.
  std::string two = stored("two.jsonl", "second");
  auto opened = hub_->Open(Background(), "", two, "");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->Server->ctl()->SessionPath(), two);
  EXPECT_EQ((*hub_->Open(Background(), "", two, ""))->ID, (*opened)->ID);

  // Links inside the folder that lead outside, the folder itself, bad names.
  fs::path outside = fs::path(this->dir()) / "elsewhere";
  fs::create_directories(outside);
  std::string far = (outside / "far.jsonl").string();
  auto s = std::make_shared<agent::Session>(std::vector<provider::Message>{userMessage("x")});
  ASSERT_TRUE(s->Save(far));
  // Both links sit in the session folder and differ in their target. link.jsonl resolves to a file
  // outside and gets 403, while inside.jsonl resolves to one.jsonl and is accepted below, so the
  // resolved path decides.
  fs::create_symlink(far, fs::path(dir) / "link.jsonl");
  fs::create_symlink(one, fs::path(dir) / "inside.jsonl");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format(R"({{"path":"{}/link.jsonl"}})", dir), 403, "path outside session dir\n"},
           {fmt::format(R"({{"path":"{}"}})", dir), 400, "invalid session path\n"},
           {fmt::format(R"({{"path":"{}/none.jsonl"}})", dir), 400, "invalid session path\n"},
           {fmt::format(R"({{"path":"{}/one.events.jsonl"}})", dir), 400, "invalid session path\n"},
           {"{}", 400,
            R"({"code":"request.missing_field","error":"missing path","params":{"field":"path"}})"
            "\n"},
       }) {
    auto got = call("POST", "/resume", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body, c.answer) << c.body;
  }
  EXPECT_EQ(call("POST", "/resume", fmt::format(R"({{"path":"{}/inside.jsonl"}})", dir)).status, 204);
  // A key in another letter case is the same key.
  auto folded = call("POST", "/resume", fmt::format(R"({{"Path":"{}"}})", one));
  EXPECT_EQ(folded.status, 204) << folded.body;

  std::string three = stored("three.jsonl", "third");
  ASSERT_TRUE(store::MarkCleanupPending(three, "delete"));
  EXPECT_EQ(call("POST", "/resume", fmt::format(R"({{"path":"{}"}})", three)).body,
            R"({"code":"session.pending_cleanup","error":"session is pending cleanup"})"
            "\n");

  // Another process writes four: the pane keeps its session and lease.
  std::string four = stored("four.jsonl", "fourth");
  ASSERT_EQ(call("POST", "/resume", fmt::format(R"({{"path":"{}"}})", one)).status, 204);
  auto child =
      testing::ChildProcess::SpawnSelf("LeaseChild.HubHolder", "hub-lease-holder", {{"QM_LEASE_SESSION", four}});
  // Posting before the child has reported would race with its lease, and the resume might win.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");
  auto busy = call("POST", "/resume", fmt::format(R"({{"path":"{}"}})", four));
  EXPECT_EQ(busy.status, 409);
  auto reason = nlohmann::json::parse(busy.body);
  EXPECT_EQ(reason["code"], "session.in_use");
  EXPECT_TRUE(reason["error"].get<std::string>().ends_with("; close the other Quillmot window or process first"));
  EXPECT_FALSE(reason.contains("params"));
  EXPECT_EQ(r1->Server->ctl()->SessionPath(), one);
  EXPECT_EQ(r1->leases->HeldPath(), store::CanonicalSessionPath(one));
  child.Kill(SIGKILL);
  child.Wait();
}

TEST_F(HubTest, AStoredSessionNamesItsWorkspace) {
  std::string dir = (this->dir() / "sessions").string();
  fs::create_directories(dir);
  std::string path = dir + "/s.jsonl";
  EXPECT_EQ(workspaceRootForSession(path), "") << "no metadata";
  store::BranchMeta meta;
  meta.ID = "s";
  meta.WorkspaceRoot = " " + b_.string() + " ";
  ASSERT_TRUE(store::saveBranchMeta(path, false, meta));
  EXPECT_EQ(workspaceRootForSession("  " + path + " "), b_.string());
  // A pane opened for that session runs in its workspace.
  makeHub();
  auto s = std::make_shared<agent::Session>(std::vector<provider::Message>{userMessage("x")});
  std::string stored = SessionDirFor(b_.string()) + "/t.jsonl";
  fs::create_directories(SessionDirFor(b_.string()));
  ASSERT_TRUE(s->Save(stored));
  // meta still carries the padded root, so the Root check below also covers the trimming. Open is
  // given no root here and has to take it from the session's metadata.
  meta.ID = "t";
  ASSERT_TRUE(store::saveBranchMeta(stored, false, meta));
  auto opened = hub_->Open(Background(), "", stored, "");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->Root, b_.string());
  EXPECT_EQ((*opened)->Server->ctl()->SessionPath(), stored);
}

TEST_F(HubTest, RewindRoutes) {
  std::vector<std::string> calls;
  knobs_.rewind.Prepare = [&](int64_t turn, int scope) -> Result<std::string> {
    calls.push_back(fmt::format("prepare {} {}", turn, scope));
    if (turn == 9) return std::unexpected(Errorf("no checkpoint for turn 9"));
    // The turn number selects the plan: 2 has partial coverage, 3 full coverage with a gap, 4
    // cannot restore files, and 1 is complete. The route works out requiresConfirmation from such
    // fields.
    nlohmann::ordered_json plan = {
        {"planId", "p1"}, {"turn", turn}, {"scope", scope}, {"coverage", turn == 2 ? "partial" : "full"}};
    if (turn == 3) plan["coverageGaps"] = {"shell"};
    plan["canFiles"] = turn != 4;
    return plan.dump();
  };
  knobs_.rewind.Commit = [&](std::string_view id) -> Result<std::string> {
    calls.push_back(fmt::format("commit {}", id));
    return std::string(R"({"ok":true,"transactionId":"t1"})");
  };
  knobs_.rewind.CommitFile = [&](std::string_view id, std::string_view res) -> Result<std::string> {
    calls.push_back(fmt::format("file {} [{}]", id, res));
    return std::string(R"({"ok":true})");
  };
  makeHub();
  struct Case {
    std::string body;
    std::string scope;  // as the controller got it
    bool confirm;
  };
  // Scope names match exactly: code is 0, conversation is 1, and BOTH, Code or no scope at all end
  // up as 2. Partial coverage or a gap asks for confirmation when files are in scope: turn 2 with
  // conversation needs none, turn 3 with code does, turns 1 and 4 with code do not.
  for (const Case& c : std::vector<Case>{{R"({"turn":2,"scope":"both"})", "2", true},
                                         {R"({"turn":2,"scope":"BOTH"})", "2", true},
                                         {R"({"turn":2})", "2", true},
                                         {R"({"turn":2,"scope":"Code"})", "2", true},
                                         {R"({"turn":2,"scope":"code"})", "0", true},
                                         {R"({"turn":2,"scope":"conversation"})", "1", false},
                                         {R"({"turn":3,"scope":"code"})", "0", true},
                                         {R"({"turn":1,"scope":"code"})", "0", false},
                                         {R"({"turn":4,"scope":"code"})", "0", false}}) {
    auto got = call("POST", "/rewind/prepare", c.body);
    ASSERT_EQ(got.status, 200) << got.body;
    auto plan = nlohmann::json::parse(got.body);
    EXPECT_EQ(plan["requiresConfirmation"], c.confirm) << c.body;
    EXPECT_TRUE(calls.back().ends_with(" " + c.scope)) << c.body << " " << calls.back();
  }
  EXPECT_EQ(call("POST", "/rewind/prepare", R"({"turn":-1})").body,
            R"({"code":"request.missing_field","error":"missing turn","params":{"field":"turn"}})"
            "\n");
  EXPECT_EQ(call("POST", "/rewind/prepare", R"({"turn":9})").body, "no checkpoint for turn 9\n");
  EXPECT_EQ(call("POST", "/rewind/commit", "{}").status, 400);

  // The files stay rewound when the snapshot fails; the client hears 500.
  auto committed = call("POST", "/rewind/commit", R"({"planId":"p1"})");
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, R"({"ok":true,"transactionId":"t1"})"
                            "\n");
  provider_.Enqueue(testing::ScriptedTurn().Text("ok").Usage(1, 1));
  auto r1 = hub_->Get("r1")->Server->ctl();
  ASSERT_EQ(call("POST", "/submit", R"({"input":"make a session path"})").status, 202);
  // The session path is needed to put a folder in its place, and the turn must be over so that it
  // does not write the transcript meanwhile.
  ASSERT_TRUE(waitFor([&] { return !r1->Turns().Running() && !r1->SessionPath().empty(); }));
  // A folder where the transcript goes: the snapshot cannot be written.
  const std::string transcript = r1->SessionPath();
  std::filesystem::remove(transcript);
  // The folder gets a child so that it is not empty: a file can neither be opened for writing at
  // this path nor be renamed over it.
  std::filesystem::create_directories(std::filesystem::path(transcript) / "blocked");
  auto failed = call("POST", "/rewind/commit", R"({"planId":"p1"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.body.empty());
  EXPECT_EQ(calls.back(), "commit p1");

  // Blanks around the resolution are trimmed, a missing one is passed on as empty, and an unknown
  // word such as keep is refused with 400.
  EXPECT_EQ(call("POST", "/rewind/file/commit", R"({"planId":"f1","resolution":" keep_current "})").status, 200);
  EXPECT_EQ(calls.back(), "file f1 [keep_current]");
  EXPECT_EQ(call("POST", "/rewind/file/commit", R"({"planId":"f1"})").status, 200);
  EXPECT_EQ(calls.back(), "file f1 []");
  auto bad = call("POST", "/rewind/file/commit", R"({"planId":"f1","resolution":"keep"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["code"], "request.bad_value");
  // Undo has no controller operation in this build yet.
  EXPECT_EQ(call("POST", "/rewind/undo", R"({"transactionId":"t1"})").status, 500);
}

}  // namespace
}  // namespace qm::serve
