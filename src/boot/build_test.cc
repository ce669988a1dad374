#include "boot/build.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build_undo.h"
#include "boot/environment.h"
#include "boot/prompt.h"
#include "boot/providers.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "boot/waiting.h"
#include "config/load.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "control/approvals/remembered_rules.h"
#include "control/turns/turn_helpers.h"
#include "memory/memory.h"
#include "config/storage.h"
#include "event/recording_sink_test.h"
#include "permission/policy.h"
#include "platform/env.h"
#include "platform/host.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"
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
  Context turn = c->Turns().BeginTurn(Background());
  Error err = c->runner()->Run(turn, input);
  c->Turns().FinishTurn();
  event::Event done;
  done.Kind = event::Kind::kTurnDone;
  done.Err = err;
  c->emit(std::move(done));
  return err;
}

class BuildTest : public testfixture::BuildFixture {
 protected:
  BuildTest() : BuildFixture({.git = true}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    fs::create_directories(ws_ / "deep" / "er");
    WriteFile(ws_ / "quillmot.toml", "[agent]\ntemperature = 0.2\n");
    WriteFile(ws_ / "AGENTS.md", "Run the tests before you finish.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
    WriteFile(ws_ / ".quillmot" / "commands" / "hi.md", "Say hi to $ARGUMENTS\n");
    writeUserConfig("");
  }

  void writeUserConfig(const std::string& extra, const std::string& provider_extra = "") {
    writeScriptedConfig(extra, "price = { input = 2.0, output = 8.0, currency = \"USD\" }\n" + provider_extra);
  }

  Options options() {
    Options o = BuildFixture::options();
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
};

TEST_F(BuildTest, AKeyMissingFromTheCredentialsFileIsNamedWhereItBelongs) {
  // The key is only in the process environment, which provider keys are not read from.
  env().Set("QM_REMOTE_KEY", "from-the-environment");
  const std::string remote =
      "\n[[providers]]\nname = \"remote\"\nkind = \"openai\"\nbase_url = \"https://api.example.invalid/v1\"\n"
      "model = \"m\"\napi_key_env = \"QM_REMOTE_KEY\"\n";
  const std::string local = "\n[[providers]]\nname = \"nearby\"\nkind = \"openai\"\nbase_url = \"" +
                            server_.OpenAIBaseURL() + "\"\nmodel = \"m\"\napi_key_env = \"QM_NEARBY_KEY\"\n";
  writeUserConfig("", remote + local);
  {
    Options o = options();
    o.Model = "remote/m";
    auto built = BuildRuntime(Background(), o);
    ASSERT_TRUE(built) << built.error().Message();
    Error err = runTurn(built->Controller, "hello");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("provider \"remote\" has no API key: QM_REMOTE_KEY is set in the shell's environment, "
                                 "but provider keys are read from " +
                                 credentialsFileShown() + " only"),
              std::string::npos)
        << err.Message();
    EXPECT_TRUE(credentialsFileShown().ends_with("/.env")) << credentialsFileShown();
    built->Close();
  }
  EXPECT_TRUE(server_.Requests().empty());

  // A server on loopback may serve without a key: the request goes, and the log says so once.
  server_.Enqueue(ScriptedTurn().Text("hi").Usage(1, 1));
  stderr_.str("");
  Options o = options();
  o.Model = "nearby/m";
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(runTurn(built->Controller, "hello"));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "");
  const std::string log = stderr_.str();
  const std::string line = "QM_NEARBY_KEY is not set in " + credentialsFileShown();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  built->Close();
}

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

  // Submitted as the HTTP layer does; the turn runs on its own task.
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("write hi into out.txt, then read it back"));
  bool finished = false;
  for (int i = 0; i < 1500 && !finished; ++i) {
    for (const auto& e : sink_->Events()) finished |= e.Kind == event::Kind::kTurnDone;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(finished);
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

  // The session folder's transcript holds the conversation.
  const std::string path = built->Controller->SessionPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.starts_with((dir() / "sessions").string())) << path;
  std::string transcript;
  for (int i = 0; i < 250; ++i) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    transcript = text.str();
    if (transcript.find("out.txt holds hi.") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const char* role : {"\"role\":\"user\"", "\"role\":\"assistant\"", "\"role\":\"tool\""}) {
    EXPECT_NE(transcript.find(role), std::string::npos) << role << " in " << transcript;
  }
  EXPECT_NE(transcript.find("out.txt holds hi."), std::string::npos);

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

// With interactive approval on, a write to the project's own config file by
// the executor alone (no planner) is put to the user, who allows it.
TEST_F(BuildTest, AProjectConfigWriteOfTheExecutorIsPutToTheUser) {
  const std::string wanted = "[agent]\ntemperature = 0.3\n";
  server_.Enqueue(
      ScriptedTurn()
          .ToolUse("t1", "write_file", {nlohmann::json{{"path", "quillmot.toml"}, {"content", wanted}}.dump()})
          .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("Written.").Usage(100, 5));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Approvals().SetToolApprovalMode("ask");
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("set the temperature to 0.3"));
  std::vector<std::string> kinds;
  size_t answered = 0;
  bool done = false;
  for (int i = 0; i < 1500 && !done; ++i) {
    auto asks = eventsOf(event::Kind::kApprovalRequest);
    for (; answered < asks.size(); ++answered) {
      kinds.push_back(asks[answered].Approval.Tool);
      built->Controller->Approvals().Approve(asks[answered].Approval.ID, control::ApprovalAnswer::AllowOnce);
    }
    done = !eventsOf(event::Kind::kTurnDone).empty();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "config_write"), kinds.end()) << "asked: " << kinds.size();
  std::stringstream content;
  content << std::ifstream(ws_ / "quillmot.toml").rdbuf();
  EXPECT_EQ(content.str(), wanted);
  auto results = eventsOf(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Tool.Err.empty()) << results[0].Tool.Err;
  built->Close();
}

