// The session, model, settings, title, usage and trajectory routes of a pane
// over a real controller and agent, with the scripted provider server.
#include "serve/session_routes.h"
#include "text/rfc3339.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "boot/rebuild.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "fileutil/filesync.h"
#include "control/state/executor.h"
#include "control/lease_keeper.h"
#include "jobs/jobs.h"
#include "platform/env.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/recorder_test.h"
#include "serve/server.h"
#include "serve/titles.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/session.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/provider_server.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/registry.h"

namespace qm::serve {
namespace {

namespace fs = std::filesystem;

// Polls 1500 times, 20 ms apart, so it gives up after about 30 seconds and one last look. It
// reports a timeout as false and fails nothing itself, which is why callers wrap it in
// ASSERT_TRUE. The condition runs many times on the calling thread and should change nothing.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Reads the bytes unchanged. A missing file gives an empty string, so tests that depend on the
// file check that it exists first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a controller for the model a reference resolves to in the user
// configuration; a test may pin the new session's path.
struct Builds {
  int count = 0;
  std::string sessionPath;  // the session a new controller starts on
  // Makes each further build fail before the configuration is read, as long as it is set.
  bool fail = false;
  // Shared by all controllers built from here, so a test can start a job through it that the
  // current controller then lists.
  std::shared_ptr<jobs::Manager> jobs = jobs::NewManager(event::NopSink());
};

// The factory holds a reference to builds, which must outlive it and each server it is given to. A
// field changed by a test takes effect at the next build.
RuntimeFactory configFactory(Builds& builds) {
  return [&builds](const Context&, const RuntimeOptions& o) -> Result<BuildResult> {
    ++builds.count;
    if (builds.fail) return Failf("no such model {}", o.Model);
    // Loaded anew for each build, so a model switch sees the configuration as it is on disk at
    // that moment.
    QM_ASSIGN_OR_RETURN(auto cfg, config::Load());
    // No model asked for means the configured default; the first build of makeServer takes this
    // path.
    std::string ref = o.Model.empty() ? cfg.DefaultModel : o.Model;
    auto entry = config::ResolveModel(cfg, ref);
    if (!entry) return Failf("unknown model {}", ref);
    provider::Config pc;
    pc.Name = entry->Name;
    pc.BaseURL = entry->BaseURL;
    pc.Model = entry->Model;
    QM_ASSIGN_OR_RETURN(auto p, provider::New(entry->Kind, pc));
    auto session = std::make_shared<agent::Session>(std::vector{control::systemMessage("You are a test.")});
    agent::Options ao;
    // Provider and model joined by a slash, such as "scripted/scripted-model", the form in which
    // the routes compare references.
    ao.ModelRef = entry->Name + "/" + entry->Model;
    ao.Gate = std::make_shared<tool::GateSwitch>();
    auto ag = agent::New(p, std::make_shared<tool::Registry>(), session, o.Sink, ao);
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.Sink = o.Sink;
    co.Executor = std::make_shared<control::AgentExecutor>(ag);
    co.SessionDir = o.SessionDir;
    co.WorkspaceRoot = o.WorkspaceRoot;
    co.ModelRef = ao.ModelRef;
    // The label is the model's name alone, without the provider.
    co.Label = entry->Model;
    co.SystemPrompt = "You are a test.";
    co.SessionPath = builds.sessionPath;
    co.Jobs = builds.jobs;
    auto ctrl = control::New(std::move(co));
    // An extension reload's assembly moves the session over itself.
    if (const auto& old = o.Replacing; old && old->Controller) {
      (void)boot::ApplyRuntimeMigration(*ctrl, old->Controller, boot::CaptureRuntimeMigration(*old->Controller));
    }
    // The server's result wraps the boot one, and both point to the same controller.
    BuildResult br;
    br.Controller = ctrl;
    auto assembled = std::make_shared<boot::BuildResult>();
    assembled->Controller = ctrl;
    br.Runtime = assembled;
    return br;
  };
}

// Gives each test a configuration, a workspace, a session folder and two scripted providers of its
// own. Starting the server is a separate step, so that a test can first rewrite the configuration
// or remove the folder.
class SessionRoutesTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    // Has to come before the first build, which creates its provider by the kind "openai".
    provider::adapters::RegisterKinds();
    root_ = dir() / "ws";
    sessions_ = dir() / "sessions";
    fs::create_directories(root_);
    fs::create_directories(sessions_);
    writeConfig("");
  }
  void TearDown() override {
    // Null when a test was skipped or never started a server.
    if (srv_) srv_->ClosePane();
  }

  // The extra text goes between the default model and the first table. In TOML a key after a
  // [[providers]] header belongs to that provider, so top-level settings cannot be put at the end.
  void writeConfig(const std::string& extra) {
    fs::create_directories(quillmotHome());
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        R"(default_model = "scripted/scripted-model"
{}
[[providers]]
name = "scripted"
kind = "openai"
base_url = "{}"
model = "scripted-model"

[[providers]]
name = "second"
kind = "openai"
base_url = "{}"
models = ["m2"]
)",
        extra, provider_.OpenAIBaseURL(), second_.OpenAIBaseURL());
  }

  // The first controller comes from the same factory that later rebuilds use. ASSERT leaves only
  // this function, so after a failed build the test itself goes on without a server.
  void makeServer() {
    auto bc = std::make_shared<Broadcaster>();
    RuntimeOptions ro;
    ro.WorkspaceRoot = root_.string();
    ro.SessionDir = sessions_.string();
    // The broadcaster is both the controller's sink and the server's source of events, so it must
    // be the same object in both places.
    ro.Sink = bc;
    auto built = configFactory(builds_)(Background(), ro);
    ASSERT_TRUE(built) << built.error().Message();
    ServerOptions so;
    // Without authentication the tests can call the routes with no credentials.
    so.Auth.Mode = "none";
    srv_ = Server::New(built->Controller, bc, so);
    srv_->AdoptRuntime(*built);
    // Needed by the routes that rebuild the controller, such as the model switch and the extension
    // reload.
    srv_->SetRuntimeFactory(configFactory(builds_), "v0");
    handler_ = srv_->Handler();
  }

  // Hands the request straight to the handler, with no socket between, and returns what was
  // recorded. An ETag is sent as If-None-Match only when one is given.
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& etag = "") {
    Recorder rec(false);
    auto req = MakeRequest(method, target, body);
    if (!etag.empty()) req.Header.Set("If-None-Match", etag);
    handler_(rec, req);
    return rec;
  }

  // One scripted turn to its end; the session is saved.
  void runTurn(const std::string& input, const std::string& reply) {
    // Queued before the submit, since the turn may ask the provider as soon as it is accepted.
    provider_.Enqueue(testing::ScriptedTurn().Text(reply).Usage(10, 5));
    ASSERT_EQ(call("POST", "/submit", nlohmann::json{{"input", input}}.dump()).status, 202);
    ASSERT_TRUE(waitFor([&] {
      auto c = srv_->ctl();
      // The path and the history are asked for as well, because a turn that is not running does
      // not by itself show that anything was kept.
      return !c->Turns().Running() && !c->SessionPath().empty() && c->History().size() >= 2;
    }));
  }

  // A body that is not JSON throws here and so fails the test.
  nlohmann::json trajectory() { return nlohmann::json::parse(call("GET", "/trajectory").body); }

  // Two servers, so that a test can tell by the recorded requests which provider a turn went to.
  testing::ScriptedProviderServer provider_, second_;
  // Declared before the server: members are destroyed in reverse order, so the server and its
  // factory go before the object they refer to.
  Builds builds_;
  ServerPtr srv_;
  Handler handler_;
  fs::path root_, sessions_;
};

