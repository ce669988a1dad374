// The real program, started as a user starts it: `quillmot serve` in a
// temporary home whose configuration names the scripted provider server,
// driven over HTTP with curl. Typed commands reach the controller's own
// operations; the model sees only what is meant for it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/memory.h"
#include "memory/save.h"
#include "testing/provider_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedTurn;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Every object with a "kind" anywhere in v.
void CollectEvents(const nlohmann::json& v, std::vector<nlohmann::json>& out) {
  if (v.is_object()) {
    if (v.contains("kind") && v["kind"].is_string()) out.push_back(v);
    for (const auto& [k, child] : v.items()) CollectEvents(child, out);
  } else if (v.is_array()) {
    for (const auto& child : v) CollectEvents(child, out);
  }
}

class ServeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    home_ = dir_.Path() / "home";
    ws_ = dir_.Path() / "ws";
    fs::create_directories(home_);
    fs::create_directories(ws_);
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n"
        "[agent]\ntask_cost_budget = 0.000001\n\n"
        "[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"anthropic\"\nbase_url = \"{}\"\n"
        "model = \"scripted-model\"\nmodels = [\"scripted-model\", \"other-model\"]\n"
        "api_key_env = \"QM_SERVE_TEST_KEY\"\ncontext_window = 200000\n"
        "supported_efforts = [\"low\", \"medium\", \"high\"]\n"
        "price = {{ input = 2.0, output = 8.0, currency = \"USD\" }}\n",
        server_.AnthropicBaseURL());
    std::ofstream(home_ / ".env") << "QM_SERVE_TEST_KEY=sk-test\n";
    fs::permissions(home_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
    start();
  }

  void TearDown() override { stop(); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
  }

  void start() {
    const fs::path port = dir_.Path() / "port", token = dir_.Path() / "token";
    pid_ = testing::SpawnWithEnv(
        {QM_QUILLMOT_BIN, "serve", "--port-file", port.string(), "--token-file", token.string()}, ws_,
        {{"QUILLMOT_HOME", home_.string()}, {"QUILLMOT_STATE_HOME", home_.string()}, {"HOME", home_.string()}},
        dir_.Path() / "serve.log");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(port) && fs::file_size(port) > 0; }))
        << ReadFile(dir_.Path() / "serve.log");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(token) && fs::file_size(token) > 0; }));
    addr_ = ReadFile(port);
    while (!addr_.empty() && (addr_.back() == '\n' || addr_.back() == '\r')) addr_.pop_back();
    token_ = ReadFile(token);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }

  // (status, body) of a request; body may be empty.
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body) {
    fs::path bodyFile = dir_.Path() / "body.json";
    std::ofstream(bodyFile, std::ios::trunc) << body;
    std::string out = testing::CaptureCommand(fmt::format(
        "curl -s -m 30 -X {} -w '\\n%{{http_code}}' -H 'Cookie: quillmot_token={}' -H 'Content-Type: "
        "application/json' {} 'http://{}{}'",
        method, token_, body.empty() ? "" : "--data-binary @" + bodyFile.string(), addr_, path));
    auto nl = out.rfind('\n');
    int status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
    return {status, nl == std::string::npos ? out : out.substr(0, nl)};
  }

  int submit(const std::string& input) {
    return request("POST", "/submit", nlohmann::json{{"input", input}}.dump()).first;
  }

  std::vector<nlohmann::json> events() {
    auto [status, body] = request("GET", "/events/replay", "");
    std::vector<nlohmann::json> out;
    if (status != 200) return out;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) CollectEvents(parsed, out);
    return out;
  }

  std::vector<nlohmann::json> notices() {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e["kind"] == "notice") out.push_back(e);
    return out;
  }

  // The first notice after the first `skip` whose text starts with prefix.
  std::optional<nlohmann::json> waitNotice(const std::string& prefix, size_t skip = 0) {
    std::optional<nlohmann::json> found;
    WaitUntil([&] {
      auto all = notices();
      for (size_t i = skip; i < all.size(); ++i) {
        std::string text = all[i].value("text", "");
        if (text.starts_with(prefix)) {
          found = all[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first notice numbered after seq whose text starts with prefix.
  std::optional<nlohmann::json> waitNoticeAfter(const std::string& prefix, int64_t seq) {
    std::optional<nlohmann::json> found;
    WaitUntil([&] {
      for (auto& n : notices()) {
        if (n.value("seq", int64_t{0}) > seq && n.value("text", "").starts_with(prefix)) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t turnsDone() {
    size_t n = 0;
    for (auto& e : events()) n += e["kind"] == "turn_done";
    return n;
  }

  std::string dumpNotices() {
    std::string out;
    for (auto& n : notices()) out += n.value("text", "") + " | ";
    return out;
  }

  testing::TempDir dir_;
  testing::ScriptedProviderServer server_;
  fs::path home_, ws_;
  pid_t pid_ = -1;
  std::string addr_, token_;
};

// The record of who serves the folder, beside its sessions: written in the
// layout it always had, and a damaged one neither stops the next start nor
// survives it.
TEST_F(ServeCommands, TheServeRecordKeepsItsLayoutAndADamagedOneIsReplaced) {
  // Written just after the port file.
  fs::path record;
  WaitUntil([&] {
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.path().filename() == "serve.json") record = e.path();
    return !record.empty();
  });
  ASSERT_FALSE(record.empty());
  auto recorded = [&] {
    const std::string head = fmt::format("{{\n  \"addr\": \"{}\",\n  \"pid\": {},\n  \"started\": ", addr_, pid_);
    return WaitUntil([&] {
      std::string text = ReadFile(record);
      return text.starts_with(head) && text.ends_with("\n}\n");
    });
  };
  EXPECT_TRUE(recorded()) << ReadFile(record);

  for (const char* damaged : {R"({"addr": 7, "pid": "one", "started": -1})", R"({"pid": 99999999999})", "[1]"}) {
    stop();
    fs::remove(dir_.Path() / "port");  // the last run's
    std::ofstream(record, std::ios::trunc) << damaged;
    start();
    ASSERT_GT(pid_, 0);
    EXPECT_TRUE(recorded()) << damaged << ": " << ReadFile(record);
  }
}

TEST_F(ServeCommands, TypedCommandsReachTheControllerAndNotTheModel) {
  server_.Enqueue(ScriptedTurn().Text("hello there").Usage(1200, 40));
  ASSERT_EQ(submit("say hello"), 202);
  ASSERT_TRUE(WaitUntil([&] { return turnsDone() >= 1; })) << dumpNotices();
  const size_t asked = server_.Requests().size();

  // Each command and the answer its notice starts with; none asks the model.
  struct Case {
    std::string input;
    std::string answer;
  } cases[] = {
      {"/context", "context "},
      {"/model", "models (active: scripted-model)\n  scripted/scripted-model\n  scripted/other-model\n"},
      {"/tree", ""},
      {"/branch side", "created branch "},
      {"/switch side", "switched to branch "},
      {"/switch", "usage: /switch <branch id|name>"},
      {"/switch nowhere", "branch \"nowhere\" not found"},
      {"/clear", "context cleared"},
      {"/new", "new session"},
  };
  for (const auto& c : cases) {
    // By number: a command that changes the session empties the replay.
    int64_t before = 0;
    for (auto& e : events()) before = std::max<int64_t>(before, e.value("seq", int64_t{0}));
    ASSERT_EQ(submit(c.input), 202) << c.input;
    auto n = waitNoticeAfter(c.answer, before);
    ASSERT_TRUE(n) << c.input << ": " << dumpNotices();
    if (c.input == "/context") {
      EXPECT_NE(n->value("detail", "").find("window            200,000"), std::string::npos) << n->dump();
    }
  }
  EXPECT_EQ(server_.Requests().size(), asked);

  // The model and effort switches rebuild the pane and submit nothing.
  EXPECT_EQ(submit("/effort high"), 204) << ReadFile(dir_.Path() / "serve.log");
  EXPECT_EQ(submit("/model scripted/other-model"), 204);
  // The rebuilt pane names its model wherever the label is shown.
  auto [statusCode, statusBody] = request("GET", "/status", "");
  ASSERT_EQ(statusCode, 200) << statusBody;
  EXPECT_EQ(nlohmann::json::parse(statusBody).value("label", ""), "other-model") << statusBody;
  auto [modelsCode, modelsBody] = request("GET", "/models", "");
  ASSERT_EQ(modelsCode, 200) << modelsBody;
  EXPECT_EQ(nlohmann::json::parse(modelsBody).value("label", ""), "other-model") << modelsBody;
  const size_t listed = notices().size();
  ASSERT_EQ(submit("/model"), 202);
  EXPECT_TRUE(waitNotice("models (active: other-model)\n", listed)) << dumpNotices();
  auto [status, body] = request("POST", "/submit", nlohmann::json{{"input", "/effort ultra"}}.dump());
  EXPECT_EQ(status, 400) << body;
  EXPECT_NE(body.find("effort.unsupported_level"), std::string::npos) << body;
  EXPECT_EQ(server_.Requests().size(), asked);
  EXPECT_NE(ReadFile(home_ / "config.toml").find("high"), std::string::npos);
}

// A typed /new or /clear moves the pane to a new session as "POST /new"
// does: the old session's spend and frames are gone from the pane, and a
// client that reconnects replays only the new session's frames.
TEST_F(ServeCommands, TypedNewSessionStartsTheSpendAndTheReplayAfresh) {
  auto quote = [&] {
    return nlohmann::json::parse(request("GET", "/status", "").second, nullptr, false).value("sessionCostQuote",
                                                                                              nlohmann::json());
  };
  const nlohmann::json fresh = quote();
  for (const std::string command : {"/new", "/clear"}) {
    SCOPED_TRACE(command);
    server_.Enqueue(ScriptedTurn().Text("spent").Usage(1200, 40));
    const size_t done = turnsDone();
    ASSERT_EQ(submit("spend something"), 202);
    ASSERT_TRUE(WaitUntil([&] { return turnsDone() > done; })) << dumpNotices();
    ASSERT_NE(quote(), fresh) << "the turn spent nothing to reset";
    int64_t last = 0;
    for (auto& e : events()) last = std::max<int64_t>(last, e.value("seq", int64_t{0}));

    ASSERT_EQ(submit(command), 202);
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& e : events()) {
        if (e["kind"] == "notice" && e.value("seq", int64_t{0}) > last) return true;
      }
      return false;
    })) << dumpNotices();
    for (auto& e : events()) EXPECT_GT(e.value("seq", int64_t{0}), last) << e.dump();
    EXPECT_EQ(quote(), fresh);
  }
}

// The memory tools save and archive facts for later sessions and tell the
// running one at once; "# note" appends to the workspace's instruction file.
TEST_F(ServeCommands, MemoryToolsAndNotesReachTheRunningSession) {
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("m1", "remember", {R"({"description":"Use tabs","body":"Indent with tabs."})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().ToolUse("m2", "forget", {R"({"name":"nosuch"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("saved"));
  server_.Enqueue(ScriptedTurn().Text("noted"));
  ASSERT_EQ(submit("remember that we use tabs"), 202);
  // The call names no type, so the remember policy leaves it to the user, who allows it.
  std::set<std::string> approved;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& e : events()) {
      if (e["kind"] != "approval_request" || !e.contains("approval")) continue;
      const std::string id = e["approval"].value("id", "");
      if (id.empty() || !approved.insert(id).second) continue;
      EXPECT_EQ(request("POST", "/approve",
                        nlohmann::json{{"id", id}, {"allow", true}, {"session", false}, {"persist", false}}.dump())
                    .first / 100,
                2);
    }
    return turnsDone() >= 1;
  })) << dumpNotices();
  EXPECT_EQ(approved.size(), 2u);  // remember, then forget
  auto asked = server_.Requests();
  ASSERT_GE(asked.size(), 3u);
  const std::string afterRemember = asked[1].body, afterForget = asked[2].body;
  const auto saved = afterRemember.find("Saved memory id=mem-");
  ASSERT_NE(saved, std::string::npos) << afterRemember;
  const std::string tail =
      " revision=1 (project background) as project/use-tabs.md (it applies now and its derived index loads "
      "automatically in future sessions).";
  EXPECT_EQ(afterRemember.substr(saved + 52, tail.size()), tail);
  EXPECT_NE(afterForget.find(R"(memory \"nosuch\" not found)"), std::string::npos) << afterForget;

  // The fact file and its index line, under the workspace's folder of the state root.
  fs::path folder;
  for (const auto& e : fs::directory_iterator(home_ / "projects")) folder = e.path() / "memory";
  ASSERT_TRUE(fs::exists(folder / "use-tabs.md"));
  EXPECT_EQ(ReadFile(folder / "MEMORY.md"), "# Memory\n\n- [use tabs](use-tabs.md) — [project/project] Use tabs\n");

  // The next turn's request carries the note once.
  ASSERT_EQ(submit("and now?"), 202);
  ASSERT_TRUE(WaitUntil([&] { return turnsDone() >= 2; })) << dumpNotices();
  asked = server_.Requests();
  const std::string next = asked.back().body;
  EXPECT_NE(next.find("The following project-memory changes were just made and apply from now on:"
                      "\\n- Saved memory \\\"use-tabs\\\" (project): Use tabs\\nIndent with tabs."),
            std::string::npos)
      << next;

  const size_t before = notices().size();
  ASSERT_EQ(submit("# use tabs"), 202);
  auto n = waitNotice("remembered → ", before);
  ASSERT_TRUE(n) << dumpNotices();
  EXPECT_EQ(n->value("text", ""), "remembered → " + (fs::canonical(ws_) / "AGENTS.md").string());
  EXPECT_EQ(ReadFile(ws_ / "AGENTS.md"), "# Project memory\n\n## Notes\n\n- use tabs\n");
  EXPECT_EQ(server_.Requests().size(), asked.size());
}

// A turn whose answer leaves a todo open is continued by the host with what
// it still owes, and its "turn_done" says it ended on the readiness check.
TEST_F(ServeCommands, AnAnswerWithAnOpenTodoIsContinuedAndEndsOnReadiness) {
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t1", "todo_write",
                               {R"({"todos":[{"content":"write the fix","status":"in_progress","activeForm":"Writing the fix"}]})"})
                      .StopReason("tool_use")
                      .Usage(300, 20));
  // Work beyond planning, so the open item counts.
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t2", "write_file", {R"({"path":"notes.txt","content":"first half\n"})"})
                      .StopReason("tool_use")
                      .Usage(300, 20));
  for (int i = 0; i < 9; ++i) server_.Enqueue(ScriptedTurn().Text("all done").Usage(300, 20));
  ASSERT_EQ(submit("fix the bug"), 202);
  ASSERT_TRUE(WaitUntil([&] { return turnsDone() >= 1; })) << dumpNotices();

  auto continuing = waitNotice("finishing what this turn still owes");
  ASSERT_TRUE(continuing) << [&] {
    std::string all;
    for (auto& e : events()) all += e.dump().substr(0, 400) + "\n";
    return all;
  }();
  const std::string detail = continuing->value("detail", "");
  EXPECT_TRUE(detail.starts_with("This turn ended with work still outstanding:\n- these tasks are still incomplete:"
                                 "\n  - write the fix (in_progress)"))
      << detail;
  const auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find("This turn ended with work still outstanding:"), std::string::npos);
  // The same outstanding state is continued twice, then the turn stands.
  EXPECT_EQ(requests.size(), 5u);

  nlohmann::json done;
  for (auto& e : events())
    if (e["kind"] == "turn_done") done = e;
  EXPECT_EQ(done.value("outcome", ""), "final_readiness") << done.dump();
  ASSERT_TRUE(done.contains("readiness")) << done.dump();
  EXPECT_EQ(turnsDone(), 1u) << "continuations run inside the one turn";
}