// The delegating tools hold the registry they sit in; once closed and let go,
// nothing of the runtime may stay alive (a pane closed in a long-running
// server must free its controller).
TEST_F(BuildTest, AClosedRuntimeFreesItsControllerToolsAndExecutor) {
  server_.Enqueue(ScriptedTurn().Text("hello"));
  std::weak_ptr<control::Controller> controller;
  std::weak_ptr<tool::Registry> registry;
  std::weak_ptr<agent::Agent> executor;
  {
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    ASSERT_TRUE(built->Registry->Get("task")) << "the delegating tool this test is about";
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    ASSERT_FALSE(runTurn(built->Controller, "say hello"));
    controller = built->Controller;
    registry = built->Registry;
    executor = built->Executor;
    built->Close();
  }
  // Background work of the closed runtime may hold it a moment longer.
  bool freed = false;
  for (int i = 0; i < 500 && !freed; ++i) {
    freed = controller.expired() && registry.expired() && executor.expired();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(controller.expired());
  EXPECT_TRUE(registry.expired());
  EXPECT_TRUE(executor.expired());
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

  // The 23 built-ins in name order, the language-server tools, then the
  // runtime's own tools in the order of assembly.
  auto names_in = first->Registry->Names();
  std::vector<std::string> builtins;
  for (const auto& t : tool::Builtins()) builtins.push_back(t->Name());
  ASSERT_EQ(builtins.size(), 23u);
  ASSERT_GE(names_in.size(), builtins.size() + 4);
  EXPECT_EQ(std::vector<std::string>(names_in.begin(), names_in.begin() + 23), builtins);
  EXPECT_EQ(std::vector<std::string>(names_in.begin() + 23, names_in.begin() + 27),
            (std::vector<std::string>{"lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"}));
  const std::vector<std::string> assembly = {"task",
                                             "parallel_tasks",
                                             "fleet",
                                             "read_subagent_result",
                                             "list_subagents",
                                             "read_only_task",
                                             "docs",
                                             "history",
                                             "list_sessions",
                                             "read_session",
                                             "memory",
                                             "remember",
                                             "forget",
                                             "ask",
                                             "conclude_blocked",
                                             "install_source",
                                             "read_only_skill",
                                             "run_skill",
                                             "read_skill",
                                             "install_skill",
                                             "explore",
                                             "research",
                                             "review",
                                             "security_review",
                                             "slash_command",
                                             "use_capability"};
  size_t at = 0;
  for (auto it = names_in.begin() + 27; it != names_in.end(); ++it) {
    auto pos = std::find(assembly.begin() + at, assembly.end(), *it);
    ASSERT_NE(pos, assembly.end()) << *it << " out of place in the registry";
    at = pos - assembly.begin();
  }
  for (const char* required : {"docs", "history", "list_sessions", "read_session", "memory", "remember", "forget",
                               "ask", "conclude_blocked", "install_source", "read_only_skill", "run_skill",
                               "read_skill", "slash_command"}) {
    EXPECT_NE(std::find(names_in.begin(), names_in.end(), required), names_in.end()) << required;
  }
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

// A probe of `node` that blocks until the test opens its gate; every start
// as a probe leaves a line in node.starts (npm runs it too).
class ProbeGateTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    bin_ = dir() / "bin";
    WriteFile(bin_ / "node",
              "#!/bin/sh\n[ \"$1\" = --version ] && echo x >> '" + (dir() / "node.starts").string() + "'\nwhile [ ! -e '" +
                  (dir() / "gate").string() + "' ]; do sleep 0.01; done\necho v99.0.0\n",
              0755);
    env().Set("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void openGate() { WriteFile(dir() / "gate", ""); }
  int nodeStarts() {
    std::ifstream in(dir() / "node.starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Waits (bounded) for the controller's prompt to name the probed node.
  static bool promptNamesNode(const control::ControllerPtr& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (c->Queries().SystemPrompt().find("- node: v99.0.0\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static std::string systemOf(const testing::Request& r) {
    auto j = nlohmann::json::parse(r.body);
    return j.value("system", nlohmann::json()).dump();
  }
  static std::string lastUserOf(const testing::Request& r) {
    auto j = nlohmann::json::parse(r.body);
    std::string out;
    for (const auto& m : j["messages"]) {
      if (m.value("role", "") == "user") out = m["content"].dump();
    }
    return out;
  }
  fs::path bin_;
};

TEST_F(ProbeGateTest, TheBuildWaitsForNoProbeAndAnUnsentPromptTakesTheCompletedSection) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  // Built while node still blocks: the section holds what was known.
  EXPECT_NE(built->SystemPrompt.find("## Environment"), std::string::npos);
  EXPECT_EQ(built->SystemPrompt.find("- node:"), std::string::npos) << built->SystemPrompt;
  openGate();
  ASSERT_TRUE(promptNamesNode(built->Controller));
  server_.Enqueue(ScriptedTurn().Text("hi"));
  ASSERT_FALSE(runTurn(built->Controller, built->Controller->Turns().Compose("hello")));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(systemOf(server_.Requests()[0]).find("- node: v99.0.0"), std::string::npos);
  EXPECT_EQ(lastUserOf(server_.Requests()[0]).find("environment-update"), std::string::npos);
  built->Close();
  EXPECT_EQ(nodeStarts(), 1);

  // A new folder on the same machine: node is not started again.
  fs::create_directories(dir() / "ws2");
  auto o = options();
  o.WorkspaceRoot = (dir() / "ws2").string();
  o.SessionDir = (dir() / "sessions2").string();
  auto second = BuildRuntime(Background(), o);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->SystemPrompt.find("- node: v99.0.0\n"), std::string::npos) << second->SystemPrompt;
  second->Close();
  EXPECT_EQ(nodeStarts(), 1);

  // A folder whose version file picks node's version has its own probe.
  WriteFile(dir() / "ws3" / ".nvmrc", "20\n");
  o.WorkspaceRoot = (dir() / "ws3").string();
  o.SessionDir = (dir() / "sessions3").string();
  auto third = BuildRuntime(Background(), o);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(promptNamesNode(third->Controller));
  third->Close();
  EXPECT_EQ(nodeStarts(), 2);
}

// The commands the machine's probe cache holds results for.
std::set<std::string> machineCachedCommands() {
  std::ifstream in(fs::path(config::osCacheBase()) / "environment" / "machine-probes.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  std::set<std::string> out;
  if (!doc.is_object() || !doc.contains("entries")) return out;
  for (const auto& [key, e] : doc["entries"].items()) out.insert(e["result"].value("Command", ""));
  return out;
}

TEST_F(ProbeGateTest, ARuntimeClosedWhileAProbeStillRunsKeepsTheFinishedProbesInTheMachineCache) {
  ASSERT_TRUE(qm::testing::PathWithin(config::osCacheBase(), dir())) << config::osCacheBase();
  // node blocks and outlives its stop signal; rg answers at once and says when.
  WriteFile(bin_ / "node",
            "#!/bin/sh\ntrap '' TERM\n[ \"$1\" = --version ] && echo x >> '" + (dir() / "node.starts").string() +
                "'\nwhile [ ! -e '" + (dir() / "gate").string() + "' ]; do sleep 0.01; done\necho v99.0.0\n",
            0755);
  WriteFile(bin_ / "rg", "#!/bin/sh\necho 'ripgrep 99.0.0'\ntouch '" + (dir() / "rg.done").string() + "'\n", 0755);
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto waitFor = [](const std::function<bool()>& ok, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok();
  };
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir() / "rg.done"); }, std::chrono::seconds(20)));
  // Kept once it ended, well before node's probe gives up on it.
  EXPECT_TRUE(waitFor([] { return machineCachedCommands().contains("rg --version"); }, std::chrono::seconds(1)));
  EXPECT_EQ(nodeStarts(), 1);
  built->Close();
  const std::set<std::string> kept = machineCachedCommands();
  EXPECT_TRUE(kept.contains("rg --version"));
  // The probe cut short says nothing of node.
  EXPECT_FALSE(kept.contains("node --version"));
}

TEST_F(ProbeGateTest, ASentPromptStaysAsItWasAndTheNextInputCarriesTheCompletedSection) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const auto& c = built->Controller;
  server_.Enqueue(ScriptedTurn().Text("one"));
  ASSERT_FALSE(runTurn(c, c->Turns().Compose("first")));
  openGate();
  ASSERT_TRUE(promptNamesNode(c));
  server_.Enqueue(ScriptedTurn().Text("two"));
  const std::string second = c->Turns().Compose("second");
  // The transcript shows what the user typed.
  EXPECT_EQ(control::StripComposePrefixes(second), "second");
  ASSERT_FALSE(runTurn(c, second));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The cached prefix stays: the same system prompt, without node.
  EXPECT_EQ(systemOf(requests[1]), systemOf(requests[0]));
  EXPECT_EQ(systemOf(requests[0]).find("- node:"), std::string::npos);
  const std::string input = lastUserOf(requests[1]);
  EXPECT_NE(input.find("<environment-update>"), std::string::npos) << input;
  EXPECT_NE(input.find("- node: v99.0.0"), std::string::npos) << input;
  // Once told, the block is not repeated.
  EXPECT_EQ(c->Turns().Compose("third").find("environment-update"), std::string::npos);
  built->Close();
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
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("hello"));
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

