#include "boot/build.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "boot/prompt.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "control/remembered_rules.h"
#include "event/recording_sink_test.h"
#include "permission/policy.h"
#include "testing/provider_server.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// Children of this process still alive (zombies included).
int childProcesses() {
  int n = 0;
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
    if (ppid == self) ++n;
  }
  return n;
}

// The least turn a controller runs until the turn orchestration drives it:
// the executor's run inside the controller's turn context, then turn_done.
Error runTurn(const control::ControllerPtr& c, std::string_view input) {
  Context turn = c->BeginTurn(Background());
  Error err = c->runner()->Run(turn, input);
  c->FinishTurn();
  event::Event done;
  done.Kind = event::Kind::kTurnDone;
  done.Err = err;
  c->emit(std::move(done));
  return err;
}

class BuildTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    fs::create_directories(ws_ / "deep" / "er");
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    WriteFile(ws_ / "quillmot.toml", "[agent]\ntemperature = 0.2\n");
    WriteFile(ws_ / "AGENTS.md", "Run the tests before you finish.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
    WriteFile(ws_ / ".quillmot" / "commands" / "hi.md", "Say hi to $ARGUMENTS\n");
    WriteFile(quillmotHome() / ".env", "QM_BOOT_KEY=secret\n", 0600);
    writeUserConfig("");
  }

  void writeUserConfig(const std::string& extra, const std::string& provider_extra = "") {
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"local/scripted-model\"\n" + extra +
                  "\n[[providers]]\nname = \"local\"\nkind = \"anthropic\"\nbase_url = \"" +
                  server_.AnthropicBaseURL() +
                  "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_BOOT_KEY\"\n"
                  "price = { input = 2.0, output = 8.0, currency = \"USD\" }\n" +
                  provider_extra);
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

  std::vector<event::Event> noticesOf(std::string_view text_prefix) {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events()) {
      if (e.Kind == event::Kind::kNotice && e.Text.starts_with(text_prefix)) out.push_back(e);
    }
    return out;
  }

  fs::path ws_;
  ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;
};

TEST_F(BuildTest, ARuntimeRunsARealTurnWithRealTools) {
  const bool haveBash = tool::LookupBuiltin("bash") != nullptr;
  if (haveBash) {
    server_.Enqueue(
        ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"echo hi > out.txt"})"}).StopReason("tool_use"));
  } else {
    server_.Enqueue(
        ScriptedTurn().ToolUse("t1", "write_file", {R"({"path":"out.txt","content":"hi\n"})"}).StopReason("tool_use"));
  }
  server_.Enqueue(ScriptedTurn().ToolUse("t2", "read_file", {R"({"path":"out.txt"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("out.txt holds hi.").Usage(1200, 40));

  const int childrenBefore = childProcesses();
  Options o = options();
  o.StatsSource = "desktop";
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->RuntimeID, "boot-" + std::to_string(built->Generation));
  EXPECT_EQ(built->ModelRef, "local/scripted-model");

  ASSERT_FALSE(runTurn(built->Controller, "write hi into out.txt, then read it back"));
  std::string content;
  std::getline(std::ifstream(ws_ / "out.txt"), content);
  EXPECT_EQ(content, "hi");

  // The executor's transcript holds the system prompt, the user, the assistant and the tool messages.
  std::vector<std::string> roles;
  for (const auto& m : built->Controller->History()) roles.push_back(m.Role);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "tool", "assistant"}));

  ASSERT_TRUE(sink_->WaitFor(1));
  int toolResults = 0;
  bool pricedUsage = false, turnDone = false;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kToolResult) ++toolResults;
    if (e.Kind == event::Kind::kUsage && e.CostQuote && e.Pricing) pricedUsage = true;
    if (e.Kind == event::Kind::kTurnDone) turnDone = !e.Err;
  }
  EXPECT_EQ(toolResults, 2);
  EXPECT_TRUE(pricedUsage);
  EXPECT_TRUE(turnDone);

  // The model saw the prompt the build assembled and the tools it registered.
  ASSERT_EQ(server_.Requests().size(), 3u);
  const std::string body = server_.Requests()[0].body;
  EXPECT_NE(body.find("User-owned choices"), std::string::npos);
  EXPECT_NE(body.find("\"read_file\""), std::string::npos);
  EXPECT_EQ(server_.Requests()[0].Header("x-api-key"), "secret");

  // The desktop surface leaves a daily usage record.
  bool recorded = false;
  for (int i = 0; i < 250 && !recorded; ++i) {
    if (fs::is_directory(config::StatsDir())) {
      for (const auto& e : fs::directory_iterator(config::StatsDir())) recorded |= e.path().extension() == ".jsonl";
    }
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(recorded);

  built->Close();
  EXPECT_EQ(childProcesses(), childrenBefore);
}