// "/compact" folds the conversation on a task of its own: one summary
// request, then the fold's notice.
TEST_F(ServeCommands, CompactFoldsTheConversation) {
  const std::string words(3000, 'w');
  for (int i = 0; i < 3; ++i) {
    server_.Enqueue(ScriptedTurn().Text(fmt::format("answer number {}: {}", i, words)).Usage(1200, 40));
    ASSERT_EQ(submit(fmt::format("question number {} about the code", i)), 202);
    ASSERT_TRUE(WaitUntil([&] { return turnsDone() >= size_t(i + 1); })) << dumpNotices();
  }
  const size_t asked = server_.Requests().size();
  server_.Enqueue(ScriptedTurn().Text("Summary: three questions about the code were answered.").Usage(500, 30));
  const size_t before = notices().size();
  ASSERT_EQ(submit("/compact"), 202);
  auto n = waitNotice("compacted", before);
  ASSERT_TRUE(n) << dumpNotices();
  EXPECT_EQ(server_.Requests().size(), asked + 1);
}

// The configured spend budget (a millionth of a dollar) is used up by the
// goal's first priced round: the model is asked once for its final answer and
// the goal pauses with the budget's reason.
TEST_F(ServeCommands, AGoalPausesAtItsSpendBudget) {
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("t1", "ls", {R"({"path":"."})"})
                      .StopReason("tool_use")
                      .Usage(1200, 40));
  for (int i = 0; i < 3; ++i) server_.Enqueue(ScriptedTurn().Text("working on it").Usage(1200, 40));
  ASSERT_EQ(submit("/goal make the tests pass"), 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << dumpNotices();
  EXPECT_TRUE(paused->value("text", "").starts_with("goal paused: task spend ")) << paused->dump();
  EXPECT_TRUE(waitNotice("This task reached its spend budget; asking for a final answer.")) << dumpNotices();
  ASSERT_TRUE(WaitUntil([&] { return turnsDone() >= 1; })) << dumpNotices();
  EXPECT_EQ(server_.Requests().size(), 2u);
}