namespace qm::boot {
namespace {

// quillmot-jobs-* folders of job managers in the temporary folder.
std::set<std::string> jobFolders() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform::TempDir(), ec)) {
    if (e.path().filename().string().starts_with("quillmot-jobs-")) out.insert(e.path().filename().string());
  }
  return out;
}

TEST_F(BuildTest, AFailedBuildReleasesWhatItMadeNewestFirst) {
  writeUserConfig("[agent]\nplanner_model = \"plan/p\"\n",
                  "\n[[providers]]\nname = \"plan\"\nkind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\n"
                  "model = \"p\"\n");
  std::mutex mu;
  std::vector<std::string> released;
  setBuildUndoObserver([&](std::string_view name) {
    std::lock_guard lock(mu);
    released.emplace_back(name);
  });
  // A temporary folder of its own: other tests' job managers come and go in the shared one.
  fs::create_directories(dir() / "tmp");
  platform::ScopedEnv tmp({{"TMPDIR", (dir() / "tmp").string()}});
  const int childrenBefore = childProcesses();
  auto built = BuildRuntime(Background(), options());
  setBuildUndoObserver(nullptr);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().Message().starts_with("planner \"plan/p\": ")) << built.error().Message();

  // Newest first; a build that also made an MCP host releases it after the
  // language servers and before the scratch folders.
  std::vector<std::string> withoutHost;
  for (const auto& r : released) {
    if (r != "mcp host") withoutHost.push_back(r);
  }
  EXPECT_EQ(withoutHost,
            (std::vector<std::string>{"lsp manager", "session temp", "tool registry", "http client", "jobs manager",
                                      "write lease"}));
  if (auto host = std::find(released.begin(), released.end(), "mcp host"); host != released.end()) {
    EXPECT_EQ(host - released.begin(), 1);
  }
  // No folder of this build's job manager is left.
  EXPECT_EQ(jobFolders(), std::set<std::string>{});
  EXPECT_EQ(childProcesses(), childrenBefore);

  // A build given a scratch manager gives back only its own share: the
  // owner's manager stays open.
  Options o = options();
  o.SessionTemp = sessiontemp::New();
  o.SessionTemp.Retain();
  EXPECT_FALSE(BuildRuntime(Background(), o));
  EXPECT_FALSE(o.SessionTemp.Sealed());
  EXPECT_EQ(o.SessionTemp.Owners(), 1);
  o.SessionTemp.Release();
}