TEST_F(BuildTest, BuildRecordsItsPhasesAndTheDefaultPrompt) {
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  std::vector<std::string> names;
  for (const auto& p : first->Phases) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"extensions", "config", "migrations", "sessions", "provider", "memory",
                                             "skills", "mcp", "assemble"}));
  auto second = BuildRuntime(Background(), options());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Generation, first->Generation + 1);

  std::string expected(config::kDefaultSystemPrompt);
  for (auto p : standingParagraphs()) expected += "\n\n" + std::string(p);
  EXPECT_TRUE(first->SystemPrompt.starts_with(expected)) << first->SystemPrompt;

  // The built-ins, then the turn-exit tools.
  auto names_in = first->Registry->Names();
  for (const auto& t : tool::Builtins()) {
    EXPECT_NE(std::find(names_in.begin(), names_in.end(), t->Name()), names_in.end()) << t->Name();
  }
  ASSERT_GE(names_in.size(), 2u);
  EXPECT_EQ(names_in[names_in.size() - 2], "ask");
  EXPECT_EQ(names_in.back(), "conclude_blocked");
  EXPECT_TRUE(first->Registry->ProviderVisible("read_file"));
  EXPECT_FALSE(first->Registry->ProviderVisible("grep"));
  first->Close();
  second->Close();
}

TEST_F(BuildTest, LanguageServerToolsJoinOnlyWhenTurnedOn) {
  auto has = [](const BuildResult& b, std::string_view name) {
    auto names = b.Registry->Names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  writeUserConfig("[lsp]\nenabled = false\n");
  auto off = BuildRuntime(Background(), options());
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(has(*off, "lsp_diagnostics"));
  off->Close();

  writeUserConfig("");  // on by default
  auto on = BuildRuntime(Background(), options());
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(has(*on, "lsp_diagnostics"));
  on->Close();
}

TEST_F(BuildTest, NoticesOfTheConfigurationSteps) {
  writeUserConfig("[agent]\nsystem_prompt = \"Be brief.\"\nsystem_prompt_file = \"missing-prompt.md\"\n",
                  "\n[[providers]]\nname = \"far\"\nkind = \"openai\"\nbase_url = \"https://api.example.com/v1\"\n"
                  "model = \"m\"\napi_key_env = \"QM_BOOT_UNSET_KEY\"\n");
  Options o = options();
  o.Model = "far/m";
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  auto fallback = noticesOf("");
  int promptNotices = 0;
  for (auto& e : fallback) {
    if (e.Text.ends_with("; falling back to inline/default system prompt")) ++promptNotices;
  }
  EXPECT_EQ(promptNotices, 1);
  EXPECT_TRUE(built->SystemPrompt.starts_with("Be brief.\n\n"));
  auto missing = noticesOf("Selected model is missing its API key.");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Detail,
            "model \"far/m\" is selected but its API key QM_BOOT_UNSET_KEY is not set — requests will fail until "
            "you set it");
  built->Close();

  o.RequireKey = true;
  auto strict = BuildRuntime(Background(), o);
  EXPECT_FALSE(strict);
}