// Follows one session through the reading routes: the history with its ETag, the listing with a
// title made in the background, the title file on disk and the wire log.
TEST_F(SessionRoutesTest, HistorySessionsTitlesAndTrajectory) {
  makeServer();
  EXPECT_EQ(call("GET", "/trajectory").body, "[]\n") << "nothing saved yet";
  // The first line is the label of a pasted text. The preview and the title request below must
  // both leave it out.
  runTurn("[Pasted text #2 · 40 lines]\nHelp me fix the login loop", "Sure.");

  auto first = call("GET", "/history");
  ASSERT_EQ(first.status, 200);
  std::string tag = first.header.Get("ETag");
  ASSERT_FALSE(tag.empty());
  auto history = nlohmann::json::parse(first.body);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.back()["role"], "assistant");
  // The same tag on unchanged content gives 304 instead of the body.
  EXPECT_EQ(call("GET", "/history", "", tag).status, 304);

  // The first listing schedules the title; the preview stands in meanwhile.
  provider_.Enqueue(testing::ScriptedTurn().Text("\"Fix the login loop\"").Usage(3, 4));
  // The answer does not wait for the model, so this listing still shows the preview. The scripted
  // title was queued first because the background call may start right away.
  auto listed = nlohmann::json::parse(call("GET", "/sessions").body);
  ASSERT_EQ(listed.size(), 1u);
  std::string path = srv_->ctl()->SessionPath();
  EXPECT_EQ(listed[0]["name"], fs::path(path).stem().string());
  EXPECT_EQ(listed[0]["path"], path);
  EXPECT_EQ(listed[0]["current"], true);
  EXPECT_TRUE(text::ParseRFC3339(listed[0].value("modTime", ""))) << listed[0].dump();
  EXPECT_EQ(listed[0]["title"], "Help me fix the login loop");
  ASSERT_TRUE(srv_->titles()->hasProvider());
  ASSERT_TRUE(waitFor([&] { return srv_->titles()->pending() == 0; }));
  // One request for the turn and one for the title.
  ASSERT_EQ(provider_.Requests().size(), 2u);

  fs::path cache = sessions_ / ".session-titles.json";
  ASSERT_TRUE(fs::exists(cache));
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask leaves the permission bits; only the owner may read or write the titles.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = nlohmann::json::parse(slurp(cache));
  std::string key = fs::path(path).filename().string();
  // The scripted reply had quotation marks around the title, and they are gone in the stored one.
  EXPECT_EQ(stored[key]["title"], "Fix the login loop");
  // 64 hexadecimal digits are a SHA-256 value, here of the text the title was made from.
  EXPECT_EQ(stored[key]["source_hash"].get<std::string>().size(), 64u);
  // The title call's request carries the source without the label.
  auto reqs = provider_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("Help me fix the login loop"), std::string::npos);
  EXPECT_EQ(reqs[1].body.find("Pasted text"), std::string::npos);

  // A touched transcript keeps its title: the source did not change.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The file is now an hour newer, but the entry has a source hash and the hash still matches, so
  // the stored title holds.
  listed = nlohmann::json::parse(call("GET", "/sessions").body);
  EXPECT_EQ(listed[0]["title"], "Fix the login loop");
  EXPECT_EQ(provider_.Requests().size(), 2u) << "no second title call";

  // The wire log holds only the lasting kinds, each numbered.
  ASSERT_TRUE(waitFor([&] {
    // The turn can count as ended before its last frame is in the log, hence the wait.
    for (const auto& f : trajectory()) {
      if (f["kind"] == "turn_done") return true;
    }
    return false;
  }));
  std::set<std::string> kinds;
  for (const auto& f : trajectory()) {
    kinds.insert(f["kind"].get<std::string>());
    EXPECT_TRUE(loggedWireKind(f["kind"].get<std::string>())) << f.dump();
    EXPECT_TRUE(f.contains("seq")) << f.dump();
  }
  EXPECT_TRUE(kinds.contains("turn_started"));
  // The streamed pieces of text are not logged; only the lasting kinds are.
  EXPECT_FALSE(kinds.contains("text"));
  EXPECT_TRUE(fs::exists(wireLogPath(path)));
}