TEST_F(BuildTest, TheFirstBuildOfAProcessIsBoot1) {
  if (platform::Getenv("QM_BOOT_FRESH_PROCESS") != "1") {
    // Other tests of this binary may have built before: ask a fresh process.
    const std::string cmd = "QM_BOOT_FRESH_PROCESS=1 /proc/" + std::to_string(::getpid()) +
                            "/exe --gtest_filter=BuildTest.TheFirstBuildOfAProcessIsBoot1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->RuntimeID, "boot-1");
  EXPECT_EQ(built->Generation, 1u);
  built->Close();
}

TEST_F(BuildTest, RetiredKeysLeaveTheFilesWithTheirNotices) {
  writeUserConfig(
      "[agent]\nmax_steps = 40\n# keep me\nsoft_compact_ratio = 0.5\n[secrets]\nredact_tool_output = true\n");
  WriteFile(ws_ / "quillmot.toml", "[agent]\ntemperature = 0.2\nmemory_compiler = true\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  struct want {
    std::string text;
    event::Level level;
    bool op;
  };
  const want table[] = {
      {"Deprecated agent step limits were removed.", event::Level::kInfo, false},
      {"Deprecated redact_tool_output setting was removed.", event::Level::kInfo, true},
      {"Deprecated memory_compiler setting was removed.", event::Level::kInfo, true},
      {"上下文维护已简化为单一自动压缩阈值。", event::Level::kInfo, true},
  };
  std::vector<std::string> order;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kNotice) order.push_back(e.Text);
  }
  size_t last = 0;
  for (const auto& w : table) {
    auto n = noticesOf(w.text);
    ASSERT_EQ(n.size(), 1u) << w.text;
    EXPECT_EQ(n[0].Level, w.level) << w.text;
    EXPECT_EQ(n[0].Audience == event::kAudienceOperator, w.op) << w.text;
    const size_t at = std::find(order.begin(), order.end(), w.text) - order.begin();
    EXPECT_GE(at, last) << w.text;
    last = at;
  }
  EXPECT_TRUE(
      noticesOf("上下文")[0].Detail.starts_with("Context maintenance now uses a single automatic compact_ratio"));
  std::stringstream user, project;
  user << std::ifstream(quillmotHome() / "config.toml").rdbuf();
  project << std::ifstream(ws_ / "quillmot.toml").rdbuf();
  EXPECT_EQ(user.str().find("max_steps"), std::string::npos);
  EXPECT_EQ(user.str().find("redact_tool_output"), std::string::npos);
  EXPECT_NE(user.str().find("# keep me"), std::string::npos);
  EXPECT_EQ(project.str(), "[agent]\ntemperature = 0.2\n");
  built->Close();

  // Once removed, nothing more to say.
  sink_ = std::make_shared<event::RecordingSink>();
  auto again = BuildRuntime(Background(), options());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(noticesOf("Deprecated").empty());
  again->Close();
}

TEST_F(BuildTest, GuardianStartsOnlyWithAModelThatBuilds) {
  struct row {
    std::string agent;
    std::string text;
    std::string detail;
    bool on;
  };
  const row table[] = {
      {"guardian_model = \"ghost/g\"", "Guardian was disabled because its model was not found.",
       "guardian_model \"ghost/g\" not found — guardian disabled", false},
      {"guardian_model = \"bad/g\"", "Guardian was disabled because it could not start.",
       "guardian construction failed: provider: unknown kind \"nope\"", false},
      {"guardian_model = \"local/scripted-model\"", "guardian enabled · model=scripted-model", "", true},
  };
  for (const auto& r : table) {
    sink_ = std::make_shared<event::RecordingSink>();
    writeUserConfig(
        "[agent]\n" + r.agent + "\n",
        "\n[[providers]]\nname = \"bad\"\nkind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"g\"\n");
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    auto n = noticesOf(r.text);
    ASSERT_EQ(n.size(), 1u) << r.text;
    EXPECT_TRUE(n[0].Detail.starts_with(r.detail)) << n[0].Detail;
    if (!r.on) {
      EXPECT_TRUE(n[0].Detail.ends_with(" — guardian disabled")) << n[0].Detail;
    }
    EXPECT_EQ(n[0].Level, r.on ? event::Level::kInfo : event::Level::kWarn);
    EXPECT_EQ(n[0].Audience, event::kAudienceOperator);
    built->Close();
  }
}