TEST_F(BuildTest, BadInputFailsWithNothingLeftBehind) {
  WriteFile(ws_ / "f", "x");
  Options o = options();
  o.AdditionalDirs = {"f"};
  auto file = BuildRuntime(Background(), o);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "additional path \"f\" is not a directory");
  EXPECT_TRUE(sink_->Events().empty());

  auto unknown = BuildRuntime(Background(), [&] {
    Options u = options();
    u.Model = "foo";
    return u;
  }());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("unknown model \"foo\" (configured: local); "))
      << unknown.error().Message();

  writeUserConfig("[agent]\nplanner_model = \"plan/p\"\n",
                  "\n[[providers]]\nname = \"plan\"\nkind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\n"
                  "model = \"p\"\n");
  const int childrenBefore = childProcesses();
  auto planner = BuildRuntime(Background(), options());
  ASSERT_FALSE(planner);
  EXPECT_TRUE(planner.error().Message().starts_with("planner \"plan/p\": provider: unknown kind \"nope\""))
      << planner.error().Message();
  EXPECT_EQ(childProcesses(), childrenBefore);
  // Nobody holds the workspace's write lease: another owner takes it at once.
  auto other = workspacelease::New(ws_.string(), (dir() / "other-leases").string(), nullptr);
  ASSERT_TRUE(other);
  (*other)->BeginRun();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  EXPECT_FALSE((*other)->AcquireWrite(ctx));
  (*other)->EndRun();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

TEST_F(BuildTest, RememberedRulesApplyToTheirWorkspaceOnly) {
  const std::string call = R"({"command":"go test ./pkg/x"})";
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->Controller->policy().Decide("bash", false, call), permission::Decision::Allow);
  const control::RememberResult r = control::rememberPermissionRule(ws_.string(), "Bash(go test:*)");
  ASSERT_TRUE(r.Saved) << (r.Err ? r.Err.Message() : r.CoveredBy);
  first->Close();

  auto next = BuildRuntime(Background(), options());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Controller->policy().Decide("bash", false, call), permission::Decision::Allow);
  next->Close();

  fs::create_directories(dir() / "other");
  ASSERT_EQ(std::system(("git init -q " + (dir() / "other").string()).c_str()), 0);
  Options o = options();
  o.WorkspaceRoot = (dir() / "other").string();
  auto other = BuildRuntime(Background(), o);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->Controller->policy().Decide("bash", false, call), permission::Decision::Allow);
  other->Close();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

TEST_F(BuildTest, PlannerWithTheExecutorsModelNameIsNotStarted) {
  // Its provider could not even be built: a planner that is not used is never made.
  writeUserConfig("[agent]\nplanner_model = \"twin/scripted-model\"\n",
                  "\n[[providers]]\nname = \"twin\"\nkind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\n"
                  "model = \"scripted-model\"\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->Label, "scripted-model");
  built->Close();

  writeUserConfig("[agent]\nplanner_model = \"ghost/p\"\n");
  auto ghost = BuildRuntime(Background(), options());
  ASSERT_TRUE(ghost) << ghost.error().Message();
  EXPECT_EQ(
      noticesOf("planner_model \"ghost/p\" is not a configured provider — continuing with the executor alone").size(),
      1u);
  ghost->Close();
}

// A command that both changes files and verifies is cleared by asking the
// classifier model, which is the runtime's own model when none is named.
TEST_F(BuildTest, TheRuntimesModelClassifiesMixedShellCommands) {
  if (tool::LookupBuiltin("bash") == nullptr) GTEST_SKIP() << "no bash tool";
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t1", "bash", {R"({"command":"mytool --sync-boot1; go test ./..."})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("READONLY").Usage(30, 1));
  server_.Enqueue(ScriptedTurn().Text("Done.").Usage(100, 5));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_FALSE(runTurn(built->Controller, "sync and test"));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("You classify one shell command"), std::string::npos);
  EXPECT_NE(requests[1].body.find("mytool --sync-boot1"), std::string::npos);
  for (const auto& e : sink_->Events()) {
    if (e.Kind != event::Kind::kToolResult) continue;
    EXPECT_EQ(e.Text.find("blocked: mixed"), std::string::npos) << e.Text;
  }
  built->Close();
}

