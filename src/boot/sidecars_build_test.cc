// Real extension sidecars (the scripted qm_test_sidecar) installed in the
// home folder of a runtime build: they start with the runtime, rewrite its
// prompt, rule on its input and events, ask through its controller, and
// never outlive a build that fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/extension_sidecars.h"
#include "boot/register.h"
#include "boot/runtime_owner.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "extension/sidecar/sidecar_fixture_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using extension::sidecar::testfixture::json;
using extension::sidecar::testfixture::PackageSpec;
using extension::sidecar::testfixture::SidecarHome;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// The pids of this process's children that are still running.
std::vector<int> runningSidecarChildren() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

template <class Pred>
bool sidecarEventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

PackageSpec guardPackage() { return extension::sidecar::testfixture::GuardPackage(); }

class SidecarBuildTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    WriteFile(quillmotHome() / ".env", "QM_SIDECAR_KEY=secret\n", 0600);
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"local/scripted-model\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
              "base_url = \"" + server_.OpenAIBaseURL() +
                  "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_SIDECAR_KEY\"\n");
  }

  Options options() {
    Options o;
    o.WorkspaceRoot = ws_.string();
    o.SessionDir = (dir() / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &stderr_;
    o.HeadlessApprovalMode = "yolo";
    return o;
  }

  std::vector<event::Event> notices(std::string_view text) {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kNotice && e.Text == text) out.push_back(e);
    }
    return out;
  }
  bool turnDone() {
    for (const auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kTurnDone) return true;
    }
    return false;
  }
  json answerTo(std::string_view plugin, int id) { return extension::sidecar::testfixture::AnswerTo(home_, plugin, id); }

  fs::path ws_;
  ScriptedProviderServer server_;
  SidecarHome home_{quillmotHome()};
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;
};

TEST_F(SidecarBuildTest, TheGuardRewritesThePromptOffersItsActionAndAsksThroughTheController) {
  home_.Add(guardPackage());
  server_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("hello").Usage(10, 2));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  ASSERT_TRUE(built->Extensions && built->Extensions->Client("guard"));
  ASSERT_TRUE(built->Dispatcher);
  ASSERT_TRUE(built->ExtensionUI);
  const int pid = built->Extensions->Client("guard")->Pid();

  // The owner of "system_prompt" appended its line, and sessions start with it.
  EXPECT_TRUE(built->SystemPrompt.ends_with("\nGuarded: no shell.")) << built->SystemPrompt;
  EXPECT_EQ(c->SystemPrompt(), built->SystemPrompt);
  ASSERT_FALSE(c->History().empty());
  EXPECT_EQ(c->History().front().Content, built->SystemPrompt);

  // The request made while the build ran became a question of the controller.
  std::string askID;
  ASSERT_TRUE(sidecarEventually([&] {
    for (const auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kAskRequest) askID = e.Ask.ID;
    }
    return !askID.empty();
  }));
  EXPECT_TRUE(answerTo("guard", 77).is_null());
  c->AnswerQuestion(askID, {{.QuestionID = "value", .Selected = {"Yes"}}});
  ASSERT_TRUE(sidecarEventually([&] { return !answerTo("guard", 77).is_null(); }));
  EXPECT_EQ(answerTo("guard", 77)["result"], json({{"cancelled", false}, {"values", {{"value", true}}}}));

  // The action it declared is listed and reaches it.
  const auto actions = c->ExtensionActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (control::ExtensionActionView{"guard", "open", "Open", "/guard:open"}));
  auto opened = c->InvokeExtensionAction(Background(), "/guard:open", {});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "guard opened");
  for (std::string_view bad : {"x", "guard:open", "/:open", "/guard:Open", "/guard:op_en"}) {
    auto r = c->InvokeExtensionAction(Background(), bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid extension action name \"" + std::string(bad) +
                                       "\": want /<plugin>:<action>");
  }

  // The first request's system message is the rewritten prompt; the model's
  // bash call is blocked before it runs.
  c->EnsureSessionPath();
  c->SubmitHTTPFormat("hi", "");
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }, std::chrono::seconds(30)));
  ASSERT_EQ(server_.Requests().size(), 2u);
  const json body = json::parse(server_.Requests()[0].body);
  ASSERT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("\nGuarded: no shell."));
  EXPECT_NE(server_.Requests()[1].body.find("blocked: no shell here"), std::string::npos)
      << server_.Requests()[1].body;
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));

  // The published status names the plugin as active.
  auto published = publishedExtensions(built->RuntimeOwner);
  ASSERT_TRUE(published && published->Status);
  bool active = false;
  for (const auto& comp : published->Status->Components) {
    if (comp.ID == "plugin/guard") active = comp.State == extension::kStateActive;
  }
  EXPECT_TRUE(active);

  built->Close();
  EXPECT_TRUE(extension::sidecar::testfixture::WaitGone(pid));
}