TEST_F(BuildTest, TheEnvironmentSectionFollowsTheStandingParagraphs) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const std::string& prompt = built->SystemPrompt;
  const auto env = prompt.find("\n\n## Environment\n\n- OS: " + hostPlatform() + "\n- Shell: bash\n");
  ASSERT_NE(env, std::string::npos) << prompt;
  EXPECT_GT(env, prompt.find(std::string(standingParagraphs().back())));
  EXPECT_NE(prompt.find("- Version control: git\n"), std::string::npos);
  built->Close();

  // The product's own text, as on its own platform.
  auto cfg = config::loadForRoot(ws_.string(), true);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const std::string section = environmentSection(Background(), *cfg, ws_.string(), {}, "windows/amd64");
  EXPECT_TRUE(section.starts_with("## Environment\n\n- OS: windows/amd64\n- Shell: bash\n- Version control: git\n"))
      << section;
  EXPECT_TRUE(
      section.ends_with("Use detected tools when appropriate. Do not try unavailable tools unless the user "
                        "installs or configures them."));

  writeUserConfig("[environment]\nenabled = false\noffline = true\n");
  auto off = BuildRuntime(Background(), options());
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->SystemPrompt.find("## Environment"), std::string::npos);
  EXPECT_TRUE(off->SystemPrompt.ends_with(std::string(kOfflineParagraph)) ||
              off->SystemPrompt.find(std::string(kOfflineParagraph)) != std::string::npos);
  off->Close();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

TEST_F(BuildTest, TheModelDelegatesToASubAgent) {
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t1", "task", {R"({"description":"probe","prompt":"Say sub done."})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("sub done"));
  server_.Enqueue(ScriptedTurn().Text("all done"));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto names = built->Registry->Names();
  auto task = std::find(names.begin(), names.end(), "task");
  ASSERT_NE(task, names.end());
  EXPECT_EQ(std::vector<std::string>(task, task + 6),
            (std::vector<std::string>{"task", "parallel_tasks", "fleet", "read_subagent_result", "list_subagents",
                                      "read_only_task"}));

  ASSERT_FALSE(runTurn(built->Controller, "delegate it"));
  std::string result;
  for (const auto& m : built->Controller->History()) {
    if (m.Role == "tool") result = m.Content;
  }
  // An unsaved run (no session path here) answers with the child's text alone.
  EXPECT_NE(result.find("sub done"), std::string::npos) << result;
  EXPECT_EQ(result.find("Subagent reference"), std::string::npos) << result;
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The sub-agent had its own prompt; below the deepest level it may
  // delegate again, but never fan out.
  EXPECT_NE(requests[1].body.find("You are a sub-agent invoked by a parent coding agent"), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"name\":\"task\""), std::string::npos);
  const size_t fanOut = requests[1].body.find("\"name\":\"parallel_tasks\"");
  EXPECT_EQ(fanOut, std::string::npos) << requests[1].body.substr(fanOut < 400 ? 0 : fanOut - 400, 600);
  built->Close();

  // Switched off, no delegation tool is there.
  Options o = options();
  o.Ablation = ablation::Set({{std::string(ablation::kSubagent), true}});
  auto off = BuildRuntime(Background(), o);
  ASSERT_TRUE(off) << off.error().Message();
  auto offNames = off->Registry->Names();
  EXPECT_EQ(std::find(offNames.begin(), offNames.end(), "task"), offNames.end());
  off->Close();
}