// Memory in the running program: a fact saved in an earlier session is
// recalled into the turn that names it, the configured output style shapes
// the system prompt, and "/memory" and the memory routes report and adjust.
class ServeMemory : public ServeCommands {
 protected:
  void SetUp() override {
    ServeCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TearDown();
    pid_ = -1;
    // The next start waits for files of its own.
    fs::remove(dir_.Path() / "port");
    fs::remove(dir_.Path() / "token");
    std::string cfg = ReadFile(home_ / "config.toml");
    cfg.replace(cfg.find("[agent]\n"), 8, "[agent]\noutput_style = \"concise\"\n");
    std::ofstream(home_ / "config.toml", std::ios::trunc) << cfg;
    memory::Memory m;
    m.Name = "deploy-steps";
    m.Title = "Deploy steps";
    m.Description = "The way a release reaches production";
    m.Type = "project";
    m.Body = "Run make ship from the release branch, then watch the canary.";
    ASSERT_TRUE(memory::SaveWithOptions(memory::StoreFor(home_.string(), fs::canonical(ws_).string()), m));
    start();
  }

  nlohmann::json getJSON(const std::string& path) {
    auto [status, body] = request("GET", path, "");
    EXPECT_EQ(status, 200) << path << ": " << body;
    return nlohmann::json::parse(body, nullptr, false);
  }
  // Every string inside v, joined.
  static void strings(const nlohmann::json& v, std::string& out) {
    if (v.is_string()) {
      out += v.get<std::string>();
    } else if (v.is_structured()) {
      for (const auto& child : v) strings(child, out);
    }
  }
  // Runs a turn; the text of the last user message the provider got.
  std::string turn(const std::string& input, size_t done) {
    server_.Enqueue(ScriptedTurn().Text("ok"));
    EXPECT_EQ(submit(input), 202) << input;
    EXPECT_TRUE(WaitUntil([&] { return turnsDone() >= done; })) << input;
    auto asked = server_.Requests();
    if (asked.empty()) return "";
    auto body = nlohmann::json::parse(asked.back().body, nullptr, false);
    system_.clear();
    strings(body["system"], system_);
    std::string user;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "user") continue;
      user.clear();
      strings(m["content"], user);
    }
    return user;
  }
  // The text of the notice a typed command gives, known by how it starts.
  std::string command(const std::string& input, const std::string& starts) {
    const size_t before = notices().size();
    EXPECT_EQ(submit(input), 202) << input;
    auto n = waitNotice(starts, before);
    EXPECT_TRUE(n) << input << ": " << dumpNotices();
    return n ? n->value("text", "") : "";
  }

  std::string system_;
};