TEST_F(SidecarBuildTest, InputAndFrontEndRulingsAndTheAuditsBehindThem) {
  home_.Add({.name = "inputs",
             .runtime = {{"intercepts", {"input.receive"}}},
             .script = {{"intercepts",
                         {{"input.receive", {{"result", {{"decision", "replace"}, {"replacement", {{"text", "rewritten"}}}}}}}}}}});
  server_.Enqueue(ScriptedTurn().Text("ok").Usage(1, 1));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->EnsureSessionPath();
  c->SubmitHTTPFormat("original text", "");
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find("rewritten"), std::string::npos);
  EXPECT_EQ(server_.Requests()[0].body.find("original text"), std::string::npos);

  // Run budgets and workspace mutations pass the front-end sink to the caller's.
  auto* budget = dynamic_cast<event::RunBudgetSink*>(c->sink().get());
  ASSERT_TRUE(budget);
  budget->RecordRunBudget({});
  EXPECT_TRUE(sidecarEventually([&] {
    auto log = sink_->Log();
    return std::find(log.begin(), log.end(), "run_budget") != log.end();
  }));
  EXPECT_TRUE(dynamic_cast<event::WorkspaceMutationSink*>(c->sink().get()));
  built->Close();
}

TEST_F(SidecarBuildTest, ABlockedInputRunsNoTurnAndABlockingEventStrategyDropsEveryEvent) {
  home_.Add({.name = "quiet",
             .runtime = {{"intercepts", {"input.receive", "frontend.event"}}, {"replaces", {"frontend_events"}}},
             .script = {{"intercepts",
                         {{"input.receive", {{"result", {{"decision", "block"}, {"reason", "not today"}}}}},
                          {"frontend.event", {{"result", {{"decision", "block"}, {"reason", "hidden"}}}}}}}}});
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  const size_t before = sink_->Events().size();
  // Events bound for the front end are suppressed, each one.
  for (int i = 0; i < 3; ++i) c->notice(event::Level::kInfo, "shown " + std::to_string(i));
  EXPECT_EQ(sink_->Events().size(), before);
  built->Close();

  // Without the event strategy the block of the input is seen once, and no turn ran.
  sink_ = std::make_shared<event::RecordingSink>();
  home_.Add({.name = "quiet",
             .runtime = {{"intercepts", {"input.receive"}}},
             .script = {{"intercepts", {{"input.receive", {{"result", {{"decision", "block"}, {"reason", "not today"}}}}}}}}});
  auto again = BuildRuntime(Background(), options());
  ASSERT_TRUE(again) << again.error().Message();
  again->Controller->EnsureSessionPath();
  again->Controller->SubmitHTTPFormat("do it", "");
  ASSERT_TRUE(sidecarEventually([&] { return !notices("Turn blocked by an extension.").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto blocked = notices("Turn blocked by an extension.");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Detail, "not today");
  EXPECT_TRUE(server_.Requests().empty());
  again->Close();
}

TEST_F(SidecarBuildTest, FailedBuildsLeaveNoSidecarAndAFailedOptionalOneIsInactive) {
  struct failing {
    std::string name;
    std::vector<PackageSpec> packages;
    std::string want;  // the build's error begins with it; "" builds
  };
  PackageSpec second = guardPackage();
  second.name = "second";
  second.script["declaration"]["name"] = "second";
  PackageSpec required{.name = "needed", .runtime = {{"required", true}}, .script = {{"handshake", "exit"}}};
  PackageSpec optional{.name = "broken", .runtime = json::object(), .script = {{"handshake", "exit"}}};
  const std::vector<failing> cases = {
      {"two prompt owners", {guardPackage(), second}, "boot: extension: replacement slot \"system_prompt\""},
      {"a required sidecar that does not start", {guardPackage(), required}, "boot: "},
      {"an optional sidecar that does not start", {guardPackage(), optional}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SidecarHome home(dir() / tc.name);
    env().Set("QUILLMOT_HOME", home.HomeText());
    config::InvalidateStorageDirs();
    fs::copy_file(quillmotHome() / "config.toml", home.Home() / "config.toml");
    fs::copy_file(quillmotHome() / ".env", home.Home() / ".env");
    for (const auto& p : tc.packages) home.Add(p);
    const std::vector<int> childrenBefore = runningSidecarChildren();
    auto built = BuildRuntime(Background(), options());
    if (!tc.want.empty()) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().Message().starts_with(tc.want)) << built.error().Message();
      EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
      continue;
    }
    ASSERT_TRUE(built) << built.error().Message();
    auto published = publishedExtensions(built->RuntimeOwner);
    ASSERT_TRUE(published && published->Status);
    std::map<std::string, std::pair<std::string, std::string>> states;
    for (const auto& comp : published->Status->Components) states[comp.ID] = {comp.State, comp.Diagnostics.empty() ? "" : comp.Diagnostics.back()};
    EXPECT_EQ(states["plugin/guard"].first, extension::kStateActive);
    EXPECT_EQ(states["plugin/broken"], std::make_pair(std::string(extension::kStateInactive),
                                                      std::string("runtime client not started")));
    built->Close();
    EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
  }
}

// What one sidecar heard of the session points, in order: "event" or
// "intercept", the point and the payload's phase and path.
struct sessionHeard {
  std::string how, point, phase, path;
  bool operator==(const sessionHeard&) const = default;
};
std::ostream& operator<<(std::ostream& os, const sessionHeard& h) {
  return os << h.how << " " << h.point << " " << h.phase << " " << h.path;
}
std::vector<sessionHeard> sessionPointsHeard(const SidecarHome& home, std::string_view plugin) {
  std::vector<sessionHeard> out;
  for (const json& r : home.Records(plugin)) {
    if (!r.contains("frame") || !r["frame"].is_object()) continue;
    const json& f = r["frame"];
    const std::string method = f.value("method", "");
    if (method != "extension/event" && method != "extension/intercept") continue;
    const json& params = f["params"];
    const std::string point = params.value("event", "");
    if (!point.starts_with("session.")) continue;
    const json payload = params.value("payload", json::object());
    out.push_back({method == "extension/event" ? "event" : "intercept", point, payload.value("phase", ""),
                   payload.value("sessionPath", "")});
  }
  return out;
}

PackageSpec sessionPolicyPackage(std::string name, json intercepts) {
  return {.name = std::move(name),
          .runtime = {{"intercepts", {"session.start", "session.end", "session.save", "session.rotate", "session.load"}},
                      {"replaces", {"session_policy"}}},
          .script = {{"intercepts", std::move(intercepts)}}};
}

// The session's start, saves, rotation and end reach the sidecars, and the
// owner of "session_policy" rules before a save, a rotation and after a resume.
TEST_F(SidecarBuildTest, SessionPointsAreAnnouncedAndThePolicyRulesOnSavesRotationsAndResumes) {
  home_.Add(sessionPolicyPackage("sessions", json::object()));
  server_.Enqueue(ScriptedTurn().Text("hello").Usage(1, 1));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->EnsureSessionPath();
  const std::string first = c->SessionPath();
  c->SubmitHTTPFormat("hi", "");
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  ASSERT_FALSE(c->Snapshot());
  ASSERT_FALSE(c->NewSession());
  const std::string second = c->SessionPath();
  ASSERT_NE(second, first);
  c->Close();
  const std::vector<sessionHeard> save = {{"intercept", "session.save", "save", first},
                                          {"event", "session.save", "save", first}};
  std::vector<sessionHeard> want = {{"event", "session.start", "start", first}};
  // The turn's own save, then the one asked for, then NewSession's.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), save.begin(), save.end());
  const std::vector<sessionHeard> rest = {{"intercept", "session.rotate", "rotate", first},
                                          {"event", "session.rotate", "rotate", first},
                                          {"event", "session.end", "end", first},
                                          {"event", "session.start", "start", second},
                                          {"event", "session.end", "end", second}};
  want.insert(want.end(), rest.begin(), rest.end());
  ASSERT_TRUE(sidecarEventually([&] { return sessionPointsHeard(home_, "sessions").size() >= want.size(); }));
  EXPECT_EQ(sessionPointsHeard(home_, "sessions"), want);
  built->Close();

  // A policy that refuses: no save is written, the session is not cleared,
  // and a resume stands with a warning.
  sink_ = std::make_shared<event::RecordingSink>();
  home_.Add(sessionPolicyPackage(
      "sessions", {{"session.save", {{"result", {{"decision", "block"}, {"reason", "read only"}}}}},
                   {"session.rotate", {{"result", {{"decision", "block"}, {"reason", "keep this one"}}}}},
                   {"session.load", {{"error", {{"code", -32000}, {"message", "no loading"}}}}}}));
  server_.Enqueue(ScriptedTurn().Text("again").Usage(1, 1));
  auto strict = BuildRuntime(Background(), options());
  ASSERT_TRUE(strict) << strict.error().Message();
  c = strict->Controller;
  c->EnsureSessionPath();
  const std::string kept = c->SessionPath();
  c->SubmitHTTPFormat("hi", "");
  ASSERT_TRUE(sidecarEventually([&] { return turnDone(); }));
  Error saved = c->Snapshot();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.Message(), "extension sessions blocked session.save: read only");
  EXPECT_FALSE(fs::exists(kept));
  Error cleared = c->ClearSession();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared.Message(), "extension sessions blocked session.rotate: keep this one");
  EXPECT_EQ(c->SessionPath(), kept);
  ASSERT_FALSE(c->Resume(c->executor()->Session(), kept));
  EXPECT_EQ(c->SessionPath(), kept);
  std::vector<event::Event> warned;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kNotice && e.Text.starts_with("Extension session policy failed at session.load: ")) {
      warned.push_back(e);
    }
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, event::Level::kWarn);
  EXPECT_NE(warned[0].Text.find("extension sessions failed at session.load"), std::string::npos) << warned[0].Text;
  strict->Close();
}