// The session interface's programmatic senders run their turns through the
// built runtime: one the caller waits for, one with its references resolved.
TEST_F(BuildTest, ProgrammaticSendersRunTheirTurnsThroughTheRuntime) {
  server_.Enqueue(ScriptedTurn().Text("ran it").Usage(3, 2));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const control::SessionAPIPtr api = built->Controller;
  ASSERT_FALSE(api->Submission().RunTurn(Background(), "run it now"));
  // Done before RunTurn returned: the answer is in the conversation.
  auto history = api->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().Content, "ran it");
  EXPECT_GT(api->ContextMaintenanceSnapshot().CanonicalTokens, 0);

  // The plain form outside admission: the turn runs, no "turn_done" follows.
  auto turnsDone = [&] {
    const std::vector<event::Event> events = sink_->Events();
    return std::count_if(events.begin(), events.end(),
                         [](const event::Event& e) { return e.Kind == event::Kind::kTurnDone; });
  };
  const auto doneBefore = turnsDone();
  server_.Enqueue(ScriptedTurn().Text("plainly").Usage(3, 2));
  ASSERT_FALSE(api->Submission().Run(Background(), "plain run"));
  EXPECT_EQ(api->History().back().Content, "plainly");
  EXPECT_EQ(turnsDone(), doneBefore);

  WriteFile(ws_ / "notes.txt", "the notes say forty-two\n");
  server_.Enqueue(ScriptedTurn().Text("read them").Usage(3, 2));
  api->Submission().SubmitUserTurn("see the notes", "see @notes.txt");
  for (int i = 0; i < 400 && (api->Turns().Running() || api->History().back().Content != "read them"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(api->History().back().Content, "read them");
  const std::string sent = server_.Requests().back().body;
  EXPECT_NE(sent.find("Referenced context:"), std::string::npos) << sent;
  EXPECT_NE(sent.find("the notes say forty-two"), std::string::npos) << sent;
  built->Close();
}

// A sub-agent skill run for a caller that waits for its answer, and the
// skills the composer names with a message, through the built runtime.
TEST_F(BuildTest, SubagentProfilesAndComposerInvocationsRunThroughTheRuntime) {
  WriteFile(ws_ / ".quillmot" / "skills" / "scout" / "SKILL.md",
            "---\nname: scout\ndescription: Looks around\nrunAs: subagent\n---\nScout the workspace.\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const control::SessionAPIPtr api = built->Controller;

  // Refused before any work: nothing reaches the model, no event is emitted.
  const size_t eventsBefore = sink_->Events().size();
  const struct {
    std::string name, task, err;
  } refused[] = {
      {" ", "t", "subagent name is required"},
      {"scout", " \t", "subagent task is required"},
      {"nosuch", "t", R"(unknown or disabled subagent profile "nosuch")"},
      {"greet", "t", R"(skill "greet" is not runAs=subagent)"},
  };
  for (const auto& c : refused) {
    auto r = api->RunSubagentProfile(Background(), c.name, c.task, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(sink_->Events().size(), eventsBefore);

  // The normal runner and the read-only one: the skill's instructions and
  // the task reach the sub-agent; only the normal one may write.
  for (bool readOnly : {false, true}) {
    server_.Enqueue(ScriptedTurn().Text(readOnly ? "looked only" : "scouted it").Usage(3, 2));
    auto answer = api->RunSubagentProfile(Background(), "/scout", "  look around  ", readOnly);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, readOnly ? "looked only" : "scouted it");
    const std::string body = server_.Requests().back().body;
    EXPECT_NE(body.find("Scout the workspace."), std::string::npos) << body;
    EXPECT_NE(body.find("look around"), std::string::npos) << body;
    EXPECT_EQ(body.find("\"name\":\"write_file\"") == std::string::npos, readOnly) << body;
  }
  // The caller's answer is not the conversation's.
  for (const auto& m : api->History()) EXPECT_NE(m.Content, "scouted it") << m.Role;

  auto turnsDone = [&] {
    const std::vector<event::Event> events = sink_->Events();
    return std::count_if(events.begin(), events.end(),
                         [](const event::Event& e) { return e.Kind == event::Kind::kTurnDone; });
  };
  auto waitTurnsDone = [&](long n) {
    for (int i = 0; i < 400 && turnsDone() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return turnsDone() >= n;
  };
  // An inline skill goes in front of the text; the display is what the transcript shows.
  server_.Enqueue(ScriptedTurn().Text("hello there").Usage(3, 2));
  api->Submission().SubmitInvocationDisplay("/greet please", "please", {{"greet", "skill", 0}});
  ASSERT_TRUE(waitTurnsDone(1));
  {
    const std::string body = server_.Requests().back().body;
    const size_t skillText = body.find("Say hello.");
    ASSERT_NE(skillText, std::string::npos) << body;
    EXPECT_NE(body.find("please", skillText), std::string::npos) << body;
    EXPECT_EQ(api->History().back().Content, "hello there");
  }
  // A sub-agent skill takes the text as its task and its answer closes the turn.
  server_.Enqueue(ScriptedTurn().Text("the scout reports").Usage(3, 2));
  api->Submission().SubmitInvocationDisplay("", "check the tests", {{"scout", "", 4}});
  ASSERT_TRUE(waitTurnsDone(2));
  EXPECT_NE(server_.Requests().back().body.find("Scout the workspace."), std::string::npos);
  {
    const std::vector<event::Event> events = sink_->Events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const event::Event& e) {
      return e.Kind == event::Kind::kToolDispatch && e.Tool.Name == "run_skill";
    }));
  }
  // Invocations that do not resolve say why, and no turn starts.
  const size_t requests = server_.Requests().size();
  api->Submission().SubmitInvocationDisplay("", "x", {{"nosuch", "", 0}});
  api->Submission().SubmitInvocationDisplay("", "x", {{"greet", "subagent", 0}});
  EXPECT_EQ(noticesOf("unknown invocation: /nosuch").size(), 1u);
  EXPECT_EQ(noticesOf("invocation /greet is skill, not subagent").size(), 1u);
  EXPECT_EQ(server_.Requests().size(), requests);
  built->Close();
}

// Every service slot of the controller is filled by the assembly: the built
// subsystems answer, and the stand-ins are exactly the ones still waiting.
TEST_F(BuildTest, TheAssemblyWiresTheBuiltServicesAndNamesTheWaitingOnes) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  EXPECT_EQ(c->WaitingServices(), std::vector<std::string>{});
  // The program's whole list: the stand-in services, then the library hooks
  // only a later subsystem fills, each with what it waits for.
  const auto waiting = WaitingList(*built->Controller);
  ASSERT_GE(waiting.size(), 1u);
  for (std::string_view hook : {"AfterWrite", "Effect::Compensate", "Call::OnStatus", "SetProcessFailedObserver"}) {
    EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(),
                            [&](const std::string& w) { return w.find(hook) != std::string::npos; }))
        << hook;
  }
  // Filled by the desktop's attach pool (its status recorder, the SFTP sessions' clean-up).
  // Filled by the runtime build's sidecar steps (the manager's crash callback,
  // the snapshot's activation, the dispatcher, the UI hub, the provider bridge),
  // the rebuild's drain cancels and the agent's model streams.
  for (std::string_view filled : {"AtClose", "Client::Subscribe", "BeforeRequest", "BeforeNotification",
                                  "Builder::Activate", "SetCrashCallback", "onCrash", "Options::Warn",
                                  "Hub::SetResolver", "providerext Resolver Options::Clients", "RegisterDrainCancel",
                                  "HostStreamRegistry"}) {
    EXPECT_FALSE(std::any_of(waiting.begin(), waiting.end(),
                             [&](const std::string& w) { return w.find(filled) != std::string::npos; }))
        << filled;
  }
  c->Submission().Submit("/skills");
  c->Submission().Submit("/docs");
  c->Submission().Submit("/context");
  std::vector<std::string> texts;
  for (const auto& e : sink_->Events())
    if (e.Kind == event::Kind::kNotice) texts.push_back(e.Text);
  auto has = [&](std::string_view prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  };
  EXPECT_TRUE(has("skills (9)\n  /explore \U0001F9EC — Explore the codebase")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("\n  /greet — Says hello\n") != std::string::npos;
  })) << ::testing::PrintToString(texts);
  EXPECT_FALSE(has("docs: ")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("context")) << ::testing::PrintToString(texts);
  EXPECT_FALSE(has("context: unavailable"));
  EXPECT_TRUE(server_.Requests().empty());
  built->Close();
}