TEST_F(ServeMemory, ASavedFactIsRecalledIntoTheTurnThatNamesIt) {
  // The text, a blank line and the block, in the user message the provider got.
  const std::string deploy = turn("deploy steps", 1);
  const size_t at =
      deploy.find("deploy steps\n\n<memory-recall>\nAutomatically recalled low-authority background facts.");
  ASSERT_NE(at, std::string::npos) << deploy;
  const std::string block = deploy.substr(at, deploy.find("</memory-recall>", at) + 16 - at);
  EXPECT_NE(block.find(" reason=\"matched deploy, steps; project scope\"\n  title: Deploy steps\n  fact: deploy-steps "
                       "Deploy steps The way a release reaches production Run make ship"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("\n- id=mem-"), std::string::npos) << block;
  // The configured style shapes the system prompt.
  EXPECT_NE(system_.find("Communication style — Concise: keep replies terse."), std::string::npos);

  // The routes see which fact the last recall used and why.
  auto listed = getJSON("/memory");
  ASSERT_EQ(listed["memories"].size(), 1u) << listed.dump();
  const auto& entry = listed["memories"][0];
  EXPECT_EQ(entry["name"], "deploy-steps");
  EXPECT_EQ(entry["activation"], "relevant");
  EXPECT_EQ(entry["revision"], 1);
  EXPECT_EQ(entry["usedLastTurn"], true);
  EXPECT_EQ(entry["why"], "matched deploy, steps; project scope");
  EXPECT_EQ(listed["recallQuery"], "deploy steps");
  EXPECT_TRUE(listed["indexPath"].get<std::string>().ends_with("/memory/MEMORY.md"));

  // A generic turn and a lone common word recall nothing.
  for (auto [input, n] : {std::pair{"continue", 2}, {"how do we deploy", 3}}) {
    const std::string user = turn(input, static_cast<size_t>(n));
    EXPECT_NE(user.find(input), std::string::npos) << user;
    EXPECT_EQ(user.find("<memory-recall>"), std::string::npos) << user;
  }
  EXPECT_EQ(command("/memory recall", "last memory recall"),
            "last memory recall\n  query=how do we deploy\n  budget=0/2400 omitted=0 suppressed=no sufficiently "
            "distinctive match");
}

TEST_F(ServeMemory, TheMemoryCommandAndRoutesReportAndAdjustMemory) {
  const std::string summary = command("/memory", "memory\n");
  EXPECT_TRUE(summary.starts_with("memory\n\nsaved memories\n  [Deploy steps](deploy-steps.md)\n    id=mem-"))
      << summary;
  EXPECT_NE(summary.find("    revision=1 scope=project type=project freshness=fresh\n    description=The way a release "
                         "reaches production\n  stored under "),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\nprefix cost (paid once per session)\n  index="), std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with("\nedit doc files or use “/remember <note>”; doc edits apply next session\n"
                                "usage: /memory [recall|subjects|pin <id-or-name>|unpin <id-or-name>|verify "
                                "<id-or-name>|revisions <id-or-name>|restore <id-or-name> <revision>|archived|recover "
                                "<archive-path>|instructions]"))
      << summary;
  EXPECT_EQ(command("/memory restore x 0", "usage: "), "usage: /memory restore <id-or-name> <revision>");
  EXPECT_EQ(command("/memory forget", "unknown "),
            "unknown /memory subcommand forget\nusage: /memory [recall|subjects|pin <id-or-name>|unpin "
            "<id-or-name>|verify <id-or-name>|revisions <id-or-name>|restore <id-or-name> <revision>|archived|recover "
            "<archive-path>|instructions]");
  EXPECT_EQ(command("/memory pin deploy-steps", "deploy-steps is"),
            "deploy-steps is now pinned (takes effect in the stable prefix at the next session)");
  EXPECT_EQ(command("/memory PIN \"deploy-steps\"", "deploy-steps is"), "deploy-steps is already pinned");

  // An edit through the route is a new revision; the earlier ones stay restorable.
  auto [saved, savedBody] =
      request("POST", "/memory/save",
              R"({"name":"deploy-steps","title":"Deploy steps","description":"Shipping","body":"Run make ship."})");
  ASSERT_EQ(saved, 200) << savedBody;
  EXPECT_TRUE(nlohmann::json::parse(savedBody)["path"].get<std::string>().ends_with("/deploy-steps.md"));
  auto revisions = getJSON("/memory/revisions?name=deploy-steps");
  ASSERT_EQ(revisions["revisions"].size(), 2u) << revisions.dump();
  EXPECT_EQ(revisions["revisions"][0]["revision"], 2);
  EXPECT_EQ(revisions["revisions"][1]["revision"], 1);
  auto [restored, restoredBody] = request("POST", "/memory/restore", R"({"name":"deploy-steps","revision":1})");
  ASSERT_EQ(restored, 200) << restoredBody;
  EXPECT_EQ(nlohmann::json::parse(restoredBody), (nlohmann::json{{"name", "deploy-steps"}, {"revision", 4}}));
  EXPECT_TRUE(command("/memory revisions deploy-steps", "memory revisions")
                  .starts_with("memory revisions id=mem-"));

  // Bad input changes nothing.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/memory/forget", "{}", 400, "request.missing_field"},
      {"POST", "/memory/save", R"({"name":"deploy-steps","activation":"Pinned"})", 400, "request.bad_value"},
      {"POST", "/memory/save", R"({"name":"Deploy-Steps"})", 404, "request.not_found"},
      {"GET", "/memory/revisions", "", 400, "request.missing_field"},
      {"POST", "/memory/restore", R"({"name":"deploy-steps","revision":99})", 400, ""},
  };
  for (const Case& c : cases) {
    auto [status, body] = request(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body << ": " << body;
    if (!c.code.empty()) {
      EXPECT_NE(body.find("\"" + c.code + "\""), std::string::npos) << body;
    }
  }
  EXPECT_EQ(getJSON("/memory")["memories"][0]["revision"], 4);

  // Forgetting archives the fact: the routes no longer list it, /memory archived does.
  EXPECT_EQ(request("POST", "/memory/forget", R"({"name":"deploy-steps"})").first, 204);
  EXPECT_TRUE(getJSON("/memory")["memories"].empty());
  EXPECT_TRUE(command("/memory archived", "archived memories").starts_with("archived memories\n  [Deploy steps]("));
}

}  // namespace
}  // namespace qm