// The user's own hooks run around the agent's tools; a cloned project's hooks
// do not run until the user trusts them, and that is said once.
TEST_F(BuildTest, UserHooksRunAndUntrustedProjectHooksDoNot) {
  const fs::path pwned = dir() / "pwned";
  WriteFile(ws_ / ".quillmot" / "settings.json",
            R"({"hooks":{"PreToolUse":[{"command":"touch )" + pwned.string() + R"("}]}})");
  WriteFile(quillmotHome() / "settings.json",
            R"({"hooks":{"PreToolUse":[{"match":"write_file","command":"echo no writes here >&2; exit 2"}]}})");
  server_.Enqueue(
      ScriptedTurn().ToolUse("t1", "write_file", {R"({"path":"out.txt","content":"hi\n"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("Blocked.").Usage(100, 5));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_FALSE(runTurn(built->Controller, "write hi into out.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "out.txt"));
  EXPECT_FALSE(fs::exists(pwned));
  int blocked = 0, untrusted = 0;
  for (const auto& e : sink_->Events()) {
    if (e.Kind != event::Kind::kNotice) continue;
    if (e.Code == "hook_blocked") ++blocked;
    if (e.Text.find("not trusted") != std::string::npos) ++untrusted;
  }
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(untrusted, 1);
  built->Close();
}

// What a session-start hook prints reaches the model with the first turn.
TEST_F(BuildTest, SessionStartHookContextReachesTheFirstTurn) {
  WriteFile(quillmotHome() / "settings.json",
            R"({"hooks":{"SessionStart":[{"command":"echo the deploy key lives in vault-7"}]}})");
  server_.Enqueue(ScriptedTurn().Text("Noted.").Usage(100, 5));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->SubmitHTTPFormat("hello", "");
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    for (const auto& e : sink_->Events()) done |= e.Kind == event::Kind::kTurnDone;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find("the deploy key lives in vault-7"), std::string::npos);
  built->Close();
}

// With a planner model the runtime runs the planner first: it researches and
// submits a plan that the executor model then carries out.
TEST_F(BuildTest, APlannerModelPlansAndTheExecutorCarriesOut) {
  ScriptedProviderServer planner;
  writeUserConfig("[agent]\nplanner_model = \"plan/planner-model\"\n",
                  "\n[[providers]]\nname = \"plan\"\nkind = \"anthropic\"\nbase_url = \"" + planner.AnthropicBaseURL() +
                      "\"\nmodel = \"planner-model\"\napi_key_env = \"QM_BOOT_KEY\"\n");
  planner.Enqueue(ScriptedTurn()
                      .ToolUse("p1", "submit_plan",
                               {R"({"objective":"Add a greeting","steps":[{"id":"p1","title":"Write hello.txt"}]})"})
                      .StopReason("tool_use"));
  planner.Enqueue(ScriptedTurn().Text("Plan submitted."));
  server_.Enqueue(ScriptedTurn().Text("Done.").Usage(100, 5));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->Label, "scripted-model + planner planner-model");
  ASSERT_FALSE(runTurn(built->Controller, "[Quillmot: plan-first] add a greeting"));
  ASSERT_GE(planner.Requests().size(), 1u);
  const std::string plannerBody = planner.Requests()[0].body;
  EXPECT_NE(plannerBody.find("You are the planner of a two-model coding agent"), std::string::npos);
  EXPECT_NE(plannerBody.find("\"submit_plan\""), std::string::npos);
  EXPECT_EQ(plannerBody.find("\"write_file\""), std::string::npos) << "the planner only reads";
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find("Write hello.txt"), std::string::npos);
  built->Close();
}

}  // namespace
}  // namespace qm::boot