// The assembled controller's memory services: a legacy fact gets its id
// before memory loads, "# note" lands in the workspace's AGENTS.md, and the
// remember policy alone lets a low-risk remember call through.
TEST_F(BuildTest, TheControllerHasTheRealMemoryServices) {
  const memory::Store store = memory::StoreFor(config::storageRootDir("state"), ws_.string());
  WriteFile(fs::path(store.Dir) / "legacy.md", "An old fact.\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_NE(qm::testing::ReadFile(fs::path(store.Dir) / "legacy.md").find("\nid: legacy-"), std::string::npos);
  auto c = built->Controller;
  c->Submission().Submit("# use tabs");
  EXPECT_EQ(qm::testing::ReadFile(ws_ / "AGENTS.md"), "Run the tests before you finish.\n\n## Notes\n\n- use tabs\n");
  EXPECT_EQ(noticesOf("remembered → " + (ws_ / "AGENTS.md").string()).size(), 1u);
  EXPECT_TRUE(
      c->Approvals().allowLowRiskRemember(R"({"description":"Build with make","body":"Run make.","type":"project"})"));
  EXPECT_FALSE(c->Approvals().allowLowRiskRemember(R"({"description":"Build with make","body":"Run make."})"));
  EXPECT_TRUE(server_.Requests().empty());
  built->Close();
}

// A session that must hold write authority and lost it admits no input from
// any entry point, and asks nothing of the model.
TEST_F(BuildTest, InputWithoutWriteAuthorityIsRefusedAtAdmission) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Lifecycle().switching().EnsureSessionPath();
  built->Executor->Session()->RequireWriteAuthority();
  const std::string refusal = "input was not accepted: this session is no longer writable — reopen it and try again";
  c->Submission().Submit(control::FrontEndTurnRequest("hello"));
  c->Submission().Send("hello again");
  c->Turns().waitTurnsIdle();
  int refused = 0;
  for (const auto& e : sink_->Events()) refused += e.Kind == event::Kind::kNotice && e.Text == refusal;
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(server_.Requests().empty());
  built->Close();
}

// A goal run stops after its first priced turn once the task's spend budget
// is used up: the budget is judged after the tool round, the model is asked
// once for its final answer, and the goal pauses with the budget's reason
// instead of asking the evaluator or continuing.
TEST_F(BuildTest, TheTaskCostBudgetPausesAGoal) {
  WriteFile(ws_ / "quillmot.toml", "[agent]\ntask_cost_budget = 0.000001\n");
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t1", "read_file", {R"({"path":"AGENTS.md"})"})
                      .StopReason("tool_use")
                      .Usage(1200, 40));
  for (int i = 0; i < 3; ++i) server_.Enqueue(ScriptedTurn().Text("working on it").Usage(1200, 40));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  c->Submission().Submit("/goal make the tests pass");
  bool paused = false;
  for (int i = 0; i < 1500 && !paused; ++i) {
    paused = c->Goals().GoalStatus() != "running" && !c->Turns().Running();
    if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  c->Turns().waitTurnsIdle();
  EXPECT_TRUE(paused) << c->Goals().GoalStatus();
  EXPECT_EQ(server_.Requests().size(), 2u);
  std::vector<std::string> texts;
  for (const auto& e : sink_->Events())
    if (e.Kind == event::Kind::kNotice) texts.push_back(e.Text);
  auto has = [&](std::string_view prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  };
  EXPECT_TRUE(has("This task reached its spend budget; asking for a final answer.")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("goal paused: task spend ")) << ::testing::PrintToString(texts);
  EXPECT_FALSE(has("goal paused: the completion evaluator")) << ::testing::PrintToString(texts);
  built->Close();
}