// A line the disk cut short (a full disk during a turn) is cut back before
// the next turn's frames go on: they land on lines of their own and every
// line of the wire log decodes.
TEST_F(SessionRoutesTest, WireLogAfterATornLineKeepsEveryLineWhole) {
  makeServer();
  runTurn("first", "one");
  // The comparison adds 1 for each finished turn, so the count tells the second turn's end from
  // the first one's.
  auto turnsDone = [&] {
    int n = 0;
    for (const auto& f : trajectory()) n += f["kind"] == "turn_done";
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return turnsDone() == 1; }));
  const std::string log = wireLogPath(srv_->ctl()->SessionPath());
  // The fragment stops inside a key and has no newline. The temporary stream closes at the end of
  // the statement, so the bytes are in the file before the next submit.
  std::ofstream(log, std::ios::app | std::ios::binary) << R"({"kind":"message","seq":999,"te)";
  // Not done through runTurn: the first turn already meets what it waits for, so the count of
  // finished turns is awaited instead.
  provider_.Enqueue(testing::ScriptedTurn().Text("two").Usage(10, 5));
  ASSERT_EQ(call("POST", "/submit", R"({"input":"second"})").status, 202);
  ASSERT_TRUE(waitFor([&] { return turnsDone() == 2; }));
  const std::string text = slurp(log);
  ASSERT_TRUE(text.ends_with("\n"));
  // This is what the log would hold if the next frame had been joined to the fragment.
  EXPECT_EQ(text.find("\"te{"), std::string::npos);
  // The last newline is cut off first; otherwise the split would end with an empty piece, which is
  // not valid JSON.
  for (std::string_view line : text::Split(std::string_view(text).substr(0, text.size() - 1), "\n")) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST_F(SessionRoutesTest, StatusHasItsKeysSorted) {
  makeServer();
  // Switched on first, so that the three approval keys below have values other than their defaults
  // to show.
  ASSERT_EQ(call("POST", "/bypass", R"({"on":true})").status, 204);
  auto res = call("GET", "/status");
  ASSERT_EQ(res.status, 200);
  // Ordered JSON keeps the order of the answer. The plain type sorts its keys, and the test would
  // then pass for any order.
  auto st = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  std::vector<std::string> want = {"autoApproveTools",
                                   "bypass",
                                   "cacheHit",
                                   "cacheMiss",
                                   "cwd",
                                   "effort",
                                   "goal",
                                   "goalStatus",
                                   "grants",
                                   "label",
                                   "modelRef",
                                   "plan",
                                   "preset",
                                   "running",
                                   "sessionCostQuote",
                                   "sessionPath",
                                   "sessionTokens",
                                   "toolApprovalMode",
                                   "used",
                                   "vision",
                                   "visionDeclared",
                                   "window",
                                   "workspaceRoot"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(st["autoApproveTools"], true);
  EXPECT_EQ(st["bypass"], true);
  EXPECT_EQ(st["toolApprovalMode"], "yolo");
  EXPECT_EQ(st["modelRef"], "scripted/scripted-model");
  // The working directory reported here is the session folder, while the workspace root has a key
  // of its own.
  EXPECT_EQ(st["cwd"], sessions_.string());
}

TEST_F(SessionRoutesTest, UsageRefusalsAndWindow) {
  makeServer();
  // One below and one above the range of 1 to 365, a word and a negative number; all get the same
  // refusal.
  for (std::string bad : {"0", "366", "x", "-1"}) {
    auto res = call("GET", "/usage?days=" + bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(
        res.body,
        R"({"code":"request.bad_value","error":"days must be between 1 and 365","params":{"field":"days","allowed":"1-365"}})"
        "\n")
        << bad;
  }
  // Without the parameter, and with an empty one, the window is 30 days.
  auto r30 = nlohmann::json::parse(call("GET", "/usage").body);
  EXPECT_EQ(r30["daily"].size(), 30u);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/usage?days=").body)["daily"].size(), 30u);
  auto r1 = nlohmann::json::parse(call("GET", "/usage?days=1").body);
  ASSERT_EQ(r1["daily"].size(), 1u);
  // A window of one day starts and ends on the same date.
  EXPECT_EQ(r1["from"], r1["to"]);
}

TEST_F(SessionRoutesTest, ToolApprovalModeAndItsDefault) {
  makeServer();
  // Reads the configuration from disk each time; "?" stands for a failed load and equals no mode.
  auto saved = [&] {
    auto cfg = config::Load();
    return cfg ? cfg->Desktop.DefaultToolApprovalMode : std::string("?");
  };
  // The request's spelling differs from the kept one: "full-access" becomes "yolo", both in the
  // pane and in the saved default.
  EXPECT_EQ(call("POST", "/tool-approval-mode", R"({"mode":"full-access"})").status, 204);
  EXPECT_EQ(srv_->ToolApprovalMode(), "yolo");
  EXPECT_EQ(saved(), "yolo");
  // Accepted for the session, but the saved default stays at the value of the request before.
  EXPECT_EQ(call("POST", "/tool-approval-mode", R"({"mode":"dont-ask"})").status, 204);
  EXPECT_EQ(srv_->ToolApprovalMode(), "dontAsk");
  EXPECT_EQ(saved(), "yolo") << "dontAsk is never a saved default";
  // The refusal lists the modes allowed, so a client can show them.
  auto bad = call("POST", "/tool-approval-mode", R"({"mode":"never"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["params"],
            nlohmann::json({{"field", "mode"}, {"allowed", {"ask", "auto", "dontAsk", "yolo"}}}));
  EXPECT_EQ(call("POST", "/preset", R"({"preset":"Vedidadu "})").status, 204);
  EXPECT_EQ(nlohmann::json::parse(call("POST", "/preset", R"({"preset":"economy"})").body)["code"],
            "settings.unknown_preset");
}

// The page's pickers change the session only; "POST /defaults" writes the
// defaults on request, and refuses what the configuration cannot keep.
TEST_F(SessionRoutesTest, SessionOnlyChangesAndExplicitDefaults) {
  makeServer();
  // Loads anew at each use, so every check sees what the last request left on disk.
  auto cfg = [] { return config::Load(); };
  // Without a "default" key the change is also saved, which gives the next request a value it must
  // not overwrite.
  ASSERT_EQ(call("POST", "/tool-approval-mode", R"({"mode":"auto"})").status, 204);
  EXPECT_EQ(call("POST", "/tool-approval-mode", R"({"mode":"yolo","default":false})").status, 204);
  EXPECT_EQ(srv_->ToolApprovalMode(), "yolo");
  EXPECT_EQ(cfg()->Desktop.DefaultToolApprovalMode, "auto") << "a session-only change saved the default";
  // The pane switches to the other model while the configured default stays as it was.
  EXPECT_EQ(call("POST", "/model", R"({"ref":"second/m2","default":false})").status, 204);
  EXPECT_EQ(srv_->ctl()->Queries().ModelRef(), "second/m2");
  EXPECT_NE(cfg()->DefaultModel, "second/m2");

  // Writes both defaults in one request, after the session itself has already been changed above.
  EXPECT_EQ(call("POST", "/defaults", R"({"model":"second/m2","toolApprovalMode":"yolo"})").status, 204);
  EXPECT_EQ(cfg()->DefaultModel, "second/m2");
  EXPECT_EQ(cfg()->Desktop.DefaultToolApprovalMode, "yolo");
  struct Refused {
    const char* body;
    int status;
    const char* code;
  };
  // An array instead of an object, an object with nothing to save, a mode that is valid only for a
  // session, and an unknown mode.
  for (const Refused& c : {Refused{"[]", 400, "request.bad_body"}, Refused{"{}", 400, "request.missing_field"},
                           Refused{R"({"toolApprovalMode":"dontAsk"})", 400, "request.bad_value"},
                           Refused{R"({"toolApprovalMode":"never"})", 400, "request.bad_value"}}) {
    auto r = call("POST", "/defaults", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("code", ""), c.code) << c.body;
  }
  // None of the refused requests changed the default saved before them.
  EXPECT_EQ(cfg()->Desktop.DefaultToolApprovalMode, "yolo");
}

// What the program itself put into the conversation reads as the
// program's: steers and continuations as notices, a stopped turn's copies
// as the answer and calls they were, never under the host's marker.
TEST(HistoryMessages, ProgramPromptsAndStoppedTurns) {
  auto user = [](std::string text) {
    provider::Message m;
    m.Role = "user";
    m.Content = std::move(text);
    return m;
  };
  provider::Message partial;
  partial.Role = "tool";
  partial.LocalOnly = true;
  // The marker stands in both fields, as in the messages that historyMessages looks for, so it
  // would show if either were passed on.
  partial.ToolCallID = partial.Name = "__quillmot_local_only__";
  partial.Content = "Half an answer";
  provider::ToolCall bash;
  bash.ID = "c1";
  bash.Name = "bash";
  partial.ToolCalls = {bash};
  // A copy, so it holds the same call c1. Coming after the first one, it is taken for that call's
  // result.
  provider::Message result = partial;
  result.Content = "partial output";
  // Pending is set but no reason is given, so the entry must say that the turn stopped without
  // saying why.
  provider::InterruptedTurnRecovery pending;
  pending.Pending = true;
  result.InterruptedTurn = pending;
  provider::Message edit;
  edit.Role = "assistant";
  provider::ToolCall change;
  change.ID = "e1";
  change.Name = "edit_file";
  change.Arguments = "{}";
  change.Diff = "-a\n+b\n";
  change.Added = 1;
  change.Removed = 1;
  edit.ToolCalls = {change};
  // The steer stands behind a language block, so it is found only at the second try, on the
  // display text. The partial answer comes before its result on purpose: the reverse order would
  // make the result look like an answer.
  auto out = historyMessages({user("fix it"), user("<response-language>\nEnglish\n</response-language>\n\n"
                                                  "[Mid-turn steer queued by the user. Do not treat this as a new task; "
                                                  "use it only as additional guidance for the current task after "
                                                  "completing the current step.]\nalso the date"),
                              user("This turn ended with work still outstanding:\n- tests\nDo the remaining work."), edit,
                              partial, result, user("Summary of earlier conversation (compacted up to here):\nwe fixed it")});
  // Seven messages in, seven entries out: nothing is dropped or merged, so the indexes below match
  // the input.
  ASSERT_EQ(out.size(), 7u) << out.dump();
  EXPECT_EQ(out[6]["content"], "older conversation folded");
  EXPECT_EQ(out[6]["detail"], "Summary of earlier conversation (compacted up to here):\nwe fixed it");
  EXPECT_EQ(out[0]["role"], "user");
  // The whole entry is compared, which also shows that a steer carries neither "program" nor
  // "detail".
  EXPECT_EQ(out[1], nlohmann::ordered_json({{"role", "notice"}, {"content", "\u21aa also the date"}}));
  EXPECT_EQ(out[2]["role"], "notice");
  EXPECT_EQ(out[2]["content"], "finishing what this turn still owes");
  EXPECT_EQ(out[2]["program"], true);
  EXPECT_EQ(out[3]["toolCalls"][0]["diff"], "-a\n+b\n");
  EXPECT_EQ(out[3]["toolCalls"][0]["added"], 1);
  EXPECT_EQ(out[4]["role"], "assistant");
  EXPECT_EQ(out[4]["content"], "Half an answer");
  EXPECT_EQ(out[4]["stopped"], true);
  EXPECT_EQ(out[4]["toolCalls"][0]["name"], "bash");
  // This copy has no interruption data; only the result after it ends the turn.
  EXPECT_FALSE(out[4].contains("turnStopped"));
  EXPECT_EQ(out[5]["role"], "tool");
  EXPECT_EQ(out[5]["toolCallId"], "c1");
  // The name is taken from the call, not from the message, whose name is the marker.
  EXPECT_EQ(out[5]["toolName"], "bash");
  EXPECT_EQ(out[5]["turnStopped"], true);
  // Searching the whole output also covers fields that the checks above do not name.
  EXPECT_EQ(out.dump().find("__quillmot_local_only__"), std::string::npos) << out.dump();
}

TEST_F(SessionRoutesTest, ModelSwitchRebuildsInPlaceAndSavesTheDefault) {
  makeServer();
  runTurn("hello", "hi there");
  // Keeps the old controller alive, so that a new one cannot appear at the same address and make
  // the comparison below fail.
  auto before = srv_->ctl();
  const std::string path = before->SessionPath();
  const size_t messages = before->History().size();
  // A body without a reference is refused, and the answer names the missing field.
  EXPECT_EQ(nlohmann::json::parse(call("POST", "/model", "{}").body)["params"]["field"], "ref");
  EXPECT_EQ(call("POST", "/model", R"({"ref":"second/m2"})").status, 204);
  auto after = srv_->ctl();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Queries().ModelRef(), "second/m2");
  EXPECT_EQ(after->SessionPath(), path) << "the session is carried over";
  // The new controller has taken over the conversation with all its messages.
  EXPECT_EQ(after->History().size(), messages);
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  // The request had no "default" key, so the switch is saved too.
  EXPECT_EQ(cfg->DefaultModel, "second/m2");

  // The next turn goes to the second provider.
  second_.Enqueue(testing::ScriptedTurn().Text("from m2").Usage(1, 1));
  ASSERT_EQ(call("POST", "/submit", R"({"input":"again"})").status, 202);
  // The turn adds the question and the answer, so a history of 4 has to reach 6; more than 5 means
  // that both are in.
  ASSERT_TRUE(waitFor([&] { return !srv_->ctl()->Turns().Running() && srv_->ctl()->History().size() > messages + 1; }));
  EXPECT_EQ(second_.Requests().size(), 1u);

  auto models = nlohmann::json::parse(call("GET", "/models").body);
  EXPECT_EQ(models["current"], "second/m2");

  // An extension reload rebuilds on the same model and keeps the session.
  auto beforeReload = srv_->ctl();
  EXPECT_EQ(call("POST", "/extensions/reload", "{}").status, 204);
  EXPECT_NE(srv_->ctl(), beforeReload);
  EXPECT_EQ(srv_->ctl()->Queries().ModelRef(), "second/m2");
  EXPECT_EQ(srv_->ctl()->SessionPath(), path);
  // Counts in the list fetched after the switch. Exactly one entry may be active, although two
  // providers are configured.
  int active = 0;
  for (const auto& m : models["models"]) active += m.value("active", false) ? 1 : 0;
  EXPECT_EQ(active, 1);
}

TEST_F(SessionRoutesTest, SwitchRefusalsKeepTheOldController) {
  makeServer();
  auto old = srv_->ctl();
  // A running turn makes the pane busy.
  provider_.Enqueue(testing::ScriptedTurn().Text("slow").EventDelay(std::chrono::milliseconds(300)));
  ASSERT_EQ(call("POST", "/submit", R"({"input":"slow"})").status, 202);
  // The switch is refused only while the turn runs, so the test must see it running first. The
  // delay of the scripted events keeps it open long enough.
  ASSERT_TRUE(waitFor([&] { return old->Turns().Running(); }));
  auto busy = call("POST", "/model", R"({"ref":"second/m2"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body)["code"], "busy.switch_model");
  auto reload = call("POST", "/extensions/reload", "{}");
  EXPECT_EQ(reload.status, 409);
  EXPECT_EQ(nlohmann::json::parse(reload.body)["code"], "busy.reload_extensions");
  // Let the turn end before the next checks, which are about other refusals than a busy pane.
  ASSERT_TRUE(waitFor([&] { return !old->Turns().Running(); }));
  EXPECT_EQ(srv_->ctl(), old);
  EXPECT_EQ(config::Load()->DefaultModel, "scripted/scripted-model") << "nothing saved";

  // The scripted endpoint declares no effort levels.
  auto effort = call("POST", "/effort", R"({"effort":"high"})");
  EXPECT_EQ(effort.status, 400);
  auto body = nlohmann::json::parse(effort.body);
  EXPECT_EQ(body["code"], "effort.not_configurable");
  EXPECT_EQ(body["params"], nlohmann::json({{"provider", "scripted"}}));

  // So does a background job of the session, with no turn running.
  runTurn("start a job", "ok");
  // Atomic, because the job reads it on another thread than the one that sets it.
  std::atomic<bool> release{false};
  // The job is filed under the session's branch id, which is how the controller finds it among the
  // jobs of the shared manager.
  auto job = builds_.jobs->StartForSession(store::BranchID(old->SessionPath()), "bash", "sleep",
                                           [&](const Context& ctx, const jobs::Writer&) {
                                             // The job also ends when its context is cancelled, so
                                             // it does not hang if the session's work is stopped
                                             // from outside.
                                             while (!release && !ctx.Done())
                                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                             return jobs::RunResult{};
                                           });
  ASSERT_TRUE(waitFor([&] { return !old->Queries().Jobs().empty(); }));
  auto jobBusy = call("POST", "/model", R"({"ref":"second/m2"})");
  EXPECT_EQ(jobBusy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(jobBusy.body)["code"], "busy.switch_model");
  EXPECT_EQ(srv_->ctl(), old);
  EXPECT_EQ(config::Load()->DefaultModel, "scripted/scripted-model");
  release = true;
  // The job has to leave the list first, or the next switch would be refused as busy and never
  // reach the failing build.
  ASSERT_TRUE(waitFor([&] { return old->Queries().Jobs().empty(); }));

  // Now the build itself fails. The answer is a server error that starts with the step that
  // failed, and the old controller stays in place.
  builds_.fail = true;
  auto failed = call("POST", "/model", R"({"ref":"second/m2"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("switch model: no such model second/m2")) << failed.body;
  EXPECT_EQ(srv_->ctl(), old);
}

// An accepted input on a resumed session is on disk when the submit answers,
// in the turn's in-flight marker, before any step of the turn runs: the
// transcript and the event log wait for the turn's own steps, and a crash
// now resumes with the input there.
TEST_F(SessionRoutesTest, SubmitOnAResumedSessionRecordsTheInputAndLeavesTheTranscriptToTheTurn) {
  makeServer();
  const std::string stored = (sessions_ / "stored.jsonl").string();
  {
    // Five messages take the indexes 0 to 4, so the turn submited below starts at index 5, the
    // value checked in its marker.
    std::vector<provider::Message> messages(5);
    const char* roles[] = {"system", "user", "assistant", "user", "assistant"};
    for (size_t i = 0; i < messages.size(); ++i) {
      messages[i].Role = roles[i];
      messages[i].Content = fmt::format("stored message {}", i);
    }
    auto session = std::make_shared<store::Session>(std::move(messages));
    ASSERT_TRUE(session->Save(stored));
  }
  ASSERT_EQ(call("POST", "/resume", nlohmann::json{{"path", stored}}.dump()).status, 204);
  // Measured after the resume, so that anything the resume wrote is not mistaken for the submit's
  // work.
  const auto transcript_before = fs::file_size(stored);

  // The model holds its answer, so no later save of the turn runs meanwhile.
  provider_.Enqueue(testing::ScriptedTurn().Text("later").EventDelay(std::chrono::milliseconds(400)));
  ASSERT_EQ(call("POST", "/submit", R"({"input":"the acknowledged question"})").status, 202);
  // Holds only while the model's answer is delayed; the 400 ms leave time for this check and the
  // two after it.
  EXPECT_EQ(fs::file_size(stored), transcript_before) << "the transcript waits for the turn's save";
  auto meta = store::LoadBranchMeta(stored);
  // Loading worked, the metadata exists and the marker is set. All three are needed before the
  // marker's fields may be read.
  ASSERT_TRUE(meta && meta->found && meta->meta.InFlightTurn) << "a crash now keeps the input";
  EXPECT_EQ(meta->meta.InFlightTurn->Input, "the acknowledged question");
  EXPECT_EQ(meta->meta.InFlightTurn->StartMessageIndex, 5);

  ASSERT_TRUE(waitFor([&] { return !srv_->ctl()->Turns().Running(); }));
  // The turn's own save has now written the question and the answer to the transcript.
  EXPECT_GT(fs::file_size(stored), transcript_before);
  auto after = store::LoadSession(stored);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->Snapshot().back().Content, "later");
  auto settled = store::LoadBranchMeta(stored);
  ASSERT_TRUE(settled && settled->found);
  EXPECT_FALSE(settled->meta.InFlightTurn) << "the finished turn's marker is gone";
}

// The submit's reply waits for one record: the input's, the turn's marker
// (the file and its rename). What the turn writes before its answer (the
// checkpoint it opens) is synced after that, and before the turn's output
// reaches the event log.
TEST_F(SessionRoutesTest, SubmitWaitsOnlyForTheInputsOwnSync) {
  makeServer();
  const std::string stored = (sessions_ / "synced.jsonl").string();
  {
    // Saved before the sync watch is set up, so neither this save nor the resume counts among the
    // syncs recorded below.
    std::vector<provider::Message> messages(3);
    const char* roles[] = {"system", "user", "assistant"};
    for (size_t i = 0; i < messages.size(); ++i) {
      messages[i].Role = roles[i];
      messages[i].Content = fmt::format("stored message {}", i);
    }
    auto session = std::make_shared<store::Session>(std::move(messages));
    ASSERT_TRUE(session->Save(stored));
  }
  ASSERT_EQ(call("POST", "/resume", nlohmann::json{{"path", stored}}.dump()).status, 204);

  const std::string log = store::SessionEventLog(stored);
  // The watch is called on whichever thread syncs, among them the turn's, while the test reads the
  // list.
  std::mutex mu;
  std::vector<std::string> synced;  // the session folder's syncs, in order
  fileutil::osfile::ScopedSyncWatch watch([&](const std::string& path) {
    const fs::path p = fs::path(path).lexically_normal();
    const fs::path folder = sessions_.lexically_normal();
    // Paths as paths: the session folder itself or something inside it.
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    // The whole folder has to match component by component. /t/sessions/x is inside /t/sessions,
    // but /t/sessions2/x is not, although its text starts the same way.
    if (end != folder.end()) return;
    std::lock_guard l(mu);
    // The event log gets a fixed name, so that its first sync is easy to find below.
    synced.push_back(p == fs::path(log).lexically_normal() ? "<event log>" : p.string());
  });
  provider_.Enqueue(testing::ScriptedTurn().Text("answered").EventDelay(std::chrono::milliseconds(200)));
  size_t at_reply = 0;
  ASSERT_EQ(call("POST", "/submit", R"({"input":"a question worth keeping"})").status, 202);
  {
    std::lock_guard l(mu);
    // Counts the syncs made by the time the submit had answered. The delay of the model's reply
    // keeps the turn's output out of this number.
    at_reply = synced.size();
  }
  ASSERT_TRUE(waitFor([&] { return !srv_->ctl()->Turns().Running(); }));

  std::lock_guard l(mu);
  // Guards the reads of the first two entries and the start of the loop further down.
  ASSERT_GE(synced.size(), 2u);
  // A match of rfind at position 0 means that the name starts with ".branch.".
  EXPECT_EQ(fs::path(synced[0]).filename().string().rfind(".branch.", 0), 0u) << synced[0] << ": the marker first";
  // The sync of the folder itself is what makes the rename last.
  EXPECT_EQ(synced[1], sessions_.lexically_normal().string()) << "then its rename";
  EXPECT_GE(at_reply, 2u) << "the reply waited for the marker";
  const auto output = std::find(synced.begin(), synced.end(), "<event log>");
  ASSERT_NE(output, synced.end()) << "the turn's answer was saved";
  const fs::path ckpt_folder = (sessions_ / "synced.ckpt").lexically_normal();
  bool checkpoint = false;
  // Starts behind the marker's two syncs and stops at the first one of the event log, so only a
  // checkpoint synced between them counts.
  for (auto it = synced.begin() + 2; it != output; ++it) checkpoint |= fs::path(*it).parent_path() == ckpt_folder;
  EXPECT_TRUE(checkpoint) << "the turn's checkpoint was synced before its answer";
}

// Run as an ordinary test it skips itself. Started again as a child process, it takes the lease of
// the session named in its environment and holds it, so that the parent meets a holder in a real
// second process.
TEST(SessionLeaseChild, Holder) {
  if (testing::ChildRole() != "session-lease-holder") GTEST_SKIP() << "runs only as a multi-process child";
  auto lease = store::TryAcquireSessionLease(platform::Getenv("QM_LEASE_SESSION"));
  ASSERT_TRUE(lease);
  // Reported only after the lease is taken; the parent waits for this line before it goes on.
  testing::ChildReport("held");
  // An upper limit only: the parent kills the child as soon as it is done.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The switch gets as far as the lease of the new controller's session and fails there. The old
// controller and the saved default must both survive that.
TEST_F(SessionRoutesTest, SwitchWhoseLeaseIsHeldElsewhereKeepsEverything) {
  // The child runs the same test binary; in that role this test must not start children of its
  // own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  makeServer();
  auto keeper = std::make_shared<control::SessionLeaseKeeper>();
  // The call returns an Error, which is false on success.
  ASSERT_FALSE(srv_->SetSessionLeases(keeper));
  auto old = srv_->ctl();
  const std::string held = (sessions_ / "held.jsonl").string();
  std::ofstream(held) << "";
  auto child = testing::ChildProcess::SpawnSelf("SessionLeaseChild.Holder", "session-lease-holder",
                                                {{"QM_LEASE_SESSION", held}});
  // Until the child has reported, the lease might still be free and the switch could succeed.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");
  old->SetSessionPath(held);  // the replacement takes over a session the child holds
  auto res = call("POST", "/model", R"({"ref":"second/m2"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("close the other Quillmot window or process first"), std::string::npos) << res.body;
  // The text names the failed step first and then tells the user what to do about the holder.
  EXPECT_TRUE(res.body.starts_with("switch model: ")) << res.body;
  EXPECT_EQ(srv_->ctl(), old);
  EXPECT_EQ(config::Load()->DefaultModel, "scripted/scripted-model");
  // Killed rather than asked to stop, since it only sleeps; Wait then collects the ended process.
  child.Kill(SIGKILL);
  child.Wait();
}

// Before anything is saved on a fresh home: a client's mistakes are its own,
// answered 2xx or 4xx as for a kept session, and never with a path of this machine.
TEST_F(SessionRoutesTest, RequestsBeforeTheFirstSaveAreNotServerErrors) {
  // SetUp has made the folder, so it is taken away again to look like a home where nothing was
  // saved.
  fs::remove_all(sessions_);
  makeServer();
  // Confirms the starting point: the pane has no session file yet.
  ASSERT_TRUE(srv_->ctl()->SessionPath().empty());
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/delete-session", R"({"name":"never-was"})", 204, ""},
      {"GET", "/inbox/items/q-1", "", 409, "inbox item not found\n"},
      {"DELETE", "/inbox/items/q-1", "", 409, "inbox item not found\n"},
      {"POST", "/inbox/items/q-1/retry", "", 409, "inbox item not found\n"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << ": " << res.body;
    EXPECT_EQ(res.body, c.answer) << c.target;
    // Error texts of file operations often hold full paths; none may reach the client.
    EXPECT_EQ(res.body.find(dir().string()), std::string::npos) << res.body;
  }
}

// Goes through the refusals first, then a session held by another process, then real deletions.
// The open session has to outlast all of them.
TEST_F(SessionRoutesTest, DeletingSessions) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  makeServer();
  runTurn("keep me open", "ok");
  const std::string open = srv_->ctl()->SessionPath();
  // Makes a session by hand, with a transcript and an event log, so that a deletion has more than
  // one file to remove.
  auto make = [&](const std::string& name) {
    fs::path p = sessions_ / (name + ".jsonl");
    std::ofstream(p) << R"({"role":"user","content":"hi"})"
                     << "\n";
    std::ofstream(sessions_ / (name + ".events.jsonl")) << "{}\n";
    return p;
  };
  fs::path other = make("other");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // With ".jsonl" added, "other.events" would be the event log of the session "other". The name of
  // two spaces is empty after trimming, hence the code for a missing field. The last one is the
  // session open in this pane.
  std::vector<Case> refused = {
      {R"({"name":"other.events"})", 400, "session.bad_name"},
      {R"({"name":"subagent-1"})", 400, "session.bad_name"},
      {R"({"name":"a/b"})", 400, "session.bad_name"},
      {R"({"name":"a\\b"})", 400, "session.bad_name"},
      {R"({"name":".."})", 400, "session.bad_name"},
      {R"({"name":"  "})", 400, "request.missing_field"},
      {R"({"name":")" + fs::path(open).stem().string() + R"("})", 409, "busy.session_active"},
  };
  for (const auto& c : refused) {
    auto res = call("POST", "/delete-session", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(res.body)["code"], c.code) << c.body;
  }
  // The refused name pointed at exactly this file, which is still there.
  EXPECT_TRUE(fs::exists(sessions_ / "other.events.jsonl"));

  // Held by another process: refused, nothing removed.
  auto child = testing::ChildProcess::SpawnSelf("SessionLeaseChild.Holder", "session-lease-holder",
                                                {{"QM_LEASE_SESSION", other.string()}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");
  auto inUse = call("POST", "/delete-session", R"({"name":"other"})");
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(inUse.body, R"({"code":"session.in_use","error":"this conversation is still being written to"})"
                        "\n");
  // The refusal came before anything was removed: both files are whole.
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(sessions_ / "other.events.jsonl"));
  child.Kill(SIGKILL);
  child.Wait();

  // With the holder dead its lease no longer counts, and the same request now goes through.
  EXPECT_EQ(call("POST", "/delete-session", R"({"name":"other"})").status, 204);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(sessions_ / "other.events.jsonl"));
  // A session that never existed gives the same answer, so repeating a deletion is no error.
  EXPECT_EQ(call("POST", "/delete-session", R"({"name":"never-was"})").status, 204);
  EXPECT_TRUE(fs::exists(open));
  // A key in another letter case is the same key.
  fs::path third = make("third");
  EXPECT_EQ(call("POST", "/delete-session", R"({"Name":"third"})").status, 204);
  EXPECT_FALSE(fs::exists(third));
}

// ---- the pieces on their own ----

TEST(WireLog, PathsKindsCapAndReadBack) {
  struct PathCase {
    std::string session, log;
  };
  // Only a lower-case ".jsonl" is replaced; any other ending stays and the suffix is added behind
  // it. No session path gives no log path.
  for (const auto& c : std::vector<PathCase>{{R"(C:\s\abc.jsonl)", R"(C:\s\abc.wire.jsonl)"},
                                             {R"(C:\s\abc)", R"(C:\s\abc.wire.jsonl)"},
                                             {R"(C:\s\abc.JSONL)", R"(C:\s\abc.JSONL.wire.jsonl)"},
                                             {"/s/abc.jsonl", "/s/abc.wire.jsonl"},
                                             {"", ""}}) {
    EXPECT_EQ(wireLogPath(c.session), c.log) << c.session;
  }
  testing::TempDir tmp;
  std::string path = (tmp.Path() / "a.wire.jsonl").string();
  wireLog log;
  log.write(path, R"({"kind":"text","text":"hi"})");
  log.write(path, R"({"kind":"reasoning","text":"hm"})");
  log.write(path, "not json");
  // Text, reasoning and a line that does not decode are all dropped, and the file is not even
  // created for them.
  EXPECT_FALSE(fs::exists(path));
  log.write(path, R"({"seq":3,"kind":"tool_result"})");  // kind not first: decoded
  log.write(path, R"({"kind":"turn_done","seq":4})");
  // The lines are written as they came, without a change in the order of their keys, each with a
  // newline.
  EXPECT_EQ(slurp(path), "{\"seq\":3,\"kind\":\"tool_result\"}\n{\"kind\":\"turn_done\",\"seq\":4}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Just below the cap the next line still goes in; above it nothing more.
  std::string big = (tmp.Path() / "big.wire.jsonl").string();
  std::ofstream(big) << std::string(8388599, 'x') << '\n';  // whole lines
  log.write(big, R"({"kind":"notice","seq":1})");
  // The line is 25 bytes and its newline makes 26. The size before the write decides, so at
  // 8388600 bytes the line still goes in.
  EXPECT_EQ(fs::file_size(big), 8388600u + 26u);
  log.write(big, R"({"kind":"notice","seq":2})");
  // At 8388626 bytes the log is over its cap, and the second line leaves the size as it was.
  EXPECT_EQ(fs::file_size(big), 8388600u + 26u);

  std::string messy = (tmp.Path() / "m.wire.jsonl").string();
  // Empty lines and lines of spaces are skipped when reading, in the middle as well as at the end.
  std::ofstream(messy) << "{\"a\":1}\n\n  \n{\"b\":2}\n\n\n";
  auto lines = log.read(messy);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // A missing file is a failure, not an empty list.
  EXPECT_FALSE(log.read((tmp.Path() / "none").string()));
}

TEST(Titles, SourcesPreviewsAndReplies) {
  // The label comes off only at the start of the text and only with a number after the "#"; the
  // Chinese form is known too. In other cases the text stays as it is.
  EXPECT_EQ(titleSource("[Pasted text #2 · 40 lines]\nFix it"), "Fix it");
  EXPECT_EQ(titleSource("[已粘贴文本 #1 · 3 行]  \r\n修复"), "修复");
  EXPECT_EQ(titleSource("see [Pasted text #2 · 40 lines]"), "see [Pasted text #2 · 40 lines]");
  EXPECT_EQ(titleSource("[Pasted text #x · 40 lines] a"), "[Pasted text #x · 40 lines] a");
  EXPECT_EQ(titleSource("[Pasted text #2 · 40 lines]\n\nsecond line"), "second line") << "trimmed afterwards";
  EXPECT_EQ(titleSource("\u3000\u00a0修复\u3000"), "修复") << "Unicode white space too";
  std::string fifty(50, 'a'), fiftyOne(51, 'b');
  EXPECT_EQ(previewTitle(fifty), fifty);
  // Up to 50 characters stay whole. Of 51 the first 47 are kept and three dots added, which makes
  // 50 again.
  EXPECT_EQ(previewTitle(fiftyOne), std::string(47, 'b') + "...");
  std::string wide;
  for (int i = 0; i < 51; ++i) wide += "题";
  // Each of these characters takes three bytes in UTF-8, so 47 of them are 141 bytes.
  EXPECT_EQ(previewTitle(wide), wide.substr(0, 47 * 3) + "...") << "cut by characters, not bytes";
  EXPECT_EQ(cleanTitleReply("  \"Fix the login loop\" "), "Fix the login loop");
  EXPECT_EQ(cleanTitleReply("'Fix it'"), "Fix it");
  // A single quotation mark is no pair, so it stays; the next line shows the same for two marks
  // that differ.
  EXPECT_EQ(cleanTitleReply("\""), "\"");
  EXPECT_EQ(cleanTitleReply("\"Fix'"), "\"Fix'");
  // The well-known SHA-256 value of "abc".
  EXPECT_EQ(titleSourceHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Titles, CacheValidity) {
  testing::TempDir tmp;
  {
    titleCache c(tmp.Path().string());
    c.put("a.jsonl", "Title A", "source a", 100);
    // The time asked for is 999 and the stored one 100, yet the title is found: with a source hash
    // only the source counts.
    EXPECT_EQ(c.get("a.jsonl", "source a", 999), std::make_pair(std::string("Title A"), true));
    // The time is right here but the source is not, so the title is no longer valid.
    EXPECT_FALSE(c.get("a.jsonl", "changed", 100).second);
    EXPECT_FALSE(c.get("b.jsonl", "x", 0).second);
  }
  // An entry without a source hash follows the modification time.
  std::ofstream(tmp.Path() / kTitleCacheFile) << R"({"old.jsonl":{"title":"Old","mod":7}})";
  // A new cache object, so the entry has to be read from the file written by hand.
  titleCache c(tmp.Path().string());
  EXPECT_TRUE(c.get("old.jsonl", "whatever", 7).second);
  EXPECT_FALSE(c.get("old.jsonl", "whatever", 8).second);
  // Two caches over one folder (a pane's and the tree's): each sees what the
  // other saved, and a save keeps the other's titles.
  titleCache pane(tmp.Path().string()), tree(tmp.Path().string());
  // Asked before the other cache saves, so this one has already read the file and must notice the
  // later change.
  EXPECT_FALSE(tree.get("n.jsonl", "new", 1).second);
  pane.put("n.jsonl", "New one", "new", 1);
  // The time can be passed as a function, to be called only when it is needed; this one fails the
  // test if it is.
  auto noTime = [] {
    ADD_FAILURE() << "an entry with a source hash never asks for the time";
    return int64_t{0};
  };
  EXPECT_EQ(tree.get("n.jsonl", "new", noTime), std::make_pair(std::string("New one"), true));
  // Each cache now saves after the other has. If a save wrote only what its own cache knew, titles
  // would be missing from the fresh one below.
  tree.put("m.jsonl", "Made by the tree", "m", 2);
  pane.put("o.jsonl", "Other", "o", 3);
  titleCache fresh(tmp.Path().string());
  for (std::string name : {"old.jsonl", "n.jsonl", "m.jsonl", "o.jsonl"}) {
    // Only the title is looked at, not whether it is valid: the empty source matches none of the
    // hashes, but a stale title is returned all the same.
    EXPECT_FALSE(fresh.get(name, "", 0).first.empty()) << name;
  }
  // A file that goes away leaves the titles read so far.
  fs::remove(tmp.Path() / kTitleCacheFile);
  EXPECT_TRUE(tree.get("n.jsonl", "new", 1).second);

  // Another folder means other titles: those of the old one must not be found any more.
  c.setDir((tmp.Path() / "elsewhere").string());
  EXPECT_FALSE(c.get("old.jsonl", "whatever", 7).second);
}

TEST(Titles, WorkersDeadlineAndDeduplication) {
  provider::adapters::RegisterKinds();
  testing::ScriptedProviderServer server;
  // Five replies that never end, one for each of the five names, so a call can end only by its
  // deadline.
  for (int i = 0; i < 5; ++i)
    server.Enqueue(testing::ScriptedTurn().Text("never").End(testing::ScriptedTurn::Ending::kStall));
  provider::Config pc;
  pc.Name = "t";
  pc.BaseURL = server.OpenAIBaseURL();
  pc.Model = "m";
  auto p = provider::New("openai", pc);
  ASSERT_TRUE(p);
  testing::TempDir tmp;
  // The deadlines run on this clock, so the test moves them by hand instead of waiting 30 seconds.
  FakeClock clock;
  auto titles = std::make_shared<titleService>(tmp.Path().string());
  titles->setProvider(*p, std::nullopt, "t/m", nullptr);
  titles->setClock(&clock);
  titles->scheduleTitle("a.jsonl", "a", 1);
  // The same name again while its first job is still open adds no second one.
  titles->scheduleTitle("a.jsonl", "a", 1);
  EXPECT_EQ(titles->pending(), 1u) << "one job per name";
  for (std::string n : {"b", "c", "d", "e"}) titles->scheduleTitle(n + ".jsonl", n, 1);
  ASSERT_TRUE(server.WaitForRequests(4, std::chrono::seconds(20)));
  // Gives a fifth request time to arrive if there were a worker for it; without the pause the
  // count could be right by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Requests().size(), 4u) << "at most four workers";
  // The stalled calls end at their 30 s deadline; the fifth job then runs.
  // Each call's deadline is set before its request goes out, so the clock
  // moves once per round of calls that have arrived: moved while the fifth
  // job starts, it would end that job before its request is sent.
  clock.Advance(kTitleTimeout);
  ASSERT_TRUE(server.WaitForRequests(5, std::chrono::seconds(30)));
  // Four of the five jobs have ended. Only the one whose request has just arrived is left for the
  // second round.
  ASSERT_TRUE(waitFor([&] { return titles->pending() == 1; })) << titles->pending();
  clock.Advance(kTitleTimeout);
  ASSERT_TRUE(waitFor([&] { return titles->pending() == 0; })) << titles->pending();
  EXPECT_FALSE(fs::exists(tmp.Path() / kTitleCacheFile)) << "a timed-out title is not stored";
}

TEST(ModelRoutes, CollapseKeepsOnePerEndpoint) {
  auto entry = [](std::string ref, bool active, bool def) {
    modelEntry e;
    e.ref = std::move(ref);
    e.active = active;
    e.isDefault = def;
    return e;
  };
  auto refs = [](const std::vector<modelEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.ref);
    return out;
  };
  // Routes belong to the entries of the same index: the first two share the key "k" and compete,
  // the third stands alone.
  std::vector<modelRoute> routes = {{"k", false}, {"k", true}, {"j", false}};
  // With none active and none the default, the entry whose route has the flag set wins, so b stays
  // and a goes.
  EXPECT_EQ(
      refs(collapseModelRoutes({entry("a", false, false), entry("b", false, false), entry("c", false, false)}, routes)),
      (std::vector<std::string>{"b", "c"}));
  // The active entry wins over the default one, even though the default also has the flag.
  EXPECT_EQ(
      refs(collapseModelRoutes({entry("a", true, false), entry("b", false, true), entry("c", false, false)}, routes)),
      (std::vector<std::string>{"a", "c"}));
  // The fourth entry has no route, as the models of extensions do in the model list, and is kept.
  EXPECT_EQ(refs(collapseModelRoutes({entry("a", false, false), entry("b", false, true), entry("x", false, false),
                                      entry("ext", false, false)},
                                     routes)),
            (std::vector<std::string>{"b", "x", "ext"}))
      << "entries beyond the routes stay";
  // Without routes nothing is folded.
  EXPECT_EQ(refs(collapseModelRoutes({entry("a", false, false)}, {})), (std::vector<std::string>{"a"}));
}

// The two addresses differ only by a slash at the end and count as one endpoint. m1 is therefore
// listed once, while m2 is a different model and stays.
TEST_F(SessionRoutesTest, ModelListFoldsDuplicateEndpoints) {
  // Replaces the configuration made by SetUp, and has to do so before the server is started.
  std::ofstream(quillmotHome() / "config.toml") << fmt::format(
      R"(default_model = "both/m1"
[[providers]]
name = "both"
kind = "openai"
base_url = "{0}"
models = ["m1", "m2"]

[[providers]]
name = "solo"
kind = "openai"
base_url = "{0}/"
models = ["m1"]
)",
      provider_.OpenAIBaseURL());
  makeServer();
  auto models = nlohmann::json::parse(call("GET", "/models").body);
  std::vector<std::string> refs;
  for (const auto& m : models["models"]) refs.push_back(m["ref"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"both/m1", "both/m2"})) << "the default one keeps m1";
  EXPECT_EQ(models["default"], "both/m1");
  // The providers run on this machine, so the vendor shown is the host of their address.
  EXPECT_EQ(models["models"][0]["vendor"], "127.0.0.1");
}

}  // namespace
}  // namespace qm::serve