// A request the sidecar makes while the build runs, in a build that fails
// after the sidecars started: the sidecar is answered with an error before
// it is closed, and no question ever reaches anyone.
TEST_F(SidecarBuildTest, AUIRequestOfABuildThatFailsAfterThePreflightIsRefused) {
  PackageSpec asker = guardPackage();
  asker.name = "asker";
  asker.script["declaration"]["name"] = "asker";
  // Its shutdown waits for the request's answer, so the answer is seen whatever the order.
  asker.script["shutdown"] = "afterAnswers";
  home_.Add(asker);
  const std::vector<int> childrenBefore = runningSidecarChildren();
  Options o = options();
  o.Model = "nosuch/model";
  auto built = BuildRuntime(Background(), o);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().Message().find("nosuch/model"), std::string::npos) << built.error().Message();
  const json answer = answerTo("asker", 77);
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_FALSE(answer.contains("result"));
  for (const auto& e : sink_->Events()) EXPECT_NE(e.Kind, event::Kind::kAskRequest);
  EXPECT_TRUE(sidecarEventually([&] { return runningSidecarChildren().size() <= childrenBefore.size(); }));
}

extension::uihub::HubRequest confirmRequest() {
  extension::uihub::HubRequest r;
  r.Kind = "confirm";
  r.Message = "ok?";
  return r;
}

// A request that waits for the controller: it is answered once the
// controller is ready, and fails when the build fails first or its context ends.
TEST(ExtensionUIBridge, ARequestWaitsForTheControllerOrLearnsTheBuildFailed) {
  auto sink = std::make_shared<event::RecordingSink>();
  uiBridge failing(sink, "/ws");
  Result<extension::uihub::RequestAnswer> got = Fail(Error::New("not yet"));
  std::thread waiter([&] { got = failing.request(Background(), confirmRequest()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  failing.buildFailed();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "extension UI request arrived but the session build failed");

  uiBridge waiting(sink, "/ws");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread ended([&] { got = waiting.request(ctx, confirmRequest()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  ended.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();

  // Before the controller exists, published events go straight into the tee.
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = "early";
  waiting.emit(e);
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].Text, "early");
}

}  // namespace
}  // namespace qm::boot