// References reach the runtime's own services: the folder instructions of a
// referenced path come before its file, and a dropped outside folder becomes a
// read root of the file tools under its token.
TEST_F(BuildTest, ReferencesCarryFolderInstructionsAndOutsideFoldersAreReadable) {
  fs::create_directories(ws_ / "deep");
  qm::testing::WriteFile(ws_ / "deep" / "AGENTS.md", "Indent deep files with tabs.\n");
  qm::testing::WriteFile(ws_ / "deep" / "a.txt", "alpha\n");
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside);
  qm::testing::WriteFile(outside / "o.txt", "outside text\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();

  const std::string blocks = built->Controller->Refs().ResolveRefs(Background(), "see @deep/a.txt").blocks;
  const size_t instructions = blocks.find("<path-instructions target=\"deep/a.txt\">");
  ASSERT_NE(instructions, std::string::npos) << blocks;
  EXPECT_NE(blocks.find("Indent deep files with tabs."), std::string::npos) << blocks;
  EXPECT_LT(instructions, blocks.find("<file path=\"deep/a.txt\">")) << blocks;

  auto dropped = built->Controller->Refs().DroppedRef(outside.string());
  ASSERT_TRUE(dropped) << dropped.error().Message();
  const std::string token = dropped->first;
  ASSERT_TRUE(token.starts_with("__quillmot_external_folder/")) << token;
  auto read = built->Registry->Get("read_file")->Execute(Context(), nlohmann::json{{"path", token + "/o.txt"}}.dump());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_NE(read->find("outside text"), std::string::npos) << *read;
  built->Close();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

// Dropping a file outside the workspace makes its whole folder readable and
// listable under the folder's token, and the token reaches nothing beside
// that folder: ".." out of it names no file.
TEST_F(BuildTest, ADroppedOutsideFileOpensItsFolderAndNothingBesideIt) {
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside / "sub");
  WriteFile(outside / "dropped.txt", "dropped text\n");
  WriteFile(outside / "sub" / "inner.txt", "inner text\n");
  WriteFile(dir() / "beside.txt", "beside text\n");
  WriteFile(dir() / "neighbour" / "n.txt", "neighbour text\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();

  auto dropped = built->Controller->Refs().DroppedRef((outside / "dropped.txt").string());
  ASSERT_TRUE(dropped) << dropped.error().Message();
  const std::string ref = dropped->first;
  ASSERT_TRUE(ref.starts_with("__quillmot_external_folder/") && ref.ends_with("/dropped.txt")) << ref;
  const std::string token = ref.substr(0, ref.size() - std::string("/dropped.txt").size());

  auto run = [&](std::string_view tool, const nlohmann::json& args) {
    return built->Registry->Get(std::string(tool))->Execute(Context(), args.dump());
  };
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {ref, "dropped text"}, {token + "/sub/inner.txt", "inner text"}}) {
    auto read = run("read_file", {{"path", path}});
    ASSERT_TRUE(read) << path << ": " << read.error().Message();
    EXPECT_NE(read->find(text), std::string::npos) << path << ": " << *read;
  }
  auto listed = run("ls", {{"path", token}});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->find("dropped.txt"), std::string::npos) << *listed;
  EXPECT_NE(listed->find("sub"), std::string::npos) << *listed;
  EXPECT_EQ(listed->find(dir().string()), std::string::npos) << "the listing shows the token, not the folder";
  auto listedSub = run("ls", {{"path", token + "/sub"}});
  ASSERT_TRUE(listedSub) << listedSub.error().Message();
  EXPECT_NE(listedSub->find("inner.txt"), std::string::npos) << *listedSub;

  // What lies beside the folder stays closed to the token, however it is spelt.
  for (const std::string& path : {token + "/../beside.txt", token + "/../neighbour/n.txt", token + "/sub/../../beside.txt",
                                  token + "\\..\\beside.txt"}) {
    auto read = run("read_file", {{"path", path}});
    if (read) {
      EXPECT_EQ(read->find("beside text"), std::string::npos) << path << ": " << *read;
      EXPECT_EQ(read->find("neighbour text"), std::string::npos) << path << ": " << *read;
    }
  }
  for (const std::string& path : {token + "/..", token + "/../neighbour"}) {
    auto listedOut = run("ls", {{"path", path}});
    if (!listedOut) continue;
    EXPECT_EQ(listedOut->find("n.txt"), std::string::npos) << path << ": " << *listedOut;
    EXPECT_EQ(listedOut->find("beside.txt"), std::string::npos) << path << ": " << *listedOut;
  }
  built->Close();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

// A machine seen for the first time (no probe cache): the first turn's
// model request leaves while a probe has not answered, with the section as
// far as it was known; the completed section comes with the next input.
TEST_F(ProbeGateTest, TheFirstRequestOfAFreshMachineWaitsForNoProbe) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  server_.Enqueue(ScriptedTurn().Text("one"));
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("first"));
  // node blocks until the gate opens, which only follows the request. A
  // turn that waited for it would send its request only once node's probe
  // gave up, with node reported as timed out.
  const bool asked = server_.WaitForRequests(1, std::chrono::seconds(12));
  openGate();
  ASSERT_TRUE(asked) << "no first request";
  EXPECT_EQ(systemOf(server_.Requests()[0]).find("- node:"), std::string::npos) << systemOf(server_.Requests()[0]);
  ASSERT_TRUE(sink_->WaitFor(1));
  for (int i = 0; i < 3000 && eventsOf(event::Kind::kTurnDone).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(eventsOf(event::Kind::kTurnDone).empty());
  ASSERT_TRUE(promptNamesNode(built->Controller));
  server_.Enqueue(ScriptedTurn().Text("two"));
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("second"));
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(60)));
  const auto requests = server_.Requests();
  EXPECT_EQ(systemOf(requests[1]), systemOf(requests[0])) << "the sent prompt stays";
  EXPECT_NE(lastUserOf(requests[1]).find("- node: v99.0.0"), std::string::npos) << lastUserOf(requests[1]);
  built->Close();
}

// The probes are background work for the prompt: they run below the
// program's own priority, so that a turn running beside them goes first.
TEST_F(ProbeGateTest, TheProbesRunBelowTheProgramsPriority) {
  const int self = ::nice(0);
  WriteFile(bin_ / "node", "#!/bin/sh\necho \"v$(( $(nice) - " + std::to_string(self) + " )).0.0\"\n", 0755);
  // Ten steps below, as far as the lowest priority allows.
  const std::string want = "- node: v" + std::to_string(std::min(10, 19 - self)) + ".0.0\n";
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string prompt;
  while (std::chrono::steady_clock::now() < deadline) {
    prompt = built->Controller->Queries().SystemPrompt();
    if (prompt.find("- node: v") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(prompt.find(want), std::string::npos) << prompt;
  built->Close();
}

}  // namespace
}  // namespace qm::boot
